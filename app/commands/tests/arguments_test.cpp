// Argument decoding through the dispatcher: the exact texts the page reads, before any body
// runs. Failures of the bridge are plain strings; refusals of a body are CommandError objects.
#include <future>

#include "fixture.hpp"

namespace tavolk::app::testing {
namespace {

// One row per call. The dispatcher is given args as raw JSON, and expected is compared with the
// whole message, so a changed word in a decoding error fails its row.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* expected;
  bool plain_string;  // a bridge failure (text) rather than a CommandError
};

// This text is expected in two shapes. Most guarded commands send it inside a CommandError object,
// while set_telemetry_enabled sends it as a plain string, so the table sets plain_string for each
// row instead of deriving it from the text.
constexpr const char* kNotReady =
    "invalid input: The local profile is unavailable until settings recovery finishes";

// No settings are initialized here, so the rows also fix the order of checks: a config of 1 gives
// the decoding error, while a well-formed config for the same command gets as far as kNotReady.
// Unknown keys are passed over: "SshSecret":5 differs in case from sshSecret, so its wrong type is
// not reported. A missing argument is named as a key of the command, but a missing member inside
// an argument is named as a field.
const DecodeCase kDecodeCases[] = {
    {"connect", "{}",
     "invalid args `id` for command `connect`: command connect missing required key id", true},
    // Keys are matched exactly: another letter case is a missing key.
    {"connect", R"({"ID":"a"})",
     "invalid args `id` for command `connect`: command connect missing required key id", true},
    {"connect", R"({"id":5})",
     "invalid args `id` for command `connect`: invalid type: integer `5`, expected a string", true},
    {"connect", R"({"id":null})",
     "invalid args `id` for command `connect`: invalid type: null, expected a string", true},
    // Arguments that are not an object name no key at all.
    {"disconnect", "[]",
     "invalid args `id` for command `disconnect`: command disconnect missing required key id",
     true},
    // A null optional is an absent one: decoding passes and the body answers.
    {"load_view", R"({"id":"x","view":"overview","params":null})", "not connected: x", false},
    {"load_view", R"({"id":"x","view":"overview"})", "not connected: x", false},
    {"load_view", R"({"id":"x","params":{}})",
     "invalid args `view` for command `load_view`: command load_view missing required key view",
     true},
    {"save_connection", R"({"config":{"id":""},"password":null})",
     "invalid args `config` for command `save_connection`: missing field `name`", true},
    // Arguments are decoded in their order: config fails before password is looked at.
    {"save_connection", R"({"config":1,"password":2})",
     "invalid args `config` for command `save_connection`: invalid type: integer `1`, expected "
     "struct ConnectionConfig",
     true},
    {"save_connection",
     R"({"config":{"id":"","name":"n","engine":"mongodb","environment":"local","host":"h",)"
     R"("port":1,"read_only":false},"password":false})",
     "invalid args `password` for command `save_connection`: invalid type: boolean `false`, "
     "expected a string",
     true},
    {"save_connection",
     R"({"config":{"id":"","name":"n","engine":"mongodb","environment":"local","host":"h",)"
     R"("port":1,"read_only":false},"password":null,"SshSecret":5})",
     kNotReady, false},
    {"test_connection",
     R"({"config":{"id":"","name":"n","engine":"nosql","environment":"local","host":"h",)"
     R"("port":1,"read_only":false}})",
     "invalid args `config` for command `test_connection`: unknown variant `nosql`, expected "
     "one of `postgres`, `mysql`, `sqlserver`, `mongodb`, `clickhouse`, `cassandra`, "
     "`qdrant`, `opensearch`, `redis`, `vector`, `sqlite`",
     true},
    {"export_results", R"({"format":"csv","columns":["a"],"rows":[[1]]})",
     "invalid args `rows` for command `export_results`: invalid type: integer `1`, expected a "
     "string",
     true},
    {"export_results", R"({"format":"csv","columns":[null],"rows":[]})",
     "invalid args `columns` for command `export_results`: invalid type: null, expected a "
     "string",
     true},
    {"export_results", R"({"format":"csv","columns":[],"rows":{}})",
     "invalid args `rows` for command `export_results`: invalid type: map, expected a sequence",
     true},
    {"export_json", "{}",
     "invalid args `value` for command `export_json`: command export_json missing required key "
     "value",
     true},
    {"set_telemetry_enabled", R"({"enabled":"yes"})",
     "invalid args `enabled` for command `set_telemetry_enabled`: invalid type: string \"yes\", "
     "expected a boolean",
     true},
    {"set_telemetry_enabled", R"({"enabled":true})", kNotReady, true},
    {"initialize_settings", R"({"ui":{"values":{}},"generation":7})",
     "invalid args `generation` for command `initialize_settings`: invalid type: integer `7`, "
     "expected a string",
     true},
    {"create_settings_backup", R"({"ui":{"values":{}}})",
     "invalid args `beforeUpdate` for command `create_settings_backup`: command "
     "create_settings_backup missing required key beforeUpdate",
     true},
    {"import_query_history", R"({"id":"c","inputs":["a",1]})",
     "invalid args `inputs` for command `import_query_history`: invalid type: integer `1`, "
     "expected a string",
     true},
    {"organize_connections", R"({"entries":[{"id":"c"}]})",
     "invalid args `entries` for command `organize_connections`: missing field `order`", true},
    {"save_query", R"({"query":{"name":"n","input":"i"}})",
     "invalid args `query` for command `save_query`: missing field `engine`", true},
    {"trust_host_key", R"({"key":{"host":"h","port":70000}})",
     "invalid args `key` for command `trust_host_key`: invalid value: integer `70000`, expected "
     "u16",
     true},
    // Guarded commands before initialize_settings.
    {"list_connections", "{}", kNotReady, false},
    {"run_console", R"({"id":"c","input":"x"})", kNotReady, false},
    {"trust_host_key",
     R"({"key":{"host":"h","port":22,"algorithm":"a","fingerprint":"f","key":"k"}})", kNotReady,
     false},
    // Unguarded ones answer at once.
    {"disconnect", R"({"id":"never"})", "null", false},
};

// Unlike the connection tests, this class has no SetUp that calls initialize(), and the kNotReady
// rows depend on that.
class ArgumentsTest : public CommandsTest {};

// The rows share one AppState and run in order. A row that initialized the settings would change
// the answer of the guarded rows after it, so rows added here must leave the profile
// uninitialized.
TEST_F(ArgumentsTest, DecodingTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Reply reply = call(c.command, c.args);
    // The text "null" marks a row that must succeed with a null value. It is compared through
    // string_view because comparing the two char pointers would compare addresses, not characters.
    if (std::string_view(c.expected) == "null") {
      EXPECT_TRUE(reply.ok && reply.value.is_null()) << reply.text();
      continue;
    }
    EXPECT_FALSE(reply.ok);
    // The shape is checked apart from the text, because message() gives the same string for a
    // plain failure and for a CommandError with that message.
    EXPECT_EQ(reply.value.is_string(), c.plain_string) << reply.text();
    EXPECT_EQ(reply.message(), c.expected);
    if (!c.plain_string) {
      // A CommandError carries host_key null for every refusal but an unknown SSH key.
      ASSERT_TRUE(reply.value.is_object());
      // The expected object is built as JSON, then parsed and written again, so both sides have
      // the same spacing. The message goes through compact() first, which adds the quotes and
      // escapes that a text with quotes in it needs. Comparing the whole text also fails on an
      // extra member, which message() would not notice.
      EXPECT_EQ(reply.text(),
                compact(parse(R"({"message":)" + compact(json::Value(std::string(c.expected))) +
                              R"(,"host_key":null})")));
    }
  }
}

