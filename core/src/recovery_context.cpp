#include "tavolk/core/recovery_context.hpp"

#include <unistd.h>

#include <chrono>

namespace tavolk {

ProfileLockFile& ProfileLockFile::operator=(ProfileLockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLockFile::~ProfileLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t system_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<SettingsRecovery> SettingsRecovery::make(const std::filesystem::path& profile_dir,
                                                std::string running_version,
                                                RecoveryEnvironment environment) {
  SettingsDir profile =
      TAVOLK_TRY(SettingsDir::open(profile_dir, std::move(environment.file_steps)));
  return SettingsRecovery{profile_dir,
                          std::move(running_version),
                          std::nullopt,
                          ProfileLockFile(),
                          false,
                          std::move(profile),
                          environment.now_ms ? std::move(environment.now_ms)
                                             : std::function<std::uint64_t()>(system_time_ms)};
}

}  // namespace tavolk
