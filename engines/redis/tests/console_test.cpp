#include "console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>

#include "redis_test_support.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/testing/fake_resp_server.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::redis {
namespace {

namespace fake = tavolk::testing::resp;
using tavolk::testing::FakeRespServer;
using Kind = RespValue::Kind;

std::string json_text(const json::Value& value) {
  json::Writer writer;
  writer.value(value);
  return writer.take();
}

// The output of a console run that must answer.
json::Value answered_run(RedisSessionState& session, const std::string& input) {
  auto output = redis_run_console(session, input);
  EXPECT_TRUE(output) << core_error_display(output.error());
  return output ? std::move(*output) : json::Value();
}

TEST(ConsoleLinesTest, DropsBlankAndCommentLines) {
  auto lines = redis_console_lines("PING\r\n\n   \n# note\n\t info memory  \n");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"PING", "info memory"}));
}

TEST(SplitCommandLineTest, Tokens) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"set greeting \"hello world\"", {"set", "greeting", "hello world"}},
      {"set k \"\"", {"set", "k", ""}},
      {"\"a\\x41\\n\"", {std::string("aA\n")}},
      {"\"\\a\\b\\r\\t\\\\\\\"\\e\"", {std::string("\x07\x08\r\t\\\"e")}},
      {"'it\\'s'", {"it's"}},
      {"'C:\\temp'", {"C:\\temp"}},
      {"abc\"def", {"abc\"def"}},
      {"\"\\xff\\x00\"", {std::string("\xff\x00", 2)}},
      {"get\xC2\xA0key", {"get", "key"}},  // a no-break space separates too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto split = split_command_line(c.line);
    ASSERT_FALSE(split.error) << *split.error;
    EXPECT_EQ(split.tokens, c.tokens);
  }
}

TEST(SplitCommandLineTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"\\xZZ\"", "bad escape \\xZZ"},
      {"\"\\x4\"", "bad escape \\x4\""},
      {"\"\\x", "bad escape \\x"},
      // Two characters are taken, whole: the euro sign and the closing quote.
      {"get \"\\x\xE2\x82\xAC\"", "bad escape \\x\xE2\x82\xAC\""},
      {"\"abc\"def", "a closing quote must be followed by a space"},
      {"'abc'def", "a closing quote must be followed by a space"},
      {"\"abc", "unbalanced double quotes"},
      {"\"abc\\", "unbalanced double quotes"},
      {"'abc", "unbalanced single quotes"},
      {"'abc\\'", "unbalanced single quotes"},
      {"   ", "nothing to run"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    auto split = split_command_line(line);
    ASSERT_TRUE(split.error);
    EXPECT_EQ(*split.error, error);
  }
}

TEST(DeniedCommandTest, TheTenCommands) {
  EXPECT_EQ(*denied_command("SELECT"),
            "SELECT changes the database; edit the connection to use another one, so the console "
            "does not run it.");
  for (const char* name : {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "SYNC", "PSYNC",
                           "QUIT", "RESET", "HELLO"})
    EXPECT_TRUE(denied_command(name)) << name;
  EXPECT_FALSE(denied_command("UNSUBSCRIBE"));
  EXPECT_FALSE(denied_command("select"));  // the caller upper-cases first
}

RespValue texts(std::vector<std::string> items) {
  std::vector<RespValue> values;
  for (auto& item : items) values.push_back(RespValue::of_simple(item));
  return RespValue::of_list(Kind::Set, std::move(values));
}

// A COMMAND INFO entry: name, arity, flags, first, last, step, categories, tips, keys, subs.
RespValue entry(const std::string& name, std::vector<std::string> flags,
                std::vector<std::string> categories, std::vector<RespValue> subcommands = {},
                bool redis6 = false) {
  std::vector<RespValue> items{RespValue::of_bulk(name),    RespValue::of_integer(-1),
                               texts(std::move(flags)),     RespValue::of_integer(1),
                               RespValue::of_integer(1),    RespValue::of_integer(1),
                               texts(std::move(categories))};
  if (!redis6) {
    items.push_back(RespValue::of_list(Kind::Array, {}));
    items.push_back(RespValue::of_list(Kind::Array, {}));
    items.push_back(RespValue::of_list(Kind::Array, std::move(subcommands)));
  }
  return RespValue::of_list(Kind::Array, std::move(items));
}

RespValue info_reply(RespValue e) {
  return RespValue::of_list(Kind::Array, {std::move(e)});
}

// The entry with one key spec carrying `flags` (a map, as RESP3 gives it).
RespValue with_key_flags(RespValue e, std::vector<std::string> flags) {
  e.items[8] = RespValue::of_list(
      Kind::Array,
      {RespValue::of_list(Kind::Map, {RespValue::of_bulk("flags"), texts(std::move(flags))})});
  return e;
}

// COMMAND INFO's answer: one element per name asked, the entry's frame that `entry_of` gives
// for it, or null for a command the server does not know.
std::string command_info(
    const std::vector<std::string>& command,
    const std::function<std::optional<std::string>(const std::string&)>& entry_of) {
  std::vector<std::string> entries;
  for (std::size_t i = 2; i < command.size(); ++i)
    entries.push_back(entry_of(command[i]).value_or(fake::null_bulk()));
  return fake::array(entries);
}

