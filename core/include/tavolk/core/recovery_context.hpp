// SettingsRecovery: the settings-recovery context of the process, and the mutex the
// settings commands run their bodies under.
//
// The context is made once, when the profile is opened at start-up (recovery_profile.hpp),
// and lives until the process ends: it holds the profile folder open, keeps settings.lock
// open (the lock on it is this process's claim on the profile) and remembers whether start-up
// recovery failed and whether the settings were initialized.
//
// Thread safety: a SettingsRecovery is used by one thread at a time. In the program it is
// reached only through SettingsRecoveryMutex::run, which serializes every settings body.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavolk/core/error.hpp"
#include "tavolk/core/recovery_files.hpp"

namespace tavolk {

// The refusals of the frame.
inline constexpr std::string_view kRecoveryLockFailedMessage = "Settings recovery lock failed";
inline constexpr std::string_view kRecoveryTaskFailedMessage = "Settings recovery task failed";

// The open settings.lock. The lock taken on it is an open-file-description lock, which the
// system releases when the last descriptor of that description closes, so it lasts exactly as
// long as this object (and so the process) keeps it. Move-only.
class ProfileLockFile {
 public:
  ProfileLockFile() = default;
  explicit ProfileLockFile(int fd) : fd_(fd) {}
  ProfileLockFile(ProfileLockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProfileLockFile& operator=(ProfileLockFile&& other) noexcept;
  ProfileLockFile(const ProfileLockFile&) = delete;
  ProfileLockFile& operator=(const ProfileLockFile&) = delete;
  ~ProfileLockFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;  // -1: no file (a context made for tests, or a moved-from object)
};

// Milliseconds since 1970-01-01 UTC by the wall clock; 0 when the clock reads earlier.
std::uint64_t system_time_ms();

// What a context takes from its surroundings, replaceable in tests.
struct RecoveryEnvironment {
  // The wall clock of created_at in new backups.
  std::function<std::uint64_t()> now_ms = system_time_ms;
  // Called around every file operation that changes the disk (see recovery_files.hpp).
  FileStepHook file_steps;
};

struct SettingsRecovery {
  std::filesystem::path profile_dir;
  std::string running_version;  // validated as a semantic version, kept as given
  // Start-up recovery's error, kept as the error rather than its display text: the answer
  // that reports it words it into a sentence of its own.
  std::optional<CoreError> startup_error;
  ProfileLockFile lock_file;
  bool initialized = false;  // set by initialization or confirmation, never reset

  SettingsDir profile;  // profile_dir, held open
  std::function<std::uint64_t()> now_ms;

  // A context over the folder `profile_dir` (guarded, created when missing) without the lock;
  // open_profile_recovery adds the lock file. Failure: the folder guard's.
  static Result<SettingsRecovery> make(const std::filesystem::path& profile_dir,
                                       std::string running_version,
                                       RecoveryEnvironment environment = {});
};

// The settings-recovery mutex with the context it guards. A body that throws poisons it for
// the life of the process, as the settings may have been left half-changed in memory; every
// later body is then refused.
class SettingsRecoveryMutex {
 public:
  explicit SettingsRecoveryMutex(SettingsRecovery recovery) : recovery_(std::move(recovery)) {}

  // Runs `body(SettingsRecovery&)`, which answers a Result, holding the mutex (blocking).
  // Poisoned: InvalidInput "Settings recovery lock failed" and the body does not run. A body
  // that throws: the mutex becomes poisoned and the answer is InvalidInput "Settings recovery
  // task failed".
  template <class Body>
  auto run(Body&& body) -> decltype(body(std::declval<SettingsRecovery&>())) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) return fail(CoreError::invalid_input(std::string(kRecoveryLockFailedMessage)));
    try {
      return body(recovery_);
    } catch (...) {
      poisoned_ = true;
      return fail(CoreError::invalid_input(std::string(kRecoveryTaskFailedMessage)));
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  SettingsRecovery recovery_;
};

}  // namespace tavolk
