#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "recovery_test_support.hpp"
#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_checks.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using testing_support::get_file;
using testing_support::put_file;
using testing_support::run_in_child;
using testing_support::StepPlan;
using testing_support::TempDir;

constexpr const char* kConnections =
    R"([{"id":"c1","name":"Local","engine":"postgres","environment":"local",)"
    R"("host":"localhost","port":5432,"read_only":false}])";
constexpr const char* kSqlServerConnections =
    R"([{"id":"c2","name":"Mssql","engine":"sqlserver","environment":"local",)"
    R"("host":"db","port":1433,"read_only":true}])";
constexpr const char* kQueries = R"({"history":[],"saved":[]})";
constexpr const char* kSqlServerHistory =
    R"({"history":[{"id":"h","connection_id":"c2","engine":"sqlserver","input":"select 1",)"
    R"("started_at":1,"duration_ms":2.5,"success":true,"rows":1}],"saved":[]})";
constexpr const char* kKnownHosts = "db.example ssh-ed25519 AAAA\n";
constexpr const char* kVersion100 = R"({"schema":1,"app_version":"1.0.0","minimum_reader":null})";

std::string invalid(std::string_view message) {
  return "invalid input: " + std::string(message);
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : core_error_display(r.error());
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen(FileStepHook hook = {}) {
    auto made = SettingsRecovery::make(
        dir.path(), "1.0.1", RecoveryEnvironment{[this] { return clock; }, std::move(hook)});
    ASSERT_TRUE(made) << core_error_display(made.error());
    recovery.emplace(std::move(*made));
  }

  void put_profile() {
    put_file(dir / "connections.json", kConnections);
    put_file(dir / "queries.json", kQueries);
    put_file(dir / "known_hosts", kKnownHosts);
    put_file(dir / "settings-state.json", kVersion100);
  }

  BackupSummary make(BackupReason reason = BackupReason::Manual) {
    auto made = create_backup(*recovery, reason, ui);
    EXPECT_TRUE(made) << core_error_display(made.error());
    return made ? *made : BackupSummary{};
  }

  fs::path folder(const std::string& id) const { return dir / "settings-backups" / id; }

  void edit_manifest(const std::string& id, const std::function<void(Manifest&)>& edit) {
    Manifest m = *parse_manifest(*get_file(folder(id) / "manifest.json"));
    edit(m);
    put_file(folder(id) / "manifest.json", manifest_json(m));
  }

  TempDir dir;
  std::uint64_t clock = 1'700'000'000'000;
  std::optional<SettingsRecovery> recovery;
  WebviewState ui{{{"tavolk.settings", R"({"theme":"dark"})"}}};
};

TEST_F(Backups, CopiesTheProfileFilesAndVerifies) {
  put_profile();
  BackupSummary summary = make(BackupReason::BeforeUpdate);
  const std::string ui_json = interface_state_json(ui);
  EXPECT_EQ(summary.created_at, clock);
  EXPECT_EQ(summary.source_version, "1.0.0");
  EXPECT_EQ(summary.reason, BackupReason::BeforeUpdate);
  EXPECT_TRUE(summary.compatible_0_5);
  EXPECT_EQ(summary.bytes, std::string(kConnections).size() + std::string(kQueries).size() +
                               std::string(kKnownHosts).size() + std::string(kVersion100).size() +
                               ui_json.size());
  for (auto [name, bytes] : {std::pair{"connections.json", std::string(kConnections)},
                             {"queries.json", kQueries},
                             {"known_hosts", kKnownHosts},
                             {"settings-state.json", kVersion100},
                             {"webview-state.json", ui_json}})
    EXPECT_EQ(get_file(folder(summary.id) / name), bytes) << name;

  auto manifest = verify_backup(*recovery, summary.id);
  ASSERT_TRUE(manifest) << core_error_display(manifest.error());
  EXPECT_EQ(manifest->created_with, "1.0.1");
  ASSERT_EQ(manifest->files.size(), 5u);
  EXPECT_EQ(manifest->files[1],
            (Manifest::Entry{"queries.json", std::string(kQueries).size(), sha256_hex(kQueries)}));
  auto status = recovery_status(*recovery);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->backups, std::vector<BackupSummary>{summary});
  EXPECT_EQ(status->unavailable, 0u);
  EXPECT_FALSE(status->pending);
  auto path = recovery_backup_path(*recovery, summary.id);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder(summary.id));
  // Nothing but the backup folder itself was left in settings-backups.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "settings-backups"), {}), 1);
}

