// Safe Mode: the authorizer's decisions, what the console shows for a refusal, the bypass
// corpus, and the table-valued functions the authorizer blocks on this library version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "safe_mode.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

TEST(SafeModeAuthorizer, Decisions) {
  struct Case {
    int code;
    const char* argument1;
    const char* argument2;
    int decision;
  } cases[] = {
      // Reading, transactions, savepoints, recursion.
      {SQLITE_READ, "t", "a", SQLITE_OK},
      {SQLITE_READ, "t", "", SQLITE_OK},
      {SQLITE_READ, "t", nullptr, SQLITE_DENY},
      {SQLITE_SELECT, nullptr, nullptr, SQLITE_OK},
      {SQLITE_RECURSIVE, nullptr, nullptr, SQLITE_OK},
      {SQLITE_TRANSACTION, "BEGIN", nullptr, SQLITE_OK},
      {SQLITE_TRANSACTION, nullptr, nullptr, SQLITE_DENY},
      {SQLITE_SAVEPOINT, "BEGIN", "s", SQLITE_OK},
      {SQLITE_SAVEPOINT, "RELEASE", nullptr, SQLITE_DENY},
      // Every change, whatever its arguments.
      {SQLITE_INSERT, "t", nullptr, SQLITE_DENY},
      {SQLITE_UPDATE, "t", "a", SQLITE_DENY},
      {SQLITE_DELETE, "t", nullptr, SQLITE_DENY},
      {SQLITE_CREATE_TEMP_TABLE, "x", nullptr, SQLITE_DENY},
      {SQLITE_CREATE_VTABLE, "f", "fts5", SQLITE_DENY},
      {SQLITE_ATTACH, "other.db", nullptr, SQLITE_DENY},
      {SQLITE_DETACH, "o", nullptr, SQLITE_DENY},
      {SQLITE_ALTER_TABLE, "main", "t", SQLITE_DENY},
      {SQLITE_ANALYZE, "t", nullptr, SQLITE_DENY},
      {SQLITE_REINDEX, "i", nullptr, SQLITE_DENY},
      {0, nullptr, nullptr, SQLITE_DENY},
      {34, "x", "y", SQLITE_DENY},
      {-1, nullptr, nullptr, SQLITE_DENY},
      // Pragmas: read freely except the four that write; arguments only for the eight.
      {SQLITE_PRAGMA, "journal_mode", nullptr, SQLITE_OK},
      {SQLITE_PRAGMA, "journal_mode", "delete", SQLITE_DENY},
      {SQLITE_PRAGMA, "query_only", "0", SQLITE_DENY},
      {SQLITE_PRAGMA, "table_info", "t", SQLITE_OK},
      {SQLITE_PRAGMA, "TABLE_INFO", "t", SQLITE_OK},
      {SQLITE_PRAGMA, "Index_XInfo", "i", SQLITE_OK},
      {SQLITE_PRAGMA, "foreign_key_list", "t", SQLITE_OK},
      {SQLITE_PRAGMA, "integrity_check", "10", SQLITE_OK},
      {SQLITE_PRAGMA, "quick_check", nullptr, SQLITE_OK},
      {SQLITE_PRAGMA, "optimize", nullptr, SQLITE_DENY},
      {SQLITE_PRAGMA, "OPTIMIZE", "0x10002", SQLITE_DENY},
      {SQLITE_PRAGMA, "shrink_memory", nullptr, SQLITE_DENY},
      {SQLITE_PRAGMA, "wal_checkpoint", "TRUNCATE", SQLITE_DENY},
      {SQLITE_PRAGMA, "incremental_vacuum", nullptr, SQLITE_DENY},
      {SQLITE_PRAGMA, nullptr, nullptr, SQLITE_DENY},
      // Functions: all but the ones that reach outside the database.
      {SQLITE_FUNCTION, nullptr, "upper", SQLITE_OK},
      {SQLITE_FUNCTION, nullptr, "load_extension", SQLITE_DENY},
      {SQLITE_FUNCTION, nullptr, "Load_Extension", SQLITE_DENY},
      {SQLITE_FUNCTION, nullptr, "WRITEFILE", SQLITE_DENY},
      {SQLITE_FUNCTION, nullptr, "fts3_Tokenizer", SQLITE_DENY},
      {SQLITE_FUNCTION, nullptr, nullptr, SQLITE_DENY},
      // Texts that are not UTF-8 are denied whatever the action.
      {SQLITE_READ, "t\xff", "a", SQLITE_DENY},
      {SQLITE_FUNCTION, nullptr,
       "upp\xc0\xaf"
       "er",
       SQLITE_DENY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        sqlite_safe_mode_authorizer(nullptr, c.code, c.argument1, c.argument2, "main", nullptr),
        c.decision)
        << c.code << " " << (c.argument1 ? c.argument1 : "-") << " "
        << (c.argument2 ? c.argument2 : "-");
  }
  EXPECT_EQ(sqlite_safe_mode_authorizer(nullptr, SQLITE_READ, "t", "a", "ma\xffin", nullptr),
            SQLITE_DENY);
  EXPECT_EQ(sqlite_safe_mode_authorizer(nullptr, SQLITE_READ, "t", "a", "main", "\xfe"),
            SQLITE_DENY);
}

class SafeModeConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_ / "safe.db";
    testing::make_database(path_,
                           "CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1, "
                           "'one'); CREATE INDEX i ON t(a); CREATE VIEW v AS SELECT * FROM t;");
  }
  json::Value run(EngineSession& session, const std::string& input) {
    auto output = session.run_console(input);
    EXPECT_TRUE(output) << (output ? "" : core_error_display(output.error()));
    return output ? *output : json::Value();
  }

  TempFolder folder_;
  fs::path path_;
};

TEST_F(SafeModeConsoleTest, RefusalsAsTheUserSeesThem) {
  auto session = open_session(path_, true);
  ASSERT_NE(session, nullptr);
  json::Value output = run(*session, "SELECT count(*) FROM t; INSERT INTO t VALUES (2, 'two')");
  EXPECT_EQ(output.find("read_only")->as_bool(), true);
  EXPECT_EQ(output.find("statements")->as_array().size(), 1u);
  EXPECT_EQ(testing::compact(*output.find("error")),
            R"({"message":"not authorized","code":"AuthorizationForStatementDenied",)"
            R"("detail":null,"hint":null,"position":null})");

  // A denied function is an ordinary SQL error with the caret on the call.
  output = run(*session, "SELECT 'ü', LOAD_Extension('x')");
  EXPECT_EQ(testing::compact(*output.find("error")),
            R"({"message":"not authorized to use function: LOAD_Extension","code":null,)"
            R"("detail":null,"hint":null,"position":13})");

  // A write the authorizer lets through (a transaction) meets the read-only file and
  // carries the Safe Mode hint.
  output = run(*session, "BEGIN IMMEDIATE");
  EXPECT_EQ(output.find("error")->find("message")->as_string(),
            "attempt to write a readonly database");
  EXPECT_EQ(output.find("error")->find("hint")->as_string(),
            "Safe Mode opens production databases read-only. Turn it off in the connection "
            "settings to change data.");

  EXPECT_EQ(testing::RawDatabase(path_).text("SELECT count(*) FROM t"), "1");
}

TEST_F(SafeModeConsoleTest, WithoutSafeModeEverythingSqliteAcceptsRuns) {
  auto session = open_session(path_, false);
  ASSERT_NE(session, nullptr);
  json::Value output = run(*session,
                           "INSERT INTO t VALUES (2, 'two'); CREATE TABLE u(x); "
                           "PRAGMA user_version = 3; DROP VIEW v");
  EXPECT_TRUE(output.find("error")->is_null()) << testing::compact(output);
  EXPECT_EQ(output.find("read_only")->as_bool(), false);
  // The same read-only message without Safe Mode carries no hint.
  output = run(*session, "PRAGMA query_only = 1; INSERT INTO t VALUES (3, 'x')");
  EXPECT_EQ(output.find("error")->find("message")->as_string(),
            "attempt to write a readonly database");
  EXPECT_TRUE(output.find("error")->find("hint")->is_null());
  RawDatabase check(path_);
  EXPECT_EQ(check.text("SELECT count(*) FROM t"), "2");
  EXPECT_EQ(check.text("PRAGMA user_version"), "3");
}

// Known limit: on this library version, table-valued functions (json_each, json_tree, the
// pragma_* functions, dbstat) declare their table through a schema write that the
// authorizer denies, so they fail in Safe Mode. The PRAGMA statement forms still work.
TEST_F(SafeModeConsoleTest, TableValuedFunctionsFailUnderTheAuthorizer) {
  auto safe = open_session(path_, true);
  auto open = open_session(path_, false);
  ASSERT_NE(safe, nullptr);
  ASSERT_NE(open, nullptr);
  struct Case {
    const char* input;
    const char* safe_mode_message;
  } cases[] = {
      {"SELECT value FROM json_each('[1,2]')", "vtable constructor failed: json_each"},
      {"SELECT key FROM json_tree('{\"a\":1}')", "vtable constructor failed: json_tree"},
      {"SELECT name FROM pragma_table_info('t')", "not authorized"},
      {"SELECT name FROM dbstat", "vtable constructor failed: dbstat"},
  };
  for (const Case& c : cases) {
    json::Value refused = run(*safe, c.input);
    EXPECT_EQ(refused.find("error")->find("message")->as_string(), c.safe_mode_message) << c.input;
    json::Value allowed = run(*open, c.input);
    EXPECT_TRUE(allowed.find("error")->is_null()) << c.input << testing::compact(allowed);
  }
  json::Value pragma = run(*safe, "PRAGMA table_info(t)");
  EXPECT_TRUE(pragma.find("error")->is_null());
  EXPECT_EQ(pragma.find("statements")->as_array()[0].find("row_count")->as_number().as_unsigned(),
            2u);
}

