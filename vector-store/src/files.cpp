/*
 * Opens a path as an owned descriptor, checks through that descriptor that it is a regular file,
 * and reads exact byte ranges from it. read_file_head keeps the descriptor open in its result, and
 * read_rest takes that result over, reads on from where the head ended and closes the file when it
 * returns.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "tavolk/core/paths.hpp"

namespace tavolk::vector_store {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so that its destructor does not close the descriptor now held here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<FileHandle, IoError> open_regular_file(const std::filesystem::path& path) {
  if (auto checked = check_path(path.native()); !checked)
    return fail(IoError::other(checked.error().text()));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno));
  // Owned from here on, so the failure returns below close it.
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(IoError::other(kNotRegular));
  return handle;
}

Expected<void, IoError> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may give less than asked for: if 20 of 32 bytes arrive, the next turn asks for 12 at
    // offset + 20.
    ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // The request is never empty inside the loop, so 0 can only mean the end of the file.
    if (got == 0) return fail(IoError::other(kShrank));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Expected<FileHead, IoError> read_file_head(const std::filesystem::path& path,
                                           std::size_t head_bytes) {
  FileHead opened;
  opened.file = TAVOLK_TRY(open_regular_file(path));
  struct stat st {};
  if (::fstat(opened.file.get(), &st) != 0) return fail(IoError::from_errno(errno));
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(opened.size, head_bytes)));
  TAVOLK_CHECK(read_at(opened.file.get(), 0, opened.head));
  return opened;
}

Expected<std::vector<std::uint8_t>, IoError> read_rest(FileHead opened) {
  std::vector<std::uint8_t> bytes = std::move(opened.head);
  const std::size_t start = bytes.size();
  try {
    // The size is the one taken at opening, so bytes appended since are left out. If the head
    // already holds the whole file, the span below is empty and nothing is read.
    bytes.resize(static_cast<std::size_t>(opened.size));
  } catch (const std::bad_alloc&) {
    return fail(IoError::other("file is too large to read into memory"));
  }
  TAVOLK_CHECK(read_at(opened.file.get(), start, std::span(bytes).subspan(start)));
  return bytes;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  return std::filesystem::path(path.native() + suffix);
}

}  // namespace tavolk::vector_store
