#include "setup.hpp"

#include <cstdlib>

#include "engine_modules.hpp"
#include "shell/tray_menu.hpp"
#include "tavolk/app/app_state.hpp"
#include "tavolk/app/dispatcher.hpp"
#include "tavolk/core/recovery_profile.hpp"
#include "tavolk/core/recovery_restore.hpp"
#include "tavolk/core/secrets.hpp"

namespace tavolk::app {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// $VARIABLE, else $HOME joined with `fallback`, then `identifier`.
Expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* fallback,
                                                        std::string_view identifier) {
  if (auto base = absolute_variable(variable)) return *base / identifier;
  if (auto home = absolute_variable("HOME")) return *home / fallback / identifier;
  return fail(std::string("Could not find the folder for ") + variable +
              ": neither it nor HOME is set to an absolute path");
}

// What choosing a tray entry does.
void on_tray_menu_event(const SetupEnvironment& environment, const std::string& id) {
  const TrayAction action = tray_action_for(id);
  switch (action.kind) {
    case TrayAction::Kind::Nothing: return;
    case TrayAction::Kind::ShowWindow: environment.show_main_window(); return;
    case TrayAction::Kind::NewConnection:
      environment.show_main_window();
      environment.events->emit(std::string(kTrayNewConnectionEvent), nullptr);
      return;
    case TrayAction::Kind::SelectConnection:
      environment.show_main_window();
      environment.events->emit(std::string(kTraySelectConnectionEvent), action.connection_id);
      return;
    case TrayAction::Kind::Quit: environment.quit(0); return;
  }
}

// ---- The one place where the command dispatcher plugs in -----------------------------------
std::unique_ptr<CommandBridge> make_command_bridge(ShellState& state,
                                                   const SetupEnvironment& environment) {
  AppStateParts parts;
  parts.profile_dir = state.profile_dir;
  parts.recovery = state.recovery;
  parts.secrets = std::make_shared<CredentialStore>(environment.configuration->identifier);
  parts.runtime = state.runtime.get();
  parts.sessions = state.sessions;
  // Telemetry shares its state between copies: the timer and the commands see one preference.
  parts.telemetry = *state.telemetry;
  if (auto tunnels = std::dynamic_pointer_cast<TunnelService>(state.tunnel_service)) {
    parts.trust_host_key = [tunnels](const HostKey& key) { return tunnels->trust_host_key(key); };
  }
  Tray* tray = state.tray.get();
  parts.refresh_tray_menu = [tray](std::vector<ConnectionConfig> connections) {
    tray->refresh(std::move(connections));
  };
  return std::make_unique<CommandDispatcher>(std::make_shared<AppState>(std::move(parts)));
}

}  // namespace

std::vector<std::shared_ptr<EngineConnector>> make_engine_connectors() {
  std::vector<std::shared_ptr<EngineConnector>> connectors;
  // An engine's module, opened on its first connect.
  [[maybe_unused]] auto module = [&connectors](EngineKind kind, const char* name) {
    connectors.push_back(std::make_shared<ModuleConnector>(kind, name, engine_module_image(kind)));
  };
#if TAVOLK_WITH_POSTGRES_MODULE
  module(EngineKind::Postgres, "postgres");
#endif
#if TAVOLK_WITH_MYSQL_MODULE
  module(EngineKind::Mysql, "mysql");
#endif
#if TAVOLK_WITH_SQLSERVER_MODULE
  module(EngineKind::Sqlserver, "sqlserver");
#endif
#if TAVOLK_WITH_MONGODB_MODULE
  module(EngineKind::Mongodb, "mongodb");
#endif
#if TAVOLK_WITH_CLICKHOUSE_MODULE
  module(EngineKind::Clickhouse, "clickhouse");
#endif
#if TAVOLK_WITH_CASSANDRA_MODULE
  module(EngineKind::Cassandra, "cassandra");
#endif
#if TAVOLK_WITH_QDRANT_MODULE
  module(EngineKind::Qdrant, "qdrant");
#endif
#if TAVOLK_WITH_OPENSEARCH_MODULE
  module(EngineKind::Opensearch, "opensearch");
#endif
#if TAVOLK_WITH_REDIS_MODULE
  module(EngineKind::Redis, "redis");
#endif
#if TAVOLK_WITH_VECTOR_MODULE
  module(EngineKind::Vector, "vector");
#endif
#if TAVOLK_WITH_SQLITE_MODULE
  module(EngineKind::Sqlite, "sqlite");
#endif
  return connectors;
}

