// Connecting to the real test server: the ways of logging in, TLS checks, the probe, the
// view list and view requests, and the metric sample.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "client.hpp"
#include "connect.hpp"
#include "empty_password.hpp"
#include "pg_test_support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::postgres {
namespace {

using testing::Observer;
using testing::PgServer;

// Opens sessions through PostgresConnector against a live server and checks both what succeeds and
// the exact text of what is refused. The tests follow one path: TAVOLK_REQUIRE_PG_SERVER brings
// `server` into scope, server.config and PgServer::password supply a role's settings, connect
// returns a session or an error, and the session then answers run_console, load_view or
// load_series. Where the server's state matters, a separate Observer connection sets it up or
// watches it from outside the session. Results must be tested before they are dereferenced, hence
// ASSERT before each use and EXPECT elsewhere. The last test checks first_line on plain strings.
std::string error_text(const Result<std::unique_ptr<EngineSession>>& session) {
  return session ? std::string("connected") : core_error_display(session.error());
}

// Seven roles times two TLS modes give fourteen logins. Each uses a fresh session, so a failure
// belongs to the role and mode printed with it.
TEST(Connect, EveryLoginMethodWithAndWithoutTls) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  PostgresConnector connector = server.connector();
  for (const char* role : {"TRUST", "CLEARTEXT", "MD5", "SCRAM", "ADMIN", "MONITOR", "PLAIN"}) {
    for (TlsMode tls : {TlsMode::Disable, TlsMode::Require}) {
      auto session =
          connector.connect(server.config(role, tls), PgServer::password(role), std::nullopt);
      // ASSERT rather than EXPECT, because the lines below dereference the session. The first
      // failing pair therefore ends the whole test, and later pairs are not tried.
      ASSERT_TRUE(session) << role << " " << tls_mode_name(tls) << ": " << error_text(session);
      EXPECT_EQ((*session)->server().engine, EngineKind::Postgres);
      EXPECT_EQ((*session)->server().flavor, "PostgreSQL");
      // Ties the suite to a server of major version 15, for example "15.4". Moving the test server
      // to another major version means changing this prefix.
      EXPECT_TRUE((*session)->server().version.starts_with("15.")) << (*session)->server().version;
    }
  }
}

TEST(Connect, RefusalsCarryTheServersMessageAndNoSecret) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  PostgresConnector connector = server.connector();
  // A wrong password that is easy to recognise. It occurs in none of the expected messages, so
  // finding it in an error text can only mean that the password leaked.
  const std::string sentinel = "S3ntinel-pw-do-not-show";
  struct Case {
    const char* role;
    TlsMode tls;
    // No value and an empty string are different inputs. For SCRAM, nullopt ends in "no password
    // supplied", while an empty string reaches the server and gets its authentication failure.
    std::optional<std::string> password;
    std::string expected;
  } cases[] = {
      {"CLEARTEXT", TlsMode::Require, sentinel,
       "password authentication failed for user \"" + PgServer::user("CLEARTEXT") + "\""},
      {"MD5", TlsMode::Disable, sentinel,
       "password authentication failed for user \"" + PgServer::user("MD5") + "\""},
      {"SCRAM", TlsMode::Require, sentinel,
       "password authentication failed for user \"" + PgServer::user("SCRAM") + "\""},
      {"SCRAM", TlsMode::Require, std::nullopt, "no password supplied"},
      // An empty password is sent: the server's own answer, not the client's refusal.
      {"SCRAM", TlsMode::Require, std::string(),
       "password authentication failed for user \"" + PgServer::user("SCRAM") + "\""},
      {"SCRAM", TlsMode::Disable, std::string(),
       "password authentication failed for user \"" + PgServer::user("SCRAM") + "\""},
      {"MD5", TlsMode::Require, std::string(),
       "password authentication failed for user \"" + PgServer::user("MD5") + "\""},
      {"CLEARTEXT", TlsMode::Disable, std::string(), "empty password returned by client"},
      {"SSL_ONLY", TlsMode::Disable, PgServer::password("SSL_ONLY"),
       "no pg_hba.conf entry for host"},
      {"NOSSL_REJECT", TlsMode::Disable, PgServer::password("NOSSL_REJECT"),
       "pg_hba.conf rejects connection"},
  };
  for (const auto& c : cases) {
    auto session = connector.connect(server.config(c.role, c.tls), c.password, std::nullopt);
    ASSERT_FALSE(session) << c.role;
    EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
    std::string text = core_error_display(session.error());
    // A substring match, since the displayed error may hold more than the server's sentence, such
    // as the host details that follow "no pg_hba.conf entry for host".
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.role << ": " << text;
    // Has its effect in the first three cases, which are the ones that pass the sentinel as the
    // password.
    EXPECT_EQ(text.find(sentinel), std::string::npos) << text;
  }
  // The two TLS-only users get in with TLS.
  for (const char* role : {"SSL_ONLY", "NOSSL_REJECT"}) {
    // Same roles and passwords as the last two refused cases, with only the TLS mode changed, so
    // those refusals came from the missing TLS and not from a bad login.
    auto session = connector.connect(server.config(role, TlsMode::Require),
                                     PgServer::password(role), std::nullopt);
    EXPECT_TRUE(session) << role << ": " << error_text(session);
  }
}

