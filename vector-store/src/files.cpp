#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace tavolk::vector_store {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<FileHandle, IoError> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno));
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(IoError::other(kNotRegular));
  return handle;
}

Expected<std::vector<std::uint8_t>, IoError> read_regular_file(const std::filesystem::path& path) {
  FileHandle file = TAVOLK_TRY(open_regular_file(path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(IoError::from_errno(errno));
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return fail(IoError::other("file is too large to read into memory"));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got =
        ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (got == 0) return fail(IoError::other("file shrank while it was being read"));
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  return std::filesystem::path(path.native() + suffix);
}

}  // namespace tavolk::vector_store
