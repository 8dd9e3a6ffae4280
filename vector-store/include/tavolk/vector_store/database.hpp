// Opening a vector store for reading, beside a writer that may save or checkpoint it at any
// time. The result is always one consistent state of the store files:
//
// - Lock: while it reads the snapshot and its log, a reader holds a shared flock(2) on the
//   whole lock file (the snapshot's path with ".lock" appended). A writer must take an
//   exclusive flock(2) on the same file while it changes the store files; the reader then
//   waits, for as long as its LockWait allows. The lock file's contents are never read, and
//   it is never created: a store without a lock file is read without locking.
// - Stamps: before and after each attempt the snapshot's and the log's size, modification
//   and birth times and first and last 32 bytes are read; an attempt whose stamps moved (or
//   whose files shrank while their stamps were read) is discarded, and after three such
//   attempts the opening gives up.
// - Reuse: an opening whose stamps equal those of the previous opening handed in returns that
//   previous opening itself, without reading the store files.
//
// Thread safety: OpenedDatabase and its Database are immutable after they are built and are
// shared by reference count; any number of threads may read them. The open functions block
// on file locks and whole-file reads: call them from the blocking pool only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/vector_store/collection.hpp"
#include "tavolk/vector_store/error.hpp"
#include "tavolk/vector_store/paged.hpp"
#include "tavolk/vector_store/storage.hpp"
#include "tavolk/vector_store/wal.hpp"

namespace tavolk::vector_store {

using FileTime = std::chrono::system_clock::time_point;

// What identifies one state of one file.
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  std::optional<FileTime> created;
  std::vector<std::uint8_t> head;  // the first min(size, 32) bytes
  std::vector<std::uint8_t> tail;  // the last min(size, 32) bytes
  bool operator==(const FileStamp&) const = default;
};

struct StoreStamps {
  std::filesystem::path path;  // absolute, links not resolved
  FileStamp snapshot;
  std::optional<FileStamp> wal;  // absent when the log does not exist
};

// Called with a file's path once its size is known and before its bytes are read: the
// moment a writer that cuts the file makes the stamp's reading fail.
using StampSeam = std::function<void(const std::filesystem::path& file)>;

// Reads one file's stamp; a directory or other non-regular file fails with "not a regular
// file", one that shrinks while it is read with "file shrank while it was being read".
Expected<FileStamp, IoError> read_file_stamp(const std::filesystem::path& path,
                                             const StampSeam& seam = {});
// The absolute path and the stamps of the snapshot and (when it exists) its log.
Expected<StoreStamps, IoError> read_store_stamps(const std::filesystem::path& path,
                                                 const StampSeam& seam = {});
bool file_stamps_equal(const StoreStamps& a, const StoreStamps& b);

// One opened database: its collections and the state of the files it was read from.
class Database {
 public:
  struct FileState {
    std::array<std::uint8_t, 16> identity{};
    std::uint64_t sequence = 0;
    std::uint64_t length = 0;
    std::uint32_t version = 0;
    std::array<std::uint8_t, 4> tail{};
    std::uint64_t wal_valid_prefix = 0;
    std::uint64_t wal_frames_applied = 0;
    // Formats 1 and 2 keep the final image; format 3 keeps its pages in `paged` instead.
    std::vector<std::uint8_t> image;
    std::optional<PagedState> paged;
  };

  Database(std::filesystem::path path, FileState state, CollectionMap collections)
      : path_(std::move(path)), state_(std::move(state)), collections_(std::move(collections)) {}

  const std::filesystem::path& path() const { return path_; }
  const CollectionMap& collections() const { return collections_; }
  // 3 for a paged image, else the version field of the final image (1 or 2).
  std::uint32_t format_version() const;
  // The identity as one little-endian 128-bit number; 0 for format 1.
  unsigned __int128 identity() const;
  std::uint64_t sequence() const;
  // The collection of exactly that name, or CollectionNotFound.
  StoreResult<const Collection*> collection(const std::string& name) const;

 private:
  std::filesystem::path path_;
  mutable std::mutex state_mutex_;
  FileState state_;  // GUARDED_BY(state_mutex_)
  CollectionMap collections_;
};

// One successful opening.
struct OpenedDatabase {
  std::string revision;  // identity (32 hex digits) ":" sequence ":" generation
  StoreStamps stamps;    // taken before the successful attempt
  std::shared_ptr<const Database> database;
  std::uint64_t file_bytes = 0;  // snapshot size + log size
  FileTime modified;             // the later last-write time of snapshot and log
  std::uint64_t generation = 1;
};

// The identity written as 32 lower-case hexadecimal digits.
std::string identity_hex(unsigned __int128 identity);

// Seams for tests that must interfere with an opening at a precise point, instead of racing
// it. Production passes none.
struct OpenHooks {
  // Called after the shared lock is taken (or found unnecessary), before any store file is
  // read.
  std::function<void()> after_lock;
  // Called between an attempt's read and the stamps taken after it; `attempt` counts from 1.
  std::function<void(int attempt)> before_second_stamps;
  // Called while an attempt's first stamps are read, for each file once its size is known.
  std::function<void(int attempt, const std::filesystem::path& file)> during_first_stamps;
};

// How long an opening waits while the store's writer holds the exclusive lock. The default
// waits as long as the writer holds it, in the kernel's queue. With a deadline or a stop
// signal the lock is tried without blocking and tried again, a few milliseconds apart, until
// it is free, the deadline passes or the signal fires.
struct LockWait {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
  // Called once, when the first try finds the writer holding the lock.
  std::function<void()> on_blocked;
};

// The failures of a wait that ended before the writer let go.
inline const char* const kWriterKeptLock = "the store's writer kept its lock until the deadline";
inline const char* const kLockWaitStopped = "the wait for the store's writer was stopped";

// One attempt: lock, read snapshot and log, decode, unlock. The lock is released on every
// path out. A wait for the writer that ends first fails with Io kWriterKeptLock or
// kLockWaitStopped.
StoreResult<std::shared_ptr<const Database>> vector_open_files(const std::filesystem::path& path,
                                                               const OpenHooks* hooks = nullptr,
                                                               const LockWait& wait = {});

// Opens the store at `path` with up to three attempts, reusing `previous` when its stamps
// are unchanged. A path holding NUL is refused as check_path refuses it; every other failure
// is CoreError Connection with a sentence naming `path` as the caller passed it, among them
// store_locked_message when the writer kept the lock past the wait's deadline.
Result<std::shared_ptr<const OpenedDatabase>> vector_open_with_retries(
    const std::filesystem::path& path, std::shared_ptr<const OpenedDatabase> previous,
    const OpenHooks* hooks = nullptr, const LockWait& wait = {});

// "<path> is locked by its writer. Retry after the writer finishes its save or checkpoint."
std::string store_locked_message(const std::filesystem::path& path);

}  // namespace tavolk::vector_store
