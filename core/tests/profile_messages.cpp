// Every profile file in every state that stops the program from using it (unreadable, a
// folder or a link in its place, too large, a full disk), met by the operation that meets it
// first: the message the user reads names the file and says what is wrong with it. Runs with
// refusing_fs_shim preloaded: as root, only the shim can refuse an open or fill the disk.
#include <dlfcn.h>

#include <cstdlib>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

enum class Fault { Unreadable, Folder, Link, TooLarge, FullDisk };

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::Unreadable: return "unreadable";
    case Fault::Folder: return "a folder in its place";
    case Fault::Link: return "a link in its place";
    case Fault::TooLarge: return "too large";
    case Fault::FullDisk: return "full disk";
  }
  return "";
}

// Matches `text` against `pattern`, where each "*" stands for any run of characters without
// a space or a slash (a backup's staging folder is named by a fresh UUID).
bool matches(std::string_view pattern, std::string_view text) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (std::size_t i = 0;; ++i) {
    if (matches(pattern, text.substr(i))) return true;
    if (i == text.size() || text[i] == ' ' || text[i] == '/') return false;
  }
}

class ProfileMessages : public ::testing::Test {
 public:
  static constexpr const char* kVersion = "1.0.1";

  void SetUp() override {
    ASSERT_TRUE(::dlsym(RTLD_DEFAULT, "tavolk_refusing_fs_loaded") != nullptr)
        << "refusing_fs_shim is not preloaded; run these through ctest";
  }
  void TearDown() override { ::unsetenv("TAVOLK_REFUSE"); }

  // A fresh profile in state A, initialized once, with one backup.
  void fresh_profile() {
    recovery.reset();
    dir.emplace();
    put_snapshot(dir->path(), state_a());
    ASSERT_FALSE(open_profile());
    ASSERT_TRUE(recovery_initialize(*recovery, kUiA, std::nullopt));
    auto made = create_backup(*recovery, BackupReason::Manual, kUiA);
    ASSERT_TRUE(made) << core_error_display(made.error());
    backup = made->id;
    recovery.reset();
  }

  fs::path at(const std::string& name) const { return dir->path() / name; }

  // Puts `fault` in place for the file `name` (a path below the profile folder); Unreadable
  // and FullDisk take effect through the shim, for the operation only.
  void arrange(Fault fault, const std::string& name, std::uint64_t limit) {
    const fs::path path = at(name);
    switch (fault) {
      case Fault::Unreadable:
        refusal = "eacces:" + path.filename().string();
        if (!fs::exists(path)) put_file(path, "");
        break;
      case Fault::Folder:
        fs::remove_all(path);
        fs::create_directory(path);
        break;
      case Fault::Link:
        put_file(at("elsewhere"), "");
        fs::remove_all(path);
        fs::create_symlink(at("elsewhere"), path);
        break;
      case Fault::TooLarge:
        put_file(path, "");
        fs::resize_file(path, limit + 1);  // sparse: nothing is written
        break;
      case Fault::FullDisk: refusal = "enospc"; break;
    }
  }

  // Runs `operation` under the refusal and answers what the user reads.
  std::string run(const std::function<std::string()>& operation) {
    if (!refusal.empty()) ::setenv("TAVOLK_REFUSE", refusal.c_str(), 1);
    std::string said = operation();
    ::unsetenv("TAVOLK_REFUSE");
    refusal.clear();
    return said;
  }

  std::optional<CoreError> open_profile() {
    recovery.reset();
    auto opened = open_profile_recovery(dir->path(), kVersion);
    if (!opened) return opened.error();
    recovery.emplace(std::move(*opened));
    return std::nullopt;
  }

