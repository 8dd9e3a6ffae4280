// Opening a file, the connect probe, the session's view list, view dispatch and the metric
// sample.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "connection.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::quick_limits;
using testing::RawDatabase;
using testing::sqlite_config;
using testing::TempFolder;
using testing::WorkingFolder;
namespace fs = std::filesystem;

// Each call builds its own connector, so no state carries over between connects. The path goes
// through untouched, nullopt included, with no password and no tunnel.
Result<std::unique_ptr<EngineSession>> connect(const std::optional<std::string>& path,
                                               bool read_only = false) {
  SqliteConnector connector(quick_limits());
  return connector.connect(sqlite_config(path, read_only), std::nullopt, std::nullopt);
}

// Folds both outcomes into one string so a test can compare with a single EXPECT_EQ. On success
// the session is a local and is destroyed on return, so "connected" leaves no connection open
// behind it.
std::string connect_error(const std::optional<std::string>& path, bool read_only = false) {
  auto session = connect(path, read_only);
  if (session) return "connected";
  return core_error_display(session.error());
}

// Points HOME at another folder for the lifetime of the object. The variable belongs to the whole
// process, so the object has to outlive every connect that should see the new value, and two of
// them must be destroyed in reverse order of creation.
class HomeFolder {
 public:
  explicit HomeFolder(const std::string& home) {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      // A variable that was not set is removed again rather than set to an empty string, which
      // programs can tell apart.
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at construction; an empty string inside means it was set but
  // blank.
  std::optional<std::string> saved_;
};

// Allows lookup by key but drops the order of the sample. Reading an absent key with operator[]
// gives 0.0, so a test that expects zero must check the list of keys as well.
std::map<std::string, double> gauges(const SeriesSample& sample) {
  return {sample.gauges.begin(), sample.gauges.end()};
}

TEST(SqliteConnect, ProbesTheFileAndListsTheViews) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  // Both modes must report the same server and the same views: read-only does not hide the
  // console.
  for (bool read_only : {false, true}) {
    auto session = open_session(folder / "app.db", read_only);
    ASSERT_NE(session, nullptr);
    // The version is asked of the SQLite library in use, so the test holds whichever one is
    // linked.
    EXPECT_EQ(session->server(), (ServerInfo{EngineKind::Sqlite, "SQLite", sqlite3_libversion()}));
    std::vector<ViewDescriptor> expected = {
        {"overview", "Overview"}, {"tables", "Tables"},   {"indexes", "Indexes"},
        {"pragmas", "Pragmas"},   {"console", "Console"},
    };
    // Compares vectors, so the order of the views is part of what is checked, not just their
    // presence.
    EXPECT_EQ(session->views(), expected);
  }
  // The kind is known without a connect, from a connector built with default limits.
  EXPECT_EQ(SqliteConnector().kind(), EngineKind::Sqlite);
}

TEST(SqliteConnect, PasswordAndTunnelChangeNothing) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  // Nothing has to listen at the tunnel address: a file database is opened locally, and the
  // connect succeeds only if the address is left aside.
  SqliteConnector connector(quick_limits());
  auto session = connector.connect(sqlite_config((folder / "app.db").string()),
                                   std::string("secret"), TunnelAddress{"127.0.0.1", 6543});
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->server().flavor, "SQLite");
}

TEST(SqliteConnect, RefusesABlankPath) {
  // SQLite would open a private temporary database for an empty name and report success.
  for (std::optional<std::string> path :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\n")}) {
    // A missing path, an empty one and one of only whitespace must all end in the same error, so
    // the blank test has to ignore surrounding whitespace.
    auto session = connect(path);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(core_error_display(session.error()), "invalid input: database file is required");
  }
}

// SQLite would read the name up to its NUL and open app.db.
TEST(SqliteConnect, RefusesAPathHoldingNul) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  // The length 9 is the NUL plus the eight characters of "-journal". Without it the string
  // constructor would stop at the NUL and add nothing, and the test would connect to app.db.
  auto session = connect((folder / "app.db").string() + std::string("\0-journal", 9));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_TRUE(session.error().text().starts_with("path holds a NUL character: "))
      << session.error().text();
}

