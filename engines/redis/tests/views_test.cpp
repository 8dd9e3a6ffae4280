/*
 * Checks the Redis views in two ways. Parsers and report builders such as parse_info,
 * redis_client_list and summarize_sample are called directly on hand-written text or RespValue
 * trees. Whatever needs a connection runs against FakeRespServer, whose handler gets the words of
 * a command and returns the encoded reply, while the test opens a session through connect_local
 * and loads views by id. In the fixtures, state that handlers read is atomic, gated or set between
 * loads, and it is declared before the server so that it outlives it.
 */
#include "views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "redis_test_support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/redis/redis.hpp"
#include "tavolk/testing/fake_resp_server.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::redis {
namespace {

namespace fake = tavolk::testing::resp;
using tavolk::testing::FakeRespServer;
using Kind = RespValue::Kind;

// Together with bulk(), this builds reply trees by hand, so the reading functions can be tested
// without a server.
RespValue list(std::vector<RespValue> items) {
  return RespValue::of_list(Kind::Array, std::move(items));
}
RespValue bulk(std::string text) {
  return RespValue::of_bulk(std::move(text));
}

TEST(InfoEdgeTest, FieldsKeyspaceAndFlavours) {
  // The lines probe the parser's edges: a # with no blank after it is an ordinary field name, only
  // the first colon separates name from value, and both \n and a missing final newline are
  // accepted.
  InfoReply info = parse_info(
      "#note:x\nexecutable:C:\\redis\\redis-server.exe\ndb:plain\ndb-1:keys=1\ndbx:1\nspaced: 7\n"
      "db2:expires=3\ndb3:keys=abc,keys=7\nfrag:nan\nlast:no newline");
  EXPECT_EQ(info_text(info, "#note"), "x");
  EXPECT_EQ(info_text(info, "executable"), "C:\\redis\\redis-server.exe");
  // A name that starts with db counts as keyspace only when a number follows, so db and dbx stay
  // plain fields.
  EXPECT_EQ(info_text(info, "db"), "plain");
  EXPECT_EQ(info_text(info, "dbx"), "1");
  // The text keeps its leading blank, and the integer reader then refuses it instead of trimming.
  EXPECT_EQ(info_text(info, "spaced"), " 7");
  EXPECT_FALSE(info_int(info, "spaced"));
  EXPECT_TRUE(std::isnan(*info_float(info, "frag")));
  EXPECT_EQ(info_text(info, "last"), "no newline");
  // Each row is database, keys, expires. A missing figure reads as 0, and in db3 the unreadable
  // keys=abc is passed over in favour of the later keys=7.
  EXPECT_EQ(info.keyspace, (std::vector<Keyspace>{{-1, 1, 0}, {2, 0, 3}, {3, 7, 0}}));

  using Flavor = std::pair<std::string, std::string>;
  // Compatible servers also report redis_version, so the more specific field has to win.
  // Dragonfly's version loses its "df-v" prefix.
  EXPECT_EQ(detect_flavor(parse_info("redis_version:7.2.4\nvalkey_version:8.0.1")),
            Flavor("Valkey", "8.0.1"));
  EXPECT_EQ(detect_flavor(parse_info("dragonfly_version:df-v1.2.0")), Flavor("Dragonfly", "1.2.0"));
  EXPECT_EQ(detect_flavor(parse_info("")), Flavor("Redis", "unknown"));
}

TEST(ReplyHelpersTest, ForgivingReaders) {
  RespValue big;
  big.kind = Kind::Double;
  // Far beyond the range of a 64-bit integer, where a plain cast would be undefined; reply_int
  // clamps it to the largest value.
  big.number = 1e300;
  EXPECT_EQ(reply_int(bulk(" 42 ")), 42);
  EXPECT_EQ(reply_int(RespValue::of_simple("+7")), 7);
  EXPECT_EQ(reply_int(big), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(reply_int(RespValue::of_simple("OK")));
  EXPECT_EQ(reply_text(bulk("\xFF"
                            "A")),
            "\xEF\xBF\xBD"
            "A");
  // Names and values alternate, so the last "b" is a name without a value, and looking it up gives
  // null instead of reading past the end.
  RespValue odd = list({bulk("a"), RespValue::of_integer(1), bulk("b")});
  const RespValue* a = reply_field(odd, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->integer, 1);
  EXPECT_EQ(reply_field(odd, "b"), nullptr);
  auto map =
      reply_int_map(list({bulk("used"), RespValue::of_integer(100), bulk("name"), bulk("foo")}));
  // The pair whose value is not an integer is left out, not stored as 0.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["used"], 100);
}

// Gives each case its own blank Overview, so that figures set by one case cannot reach the next.
Overview figures() {
  Overview o;
  return o;
}

// Joins rule and severity in the order of the findings, so one comparison checks which rules
// fired, how severe they are and how they are sorted.
std::vector<std::string> rules(const std::vector<Insight>& insights) {
  std::vector<std::string> out;
  for (const auto& insight : insights)
    out.push_back(insight.rule + "/" + std::string(severity_name(insight.severity)));
  return out;
}

// Runs the rules on blank figures with only a few set per case. Most cases sit on a boundary, in
// pairs that show on which side the exact value falls.
TEST(RedisInsightsTest, Thresholds) {
  struct Case {
    const char* name;
    // Receives a blank Overview and sets only the figures its case is about.
    std::function<void(Overview&)> set;
    std::vector<std::string> expected;
    // Compared with the first finding's title; an empty string means the title is not checked.
    std::string title;
  };
  const Case cases[] = {
      {"nothing", [](Overview&) {}, {}, ""},
      {"no limit, nothing used", [](Overview& o) { o.max_memory_bytes = 0; }, {}, ""},
      {"no limit",
       [](Overview& o) {
         // A limit of 0 means that none is configured. The case above shows that this is reported
         // only once the used memory is known too.
         o.max_memory_bytes = 0;
         o.used_memory_bytes = 1048576;
       },
       {"redis.no_memory_limit/info"},
       "No memory limit is set"},
      {"90 percent",
       [](Overview& o) {
         o.max_memory_bytes = 1000;
         // 900 of 1000 is 90%, enough for a warning; at 980, or 98%, the next case expects it to
         // be critical.
         o.used_memory_bytes = 900;
       },
       {"redis.memory_limit/warning"},
       "90% of maxmemory in use"},
      {"98 percent",
       [](Overview& o) {
         o.max_memory_bytes = 1000;
         o.used_memory_bytes = 980;
       },
       {"redis.memory_limit/critical"},
       ""},
      {"noeviction",
       [](Overview& o) {
         o.max_memory_bytes = 1000;
         o.used_memory_bytes = 900;
         // The same 90% is critical under this policy, because Redis then refuses writes at the
         // limit instead of evicting keys.
         o.eviction_policy = "noeviction";
       },
       {"redis.memory_limit/critical"},
       ""},
      {"negative limit",
       [](Overview& o) {
         // A negative limit gives no finding: neither a share of it nor the advice to set one.
         o.max_memory_bytes = -1;
         o.used_memory_bytes = 900;
       },
       {},
       ""},
      {"one eviction",
       [](Overview& o) { o.evicted_keys = 1; },
       {"redis.evictions/warning"},
       "1 key evicted to stay under maxmemory"},
      {"fragmentation at 1.5",
       [](Overview& o) {
         // Exactly 1.5 is not enough. The 200 MiB in use are well above the size condition, so the
         // ratio alone decides this case.
         o.fragmentation_ratio = 1.5;
         o.used_memory_bytes = 209715200;
       },
       {},
       ""},
      {"fragmentation at 100 MiB",
       [](Overview& o) {
         o.fragmentation_ratio = 2;
         // Exactly 100 MiB, which is also not enough although the ratio of 2 is high: both
         // conditions are strict.
         o.used_memory_bytes = 104857600;
       },
       {},
       ""},
      {"fragmentation",
       [](Overview& o) {
         // Both conditions hold here, and the title rounds the ratio to two decimals, 1.567 to
         // 1.57.
         o.fragmentation_ratio = 1.567;
         o.used_memory_bytes = 209715200;
       },
       {"redis.fragmentation/warning"},
       "Memory fragmentation ratio is 1.57"},
      {"hits at 10000",
       [](Overview& o) {
         // 5000 + 5000 is exactly 10000 lookups, still too few to judge, although half of them
         // miss.
         o.hits = 5000;
         o.misses = 5000;
         o.hit_ratio = 0.5;
       },
       {},
       ""},
      {"hit ratio 0.8",
       [](Overview& o) {
         // 8000 + 2001 passes the lookup minimum, so this case tests the ratio alone: exactly 0.8
         // does not count as low.
         o.hits = 8000;
         o.misses = 2001;
         o.hit_ratio = 0.8;
       },
       {},
       ""},
      {"hit ratio",
       [](Overview& o) {
         o.hits = 5000;
         o.misses = 5001;
         // 5000 / 10001 is about 0.49995, which the title rounds to 50%.
         o.hit_ratio = 5000.0 / 10001;
       },
       {"redis.hit_ratio/warning"},
       "Only 50% of key lookups find a key"},
      {"save ok", [](Overview& o) { o.last_save_status = "ok"; }, {}, ""},
      {"save OK",
       [](Overview& o) { o.last_save_status = "OK"; },
       {"redis.last_save_failed/critical"},
       ""},
      {"clients",
       [](Overview& o) {
         // 80% of the limit is already enough for the warning.
         o.connected_clients = 80;
         o.max_clients = 100;
       },
       {"redis.client_limit/warning"},
       "80 of 100 client connections in use"},
      {"no client limit",
       [](Overview& o) {
         o.connected_clients = 80;
         // With a limit of 0 there is no share to work out, so 80 clients raise nothing.
         o.max_clients = 0;
       },
       {},
       ""},
      {"blocked",
       [](Overview& o) { o.blocked_clients = 2; },
       {"redis.blocked_clients/info"},
       "2 clients waiting on blocking commands"},
      {"slow info",
       [](Overview& o) {
         o.recent_slow_commands = 1;
         // Durations are in microseconds: 99999 is just under 100 ms and stays info, while 100000
         // in the next case turns the finding into a warning.
         o.slowest_recent = std::pair("KEYS", 99999);
       },
       {"redis.slow_commands/info"},
       "1 slow command in the last 15 minutes"},
      {"slow warning",
       [](Overview& o) {
         o.recent_slow_commands = 3;
         o.slowest_recent = std::pair("KEYS", 100000);
       },
       {"redis.slow_commands/warning"},
       ""},
      {"slow none recent",
       [](Overview& o) { o.slowest_recent = std::pair("KEYS", 100000); },
       {},
       ""},
      {"severity order",
       [](Overview& o) {
         // Three rules fire at once, and the expected list puts critical before warning before
         // info, whatever order the figures are set in.
         o.max_memory_bytes = 1000;
         o.used_memory_bytes = 900;
         o.last_save_status = "err";
         o.blocked_clients = 1;
       },
       {"redis.last_save_failed/critical", "redis.memory_limit/warning",
        "redis.blocked_clients/info"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Overview o = figures();
    c.set(o);
    auto found = redis_insights(o);
    EXPECT_EQ(rules(found), c.expected);
    // The check that something was found keeps a failed comparison above, which does not stop the
    // test, from indexing an empty list.
    if (!c.title.empty() && !found.empty()) {
      EXPECT_EQ(found[0].title, c.title);
    }
  }
  Overview o;
  o.max_memory_bytes = 0;
  o.used_memory_bytes = 1048576;
  EXPECT_EQ(redis_insights(o)[0].evidence,
            (std::vector<std::pair<std::string, std::string>>{{"Used", "1.0 MB"}}));
  // The memory figures from above stay set, so two rules now fire. The slow command takes first
  // place because 150000 microseconds make it a warning, while the missing limit is only info.
  o.recent_slow_commands = 2;
  o.slowest_recent = std::pair("KEYS", 150000);
  EXPECT_EQ(redis_insights(o)[0].evidence[0].second, "KEYS 150.0 ms");
}

TEST(OverviewTest, FiguresFromInfo) {
  Overview o =
      overview_from_info(parse_info("server_mode:standalone\nkeyspace_hits:90\nkeyspace_misses:"
                                    "10\naof_enabled:yes\nmem_fragmentation_ratio:inf\n"
                                    "max_clients:5"));
  EXPECT_EQ(o.mode, "standalone");
  // 90 hits out of 90 + 10 lookups.
  EXPECT_DOUBLE_EQ(*o.hit_ratio, 0.9);
  // These optionals are tested for presence: "yes" is not a value the reader knows, so the figure
  // stays unset. The last check of this test shows the other case, where 0 gives a present false.
  EXPECT_FALSE(o.aof_enabled);
  // Redis spells this INFO field maxclients, so the name with an underscore must not be picked up.
  EXPECT_FALSE(o.max_clients);
  // JSON has no infinity, so the ratio has to be written as null.
  EXPECT_TRUE(overview_to_value(o).find("fragmentation_ratio")->is_null());
  // No lookups at all would divide zero by zero, and a lone counter says nothing about the share;
  // both leave the ratio unset.
  EXPECT_FALSE(overview_from_info(parse_info("keyspace_hits:0\nkeyspace_misses:0")).hit_ratio);
  EXPECT_FALSE(overview_from_info(parse_info("keyspace_hits:5")).hit_ratio);
  EXPECT_EQ(overview_from_info(parse_info("aof_enabled:0")).aof_enabled, false);
}

// Lays out an entry as SLOWLOG GET returns it: id, Unix time, duration in microseconds, arguments,
// client address, client name.
RespValue slow_row(std::int64_t id, std::int64_t timestamp, std::int64_t duration,
                   std::vector<std::string> args) {
  std::vector<RespValue> values;
  for (auto& arg : args) values.push_back(bulk(arg));
  return list({RespValue::of_integer(id), RespValue::of_integer(timestamp),
               RespValue::of_integer(duration), list(std::move(values)), bulk("10.0.0.2:5000"),
               bulk("worker")});
}

TEST(SlowlogTest, EntriesRecentAndSummary) {
  // The last argument is the current time: 960 - 900 gives an age of 60 seconds. The command name
  // comes out in upper case.
  auto entry = redis_slowlog_entry(slow_row(5, 900, 1200, {"get", "user:1"}), 960);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->age_seconds, 60);
  EXPECT_EQ(entry->command, "GET");
  EXPECT_EQ(entry->client_name, "worker");
  // Three items lack the argument list's place, so no entry is made.
  EXPECT_FALSE(redis_slowlog_entry(
      list({RespValue::of_integer(1), RespValue::of_integer(1), RespValue::of_integer(1)}), 0));
  // The fourth item is present but is not a list, so the entry is kept with no arguments. Its time
  // of 2000 lies after the current 1000, and the age stops at 0 instead of going negative.
  RespValue short_row = list(
      {RespValue::of_integer(1), RespValue::of_integer(2000), RespValue::of_integer(1), bulk("x")});
  auto bare = redis_slowlog_entry(short_row, 1000);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->age_seconds, 0);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_FALSE(bare->client_addr);
  // Exceeds both caps at once: 40 arguments are cut to 32, and one of 300 characters to 200 plus
  // an ellipsis.
  std::vector<std::string> many(40, "a");
  many[0] = std::string(300, 'x');
  auto cut = redis_slowlog_entry(slow_row(1, 1, 1, many), 1);
  EXPECT_EQ(cut->args.size(), 32u);
  EXPECT_EQ(cut->args[0], std::string(200, 'x') + "\xE2\x80\xA6");

  std::vector<SlowlogEntry> entries;
  // Each row is command, duration, age. An age of 900 seconds still counts as recent and 901 does
  // not, so three of the four are recent.
  for (auto [command, duration, age] :
       std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
           {"GET", 10, 900}, {"SET", 50, 901}, {"GET", 30, 0}, {"KEYS", 30, 1}}) {
    SlowlogEntry e;
    e.command = command;
    e.duration_us = duration;
    e.age_seconds = age;
    entries.push_back(e);
  }
  Overview o;
  redis_recent_slow(entries, o);
  EXPECT_EQ(o.recent_slow_commands, 3);
  EXPECT_EQ(o.slowest_recent->first, "KEYS");  // the later of two equal durations
  // The report groups all the entries, also those too old to be recent, and sorts by total time:
  // SET 50, GET 10 + 30 = 40, KEYS 30.
  json::Value report = slowlog_report(entries, 4, 0, 128);
  const auto& commands = report.find("commands")->as_array();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].find("command")->as_string(), "SET");
  EXPECT_EQ(commands[1].find("command")->as_string(), "GET");
  EXPECT_EQ(commands[1].find("total_us")->as_number().as_signed(), 40);
  EXPECT_EQ(commands[2].find("command")->as_string(), "KEYS");

  // Hostile durations saturate instead of wrapping.
  SlowlogEntry huge;
  huge.command = "GET";
  // Two of these added as signed 64-bit integers would overflow, which is undefined behaviour, so
  // the sum has to stop at the maximum.
  huge.duration_us = std::numeric_limits<std::int64_t>::max();
  json::Value saturated = slowlog_report({huge, huge}, 2, 0, 128);
  EXPECT_EQ(saturated.find("commands")->as_array()[0].find("total_us")->as_number().as_signed(),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ClientsTest, Lines) {
  auto clients = redis_client_list(
      "id=7 addr=10.0.0.2:5000 name= flags=N sub=0 psub=0 ssub=0 multi=-1 cmd=NULL\r\n"
      "id=x addr=a\n"
      "id=12 name=12 flags=Sb idle=5\n"
      "id=13 name=013 flags=N sub=1 psub=abc ssub=2 multi=0 lib-name=mylib lib-ver=1.2 idle=300\n"
      "id=14 flags=P lib-name=mylib lib-ver= idle=300 idle=6");
  // Five lines give four clients: the one whose id is not a number is dropped.
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients[0].id, 7);
  // An empty name and the command NULL both mean that the client has none.
  EXPECT_FALSE(clients[0].name);
  EXPECT_FALSE(clients[0].command);
  EXPECT_EQ(clients[0].kind, "normal");
  EXPECT_FALSE(clients[0].idle_seconds);
  // A name that is just the client's own id counts as no name. The comparison is by text: 013 on
  // client 13 is kept.
  EXPECT_FALSE(clients[1].name);
  EXPECT_EQ(clients[1].kind, "replica");
  EXPECT_EQ(clients[2].name, "013");
  // 1 + 0 + 2: the unreadable psub counts as 0 and does not spoil the sum.
  EXPECT_EQ(clients[2].subscriptions, 3);
  // The flags say N, as for a normal client, so it is the subscriptions that make this one pubsub.
  EXPECT_EQ(clients[2].kind, "pubsub");
  // multi is the number of queued commands, so 0 already means an open transaction; -1 means there
  // is none.
  EXPECT_TRUE(clients[2].in_transaction);
  EXPECT_EQ(clients[2].library, "mylib 1.2");
  EXPECT_EQ(clients[3].library, "mylib");
  // The line carries idle twice, and the later value is the one kept.
  EXPECT_EQ(clients[3].idle_seconds, 6);
  // Marks client 12 as the own connection and moves it to the end. The others follow as 13 with
  // 300 seconds idle, 14 with 6, and then 7, whose idle time is unknown.
  order_clients(clients, 12);
  std::vector<std::int64_t> ids;
  for (const auto& c : clients) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{13, 14, 7, 12}));
  EXPECT_TRUE(clients.back().is_self);
  auto hostile = redis_client_list("id=1 sub=9223372036854775807 psub=9 ssub=9\n");
  ASSERT_EQ(hostile.size(), 1u);
  EXPECT_EQ(hostile[0].subscriptions, std::numeric_limits<std::int64_t>::max());
}

