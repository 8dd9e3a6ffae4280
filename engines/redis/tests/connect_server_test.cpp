// The connector, the shared connection and the series against the test services' Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "info.hpp"
#include "redis_test_support.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/redis/redis.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::redis {
namespace {

using testing::RedisServer;

// A failed command gives an empty string, which callers see as a list without clients.
std::string client_list(RespConnection& admin) {
  auto reply = admin.command({"CLIENT", "LIST"});
  return reply ? reply->text : "";
}

// The "id=N" that starts a CLIENT LIST line.
std::string client_id(const std::string& line) {
  // For "id=12 addr=..." this gives "id=12". A line without a space comes back whole.
  return line.substr(0, line.find(' '));
}

TEST(RedisConnectServerTest, FindsTheFlavourNamesTheConnectionAndSelectsTheDatabase) {
  TAVOLK_REQUIRE_REDIS(server);
  // Has to be collected before connect(), or the session's own connection would count as an old
  // one.
  std::set<std::string> before;
  std::istringstream earlier(client_list(*server.admin()));
  for (std::string line; std::getline(earlier, line);) before.insert(client_id(line));
  // The database is given as " 3 ", with blanks; the checks on db=3 and on the keys view show that
  // it is read as the number 3.
  RedisConnector connector;
  auto session =
      connector.connect(server.config(std::nullopt, " 3 "), server.password, std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_EQ((*session)->server().engine, EngineKind::Redis);
  EXPECT_EQ((*session)->server().flavor, "Redis");
  EXPECT_EQ((*session)->server().version.substr(0, 4), "7.0.");
  std::vector<std::string> ids;
  for (const auto& view : (*session)->views()) ids.push_back(view.id);
  // The whole list is compared, so adding a view or changing the order fails here.
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "memory", "clients", "slowlog", "keys",
                                           "console"}));

  // Other tests' sessions share the server and its client name: the session's connection is
  // one that was not there before it connected, and the one in database 3.
  bool in_database_3 = false;
  std::istringstream lines(client_list(*server.admin()));
  for (std::string line; std::getline(lines, line);) {
    // The blanks on both sides make the match exact: " db=3 " does not match db=30, nor "
    // name=Tavolk " a longer name.
    if (line.find(" name=Tavolk ") == std::string::npos || before.contains(client_id(line)))
      continue;
    in_database_3 = in_database_3 || line.find(" db=3 ") != std::string::npos;
  }
  EXPECT_TRUE(in_database_3) << client_list(*server.admin());
  auto keys = (*session)->load_view("keys", nullptr);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->find("db")->as_number().as_signed(), 3);
}