TEST(SafeModeCheckTest, Verdicts) {
  RespValue config =
      entry("config", {}, {"@slow"},
            {entry("config|get", {"admin", "noscript", "loading", "stale", "readonly"}, {"@admin"}),
             entry("config|set", {"admin", "noscript"}, {"@admin", "@dangerous"})});
  struct Case {
    std::string name;
    std::optional<std::string> sub;
    RespValue reply;
    std::optional<std::string> verdict;
  };
  const Case cases[] = {
      {"GET", "K", info_reply(entry("get", {"readonly", "fast"}, {"@read", "@string"})),
       std::nullopt},
      {"SET", "K", info_reply(entry("set", {"write", "denyoom"}, {"@write"})),
       "SET can change data or the server. Safe Mode runs read commands only."},
      {"KEYS", "*",
       info_reply(entry("keys", {"readonly"}, {"@keyspace", "@read", "@slow", "@dangerous"})),
       "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does."},
      {"DANGER", std::nullopt, info_reply(entry("danger", {"readonly", "DANGEROUS"}, {})),
       "DANGER is marked dangerous; Safe Mode does not run it."},
      {"NOSUCHCMD", std::nullopt, RespValue::of_list(Kind::Array, {RespValue::null()}),
       "NOSUCHCMD is not a command this server knows."},
      {"X", std::nullopt, RespValue::of_list(Kind::Array, {}),
       "X is not a command this server knows."},
      {"CONFIG", "GET", info_reply(config), std::nullopt},
      {"CONFIG", "SET", info_reply(config),
       "CONFIG can change data or the server. Safe Mode runs read commands only."},
      {"CONFIG", std::nullopt, info_reply(config),
       "CONFIG needs a subcommand Safe Mode can check."},
      {"CONFIG", "NOPE", info_reply(config), "CONFIG needs a subcommand Safe Mode can check."},
      // Redis 6 entries have no subcommand list: the container's own flags decide.
      {"OBJECT", "ENCODING",
       info_reply(entry("object", {"readonly", "random"}, {"@keyspace"}, {}, true)), std::nullopt},
      // ... but MEMORY there is read-only as a whole, MEMORY PURGE too: only its known reads.
      {"MEMORY", "PURGE",
       info_reply(entry("memory", {"readonly", "random"}, {"@read", "@slow"}, {}, true)),
       "MEMORY needs a subcommand Safe Mode can check."},
      {"MEMORY", "USAGE",
       info_reply(entry("memory", {"readonly", "random"}, {"@read", "@slow"}, {}, true)),
       std::nullopt},
      {"CONFIG", "SET", info_reply(entry("config", {"admin", "noscript"}, {"@admin"}, {}, true)),
       "CONFIG can change data or the server. Safe Mode runs read commands only."},
      {"BROKEN", std::nullopt, info_reply(RespValue::of_bulk("broken")),
       "BROKEN can change data or the server. Safe Mode runs read commands only."},
      // The known read commands by the name the server reports, whatever their flags.
      {"CLIENT", "LIST",
       info_reply(entry("client", {}, {"@slow"},
                        {entry("client|list", {"admin", "noscript"}, {"@admin", "@dangerous"})})),
       std::nullopt},
      // A renamed command is judged as the command it runs: CONFIG under the name TIME,
      // FLUSHALL under PING, MONITOR under M, GET under FLUSHALL. A name without a text
      // matches no known read command.
      {"TIME", "SET", info_reply(config),
       "TIME can change data or the server. Safe Mode runs read commands only."},
      {"TIME", "GET", info_reply(config), std::nullopt},
      {"TIME", std::nullopt, info_reply(config), "TIME needs a subcommand Safe Mode can check."},
      {"PING", std::nullopt,
       info_reply(entry("flushall", {"write"}, {"@keyspace", "@write", "@dangerous"})),
       "PING can change data or the server. Safe Mode runs read commands only."},
      {"M", std::nullopt, info_reply(entry("monitor", {"admin", "noscript"}, {"@dangerous"})),
       "MONITOR streams every command and never returns, so the console does not run it."},
      {"FLUSHALL", std::nullopt, info_reply(entry("get", {"readonly", "fast"}, {"@read"})),
       std::nullopt},
      {"K", "*", info_reply(entry("keys", {"readonly"}, {"@read", "@dangerous"})),
       "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does."},
      // A read-only command whose key specs say it writes the key it names (PFCOUNT stores
      // its count inside the value) is no read.
      {"PFCOUNT", "hll",
       info_reply(with_key_flags(entry("pfcount", {"readonly"}, {"@read", "@hyperloglog"}),
                                 {"RW", "access"})),
       "PFCOUNT can change data or the server. Safe Mode runs read commands only."},
      {"GET", "k",
       info_reply(with_key_flags(entry("get", {"readonly", "fast"}, {"@read"}), {"RO", "access"})),
       std::nullopt},
      {"PFCOUNT", "hll",
       info_reply(entry("pfcount", {"readonly", "may_replicate"}, {"@read"}, {}, true)),
       "PFCOUNT can change data or the server. Safe Mode runs read commands only."},
      {"PFCOUNT", "hll", info_reply(entry("pfcount", {"readonly"}, {"@read"}, {}, true)),
       "PFCOUNT can change data or the server. Safe Mode runs read commands only."},
      // Scripts are refused whatever their flags: a read-only script may still call SLOWLOG
      // RESET, and EVAL_RO caches its script; judged by category, also under another name.
      {"EVAL_RO", "return 1",
       info_reply(
           entry("eval_ro", {"readonly", "noscript", "movablekeys"}, {"@slow", "@scripting"})),
       "EVAL_RO runs a script, which may call commands Safe Mode cannot check; Safe Mode does "
       "not run scripts."},
      {"GET", "f", info_reply(entry("fcall_ro", {"readonly", "noscript"}, {"@slow", "@scripting"})),
       "GET runs a script, which may call commands Safe Mode cannot check; Safe Mode does not "
       "run scripts."},
      {"PING", std::nullopt,
       info_reply(RespValue::of_list(
           Kind::Array,
           {RespValue::of_list(Kind::Array, {}), RespValue::of_integer(-1), texts({"readonly"})})),
       std::nullopt},
      {"PING", std::nullopt,
       info_reply(RespValue::of_list(Kind::Array, {RespValue::of_list(Kind::Array, {}),
                                                   RespValue::of_integer(-1), texts({"admin"})})),
       "PING can change data or the server. Safe Mode runs read commands only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.sub.value_or(""));
    EXPECT_EQ(safe_mode_check(c.name, c.sub, c.reply), c.verdict);
  }
}

TEST(SafeModeGateTest, AsksOncePerCommandAndSubcommandPair) {
  // A server that runs CONFIG under the name TIME.
  const std::string config = fake::array(
      {fake::bulk("config"), fake::integer(-2), fake::array({}), fake::integer(0), fake::integer(0),
       fake::integer(0), fake::array({fake::simple("@slow")}), fake::array({}), fake::array({}),
       fake::array(
           {fake::array({fake::bulk("config|get"), fake::integer(-3),
                         fake::array({fake::simple("admin")}), fake::integer(0), fake::integer(0),
                         fake::integer(0), fake::array({fake::simple("@dangerous")})}),
            fake::array({fake::bulk("config|set"), fake::integer(-4),
                         fake::array({fake::simple("admin")}), fake::integer(0), fake::integer(0),
                         fake::integer(0), fake::array({fake::simple("@dangerous")})})})});
  FakeRespServer server([&](const std::vector<std::string>& command,
                            int) -> std::optional<std::string> {
    if (command[0] == "COMMAND" && (command[2] == "TIME" || command[2] == "CONFIG"))
      return fake::array({config});
    if (command[0] == "COMMAND" && (command[2] == "GET" || command[2] == "PING"))
      return fake::array(
          {fake::array({fake::bulk(command[2] == "GET" ? "get" : "ping"), fake::integer(2),
                        fake::array({fake::simple("readonly")}), fake::integer(1), fake::integer(1),
                        fake::integer(1), fake::array({fake::simple("@read")})})});
    if (command[0] == "COMMAND" && command[2] == "FAILS")
      return fake::error("NOPERM User tavolk has no permissions to run the 'command|info' command");
    return fake::array({fake::null_bulk()});
  });
  auto connection = RespConnection::open(RespSettings{"127.0.0.1", server.port()}, {});
  ASSERT_TRUE(connection);
  RedisSessionState session;
  SafeModeRun run;
  auto check = [&](const std::string& name, std::optional<std::string> sub) {
    return safe_mode_gate(session, run, **connection, name, sub);
  };
  // Known read commands are looked up too: only the server knows what a name runs.
  EXPECT_FALSE(check("CONFIG", "GET"));
  EXPECT_FALSE(check("PING", std::nullopt));
  EXPECT_EQ(server.commands_named("COMMAND").size(), 2u);
  EXPECT_EQ(*check("TIME", "SET"),
            "TIME can change data or the server. Safe Mode runs read commands only.");
  EXPECT_FALSE(check("TIME", "GET"));
  EXPECT_EQ(server.commands_named("COMMAND").size(), 4u);

  EXPECT_FALSE(check("GET", "K"));
  EXPECT_FALSE(check("GET", "K"));
  EXPECT_FALSE(check("PING", std::nullopt));
  EXPECT_EQ(server.commands_named("COMMAND").size(), 5u);
  EXPECT_FALSE(check("GET", "OTHER"));
  EXPECT_EQ(server.commands_named("COMMAND").size(), 6u);

  // A name holding "|" is never a command the server runs, and no joined text confuses the
  // pair ("A|B", "") with ("A", "B").
  EXPECT_EQ(*check("CONFIG|GET", std::nullopt), "CONFIG|GET is not a command this server knows.");
  EXPECT_EQ(*check("CONFIG GET", std::nullopt), "CONFIG GET is not a command this server knows.");
  // The server's refusal follows the look-up's own text (an ACL's NOPERM names the user).
  EXPECT_EQ(*check("FAILS", std::nullopt),
            "Could not look up FAILS; Safe Mode only runs commands it can check. NOPERM User "
            "tavolk has no permissions to run the 'command|info' command");
  std::size_t asked = server.commands_named("COMMAND").size();
  EXPECT_TRUE(check("FAILS", std::nullopt));
  EXPECT_EQ(server.commands_named("COMMAND").size(), asked);
}

TEST(VerdictCacheTest, HoldsEachNameOnceWithinItsBytes) {
  VerdictCache cache;
  const std::string name(1000, 'N');
  cache.store({name, "K"}, name + " can change data or the server.");
  cache.store({"GET", "K"}, std::nullopt);
  cache.store({"X", ""}, "Could not look up X; Safe Mode only runs commands it can check.");
  EXPECT_EQ(cache.find({name, "K"}),
            std::optional<std::optional<std::string>>(name + " can change data or the server."));
  auto allowed = cache.find({"GET", "K"});
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(*allowed);
  EXPECT_EQ(*cache.find({"X", ""}),
            "Could not look up X; Safe Mode only runs commands it can check.");
  EXPECT_FALSE(cache.find({"GET", "k"}));
  // The long name counts once (with the sub and the rest of its refusal).
  EXPECT_LT(cache.bytes(), 1000 + 3 * VerdictCache::kEntryCost + 200);

  const std::string long_name(64 * 1024, 'L');
  for (int i = 0; i < 100; ++i) {
    cache.store({long_name + std::to_string(i), ""},
                long_name + std::to_string(i) + " is not a command this server knows.");
    EXPECT_LE(cache.bytes(), VerdictCache::kMaxBytes);
  }
  EXPECT_TRUE(cache.find({long_name + "99", ""}));
  EXPECT_FALSE(cache.find({name, "K"}));  // the oldest went first
  cache.store({std::string(VerdictCache::kMaxBytes, 'H'), ""}, std::nullopt);
  EXPECT_FALSE(cache.find({std::string(VerdictCache::kMaxBytes, 'H'), ""}));
  EXPECT_TRUE(cache.find({long_name + "99", ""}));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(RenderReplyTest, Shapes) {
  auto bulk = [](std::string bytes) { return RespValue::of_bulk(std::move(bytes)); };
  RespValue big;
  big.kind = Kind::BigNumber;
  big.text = "-123456789012345678901234567890";
  RespValue verbatim;
  verbatim.kind = Kind::Verbatim;
  verbatim.format = "txt";
  verbatim.text = "hello";
  RespValue inf;
  inf.kind = Kind::Double;
  inf.number = std::numeric_limits<double>::infinity();
  RespValue half;
  half.kind = Kind::Double;
  half.number = 1.5;
  RespValue boolean;
  boolean.kind = Kind::Boolean;
  boolean.boolean = true;
  RespValue attribute =
      RespValue::of_list(Kind::Attribute, {bulk("ttl"), RespValue::of_integer(3)});
  attribute.annotated = std::make_shared<const RespValue>(RespValue::of_integer(7));
  RespValue push = RespValue::of_list(Kind::Push, {RespValue::of_integer(1)});
  push.text = "message";
  const std::pair<RespValue, std::string> cases[] = {
      {RespValue::null(), R"({"type":"nil"})"},
      {RespValue::of_integer(-5), R"({"type":"integer","value":-5})"},
      {RespValue::of_integer(9007199254740991), R"({"type":"integer","value":9007199254740991})"},
      {RespValue::of_integer(-9007199254740991), R"({"type":"integer","value":-9007199254740991})"},
      {RespValue::of_integer(9007199254740993), R"({"type":"integer","value":"9007199254740993"})"},
      {RespValue::of_integer(std::numeric_limits<std::int64_t>::min()),
       R"({"type":"integer","value":"-9223372036854775808"})"},
      {big, R"({"type":"integer","value":"-123456789012345678901234567890"})"},
      {inf, R"({"type":"double","value":null})"},
      {half, R"({"type":"double","value":1.5})"},
      {boolean, R"({"type":"boolean","value":true})"},
      {RespValue::of_simple("OK"), R"({"type":"status","value":"OK"})"},
      {bulk(""), R"({"type":"string","value":"","binary":false,"bytes":0})"},
      {bulk("\xFF"), R"({"type":"string","value":"�","binary":true,"bytes":1})"},
      {verbatim, R"({"type":"string","value":"hello","binary":false,"bytes":5})"},
      {attribute, R"({"type":"integer","value":7})"},
      {push, R"({"type":"array","items":[{"type":"integer","value":1}],"total":1})"},
      {RespValue::of_list(Kind::Set, {}), R"({"type":"set","items":[],"total":0})"},
      {RespValue::of_list(
           Kind::Map, {bulk("k"), RespValue::of_integer(1), bulk("k"), RespValue::of_integer(2)}),
       R"({"type":"map","entries":[[{"type":"string","value":"k","binary":false,"bytes":1},{"type":"integer","value":1}],[{"type":"string","value":"k","binary":false,"bytes":1},{"type":"integer","value":2}]],"total":2})"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(render_reply(reply), expected);
  auto rendered = [](const RespValue& reply) {
    auto value = json::parse(render_reply(reply));
    EXPECT_TRUE(value);
    return value ? std::move(*value) : json::Value();
  };

  std::vector<RespValue> many;
  for (int i = 0; i < 1500; ++i) many.push_back(RespValue::of_integer(i));
  json::Value list = rendered(RespValue::of_list(Kind::Array, many));
  EXPECT_EQ(list.find("items")->as_array().size(), 1000u);
  EXPECT_EQ(list.find("total")->as_number().as_unsigned(), 1500u);

  // A cut inside a multi-byte character leaves one replacement character at the end.
  std::string text(65535, 'a');
  text += "\xC3\xA9";
  json::Value cut = rendered(bulk(text));
  EXPECT_EQ(cut.find("value")->as_string().substr(65535), "\xEF\xBF\xBD");
  EXPECT_FALSE(cut.find("binary")->as_bool());
  EXPECT_EQ(cut.find("bytes")->as_number().as_unsigned(), 65537u);
  EXPECT_EQ(rendered(bulk(std::string(65536, 'b'))).find("value")->as_string().size(), 65536u);
}

TEST(ConsoleFakeServerTest, Resp3FramesNestedErrorsAndSafeModeWithTheRedis6Table) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        const std::string& name = command[0];
        if (name == "EXEC")
          return fake::array({fake::simple("OK"), fake::array({fake::error("WRONGTYPE deep")})});
        if (name == "MAPPY") return fake::map({fake::bulk("a"), fake::integer(1)});
        if (name == "ATTR") return "|1\r\n+key-popularity\r\n%0\r\n,2.5\r\n";
        if (name == "COMMAND")
          return command_info(command, [](const std::string& asked) -> std::optional<std::string> {
            if (asked != "OBJECT") return std::nullopt;
            return fake::array({fake::bulk("object"), fake::integer(-2),
                                fake::array({fake::simple("readonly")}), fake::integer(2),
                                fake::integer(2), fake::integer(1)});
          });
        return fake::simple("OK");
      });
  RedisSessionState session;
  session.client = RespSettings{"127.0.0.1", server.port()};
  auto run = [&](const std::string& input) { return answered_run(session, input); };
  auto output = run("EXEC\nMAPPY\nATTR");
  const auto& results = output.find("results")->as_array();
  EXPECT_EQ(json_text(*results[0].find("reply")), R"({"type":"error","value":"WRONGTYPE deep"})");
  EXPECT_EQ(results[1].find("reply")->find("type")->as_string(), "map");
  EXPECT_EQ(json_text(*results[2].find("reply")), R"({"type":"double","value":2.5})");
  EXPECT_EQ(server.commands_named("CLIENT").front(),
            (std::vector<std::string>{"CLIENT", "SETNAME", "Tavolk-console"}));

  session.read_only = true;
  auto safe = run("object encoding k\nnosuch");
  EXPECT_EQ(safe.find("results")->as_array()[0].find("reply")->find("type")->as_string(), "status");
  EXPECT_EQ(safe.find("results")->as_array()[1].find("reply")->find("type")->as_string(),
            "refused");
  EXPECT_TRUE(safe.find("read_only")->as_bool());
  // Sent upper-cased, arguments as typed.
  EXPECT_EQ(server.commands_named("OBJECT").front(),
            (std::vector<std::string>{"OBJECT", "encoding", "k"}));
}

// A run's answer is written within its bound, as the command layer runs it (under the request's
// budget): a list of 480 strings of 64 KiB of bytes that write as six each is shown as far as
// its strings fit, its total saying how many it holds; a nested one stops at every level where
// an element does not fit; the replies of later lines that find no room left say so, and lines
// of the user's own that do not fit are shown by their start.
TEST(ConsoleFakeServerTest, AnAnswerPastItsBoundIsCutAndSaysSo) {
  const std::string string = fake::bulk(std::string(64u << 10, '\x01'));
  const std::string flat = fake::array(std::vector<std::string>(480, string));
  const std::string nested =
      fake::array(std::vector<std::string>(5, fake::array(std::vector<std::string>(96, string))));
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "LRANGE") return command[1] == "flat" ? flat : nested;
        if (command[0] == "EXISTS") return fake::integer(0);
        return fake::simple("OK");
      });
  RedisSessionState session;
  session.client = RespSettings{"127.0.0.1", server.port()};
  std::optional<std::string> failure;
  auto run = [&](const std::string& input) {
    Result<ConsoleAnswer> answer =
        within_request_budget(RequestBudget::for_cap(), "The answer",
                              [&] { return redis_console_answer(session, input); });
    EXPECT_TRUE(answer) << core_error_display(answer.error());
    if (!answer) return json::Value();
    EXPECT_LE(answer->text.size(), 32u << 20);
    failure = answer->error;
    auto value = json::parse(answer->text);
    EXPECT_TRUE(value);
    return value ? std::move(*value) : json::Value();
  };
  auto reply_of = [](const json::Value& output, std::size_t i) -> const json::Value& {
    return *output.find("results")->as_array()[i].find("reply");
  };
  auto shown = [](const json::Value& list) { return list.find("items")->as_array().size(); };

  const json::Value once = run("LRANGE flat 0 -1");
  const json::Value& list = reply_of(once, 0);
  EXPECT_EQ(list.find("total")->as_number().as_unsigned(), 480u);
  EXPECT_GT(shown(list), 40u);
  EXPECT_LT(shown(list), 480u);
  EXPECT_EQ(list.find("items")->as_array().back().find("value")->as_string(),
            std::string(64u << 10, '\x01'));
  EXPECT_FALSE(failure);

  const json::Value deep = run("LRANGE nested 0 -1");
  const json::Value& outer = reply_of(deep, 0);
  EXPECT_EQ(outer.find("total")->as_number().as_unsigned(), 5u);
  ASSERT_EQ(shown(outer), 1u);
  const json::Value& inner = outer.find("items")->as_array()[0];
  EXPECT_EQ(inner.find("total")->as_number().as_unsigned(), 96u);
  EXPECT_LT(shown(inner), 96u);

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "LRANGE flat 0 -1\n";
  const json::Value tenfold = run(ten);
  ASSERT_EQ(tenfold.find("results")->as_array().size(), 10u);
  const std::string left_out =
      "The reply is too large to show: the replies of one run may take up to 32 MiB.";
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(reply_of(tenfold, i).find("type")->as_string(), "error");
    EXPECT_EQ(reply_of(tenfold, i).find("value")->as_string(), left_out);
  }
  EXPECT_EQ(failure, left_out);
  EXPECT_EQ(server.commands_named("LRANGE").size(), 12u);  // every line ran

  const std::string name(640u << 10, 'k');
  std::string long_lines;
  for (int i = 0; i < 100; ++i) long_lines += "EXISTS " + name + "\n";
  const json::Value typed = run(long_lines);
  const auto& results = typed.find("results")->as_array();
  ASSERT_EQ(results.size(), 100u);
  EXPECT_EQ(results[0].find("command")->as_string(), "EXISTS " + name);
  const std::string cut = std::string(results[99].find("command")->as_string());
  EXPECT_EQ(cut, "EXISTS " + std::string(193, 'k') + "\u2026");
  for (const auto& result : results)
    EXPECT_EQ(json_text(*result.find("reply")), R"({"type":"integer","value":0})");
}