// Calls the login steps directly instead of through connect: connect_params builds the settings,
// login_target derives from them where to log in, and password_login runs the exchange with the
// password it is handed.
TEST(Connect, TheEnginesOwnLoginSpeaksEveryPasswordMethod) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  // The exchange that sends the empty password, checked with the right password and a wrong
  // one: the server accepts only a correct answer of each kind.
  for (const char* role : {"CLEARTEXT", "MD5", "SCRAM"}) {
    for (TlsMode tls : {TlsMode::Disable, TlsMode::Require}) {
      SCOPED_TRACE(std::string(role) + " " + std::string(tls_mode_name(tls)));
      // The trust store has to name the test CA, otherwise the Require half of the loop would fail
      // on the certificate before any password was exchanged.
      auto params = connect_params(server.config(role, tls), PgServer::password(role), std::nullopt,
                                   TrustStore{server.ca_file});
      ASSERT_TRUE(params);
      auto target = login_target(*params);
      ASSERT_TRUE(target) << core_error_display(target.error());
      auto right = password_login(*target, PgServer::password(role));
      EXPECT_TRUE(right) << core_error_display(right.error());
      // The counterpart of the successful login. If the server let this role in without checking,
      // the right password alone would prove nothing about the exchange.
      auto wrong = password_login(*target, "not-the-password");
      ASSERT_FALSE(wrong);
      // Compared whole, not as a substring as in the refusal test, so password_login must return
      // the server's sentence with nothing added before or after it.
      EXPECT_EQ(core_error_display(wrong.error()),
                "password authentication failed for user \"" + PgServer::user(role) + "\"");
    }
  }
}

TEST(Connect, RequireNeverFallsBackToPlainText) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  ConnectionConfig config = server.config("ADMIN", TlsMode::Require, "postgres");
  // Swaps only the port, to one where TLS is not offered. Under Require the connector has to give
  // up there.
  config.port = server.nossl_port;
  auto session = server.connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(error_text(session).find("SSL"), std::string::npos) << error_text(session);

  // The control: the same port, user and password work once TLS is not demanded. The failure above
  // was therefore about TLS, not about a dead port or a wrong login.
  config.tls = TlsMode::Disable;
  EXPECT_TRUE(server.connector().connect(config, PgServer::password("ADMIN"), std::nullopt));
}

TEST(Connect, CertificateIsCheckedAgainstTheConfiguredNameAlsoThroughATunnel) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  PostgresConnector connector = server.connector();
  // The tunnel address stands for an SSH tunnel's local end: TCP goes there, while the
  // certificate must name the configured host.
  TunnelAddress tunnel{"127.0.0.1", server.port};
  ConnectionConfig config = server.config("ADMIN", TlsMode::Require);
  // Dialling this port by mistake would make the connection fail, so a success below shows that
  // the tunnel's port was used.
  config.port = 1;  // not used with a tunnel
  config.host = "localhost";
  auto named = connector.connect(config, PgServer::password("ADMIN"), tunnel);
  EXPECT_TRUE(named) << error_text(named);

  // The .invalid domain is reserved and never resolves. Only the configured name changes here; the
  // tunnel still leads to the same server with the same certificate.
  config.host = "otherhost.invalid";
  auto other = connector.connect(config, PgServer::password("ADMIN"), tunnel);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(error_text(other).find("otherhost.invalid"), std::string::npos) << error_text(other);

  // Without TLS the same tunnel connects whatever the name.
  config.tls = TlsMode::Disable;
  // Succeeds although the host cannot be resolved, which shows that the TCP address comes from the
  // tunnel alone and that the name matters only to the certificate check.
  EXPECT_TRUE(connector.connect(config, PgServer::password("ADMIN"), tunnel));
}

