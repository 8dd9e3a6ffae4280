// What a session keeps after replies larger than it shows: a connection that read a large
// batch does not go back to the pool, so its read buffer goes with it.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "mongo_test_support.hpp"
#include "rows.hpp"
#include "tavolk/core/heap.hpp"

namespace tavolk::mongodb::testing {
namespace {

using MemoryTest = MongoTest;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// {"_id": "xxx…"} of `bytes` bytes of text.
Document sized(std::size_t bytes) {
  bson_t* document = bson_new();
  const std::string text(bytes, 'x');
  bson_append_utf8(document, "_id", 3, text.data(), static_cast<int>(text.size()));
  return Document(document);
}

// One console run and four Documents views at once, each answered with a 40 MB first batch:
// each fails with the cap's message, every connection that read one is closed, and the
// process is back near where it started; the session goes on with new connections.
TEST_F(MemoryTest, FortyMegabyteBatchesAreRefusedAndTheirMemoryGoesBack) {
  start();
  std::vector<Document> big;
  for (int i = 0; i < 40; ++i) big.push_back(sized(1 << 20));
  server->add_collection("test", "big", std::move(big));
  server->add_collection("test", "small", numbered(3));
  MongoSession& s = connect();
  ASSERT_TRUE(s.run_console(R"({"find":"small"})").has_value());
  give_back_free_heap();
  const long before = resident_kib();

  std::vector<std::string> failures(5);
  std::vector<std::thread> runs;
  runs.emplace_back([&] {
    auto out = s.run_console(R"({"find":"big"})");
    failures[0] = out ? "answered" : out.error().text();
  });
  for (int i = 1; i < 5; ++i)
    runs.emplace_back([&, i] {
      auto out = s.load_view("documents", *json::parse(R"({"collection":"big"})"));
      failures[i] = out ? "answered" : out.error().text();
    });
  for (std::thread& run : runs) run.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, std::string(kResultCapMessage));

  ASSERT_TRUE(tavolk::testing::eventually([] { return running_jobs() == 0; }));
  EXPECT_GE(s.database().client->retired_pools(), 1u);
  // Only the server monitor's connection and at most the idle ones of the fresh pool remain.
  EXPECT_TRUE(tavolk::testing::eventually([&] { return server->connections_open() <= 2; }))
      << server->connections_open();
  give_back_free_heap();
  EXPECT_LT(resident_kib() - before, 16 * 1024);

  const std::size_t accepted = server->connections_accepted();
  auto again = s.run_console(R"({"find":"small"})");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->find("documents")->as_array().size(), 3u);
  EXPECT_GT(server->connections_accepted(), accepted);
}

// Small replies keep their connection in the pool.
TEST_F(MemoryTest, SmallRepliesKeepTheirConnection) {
  start();
  server->add_collection("test", "small", numbered(3));
  MongoSession& s = connect();
  ASSERT_TRUE(s.run_console(R"({"find":"small"})").has_value());
  const std::size_t accepted = server->connections_accepted();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.run_console(R"({"find":"small"})").has_value());
  EXPECT_EQ(server->connections_accepted(), accepted);
  EXPECT_EQ(s.database().client->retired_pools(), 0u);
}

}  // namespace
}  // namespace tavolk::mongodb::testing
