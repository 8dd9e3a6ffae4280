#include "tavolk/core/recovery_initialize.hpp"

#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_checks.hpp"
#include "tavolk/core/recovery_records.hpp"

namespace tavolk {

namespace {

CoreError invalid(std::string_view message) {
  return CoreError::invalid_input(std::string(message));
}

// The same durability rule as the restore's deletions: the pending file's removal must reach
// the disk before the journal's, or a power loss could leave a pending file without its
// journal and restart the confirmed restore.
Result<void> remove_durably(const SettingsDir& dir, std::string_view name) {
  TAVOLK_CHECK(dir.remove(name));
  return dir.sync();
}

Result<RestoredInterface> restored_from(const SettingsRecovery& recovery, std::string token,
                                        bool rolled_back, bool can_rollback,
                                        CoreError (*missing)()) {
  std::optional<WebviewState> state = TAVOLK_TRY(read_interface_state(recovery.profile));
  if (!state) return fail(missing());
  TAVOLK_CHECK(validate_interface_state(*state));
  return RestoredInterface{std::move(token), std::move(*state), rolled_back, can_rollback};
}

// Writes `bytes` to `name` unless the file already holds exactly them: a start with the
// same interface state and version would otherwise rewrite (and sync) both files every time,
// on the way to the interface's first answer.
Result<void> write_if_changed(const SettingsDir& dir, std::string_view name,
                              const std::string& bytes) {
  auto current = dir.read(name, bytes.size() + 1);
  if (current && *current && **current == bytes) return {};
  return dir.write_atomic(name, bytes);
}

// The version file's text for the running program.
std::string running_profile_version(const SettingsRecovery& recovery) {
  ProfileVersion version{1, recovery.running_version, std::string(kMinimumSettingsReader)};
  return profile_version_json(version);
}

// The kept start-up error as the end of the answer's sentence. The answer is InvalidInput,
// whose display says "invalid input: " once: an InvalidInput cause gives its text alone, any
// other cause its display, which names its file or fault.
std::string unfinished_cause(const CoreError& error) {
  return error.kind() == CoreError::Kind::InvalidInput ? error.text() : core_error_display(error);
}

}  // namespace

Result<void> write_profile_version(const SettingsRecovery& recovery) {
  return recovery.profile.write_atomic(kProfileVersionFile, running_profile_version(recovery));
}

Result<std::optional<RestoredInterface>> recovery_initialize(
    SettingsRecovery& recovery, const WebviewState& ui,
    const std::optional<std::string>& generation) {
  using Answer = std::optional<RestoredInterface>;
  TAVOLK_CHECK(validate_interface_state(ui));
  if (recovery.startup_error)
    return fail(invalid(std::string(kRecoveryUnfinishedPrefix) +
                        unfinished_cause(*recovery.startup_error)));

  std::optional<Journal> journal = TAVOLK_TRY(read_journal(recovery.profile));
  if (journal) {
    TAVOLK_CHECK(validate_journal(*journal));
    if (journal->phase != RecoveryPhase::NativeApplied)
      return fail(invalid(kRecoveryIncompleteMessage));
    return Answer(TAVOLK_TRY(restored_from(recovery, journal->token,
                                           journal->direction == RestoreDirection::Rollback, true,
                                           restored_state_missing_error)));
  }

  TAVOLK_CHECK(validate_profile_files(recovery));
  std::optional<UiReceipt> receipt = TAVOLK_TRY(read_interface_receipt(recovery.profile));
  if (receipt) {
    if (receipt->format != 1 || !is_uuid_text(receipt->token))
      return fail(invalid(kInvalidReceiptMessage));
    // The interface lost the state it adopted (or never kept it): hand it over again.
    if (!generation || *generation != receipt->token)
      return Answer(TAVOLK_TRY(
          restored_from(recovery, receipt->token, false, false, durable_state_missing_error)));
  }

  std::optional<ProfileVersion> saved = TAVOLK_TRY(read_profile_version(recovery.profile));
  if (saved) TAVOLK_CHECK(check_profile_version(recovery.running_version, *saved));
  if (!saved || saved->app_version != recovery.running_version)
    TAVOLK_CHECK(create_backup(recovery, BackupReason::PreUpgrade, ui));
  TAVOLK_CHECK(write_if_changed(recovery.profile, kInterfaceStateFile, interface_state_json(ui)));
  TAVOLK_CHECK(
      write_if_changed(recovery.profile, kProfileVersionFile, running_profile_version(recovery)));
  recovery.initialized = true;
  return Answer();
}

Result<void> recovery_confirm(SettingsRecovery& recovery, std::string_view token,
                              const WebviewState& ui) {
  std::optional<Journal> journal = TAVOLK_TRY(read_journal(recovery.profile));
  if (journal) {
    TAVOLK_CHECK(validate_journal(*journal));
    if (token != journal->token || journal->phase != RecoveryPhase::NativeApplied)
      return fail(invalid(kConfirmationMismatchMessage));
  } else {
    std::optional<UiReceipt> receipt = TAVOLK_TRY(read_interface_receipt(recovery.profile));
    if (!receipt) return fail(invalid(kNothingToConfirmMessage));
    if (receipt->format != 1 || token != receipt->token)
      return fail(invalid(kReceiptMismatchMessage));
  }
  TAVOLK_CHECK(validate_profile_files(recovery));
  TAVOLK_CHECK(validate_interface_state(ui));
  TAVOLK_CHECK(write_interface_state(recovery.profile, ui));
  TAVOLK_CHECK(write_interface_receipt(recovery.profile, UiReceipt{1, std::string(token)}));
  TAVOLK_CHECK(write_profile_version(recovery));
  TAVOLK_CHECK(remove_durably(recovery.profile, kPendingRestoreFile));
  TAVOLK_CHECK(remove_durably(recovery.profile, kJournalFile));
  recovery.initialized = true;
  return {};
}

Result<ProfileStores> read_profile_stores(const std::filesystem::path& profile_dir) {
  std::filesystem::path connections_path = profile_dir / kConnectionsFile;
  std::filesystem::path queries_path = profile_dir / kQueriesFile;
  std::vector<ConnectionConfig> connections = TAVOLK_TRY(load_connections(connections_path));
  QueryLibrary library = TAVOLK_TRY(load_query_library(queries_path));
  return ProfileStores{ConnectionStore(std::move(connections_path), std::move(connections)),
                       QueryStore(std::move(queries_path), std::move(library))};
}

Result<std::optional<RestoredInterface>> initialize_settings(
    SettingsRecoveryMutex& mutex, const WebviewState& ui,
    const std::optional<std::string>& generation, const InstallStores& install) {
  std::filesystem::path profile_dir;
  std::optional<RestoredInterface> restored = TAVOLK_TRY(mutex.run([&](SettingsRecovery& recovery) {
    profile_dir = recovery.profile_dir;
    return recovery_initialize(recovery, ui, generation);
  }));
  if (restored) return restored;
  TAVOLK_CHECK(install(TAVOLK_TRY(read_profile_stores(profile_dir))));
  return std::optional<RestoredInterface>();
}

Result<void> confirm_settings_restore(SettingsRecoveryMutex& mutex, std::string_view token,
                                      const WebviewState& ui, const InstallStores& install) {
  std::filesystem::path profile_dir;
  TAVOLK_CHECK(mutex.run([&](SettingsRecovery& recovery) {
    profile_dir = recovery.profile_dir;
    return recovery_confirm(recovery, token, ui);
  }));
  return install(TAVOLK_TRY(read_profile_stores(profile_dir)));
}

}  // namespace tavolk
