/*
 * Exercises the settings file layer on a real temporary folder: guarded reads and deletes, atomic
 * writes, hashing, UUIDs and ProfileDir. The free functions take full paths, while ProfileDir
 * opens a folder once and then works on plain names inside it, handing out further handles for
 * subfolders. The tests tell refused input, whose text starts with "invalid input", from Storage
 * faults raised by the system. Several also look at the disk afterwards, since a failed call must
 * leave existing entries as they were.
 */
#include "tavolk/core/profile_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "profile_test_support.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

std::string error_text(const CoreError& e) {
  return core_error_display(e);
}


// The limit is inclusive: 10 bytes against a limit of 9 is refused, while 0 bytes against 0 is
// read. The refusal names the limit in a readable unit, such as 9 bytes or 64 KiB.
TEST(ReadSettingsFile, LimitsAreExact) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    std::uint64_t limit;
    bool fits;
    const char* limit_text = "";
  } cases[] = {
      {0, kSettingsRecordLimit, true},
      {kSettingsRecordLimit, kSettingsRecordLimit, true},
      {kSettingsRecordLimit + 1, kSettingsRecordLimit, false, "64 KiB"},
      {10, 9, false, "9 bytes"},
      {5, 0, false, "0 bytes"},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    const std::string bytes(c.size, 'x');
    spit(dir / "f.json", bytes);
    auto read = read_settings_file(dir / "f.json", c.limit);
    if (c.fits) {
      ASSERT_TRUE(read) << error_text(read.error());
      // The outer result reports a fault and the inner optional whether the file exists, so an
      // empty file must come back as a present, empty string.
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(error_text(read.error()), "invalid input: f.json is larger than its size limit of " +
                                              std::string(c.limit_text) + "; it was left as it is");
      EXPECT_EQ(slurp(dir / "f.json"), bytes);  // untouched
    }
  }
}

// Absence is a normal outcome: the read succeeds with an empty optional, and the delete and the
// guard succeed too.
TEST(ReadSettingsFile, AbsentFileAndDeleteOfAbsentFile) {
  TempDir dir;
  auto read = read_settings_file(dir / "missing.json", kSettingsRecordLimit);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  // A missing folder above the file is the same as a missing file.
  auto deeper = read_settings_file(dir / "no" / "missing.json", kSettingsRecordLimit);
  ASSERT_TRUE(deeper);
  EXPECT_FALSE(deeper->has_value());
  EXPECT_TRUE(remove_settings_file(dir / "missing.json"));
  EXPECT_TRUE(ensure_regular_file(dir / "missing.json"));
}

// Every guarded operation refuses a link (to a file, to a folder, dangling), a folder and a
// FIFO at the name, and leaves the entry and what it points to alone.
TEST(FileGuard, RefusesEverythingButRegularFiles) {
  TempDir dir;
  spit(dir / "real.json", "secret");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "real.json", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A plain blocking open of a FIFO for reading waits for a writer, so a read that opened it
  // before checking its type could hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* found;
  } cases[] = {{"to-file", "is a symbolic link"},
               {"to-folder", "is a symbolic link"},
               {"dangling", "is a symbolic link"},
               {"folder", "is a directory"},
               {"fifo", "is not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    const std::string refusal = "invalid input: " + std::string(c.name) + " " + c.found +
                                "; settings files must be regular files";
    auto guard = ensure_regular_file(path);
    ASSERT_FALSE(guard);
    EXPECT_EQ(error_text(guard.error()), refusal);
    auto read = read_settings_file(path, kSettingsRecordLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error()), refusal);
    auto removed = remove_settings_file(path);
    ASSERT_FALSE(removed);
    EXPECT_EQ(error_text(removed.error()), refusal);
    // symlink_status looks at the entry itself; checking the path directly would follow the link
    // and report the dangling one as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    // A trailing separator must not make path resolution follow the link.
    EXPECT_FALSE(read_settings_file(path.string() + "/", kSettingsRecordLimit));
  }
  EXPECT_EQ(slurp(dir / "real.json"), "secret");
  EXPECT_TRUE(remove_settings_file(dir / "real.json"));
  EXPECT_FALSE(fs::exists(dir / "real.json"));
}

