// The nine settings commands, in the frame they share: the arguments are decoded first; the
// seven that change the profile take profile_lock; the body runs under the settings-recovery
// mutex (a poisoned mutex refuses with "Settings recovery lock failed", a body that throws
// answers "Settings recovery task failed"); initialize_settings and confirm_settings_restore
// then load the stores, still under profile_lock. None runs the profile-ready guard: each
// body decides what it allows before the profile is loaded.
//
// The command task already runs on the blocking pool, so the body's file work runs right
// here rather than in a second task.
#include "commands.hpp"
#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_initialize.hpp"
#include "tavolk/core/recovery_restore.hpp"

namespace tavolk::app::commands {
namespace {

InstallStores installer(AppState& state) {
  return
      [&state](ProfileStores stores) { return install_profile_stores(state, std::move(stores)); };
}

CommandOutcome null_or_error(Result<void> result) {
  if (!result) return command_failure(std::move(result).error());
  return CommandOutcome::answer(nullptr);
}

}  // namespace

CommandOutcome initialize_settings(AppState& state, const Arguments& args) {
  WebviewState ui;
  std::optional<std::string> generation;
  if (auto bad = args.required("ui", ui)) return bridge_failure(std::move(*bad));
  if (auto bad = args.optional("generation", generation)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  auto restored = tavolk::initialize_settings(*state.recovery, ui, generation, installer(state));
  if (!restored) return command_failure(std::move(restored).error());
  if (!*restored) return CommandOutcome::answer(nullptr);
  return written([&](json::Writer& out) { write_restored_interface(out, **restored); });
}

CommandOutcome confirm_settings_restore(AppState& state, const Arguments& args) {
  std::string token;
  WebviewState ui;
  if (auto bad = args.required("token", token)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("ui", ui)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  return null_or_error(
      tavolk::confirm_settings_restore(*state.recovery, token, ui, installer(state)));
}

CommandOutcome settings_backup_status(AppState& state, const Arguments&) {
  auto status = state.recovery->run([](SettingsRecovery& r) { return recovery_status(r); });
  if (!status) return command_failure(std::move(status).error());
  return written([&](json::Writer& out) { write_backup_status(out, *status); });
}

CommandOutcome create_settings_backup(AppState& state, const Arguments& args) {
  WebviewState ui;
  bool before_update = false;
  if (auto bad = args.required("ui", ui)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("beforeUpdate", before_update)) {
    return bridge_failure(std::move(*bad));
  }
  const BackupReason reason = before_update ? BackupReason::BeforeUpdate : BackupReason::Manual;
  auto profile = state.profile_lock.lock();
  auto summary = state.recovery->run(
      [&](SettingsRecovery& r) { return recovery_create_backup(r, reason, ui); });
  profile.unlock();
  if (!summary) return command_failure(std::move(summary).error());
  return written([&](json::Writer& out) { write_backup_summary(out, *summary); });
}

CommandOutcome settings_backup_path(AppState& state, const Arguments& args) {
  std::string id;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  auto path = state.recovery->run([&](SettingsRecovery& r) { return recovery_backup_path(r, id); });
  if (!path) return command_failure(std::move(path).error());
  return CommandOutcome::answer(json::Value(path_text(*path)));
}

CommandOutcome schedule_settings_restore(AppState& state, const Arguments& args) {
  std::string id;
  WebviewState ui;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("ui", ui)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  return null_or_error(
      state.recovery->run([&](SettingsRecovery& r) { return recovery_schedule(r, id, ui); }));
}

CommandOutcome recover_startup_settings(AppState& state, const Arguments& args) {
  std::string id;
  WebviewState ui;
  if (auto bad = args.required("id", id)) return bridge_failure(std::move(*bad));
  if (auto bad = args.required("ui", ui)) return bridge_failure(std::move(*bad));
  auto profile = state.profile_lock.lock();
  // A running profile is restored through Settings (a scheduled restore with its safety
  // backup), never by the start-up recovery screen's shortcut.
  if (state.profile_ready.load()) {
    return command_failure(CoreError::invalid_input(std::string(kRestoreRunningProfileMessage)));
  }
  return null_or_error(state.recovery->run(
      [&](SettingsRecovery& r) { return recovery_recover_startup(r, id, ui); }));
}

CommandOutcome cancel_settings_restore(AppState& state, const Arguments&) {
  auto profile = state.profile_lock.lock();
  return null_or_error(state.recovery->run([](SettingsRecovery& r) { return recovery_cancel(r); }));
}

CommandOutcome rollback_settings_restore(AppState& state, const Arguments&) {
  auto profile = state.profile_lock.lock();
  return null_or_error(
      state.recovery->run([](SettingsRecovery& r) { return recovery_rollback(r); }));
}

}  // namespace tavolk::app::commands