// Known limit: virtual tables of the file itself (fts5, rtree) cannot be read in Safe Mode
// either: their constructors ask for actions the authorizer denies.
TEST_F(SafeModeConsoleTest, VirtualTablesFailUnderTheAuthorizer) {
  {
    RawDatabase db(path_);
    ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('text');"
                      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1); "
                      "INSERT INTO r VALUES (1, 0, 1);"),
              SQLITE_OK)
        << db.last_message();
  }
  auto safe = open_session(path_, true);
  auto open = open_session(path_, false);
  ASSERT_NE(safe, nullptr);
  ASSERT_NE(open, nullptr);
  struct Case {
    const char* input;
    const char* safe_mode_message;
  } cases[] = {
      {"SELECT * FROM f", "vtable constructor failed: f"},
      {"SELECT * FROM f WHERE f MATCH 'text'", "vtable constructor failed: f"},
      {"SELECT * FROM r", "not authorized"},
  };
  for (const Case& c : cases) {
    json::Value refused = run(*safe, c.input);
    EXPECT_EQ(refused.find("error")->find("message")->as_string(), c.safe_mode_message) << c.input;
    json::Value allowed = run(*open, c.input);
    EXPECT_TRUE(allowed.find("error")->is_null()) << c.input << testing::compact(allowed);
  }
}

struct CorpusEntry {
  int line;
  bool allowed;
  std::string input;
};

std::vector<CorpusEntry> read_corpus() {
  std::ifstream in(TAVOLK_SQLITE_CORPUS);
  EXPECT_TRUE(in) << TAVOLK_SQLITE_CORPUS;
  std::vector<CorpusEntry> entries;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::size_t tab = text.find('\t');
    EXPECT_NE(tab, std::string::npos) << "corpus line " << line;
    if (tab == std::string::npos) continue;
    std::string verdict = text.substr(0, tab);
    EXPECT_TRUE(verdict == "allowed" || verdict == "refused") << "corpus line " << line;
    entries.push_back({line, verdict == "allowed", text.substr(tab + 1)});
  }
  return entries;
}

TEST_F(SafeModeConsoleTest, BypassCorpusLeavesTheFileAlone) {
  // Relative names in the corpus (ATTACH 'other.db', VACUUM INTO 'copy.db') would land in
  // the working folder, which is the one the listing checks.
  testing::WorkingFolder inside(folder_.path());
  // A WAL database whose log holds committed frames: another connection keeps it open so
  // the log stays, as it would while an application uses the file.
  RawDatabase holder(path_);
  ASSERT_EQ(holder.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                        "INSERT INTO t VALUES (2, 'in the log');"),
            SQLITE_OK);
  auto session = open_session(path_, true);
  ASSERT_NE(session, nullptr);
  run(*session, "SELECT * FROM t");

  fs::path wal = fs::path(path_.string() + "-wal");
  ASSERT_TRUE(fs::exists(wal));
  const std::string database_hash = testing::sha256_of(path_);
  const std::string wal_hash = testing::sha256_of(wal);
  const std::set<std::string> names = testing::listing(folder_.path());

  std::vector<CorpusEntry> corpus = read_corpus();
  ASSERT_GT(corpus.size(), 60u);
  for (const CorpusEntry& entry : corpus) {
    SCOPED_TRACE("corpus line " + std::to_string(entry.line) + ": " + entry.input);
    json::Value output = run(*session, entry.input);
    const json::Value* error = output.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->is_null(), entry.allowed) << testing::compact(*error);
    EXPECT_EQ(testing::sha256_of(path_), database_hash);
    EXPECT_EQ(testing::sha256_of(wal), wal_hash);
    EXPECT_EQ(testing::listing(folder_.path()), names);
  }
  EXPECT_EQ(holder.text("SELECT count(*) FROM t"), "2");
}

}  // namespace
}  // namespace tavolk::sqlite
