// SPDX-License-Identifier: Apache-2.0
// The local database: one SQLite 3 file per user ("vantrel_edit.db" at get_db_path()) holding
// the users with their device ids and encrypted access tokens (`user`), the edit sessions
// (`fsfile`), the verified domain signatures (`domains`), the cookies per user (`cookies`) and
// values cached for one program version (`objects`).
//
// A Database object owns one connection, opened by its constructor and closed with it; start-up
// builds one and hands it to every part that reads or writes the file. The connection runs in
// autocommit mode (every statement commits on its own), waits up to 5 seconds for a lock held by
// another process, and leaves foreign keys unenforced. Parameters are always bound, never spliced
// into SQL.
//
// Thread safety: every method may be called from any thread. The object's re-entrant lock is held
// for each whole operation (statements and fetches), so no thread sees another operation
// half-done. add_file and update_file read the local copy (mtime, checksum) before taking it.
//
// Opening the file checks that it can serve: a file that is not a database, a folder in its place
// or a file that can only be read raises at once, with the file's name and the reason. A file
// deleted or replaced while the connection is open (SQLite reports it as moved) is noticed at the
// next operation: the file at the path is opened again and the tables are created there.
//
// Errors: SQLite failures are raised as DbError or one of its kinds below; every operation lets
// them propagate, except create() and alter(), which swallow OperationalError raised while their
// script runs. Opening happens in the constructor, which raises with the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "const/db_const.hpp"

struct sqlite3;

namespace quildo::db {

// Any database failure; also the kind for a file that is not a database or is corrupt.
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  // The SQLite (extended) result code, 0 when none.
  int code() const { return code_; }

 private:
  int code_;
};
// Busy, locked, read-only, I/O, cannot open, SQL error and similar run-time conditions.
class OperationalError : public DbError {
  using DbError::DbError;
};
// A constraint or datatype mismatch.
class IntegrityError : public DbError {
  using DbError::DbError;
};
// A value too big for the database.
class DataError : public DbError {
  using DbError::DbError;
};
// Misuse of the SQLite interface (a fault in this program).
class ProgrammingError : public DbError {
  using DbError::DbError;
};

// One `fsfile` row, the nine columns in table order.
struct FileRow {
  std::string local_path;  // absolute path of the local copy
  std::string fs_path;     // the file's path in the cloud
  std::int64_t mtime = 0;  // whole seconds since the Unix epoch
  std::string checksum;    // lower-case hex SHA-224, "" when unreadable
  std::string status;
  std::string fs_refresh;
  std::string lock_token;  // "" when no lock is held
  std::int64_t local_user_id = 0;
  std::uint32_t local_file_token = 0;
  bool operator==(const FileRow&) const = default;
};

// One `user` row, the six columns in table order.
struct UserRow {
  std::string storage_type;                 // "CFS"
  std::string username;                     // "" when null
  std::string fs_url;                       // the cloud URL; "" when null
  std::optional<std::string> access_token;  // encrypted token (or a legacy plain one); null before sign-in
  std::optional<std::string> details;       // the device id; null only in rows of earlier versions
  std::int64_t local_user_id = 0;
  bool operator==(const UserRow&) const = default;
};

// Columns 2 to 4 of the user row that holds a device id; all three null when no row holds it.
struct DeviceUser {
  std::optional<std::string> username;
  std::optional<std::string> fs_url;
  std::optional<std::string> access_token;
  bool operator==(const DeviceUser&) const = default;
};

// One `domains` row, the four columns in table order.
struct DomainRow {
  std::int64_t revision = 0;
  std::string signature;  // Base64, as received
  std::string subject;    // JSON text
  std::string origin;
  bool operator==(const DomainRow&) const = default;
};

// Optional fields of add_file and update_file. Absent: mtime from get_lastmtime(local path),
// checksum from get_checksum(local path) (SHA-224), status, fs_refresh and lock_token "".
// Written with designated initializers: `db.add_file(path, "/a.docx", id, {.status = "downloaded"})`.
struct FileFields {
  std::optional<std::int64_t> mtime = std::nullopt;
  std::optional<std::string> checksum = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> fs_refresh = std::nullopt;
  std::optional<std::string> lock_token = std::nullopt;
};

// Closes a connection; the deleter of Database's owning pointer.
struct ConnCloser {
  void operator()(sqlite3* conn) const;
};

