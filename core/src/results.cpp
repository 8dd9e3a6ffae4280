/*
 * Turns results into JSON in two ways. The serialize functions that take a json::Writer append to
 * the caller's output, nesting one another for servers and views, while result_table_object builds
 * a value tree out of query rows and cuts it to the current request's budget.
 */
#include "tavolk/core/results.hpp"

#include "tavolk/core/request_budget.hpp"

namespace tavolk {

void serialize_server_info(json::Writer& out, const ServerInfo& server) {
  out.begin_object();
  out.member("engine", engine_kind_name(server.engine));
  out.member("flavor", server.flavor);
  out.member("version", server.version);
  out.end_object();
}

void serialize_view_descriptor(json::Writer& out, const ViewDescriptor& view) {
  out.begin_object();
  out.member("id", view.id);
  out.member("title", view.title);
  out.end_object();
}

void serialize_session_info(json::Writer& out, const SessionInfo& info) {
  out.begin_object();
  out.member("connection_id", info.connection_id);
  // The nested serializer writes the value for this key, so nothing else may be written between
  // the two calls.
  out.key("server");
  serialize_server_info(out, info.server);
  out.key("views");
  out.begin_array();
  for (const ViewDescriptor& v : info.views) serialize_view_descriptor(out, v);
  out.end_array();
  out.key("read_only");
  out.boolean(info.read_only);
  out.end_object();
}

void serialize_series(json::Writer& out, const Series& series) {
  out.begin_object();
  out.key("interval_seconds");
  out.floating(series.interval_seconds);
  out.key("times");
  out.begin_array();
  for (double t : series.times) out.floating(t);
  out.end_array();
  out.key("values");
  out.begin_object();
  for (const auto& [key, entries] : series.values) {
    out.key(key);
    out.begin_array();
    for (const std::optional<double>& v : entries) {
      if (v) {
        out.floating(*v);
      } else {
        // A missing sample is written as null rather than skipped, so later values keep their
        // positions in the array.
        out.null();
      }
    }
    out.end_array();
  }
  out.end_object();
  out.end_object();
}

std::string serialize_command_value(const json::Value& value) {
  return json::write(value, json::Style::Compact);
}

// Consumes the columns and rows by moving their strings. row_count is passed on as given, even
// when rows are cut here.
json::Object result_table_object(std::vector<std::string> columns, TextRows rows,
                                 std::uint64_t row_count, bool truncated) {
  json::Array names;
  names.reserve(columns.size());
  for (std::string& column : columns) names.emplace_back(std::move(column));
  json::Array table;
  table.reserve(rows.size());
  // The cells are held already; rows past what the request has left are let go rather than
  // answered, so the text written from the table fits beside them.
  const RequestBudget budget = RequestBudget::current();
  std::size_t answer_bytes = 0;
  for (auto& row : rows) {
    // Estimates the written size: text plus two quotes and a comma, or null plus a comma. A row of
    // "abc" and null adds 6 + 5 = 11. The sum runs over all rows so far.
    for (const auto& cell : row) answer_bytes += cell ? cell->size() + 3 : 5;
    // Checked before the row's cells are moved, so a row is answered whole or not at all. Without
    // a current budget, fits accepts any size.
    if (!budget.fits(answer_bytes)) {
      truncated = true;
      break;
    }
    json::Array cells;
    cells.reserve(row.size());
    for (auto& cell : row)
      cells.push_back(cell ? json::Value(std::move(*cell)) : json::Value(nullptr));
    table.emplace_back(std::move(cells));
  }
  json::Object object;
  object.reserve(4);
  object.set("columns", std::move(names));
  object.set("rows", std::move(table));
  object.set("row_count", row_count);
  object.set("truncated", truncated);
  return object;
}

}  // namespace tavolk