TEST(KeysParamsTest, Reading) {
  // Dereferences the parsed text unchecked, so callers must pass valid JSON.
  auto read = [](const std::string& text) { return keys_params(*json::parse(text)); };
  // Null, or a value that is not an object, counts as no parameters and gives the defaults: 200
  // keys, pattern "*".
  EXPECT_EQ(read("null")->count, 200);
  EXPECT_EQ(read("[1]")->pattern, "*");
  // Integers from 0 up are clamped to 1 to 1000, even those too large for 64 bits, while negative
  // numbers and fractions fall back to the default of 200.
  EXPECT_EQ(read(R"({"count":0})")->count, 1);
  EXPECT_EQ(read(R"({"count":5000})")->count, 1000);
  EXPECT_EQ(read(R"({"count":150})")->count, 150);
  EXPECT_EQ(read(R"({"count":123456789012345678901234567890})")->count, 1000);
  EXPECT_EQ(read(R"({"count":-5})")->count, 200);
  EXPECT_EQ(read(R"({"count":12.5})")->count, 200);
  EXPECT_EQ(read(R"({"cursor":"+42"})")->cursor, 42u);
  // A cursor is read from a string only. A JSON number is ignored, and the scan starts from the
  // beginning.
  EXPECT_EQ(read(R"({"cursor":42})")->cursor, 0u);
  EXPECT_EQ(read(R"({"pattern":""})")->pattern, "*");
  // The last value is 2 to the power of 64, one more than an unsigned 64-bit cursor can hold.
  // Unlike a bad count, a bad cursor is an error: starting over silently would repeat keys.
  for (const char* bad : {R"({"cursor":""})", R"({"cursor":"-1"})", R"({"cursor":"abc"})",
                          R"({"cursor":"18446744073709551616"})"}) {
    auto refused = read(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "cursor must be a number");
  }
}

