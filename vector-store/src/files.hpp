// Reading the store's files. Every path the user names is outside input: only regular files
// are read (a FIFO would block forever, a device like /dev/zero would never end), they are
// opened without blocking and read to exactly the size fstat reported. A file is read in two
// steps, its first bytes and then the rest, so that a caller can refuse a file that cannot
// be a store before it holds memory for the whole of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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
inline const char* const kShrank = "file shrank while it was being read";
// The first bytes of a store file that the stamps keep.
inline constexpr std::size_t kHeadBytes = 32;

// Opens the file for reading (links followed) and checks that it is a regular file.
Expected<FileHandle, IoError> open_regular_file(const std::filesystem::path& path);
// Fills `out` from `offset`; a file that ends first fails with kShrank.
Expected<void, IoError> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// An opened regular file, its size when it was opened and its first min(size, head_bytes)
// bytes: as many as the checks made before the whole file is read look at.
struct FileHead {
  FileHandle file;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head;
};
Expected<FileHead, IoError> read_file_head(const std::filesystem::path& path,
                                           std::size_t head_bytes);
// The whole file, `opened.head` followed by the rest up to `opened.size`.
Expected<std::vector<std::uint8_t>, IoError> read_rest(FileHead opened);
// `path` with `suffix` added to its text (never an extension replaced).
std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix);

}  // namespace tavolk::vector_store