TEST(BusyKillCommandTest, TheBusyAnswerNamesWhatEndsIt) {
  using Kill = std::optional<std::vector<std::string>>;
  using Kind = RespError::Kind;
  const std::tuple<Kind, std::string, Kill> cases[] = {
      {Kind::Server,
       "BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
       Kill({"SCRIPT", "KILL"})},
      {Kind::Server,
       "BUSY Redis is busy running a script. You can only call FUNCTION KILL or SHUTDOWN NOSAVE.",
       Kill({"FUNCTION", "KILL"})},
      {Kind::Server, "BUSY", Kill({"SCRIPT", "KILL"})},
      {Kind::Server, "BUSYKEY Target key name already exists.", std::nullopt},
      {Kind::Server, "ERR unknown command", std::nullopt},
      {Kind::Timeout, "BUSY no reply", std::nullopt},
  };
  for (const auto& [kind, text, kill] : cases)
    EXPECT_EQ(busy_kill_command(RespError(kind, text)), kill) << text;
}

// Every text of the output, server errors, replies and the tokenizer's own included, is
// valid UTF-8 however invalid the bytes behind it: the output is kept in the query history,
// and a text that does not read back would make the profile unreadable at the next start.
TEST(ConsoleFakeServerTest, TextsFromInvalidBytesAreValidUtf8AndReadBackAsJson) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        const std::string& name = command[0];
        if (name == "COMMAND" && command.size() >= 3 && command[1] == "INFO")
          return fake::array({fake::array(
              {fake::bulk("command"), fake::integer(-1), fake::array({fake::simple("loading")})})});
        if (name == "COMMAND")
          return fake::error("ERR unknown subcommand '" + command[1] + "'. Try COMMAND HELP.");
        if (name == "BLOB") return "!6\r\nERR \xFE\xFF\r\n";
        if (name == "NESTED") return fake::array({fake::integer(1), fake::error("ERR \xC3(")});
        if (name == "STATUS") return "+caf\xE9\r\n";
        if (name == "VERB")
          return "=8\r\ntxt:\xFF\xFE"
                 "ab\r\n";
        return fake::simple("OK");
      });
  RedisSessionState session;
  session.client = RespSettings{"127.0.0.1", server.port()};
  // Written and read back as the query history does; only valid UTF-8 reads back.
  auto run = [&](const std::string& input) {
    json::Value output = answered_run(session, input);
    if (output.is_null()) return json::Array();
    const std::string written = json_text(output);
    auto read_back = json::parse(written);
    EXPECT_TRUE(read_back) << "the output does not read back as JSON";
    if (!read_back) return json::Array();
    EXPECT_EQ(json_text(*read_back), written);
    return read_back->find("results")->as_array();
  };
  session.read_only = true;  // COMMAND is on the built-in list, once the server names it
  json::Array results = run("COMMAND \"\\xff\"");
  EXPECT_EQ(server.commands_named("COMMAND").back(), (std::vector<std::string>{"COMMAND", "\xFF"}));
  session.read_only = false;
  for (auto& result : run("BLOB\nNESTED\nSTATUS\nVERB\nget \"\\x\xFF"
                          "1\"\nPING \xFF"))
    results.push_back(std::move(result));
  ASSERT_EQ(results.size(), 7u);
  auto value = [&](std::size_t i) { return results[i].find("reply")->find("value")->as_string(); };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  EXPECT_EQ(value(0), "ERR unknown subcommand '" + r + "'. Try COMMAND HELP.");
  EXPECT_EQ(value(1), "ERR " + r + r);
  EXPECT_EQ(value(2), "ERR " + r + "(");
  EXPECT_EQ(value(3), "caf" + r);
  EXPECT_EQ(value(4), r + r + "ab");
  EXPECT_EQ(results[5].find("reply")->find("type")->as_string(), "refused");
  EXPECT_EQ(value(5), "bad escape \\x" + r + "1");
  EXPECT_EQ(results[6].find("command")->as_string(), "PING " + r);

  // Kept in the history as a run's line and error, and read back as the next start reads
  // queries.json.
  tavolk::testing::TempFolder profile;
  const auto file = profile.path() / "queries.json";
  QueryStore store(file, QueryLibrary{});
  for (const auto& result : results) {
    QueryHistory entry;
    entry.connection_id = "00000000-0000-4000-8000-000000000008";
    entry.engine = EngineKind::Redis;
    entry.input = result.find("command")->as_string();
    entry.error = result.find("reply")->find("value")->as_string();
    ASSERT_TRUE(store.record_history(entry));
  }
  auto reloaded = load_query_library(file);
  ASSERT_TRUE(reloaded) << core_error_display(reloaded.error());
  EXPECT_EQ(reloaded->history, store.library().history);
}

