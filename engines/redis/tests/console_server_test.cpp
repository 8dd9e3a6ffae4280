// The console against the test services' Redis: runs, refusals, reconnecting after a
// time-out, one run at a time, and Safe Mode over a corpus with a whole-server oracle.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "console.hpp"
#include "info.hpp"
#include "redis_test_support.hpp"
#include "tavolk/redis/redis.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::redis {
namespace {

using testing::RedisServer;

// The session uses database 7, the one the tests' own admin(7) connections use, so both sides see
// the same keys. A failed connect is recorded as a test failure and gives null, so callers assert
// on the result before using it.
std::unique_ptr<EngineSession> open_session(const RedisServer& server, bool read_only,
                                            RedisOptions options = {}) {
  RedisConnector connector(options);
  ConnectionConfig config = server.config(std::nullopt, "7");
  config.read_only = read_only;
  auto session = connector.connect(config, server.password, std::nullopt);
  EXPECT_TRUE(session) << core_error_display(session.error());
  return session ? std::move(*session) : nullptr;
}

// Returns a reference into `output`, which must outlive it. An index past the last result throws
// from at().
const json::Value& reply_of(const json::Value& output, std::size_t i) {
  return *output.find("results")->as_array().at(i).find("reply");
}

std::string type_of(const json::Value& output, std::size_t i) {
  return std::string(reply_of(output, i).find("type")->as_string());
}

TEST(RedisConsoleServerTest, RunsLinesAndRefusesWhatItNeverSends) {
  TAVOLK_REQUIRE_REDIS(server);
  auto session = open_session(server, false);
  ASSERT_TRUE(session);
  // Ten lines go in and eight results come out: the comment and the blank line leave no entry, so
  // the later indexes count only the lines that remain.
  auto output = session->run_console(
      "set tavolk:console Value\n# comment\n\nget tavolk:console\nselect 1\nsubscribe "
      "news\nnosuchcmd\n"
      "\"unbalanced\nunsubscribe\nget tavolk:console");
  ASSERT_TRUE(output) << core_error_display(output.error());
  const auto& results = output->find("results")->as_array();
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(results[1].find("command")->as_string(), "get tavolk:console");
  EXPECT_EQ(reply_of(*output, 1).find("value")->as_string(), "Value");
  EXPECT_EQ(
      reply_of(*output, 2).find("value")->as_string(),
      "SELECT changes the database; edit the connection to use another one, so the console does "
      "not run it.");
  EXPECT_EQ(type_of(*output, 3), "refused");
  // Without Safe Mode an unknown command is sent, and the server's own answer comes back as an
  // error, not as a refusal.
  EXPECT_EQ(type_of(*output, 4), "error");
  EXPECT_EQ(reply_of(*output, 5).find("value")->as_string(), "unbalanced double quotes");
  EXPECT_NE(type_of(*output, 6), "refused");
  // A string here shows that replies still pair with their lines after the refusals, the server
  // error and UNSUBSCRIBE.
  EXPECT_EQ(type_of(*output, 7), "string");
  EXPECT_FALSE(output->find("read_only")->as_bool());

  std::string hundred, more;
  for (int i = 0; i < 100; ++i) hundred += "PING\n";
  EXPECT_TRUE(session->run_console(hundred));
  auto refused = session->run_console(hundred + "PING");
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()),
            "invalid input: the console runs up to 100 commands at a time");
  auto nothing = session->run_console("\n# only a comment\n   \n");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(core_error_display(nothing.error()), "invalid input: nothing to run");
}