TEST(SqliteConnect, MissingFileIsNeverCreated) {
  TempFolder folder;
  fs::path missing = folder / "missing.db";
  // The writable mode matters most here, since that is where SQLite could be allowed to create the
  // file.
  for (bool read_only : {false, true}) {
    auto session = connect(missing.string(), read_only);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
    // The path appears twice: once in the connector's own prefix and once after SQLite's message.
    EXPECT_EQ(session.error().text(), "Could not open " + missing.string() +
                                          ": unable to open database file: " + missing.string());
    EXPECT_FALSE(fs::exists(missing));
  }
  // Looks at the whole folder, so a stray journal or log file would fail the test as well as a new
  // database.
  EXPECT_TRUE(testing::listing(folder.path()).empty());
}

TEST(SqliteConnect, UriAndMemoryNamesAreOrdinaryFileNames) {
  TempFolder folder;
  // The names below are relative, so they resolve against the working directory of the process. It
  // is declared after the folder and therefore destroyed before it.
  WorkingFolder inside(folder.path());
  // A real file whose name looks like a URI opens as that file.
  testing::make_database(folder / "file:data.db", "CREATE TABLE marker(a);");
  {
    // Reading the schema proves which file was opened: only the real file holds the table
    // "marker", while a fresh database would list nothing.
    auto session = open_session("file:data.db");
    ASSERT_NE(session, nullptr);
    auto output = session->run_console("SELECT name FROM sqlite_schema");
    ASSERT_TRUE(output);
    EXPECT_EQ(testing::compact(output->as_object().find("statements")->as_array()[0]),
              R"({"columns":["name"],"rows":[["marker"]],"row_count":1,"truncated":false})");
  }
  // Names that would otherwise open a fresh database, in memory or on disk, fail instead.
  for (std::string name : {":memory:", "file::memory:", "file:fresh.db?mode=rwc",
                           "file:fresh.db?mode=memory", "file:data.db?vfs=unix-none"}) {
    // Taken anew for each name and compared for equality, since the folder already holds
    // "file:data.db" and can't be expected to be empty.
    std::set<std::string> before = testing::listing(folder.path());
    auto session = connect(name);
    ASSERT_FALSE(session) << name;
    // The name is shown as typed first, then as SQLite received it. The "./" in front means it
    // neither starts with "file:" nor equals ":memory:", so SQLite takes it as a plain file name,
    // query part included.
    EXPECT_EQ(session.error().text(),
              "Could not open " + name + ": unable to open database file: ./" + name);
    EXPECT_EQ(testing::listing(folder.path()), before) << name;
  }
}

TEST(SqliteConnect, HomeRelativePath) {
  TempFolder folder;
  HomeFolder home(folder.path().string());
  testing::make_database(folder / "db.sqlite", "CREATE TABLE t(a);");
  // Two rules at once: surrounding spaces are dropped, and only then does the leading "~" stand
  // for HOME.
  EXPECT_EQ(connect_error("  ~/db.sqlite "), "connected");
  // A backslash after the tilde is accepted as a separator too, even on a platform where it is an
  // ordinary file name character.
  EXPECT_EQ(connect_error("~\\db.sqlite"), "connected");
  // The prefix keeps the path as the user typed it, while the end shows the expanded path that was
  // tried.
  EXPECT_EQ(connect_error("~/nothing.db"),
            "Could not open ~/nothing.db: unable to open database "
            "file: " +
                (folder / "nothing.db").string());
}

