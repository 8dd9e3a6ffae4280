// The record files of settings recovery: what each one holds, the one form in which each is
// written, and the strict reader they are all read with.
//
// Written form: pretty JSON (two-space indent, ": ", no final line break), one object whose
// members are the record's fields in declaration order, absent optionals as null.
// Strict reader: one JSON value and nothing but white space around it; a record as an object
// of its fields (any order; unknown, repeated and missing required fields refused) or as an
// array of its field values in declaration order; enumerations as their name or as an object
// whose one member is the name with a null value; nesting beyond 128 levels refused. Every
// refusal is the Json variant of CoreError, positioned at the fault; no partly read record is
// ever returned.
//
// Thread safety: plain values and functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_files.hpp"
#include "tavolk/core/settings_records.hpp"

namespace tavolk {

// Files of the profile folder.
inline constexpr std::string_view kConnectionsFile = "connections.json";
inline constexpr std::string_view kQueriesFile = "queries.json";
inline constexpr std::string_view kKnownHostsFile = "known_hosts";
inline constexpr std::string_view kProfileVersionFile = "settings-state.json";
inline constexpr std::string_view kInterfaceStateFile = "webview-state.json";
inline constexpr std::string_view kPendingRestoreFile = "settings-restore-pending.json";
inline constexpr std::string_view kJournalFile = "settings-restore.json";
inline constexpr std::string_view kInterfaceReceiptFile = "webview-restore-receipt.json";
inline constexpr std::string_view kLockFile = "settings.lock";
inline constexpr std::string_view kBackupsFolder = "settings-backups";
// Inside a backup folder.
inline constexpr std::string_view kManifestFile = "manifest.json";
// A journal moved aside by a recovery: prefix + new UUID + suffix.
inline constexpr std::string_view kSupersededJournalPrefix = "settings-restore-superseded-";
inline constexpr std::string_view kSupersededJournalSuffix = ".json";

// The five profile files a backup holds, in the order its manifest lists them.
inline constexpr std::string_view kBackupFiles[] = {kConnectionsFile, kQueriesFile, kKnownHostsFile,
                                                    kProfileVersionFile, kInterfaceStateFile};

// The version stamp of the profile (settings-state.json).
struct ProfileVersion {
  std::uint32_t schema = 1;
  std::string app_version;
  std::optional<std::string> minimum_reader;  // null: the same as app_version
  bool operator==(const ProfileVersion&) const = default;
};

// A restore to apply at the next start (settings-restore-pending.json).
struct Pending {
  std::uint32_t format = 1;
  std::string id;
  WebviewState before_ui;
  std::optional<std::string> supersedes_journal;  // sha256_hex of the journal it replaces
  bool operator==(const Pending&) const = default;
};

// The restore under way (settings-restore.json).
struct Journal {
  std::uint32_t format = 1;
  std::string token;
  std::string target;
  std::string safety;
  RestoreDirection direction = RestoreDirection::Restore;
  RecoveryPhase phase = RecoveryPhase::Applying;
  bool operator==(const Journal&) const = default;
};

// The restore the interface confirmed (webview-restore-receipt.json).
struct UiReceipt {
  std::uint32_t format = 1;
  std::string token;
  bool operator==(const UiReceipt&) const = default;
};

// What a backup folder holds (manifest.json).
struct Manifest {
  // One file of the backup; sha256 is null for a file the profile did not have.
  struct Entry {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
    bool operator==(const Entry&) const = default;
  };

  std::uint32_t format = 1;
  std::string id;
  std::uint64_t created_at = 0;
  std::optional<std::string> source_version;
  std::string created_with;
  BackupReason reason = BackupReason::Manual;
  std::vector<Entry> files;
  bool operator==(const Manifest&) const = default;
};

// ---- Text builders and parsers (no file access) ---------------------------------------

std::string interface_state_json(const WebviewState& state);
std::string profile_version_json(const ProfileVersion& version);
std::string pending_restore_json(const Pending& pending);
std::string journal_json(const Journal& journal);
std::string interface_receipt_json(const UiReceipt& receipt);
std::string manifest_json(const Manifest& manifest);

Result<WebviewState> parse_interface_state(std::string_view bytes);
Result<ProfileVersion> parse_profile_version(std::string_view bytes);
Result<Pending> parse_pending_restore(std::string_view bytes);
Result<Journal> parse_journal(std::string_view bytes);
Result<UiReceipt> parse_interface_receipt(std::string_view bytes);
Result<Manifest> parse_manifest(std::string_view bytes);

// ---- Readers: the file in `dir`, read within its limit, then parsed -------------------
// Each answers nullopt when the file does not exist, the bounded read's refusal unchanged
// (a link or folder in its place, a file over the limit, Storage), or the Json error.

Result<std::optional<WebviewState>> read_interface_state(const SettingsDir& dir);    // 64 MiB
Result<std::optional<ProfileVersion>> read_profile_version(const SettingsDir& dir);  // 64 KiB
Result<std::optional<Journal>> read_journal(const SettingsDir& dir);                 // 64 KiB
Result<std::optional<UiReceipt>> read_interface_receipt(const SettingsDir& dir);     // 64 KiB

// ---- Writers: the written form through the atomic write of `dir` ----------------------

Result<void> write_interface_state(const SettingsDir& dir, const WebviewState& state);
Result<void> write_journal(const SettingsDir& dir, const Journal& journal);
Result<void> write_pending_restore(const SettingsDir& dir, const Pending& pending);
Result<void> write_interface_receipt(const SettingsDir& dir, const UiReceipt& receipt);

// ---- Fixed refusals -------------------------------------------------------------------

CoreError invalid_input_text(std::string_view text);
CoreError restored_state_missing_error();  // "Restored interface state is missing"
CoreError durable_state_missing_error();   // "Durable interface restore state is missing"

}  // namespace tavolk
