#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "recovery_test_support.hpp"
#include "tavolk/core/recovery_checks.hpp"

namespace tavolk {
namespace {

using testing_support::put_file;
using testing_support::TempDir;

std::string outcome(const Result<void>& r) {
  return r ? "ok" : core_error_display(r.error());
}

std::string invalid(std::string_view message) {
  return "invalid input: " + std::string(message);
}

TEST(InterfaceStateCheck, Limits) {
  WebviewState state;
  for (int i = 0; i < 2048; ++i) state.values["tavolk.console.draft." + std::to_string(i)] = "x";
  EXPECT_EQ(outcome(validate_interface_state(state)), "ok");
  state.values["not-accepted"] = "x";  // the count is checked before any key
  EXPECT_EQ(outcome(validate_interface_state(state)), invalid(kTooManyInterfaceEntriesMessage));

  struct Case {
    std::string key;
    bool accepted;
  } keys[] = {
      {"tavolk.settings", true},
      {"tavolk.flavors", true},
      {"tavolk.group-by", true},
      {"tavolk.console.draft.", true},
      {"tavolk.console.history.abc", true},
      {"tavolk.console.draft." + std::string(512 - 21, 'k'), true},
      {"tavolk.console.draft." + std::string(513 - 21, 'k'), false},
      {"Tavolk.settings", false},
      {"tavolk.settingsX", false},
      {"tavolk.console.draft", false},
      {"tavolk.recovery.generation", false},
      {"", false},
  };
  for (const Case& c : keys) {
    WebviewState one{{{c.key, "v"}}};
    EXPECT_EQ(outcome(validate_interface_state(one)),
              c.accepted ? "ok" : invalid(kUnsupportedInterfaceKeyMessage))
        << c.key;
  }
}

TEST(InterfaceStateCheck, TotalSizeIsCountedInBytesAfterTheKeyCheck) {
  const std::string key = "tavolk.settings";
  WebviewState state{{{key, std::string(kInterfaceStateByteLimit - key.size(), 'v')}}};
  EXPECT_EQ(outcome(validate_interface_state(state)), "ok");
  state.values[key].push_back('v');
  EXPECT_EQ(outcome(validate_interface_state(state)), invalid(kInterfaceStateTooLargeMessage));
  state.values["zzz"] = "";  // a bad key is reported before the oversized total
  EXPECT_EQ(outcome(validate_interface_state(state)), invalid(kUnsupportedInterfaceKeyMessage));
}

TEST(ProfileVersionCheck, Gate) {
  struct Case {
    std::uint32_t schema;
    const char* app;
    std::optional<std::string> minimum;
    std::string result;
  } cases[] = {
      {1, "1.0.1", "1.0.0-dev.1", "ok"},
      {1, "1.0.0", std::nullopt, "ok"},
      {1, "1.0.1", std::nullopt, "ok"},
      {1, "0.9.0", "0.1.0", "ok"},
      {1, "2.0.0", std::nullopt, invalid(kNewerSettingsMessage)},
      {1, "1.0.1", "9.0.0", invalid(kNewerSettingsMessage)},
      {1, "1.0.1", "1.0.1+build", invalid(kNewerSettingsMessage)},  // above app and running
      {2, "1.0.1", std::nullopt, invalid(kNewerSettingsMessage)},
      {1, "1.0.0", "1.0.0+b", invalid(kNewerSettingsMessage)},
      {1, "1.0", std::nullopt, invalid(kInvalidSavedVersionMessage)},
      {2, "x", "y", invalid(kInvalidSavedVersionMessage)},
      {2, "1.0.0", "1.0", invalid(kInvalidMinimumReaderMessage)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_profile_version("1.0.1", ProfileVersion{c.schema, c.app, c.minimum})),
              c.result)
        << c.schema << " " << c.app << " " << c.minimum.value_or("null");
}

TEST(JournalCheck, TokenFormsAndBackupIdentifiers) {
  const std::string id = "0b7e1c3a-5f4d-4e2b-9a8c-1d2e3f405162";
  const std::string upper = "0B7E1C3A-5F4D-4E2B-9A8C-1D2E3F405162";
  struct Case {
    Journal journal;
    std::string result;
  } cases[] = {
      {{1, id, id, id}, "ok"},
      {{1, upper, id, id}, "ok"},
      {{1, "{" + id + "}", id, id}, "ok"},
      {{1, "urn:uuid:" + id, id, id}, "ok"},
      {{1, "0b7e1c3a5f4d4e2b9a8c1d2e3f405162", id, id}, "ok"},
      {{2, id, id, id}, invalid(kUnsupportedJournalMessage)},
      {{1, "not-a-uuid", id, id}, invalid(kUnsupportedJournalMessage)},
      {{1, "{" + id, id, id}, invalid(kUnsupportedJournalMessage)},
      {{1, "URN:UUID:" + id, id, id}, invalid(kUnsupportedJournalMessage)},
      {{1, id, upper, id}, invalid(kInvalidBackupIdMessage)},
      {{1, id, id, "{" + id + "}"}, invalid(kInvalidBackupIdMessage)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_journal(c.journal)), c.result)
        << c.journal.token << " " << c.journal.target << " " << c.journal.safety;

  EXPECT_EQ(outcome(parse_backup_id("00000000-0000-0000-0000-000000000000")), "ok");
  for (std::string bad :
       {upper, "{" + id + "}", "urn:uuid:" + id, std::string("0b7e1c3a5f4d4e2b9a8c1d2e3f405162"),
        std::string(".."), std::string("../") + id.substr(3), std::string()})
    EXPECT_EQ(outcome(parse_backup_id(bad)), invalid(kInvalidBackupIdMessage)) << bad;
}

TEST(ProfileFileCheck, RecognisesFilesByName) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;
  } cases[] = {
      {"known_hosts", "\xff not json at all", "ok"},
      {"anything-else.json", "{", "ok"},
      {"connections.json", "[]", "ok"},
      {"connections.json", "{}",
       "corrupt connection list: invalid type: map, expected a sequence at line 1 column 0"},
      {"queries.json", R"({"history":[],"saved":[],"later":{"x":[1]}})", "ok"},
      {"queries.json", R"({"history":[]})",
       "corrupt queries.json: missing field `saved` at line 1 column 14"},
      {"webview-state.json", R"({"values":{"tavolk.settings":"{}"}})", "ok"},
      {"webview-state.json", R"({"values":{"x":"1"}})", invalid(kUnsupportedInterfaceKeyMessage)},
      {"webview-state.json", R"({"values":{},"x":1})",
       "corrupt webview-state.json: unknown field `x`, expected `values` at line 1 column 16"},
      {"settings-state.json", R"({"schema":1,"app_version":"1.0.0","minimum_reader":null})", "ok"},
      {"settings-state.json", R"({"schema":1,"app_version":"1.0.0","minimum_reader":"9.0.0"})",
       invalid(kNewerSettingsMessage)},
      {"Settings-State.json", "garbage", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_profile_file("1.0.1", c.name, c.bytes)), c.result) << c.name;
}