TEST(SqliteConnect, NamesWithQuotes) {
  TempFolder folder;
  fs::path path = folder / "it's \"quoted\".db";
  // Inside quotes SQL doubles the quote character, so this makes a table named we"ird with a
  // column named it's.
  testing::make_database(
      path, R"(CREATE TABLE "we""ird" ('it''s' TEXT); INSERT INTO "we""ird" VALUES ('x');)");
  auto session = open_session(path);
  ASSERT_NE(session, nullptr);
  // The console gets the raw name only through the quoting helper, which has to double the inner
  // quote for the statement to reach the same table.
  auto output = session->run_console("SELECT * FROM " + double_quoted_identifier("we\"ird"));
  ASSERT_TRUE(output);
  EXPECT_EQ(testing::compact(output->as_object().find("statements")->as_array()[0]),
            R"({"columns":["it's"],"rows":[["x"]],"row_count":1,"truncated":false})");
}

TEST(SqliteConnect, FilesThatAreNotDatabases) {
  TempFolder folder;
  testing::write_file(folder / "notes.txt",
                      "just some text that is long enough to be read as a "
                      "header of a database file, but is not one at all\n");
  // SQLite does not read the header when it opens a file but at the first statement that needs it.
  // The failure therefore comes from the probe, and the message differs from the "Could not open"
  // ones.
  EXPECT_EQ(connect_error((folder / "notes.txt").string()),
            (folder / "notes.txt").string() + " is not a SQLite database: file is not a database");

  testing::make_database(folder / "damaged.db", "CREATE TABLE t(a);");
  std::string bytes = testing::read_file(folder / "damaged.db");
  // SQLite's header string takes the first 16 bytes, and the replacement is 16 characters long.
  // The length and all later bytes stay as they were, so the header string alone makes the file
  // unreadable.
  bytes.replace(0, 16, "Not a database!!");
  testing::write_file(folder / "damaged.db", bytes);
  EXPECT_EQ(connect_error((folder / "damaged.db").string(), true),
            (folder / "damaged.db").string() + " is not a SQLite database: file is not a database");
}

// The connect error of `path` as another user would meet it: root may write any folder, so
// the connect runs in a child process that gives up root (nobody) first.
std::string connect_error_as_unprivileged(const fs::path& path) {
  // An ordinary user already meets the folder permissions, so no child process is needed.
  if (::geteuid() != 0) return connect_error(path.string());
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  // Giving up root can't be undone, so it happens in a child and the test process keeps its
  // rights. The child sends its text back through the pipe and leaves with _exit, which skips the
  // parent's copied exit handlers and the destructors that would remove the test folder.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Sent back unchanged if either call below fails, so the comparison in the test shows the
    // cause instead of a misleading connect error.
    std::string text = "could not give up root";
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
      text = connect_error(path.string());
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which arrives only when every write end is closed. That is why the
  // parent closes its own copy before this loop; otherwise read would wait forever.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  // Filled by waitpid, which reaps the child. The status is not examined: a child that died early
  // shows up as an empty text.
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(SqliteConnect, WalFileInAFolderThatCannotBeWrittenSaysWhy) {
  TempFolder folder;
  fs::path dir = folder / "wal";
  fs::create_directory(dir);
  fs::path path = dir / "w.db";
  testing::make_database(path, "PRAGMA journal_mode = WAL; CREATE TABLE t(a);");
  // Closing the last connection to a WAL database removes its side files. The first case depends
  // on that, because SQLite then has to create w.db-shm again.
  ASSERT_FALSE(fs::exists(dir / "w.db-shm"));
  // The other user must be able to pass through the outer folder, or the connect would fail before
  // it reached the case under test.
  fs::permissions(folder.path(), fs::perms(0755));
  // Read and enter but no write: the database can be read, yet no file can be created beside it.
  fs::permissions(dir, fs::perms(0555));
  EXPECT_EQ(connect_error_as_unprivileged(path),
            "Could not open " + path.string() + ": it is in WAL mode, and its folder " +
                dir.string() +
                " cannot be written by this user, so SQLite cannot create the w.db-shm and "
                "w.db-wal files it needs even to read");

  fs::permissions(dir, fs::perms(0755));
  // Now the shared-memory file exists but is read-only, so creating it is no longer the obstacle
  // and the message must name the file instead of the folder.
  testing::write_file(dir / "w.db-shm", "");
  fs::permissions(dir / "w.db-shm", fs::perms(0444));
  fs::permissions(dir, fs::perms(0555));
  EXPECT_EQ(connect_error_as_unprivileged(path),
            "Could not open " + path.string() +
                ": it is in WAL mode, and its shared-memory file w.db-shm cannot be written by "
                "this user; SQLite needs to write it even to read");
  // Deleting files requires write permission on their folder, so it is given back before the
  // temporary folder is cleaned up.
  fs::permissions(dir, fs::perms(0755));
}

// A copy taken while a write was under way carries its journal: SQLite must roll it back
// before any read, which a read-only open cannot. The file and the journal stay as they were.
TEST(SqliteConnect, AnInterruptedWriteIsNamedAsSuchInSafeMode) {
  TempFolder folder;
  fs::path original = folder / "live.db";
  testing::make_database(original, "CREATE TABLE t(a);");
  {
    // The inner scope keeps the transaction open while the copies are made. When the writer
    // closes, SQLite rolls back and removes live.db-journal, so copying after the scope would find
    // no journal.
    testing::RawDatabase writer(original);
    // A cache of one page makes the write spill to the file, so the journal holds pages.
    ASSERT_EQ(
        writer.exec("PRAGMA cache_size = 1; BEGIN; "
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                    "INSERT INTO t SELECT randomblob(500) FROM n;"),
        SQLITE_OK)
        << writer.last_message();
    fs::copy_file(original, folder / "j.db");
    // SQLite finds a journal by its name, so the copy has to be called j.db-journal to belong to
    // j.db.
    fs::copy_file(folder / "live.db-journal", folder / "j.db-journal");
  }
  const fs::path path = folder / "j.db";
  // Hashes are taken before the connect, so a rollback, even a partial one, would show as a
  // changed file.
  const std::string database = testing::sha256_of(path);
  const std::string journal = testing::sha256_of(folder / "j.db-journal");
  EXPECT_EQ(connect_error(path.string(), /*read_only=*/true),
            "Could not open " + path.string() +
                ": a write to it was cut short, and its j.db-journal file must be rolled back "
                "before it can be read, which a read-only connection may not do. Open it once "
                "with Safe Mode off to roll it back.");
  EXPECT_EQ(testing::sha256_of(path), database);
  EXPECT_EQ(testing::sha256_of(folder / "j.db-journal"), journal);
}

TEST(SqliteConnect, OnlyRegularFilesOpen) {
  TempFolder folder;
  fs::create_directory(folder / "folder.db");
  ASSERT_EQ(mkfifo((folder / "pipe.db").c_str(), 0600), 0);
  // Opening the pipe would block until a writer appears.
  for (std::string name : {"folder.db", "pipe.db"}) {
    // The file type has to be established before the open, and the error is the same for a folder
    // and a pipe.
    EXPECT_EQ(connect_error((folder / name).string()),
              "Could not open " + (folder / name).string() + ": not a regular file");
  }
}

TEST(SqliteConnect, LockHeldByAnotherConnectionFailsAfterTheBusyTimeout) {
  TempFolder folder;
  fs::path path = folder / "locked.db";
  // Rollback-journal mode is needed here: an exclusive transaction then blocks readers, whereas in
  // WAL mode they could go on reading.
  testing::make_database(path, "PRAGMA journal_mode = DELETE; CREATE TABLE t(a);");
  RawDatabase holder(path);
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"), SQLITE_OK);
  // Opening takes no lock, so it is the probe's first read that meets the holder's lock and gives
  // up after the busy timeout from quick_limits.
  EXPECT_EQ(connect_error(path.string()),
            path.string() + " is not a SQLite database: database is locked");
  holder.exec("ROLLBACK");
  // The same path connects once the lock is gone, which shows that the lock was the only obstacle.
  EXPECT_EQ(connect_error(path.string()), "connected");
}

TEST(SqliteOpen, ConnectionSettings) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  // Passing -1 asks SQLite for the current setting without changing it. The value also starts at
  // -1, so a call that fails to fill it in can't be mistaken for 0 or 1.
  auto setting = [](const Connection& connection, int option) {
    int value = -1;
    sqlite3_db_config(connection.handle(), option, -1, &value);
    return value;
  };
  auto read_only = sqlite_open(folder / "app.db", true, {});
  ASSERT_TRUE(read_only);
  EXPECT_EQ(setting(*read_only, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER), 0);
  EXPECT_EQ(setting(*read_only, SQLITE_DBCONFIG_DEFENSIVE), 1);
  EXPECT_EQ(setting(*read_only, SQLITE_DBCONFIG_TRUSTED_SCHEMA), 0);
  // sqlite3_db_readonly answers 1 for read-only, 0 for writable and -1 for an unknown database
  // name, so comparing with exact numbers also rules out a wrong name.
  EXPECT_EQ(sqlite3_db_readonly(read_only->handle(), "main"), 1);
  EXPECT_EQ(sqlite_pragma_i64(*read_only, "query_only").value(), 1);

  auto writable = sqlite_open(folder / "app.db", false, {});
  ASSERT_TRUE(writable);
  EXPECT_EQ(setting(*writable, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER), 0);
  EXPECT_EQ(sqlite3_db_readonly(writable->handle(), "main"), 0);
  EXPECT_EQ(sqlite_pragma_i64(*writable, "query_only").value(), 0);
  EXPECT_EQ(sqlite_pragma_i64(*writable, "journal_mode").error().text(),
            "PRAGMA journal_mode did not answer an integer");
  EXPECT_EQ(sqlite_pragma_i64(*writable, "no_such_pragma").error().text(),
            "PRAGMA no_such_pragma returned no row");
}

TEST(SqliteOpen, PathsThatCannotBeHandedToSqlite) {
  const std::string nul("a\0b", 3);
  EXPECT_EQ(sqlite_open(fs::path(nul), true, {}).error().text(),
            "Could not open " + nul + ": the path holds a NUL character");
  // The byte 0xff can't occur in UTF-8. The message replaces it with U+FFFD, the bytes ef bf bd,
  // so that the error text itself stays valid.
  EXPECT_EQ(sqlite_open(fs::path("/tmp/\xff.db"), true, {}).error().text(),
            "Could not open /tmp/\xef\xbf\xbd.db: the path is not valid UTF-8");
}

TEST(SqliteFiles, WalPath) {
  // The suffix is added after the whole file name and does not replace the extension.
  EXPECT_EQ(sqlite_wal_path("/data/app.db"), fs::path("/data/app.db-wal"));
}

TEST(SqliteViews, DispatchAndParameters) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  auto session = open_session(folder / "app.db");
  ASSERT_NE(session, nullptr);
  // The match is exact in case and spacing. "console" fails too, although it is in the view list,
  // because it has no report to load.
  for (std::string id : {"console", "Overview", "", "TABLES", "sessions", "pragmas "}) {
    auto report = session->load_view(id, nullptr);
    ASSERT_FALSE(report) << id;
    EXPECT_EQ(report.error().kind(), CoreError::Kind::UnknownView);
    EXPECT_EQ(core_error_display(report.error()), "unknown view: " + id);
  }
  // Each of the four reports comes back with its own first key; the others ignore params.
  std::map<std::string, std::string> first_keys = {
      {"overview", "path"}, {"tables", "tables"}, {"indexes", "indexes"}, {"pragmas", "pragmas"}};
  for (const auto& [id, key] : first_keys) {
    // All four views get the same params, so this also shows that those without an integrity check
    // accept an object they have no use for.
    auto report = session->load_view(id, json::Value(json::Object{{"check", true}}));
    ASSERT_TRUE(report) << id << ": " << report.error().text();
    // The object keeps its keys in the order they were written, so the first key identifies the
    // report.
    EXPECT_EQ(report->as_object().at(0).first, key) << id;
  }
  EXPECT_EQ(sqlite_view_from_id("overview"), SqliteView::Overview);
  EXPECT_EQ(sqlite_view_from_id("tables"), SqliteView::Tables);
  EXPECT_EQ(sqlite_view_from_id("indexes"), SqliteView::Indexes);
  EXPECT_EQ(sqlite_view_from_id("pragmas"), SqliteView::Pragmas);
  EXPECT_EQ(sqlite_view_from_id("console"), std::nullopt);
  EXPECT_EQ(sqlite_view_from_id("Pragmas"), std::nullopt);

  struct Case {
    const char* params;
    bool check;
  } cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"check":false})", false},
      {R"({"check":"true"})", false},
      {R"({"check":1})", false},
      {R"({"check":null})", false},
      {"[true]", false},
      {R"({"check":true})", true},
      {R"({"other":1,"check":true})", true},
  };
  for (const Case& c : cases) {
    auto params = json::parse(c.params);
    ASSERT_TRUE(params);
    // Only the JSON boolean true asks for the check. The string "true", the number 1 and an array
    // holding true all count as no, so a loosely typed request does not start it.
    EXPECT_EQ(sqlite_integrity_check_requested(*params), c.check) << c.params;
  }
}

