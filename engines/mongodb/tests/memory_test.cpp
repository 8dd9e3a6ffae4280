// What a session keeps after replies larger than it shows: a reply beyond what any server
// sends is refused at its length, and a connection that read a large batch does not go back
// to the pool, so its read buffer goes with it.
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "mongo_test_support.hpp"
#include "reply_bound.hpp"
#include "rows.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/request_budget.hpp"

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

// Five requests at once (one console run, four Documents views) and what each ended with.
std::vector<std::string> five_at_once(MongoSession& s, const std::string& collection) {
  std::vector<std::string> failures(5);
  std::vector<std::thread> runs;
  runs.emplace_back([&] {
    auto out = s.run_console(R"({"find":")" + collection + R"("})");
    failures[0] = out ? "answered" : out.error().text();
  });
  for (int i = 1; i < 5; ++i)
    runs.emplace_back([&, i] {
      auto out =
          s.load_view("documents", *json::parse(R"({"collection":")" + collection + R"("})"));
      failures[i] = out ? "answered" : out.error().text();
    });
  for (std::thread& run : runs) run.join();
  return failures;
}

// A 40 MB first batch, under the 48 MB the server declared, is more than any server sends: the
// stream refuses it at its length, before the driver holds any of it, and the request fails
// with the cap's message. Nothing large was read, so no pool is retired; the refused
// connections are closed and the session goes on with new ones.
TEST_F(MemoryTest, FortyMegabyteBatchesAreRefusedAtTheirLength) {
  start();
  std::vector<Document> big;
  for (int i = 0; i < 40; ++i) big.push_back(sized(1 << 20));
  server->add_collection("test", "big", std::move(big));
  server->add_collection("test", "small", numbered(3));
  MongoSession& s = connect();
  ASSERT_TRUE(s.run_console(R"({"find":"small"})").has_value());
  give_back_free_heap();
  const long before = resident_kib();

  for (const std::string& failure : five_at_once(s, "big"))
    EXPECT_EQ(failure, std::string(kResultCapMessage));

  ASSERT_TRUE(tavolk::testing::eventually([] { return running_jobs() == 0; }));
  EXPECT_EQ(s.database().client->retired_pools(), 0u);
  // Every connection took a refused reply and is closed (and with it the fake's unsent
  // message): only the server monitor's connection remains.
  EXPECT_TRUE(tavolk::testing::eventually([&] { return server->connections_open() <= 1; }))
      << server->connections_open();
  give_back_free_heap();
  EXPECT_LT(resident_kib() - before, 16 * 1024);

  const std::size_t accepted = server->connections_accepted();
  auto again = s.run_console(R"({"find":"small"})");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->find("documents")->as_array().size(), 3u);
  EXPECT_GT(server->connections_accepted(), accepted);
}

// A batch just under the largest reply a server sends is read whole and refused by the cap as
// its documents are converted; every connection that read one is closed with its pool. (What
// such batches cost at their peak, under the program's heap rules, is the bench's to measure.)
TEST_F(MemoryTest, BatchesUpToTheLargestReplyAreReadAndTheirConnectionsClosed) {
  start();
  std::vector<Document> big;
  for (int i = 0; i < 16; ++i) big.push_back(sized((1 << 20) - 64));
  server->add_collection("test", "big", std::move(big));
  server->add_collection("test", "small", numbered(3));
  MongoSession& s = connect();
  ASSERT_TRUE(s.run_console(R"({"find":"small"})").has_value());

  for (const std::string& failure : five_at_once(s, "big"))
    EXPECT_EQ(failure, std::string(kResultCapMessage));

  ASSERT_TRUE(tavolk::testing::eventually([] { return running_jobs() == 0; }));
  EXPECT_GE(s.database().client->retired_pools(), 1u);
  EXPECT_TRUE(tavolk::testing::eventually([&] { return server->connections_open() <= 2; }))
      << server->connections_open();
  auto again = s.run_console(R"({"find":"small"})");
  ASSERT_TRUE(again.has_value()) << again.error().text();
}