Expected<std::filesystem::path, std::string> resolve_profile_folder(std::string_view identifier) {
  return xdg_folder("XDG_CONFIG_HOME", ".config", identifier);
}

Expected<ShellFolders, std::string> resolve_shell_folders(std::string_view identifier) {
  ShellFolders folders;
  folders.web_data =
      TAVOLK_TRY(xdg_folder("XDG_DATA_HOME", ".local/share", identifier)) / "webview";
  const std::filesystem::path cache =
      TAVOLK_TRY(xdg_folder("XDG_CACHE_HOME", ".cache", identifier));
  folders.web_cache = cache / "webview";
  auto runtime = absolute_variable("XDG_RUNTIME_DIR");
  folders.runtime = runtime ? *runtime / identifier : cache / "runtime";
  return folders;
}

Expected<std::unique_ptr<ShellState>, std::string> setup(const SetupEnvironment& environment) {
  const AppConfiguration& config = *environment.configuration;
  auto state = std::make_unique<ShellState>();

  // The profile folder.
  state->profile_dir = TAVOLK_TRY(resolve_profile_folder(config.identifier));

  // The profile, opened under its lock (a second instance stops here) with start-up
  // recovery, whose own failure is kept for initialize_settings to report.
  auto recovery = open_profile_recovery(state->profile_dir, config.version);
  if (!recovery) return fail(core_error_display(recovery.error()));
  const bool restore_in_progress = journal_exists(*recovery);
  state->recovery = std::make_shared<SettingsRecoveryMutex>(std::move(*recovery));

  // Telemetry.
  TelemetryOptions telemetry;
  telemetry.file = state->profile_dir / kTelemetryFileName;
  telemetry.app_version = config.version;
  telemetry.endpoint = config.telemetry_endpoint;
  state->telemetry.emplace(std::move(telemetry));
  // A restore in progress may bring back another profile's choice: sharing goes off before
  // anything can report.
  if (restore_in_progress) {
    if (auto off = state->telemetry->set_enabled(false); !off) return fail(std::move(off).error());
  }
  // The report timer.
  state->telemetry_timer = std::make_unique<TelemetryTimer>(*state->telemetry);

  // The session registry and the engine connectors.
  state->runtime = std::make_unique<Runtime>();
  state->sessions = std::make_shared<SessionRegistry>(*state->runtime);
  for (const auto& connector : environment.connectors) {
    state->sessions->register_connector(connector);
  }

  // The SSH tunnel service: the profile's known_hosts, and the user's when HOME is set.
#if TAVOLK_WITH_SSH_MODULE
  auto tunnels = std::make_shared<ModuleTunnelService>(tunnel_module_image(),
                                                       state->profile_dir / "known_hosts");
  state->sessions->set_tunnel_opener(tunnels);
  state->tunnel_service = tunnels;
#endif

  // The tray, with no connections until the profile is loaded.
  auto tray = Tray::create(
      {}, [environment](const std::string& id) { on_tray_menu_event(environment, id); },
      TAVOLK_TRY(resolve_shell_folders(config.identifier)).runtime);
  if (!tray) return fail(std::move(tray).error());
  state->tray = std::move(*tray);

  // The receiver of the program's commands.
  state->commands = make_command_bridge(*state, environment);
  return state;
}

}  // namespace tavolk::app