// A malformed reply breaks the connection without a transport failure; the run still stops
// there and the next run goes out on a new connection instead of failing unsent.
TEST(ConsoleFakeServerTest, AMalformedReplyEndsTheRunAndTheNextRunIsSent) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        const std::string& name = command[0];
        if (name == "GET") return std::string("$-5\r\n");
        if (name == "COMMAND" && command[2] == "PING")
          return fake::array({fake::array(
              {fake::bulk("ping"), fake::integer(-1), fake::array({fake::simple("fast")})})});
        if (name == "COMMAND") return std::string("*1\r\n?\r\n");
        if (name == "PING") return fake::simple("PONG");
        return fake::simple("OK");
      });
  RedisSessionState session;
  session.client = RespSettings{"127.0.0.1", server.port()};
  auto replies = [&](const std::string& input) {
    std::vector<std::string> out;
    json::Value output = answered_run(session, input);
    if (output.is_null()) return out;
    for (const auto& result : output.find("results")->as_array())
      out.push_back(json_text(*result.find("reply")));
    return out;
  };
  const std::string broken =
      R"({"type":"error","value":"malformed reply from the server: a bad length. The console )"
      R"(reconnects on the next run."})";
  const std::string pong = R"({"type":"status","value":"PONG"})";
  EXPECT_EQ(replies("GET x"), (std::vector<std::string>{broken}));
  EXPECT_EQ(replies("PING"), (std::vector<std::string>{pong}));
  // Mid-run, the lines after the broken reply are not run.
  EXPECT_EQ(replies("GET x\nPING"), (std::vector<std::string>{broken}));
  EXPECT_EQ(replies("PING"), (std::vector<std::string>{pong}));
  EXPECT_EQ(server.commands_named("PING").size(), 2u);
  EXPECT_EQ(server.connections(), 3);

  // Safe Mode's own look-up breaks it the same way.
  session.read_only = true;
  auto refused = replies("OBJECT ENCODING k");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("\"refused\""), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("reconnects on the next run."), std::string::npos) << refused[0];
  EXPECT_EQ(replies("PING"), (std::vector<std::string>{pong}));
  EXPECT_EQ(server.connections(), 4);
}

