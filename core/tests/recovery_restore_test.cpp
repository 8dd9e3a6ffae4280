#include <gtest/gtest.h>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using Restore = RestoreScenario;

TEST_F(Restore, ScheduledRestoreIsAppliedAtTheNextStart) {
  open();
  EXPECT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)),
            invalid(kRecoveryPendingMessage));  // not initialized yet
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  EXPECT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)),
            invalid(kRecoveryPendingMessage));  // one at a time
  EXPECT_EQ(profile(), state_a());              // nothing changes before the restart
  EXPECT_FALSE(journal_exists(*recovery));

  open();
  EXPECT_EQ(startup_error(), "none");
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->target, target);
  EXPECT_EQ(j->direction, RestoreDirection::Restore);
  EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied);
  EXPECT_TRUE(is_lower_uuid(j->token));
  EXPECT_TRUE(journal_exists(*recovery));
  EXPECT_EQ(profile(), state_b());
  EXPECT_FALSE(exists("known_hosts"));  // absent from the backup, so removed
  EXPECT_TRUE(exists("settings-restore-pending.json"));
  // The safety backup holds the profile as it was, with the interface state of the request.
  Snapshot safety = state_a();
  safety["webview-state.json"] = interface_state_json(kUiA);
  EXPECT_EQ(backup_files(j->safety), safety);
  auto manifest = verify_backup(*recovery, j->safety);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->reason, BackupReason::BeforeRestore);

  // Further starts change nothing until the interface confirms or rolls back.
  std::string before = *get_file(dir / "settings-restore.json");
  open();
  EXPECT_EQ(get_file(dir / "settings-restore.json"), before);
  EXPECT_EQ(profile(), state_b());
  EXPECT_EQ(outcome(recovery_cancel(*recovery)), invalid(kActiveRestoreMessage));
}

TEST_F(Restore, CancelAndThePendingFileAtStart) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  ASSERT_EQ(outcome(recovery_cancel(*recovery)), "ok");
  EXPECT_FALSE(exists("settings-restore-pending.json"));
  ASSERT_EQ(outcome(recovery_cancel(*recovery)), "ok");  // nothing pending: still fine

  // A pending file of another format stops the start; the error is kept until a cancel.
  put_file(dir / "settings-restore-pending.json",
           pending_restore_json(Pending{2, target, kUiA, std::nullopt}));
  open();
  EXPECT_EQ(startup_error(), invalid(kUnsupportedPendingMessage));
  EXPECT_EQ(profile(), state_a());
  EXPECT_TRUE(exists("settings-restore-pending.json"));
  ASSERT_EQ(outcome(recovery_cancel(*recovery)), "ok");
  EXPECT_EQ(startup_error(), "none");
}

TEST_F(Restore, DamagedPendingFileStopsTheStartEvenWithAJournal) {
  put_file(dir / "settings-restore-pending.json", "{");
  open();
  EXPECT_EQ(startup_error(),
            "corrupt settings-restore-pending.json: EOF while parsing an object at line 1 column 1");
  ASSERT_EQ(outcome(recovery_cancel(*recovery)), "ok");
  EXPECT_FALSE(exists("settings-restore-pending.json"));

  put_file(dir / "settings-restore.json",
           journal_json(Journal{1, target, target, target, RestoreDirection::Restore,
                                RecoveryPhase::Applying}));
  put_file(dir / "settings-restore-pending.json", "{");
  open();
  EXPECT_EQ(startup_error(),
            "corrupt settings-restore-pending.json: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(profile(), state_a());  // the journal was not applied
  EXPECT_EQ(outcome(recovery_cancel(*recovery)), invalid(kActiveRestoreMessage));
}

TEST_F(Restore, TargetDamagedBeforeTheStartStopsBeforeAnyWrite) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  fs::remove(dir / "settings-backups" / target / "queries.json");
  open();
  EXPECT_EQ(startup_error(), invalid(kBackupIntegrityMessage));
  EXPECT_EQ(profile(), state_a());
  EXPECT_FALSE(journal());
  EXPECT_TRUE(exists("settings-restore-pending.json"));
  auto status = recovery_status(*recovery);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->backups.size(), 0u);  // no safety backup was made either
  EXPECT_TRUE(status->can_cancel);
}

