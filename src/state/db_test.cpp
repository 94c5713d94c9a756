// SPDX-License-Identifier: Apache-2.0
#include "state/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/util.hpp"
#include "settings/folders.hpp"
#include "support/test_support.hpp"

namespace quildo::db {
namespace {

using quildo::testing::read_file;
using quildo::testing::ScopedEnv;
using quildo::testing::TempDir;
using quildo::testing::write_file;

// A second, independent connection to the same file, to look at what the database layer wrote
// (and to write what an earlier program version would have written).
class RawDb {
 public:
  // Opens the file for reading and writing, creating it when missing, so a test can build a
  // database before the layer under test opens it. The handle goes into conn_ before rc is checked
  // because sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has
  // to be closed.
  explicit RawDb(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.string().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    conn_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  }
  // Runs every statement of the text in turn, so one call can create a table and insert rows. The
  // message is copied before sqlite3_free releases SQLite's buffer, and then the call throws with
  // both the SQL and that message.
  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(conn_.get(), sql.c_str(), nullptr, nullptr, &err);
    std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
  }
  // Every row of a query, each row's columns joined with "|" ("NULL" for null).
  std::vector<std::string> rows(const std::string& sql) {
    // Only the first statement of `sql` is prepared, because the tail is ignored. Rows are read
    // until sqlite3_step stops returning SQLITE_ROW.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(conn_.get()));
    }
    // Finalizes the statement on every exit, including when a later line throws.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
    std::vector<std::string> out;
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
        if (i > 0) row += "|";
        const auto* text = sqlite3_column_text(st.get(), i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    return out;
  }

 private:
  // sqlite3_close_v2 runs when the object dies, which also releases a handle left by a failed
  // open.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> conn_{nullptr, &sqlite3_close_v2};
};

// Each test gets its own HOME, folder of local copies and log folder. Members are built in
// declaration order: home_ exists before env_home_ points HOME at it, and log_dir_ exists before
// logs_ reads its path. They are destroyed in reverse order, so db_ closes before HOME is restored
// and before the folders are removed.
class DbTest : public ::testing::Test {
 protected:
  // Logging goes to the test's own folder, so error_log_lines sees only what this test wrote.
  void SetUp() override { log::init(logs_, log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  // Closes the connection before logging shuts down and before the fixture's folders go away.
  void TearDown() override {
    db_.reset();
    log::shutdown();
  }

  // The database at the home's path, opened at its first use.
  Database& db() {
    // The database is built at the first call, so get_db_path() is read with whatever HOME holds
    // then. Any file a test arranges beforehand is what the constructor sees. If the constructor
    // throws, db_ stays empty and the next call tries to open it again.
    if (!db_) db_.emplace(get_db_path());
    return *db_;
  }

  // The path where the tests expect get_db_path() to put the file under the temporary HOME. The
  // tests open it with RawDb and check that it exists.
  std::filesystem::path db_path() const { return home_.path() / "VantrelQuildo" / "vantrel_edit.db"; }
  std::vector<std::string> error_log_lines() {
    std::vector<std::string> lines;
    // When nothing has been logged yet, the result is an empty list rather than an error.
    if (!std::filesystem::exists(logs_ / "error.log")) return lines;
    std::istringstream in(read_file(logs_ / "error.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A local copy with known content.
  std::filesystem::path local_copy(const std::string& name, const std::string& content = "abc") {
    // The copy lives in its own folder, apart from HOME, so deleting the database never touches
    // it.
    const std::filesystem::path p = files_.path() / name;
    write_file(p, content);
    return p;
  }

  TempDir home_;
  TempDir files_;
  TempDir log_dir_;
  // Valid only because log_dir_ is declared, and therefore built, before this member.
  std::filesystem::path logs_ = log_dir_.path();
  ScopedEnv env_home_{"HOME", home_.path().string()};
  // Optional, so a test can close the database with reset() and have db() open it again.
  std::optional<Database> db_;
};

// The lower-case hex SHA-224 checksum expected for a copy made by local_copy with its default
// content.
constexpr const char* SHA224_ABC = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

// ---- schema ---------------------------------------------------------------------------------------

TEST_F(DbTest, CreateLaysOutTheFiveTablesAndKeepsDataWhenRunAgain) {
  // alter() runs after create(), following the same order as at start-up.
  db().create();
  db().alter();
  ASSERT_TRUE(std::filesystem::exists(db_path()));
  RawDb raw(db_path());
  // Ordering by rowid gives the order of creation in sqlite_master. sqlite_sequence comes second
  // because SQLite creates it together with the first table that uses AUTOINCREMENT, which is
  // user.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"user", "sqlite_sequence", "fsfile", "domains", "cookies", "objects"}));

  struct Layout {
    const char* table;
    std::vector<std::string> columns;  // name|declared type|pk position
  };
  // An empty declared type means the column was declared with no type. The pk position gives each
  // column's place in the primary key, so objects has a two-column key of name then version.
  const Layout layouts[] = {
      {"user",
       {"storage_type||0", "username||0", "fs_url||0", "access_token||0", "details||0", "local_user_id|INTEGER|1"}},
      {"fsfile",
       {"local_path||0", "fs_path||0", "mtime||0", "checksum||0", "status||0", "fs_refresh||0", "lock_token||0",
        "local_user_id||0", "local_file_token||0"}},
      {"domains", {"revision||0", "signature||0", "subject||0", "origin||1"}},
      {"cookies", {"cookies||0", "local_user_id|INTEGER|1"}},
      {"objects", {"value||0", "name||1", "version||2"}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.table);
    EXPECT_EQ(raw.rows(std::string("SELECT name, type, pk FROM pragma_table_info('") + l.table + "')"), l.columns);
  }
  // Both tables declare a reference to user(local_user_id), although the connection does not
  // enforce it.
  for (const char* table : {"fsfile", "cookies"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(raw.rows(std::string("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('") + table + "')"),
              (std::vector<std::string>{"user|local_user_id|local_user_id"}));
  }
  // The CREATE text of user is compared verbatim, so create() must write exactly this declaration.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'user'"),
            (std::vector<std::string>{"CREATE TABLE user (storage_type, username, fs_url, access_token, details, "
                                      "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT)"}));

  // The schema is captured, data is written, and the script runs again. The unchanged schema and
  // the value that survives show that a second run neither drops nor rebuilds anything.
  const std::vector<std::string> schema = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  db().set_object("kept", "1");
  db().create();
  db().alter();
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), schema);
  EXPECT_EQ(db().get_object("kept"), "1");
}

TEST_F(DbTest, ConnectionLeavesForeignKeysOffAndCommitsEveryStatement) {
  db().create();
  // No user row 42: the declared foreign keys are not enforced.
  db().add_file(local_copy("a.docx"), "/a.docx", 42);
  db().set_cookies(42, "{}");
  // Another connection sees the rows at once: nothing waits in an open transaction.
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM fsfile"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(raw.rows("SELECT count(*) FROM cookies"), (std::vector<std::string>{"1"}));
}

// The two-column fsfile table is made by the test, before the layer under test first opens the
// file.
TEST_F(DbTest, CreateKeepsTheLayoutOfAnExistingTable) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    RawDb raw(db_path());
    raw.exec("CREATE TABLE fsfile (local_path, fs_path)");
  }
  db().create();
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('fsfile')"),
            (std::vector<std::string>{"local_path", "fs_path"}));
  // objects comes after fsfile in the script, so its presence shows that the script went on past
  // the existing table.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'objects'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(DbTest, CreateSwallowsSqlErrorsOfItsScript) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    // An index already named like the first table makes the script fail with an SQL error.
    RawDb raw(db_path());
    // SQLite keeps tables and indexes in one namespace. The index named user therefore makes the
    // script's first CREATE TABLE fail, and the user table is never made.
    raw.exec("CREATE TABLE other (x); CREATE INDEX user ON other (x)");
  }
  EXPECT_NO_THROW(db().create());
  EXPECT_NO_THROW(db().alter());
  // The next operation that needs the missing table reports it.
  EXPECT_THROW(db().get_all_cfs_users(), OperationalError);
}