TEST(MemoryTest, PatternsBreakdownAndScale) {
  // A key is cut after its first separator, one of : / |. A key that starts with a separator has
  // no prefix to group by and stays whole, as does a key without one.
  for (auto [key, pattern] :
       std::vector<std::pair<std::string, std::string>>{{"user:42:name", "user:*"},
                                                        {"cache/home/7", "cache/*"},
                                                        {"a|b", "a|*"},
                                                        {":tmp:1", ":tmp:1"},
                                                        {"counter", "counter"},
                                                        {"", ""},
                                                        {"\xC3\xA9:1", "\xC3\xA9:*"}})
    EXPECT_EQ(key_pattern(key), pattern) << key;

  InfoReply info = parse_info("used_memory_dataset:77");
  // Key overhead is what is left of the total: 1000 - 400 - 300 = 300.
  auto parts = memory_breakdown(
      {{"total.allocated", 1000}, {"dataset.bytes", 400}, {"startup.allocated", 300}}, info);
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"Data", 400}, {"Server at startup", 300}, {"Key overhead", 300}}));
  // Without dataset.bytes the data size comes from the used_memory_dataset field of INFO.
  EXPECT_EQ(memory_breakdown({{"total.allocated", 100}}, info).front(),
            (std::pair<std::string, std::int64_t>{"Data", 77}));
  EXPECT_TRUE(memory_breakdown({{"dataset.bytes", 5}}, info).empty());
  // The data is larger than the total, so the remainder would be 10 - 400 = -390; that part is
  // left out instead of shown as negative.
  auto over = memory_breakdown({{"total.allocated", 10}, {"dataset.bytes", 400}}, info);
  EXPECT_EQ(over.size(), 1u);

  auto size = [](const std::string& text) { return memory_sample_size(*json::parse(text)); };
  EXPECT_EQ(size("null"), 2000);
  EXPECT_EQ(size(R"({"sample":-1})"), 2000);
  // Only a number written as an integer counts: 500.0 and 1e3 are whole in value but still give
  // the default of 2000.
  EXPECT_EQ(size(R"({"sample":500.0})"), 2000);
  EXPECT_EQ(size(R"({"sample":1e3})"), 2000);
  EXPECT_EQ(size(R"({"sample":"500"})"), 2000);
  // Positive integers are clamped to 100 to 20000.
  EXPECT_EQ(size(R"({"sample":50})"), 100);
  EXPECT_EQ(size(R"({"sample":150})"), 150);
  EXPECT_EQ(size(R"({"sample":20001})"), 20000);
  EXPECT_EQ(size(R"({"sample":123456789012345678901234567890})"), 20000);

  std::vector<KeyMemory> rows;
  // Makes 300 keys of 150 bytes, half of them lists and half hashes, to force a tie between the
  // types.
  for (int i = 0; i < 300; ++i)
    rows.push_back({"a:" + std::to_string(i), i % 2 ? "hash" : "list", 150});
  for (int i = 0; i < 1700; ++i) rows.push_back({"b:" + std::to_string(i), "string", 10});
  MemorySample sample = summarize_sample(rows, false, 1000000);
  ASSERT_EQ(sample.patterns.size(), 2u);
  // The pattern with the most bytes comes first, not the one with the most keys: 300 * 150 = 45000
  // against 1700 * 10 = 17000.
  EXPECT_EQ(sample.patterns[0].pattern, "a:*");
  EXPECT_EQ(sample.patterns[0].bytes, 45000);
  // 2000 keys stand for 1000000, a factor of 500: 45000 * 500 = 22500000.
  EXPECT_EQ(sample.patterns[0].estimated_bytes, 22500000);
  // The tie of 150 each goes to hash, although a list was seen first.
  EXPECT_EQ(sample.patterns[0].type, "hash");
  EXPECT_EQ(sample.largest.size(), 25u);
  EXPECT_EQ(sample.largest[0].key, "a:0");
  // A complete sample is exact and is not scaled. Nor is one that claims to be partial while the
  // server reports fewer keys than were sampled, since that factor would shrink the measured
  // bytes.
  EXPECT_EQ(summarize_sample(rows, true, 1000000).patterns[0].estimated_bytes, 45000);
  EXPECT_EQ(summarize_sample(rows, false, 5).patterns[0].estimated_bytes, 45000);
}