TEST_F(Restore, TargetDamagedUnderWayFallsBackToTheSafetyBackup) {
  open();
  std::string safety = make_backup(kUiA);
  put_snapshot(dir.path(), state_b());  // as if half the files were copied already
  fs::remove(dir / "settings-backups" / target / "manifest.json");
  ASSERT_TRUE(write_journal(
      recovery->profile,
      Journal{1, target, target, safety, RestoreDirection::Restore, RecoveryPhase::Applying}));
  open();
  EXPECT_EQ(startup_error(), "none");
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->direction, RestoreDirection::Rollback);
  EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied);
  EXPECT_EQ(profile(), state_a());
}

TEST_F(Restore, RollbackCopiesTheSafetyBackupAtTheNextStart) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  open();
  Journal restored = *journal();
  ASSERT_EQ(outcome(recovery_rollback(*recovery)), "ok");
  Journal rolling = *journal();
  EXPECT_EQ(rolling.token, restored.token);
  EXPECT_EQ(rolling.direction, RestoreDirection::Rollback);
  EXPECT_EQ(rolling.phase, RecoveryPhase::Applying);
  EXPECT_EQ(profile(), state_b());  // nothing before the restart
  open();
  EXPECT_EQ(journal()->phase, RecoveryPhase::NativeApplied);
  EXPECT_EQ(profile(), state_a());

  // A damaged safety backup refuses the rollback and leaves the journal alone.
  std::string before = *get_file(dir / "settings-restore.json");
  put_file(dir / "settings-backups" / restored.safety / "known_hosts", "changed");
  EXPECT_EQ(outcome(recovery_rollback(*recovery)), invalid(kBackupIntegrityMessage));
  EXPECT_EQ(get_file(dir / "settings-restore.json"), before);
  fs::remove(dir / "settings-restore.json");
  EXPECT_EQ(outcome(recovery_rollback(*recovery)), invalid(kNoActiveRestoreMessage));
}

TEST_F(Restore, RecoveryOverAStuckJournalSupersedesIt) {
  open();
  std::string safety = make_backup(kUiA);
  // A journal that can never finish: its safety backup is gone and the target is damaged.
  Journal stuck{1,
                new_uuid(),
                target,
                "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162",
                RestoreDirection::Rollback,
                RecoveryPhase::Applying};
  ASSERT_TRUE(write_journal(recovery->profile, stuck));
  open();
  EXPECT_EQ(startup_error(),
            "could not read or write settings-backups/0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162: No "
            "such file or directory (os error 2)");
  // Accepted before initialization and over the journal; cancel stays refused until restart.
  ASSERT_EQ(outcome(recovery_recover_startup(*recovery, safety, kUiB)), "ok");
  auto pending = parse_pending_restore(*get_file(dir / "settings-restore-pending.json"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->supersedes_journal, sha256_hex(journal_json(stuck)));
  EXPECT_EQ(outcome(recovery_cancel(*recovery)), invalid(kActiveRestoreMessage));

  open();
  EXPECT_EQ(startup_error(), "none");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("settings-restore-superseded-"))
      aside.push_back(e.path().filename());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(is_lower_uuid(aside[0].substr(28, 36))) << aside[0];
  EXPECT_EQ(get_file(dir / aside[0]), journal_json(stuck));
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->target, safety);
  EXPECT_NE(j->token, stuck.token);
  EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied);
  EXPECT_EQ(profile()["connections.json"], state_a()["connections.json"]);
  EXPECT_EQ(profile()["webview-state.json"], interface_state_json(kUiA));
}

TEST_F(Restore, SupersedingNeedsTheExactDigest) {
  open();
  initialize();
  std::string stuck_text = journal_json(Journal{
      1, new_uuid(), target, target, RestoreDirection::Restore, RecoveryPhase::NativeApplied});
  std::string upper = sha256_hex(stuck_text);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& digest : {upper, sha256_hex(stuck_text + " ")}) {
    put_file(dir / "settings-restore.json", stuck_text);
    put_file(dir / "settings-restore-pending.json",
             pending_restore_json(Pending{1, target, kUiA, digest}));
    open();
    EXPECT_EQ(startup_error(), "none");
    EXPECT_EQ(get_file(dir / "settings-restore.json"), stuck_text) << "resumed, not moved";
  }
  // Without any journal the same pending file is an ordinary scheduled restore.
  fs::remove(dir / "settings-restore.json");
  open();
  EXPECT_EQ(journal()->phase, RecoveryPhase::NativeApplied);
  EXPECT_EQ(profile(), state_b());
}