TEST_F(DbTest, FileThatIsNotADatabaseStopsCreateAndEveryOperation) {
  std::filesystem::create_directories(db_path().parent_path());
  // Content that does not start with SQLite's file header, so SQLite answers SQLITE_NOTADB.
  write_file(db_path(), std::string(4096, 'x') + "this is a text file, not a database\n");
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  const Case cases[] = {
      {"create", [this] { db().create(); }},
      {"get_all_files", [this] { db().get_all_files(); }},
      {"get_object", [this] { db().get_object("x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OperationalError is caught before DbError so that this subclass counts as a failure; only
    // the base kind is accepted.
    try {
      c.op();
      ADD_FAILURE() << "no error";
    } catch (const OperationalError& e) {
      ADD_FAILURE() << "operational kind: " << e.what();
    } catch (const DbError& e) {
      // Masking with 0xff keeps the primary result code of an extended code.
      EXPECT_EQ(e.code() & 0xff, SQLITE_NOTADB) << e.what();
    }
  }
}

TEST_F(DbTest, FailureToOpenTheFileRaisesFromTheConstructor) {
  const std::filesystem::path path = files_.path() / "missing-folder" / "vantrel_edit.db";
  // The parent folder does not exist, so SQLite cannot create the file and the constructor raises
  // at once.
  EXPECT_THROW(Database{path}, OperationalError);
  // Opening again succeeds once the folder exists.
  std::filesystem::create_directories(files_.path() / "missing-folder");
  // A new object over the same path, now that the folder exists.
  Database db(path);
  EXPECT_NO_THROW(db.create());
  EXPECT_TRUE(std::filesystem::exists(files_.path() / "missing-folder" / "vantrel_edit.db"));
}

TEST_F(DbTest, AFileThatCannotServeIsNamedWithItsReason) {
  std::filesystem::create_directories(db_path().parent_path());
  // The expected messages embed the path exactly as log::quote renders it.
  const std::string quoted = log::quote(db_path().string());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    bool operational;
  };
  // Declared outside the cases so the read-only case's lambda can fill it and the loop can release
  // it. The helper keeps the file read-only for as long as it lives.
  std::unique_ptr<testing::ReadOnlyFile> read_only;
  const Case cases[] = {
      {"not a database", [&] { write_file(db_path(), std::string(4096, 'x') + "not a database\n"); },
       "Cannot use the database file " + quoted + ": file is not a database", false},
      {"a directory", [&] { std::filesystem::create_directories(db_path()); },
       "Cannot open the database file " + quoted + ": unable to open database file (Is a directory)", true},
      {"read-only",
       [&] {
         // Writes a real table first, so the file is a valid database that merely cannot be
         // written.
         RawDb(db_path()).exec("CREATE TABLE user (x)");
         read_only = std::make_unique<testing::ReadOnlyFile>(db_path());
       },
       "Cannot write the database file " + quoted + ": it can only be opened read-only (check its permissions)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // When the helper could not take effect on this file system, the case cannot be arranged and
    // the test is skipped.
    if (read_only && !read_only->active()) {
      read_only.reset();
      GTEST_SKIP() << "this file system cannot make a file read-only for this user";
    }
    // Drops any earlier object so the constructor meets the freshly arranged file. A constructor
    // that throws leaves db_ empty, so both operations below open the file again and raise the
    // same message.
    db_.reset();
    // db().create() raises (a run-time condition of its script would be swallowed), and so does every
    // later operation: nothing is half-done on a file that cannot serve.
    for (const std::function<void()>& op : {std::function<void()>([this] { db().create(); }),
                                            std::function<void()>([this] { db().set_object("k", "v"); })}) {
      try {
        op();
        ADD_FAILURE() << "no error";
      } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(dynamic_cast<const OperationalError*>(&e) != nullptr, c.operational) << e.what();
      }
    }
    // Permissions are restored before removal, and remove_all clears either a file or a folder.
    read_only.reset();
    std::filesystem::remove_all(db_path());
  }
}

TEST_F(DbTest, AFileDeletedOrReplacedWhileOpenIsOpenedAgainWithItsTables) {
  db().create();
  const std::filesystem::path copy = local_copy("a.docx");
  // The given mtimes, 1 and then 2, tell the two rows apart.
  db().add_file(copy, "/before.docx", 1, {.mtime = 1});
  db().set_object("home", "first");

  // Deleted: the next write (which SQLite would refuse as read-only) goes to a new file.
  std::filesystem::remove(db_path());
  db().add_file(copy, "/after.docx", 1, {.mtime = 2});
  ASSERT_TRUE(std::filesystem::exists(db_path()));
  std::vector<FileRow> rows = db().get_all_files();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fs_path, "/after.docx");
  // All five tables exist again in the new file, because reopening also ran the table script.
  EXPECT_EQ(RawDb(db_path()).rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                                  "ORDER BY rowid"),
            (std::vector<std::string>{"user", "fsfile", "domains", "cookies", "objects"}));
  // The value written before the deletion stayed in the old, unlinked file.
  EXPECT_EQ(db().get_object("home"), std::nullopt);

  // Replaced by another database: reads see the file now at the path, not the old one.
  const std::filesystem::path other = files_.path() / "restored.db";
  {
    RawDb restored(other);
    restored.exec("CREATE TABLE objects (value, name, version, PRIMARY KEY (name, version))");
    restored.exec("INSERT INTO objects VALUES ('restored', 'home', '" + std::string(object_version()) + "')");
  }
  // The rename atomically replaces the file at the path with a database that holds only objects.
  std::filesystem::rename(other, db_path());
  EXPECT_EQ(db().get_object("home"), "restored");
  // The replacement had no fsfile, so the reopened connection created it empty.
  EXPECT_TRUE(db().get_all_files().empty());  // created again in the restored file

  int reopened = 0;
  for (const std::string& line : error_log_lines()) {
    if (line.find("DB  The database file " + log::quote(db_path().string()) +
                  " was deleted or replaced; opening "
                  "it again") != std::string::npos) {
      ++reopened;
    }
  }
  // Two reopen lines are logged: one for the deletion and one for the replacement.
  EXPECT_EQ(reopened, 2);
}

