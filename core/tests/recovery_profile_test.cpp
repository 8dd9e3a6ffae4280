/*
 * Opens profile folders and checks what opening creates, refuses, waits for and cleans up. One
 * exclusive lock on `settings.lock` underlies it all: it lives as long as the opened context, and
 * leftovers are removed under it. Waiting is tested with a fake clock, and the death of a holder
 * with forked processes. Counts of open descriptors before and after a refusal show that it leaks
 * none.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

// The directory iterator holds a descriptor of its own while it counts. Each call includes it, so
// it cancels out when two counts are compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST(OpenProfile, CreatesTheFoldersAndTheLockFile) {
  TempDir dir;
  // None of the three folders exists yet, so opening has to create the parents too.
  fs::path profile = dir / "a" / "b" / "profile";
  auto opened = open_profile_recovery(profile, "1.0.1");
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EXPECT_TRUE(fs::is_directory(profile / "settings-backups"));
  EXPECT_TRUE(fs::is_regular_file(profile / "settings.lock"));
  EXPECT_EQ(fs::file_size(profile / "settings.lock"), 0u);
  EXPECT_EQ(opened->profile_dir, profile);
  EXPECT_EQ(opened->running_version, "1.0.1");
  EXPECT_FALSE(opened->initialized);
  EXPECT_FALSE(opened->startup_error);
  // A program started from here must not inherit the lock.
  EXPECT_TRUE(::fcntl(opened->lock_file.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(OpenProfile, RefusesBeforeTouchingAnything) {
  TempDir dir;
  // `arrange` gets the profile path before anything exists there and builds the obstacle.
  // `{profile}` in an error stands for that path, which is known only inside the loop.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* version;
    std::string error;
  } cases[] = {
      {"two-part version", [](const fs::path&) {}, "1.0",
       invalid(kInvalidApplicationVersionMessage)},
      {"lock file is a link",
       [](const fs::path& p) {
         // The link leads to a regular file, so it is refused for being a link and not for what it
         // points to. The folder links below lead to a real directory for the same reason.
         fs::create_directories(p);
         put_file(p / "elsewhere", "");
         fs::create_symlink(p / "elsewhere", p / "settings.lock");
       },
       "1.0.1",
       "invalid input: settings.lock is a symbolic link; settings files must be regular files"},
      {"lock file is a folder",
       [](const fs::path& p) { fs::create_directories(p / "settings.lock"); }, "1.0.1",
       "invalid input: settings.lock is a directory; settings files must be regular files"},
      {"backups folder is a file", [](const fs::path& p) { put_file(p / "settings-backups", ""); },
       "1.0.1",
       "invalid input: settings-backups is not a directory; settings folders must be real "
       "directories"},
      {"backups folder is a link",
       [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_directory_symlink(dir.path(), p / "settings-backups");
       },
       "1.0.1",
       "invalid input: settings-backups is a symbolic link; settings folders must be real "
       "directories"},
      {"profile folder is a link",
       [&](const fs::path& p) { fs::create_directory_symlink(dir.path(), p); }, "1.0.1",
       "invalid input: {profile} is a symbolic link; settings folders must be real directories"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path profile = dir / ("p" + std::to_string(n++));
    c.arrange(profile);
    // Counted after `arrange`, so a difference can come only from the refused open.
    std::size_t before = open_descriptors();
    std::string error = c.error;
    if (std::size_t at = error.find("{profile}"); at != std::string::npos)
      error.replace(at, 9, profile.string());
    EXPECT_EQ(outcome(open_profile_recovery(profile, c.version)), error) << c.what;
    EXPECT_EQ(open_descriptors(), before) << c.what;
  }
  // `p0` belongs to the first case, whose `arrange` does nothing, so the folder could exist only
  // if opening had made it before checking the version.
  EXPECT_FALSE(fs::exists(dir / "p0")) << "nothing is created for a bad version";
}

// A second opener retries every 50 ms until 2 s have passed, then gives up with the lock
// message and keeps no descriptor. The clock is a fake that the sleeps move forward.
TEST(OpenProfile, RetriesForTwoSecondsAgainstAHolder) {
  TempDir dir;
  // Holder and second opener are in one process and still exclude each other, so the lock belongs
  // to the open file and not to the process.
  auto holder = open_profile_recovery(dir.path(), "1.0.1");
  ASSERT_TRUE(holder);

  auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  std::vector<std::chrono::milliseconds> sleeps;
  OpenProfileOptions options;
  // Both functions capture by reference, so each sleep moves the clock that the opener reads next.
  // Without that, the deadline would never come and the retries would not end.
  options.lock.now = [&] { return now; };
  options.lock.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    now += d;
  };
  std::size_t before = open_descriptors();
  EXPECT_EQ(outcome(open_profile_recovery(dir.path(), "1.0.1", options)),
            invalid(kProfileLockedMessage));
  // The lock file is opened to try the lock, so giving up has to close it again.
  EXPECT_EQ(open_descriptors(), before);
  // Tries at 0, 50, ..., 2000 ms: the last one may come one sleep after the deadline.
  EXPECT_EQ(sleeps.size(), 40u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 50ms; }));
  EXPECT_EQ(now - start, 2000ms);

  // When the holder lets go while the opener waits, the opener gets the profile.
  sleeps.clear();
  // Turns the clock back so that the second opener has its full two seconds. The `now` function
  // set above stays in use; just the sleep is replaced.
  now = start;
  options.lock.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    now += d;
    // Assigning a failure destroys the holder's context and releases its lock. This happens during
    // the third sleep, at 150 ms, so the next try succeeds and no fourth sleep follows.
    if (sleeps.size() == 3) holder = fail(CoreError::invalid_input("closed"));
  };
  auto second = open_profile_recovery(dir.path(), "1.0.1", options);
  ASSERT_TRUE(second) << core_error_display(second.error());
  EXPECT_EQ(sleeps.size(), 3u);
}

TEST(OpenProfile, AFailedRecoveryIsKeptNotFatal) {
  TempDir dir;
  put_file(dir / "settings-restore-pending.json", "[");
  auto opened = open_profile_recovery(dir.path(), "1.0.1");
  ASSERT_TRUE(opened);
  // The error is stored in a context that opened normally, which leaves the caller able to cancel
  // the restore. Initializing refuses while the error is kept.
  ASSERT_TRUE(opened->startup_error);
  EXPECT_EQ(core_error_display(*opened->startup_error),
            "corrupt settings-restore-pending.json: EOF while parsing a list at line 1 column 1");
}

// Two processes start on one profile: exactly one gets it; once the winner is killed, the
// next start succeeds.
TEST(OpenProfile, OneProcessAtATimeAndAKilledHolderBlocksNobody) {
  TempDir dir;
  // Through `won` the winner reports that it holds the profile. On `release` nothing is ever
  // written; reading from it just blocks the winner.
  int won[2];
  int release[2];
  ASSERT_EQ(::pipe(won), 0);
  ASSERT_EQ(::pipe(release), 0);
  auto contender = [&]() -> pid_t {
    pid_t pid = ::fork();
    // The parent goes back with the child's id. The child runs on below and leaves through
    // `_exit`, so it never returns into the test framework.
    if (pid != 0) return pid;
    ::close(release[1]);
    OpenProfileOptions options;
    options.lock.give_up_after = 300ms;
    auto opened = open_profile_recovery(dir.path(), "1.0.1", options);
    // Exit status 3 means refused by the lock, 4 any other failure to open, and 5 a failed report
    // to the parent.
    if (!opened)
      ::_exit(core_error_display(opened.error()) == invalid(kProfileLockedMessage) ? 3 : 4);
    char c = 'w';
    if (::write(won[1], &c, 1) != 1) ::_exit(5);
    ::read(release[0], &c, 1);  // holds the profile until the test kills it
    ::_exit(0);
  };
  pid_t a = contender();
  pid_t b = contender();
  ::close(won[1]);
  ::close(release[0]);
  char c = 0;
  // Returns once a child holds the profile. The parent has closed its own write end, so if both
  // children ended without reporting, this would answer 0 and fail instead of blocking.
  ASSERT_EQ(::read(won[0], &c, 1), 1);
  int status = 0;
  // Waits for whichever child ends first. The winner is blocked on `release`, so this is the one
  // that gave up after 300 ms.
  pid_t loser = ::waitpid(-1, &status, 0);
  ASSERT_TRUE(loser == a || loser == b);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the loser reads the lock message";
  pid_t winner = loser == a ? b : a;
  ::kill(winner, SIGKILL);
  // SIGKILL lets no cleanup code run, so the kernel drops the lock as it closes the descriptors.
  // Waiting for the process to end makes sure that this has happened before the next open.
  ASSERT_EQ(::waitpid(winner, &status, 0), winner);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(release[1]);
  ::close(won[0]);

  OpenProfileOptions no_wait;
  // With no time to wait, the open succeeds only if the lock is already free.
  no_wait.lock.give_up_after = 0ms;
  auto next = open_profile_recovery(dir.path(), "1.0.1", no_wait);
  EXPECT_TRUE(next) << core_error_display(next.error());
}

}  // namespace
}  // namespace tavolk

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// What killed runs leave (temporary files of atomic writes, unfinished backup folders) goes
// when the profile is opened under its lock; names the program does not make, and anything
// but a regular file under a temporary name, stay.
TEST(OpenProfile, RemovesTheProgramsOwnLeftoversOnly) {
  TempDir dir;
  const std::string uuid = "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162";
  const fs::path backups = dir / "settings-backups";
  put_file(dir / (".tavolk-" + uuid + ".tmp"), "half a file");
  put_file(dir / ".tavolk-9c6e5290-e36c-4b05-b111-fa6c8f6c6d71.tmp", "");
  put_file(backups / (".pending-" + uuid) / "connections.json", "[]");
  // The manifest is cut short and the folder below is empty: an unfinished backup is removed
  // whatever state it was left in.
  put_file(backups / (".pending-" + uuid) / "manifest.json", "{");
  fs::create_directories(backups / ".pending-9c6e5290-e36c-4b05-b111-fa6c8f6c6d71");
  const std::vector<std::string> kept_in_profile = {
      ".tavolk-" + std::string(36, 'x') + ".tmp",        // not a UUID
      ".tavolk-0B7E1C3A-5F4D-4E2B-9A8C-1D2E3F405162.tmp",  // not ours: upper case
      "notes.tmp", "connections.json"};
  for (const std::string& name : kept_in_profile) put_file(dir / name, "kept");
  fs::create_directory(dir / ".tavolk-11111111-2222-4333-8444-555555555555.tmp");  // a folder
  put_file(dir / "elsewhere", "target");
  fs::create_symlink(dir / "elsewhere", dir / ".tavolk-21111111-2222-4333-8444-555555555555.tmp");
  put_file(backups / ".pending-other" / "queries.json", "kept");
  // The folder's name fits, but it holds a file that the program does not write, so the whole
  // folder stays.
  put_file(backups / (".pending-" + std::string("a1111111-2222-4333-8444-555555555555")) /
               "desktop.ini",
           "not ours");

  auto opened = open_profile_recovery(dir.path(), "1.0.1");
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  std::vector<std::string> profile_names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    profile_names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  // Comparing whole lists also catches files that should not be there.
  std::sort(profile_names.begin(), profile_names.end());
  std::vector<std::string> expected = kept_in_profile;
  expected.insert(expected.end(), {".tavolk-11111111-2222-4333-8444-555555555555.tmp",
                                   ".tavolk-21111111-2222-4333-8444-555555555555.tmp", "elsewhere",
                                   "settings-backups", "settings.lock"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(profile_names, expected);
  std::vector<std::string> backup_names;
  for (const auto& entry : fs::directory_iterator(backups))
    backup_names.push_back(entry.path().filename().string());
  std::sort(backup_names.begin(), backup_names.end());
  EXPECT_EQ(backup_names, (std::vector<std::string>{".pending-a1111111-2222-4333-8444-555555555555",
                                                    ".pending-other"}));
  // The link under a temporary name was neither removed nor followed, so its target keeps its
  // content.
  EXPECT_EQ(get_file(dir / "elsewhere"), "target");

  // A second instance, refused the lock, removes nothing.
  put_file(dir / (".tavolk-" + uuid + ".tmp"), "another run's write in progress");
  // `opened` is still alive and holds the lock. A temporary file may belong to a write the holder
  // is making, so the lock must be won before anything is removed.
  OpenProfileOptions quick;
  quick.lock.give_up_after = std::chrono::milliseconds(0);
  EXPECT_FALSE(open_profile_recovery(dir.path(), "1.0.1", quick));
  EXPECT_TRUE(fs::exists(dir / (".tavolk-" + uuid + ".tmp")));
}

}  // namespace
}  // namespace tavolk
