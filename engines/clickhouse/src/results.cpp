#include "results.hpp"

#include <charconv>
#include <string_view>

#include "tavolk/core/json/write.hpp"

namespace tavolk::clickhouse {
namespace {

std::optional<std::string> cell_text(const json::Value& cell) {
  if (cell.is_null()) return std::nullopt;
  if (cell.is_string()) return std::string(cell.as_string());
  return json::write(cell, json::Style::Compact);
}

// A floating-point number in the standard text form: an optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan; nothing else around it.
std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> number_cell(const json::Value& cell) {
  if (cell.is_number()) return cell.as_number().as_double();
  if (cell.is_string()) return parse_float(cell.as_string());
  return std::nullopt;
}

json::Value read_json_compact(const json::Value& document) {
  std::vector<std::string> columns;
  if (const json::Value* meta = document.find("meta"); meta != nullptr && meta->is_array()) {
    for (const json::Value& column : meta->as_array()) {
      const json::Value* name = column.find("name");
      columns.emplace_back(name != nullptr && name->is_string() ? name->as_string() : "");
    }
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool truncated = false;
  if (const json::Value* data = document.find("data"); data != nullptr && data->is_array()) {
    const json::Array& all = data->as_array();
    truncated = all.size() > kMaxResultRows;
    const std::size_t kept = truncated ? kMaxResultRows : all.size();
    rows.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
      std::vector<std::optional<std::string>> row;
      if (all[i].is_array()) {
        for (const json::Value& cell : all[i].as_array()) row.push_back(cell_text(cell));
      }
      rows.push_back(std::move(row));
    }
  }
  json::Object table;
  table.set("columns", json_strings_value(columns));
  table.set("row_count", static_cast<std::uint64_t>(rows.size()));
  table.set("truncated", truncated);
  table.set("rows", json_rows_value(rows));
  return json::Value(std::move(table));
}

bool write_json_compact(const json::Value& document, ConsoleAnswerWriter& answer) {
  answer.begin_statement();
  const auto fits = [&](bool written) {
    if (!written) answer.drop_statement();
    return written;
  };
  if (const json::Value* meta = document.find("meta"); meta != nullptr && meta->is_array()) {
    for (const json::Value& column : meta->as_array()) {
      const json::Value* name = column.find("name");
      if (!fits(answer.column(name != nullptr && name->is_string() ? name->as_string() : "")))
        return false;
    }
  }
  std::size_t kept = 0;
  bool truncated = false;
  if (const json::Value* data = document.find("data"); data != nullptr && data->is_array()) {
    const json::Array& all = data->as_array();
    truncated = all.size() > kMaxResultRows;
    kept = truncated ? kMaxResultRows : all.size();
    for (std::size_t i = 0; i < kept; ++i) {
      answer.begin_row();
      if (all[i].is_array()) {
        for (const json::Value& cell : all[i].as_array()) {
          const std::optional<std::string> text = cell_text(cell);
          if (!fits(text ? answer.cell(*text) != json::QuotedWithin::OverBudget
                         : answer.null_cell()))
            return false;
        }
      }
      answer.end_row();
    }
  }
  answer.end_statement(kept, truncated, kConsoleStatementForm);
  return true;
}

std::map<std::string, double> metric_map(const json::Value& document) {
  std::map<std::string, double> metrics;
  const json::Value* data = document.find("data");
  if (data == nullptr || !data->is_array()) return metrics;
  for (const json::Value& row : data->as_array()) {
    if (!row.is_array() || row.as_array().size() < 2) continue;
    const json::Value& name = row.as_array()[0];
    if (!name.is_string()) continue;
    const auto value = number_cell(row.as_array()[1]);
    if (!value) continue;
    metrics[std::string(name.as_string())] = *value;
  }
  return metrics;
}

json::Value json_rows_value(const std::vector<std::vector<std::optional<std::string>>>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    json::Array cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(cell ? json::Value(*cell) : json::Value());
    out.push_back(json::Value(std::move(cells)));
  }
  return json::Value(std::move(out));
}

json::Value json_strings_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(json::Value(text));
  return json::Value(std::move(out));
}

}  // namespace tavolk::clickhouse