TEST(Connect, SystemTrustStoreDoesNotKnowTheTestCa) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  // The same role and TLS mode connect when the connector comes from server.connector(), so the
  // trust store is the one thing that differs and the one reason to fail.
  PostgresConnector connector;  // the system store
  auto session = connector.connect(server.config("ADMIN", TlsMode::Require),
                                   PgServer::password("ADMIN"), std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(error_text(session).find("certificate verify failed"), std::string::npos)
      << error_text(session);
}

// libpq can expand a database name containing "=" into a full connection string. If that happened
// here, the session would reach the postgres database with TLS switched off instead of failing.
TEST(Connect, DatabaseNameIsNeverReadAsConnectionSettings) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  std::string sneaky = "dbname=postgres host=127.0.0.1 sslmode=disable";
  auto session = server.connector().connect(server.config("ADMIN", TlsMode::Require, sneaky),
                                            PgServer::password("ADMIN"), std::nullopt);
  ASSERT_FALSE(session);
  // The exact match proves that the server looked up the entire string as one name. At 46
  // characters it stays below PostgreSQL's 63-byte limit for names, so the message quotes it
  // uncut.
  EXPECT_EQ(error_text(session), "database \"" + sneaky + "\" does not exist");
}

TEST(Connect, AbsentUserAndDatabaseMeanPostgres) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  ConnectionConfig config = server.config("ADMIN", TlsMode::Disable);
  // libpq by itself would fall back to the operating system's account name. The error has to name
  // "postgres" instead, which shows that the connector fills in the default.
  config.username.reset();
  auto session = server.connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_NE(error_text(session).find("user \"postgres\""), std::string::npos)
      << error_text(session);

  // Here the user is set again and the database is empty. PostgreSQL's own default would be a
  // database named after the user, so "postgres" in the answer must come from the connector.
  config = server.config("ADMIN", TlsMode::Disable, "");
  auto defaulted = server.connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(defaulted) << error_text(defaulted);
  auto database = (*defaulted)->run_console("SELECT current_database()");
  ASSERT_TRUE(database);
  // Console output nests as statements, then rows, then cells, and cells are strings. This path
  // reads the first cell of the first row of the first statement.
  EXPECT_EQ((*database->find("statements"))
                .as_array()[0]
                .find("rows")
                ->as_array()[0]
                .as_array()[0]
                .as_string(),
            "postgres");
}