TEST_F(DbTest, StatementWaitsForALockHeldByAnotherProcess) {
  db().create();
  RawDb other(db_path());
  // BEGIN IMMEDIATE makes the other connection hold the write lock until it commits.
  other.exec("BEGIN IMMEDIATE; INSERT INTO objects VALUES ('x', 'held', '0')");
  std::thread releaser([&] {
    // The 30 ms wait is well inside the 5-second busy wait, so the blocked write succeeds after
    // the commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    other.exec("COMMIT");
  });
  // Without a busy timeout this would fail at once with "database is locked".
  EXPECT_NO_THROW(db().set_object("waited", "1"));
  releaser.join();
  EXPECT_EQ(db().get_object("waited"), "1");
}

// ---- edit sessions ------------------------------------------------------------------------------

TEST_F(DbTest, AddFileFillsDefaultsFromTheLocalCopyAndBindsEachStorageClass) {
  db().create();
  const std::filesystem::path p = local_copy("report.docx");
  // With no fields given, the mtime and checksum come from the file itself, and status, fs_refresh
  // and lock_token are empty.
  const std::uint32_t token = db().add_file(p, "/docs/report.docx", 7);
  const std::optional<FileRow> row = db().get_file(p, 7);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (FileRow{p.string(), "/docs/report.docx", get_lastmtime(p), SHA224_ABC, "", "", "", 7, token}));

  RawDb raw(db_path());
  // Checks the storage class of each value. mtime, local_user_id and the token are stored as
  // integers and the rest as text.
  EXPECT_EQ(raw.rows("SELECT typeof(local_path), typeof(fs_path), typeof(mtime), typeof(checksum), typeof(status), "
                     "typeof(fs_refresh), typeof(lock_token), typeof(local_user_id), typeof(local_file_token) "
                     "FROM fsfile"),
            (std::vector<std::string>{"text|text|integer|text|text|text|text|integer|integer"}));
}

