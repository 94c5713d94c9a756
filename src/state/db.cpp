// SPDX-License-Identifier: Apache-2.0
#include "state/db.hpp"

#include <sqlite3.h>

#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/owner_only.hpp"
#include "core/util.hpp"
#include "meta.hpp"

namespace quildo::db {
namespace {

// ---- SQLite boundary: result codes become typed exceptions here and nowhere else -------------

[[noreturn]] void raise_sqlite_error(int rc, const std::string& message) {
  switch (rc & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(message, rc);
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(message, rc);
    case SQLITE_TOOBIG:
      throw DataError(message, rc);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw ProgrammingError(message, rc);
    default:  // SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_INTERNAL, SQLITE_NOMEM, ...
      throw DbError(message, rc);
  }
}

[[noreturn]] void raise_from(sqlite3* conn, int rc) {
  raise_sqlite_error(rc, conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One prepared statement. Binding methods name the storage class they store, so every column is
// written with the class that the lookups compare against.
class Statement {
 public:
  Statement(sqlite3* conn, std::string_view sql) : conn_(conn) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    stmt_.reset(raw);
    if (rc != SQLITE_OK) raise_from(conn_, rc);
  }

  Statement& text(int index, std::string_view value) {
    check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_.get(), index, value));
    return *this;
  }
  Statement& blob(int index, std::string_view value) {
    check(sqlite3_bind_blob64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& null(int index) {
    check(sqlite3_bind_null(stmt_.get(), index));
    return *this;
  }

  // Advances to the next row; false when the statement is done.
  bool step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise_from(conn_, rc);
  }
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  std::int64_t col_int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  // The column as text ("" for null); integers and blobs are converted by SQLite.
  std::string col_text(int col) const {
    const auto* p = sqlite3_column_text(stmt_.get(), col);
    const int n = sqlite3_column_bytes(stmt_.get(), col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  std::optional<std::string> col_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return col_text(col);
  }
  std::string col_blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_.get(), col);
    const int n = sqlite3_column_bytes(stmt_.get(), col);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  // False for null, empty text or blob and numeric zero.
  bool col_truthy(int col) const {
    switch (sqlite3_column_type(stmt_.get(), col)) {
      case SQLITE_NULL:
        return false;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_.get(), col) != 0;
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_.get(), col) != 0.0;
      default:
        return sqlite3_column_bytes(stmt_.get(), col) > 0;
    }
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) raise_from(conn_, rc);
  }

  sqlite3* conn_;
  StmtPtr stmt_;
};

// ---- opening ------------------------------------------------------------------------------------

using ConnPtr = std::unique_ptr<sqlite3, ConnCloser>;

std::string quoted_path(const std::filesystem::path& path) { return log::quote(path.string()); }

// The reason SQLite gives, with the operating system's when it has one ("unable to open database
// file (Is a directory)").
std::string open_failure_reason(sqlite3* conn, int rc) {
  std::string reason = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  const int os_error = conn != nullptr ? sqlite3_system_errno(conn) : 0;
  if (os_error != 0) reason += " (" + std::error_code(os_error, std::generic_category()).message() + ")";
  return reason;
}

// Opens the file at `path` and makes sure that it can serve this program: a database (or an
// empty file) that can be written. Raises with the file's name and the reason otherwise.
// The file holds the page's session cookies and the users' details: it is created owner-only, and
// a file found readable by others is closed first (SQLite gives its journal the same permissions).
ConnPtr open_connection(const std::filesystem::path& path) {
  try {
    ensure_owner_only_file(path);
  } catch (const std::filesystem::filesystem_error& e) {
    // A folder that cannot be written or a path that is no file: opening says why, below.
    log::warn("Cannot make the database file {!r} owner-only: {}", CTX_DB, path.string(), e.code().message());
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.string().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  ConnPtr conn(raw);
  if (rc != SQLITE_OK) {
    raise_sqlite_error(rc, "Cannot open the database file " + quoted_path(path) + ": " + open_failure_reason(raw, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, DB_BUSY_TIMEOUT_MS);
  // Foreign keys stay unenforced: rows that reference a missing user are accepted.
  int fk_enabled = 0;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 0, &fk_enabled);

  // SQLite reads the file only at the first statement; read its header now, so that a file that
  // is not a database is named here rather than failing some later operation. Busy and other
  // passing conditions are left to the operations.
  sqlite3_stmt* probe = nullptr;
  int probe_rc = sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
  StmtPtr probe_owner(probe);
  if (probe_rc == SQLITE_OK) probe_rc = sqlite3_step(probe);
  if ((probe_rc & 0xff) == SQLITE_NOTADB || (probe_rc & 0xff) == SQLITE_CORRUPT) {
    raise_sqlite_error(probe_rc, "Cannot use the database file " + quoted_path(path) + ": " + sqlite3_errmsg(raw));
  }
  probe_owner.reset();
  // A file that cannot be opened for writing is opened read-only without a word; every write
  // would then fail. Better to say so once, with the file's name.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    raise_sqlite_error(SQLITE_READONLY, "Cannot write the database file " + quoted_path(path) +
                                            ": it can only be opened read-only (check its permissions)");
  }
  return conn;
}

