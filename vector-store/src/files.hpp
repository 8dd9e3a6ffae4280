// Reading the store's files. Every path the user names is outside input: only regular files
// are read (a FIFO would block forever, a device like /dev/zero would never end), they are
// opened without blocking and read to exactly the size fstat reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::vector_store {

// An open descriptor, closed when the holder goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

inline const char* const kNotRegular = "not a regular file";

// Opens the file for reading (links followed) and checks that it is a regular file.
Expected<FileHandle, IoError> open_regular_file(const std::filesystem::path& path);
// The whole regular file, read to the size fstat reported; a file that shrinks meanwhile
// fails rather than yielding a short image.
Expected<std::vector<std::uint8_t>, IoError> read_regular_file(const std::filesystem::path& path);
// `path` with `suffix` added to its text (never an extension replaced).
std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix);

}  // namespace tavolk::vector_store
