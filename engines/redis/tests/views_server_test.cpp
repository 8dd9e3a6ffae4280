// The views against the test services' Redis, seeded by the tests (DEBUG POPULATE and a key
// whose name is not UTF-8).
#include <gtest/gtest.h>

#include "client.hpp"
#include "redis_test_support.hpp"
#include "tavolk/redis/redis.hpp"

namespace tavolk::redis {
namespace {

using testing::RedisServer;

// SetUp and TearDown both run FLUSHDB on this database, so nothing worth keeping may live in it.
constexpr std::int64_t kDatabase = 5;
// The byte 0xFF cannot occur in UTF-8 and 0x41 is an ASCII A, so the views have to show this key
// as U+FFFD followed by A.
const std::string kOddKey("\xFF\x41", 2);

// Gives each test a freshly seeded database and two ways in: admin_ sends raw commands for setup,
// while open() yields the session under test.
class RedisViewsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RedisServer::from_environment();
    if (!server_) {
      // With the services directory set, a Redis server is expected, so missing settings fail the
      // test; without it the test is skipped. Both macros return from SetUp before server_ is
      // dereferenced.
      if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
        FAIL() << "TAVOLK_REDIS_* not set";
      GTEST_SKIP() << "TAVOLK_REDIS_* not set: no Redis test server";
    }
    admin_ = server_->admin(kDatabase);
    ASSERT_TRUE(admin_);
    ASSERT_TRUE(admin_->command({"FLUSHDB"}));
    // Creates pop:0 to pop:2999. With the three keys set below, the database holds the 3003 keys
    // the tests count on.
    ASSERT_TRUE(admin_->command({"DEBUG", "POPULATE", "3000", "pop", "32"}));
    // The order matters for user:1: PEXPIRE does nothing to a missing key, so HSET has to run
    // first. Its ten minutes make it the one key with a lifetime.
    ASSERT_TRUE(admin_->pipeline({{"SET", kOddKey, "odd"},
                                  {"HSET", "user:1", "name", "ada"},
                                  {"RPUSH", "queue/jobs", "a", "b"},
                                  {"PEXPIRE", "user:1", "600000"}}));
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, so admin_ may still be null
    // here.
    if (admin_) (void)admin_->command({"FLUSHDB"});
  }

