// The answers of the session commands and their compact JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk {

struct SessionInfo {
  std::string connection_id;
  ServerInfo server;
  std::vector<ViewDescriptor> views;
  bool read_only = false;
};

// The metric history of a session as load_series answers it.
struct Series {
  double interval_seconds = 5.0;
  std::vector<double> times;  // Unix seconds, oldest first
  // Metric key to one entry per time (nullopt where the metric had no value), keys in
  // ascending byte order.
  std::vector<std::pair<std::string, std::vector<std::optional<double>>>> values;
};

void serialize_server_info(json::Writer& out, const ServerInfo& server);
void serialize_view_descriptor(json::Writer& out, const ViewDescriptor& view);
void serialize_session_info(json::Writer& out, const SessionInfo& info);
void serialize_series(json::Writer& out, const Series& series);
// The reply text of load_view and run_console: the engine's value, compact, unchanged (object
// keys in insertion order, numbers in their own kind).
std::string serialize_command_value(const json::Value& value);

// Text cells of a result, a missing value as nullopt.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;
// The table form of console statements and table reports: {columns, rows (null for a
// missing cell), row_count, truncated}. The texts are moved into the object, not copied. Rows
// whose text would not fit what the request's budget has left are left out, and `truncated`
// then says so.
json::Object result_table_object(std::vector<std::string> columns, TextRows rows,
                                 std::uint64_t row_count, bool truncated);

}  // namespace tavolk