TEST_F(DbTest, AddFileWithGivenFieldsAndUnreadableCopy) {
  db().create();
  const std::filesystem::path missing = files_.path() / "gone.docx";
  // No mtime given: the missing copy is an error and nothing is written.
  EXPECT_ANY_THROW(db().add_file(missing, "/gone.docx", 1));
  EXPECT_TRUE(db().get_all_files().empty());
  // With an mtime, the unreadable copy only gives an empty checksum.
  const std::uint32_t token = db().add_file(missing, "/gone.docx", 1, {.mtime = 1700000000, .status = "downloaded"});
  EXPECT_EQ(db().get_file(missing, 1),
            (FileRow{missing.string(), "/gone.docx", 1700000000, "", "downloaded", "", "", 1, token}));
}

// A write fault fails the row writes it names with the condition of its code, raised as SQLite's own
// would be, and writes nothing; reads go on; once it is cleared the writes go through again.
TEST_F(DbTest, WriteFaultFailsRowWritesWithItsCondition) {
  db().create();
  const std::filesystem::path p = local_copy("a.docx");
  // A known starting row that every failed write below must leave unchanged.
  const std::uint32_t token = db().add_file(p, "/a.docx", 1, {.mtime = 10, .status = "downloaded"});
  const FileRow before = *db().get_file(p, 1);
  struct Case {
    const char* what;
    int code;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"update, busy", SQLITE_BUSY, [&] { db().update_file(p, "/a.docx", 1, {.mtime = 20, .status = "locked"}); }},
      {"update, disk full", SQLITE_FULL, [&] { db().update_file(p, "/a.docx", 1, {.mtime = 20}); }},
      {"delete, I/O error", SQLITE_IOERR_WRITE, [&] { db().delete_file(p, 1); }},
      {"add, read-only", SQLITE_READONLY, [&] { db().add_file(p, "/b.docx", 1, {.mtime = 30}); }},
      {"update, corrupt", SQLITE_CORRUPT, [&] { db().update_file(p, "/a.docx", 1, {.mtime = 20}); }},
  };
  std::vector<std::string> asked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault records each operation name it is asked about and returns this case's code. asked
    // is captured by reference and the code by value.
    db().set_write_fault([&asked, code = c.code](std::string_view operation) {
      asked.emplace_back(operation);
      return code;
    });
    try {
      c.write();
      ADD_FAILURE() << "the write went through";
    } catch (const DbError& e) {
      // The full code comes back, including an extended one such as SQLITE_IOERR_WRITE.
      EXPECT_EQ(e.code(), c.code);
      // SQLITE_CORRUPT is raised as the base DbError; every other code here is an
      // OperationalError.
      EXPECT_EQ(dynamic_cast<const OperationalError*>(&e) != nullptr, c.code != SQLITE_CORRUPT);
      // The message is SQLite's standard text for that code.
      EXPECT_STREQ(e.what(), sqlite3_errstr(c.code));
    }
    EXPECT_EQ(db().get_all_files(), std::vector<FileRow>{before});
  }
  // Each write asks the fault exactly once, under its own operation name, in the order the cases
  // run.
  EXPECT_EQ(asked, (std::vector<std::string>{"update_file", "update_file", "delete_file", "add_file", "update_file"}));
  // A fault that returns SQLITE_OK lets the write through, just as having no fault does.
  db().set_write_fault([](std::string_view) { return SQLITE_OK; });
  db().update_file(p, "/a.docx", 1, {.mtime = 20, .status = "locked"});
  // An empty function clears the fault.
  db().set_write_fault({});
  db().update_file(p, "/a.docx", 1, {.mtime = 21, .status = "locked"});
  // No checksum is given, so update_file recomputes it from the unchanged copy, and the token
  // stays as add_file returned it.
  EXPECT_EQ(db().get_file(p, 1), (FileRow{p.string(), "/a.docx", 21, SHA224_ABC, "locked", "", "", 1, token}));
}

