/*
 * Builds a real AppState over a random temporary folder, with fake connectors, a fake tunnel
 * opener and an in-memory secret store, and turns the asynchronous command replies into plain
 * return values. The constructor makes the long-lived parts once, and rebuild_state puts them into
 * a fresh AppState, so secrets, sessions and files outlast a rebuild. Calls go through call_with,
 * which waits for the reply on the test's thread. Tests that need loaded stores must call
 * initialize() before save() or any other guarded command.
 */
#include "fixture.hpp"

#include <future>
#include <random>

#include "tavolk/core/json/write.hpp"
#include "tavolk/core/recovery_profile.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::app::testing {

// A syntax error marks the test as failed but does not stop it: the caller goes on with a JSON
// null.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string compact(const json::Value& value) {
  return json::write(value);
}

// A failed read and a read that finds no content both give empty text, so a check that something
// is not in a file also passes when there is no file.
std::string read_file(const std::filesystem::path& path) {
  auto bytes = read_settings_file(path, kSettingsDataLimit);
  return bytes && *bytes ? **bytes : std::string();
}

// Anything that is neither a string nor an object with a string message comes back as its JSON
// text, so a failed comparison shows what really arrived.
std::string Reply::message() const {
  if (value.is_string()) return std::string(value.as_string());
  const json::Value* text = value.find("message");
  return text != nullptr && text->is_string() ? std::string(text->as_string()) : compact(value);
}

// The two random numbers keep test processes that run at the same time out of each other's
// folders.
CommandsTest::CommandsTest() {
  std::random_device random;
  root_ = std::filesystem::temp_directory_path() /
          ("tavolk-commands-" + std::to_string(random()) + std::to_string(random()));
  profile_ = root_ / "profile";
  downloads_ = root_ / "downloads";
  std::filesystem::create_directories(downloads_);

  auto recovery = open_profile_recovery(profile_, "1.0.1");
  EXPECT_TRUE(recovery) << (recovery ? "" : core_error_display(recovery.error()));

  runtime_ = std::make_unique<Runtime>(Runtime::Options{2, 8});
  recovery_ = std::make_shared<SettingsRecoveryMutex>(std::move(*recovery));
  auto sessions = std::make_shared<SessionRegistry>(*runtime_);
  sessions_ = sessions;
  mongodb_ = std::make_shared<tavolk::testing::FakeConnector>(EngineKind::Mongodb);
  postgres_ = std::make_shared<tavolk::testing::FakeConnector>(EngineKind::Postgres);
  tunnels_ = std::make_shared<tavolk::testing::FakeTunnelOpener>();
  sessions->register_connector(mongodb_);
  sessions->register_connector(postgres_);
  sessions->set_tunnel_opener(tunnels_);
  secrets_ = std::make_shared<tavolk::testing::MemorySecretStore>();
  rebuild_state({});
}

void CommandsTest::rebuild_state(HostKeyTrust trust) {
  // The old state is let go before the new one is built, so two states do not work on the same
  // profile at once.
  state_.reset();
  TelemetryOptions telemetry;
  telemetry.file = profile_ / "telemetry.json";
  telemetry.app_version = "1.0.1";
  telemetry.os = "Linux 6";

  AppStateParts parts;
  parts.profile_dir = profile_;
  parts.recovery = recovery_;
  parts.secrets = secrets_;
  parts.runtime = runtime_.get();
  parts.sessions = sessions_;
  parts.trust_host_key = std::move(trust);
  parts.telemetry.emplace(std::move(telemetry));
  // This callback and the clock below capture the fixture itself, so state_ must not outlive it.
  // The destructor resets state_ first.
  parts.refresh_tray_menu = [this](std::vector<ConnectionConfig>) { ++tray_refreshes_; };
  parts.downloads_dir = downloads_;
  parts.export_clock = [this] { return clock_ms_.load(); };
  state_ = std::make_shared<AppState>(std::move(parts));
}

CommandsTest::~CommandsTest() {
  // The order matters: the state holds a bare pointer to the runtime, and the registry was built
  // on a reference to it, so both are released before the runtime goes. The folder is removed
  // last, when the state no longer uses it, and the error code keeps a failed removal from
  // throwing out of the destructor.
  state_.reset();
  sessions_.reset();
  runtime_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

Reply CommandsTest::call(const std::string& command, std::string_view args) {
  return call_with(command, parse(args));
}

Reply CommandsTest::call_with(const std::string& command, const json::Value& args) {
  // The promise and the counter are shared with the callback, so a reply that comes after the wait
  // has timed out still finds them alive.
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  const bool handled =
      invoke_handler(state_, command, args, [promise, replies](CommandOutcome outcome) {
        // Only the first reply is kept. Setting a promise twice would throw, and would do so
        // inside the command's own callback.
        if (++*replies == 1) promise->set_value(std::move(outcome));
      });
  // An unknown name never reaches the callback, so waiting would only time out. The refusal is
  // built here instead.
  if (!handled) return Reply{false, json::Value(unknown_command_message(command))};
  if (future.wait_for(tavolk::testing::kTestPatience) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not reply";
    return Reply{};
  }
  CommandOutcome outcome = future.get();
  // The sent bytes are taken first, because the last return moves the value out of the outcome. An
  // answer given as text is parsed, so tests can read value whichever form the command used.
  std::string sent = outcome.json_text();
  if (outcome.text) return Reply{outcome.ok, parse(*outcome.text), std::move(sent)};
  return Reply{outcome.ok, std::move(outcome.value), std::move(sent)};
}

// ASSERT returns from this function only, so a test goes on after a failed initialization unless
// it checks for that itself.
void CommandsTest::initialize() {
  Reply reply = call("initialize_settings", R"({"ui":{"values":{}},"generation":null})");
  ASSERT_TRUE(reply.ok) << reply.text();
  ASSERT_TRUE(reply.value.is_null()) << reply.text();
}

// The id is sent empty, so each call adds a new connection. The host and port are the same for
// every engine. If the answer holds no id the result is empty text, with a failure recorded when
// the save was refused.
std::string CommandsTest::save(std::string_view engine, std::string_view extra,
                               std::string_view secrets) {
  std::string config = R"({"id":"","name":"Test","engine":")" + std::string(engine) +
                       R"(","environment":"local","host":"db.example","port":27017,)"
                       R"("read_only":false)" +
                       std::string(extra) + "}";
  Reply reply =
      call("save_connection", R"({"config":)" + config + "," + std::string(secrets) + "}");
  EXPECT_TRUE(reply.ok) << reply.text();
  const json::Value* id = reply.value.find("id");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

}  // namespace tavolk::app::testing