class Database {
 public:
  // Opens (or creates) the file at `path` and checks that it can serve: raises DbError or
  // OperationalError, with the file's name and the reason, otherwise. The tables are not touched.
  explicit Database(std::filesystem::path path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A test's seam on the row writes of edit sessions (add_file, update_file, delete_file): asked,
  // under the lock, before each with the operation's name. A result code other than SQLITE_OK (0)
  // fails that write with nothing written, raised as SQLite's own condition of that code would be
  // (SQLITE_BUSY: busy beyond the time-out). Empty unless a test sets one; empty again with {}.
  using WriteFault = std::function<int(std::string_view operation)>;
  void set_write_fault(WriteFault fault);

  // ---- schema (start-up) ------------------------------------------------------------------------
  // Creates the five tables when missing (an existing table keeps its layout). OperationalError
  // while the script runs is swallowed; a file that is not a database raises DbError, a file that
  // cannot be opened or written raises OperationalError.
  void create();
  // Migrates `fsfile`; this release has nothing to migrate. Same error behaviour as create().
  void alter();

  // ---- edit sessions (`fsfile`) -----------------------------------------------------------------
  // Inserts a row with a fresh random local file token and returns the token. An error of
  // get_lastmtime (missing local copy, no mtime given) propagates before anything is written.
  std::uint32_t add_file(const std::filesystem::path& local_path, std::string_view fs_path, std::int64_t local_user_id,
                         const FileFields& fields = {});
  // The first row (row-id order) with that local path and user, or nullopt.
  std::optional<FileRow> get_file(const std::filesystem::path& local_path, std::int64_t local_user_id);
  // Rewrites columns 1 to 8 of every row with that local path and user (the token never
  // changes); adds nothing when no row matches.
  void update_file(const std::filesystem::path& local_path, std::string_view fs_path, std::int64_t local_user_id,
                   const FileFields& fields = {});
  // Deletes every row with that local path and user.
  void delete_file(const std::filesystem::path& local_path, std::int64_t local_user_id);
  // All rows in row-id order.
  std::vector<FileRow> get_all_files();
  // True when a row with status "locked" or "locked+uploaded" has this cloud path and belongs to
  // an existing user row with this cloud URL (any user name).
  bool is_file_busy(std::string_view cfs_url, std::string_view fs_path);

  // ---- users and device ids (`user`) ------------------------------------------------------------
  // Adds a user row ("CFS", user name, cloud URL, null token, device id) and returns its local user
  // id as found again by get_cfs_local_user_id; nullopt (and an error line) when it is not found.
  std::optional<std::int64_t> add_cfs_user(std::string_view username, std::string_view cfs_url,
                                           std::string_view device_id);
  // The device id of the first row for user name and cloud URL; nullopt (and a warning) when there
  // is no row or the device id is empty.
  std::optional<std::string> get_uuid(std::string_view username, std::string_view cfs_url);
  // The local user id of the first row for user name and cloud URL; nullopt (and a warning) when
  // there is none.
  std::optional<std::int64_t> get_cfs_local_user_id(std::string_view username, std::string_view cfs_url);
  // The row with that local user id, or nullopt.
  std::optional<UserRow> get_user_details(std::int64_t local_user_id);
  // Every row of that storage type, in id order.
  std::vector<UserRow> get_all_cfs_users(std::string_view storage_type = STORAGE_TYPE_CFS);
  // User name, cloud URL and stored token of the first row whose device id matches; three nulls
  // when there is none.
  DeviceUser get_user_with_device_id(std::string_view device_id);
  // Sets the stored token of every row with that device id.
  void update_user_with_device_id(std::string_view access_token, std::string_view device_id);
  // Gives the user row its device id (rows of earlier versions have none).
  void set_user_device_id(std::int64_t local_user_id, std::string_view device_id);

  // ---- domain signatures (`domains`) ------------------------------------------------------------
  std::optional<DomainRow> get_domain(std::string_view origin);
  // Inserts the row, replacing the one with the same origin.
  void add_domain(std::int64_t revision, std::string_view signature, std::string_view subject, std::string_view origin);
  void delete_domain(std::string_view origin);

  // ---- cookies (`cookies`) ----------------------------------------------------------------------
  // The cookies blob (UTF-8 JSON text) of a user, or nullopt.
  std::optional<std::string> get_cookies(std::int64_t local_user_id);
  // Stores the blob, replacing the user's earlier row.
  void set_cookies(std::int64_t local_user_id, std::string_view cookies);

  // ---- version-tagged cache (`objects`) ---------------------------------------------------------
  // The value of `name` written by this program version ("2.4.12"), or nullopt.
  std::optional<std::string> get_object(std::string_view name);
  // Stores the value under `name` and this program version, replacing the earlier one.
  void set_object(std::string_view name, std::string_view value);
  // Deletes the rows of every other program version.
  void delete_objects();

 private:
  template <class Op>
  auto _with_conn(Op&& op);
  template <typename T, typename Read>
  std::optional<T> _first_user_column(std::string_view username, std::string_view cfs_url, int column, Read read);
  sqlite3* _get_conn();
  sqlite3* _live_conn();
  sqlite3* _reopen_moved();
  void _run_schema_script(const char* what, const char* sql);
  // Raises the write fault's condition, if any, for `operation`. Caller holds the lock.
  void _check_write_fault(std::string_view operation);

  const std::filesystem::path path_;
  // Guards conn_; held for each whole operation. Re-entrant because add_cfs_user calls
  // get_cfs_local_user_id.
  std::recursive_mutex lock_;
  std::unique_ptr<sqlite3, ConnCloser> conn_;
  WriteFault write_fault_;  // guarded by lock_
};

// The version text that tags `objects` rows: major.minor.patch.
std::string_view object_version();

}  // namespace quildo::db
