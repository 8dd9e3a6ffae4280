#include "tavolk/vector_store/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavolk/core/paths.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/store_writer_lock.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

using namespace tavolk::testing;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

Bytes snapshot(std::uint32_t nodes, std::uint32_t version = 2, std::uint64_t sequence = 3) {
  VectorSnapshotSpec spec;
  spec.version = version;
  spec.sequence = sequence;
  spec.collections = {ring_collection("docs", nodes)};
  return version == 3 ? write_paged_snapshot(spec) : write_vector_snapshot(spec);
}

std::string open_outcome(const fs::path& path) {
  auto opened = vector_open_with_retries(path, nullptr);
  return opened ? "ok" : opened.error().text();
}

void set_modified(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(OpenStore, RevisionSizesAndFormats) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string identity = "100f0e0d0c0b0a090807060504030201";
  const std::tuple<std::uint32_t, std::string> cases[] = {
      {1, "00000000000000000000000000000000:0:1"},
      {2, identity + ":3:1"},
      {3, identity + ":3:1"},
  };
  for (const auto& [version, revision] : cases) {
    Bytes image = snapshot(4, version);
    write_file(path, image);
    auto opened = vector_open_with_retries(path, nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ((*opened)->revision, revision);
    EXPECT_EQ((*opened)->generation, 1u);
    EXPECT_EQ((*opened)->file_bytes, image.size());
    EXPECT_EQ((*opened)->database->format_version(), version);
    EXPECT_EQ((*opened)->database->collections().size(), 1u);
    EXPECT_TRUE((*opened)->database->collection("docs"));
    auto missing = (*opened)->database->collection("");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "collection not found: ");
    // A long name is echoed as far as a message needs; the error keeps the whole of it.
    const std::string long_name = "big " + std::string(100'000, 'x');
    auto unknown = (*opened)->database->collection(long_name);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(),
              "collection not found: big " + std::string(76, 'x') + "\u2026");
    EXPECT_EQ(unknown.error().text(), long_name);
    const std::string eighty = "a  b" + std::string(76, 'y');
    EXPECT_EQ((*opened)->database->collection(eighty).error().display(),
              "collection not found: " + eighty);
  }
}