TEST(RedisConnectServerTest, SignsInAsTheUserAlsoWithoutPassword) {
  TAVOLK_REQUIRE_REDIS(server);
  RedisConnector connector;
  auto session =
      connector.connect(server.config(std::string("tavolk_nopass")), std::nullopt, std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // Asks the server who is signed in, so a session that skipped AUTH for want of a password would
  // be noticed.
  auto output = (*session)->run_console("ACL WHOAMI");
  ASSERT_TRUE(output);
  // The console answers in JSON, with the command's reply inside the first entry of results. reply
  // refers into output, which has to outlive it.
  const auto& reply = *output->find("results")->as_array()[0].find("reply");
  EXPECT_EQ(reply.find("value")->as_string(), "tavolk_nopass");

  auto wrong = connector.connect(server.config(), std::string("not the password"), std::nullopt);
  ASSERT_FALSE(wrong);
  // A wrong password is a Connection error, unlike the missing right in the next test, which is a
  // Query error.
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(wrong.error().text().find("WRONGPASS"), std::string::npos);
}

TEST(RedisConnectServerTest, UsersWithoutSomeRights) {
  TAVOLK_REQUIRE_REDIS(server);
  RedisConnector connector;
  // This user can sign in, but a command that connect() cannot do without is refused, so no
  // session opens at all. The two users below get a session and lose only part of it.
  auto noinfo = connector.connect(server.config(std::string("tavolk_noinfo")),
                                  server.limited_password, std::nullopt);
  ASSERT_FALSE(noinfo);
  EXPECT_EQ(noinfo.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(noinfo.error().text().find("NOPERM"), std::string::npos) << noinfo.error().text();

  // Without CLIENT the name is not set, but the session opens; the clients view fails.
  auto noclient = connector.connect(server.config(std::string("tavolk_noclient")),
                                    server.limited_password, std::nullopt);
  ASSERT_TRUE(noclient) << core_error_display(noclient.error());
  auto clients = (*noclient)->load_view("clients", nullptr);
  ASSERT_FALSE(clients);
  EXPECT_NE(clients.error().text().find("NOPERM"), std::string::npos);

  // Without CONFIG the slow log's settings are null, the view still answers.
  auto noconfig = connector.connect(server.config(std::string("tavolk_noconfig")),
                                    server.limited_password, std::nullopt);
  ASSERT_TRUE(noconfig);
  auto slowlog = (*noconfig)->load_view("slowlog", nullptr);
  ASSERT_TRUE(slowlog) << core_error_display(slowlog.error());
  EXPECT_TRUE(slowlog->find("threshold_us")->is_null());
  EXPECT_TRUE(slowlog->find("max_length")->is_null());
  // The length is still a number, so the refused settings do not take the rest of the view with
  // them.
  EXPECT_TRUE(slowlog->find("length")->is_number());
}

TEST(RedisConnectServerTest, TlsChecksTheConfiguredHost) {
  TAVOLK_REQUIRE_REDIS(server);
  RedisOptions options;
  // The CA file belongs to the connector's options, not to the connection's config. That lets the
  // last part of this test use the same config with other trust.
  options.ca_file = server.ca_file;
  RedisConnector connector(options);
  ConnectionConfig config = server.config();
  // The certificate is checked against the configured host, so this has to be a name the
  // certificate carries.
  config.host = "localhost";
  config.port = server.tls_port;
  config.tls = TlsMode::Require;
  auto session = connector.connect(config, server.password, std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // Loading a view shows that requests work over the encrypted connection, not just that the
  // handshake ends.
  auto overview = (*session)->load_view("overview", nullptr);
  ASSERT_TRUE(overview) << core_error_display(overview.error());

  // The same server under a name its certificate does not carry.
  RespSettings settings = server.settings();
  settings.port = server.tls_port;
  settings.tls = true;
  // Only the name to check against changes; the address dialled and the CA stay right, so the name
  // alone can cause the refusal. This goes through RespConnection because the connector takes that
  // name from config.host, the host it also dials.
  settings.tls_server_name = "otherhost.invalid";
  settings.ca_file = server.ca_file;
  auto refused = RespConnection::open(settings, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;

  // Without the test CA the system store does not trust it either.
  RedisConnector system_trust;
  // The config is the one that connected above; only the connector's CA option is missing.
  auto untrusted = system_trust.connect(config, server.password, std::nullopt);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), CoreError::Kind::Connection);
}

TEST(RedisConnectServerTest, RefusesBeforeAnyNetworkActivity) {
  RedisConnector connector;
  ConnectionConfig config;
  config.engine = EngineKind::Redis;
  // An address from a block reserved for documentation, where no server is expected. An attempt to
  // reach it would end in a connection error instead of the texts below, so this test needs no
  // Redis.
  config.host = "192.0.2.1";
  config.port = 1;
  config.tls = TlsMode::Require;
  // The config breaks two rules at once in the first call. The tunnel error is the one expected
  // there, which fixes the order of the checks.
  config.database = "x1";
  auto tunnelled = connector.connect(config, std::nullopt, TunnelAddress{"127.0.0.1", 1});
  ASSERT_FALSE(tunnelled);
  EXPECT_EQ(
      core_error_display(tunnelled.error()),
      "invalid input: TLS through an SSH tunnel is not supported for Redis yet. Turn off TLS for "
      "this connection; the SSH tunnel already encrypts the traffic up to the SSH server.");
  config.tls = TlsMode::Disable;
  // With TLS off and no tunnel, the bad database is the only thing left to refuse.
  auto database = connector.connect(config, std::nullopt, std::nullopt);
  ASSERT_FALSE(database);
  EXPECT_EQ(core_error_display(database.error()),
            "invalid input: database must be a number, got x1");
}

TEST(RedisConnectServerTest, ConcurrentRequestsOnTheSharedConnectionGetTheirOwnReplies) {
  TAVOLK_REQUIRE_REDIS(server);
  RespSettings tls = server.settings();
  tls.port = server.tls_port;
  tls.tls = true;
  tls.tls_server_name = "localhost";
  tls.ca_file = server.ca_file;
  auto plain = server.admin();
  auto secured = RespConnection::open(tls, {});
  ASSERT_TRUE(secured) << secured.error().text;
  // The same load runs once in the clear and once over TLS. The threads use connection and wrong
  // by reference, so they are joined before the round ends.
  for (auto connection : {plain, *secured}) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          std::string word = "w" + std::to_string(t) + ":" + std::to_string(i);
          // Every third request expects two replies and the others one, so that slots of different
          // sizes mix on the connection. Only the first reply is compared, but a miscount would
          // shift the replies after it, and those would show a foreign word or one ending in "!".
          auto reply = i % 3 == 0 ? connection->pipeline({{"ECHO", word}, {"ECHO", word + "!"}})
                                  : connection->pipeline({{"ECHO", word}});
          if (!reply || (*reply)[0].text != word) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(RedisConnectServerTest, ATimedOutBlpopLeavesLaterRepliesInStep) {
  TAVOLK_REQUIRE_REDIS(server);
  auto opened = RespConnection::open(
      server.settings(), {std::chrono::milliseconds(10000), std::chrono::milliseconds(800)});
  ASSERT_TRUE(opened);
  auto& connection = **opened;
  // The server blocks for 1 second, but the reply limit is 800 ms. The client therefore gives up
  // about 200 ms before the server sends its empty answer, which then arrives with nobody waiting
  // for it.
  auto blocked = connection.command({"BLPOP", "tavolk:test:never", "1"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, RespError::Kind::Timeout);
  int answered = 0, wrong = 0;
  EXPECT_TRUE(tavolk::testing::eventually([&] {
    std::string word = "after-" + std::to_string(answered + wrong);
    auto reply = connection.command({"ECHO", word});
    // Adds to one of the two counters, depending on the text. A request that fails changes neither
    // and is simply tried again.
    if (reply) (reply->text == word ? answered : wrong) += 1;
    return answered >= 3;
  }));
  // Checked separately, since three right answers end the loop even if a wrong one came in
  // between.
  EXPECT_EQ(wrong, 0);
}

TEST(RedisConnectServerTest, SeriesHasTheFifteenMetrics) {
  TAVOLK_REQUIRE_REDIS(server);
  RedisConnector connector;
  auto session = connector.connect(server.config(), server.password, std::nullopt);
  ASSERT_TRUE(session);
  auto sample = (*session)->load_series();
  ASSERT_TRUE(sample);
  std::vector<std::string> gauges, counters;
  for (const auto& [key, value] : sample->gauges) gauges.push_back(key);
  for (const auto& [key, value] : sample->counters) counters.push_back(key);
  // Seven gauges, compared by name and order, and eight counters, compared by number only, make up
  // the fifteen.
  EXPECT_EQ(gauges, (std::vector<std::string>{"memory.used", "memory.max", "memory.rss",
                                              "memory.fragmentation", "clients.connected",
                                              "clients.blocked", "keys"}));
  EXPECT_EQ(counters.size(), 8u);
}

}  // namespace
}  // namespace tavolk::redis
