// Opening the profile at start-up: the version check, the folder guards, the exclusive lock
// on settings.lock that admits one process at a time, and start-up recovery.
//
// The lock is an open-file-description lock (F_OFD_SETLK, a write lock on the whole file).
// It belongs to the open settings.lock kept in the context, is never taken by a child
// program (the file is opened close-on-exec), and is released by the system when the process
// ends in any way, so a killed holder never blocks the next start.
//
// Thread safety: runs once, on the thread of the setup hook, before any command.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_context.hpp"

namespace tavolk {

inline constexpr std::string_view kInvalidApplicationVersionMessage = "Invalid application version";
inline constexpr std::string_view kProfileLockedMessage =
    "Could not lock the local profile. Close other Tavolk instances and check access to the "
    "configuration folder.";

// How long a start waits for another instance to let go of the profile: long enough for a
// quick restart of the program to succeed, short enough that a second instance reports the
// conflict promptly. Replaceable so that tests of the wait take no real time.
struct ProfileLockTiming {
  std::chrono::milliseconds retry_every{50};
  std::chrono::milliseconds give_up_after{2000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct OpenProfileOptions {
  RecoveryEnvironment environment;
  ProfileLockTiming lock;
};

// Opens the profile at `profile_dir` for this process: `running_version` must be a semantic
// version (kInvalidApplicationVersionMessage, before anything is created); the profile folder
// and settings-backups must be real folders (created when missing); settings.lock must be a
// regular file (created when missing, never truncated); then the lock is tried at once and
// every 50 ms until 2 s have passed (kProfileLockedMessage, whatever the reason). Holding the
// lock, it removes what killed runs left: ".tavolk-<uuid>.tmp" files of atomic writes in the
// profile folder and unfinished backup folders (discard_unfinished_backups); nothing else.
// Finally start-up recovery runs; its failure does not fail the open but is kept in
// startup_error.
Result<SettingsRecovery> open_profile_recovery(const std::filesystem::path& profile_dir,
                                               std::string_view running_version,
                                               OpenProfileOptions options = {});

}  // namespace tavolk