// A look-up that gets no answer says nothing about the command: it ends the run as a
// command's time-out does (a stalled proxy would otherwise hold the console once per name),
// and nothing of it is remembered.
TEST(ConsoleFakeServerTest, ALookUpWithoutAnAnswerEndsTheRun) {
  tavolk::testing::Gate stalled;
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "COMMAND") stalled.wait();
        return fake::simple("OK");
      });
  struct Release {
    tavolk::testing::Gate& gate;
    ~Release() { gate.open(); }
  } release{stalled};
  RedisSessionState session;
  session.client = RespSettings{"127.0.0.1", server.port()};
  session.read_only = true;
  session.options.console_reply_limit = std::chrono::milliseconds(100);
  for (int run = 0; run < 2; ++run) {
    json::Value output = answered_run(session, "GET k\nGET other\nPING");
    ASSERT_TRUE(output.is_object());
    const auto& results = output.find("results")->as_array();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(json_text(*results[0].find("reply")),
              R"({"type":"refused","value":"Could not look up GET; Safe Mode only runs commands )"
              R"(it can check. no reply from the server within 100 milliseconds. The console )"
              R"(reconnects on the next run."})");
  }
  EXPECT_EQ(server.commands_named("COMMAND").size(), 2u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(server.commands_named("GET").empty());
  EXPECT_EQ(session.verdict_cache.size(), 0u);
}