TEST_F(DbTest, DuplicatePathsGetTheirOwnTokensAndTheFirstRowWins) {
  db().create();
  const std::filesystem::path p = local_copy("a.xlsx");
  const std::uint32_t first = db().add_file(p, "/first.xlsx", 1, {.mtime = 10});
  // The same local path and user may hold several rows, and each add_file draws its own token.
  const std::uint32_t second = db().add_file(p, "/second.xlsx", 1, {.mtime = 20});
  EXPECT_NE(first, second);
  // get_file returns the first match in row-id order, so the earlier row wins.
  EXPECT_EQ(db().get_file(p, 1)->fs_path, "/first.xlsx");
  EXPECT_EQ(db().get_file(p, 1)->local_file_token, first);
  EXPECT_FALSE(db().get_file(p, 2));
  // A.xlsx differs from a.xlsx only in case, and the lookup is an exact match, so nothing is
  // found.
  EXPECT_FALSE(db().get_file(files_.path() / "A.xlsx", 1));  // exact, case-sensitive comparison

  // update_file rewrites every matching row and never the token; other users' rows stay.
  const std::uint32_t other = db().add_file(p, "/other.xlsx", 2, {.mtime = 30});
  // Every field is given, so nothing is read from the local copy.
  db().update_file(
      p, "/moved.xlsx", 1,
      {.mtime = 99, .checksum = "c", .status = "locked", .fs_refresh = "required", .lock_token = "opaque"});
  const std::vector<FileRow> rows = db().get_all_files();
  ASSERT_EQ(rows.size(), 3u);
  // Both rows of user 1 get the same eight columns, while each keeps its own token.
  EXPECT_EQ(rows[0], (FileRow{p.string(), "/moved.xlsx", 99, "c", "locked", "required", "opaque", 1, first}));
  EXPECT_EQ(rows[1], (FileRow{p.string(), "/moved.xlsx", 99, "c", "locked", "required", "opaque", 1, second}));
  EXPECT_EQ(rows[2].fs_path, "/other.xlsx");
  EXPECT_EQ(rows[2].local_file_token, other);

  // No row for the path: nothing is added and nothing fails.
  db().update_file(files_.path() / "none.docx", "/none.docx", 1, {.mtime = 1, .checksum = ""});
  EXPECT_EQ(db().get_all_files().size(), 3u);

  // Removes both rows of user 1, leaving only user 2's row.
  db().delete_file(p, 1);
  ASSERT_EQ(db().get_all_files().size(), 1u);
  EXPECT_EQ(db().get_all_files()[0].local_user_id, 2);
}

TEST_F(DbTest, LocalFileTokensAboveTheSignedRangeSurvive) {
  db().create();
  RawDb raw(db_path());
  // 4294967295 is the largest 32-bit unsigned value and above the signed 32-bit range. SQLite
  // stores it as a 64-bit integer.
  raw.exec("INSERT INTO fsfile VALUES ('/l/a', '/a', 5, 'x', '', '', '', 1, 4294967295)");
  EXPECT_EQ(db().get_file("/l/a", 1)->local_file_token, 4294967295u);
}

