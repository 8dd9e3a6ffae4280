// Scheduled restore, the restore journal and start-up recovery.
//
// A restore never replaces profile files while the profile is loaded. The commands only
// record what is to happen: settings-restore-pending.json (a restore to start) or
// settings-restore.json (the journal of a restore under way). At the next start, inside the
// opening of the profile and before anything reads it, start-up recovery takes a safety
// backup of the current profile, writes the journal, copies the backup's files in and marks
// the journal native_applied; the interface then confirms (or rolls back).
//
// Every step is repeatable, and the order of writes makes any interruption recoverable: the
// safety backup is complete before the journal names it; the journal exists before the first
// profile file is touched; each file is replaced by an atomic rename or deleted (and the
// folder flushed); native_applied is written only after the last file. So a start that dies
// anywhere leaves the pending file alone, a journal in phase applying (the next start copies
// every file again) or a journal in phase native_applied (only the confirmation is left).
//
// Thread safety: REQUIRES the settings-recovery mutex (or start-up, before any command).
#pragma once

#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/recovery_records.hpp"

namespace tavolk {

inline constexpr std::string_view kUnsupportedPendingMessage =
    "Unsupported pending settings restore format";
inline constexpr std::string_view kMissingJournalMessage = "Missing settings recovery journal";
inline constexpr std::string_view kActiveRestoreMessage =
    "An active restore must finish or roll back";
inline constexpr std::string_view kNoActiveRestoreMessage = "No active settings restore";
inline constexpr std::string_view kRestoreRunningProfileMessage =
    "Use Settings to restore a running profile";

// Finishes a restore that was scheduled or interrupted; runs once per process, from the
// opening of the profile. A damaged pending file stops it (Json) even when a journal exists;
// a pending file whose supersedes_journal is the digest of the journal as stored moves that
// journal aside (settings-restore-superseded-<uuid>.json) first; a journal is then applied;
// otherwise a pending restore is started: format 1, before_ui valid, target verified, safety
// backup made, journal written, journal applied. Nothing here deletes the pending file.
Result<void> startup_recovery(SettingsRecovery& recovery);

// Applies the journal as stored: a journal already native_applied is left alone; a restore
// whose target no longer verifies turns into a rollback (the safety backup is copied instead,
// and the interface learns it through rolled_back); the source backup is verified, each of
// its files replaces the profile's (a file the backup recorded as absent is deleted), and the
// phase becomes native_applied. Missing journal: kMissingJournalMessage.
Result<void> apply_journal(SettingsRecovery& recovery);

// schedule_settings_restore: refused while recovery is pending (refuse_if_recovery_pending);
// `ui` checked; backup `id` verified; then the pending file written. Applied at next start.
Result<void> recovery_schedule(SettingsRecovery& recovery, std::string_view id,
                               const WebviewState& ui);

// cancel_settings_restore: refused with kActiveRestoreMessage while a journal exists;
// otherwise deletes the pending file (absent is fine) and clears the kept start-up error.
Result<void> recovery_cancel(SettingsRecovery& recovery);

// recover_startup_settings: `ui` checked, backup `id` verified, then a pending file written
// (replacing any) that supersedes the journal as stored now, or none. Works before
// initialization and over a pending file or a journal; the command refuses it once the
// profile is ready.
Result<void> recovery_recover_startup(SettingsRecovery& recovery, std::string_view id,
                                      const WebviewState& ui);

// rollback_settings_restore: the journal (kNoActiveRestoreMessage without one) turns to
// direction rollback, phase applying, once its safety backup verifies; the safety backup is
// copied at the next start.
Result<void> recovery_rollback(SettingsRecovery& recovery);

// Whether settings-restore.json exists (links followed; any failure to look: false).
bool journal_exists(const SettingsRecovery& recovery);

}  // namespace tavolk
