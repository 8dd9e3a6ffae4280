// The exclusive lock a vector store's writer holds on the store's lock file while it saves or
// checkpoints, taken by a test in its own process: flock locks belong to an open file, so a
// reader's own open of the same file waits for it as it would for another process.
//
// Thread safety: one object per thread.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tavolk::testing {

class StoreWriterLock {
 public:
  // Opens (and creates) `lock_file` and takes the exclusive lock without waiting.
  explicit StoreWriterLock(const std::filesystem::path& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~StoreWriterLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreWriterLock(const StoreWriterLock&) = delete;
  StoreWriterLock& operator=(const StoreWriterLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) ::flock(fd_, LOCK_UN);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace tavolk::testing
