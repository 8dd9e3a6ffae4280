// The settings commands as the dispatcher runs them, and how the profile-ready guard follows
// them: closed until initialize_settings, open after, closed again while a restore is
// scheduled, open once it is cancelled; sessions keep answering all along.
#include "fixture.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::app::testing {
namespace {

using tavolk::testing::FakeOperation;
using tavolk::testing::Gate;

constexpr const char* kPending =
    "invalid input: Settings recovery is pending; finish initialization or restart Tavolk.";

class SettingsCommandsTest : public CommandsTest {};

TEST_F(SettingsCommandsTest, GuardFollowsInitializationAndScheduledRestores) {
  EXPECT_EQ(call("list_connections").message(),
            "invalid input: The local profile is unavailable until settings recovery finishes");
  initialize();
  EXPECT_EQ(call("list_connections").text(), "[]");
  EXPECT_TRUE(std::filesystem::exists(profile_ / "settings-state.json"));
  // Again with the same version: answered null, no second backup.
  initialize();

  Reply backup = call("create_settings_backup", R"({"ui":{"values":{}},"beforeUpdate":false})");
  ASSERT_TRUE(backup.ok) << backup.text();
  EXPECT_EQ(compact(*backup.value.find("reason")), R"("manual")");
  const std::string backup_id(backup.value.find("id")->as_string());
  Reply status = call("settings_backup_status");
  EXPECT_EQ(status.value.find("backups")->as_array().size(), 2u) << status.text();
  EXPECT_EQ(compact(*status.value.find("pending")), "false");
  Reply path = call("settings_backup_path", R"({"id":")" + backup_id + R"("})");
  EXPECT_EQ(path.value.as_string(), (profile_ / "settings-backups" / backup_id).string());
  EXPECT_EQ(call("settings_backup_path", R"({"id":"NOT-AN-ID"})").message(),
            "invalid input: Invalid settings backup identifier");
  EXPECT_EQ(call("recover_startup_settings", R"({"id":")" + backup_id + R"(","ui":{"values":{}}})")
                .message(),
            "invalid input: Use Settings to restore a running profile");

  // A console run waits inside the engine while a restore gets scheduled: the run is
  // answered, its history entry is not saved, and only standard error says so.
  Gate gate;
  tavolk::testing::FakeSessionScript script =
      tavolk::testing::default_session_script(EngineKind::Mongodb);
  script.console = [](const std::string&) -> Result<json::Value> {
    return parse(R"({"documents":[],"truncated":false,"duration_ms":0,"read_only":true})");
  };
  script.before = [&gate](FakeOperation operation) {
    if (operation == FakeOperation::RunConsole) gate.wait();
  };
  mongodb_->set_script(script);
  const std::string id = save("mongodb");
  ASSERT_TRUE(call("connect", R"({"id":")" + id + R"("})").ok);
  Reply ran;
  std::string stderr_text;
  std::thread running([&] {
    ::testing::internal::CaptureStderr();
    ran = call("run_console", R"({"id":")" + id + R"(","input":"x"})");
    stderr_text = ::testing::internal::GetCapturedStderr();
  });
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  Reply scheduled =
      call("schedule_settings_restore", R"({"id":")" + backup_id + R"(","ui":{"values":{}}})");
  ASSERT_TRUE(scheduled.ok) << scheduled.text();
  gate.open();
  running.join();
  EXPECT_TRUE(ran.ok) << ran.text();
  EXPECT_EQ(stderr_text, std::string("Query history was not saved while settings recovery is "
                                     "pending: ") +
                             kPending + "\n");

  // While the restore is pending, guarded commands are refused; sessions still answer.
  EXPECT_EQ(call("query_library").message(), kPending);
  EXPECT_EQ(
      call("save_query", R"({"query":{"name":"n","input":"i","engine":"mongodb"}})").message(),
      kPending);
  Reply telemetry = call("set_telemetry_enabled", R"({"enabled":true})");
  EXPECT_TRUE(telemetry.value.is_string());
  EXPECT_EQ(telemetry.message(), kPending);
  EXPECT_TRUE(call("load_series", R"({"id":")" + id + R"("})").ok);
  EXPECT_TRUE(call("telemetry_status").ok);
  EXPECT_EQ(compact(*call("settings_backup_status").value.find("can_cancel")), "true");

  ASSERT_TRUE(call("cancel_settings_restore").ok);
  Reply library = call("query_library");
  ASSERT_TRUE(library.ok) << library.text();
  EXPECT_EQ(library.text(), R"({"history":[],"saved":[]})");
  EXPECT_EQ(call("rollback_settings_restore").message(),
            "invalid input: No active settings restore");
  EXPECT_EQ(call("confirm_settings_restore", R"({"token":"t","ui":{"values":{}}})").message(),
            "invalid input: No restore awaits confirmation");
}

TEST_F(SettingsCommandsTest, ABadInterfaceStateLoadsNothing) {
  Reply refused = call("initialize_settings", R"({"ui":{"values":{"other.key":"v"}}})");
  EXPECT_EQ(refused.message(), "invalid input: Unsupported interface storage key");
  EXPECT_FALSE(state_->profile_ready.load());
  EXPECT_EQ(call("initialize_settings", R"({"ui":{"values":{}},"extra":1})").text(), "null");
  EXPECT_TRUE(state_->profile_ready.load());
}

}  // namespace
}  // namespace tavolk::app::testing
