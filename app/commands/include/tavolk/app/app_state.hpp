// AppState: the one state every command works on, built once by the setup hook (or the test
// host) and shared by every command task until the process ends.
//
// It holds the settings-recovery context behind its mutex, the credential store, the session
// registry, the way to the SSH service's host-key trust, telemetry, the tray refresh, and
// the three ordered locks of the command layer:
//   profile_lock (guards no data; serialises every change of the profile folder),
//   connections  (the ConnectionStore: connections.json and the list in memory),
//   queries      (the QueryStore: queries.json and the query library),
// always taken in that order, each only when needed; a debug build aborts on a wrong order.
// No lock is ever held across an engine call or a tunnel opening.
//
// The stores stay empty and `profile_ready` false until load_profile_stores has run (by
// initialize_settings or confirm_settings_restore); ensure_profile_ready refuses every
// guarded command until then.
//
// Thread safety: every member may be used from any thread; the stores only through their
// locks, the settings-recovery context only through SettingsRecoveryMutex::run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/recovery_initialize.hpp"
#include "tavolk/core/runtime.hpp"
#include "tavolk/core/secrets.hpp"
#include "tavolk/core/sessions.hpp"
#include "telemetry.hpp"

namespace tavolk::app {

// Appends an SSH host key to the profile's known_hosts through the SSH tunnel service
// (ssh::trust_host_key_entry, which accepts only keys a server offered in this run).
using HostKeyTrust = std::function<Result<void>(const HostKey& key)>;

// Rebuilds the tray menu from the connection list. Never fails: a menu that cannot be
// rebuilt keeps its previous entries.
using TrayRefresh = std::function<void(std::vector<ConnectionConfig> connections)>;

// What the setup hook hands over to build the AppState.
struct AppStateParts {
  std::filesystem::path profile_dir;
  std::shared_ptr<SettingsRecoveryMutex> recovery;  // required
  std::shared_ptr<SecretStore> secrets;             // required
  Runtime* runtime = nullptr;                       // required; outlives the AppState
  std::shared_ptr<SessionRegistry> sessions;        // required
  std::optional<Telemetry> telemetry;               // required
  // Empty when the program has no SSH module: trust_host_key then answers
  // "SSH tunnels are not available".
  HostKeyTrust trust_host_key;
  // Empty when there is no tray (the test host).
  TrayRefresh refresh_tray_menu;
  // The folder that exports go to ("Tavolk" is created inside it); empty means the user's
  // Downloads folder (downloads_folder()). The test host points it at a folder of its own.
  std::optional<std::filesystem::path> downloads_dir;
  // The clock of export file names (Unix milliseconds); empty means the system clock.
  std::function<std::uint64_t()> export_clock;
};

class AppState {
 public:
  explicit AppState(AppStateParts parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path profile_dir;
  const std::shared_ptr<SettingsRecoveryMutex> recovery;
  const std::shared_ptr<SecretStore> secrets;
  Runtime& runtime;
  const std::shared_ptr<SessionRegistry> sessions;
  Telemetry telemetry;
  const HostKeyTrust trust_host_key;
  const TrayRefresh refresh_tray_menu;
  const std::optional<std::filesystem::path> downloads_dir;
  const std::function<std::uint64_t()> export_clock;

  OrderedMutex profile_lock{LockRank::Profile};
  OrderedMutexOf<ConnectionStore> connections{LockRank::ConnectionStore};
  OrderedMutexOf<QueryStore> queries{LockRank::QueryStore};
  // False until load_profile_stores first succeeds; never cleared.
  std::atomic<bool> profile_ready{false};
};

// The texts of the profile-ready guard (after "invalid input: ").
inline constexpr std::string_view kProfileUnavailableMessage =
    "The local profile is unavailable until settings recovery finishes";

// The guard of every command that reads or changes the stores: InvalidInput
// kProfileUnavailableMessage until the stores are loaded, "Settings recovery lock failed" when
// the settings-recovery mutex is poisoned, else refuse_if_recovery_pending's refusal. Takes
// only the settings-recovery mutex, briefly.
Result<void> ensure_profile_ready(AppState& state);

// Puts freshly read stores in place: the tray menu rebuilt from the new list first, then the
// connection list and the query library replaced under their locks (one after the other),
// then `profile_ready` set. Never fails. REQUIRES: the caller holds profile_lock and none of
// the store locks.
Result<void> install_profile_stores(AppState& state, ProfileStores stores);

// Reads connections.json and queries.json of the profile folder and installs them; on a read
// failure (Storage, Json) nothing changes. REQUIRES: as install_profile_stores.
Result<void> load_profile_stores(AppState& state);

}  // namespace tavolk::app