TEST_F(Restore, SupersededThenRefusedPendingLeavesAScheduledProfile) {
  std::string stuck_text = journal_json(
      Journal{1, new_uuid(), target, target, RestoreDirection::Restore, RecoveryPhase::Applying});
  put_file(dir / "settings-restore.json", stuck_text);
  put_file(dir / "settings-restore-pending.json",
           pending_restore_json(Pending{2, target, kUiA, sha256_hex(stuck_text)}));
  open();
  EXPECT_EQ(startup_error(), invalid(kUnsupportedPendingMessage));
  EXPECT_FALSE(exists("settings-restore.json"));
  EXPECT_EQ(outcome(recovery_cancel(*recovery)), "ok");
}

TEST_F(Restore, JournalChecksStopTheStartBeforeAnyCopy) {
  std::string oversized = journal_json(
      Journal{1, new_uuid(), target, target, RestoreDirection::Restore, RecoveryPhase::Applying});
  oversized.append(kSettingsRecordLimit + 1 - oversized.size(), ' ');
  struct Case {
    std::string journal;
    std::optional<std::string> supersedes;
    std::string error;
  } cases[] = {
      {journal_json(Journal{2, new_uuid(), target, target, RestoreDirection::Restore,
                            RecoveryPhase::Applying}),
       std::nullopt, invalid(kUnsupportedJournalMessage)},
      {journal_json(Journal{1, new_uuid(), "0B7E1C3A-5F4D-4E2B-9A8C-1D2E3F405162", target,
                            RestoreDirection::Restore, RecoveryPhase::Applying}),
       std::nullopt, invalid(kInvalidBackupIdMessage)},
      {oversized, std::nullopt,
       "invalid input: settings-restore.json is larger than its size limit of 64 KiB; it was "
       "left as it is"},
      {oversized, std::string(64, '0'),  // read for superseding
       "invalid input: settings-restore.json is larger than its size limit of 64 KiB; it was "
       "left as it is"},
  };
  for (const Case& c : cases) {
    put_file(dir / "settings-restore.json", c.journal);
    fs::remove(dir / "settings-restore-pending.json");
    if (c.supersedes)
      put_file(dir / "settings-restore-pending.json",
               pending_restore_json(Pending{1, target, kUiA, c.supersedes}));
    open();
    EXPECT_EQ(startup_error(), c.error);
    EXPECT_EQ(get_file(dir / "settings-restore.json"), c.journal);
    EXPECT_EQ(profile(), state_a());
  }
}

TEST_F(Restore, AProfileFileThatIsNotRegularStopsTheCopyThere) {
  open();
  std::string safety = make_backup(kUiA);
  fs::remove(dir / "known_hosts");
  fs::create_directory(dir / "known_hosts");
  ASSERT_TRUE(write_journal(
      recovery->profile,
      Journal{1, new_uuid(), target, safety, RestoreDirection::Restore, RecoveryPhase::Applying}));
  open();
  EXPECT_EQ(startup_error(),
            "invalid input: known_hosts is a directory; settings files must be regular files");
  EXPECT_EQ(journal()->phase, RecoveryPhase::Applying);
  // Files before known_hosts in the manifest are replaced, those after are not.
  EXPECT_EQ(profile()["connections.json"], state_b()["connections.json"]);
  EXPECT_EQ(profile()["queries.json"], state_b()["queries.json"]);
  EXPECT_EQ(profile()["settings-state.json"], state_a()["settings-state.json"]);

  fs::remove(dir / "known_hosts");
  fs::create_symlink(dir / "connections.json", dir / "known_hosts");
  open();
  EXPECT_EQ(startup_error(),
            "invalid input: known_hosts is a symbolic link; settings files must be regular files");
  fs::remove(dir / "known_hosts");
  open();
  EXPECT_EQ(startup_error(), "none");
  EXPECT_EQ(profile(), state_b());
}

}  // namespace
}  // namespace tavolk
