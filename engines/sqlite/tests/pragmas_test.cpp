// The pragmas view: nine settings with their explanations, the value texts, and the quick
// check on request.
#include <gtest/gtest.h>

#include "pragmas.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

json::Value params(const char* text) {
  // The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value. Text that does not parse fails the test and yields a null value.
  auto value = json::parse(text);
  EXPECT_TRUE(value);
  return value ? std::move(*value) : json::Value();
}

// A file whose NOT NULL column holds NULLs (written before the constraint was put into the
// schema), so that the quick check finds one problem per row. `table` may be any bytes.
void make_damaged(const fs::path& path, const std::string& table, int rows) {
  // The name is quoted but not escaped, so it must not hold a quote character itself.
  std::string quoted = "\"" + table + "\"";
  // The recursive query counts from 1 to `rows` and inserts one NULL per number; its first row
  // comes without a condition, so 0 would still insert one. Editing sqlite_schema directly changes
  // the stored definition without checking the rows, which an ordinary statement would not allow.
  // The NOT NULL takes effect for a connection that reads the schema afterwards.
  testing::make_database(
      path,
      "CREATE TABLE " + quoted + "(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT " +
          "i + 1 FROM n WHERE i < " + std::to_string(rows) + ") INSERT INTO " + quoted +
          " SELECT NULL FROM n; PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = " +
          "'CREATE TABLE " + quoted + "(a NOT NULL)' WHERE name = '" + table + "';");
}

TEST(SqlitePragmas, NineSettingsAndNoCheckUnlessAsked) {
  TempFolder folder;
  fs::path path = folder / "app.db";
  testing::make_database(path,
                         "PRAGMA journal_mode = WAL; PRAGMA application_id = 42;"
                         "PRAGMA user_version = -3; CREATE TABLE t(a);");
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  auto report = session->load_view("pragmas", nullptr);
  ASSERT_TRUE(report) << report.error().text();
  std::vector<std::string> entries;
  for (const json::Value& entry : report->find("pragmas")->as_array()) {
    entries.push_back(std::string(entry.find("name")->as_string()) + "=" +
                      std::string(entry.find("value")->as_string()));
  }
  // The order is fixed. The two pages are the schema page and the root page of t, and the single
  // CREATE TABLE brings schema_version to 1. auto_vacuum keeps SQLite's number here, while the
  // overview turns it into a word.
  EXPECT_EQ(entries,
            (std::vector<std::string>{"journal_mode=wal", "page_size=4096", "page_count=2",
                                      "freelist_count=0", "auto_vacuum=0", "encoding=UTF-8",
                                      "user_version=-3", "application_id=42", "schema_version=1"}));
  EXPECT_EQ(testing::compact(report->find("pragmas")->as_array()[1]),
            R"({"name":"page_size","value":"4096","description":"Bytes per page. Changing it )"
            R"(takes a VACUUM."})");
  // Without a request the key is still there, holding null.
  EXPECT_TRUE(report->find("check")->is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pragmas", "check"}));

  // The quick check runs for the JSON boolean true and nothing looser: the string "true" and the
  // number 1 leave it off, as do a null and an empty object.
  for (const char* no_check :
       {"null", "{}", R"({"check":false})", R"({"check":"true"})", R"({"check":1})"}) {
    auto plain = session->load_view("pragmas", params(no_check));
    ASSERT_TRUE(plain) << no_check;
    EXPECT_TRUE(plain->find("check")->is_null()) << no_check;
  }
  auto checked = session->load_view("pragmas", params(R"({"check":true})"));
  ASSERT_TRUE(checked) << checked.error().text();
  // A healthy file gives SQLite's single row "ok", passed on as a list of one.
  EXPECT_EQ(testing::compact(*checked->find("check")), R"(["ok"])");
}

