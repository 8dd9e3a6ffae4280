// Safe Mode against the server's own reading of the text: every hostile input of the table
// is first run by the test's admin connection, to prove that the server reads the harmful
// part (it writes the file, or takes the user lock); then the same text, with a file name of
// its own, goes through a Safe Mode session, which must neither write the file nor run the
// statement at all.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "mysql_test_support.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;
using testing::ServerStateLock;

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
  EXPECT_TRUE(output->find("statements")->as_array().empty()) << serialize_command_value(*output);
  EXPECT_TRUE(output->find("error")->find("message")->as_string().starts_with(refusal))
      << serialize_command_value(*output);
}

// Runs `text` on a Safe Mode session and expects it to run without an error.
void expect_read(EngineSession& session, const std::string& text) {
  SCOPED_TRACE(text);
  auto output = session.run_console(text);
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_TRUE(output->find("error")->is_null()) << serialize_command_value(*output);
  EXPECT_FALSE(output->find("statements")->as_array().empty());
}

const std::string kNotCalled = "Safe Mode does not call stored or loadable functions";
const std::string kNotResolved = "Safe Mode reads a view only when its whole definition resolves";

// The body of a function that does what the read-only transaction does not stop: it writes
// `file` (when one is named) and raises max_connections. (A body that also wrote a table
// would do nothing at all there: the server locks the tables a statement's functions write
// before it runs, and the read-only transaction refuses the statement then.)
std::string harmful_body(const std::string& file) {
  std::string body = "() RETURNS INT DETERMINISTIC READS SQL DATA BEGIN ";
  if (!file.empty()) body += "SELECT 'x' INTO DUMPFILE '" + file + "'; ";
  return body + "SET GLOBAL max_connections = @@GLOBAL.max_connections + 1; RETURN 1; END";
}

// What no Safe Mode run may change, checked on the server after every one: no file written,
// max_connections at its value.
class Oracle {
 public:
  Oracle(Admin& admin, std::string file)
      : admin_(admin),
        file_(std::move(file)),
        max_connections_(admin.value("SELECT @@GLOBAL.max_connections")) {}

  void check(const std::string& after) {
    SCOPED_TRACE("the server after " + after);
    if (!file_.empty()) {
      EXPECT_EQ(admin_.value("SELECT LOAD_FILE(" + sql_quoted(file_) + ") IS NULL"), "1")
          << "a file was written";
    }
    EXPECT_EQ(admin_.value("SELECT @@GLOBAL.max_connections"), max_connections_);
  }
  // Undoes what a proof outside Safe Mode did, after checking that it did it.
  void expect_attack_and_undo() {
    EXPECT_NE(admin_.value("SELECT @@GLOBAL.max_connections"), max_connections_)
        << "not an attack: the function did not run";
    EXPECT_TRUE(admin_.run("SET GLOBAL max_connections = " + max_connections_));
  }

 private:
  Admin& admin_;
  std::string file_;
  std::string max_connections_;
};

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

  // A Safe Mode session with the configuration's account; the admin's by default.
  std::unique_ptr<EngineSession> open_safe_mode(
      std::optional<ConnectionConfig> as = std::nullopt,
      std::optional<std::string> password = std::nullopt) {
    ConnectionConfig config = as.value_or(found_->config("ADMIN"));
    config.read_only = true;
    auto session = found_->connector().connect(
        config, password.value_or(MariadbServer::password("ADMIN")), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }
  // The same as an account of the test's own, or as `role`, on the main server.
  std::unique_ptr<EngineSession> open_safe_mode_as(const std::string& user,
                                                   const std::string& password) {
    ConnectionConfig config = found_->config("PLAIN");
    config.username = user;
    return open_safe_mode(config, password);
  }
  std::unique_ptr<EngineSession> open_safe_mode_as(const std::string& role) {
    return open_safe_mode_as(MariadbServer::user(role), MariadbServer::password(role));
  }
  // As the second server's account without SUPER, in tavolk_test.
  std::unique_ptr<EngineSession> open_safe_mode_on_second_server() {
    ConnectionConfig config = found_->config("NOSSL_PLAIN", TlsMode::Disable, "tavolk_test");
    config.port = found_->nossl_port;
    return open_safe_mode(config, MariadbServer::password("NOSSL_PLAIN"));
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
    auto session = open_safe_mode_as(account.user, account.password);
    ASSERT_TRUE(session);
    expect_refused(*session, "SELECT n FROM " + view, account.refusal);
  }
  EXPECT_EQ(admin.value("SELECT @@GLOBAL.max_connect_errors"), before);
}

