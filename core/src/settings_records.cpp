#include "tavolk/core/settings_records.hpp"

namespace tavolk {

namespace {

constexpr std::string_view kReasonNames[] = {"pre_upgrade", "before_update", "manual",
                                             "before_restore"};
constexpr std::string_view kDirectionNames[] = {"restore", "rollback"};
constexpr std::string_view kPhaseNames[] = {"applying", "native_applied"};

constexpr json::FieldSpec kWebviewFields[] = {{"values", json::Presence::Required}};
constexpr json::RecordSpec kWebviewSpec{"struct WebviewState", kWebviewFields, true};

}  // namespace

std::string_view backup_reason_name(BackupReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}
std::string_view restore_direction_name(RestoreDirection direction) {
  return kDirectionNames[static_cast<std::size_t>(direction)];
}
std::string_view recovery_phase_name(RecoveryPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

json::Read<BackupReason> read_backup_reason(json::Source& in) {
  return json::read_enum<BackupReason>(in, kReasonNames);
}
json::Read<RestoreDirection> read_restore_direction(json::Source& in) {
  return json::read_enum<RestoreDirection>(in, kDirectionNames);
}
json::Read<RecoveryPhase> read_recovery_phase(json::Source& in) {
  return json::read_enum<RecoveryPhase>(in, kPhaseNames);
}

void write_webview_state(json::Writer& out, const WebviewState& state) {
  out.begin_object();
  out.key("values");
  out.begin_object();
  for (const auto& [key, value] : state.values) out.member(key, value);
  out.end_object();
  out.end_object();
}

json::Read<WebviewState> read_webview_state(json::Source& in) {
  WebviewState state;
  TAVOLK_CHECK(in.record(kWebviewSpec, [&](std::size_t, json::Source& field) {
    return field.string_map("a map", [&](std::string key, std::string value) {
      state.values.insert_or_assign(std::move(key), std::move(value));
    });
  }));
  return state;
}

void write_backup_summary(json::Writer& out, const BackupSummary& s) {
  out.begin_object();
  out.member("id", s.id);
  out.key("created_at");
  out.unsigned_integer(s.created_at);
  out.key("source_version");
  if (s.source_version) {
    out.string(*s.source_version);
  } else {
    out.null();
  }
  out.member("reason", backup_reason_name(s.reason));
  out.key("bytes");
  out.unsigned_integer(s.bytes);
  out.key("compatible_0_5");
  out.boolean(s.compatible_0_5);
  out.end_object();
}

void write_backup_status(json::Writer& out, const BackupStatus& status) {
  out.begin_object();
  out.key("backups");
  out.begin_array();
  for (const BackupSummary& s : status.backups) write_backup_summary(out, s);
  out.end_array();
  out.key("unavailable");
  out.unsigned_integer(status.unavailable);
  out.key("pending");
  out.boolean(status.pending);
  out.key("can_cancel");
  out.boolean(status.can_cancel);
  out.end_object();
}

void write_restored_interface(json::Writer& out, const RestoredInterface& r) {
  out.begin_object();
  out.member("token", r.token);
  out.key("values");
  write_webview_state(out, r.values);
  out.key("rolled_back");
  out.boolean(r.rolled_back);
  out.key("can_rollback");
  out.boolean(r.can_rollback);
  out.end_object();
}

}  // namespace tavolk