// A server that declares a 2 GB message limit gets no further: a 60 MB batch (beyond the
// driver's own default of 48 MB) and a 20 MB count reply are refused at their length, each
// with its message, and the session goes on.
TEST_F(MemoryTest, DeclaredMessageLimitsDoNotRaiseTheBound) {
  start({.max_message_bytes = 2147483647});
  std::vector<Document> big;
  for (int i = 0; i < 60; ++i) big.push_back(sized(1 << 20));
  server->add_collection("test", "big", std::move(big));
  server->add_collection("test", "small", numbered(3));
  Document huge_count = sized(20 << 20);
  server->on("count", [huge_count](const MongoCommand&) -> std::optional<MongoReply> {
    return MongoReply::ok(huge_count);
  });
  MongoSession& s = connect();

  auto find = s.run_console(R"({"find":"big"})");
  ASSERT_FALSE(find.has_value());
  EXPECT_EQ(find.error().text(), std::string(kResultCapMessage));
  auto count = s.run_console(R"({"count":"big"})");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().text(), std::string(kReplyTooLargeMessage));
  auto again = s.run_console(R"({"find":"small"})");
  ASSERT_TRUE(again.has_value()) << again.error().text();
}

// A hello too large for the bound fails every connection, the monitor's first, and the
// connect tells why; nothing of it was read.
TEST_F(MemoryTest, AHelloBeyondTheBoundFailsTheConnect) {
  start({.hello_padding_bytes = 20 << 20});
  MongoLimits limits = test_limits();
  limits.driver_timeout = std::chrono::milliseconds(300);
  auto opened = open(config_for(server->port()), std::nullopt, std::nullopt, limits);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), std::string(kReplyTooLargeMessage));
}

// The replies of the commands named by `names[*which]` go out compressed, declaring a size of
// 1 GiB: what libmongoc 1.23 would allocate to inflate them, had it been handed one.
FakeMongoServer::Options compressing(std::shared_ptr<std::atomic<std::size_t>> which,
                                     std::vector<std::string> names) {
  FakeMongoServer::Options options;
  options.compress = [which, names](const MongoCommand& command) -> std::optional<std::int32_t> {
    if (command.name == names[which->load()]) return 1 << 30;
    return std::nullopt;
  };
  return options;
}

// A compressed reply, which the engine never asks for, is refused at its opcode before the
// driver inflates it, whichever request it answers; the session goes on with new connections.
TEST_F(MemoryTest, CompressedRepliesAreRefusedBeforeTheDriverSeesThem) {
  struct Case {
    const char* name;
    std::string command;                            // whose replies are compressed
    std::function<std::string(MongoSession&)> run;  // how the request ended
  };
  auto ended = [](const Result<json::Value>& out) {
    return out ? std::string("answered") : out.error().text();
  };
  const Case cases[] = {
      {"console find", "find",
       [&](MongoSession& s) { return ended(s.run_console(R"({"find":"small"})")); }},
      {"console count", "count",
       [&](MongoSession& s) { return ended(s.run_console(R"({"count":"small"})")); }},
      {"documents view", "find",
       [&](MongoSession& s) {
         return ended(s.load_view("documents", *json::parse(R"({"collection":"small"})")));
       }},
      {"indexes view", "listIndexes",
       [&](MongoSession& s) {
         return ended(s.load_view("indexes", *json::parse(R"({"collection":"small"})")));
       }},
      {"operations view", "aggregate",
       [&](MongoSession& s) { return ended(s.load_view("operations", json::Value())); }},
      {"overview", "dbStats",
       [&](MongoSession& s) {
         // The overview answers all the same, with what it could not read as a warning.
         auto report = s.load_view("overview", json::Value());
         if (!report) return report.error().text();
         const json::Array& warnings = report->find("warnings")->as_array();
         return warnings.empty() ? std::string("answered")
                                 : std::string(warnings.front().as_string());
       }},
  };
  std::vector<std::string> names{"none"};
  for (const Case& c : cases) names.push_back(c.command);
  auto which = std::make_shared<std::atomic<std::size_t>>(0);
  start(compressing(which, names));
  server->add_collection("test", "small", numbered(3));
  server->set_current_operations(numbered(2));
  MongoSession& s = connect();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    which->store(i + 1);
    const std::string expected = c.command == "dbStats" ? "Database statistics unavailable: " +
                                                              std::string(kCompressedReplyMessage)
                                                        : std::string(kCompressedReplyMessage);
    EXPECT_EQ(c.run(s), expected) << c.name;
    which->store(0);
    EXPECT_EQ(c.run(s), "answered") << c.name << ", once the server answers plainly";
  }
}

// In the connect's probe, a compressed reply to the ping fails the connect with the refusal's
// text; one to the current-operations aggregate leaves that view out, as its refusal does.
TEST_F(MemoryTest, CompressedRepliesToTheProbeAreRefused) {
  auto which = std::make_shared<std::atomic<std::size_t>>(1);
  start(compressing(which, {"none", "ping", "aggregate"}));
  auto opened = open(config_for(server->port()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), std::string(kCompressedReplyMessage));

  which->store(2);
  MongoSession& s = connect();
  for (const ViewDescriptor& view : s.views()) EXPECT_NE(view.id, "operations");
  EXPECT_FALSE(s.current_op_allowed());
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

// The driver's work runs on a thread of its own, for the request that started it: what it
// reads and writes there counts against that request's budget.
TEST(JobTest, AJobWorksUnderTheBudgetOfTheRequestThatStartedIt) {
  constexpr std::size_t kBlock = 512 * 1024;
  RequestBudget budget(12 * 1024 * 1024);
  RequestBudget::Scope scope(budget);
  auto job = Job<std::size_t>::start([] {
    const std::string block(kBlock, 'j');
    return RequestBudget::current().limit() + block.size() - kBlock;
  });
  ASSERT_EQ(job.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            JobEnd::Done);
  EXPECT_EQ(job.take(), 12u * 1024 * 1024);
  EXPECT_GE(budget.peak(), kBlock);
}

// What the job's work throws, a refusal of its request's budget among it, is thrown again on
// the thread that takes its result, never on the job's own.
TEST(JobTest, WhatAJobThrowsIsThrownWhereItsResultIsTaken) {
  RequestBudget budget(4 * 1024 * 1024);
  RequestBudget::Scope scope(budget);
  auto job = Job<std::size_t>::start([] { return std::string(8 * 1024 * 1024, 'j').size(); });
  ASSERT_EQ(job.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            JobEnd::Done);
  EXPECT_THROW(job.take(), BudgetExceeded);
}

// A document of `fields` small integer fields, whose tree is many times its BSON.
Document dense(int fields) {
  bson_t* document = bson_new();
  for (int i = 0; i < fields; ++i) {
    const std::string key = "f" + std::to_string(i);
    bson_append_int32(document, key.c_str(), static_cast<int>(key.size()), i);
  }
  return Document(document);
}

// A console answer that passes its request's budget as it is converted, on the driver call's
// own thread, is refused with the request's text, as the command layer gives it, and the
// console is free for the next run.
TEST_F(MemoryTest, AConsoleAnswerBeyondItsBudgetIsRefusedAndTheConsoleFreed) {
  start();
  std::vector<Document> wide;
  for (int i = 0; i < 20; ++i) wide.push_back(dense(5000));
  server->add_collection("test", "wide", std::move(wide));
  MongoSession& s = connect();
  auto refused = within_request_budget(RequestBudget(6 * 1024 * 1024), "The answer",
                                       [&] { return s.run_console(R"({"find":"wide"})"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "The answer is too large: the request would hold more than 6 MiB at once");
  auto again = within_request_budget(RequestBudget::for_cap(), "The answer",
                                     [&] { return s.run_console(R"({"find":"wide"})"); });
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->find("documents")->as_array().size(), 20u);
}

// What the driver allocates for a reply counts against its request's budget before it is read:
// a reply the request cannot hold beside what it holds is refused with its text, and one it can
// is read.
TEST_F(MemoryTest, RepliesAreHeldAgainstTheirRequestsBudget) {
  start();
  Document big = sized(4 << 20);
  server->on("count", [big](const MongoCommand&) -> std::optional<MongoReply> {
    return MongoReply::ok(big);
  });
  MongoSession& s = connect();
  auto refused = within_request_budget(RequestBudget(8 * 1024 * 1024), "The answer",
                                       [&] { return s.run_console(R"({"count":"any"})"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), std::string(kReplyOverBudgetMessage));
  auto read = within_request_budget(RequestBudget::for_cap(), "The answer",
                                    [&] { return s.run_console(R"({"count":"any"})"); });
  ASSERT_TRUE(read.has_value()) << read.error().text();
}

}  // namespace
}  // namespace tavolk::mongodb::testing