TEST_F(DbTest, IsFileBusyOnlyForLockedRowsOfAnExistingUserOfThatCloud) {
  db().create();
  // The first two users share one cloud URL and the third has another, so the tests can tell a
  // match by URL from a match by user.
  const std::int64_t alice = *db().add_cfs_user("alice", "https://a.example", "dev-a");
  const std::int64_t bob = *db().add_cfs_user("bob", "https://a.example", "dev-b");
  const std::int64_t carol = *db().add_cfs_user("carol", "https://c.example", "dev-c");
  struct Case {
    std::string status;
    bool busy;
  };
  // Only the two exact lock statuses count. Any other text, including a different case, does not.
  const Case cases[] = {{"locked", true},
                        {"locked+uploaded", true},
                        {"", false},
                        {"downloaded", false},
                        {"uploaded", false},
                        {"unlocked", false},
                        {"unlocked+uploaded", false},
                        {"pending_delete", false},
                        {"LOCKED", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The local path is only a string here. The mtime and checksum are given, so no file is read.
    db().add_file("/l/doc", "/doc", alice, {.mtime = 1, .checksum = "", .status = c.status});
    // Any user of the same cloud URL sees it; another cloud or another path does not.
    EXPECT_EQ(db().is_file_busy("https://a.example", "/doc"), c.busy);
    EXPECT_FALSE(db().is_file_busy("https://c.example", "/doc"));
    EXPECT_FALSE(db().is_file_busy("https://a.example", "/other"));
    // Each case's row is removed, so the next status is tested on its own.
    db().delete_file("/l/doc", alice);
  }
  // A locked row of the second user on the same URL counts too: the check goes by URL, not by user
  // name.
  db().add_file("/l/doc", "/doc", bob, {.mtime = 1, .checksum = "", .status = "locked"});
  EXPECT_TRUE(db().is_file_busy("https://a.example", "/doc"));
  db().delete_file("/l/doc", bob);
  // A row whose user row is missing never counts.
  db().add_file("/l/doc", "/doc", carol + 100, {.mtime = 1, .checksum = "", .status = "locked"});
  EXPECT_FALSE(db().is_file_busy("https://a.example", "/doc"));
  EXPECT_FALSE(db().is_file_busy("https://c.example", "/doc"));
}

// ---- users ---------------------------------------------------------------------------------------

TEST_F(DbTest, AddCfsUserStoresTheRowAndLogsItsId) {
  db().create();
  const std::string device = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::optional<std::int64_t> id = db().add_cfs_user("alice", "https://a.example", device);
  // The first row of an empty AUTOINCREMENT table gets id 1.
  ASSERT_EQ(id, 1);
  EXPECT_EQ(db().get_uuid("alice", "https://a.example"), device);
  EXPECT_EQ(db().get_cfs_local_user_id("alice", "https://a.example"), 1);
  EXPECT_EQ(db().get_user_details(1), (UserRow{"CFS", "alice", "https://a.example", std::nullopt, device, 1}));
  EXPECT_FALSE(db().get_user_details(2));

  RawDb raw(db_path());
  // The token is stored as SQL NULL, not as empty text.
  EXPECT_EQ(raw.rows("SELECT typeof(storage_type), typeof(username), typeof(fs_url), typeof(access_token), "
                     "typeof(details), typeof(local_user_id) FROM user"),
            (std::vector<std::string>{"text|text|text|null|text|integer"}));
  const std::vector<std::string> lines = error_log_lines();
  // Only the INFO line for the insert is written; a lookup that succeeds logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO  [")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] DB  Row inserted for user: alice with row id: 1")) << lines[0];
}

TEST_F(DbTest, UserIdsAreNeverReused) {
  db().create();
  db().add_cfs_user("a", "https://x", "d1");
  const std::int64_t second = *db().add_cfs_user("b", "https://x", "d2");
  RawDb raw(db_path());
  // Deletes the highest id from outside the layer under test.
  raw.exec("DELETE FROM user WHERE local_user_id = " + std::to_string(second));
  // AUTOINCREMENT remembers the largest id ever used in sqlite_sequence, so the next id is still
  // higher.
  EXPECT_GT(*db().add_cfs_user("c", "https://x", "d3"), second);
}

TEST_F(DbTest, AddCfsUserReportsARowItCannotFindAgain) {
  db().create();
  {
    RawDb raw(db_path());
    // The trigger removes each inserted user row at once, so the lookup that follows the insert
    // finds nothing.
    raw.exec("CREATE TRIGGER vanish AFTER INSERT ON user BEGIN DELETE FROM user WHERE rowid = new.rowid; END");
  }
  EXPECT_EQ(db().add_cfs_user("alice", "https://a.example", "dev"), std::nullopt);
  const std::vector<std::string> lines = error_log_lines();
  // In order: the lookup's warning, the INFO line with no id, and the ERROR for the missing row.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("] DB  Column not found for user: alice and filestore: 'https://a.example'"));
  EXPECT_TRUE(lines[1].ends_with("] DB  Row inserted for user: alice with row id: None")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("ERROR [")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("] DB  Row not added for user: alice and filestore: 'https://a.example'")) << lines[2];
}

TEST_F(DbTest, LookupsByNameAndCloudTakeTheFirstRowAndWarnWhenEmpty) {
  db().create();
  RawDb raw(db_path());
  // A NULL id makes SQLite assign ids 1 to 4 in insert order. The two rows with the same name
  // share a URL.
  raw.exec(
      "INSERT INTO user VALUES ('CFS', 'dup', 'https://x', NULL, 'first', NULL);"
      "INSERT INTO user VALUES ('CFS', 'dup', 'https://x', NULL, 'second', NULL);"
      "INSERT INTO user VALUES ('CFS', 'blank', 'https://x', NULL, '', NULL);"
      "INSERT INTO user VALUES ('CFS', 'nulled', 'https://x', NULL, NULL, NULL);");
  EXPECT_EQ(db().get_uuid("dup", "https://x"), "first");
  EXPECT_EQ(db().get_cfs_local_user_id("dup", "https://x"), 1);
  // Lookups that find a value write no warning.
  EXPECT_TRUE(error_log_lines().empty());

  struct Case {
    const char* user;
    const char* url;
  };
  // An empty device id and a NULL device id count as misses, as do a name or URL that differs only
  // in case.
  const Case misses[] = {{"blank", "https://x"}, {"nulled", "https://x"}, {"Dup", "https://x"}, {"dup", "https://X"}};
  for (const Case& c : misses) {
    SCOPED_TRACE(c.user + std::string(" ") + c.url);
    const std::size_t before = error_log_lines().size();
    EXPECT_EQ(db().get_uuid(c.user, c.url), std::nullopt);
    const std::vector<std::string> lines = error_log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with("WARNING [")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(std::string("] DB  Column not found for user: ") + c.user + " and filestore: '" +
                                       c.url + "'"))
        << lines.back();
  }
  EXPECT_EQ(db().get_cfs_local_user_id("nobody", "https://x"), std::nullopt);
}

