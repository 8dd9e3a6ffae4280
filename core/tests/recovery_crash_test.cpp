// The crash matrix of settings recovery. Each scenario runs one recovery step (a start that
// applies a restore, a confirmation, a rollback) in a forked child whose file operations are
// counted through the step hook; the child is killed, or its operation fails with EIO, at
// every one of them in turn. After each interruption the profile must be in a state the
// files explain (every profile file old or new, every listed backup intact, the restore still
// recorded), and running the step again without interruption must finish it.
#include <gtest/gtest.h>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

enum class Interruption { Kill, Fail };

class CrashMatrix : public RestoreScenario {
 protected:
  // The step under test, run in a child with `hook`; answers the child's exit status.
  using Step = std::function<int(FileStepHook hook)>;
  // Checks run by the parent after an interruption and after the rerun.
  using Check = std::function<void(const std::string& where)>;

  void save_template() {
    close();
    copy_tree(dir.path(), saved.path() / "profile");
  }
  void restore_template(const fs::path& from) { copy_tree(from, dir.path()); }

  // The number of hook calls of the step on the saved state, run without interruption.
  std::size_t count_calls(const fs::path& from, const Step& step) {
    restore_template(from);
    std::string ended = run_in_child([&] {
      StepPlan plan;
      int code = step(hook_for(plan));
      return code == 0 ? static_cast<int>(plan.calls) : 200 + code;
    });
    EXPECT_TRUE(ended.starts_with("exit ")) << ended;
    return static_cast<std::size_t>(std::stoi(ended.substr(5)));
  }

  // Interrupts the step at every hook call in turn, starting from `from`.
  void run_matrix(const fs::path& from, const Step& step, Interruption how,
                  const Check& after_interruption, const Check& rerun_and_check,
                  const std::string& label, std::size_t expected_calls) {
    std::size_t k = 1;
    for (;; ++k) {
      restore_template(from);
      std::string ended = run_in_child([&] {
        StepPlan plan;
        (how == Interruption::Kill ? plan.kill_at : plan.fail_at) = k;
        step(hook_for(plan));
        return plan.calls < k ? 100 : 0;  // 100: the step ended before call k
      });
      if (ended == "exit 100") break;
      std::string where = label + (how == Interruption::Kill ? " killed at " : " EIO at ") +
                          std::to_string(k) + "/" + std::to_string(expected_calls);
      EXPECT_EQ(ended, how == Interruption::Kill ? "killed" : "exit 0") << where;
      after_interruption(where);
      rerun_and_check(where);
      ++runs;
    }
    EXPECT_EQ(k - 1, expected_calls) << label;
  }

  // The profile's files each hold one of the two allowed contents.
  void expect_old_or_new(const Snapshot& old_files, const Snapshot& new_files,
                         const std::string& where) {
    Snapshot now = profile();
    for (const char* name : kSnapshotNames)
      EXPECT_TRUE(now[name] == old_files.at(name) || now[name] == new_files.at(name))
          << where << ": " << name << " holds " << now[name].value_or("(absent)");
  }

  // Every backup folder under an identifier is complete: listing counts none unavailable.
  void expect_backups_intact(const std::string& where, std::size_t at_least) {
    auto context = SettingsRecovery::make(dir.path(), kVersion);
    ASSERT_TRUE(context) << where;
    auto status = recovery_status(*context);
    ASSERT_TRUE(status) << where << ": " << core_error_display(status.error());
    EXPECT_EQ(status->unavailable, 0u) << where;
    EXPECT_GE(status->backups.size(), at_least) << where;
  }

  // Opens the profile as a start does, with `hook` on its file steps.
  int start(FileStepHook hook) {
    OpenProfileOptions options;
    options.environment.file_steps = std::move(hook);
    return open_profile_recovery(dir.path(), kVersion, std::move(options)) ? 0 : 1;
  }

  ScratchDir saved;
  std::size_t runs = 0;
};