// Runs a script of several statements; raises on the first failure.
void exec_script(sqlite3* conn, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &err);
  std::unique_ptr<char, decltype(&sqlite3_free)> err_owner(err, &sqlite3_free);
  if (rc != SQLITE_OK) raise_sqlite_error(rc, err != nullptr ? err : sqlite3_errstr(rc));
}

constexpr const char* CREATE_SCRIPT =
    "CREATE TABLE IF NOT EXISTS user ("
    "storage_type, username, fs_url, access_token, details, "
    "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
    "CREATE TABLE IF NOT EXISTS fsfile ("
    "local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, local_file_token, "
    "FOREIGN KEY (local_user_id) REFERENCES user(local_user_id));\n"
    "CREATE TABLE IF NOT EXISTS domains ("
    "revision, signature, subject, origin PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS cookies ("
    "cookies, local_user_id INTEGER PRIMARY KEY, "
    "FOREIGN KEY (local_user_id) REFERENCES user(local_user_id));\n"
    "CREATE TABLE IF NOT EXISTS objects ("
    "value, name, version, PRIMARY KEY (name, version));\n";

// The fsfile migration of this release: nothing to change.
constexpr const char* ALTER_SCRIPT = "";

constexpr std::string_view FILE_COLUMNS =
    "local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, local_file_token";
constexpr std::string_view USER_COLUMNS = "storage_type, username, fs_url, access_token, details, local_user_id";

FileRow read_file_row(const Statement& st) {
  FileRow row;
  row.local_path = st.col_text(0);
  row.fs_path = st.col_text(1);
  row.mtime = st.col_int(2);
  row.checksum = st.col_text(3);
  row.status = st.col_text(4);
  row.fs_refresh = st.col_text(5);
  row.lock_token = st.col_text(6);
  row.local_user_id = st.col_int(7);
  row.local_file_token = static_cast<std::uint32_t>(st.col_int(8));
  return row;
}

UserRow read_user_row(const Statement& st) {
  UserRow row;
  row.storage_type = st.col_text(0);
  row.username = st.col_text(1);
  row.fs_url = st.col_text(2);
  row.access_token = st.col_opt_text(3);
  row.details = st.col_opt_text(4);
  row.local_user_id = st.col_int(5);
  return row;
}

// Values of columns 1 to 8 with the defaults filled in; reads the local copy, so it runs before
// the lock is taken. get_lastmtime's error propagates before anything is written.
struct ResolvedFields {
  std::int64_t mtime;
  std::string checksum;
  std::string status;
  std::string fs_refresh;
  std::string lock_token;
};

ResolvedFields resolve(const std::filesystem::path& local_path, const FileFields& f) {
  ResolvedFields r;
  r.mtime = f.mtime ? *f.mtime : get_lastmtime(local_path);
  r.checksum = f.checksum ? *f.checksum : get_checksum(local_path);
  r.status = f.status.value_or("");
  r.fs_refresh = f.fs_refresh.value_or("");
  r.lock_token = f.lock_token.value_or("");
  return r;
}

std::uint32_t new_local_file_token() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, std::numeric_limits<std::uint32_t>::max());
  return dist(gen);
}

}  // namespace

// ---- the connection -------------------------------------------------------------------------------

void ConnCloser::operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }

Database::Database(std::filesystem::path path) : path_(std::move(path)), conn_(open_connection(path_)) {}

Database::~Database() = default;

// The open connection; opens it again after _reopen_moved() dropped it. Caller holds the lock.
sqlite3* Database::_get_conn() {
  if (!conn_) conn_ = open_connection(path_);
  return conn_.get();
}

// A file deleted or replaced under the open connection (by the user, a clean-up tool or a restore)
// would leave every later write failing as read-only: open the file at the path again and
// create the tables there. Caller holds the lock.
sqlite3* Database::_reopen_moved() {
  log::warn("The database file {!r} was deleted or replaced; opening it again", CTX_DB, path_);
  conn_.reset();
  sqlite3* conn = _get_conn();
  exec_script(conn, CREATE_SCRIPT);
  return conn;
}

// The connection for one operation, reopened when its file has moved. Caller holds the lock.
sqlite3* Database::_live_conn() {
  sqlite3* conn = _get_conn();
  int moved = 0;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) {
    return _reopen_moved();
  }
  return conn;
}

// Runs `op(connection)` under the lock as one operation. When the file turns out to have moved
// during the operation (a write fails with SQLITE_READONLY_DBMOVED), the connection is reopened
// and the operation runs once more.
template <class Op>
auto Database::_with_conn(Op&& op) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sqlite3* conn = _live_conn();
  try {
    return op(conn);
  } catch (const DbError& e) {
    if (e.code() != SQLITE_READONLY_DBMOVED) throw;
  }
  return op(_reopen_moved());
}

void Database::set_write_fault(WriteFault fault) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  write_fault_ = std::move(fault);
}

void Database::_check_write_fault(std::string_view operation) {
  if (!write_fault_) return;
  const int rc = write_fault_(operation);
  if (rc != SQLITE_OK) raise_sqlite_error(rc, sqlite3_errstr(rc));
}

// Runs a schema script, ignoring run-time conditions (busy, I/O...) so that start-up goes on with
// the tables as they are. A file that cannot be opened, is not a database or cannot be written
// still raises (from opening it).
void Database::_run_schema_script(const char* what, const char* sql) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sqlite3* conn = _live_conn();
  try {
    try {
      exec_script(conn, sql);
    } catch (const DbError& e) {
      if (e.code() != SQLITE_READONLY_DBMOVED) throw;
      exec_script(_reopen_moved(), sql);
    }
  } catch (const OperationalError& e) {
    log::warn("Ignoring error while running the {} script: {}", CTX_DB, what, e.what());
  }
}

// `column` of the first user row (row-id order) for user name and cloud URL, read by `read`;
// nullopt, with a warning, when there is no such row or the column is empty.
template <typename T, typename Read>
std::optional<T> Database::_first_user_column(std::string_view username, std::string_view cfs_url, int column,
                                              Read read) {
  return _with_conn([&](sqlite3* conn) -> std::optional<T> {
    Statement st(conn, "SELECT " + std::string(USER_COLUMNS) +
                           " FROM user WHERE username = ? AND fs_url = ? ORDER BY local_user_id LIMIT 1");
    st.text(1, username).text(2, cfs_url);
    if (!st.step() || !st.col_truthy(column)) {
      log::warn("Column not found for user: {} and filestore: {!r}", CTX_DB, username, cfs_url);
      return std::nullopt;
    }
    return read(st, column);
  });
}

// ---- schema -------------------------------------------------------------------------------------

void Database::create() { _run_schema_script("create", CREATE_SCRIPT); }

void Database::alter() { _run_schema_script("alter", ALTER_SCRIPT); }

// ---- edit sessions ------------------------------------------------------------------------------

