/*
 * Opens a store for reading from its snapshot, the ".wal" file beside it and a ".lock" file, and
 * returns the result as a shared const object. vector_open_with_retries stamps the files, has
 * vector_open_files read them under a shared flock, stamps them again and accepts the outcome only
 * if both stamps agree. If the first stamps equal those of the previous opening, that opening is
 * returned and nothing more is read. An opened Database holds either page state or a flat image,
 * and its version, identity and sequence are answered from whichever is there, under state_mutex_.
 */
#include "tavolk/vector_store/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "files.hpp"
#include "tavolk/core/paths.hpp"

namespace tavolk::vector_store {
namespace {

constexpr int kOpenAttempts = 3;

// tv_nsec counts forward from tv_sec even for times before the epoch, so the plain sum is right
// there too: -1 s and 500000000 ns give -0.5 s.
FileTime to_time(const struct statx_timestamp& ts) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Expected<std::filesystem::path, IoError> absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  return absolute;
}

// Holds the shared lock on the store's lock file; unlocks, then closes.
class SharedLock {
 public:
  SharedLock() = default;
  explicit SharedLock(FileHandle file) : file_(std::move(file)) {}
  SharedLock(SharedLock&&) = default;
  SharedLock& operator=(SharedLock&&) = default;
  ~SharedLock() {
    // A default-made or moved-from lock holds descriptor -1 and skips this, so a lock that was
    // passed on is released once, by its last holder.
    if (file_.get() >= 0) ::flock(file_.get(), LOCK_UN);
  }

 private:
  FileHandle file_;
};

// The pause between two tries of a bounded wait: short at first (a save or checkpoint is
// often over in milliseconds), then at most kLongestPause, so that many waiting openings
// cost little.
constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

Expected<SharedLock, IoError> lock_store(const std::filesystem::path& absolute,
                                         const LockWait& wait) {
  auto file = open_regular_file(with_suffix(absolute, ".lock"));
  if (!file) {
    // A store without a lock file is opened with an empty lock. The comparison of stamps in
    // vector_open_with_retries is then what notices a writer.
    if (file.error().code == ENOENT) return SharedLock();
    return fail(std::move(file).error());
  }
  // With neither a deadline nor a possible stop there is nothing to watch for, so the kernel does
  // the waiting. on_blocked is not called on this path.
  if (!wait.deadline && !wait.stop.stop_possible()) {
    while (::flock(file->get(), LOCK_SH) != 0) {
      if (errno != EINTR) return fail(IoError::from_errno(errno));
    }
    return SharedLock(std::move(*file));
  }
  // flock has no timed form: a blocking one could only be ended by a signal.
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  // The pauses double up to the cap: 2, 4, 8, 16, 32, then 50 ms each time, as 64 is cut to 50.
  auto pause_length = std::chrono::steady_clock::duration(kFirstPause);
  bool blocked = false;
  // The lock is tried before the stop and the deadline are looked at, so a free lock is taken even
  // when the deadline has already passed.
  while (::flock(file->get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(IoError::from_errno(errno));
    // Called once for the whole wait, at the first refusal, however many tries follow.
    if (!blocked && wait.on_blocked) wait.on_blocked();
    blocked = true;
    if (wait.stop.stop_requested()) return fail(IoError::other(kLockWaitStopped));
    auto until = std::chrono::steady_clock::now() + pause_length;
    if (wait.deadline) {
      if (std::chrono::steady_clock::now() >= *wait.deadline)
        return fail(IoError::other(kWriterKeptLock));
      // Cutting the pause to the deadline gives one last try right at it. With 10 ms to go, the
      // tries come at about 0, 2, 6 and 10 ms, where the uncut third pause would have ended at 14.
      until = std::min(until, *wait.deadline);
    }
    std::unique_lock lock(pause_mutex);
    // Nothing notifies this variable and the predicate stays false, so the wait ends at `until` or
    // as soon as a stop is requested. The mutex guards no data; the wait only needs one to hold.
    pause.wait_until(lock, wait.stop, until, [] { return false; });
    pause_length = std::min<std::chrono::steady_clock::duration>(pause_length * 2, kLongestPause);
  }
  return SharedLock(std::move(*file));
}

}  // namespace

// Size, times and bytes all come from one descriptor, so a file renamed over the path meanwhile
// cannot mix two files in one stamp.
Expected<FileStamp, IoError> read_file_stamp(const std::filesystem::path& path,
                                             const StampSeam& seam) {
  FileHandle file = TAVOLK_TRY(open_regular_file(path));
  struct statx info {};
  // The empty path with AT_EMPTY_PATH asks about the open descriptor itself.
  if (::statx(file.get(), "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) != 0) {
    return fail(IoError::from_errno(errno));
  }
  FileStamp stamp;
  stamp.size = info.stx_size;
  // A file system may not supply each time, the creation time above all. stx_mask tells which
  // fields were filled, and a time that was not is left unset.
  if (info.stx_mask & STATX_MTIME) stamp.modified = to_time(info.stx_mtime);
  if (info.stx_mask & STATX_BTIME) stamp.created = to_time(info.stx_btime);
  // Runs after the size is taken and before the bytes are read, so a hook that cuts the file here
  // makes read_at fail with kShrank.
  if (seam) seam(path);
  // Head and tail may overlap: 40 bytes give h = 32 with the tail starting at 8, and 20 bytes give
  // the whole file twice. As h never exceeds the size, size - h cannot wrap, and an empty file
  // reads nothing.
  std::size_t h = static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kHeadBytes));
  stamp.head.resize(h);
  stamp.tail.resize(h);
  TAVOLK_CHECK(read_at(file.get(), 0, stamp.head));
  TAVOLK_CHECK(read_at(file.get(), stamp.size - h, stamp.tail));
  return stamp;
}

