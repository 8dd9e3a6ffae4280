// The profile on file systems that refuse what a local disk allows: RENAME_NOREPLACE (NFS,
// FUSE without rename flags), hard links, and changing the folder's mode. These tests run
// with refusing_fs_shim preloaded (CTest sets LD_PRELOAD) and pick the refusals through
// TAVOLK_REFUSE.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Sets TAVOLK_REFUSE for the life of the object.
class Refusing {
 public:
  explicit Refusing(const char* what) { ::setenv("TAVOLK_REFUSE", what, 1); }
  ~Refusing() { ::unsetenv("TAVOLK_REFUSE"); }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

bool shim_loaded() {
  return ::dlsym(RTLD_DEFAULT, "tavolk_refusing_fs_loaded") != nullptr;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string errno_of(const Result<void>& result) {
  if (result) return "ok";
  return core_error_display(result.error());
}

std::string name_taken(const char* name) {
  return "could not read or write " + std::string(name) + ": File exists (os error 17)";
}

class RefusedFlag : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shim_loaded()) << "refusing_fs_shim is not preloaded; run these through ctest";
  }
};

// With the flag refused, and with links refused too, a rename that must not replace still
// moves a file or a folder to a free name, refuses a taken one and leaves both names as they
// were then.
TEST_P(RefusedFlag, RenameWithoutReplaceStillWorks) {
  TempDir dir;
  auto profile = ProfileDir::open(dir.path());
  ASSERT_TRUE(profile);
  put_file(dir / "journal", "j");
  put_file(dir / "taken", "t");
  fs::create_directories(dir / ".pending-1" / "inside");
  fs::create_directories(dir / "2");

  Refusing refusing(GetParam());
  // The shim is in effect: the flag itself is refused.
  ASSERT_NE(::renameat2(profile->fd(), "journal", profile->fd(), "x", RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(errno_of(profile->rename("journal", "taken", RenameMode::NoReplace)),
            name_taken("taken"));
  EXPECT_EQ(get_file(dir / "journal"), "j");
  EXPECT_EQ(get_file(dir / "taken"), "t");
  EXPECT_EQ(errno_of(profile->rename("journal", "aside", RenameMode::NoReplace)), "ok");
  EXPECT_EQ(get_file(dir / "aside"), "j");

  EXPECT_EQ(errno_of(profile->rename(".pending-1", "2", RenameMode::NoReplace)), name_taken("2"));
  EXPECT_EQ(errno_of(profile->rename(".pending-1", "1", RenameMode::NoReplace)), "ok");
  EXPECT_TRUE(fs::is_directory(dir / "1" / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"1", "2", "aside", "taken"}));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RefusedFlag,
                         ::testing::Values("rename_noreplace", "rename_noreplace,link"));

// A whole cycle on such a file system: the first start backs up and initializes, a restore
// is scheduled and applied at the next start (its journal set aside by a rename without
// replace), and no staging folder is left anywhere.
class RefusingRestore : public RestoreScenario {
 protected:
  RefusingRestore() : refusing_("rename_noreplace") {}
  void SetUp() override {
    ASSERT_TRUE(shim_loaded()) << "refusing_fs_shim is not preloaded; run these through ctest";
    RestoreScenario::SetUp();
  }

  std::vector<std::string> staging_left() {
    std::vector<std::string> left;
    for (const std::string& name : names_in(dir / "settings-backups")) {
      if (name.starts_with(".")) left.push_back(name);
    }
    return left;
  }

  Refusing refusing_;
};

TEST_F(RefusingRestore, InitializeAndRestoreSucceed) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  open();
  EXPECT_EQ(startup_error(), "none");
  EXPECT_EQ(profile(), state_b());
  auto confirmed = recovery_confirm(*recovery, journal()->token, kUiB);
  EXPECT_TRUE(confirmed) << core_error_display(confirmed.error());
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

TEST(RefusedChmod, ProfileOpensAndSaysSo) {
  ASSERT_TRUE(shim_loaded()) << "refusing_fs_shim is not preloaded; run these through ctest";
  TempDir dir;
  const fs::path folder = dir / "profile";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  Refusing refusing("chmod");
  ::testing::internal::CaptureStderr();
  auto opened = ProfileDir::open(folder);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EXPECT_NE(said.find("Could not restrict the profile folder " + folder.string()),
            std::string::npos)
      << said;
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Files are still written in it.
  EXPECT_TRUE(opened->write_atomic("connections.json", "[]"));
}

}  // namespace
}  // namespace tavolk
