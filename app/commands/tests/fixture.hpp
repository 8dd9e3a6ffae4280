// A whole command layer in a temporary folder: a profile opened with start-up recovery, the
// in-memory secret store, the runtime, a registry with the fake engine (as MongoDB and as
// PostgreSQL) and the fake tunnel opener, telemetry with no receiver, and a Downloads folder
// of its own. `call` runs a command through invoke_handler and waits for its one reply.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tavolk/app/dispatcher.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/fake_tunnel.hpp"
#include "tavolk/testing/memory_secret_store.hpp"

namespace tavolk::app::testing {

// The parsed JSON of `text`; fails the test on a syntax error.
json::Value parse(std::string_view text);
std::string compact(const json::Value& value);
std::string read_file(const std::filesystem::path& path);

struct Reply {
  bool ok = false;
  json::Value value;
  // The bytes the window receives.
  std::string sent;
  // The value's compact text, for comparisons in failure messages.
  std::string text() const { return compact(value); }
  // The message of a CommandError, or the text of a plain-string failure.
  std::string message() const;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest();
  ~CommandsTest() override;

  // Runs `command` with the JSON arguments `args` and waits for its reply.
  Reply call(const std::string& command, std::string_view args = "{}");
  Reply call_with(const std::string& command, const json::Value& args);
  // initialize_settings with an empty interface state; the stores are then loaded.
  void initialize();
  // Replaces the AppState with one that trusts host keys through `trust` (same profile,
  // registry and stores left empty: call initialize() again).
  void rebuild_state(HostKeyTrust trust);
  // Saves a connection of `engine` and answers its id.
  std::string save(std::string_view engine, std::string_view extra = "",
                   std::string_view secrets = R"("password":null,"sshSecret":null)");

  std::filesystem::path root_;
  std::filesystem::path profile_;
  std::filesystem::path downloads_;
  std::shared_ptr<tavolk::testing::MemorySecretStore> secrets_;
  std::shared_ptr<tavolk::testing::FakeConnector> mongodb_;
  std::shared_ptr<tavolk::testing::FakeConnector> postgres_;
  std::shared_ptr<tavolk::testing::FakeTunnelOpener> tunnels_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<SettingsRecoveryMutex> recovery_;
  std::shared_ptr<SessionRegistry> sessions_;
  std::shared_ptr<AppState> state_;
  std::atomic<std::uint64_t> clock_ms_{1'700'000'000'000};
  std::atomic<int> tray_refreshes_{0};
};

}  // namespace tavolk::app::testing