TEST_F(Backups, EmptyProfileHoldsOnlyTheInterfaceState) {
  BackupSummary summary = make(BackupReason::PreUpgrade);
  EXPECT_EQ(summary.bytes, interface_state_json(ui).size());
  EXPECT_TRUE(summary.compatible_0_5);
  EXPECT_EQ(summary.source_version, std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder(summary.id)))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "webview-state.json"}));
  auto manifest = verify_backup(*recovery, summary.id);
  ASSERT_TRUE(manifest) << core_error_display(manifest.error());
  EXPECT_EQ(manifest->files[2], (Manifest::Entry{"known_hosts", 0, std::nullopt}));
}

TEST_F(Backups, RefusesABadInterfaceStateAndPendingRecovery) {
  EXPECT_EQ(outcome(create_backup(*recovery, BackupReason::Manual, WebviewState{{{"x", "1"}}})),
            invalid(kUnsupportedInterfaceKeyMessage));
  EXPECT_FALSE(fs::exists(dir / "settings-backups" / "x"));
  EXPECT_EQ(outcome(recovery_create_backup(*recovery, BackupReason::Manual, ui)),
            invalid(kRecoveryPendingMessage));
  recovery->initialized = true;
  EXPECT_EQ(outcome(recovery_create_backup(*recovery, BackupReason::Manual, ui)), "ok");
  put_file(dir / "settings-restore-pending.json", "{}");
  EXPECT_EQ(outcome(recovery_create_backup(*recovery, BackupReason::Manual, ui)),
            invalid(kRecoveryPendingMessage));
  auto status = recovery_status(*recovery);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending);
  EXPECT_TRUE(status->can_cancel);
  put_file(dir / "settings-restore.json", "{}");
  status = recovery_status(*recovery);
  EXPECT_TRUE(status->pending);
  EXPECT_FALSE(status->can_cancel);
}

TEST_F(Backups, ALinkedProfileFileStopsCreationBeforeAnythingIsPublished) {
  put_profile();
  fs::remove(dir / "queries.json");
  fs::create_symlink(dir / "connections.json", dir / "queries.json");
  EXPECT_EQ(outcome(create_backup(*recovery, BackupReason::Manual, ui)),
            "invalid input: queries.json is a symbolic link; settings files must be regular files");
  auto status = recovery_status(*recovery);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->backups.empty());
  EXPECT_EQ(status->unavailable, 0u);
  EXPECT_TRUE(fs::is_empty(dir / "settings-backups"));  // the staging folder went too
}

// Whichever step of a backup fails, even the rename that publishes it, its staging folder
// and what was written into it are removed.
TEST_F(Backups, AFailedBackupLeavesNoStagingFolder) {
  put_profile();
  for (FileStepKind failing :
       {FileStepKind::WriteNew, FileStepKind::SyncDir, FileStepKind::Rename}) {
    reopen([failing](const FileStep& step, StepMoment moment) -> Result<void> {
      if (step.kind == failing && moment == StepMoment::Before)
        return fail(CoreError::storage(IoError::from_errno(EIO)));
      return {};
    });
    EXPECT_NE(outcome(create_backup(*recovery, BackupReason::Manual, ui)), "ok");
    EXPECT_TRUE(fs::is_empty(dir / "settings-backups")) << file_step_kind_name(failing);
  }
  reopen();
  EXPECT_EQ(outcome(create_backup(*recovery, BackupReason::Manual, ui)), "ok");
}

TEST_F(Backups, UnreadableVersionStampStillBacksUpButDoesNotVerify) {
  put_file(dir / "settings-state.json", "not json");
  BackupSummary summary = make();
  EXPECT_EQ(summary.source_version, std::nullopt);
  EXPECT_EQ(outcome(verify_backup(*recovery, summary.id)),
            "corrupt settings-backups/" + summary.id +
                "/settings-state.json: expected ident at line 1 column 2");
}

TEST_F(Backups, CompatibilityWithVersion05) {
  struct Case {
    const char* connections;
    const char* queries;
    bool compatible;
  } cases[] = {
      {kConnections, kQueries, true},
      {kSqlServerConnections, kQueries, false},
      {kConnections, kSqlServerHistory, false},
      {nullptr, kSqlServerHistory, false},
      {kConnections, nullptr, true},
  };
  for (const Case& c : cases) {
    for (const char* name : {"connections.json", "queries.json"}) fs::remove(dir / name);
    if (c.connections) put_file(dir / "connections.json", c.connections);
    if (c.queries) put_file(dir / "queries.json", c.queries);
    EXPECT_EQ(make().compatible_0_5, c.compatible)
        << (c.connections ? c.connections : "-") << " " << (c.queries ? c.queries : "-");
  }
  // A list that cannot be read makes the backup incompatible (and unverifiable).
  BackupSummary good = make();
  put_file(folder(good.id) / "queries.json", "[]");
  EXPECT_FALSE(backup_summary(recovery->profile,
                              *parse_manifest(*get_file(folder(good.id) / "manifest.json")))
                   ->compatible_0_5);
}

// Each way a backup can be damaged is reported as such and never listed as good.
TEST_F(Backups, TamperTable) {
  put_profile();
  const std::string good_text = make().id;  // untouched throughout, always listed
  const std::string upper_digest_name = "connections.json";
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> tamper;
    std::string error;
  };
  auto entries = [](Manifest& m) -> std::vector<Manifest::Entry>& { return m.files; };
  std::vector<Case> cases = {
      {"file deleted", [&](const std::string& id) { fs::remove(folder(id) / "queries.json"); },
       invalid(kBackupIntegrityMessage)},
      {"byte flipped",
       [&](const std::string& id) {
         std::string bytes = *get_file(folder(id) / "known_hosts");
         bytes[3] ^= 1;
         put_file(folder(id) / "known_hosts", bytes);
       },
       invalid(kBackupIntegrityMessage)},
      {"upper-case digest",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) {
           for (char& c : *m.files[0].sha256) c = static_cast<char>(std::toupper(c));
         });
       },
       invalid(kBackupIntegrityMessage)},
      {"duplicate name",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) { entries(m)[1] = entries(m)[0]; });
       },
       invalid(kInvalidBackupFileListMessage)},
      {"foreign name",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) { entries(m)[2].name = "desktop.ini"; });
       },
       invalid(kInvalidBackupFileListMessage)},
      {"name in other case",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) { entries(m)[0].name = "Connections.json"; });
       },
       invalid(kInvalidBackupFileListMessage)},
      {"size over 64 MiB",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) { entries(m)[2].size = kSettingsDataLimit + 1; });
       },
       invalid(kInvalidBackupFileListMessage)},
      {"four entries",
       [&](const std::string& id) { edit_manifest(id, [&](Manifest& m) { m.files.pop_back(); }); },
       invalid(kIncompleteBackupMessage)},
      {"six entries",
       [&](const std::string& id) {
         edit_manifest(id, [&](Manifest& m) { m.files.push_back(m.files[0]); });
       },
       invalid(kIncompleteBackupMessage)},
      {"format 2",
       [&](const std::string& id) { edit_manifest(id, [&](Manifest& m) { m.format = 2; }); },
       invalid(kIncompleteBackupMessage)},
      {"another backup's manifest",
       [&](const std::string& id) {
         put_file(folder(id) / "manifest.json", *get_file(folder(good_text) / "manifest.json"));
       },
       invalid(kIncompleteBackupMessage)},
      {"manifest deleted", [&](const std::string& id) { fs::remove(folder(id) / "manifest.json"); },
       invalid(kManifestMissingMessage)},
      {"manifest not JSON",
       [&](const std::string& id) { put_file(folder(id) / "manifest.json", "{"); },
       "corrupt settings-backups/{id}/manifest.json: EOF while parsing an object at line 1 "
       "column 1"},
      {"interface state deleted and its digest cleared",
       [&](const std::string& id) {
         fs::remove(folder(id) / "webview-state.json");
         edit_manifest(id, [&](Manifest& m) {
           m.files[4].sha256.reset();
           m.files[4].size = 0;
         });
       },
       invalid(kBackupIntegrityMessage)},
      {"symlink planted for a file",
       [&](const std::string& id) {
         fs::remove(folder(id) / "queries.json");
         fs::create_symlink(folder(good_text) / "queries.json", folder(id) / "queries.json");
       },
       "invalid input: settings-backups/{id}/queries.json is a symbolic link; settings files "
       "must be regular files"},
      {"folder planted for a file",
       [&](const std::string& id) {
         fs::remove(folder(id) / "known_hosts");
         fs::create_directory(folder(id) / "known_hosts");
       },
       "invalid input: settings-backups/{id}/known_hosts is a directory; settings files must be "
       "regular files"},
      {"content newer than the running version",
       [&](const std::string& id) {
         std::string newer = R"({"schema":1,"app_version":"9.0.0","minimum_reader":"9.0.0"})";
         put_file(folder(id) / "settings-state.json", newer);
         edit_manifest(id, [&](Manifest& m) {
           m.files[3].size = newer.size();
           m.files[3].sha256 = sha256_hex(newer);
         });
       },
       invalid(kNewerSettingsMessage)},
      {"backup folder replaced by a link",
       [&](const std::string& id) {
         fs::remove_all(folder(id));
         fs::create_directory_symlink(folder(good_text), folder(id));
       },
       invalid(kInvalidBackupDirMessage)},
  };
  for (const Case& c : cases) {
    const std::string id = make().id;
    c.tamper(id);
    // Messages about a backup's own files name them with the backup's folder.
    std::string error = c.error;
    if (std::size_t at = error.find("{id}"); at != std::string::npos) error.replace(at, 4, id);
    EXPECT_EQ(outcome(verify_backup(*recovery, id)), error) << c.what;
    EXPECT_EQ(outcome(recovery_backup_path(*recovery, id)), error) << c.what;
    auto status = recovery_status(*recovery);
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(status->unavailable, 1u) << c.what;
    ASSERT_EQ(status->backups.size(), 1u) << c.what;
    EXPECT_EQ(status->backups[0].id, good_text) << c.what;
    fs::remove_all(folder(id));  // a link is removed, not followed
  }
  EXPECT_TRUE(verify_backup(*recovery, good_text));
}

TEST_F(Backups, IdentifiersAndFolderLookup) {
  const std::string id = make().id;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bare = id;
  std::erase(bare, '-');
  for (const std::string& bad :
       {upper, "{" + id + "}", "urn:uuid:" + id, bare, std::string("../settings-backups")})
    EXPECT_EQ(outcome(recovery_backup_path(*recovery, bad)), invalid(kInvalidBackupIdMessage))
        << bad;
  EXPECT_EQ(outcome(backup_dir(recovery->profile, "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162")),
            "could not read or write settings-backups/0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162: No "
            "such file or directory (os error 2)");
  put_file(folder("0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162"), "a file");
  EXPECT_EQ(outcome(backup_dir(recovery->profile, "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162")),
            invalid(kInvalidBackupDirMessage));
}

TEST_F(Backups, ListingOrderStrayEntriesAndStagingFolders) {
  std::vector<std::string> ids;
  for (std::uint64_t at : {5, 9, 9, 1}) {
    clock = at;
    ids.push_back(make().id);
  }
  put_file(dir / "settings-backups" / "desktop.ini", "x");
  fs::create_directory(dir / "settings-backups" / "not-a-backup");
  fs::create_directory(dir / "settings-backups" / ".pending-0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162");
  put_file(dir / "settings-backups" / ".hidden", "x");
  auto status = recovery_status(*recovery);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->unavailable, 2u);
  std::vector<std::string> listed;
  for (const BackupSummary& s : status->backups) listed.push_back(s.id);
  std::vector<std::string> nines = {ids[1], ids[2]};
  std::sort(nines.begin(), nines.end());
  EXPECT_EQ(listed, (std::vector<std::string>{nines[0], nines[1], ids[0], ids[3]}));

  fs::remove_all(dir / "settings-backups");
  EXPECT_EQ(outcome(recovery_status(*recovery)),
            "could not read or write settings-backups: No such file or directory (os error 2)");
}

TEST_F(Backups, LiveProfileFilesCheck) {
  EXPECT_EQ(outcome(validate_profile_files(*recovery)), "ok");
  put_profile();
  put_file(dir / "webview-state.json", "not examined");
  EXPECT_EQ(outcome(validate_profile_files(*recovery)), "ok");
  put_file(dir / "settings-state.json", R"({"schema":2,"app_version":"1.0.0"})");
  EXPECT_EQ(outcome(validate_profile_files(*recovery)), invalid(kNewerSettingsMessage));
  put_file(dir / "queries.json", "[]");
  EXPECT_EQ(outcome(validate_profile_files(*recovery)),
            "corrupt queries.json: invalid length 0, expected struct QueryLibrary with 2 "
            "elements at line 1 column 2");
}

// A backup that is interrupted at any file step, by a crash or by a failing operation, is
// never listed: either it is complete and verifies, or only its staging folder is left.
TEST_F(Backups, InterruptedCreationIsNeverListed) {
  put_profile();
  StepPlan clean;
  reopen(testing_support::hook_for(clean));
  make();
  const std::size_t calls = clean.calls;
  ASSERT_EQ(calls, 20u) << ::testing::PrintToString(clean.log);  // ten steps, before and after
  fs::remove_all(dir / "settings-backups");

  for (std::size_t k = 1; k <= calls; ++k) {
    for (bool crash : {true, false}) {
      std::string ended = run_in_child([&] {
        StepPlan plan;
        (crash ? plan.kill_at : plan.fail_at) = k;
        reopen(testing_support::hook_for(plan));
        auto made = create_backup(*recovery, BackupReason::Manual, ui);
        return made ? 0 : 1;
      });
      EXPECT_EQ(ended, crash ? "killed" : "exit 1") << k;
      reopen();
      auto status = recovery_status(*recovery);
      if (!status) {
        // Only before settings-backups itself was made.
        EXPECT_LE(k, 2u) << core_error_display(status.error());
        continue;
      }
      EXPECT_EQ(status->unavailable, 0u) << k << " " << clean.log[k - 1];
      for (const BackupSummary& s : status->backups)
        EXPECT_TRUE(verify_backup(*recovery, s.id)) << k;
      // The backup is published by the rename alone (the last step): only once the rename
      // has run is it listed.
      bool renamed = k == calls;
      EXPECT_EQ(status->backups.size(), renamed ? 1u : 0u) << k << " " << clean.log[k - 1];
      fs::remove_all(dir / "settings-backups");
    }
  }
}

}  // namespace
}  // namespace tavolk