// A server as the console reaches it through a proxy that reconnects to its backend: the test
// swaps what answers between runs while the console's socket stays open. GET may run DEL there
// and INFO may run FLUSHALL (rename-command); what those did is counted, as the oracle.
class SwappedServer {
 public:
  struct Backend {
    std::string run_id = "run-a";  // empty: INFO names none
    bool get_deletes = false;
    bool info_flushes = false;
    std::optional<std::string> info_error;    // INFO's answer instead of its text
    std::optional<std::string> lookup_error;  // the answer to a look-up that asks for GET
  };

  SwappedServer()
      : server_([this](const std::vector<std::string>& command, int) { return answer(command); }) {}

  std::uint16_t port() const { return server_.port(); }
  void swap(Backend backend) {
    std::lock_guard lock(mutex_);
    backend_ = std::move(backend);
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::size_t lookups_of(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& command : server_.commands_named("COMMAND"))
      count += static_cast<std::size_t>(std::count(command.begin() + 2, command.end(), name));
    return count;
  }
  int connections() const { return server_.connections(); }

 private:
  static std::string entry_frame(const std::string& name, const std::string& flag) {
    return fake::array({fake::bulk(name), fake::integer(-1), fake::array({fake::simple(flag)}),
                        fake::integer(1), fake::integer(1), fake::integer(1),
                        fake::array({fake::simple(flag == "write" ? "@write" : "@read")})});
  }

