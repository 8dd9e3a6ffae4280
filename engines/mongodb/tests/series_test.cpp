// The metric sample from serverStatus.
#include "mongo_test_support.hpp"

namespace tavolk::mongodb::testing {
namespace {

using SeriesTest = MongoTest;

// Checks how a serverStatus reply becomes gauges and counters, first from parsed JSON alone, then
// through load_series against the fake server, with a refusal and a silent server as the failures.
// A sample is flattened into one string, gauges before counters, with a space after each entry, so
// a missing, extra or misplaced metric shows up as a difference in text.
std::string sample_text(const SeriesSample& sample) {
  std::string out;
  for (const auto& [key, value] : sample.gauges)
    out += "g " + key + "=" + canonical_double_text(value) + " ";
  for (const auto& [key, value] : sample.counters)
    out += "c " + key + "=" + canonical_double_text(value) + " ";
  return out;
}

TEST(SeriesFromServerStatus, KeysConversionsAndGaps) {
  // Resident memory is given in MiB, so 512 becomes 512 * 1048576 = 536870912 bytes, and
  // operations is the sum 1+2+3+4+5+6 = 21. In the second case the string is skipped and
  // 10000000000 + 2.5 remains. In the last, a bare number for connections yields no gauge, while
  // operations is still reported as 0.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"connections": {"current": 5}, "mem": {"resident": 512},
           "opcounters": {"insert": 1, "query": 2, "update": 3, "delete": 4, "getmore": 5, "command": 6},
           "network": {"bytesIn": 1000, "bytesOut": 2000}})",
       "g connections=5.0 g memory.resident=536870912.0 c operations=21.0 "
       "c network.received=1000.0 c network.sent=2000.0 "},
      {R"({"opcounters": {"insert": {"$numberLong": "10000000000"}, "query": "x", "command": 2.5}})",
       "c operations=10000000002.5 "},
      {R"({"connections": 3})", "c operations=0.0 "},
  };
  for (const auto& [reply, expected] : cases) {
    Document document = document_from_json(reply);
    EXPECT_EQ(sample_text(series_from_server_status(document.get())), expected) << reply;
  }
}

TEST_F(SeriesTest, SamplesServerStatusOnAdmin) {
  start();
  MongoSession& s = connect();
  auto sample = s.load_series();
  ASSERT_TRUE(sample.has_value()) << core_error_display(sample.error());
  EXPECT_EQ(sample_text(*sample),
            "g connections=5.0 g memory.resident=536870912.0 c operations=21.0 "
            "c network.received=1000.0 c network.sent=2000.0 ");
  const MongoCommand last = server->commands_named("serverStatus").back();
  EXPECT_EQ(last.database, "admin");
  EXPECT_EQ(command_text(last), R"({"serverStatus":{"$numberInt":"1"}})");
}

TEST_F(SeriesTest, FailuresAndTheTimeLimit) {
  start();
  MongoLimits limits = test_limits();
  // A short limit keeps the wait for the silent server below brief.
  limits.sample = std::chrono::milliseconds(300);
  MongoSession& s = connect(limits);
  server->on("serverStatus",
             [](const MongoCommand&) { return MongoReply::error(13, "not authorized"); });
  auto refused = s.load_series();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(core_error_display(refused.error()), "not authorized");
  // Takes the place of the refusal set above, so the same session now meets a command that is
  // never answered.
  server->on("serverStatus", [](const MongoCommand&) { return MongoReply::never(); });
  auto silent = s.load_series();
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(core_error_display(silent.error()), "MongoDB metrics timed out");
}

}  // namespace
}  // namespace tavolk::mongodb::testing