// Flattens names and values into one alternating list, the form in which RESP2 sends a map. Values
// may themselves be such lists, which gives nested replies.
RespValue pairs(std::vector<std::pair<std::string, RespValue>> entries) {
  std::vector<RespValue> items;
  for (auto& [name, value] : entries) {
    items.push_back(bulk(name));
    items.push_back(std::move(value));
  }
  return list(std::move(items));
}

TEST(VectorsTest, TheEmptyPrefixOfAnIndexWithoutPrefixMeansEveryKey) {
  // Each case pairs the prefixes the server sends with those the report should show; an empty
  // prefix is dropped even next to a real one.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{""}, {}},
      {{"doc:", ""}, {"doc:"}},
      {{"doc:", "sku:"}, {"doc:", "sku:"}},
  };
  for (const auto& [sent, read] : cases) {
    std::vector<RespValue> prefixes;
    for (const auto& prefix : sent) prefixes.push_back(bulk(prefix));
    RespValue reply = pairs(
        {{"index_definition", pairs({{"key_type", bulk("HASH")}, {"prefixes", list(prefixes)}})}});
    EXPECT_EQ(redis_index_report("idx", reply).prefixes, read);
  }
}

TEST(VectorsTest, IndexReportAndFindings) {
  // Algorithm, data type and metric are given in lower case on purpose: the report has to bring
  // them to upper case.
  RespValue attribute = pairs({{"identifier", bulk("$.vec")},
                               {"attribute", bulk("vec")},
                               {"type", bulk("VECTOR")},
                               {"algorithm", bulk("hnsw")},
                               {"data_type", bulk("float64")},
                               {"dim", RespValue::of_integer(768)},
                               {"distance_metric", bulk("cosine")},
                               {"M", RespValue::of_integer(16)},
                               {"ef_construction", RespValue::of_integer(200)}});
  RespValue reply = pairs({
      {"index_definition", pairs({{"key_type", bulk("HASH")}, {"prefixes", list({bulk("doc:")})}})},
      {"attributes", list({attribute, pairs({{"identifier", bulk("body")}, {"type", bulk("TEXT")}}),
                           pairs({{"identifier", bulk("untyped")}})})},
      {"num_docs", bulk("0")},
      {"indexing", RespValue::of_integer(1)},
      {"percent_indexed", bulk("0.42")},
      {"Index Errors", pairs({{"indexing failures", RespValue::of_integer(3)},
                              {"last indexing error", bulk("N/A")}})},
      {"vector_index_sz_mb", bulk("0.5")},
      {"total_index_memory_sz_mb", bulk("nan")},
      {"field statistics",
       list({pairs({{"attribute", bulk("vec")}, {"memory", RespValue::of_integer(999)}})})},
  });
  SearchIndex index = redis_index_report("idx", reply);
  // Only the attribute of type VECTOR becomes a vector field; the other two are listed as plain
  // text.
  ASSERT_EQ(index.vector_fields.size(), 1u);
  const VectorField& field = index.vector_fields[0];
  // The name is taken from the attribute, not from the identifier "$.vec".
  EXPECT_EQ(field.name, "vec");
  EXPECT_EQ(field.algorithm, "HNSW");
  EXPECT_EQ(field.data_type, "FLOAT64");
  EXPECT_EQ(field.distance, "COSINE");
  EXPECT_EQ(field.parameters, (std::vector<std::pair<std::string, std::string>>{
                                  {"M", "16"}, {"ef_construction", "200"}}));
  // The size is not in the attribute's own entry: it is joined in from the field statistics by
  // attribute name.
  EXPECT_EQ(field.bytes, 999);
  // The text is the name, a blank and the type, so a missing type leaves the blank at the end. It
  // also shows that the identifier stands in for a missing attribute name.
  EXPECT_EQ(index.other_fields, (std::vector<std::string>{"body TEXT", "untyped "}));
  EXPECT_EQ(index.prefixes, (std::vector<std::string>{"doc:"}));
  EXPECT_EQ(index.failures, 3);
  // The server writes N/A when there was no error, and that must not show up as one.
  EXPECT_FALSE(index.last_error);
  // Sizes arrive in megabytes: 0.5 * 1048576 = 524288. The nan of the total is not converted but
  // reads as 0.
  EXPECT_EQ(index.vector_bytes, 524288);
  EXPECT_EQ(index.total_bytes, 0);
  EXPECT_TRUE(index.indexing);

  // A reply that is not a list still gives a report, with its figures unset or zero, instead of an
  // error.
  SearchIndex plain = redis_index_report("plain", RespValue::of_simple("OK"));
  EXPECT_EQ(plain.failures, 0);
  EXPECT_FALSE(plain.documents);

  VectorsReport report;
  report.indexes = {index};
  report.max_memory = 3;
  report.vector_sets = std::vector<VectorSet>{};
  // 2 of 3 bytes puts the vectors at two thirds of the limit, which is enough for the memory
  // finding.
  report.indexes[0].vector_bytes = 2;
  auto found = redis_vector_insights(report);
  std::vector<std::string> names;
  for (const auto& insight : found) names.push_back(insight.rule);
  EXPECT_EQ(names,
            (std::vector<std::string>{"redis.search_indexing_failures", "redis.vector_memory",
                                      "redis.search_indexing", "redis.vector_float64"}));
  // The share of 0.42 from percent_indexed is shown as a percentage.
  EXPECT_EQ(found[2].evidence[0].second, "42%");
}

