// Settings initialization and the confirmation of a restore: what the interface calls first
// after it loads, and how a restored profile is accepted.
//
// initialize_settings checks the interface state and the profile's version stamp, takes a
// backup before the first run of a new program version, writes the interface state and the
// version stamp, and has the stores loaded; while a restore awaits confirmation it hands the
// restored interface state back instead and loads nothing. confirm_settings_restore ends
// such a restore and has the stores loaded.
//
// Thread safety: the recovery_* bodies REQUIRE the settings-recovery mutex. The two
// command-level functions take it themselves and release it before the stores are loaded;
// REQUIRES: the caller holds the profile lock across each call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/query_library.hpp"
#include "tavolk/core/recovery_context.hpp"
#include "tavolk/core/settings_records.hpp"

namespace tavolk {

inline constexpr std::string_view kRecoveryUnfinishedPrefix =
    "Settings recovery could not finish: ";
inline constexpr std::string_view kRecoveryIncompleteMessage =
    "Native settings recovery is incomplete";
inline constexpr std::string_view kInvalidReceiptMessage = "Invalid interface restore receipt";
inline constexpr std::string_view kConfirmationMismatchMessage =
    "Settings restore confirmation does not match";
inline constexpr std::string_view kNothingToConfirmMessage = "No restore awaits confirmation";
inline constexpr std::string_view kReceiptMismatchMessage =
    "Interface restore confirmation does not match";
// The lowest version that may read a profile this program writes.
inline constexpr std::string_view kMinimumSettingsReader = "1.0.0-dev.1";

// Writes settings-state.json: schema 1, app_version the running version, minimum_reader
// kMinimumSettingsReader.
Result<void> write_profile_version(const SettingsRecovery& recovery);

// The body of initialize_settings. Answers the restored interface state while a journal in
// phase native_applied (or a receipt the interface has not adopted, by `generation`) awaits
// confirmation; otherwise initializes and answers nothing, having set `initialized`.
// A kept start-up error is answered first, after the check of `ui`, as InvalidInput
// kRecoveryUnfinishedPrefix and the error's words: an InvalidInput's text alone (its own
// "invalid input: " is the answer's), any other error's display.
Result<std::optional<RestoredInterface>> recovery_initialize(
    SettingsRecovery& recovery, const WebviewState& ui,
    const std::optional<std::string>& generation);

// The body of confirm_settings_restore: `token` must match the journal's (in phase
// native_applied), or without a journal the receipt's; then the interface state, the receipt
// and the version stamp are written, the pending file and the journal deleted (in that
// order), and `initialized` set. Repeatable after a failure at any step.
Result<void> recovery_confirm(SettingsRecovery& recovery, std::string_view token,
                              const WebviewState& ui);

// The connection list and the query library as loaded from the profile folder.
struct ProfileStores {
  ConnectionStore connections;
  QueryStore queries;
};

// Loads connections.json and queries.json of `profile_dir` (absent files: empty); the first
// failure is the answer and nothing is loaded.
Result<ProfileStores> read_profile_stores(const std::filesystem::path& profile_dir);

// Puts loaded stores in place and marks the profile ready (the command layer's part: stores,
// tray menu, ready flag). Its failure is the command's.
using InstallStores = std::function<Result<void>(ProfileStores stores)>;

// initialize_settings without its command frame: recovery_initialize under `mutex`, then,
// when it answered nothing, read_profile_stores and `install`. Answers the restored state
// (nothing loaded) or nothing.
Result<std::optional<RestoredInterface>> initialize_settings(
    SettingsRecoveryMutex& mutex, const WebviewState& ui,
    const std::optional<std::string>& generation, const InstallStores& install);

// confirm_settings_restore without its command frame: recovery_confirm under `mutex`, then
// read_profile_stores and `install`.
Result<void> confirm_settings_restore(SettingsRecoveryMutex& mutex, std::string_view token,
                                      const WebviewState& ui, const InstallStores& install);

}  // namespace tavolk
