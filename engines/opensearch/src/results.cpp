/*
 * Turns parsed OpenSearch answers into the column-and-row tables shown to the user, and writes
 * single cells or quoted excerpts straight into report text. For a search, the hits become rows of
 * optional texts, the table builder consumes those rows, and paging facts and warnings are added
 * to the finished table. Missing members travel as null pointers through the small lookup helpers,
 * so a sparse answer gives null cells; only a missing hits array makes the search reading fail.
 */
#include "results.hpp"

#include "tavolk/core/json/write.hpp"

namespace tavolk::opensearch {
namespace {

// Yields nothing for an absent value, a non-number, or a number held as any other kind than
// unsigned, so callers can chain a lookup and supply a default.
std::optional<std::uint64_t> whole_number(const json::Value* value) {
  if (value == nullptr || !value->is_number() ||
      value->as_number().kind() != json::Number::Kind::Unsigned) {
    return std::nullopt;
  }
  return value->as_number().as_unsigned();
}

bool is_true(const json::Value* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

const json::Value* member(const json::Value* value, std::string_view key) {
  return value == nullptr ? nullptr : value->find(key);
}

// The mutable twin lets the hits reader move values out of the response. Null passes through, so
// nested lookups need no check at each level.
json::Value* member(json::Value* value, std::string_view key) {
  return value == nullptr || !value->is_object() ? nullptr : value->as_object().find(key);
}

}  // namespace

std::optional<std::string> opensearch_cell_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return std::string(value->as_string());
  // Numbers, booleans, arrays and objects arrive here: the number 5 and the string "5" both end as
  // the text 5.
  return json::write(*value);
}

void append_cell(std::string& out, const json::Value* value, std::string& scratch) {
  if (value == nullptr || value->is_null()) {
    out += "null";
  } else if (value->is_string()) {
    json::append_quoted(out, value->as_string());
  } else {
    // The writer appends, so text left from the previous cell must go first.
    scratch.clear();
    json::write_to(scratch, *value);
    // Quoting the finished text escapes its inner quotes: {"a":1} becomes "{\"a\":1}".
    json::append_quoted(out, scratch);
  }
}

void append_quoted_copy(std::string& out, std::size_t from, std::size_t length) {
  // Counted up front to size the buffer: {"a":1} has 7 bytes and 2 quotes, so it needs 7 + 2 + 2 =
  // 11 more.
  std::size_t escapes = 0;
  for (std::size_t i = from; i < from + length; ++i)
    if (out[i] == '"' || out[i] == '\\') ++escapes;
  // The room it takes, so that the text copied, which lies in `out` itself, stays where it is.
  out.reserve(out.size() + length + escapes + 2);
  // The view is built only after the reserve, which may have moved the buffer.
  json::append_quoted(out, std::string_view(out.data() + from, length));
}

json::Object opensearch_result_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                                     bool truncated) {
  json::Array names;
  names.reserve(columns.size());
  for (const std::string& column : columns) names.emplace_back(column);
  json::Array cells;
  cells.reserve(rows.size());
  for (Row& row : rows) {
    json::Array line;
    line.reserve(row.size());
    for (std::optional<std::string>& cell : row) {
      // An empty text stays an empty string; only a cell without text becomes null.
      line.push_back(cell ? json::Value(std::move(*cell)) : json::Value());
    }
    cells.emplace_back(std::move(line));
  }
  json::Object table;
  table.set("columns", json::Value(std::move(names)));
  // Must come before the next statement, which moves the cells away.
  table.set("row_count", json::Value(static_cast<std::uint64_t>(cells.size())));
  table.set("rows", json::Value(std::move(cells)));
  table.set("truncated", json::Value(truncated));
  return table;
}

Result<json::Object> opensearch_read_hits(json::Value response, const json::Object& body) {
  json::Value* outer = member(&response, "hits");
  const json::Value* hits = member(outer, "hits");
  if (hits == nullptr || !hits->is_array()) {
    return fail(CoreError::query("Unexpected OpenSearch response"));
  }

  // Any entry here also forces "has_more" to false further down.
  json::Array warnings;
  if (is_true(response.find("timed_out"))) {
    warnings.emplace_back("The search timed out; these results are incomplete.");
  }
  if (is_true(response.find("terminated_early"))) {
    warnings.emplace_back("The per-shard match limit was reached; these results are incomplete.");
  }
  if (std::optional<std::uint64_t> failed =
          whole_number(member(response.find("_shards"), "failed"));
      failed && *failed > 0) {
    warnings.emplace_back("Some shards failed; these results are incomplete.");
  }

  const json::Array& list = hits->as_array();
  std::vector<Row> rows;
  rows.reserve(std::min(list.size(), kMaxHitRows));
  for (std::size_t i = 0; i < list.size() && i < kMaxHitRows; ++i) {
    const json::Value& hit = list[i];
    rows.push_back(
        Row{opensearch_cell_text(hit.find("_index")), opensearch_cell_text(hit.find("_id")),
            opensearch_cell_text(hit.find("_score")), opensearch_cell_text(hit.find("_source"))});
  }
  json::Object table = opensearch_result_table({"index", "id", "score", "document"},
                                               std::move(rows), list.size() > kMaxHitRows);

  // Paging comes from the request sent, with 0 and 100 standing in when a member is absent or not
  // an unsigned number.
  std::uint64_t from = whole_number(body.find("from")).value_or(0);
  std::uint64_t size = whole_number(body.find("size")).value_or(100);
  json::Value* total_member = member(outer, "total");
  std::optional<std::uint64_t> total = whole_number(member(total_member, "value"));
  json::Value* relation = member(total_member, "relation");

  // from + size stays below the 10,000 window, so the next page is still one the console
  // accepts.
  bool next_page_allowed = from <= 9999 && size <= 9999 - from;
  // With "gte" the total is only a lower bound, so it cannot rule out further hits. Otherwise from
  // 0, size 50 and total 120 give 120 > 50. Testing next_page_allowed first keeps the sum from
  // overflowing.
  bool more_exist =
      (relation != nullptr && relation->is_string() && relation->as_string() == "gte") ||
      (total && next_page_allowed && *total > from + size);
  // Needs a full page as well: 30 hits for a size of 50 mean the end was reached. This must be
  // settled before the relation is moved out below.
  bool has_more = list.size() == size && next_page_allowed && more_exist && warnings.empty();

  table.set("has_more", json::Value(has_more));
  // Written as decimal text, unlike the numeric "row_count"; null when the answer gave no usable
  // total.
  table.set("total", total ? json::Value(std::to_string(*total)) : json::Value());
  // Moved out of the answer, not copied: however large the server made them, they are not held
  // twice. The answer's tree ends with this function; what was moved out keeps its part alive.
  table.set("total_relation", relation != nullptr ? std::move(*relation) : json::Value());
  table.set("warnings", json::Value(std::move(warnings)));
  json::Value* took = member(&response, "took");
  table.set("took_ms", took != nullptr ? std::move(*took) : json::Value());
  return table;
}

}  // namespace tavolk::opensearch
