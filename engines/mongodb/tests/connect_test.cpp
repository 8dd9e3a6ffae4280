// Connect and probe against the fake server: what the driver is told (through what reaches
// the server), the probe's four commands, and each failure's variant and text.
#include <future>

#include "mongo_test_support.hpp"

namespace tavolk::mongodb::testing {
namespace {

using ConnectTest = MongoTest;

// Pins what a fresh connection sends and offers: the server info, the views in their order, and
// the exact text and order of the probe's commands.
TEST_F(ConnectTest, ProbesWithFourCommandsAndOffersTheViews) {
  start();
  MongoSession& s = connect();
  EXPECT_EQ(s.server(), (ServerInfo{EngineKind::Mongodb, "MongoDB", "7.0.2"}));
  std::vector<std::string> ids;
  for (const auto& view : s.views()) ids.push_back(view.id + "/" + view.title);
  EXPECT_EQ(ids, (std::vector<std::string>{"overview/Overview", "collections/Collections",
                                           "documents/Documents", "indexes/Indexes",
                                           "operations/Operations", "console/Console"}));

  // Only the four probe commands are kept, so handshakes and other driver traffic do not disturb
  // the exact comparison.
  std::vector<std::string> probe;
  for (const MongoCommand& command : server->commands()) {
    if (command.name == "ping" || command.name == "buildInfo" || command.name == "serverStatus" ||
        command.name == "aggregate")
      probe.push_back(command.database + " " + command_text(command));
  }
  // The ping goes to the connection's own database and the rest to "admin". The $limit of 101 is
  // one more than the 100 operations the view shows, and the batchSize of 50 is kBatchSize.
  EXPECT_EQ(
      probe,
      (std::vector<std::string>{
          R"(test {"ping":{"$numberInt":"1"}})",
          R"(admin {"buildInfo":{"$numberInt":"1"}})",
          R"(admin {"serverStatus":{"$numberInt":"1"}})",
          R"(admin {"aggregate":{"$numberInt":"1"},"pipeline":[{"$currentOp":{"allUsers":false,)"
          R"("idleConnections":false}},{"$match":{"active":true}},{"$limit":{"$numberInt":"101"}}],)"
          R"("cursor":{"batchSize":{"$numberInt":"50"}},"maxTimeMS":{"$numberInt":"10000"}})",
      }));
  // The handshake names the application.
  auto hellos = server->commands();
  ASSERT_FALSE(hellos.empty());
  EXPECT_NE(tavolk::testing::document_to_json(hellos.front().body.get()).find("Tavolk Varnel"),
            std::string::npos);
}

// The first open falls back to "admin" for signing in, while ping still goes to "shop": the two
// databases are independent.
TEST_F(ConnectTest, SignsInWithScramAgainstTheAuthenticationDatabase) {
  FakeMongoServer::Options options;
  options.user = FakeMongoServer::User{"ana", "s3cret", "admin"};
  start(options);
  ConnectionConfig config = config_for(server->port());
  config.username = "ana";
  config.auth_database = "";  // empty: "admin"
  config.database = "shop";
  auto opened = open(config, "s3cret");
  ASSERT_TRUE(opened.has_value()) << core_error_display(opened.error());
  auto starts = server->commands_named("saslStart");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front().database, "admin");
  EXPECT_EQ(server->commands_named("ping").front().database, "shop");

