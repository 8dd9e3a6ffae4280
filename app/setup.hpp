// The setup hook: wires the back end together once per process, on the GTK main thread,
// after the main window exists and before the event loop answers any call of the page.
//
// In order: the profile folder ($XDG_CONFIG_HOME/<application identifier>, else
// ~/.config/...); the profile opened under its lock with start-up recovery; the telemetry
// state (sharing switched off first when a settings restore journal is present) and its
// timer; the session registry with the engine connectors in EngineKind order and the SSH
// tunnel service as its tunnel opener; the tray icon with an empty connection list; and the
// receiver of the program's commands (make_command_bridge, the one place where the command
// dispatcher plugs in). Any failure ends start-up with its text.
//
// Thread safety: setup runs once, on the main thread. The ShellState it returns lives until
// the process ends; its members document their own thread safety.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration.hpp"
#include "shell/command_bridge.hpp"
#include "shell/tray.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/runtime.hpp"
#include "tavolk/core/sessions.hpp"
#include "telemetry.hpp"

namespace tavolk::app {

// What the setup hook needs from the shell around it.
struct SetupEnvironment {
  const AppConfiguration* configuration = nullptr;
  EventEmitter* events = nullptr;
  // Raises the main window (deiconify, show, focus).
  std::function<void()> show_main_window;
  // Ends the event loop; the process exits with the code.
  std::function<void(int code)> quit;
  // The engine connectors in EngineKind order, from make_engine_connectors.
  std::vector<std::shared_ptr<EngineConnector>> connectors;
};

// Everything the hook built. Nothing is torn down: it all ends with the process.
struct ShellState {
  std::filesystem::path profile_dir;
  // The settings-recovery context; it holds the profile lock until the process ends.
  std::shared_ptr<SettingsRecoveryMutex> recovery;
  std::optional<Telemetry> telemetry;
  std::unique_ptr<TelemetryTimer> telemetry_timer;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<SessionRegistry> sessions;
  // The SSH tunnel service (also the registry's tunnel opener); null when the program was
  // built without the SSH module.
  std::shared_ptr<TunnelOpener> tunnel_service;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<CommandBridge> commands;
};

// $XDG_CONFIG_HOME/<identifier> when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/<identifier>; fails when neither can be formed.
Expected<std::filesystem::path, std::string> resolve_profile_folder(std::string_view identifier);

// The web view's persistent data ($XDG_DATA_HOME or ~/.local/share), its caches
// ($XDG_CACHE_HOME or ~/.cache) and the tray icon's folder ($XDG_RUNTIME_DIR, else the cache
// folder), each joined with the identifier.
struct ShellFolders {
  std::filesystem::path web_data;
  std::filesystem::path web_cache;
  std::filesystem::path runtime;
};
Expected<ShellFolders, std::string> resolve_shell_folders(std::string_view identifier);

// One connector per engine built into this program, in EngineKind order; an engine whose
// module is not part of the build is left out, so `connect` answers "no adapter for …" for
// it. Call before any other thread runs: a connector may clean the process environment
// (the PostgreSQL one removes every PG* variable).
std::vector<std::shared_ptr<EngineConnector>> make_engine_connectors();

Expected<std::unique_ptr<ShellState>, std::string> setup(const SetupEnvironment& environment);

}  // namespace tavolk::app