// New folders must carry no group or other permission bits, checked on the outermost and the
// innermost of the three.
TEST(FolderGuard, CreatesPrivateFoldersAndRefusesLinks) {
  TempDir dir;
  const fs::path nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(ensure_real_dir(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(dir / "a") & 0077, 0u);
  EXPECT_EQ(mode_of(nested) & 0077, 0u);
  EXPECT_TRUE(ensure_real_dir(nested));  // existing folder: no error

  fs::create_symlink(nested, dir / "link");
  spit(dir / "file", "x");
  for (const auto& [name, found] : {std::pair{"link", "is a symbolic link"},
                                     std::pair{"file", "is not a directory"}}) {
    SCOPED_TRACE(name);
    auto guard = ensure_real_dir(dir / name);
    ASSERT_FALSE(guard);
    EXPECT_EQ(error_text(guard.error()), "invalid input: " + (dir / name).string() + " " + found +
                                             "; settings folders must be real directories");
  }
  // A folder that cannot be created (its parent is a file) is a Storage fault.
  auto blocked = ensure_real_dir(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Storage);
}

// The write creates missing parent folders itself. Listing the folder after two writes shows that
// nothing was left beside the target.
TEST(WriteFileAtomic, WritesPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "new" / "deeper" / "connections.json";
  ASSERT_TRUE(write_file_atomic(target, "[]"));
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "new") & 0077, 0u);
  ASSERT_TRUE(write_file_atomic(target, std::string("a\0b", 3)));
  EXPECT_EQ(slurp(target), std::string("a\0b", 3));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"connections.json"});
  // A wider mode on the old file does not survive the rewrite.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(mode_of(target), 0600u);
}

// Unlike the guarded read and delete, a write accepts a link at the target: the new file takes
// over the name, and nothing is written through the link.
TEST(WriteFileAtomic, ReplacesLinkAtTargetAndLeavesItsDestination) {
  TempDir dir;
  spit(dir / "elsewhere.json", "keep me");
  fs::create_symlink(dir / "elsewhere.json", dir / "connections.json");
  ASSERT_TRUE(write_file_atomic(dir / "connections.json", "[1]"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "connections.json")));
  EXPECT_EQ(slurp(dir / "connections.json"), "[1]");
  EXPECT_EQ(slurp(dir / "elsewhere.json"), "keep me");
}

// A file cannot be renamed over a folder, so the replacing step fails, and the listing must then
// show queries.json alone.
TEST(WriteFileAtomic, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A non-empty folder at the target's name cannot be replaced by a file.
  fs::create_directories(dir / "queries.json" / "inside");
  auto written = write_file_atomic(dir / "queries.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(fs::is_directory(dir / "queries.json" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"queries.json"});
}

TEST(WriteFileAtomic, FailedWriteKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  spit(dir / "queries.json", "old");
  // The file-size limit makes the write itself fail part-way (EFBIG), like a full disk.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default; with it ignored, a write past the limit returns EFBIG
  // instead. It must therefore be ignored before the limit is lowered.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards. The 8192
  // bytes written below go well past 1024.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file_atomic(dir / "queries.json", std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the result is asserted, since a failed ASSERT leaves the
  // function at once and later tests in the process would inherit them.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(slurp(dir / "queries.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"queries.json"});
}

// A parent that is a regular file blocks the write even for root, which a read-only folder would
// not.
TEST(WriteFileAtomic, UnwritableFolderIsStorage) {
  TempDir dir;
  spit(dir / "file", "x");
  auto written = write_file_atomic(dir / "file" / "connections.json", "[]");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(slurp(dir / "file"), "x");
}

// One million bytes is exactly 15625 blocks of 64, so the last case carries the hash state across
// many blocks and puts the padding in a block of its own.
TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// In the 8-4-4-4-12 layout the version digit sits at index 14 and the variant digit at index 19,
// where the top bits 10 allow just 8, 9, a or b. Any repeated id would leave the set smaller than
// 200.
TEST(Uuid, FreshLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid();
    ASSERT_TRUE(is_lower_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The shape is strict: 36 characters, hyphens at fixed places, lower-case hex digits elsewhere.
// The fifth case has the right length but its first hyphen at index 9 instead of 8; the sixth has
// length and hyphens right but starts with characters that are not hex digits.
TEST(Uuid, LowerUuidShape) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"../fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lower_uuid(c.text), c.ok) << c.text;
}

TEST(ProfileDir, OpenMakesFolderPrivateAndRefusesLinks) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  fs::create_directory(profile);
  ::chmod(profile.c_str(), 0755);
  // The mode was set to 0755 with chmod because the umask filters what create_directory gives;
  // opening must narrow it to 0700.
  auto opened = ProfileDir::open(profile);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(mode_of(profile), 0700u);
  EXPECT_EQ(opened->path(), profile);

  fs::create_symlink(profile, dir / "linked");
  auto linked = ProfileDir::open(dir / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(error_text(linked.error()),
            "invalid input: " + (dir / "linked").string() +
                " is a symbolic link; settings folders must be real directories");

  auto created = ProfileDir::open(dir / "fresh" / "profile");
  ASSERT_TRUE(created);
  EXPECT_EQ(mode_of(dir / "fresh" / "profile"), 0700u);
}

TEST(ProfileDir, OperationsStayInTheHeldFolder) {
  TempDir dir;
  auto opened = ProfileDir::open(dir / "profile");
  ASSERT_TRUE(opened);
  const ProfileDir& profile = *opened;
  ASSERT_TRUE(profile.write_atomic("connections.json", "[]"));
  EXPECT_EQ(mode_of(dir / "profile" / "connections.json"), 0600u);

  // The folder is swapped for a link to another folder after it was opened: the held
  // descriptor keeps every operation in the original folder.
  fs::rename(dir / "profile", dir / "moved");
  fs::create_directory(dir / "decoy");
  fs::create_symlink(dir / "decoy", dir / "profile");
  ASSERT_TRUE(profile.write_atomic("queries.json", "{}"));
  EXPECT_EQ(slurp(dir / "moved" / "queries.json"), "{}");
  EXPECT_TRUE(fs::is_empty(dir / "decoy"));
  auto read = profile.read("connections.json", kSettingsDataLimit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value_or("absent"), "[]");

  auto entries = profile.entries();
  ASSERT_TRUE(entries);
  // Directory listing order is not defined, so the names are sorted before comparing.
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, (std::vector<std::string>{"connections.json", "queries.json"}));
  EXPECT_TRUE(profile.remove("queries.json"));
  EXPECT_EQ(profile.entry_kind("queries.json").value(), EntryKind::Absent);
  EXPECT_EQ(profile.entry_kind("connections.json").value(), EntryKind::RegularFile);
}

// A name must address an entry directly inside the held folder, so the empty name, the two dot
// names and names with a slash are refused.
TEST(ProfileDir, NamesMustBePlain) {
  TempDir dir;
  auto profile = ProfileDir::open(dir.path());
  ASSERT_TRUE(profile);
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    auto read = profile->read(name, kSettingsRecordLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error()), "invalid input: Settings file names must be plain names");
    EXPECT_FALSE(profile->write_atomic(name, "x"));
    EXPECT_FALSE(profile->open_subdir(name, true));
  }
  // open_subdir was asked to create, so an empty folder here shows that the refused calls left
  // nothing behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Content is built under a pending name and then renamed, so the final name appears with its files
