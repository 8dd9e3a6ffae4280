#include "tables.hpp"

#include <algorithm>

#include "tavolk/core/json/write.hpp"

namespace tavolk::qdrant {

Cell qdrant_cell_text(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return std::string(value.as_string());
  return json::write(value);
}

Cell qdrant_member_cell(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? qdrant_cell_text(*member) : std::nullopt;
}

json::Value json_rows_value(std::vector<Row> rows) {
  json::Array out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    json::Array cells;
    cells.reserve(row.size());
    for (Cell& cell : row) cells.push_back(cell ? json::Value(std::move(*cell)) : json::Value());
    out.emplace_back(std::move(cells));
  }
  return out;
}

json::Value json_strings_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

json::Value qdrant_rows_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                              bool truncated) {
  json::Object table;
  table.set("columns", json_strings_value(columns));
  table.set("row_count", static_cast<std::uint64_t>(rows.size()));
  table.set("rows", json_rows_value(std::move(rows)));
  table.set("truncated", truncated);
  return table;
}

json::Value qdrant_points_table(const json::Value& result, bool with_score) {
  static const json::Array kNone;
  const json::Array* points = &kNone;
  if (result.is_array()) {
    points = &result.as_array();
  } else if (const json::Value* member = result.find("points"); member && member->is_array()) {
    points = &member->as_array();
  }
  bool has_vector = false;
  for (const json::Value& point : *points) {
    const json::Value* vector = point.find("vector");
    if (vector && !vector->is_null()) {
      has_vector = true;
      break;
    }
  }
  std::vector<std::string> columns = {"id"};
  if (with_score) columns.emplace_back("score");
  columns.emplace_back("payload");
  if (has_vector) columns.emplace_back("vector");

  std::vector<Row> rows;
  const std::size_t shown = std::min(points->size(), kMaxTableRows);
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const json::Value& point = (*points)[i];
    Row row;
    row.push_back(qdrant_member_cell(point, "id"));
    if (with_score) row.push_back(qdrant_member_cell(point, "score"));
    row.push_back(qdrant_member_cell(point, "payload"));
    if (has_vector) row.push_back(qdrant_member_cell(point, "vector"));
    rows.push_back(std::move(row));
  }
  json::Value table = qdrant_rows_table(columns, std::move(rows), points->size() > kMaxTableRows);
  json::Value next;
  if (result.is_object())
    if (const json::Value* offset = result.find("next_page_offset"); offset && !offset->is_null())
      next = json::write(*offset);
  table.as_object().set("next_page_offset", std::move(next));
  return table;
}

}  // namespace tavolk::qdrant