TEST(RedisConsoleServerTest, LargeRepliesAreCutWhileRead) {
  TAVOLK_REQUIRE_REDIS(server);
  auto admin = server.admin(7);
  ASSERT_TRUE(admin);
  // RPUSH appends, so a list left by an aborted run would push the total past 200000.
  ASSERT_TRUE(admin->command({"DEL", "tavolk:big:list", "tavolk:big:string"}));
  std::vector<std::string> push{"RPUSH", "tavolk:big:list"};
  for (int i = 0; i < 200000; ++i) push.push_back(std::to_string(i));
  ASSERT_TRUE(admin->command(push));
  std::string text(5 << 20, 'x');
  text[(5 << 20) - 1] = '\xFF';  // invalid UTF-8 far past the part shown
  ASSERT_TRUE(admin->command({"SET", "tavolk:big:string", text}));

  auto session = open_session(server, false);
  ASSERT_TRUE(session);
  auto output = session->run_console("LRANGE tavolk:big:list 0 -1\nGET tavolk:big:string");
  ASSERT_TRUE(output);
  const auto& list = reply_of(*output, 0);
  EXPECT_EQ(list.find("items")->as_array().size(), 1000u);
  EXPECT_EQ(list.find("total")->as_number().as_unsigned(), 200000u);
  const auto& string = reply_of(*output, 1);
  EXPECT_EQ(string.find("value")->as_string().size(), 65536u);
  EXPECT_EQ(string.find("bytes")->as_number().as_unsigned(), 5u << 20);
  // The one invalid byte is the last of 5242880 while only the first 65536 are shown, so the flag
  // has to come from the whole string, not from the part kept.
  EXPECT_TRUE(string.find("binary")->as_bool());
  ASSERT_TRUE(admin->command({"DEL", "tavolk:big:list", "tavolk:big:string"}));
}

TEST(RedisConsoleServerTest, ATimeOutEndsTheRunAndTheNextRunReconnects) {
  TAVOLK_REQUIRE_REDIS(server);
  RedisOptions options;
  // One second is shorter than the three BLPOP waits below, so the console gives up before the
  // server answers.
  options.console_reply_limit = std::chrono::milliseconds(1000);
  auto session = open_session(server, false, options);
  ASSERT_TRUE(session);
  auto output = session->run_console("BLPOP tavolk:never 3\nPING");
  ASSERT_TRUE(output);
  const auto& results = output->find("results")->as_array();
  ASSERT_EQ(results.size(), 1u);  // the line after the time-out was not run
  const std::string text(reply_of(*output, 0).find("value")->as_string());
  EXPECT_EQ(type_of(*output, 0), "error");
  EXPECT_NE(text.find(". The console reconnects on the next run."), std::string::npos) << text;
  // The name belongs to a connection, so reading it back shows that the next run opened a new one
  // and named it again.
  auto again = session->run_console("CLIENT GETNAME");
  ASSERT_TRUE(again);
  EXPECT_EQ(reply_of(*again, 0).find("value")->as_string(), "Tavolk-console");
}

TEST(RedisConsoleServerTest, RunsOfOneSessionTakeTurns) {
  TAVOLK_REQUIRE_REDIS(server);
  auto admin = server.admin(7);
  auto session = open_session(server, false);
  ASSERT_TRUE(session);
  // Each run writes its own mark and reads it back; a run that slipped in between would
  // leave another mark for the read.
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop changes it while the threads run. Everything else is
  // captured by reference, which holds because all threads are joined before those locals go away.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string mark = "run-" + std::to_string(t);
      // The two ECHO lines widen the gap between write and read, giving another thread's run more
      // chance to slip in. They also put GET at result 3.
      std::string block = "SET tavolk:turns " + mark + "\nECHO x\nECHO y\nGET tavolk:turns";
      for (int i = 0; i < 10; ++i) {
        auto output = session->run_console(block);
        if (!output || reply_of(*output, 3).find("value")->as_string() != mark) ++mixed;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
  ASSERT_TRUE(admin->command({"DEL", "tavolk:turns"}));
}

// What a command could change, as comparable text. The digest covers the data, while configuration
// and ACL users lie outside it and need their own reads.
struct ServerState {
  std::string digest, config, acl, dbsize;
};

// Joins a reply depth first, one line per nested item: a list of "maxmemory" and "0" becomes
// "\nmaxmemory\n0". Order counts in the comparison, and values held in fields other than text and
// integer add nothing.
std::string flatten(const RespValue& value) {
  std::string out =
      value.text + (value.kind == RespValue::Kind::Integer ? std::to_string(value.integer) : "");
  for (const auto& item : value.items) out += "\n" + flatten(item);
  return out;
}

// Each reply is dereferenced unchecked, so all four commands must succeed on this connection,
// DEBUG included.
ServerState server_state(RespConnection& admin) {
  ServerState state;
  state.digest = flatten(*admin.command({"DEBUG", "DIGEST"}));
  state.config = flatten(*admin.command({"CONFIG", "GET", "*"}));
  state.acl = flatten(*admin.command({"ACL", "LIST"}));
  state.dbsize = flatten(*admin.command({"DBSIZE"}));
  return state;
}

TEST(RedisConsoleServerTest, SafeModeCorpusChangesNothing) {
  TAVOLK_REQUIRE_REDIS(server);
  auto admin = server.admin(7);
  ASSERT_TRUE(admin);
  // One key of each kind, written before the first snapshot so that these writes show in both. The
  // DEL at the end matters for the next run: RPUSH would append to an old list, and the stream
  // would reject id 1-1 a second time.
  ASSERT_TRUE(admin->pipeline({{"SET", "corpus:string", "value"},
                               {"HSET", "corpus:hash", "f", "v"},
                               {"RPUSH", "corpus:list", "b", "a"},
                               {"SADD", "corpus:set", "m"},
                               {"ZADD", "corpus:zset", "1", "m"},
                               {"PFADD", "corpus:hll", "m"},
                               {"GEOADD", "corpus:geo", "13.4", "52.5", "member"},
                               {"XADD", "corpus:stream", "1-1", "f", "v"}}));

  std::ifstream file(TAVOLK_REDIS_TEST_DATA "/safe_mode_corpus.txt");
  ASSERT_TRUE(file);
  std::vector<std::pair<std::string, std::string>> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Each case is the expected outcome, a tab and the command line. Only the first tab splits, so
    // the command may hold more.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    cases.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // An empty or truncated corpus would otherwise pass without testing much.
  ASSERT_GT(cases.size(), 50u);

  ServerState before = server_state(*admin);
  auto session = open_session(server, true);
  ASSERT_TRUE(session);
  // Batches of 100 because the console turns down longer runs: 130 cases would go as 0 to 99 and
  // 100 to 129.
  for (std::size_t start = 0; start < cases.size(); start += 100) {
    std::string input;
    for (std::size_t i = start; i < std::min(cases.size(), start + 100); ++i)
      input += cases[i].second + "\n";
    auto output = session->run_console(input);
    ASSERT_TRUE(output) << core_error_display(output.error());
    EXPECT_TRUE(output->find("read_only")->as_bool());
    for (std::size_t i = start; i < std::min(cases.size(), start + 100); ++i) {
      // Case 117 is result 17 of the second batch. This holds only while each case gives exactly
      // one result; a blank or comment command would be dropped and shift the rest.
      std::string type = type_of(*output, i - start);
      bool refused = type == "refused";
      // Only refused or not is compared, so a command that was sent and failed on the server
      // counts as run.
      EXPECT_EQ(refused, cases[i].first == "refused")
          << cases[i].second << " -> " << type << ": "
          << (reply_of(*output, i - start).find("value") &&
                      reply_of(*output, i - start).find("value")->is_string()
                  ? reply_of(*output, i - start).find("value")->as_string()
                  : std::string());
    }
  }
  // Taken before the checks below send anything more, so the two snapshots enclose just the
  // corpus.
  ServerState after = server_state(*admin);
  // SHA1 of the corpus's "return 'tavolk corpus'": had EVAL_RO run, the script cache would
  // keep it.
  auto cached = admin->command({"SCRIPT", "EXISTS", "534d95eaa5b97e84893e316e6358ab3cda0ed8e2"});
  ASSERT_TRUE(cached && cached->items.size() == 1);
  // The script cache is not part of the dataset digest, hence this separate check.
  EXPECT_EQ(cached->items[0].integer, 0);
  EXPECT_EQ(after.digest, before.digest);
  EXPECT_EQ(after.config, before.config);
  EXPECT_EQ(after.acl, before.acl);
  EXPECT_EQ(after.dbsize, before.dbsize);

  auto texts = session->run_console("keys *\nset k v\nconfig\nconfig set maxmemory 1\nnosuchcmd");
  ASSERT_TRUE(texts);
  EXPECT_EQ(
      reply_of(*texts, 0).find("value")->as_string(),
      "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does.");
  EXPECT_EQ(reply_of(*texts, 1).find("value")->as_string(),
            "SET can change data or the server. Safe Mode runs read commands only.");
  EXPECT_EQ(reply_of(*texts, 2).find("value")->as_string(),
            "CONFIG needs a subcommand Safe Mode can check.");
  EXPECT_EQ(reply_of(*texts, 3).find("value")->as_string(),
            "CONFIG can change data or the server. Safe Mode runs read commands only.");
  EXPECT_EQ(reply_of(*texts, 4).find("value")->as_string(),
            "NOSUCHCMD is not a command this server knows.");
  ASSERT_TRUE(admin->command({"DEL", "corpus:string", "corpus:hash", "corpus:list", "corpus:set",
                              "corpus:zset", "corpus:hll", "corpus:geo", "corpus:stream"}));
}

// On a server that runs CONFIG under the name TIME, Safe Mode judges TIME as CONFIG: TIME
// SET is refused and changes nothing, TIME GET reads.
TEST(RedisConsoleServerTest, SafeModeJudgesARenamedCommandByTheServersName) {
  TAVOLK_REQUIRE_REDIS(server);
  // Without such a server a local run skips, but with the test services' directory set the missing
  // port is a failure, so the test cannot drop out unnoticed there.
  if (server.renamed_port == 0) {
    if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
      FAIL() << "TAVOLK_REDIS_RENAMED_PORT not set although the test services were started";
    GTEST_SKIP() << "TAVOLK_REDIS_RENAMED_PORT not set: no Redis server with renamed commands";
  }
  RedisServer renamed = server;
  renamed.port = renamed.renamed_port;
  auto admin = renamed.admin();
  ASSERT_TRUE(admin);
  // Reads the setting through TIME, the name CONFIG has here. The reply is a name and value pair;
  // anything else gives "?", which the assertion below catches before it could compare equal to
  // itself.
  auto maxmemory = [&] {
    auto reply = admin->command({"TIME", "GET", "maxmemory"});
    return reply && reply->is_list() && reply->items.size() == 2
               ? reply_text(reply->items[1]).value_or("")
               : std::string("?");
  };
  const std::string before = maxmemory();
  ASSERT_NE(before, "?");

  auto session = open_session(renamed, true);
  ASSERT_TRUE(session);
  auto output = session->run_console("TIME SET maxmemory 12345\ntime get maxmemory\nTIME");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(type_of(*output, 0), "refused");
  EXPECT_EQ(reply_of(*output, 0).find("value")->as_string(),
            "TIME can change data or the server. Safe Mode runs read commands only.");
  EXPECT_EQ(type_of(*output, 1), "array");
  EXPECT_EQ(reply_of(*output, 2).find("value")->as_string(),
            "TIME needs a subcommand Safe Mode can check.");
  // Read over the admin connection, so it shows the server's state and not just the console's
  // refusal.
  EXPECT_EQ(maxmemory(), before);
}

// Ten thousand distinct long names each get their look-up, and what the console remembers
// of them stays within its bounds.
TEST(RedisConsoleServerTest, ManyLongNamesLeaveLittleBehind) {
  TAVOLK_REQUIRE_REDIS(server);
  // The state is built directly, without a connector, so that the test can read the verdict
  // cache's size.
  RedisSessionState session;
  session.client = server.settings();
  session.read_only = true;
  // Connects first, so that the memory this takes is already in the baseline.
  ASSERT_TRUE(redis_run_console(session, "PING"));
  const std::uint64_t start = testing::resident_bytes();
  const std::string long_name(64 * 1024, 'N');
  for (int batch = 0; batch < 100; ++batch) {
    std::string input;
    // The running number makes each name new, as batch 3 and i 7 end in 307, so no verdict of an
    // earlier name can answer for it.
    for (int i = 0; i < 100; ++i) input += long_name + std::to_string(batch * 100 + i) + "\n";
    auto output = redis_run_console(session, input);
    ASSERT_TRUE(output) << core_error_display(output.error());
    const auto& results = output->find("results")->as_array();
    ASSERT_EQ(results.size(), 100u);
    ASSERT_EQ(results[99].find("reply")->find("type")->as_string(), "refused");
  }
  EXPECT_LE(session.verdict_cache.bytes(), VerdictCache::kMaxBytes);
  // The names add up to 625 MiB, so keeping even a small share of them would exceed the 16 MiB
  // allowed. This also catches growth outside the cache, which its own byte count would miss.
  EXPECT_LT(testing::resident_bytes(), start + (16u << 20));
}

}  // namespace
}  // namespace tavolk::redis