  // Without a user the session logs in with the server's main password; a named user gets the
  // limited one. On failure it records a non-fatal failure and returns null, so callers must
  // assert the pointer before using it.
  std::unique_ptr<EngineSession> open(std::optional<std::string> user = std::nullopt) {
    RedisConnector connector;
    auto password = user ? server_->limited_password : server_->password;
    auto session =
        connector.connect(server_->config(user, std::to_string(kDatabase)), password, std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  std::optional<RedisServer> server_;
  std::shared_ptr<RespConnection> admin_;
};

TEST_F(RedisViewsServerTest, OverviewReadsInfoAndTheSlowLog) {
  auto session = open();
  ASSERT_TRUE(session);
  auto overview = session->load_view("overview", nullptr);
  ASSERT_TRUE(overview) << core_error_display(overview.error());
  EXPECT_EQ(overview->find("flavor")->as_string(), "Redis");
  EXPECT_EQ(overview->find("max_memory_bytes")->as_number().as_signed(), 0);
  EXPECT_TRUE(overview->find("aof_enabled")->is_bool());
  bool found_db = false;
  for (const auto& row : overview->find("keyspace")->as_array())
    if (row.find("db")->as_number().as_signed() == kDatabase) {
      found_db = true;
      // 3000 populated keys plus the odd key, user:1 and queue/jobs.
      EXPECT_EQ(row.find("keys")->as_number().as_signed(), 3003);
      EXPECT_EQ(row.find("expires")->as_number().as_signed(), 1);
    }
  EXPECT_TRUE(found_db);
  bool no_limit = false;
  for (const auto& insight : overview->find("insights")->as_array())
    if (insight.find("rule")->as_string() == "redis.no_memory_limit") no_limit = true;
  EXPECT_TRUE(no_limit);
  // View ids are matched by exact case, and the error repeats the id as it was sent.
  auto unknown = session->load_view("Overview", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core_error_display(unknown.error()), "unknown view: Overview");
  EXPECT_FALSE(session->load_view("vectors", nullptr));
}

TEST_F(RedisViewsServerTest, KeysPageWithTypesLifetimesAndSizes) {
  auto session = open();
  ASSERT_TRUE(session);
  json::Object params;
  // Among the seeded names only the odd key ends in a capital A. It must be in this first answer,
  // although a count of 1000 is below the 3003 keys.
  params.set("pattern", "*A");
  params.set("count", 1000);
  auto keys = session->load_view("keys", params);
  ASSERT_TRUE(keys) << core_error_display(keys.error());
  EXPECT_EQ(keys->find("pattern")->as_string(), "*A");
  EXPECT_FALSE(keys->find("truncated")->as_bool());
  const json::Value* odd = nullptr;
  // The expected literal is split because a hex escape takes in as many hex digits as follow:
  // written together, the A would become part of the last escape.
  for (const auto& row : keys->find("keys")->as_array())
    if (row.find("key")->as_string() ==
        "\xEF\xBF\xBD"
        "A")
      odd = &row;
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->find("type")->as_string(), "string");
  EXPECT_EQ(odd->find("ttl_ms")->as_number().as_signed(), -1);
  EXPECT_TRUE(odd->find("bytes")->is_number());

  // Paging to the end answers cursor "0"; every key is seen.
  json::Object page;
  page.set("count", 1000);
  std::size_t seen = 0;
  // Cursor "0" both starts a scan and marks its end, so the loop has to test it after a load, not
  // before.
  std::string cursor = "0";
  do {
    page.set("cursor", cursor);
    auto next = session->load_view("keys", page);
    ASSERT_TRUE(next);
    seen += next->find("keys")->as_array().size();
    cursor = next->find("cursor")->as_string();
  } while (cursor != "0");
  // SCAN may return a key more than once, so the total can exceed 3003 but must not fall below it.
  EXPECT_GE(seen, 3003u);

  json::Object bad;
  bad.set("cursor", "-1");
  auto refused = session->load_view("keys", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()), "invalid input: cursor must be a number");

  // Without MEMORY USAGE the page still answers, sizes null.
  auto limited = open(std::string("tavolk_nomemory"));
  ASSERT_TRUE(limited);
  auto without = limited->load_view("keys", params);
  ASSERT_TRUE(without) << core_error_display(without.error());
  for (const auto& row : without->find("keys")->as_array())
    EXPECT_TRUE(row.find("bytes")->is_null());
}

TEST_F(RedisViewsServerTest, MemorySamplesAndScales) {
  auto session = open();
  ASSERT_TRUE(session);
  json::Object params;
  // A sample far smaller than the 3003 keys forces the view to estimate; the cut has to fall at
  // exactly 100 keys.
  params.set("sample", 100);
  auto memory = session->load_view("memory", params);
  ASSERT_TRUE(memory) << core_error_display(memory.error());
  EXPECT_EQ(memory->find("keys")->as_number().as_signed(), 3003);
  EXPECT_FALSE(memory->find("breakdown")->as_array().empty());
  const auto& sample = *memory->find("sample");
  std::uint64_t scanned = sample.find("scanned")->as_number().as_unsigned();
  EXPECT_EQ(scanned, 100u);
  EXPECT_FALSE(sample.find("complete")->as_bool());
  EXPECT_FALSE(sample.find("truncated")->as_bool());
  EXPECT_LE(sample.find("largest")->as_array().size(), 25u);
  for (const auto& pattern : sample.find("patterns")->as_array()) {
    auto bytes = pattern.find("bytes")->as_number().as_signed();
    auto estimate = pattern.find("estimated_bytes")->as_number().as_signed();
    // The estimate scales the sampled bytes by keys over scanned and drops the fraction: 1234
    // bytes give 1234 * 3003 / 100 = 37057.02, so 37057.
    EXPECT_EQ(estimate, static_cast<std::int64_t>(static_cast<double>(bytes) * 3003.0 / 100.0));
  }

  // Without MEMORY USAGE every batch falls back to ECHO: counts stay, sizes are 0.
  auto limited = open(std::string("tavolk_nomemory"));
  ASSERT_TRUE(limited);
  auto echoed = limited->load_view("memory", nullptr);
  ASSERT_TRUE(echoed) << core_error_display(echoed.error());
  const auto& fallback = *echoed->find("sample");
  // No sample size was given, so the default of 2000 applies.
  EXPECT_EQ(fallback.find("scanned")->as_number().as_unsigned(), 2000u);
  for (const auto& pattern : fallback.find("patterns")->as_array())
    EXPECT_EQ(pattern.find("bytes")->as_number().as_signed(), 0);
}

