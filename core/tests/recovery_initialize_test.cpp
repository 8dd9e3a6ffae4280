/*
 * Runs the initialize and confirm commands against a profile on disk and checks the answer, the
 * files, the backups and whether the stores were loaded. A test usually arranges files, calls
 * `open()` so that the start acts on them, and then sends a command through the fixture. The
 * context moves into a mutex for the command and back into `recovery` afterwards, so later steps
 * work on the same one. A restore takes several calls in order: schedule, open again, initialize,
 * confirm. Until the confirmation, the journal decides the answer; afterwards the receipt does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "recovery_scenario.hpp"

namespace tavolk {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Adds the command wrappers to the scenario. Both wrappers need `recovery` to hold a context and
// leave one there, so calls can follow each other without a new `open()`.
class Initialize : public RestoreScenario {
 protected:
  // The command-level functions with a store installer that records what it got.
  Result<std::optional<RestoredInterface>> initialize_command(
      const WebviewState& ui, const std::optional<std::string>& generation) {
    // The commands take a mutex that owns the context, so the context is moved in. The reset then
    // empties `recovery`, which would otherwise still hold a moved-from value.
    SettingsRecoveryMutex mutex(std::move(*recovery));
    recovery.reset();
    auto answer = initialize_settings(mutex, ui, generation, install());
    // Moves the context, with the profile lock it carries, back out before the mutex is destroyed.
    // Without this the next `*recovery` in a test would dereference an empty optional.
    EXPECT_TRUE(mutex.run([&](SettingsRecovery& r) -> Result<void> {
      recovery.emplace(std::move(r));
      return {};
    }));
    return answer;
  }
  // The same loan and return of the context as in `initialize_command`, around the confirmation.
  Result<void> confirm_command(std::string_view token, const WebviewState& ui) {
    SettingsRecoveryMutex mutex(std::move(*recovery));
    recovery.reset();
    auto answer = confirm_settings_restore(mutex, token, ui, install());
    EXPECT_TRUE(mutex.run([&](SettingsRecovery& r) -> Result<void> {
      recovery.emplace(std::move(r));
      return {};
    }));
    return answer;
  }
  // The installer runs when the command hands over the stores, so `loaded` being empty after a
  // call means the command stopped earlier or is waiting for a confirmation. A test that calls
  // twice resets `loaded` in between, or it would see the earlier stores.
  InstallStores install() {
    return [this](ProfileStores stores) -> Result<void> {
      loaded = std::move(stores);
      return {};
    };
  }

  // Counts by reason because the scenario's own backup `target` is listed as well, under another
  // reason.
  std::size_t backups_of(BackupReason reason) {
    auto status = recovery_status(*recovery);
    EXPECT_TRUE(status);
    return static_cast<std::size_t>(
        std::count_if(status->backups.begin(), status->backups.end(),
                      [&](const BackupSummary& s) { return s.reason == reason; }));
  }

  // Schedules the restore of T and restarts, leaving the journal native_applied.
  Journal restored() {
    // Scheduling just records the wish; the `open()` that follows applies it. The returned journal
    // carries the token that a confirmation must name.
    initialize();
    EXPECT_EQ(outcome(recovery_schedule(*recovery, target, kUiA)), "ok");
    open();
    return *journal();
  }

  std::optional<ProfileStores> loaded;
};

TEST_F(Initialize, FirstStartBacksUpWritesTheStampAndLoads) {
  // Removes the whole profile folder, which the scenario had filled, so `open()` has to create it
  // again and finds no version stamp.
  fs::remove_all(dir.path());
  open();
  auto answer = initialize_command(kUiB, std::nullopt);
  ASSERT_TRUE(answer) << core_error_display(answer.error());
  // The answer has two layers: the Result says whether the command worked, and an empty optional
  // inside it means a normal start with no restored interface to adopt.
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(recovery->initialized);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->connections.connections().empty());
  EXPECT_EQ(loaded->queries.library(), QueryLibrary{});
  EXPECT_EQ(get_file(dir / "webview-state.json"), interface_state_json(kUiB));
  EXPECT_EQ(get_file(dir / "settings-state.json"),
            "{\n  \"schema\": 1,\n  \"app_version\": \"1.0.1\",\n"
            "  \"minimum_reader\": \"1.0.0-dev.1\"\n}");
  // The backup is made although the profile was empty. Its size equals that of the interface state
  // alone, as there was no other settings file to copy.
  auto status = recovery_status(*recovery);
  ASSERT_EQ(status->backups.size(), 1u);
  EXPECT_EQ(status->backups[0].reason, BackupReason::PreUpgrade);
  EXPECT_EQ(status->backups[0].bytes, interface_state_json(kUiB).size());

  // The same version again: no second backup, the new interface state written.
  loaded.reset();
  // A generation is compared with a receipt. No restore was confirmed here, so there is no receipt
  // and the start stays normal.
  answer = initialize_command(kUiA, std::string("ignored without a receipt"));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(backups_of(BackupReason::PreUpgrade), 1u);
  EXPECT_EQ(get_file(dir / "webview-state.json"), interface_state_json(kUiA));
}

// A start with nothing changed leaves both files as they are (no rewrite and sync on the
// way to the interface's first answer); a file whose bytes differ is written again.
TEST_F(Initialize, UnchangedFilesAreNotRewritten) {
  open();
  ASSERT_TRUE(recovery_initialize(*recovery, kUiA, std::nullopt));
  // The inode shows a rewrite that leaves the content equal. An atomic write puts a new file in
  // place by renaming, and that file cannot share its number with the old one, which still exists
  // while the new one is written.
  auto inode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto state_inode = inode("webview-state.json");
  const auto version_inode = inode("settings-state.json");
  ASSERT_TRUE(recovery_initialize(*recovery, kUiA, std::nullopt));
  EXPECT_EQ(inode("webview-state.json"), state_inode);
  EXPECT_EQ(inode("settings-state.json"), version_inode);

  // The same version, written by hand in another layout, and another interface state.
  put_file(dir / "settings-state.json",
           R"({"schema":1,"app_version":"1.0.1","minimum_reader":"1.0.0-dev.1"})");
  // The comparison is of bytes, not of meaning: the stamp names the same version, yet its compact
  // layout is replaced by the program's own.
  ASSERT_TRUE(recovery_initialize(*recovery, kUiB, std::nullopt));
  EXPECT_EQ(get_file(dir / "webview-state.json"), interface_state_json(kUiB));
  EXPECT_EQ(get_file(dir / "settings-state.json"),
            "{\n  \"schema\": 1,\n  \"app_version\": \"1.0.1\",\n"
            "  \"minimum_reader\": \"1.0.0-dev.1\"\n}");
}

TEST_F(Initialize, ANewVersionIsBackedUpOnce) {
  open();
  // The stamp is older than the running 1.0.1 and has no `minimum_reader`, which is accepted. The
  // first call backs up and writes 1.0.1, so the second finds its own version and the count stays
  // at one.
  put_file(dir / "settings-state.json", R"({"schema":1,"app_version":"1.0.0"})");
  ASSERT_TRUE(recovery_initialize(*recovery, kUiA, std::nullopt));
  EXPECT_EQ(backups_of(BackupReason::PreUpgrade), 1u);
  auto stamp = parse_profile_version(*get_file(dir / "settings-state.json"));
  EXPECT_EQ(stamp->app_version, "1.0.1");
  ASSERT_TRUE(recovery_initialize(*recovery, kUiA, std::nullopt));
  EXPECT_EQ(backups_of(BackupReason::PreUpgrade), 1u);
}

TEST_F(Initialize, RefusalsComeBeforeAnyWrite) {
  open();
  Snapshot before = profile();
  // Each case changes one thing, in the files, the interface state or the context, and names the
  // error that this alone must cause.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    WebviewState ui;
    std::string error;
  } cases[] = {
      {"newer minimum reader",
       [&] {
         // The saved version 1.0.0 is older than the running 1.0.1, so the refusal can come from
         // the minimum reader 9.0.0 alone. The next case likewise keeps the version at 1.0.1 and
         // raises the schema.
         put_file(dir / "settings-state.json",
                  R"({"schema":1,"app_version":"1.0.0","minimum_reader":"9.0.0"})");
       },
       kUiA, invalid(kNewerSettingsMessage)},
      {"newer schema",
       [&] { put_file(dir / "settings-state.json", R"({"schema":2,"app_version":"1.0.1"})"); },
       kUiA, invalid(kNewerSettingsMessage)},
      {"saved by a newer program",
       [&] { put_file(dir / "settings-state.json", R"({"schema":1,"app_version":"2.0.0"})"); },
       kUiA, invalid(kNewerSettingsMessage)},
      {"unreadable connection list", [&] { put_file(dir / "connections.json", ""); }, kUiA,
       "corrupt connection list: EOF while parsing a value at line 1 column 0"},
      {"interface state with a foreign key", [] {}, WebviewState{{{"other", "1"}}},
       invalid(kUnsupportedInterfaceKeyMessage)},
      {"kept start-up error", [&] { recovery->startup_error = CoreError::invalid_input("boom"); },
       kUiA, invalid(std::string(kRecoveryUnfinishedPrefix) + "boom")},
  };
  for (const Case& c : cases) {
    // One context serves all cases, so both the files and the kept error are put back first.
    // `arrange` has to come after the reset, since the last case sets that very error.
    put_snapshot(dir.path(), before);
    recovery->startup_error.reset();
    c.arrange();
    // Taken after `arrange`, which itself changes files; comparing with `before` would blame the
    // command for them.
    Snapshot arranged = profile();
    EXPECT_EQ(outcome(initialize_command(c.ui, std::nullopt)), c.error) << c.what;
    EXPECT_EQ(profile(), arranged) << c.what;
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_FALSE(recovery->initialized) << c.what;
    EXPECT_EQ(backups_of(BackupReason::PreUpgrade), 0u) << c.what;
  }
}

TEST_F(Initialize, KeptStartUpErrorUntilCancel) {
  // Schema 2 is unsupported, so the start keeps an error instead of applying the restore, and
  // `open()` still gives a context.
  put_file(dir / "settings-restore-pending.json",
           pending_restore_json(Pending{2, target, kUiA, std::nullopt}));
  open();
  EXPECT_EQ(
      outcome(initialize_command(kUiA, std::nullopt)),
      invalid(std::string(kRecoveryUnfinishedPrefix) + std::string(kUnsupportedPendingMessage)));
  // Cancelling clears the kept error in the running context too: the next call succeeds without
  // another `open()`.
  ASSERT_EQ(outcome(recovery_cancel(*recovery)), "ok");
  EXPECT_EQ(outcome(initialize_command(kUiA, std::nullopt)), "ok");
  EXPECT_TRUE(loaded);
}

// The answer is InvalidInput: its "invalid input: " comes once, before the sentence, and a
// cause of another kind keeps the words that name its file.
TEST_F(Initialize, AKeptStartUpErrorIsSaidWithOnePrefix) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"journal that is a directory", [&] { fs::create_directory(dir / "settings-restore.json"); },
       "invalid input: Settings recovery could not finish: settings-restore.json is a directory; "
       "settings files must be regular files"},
      {"unreadable pending restore", [&] { put_file(dir / "settings-restore-pending.json", "["); },
       "invalid input: Settings recovery could not finish: corrupt settings-restore-pending.json: "
       "EOF while parsing a list at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // The start-up error arises while the profile is opened, so each case closes the context,
    // arranges its files and opens again.
    close();
    put_snapshot(dir.path(), state_a());
    // The first case leaves a directory under the journal's name. It must go, so that the second
    // case fails on its pending file alone.
    fs::remove_all(dir / "settings-restore.json");
    fs::remove(dir / "settings-restore-pending.json");
    c.arrange();
    open();
    EXPECT_EQ(outcome(initialize_command(kUiA, std::nullopt)), c.error) << c.what;
  }
}

TEST_F(Initialize, RestoredStateAwaitsConfirmation) {
  open();
  Journal j = restored();
  // Asking twice shows that initializing does not use up the restore. Even the right token as
  // generation does not count as a confirmation: the stores stay unloaded and the pending check
  // keeps refusing.
  for (int call = 0; call < 2; ++call) {
    auto answer = initialize_command(kUiA, j.token);
    ASSERT_TRUE(answer) << core_error_display(answer.error());
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, (RestoredInterface{j.token, kUiB, false, true}));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), invalid(kRecoveryPendingMessage));
  }
  // A wrong token is refused without harm to the restore, which the right token still confirms
  // below.
  EXPECT_EQ(outcome(confirm_command(new_uuid(), kUiB)), invalid(kConfirmationMismatchMessage));

  // Differs from the restored `kUiB`, because the interface may change the state while adopting
  // it. The confirmation writes what it is given, not what was handed out.
  WebviewState adopted{{{"tavolk.settings", "B adopted"}}};
  ASSERT_EQ(outcome(confirm_command(j.token, adopted)), "ok");
  EXPECT_TRUE(recovery->initialized);
  ASSERT_TRUE(loaded);
  // The id `b1` comes from state B, so the stores were read from the restored files.
  EXPECT_EQ(loaded->connections.connections().at(0).id, "b1");
  EXPECT_FALSE(exists("settings-restore.json"));
  EXPECT_FALSE(exists("settings-restore-pending.json"));
  EXPECT_EQ(get_file(dir / "webview-state.json"), interface_state_json(adopted));
  // With the journal deleted, the receipt is what remembers the token; the calls below depend on
  // it.
  EXPECT_EQ(get_file(dir / "webview-restore-receipt.json"),
            interface_receipt_json(UiReceipt{1, j.token}));
  EXPECT_EQ(parse_profile_version(*get_file(dir / "settings-state.json"))->app_version, "1.0.1");
  EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), "ok");

  // Confirming again goes through the receipt.
  loaded.reset();
  EXPECT_EQ(outcome(confirm_command(j.token, adopted)), "ok");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(outcome(confirm_command(new_uuid(), adopted)), invalid(kReceiptMismatchMessage));

  // At later starts the adopted token means a normal start; another one hands the state over
  // again, without a rollback.
  open();
  loaded.reset();
  auto normal = initialize_command(adopted, j.token);
  ASSERT_TRUE(normal && !*normal);
  EXPECT_TRUE(loaded);
  // With no generation, or one that differs from the receipt, the interface has not shown that it
  // adopted the restore. It gets the stored state again, and the last flag is now false because
  // nothing awaits confirmation.
  for (std::optional<std::string> generation : {std::optional<std::string>(), {"other"}}) {
    auto again = initialize_command(adopted, generation);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, (RestoredInterface{j.token, adopted, false, false}));
  }
  // Handing the state over again needs the file. If it is missing, the command fails instead of
  // falling back to the state the caller passed in.
  fs::remove(dir / "webview-state.json");
  EXPECT_EQ(outcome(initialize_command(adopted, std::nullopt)),
            invalid("Durable interface restore state is missing"));
  put_file(dir / "webview-restore-receipt.json", interface_receipt_json(UiReceipt{1, "x"}));
  EXPECT_EQ(outcome(initialize_command(adopted, std::nullopt)), invalid(kInvalidReceiptMessage));
  // With neither a journal nor a receipt left, even the token that was once right has nothing to
  // be checked against.
  fs::remove(dir / "webview-restore-receipt.json");
  EXPECT_EQ(outcome(confirm_command(j.token, adopted)), invalid(kNothingToConfirmMessage));
}

TEST_F(Initialize, JournalPhasesAndRollback) {
  open();
  Journal j = restored();
  fs::remove(dir / "webview-state.json");
  EXPECT_EQ(outcome(initialize_command(kUiA, std::nullopt)),
            invalid("Restored interface state is missing"));

  // The rollback is just recorded here; the next start puts the files back. Until then
  // initializing is refused, and so is confirming, although the token is the right one.
  ASSERT_EQ(outcome(recovery_rollback(*recovery)), "ok");
  EXPECT_EQ(outcome(initialize_command(kUiA, std::nullopt)), invalid(kRecoveryIncompleteMessage));
  EXPECT_EQ(outcome(confirm_command(j.token, kUiA)), invalid(kConfirmationMismatchMessage));
  open();
  auto answer = initialize_command(kUiB, std::nullopt);
  ASSERT_TRUE(answer && *answer);
  // The token outlives the rollback. The interface gets `kUiA`, the state from before the restore,
  // although the call passed `kUiB`, and the first flag now marks the rollback.
  EXPECT_EQ(**answer, (RestoredInterface{j.token, kUiA, true, true}));
  EXPECT_EQ(outcome(confirm_command(j.token, kUiA)), "ok");
  EXPECT_EQ(profile(), state_a());
}

// A console answer whose server text held a raw 0xFF byte, kept in the history: the file
// written reads back at the next start, the byte costing one character of that entry.
TEST_F(Initialize, AHistoryEntryWithARawByteSurvivesARestart) {
  open();
  auto answer = initialize_command(kUiA, std::nullopt);
  ASSERT_TRUE(answer && !*answer);
  QueryHistory entry;
  entry.connection_id = "a1";
  entry.engine = EngineKind::Redis;
  // The byte 0xFF never occurs in valid UTF-8, so it cannot go into the JSON file as it is.
  entry.input = "COMMAND \"\xff\"";
  entry.error = "ERR unknown subcommand '\xff'";
  ASSERT_EQ(outcome(loaded->queries.record_history(entry)), "ok");

  loaded.reset();
  open();
  EXPECT_EQ(startup_error(), "none");
  answer = initialize_command(kUiA, std::nullopt);
  ASSERT_TRUE(answer) << outcome(answer);
  ASSERT_TRUE(loaded);
  const auto& history = loaded->queries.library().history;
  ASSERT_EQ(history.size(), 1u);
  // The three bytes EF BF BD are U+FFFD, the replacement character: one bad byte became one
  // character, and the text around it is unchanged.
  EXPECT_EQ(history[0].input, "COMMAND \"\xef\xbf\xbd\"");
  EXPECT_EQ(history[0].error, "ERR unknown subcommand '\xef\xbf\xbd'");
}

// Each profile file's fault names that file; the connection list keeps its own words.
TEST_F(Initialize, AFaultNamesItsFile) {
  open();
  put_file(dir / "webview-state.json", "[");
  EXPECT_EQ(outcome(read_interface_state(recovery->profile)),
            "corrupt webview-state.json: EOF while parsing a list at line 1 column 1");
  put_file(dir / "settings-state.json", "{");
  EXPECT_EQ(outcome(read_profile_version(recovery->profile)),
            "corrupt settings-state.json: EOF while parsing an object at line 1 column 1");
}

TEST_F(Initialize, AFailedStoreLoadLeavesTheBodyDone) {
  open();
  // The JSON object ends at column 25 and a space follows, so the parser reports the `t` at column
  // 27.
  put_file(dir / "queries.json", "{\"history\":[],\"saved\":[]} trailing");
  // The body's own check of the live files refuses first.
  EXPECT_EQ(outcome(initialize_command(kUiA, std::nullopt)),
            "corrupt queries.json: trailing characters at line 1 column 27");
  put_file(dir / "queries.json", R"({"history":[],"saved":[]})");
  // Builds the mutex by hand because `initialize_command` passes an installer that succeeds. The
  // context stays in the mutex, so the flag is read through `run`.
  SettingsRecoveryMutex mutex(std::move(*recovery));
  recovery.reset();
  auto answer = initialize_settings(mutex, kUiA, std::nullopt, [](ProfileStores) -> Result<void> {
    return fail(CoreError::invalid_input("tray gone"));
  });
  EXPECT_EQ(outcome(answer), "invalid input: tray gone");
  // The flag is set before the installer runs, and a failing installer does not take it back.
  EXPECT_TRUE(*mutex.run([](SettingsRecovery& r) -> Result<bool> { return r.initialized; }));
}

}  // namespace
}  // namespace tavolk
