// A preloaded library that makes the local file system behave like the ones the profile
// code must also work on: NFS and FUSE mounts that refuse RENAME_NOREPLACE with EINVAL,
// mounts without hard links, and folders whose mode cannot be changed; and like the faults
// that a root test cannot cause otherwise: an entry that may not be opened, and a full disk.
// The refusals are chosen at run time by the variable TAVOLK_REFUSE, a comma-separated list
// of "rename_noreplace", "link", "chmod", "eacces:NAME" (opening an entry whose last name is
// NAME fails with EACCES) and "enospc" (writes to files created while it is set, and new
// folders, fail with ENOSPC); unset, every call goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool refused(std::string_view what) {
  const char* list = std::getenv("TAVOLK_REFUSE");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == what) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool refused_entry(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string wanted = "eacces:" + std::string(slash != nullptr ? slash + 1 : path);
  return refused(wanted);
}

// Descriptors of files created while "enospc" was set; their writes fail.
constexpr int kTrackedDescriptors = 4096;
bool full_disk_file[kTrackedDescriptors];

int opened(int fd, int flags) {
  if (fd >= 0 && fd < kTrackedDescriptors) full_disk_file[fd] = (flags & O_CREAT) && refused("enospc");
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

// Tests look this symbol up to know that the shim is in place.
int tavolk_refusing_fs_loaded() {
  return 1;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  if ((flags & RENAME_NOREPLACE) != 0 && refused("rename_noreplace")) {
    errno = EINVAL;
    return -1;
  }
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  if (refused("link")) {
    errno = EPERM;
    return -1;
  }
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  if (refused_entry(path)) {
    errno = EACCES;
    return -1;
  }
  return opened(real(dirfd, path, flags, mode), flags);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  if (fd >= 0 && fd < kTrackedDescriptors && full_disk_file[fd]) {
    errno = ENOSPC;
    return -1;
  }
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, bytes, size);
}

int close(int fd) {
  if (fd >= 0 && fd < kTrackedDescriptors) full_disk_file[fd] = false;
  static auto real = next<int (*)(int)>("close");
  return real(fd);
}

// A full disk still answers EEXIST for a folder that is there.
int mkdirat(int dirfd, const char* path, mode_t mode) {
  struct stat st;
  if (refused("enospc") && ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = ENOSPC;
    return -1;
  }
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  return real(dirfd, path, mode);
}

int mkdir(const char* path, mode_t mode) {
  return mkdirat(AT_FDCWD, path, mode);
}

int fchmod(int fd, mode_t mode) {
  if (refused("chmod")) {
    errno = EPERM;
    return -1;
  }
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

}  // extern "C"