TEST_F(RedisViewsServerTest, ClientsMarkTheOwnConnectionLast) {
  auto session = open();
  ASSERT_TRUE(session);
  auto clients = session->load_view("clients", nullptr);
  ASSERT_TRUE(clients) << core_error_display(clients.error());
  const auto& rows = clients->find("clients")->as_array();
  // At least two clients are connected: admin_ and the session itself.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_TRUE(rows.back().find("is_self")->as_bool());
  EXPECT_EQ(rows.back().find("name")->as_string(), "Tavolk");
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    EXPECT_FALSE(rows[i].find("is_self")->as_bool());
  EXPECT_TRUE(clients->find("max_clients")->is_number());
  EXPECT_FALSE(clients->find("truncated")->as_bool());
}

TEST_F(RedisViewsServerTest, SlowLogWithThresholdZero) {
  // The old threshold is kept to be put back later. CONFIG GET answers name and value in turn,
  // hence items[1] below.
  auto original = admin_->command({"CONFIG", "GET", "slowlog-log-slower-than"});
  ASSERT_TRUE(original);
  // A threshold of 0 logs each command whatever its duration, so the three commands sent below are
  // sure to be in the log after the reset.
  ASSERT_TRUE(admin_->command({"CONFIG", "SET", "slowlog-log-slower-than", "0"}));
  ASSERT_TRUE(admin_->command({"SLOWLOG", "RESET"}));
  ASSERT_TRUE(
      admin_->pipeline({{"GET", "pop:1"}, {"GET", "pop:2"}, {"LRANGE", "queue/jobs", "0", "-1"}}));
  auto session = open();
  ASSERT_TRUE(session);
  // Both views are loaded before the threshold is restored and checked only afterwards, so a
  // failing view does not leave the server logging everything.
  auto slowlog = session->load_view("slowlog", nullptr);
  auto overview = session->load_view("overview", nullptr);
  ASSERT_TRUE(
      admin_->command({"CONFIG", "SET", "slowlog-log-slower-than", original->items[1].text}));
  ASSERT_TRUE(slowlog) << core_error_display(slowlog.error());
  EXPECT_EQ(slowlog->find("threshold_us")->as_number().as_signed(), 0);
  EXPECT_TRUE(slowlog->find("max_length")->is_number());
  bool get_group = false;
  for (const auto& group : slowlog->find("commands")->as_array())
    if (group.find("command")->as_string() == "GET") {
      get_group = true;
      EXPECT_GE(group.find("count")->as_number().as_signed(), 2);
    }
  EXPECT_TRUE(get_group);
  // The log was reset moments ago, so an older entry would mean a wrong age calculation.
  for (const auto& entry : slowlog->find("entries")->as_array())
    EXPECT_LE(entry.find("age_seconds")->as_number().as_signed(), 60);
  ASSERT_TRUE(overview);
  EXPECT_GT(overview->find("recent_slow_commands")->as_number().as_signed(), 0);
  EXPECT_TRUE(overview->find("slowest_recent")->is_array());
}

}  // namespace
}  // namespace tavolk::redis