// already inside.
TEST(ProfileDir, StagingFolderWrittenThenRenamedWhole) {
  TempDir dir;
  auto profile = ProfileDir::open(dir.path());
  ASSERT_TRUE(profile);
  auto backups = profile->open_subdir("settings-backups", true);
  ASSERT_TRUE(backups);
  EXPECT_EQ(mode_of(dir / "settings-backups"), 0700u);
  auto staging = backups->open_subdir(".pending-1", true);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(staging->write_new("manifest.json", "{}"));
  EXPECT_EQ(mode_of(dir / "settings-backups" / ".pending-1" / "manifest.json"), 0600u);
  // write_new never reuses a name, not even through a link.
  auto again = staging->write_new("manifest.json", "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io().code, EEXIST);
  fs::create_symlink(dir / "outside", dir / "settings-backups" / ".pending-1" / "link");
  // The link points at nothing, so an open that followed it could create the file outside the
  // staging folder.
  EXPECT_FALSE(staging->write_new("link", "x"));
  EXPECT_FALSE(fs::exists(dir / "outside"));

  ASSERT_TRUE(backups->rename(".pending-1", "1", RenameMode::NoReplace));
  EXPECT_EQ(slurp(dir / "settings-backups" / "1" / "manifest.json"), "{}");
  ASSERT_TRUE(backups->open_subdir(".pending-2", true));
  // The name 1 is taken and NoReplace must not touch it, so the clash comes back as EEXIST and
  // .pending-2 remains to be removed below.
  auto clash = backups->rename(".pending-2", "1", RenameMode::NoReplace);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().io().code, EEXIST);
  EXPECT_TRUE(backups->remove_empty_dir(".pending-2"));
  EXPECT_TRUE(backups->remove_empty_dir(".pending-2"));  // already gone

  // A link standing for a subfolder is refused, never followed.
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "settings-backups" / "2");
  auto linked = backups->open_subdir("2", false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(error_text(linked.error()),
            "invalid input: settings-backups/2 is a symbolic link; settings folders must be real "
            "directories");
  // With false as the second argument a missing subfolder is an error, unlike a missing file in
  // read_settings_file, which gives an empty optional.
  auto missing = backups->open_subdir("3", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()),
            "could not read or write settings-backups/3: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavolk
