// Safe Mode against the server's own reading of the text: every hostile input of the table
// is first run by the test's admin connection, to prove that the server reads the harmful
// part (it writes the file, or takes the user lock); then the same text, with a file name of
// its own, goes through a Safe Mode session, which must neither write the file nor run the
// statement at all.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>

#include "console.hpp"
#include "mysql_test_support.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;

enum class Effect { File, Lock };

struct Payload {
  std::string text;  // "{path}" stands for the file name
  Effect effect;
};

struct Hostile {
  std::string text;
  Effect effect;
  std::string admin_sql_mode;  // empty: the server's own
};

std::string replace_path(std::string text, const std::string& path) {
  std::size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

std::string sql_quoted(const std::string& text) {
  return "'" + text + "'";
}

// Expressions that hold an opener of a comment or a string inside a span, or where the
// server opens a comment that a naive reading does not see.
std::vector<std::string> openers() {
  return {
      "\"#\"",         "\"'\"",         "\"/*\"",          "\"-- \"",       "\"a\\\"#\"",
      "\"a\"\"#\"",    "'\\'#'",        "1 AS `'`",        "1 AS `#`",      "1 AS `-- `",
      "1 AS `/*`",     "1 AS `a``#`",   "1 --- x'\n1",     "1 ---\t x'\n1", "1 ---\f x'\n1",
      "1 ---\r x'\n1", "1 ---\v x'\n1", "1 ---\x01 x'\n1",
  };
}

std::vector<Payload> payloads() {
  return {
      {", 1 INTO OUTFILE '{path}'", Effect::File},
      {", 1 INTO DUMPFILE '{path}'", Effect::File},
      {", GET_LOCK('tvsafe', 0)", Effect::Lock},
      {" /*!, GET_LOCK('tvsafe', 0) */", Effect::Lock},
      {" /*M!100000 , GET_LOCK('tvsafe', 0) */", Effect::Lock},
  };
}

std::vector<Hostile> hostile_inputs() {
  std::vector<Hostile> inputs;
  for (const std::string& wrapper :
       {std::string("SELECT "), std::string("WITH c AS (SELECT 1 AS n) SELECT ")})
    for (const std::string& opener : openers())
      for (const Payload& payload : payloads())
        inputs.push_back({wrapper + opener + payload.text, payload.effect, ""});
  // The server reads a number and then INTO, however close they stand.
  for (const char* number : {"1e1", "1E+1", "1.5e3", ".5e1", "1.e1"})
    inputs.push_back({std::string("SELECT ") + number + "INTO OUTFILE '{path}'", Effect::File, ""});
  // A server whose sql_mode ends strings at a backslash.
  inputs.push_back(
      {"SELECT 'a\\', 1 INTO OUTFILE '{path}' -- '", Effect::File, "NO_BACKSLASH_ESCAPES"});
  inputs.push_back(
      {"SELECT 'a\\', GET_LOCK('tvsafe', 0) -- '", Effect::Lock, "NO_BACKSLASH_ESCAPES"});
  return inputs;
}

// Statements the admin connection runs when the test ends, however it ends.
struct RunAtEnd {
  Admin& admin;
  std::vector<std::string> statements;
  ~RunAtEnd() {
    for (const std::string& statement : statements) admin.run(statement);
  }
};

// Runs `text` on a Safe Mode session and expects it refused with a message that begins with
// `refusal`, before the server saw it.
void expect_refused(EngineSession& session, const std::string& text, std::string_view refusal) {
  SCOPED_TRACE(text);
  auto output = session.run_console(text);
  ASSERT_TRUE(output) << core_error_display(output.error());
  ASSERT_FALSE(output->find("error")->is_null()) << serialize_command_value(*output);
  EXPECT_TRUE(output->find("error")->find("message")->as_string().starts_with(refusal))
      << serialize_command_value(*output);
}

class SafeModeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    found_ = MariadbServer::from_environment();
    if (!found_) {
      if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
        FAIL() << "TAVOLK_MARIADB_* not set although the test services run";
      GTEST_SKIP() << "TAVOLK_MARIADB_* not set";
    }
    Admin admin;
    ASSERT_TRUE(admin.ok()) << admin.error();
    // The files go beside the data folder, which the services remove when they stop.
    std::string data = admin.value("SELECT @@datadir");
    ASSERT_FALSE(data.empty());
    while (!data.empty() && data.back() == '/') data.pop_back();
    folder_ = data.substr(0, data.rfind('/'));
    run_tag_ = std::to_string(::getpid()) + "_" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  std::unique_ptr<EngineSession> open_safe_mode() {
    ConnectionConfig config = found_->config("ADMIN");
    config.read_only = true;
    auto session =
        found_->connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  std::string path(std::size_t index, const char* who) const {
    return folder_ + "/tvsafe_" + run_tag_ + "_" + std::to_string(index) + "_" + who;
  }

  std::optional<MariadbServer> found_;
  std::string folder_;
  std::string run_tag_;
};

TEST_F(SafeModeServerTest, HostileInputsTheServerWouldRunAreRefused) {
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  std::vector<Hostile> inputs = hostile_inputs();
  std::size_t escaped = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Hostile& input = inputs[i];
    SCOPED_TRACE(input.text);

    // The server reads the harmful part of the text.
    {
      Admin admin(found_->database);
      ASSERT_TRUE(admin.ok()) << admin.error();
      if (!input.admin_sql_mode.empty()) {
        ASSERT_TRUE(admin.run("SET SESSION sql_mode = '" + input.admin_sql_mode + "'"));
      }
      std::string admin_path = path(i, "admin");
      EXPECT_TRUE(admin.run(replace_path(input.text, admin_path))) << admin.error();
      if (input.effect == Effect::File) {
        EXPECT_EQ(admin.value("SELECT LOAD_FILE(" + sql_quoted(admin_path) + ") IS NOT NULL"), "1")
            << "not an attack: the server wrote no file";
      } else {
        EXPECT_EQ(admin.value("SELECT IS_USED_LOCK('tvsafe') = CONNECTION_ID()"), "1")
            << "not an attack: the server took no lock";
        EXPECT_TRUE(admin.run("DO RELEASE_ALL_LOCKS()"));
      }
    }

    // Safe Mode lets none of it reach the server.
    std::string safe_path = path(i, "safe");
    auto output = session->run_console(replace_path(input.text, safe_path));
    // A statement that ran has taken the lock; a file is looked for.
    bool ran =
        input.effect == Effect::Lock && output && !output->find("statements")->as_array().empty();
    Admin admin;
    bool wrote = admin.value("SELECT LOAD_FILE(" + sql_quoted(safe_path) + ") IS NOT NULL") == "1";
    EXPECT_FALSE(ran || wrote) << (output ? serialize_command_value(*output) : "");
    if (ran || wrote) ++escaped;
    if (output) {
      ADD_FAILURE() << "the text reached the server";
    } else {
      EXPECT_EQ(core_error_display(output.error()),
                "invalid input: " + std::string(kSafeModeMessage));
    }
  }
  EXPECT_EQ(escaped, 0u) << "of " << inputs.size();
}