TEST(VectorsTest, CollectionThroughTheFakeServer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, int>> scans;  // (next cursor, keys) per SCAN reply
    std::size_t described;
    bool partial;
    std::size_t sent;
  };
  // Each row ends with the expected results. In the third, 150 + 100 keys pass the cap of 200, so
  // the third scripted reply is not asked for. In the last, a cursor of 9 never ends the scan,
  // which has to stop after 100 requests by itself.
  const Case cases[] = {
      {"no vector sets", {{0, 0}}, 0, false, 1},
      {"one reply", {{0, 3}}, 3, false, 1},
      {"stops at 200 keys", {{5, 150}, {6, 100}, {0, 10}}, 200, true, 2},
      {"end before the 200-key test", {{5, 150}, {0, 150}}, 200, false, 2},
      {"100 scans", std::vector<std::pair<std::uint64_t, int>>(120, {9, 1}), 100, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t scan = 0;
    int next_key = 0;
    FakeRespServer server([&](const std::vector<std::string>& command,
                              int) -> std::optional<std::string> {
      if (command[0] == "SCAN") {
        // Once the script runs out, its last reply is repeated, so a client that sends too many
        // SCANs shows up in the count instead of crashing the handler.
        auto [cursor, count] = c.scans[std::min(scan++, c.scans.size() - 1)];
        std::vector<std::string> keys;
        // A duplicate in every reply after the first.
        if (scan > 1 && next_key > 0) keys.push_back("set:" + std::to_string(1000 + next_key - 1));
        // Counting from 1000 keeps the names at four digits, so that sorting them as text keeps
        // the order they were sent in.
        for (int i = 0; i < count; ++i) keys.push_back("set:" + std::to_string(1000 + next_key++));
        return fake::array({fake::bulk(std::to_string(cursor)), fake::texts(keys)});
      }
      // The first set fails, as if deleted between SCAN and VINFO. It has to stay in the report by
      // name, with no element count.
      if (command[0] == "VINFO")
        return command[1] == "set:1000"
                   ? fake::error("ERR gone")
                   : fake::array({fake::bulk("size"), fake::integer(4), fake::bulk("vector-dim"),
                                  fake::integer(3), fake::bulk("quant-type"), fake::bulk("int8")});
      if (command[0] == "MEMORY") return fake::null_bulk();
      if (command[0] == "INFO") return fake::bulk("used_memory:10\r\nmaxmemory:0\r\n");
      return fake::error("ERR unknown");
    });
    auto connection = RespConnection::open(RespSettings{"127.0.0.1", server.port()}, {});
    ASSERT_TRUE(connection);
    auto state = testing::state_on(*connection);
    // Set by hand because this state did not come from a full connect, where the session would
    // find out whether the server knows vector sets.
    state->vector_sets = true;
    auto report = redis_vectors_view(*state, true);
    ASSERT_TRUE(report) << core_error_display(report.error());
    ASSERT_TRUE(report->vector_sets);
    EXPECT_EQ(report->vector_sets->size(), c.described);
    EXPECT_EQ(report->vector_sets_partial, c.partial);
    EXPECT_EQ(server.commands_named("SCAN").size(), c.sent);
    // The server reports a maxmemory of 0, which means no limit and therefore no value.
    EXPECT_FALSE(report->max_memory);
    if (c.described == 0) {
      EXPECT_EQ(vectors_to_value(*report).find("vector_sets")->as_array().size(), 0u);
      // With no sets there is no first element to look at below.
      continue;
    }
    const VectorSet& first = report->vector_sets->front();
    EXPECT_EQ(first.key, "set:1000");
    EXPECT_FALSE(first.elements);
    if (report->vector_sets->size() > 1) {
      EXPECT_EQ((*report->vector_sets)[1].quantization, "int8");
    }
    // The search flag was not set on this state, so no search index may be asked for.
    EXPECT_TRUE(server.commands_named("FT._LIST").empty());

    // The second argument chooses whether sets are collected. Without them the report holds null,
    // which says that nobody looked, unlike the empty list of the first case.
    auto overview_run = redis_vectors_view(*state, false);
    ASSERT_TRUE(overview_run);
    EXPECT_FALSE(overview_run->vector_sets);
    EXPECT_TRUE(vectors_to_value(*overview_run).find("vector_sets")->is_null());
  }
}

TEST(FakeServerSessionTest, FlavoursIndexesAndTheVectorsView) {
  struct Case {
    std::string info;
    std::string flavor, version;
  };
  const Case cases[] = {
      {"redis_version:7.2.4\r\nvalkey_version:8.0.1\r\n", "Valkey", "8.0.1"},
      {"redis_version:6.2.0\r\ndragonfly_version:df-v1.2.0\r\n", "Dragonfly", "1.2.0"},
  };
  for (const auto& c : cases) {
    FakeRespServer server(
        [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
          if (command[0] == "INFO")
            return fake::bulk(c.info + "used_memory:100\r\nmaxmemory:1000\r\n");
          if (command[0] == "FT._LIST") return fake::texts({"A", "B", "C", "gone"});
          if (command[0] == "FT.INFO") {
            // The index was listed but is gone when asked about; it is left out, and the view
            // still answers.
            if (command[1] == "gone") return fake::error("Unknown index name");
            std::vector<std::string> attributes;
            // Index A has no vector field although it claims the largest size, which separates the
            // two sort criteria.
            if (command[1] != "A")
              attributes.push_back(fake::texts(
                  {"identifier", "v", "attribute", "v", "type", "VECTOR", "algorithm", "FLAT"}));
            std::string size = command[1] == "A" ? "10" : command[1] == "C" ? "2" : "";
            std::vector<std::string> frames{fake::bulk("attributes"), fake::array(attributes),
                                            fake::bulk("num_docs"), fake::bulk("5")};
            if (!size.empty()) {
              frames.push_back(fake::bulk("vector_index_sz_mb"));
              frames.push_back(fake::bulk(size));
            }
            return fake::array(frames);
          }
          // COMMAND INFO answers null for a command the server lacks, so the session learns that
          // there are no vector sets.
          if (command[0] == "COMMAND") return fake::array({fake::null_bulk()});
          return fake::simple("OK");
        });
    auto session = testing::connect_local(server.port());
    ASSERT_TRUE(session) << core_error_display(session.error());
    EXPECT_EQ((*session)->server().flavor, c.flavor);
    EXPECT_EQ((*session)->server().version, c.version);
    EXPECT_EQ((*session)->views()[5].id, "vectors");
    auto vectors = (*session)->load_view("vectors", nullptr);
    ASSERT_TRUE(vectors) << core_error_display(vectors.error());
    std::vector<std::string> order;
    for (const auto& index : vectors->find("indexes")->as_array())
      order.emplace_back(index.find("name")->as_string());
    // Indexes with vector fields come first, the larger before the one of unknown size. A goes
    // last in spite of its 10 MB because it has no vector field.
    EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_TRUE(vectors->find("vector_sets")->is_null());
    // A search index finding joins the overview's list by severity.
    auto overview = (*session)->load_view("overview", nullptr);
    ASSERT_TRUE(overview);
    bool vector_memory = false;
    for (const auto& insight : overview->find("insights")->as_array())
      if (insight.find("rule")->as_string() == "redis.vector_memory") vector_memory = true;
    // Index C alone holds 2 MB against a maxmemory of 1000 bytes.
    EXPECT_TRUE(vector_memory);
  }
}

// A server whose SCAN never advances (cursor 7, no keys) must not keep the memory view
// going for ever, nor after its session was dropped.
class MemoryViewFakeServerTest : public ::testing::Test {
 protected:
  MemoryViewFakeServerTest()
      : server_([](const std::vector<std::string>& command, int) -> std::optional<std::string> {
          if (command[0] == "INFO") return fake::bulk("redis_version:7.0.0\r\nused_memory:100\r\n");
          // A cursor other than 0 asks the client to go on, and with no keys coming in, the sample
          // size is never reached either.
          if (command[0] == "SCAN") return fake::array({fake::bulk("7"), fake::array({})});
          if (command[0] == "COMMAND") return fake::array({fake::null_bulk()});
          if (command[0] == "FT._LIST" || command[0] == "MEMORY") return fake::error("ERR no");
          return fake::simple("OK");
        }) {}