Expected<StoreStamps, IoError> read_store_stamps(const std::filesystem::path& path,
                                                 const StampSeam& seam) {
  StoreStamps stamps;
  stamps.path = TAVOLK_TRY(absolute_path(path));
  stamps.snapshot = TAVOLK_TRY(read_file_stamp(stamps.path, seam));
  // A store may have no WAL, so ENOENT leaves stamps.wal empty. Any other failure, or a missing
  // snapshot, fails the whole reading.
  auto wal = read_file_stamp(with_suffix(stamps.path, ".wal"), seam);
  if (wal) {
    stamps.wal = std::move(*wal);
  } else if (wal.error().code != ENOENT) {
    return fail(std::move(wal).error());
  }
  return stamps;
}

// A WAL that appeared or vanished counts as a difference, and so does a relative path that now
// resolves elsewhere.
bool file_stamps_equal(const StoreStamps& a, const StoreStamps& b) {
  return a.path == b.path && a.snapshot == b.snapshot && a.wal == b.wal;
}

std::uint32_t Database::format_version() const {
  std::lock_guard lock(state_mutex_);
  // With page state the image is empty, so the version cannot be loaded from it and is given
  // directly.
  if (state_.paged) return 3;
  return load_u32(state_.image.data() + 4);
}

unsigned __int128 Database::identity() const {
  std::lock_guard lock(state_mutex_);
  const std::array<std::uint8_t, 16> bytes =
      state_.paged ? state_.paged->identity : image_identity(state_.image);
  unsigned __int128 value = 0;
  // Byte 15 ends up highest and byte 0 lowest: if only bytes[1] is 1, the value is 256.
  for (int i = 15; i >= 0; --i) value = value << 8 | bytes[static_cast<std::size_t>(i)];
  return value;
}

std::uint64_t Database::sequence() const {
  std::lock_guard lock(state_mutex_);
  return state_.paged ? state_.paged->sequence : image_sequence(state_.image);
}

StoreResult<const Collection*> Database::collection(const std::string& name) const {
  auto it = collections_.find(name);
  if (it == collections_.end()) return fail(StoreError::collection_not_found(name));
  // The pointer leads into collections_, so the caller must keep the Database alive while using
  // it.
  return &it->second;
}

std::string identity_hex(unsigned __int128 identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  // Filled from the right, four bits a digit, so leading zeros stay: 255 gives thirty zeros and
  // then "ff".
  for (int i = 31; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(identity & 15)];
    identity >>= 4;
  }
  return text;
}

std::string store_locked_message(const std::filesystem::path& path) {
  return path.string() +
         " is locked by its writer. Retry after the writer finishes its save or checkpoint.";
}

StoreResult<std::shared_ptr<const Database>> vector_open_files(const std::filesystem::path& path,
                                                               const OpenHooks* hooks,
                                                               const LockWait& wait) {
  auto absolute = absolute_path(path);
  if (!absolute) return fail(StoreError::io(std::move(absolute).error()));
  // This local must live to the end of the function: it keeps the shared lock through the replay
  // and the building of the Database, and lets go on every return.
  auto lock = lock_store(*absolute, wait);
  if (!lock) return fail(StoreError::io(std::move(lock).error()));
  if (hooks && hooks->after_lock) hooks->after_lock();
  WalReplay replay = TAVOLK_TRY(vector_replay_wal(*absolute));
  Database::FileState state;
  // A reference into replay, so everything taken from the image has to be copied out before the
  // move below empties it. The fixed offsets rely on a successful replay giving an image long
  // enough for them.
  const std::vector<std::uint8_t>& image = replay.image;
  state.identity = image_identity(image);
  state.sequence = image_sequence(image);
  state.length = image.size();
  state.version = load_u32(image.data() + 4);
  std::copy_n(image.end() - 4, 4, state.tail.begin());
  state.wal_valid_prefix = replay.valid_prefix;
  state.wal_frames_applied = replay.frames_applied;
  // A format 3 image is let go: its page state answers for it.
  if (replay.paged) {
    state.paged = std::move(replay.paged);
  } else {
    state.image = std::move(replay.image);
  }
  return std::make_shared<const Database>(std::move(*absolute), std::move(state),
                                          std::move(replay.collections));
}

