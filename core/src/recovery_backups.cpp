/*
 * Creates, checks, lists and cleans up backup folders of the settings profile. A backup is built
 * in a staging folder named by a prefix plus its id, its manifest is written last, and a rename to
 * the bare id publishes it. Reading goes the other way: open_backup_dir checks the id and folder,
 * verify_backup compares the files with the manifest, and backup_summary then describes the
 * result. The manifest ties the two halves together, so a change to what write_backup records must
 * be matched in verify_backup.
 */
#include "tavolk/core/recovery_backups.hpp"

#include <algorithm>
#include <cerrno>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/core/recovery_checks.hpp"

namespace tavolk {

namespace {

CoreError invalid(std::string_view message) {
  return CoreError::invalid_input(std::string(message));
}

bool is_backup_file_name(std::string_view name) {
  return std::find(std::begin(kBackupFiles), std::end(kBackupFiles), name) !=
         std::end(kBackupFiles);
}

// Testing against UINT64_MAX - b avoids wrapping in the test itself. With a = UINT64_MAX - 1 and b
// = 2 the result is UINT64_MAX instead of 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Text that cannot be read counts as incompatible, as does a single SQL Server connection. An
// empty list is compatible.
bool connections_compatible_0_5(std::string_view bytes) {
  auto list = read_connection_list(bytes);
  if (!list) return false;
  return std::none_of(list->begin(), list->end(),
                      [](const ConnectionConfig& c) { return c.engine == EngineKind::Sqlserver; });
}

// One SQL Server item is enough to fail, in the history as much as among the saved queries.
bool queries_compatible_0_5(std::string_view bytes) {
  auto library = parse_query_library(bytes);
  if (!library) return false;
  auto sqlserver = [](const auto& item) { return item.engine == EngineKind::Sqlserver; };
  return std::none_of(library->saved.begin(), library->saved.end(), sqlserver) &&
         std::none_of(library->history.begin(), library->history.end(), sqlserver);
}

}  // namespace

// Opens an existing backup without creating anything. The id is parsed before it is used as a
// folder name, so text that is not a valid id never reaches the file system.
Result<SettingsDir> open_backup_dir(const SettingsDir& profile, std::string_view id) {
  TAVOLK_CHECK(parse_backup_id(id));
  SettingsDir backups = TAVOLK_TRY(profile.open_subdir(kBackupsFolder, false));
  EntryKind kind = TAVOLK_TRY(backups.entry_kind(id));
  // A missing backup is reported as a storage error with ENOENT, distinct from the invalid-input
  // error for an entry that is there but is not a directory.
  if (kind == EntryKind::Absent) {
    return fail(CoreError::storage(IoError::from_errno(ENOENT)).in_file(backups.handle().label(id)));
  }
  if (kind != EntryKind::Directory) return fail(invalid(kInvalidBackupDirMessage));
  Result<SettingsDir> dir = backups.open_subdir(id, false);
  // A link swapped in after the look above is refused by the open; report it the same way.
  if (!dir && dir.error().kind() == CoreError::Kind::InvalidInput)
    return fail(invalid(kInvalidBackupDirMessage));
  return dir;
}

Result<std::filesystem::path> backup_dir(const SettingsDir& profile, std::string_view id) {
  return TAVOLK_TRY(open_backup_dir(profile, id)).path();
}

namespace {

// Removes a staging folder that a failed backup left, with whatever it holds of the files a
// backup writes. Best-effort and outside the step hook: the failure being reported is the
// one that counts, and a folder left behind is hidden from listings by its name.
void discard_staging(const SettingsDir& backups, const std::string& staging_name) {
  Result<ProfileDir> staging = backups.handle().open_subdir(staging_name, false);
  if (!staging) return;
  // Results are ignored so that one absent file does not stop the rest. The folder goes last
  // because it is removed only when empty; one holding an unlisted file therefore stays.
  for (std::string_view name : kBackupFiles) (void)staging->remove(name);
  (void)staging->remove(kManifestFile);
  (void)backups.handle().remove_empty_dir(staging_name);
}

Result<BackupSummary> write_backup(SettingsRecovery& recovery, const SettingsDir& backups,
                                   const std::string& id, const std::string& staging_name,
                                   BackupReason reason, const WebviewState& ui);

}  // namespace

// Makes a backup without asking whether a recovery is pending; recovery_create_backup adds that
// check. The interface state is validated before anything is created, so bad input leaves no
// folder behind.
Result<BackupSummary> create_backup(SettingsRecovery& recovery, BackupReason reason,
                                    const WebviewState& ui) {
  TAVOLK_CHECK(validate_interface_state(ui));
  const std::string id = new_uuid();
  const std::string staging_name = std::string(kBackupStagingPrefix) + id;
  SettingsDir backups = TAVOLK_TRY(recovery.profile.open_subdir(kBackupsFolder, true));
  // The work sits in a separate function so that each early return inside it passes through this
  // one place, where the staging folder is discarded.
  Result<BackupSummary> made = write_backup(recovery, backups, id, staging_name, reason, ui);
  if (!made) discard_staging(backups, staging_name);
  return made;
}

namespace {

// Copies the files into staging, describes them in a manifest and publishes the folder by rename.
// The order is what keeps a partly written backup from appearing under its final name.
Result<BackupSummary> write_backup(SettingsRecovery& recovery, const SettingsDir& backups,
                                   const std::string& id, const std::string& staging_name,
                                   BackupReason reason, const WebviewState& ui) {
  SettingsDir staging = TAVOLK_TRY(backups.open_subdir(staging_name, true));

  Manifest manifest;
  manifest.format = 1;
  manifest.id = id;
  manifest.created_with = recovery.running_version;
  manifest.reason = reason;
  for (std::string_view name : kBackupFiles) {
    std::optional<std::string> bytes;
    // The interface state comes from the caller's argument; the other files are read from the
    // profile.
    if (name == kInterfaceStateFile) {
      bytes = interface_state_json(ui);
    } else {
      bytes = TAVOLK_TRY(recovery.profile.read(name, kSettingsDataLimit));
    }
    if (!bytes) {
      // A file the profile lacks is still listed, with size 0 and no hash. verify_backup expects
      // an entry for each name and reads a missing hash as "this file must be absent".
      manifest.files.push_back(Manifest::Entry{std::string(name), 0, std::nullopt});
      continue;
    }
    TAVOLK_CHECK(staging.write_new(name, *bytes));
    // Size and hash come from the bytes in memory, not from reading the copy back, so
    // verify_backup can later detect a copy that differs from what was read.
    manifest.files.push_back(Manifest::Entry{std::string(name), bytes->size(), sha256_hex(*bytes)});
  }

  // Anything wrong with the saved version stamp only leaves the source version unknown.
  Result<std::optional<ProfileVersion>> saved = read_profile_version(recovery.profile);
  // Two tests are needed: the read may fail, or it may succeed and find no version.
  if (saved && *saved) manifest.source_version = (*saved)->app_version;
  manifest.created_at = recovery.now_ms();

  TAVOLK_CHECK(staging.write_new(kManifestFile, manifest_json(manifest)));
  // The staging folder's entries must be on disk before the rename publishes them; otherwise
  // power loss could leave a folder under its final name that lacks files.
  TAVOLK_CHECK(staging.sync());
  // The rename flushes settings-backups, so a backup that a later step (a journal) names is
  // still there after power loss.
  TAVOLK_CHECK(backups.rename(staging_name, id, RenameMode::NoReplace));
  // Must come after the rename, because backup_summary opens the folder under its final id.
  return backup_summary(recovery.profile, manifest);
}

}  // namespace

Result<BackupSummary> recovery_create_backup(SettingsRecovery& recovery, BackupReason reason,
                                             const WebviewState& ui) {
  TAVOLK_CHECK(refuse_if_recovery_pending(recovery));
  return create_backup(recovery, reason, ui);
}

// Returns the manifest only if the folder holds what the manifest describes and each file present
// also passes its own validation. The first mismatch ends the check.
Result<Manifest> verify_backup(const SettingsRecovery& recovery, std::string_view id) {
  SettingsDir dir = TAVOLK_TRY(open_backup_dir(recovery.profile, id));
  std::optional<std::string> manifest_bytes =
      TAVOLK_TRY(dir.read(kManifestFile, kSettingsRecordLimit));
  if (!manifest_bytes) return fail(invalid(kManifestMissingMessage));
  Result<Manifest> parsed = parse_manifest(*manifest_bytes);
  if (!parsed) return fail(std::move(parsed).error().in_file(dir.handle().label(kManifestFile)));
  Manifest manifest = std::move(*parsed);
  // The id inside must equal the folder's name, so a backup folder renamed by hand is refused.
  if (manifest.format != 1 || manifest.id != id || manifest.files.size() != std::size(kBackupFiles))
    return fail(invalid(kIncompleteBackupMessage));

  std::vector<std::string_view> seen;
  for (const Manifest::Entry& entry : manifest.files) {
    // Known names, no repeats and the count checked above together mean that each expected file is
    // listed exactly once. Drop one of these tests and a duplicate could hide a missing entry.
    if (!is_backup_file_name(entry.name) ||
        std::find(seen.begin(), seen.end(), entry.name) != seen.end() ||
        entry.size > kSettingsDataLimit)
      return fail(invalid(kInvalidBackupFileListMessage));
    seen.push_back(entry.name);

    std::optional<std::string> bytes = TAVOLK_TRY(dir.read(entry.name, kSettingsDataLimit));
    // With a hash, the file must exist and match in size and content. Without one, it must be
    // absent with size 0: a stray file fails, and so does a recorded size of 10. The interface
    // state may not be absent, since write_backup always stores it.
    bool intact = entry.sha256
                      ? bytes && bytes->size() == entry.size && sha256_hex(*bytes) == *entry.sha256
                      : !bytes && entry.size == 0 && entry.name != kInterfaceStateFile;
    if (!intact) return fail(invalid(kBackupIntegrityMessage));
    if (!bytes) continue;
    // The backup's copy is the file at fault, not the profile's own.
    Result<void> valid = validate_profile_file(recovery.running_version, entry.name, *bytes);
    if (!valid) return fail(std::move(valid).error().in_file(dir.handle().label(entry.name)));
  }
  return manifest;
}

// Does not compare hashes; recovery_status runs verify_backup first for that. It reads the two
// files again just to decide compatibility, and an absent file does not count against it.
Result<BackupSummary> backup_summary(const SettingsDir& profile, const Manifest& manifest) {
  SettingsDir dir = TAVOLK_TRY(open_backup_dir(profile, manifest.id));
  bool compatible = true;
  std::optional<std::string> connections =
      TAVOLK_TRY(dir.read(kConnectionsFile, kSettingsDataLimit));
  if (connections && !connections_compatible_0_5(*connections)) compatible = false;
  std::optional<std::string> queries = TAVOLK_TRY(dir.read(kQueriesFile, kSettingsDataLimit));
  if (queries && !queries_compatible_0_5(*queries)) compatible = false;

  std::uint64_t bytes = 0;
  // The total comes from the manifest's sizes, so absent files add 0 and the manifest itself is
  // not counted.
  for (const Manifest::Entry& entry : manifest.files) bytes = saturating_add(bytes, entry.size);
  return BackupSummary{manifest.id, manifest.created_at, manifest.source_version, manifest.reason,
                       bytes,       compatible};
}

// Lists usable backups and tells whether a restore is waiting. A backup that fails its checks is
// only counted as unavailable, so one damaged folder does not hide the others.
Result<BackupStatus> recovery_status(const SettingsRecovery& recovery) {
  SettingsDir backups = TAVOLK_TRY(recovery.profile.open_subdir(kBackupsFolder, false));
  std::vector<std::string> names = TAVOLK_TRY(backups.entries());
  BackupStatus status;
  for (const std::string& name : names) {
    if (!name.empty() && name.front() == '.') continue;
    Result<Manifest> manifest = verify_backup(recovery, name);
    Result<BackupSummary> summary =
        manifest ? backup_summary(recovery.profile, *manifest) : fail(manifest.error());
    if (summary) {
      status.backups.push_back(std::move(*summary));
    } else {
      ++status.unavailable;
    }
  }
  std::stable_sort(status.backups.begin(), status.backups.end(),
                   [](const BackupSummary& a, const BackupSummary& b) {
                     // Newest first, with the id deciding ties, so that the order does not depend
                     // on how the folder was read.
                     if (a.created_at != b.created_at) return a.created_at > b.created_at;
                     return a.id < b.id;
                   });
  bool pending = recovery.profile.exists(kPendingRestoreFile);
  bool journal = recovery.profile.exists(kJournalFile);
  // Either file marks a recovery as pending, but cancelling needs the pending file without a
  // journal. With both present, pending is true and can_cancel is false.
  status.pending = pending || journal;
  status.can_cancel = pending && !journal;
  return status;
}

// Gives out a path only for a backup that passes verification.
Result<std::filesystem::path> recovery_backup_path(const SettingsRecovery& recovery,
                                                   std::string_view id) {
  TAVOLK_CHECK(verify_backup(recovery, id));
  std::filesystem::path path = TAVOLK_TRY(backup_dir(recovery.profile, id));
  std::error_code ignored;
  // The error_code overload does not throw; it returns an empty path on failure, and then the path
  // as opened is returned instead.
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute;
}

// Must not run while a backup is being written, since that backup's live staging folder matches
// too. Failing to open or list the folder ends the cleanup quietly.
void discard_unfinished_backups(const SettingsDir& profile) {
  Result<SettingsDir> backups = profile.open_subdir(kBackupsFolder, false);
  if (!backups) return;
  Result<std::vector<std::string>> names = backups->entries();
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view rest(name);
    // Both the prefix and a lowercase UUID after it are required, which is the form create_backup
    // gives its staging names; other entries are left alone.
    if (rest.starts_with(kBackupStagingPrefix) &&
        is_lower_uuid(rest.substr(kBackupStagingPrefix.size()))) {
      discard_staging(*backups, name);
    }
  }
}

// Checks the profile's own files rather than a backup's copies. An absent file passes, and the
// first invalid one ends the check with its error.
Result<void> validate_profile_files(const SettingsRecovery& recovery) {
  for (std::string_view name : {kConnectionsFile, kQueriesFile, kProfileVersionFile}) {
    std::optional<std::string> bytes = TAVOLK_TRY(recovery.profile.read(name, kSettingsDataLimit));
    if (bytes) TAVOLK_CHECK(validate_profile_file(recovery.running_version, name, *bytes));
  }
  return {};
}

}  // namespace tavolk