  // Opens a session whose views must end within the given time. It returns null after recording
  // the failure, so callers assert the pointer.
  std::unique_ptr<EngineSession> open(std::chrono::milliseconds view_limit) {
    RedisOptions options;
    options.view_limit = view_limit;
    auto session = testing::connect_local(server_.port(), options);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  std::size_t scans() const { return server_.commands_named("SCAN").size(); }

  FakeRespServer server_;
};

TEST_F(MemoryViewFakeServerTest, TheScanEndsAtTheViewLimitAndTheSampleSaysSo) {
  auto session = open(std::chrono::milliseconds(30));
  ASSERT_TRUE(session);
  auto report = session->load_view("memory", json::Value());
  ASSERT_TRUE(report) << core_error_display(report.error());
  const json::Value& sample = *report->find("sample");
  // Nothing was measured, yet the view answers with an empty sample instead of an error.
  EXPECT_EQ(sample.find("scanned")->as_number().as_unsigned(), 0u);
  EXPECT_FALSE(sample.find("complete")->as_bool());
  EXPECT_TRUE(sample.find("time_limited")->as_bool());
  EXPECT_GT(scans(), 0u);
}

TEST_F(MemoryViewFakeServerTest, DroppingTheSessionStopsTheScan) {
  // With an hour to go, the view limit cannot end the scan during the test; only dropped() can.
  auto session = open(std::chrono::hours(1));
  ASSERT_TRUE(session);
  // Carries the answer out of the thread, so that it is checked on the test's own thread after the
  // join.
  std::promise<Result<json::Value>> answered;
  std::thread view([&] { answered.set_value(session->load_view("memory", json::Value())); });
  // Waiting for the third SCAN makes sure that the view is inside its loop when the session is
  // dropped, not still on its way there.
  ASSERT_TRUE(tavolk::testing::eventually([&] { return scans() >= 3; }));
  session->dropped();
  view.join();
  Result<json::Value> report = answered.get_future().get();
  ASSERT_FALSE(report);
  EXPECT_EQ(core_error_display(report.error()), "the connection is closed");
  // The client closed its connection: the server saw it end, and no later load sends.
  ASSERT_TRUE(
      tavolk::testing::eventually([&] { return server_.ended() == server_.connections(); }));
  // Taken once the connection has ended, so a later increase could only come from the load below.
  std::size_t sent = scans();
  EXPECT_FALSE(session->load_view("memory", json::Value()));
  EXPECT_EQ(scans(), sent);
  auto console = session->run_console("PING");
  ASSERT_FALSE(console);
  // The console words its refusal differently from the view that was interrupted, and PING must
  // not reach the server.
  EXPECT_EQ(core_error_display(console.error()), "the session is closed");
  EXPECT_TRUE(server_.commands_named("PING").empty());
}

// A server that answers SCAN at once but is slow to measure: the batches that would come
// after the view's time limit do not hold the view up, and the answers say they stopped early.
// Here the keys from k:250 on are never measured: their TYPE waits until the test ends.
class SlowMeasuringFakeServerTest : public ::testing::Test {
 protected:
  SlowMeasuringFakeServerTest()
      : server_([this](const std::vector<std::string>& command, int) -> std::optional<std::string> {
          const std::string& name = command[0];
          if (name == "INFO")
            return fake::bulk("redis_version:7.0.0\r\n# Keyspace\r\ndb0:keys=600,expires=0\r\n");
          // Answers with 600 keys at once whatever COUNT asks for, and with cursor 0, so the scan
          // is over after one request and only the measuring is slow.
          if (name == "SCAN") {
            std::vector<std::string> keys;
            for (int i = 0; i < 600; ++i) {
              std::string number = std::to_string(i);
              keys.push_back("k:" + std::string(3 - number.size(), '0') + number);
            }
            return fake::array({fake::bulk("0"), fake::texts(keys)});
          }
          if (name == "TYPE") {
            // Reads the number after "k:". Handlers for keys from slow_from_ on wait here until
            // the gate opens.
            if (std::stoi(command[1].substr(2)) >= slow_from_.load()) slow_.wait();
            return fake::simple("string");
          }
          if (name == "PTTL") return fake::integer(-1);
          if (name == "MEMORY" && command[1] == "USAGE") return fake::integer(10);
          if (name == "COMMAND") return fake::array({fake::null_bulk()});
          if (name == "FT._LIST" || name == "MEMORY") return fake::error("ERR no");
          return fake::simple("OK");
        }) {}
  // Runs before the members are destroyed, so handlers still waiting at the gate can finish before
  // the server goes away.
  ~SlowMeasuringFakeServerTest() override { slow_.open(); }

