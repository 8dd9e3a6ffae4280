// The real back end of the test host, without a window: the profile opened under its lock
// with start-up recovery, telemetry (no receiver, so nothing is ever sent), the session
// registry with the real connectors and the real SSH tunnel service, the chosen secret
// store, and the AppState that the command dispatcher runs on.
//
// `restart` stands in for the program's process restart: the back end is dropped (sessions
// and tunnels closed, the profile lock released once the last running command has let go)
// and opened again as a fresh start would open it, start-up recovery included. The secret
// store and the runtime live as long as the process, so an in-memory store keeps its
// secrets across a restart as the desktop's store would.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavolk/app/app_state.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/runtime.hpp"
#include "tavolk/core/secrets.hpp"

namespace tavolk::testing::host {

// The engine kind the fake engine answers for when TAVOLK_TEST_FAKE_ENGINE=1; it replaces the
// real MongoDB connector then, so the end-to-end suite keeps its predictable engine.
inline constexpr EngineKind kFakeEngineKind = EngineKind::Mongodb;

struct BackendOptions {
  std::filesystem::path profile_dir;
  std::optional<std::filesystem::path> downloads_dir;
  bool system_secrets = false;  // the desktop's Secret Service instead of memory
  bool fake_engine = false;
  // The telemetry report address; empty leaves telemetry unconfigured, as in a build without one.
  std::string telemetry_endpoint;
};

class Backend {
 public:
  explicit Backend(BackendOptions options);
  ~Backend();

  // Opens the profile and builds the AppState. Failure: the start-up error's text.
  Expected<void, std::string> open();

  // The AppState in force; waits while a restart is under way.
  std::shared_ptr<app::AppState> state();

  // Drops the back end and opens it again; a failure is written to standard error and ends
  // the process (a fresh start that fails ends too).
  void restart();

 private:
  Expected<std::shared_ptr<app::AppState>, std::string> build();

  const BackendOptions options_;
  Runtime runtime_;
  std::shared_ptr<SecretStore> secrets_;
  std::vector<std::shared_ptr<EngineConnector>> connectors_;
  std::shared_mutex mutex_;
  std::shared_ptr<app::AppState> state_;  // REQUIRES: mutex_
};

}  // namespace tavolk::testing::host