TEST_F(DbTest, DeviceIdOperationsOnADatabaseOfAnEarlierVersion) {
  // An earlier version wrote the tables itself and kept the token in clear.
  std::filesystem::create_directories(db_path().parent_path());
  {
    RawDb raw(db_path());
    // Ids 1 to 5 are assigned in this order. The fifth row has no device id, and the two rows
    // sharing a device id belong to one cloud.
    raw.exec(
        "CREATE TABLE user (storage_type, username, fs_url, access_token, details, "
        "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT);"
        "INSERT INTO user VALUES ('CFS', 'alice', 'https://a.example', 'a1b2-c3d4-e5f6', 'dev-1', NULL);"
        "INSERT INTO user VALUES ('OTHER', 'zed', 'https://z.example', 'tok', 'dev-z', NULL);"
        "INSERT INTO user VALUES ('CFS', 'bob', 'https://b.example', NULL, 'dev-2', NULL);"
        "INSERT INTO user VALUES ('CFS', 'bob2', 'https://b.example', NULL, 'dev-2', NULL);"
        "INSERT INTO user VALUES ('CFS', 'legacy', 'https://l.example', 'x-y', NULL, NULL);");
  }
  db().create();
  db().alter();
  const std::vector<UserRow> users = db().get_all_cfs_users();
  // Only the four rows of type CFS are listed, in id order.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], (UserRow{"CFS", "alice", "https://a.example", "a1b2-c3d4-e5f6", "dev-1", 1}));
  EXPECT_EQ(users[1].username, "bob");
  EXPECT_EQ(users[3], (UserRow{"CFS", "legacy", "https://l.example", "x-y", std::nullopt, 5}));
  EXPECT_EQ(db().get_all_cfs_users("OTHER").size(), 1u);

  EXPECT_EQ(db().get_user_with_device_id("dev-1"),
            (DeviceUser{"alice", "https://a.example", std::string("a1b2-c3d4-e5f6")}));
  // The first of the two rows with that device id is returned. Its NULL token gives nullopt, while
  // its name and URL are still present.
  EXPECT_EQ(db().get_user_with_device_id("dev-2"), (DeviceUser{"bob", "https://b.example", std::nullopt}));
  // An unknown device id yields three nulls rather than an error.
  EXPECT_EQ(db().get_user_with_device_id("unknown"), (DeviceUser{std::nullopt, std::nullopt, std::nullopt}));

  // Every row of the device gets the new text; a text with quotes is stored as it is.
  const std::string stored = "n0nce.c1pher'); DROP TABLE user; --";
  // Both rows of the device id are updated and the first user's row is untouched. The quoted text
  // comes back unchanged, so it was stored as a value.
  db().update_user_with_device_id(stored, "dev-2");
  EXPECT_EQ(db().get_user_details(3)->access_token, stored);
  EXPECT_EQ(db().get_user_details(4)->access_token, stored);
  EXPECT_EQ(db().get_user_details(1)->access_token, "a1b2-c3d4-e5f6");
}

// ---- domains, cookies, objects --------------------------------------------------------------------

TEST_F(DbTest, DomainRecordsAreReplacedPerOrigin) {
  db().create();
  EXPECT_EQ(db().get_domain("https://a.example"), std::nullopt);
  db().add_domain(1, "c2ln", R"({"domains": ["a.example"]})", "https://a.example");
  // The same origin again replaces the earlier row instead of adding a second one.
  db().add_domain(2, "bmV3", R"({"domains": ["a.example", "b.example"]})", "https://a.example");
  db().add_domain(1, "b3Ro", "{}", "https://other.example");
  EXPECT_EQ(db().get_domain("https://a.example"),
            (DomainRow{2, "bmV3", R"({"domains": ["a.example", "b.example"]})", "https://a.example"}));
  RawDb raw(db_path());
  // revision is stored as an integer and the three other columns as text.
  EXPECT_EQ(raw.rows("SELECT typeof(revision), typeof(signature), typeof(subject), typeof(origin) FROM domains "
                     "WHERE origin = 'https://a.example'"),
            (std::vector<std::string>{"integer|text|text|text"}));
  // Deleting one origin leaves the other origin's row in place.
  db().delete_domain("https://a.example");
  EXPECT_EQ(db().get_domain("https://a.example"), std::nullopt);
  EXPECT_TRUE(db().get_domain("https://other.example"));
}