  // The operations, each from a start of the program.
  std::string start() {
    if (auto refused = open_profile()) return core_error_display(*refused);
    return recovery->startup_error ? core_error_display(*recovery->startup_error) : "ok";
  }
  template <class T>
  std::string after_start(const std::function<Result<T>(SettingsRecovery&)>& step) {
    if (auto refused = open_profile()) return "start: " + core_error_display(*refused);
    if (recovery->startup_error) return "start: " + core_error_display(*recovery->startup_error);
    return outcome(step(*recovery));
  }
  std::string initialize() {
    return after_start<std::optional<RestoredInterface>>(
        [](SettingsRecovery& r) { return recovery_initialize(r, kUiA, std::nullopt); });
  }
  std::string make_backup() {
    return after_start<BackupSummary>(
        [](SettingsRecovery& r) { return create_backup(r, BackupReason::Manual, kUiA); });
  }
  std::string schedule() {
    return after_start<void>([&](SettingsRecovery& r) -> Result<void> {
      TAVOLK_CHECK(recovery_initialize(r, kUiA, std::nullopt));
      return recovery_schedule(r, backup, kUiA);
    });
  }
  std::string rollback() {
    return after_start<void>([](SettingsRecovery& r) { return recovery_rollback(r); });
  }
  std::string backup_path() {
    return after_start<std::filesystem::path>(
        [&](SettingsRecovery& r) { return recovery_backup_path(r, backup); });
  }
  std::string load_stores() { return outcome(read_profile_stores(dir->path())); }
  std::string save_connection() {
    ConnectionStore store(at("connections.json"), {});
    ConnectionConfig config;
    config.id = "c";
    config.name = "c";
    config.host = "h";
    config.port = 1;
    return outcome(store.upsert_connection(config));
  }
  std::string save_query() {
    QueryStore store(at("queries.json"), {});
    return outcome(
        store.save_query_entry(SavedQuery{"q", "q", "select 1", EngineKind::Postgres, {}}));
  }

  std::optional<ScratchDir> dir;
  std::optional<SettingsRecovery> recovery;
  std::string backup;
  std::string refusal;
};