std::uint32_t Database::add_file(const std::filesystem::path& local_path, std::string_view fs_path,
                                 std::int64_t local_user_id, const FileFields& fields) {
  const ResolvedFields r = resolve(local_path, fields);
  const std::uint32_t token = new_local_file_token();
  return _with_conn([&](sqlite3* conn) -> std::uint32_t {
    _check_write_fault("add_file");
    Statement st(conn, "INSERT INTO fsfile (" + std::string(FILE_COLUMNS) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.text(1, local_path.string())
        .text(2, fs_path)
        .integer(3, r.mtime)
        .text(4, r.checksum)
        .text(5, r.status)
        .text(6, r.fs_refresh)
        .text(7, r.lock_token)
        .integer(8, local_user_id)
        .integer(9, token);
    st.run();
    return token;
  });
}

std::optional<FileRow> Database::get_file(const std::filesystem::path& local_path, std::int64_t local_user_id) {
  return _with_conn([&](sqlite3* conn) -> std::optional<FileRow> {
    Statement st(conn, "SELECT " + std::string(FILE_COLUMNS) +
                           " FROM fsfile WHERE local_path = ? AND local_user_id = ? ORDER BY rowid LIMIT 1");
    st.text(1, local_path.string()).integer(2, local_user_id);
    if (!st.step()) return std::nullopt;
    return read_file_row(st);
  });
}

void Database::update_file(const std::filesystem::path& local_path, std::string_view fs_path,
                           std::int64_t local_user_id, const FileFields& fields) {
  const ResolvedFields r = resolve(local_path, fields);
  const std::string path_text = local_path.string();
  return _with_conn([&](sqlite3* conn) -> void {
    _check_write_fault("update_file");
    Statement st(conn,
                 "UPDATE fsfile SET local_path = ?, fs_path = ?, mtime = ?, checksum = ?, status = ?, "
                 "fs_refresh = ?, lock_token = ?, local_user_id = ? WHERE local_path = ? AND local_user_id = ?");
    st.text(1, path_text)
        .text(2, fs_path)
        .integer(3, r.mtime)
        .text(4, r.checksum)
        .text(5, r.status)
        .text(6, r.fs_refresh)
        .text(7, r.lock_token)
        .integer(8, local_user_id)
        .text(9, path_text)
        .integer(10, local_user_id);
    st.run();
  });
}

void Database::delete_file(const std::filesystem::path& local_path, std::int64_t local_user_id) {
  return _with_conn([&](sqlite3* conn) -> void {
    _check_write_fault("delete_file");
    Statement st(conn, "DELETE FROM fsfile WHERE local_path = ? AND local_user_id = ?");
    st.text(1, local_path.string()).integer(2, local_user_id);
    st.run();
  });
}

std::vector<FileRow> Database::get_all_files() {
  return _with_conn([&](sqlite3* conn) -> std::vector<FileRow> {
    Statement st(conn, "SELECT " + std::string(FILE_COLUMNS) + " FROM fsfile ORDER BY rowid");
    std::vector<FileRow> rows;
    while (st.step()) rows.push_back(read_file_row(st));
    return rows;
  });
}

bool Database::is_file_busy(std::string_view cfs_url, std::string_view fs_path) {
  return _with_conn([&](sqlite3* conn) -> bool {
    Statement st(conn,
                 "SELECT 1 FROM fsfile INNER JOIN user ON fsfile.local_user_id = user.local_user_id "
                 "WHERE user.fs_url = ? AND fsfile.fs_path = ? AND fsfile.status IN (?, ?) LIMIT 1");
    st.text(1, cfs_url).text(2, fs_path).text(3, DB_STATUS_LOCKED).text(4, DB_STATUS_LOCKED_UPLOADED);
    return st.step();
  });
}

// ---- users --------------------------------------------------------------------------------------

std::optional<std::int64_t> Database::add_cfs_user(std::string_view username, std::string_view cfs_url,
                                                   std::string_view device_id) {
  return _with_conn([&](sqlite3* conn) -> std::optional<std::int64_t> {
    {
      Statement st(conn,
                   "INSERT OR REPLACE INTO user (storage_type, username, fs_url, access_token, details) "
                   "VALUES (?, ?, ?, ?, ?)");
      st.text(1, STORAGE_TYPE_CFS).text(2, username).text(3, cfs_url).null(4).text(5, device_id);
      st.run();
    }
    const std::optional<std::int64_t> id = get_cfs_local_user_id(username, cfs_url);
    log::info("Row inserted for user: {} with row id: {}", CTX_DB, username, id ? log::Arg(*id) : log::Arg(nullptr));
    if (!id) log::error("Row not added for user: {} and filestore: {!r}", CTX_DB, username, cfs_url);
    return id;
  });
}

std::optional<std::string> Database::get_uuid(std::string_view username, std::string_view cfs_url) {
  return _first_user_column<std::string>(username, cfs_url, 4,
                                         [](const Statement& st, int column) { return st.col_text(column); });
}

std::optional<std::int64_t> Database::get_cfs_local_user_id(std::string_view username, std::string_view cfs_url) {
  return _first_user_column<std::int64_t>(username, cfs_url, 5,
                                          [](const Statement& st, int column) { return st.col_int(column); });
}

std::optional<UserRow> Database::get_user_details(std::int64_t local_user_id) {
  return _with_conn([&](sqlite3* conn) -> std::optional<UserRow> {
    Statement st(conn, "SELECT " + std::string(USER_COLUMNS) + " FROM user WHERE local_user_id = ?");
    st.integer(1, local_user_id);
    if (!st.step()) return std::nullopt;
    return read_user_row(st);
  });
}

std::vector<UserRow> Database::get_all_cfs_users(std::string_view storage_type) {
  return _with_conn([&](sqlite3* conn) -> std::vector<UserRow> {
    Statement st(conn,
                 "SELECT " + std::string(USER_COLUMNS) + " FROM user WHERE storage_type = ? ORDER BY local_user_id");
    st.text(1, storage_type);
    std::vector<UserRow> rows;
    while (st.step()) rows.push_back(read_user_row(st));
    return rows;
  });
}

DeviceUser Database::get_user_with_device_id(std::string_view device_id) {
  return _with_conn([&](sqlite3* conn) -> DeviceUser {
    Statement st(conn,
                 "SELECT username, fs_url, access_token FROM user WHERE details = ? ORDER BY local_user_id LIMIT 1");
    st.text(1, device_id);
    if (!st.step()) return DeviceUser{};
    return DeviceUser{st.col_opt_text(0), st.col_opt_text(1), st.col_opt_text(2)};
  });
}

void Database::update_user_with_device_id(std::string_view access_token, std::string_view device_id) {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "UPDATE user SET access_token = ? WHERE details = ?");
    st.text(1, access_token).text(2, device_id);
    st.run();
  });
}