TEST_F(DbTest, CookiesAreOneBlobPerUser) {
  db().create();
  EXPECT_EQ(db().get_cookies(1), std::nullopt);
  db().set_cookies(1, R"({"session": "old"})");
  // The UTF-8 bytes of an accented letter are stored as they arrive, and they replace user 1's
  // earlier blob.
  db().set_cookies(1, std::string("{\"s\": \"caf\xc3\xa9\"}"));
  db().set_cookies(2, "{}");
  EXPECT_EQ(db().get_cookies(1), std::string("{\"s\": \"caf\xc3\xa9\"}"));
  RawDb raw(db_path());
  // The value is stored with storage class blob even though the caller passes text.
  EXPECT_EQ(raw.rows("SELECT local_user_id, typeof(cookies) FROM cookies ORDER BY local_user_id"),
            (std::vector<std::string>{"1|blob", "2|blob"}));
}

TEST_F(DbTest, ObjectsOfOtherVersionsAreInvisibleAndDeleted) {
  db().create();
  // The test pins object_version() to this text.
  EXPECT_EQ(object_version(), "2.4.12");
  {
    RawDb raw(db_path());
    // Rows of earlier versions, plus one with a NULL version, all under names that this version
    // also uses.
    raw.exec(
        "INSERT INTO objects VALUES ('old-md5', 'cert.txt', '2.4.11');"
        "INSERT INTO objects VALUES ('older', 'pkey.txt', '2.3.0');"
        "INSERT INTO objects VALUES ('no version', 'cert.txt', NULL);");
  }
  // A row of another version is never returned, even under the same name.
  EXPECT_EQ(db().get_object("cert.txt"), std::nullopt);
  db().set_object("cert.txt", "first");
  db().set_object("cert.txt", "current");
  EXPECT_EQ(db().get_object("cert.txt"), "current");
  // Removes every row whose version differs, including the one with the NULL version.
  db().delete_objects();
  RawDb raw(db_path());
  // Only the value written by this version remains, stored as text.
  EXPECT_EQ(raw.rows("SELECT value, name, version, typeof(value) FROM objects"),
            (std::vector<std::string>{"current|cert.txt|2.4.12|text"}));
}

// ---- connection ---------------------------------------------------------------------------------

TEST_F(DbTest, ADatabaseOpenedAfterAMoveOfHomeIsThatHomesFile) {
  db().create();
  db().set_object("where", "first home");
  TempDir other_home;
  // HOME changes for the rest of the test and is restored when env goes out of scope.
  ScopedEnv env("HOME", other_home.path().string());
  // Closing forces db() to construct again, so get_db_path() is read with the new HOME.
  db_.reset();
  db().create();
  // The new home's file is a fresh database that lacks the first home's value.
  EXPECT_EQ(db().get_object("where"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(other_home.path() / "VantrelQuildo" / "vantrel_edit.db"));
}

TEST_F(DbTest, ConcurrentOperationsFromSeveralThreads) {
  db().create();
  // Every write is its own commit (and disk sync), so the rounds stay few.
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread uses its own user, device id and local paths. All threads share the cloud path
    // "/f".
    threads.emplace_back([this, t, &failures] {
      try {
        const std::string user = "user" + std::to_string(t);
        // add_cfs_user takes the lock and, while holding it, calls the id lookup that takes it
        // again.
        const std::int64_t id = *db().add_cfs_user(user, "https://x", "dev-" + std::to_string(t));
        for (int i = 0; i < ROUNDS; ++i) {
          const std::string path = "/l/" + user + "/" + std::to_string(i);
          const std::uint32_t token = db().add_file(path, "/f", id, {.mtime = i, .checksum = ""});
          db().update_file(path, "/f", id, {.mtime = i + 1, .checksum = "", .status = "locked"});
          const std::optional<FileRow> row = db().get_file(path, id);
          // The token and the mtime written by update_file must both be visible to this same
          // thread.
          if (!row || row->local_file_token != token || row->mtime != i + 1) ++failures;
          // This thread has just locked a row for "/f", so the check must be true whatever the
          // other threads are doing.
          if (!db().is_file_busy("https://x", "/f")) ++failures;
          db().set_object(user, std::to_string(i));
          // Even rounds delete their row: 10 rounds leave 5 rows per thread, so 4 threads leave 20
          // rows in all.
          if (i % 2 == 0) db().delete_file(path, id);
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db().get_all_cfs_users().size(), static_cast<std::size_t>(THREADS));
  EXPECT_EQ(db().get_all_files().size(), static_cast<std::size_t>(THREADS * ROUNDS / 2));
  // The last round is i = 9, so user0's value ends as "9".
  EXPECT_EQ(db().get_object("user0"), std::to_string(ROUNDS - 1));
}

}  // namespace
}  // namespace quildo::db
