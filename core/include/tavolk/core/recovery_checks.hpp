// The checks that the settings-recovery steps share: the interface state's limits, the
// version gate on settings-state.json, the guard against changing the profile while a
// restore is pending, the acceptance of a journal, backup identifiers, and the content check
// of one profile or backup file. Each answers nothing or an InvalidInput CoreError with the
// sentence the user reads (Json for a file that does not parse); none writes anything.
//
// Thread safety: pure functions, except refuse_if_recovery_pending, which looks at the
// profile folder. REQUIRES for that one: the caller holds the settings-recovery mutex (or
// runs start-up recovery, before any command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/recovery_records.hpp"

namespace tavolk {

// Limits of the interface state. It is the interface's own local storage: a few preferences
// and console drafts, bounded so that a runaway page cannot grow every backup without end.
inline constexpr std::size_t kInterfaceStateEntryLimit = 2048;
inline constexpr std::size_t kInterfaceStateKeyLimit = 512;                     // bytes
inline constexpr std::uint64_t kInterfaceStateByteLimit = 16ull * 1024 * 1024;  // keys + values

inline constexpr std::string_view kTooManyInterfaceEntriesMessage =
    "Too many saved interface preferences/drafts";
inline constexpr std::string_view kUnsupportedInterfaceKeyMessage =
    "Unsupported interface storage key";
inline constexpr std::string_view kInterfaceStateTooLargeMessage =
    "Interface preferences/drafts exceed 16 MiB";
inline constexpr std::string_view kInvalidSavedVersionMessage = "Invalid saved settings version";
inline constexpr std::string_view kInvalidMinimumReaderMessage =
    "Invalid minimum settings reader version";
inline constexpr std::string_view kNewerSettingsMessage =
    "These settings were written by a newer Tavolk version. Use that version or restore a "
    "compatible backup; the files have not been rewritten.";
inline constexpr std::string_view kRecoveryPendingMessage =
    "Settings recovery is pending; finish initialization or restart Tavolk.";
inline constexpr std::string_view kUnsupportedJournalMessage =
    "Unsupported settings recovery journal";
inline constexpr std::string_view kInvalidBackupIdMessage = "Invalid settings backup identifier";

// At most 2,048 entries; every key at most 512 bytes and either "tavolk.settings",
// "tavolk.flavors", "tavolk.group-by" or beginning with "tavolk.console.draft." or
// "tavolk.console.history."; keys and values at most 16 MiB together. Checked in that order
// (entries, then each key in ascending order, then the total); values are never inspected.
Result<void> validate_interface_state(const WebviewState& state);

// The version gate: app_version and minimum_reader (when not null) must be semantic
// versions, schema must be 1, and the minimum reader (app_version when null) may rank
// neither above app_version nor above `running_version`.
Result<void> check_profile_version(std::string_view running_version, const ProfileVersion& saved);

// Refuses (kRecoveryPendingMessage) until the settings were initialized or a restore was
// confirmed in this process, and while settings-restore-pending.json or settings-restore.json
// exists (following links; a failure to look counts as absent).
Result<void> refuse_if_recovery_pending(const SettingsRecovery& recovery);

// True when `text` is a UUID in any standard textual form: 32 hexadecimal digits, the
// hyphenated 36-character form, that form in braces, or after "urn:uuid:"; either case.
bool is_uuid_text(std::string_view text);

// format 1 and a token in any UUID form (else kUnsupportedJournalMessage), then target and
// safety through parse_backup_id.
Result<void> validate_journal(const Journal& journal);

// A backup identifier is only the lower-case hyphenated UUID form; anything else is refused
// with kInvalidBackupIdMessage. It names a folder, so no other spelling may reach a path.
Result<void> parse_backup_id(std::string_view text);

// The content check of one profile or backup file, recognised by its exact name:
// queries.json must read as a QueryLibrary, connections.json as a connection list,
// webview-state.json as a WebviewState passing validate_interface_state, settings-state.json
// as a ProfileVersion passing check_profile_version against `running_version`. Any other name
// (known_hosts) passes unread.
Result<void> validate_profile_file(std::string_view running_version, std::string_view name,
                                   std::string_view bytes);

}  // namespace tavolk