TEST_F(ProfileMessages, EachNamesItsFileAndWhatIsWrong) {
  constexpr std::uint64_t kData = kSettingsDataLimit;
  constexpr std::uint64_t kRecord = kSettingsRecordLimit;
  const std::string file = "; settings files must be regular files";
  const std::string folder = "; settings folders must be real directories";
  const std::string denied = ": Permission denied (os error 13)";
  const std::string full = ": No space left on device (os error 28)";
  auto too_large = [](const std::string& name, const char* limit) {
    return "invalid input: " + name + " is larger than its size limit of " + limit +
           "; it was left as it is";
  };
  const std::string backup_folder = "settings-backups/{backup}/";

  struct Case {
    std::string name;  // below the profile folder; {backup} is the backup's id
    Fault fault;
    std::function<std::string(ProfileMessages&)> operation;
    std::string expected;  // "*" stands for a staging folder's UUID
    std::uint64_t limit = kData;
    std::function<void(ProfileMessages&)> before = {};
  };
  auto op = [](std::string (ProfileMessages::*f)()) {
    return [f](ProfileMessages& t) { return (t.*f)(); };
  };
  using P = ProfileMessages;
  // A receipt makes the start hand the saved interface state back, so it is read.
  auto with_receipt = [](P& t) {
    put_file(t.at("webview-restore-receipt.json"),
             interface_receipt_json(UiReceipt{1, new_uuid()}));
  };
  // A restore applied and waiting for confirmation, whose rollback rewrites the journal.
  auto with_journal = [](P& t) {
    put_file(t.at("settings-restore.json"),
             journal_json(Journal{1, new_uuid(), t.backup, t.backup, RestoreDirection::Restore,
                                  RecoveryPhase::NativeApplied}));
  };
  // The version stamp of this version in another form: no backup is due, but it is rewritten.
  auto stamp_to_rewrite = [](P& t) {
    put_file(t.at("settings-state.json"), R"({"schema":1,"app_version":"1.0.1"})");
  };

  const Case cases[] = {
      // The connection list: read when the stores load, written when a connection is saved.
      {"connections.json", Fault::Unreadable, op(&P::load_stores),
       "could not read or write the connection list" + denied},
      {"connections.json", Fault::Folder, op(&P::load_stores),
       "invalid input: connections.json is a directory" + file},
      {"connections.json", Fault::Link, op(&P::load_stores),
       "invalid input: connections.json is a symbolic link" + file},
      {"connections.json", Fault::TooLarge, op(&P::load_stores),
       too_large("connections.json", "64 MiB")},
      {"connections.json", Fault::FullDisk, op(&P::save_connection),
       "could not read or write the connection list" + full},
      // The query library: the same, written when a query is saved.
      {"queries.json", Fault::Unreadable, op(&P::load_stores),
       "could not read or write queries.json" + denied},
      {"queries.json", Fault::Folder, op(&P::load_stores),
       "invalid input: queries.json is a directory" + file},
      {"queries.json", Fault::Link, op(&P::load_stores),
       "invalid input: queries.json is a symbolic link" + file},
      {"queries.json", Fault::TooLarge, op(&P::load_stores), too_large("queries.json", "64 MiB")},
      {"queries.json", Fault::FullDisk, op(&P::save_query),
       "could not read or write queries.json" + full},
      // Trusted host keys: read when a backup copies them (the SSH module writes them).
      {"known_hosts", Fault::Unreadable, op(&P::make_backup),
       "could not read or write known_hosts" + denied},
      {"known_hosts", Fault::Folder, op(&P::make_backup),
       "invalid input: known_hosts is a directory" + file},
      {"known_hosts", Fault::Link, op(&P::make_backup),
       "invalid input: known_hosts is a symbolic link" + file},
      {"known_hosts", Fault::TooLarge, op(&P::make_backup), too_large("known_hosts", "64 MiB")},
      // The version stamp: checked and rewritten when the interface initializes.
      {"settings-state.json", Fault::Unreadable, op(&P::initialize),
       "could not read or write settings-state.json" + denied},
      {"settings-state.json", Fault::Folder, op(&P::initialize),
       "invalid input: settings-state.json is a directory" + file},
      {"settings-state.json", Fault::Link, op(&P::initialize),
       "invalid input: settings-state.json is a symbolic link" + file},
      {"settings-state.json", Fault::TooLarge, op(&P::initialize),
       too_large("settings-state.json", "64 MiB")},
      {"settings-state.json", Fault::FullDisk, op(&P::initialize),
       "could not read or write settings-state.json" + full, kData, stamp_to_rewrite},
      // The saved interface state: read when it is handed back, written at initialization.
      {"webview-state.json", Fault::Unreadable, op(&P::initialize),
       "could not read or write webview-state.json" + denied, kData, with_receipt},
      {"webview-state.json", Fault::Folder, op(&P::initialize),
       "invalid input: webview-state.json is a directory" + file, kData, with_receipt},
      {"webview-state.json", Fault::Link, op(&P::initialize),
       "invalid input: webview-state.json is a symbolic link" + file, kData, with_receipt},
      {"webview-state.json", Fault::TooLarge, op(&P::initialize),
       too_large("webview-state.json", "64 MiB"), kData, with_receipt},
      {"webview-state.json", Fault::FullDisk, op(&P::initialize),
       "could not read or write webview-state.json" + full, kData,
       [](P& t) { put_file(t.at("webview-state.json"), "{}"); }},
      // The interface's receipt of a restore: read at initialization.
      {"webview-restore-receipt.json", Fault::Unreadable, op(&P::initialize),
       "could not read or write webview-restore-receipt.json" + denied},
      {"webview-restore-receipt.json", Fault::Folder, op(&P::initialize),
       "invalid input: webview-restore-receipt.json is a directory" + file},
      {"webview-restore-receipt.json", Fault::Link, op(&P::initialize),
       "invalid input: webview-restore-receipt.json is a symbolic link" + file},
      {"webview-restore-receipt.json", Fault::TooLarge, op(&P::initialize),
       too_large("webview-restore-receipt.json", "64 KiB"), kRecord},
      // A scheduled restore: read at start, written when it is scheduled.
      {"settings-restore-pending.json", Fault::Unreadable, op(&P::start),
       "could not read or write settings-restore-pending.json" + denied},
      {"settings-restore-pending.json", Fault::Folder, op(&P::start),
       "invalid input: settings-restore-pending.json is a directory" + file},
      {"settings-restore-pending.json", Fault::Link, op(&P::start),
       "invalid input: settings-restore-pending.json is a symbolic link" + file},
      {"settings-restore-pending.json", Fault::TooLarge, op(&P::start),
       too_large("settings-restore-pending.json", "64 MiB")},
      {"settings-restore-pending.json", Fault::FullDisk, op(&P::schedule),
       "could not read or write settings-restore-pending.json" + full},
      // The restore journal: read at start, rewritten by a rollback.
      {"settings-restore.json", Fault::Unreadable, op(&P::start),
       "could not read or write settings-restore.json" + denied},
      {"settings-restore.json", Fault::Folder, op(&P::start),
       "invalid input: settings-restore.json is a directory" + file},
      {"settings-restore.json", Fault::Link, op(&P::start),
       "invalid input: settings-restore.json is a symbolic link" + file},
      {"settings-restore.json", Fault::TooLarge, op(&P::start),
       too_large("settings-restore.json", "64 KiB"), kRecord},
      {"settings-restore.json", Fault::FullDisk, op(&P::rollback),
       "could not read or write settings-restore.json" + full, kData, with_journal},
      // The lock: opened at every start.
      {"settings.lock", Fault::Unreadable, op(&P::start),
       "could not read or write settings.lock" + denied},
      {"settings.lock", Fault::Folder, op(&P::start),
       "invalid input: settings.lock is a directory" + file},
      {"settings.lock", Fault::Link, op(&P::start),
       "invalid input: settings.lock is a symbolic link" + file},
      // The backups folder: opened (and made when missing) at every start.
      {"settings-backups", Fault::Unreadable, op(&P::start),
       "could not read or write settings-backups" + denied},
      {"settings-backups", Fault::Link, op(&P::start),
       "invalid input: settings-backups is a symbolic link" + folder},
      {"settings-backups", Fault::FullDisk, op(&P::start),
       "could not read or write settings-backups" + full, kData,
       [](P& t) { fs::remove_all(t.at("settings-backups")); }},
      // A backup: its manifest read when it is checked, its files written when it is made.
      {backup_folder + "manifest.json", Fault::Unreadable, op(&P::backup_path),
       "could not read or write " + backup_folder + "manifest.json" + denied},
      {backup_folder + "manifest.json", Fault::Folder, op(&P::backup_path),
       "invalid input: " + backup_folder + "manifest.json is a directory" + file},
      {backup_folder + "manifest.json", Fault::Link, op(&P::backup_path),
       "invalid input: " + backup_folder + "manifest.json is a symbolic link" + file},
      {backup_folder + "manifest.json", Fault::TooLarge, op(&P::backup_path),
       too_large(backup_folder + "manifest.json", "64 KiB"), kRecord},
      {backup_folder + "manifest.json", Fault::FullDisk, op(&P::make_backup),
       "could not read or write settings-backups/.pending-*" + full},
  };
  for (const Case& c : cases) {
    fresh_profile();
    auto with_backup = [&](std::string text) {
      for (std::size_t at; (at = text.find("{backup}")) != std::string::npos;)
        text.replace(at, 8, backup);
      return text;
    };
    const std::string name = with_backup(c.name);
    SCOPED_TRACE(name + ", " + fault_name(c.fault));
    if (c.before) c.before(*this);
    arrange(c.fault, name, c.limit);
    std::string said = run([&] { return c.operation(*this); });
    EXPECT_TRUE(matches(with_backup(c.expected), said)) << said;
  }
}

}  // namespace
}  // namespace tavolk