// The names cover a different letter case, a trailing space, the empty name and a missing last
// letter, so lookup has to be exact, with no trimming or folding.
TEST_F(ArgumentsTest, UnknownNamesAreRefusedByTheBridge) {
  for (const char* name : {"Connect", "connect ", "", "list_connection"}) {
    EXPECT_FALSE(is_command_name(name)) << name;
    // This goes through CommandDispatcher instead of call(), because call_with makes up its own
    // reply when invoke_handler does not know the name. Here the refusal has to come from the
    // dispatcher itself.
    CommandDispatcher dispatcher(state_);
    std::promise<CommandOutcome> replied;
    dispatcher.invoke(name, json::Value(json::Object{}),
                      [&](CommandOutcome outcome) { replied.set_value(std::move(outcome)); });
    // The callback holds a reference to replied, and get() blocks until it has run, so the promise
    // is still alive when the value is set. There is no time limit here, so a dispatcher that
    // never replies would hang the test.
    CommandOutcome outcome = replied.get_future().get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(compact(outcome.value),
              compact(json::Value("Command " + std::string(name) + " not found")));
  }
  // Adding or removing a command means changing this count as well. The loop after it checks that
  // the list and is_command_name agree.
  EXPECT_EQ(command_names().size(), 30u);
  for (std::string_view name : command_names()) EXPECT_TRUE(is_command_name(name));
}

// The callback writes to a local by reference and nothing waits for it. That works only because
// the reply arrives before invoke_handler returns, which is what the last check proves. The
// arguments are a JSON null, not an object, so the command also has to answer without reading any
// key.
TEST_F(ArgumentsTest, TelemetryIsAnsweredOnTheCallingThread) {
  bool answered = false;
  invoke_handler(state_, "telemetry_status", json::Value(), [&](CommandOutcome outcome) {
    answered = true;
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(compact(outcome.value),
              R"({"enabled":false,"available":false,"app_version":"1.0.1","os":"Linux 6",)"
              R"("architecture":"x86_64"})");
  });
  EXPECT_TRUE(answered);
}

// The envelope goes around an answer given as text in that text's own buffer; an answer
// given as a value is written first.
TEST(CommandOutcomeEnvelope, TakesAnAnswerGivenAsText) {
  // The text goes between the prefix and suffix unchanged, so it must already be complete JSON.
  // The failure below holds a string value, which gains its quotes when it is written. Both calls
  // move from the outcome, so it must not be used afterwards.
  CommandOutcome text = CommandOutcome::answer_text(R"({"statements":[]})");
  EXPECT_EQ(std::move(text).wrapped_json_text(R"({"ok":)", "}"), R"({"ok":{"statements":[]}})");
  CommandOutcome value = CommandOutcome::failure(json::Value("no console"));
  EXPECT_EQ(std::move(value).wrapped_json_text(R"({"err":)", "}"), R"({"err":"no console"})");
}

}  // namespace
}  // namespace tavolk::app::testing
