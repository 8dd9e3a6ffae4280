// The settings-recovery enumerations, the saved interface state and the answers of the
// settings commands, with their JSON forms. The recovery files themselves are read with the
// strict reader: unknown members are refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk {

enum class BackupReason : std::uint8_t { PreUpgrade, BeforeUpdate, Manual, BeforeRestore };
enum class RestoreDirection : std::uint8_t { Restore, Rollback };
enum class RecoveryPhase : std::uint8_t { Applying, NativeApplied };

std::string_view backup_reason_name(BackupReason reason);
std::string_view restore_direction_name(RestoreDirection direction);
std::string_view recovery_phase_name(RecoveryPhase phase);
json::Read<BackupReason> read_backup_reason(json::Source& in);
json::Read<RestoreDirection> read_restore_direction(json::Source& in);
json::Read<RecoveryPhase> read_recovery_phase(json::Source& in);

// The interface's saved local-storage entries; keys kept in ascending byte order.
struct WebviewState {
  std::map<std::string, std::string> values;
  bool operator==(const WebviewState&) const = default;
};

void write_webview_state(json::Writer& out, const WebviewState& state);
// Strict: the one member "values", an object of texts; a repeated key keeps its last value.
json::Read<WebviewState> read_webview_state(json::Source& in);

struct BackupSummary {
  std::string id;
  std::uint64_t created_at = 0;
  std::optional<std::string> source_version;
  BackupReason reason = BackupReason::Manual;
  std::uint64_t bytes = 0;
  bool compatible_0_5 = false;
  bool operator==(const BackupSummary&) const = default;
};

struct BackupStatus {
  std::vector<BackupSummary> backups;
  std::uint64_t unavailable = 0;
  bool pending = false;
  bool can_cancel = false;
  bool operator==(const BackupStatus&) const = default;
};

struct RestoredInterface {
  std::string token;
  WebviewState values;
  bool rolled_back = false;
  bool can_rollback = false;
  bool operator==(const RestoredInterface&) const = default;
};

void write_backup_summary(json::Writer& out, const BackupSummary& summary);
void write_backup_status(json::Writer& out, const BackupStatus& status);
void write_restored_interface(json::Writer& out, const RestoredInterface& restored);

}  // namespace tavolk