// A view's answer is its report's text, written into room made for it exactly; a report the
// request cannot hold fails in the view's name, not as a failed task.
TEST(SqliteViews, AnswersAreTheirReportsTextAndOnesTooLargeSaySo) {
  TempFolder folder;
  std::string schema = "CREATE TABLE parent(id INTEGER PRIMARY KEY);";
  for (int t = 0; t < 40; ++t) {
    // The control character and the quote grow when escaped as JSON, and the accented letter takes
    // two bytes, so a size counted in plain characters would not match the text. The 8 KiB of
    // filler makes the reports large.
    const std::string name =
        "\"t" + std::to_string(t) + " \x01\"\"caf\xc3\xa9" + std::string(8 * 1024, 'n') + "\"";
    schema += "CREATE TABLE " + name + "(c REFERENCES parent, d);";
    schema += "CREATE INDEX \"i" + std::to_string(t) + "\" ON " + name + "(c, d);";
  }
  testing::make_database(folder / "app.db", schema);
  auto session = open_session(folder / "app.db");
  ASSERT_NE(session, nullptr);
  // The overview's age of the file moves between two loads; the other reports stay.
  for (const char* id : {"tables", "indexes", "pragmas"}) {
    auto report = session->load_view(id, nullptr);
    ASSERT_TRUE(report) << id << ": " << report.error().text();
    auto answer = session->load_view_answer(id, nullptr);
    ASSERT_TRUE(answer) << id << ": " << answer.error().text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of several hundred
    // KiB.
    EXPECT_TRUE(*answer == json::write(*report)) << id;
  }
  // 256 << 10 is 262,144 bytes, while the filler in the 40 names alone comes to 40 * 8,192 =
  // 327,680, so a report that lists them all can't fit.
  RequestBudget budget(256 << 10);
  // Installed only after the loads above, which need more room than this budget gives.
  RequestBudget::Scope scope(budget);
  for (const char* id : {"tables", "indexes"}) {
    auto refused = session->load_view_answer(id, nullptr);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), CoreError::query("The SQLite " + std::string(id) +
                                                " view is too large to show: the request would "
                                                "hold more than 256 KiB at once"));
  }
}