Result<std::shared_ptr<const OpenedDatabase>> vector_open_with_retries(
    const std::filesystem::path& path, std::shared_ptr<const OpenedDatabase> previous,
    const OpenHooks* hooks, const LockWait& wait) {
  TAVOLK_CHECK(check_path(path.native()));
  const std::string shown = path.string();
  // A `continue` below uses up one attempt, and running out of them ends in the "changed while it
  // was being read" error.
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    StampSeam seam;
    if (hooks && hooks->during_first_stamps)
      seam = [&](const std::filesystem::path& file) { hooks->during_first_stamps(attempt, file); };
    auto before = read_store_stamps(path, seam);
    if (!before) {
      // A writer cut a file while its stamp was read: a change like the others.
      if (before.error() == IoError::other(kShrank)) continue;
      return fail(CoreError::connection("Could not open " + shown +
                                        " or its WAL: " + before.error().to_string()));
    }
    // The same object comes back, with its generation and revision unchanged.
    if (previous && file_stamps_equal(previous->stamps, *before)) return previous;
    auto result = vector_open_files(before->path, hooks, wait);
    // A wait for the writer that ended is the opening's end, whatever the stamps say now.
    if (!result && result.error().kind() == StoreError::Kind::Io) {
      // These two endings are known only by their text, so lock_store and this check must use the
      // same constants.
      const IoError& io = result.error().io_error();
      if (io == IoError::other(kWriterKeptLock))
        return fail(CoreError::connection(store_locked_message(path)));
      if (io == IoError::other(kLockWaitStopped)) {
        return fail(CoreError::connection("Stopped waiting for the writer of " + shown +
                                          " to release its lock."));
      }
    }
    if (hooks && hooks->before_second_stamps) hooks->before_second_stamps(attempt);
    auto after = read_store_stamps(path);
    // A writer changed the store files while they were read: the result may mix states.
    if (!after || !file_stamps_equal(*before, *after)) continue;
    if (!result) {
      const StoreError& error = result.error();
      switch (error.kind()) {
        case StoreError::Kind::Io:
          return fail(CoreError::connection("Could not read " + shown +
                                            " or its WAL: " + error.io_error().to_string()));
        case StoreError::Kind::UnsupportedVersion:
          return fail(CoreError::connection(
              shown + " uses Vector file format " + std::to_string(error.version()) +
              ". This Tavolk supports formats 1\u2013" + std::to_string(kNewestFormat) +
              ". Update Tavolk to open a newer format."));
        default:
          return fail(CoreError::connection(
              shown + " is not a Tavolk Vector database: " + error.display()));
      }
    }
    auto opened = std::make_shared<OpenedDatabase>();
    std::uint64_t snapshot_size = before->snapshot.size;
    std::uint64_t wal_size = before->wal ? before->wal->size : 0;
    // Compared by subtraction, since the unsigned sum itself would wrap round and look small.
    if (wal_size > std::numeric_limits<std::uint64_t>::max() - snapshot_size) {
      return fail(CoreError::connection("Snapshot and WAL sizes overflow"));
    }
    opened->file_bytes = snapshot_size + wal_size;
    // The later of the two known times wins; a WAL time stands alone if the snapshot has none, and
    // with neither the default FileTime is used.
    std::optional<FileTime> modified = before->snapshot.modified;
    if (before->wal && before->wal->modified && (!modified || *before->wal->modified > *modified)) {
      modified = before->wal->modified;
    }
    opened->modified = modified.value_or(FileTime{});
    // Counts reloads along a chain of openings, so the revision differs from the previous one even
    // when identity and sequence are the same.
    opened->generation = previous ? previous->generation + 1 : 1;
    opened->database = std::move(*result);
    opened->revision = identity_hex(opened->database->identity()) + ":" +
                       std::to_string(opened->database->sequence()) + ":" +
                       std::to_string(opened->generation);
    // Moved last, after the sizes and times were read from it. The next opening compares its first
    // stamps with these.
    opened->stamps = std::move(*before);
    return std::shared_ptr<const OpenedDatabase>(std::move(opened));
  }
  return fail(CoreError::connection(shown +
                                    " changed while it was being read. Retry after the writer "
                                    "finishes its save or checkpoint."));
}

}  // namespace tavolk::vector_store