TEST(OpenStore, ReusesAnUnchangedOpeningAndRereadsAChangedOne) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  write_file(path, snapshot(3));
  set_modified(path, 1'700'000'000);
  auto first = vector_open_with_retries(path, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->modified, FileTime(std::chrono::seconds(1'700'000'000)));
  auto again = vector_open_with_retries(path, *first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());

  // Same bytes, new modification time: read again, the next generation.
  set_modified(path, 1'700'000'100);
  auto touched = vector_open_with_retries(path, *first);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->get(), first->get());
  EXPECT_EQ((*touched)->generation, 2u);
  EXPECT_EQ((*touched)->revision, "100f0e0d0c0b0a090807060504030201:3:2");

  // A log appearing beside the snapshot changes the stamps as well.
  write_file(fs::path(path.string() + ".wal"), wal_header(VectorSnapshotSpec{}.identity));
  set_modified(fs::path(path.string() + ".wal"), 1'700'000'200);
  auto with_log = vector_open_with_retries(path, *touched);
  ASSERT_TRUE(with_log);
  EXPECT_EQ((*with_log)->generation, 3u);
  EXPECT_EQ((*with_log)->file_bytes, snapshot(3).size() + 24);
  EXPECT_EQ((*with_log)->modified, FileTime(std::chrono::seconds(1'700'000'200)));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));  // never created

  // A failed opening leaves the caller's previous opening as it was.
  write_file(path, Bytes{'T', 'V', 'E', 'C', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(vector_open_with_retries(path, *with_log));
  EXPECT_EQ((*with_log)->database->collections().size(), 1u);
}

TEST(OpenStore, FailureMessages) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string p = path.string();
  EXPECT_EQ(open_outcome(path),
            "Could not open " + p + " or its WAL: No such file or directory (os error 2)");

  fs::create_directory(folder / "folder");
  EXPECT_EQ(open_outcome(folder / "folder"),
            "Could not open " + (folder / "folder").string() + " or its WAL: not a regular file");

  Bytes version4{'T', 'V', 'E', 'C', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  write_file(path, version4);
  EXPECT_EQ(open_outcome(path),
            p + " uses Vector file format 4. This Tavolk supports formats 1\u20133. "
                "Update Tavolk to open a newer format.");
  write_file(path, Bytes(20, 'x'));
  EXPECT_EQ(
      open_outcome(path),
      p + " is not a Tavolk Vector database: corrupt database file: not a Tavolk Vector file");
  Bytes damaged = snapshot(2);
  damaged[40] ^= 1;
  write_file(path, damaged);
  EXPECT_EQ(open_outcome(path),
            p + " is not a Tavolk Vector database: corrupt database file: checksum mismatch");

  // A log that is a folder cannot be stamped.
  write_file(path, snapshot(2));
  fs::create_directory(p + ".wal");
  EXPECT_EQ(open_outcome(path), "Could not open " + p + " or its WAL: not a regular file");
  fs::remove(p + ".wal");

  // The system would read the path up to its NUL and open the snapshot, with the log and
  // the lock collapsed onto it.
  write_file(path, snapshot(2));
  auto cut = vector_open_with_retries(p + std::string("\0junk", 5), nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(cut.error().text(), "path holds a NUL character: " + display_path(path) + "\\0junk");
  auto stamped = read_file_stamp(p + std::string("\0", 1));
  ASSERT_FALSE(stamped);
  EXPECT_TRUE(stamped.error().to_string().starts_with("path holds a NUL character: "));

  // The path is shown as the caller gave it.
  std::string relative = fs::relative(path, fs::current_path()).string();
  EXPECT_EQ(open_outcome(folder / "missing"),
            "Could not open " + (folder / "missing").string() +
                " or its WAL: No such file or directory (os error 2)");
  EXPECT_EQ(open_outcome(relative), "ok");
}

// FIFOs would block an open or a read forever and /dev/zero would never end: only regular
// files are read, as snapshot, log or lock file.
TEST(OpenStore, NonRegularFilesAreRefusedWithoutBlocking) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string p = path.string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(open_outcome(path), "Could not open " + p + " or its WAL: not a regular file");
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(open_outcome(path), "Could not open " + p + " or its WAL: not a regular file");
  fs::remove(path);

  write_file(path, snapshot(2));
  ASSERT_EQ(::mkfifo((p + ".wal").c_str(), 0600), 0);
  EXPECT_EQ(open_outcome(path), "Could not open " + p + " or its WAL: not a regular file");
  fs::remove(p + ".wal");
  ASSERT_EQ(::mkfifo((p + ".lock").c_str(), 0600), 0);
  EXPECT_EQ(open_outcome(path), "Could not read " + p + " or its WAL: not a regular file");
  fs::remove(p + ".lock");
  fs::create_symlink("/dev/zero", p + ".lock");
  EXPECT_EQ(open_outcome(path), "Could not read " + p + " or its WAL: not a regular file");
}

// The outcome of opening `path` in a child process whose address space may grow by at most
// `headroom` bytes: an opening that sized a buffer to a large file fails there instead.
std::string open_outcome_within(const fs::path& path, std::size_t headroom) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    auto limit =
        static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom);
    struct rlimit space {
      limit, limit
    };
    std::string text = ::setrlimit(RLIMIT_AS, &space) == 0 ? open_outcome(path) : "no limit";
    bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + text;
}

// A large file is judged by its first bytes before it is read: one that cannot be a store,
// a format 3 file whose first page does not hold, or a log that cannot belong to it or whose
// first frame's length is damaged, is refused without memory for the whole of it. The files
// are sparse, so the test writes almost nothing.
TEST(OpenStore, LargeFilesAreJudgedByTheirHeadBeforeTheyAreRead) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string p = path.string();
  constexpr off_t kGiB = off_t{1} << 30;
  constexpr off_t kPagedSize = kGiB + 4;  // 262144 pages and the root
  constexpr std::size_t kHeadroom = std::size_t{64} << 20;
  auto sparse = [](const fs::path& file, const Bytes& head, off_t size) {
    write_file(file, head);
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
  };
  // The first page of a format 3 file claiming `pages` pages, sealed.
  auto first_page = [](std::uint64_t pages, bool sealed) {
    Bytes page = snapshot(2, 3);
    page.resize(kPageSize);
    store_u64(page, 32, pages);
    reseal_page(page, 0);
    if (!sealed) page[100] ^= 1;
    return page;
  };
  const std::uint64_t pages = static_cast<std::uint64_t>(kGiB) / kPageSize;
  Bytes other_identity = wal_header({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  Bytes own_identity = wal_header(VectorSnapshotSpec{}.identity);
  Bytes damaged_length = own_identity;
  damaged_length.resize(kWalHeadBytes, 0);  // length 0 under a checksum of 0
  Bytes frame_length = own_identity;
  put_u64(frame_length, 1 << 20);
  put_u32(frame_length, test_crc32(std::span(frame_length).subspan(kWalHeaderSize, 8)));
  const std::string corrupt = p + " is not a Tavolk Vector database: corrupt database file: ";
  const std::string too_large =
      "Could not read " + p + " or its WAL: file is too large to read into memory";
  struct Case {
    Bytes snapshot_head;  // empty: a valid snapshot
    off_t snapshot_size;
    std::optional<Bytes> log_head;
    std::string outcome;
  };
  const Case cases[] = {
      {Bytes{'P', 'K', 3, 4}, kGiB, std::nullopt, corrupt + "not a Tavolk Vector file"},
      {Bytes{'T', 'V', 'E', 'C', 4, 0, 0, 0}, kGiB, std::nullopt,
       p + " uses Vector file format 4. This Tavolk supports formats 1\u20133. Update Tavolk to "
           "open a newer format."},
      {first_page(pages, true), kGiB, std::nullopt, corrupt + "paged snapshot: invalid page count"},
      {first_page(pages, false), kPagedSize, std::nullopt,
       corrupt + "paged snapshot: page checksum mismatch"},
      {first_page(2, true), kPagedSize, std::nullopt, corrupt + "paged snapshot: invalid header"},
      {{}, 0, Bytes{'P', 'K', 3, 4}, corrupt + "invalid WAL header"},
      {{}, 0, other_identity, corrupt + "WAL belongs to another database"},
      {{}, 0, damaged_length, corrupt + "WAL length checksum mismatch"},
      // Passing the judgement costs the whole file: here the limit is what stops it.
      {first_page(pages, true), kPagedSize, std::nullopt, too_large},
      {{}, 0, frame_length, too_large},
  };
  for (const Case& c : cases) {
    fs::remove(p + ".wal");
    if (c.snapshot_head.empty()) {
      write_file(path, snapshot(2));
    } else {
      sparse(path, c.snapshot_head, c.snapshot_size);
    }
    if (c.log_head) sparse(p + ".wal", *c.log_head, kGiB);
    EXPECT_EQ(open_outcome_within(path, kHeadroom), c.outcome);
  }
}

TEST(OpenStore, SharedLockIsReleasedOnEveryPath) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string lock_path = path.string() + ".lock";
  write_file(lock_path, {});
  auto exclusive_possible = [&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  bool held_while_reading = false;
  OpenHooks hooks;
  hooks.after_lock = [&] { held_while_reading = !exclusive_possible(); };
  write_file(path, snapshot(2));
  ASSERT_TRUE(vector_open_with_retries(path, nullptr, &hooks));
  EXPECT_TRUE(held_while_reading);
  EXPECT_TRUE(exclusive_possible());
  write_file(path, Bytes(20, 'x'));
  held_while_reading = false;
  ASSERT_FALSE(vector_open_with_retries(path, nullptr, &hooks));
  EXPECT_TRUE(held_while_reading);
  EXPECT_TRUE(exclusive_possible());
}

// Whether the kernel lists a blocked flock waiter on the file (the "->" lines of /proc/locks).
bool has_blocked_waiter(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(OpenStore, WaitsWhileAWriterHoldsTheExclusiveLock) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string lock_path = path.string() + ".lock";
  write_file(path, snapshot(2));
  write_file(lock_path, {});
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte = 1;
    if (::write(locked[1], &byte, 1) != 1) ::_exit(1);
    if (::read(release[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);

  std::atomic<bool> read_files{false};
  OpenHooks hooks;
  hooks.after_lock = [&] { read_files = true; };
  Result<std::shared_ptr<const OpenedDatabase>> result = fail(CoreError::query("not run"));
  std::thread opener([&] { result = vector_open_with_retries(path, nullptr, &hooks); });
  // The opening must reach the kernel's wait queue without reading anything.
  bool waiting = false;
  for (int i = 0; i < 30000 && !waiting; ++i) {
    waiting = has_blocked_waiter(lock_path);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(read_files.load());
  // The writer saves a new state before it lets go.
  write_file(path, snapshot(5));
  byte = 0;
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  opener.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(read_files.load());
  EXPECT_EQ((*result)->database->collections().at("docs").node_count(), 5u);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

// A wait with a deadline or a stop signal tries the lock without blocking until the writer
// lets go, the deadline passes or the signal fires. The last two end the opening with their
// own message at once, never taken for a change of the files and tried again.
TEST(OpenStore, ABoundedWaitForTheWriterEndsAtItsDeadlineOrItsStop) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  write_file(path, snapshot(2));
  StoreWriterLock writer(path.string() + ".lock");
  ASSERT_TRUE(writer.held());

  std::size_t blocked = 0;
  LockWait bounded{
      std::chrono::steady_clock::now() + std::chrono::milliseconds(100), {}, [&] { ++blocked; }};
  auto late = vector_open_with_retries(path, nullptr, nullptr, bounded);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(late.error().text(), path.string() +
                                     " is locked by its writer. Retry after the writer finishes "
                                     "its save or checkpoint.");
  EXPECT_EQ(blocked, 1u);

  // An opening on its own thread, once it has found the writer holding the lock.
  struct Waiting {
    std::atomic<bool> blocked{false};
    LockWait wait;
    Result<std::shared_ptr<const OpenedDatabase>> result = fail(CoreError::query("not run"));
    std::thread opener;
    Waiting(const fs::path& path, LockWait lock_wait) : wait(std::move(lock_wait)) {
      wait.on_blocked = [this] { blocked = true; };
      opener = std::thread(
          [this, path] { result = vector_open_with_retries(path, nullptr, nullptr, wait); });
      EXPECT_TRUE(eventually([this] { return blocked.load(); }));
    }
  };
  std::stop_source stop;
  Waiting stopped(path, LockWait{std::nullopt, stop.get_token(), {}});
  stop.request_stop();
  stopped.opener.join();
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(stopped.result.error().text(),
            "Stopped waiting for the writer of " + path.string() + " to release its lock.");

  // The writer saves and lets go while an opening waits within its deadline: the opening
  // reads what was saved.
  Waiting patient(path, LockWait{std::chrono::steady_clock::now() + kTestPatience, {}, {}});
  write_file(path, snapshot(5));
  writer.release();
  patient.opener.join();
  ASSERT_TRUE(patient.result) << patient.result.error().text();
  EXPECT_EQ((*patient.result)->database->collections().at("docs").node_count(), 5u);
}

TEST(OpenStore, ThreeAttemptsAgainstAWriterThatKeepsSaving) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  write_file(path, snapshot(2));
  int calls = 0;
  OpenHooks always;
  always.before_second_stamps = [&](int attempt) {
    ++calls;
    write_file(path, snapshot(static_cast<std::uint32_t>(2 + attempt)));
  };
  auto opened = vector_open_with_retries(path, nullptr, &always);
  ASSERT_FALSE(opened);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(opened.error().text(), path.string() +
                                       " changed while it was being read. Retry after the "
                                       "writer finishes its save or checkpoint.");

  // The writer stops during the second attempt: the third one succeeds.
  OpenHooks twice;
  twice.before_second_stamps = [&](int attempt) {
    if (attempt <= 2) write_file(path, snapshot(static_cast<std::uint32_t>(10 + attempt)));
  };
  auto third = vector_open_with_retries(path, nullptr, &twice);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->database->collections().at("docs").node_count(), 12u);
  EXPECT_EQ((*third)->generation, 1u);
}

// A writer checkpoints while the first stamps are read: it saves the new snapshot and cuts
// the log back to its header after the log's size was read. That is a change like any other,
// and the next attempt opens the checkpointed store.
TEST(OpenStore, ALogCutWhileTheFirstStampsAreReadIsRetried) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  const std::string log_path = path.string() + ".wal";
  Bytes first = snapshot(2, 3, 3), second = snapshot(6, 3, 4);
  write_file(path, first);
  Bytes log = wal_header(VectorSnapshotSpec{}.identity);
  Bytes frame = wal_frame(4, first, second);
  log.insert(log.end(), frame.begin(), frame.end());
  write_file(log_path, log);
  int cuts = 0;
  OpenHooks checkpoint;
  checkpoint.during_first_stamps = [&](int attempt, const fs::path& file) {
    if (attempt != 1 || file.string() != log_path) return;
    ++cuts;
    write_file(path, second);
    ASSERT_EQ(::truncate(log_path.c_str(), static_cast<off_t>(kWalHeaderSize)), 0);
  };
  auto opened = vector_open_with_retries(path, nullptr, &checkpoint);
  EXPECT_EQ(cuts, 1);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)->database->collections().at("docs").node_count(), 6u);
  EXPECT_EQ((*opened)->database->sequence(), 4u);
  EXPECT_EQ((*opened)->file_bytes, second.size() + kWalHeaderSize);
}

TEST(OpenStore, AppliesTheLogBesideTheSnapshot) {
  TempFolder folder;
  const fs::path path = folder / "store.tvec";
  Bytes first = snapshot(2, 3, 3), second = snapshot(6, 3, 4);
  write_file(path, first);
  Bytes log = wal_header(VectorSnapshotSpec{}.identity);
  Bytes frame = wal_frame(4, first, second);
  log.insert(log.end(), frame.begin(), frame.end());
  write_file(path.string() + ".wal", log);
  auto opened = vector_open_with_retries(path, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)->database->collections().at("docs").node_count(), 6u);
  EXPECT_EQ((*opened)->database->sequence(), 4u);
  EXPECT_EQ((*opened)->database->format_version(), 3u);
  EXPECT_EQ((*opened)->file_bytes, first.size() + log.size());
  EXPECT_EQ((*opened)->revision, "100f0e0d0c0b0a090807060504030201:4:1");
}

TEST(FileStamps, CompareEveryField) {
  TempFolder folder;
  const fs::path path = folder / "f";
  write_file(path, Bytes(100, 1));
  auto a = read_store_stamps(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->snapshot.head.size(), 32u);
  EXPECT_EQ(a->snapshot.tail.size(), 32u);
  EXPECT_FALSE(a->wal);
  auto b = read_store_stamps(path);
  ASSERT_TRUE(b);
  EXPECT_TRUE(file_stamps_equal(*a, *b));
  StoreStamps c = *b;
  c.snapshot.tail[31] ^= 1;
  EXPECT_FALSE(file_stamps_equal(*a, c));
  c = *b;
  c.wal = c.snapshot;
  EXPECT_FALSE(file_stamps_equal(*a, c));
  c = *b;
  c.snapshot.created.reset();
  EXPECT_EQ(file_stamps_equal(*a, c), !a->snapshot.created.has_value());
  write_file(folder / "small", Bytes{1, 2, 3});
  auto small = read_file_stamp(folder / "small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->head, (Bytes{1, 2, 3}));
  EXPECT_EQ(small->tail, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tavolk::vector_store
