/*
 * Builds the shared state, fills its stores and guards access to them. Loading reads both files
 * before anything is replaced, and the ready flag is set last, so a command that passes the guard
 * finds both stores installed.
 */
#include "tavolk/app/app_state.hpp"

#include <cassert>

#include "tavolk/core/export.hpp"
#include "tavolk/core/recovery_checks.hpp"

namespace tavolk::app {

AppState::AppState(AppStateParts parts)
    : profile_dir(std::move(parts.profile_dir)),
      recovery(std::move(parts.recovery)),
      secrets(std::move(parts.secrets)),
      runtime(*parts.runtime),
      sessions(std::move(parts.sessions)),
      telemetry(std::move(*parts.telemetry)),
      trust_host_key(std::move(parts.trust_host_key)),
      refresh_tray_menu(std::move(parts.refresh_tray_menu)),
      downloads_dir(std::move(parts.downloads_dir)),
      export_clock(parts.export_clock ? std::move(parts.export_clock)
                                      : std::function<std::uint64_t()>(unix_millis_now)) {
  // Tests the members, not `parts`, whose pointers have been moved out by now. The runtime and
  // telemetry were already dereferenced in the initialiser list, so both must be set beforehand.
  assert(recovery && secrets && sessions);
}

Result<void> ensure_profile_ready(AppState& state) {
  if (!state.profile_ready.load()) {
    return fail(CoreError::invalid_input(std::string(kProfileUnavailableMessage)));
  }
  return state.recovery->run(
      [](SettingsRecovery& recovery) { return refuse_if_recovery_pending(recovery); });
}

Result<void> install_profile_stores(AppState& state, ProfileStores stores) {
  // Must come before the move below, which takes the list out of `stores`.
  if (state.refresh_tray_menu) state.refresh_tray_menu(stores.connections.connections());
  {
    auto connections = state.connections.lock();
    *connections = std::move(stores.connections);
  }
  {
    // A reader between the two replacements may see the new list with the old library;
    // both are complete, and the next read sees both new.
    auto queries = state.queries.lock();
    *queries = std::move(stores.queries);
  }
  state.profile_ready.store(true);
  return {};
}

Result<void> load_profile_stores(AppState& state) {
  // A failed read returns from here before the install starts, leaving the stores, tray and flag
  // untouched.
  return install_profile_stores(state, TAVOLK_TRY(read_profile_stores(state.profile_dir)));
}

}  // namespace tavolk::app