// A scheduled restore applied at start: safety backup, journal, five files, phase.
TEST_F(CrashMatrix, StartThatAppliesAScheduledRestore) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  const std::string pending_text = *get_file(dir / "settings-restore-pending.json");
  save_template();

  Step step = [&](FileStepHook hook) { return start(std::move(hook)); };
  const std::size_t calls = count_calls(saved.path() / "profile", step);
  // make settings-backups, a safety backup of ten steps, the journal, four writes, one
  // delete and its flush, the journal again: 19 steps, each seen before and after.
  EXPECT_EQ(calls, 38u);

  Check after = [&](const std::string& where) {
    expect_old_or_new(state_a(), state_b(), where);
    expect_backups_intact(where, 1);
    EXPECT_EQ(get_file(dir / "settings-restore-pending.json"), pending_text) << where;
    if (auto j = journal()) {
      EXPECT_EQ(j->target, target) << where;
    }
  };
  Check rerun = [&](const std::string& where) {
    ASSERT_TRUE(open()) << where;
    EXPECT_EQ(startup_error(), "none") << where;
    auto j = journal();
    ASSERT_TRUE(j) << where;
    EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied) << where;
    EXPECT_EQ(j->direction, RestoreDirection::Restore) << where;
    EXPECT_EQ(profile(), state_b()) << where;
    EXPECT_EQ(backup_files(j->safety)["connections.json"], state_a()["connections.json"]) << where;
    close();
  };
  for (Interruption how : {Interruption::Kill, Interruption::Fail})
    run_matrix(saved.path() / "profile", step, how, after, rerun, "restore", calls);

  // Two crashes in a row: after the first, the next start is killed at each of its steps.
  ScratchDir between;
  for (std::size_t first = 1; first <= calls; ++first) {
    restore_template(saved.path() / "profile");
    ASSERT_EQ(run_in_child([&] {
                StepPlan plan;
                plan.kill_at = first;
                return step(hook_for(plan));
              }),
              "killed");
    copy_tree(dir.path(), between.path() / "profile");
    std::size_t second_calls = count_calls(between.path() / "profile", step);
    run_matrix(between.path() / "profile", step, Interruption::Kill, after, rerun,
               "restore after a crash at " + std::to_string(first), second_calls);
  }
}

// A restore whose target was damaged after its journal was written falls back to the
// safety backup, however often it is interrupted.
TEST_F(CrashMatrix, StartThatFallsBackToTheSafetyBackup) {
  open();
  std::string safety = make_backup(kUiA);
  Snapshot safety_files = backup_files(safety);
  Snapshot half = state_a();
  half["connections.json"] = state_b()["connections.json"];
  half["queries.json"] = state_b()["queries.json"];
  put_snapshot(dir.path(), half);
  put_file(dir / "settings-backups" / target / "known_hosts", "planted");
  ASSERT_TRUE(write_journal(
      recovery->profile,
      Journal{1, new_uuid(), target, safety, RestoreDirection::Restore, RecoveryPhase::Applying}));
  save_template();

  Step step = [&](FileStepHook hook) { return start(std::move(hook)); };
  const std::size_t calls = count_calls(saved.path() / "profile", step);
  EXPECT_EQ(calls, 16u);  // settings-backups, the journal turned, five writes, the journal

  Check after = [&](const std::string& where) {
    expect_old_or_new(half, safety_files, where);
    auto j = journal();
    ASSERT_TRUE(j) << where;
    EXPECT_EQ(j->safety, safety) << where;
  };
  Check rerun = [&](const std::string& where) {
    ASSERT_TRUE(open()) << where;
    EXPECT_EQ(startup_error(), "none") << where;
    auto j = journal();
    ASSERT_TRUE(j) << where;
    EXPECT_EQ(j->direction, RestoreDirection::Rollback) << where;
    EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied) << where;
    EXPECT_EQ(profile(), safety_files) << where;
    close();
  };
  for (Interruption how : {Interruption::Kill, Interruption::Fail})
    run_matrix(saved.path() / "profile", step, how, after, rerun, "fallback", calls);
}

