#include "tavolk/core/recovery_profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_records.hpp"
#include "tavolk/core/recovery_restore.hpp"
#include "tavolk/core/semver.hpp"

namespace tavolk {

namespace {

// Another description holds a conflicting lock: EAGAIN on Linux, EACCES where POSIX allows it.
bool held_elsewhere(int error) {
  return error == EAGAIN || error == EACCES;
}

bool try_lock(int fd, int& error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  lock.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  error = errno;
  return false;
}

// The temporary files of atomic writes that a killed run left in the profile folder (only
// regular files under exactly that name pattern), and its unfinished backup folders.
// Best-effort: what cannot be removed now is tried again at the next start.
void remove_leftovers(const SettingsDir& profile) {
  if (Result<std::vector<std::string>> names = profile.entries()) {
    for (const std::string& name : *names) {
      if (is_atomic_temp_name(name)) (void)profile.handle().remove(name);
    }
  }
  discard_unfinished_backups(profile);
}

}  // namespace

Result<SettingsRecovery> open_profile_recovery(const std::filesystem::path& profile_dir,
                                               std::string_view running_version,
                                               OpenProfileOptions options) {
  if (!parse_semver(running_version))
    return fail(CoreError::invalid_input(std::string(kInvalidApplicationVersionMessage)));
  SettingsRecovery recovery = TAVOLK_TRY(SettingsRecovery::make(
      profile_dir, std::string(running_version), std::move(options.environment)));
  TAVOLK_CHECK(recovery.profile.open_subdir(kBackupsFolder, true));
  TAVOLK_CHECK(recovery.profile.ensure_regular_file(kLockFile));

  int fd = ::openat(recovery.profile.handle().fd(), std::string(kLockFile).c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kProfileFileMode);
  if (fd < 0) {
    const int code = errno;
    const std::string shown = recovery.profile.handle().label(kLockFile);
    // A link put in place after the guard above.
    if (code == ELOOP) {
      return fail(
          CoreError::invalid_input(not_regular_file_message(shown, EntryKind::SymbolicLink)));
    }
    return fail(CoreError::storage(IoError::from_errno(code)).in_file(shown));
  }
  ProfileLockFile lock_file(fd);

  const ProfileLockTiming& timing = options.lock;
  const auto deadline = timing.now() + timing.give_up_after;
  for (;;) {
    int error = 0;
    if (try_lock(fd, error)) break;
    // Any other failure (no lock support on this file system, for one) is given up at once;
    // the user reads the same sentence, as the remedy is the same.
    if (!held_elsewhere(error) || timing.now() >= deadline)
      return fail(CoreError::invalid_input(std::string(kProfileLockedMessage)));
    timing.sleep(timing.retry_every);
  }
  recovery.lock_file = std::move(lock_file);

  // Only the lock holder writes in the profile, so what a killed run left half-written is
  // nobody's work in progress now.
  remove_leftovers(recovery.profile);
  Result<void> recovered = startup_recovery(recovery);
  if (!recovered) recovery.startup_error = std::move(recovered).error();
  return recovery;
}

}  // namespace tavolk
