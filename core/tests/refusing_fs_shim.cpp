// A preloaded library that makes the local file system behave like the ones the profile
// code must also work on: NFS and FUSE mounts that refuse RENAME_NOREPLACE with EINVAL,
// mounts without hard links, and folders whose mode cannot be changed. The refusals are
// chosen at run time by the variable TAVOLK_REFUSE, a comma-separated list of
// "rename_noreplace", "link" and "chmod"; unset, every call goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

int fchmod(int fd, mode_t mode) {
  if (refused("chmod")) {
    errno = EPERM;
    return -1;
  }
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

}  // extern "C"