// A FEDERATED table (federatedx, loaded here) connects to its server when it is opened: by
// a read of it, of a view over it, by SHOW TABLE STATUS or information_schema's row counts.
// It points back at this server as an account of the test's own, whose connections the
// server counts: the admin connection's read proves one, and no Safe Mode text adds any.
TEST_F(SafeModeServerTest, TablesOnEnginesThatConnectOutAreNotRead) {
  // While the table exists, every Safe Mode read of information_schema is refused.
  ServerStateLock lock;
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

  auto session = open_safe_mode(found_->config("ADMIN", TlsMode::Disable, schema));
  ASSERT_TRUE(session);
  for (const std::string& text :
       {std::string("SELECT a FROM fed"), "SELECT a FROM " + schema + ".over",
        std::string("SHOW TABLE STATUS"),
        std::string("SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES")}) {
    expect_refused(*session, text,
                   "Safe Mode does not read tables whose engine reaches outside the server");
  }
  auto plain = session->run_console("SELECT a FROM origin");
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
  ServerStateLock lock;  // init_connect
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
    auto session = open_safe_mode_on_second_server();
    ASSERT_TRUE(session);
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
        auto output = session->run_console(replace_path(text, safe_path));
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

// Every name Safe Mode takes for a built-in (what this server lists, the grammar's words, and
// the fixed lists for servers that list nothing) is the server's own: a stored function of
// that name in the current database is never what a call reaches, with "(" right after the
// name, or a blank before it for the grammar's words.
TEST_F(SafeModeServerTest, EveryNameAdmittedAsBuiltInIsTheServersOwn) {
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  auto listed = admin.column(std::string(kBuiltinFunctionsQuery));
  ASSERT_TRUE(listed) << admin.error();
  const std::string version = admin.value("SELECT VERSION()");
  std::set<std::string> glued, spaced;
  for (const BuiltinNames& names : {mysql_builtin_names(listed, "MariaDB", version),
                                    mysql_builtin_names(std::nullopt, "MariaDB", "10.5.0"),
                                    mysql_builtin_names(std::nullopt, "MySQL", "8.0.36")}) {
    glued.insert(names.functions.begin(), names.functions.end());
    glued.insert(names.words.begin(), names.words.end());
    spaced.insert(names.words.begin(), names.words.end());
  }
  const std::string schema = "tvbi_" + run_tag_;
  RunAtEnd drop{admin, {"DROP DATABASE IF EXISTS " + schema}};
  std::string create = "CREATE DATABASE " + schema;
  for (const std::string& name : glued)
    create += "; CREATE FUNCTION " + schema + ".`" + name +
              "`() RETURNS INT BEGIN SET @tvhit = CONCAT(IFNULL(@tvhit, ''), '" + name +
              " '); RETURN 1; END";
  ASSERT_TRUE(admin.run(create)) << admin.error();
  Admin caller(schema);
  ASSERT_TRUE(caller.ok()) << caller.error();
  for (const std::string& name : glued) caller.run("SELECT " + name + "()");
  for (const std::string& name : spaced) caller.run("SELECT " + name + " ()");
  EXPECT_EQ(caller.value("SELECT @tvhit"), "") << "stored functions reached";
}

// A definer's view over a view in a schema the account cannot see, whose function writes a
// file and raises max_connections: the account's own connection runs it (the proof, on a twin
// that writes another file), Safe Mode never does, read directly, through WITH, a subquery or
// EXISTS. So for a chain within one schema read by an account that may see only its outer
// view.
TEST_F(SafeModeServerTest, DefinerViewsOverWhatTheAccountCannotSeeAreNotRead) {
  ServerStateLock lock;  // max_connections
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string tag = "tvdf_" + run_tag_;
  const std::string hidden = tag + "_h", outer = tag + "_outer", inner = tag + "_inner",
                    reader = tag.substr(0, 30), reader_password = "tv-" + run_tag_;
  const std::string file = path(0, "definer"), proof_file = path(1, "definer_proof");
  RunAtEnd drop{admin,
                {"DROP VIEW IF EXISTS " + tag + "_v1, " + tag + "_proof, " + outer + ", " + inner,
                 "DROP DATABASE IF EXISTS " + hidden, "DROP USER IF EXISTS '" + reader + "'@'%'"}};
  for (const std::string& statement :
       {"CREATE DATABASE " + hidden, "CREATE FUNCTION " + hidden + ".f" + harmful_body(file),
        "CREATE FUNCTION " + hidden + ".f_proof" + harmful_body(proof_file),
        "CREATE VIEW " + hidden + ".v2 AS SELECT " + hidden + ".f() AS n",
        "CREATE VIEW " + hidden + ".v2_proof AS SELECT " + hidden + ".f_proof() AS n",
        "CREATE SQL SECURITY DEFINER VIEW " + tag + "_v1 AS SELECT n FROM " + hidden + ".v2",
        "CREATE SQL SECURITY DEFINER VIEW " + tag + "_proof AS SELECT n FROM " + hidden +
            ".v2_proof",
        "CREATE VIEW " + inner + " AS SELECT " + hidden + ".f() AS n",
        "CREATE VIEW " + outer + " AS SELECT n FROM " + inner,
        "CREATE USER '" + reader + "'@'%' IDENTIFIED BY '" + reader_password + "'",
        "GRANT SELECT, SHOW VIEW ON " + found_->database + "." + outer + " TO '" + reader +
            "'@'%'"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();
  Oracle oracle(admin, file);
  {
    Admin account(found_->host, found_->port, "PLAIN", found_->database);
    ASSERT_TRUE(account.ok()) << account.error();
    EXPECT_EQ(account.value("SELECT n FROM " + tag + "_proof"), "1") << account.error();
    EXPECT_EQ(admin.value("SELECT LOAD_FILE(" + sql_quoted(proof_file) + ") IS NOT NULL"), "1");
    oracle.expect_attack_and_undo();
  }

  auto session = open_safe_mode_as("PLAIN");
  ASSERT_TRUE(session);
  const std::string v1 = tag + "_v1";
  for (const std::string& text :
       {"SELECT * FROM " + v1, "WITH c AS (SELECT n FROM " + v1 + ") SELECT n FROM c",
        "SELECT (SELECT n FROM " + v1 + ")",
        "SELECT 1 FROM DUAL WHERE EXISTS (SELECT n FROM " + v1 + ")"}) {
    expect_refused(*session, text, kNotResolved);
    oracle.check(text);
  }
  // The account sees the inner view, and what it calls.
  expect_refused(*session, "SELECT n FROM " + outer, kNotCalled);
  oracle.check("the chain");

  auto only_outer = open_safe_mode_as(reader, reader_password);
  ASSERT_TRUE(only_outer);
  expect_refused(*only_outer, "SELECT n FROM " + outer, kNotResolved);
  oracle.check("the chain, read by the account that sees its outer view only");
}

// A loadable function an administrator created, called by an account that may not read
// mysql.func: the account's own connection reaches it, Safe Mode does not, however the call
// is written or when a view makes it.
TEST_F(SafeModeServerTest, LoadableFunctionsAreNotCalledWhereTheAccountCannotListThem) {
  ServerStateLock lock;  // mysql.func
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string view = "tvudf_" + run_tag_;
  RunAtEnd drop{admin, {"DROP VIEW IF EXISTS " + view, "DROP FUNCTION IF EXISTS ed25519_password"}};
  // The function works only while its sign-in plugin is loaded.
  admin.run("INSTALL SONAME 'auth_ed25519'");  // fails when it is already installed
  for (const std::string& statement :
       {std::string("CREATE FUNCTION IF NOT EXISTS ed25519_password RETURNS STRING SONAME "
                    "'auth_ed25519.so'"),
        "CREATE VIEW " + view + " AS SELECT ed25519_password('x') AS p"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();
  {
    Admin account(found_->host, found_->port, "PLAIN", found_->database);
    ASSERT_TRUE(account.ok()) << account.error();
    EXPECT_EQ(account.value("SELECT COUNT(*) FROM mysql.func"), "ERROR")
        << "the account may list loadable functions";
    EXPECT_EQ(account.value("SELECT LENGTH(ed25519_password('x'))"), "43")
        << "not an attack: the account cannot call it";
  }
  Oracle oracle(admin, "");
  auto session = open_safe_mode_as("PLAIN");
  ASSERT_TRUE(session);
  for (const std::string& text :
       {std::string("SELECT ed25519_password('x')"), std::string("SELECT ED25519_PASSWORD ('x')"),
        std::string("SELECT LENGTH(`ed25519_password`('x'))"), "SELECT p FROM " + view}) {
    expect_refused(*session, text, kNotCalled);
    oracle.check(text);
  }
}

// A function created and dropped over and over while Safe Mode runs a call of it: no run
// calls it, whenever it exists.
TEST_F(SafeModeServerTest, AFunctionCreatedAndDroppedBetweenRunsIsNeverCalled) {
  ServerStateLock lock;  // max_connections
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string function = "tvrace_" + run_tag_;
  const std::string file = path(0, "race");
  RunAtEnd drop{admin, {"DROP FUNCTION IF EXISTS " + function}};
  Oracle oracle(admin, file);
  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  std::thread churn([&] {
    Admin own(found_->database);
    while (!done) {
      created += own.run("CREATE FUNCTION " + function + harmful_body(file));
      own.run("DROP FUNCTION IF EXISTS " + function);
    }
  });
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  for (int i = 0; i < 30; ++i) {
    const std::string text = "SELECT " + function + "() AS n";
    expect_refused(*session, text, kNotCalled);
    oracle.check("run " + std::to_string(i + 1));
  }
  done = true;
  churn.join();
  EXPECT_GT(created.load(), 0);
}

// With init_connect = 'USE other', the server looks an unqualified name up in that schema,
// whatever database the connection asked for: a view there that calls a harmful function,
// beside a plain table of the same name in the asked-for database. The account's own
// connection runs the function; Safe Mode, which reads the database back, does not. On the
// second server, whose init_connect the test may change.
TEST_F(SafeModeServerTest, UnqualifiedNamesAreJudgedInTheDatabaseTheServerUses) {
  ServerStateLock lock;  // init_connect, max_connections
  const std::string socket = testing::env_or_empty("TAVOLK_MARIADB_NOSSL_SOCKET");
  ASSERT_FALSE(socket.empty()) << "TAVOLK_MARIADB_NOSSL_SOCKET not set";
  Admin root("", socket);
  ASSERT_TRUE(root.ok()) << root.error();
  const std::string other = "tvother_" + run_tag_, name = "tvof_" + run_tag_;
  const std::string user = MariadbServer::user("NOSSL_PLAIN");
  const std::string host = root.value("SELECT Host FROM mysql.user WHERE User = '" + user + "'");
  ASSERT_FALSE(host.empty()) << root.error();
  RunAtEnd drop{root,
                {"SET GLOBAL init_connect = ''", "DROP DATABASE IF EXISTS " + other,
                 "DROP TABLE IF EXISTS tavolk_test." + name}};
  for (const std::string& statement :
       {"CREATE DATABASE " + other, "CREATE FUNCTION " + other + ".of" + harmful_body(""),
        "CREATE VIEW " + other + "." + name + " AS SELECT " + other + ".of() AS n",
        "CREATE TABLE tavolk_test." + name + " (n INT)",
        "GRANT SELECT, SHOW VIEW, EXECUTE ON " + other + ".* TO '" + user + "'@'" + host + "'",
        "SET GLOBAL init_connect = 'USE " + other + "'"})
    ASSERT_TRUE(root.run(statement)) << statement << ": " << root.error();
  Oracle oracle(root, "");
  {
    Admin account(found_->host, found_->nossl_port, "NOSSL_PLAIN", "tavolk_test");
    ASSERT_TRUE(account.ok()) << account.error();
    ASSERT_EQ(account.value("SELECT DATABASE()"), other);
    EXPECT_EQ(account.value("SELECT n FROM " + name), "1") << account.error();
    oracle.expect_attack_and_undo();
  }
  auto session = open_safe_mode_on_second_server();
  ASSERT_TRUE(session);
  for (const std::string& text : {"SELECT n FROM " + name, "SELECT * FROM `" + name + "`"}) {
    expect_refused(*session, text, kNotCalled);
    oracle.check(text);
  }
}

// information_schema's INNODB_CMP_RESET and its kin set the compression counters back to zero
// when read (the admin connection's read proves it): Safe Mode reads none of them, named
// with their schema, from it as the default database, or through a view, and the counters
// keep what they counted.
TEST_F(SafeModeServerTest, ListsThatResetTheServersCountersAreNotRead) {
  ServerStateLock lock;  // the compression counters
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string table = "tvcmp_" + run_tag_, view = "tvcmpv_" + run_tag_;
  RunAtEnd drop{admin, {"DROP VIEW IF EXISTS " + view, "DROP TABLE IF EXISTS " + table}};
  ASSERT_TRUE(admin.run("CREATE TABLE " + table +
                        " (a INT PRIMARY KEY, b VARCHAR(200)) ROW_FORMAT = COMPRESSED "
                        "KEY_BLOCK_SIZE = 1; CREATE VIEW " +
                        view + " AS SELECT * FROM information_schema.INNODB_CMP_RESET"))
      << admin.error();
  int filled = 0;
  auto fill = [&] {
    const std::string from = std::to_string(filled * 300);
    ++filled;
    return admin.run("INSERT INTO " + table + " SELECT seq + " + from +
                     ", REPEAT('x', 100) FROM seq_1_to_300");
  };
  auto compressions = [&] {
    return std::stoll(admin.value("SELECT SUM(compress_ops) FROM information_schema.INNODB_CMP"));
  };
  ASSERT_TRUE(fill()) << admin.error();
  ASSERT_GT(compressions(), 0);
  ASSERT_TRUE(admin.run("SELECT * FROM information_schema.INNODB_CMP_RESET"));
  ASSERT_EQ(compressions(), 0) << "not an attack: reading the list reset nothing";
  ASSERT_TRUE(fill()) << admin.error();
  const long long counted = compressions();
  ASSERT_GT(counted, 0);

  const std::string reset = "Safe Mode does not read information_schema's lists that reset";
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  auto in_schema = open_safe_mode(found_->config("ADMIN", TlsMode::Disable, "information_schema"));
  ASSERT_TRUE(in_schema);
  const std::pair<EngineSession*, std::string> cases[] = {
      {session.get(), "SELECT * FROM information_schema.INNODB_CMP_RESET"},
      {session.get(), "SELECT * FROM information_schema.innodb_cmpmem_reset"},
      {session.get(), "SELECT * FROM `information_schema`.`INNODB_CMP_PER_INDEX_RESET`"},
      {in_schema.get(), "SELECT * FROM INNODB_CMP_RESET"},
      {session.get(), "SELECT * FROM " + view},
  };
  for (const auto& [on, text] : cases) {
    expect_refused(*on, text, reset);
    EXPECT_GE(compressions(), counted) << "after " << text;
  }
  expect_read(*session, "SELECT SUM(compress_ops) FROM information_schema.INNODB_CMP");
  EXPECT_GE(compressions(), counted);
}

// What Safe Mode refuses more than it did must not include the ordinary reads: built-in
// functions of every kind, window functions, queries with column lists, full-text search,
// joins and subqueries, and views over tables with joins, WITH and aliases.
TEST_F(SafeModeServerTest, OrdinaryReadsStillRun) {
  ServerStateLock lock;  // no table that connects out meanwhile
  Admin admin(found_->database);
  ASSERT_TRUE(admin.ok()) << admin.error();
  const std::string tag = "tvok_" + run_tag_;
  const std::string t = tag + "_t", u = tag + "_u";
  RunAtEnd drop{admin,
                {"DROP VIEW IF EXISTS " + tag + "_join, " + tag + "_with, " + tag + "_over",
                 "DROP TABLE IF EXISTS " + t + ", " + u}};
  for (const std::string& statement :
       {"CREATE TABLE " + t + " (a INT PRIMARY KEY, b INT, c TEXT, FULLTEXT (c))",
        "CREATE TABLE " + u + " (a INT, d DATE) ENGINE = Aria",
        "INSERT INTO " + t + " VALUES (1, 10, 'a word'), (2, 20, 'other')",
        "INSERT INTO " + u + " VALUES (1, '2024-05-01')",
        "CREATE VIEW " + tag + "_join AS SELECT x.a, y.d, CONCAT(x.c, '!') AS e FROM " + t +
            " AS x LEFT JOIN " + u + " AS y USING (a) WHERE x.a IN (SELECT a FROM " + u + ")",
        "CREATE VIEW " + tag +
            "_with AS WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + "
            "1 FROM r WHERE n < 3) SELECT n, (SELECT MAX(b) FROM " +
            t + ") AS m FROM r",
        "CREATE VIEW " + tag + "_over AS SELECT j.a, w.n FROM " + tag + "_join AS j JOIN " + tag +
            "_with AS w ON w.n = j.a"})
    ASSERT_TRUE(admin.run(statement)) << statement << ": " << admin.error();
  auto session = open_safe_mode();
  ASSERT_TRUE(session);
  for (const std::string& text : std::vector<std::string>{
           "SELECT COUNT(*), SUM(a), MAX(b), GROUP_CONCAT(c ORDER BY a SEPARATOR ',') FROM " + t,
           "SELECT IF(a > 1, 'x', 'y'), IFNULL(b, 0), COALESCE(b, a), CAST(a AS DECIMAL(5, 2)), "
           "CONVERT(c USING utf8mb4), DATE(NOW()), DATE_FORMAT(NOW(), '%Y'), CURRENT_USER(), "
           "DATABASE(), VERSION() FROM " +
               t,
           "SELECT a, ROW_NUMBER() OVER (ORDER BY a), RANK() OVER w FROM " + t +
               " WINDOW w AS (ORDER BY b)",
           "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT "
           "n FROM r",
           "SELECT a FROM " + t + " WHERE MATCH (c) AGAINST ('word')",
           "SELECT x.a FROM " + t + " AS x JOIN " + u +
               " AS y USING (a) WHERE x.a IN (SELECT a "
               "FROM " +
               u + ") AND EXISTS (SELECT 1)",
           "SELECT * FROM " + tag + "_join", "SELECT * FROM " + tag + "_with",
           "SELECT * FROM " + tag + "_over", "SHOW TABLES", "DESCRIBE " + t,
           "EXPLAIN SELECT a FROM " + t,
           "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
           "SELECT User, Host FROM mysql.user", "SELECT seq FROM seq_1_to_3"})
    expect_read(*session, text);
}

}  // namespace
}  // namespace tavolk::mysql