// The confirmation: a pending file must never outlive its journal, and the same
// confirmation always finishes what an interrupted one began.
TEST_F(CrashMatrix, Confirmation) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  open();
  const std::string token = journal()->token;
  const WebviewState adopted{{{"tavolk.settings", "adopted"}}};
  Snapshot confirmed = state_b();
  confirmed["webview-state.json"] = interface_state_json(adopted);
  confirmed["settings-state.json"] =
      profile_version_json(ProfileVersion{1, kVersion, "1.0.0-dev.1"});
  save_template();

  Step step = [&](FileStepHook hook) {
    OpenProfileOptions options;
    options.environment.file_steps = std::move(hook);
    auto opened = open_profile_recovery(dir.path(), kVersion, std::move(options));
    if (!opened) return 1;
    auto shown = recovery_initialize(*opened, adopted, std::nullopt);
    if (!shown || !*shown) return 2;
    return recovery_confirm(*opened, token, adopted) ? 0 : 3;
  };
  const std::size_t calls = count_calls(saved.path() / "profile", step);
  // settings-backups, three writes, two deletes each flushed.
  EXPECT_EQ(calls, 16u);

  Check after = [&](const std::string& where) {
    expect_old_or_new(state_b(), confirmed, where);
    EXPECT_FALSE(exists("settings-restore-pending.json") && !exists("settings-restore.json"))
        << where << ": a pending file without its journal would restore again";
  };
  Check rerun = [&](const std::string& where) {
    ASSERT_TRUE(open()) << where;
    ASSERT_EQ(outcome(recovery_confirm(*recovery, token, adopted)), "ok") << where;
    EXPECT_EQ(profile(), confirmed) << where;
    EXPECT_FALSE(exists("settings-restore.json")) << where;
    EXPECT_FALSE(exists("settings-restore-pending.json")) << where;
    auto normal = recovery_initialize(*recovery, adopted, token);
    ASSERT_TRUE(normal) << where;
    EXPECT_FALSE(*normal) << where;
    close();
  };
  for (Interruption how : {Interruption::Kill, Interruption::Fail})
    run_matrix(saved.path() / "profile", step, how, after, rerun, "confirm", calls);
}

// A rollback asked for after a restore, and the start that applies it.
TEST_F(CrashMatrix, RollbackAndTheStartThatAppliesIt) {
  open();
  initialize();
  ASSERT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
  open();
  const Journal restored = *journal();
  const Snapshot safety_files = backup_files(restored.safety);
  save_template();

  Step step = [&](FileStepHook hook) {
    {
      OpenProfileOptions options;
      options.environment.file_steps = hook;
      auto opened = open_profile_recovery(dir.path(), kVersion, std::move(options));
      if (!opened || !recovery_rollback(*opened)) return 1;
    }  // the program restarts: the first context, and its lock, are gone
    return start(std::move(hook));
  };
  const std::size_t calls = count_calls(saved.path() / "profile", step);
  EXPECT_EQ(calls, 18u);  // settings-backups, journal; then settings-backups, 5 files, journal

  Check after = [&](const std::string& where) {
    expect_old_or_new(state_b(), safety_files, where);
    expect_backups_intact(where, 2);
    EXPECT_TRUE(exists("settings-restore-pending.json")) << where;
    auto j = journal();
    ASSERT_TRUE(j) << where;
    EXPECT_EQ(j->token, restored.token) << where;
  };
  Check rerun = [&](const std::string& where) {
    ASSERT_TRUE(open()) << where;
    if (journal()->direction == RestoreDirection::Restore) {
      // Interrupted before the rollback was recorded: the user asks again.
      ASSERT_EQ(outcome(recovery_rollback(*recovery)), "ok") << where;
      ASSERT_TRUE(open()) << where;
    }
    EXPECT_EQ(startup_error(), "none") << where;
    auto j = journal();
    EXPECT_EQ(j->direction, RestoreDirection::Rollback) << where;
    EXPECT_EQ(j->phase, RecoveryPhase::NativeApplied) << where;
    EXPECT_EQ(profile(), safety_files) << where;
    close();
  };
  for (Interruption how : {Interruption::Kill, Interruption::Fail})
    run_matrix(saved.path() / "profile", step, how, after, rerun, "rollback", calls);
}

}  // namespace
}  // namespace tavolk