TEST(SqlitePragmas, EmptyDatabaseListsAllNine) {
  TempFolder folder;
  testing::make_database(folder / "empty.db", "PRAGMA user_version = 0;");
  auto connection = sqlite_open(folder / "empty.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  // Calls the reader directly, below the session; `false` leaves out the quick check.
  auto pragmas = sqlite_read_pragmas(*connection, false);
  ASSERT_TRUE(pragmas);
  // Guards the fixed positions read below, where schema_version comes last and journal_mode first.
  ASSERT_EQ(pragmas->pragmas.size(), 9u);
  EXPECT_EQ(pragmas->pragmas[8].name, "schema_version");
  EXPECT_EQ(pragmas->pragmas[8].description, "Grows with every change to the schema.");
  EXPECT_EQ(pragmas->pragmas[0].value, "delete");
}

TEST(SqlitePragmas, ValueTexts) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  RawDatabase db(folder / "app.db");
  // Integers and text print bare, while the other types carry a wrapper naming them. A byte that
  // is not UTF-8 becomes U+FFFD. Reals keep a decimal point, as in 2.0, and switch to an exponent
  // at 1e16 and at 1e-5. The expected text for ff41 is split in two because a hex escape would
  // otherwise take the following A as another digit.
  struct Case {
    const char* select;
    const char* text;
  } cases[] = {
      {"SELECT 4096", "4096"},
      {"SELECT -9223372036854775808", "-9223372036854775808"},
      {"SELECT 'wal'", "wal"},
      {"SELECT CAST(x'ff41' AS TEXT)",
       "\xef\xbf\xbd"
       "A"},
      {"SELECT NULL", "Null"},
      {"SELECT 2.0", "Real(2.0)"},
      {"SELECT 0.5", "Real(0.5)"},
      {"SELECT -1.25", "Real(-1.25)"},
      {"SELECT 1e15", "Real(1000000000000000.0)"},
      {"SELECT 1e16", "Real(1e16)"},
      {"SELECT 1.5e300", "Real(1.5e300)"},
      {"SELECT 0.0001", "Real(0.0001)"},
      {"SELECT 0.00001", "Real(1e-5)"},
      {"SELECT 0.0", "Real(0.0)"},
      {"SELECT x'0102ff'", "Blob([1, 2, 255])"},
      {"SELECT x''", "Blob([])"},
  };
  for (const Case& c : cases) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), c.select, -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The value belongs to the statement's current row, so it has to be turned into text before
    // the statement is finalized.
    EXPECT_EQ(sqlite_pragma_value_text(sqlite3_column_value(statement, 0)), c.text) << c.select;
    sqlite3_finalize(statement);
  }
}

TEST(SqlitePragmas, PragmaFailures) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(a);");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  EXPECT_EQ(sqlite_pragma_text(*connection, "no_such_pragma").error().text(),
            "Query returned no rows");
  // The open parenthesis makes the statement itself invalid, so this time SQLite's own message
  // comes through as a query error.
  auto broken = sqlite_pragma_text(*connection, "page_size(");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(broken.error().text(), "incomplete input");
}

TEST(SqlitePragmas, QuickCheckReportsAtMostFiftyProblems) {
  TempFolder folder;
  // 80 bad rows would give 80 problems, well past the limit of 50 checked below.
  make_damaged(folder / "damaged.db", "t", 80);
  auto session = open_session(folder / "damaged.db", true);
  ASSERT_NE(session, nullptr);
  auto report = session->load_view("pragmas", params(R"({"check":true})"));
  ASSERT_TRUE(report) << report.error().text();
  const json::Array& check = report->find("check")->as_array();
  ASSERT_EQ(check.size(), 50u);
  for (const json::Value& row : check) EXPECT_EQ(row.as_string(), "NULL value in t.a");
}

TEST(SqlitePragmas, AProblemTextThatIsNotUtf8FailsTheView) {
  TempFolder folder;
  // The problem text quotes the table name, so the byte ff ends up in the result. Unlike a
  // setting's value, which gets a replacement character, the check's text must be valid UTF-8 or
  // the whole view fails.
  make_damaged(folder / "damaged.db", "\xff", 1);
  auto session = open_session(folder / "damaged.db", true);
  ASSERT_NE(session, nullptr);
  auto report = session->load_view("pragmas", params(R"({"check":true})"));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(report.error().text(),
            "The column quick_check holds text where valid UTF-8 text was expected");
  // Without the check the same file reports its settings.
  EXPECT_TRUE(session->load_view("pragmas", nullptr));
}

TEST(SqlitePragmas, ALockHeldTooLongFailsTheView) {
  TempFolder folder;
  fs::path path = folder / "locked.db";
  // The delete journal matters: there an exclusive lock shuts out readers, whereas in WAL mode
  // they could go on reading.
  testing::make_database(path, "PRAGMA journal_mode = DELETE; CREATE TABLE t(a);");
  // Opened before the lock is taken, so the failure comes from loading the view and not from
  // opening the file.
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  RawDatabase holder(path);
  // The transaction is left open on purpose; `holder` keeps the lock until it goes out of scope,
  // after the view has been tried.
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"), SQLITE_OK);
  auto report = session->load_view("pragmas", nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "database is locked");
}

}  // namespace
}  // namespace tavolk::sqlite