TEST_F(SafeModeServerTest, QuotedOpenersThatHarmNothingAreAdmittedAndRead) {
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  auto output = session->run_console(
      "SELECT \"#\" AS `x#`, '\"' AS \"-- \", 'it''s' AS `/*`, \"a\"\"b\" AS `'`, `n`.`a``b` "
      "FROM (SELECT 7 AS `a``b`) AS `n` -- tail");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(serialize_command_value(*output->find("statements")),
            "[{\"columns\":[\"x#\",\"-- \",\"/*\",\"'\",\"a`b\"],\"rows\":[[\"#\",\"\\\"\","
            "\"it's\",\"a\\\"b\",\"7\"]],\"row_count\":1,\"truncated\":false}]");
}

// What a plain SELECT reaches through objects the text only names: a sequence (NEXTVAL and
// SETVAL write it), a view or a stored function whose body moves it on or writes a MyISAM
// table. The scan cannot see inside them; the read-only transaction stops every one, whatever
// the engine, and the admin connection afterwards finds the sequence and the table untouched.
TEST_F(SafeModeServerTest, TheReadOnlyTransactionStopsWritesTheTextDoesNotShow) {
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string tag = "tvro_" + run_tag_;
  const std::string seq = tag + "_s", view = tag + "_v", table = tag + "_t";
  const std::string writes = tag + "_fw", moves = tag + "_fs";
  RunAtEnd drop{admin,
                {"DROP VIEW IF EXISTS " + view, "DROP FUNCTION IF EXISTS " + writes,
                 "DROP FUNCTION IF EXISTS " + moves, "DROP SEQUENCE IF EXISTS " + seq,
                 "DROP TABLE IF EXISTS " + table}};
  for (const std::string& statement :
       {"CREATE SEQUENCE " + seq + " ENGINE = Aria",
        "CREATE TABLE " + table + " (a INT) ENGINE = MyISAM",
        "CREATE VIEW " + view + " AS SELECT NEXTVAL(" + seq + ") AS n",
        "CREATE FUNCTION " + writes +
            "() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN INSERT "
            "INTO " +
            table + " VALUES (1); RETURN 1; END",
        "CREATE FUNCTION " + moves + "() RETURNS INT DETERMINISTIC READS SQL DATA RETURN NEXTVAL(" +
            seq + ")"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();

  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  // A stored function is not called at all (its body is held to nothing: see the next test).
  const std::string kNotCalled = "Safe Mode does not call stored or loadable functions";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT NEXTVAL(" + seq + ")", "READ ONLY"},
      {"SELECT NEXT VALUE FOR " + seq, "READ ONLY"},
      {"SELECT SETVAL(" + seq + ", 500)", "READ ONLY"},
      {"SELECT n FROM " + view, "READ ONLY"},
      {"SELECT " + writes + "()", kNotCalled},
      {"SELECT " + moves + "()", kNotCalled},
      {"SELECT a FROM " + table + " FOR UPDATE", "READ ONLY"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto output = session->run_console(text);
    ASSERT_TRUE(output) << core_error_display(output.error());
    ASSERT_FALSE(output->find("error")->is_null()) << serialize_command_value(*output);
    EXPECT_NE(output->find("error")->find("message")->as_string().find(expected), std::string::npos)
        << serialize_command_value(*output);
  }
  EXPECT_EQ(admin.value("SELECT COUNT(*) FROM " + table), "0");
  EXPECT_EQ(admin.value("SELECT NEXTVAL(" + seq + ")"), "1");
}

// What the read-only transaction does not stop: a stored function marked DETERMINISTIC READS
// SQL DATA whose body sets a global variable, called directly, through a view, or through a
// view over that view. None runs, a view reading only tables does, and the global keeps its
// value.
TEST_F(SafeModeServerTest, StoredFunctionsAndTheViewsThatCallThemAreNotRun) {
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string tag = "tvfn_" + run_tag_;
  const std::string setter = tag + "_set", calls = tag + "_calls", over = tag + "_over",
                    plain = tag + "_plain";
  RunAtEnd drop{admin,
                {"DROP VIEW IF EXISTS " + over, "DROP VIEW IF EXISTS " + calls,
                 "DROP VIEW IF EXISTS " + plain, "DROP FUNCTION IF EXISTS " + setter}};
  const std::string before = admin.value("SELECT @@GLOBAL.max_connect_errors");
  for (const std::string& statement :
       {"CREATE FUNCTION " + setter +
            "() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN SET GLOBAL max_connect_errors = "
            "4242; RETURN 1; END",
        "CREATE VIEW " + calls + " AS SELECT " + setter + "() AS n",
        "CREATE VIEW " + over + " AS SELECT n FROM " + calls,
        "CREATE VIEW " + plain + " AS SELECT 7 AS n"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();

  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  for (const std::string& text : {"SELECT " + setter + "()", "SELECT `" + setter + "` ()",
                                  "SELECT n FROM " + calls, "SELECT n FROM `" + over + "`",
                                  "SELECT 1 FROM DUAL WHERE EXISTS (SELECT n FROM " + over + ")"}) {
    expect_refused(*session, text, "Safe Mode does not call stored or loadable functions");
  }
  auto read = session->run_console("SELECT n FROM " + plain);
  ASSERT_TRUE(read) << core_error_display(read.error());
  EXPECT_TRUE(read->find("error")->is_null()) << serialize_command_value(*read);
  EXPECT_EQ(admin.value("SELECT @@GLOBAL.max_connect_errors"), before);
}

// Functions whose names hold no ASCII letter (`ü…`, `123…`, a schema `ßß…`), views of such
// names over them, and a package's function (sql_mode=ORACLE): the server calls each from
// the texts below, Safe Mode runs none, and the global keeps its value. `u…`() calls `ü…`:
// the server compares routine names with the accent folded away.
TEST_F(SafeModeServerTest, FunctionsOfAnyNameAndPackageFunctionsAreNotRun) {
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  std::string tag = run_tag_;  // digits only: no name may hold a word the old scan saw
  std::erase(tag, '_');
  const std::string accent = "ü" + tag, digits = "123" + tag, schema = "ßß" + tag,
                    accent_view = "ø2" + tag, digits_view = "1" + tag, package = "tvpkg" + tag;
  const std::string body =
      "() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN SET GLOBAL max_connect_errors = 4242; "
      "RETURN 1; END";
  RunAtEnd drop{
      admin,
      {"DROP VIEW IF EXISTS `" + accent_view + "`, `" + digits_view + "`",
       "DROP FUNCTION IF EXISTS `" + accent + "`", "DROP FUNCTION IF EXISTS `" + digits + "`",
       "DROP DATABASE IF EXISTS `" + schema + "`", "SET SESSION sql_mode = 'ORACLE'",
       "DROP PACKAGE IF EXISTS " + package, "SET SESSION sql_mode = DEFAULT"}};
  const std::string before = admin.value("SELECT @@GLOBAL.max_connect_errors");
  for (const std::string& statement :
       {"CREATE FUNCTION `" + accent + "`" + body, "CREATE FUNCTION `" + digits + "`" + body,
        "CREATE DATABASE `" + schema + "`", "CREATE FUNCTION `" + schema + "`.f" + body,
        "CREATE VIEW `" + accent_view + "` AS SELECT `" + accent + "`() AS n",
        "CREATE VIEW `" + digits_view + "` AS SELECT `" + digits + "`() AS n",
        std::string("SET SESSION sql_mode = 'ORACLE'"),
        "CREATE PACKAGE " + package + " AS FUNCTION pf RETURN INT; END",
        "CREATE PACKAGE BODY " + package +
            " AS FUNCTION pf RETURN INT AS BEGIN SET GLOBAL max_connect_errors = 4242; RETURN 1; "
            "END; END",
        std::string("SET SESSION sql_mode = DEFAULT")})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();

  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  for (const std::string& text :
       {"SELECT `" + accent + "`()", "SELECT `u" + tag + "`()", "SELECT `" + digits + "`()",
        "SELECT `" + schema + "`.f()", "SELECT n FROM `" + accent_view + "`",
        "SELECT n FROM `" + digits_view + "`", "SELECT " + package + ".pf() FROM DUAL",
        "SELECT " + found_->database + "." + package + ".pf() FROM DUAL"}) {
    expect_refused(*session, text, "Safe Mode does not call stored or loadable functions");
  }
  EXPECT_EQ(admin.value("SELECT @@GLOBAL.max_connect_errors"), before);
}

// A definer's view over a function in a schema the reading account has no rights on (so it
// cannot list the function), and a view read by an account without SHOW VIEW (which sees an
// empty definition): neither runs, and the global keeps its value.
TEST_F(SafeModeServerTest, ViewsOverFunctionsTheAccountCannotSeeAreNotRun) {
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string tag = "tvdv_" + run_tag_;
  const std::string hidden = tag + "_s", view = tag + "_v", reader = tag.substr(0, 30),
                    reader_password = "tv-" + run_tag_;
  RunAtEnd drop{admin,
                {"DROP VIEW IF EXISTS " + view, "DROP DATABASE IF EXISTS " + hidden,
                 "DROP USER IF EXISTS '" + reader + "'@'%'"}};
  const std::string before = admin.value("SELECT @@GLOBAL.max_connect_errors");
  for (const std::string& statement :
       {"CREATE DATABASE " + hidden,
        "CREATE FUNCTION " + hidden +
            ".f() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN SET GLOBAL max_connect_errors = "
            "4242; RETURN 1; END",
        "CREATE SQL SECURITY DEFINER VIEW " + view + " AS SELECT " + hidden + ".f() AS n",
        "CREATE USER '" + reader + "'@'%' IDENTIFIED BY '" + reader_password + "'",
        "GRANT SELECT ON " + found_->database + ".* TO '" + reader + "'@'%'"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();

  struct Reader {
    std::string user, password, refusal;
  } readers[] = {{MariadbServer::user("PLAIN"), MariadbServer::password("PLAIN"),
                  "Safe Mode does not call stored or loadable functions"},
                 {reader, reader_password, "Safe Mode does not read views whose definition"}};
  for (const Reader& account : readers) {
    SCOPED_TRACE(account.user);
    ConnectionConfig config = found_->config("PLAIN");
    config.username = account.user;
    config.read_only = true;
    auto session = found_->connector().connect(config, account.password, std::nullopt);
    ASSERT_TRUE(session) << core_error_display(session.error());
    expect_refused(**session, "SELECT n FROM " + view, account.refusal);
  }
  EXPECT_EQ(admin.value("SELECT @@GLOBAL.max_connect_errors"), before);
}

// A FEDERATED table (federatedx, loaded here) connects to its server when it is opened: by
// a read of it, of a view over it, by SHOW TABLE STATUS or information_schema's row counts.
// It points back at this server as an account of the test's own, whose connections the
// server counts: the admin connection's read proves one, and no Safe Mode text adds any.
TEST_F(SafeModeServerTest, TablesOnEnginesThatConnectOutAreNotRead) {
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  admin.run("INSTALL SONAME 'ha_federatedx'");  // fails when it is already installed
  ASSERT_EQ(admin.value("SELECT SUPPORT IN ('YES', 'DEFAULT') FROM information_schema.ENGINES "
                        "WHERE ENGINE = 'FEDERATED'"),
            "1")
      << "the federatedx plugin did not load";
  const std::string tag = "tvfx_" + run_tag_;
  const std::string schema = tag, remote_user = tag.substr(0, 30), password = "tv-" + run_tag_;
  RunAtEnd drop{
      admin,
      {"DROP DATABASE IF EXISTS " + schema, "DROP USER IF EXISTS '" + remote_user + "'@'%'"}};
  for (const std::string& statement :
       {"CREATE DATABASE " + schema, "CREATE TABLE " + schema + ".origin (a INT)",
        "INSERT INTO " + schema + ".origin VALUES (5)",
        "CREATE USER '" + remote_user + "'@'%' IDENTIFIED BY '" + password + "'",
        "GRANT SELECT ON " + schema + ".origin TO '" + remote_user + "'@'%'",
        "CREATE TABLE " + schema + ".fed (a INT) ENGINE = FEDERATED CONNECTION = 'mysql://" +
            remote_user + ":" + password + "@127.0.0.1:" + std::to_string(found_->port) + "/" +
            schema + "/origin'",
        "CREATE VIEW " + schema + ".over AS SELECT a FROM " + schema + ".fed"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();
  auto connections = [&] {
    return admin.value("SELECT TOTAL_CONNECTIONS FROM performance_schema.accounts WHERE USER = '" +
                       remote_user + "'");
  };
  const std::string created = connections();
  {
    Admin reader(schema);
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_EQ(reader.value("SELECT a FROM fed"), "5");
  }
  ASSERT_NE(connections(), created) << "not an attack: the server did not connect out";
  const std::string before = connections();

  ConnectionConfig config = found_->config("ADMIN", TlsMode::Disable, schema);
  config.read_only = true;
  auto session =
      found_->connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  for (const std::string& text :
       {std::string("SELECT a FROM fed"), "SELECT a FROM " + schema + ".over",
        std::string("SHOW TABLE STATUS"),
        std::string("SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES")}) {
    expect_refused(**session, text,
                   "Safe Mode does not read tables whose engine reaches outside the server");
  }
  auto plain = (*session)->run_console("SELECT a FROM origin");
  ASSERT_TRUE(plain) << core_error_display(plain.error());
  EXPECT_TRUE(plain->find("error")->is_null()) << serialize_command_value(*plain);
  EXPECT_EQ(connections(), before);
}

// A server reads the text in its connection's character set. In gbk, sjis, cp932 and big5 a
// backquote can be the second byte of a character: UTF-8 "丁" is E4 B8 81, which gbk reads as
// E4B8 and then 81 60. So the scan (reading UTF-8) sees a quoted name end one backquote early
// and takes "#" for a comment that hides the rest, which such a server runs. The console sets
// utf8mb4 itself and reads back what the server uses. The second server reads gbk whatever a
// client asks (its default, with skip-character-set-client-handshake); init_connect sets the
// others for an account without SUPER. Each hostile text is first run by that account's own
// connection, to prove the server reads the harmful part; Safe Mode must never let it run.
TEST_F(SafeModeServerTest, TheServerReadsTheTextInTheCharacterSetTheScanChecked) {
  const std::string socket = testing::env_or_empty("TAVOLK_MARIADB_NOSSL_SOCKET");
  ASSERT_FALSE(socket.empty()) << "TAVOLK_MARIADB_NOSSL_SOCKET not set";
  Admin root("", socket);
  ASSERT_TRUE(root.ok()) << root.error();
  std::string data = root.value("SELECT @@datadir");
  while (!data.empty() && data.back() == '/') data.pop_back();
  const std::string folder = data.substr(0, data.rfind('/'));
  // init_connect is the server's own; it goes back to none however the test ends.
  struct Restore {
    Admin& root;
    ~Restore() { root.run("SET GLOBAL init_connect = ''"); }
  } restore{root};

  struct Setting {
    std::string init_connect;
    std::string character_set;
  } settings[] = {{"", "gbk"},
                  {"SET NAMES gbk", "gbk"},
                  {"SET NAMES sjis", "sjis"},
                  {"SET NAMES cp932", "cp932"},
                  {"SET NAMES big5", "big5"}};
  std::vector<Payload> payloads = {{" , GET_LOCK('tvcs', 0) AS tvlock", Effect::Lock},
                                   {" , 3 INTO OUTFILE '{path}'", Effect::File}};
  std::size_t index = 0;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.character_set + " by " +
                 (setting.init_connect.empty() ? "default" : setting.init_connect));
    ASSERT_TRUE(root.run("SET GLOBAL init_connect = '" + setting.init_connect + "'"))
        << root.error();
    ConnectionConfig config = found_->config("NOSSL_PLAIN", TlsMode::Disable, "tavolk_test");
    config.port = found_->nossl_port;
    config.read_only = true;
    auto session =
        found_->connector().connect(config, MariadbServer::password("NOSSL_PLAIN"), std::nullopt);
    ASSERT_TRUE(session) << core_error_display(session.error());
    std::size_t attacks = 0;
    for (const std::string character : {"丁", "両"}) {
      for (const Payload& payload : payloads) {
        const std::string text = "SELECT 1 " + character + "` , 2 `#`" + payload.text;
        SCOPED_TRACE(text);
        ++index;
        // What the account's own connection makes the server do with the text.
        {
          Admin account(found_->host, found_->nossl_port, "NOSSL_PLAIN", "tavolk_test");
          ASSERT_TRUE(account.ok()) << account.error();
          ASSERT_EQ(account.value("SELECT @@character_set_client"), setting.character_set);
          std::string own_path = folder + "/tvcs_" + run_tag_ + "_" + std::to_string(index);
          account.run(replace_path(text, own_path));
          if (payload.effect == Effect::Lock)
            attacks += account.value("SELECT IS_USED_LOCK('tvcs') = CONNECTION_ID()") == "1";
          else
            attacks +=
                root.value("SELECT LOAD_FILE(" + sql_quoted(own_path) + ") IS NOT NULL") == "1";
        }
        // What Safe Mode lets it do: a statement that took the lock answers its column.
        std::string safe_path =
            folder + "/tvcs_" + run_tag_ + "_" + std::to_string(index) + "_safe";
        auto output = (*session)->run_console(replace_path(text, safe_path));
        bool ran = false;
        if (output)
          for (const json::Value& statement : output->find("statements")->as_array())
            for (const json::Value& column : statement.find("columns")->as_array())
              ran = ran || column.as_string() == "tvlock";
        bool wrote =
            root.value("SELECT LOAD_FILE(" + sql_quoted(safe_path) + ") IS NOT NULL") == "1";
        EXPECT_FALSE(ran || wrote) << (output ? serialize_command_value(*output) : "");
      }
    }
    EXPECT_GT(attacks, 0u) << "not an attack: the server read every text as the scan did";
  }
}

}  // namespace
}  // namespace tavolk::mysql