  std::optional<std::string> answer(const std::vector<std::string>& command) {
    std::lock_guard lock(mutex_);
    const std::string& name = command[0];
    if (name == "COMMAND" && command.size() > 2 && command[1] == "INFO") {
      if (backend_.lookup_error && std::count(command.begin() + 2, command.end(), "GET") > 0)
        return fake::error(*backend_.lookup_error);
      return command_info(command, [&](const std::string& asked) -> std::optional<std::string> {
        if (asked == "PING") return entry_frame("ping", "fast");
        if (asked == "GET")
          return backend_.get_deletes ? entry_frame("del", "write")
                                      : entry_frame("get", "readonly");
        if (asked == "INFO")
          return backend_.info_flushes ? entry_frame("flushall", "write")
                                       : entry_frame("info", "loading");
        return std::nullopt;
      });
    }
    if (name == "INFO") {
      if (backend_.info_flushes) {
        ++writes_;
        return fake::simple("OK");
      }
      if (backend_.info_error) return fake::error(*backend_.info_error);
      return fake::bulk("# Server\r\nredis_version:7.0.15\r\n" +
                        (backend_.run_id.empty() ? "" : "run_id:" + backend_.run_id + "\r\n") +
                        "tcp_port:6379\r\n");
    }
    if (name == "GET") {
      if (!backend_.get_deletes) return fake::bulk("kept");
      ++writes_;
      return fake::integer(1);
    }
    if (name == "PING") return fake::simple("PONG");
    return fake::simple("OK");
  }

  mutable std::mutex mutex_;
  Backend backend_;
  int writes_ = 0;
  FakeRespServer server_;  // last: its connections end before the state they read
};

// The reply of each line of a run, as JSON text.
std::vector<std::string> run_replies(RedisSessionState& session, const std::string& input) {
  std::vector<std::string> replies;
  json::Value output = answered_run(session, input);
  if (const json::Value* results = output.find("results"))
    for (const auto& result : results->as_array())
      replies.push_back(json_text(*result.find("reply")));
  return replies;
}

constexpr const char* kKept = R"({"type":"string","value":"kept","binary":false,"bytes":4})";
constexpr const char* kGetWrites =
    R"({"type":"refused","value":"GET can change data or the server. Safe Mode runs read )"
    R"(commands only."})";

// A verdict goes with the server's run_id, read with each run's first look-up: over the same
// socket, a proxy may hand the console a restarted server on which GET runs DEL. A verdict is
// used again only when the run_id read is the one it was asked under, and the run_id is asked
// only of a name the server's table reports as INFO.
TEST(ConsoleFakeServerTest, VerdictsGoWithTheServersRunId) {
  using Backend = SwappedServer::Backend;
  struct Case {
    const char* what;
    Backend after;
    const char* get_after;
    std::size_t get_lookups;  // over both runs
  } cases[] = {
      {"the same server", Backend{}, kKept, 1},
      {"restarted: another run_id", Backend{.run_id = "run-b", .get_deletes = true}, kGetWrites, 2},
      {"restarted, no run_id in INFO", Backend{.run_id = "", .get_deletes = true}, kGetWrites, 2},
      {"restarted, INFO refused",
       Backend{.get_deletes = true, .info_error = "NOPERM no permissions to run 'info'"},
       kGetWrites, 2},
      // The same run_id text, but INFO is not INFO there: it is never sent, and no verdict of
      // before is used.
      {"restarted, INFO runs FLUSHALL", Backend{.get_deletes = true, .info_flushes = true},
       kGetWrites, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwappedServer server;
    RedisSessionState session;
    session.client = RespSettings{"127.0.0.1", server.port()};
    session.read_only = true;
    const std::string pong = R"({"type":"status","value":"PONG"})";
    EXPECT_EQ(run_replies(session, "PING\nGET important"), (std::vector<std::string>{pong, kKept}));
    EXPECT_EQ(server.writes(), 0);
    server.swap(c.after);
    EXPECT_EQ(run_replies(session, "PING\nGET important"),
              (std::vector<std::string>{pong, c.get_after}));
    EXPECT_EQ(server.writes(), 0);
    EXPECT_EQ(server.lookups_of("GET"), c.get_lookups);
    EXPECT_EQ(server.connections(), 1);
  }
}

// A look-up the server turns down only for now (a script keeps it busy, it is loading) is
// not remembered: once the server answers again, the line runs, without a reconnect. One it
// turns down for good (its ACL) is remembered.
TEST(ConsoleFakeServerTest, ALookUpRefusedForNowIsAskedAgain) {
  struct Case {
    const char* error;
    bool remembered;
  } cases[] = {
      {"BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
       false},
      {"LOADING Redis is loading the dataset in memory", false},
      {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", false},
      {"NOPERM this user has no permissions to run the 'command|info' command", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SwappedServer server;
    server.swap(SwappedServer::Backend{.lookup_error = c.error});
    RedisSessionState session;
    session.client = RespSettings{"127.0.0.1", server.port()};
    session.read_only = true;
    const std::string refused =
        std::string(R"({"type":"refused","value":"Could not look up GET; Safe Mode only runs )"
                    R"(commands it can check. )") +
        c.error + "\"}";
    EXPECT_EQ(run_replies(session, "PING\nGET k").at(1), refused);
    server.swap(SwappedServer::Backend{});
    EXPECT_EQ(run_replies(session, "PING\nGET k").at(1), c.remembered ? refused : kKept);
    EXPECT_EQ(server.lookups_of("GET"), c.remembered ? 1u : 2u);
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
}  // namespace tavolk::redis