TEST(SqliteSeries, SampleOfARollbackJournalFile) {
  TempFolder folder;
  fs::path path = folder / "pages.db";
  {
    RawDatabase db(path);
    // The page size must be set before the first table, since it is fixed once the file has
    // content. Deleting 30 of the 40 rows then leaves whole 512-byte pages on the free list,
    // because DELETE does not shrink the file.
    ASSERT_EQ(db.exec("PRAGMA page_size = 512; PRAGMA journal_mode = DELETE;"
                      "CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                      "FROM n WHERE i < 40) INSERT INTO t SELECT randomblob(200) FROM n;"
                      "DELETE FROM t WHERE rowid > 10;"),
              SQLITE_OK);
  }
  // A second connection supplies the expected page counts, independent of the session under test.
  RawDatabase check(path);
  std::int64_t page_count = std::stoll(*check.text("PRAGMA page_count"));
  std::int64_t free_pages = std::stoll(*check.text("PRAGMA freelist_count"));
  ASSERT_EQ(*check.text("PRAGMA page_size"), "512");
  // With no free pages the check of pages.free below would compare zero with zero and prove
  // nothing.
  ASSERT_GT(free_pages, 0);

  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  auto sample = session->load_series();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->counters.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample->gauges) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file.bytes", "wal.bytes", "pages.used", "pages.free"}));
  auto values = gauges(*sample);
  EXPECT_EQ(values["file.bytes"], static_cast<double>(fs::file_size(path)));
  EXPECT_EQ(values["wal.bytes"], 0.0);
  // Used pages are the total less the free ones, in bytes: with 20 pages of which 12 are free,
  // that is 8 * 512 = 4,096 used and 6,144 free.
  EXPECT_EQ(values["pages.used"], static_cast<double>((page_count - free_pages) * 512));
  EXPECT_EQ(values["pages.free"], static_cast<double>(free_pages * 512));

  // The file's metadata can no longer be read: the pair is left out, the pages still come
  // from the open connection.
  fs::remove(path);
  sample = session->load_series();
  ASSERT_TRUE(sample);
  keys.clear();
  for (const auto& [key, value] : sample->gauges) keys.push_back(key);
  // Only file.bytes disappears. A log that does not exist still counts as zero bytes, so wal.bytes
  // stays in the sample.
  EXPECT_EQ(keys, (std::vector<std::string>{"wal.bytes", "pages.used", "pages.free"}));
}

TEST(SqliteSeries, SampleOfAWalFile) {
  TempFolder folder;
  fs::path path = folder / "wal.db";
  // Stays open for the whole test: closing the last connection would move the log into the
  // database and delete it.
  RawDatabase holder(path);
  // With automatic checkpoints off, the rows remain in the log. The 5,000-byte value is larger
  // than a default page of 4,096 bytes, so the used pages must exceed that size.
  ASSERT_EQ(holder.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                        "CREATE TABLE t(a); INSERT INTO t VALUES (randomblob(5000));"),
            SQLITE_OK);
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  auto sample = session->load_series();
  ASSERT_TRUE(sample);
  auto values = gauges(*sample);
  EXPECT_EQ(values["wal.bytes"],
            static_cast<double>(fs::file_size(testing::fs::path(path.string() + "-wal"))));
  EXPECT_GT(values["wal.bytes"], 0.0);
  // The committed rows live in the log, and the read-only connection sees them.
  EXPECT_GT(values["pages.used"], 4096.0);
}

}  // namespace
}  // namespace tavolk::sqlite