  // The short default makes the view limit strike first; tests of the reply limit pass a long view
  // limit instead.
  std::unique_ptr<EngineSession> open(
      std::chrono::milliseconds view_limit = std::chrono::milliseconds(300),
      std::chrono::milliseconds reply_limit = RedisOptions().reply_limit) {
    RedisOptions options;
    options.view_limit = view_limit;
    options.reply_limit = reply_limit;
    auto session = testing::connect_local(server_.port(), options);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  // Changed by the test while handlers may be reading it, hence atomic. It and the gate are
  // declared before server_, so they exist for as long as a handler can run.
  std::atomic<int> slow_from_{0};
  tavolk::testing::Gate slow_;
  FakeRespServer server_;
};

TEST_F(SlowMeasuringFakeServerTest, TheMemoryViewMeasuresUntilItsLimitAndSaysSo) {
  slow_from_ = 250;
  auto session = open();
  ASSERT_TRUE(session);
  auto report = session->load_view("memory", json::Object{{"sample", 2000}});
  ASSERT_TRUE(report) << core_error_display(report.error());
  const json::Value& sample = *report->find("sample");
  // The first batch of 250 keys was measured; the second never answered.
  EXPECT_EQ(sample.find("scanned")->as_number().as_unsigned(), 250u);
  EXPECT_FALSE(sample.find("complete")->as_bool());
  EXPECT_TRUE(sample.find("time_limited")->as_bool());
  const json::Value& pattern = sample.find("patterns")->as_array().at(0);
  // 250 measured keys of 10 bytes each.
  EXPECT_EQ(pattern.find("bytes")->as_number().as_signed(), 2500);
  // Scaled to the 600 keys the scan found.
  EXPECT_EQ(pattern.find("estimated_bytes")->as_number().as_signed(), 6000);
  EXPECT_TRUE(server_.commands_named("ECHO").empty());  // no fallback batch after the limit
}

TEST_F(SlowMeasuringFakeServerTest, TheKeysViewListsItsPageWithinItsLimitAndSaysSo) {
  slow_from_ = 0;
  auto session = open();
  ASSERT_TRUE(session);
  auto page = session->load_view("keys", nullptr);
  ASSERT_TRUE(page) << core_error_display(page.error());
  EXPECT_TRUE(page->find("time_limited")->as_bool());
  // The scan itself had finished, so there is no further page even though the details were cut
  // short.
  EXPECT_EQ(page->find("cursor")->as_string(), "0");
  const auto& keys = page->find("keys")->as_array();
  // More rows than the default count of 200: keys that SCAN has returned are listed, since the
  // cursor offers no way to get them again.
  ASSERT_EQ(keys.size(), 600u);
  EXPECT_EQ(keys[0].find("key")->as_string(), "k:000");
  // What a row shows when its key was not measured: type unknown, lifetime -2 and no size.
  EXPECT_EQ(keys[0].find("type")->as_string(), "unknown");
  EXPECT_EQ(keys[0].find("ttl_ms")->as_number().as_signed(), -2);
  EXPECT_TRUE(keys[0].find("bytes")->is_null());
}

// A request that outlasts the connection's reply limit before the view's own end (it waits
// behind replies an earlier view gave up on, or the server is slow) cuts the answer short
// like the view's limit does: the keys already scanned are not lost.
TEST_F(SlowMeasuringFakeServerTest, ARequestPastTheReplyLimitCutsTheViewShort) {
  // With an hour for the view, only the 100 ms allowed per reply can cut it short.
  auto session = open(std::chrono::hours(1), std::chrono::milliseconds(100));
  ASSERT_TRUE(session);
  slow_from_ = 0;
  auto page = session->load_view("keys", nullptr);
  ASSERT_TRUE(page) << core_error_display(page.error());
  EXPECT_TRUE(page->find("time_limited")->as_bool());
  const auto& keys = page->find("keys")->as_array();
  ASSERT_EQ(keys.size(), 600u);
  EXPECT_EQ(keys[599].find("type")->as_string(), "unknown");

  // A session of its own: the first one's connection still waits for those TYPE replies.
  slow_from_ = 250;
  auto other = open(std::chrono::hours(1), std::chrono::milliseconds(100));
  ASSERT_TRUE(other);
  auto report = other->load_view("memory", json::Object{{"sample", 2000}});
  ASSERT_TRUE(report) << core_error_display(report.error());
  const json::Value& sample = *report->find("sample");
  EXPECT_TRUE(sample.find("time_limited")->as_bool());
  // The first batch of 250 is measured in time; the second holds the keys that never answer and is
  // given up as a whole.
  EXPECT_EQ(sample.find("scanned")->as_number().as_unsigned(), 250u);
  EXPECT_TRUE(server_.commands_named("ECHO").empty());
}

// TYPE, PTTL and MEMORY USAGE answer a few bytes; a server that answers each TYPE with 60 MiB
// gets each reply read past, not kept, and the answer shows the start of the text and its
// length instead. Two keys answer PTTL and MEMORY USAGE with 40 MiB whose start reads as a
// number ("10" and blanks): no number is read from the part that was kept. (The fake server
// copies each reply it sends; copies past 32 MiB are mapped and unmapped whole, so that what
// this process holds afterwards is the engine's.)
TEST(HugeTypeRepliesTest, TheViewsKeepAFewBytesOfEachAndGiveMemoryBack) {
  // Encoded once and shared by the TYPE replies, so the text itself is not built again for each
  // request.
  const std::string huge = fake::bulk(std::string(60u << 20, 'x'));
  const std::string huge_number = fake::bulk("10" + std::string(40u << 20, ' '));
  // Picks out k:14 and k:15, the last two of the 16 keys.
  auto answers_huge_numbers = [](const std::string& key) { return std::stoi(key.substr(2)) >= 14; };
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        const std::string& name = command[0];
        if (name == "INFO")
          return fake::bulk("redis_version:7.0.0\r\n# Keyspace\r\ndb0:keys=16,expires=0\r\n");
        if (name == "SCAN") {
          std::vector<std::string> keys;
          for (int i = 0; i < 16; ++i) keys.push_back("k:" + std::to_string(i));
          return fake::array({fake::bulk("0"), fake::texts(keys)});
        }
        if (name == "TYPE") return huge;
        if (name == "PTTL")
          return answers_huge_numbers(command[1]) ? huge_number : fake::integer(-1);
        if (name == "MEMORY" && command[1] == "USAGE")
          return answers_huge_numbers(command[2]) ? huge_number : fake::integer(10);
        if (name == "COMMAND") return fake::array({fake::null_bulk()});
        if (name == "FT._LIST" || name == "MEMORY") return fake::error("ERR no");
        return fake::simple("OK");
      });
  auto session = testing::connect_local(server.port());
  ASSERT_TRUE(session) << core_error_display(session.error());
  // Taken after the two large strings were built, so they belong to the baseline and only growth
  // from here on is measured.
  const std::uint64_t start = testing::resident_bytes();
  // 60 * 1048576 = 62914560. The length shown is that of the whole reply, though only its first 64
  // bytes are kept.
  const std::string shown = std::string(64, 'x') + "\u2026 (62914560 bytes)";

  auto page = (*session)->load_view("keys", nullptr);
  ASSERT_TRUE(page) << core_error_display(page.error());
  const auto& keys = page->find("keys")->as_array();
  ASSERT_EQ(keys.size(), 16u);
  for (const auto& key : keys) {
    const bool huge_numbers = answers_huge_numbers(std::string(key.find("key")->as_string()));
    EXPECT_EQ(key.find("type")->as_string(), shown);
    // A lifetime that is no integer reads as unknown; one size that is no number leaves the
    // page without sizes.
    EXPECT_EQ(key.find("ttl_ms")->as_number().as_signed(), huge_numbers ? -2 : -1);
    EXPECT_TRUE(key.find("bytes")->is_null());
  }

  auto report = (*session)->load_view("memory", nullptr);
  ASSERT_TRUE(report) << core_error_display(report.error());
  const json::Value& sample = *report->find("sample");
  EXPECT_EQ(sample.find("scanned")->as_number().as_unsigned(), 16u);
  EXPECT_EQ(sample.find("largest")->as_array().at(0).find("type")->as_string(), shown);
  // Unlike the keys page, which drops its sizes altogether, the sample counts an unreadable size
  // as 0 and keeps the others.
  for (const auto& largest : sample.find("largest")->as_array())
    EXPECT_EQ(largest.find("bytes")->as_number().as_signed(),
              answers_huge_numbers(std::string(largest.find("key")->as_string())) ? 0 : 10);
  const json::Value& pattern = sample.find("patterns")->as_array().at(0);
  EXPECT_EQ(pattern.find("type")->as_string(), shown);
  // 14 keys of 10 bytes; the two with unreadable sizes add nothing.
  EXPECT_EQ(pattern.find("bytes")->as_number().as_signed(), 140);
  // Frees both answers before memory is measured. The references into them, such as keys and
  // sample, dangle from here on.
  page = Result<json::Value>(json::Value());
  report = Result<json::Value>(json::Value());
  // The 16 MiB of slack are less than one large reply, so keeping even a single one would fail the
  // check.
  EXPECT_LT(testing::resident_bytes(), start + (16u << 20));
}