  // The user exists only in "admin", so this sign-in must fail; the database of the last saslStart
  // shows that the configured name was used and not the default.
  config.auth_database = "people";
  auto elsewhere = open(config, "s3cret");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(server->commands_named("saslStart").back().database, "people");
}

TEST_F(ConnectTest, WrongPasswordFailsTheProbeWithTheDriversText) {
  FakeMongoServer::Options options;
  options.user = FakeMongoServer::User{"ana", "s3cret", "admin"};
  start(options);
  ConnectionConfig config = config_for(server->port());
  config.username = "ana";
  auto opened = open(config, "wrong");
  ASSERT_FALSE(opened.has_value());
  // The driver signs in when it first needs a connection, so a bad password shows up as the ping's
  // failure, a Query error, not a Connection one.
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(opened.error().text().find("Authentication failed"), std::string::npos)
      << opened.error().text();
  // The password given was "wrong", and it must not appear in the text.
  EXPECT_EQ(opened.error().text().find("wrong"), std::string::npos);
}

TEST_F(ConnectTest, NoUserNameMeansNoCredentialsEvenWithAPassword) {
  start();
  for (std::optional<std::string> user :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ConnectionConfig config = config_for(server->port());
    config.username = user;
    auto opened = open(config, "ignored");
    ASSERT_TRUE(opened.has_value()) << core_error_display(opened.error());
  }
  // The server keeps its log over both opens, so this covers each of them.
  EXPECT_TRUE(server->commands_named("saslStart").empty());
}

TEST_F(ConnectTest, HostIsTrimmedAndATunnelIsDialledDirectly) {
  start();
  ConnectionConfig config = config_for(server->port());
  config.host = "  127.0.0.1 \t";
  EXPECT_TRUE(open(config).has_value());

  // Neither port 1 nor the reserved .invalid name leads to the fake server, so the open can
  // succeed only through the tunnel's address.
  config = config_for(1);
  config.host = "db.invalid";
  auto tunnelled = open(config, std::nullopt, TunnelAddress{"127.0.0.1", server->port()});
  EXPECT_TRUE(tunnelled.has_value()) << core_error_display(tunnelled.error());
}

TEST_F(ConnectTest, TlsThroughATunnelIsRefusedBeforeAnythingIsSent) {
  start();
  ConnectionConfig config = config_for(server->port());
  config.tls = TlsMode::Require;
  auto opened = open(config, std::nullopt, TunnelAddress{"127.0.0.1", server->port()});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(core_error_display(opened.error()),
            "invalid input: MongoDB TLS through SSH is not supported yet; use a direct TLS "
            "connection.");
  // The refusal must come before dialling, so not even a connection is counted.
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(ConnectTest, TlsIsSpokenWhenRequired) {
  // The fake speaks no TLS: the driver's handshake bytes never make a command it can read.
  start();
  ConnectionConfig config = config_for(server->port());
  config.tls = TlsMode::Require;
  auto opened = open(config);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Query) << opened.error().text();
  // The driver may dial more than once, so the count has only a lower bound; the empty command log
  // shows that it did not fall back to plain text.
  EXPECT_GE(server->connections_accepted(), 1u);
  EXPECT_TRUE(server->commands().empty());
}

TEST_F(ConnectTest, AnUnreadableCaFileIsTheDriversFailure) {
  start();
  ConnectionConfig config = config_for(server->port());
  config.tls = TlsMode::Require;
  config.tls_ca_file = "  /nonexistent/tavolk-ca.pem ";
  auto opened = open(config);
  ASSERT_FALSE(opened.has_value());
  // The bad file surfaces as a Query error carrying the driver's text, not as an invalid input.
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(opened.error().text().find("TLS"), std::string::npos) << opened.error().text();
  EXPECT_TRUE(server->commands().empty());
}

TEST_F(ConnectTest, ConfigurationRulesAndHostNamesComeFirst) {
  start();
  ConnectionConfig config = config_for(server->port());
  // A name of blanks only counts as missing.
  config.name = "  ";
  auto unnamed = open(config);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(core_error_display(unnamed.error()), "invalid input: name is required");

  // Characters that would change what the driver's connection string says are refused.
  for (const char* host : {"evil/?authSource=x", "a@b", "h,other", "x%2F"}) {
    // In a connection string "?" starts the options, "@" ends the credentials, "," separates hosts
    // and "%" starts an escape. The config is built anew each time so that only the host is at
    // fault.
    config = config_for(server->port());
    config.host = host;
    auto opened = open(config);
    ASSERT_FALSE(opened.has_value()) << host;
    EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
    EXPECT_EQ(
        opened.error().text(),
        "MongoDB host names may contain only letters, digits, dots, hyphens and underscores.");
  }
  // Covers all five opens above: none of them got as far as dialling.
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(ConnectTest, RefusedProbeCommandsOnlyNarrowTheSession) {
  start();
  // The handlers are set before connect() so that the probe meets them. Code 13 is MongoDB's
  // Unauthorized; ping is left alone because its failure would fail the connection.
  server->on("buildInfo",
             [](const MongoCommand&) { return MongoReply::error(13, "not authorized"); });
  server->on("serverStatus",
             [](const MongoCommand&) { return MongoReply::error(13, "not authorized"); });
  server->on("aggregate",
             [](const MongoCommand&) { return MongoReply::error(13, "not authorized"); });
  MongoSession& s = connect();
  EXPECT_EQ(s.server().version, "unknown");
  EXPECT_FALSE(s.server_status_allowed());
  EXPECT_FALSE(s.current_op_allowed());
  for (const auto& view : s.views()) EXPECT_NE(view.id, "operations");
  auto operations = s.load_view("operations", json::Value());
  ASSERT_FALSE(operations.has_value());
  EXPECT_EQ(core_error_display(operations.error()), "unknown view: operations");

  // No sample and no command for it.
  const std::size_t before = server->commands_named("serverStatus").size();
  EXPECT_FALSE(s.load_series().has_value());
  // Compared with the count taken after connect, because the probe already sent one serverStatus.
  EXPECT_EQ(server->commands_named("serverStatus").size(), before);
}

TEST_F(ConnectTest, AtMostFourCommandsOfASessionReachTheServerAtOnce) {
  start();
  MongoLimits limits = test_limits();
  limits.view = std::chrono::milliseconds(1000);
  limits.driver_timeout = std::chrono::milliseconds(500);  // a short wind-down once it ends
  MongoSession& s = connect(limits);
  // Set after connecting. dbStats is the first command of an overview, so each overview that gets
  // a connection stops there and keeps it busy.
  server->on("dbStats", [](const MongoCommand&) { return MongoReply::never(); });
  std::vector<std::future<Result<json::Value>>> views;
  for (int i = 0; i < 6; ++i)
    views.push_back(
        std::async(std::launch::async, [&] { return s.load_view("overview", json::Value()); }));
  // Waiting for four first proves the views run side by side; the check after they end proves no
  // fifth got through.
  ASSERT_TRUE(
      tavolk::testing::eventually([&] { return server->commands_named("dbStats").size() >= 4; }));
  for (auto& view : views) EXPECT_FALSE(view.get().has_value());
  // Four pooled connections hold unanswered commands; the other two wait for one of them.
  EXPECT_EQ(server->commands_named("dbStats").size(), 4u);
}

TEST_F(ConnectTest, AServerThatNeverAnswersFailsAtTheConnectLimit) {
  FakeMongoServer::Options options;
  options.silent = true;
  start(options);
  MongoLimits limits = test_limits();
  limits.connect = std::chrono::milliseconds(300);
  auto opened = open(config_for(server->port()), std::nullopt, std::nullopt, limits);
  ASSERT_FALSE(opened.has_value());
  // A connect limit that runs out is a Connection error, unlike the failures the driver reports
  // itself.
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::Connection);
  // The text is fixed and names 10 seconds even under the 300 ms limit set here.
  EXPECT_EQ(opened.error().text(), "MongoDB did not answer within 10 seconds");
}

}  // namespace
}  // namespace tavolk::mongodb::testing