TEST(Connect, LibpqEnvironmentAndFilesTakeNoPart) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  ::setenv("PGPASSWORD", PgServer::password("ADMIN").c_str(), 1);
  ::setenv("PGOPTIONS", "-c search_path=from_environment", 1);
  ::setenv("PGSSLMODE", "disable", 1);
  // The environment now holds the right password, a search path and a TLS mode that contradict the
  // settings passed to connect. Each check below would come out differently if libpq picked one of
  // them up.
  PostgresConnector connector = server.connector();
  auto without_password =
      connector.connect(server.config("ADMIN", TlsMode::Require), std::nullopt, std::nullopt);
  ASSERT_FALSE(without_password);
  // PGPASSWORD holds ADMIN's correct password, so this login would have succeeded had the variable
  // been read.
  EXPECT_NE(error_text(without_password).find("no password supplied"), std::string::npos);

  auto session = connector.connect(server.config("ADMIN", TlsMode::Require),
                                   PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << error_text(session);
  auto shown = (*session)->run_console(
      "SHOW search_path; SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(shown);
  const auto& statements = shown->find("statements")->as_array();
  // The server's default search path; with PGOPTIONS in effect it would read "from_environment".
  EXPECT_EQ(statements[0].find("rows")->as_array()[0].as_array()[0].as_string(),
            "\"$user\", public");
  // pg_stat_ssl reports on this very backend. "t" means the console's connection is encrypted, so
  // the requested Require won over PGSSLMODE=disable.
  EXPECT_EQ(statements[1].find("rows")->as_array()[0].as_array()[0].as_string(), "t");
}

TEST(Session, ViewListFollowsTheDatabasesExtensions) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  PostgresConnector connector = server.connector();
  // Puts a space after each id, the last one included, which is why the expected strings end in a
  // space. Comparing one string checks the order as well as the set.
  auto ids = [](const EngineSession& session) {
    std::string out;
    for (const auto& view : session.views()) out += view.id + " ";
    return out;
  };
  auto plain = connector.connect(server.config("ADMIN", TlsMode::Require, server.plain_database),
                                 PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(ids(**plain), "overview sessions locks tables indexes console ");
  // A view that is absent from the list must also be refused when asked for by name; hiding it
  // from the list is not enough.
  auto queries = (*plain)->load_view("queries", json::Value());
  ASSERT_FALSE(queries);
  EXPECT_EQ(queries.error(), CoreError::unknown_view("queries"));

  auto stats = connector.connect(server.config("ADMIN", TlsMode::Require, server.stats_database),
                                 PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(stats) << error_text(stats);
  EXPECT_EQ(ids(**stats), "overview sessions locks queries tables indexes console ");
  // The view exists in this database, so the request gets as far as its parameters. A sort name
  // that is not known is an error carrying that name, not a silent default.
  auto sort = (*stats)->load_view("queries", *json::parse(R"({"sort":"Total"})"));
  ASSERT_FALSE(sort);
  EXPECT_EQ(sort.error(), CoreError::query("unknown sort Total"));
  // Ids match exactly: a capital letter or a trailing space is enough to be unknown. "console" is
  // in the view list but has no data to load, since it is served by run_console.
  for (const char* id : {"Overview", "overview ", "console", "vectors"}) {
    auto view = (*stats)->load_view(id, json::Value());
    ASSERT_FALSE(view) << id;
    EXPECT_EQ(view.error(), CoreError::unknown_view(id));
  }
}

TEST(Session, MainAndConsoleConnectionsShowTheirNamesAndSafeMode) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  ConnectionConfig config = server.config("ADMIN", TlsMode::Require);
  config.read_only = true;
  auto session = server.connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << error_text(session);
  // Runs on the console connection, so the settings shown are that connection's own. The subquery
  // leaves out its own pid and looks for another backend named "Tavolk", which is the main
  // connection.
  auto output = (*session)->run_console(
      "SELECT current_setting('application_name'), "
      "current_setting('default_transaction_read_only'),"
      " current_setting('statement_timeout'), current_setting('lock_timeout'),"
      " (SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Tavolk'"
      "  AND usename = current_user AND pid <> pg_backend_pid()) > 0");
  ASSERT_TRUE(output);
  const auto& row =
      output->find("statements")->as_array()[0].find("rows")->as_array()[0].as_array();
  EXPECT_EQ(row[0].as_string(), "Tavolk console");
  // Follows from read_only = true above: transactions on the console start as read-only unless a
  // statement asks otherwise.
  EXPECT_EQ(row[1].as_string(), "on");
  // PostgreSQL prints a time setting in the largest unit that fits it evenly, so 120 seconds reads
  // "2min", not "120s".
  EXPECT_EQ(row[2].as_string(), "2min");
  EXPECT_EQ(row[3].as_string(), "5s");
  EXPECT_EQ(row[4].as_string(), "t");
}

TEST(Series, FifteenValuesInTheirOrder) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  Observer observer(server);
  ASSERT_TRUE(observer.ok());
  // A backend idle in a transaction is counted.
  ASSERT_EQ(observer.value("BEGIN"), "");
  ASSERT_EQ(observer.value("SELECT 1"), "1");

  auto session = server.connector().connect(server.config("ADMIN", TlsMode::Require),
                                            PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << error_text(session);
  auto sample = (*session)->load_series();
  ASSERT_TRUE(sample) << core_error_display(sample.error());
  std::vector<std::string> gauges, counters;
  for (const auto& [key, value] : sample->gauges) gauges.push_back(key);
  for (const auto& [key, value] : sample->counters) counters.push_back(key);
  // Five gauges here and ten counters below make the fifteen. Order is part of the contract, and
  // the checks further down pick values by position.
  EXPECT_EQ(gauges, (std::vector<std::string>{
                        "connections.active", "connections.idle", "connections.idle_in_transaction",
                        "connections.waiting", "transactions.longest_seconds"}));
  EXPECT_EQ(counters,
            (std::vector<std::string>{"transactions.commits", "transactions.rollbacks",
                                      "blocks.hit", "blocks.read", "rows.fetched", "rows.inserted",
                                      "rows.updated", "rows.deleted", "temp.bytes", "deadlocks"}));
  // Index 2 is connections.idle_in_transaction. The observer's open BEGIN guarantees at least one;
  // other clients may add more, hence no exact count.
  EXPECT_GE(sample->gauges[2].second, 1.0);
  // Index 4 is transactions.longest_seconds, kept above zero by the same open transaction, which
  // began before the sample was taken.
  EXPECT_GT(sample->gauges[4].second, 0.0);
  EXPECT_GT(sample->counters[0].second, 0.0);
  observer.value("ROLLBACK");
}

// Cuts the session's connections twice. The first time reopening is possible and requests succeed;
// the second time the database refuses connections, so a request fails, and once they are allowed
// again the same session recovers.
TEST(Session, LostMainConnectionIsReopenedOnceByTheNextRequest) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  Observer observer(server);
  ASSERT_TRUE(observer.ok());
  // A database of this test's own, so that ending its connections touches no other test.
  std::string database = "tavolk_lost_" + std::to_string(::getpid());
  // Process ids recur, so a database left behind by a run that stopped early could have this name.
  // FORCE also ends connections still open to it.
  observer.value("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  ASSERT_EQ(observer.value("CREATE DATABASE " + database), "");
  // pg_terminate_backend only sends a signal, so the backends may live on for a moment. Waiting
  // for the count to reach zero ensures that the next request really meets a closed connection.
  auto end_connections = [&] {
    observer.value("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                   database + "' AND pid <> pg_backend_pid()");
    return observer.wait_for("SELECT count(*) = 0 FROM pg_stat_activity WHERE datname = '" +
                             database + "'");
  };
  {
    auto session = server.connector().connect(server.config("ADMIN", TlsMode::Require, database),
                                              PgServer::password("ADMIN"), std::nullopt);
    ASSERT_TRUE(session) << error_text(session);
    // Uses the console before the cut, so that its connection is among those lost and has to be
    // reopened as well.
    ASSERT_TRUE((*session)->run_console("SELECT 1"));
    ASSERT_TRUE(end_connections());

    // The next request finds the main connection closed and reopens it with the session's
    // setup; the console reopens its own.
    auto sample = (*session)->load_series();
    EXPECT_TRUE(sample) << core_error_display(sample.error());
    auto view = (*session)->load_view("tables", json::Value(nullptr));
    EXPECT_TRUE(view) << core_error_display(view.error());
    // Two requests have run since the cut. Exactly one "Tavolk" backend means the second reused
    // the connection that the first had reopened.
    EXPECT_TRUE(observer.wait_for(
        "SELECT count(*) = 1 FROM pg_stat_activity WHERE application_name = 'Tavolk' AND "
        "datname = '" +
        database + "'"));
    auto output = (*session)->run_console("SELECT 2");
    ASSERT_TRUE(output) << core_error_display(output.error());
    // A console run can return output and still report a failure in its "error" member, so a
    // successful result alone does not show that the statement ran.
    EXPECT_TRUE(output->find("error")->is_null()) << json::write(*output);

    // When reopening fails, the request fails with one line and the next one tries again.
    ASSERT_EQ(observer.value("ALTER DATABASE " + database + " ALLOW_CONNECTIONS false"), "");
    // Disallowing connections stops new ones but leaves existing ones alive, so they have to be
    // ended before a reopen is attempted.
    ASSERT_TRUE(end_connections());
    auto refused = (*session)->load_view("tables", json::Value(nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
    EXPECT_EQ(refused.error().text().find('\n'), std::string::npos) << refused.error().text();
    // The fixed sentence comes first and the cause follows the colon. Together with the newline
    // check above, this keeps the whole message on one line.
    EXPECT_TRUE(refused.error().text().starts_with(
        "The connection to the server was lost and could not be reopened: "))
        << refused.error().text();
    ASSERT_EQ(observer.value("ALTER DATABASE " + database + " ALLOW_CONNECTIONS true"), "");
    EXPECT_TRUE((*session)->load_series());
  }
  // Runs after the block has closed and the session is destroyed, and from the observer, since
  // PostgreSQL cannot drop the database a connection is currently using.
  observer.value("DROP DATABASE " + database + " WITH (FORCE)");
}

// libpq's messages can span several lines with tab-indented advice. first_line keeps the first
// line that has text and trims it, so leading blank lines and spaces vanish, and empty input stays
// empty.
TEST(Session, ConnectionLostDuringARequestIsOneLine) {
  EXPECT_EQ(first_line("server closed the connection unexpectedly\n\tThis probably means the "
                       "server terminated abnormally\n\tbefore or while processing the "
                       "request.\n"),
            "server closed the connection unexpectedly");
  EXPECT_EQ(first_line("\n  no connection to the server\n"), "no connection to the server");
  EXPECT_EQ(first_line(""), "");
}

}  // namespace
}  // namespace tavolk::postgres