TEST(PendingGuard, RefusesUntilInitializedAndWhileRecoveryFilesExist) {
  TempDir dir;
  auto recovery = SettingsRecovery::make(dir.path(), "1.0.1");
  ASSERT_TRUE(recovery);
  const std::string refused = invalid(kRecoveryPendingMessage);
  EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), refused);
  recovery->initialized = true;
  EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), "ok");
  // A dangling link counts as absent: existence follows links.
  std::filesystem::create_symlink(dir / "nowhere", dir / "settings-restore-pending.json");
  EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), "ok");
  std::filesystem::remove(dir / "settings-restore-pending.json");
  for (const char* name : {"settings-restore-pending.json", "settings-restore.json"}) {
    put_file(dir / name, "anything");
    EXPECT_EQ(outcome(refuse_if_recovery_pending(*recovery)), refused) << name;
    std::filesystem::remove(dir / name);
  }
}

TEST(SettingsRecoveryMutex, APanickingBodyPoisonsItForGood) {
  TempDir dir;
  auto recovery = SettingsRecovery::make(dir.path(), "1.0.1");
  ASSERT_TRUE(recovery);
  SettingsRecoveryMutex mutex(std::move(*recovery));
  auto version = [](SettingsRecovery& r) -> Result<std::string> { return r.running_version; };
  EXPECT_EQ(*mutex.run(version), "1.0.1");
  Result<int> thrown =
      mutex.run([](SettingsRecovery&) -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(core_error_display(thrown.error()), invalid(kRecoveryTaskFailedMessage));
  EXPECT_TRUE(mutex.poisoned());
  bool ran = false;
  Result<void> later = mutex.run([&](SettingsRecovery&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(core_error_display(later.error()), invalid(kRecoveryLockFailedMessage));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavolk
