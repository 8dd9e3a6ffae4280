/*
 * Restores settings files from a backup in stages that survive an interruption. Scheduling or
 * recovering only writes a pending request; startup_recovery later turns it into a safety backup
 * and a journal, and apply_journal copies the files. The journal's phase and direction decide what
 * a repeated run does, and recovery_rollback rewrites them so that the safety backup is copied
 * next.
 */
#include "tavolk/core/recovery_restore.hpp"

#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_checks.hpp"

namespace tavolk {

namespace {

CoreError invalid(std::string_view message) {
  return CoreError::invalid_input(std::string(message));
}

// Deletes `name` and flushes the folder. Without the flush a later step could reach the disk
// before the deletion does: a confirmation's removed journal without its removed pending file
// would start the confirmed restore all over again after a power loss.
Result<void> remove_durably(const SettingsDir& dir, std::string_view name) {
  TAVOLK_CHECK(dir.remove(name));
  return dir.sync();
}

}  // namespace

Result<void> startup_recovery(SettingsRecovery& recovery) {
  const SettingsDir& profile = recovery.profile;
  std::optional<Pending> pending;
  std::optional<std::string> pending_bytes =
      TAVOLK_TRY(profile.read(kPendingRestoreFile, kSettingsDataLimit));
  if (pending_bytes) pending = TAVOLK_TRY(parse_pending_restore(*pending_bytes));

  if (pending && pending->supersedes_journal) {
    // The journal is compared as bytes, not parsed, so one that no longer parses can still
    // be moved aside by the recovery that was asked for over it.
    std::optional<std::string> journal_bytes =
        TAVOLK_TRY(profile.read(kJournalFile, kSettingsRecordLimit));
    // A journal that this same request started has other bytes, since it gets a new uuid, so a
    // second start keeps it and resumes it.
    if (journal_bytes && sha256_hex(*journal_bytes) == *pending->supersedes_journal) {
      std::string aside = std::string(kSupersededJournalPrefix) + new_uuid() +
                          std::string(kSupersededJournalSuffix);
      TAVOLK_CHECK(profile.rename(kJournalFile, aside, RenameMode::NoReplace));
    }
  }

  std::optional<Journal> journal = TAVOLK_TRY(read_journal(profile));
  // A journal outranks the pending request, whose file is still there at this point. Starting
  // afresh would take the safety backup from files that may be half replaced.
  if (journal) return apply_journal(recovery);
  if (!pending) return {};

  if (pending->format != 1) return fail(invalid(kUnsupportedPendingMessage));
  TAVOLK_CHECK(validate_interface_state(pending->before_ui));
  TAVOLK_CHECK(verify_backup(recovery, pending->id));
  BackupSummary safety =
      TAVOLK_TRY(create_backup(recovery, BackupReason::BeforeRestore, pending->before_ui));
  Journal fresh{
      1, new_uuid(), pending->id, safety.id, RestoreDirection::Restore, RecoveryPhase::Applying};
  // The journal must be stored before the first file changes: it holds the safety backup's id, and
  // the next start resumes from it.
  TAVOLK_CHECK(write_journal(profile, fresh));
  return apply_journal(recovery);
}

Result<void> apply_journal(SettingsRecovery& recovery) {
  const SettingsDir& profile = recovery.profile;
  std::optional<Journal> stored = TAVOLK_TRY(read_journal(profile));
  if (!stored) return fail(invalid(kMissingJournalMessage));
  Journal journal = std::move(*stored);
  TAVOLK_CHECK(validate_journal(journal));
  // The files were already copied in full, so another start leaves them as they are.
  if (journal.phase == RecoveryPhase::NativeApplied) return {};

  std::string source = journal.safety;
  if (journal.direction == RestoreDirection::Restore) {
    if (verify_backup(recovery, journal.target)) {
      source = journal.target;
    } else {
      // The target no longer verifies, so source stays the safety backup. The new direction is
      // stored before any copying, so a rerun cannot return to the target halfway.
      journal.direction = RestoreDirection::Rollback;
      TAVOLK_CHECK(write_journal(profile, journal));
    }
  }
  Manifest manifest = TAVOLK_TRY(verify_backup(recovery, source));
  SettingsDir backup = TAVOLK_TRY(open_backup_dir(profile, source));
  for (const Manifest::Entry& entry : manifest.files) {
    TAVOLK_CHECK(profile.ensure_regular_file(entry.name));
    std::optional<std::string> bytes = TAVOLK_TRY(backup.read(entry.name, kSettingsDataLimit));
    if (bytes) {
      TAVOLK_CHECK(profile.write_atomic(entry.name, *bytes));
    } else {
      // A file the manifest lists but the backup lacks is deleted, so that the profile matches the
      // backup.
      TAVOLK_CHECK(remove_durably(profile, entry.name));
    }
  }
  // Set only after every entry succeeded. An earlier error leaves Applying in place, and the next
  // run repeats the whole loop, which gives the same result.
  journal.phase = RecoveryPhase::NativeApplied;
  return write_journal(profile, journal);
}

Result<void> recovery_schedule(SettingsRecovery& recovery, std::string_view id,
                               const WebviewState& ui) {
  TAVOLK_CHECK(refuse_if_recovery_pending(recovery));
  TAVOLK_CHECK(validate_interface_state(ui));
  TAVOLK_CHECK(verify_backup(recovery, id));
  return write_pending_restore(recovery.profile, Pending{1, std::string(id), ui, std::nullopt});
}

Result<void> recovery_cancel(SettingsRecovery& recovery) {
  // Once a journal exists files may already be replaced, so dropping the request would not undo
  // anything; recovery_rollback handles that case.
  if (recovery.profile.exists(kJournalFile)) return fail(invalid(kActiveRestoreMessage));
  TAVOLK_CHECK(remove_durably(recovery.profile, kPendingRestoreFile));
  recovery.startup_error.reset();
  return {};
}

Result<void> recovery_recover_startup(SettingsRecovery& recovery, std::string_view id,
                                      const WebviewState& ui) {
  TAVOLK_CHECK(validate_interface_state(ui));
  TAVOLK_CHECK(verify_backup(recovery, id));
  std::optional<std::string> journal_bytes =
      TAVOLK_TRY(recovery.profile.read(kJournalFile, kSettingsRecordLimit));
  std::optional<std::string> supersedes;
  // Ties the request to exactly this journal; startup moves aside no other. Without a journal the
  // field stays empty.
  if (journal_bytes) supersedes = sha256_hex(*journal_bytes);
  return write_pending_restore(recovery.profile,
                               Pending{1, std::string(id), ui, std::move(supersedes)});
}

Result<void> recovery_rollback(SettingsRecovery& recovery) {
  std::optional<Journal> journal = TAVOLK_TRY(read_journal(recovery.profile));
  if (!journal) return fail(invalid(kNoActiveRestoreMessage));
  TAVOLK_CHECK(verify_backup(recovery, journal->safety));
  journal->direction = RestoreDirection::Rollback;
  // Needed even after a finished restore, because apply_journal returns early on NativeApplied.
  // The copying itself is left to the next apply_journal.
  journal->phase = RecoveryPhase::Applying;
  return write_journal(recovery.profile, *journal);
}

bool journal_exists(const SettingsRecovery& recovery) {
  return recovery.profile.exists(kJournalFile);
}

}  // namespace tavolk
