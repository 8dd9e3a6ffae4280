// A profile with two known states for the restore tests: the state A the profile is in, and
// a backup T of another state B. Opening goes through open_profile_recovery, so start-up
// recovery runs exactly as at a program start.
#pragma once

#include <gtest/gtest.h>

#include "recovery_test_support.hpp"
#include "tavolk/core/recovery_backups.hpp"
#include "tavolk/core/recovery_checks.hpp"
#include "tavolk/core/recovery_initialize.hpp"
#include "tavolk/core/recovery_profile.hpp"
#include "tavolk/core/recovery_restore.hpp"

namespace tavolk::testing_support {

inline const WebviewState kUiA{{{"tavolk.settings", "A"}, {"tavolk.console.draft.1", "select 1"}}};
inline const WebviewState kUiB{{{"tavolk.settings", "B"}}};

inline Snapshot state_a() {
  return {
      {"connections.json",
       R"([{"id":"a1","name":"A","engine":"postgres","environment":"local","host":"a",)"
       R"("port":5432,"read_only":false}])"},
      {"queries.json", R"({"history":[],"saved":[]})"},
      {"known_hosts", "a.example ssh-ed25519 AAAA\n"},
      // As initialization writes it, so that initializing leaves state A unchanged.
      {"settings-state.json", profile_version_json(ProfileVersion{1, "1.0.1", "1.0.0-dev.1"})},
      {"webview-state.json", interface_state_json(kUiA)},
  };
}

// B has no known_hosts, so a restore of it deletes the profile's.
inline Snapshot state_b() {
  return {
      {"connections.json",
       R"([{"id":"b1","name":"B","engine":"sqlite","environment":"staging","host":"",)"
       R"("port":0,"read_only":true,"path":"/tmp/b.db"}])"},
      {"queries.json",
       R"({"history":[],"saved":[{"id":"q","name":"n","input":"select 2","engine":"sqlite"}]})"},
      {"known_hosts", std::nullopt},
      {"settings-state.json", R"({"schema":1,"app_version":"1.0.0","minimum_reader":null})"},
      {"webview-state.json", interface_state_json(kUiB)},
  };
}

class RestoreScenario : public ::testing::Test {
 protected:
  static constexpr const char* kVersion = "1.0.1";

  void SetUp() override {
    // T: a backup of state B, made with B's interface state.
    put_snapshot(dir.path(), state_b());
    ASSERT_TRUE(open());
    target = make_backup(kUiB);
    put_snapshot(dir.path(), state_a());
    close();
  }

  // Opens the profile as a start of the program does; drops any context held before, so its
  // lock is released first.
  SettingsRecovery* open(OpenProfileOptions options = {}) {
    close();
    auto opened = open_profile_recovery(dir.path(), kVersion, std::move(options));
    EXPECT_TRUE(opened) << core_error_display(opened.error());
    if (!opened) return nullptr;
    recovery.emplace(std::move(*opened));
    return &*recovery;
  }
  void close() { recovery.reset(); }

  std::string make_backup(const WebviewState& ui) {
    auto made = create_backup(*recovery, BackupReason::Manual, ui);
    EXPECT_TRUE(made) << core_error_display(made.error());
    return made ? made->id : std::string();
  }

  // The profile as initialization leaves it, so that the restore commands are allowed.
  void initialize() {
    auto answer = recovery_initialize(*recovery, kUiA, std::nullopt);
    ASSERT_TRUE(answer) << core_error_display(answer.error());
    ASSERT_FALSE(*answer);
  }

  Snapshot profile() const { return snapshot(dir.path()); }
  Snapshot backup_files(const std::string& id) const {
    return snapshot(dir.path() / "settings-backups" / id);
  }
  std::optional<Journal> journal() const {
    auto text = get_file(dir / "settings-restore.json");
    if (!text) return std::nullopt;
    auto parsed = parse_journal(*text);
    EXPECT_TRUE(parsed);
    return parsed ? std::optional<Journal>(*parsed) : std::nullopt;
  }
  bool exists(const char* name) const { return std::filesystem::exists(dir / name); }
  std::string startup_error() const {
    return recovery->startup_error ? core_error_display(*recovery->startup_error) : "none";
  }

  ScratchDir dir;
  std::optional<SettingsRecovery> recovery;
  std::string target;
};

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : core_error_display(r.error());
}

inline std::string invalid(std::string_view message) {
  return "invalid input: " + std::string(message);
}

}  // namespace tavolk::testing_support
