// The grid every OpenSearch view and the console show: {"columns", "row_count", "rows",
// "truncated"} with optional texts in its cells, and the hits table made from a search.
// Pure: they read parsed JSON and build new JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::opensearch {

using Row = std::vector<std::optional<std::string>>;

// More hits than this in one answer are cut, and the table says so.
inline constexpr std::size_t kMaxHitRows = 1000;

// A string as its text, null (or an absent member: pass nullptr) as no text, anything else
// as its compact JSON text with the server's member order.
std::optional<std::string> opensearch_cell_text(const json::Value* value);

// Writers of a table's text straight from a tree, for reports whose cells would otherwise be
// held twice (once as texts, once as values) before the answer is written.
//
// The cell of `value` as opensearch_cell_text gives it, written as JSON: null for none or JSON
// null, a string's text, any other value's compact JSON text. `scratch` holds that text on
// its way (a caller writing many cells passes the same one, which keeps its room).
void append_cell(std::string& out, const json::Value* value, std::string& scratch);
// Appends out[from, from + length) as a JSON string. REQUIRES: the text is the JSON writer's
// (valid UTF-8 without control characters), so that it grows by its quotes and backslashes.
void append_quoted_copy(std::string& out, std::size_t from, std::size_t length);

// {"columns", "row_count", "rows", "truncated"}; consumes the rows.
json::Object opensearch_result_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                                     bool truncated);

// The hits table of a search response: index, id, score and document of the first 1000
// hits, then "has_more", "total", "total_relation", "warnings" and "took_ms". `body` is the
// request body that was sent (for from and size). Fails with Query "Unexpected OpenSearch
// response" when there is no hits array. Takes the response: the server values the table passes
// on ("total_relation", "took_ms") are moved out of it rather than copied.
Result<json::Object> opensearch_read_hits(json::Value response, const json::Object& body);

}  // namespace tavolk::opensearch
