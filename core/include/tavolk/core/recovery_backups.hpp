// Settings backups: frozen copies of the five profile files, each in its own folder
// settings-backups/<id>/ with a manifest.json that records every file's size and SHA-256.
//
// A backup is written into a staging folder settings-backups/.pending-<id>/ (each file
// flushed as it is written, the manifest last, then the staging folder itself flushed) and
// takes its final name by one rename, after which settings-backups is flushed too; so a
// backup folder under its id is always complete, and a crash leaves at most a dot-named
// staging folder, which listing ignores and the next opening of the profile removes. Nothing ever writes into, prunes or deletes a
// completed backup.
//
// Thread safety: REQUIRES the caller holds the settings-recovery mutex (or runs start-up
// recovery before any command), which serializes creation, verification and listing.
#pragma once

#include <filesystem>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/recovery_records.hpp"
#include "tavolk/core/settings_records.hpp"

namespace tavolk {

// A staging folder is this prefix and the id; names beginning with "." are never listed.
inline constexpr std::string_view kBackupStagingPrefix = ".pending-";

inline constexpr std::string_view kInvalidBackupDirMessage = "Invalid settings backup directory";
inline constexpr std::string_view kManifestMissingMessage = "Settings backup manifest is missing";
inline constexpr std::string_view kIncompleteBackupMessage =
    "Unsupported or incomplete settings backup";
inline constexpr std::string_view kInvalidBackupFileListMessage =
    "Invalid settings backup file list";
inline constexpr std::string_view kBackupIntegrityMessage =
    "Settings backup integrity check failed; no restore was started";

// Makes a backup of the profile's connections.json, queries.json, known_hosts and
// settings-state.json (each byte for byte; an absent file is recorded with size 0 and no
// digest) and of `ui` as its webview-state.json, and answers its summary. `ui` must pass
// validate_interface_state. A failure before the final rename leaves only the staging folder;
// a failure of the summary afterwards is reported although the backup is complete.
Result<BackupSummary> create_backup(SettingsRecovery& recovery, BackupReason reason,
                                    const WebviewState& ui);

// refuse_if_recovery_pending, then create_backup (the create_settings_backup body).
Result<BackupSummary> recovery_create_backup(SettingsRecovery& recovery, BackupReason reason,
                                             const WebviewState& ui);

// The folder of backup `id`, opened: the id must be a backup identifier
// (kInvalidBackupIdMessage); the entry is looked at without following a link: absent or
// unreadable is Storage, a link or anything but a folder kInvalidBackupDirMessage.
Result<SettingsDir> open_backup_dir(const SettingsDir& profile, std::string_view id);
// Its path, after the same checks.
Result<std::filesystem::path> backup_dir(const SettingsDir& profile, std::string_view id);

// Checks backup `id` completely and answers its manifest: the manifest must be there
// (kManifestMissingMessage), read within 64 KiB and parse; format 1, its own id and exactly
// five entries (kIncompleteBackupMessage); each entry one of the five names, not repeated, at
// most 64 MiB (kInvalidBackupFileListMessage); each file present exactly when the entry has
// a digest, of the recorded size and digest, webview-state.json always present
// (kBackupIntegrityMessage); and each present file's content accepted by
// validate_profile_file for the running version. The first failure is the answer.
Result<Manifest> verify_backup(const SettingsRecovery& recovery, std::string_view id);

// The summary of the backup named by `manifest`: compatible_0_5 is false when its
// connections.json or queries.json cannot be read or use the sqlserver engine anywhere.
Result<BackupSummary> backup_summary(const SettingsDir& profile, const Manifest& manifest);

// Every backup that verifies, newest first (equal times by id), how many entries of
// settings-backups (dot-names aside) do not, and whether a restore is pending or can still be
// cancelled. Only a failure to list settings-backups itself fails it (Storage).
Result<BackupStatus> recovery_status(const SettingsRecovery& recovery);

// verify_backup, then the backup folder's absolute path (settings_backup_path).
Result<std::filesystem::path> recovery_backup_path(const SettingsRecovery& recovery,
                                                   std::string_view id);

// The content check of the live connections.json, queries.json and settings-state.json
// (absent files pass); the first refusal is the answer.
Result<void> validate_profile_files(const SettingsRecovery& recovery);

// Removes the staging folders that backups interrupted by a crash left in settings-backups
// (".pending-" and a UUID, holding at most the files a backup writes). Best-effort and
// outside the step hook: a folder that cannot be removed, or holds anything else, stays,
// hidden from listings by its name. REQUIRES the profile lock, so no backup is being written.
void discard_unfinished_backups(const SettingsDir& profile);

}  // namespace tavolk