void Database::set_user_device_id(std::int64_t local_user_id, std::string_view device_id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Statement st(_get_conn(), "UPDATE user SET details = ? WHERE local_user_id = ?");
  st.text(1, device_id).integer(2, local_user_id);
  st.run();
}

// ---- domains ------------------------------------------------------------------------------------

std::optional<DomainRow> Database::get_domain(std::string_view origin) {
  return _with_conn([&](sqlite3* conn) -> std::optional<DomainRow> {
    Statement st(conn, "SELECT revision, signature, subject, origin FROM domains WHERE origin = ?");
    st.text(1, origin);
    if (!st.step()) return std::nullopt;
    return DomainRow{st.col_int(0), st.col_text(1), st.col_text(2), st.col_text(3)};
  });
}

void Database::add_domain(std::int64_t revision, std::string_view signature, std::string_view subject,
                          std::string_view origin) {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "INSERT OR REPLACE INTO domains (revision, signature, subject, origin) VALUES (?, ?, ?, ?)");
    st.integer(1, revision).text(2, signature).text(3, subject).text(4, origin);
    st.run();
  });
}

void Database::delete_domain(std::string_view origin) {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "DELETE FROM domains WHERE origin = ?");
    st.text(1, origin);
    st.run();
  });
}

// ---- cookies ------------------------------------------------------------------------------------

std::optional<std::string> Database::get_cookies(std::int64_t local_user_id) {
  return _with_conn([&](sqlite3* conn) -> std::optional<std::string> {
    Statement st(conn, "SELECT cookies FROM cookies WHERE local_user_id = ?");
    st.integer(1, local_user_id);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.col_blob(0);
  });
}

void Database::set_cookies(std::int64_t local_user_id, std::string_view cookies) {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "INSERT OR REPLACE INTO cookies (cookies, local_user_id) VALUES (?, ?)");
    st.blob(1, cookies).integer(2, local_user_id);
    st.run();
  });
}

// ---- objects ------------------------------------------------------------------------------------

std::string_view object_version() { return QUILDO_META_VERSION; }

std::optional<std::string> Database::get_object(std::string_view name) {
  return _with_conn([&](sqlite3* conn) -> std::optional<std::string> {
    Statement st(conn, "SELECT value FROM objects WHERE name = ? AND version = ? LIMIT 1");
    st.text(1, name).text(2, object_version());
    if (!st.step()) return std::nullopt;
    return st.col_opt_text(0);
  });
}

void Database::set_object(std::string_view name, std::string_view value) {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "INSERT OR REPLACE INTO objects (value, name, version) VALUES (?, ?, ?)");
    st.text(1, value).text(2, name).text(3, object_version());
    st.run();
  });
}

void Database::delete_objects() {
  return _with_conn([&](sqlite3* conn) -> void {
    Statement st(conn, "DELETE FROM objects WHERE version IS NOT ?");
    st.text(1, object_version());
    st.run();
  });
}

}  // namespace quildo::db