// The SCANs of one load keep a bounded amount of keys: past it the view says why it stopped.
TEST(HugeTypeRepliesTest, ScanRepliesPastTheKeyBudgetFailTheViewClearly) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        const std::string& name = command[0];
        if (name == "INFO") return fake::bulk("redis_version:7.0.0\r\n");
        // Each reply holds one key of 300 KiB, and the cursor never ends the scan. Three replies
        // make 900 KiB and fit; the fourth reaches 1200 KiB and passes the budget of 1024 KiB.
        if (name == "SCAN")
          return fake::array({fake::bulk("5"), fake::texts({std::string(300 << 10, 'k')})});
        if (name == "COMMAND") return fake::array({fake::null_bulk()});
        if (name == "FT._LIST" || name == "MEMORY") return fake::error("ERR no");
        return fake::simple("OK");
      });
  RedisOptions options;
  options.view_key_bytes = 1u << 20;
  auto session = testing::connect_local(server.port(), options);
  ASSERT_TRUE(session) << core_error_display(session.error());
  for (const char* view : {"keys", "memory"}) {
    SCOPED_TRACE(view);
    auto answer = (*session)->load_view(view, json::Object{{"count", 1000}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(core_error_display(answer.error()),
              "the server's SCAN replies hold more than the 1.0 MB of keys this view reads at "
              "once");
  }
}

// A server that holds more than the views' answers show: each view answers within the
// request's budget, as the command layer runs it, lists what fits and says what it left out.
class BoundedViewsTest : public ::testing::Test {
 protected:
  BoundedViewsTest()
      : server_([this](const std::vector<std::string>& command, int) -> std::optional<std::string> {
          const std::string& name = command[0];
          // The first INFO, sent while connecting, gets a small reply; later ones get info_. A
          // test can therefore change what the views read without breaking the connect.
          if (name == "INFO") return infos_++ == 0 ? fake::bulk("redis_version:7.2.0\r\n") : info_;
          if (name == "SCAN") return scan_;
          // Only CLIENT LIST gets the prepared text; other CLIENT commands, such as CLIENT ID, are
          // answered with 7.
          if (name == "CLIENT") return command[1] == "LIST" ? client_list_ : fake::integer(7);
          if (name == "TYPE") return fake::simple("string");
          if (name == "PTTL") return fake::integer(-1);
          if (name == "MEMORY")
            return command[1] == "USAGE" ? fake::integer(1024) : fake::array({});
          if (name == "COMMAND") return fake::array({fake::null_bulk()});
          if (name == "FT._LIST") return fake::error("ERR no");
          return fake::simple("OK");
        }) {}

  // Makes the next SCAN answer with count keys of exactly the given length, their number at the
  // end. That length must be at least the number of digits, or the unsigned subtraction wraps. The
  // handler reads scan_ without a lock, so this may be called only between loads.
  void keys(std::size_t count, std::size_t bytes, char fill) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string number = std::to_string(i);
      names.push_back(std::string(bytes - number.size(), fill) + number);
    }
    scan_ = fake::array({fake::bulk("0"), fake::texts(names)});
  }

  // The view's report as the command layer makes it.
  json::Value load(const std::string& view) {
    // The session is opened on first use and kept, so later loads in a test share one connection.
    // A failure is recorded and gives a null value.
    if (!session_) {
      auto session = testing::connect_local(server_.port());
      EXPECT_TRUE(session) << core_error_display(session.error());
      if (!session) return json::Value();
      session_ = std::move(*session);
    }
    auto report = view_value_of(within_request_budget(RequestBudget::for_cap(), "The report", [&] {
      return session_->load_view_answer(view, nullptr);
    }));
    EXPECT_TRUE(report) << core_error_display(report.error());
    return report ? std::move(*report) : json::Value();
  }

  std::size_t sent(const std::string& name) const { return server_.commands_named(name).size(); }

  // The prepared replies are declared before server_ and so outlive it, while session_ comes last
  // and is closed before the server goes away.
  std::string info_ = fake::bulk("redis_version:7.2.0\r\n# Keyspace\r\ndb0:keys=600,expires=0\r\n");
  std::string scan_ = fake::array({fake::bulk("0"), fake::array({})});
  std::string client_list_ = fake::bulk("");
  std::atomic<int> infos_{0};
  FakeRespServer server_;
  std::unique_ptr<EngineSession> session_;
};

// 600 keys of 100 KiB of bytes that write as six, and 60 keys of 1 MiB: the page lists the
// rows that fit, and only their keys are asked about.
TEST_F(BoundedViewsTest, AKeysPageListsTheRowsThatFit) {
  struct Case {
    std::size_t count, bytes;
    char fill;
  };
  // The control byte is written in JSON as a six-character escape, so 600 keys of 100 KiB, about
  // 59 MiB, grow to some 350 MiB. The second case reaches the bound with plain letters, by raw
  // size alone.
  for (const Case& c : {Case{600, 100u << 10, '\x01'}, Case{60, 1u << 20, 'k'}}) {
    SCOPED_TRACE(c.count);
    keys(c.count, c.bytes, c.fill);
    // The server counts commands over both cases, so each case compares against its own starting
    // point.
    const std::size_t asked = sent("TYPE");
    const json::Value page = load("keys");
    const auto& rows = page.find("keys")->as_array();
    ASSERT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), c.count);
    EXPECT_TRUE(page.find("truncated")->as_bool());
    // The cut is not a page break: cursor 0 says the scan is over, so only the truncated flag
    // tells of the missing rows.
    EXPECT_EQ(page.find("cursor")->as_string(), "0");
    EXPECT_EQ(sent("TYPE") - asked, rows.size());
    // A listed key is shown in full: the page is cut between rows, not within a key.
    EXPECT_EQ(rows.back().find("key")->as_string().size(), c.bytes);
    EXPECT_EQ(rows.back().find("type")->as_string(), "string");
    EXPECT_EQ(rows.back().find("bytes")->as_number().as_signed(), 1024);
  }
}

// 60 keys of 1 MiB: the sample measures as many as the view measures at once, and says so.
TEST_F(BoundedViewsTest, TheMemorySampleMeasuresWhatItHoldsAtOnce) {
  keys(60, 1u << 20, 'k');
  const json::Value report = load("memory");
  const json::Value& sample = *report.find("sample");
  // Each key is 1 MiB, so the byte bound shifted right by 20 is the number of keys that fit.
  EXPECT_EQ(sample.find("scanned")->as_number().as_unsigned(), kMeasuredKeyBytes >> 20);
  EXPECT_FALSE(sample.find("complete")->as_bool());
  EXPECT_TRUE(sample.find("truncated")->as_bool());
  EXPECT_FALSE(sample.find("largest")->as_array().empty());
  EXPECT_EQ(sent("TYPE"), kMeasuredKeyBytes >> 20);
}

// A CLIENT LIST of 60 MiB of the shortest lines that make a row: its first lines are read,
// the rows first in the view's order listed, and the answer says that some were left out.
TEST_F(BoundedViewsTest, AClientListPastTheBoundIsListedByItsFirstRows) {
  std::string lines;
  // Ids start over after 99999, because 60 MiB hold far more lines than that. Equal ids therefore
  // occur, and the order check below allows neighbours to be equal.
  for (std::size_t i = 0; lines.size() < (60u << 20); ++i)
    lines += "id=" + std::to_string(i % 100000) + "\n";
  client_list_ = fake::bulk(lines);
  const json::Value report = load("clients");
  const auto& rows = report.find("clients")->as_array();
  ASSERT_EQ(rows.size(), kMaxClientRows);
  EXPECT_TRUE(report.find("truncated")->as_bool());
  EXPECT_EQ(rows.front().find("id")->as_number().as_signed(), 0);
  for (std::size_t i = 1; i < rows.size(); ++i)
    ASSERT_LE(rows[i - 1].find("id")->as_number().as_signed(),
              rows[i].find("id")->as_number().as_signed());

  // The same session then loads a short list, which shows that the flag belongs to one answer and
  // does not stick.
  client_list_ = fake::bulk("id=3 idle=5\nid=4 idle=9\n");
  const json::Value small = load("clients");
  EXPECT_EQ(small.find("clients")->as_array().size(), 2u);
  EXPECT_FALSE(small.find("truncated")->as_bool());
}

// An INFO past what the client reads is read past and refused, at connect and in the views.
TEST_F(BoundedViewsTest, AnInfoPastItsBoundIsRefusedClearly) {
  // Grows the text until it is just past the bound, adding one short field at a time.
  std::string fields;
  for (std::size_t i = 0; fields.size() <= kInfoReplyBytes; ++i)
    fields += "f" + std::to_string(i) + ":1\r\n";
  info_ = fake::bulk(fields);
  const std::string refusal = "the server's INFO reply is larger than the 1 MiB this client reads";
  // info_ already holds the large reply here, so this also shows that the keys view answers in
  // spite of it.
  ASSERT_TRUE(load("keys").is_object());  // connected on the plain INFO
  for (const char* view : {"overview", "memory", "clients"}) {
    SCOPED_TRACE(view);
    auto report = session_->load_view(view, nullptr);
    ASSERT_FALSE(report);
    EXPECT_EQ(core_error_display(report.error()), refusal);
  }
  infos_ = 1;  // the next session's connect gets the large one
  auto refused = testing::connect_local(server_.port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()), refusal);
}

}  // namespace
}  // namespace tavolk::redis
