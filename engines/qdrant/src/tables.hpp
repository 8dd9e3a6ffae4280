// Qdrant result tables: the one grid shape of the views and the console, {columns,
// row_count, rows, truncated}, with cells that are a JSON value's text (strings as they are,
// null as null, anything else as compact JSON in the form it was read). Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::qdrant {

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A grid shows at most this many points; the rest sets "truncated".
inline constexpr std::size_t kMaxTableRows = 1000;

Cell qdrant_cell_text(const json::Value& value);
// A value's compact JSON text as a JSON string, as append_quoted(json::write(value)) gives it.
void append_text_of(std::string& out, const json::Value& value);
// The cell of `object`'s member `key`; a missing member (or no object) gives null.
Cell qdrant_member_cell(const json::Value& object, std::string_view key);

json::Value json_rows_value(std::vector<Row> rows);
json::Value json_strings_value(const std::vector<std::string>& texts);

json::Value qdrant_rows_table(const std::vector<std::string>& columns, std::vector<Row> rows,
                              bool truncated);
// A scroll, query or retrieve result as a grid, "next_page_offset" appended.
json::Value qdrant_points_table(const json::Value& result, bool with_score);
// The points table's "next_page_offset" of a result: the compact JSON text of its
// "next_page_offset" member, none when that is absent or null.
std::optional<std::string> qdrant_next_page_offset(const json::Value& result);
// The points table written straight as compact JSON text (see below); answers its row count.
std::uint64_t append_points_table(std::string& out, const json::Value& result, bool with_score,
                                  const std::optional<std::string>& next_page_offset);

// The same grid written straight as compact JSON text, for views whose cells would otherwise
// be held twice (once as texts, once as values) before the answer is written: the head up to
// the opening of "rows", each row's cells, then the tail. A row is `[`, its cells separated
// by commas, `]`; rows are separated by commas.
void append_table_head(std::string& out, std::initializer_list<std::string_view> columns,
                       std::uint64_t row_count);
// The cell of `value` as qdrant_cell_text gives it: null for none or JSON null, a string's
// text, any other value's compact JSON text.
void append_cell(std::string& out, const json::Value* value);
// A value's compact JSON text as a JSON string, as append_quoted(json::write(value)) gives it.
void append_text_of(std::string& out, const json::Value& value);
// The cell of `object`'s member `key`, null when it is missing (or `object` is none).
void append_member_cell(std::string& out, const json::Value* object, std::string_view key);
// Closes "rows" and writes "truncated"; the table stays open for keys a caller appends, and
// ends with `}`.
void append_table_tail(std::string& out, bool truncated);

// Texts an answer shows twice: a vector's "size" is a cell of its own and again part of the
// configuration cell beside it. Over a tree of small numbers (sixteen bytes for each two of
// text) the tree and both texts together would take ten times the response; written once
// while the tree is held and copied to their second places once it is freed, they take nine.
// Each repeat is noted where it belongs in `out` as it stands then; `write` makes room for all
// of them in one pass from the end. REQUIRES: `out` only grows between the first note and
// `write`, and each noted source lies before its own place and spans no other repeat's.
class TextRepeats {
 public:
  // out[from, from + length) again, at the end of `out` as it stands now.
  void note(const std::string& out, std::size_t from, std::size_t length);
  // Writes every repeat in its place and forgets them.
  void write(std::string& out);

 private:
  struct Repeat {
    std::size_t at, from, length;
  };
  std::vector<Repeat> repeats_;
};

// A text already in `out` that a member of a value has for its cell: the member named `path`
// (a key, or keys down nested objects) and out[from, from + length), its cell text between
// the quotes (append_text_of's).
struct ShownMember {
  std::vector<std::string_view> path;
  std::size_t from = 0, length = 0;
};
// append_member_cell for the member `path` of `object` (a key, or keys down nested objects),
// answering where its text lies for a repeat: none for a missing member, a null or a string
// (whose cell is its text as it is rather than its JSON text).
std::optional<ShownMember> append_shown_member_cell(std::string& out, const json::Value* object,
                                                    std::vector<std::string_view> path);
// append_cell(out, &value), with the members `shown` not written but noted in `repeats`: the
// same text once the repeats are written.
void append_cell_repeating(std::string& out, const json::Value& value,
                           const std::vector<ShownMember>& shown, TextRepeats& repeats);

}  // namespace tavolk::qdrant
