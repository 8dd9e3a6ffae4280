#include "tables.hpp"

#include <algorithm>
#include <cstring>

#include "tavolk/core/json/read.hpp"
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

namespace {

// The points of a points result: the result itself when it is an array, else its "points"
// array, else none.
const json::Array& points_of(const json::Value& result) {
  static const json::Array kNone;
  if (result.is_array()) return result.as_array();
  if (const json::Value* member = result.find("points"); member && member->is_array())
    return member->as_array();
  return kNone;
}

}  // namespace

std::optional<std::string> qdrant_next_page_offset(const json::Value& result) {
  if (result.is_object())
    if (const json::Value* offset = result.find("next_page_offset"); offset && !offset->is_null())
      return json::write(*offset);
  return std::nullopt;
}

std::uint64_t append_points_table(std::string& out, const json::Value& result, bool with_score,
                                  const std::optional<std::string>& next_page_offset) {
  const json::Array& points = points_of(result);
  bool has_vector = false;
  for (const json::Value& point : points) {
    const json::Value* vector = point.find("vector");
    if (vector && !vector->is_null()) {
      has_vector = true;
      break;
    }
  }
  const std::size_t shown = std::min(points.size(), kMaxTableRows);
  if (with_score && has_vector)
    append_table_head(out, {"id", "score", "payload", "vector"}, shown);
  else if (with_score)
    append_table_head(out, {"id", "score", "payload"}, shown);
  else if (has_vector)
    append_table_head(out, {"id", "payload", "vector"}, shown);
  else
    append_table_head(out, {"id", "payload"}, shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const json::Value& point = points[i];
    out += i == 0 ? "[" : ",[";
    append_member_cell(out, &point, "id");
    if (with_score) {
      out += ',';
      append_member_cell(out, &point, "score");
    }
    out += ',';
    append_member_cell(out, &point, "payload");
    if (has_vector) {
      out += ',';
      append_member_cell(out, &point, "vector");
    }
    out += ']';
  }
  append_table_tail(out, points.size() > kMaxTableRows);
  out += ",\"next_page_offset\":";
  if (next_page_offset)
    json::append_quoted(out, *next_page_offset);
  else
    out += "null";
  out += '}';
  return shown;
}

json::Value qdrant_points_table(const json::Value& result, bool with_score) {
  std::string out;
  append_points_table(out, result, with_score, qdrant_next_page_offset(result));
  // Our own text, one level deeper than the result it was written from at most.
  return std::move(*json::parse(out, json::kRecordDepth + 2));
}

namespace {

// Escapes out[start, end) where it lies, from its end backwards, so that no second copy of a
// text as large as a response is made. The writer's text is valid UTF-8 without control
// characters, so only quotes and backslashes need an escape, exactly as append_quoted would
// give them.
void escape_from(std::string& out, std::size_t start) {
  const std::size_t end = out.size();
  std::size_t escapes = 0;
  for (std::size_t i = start; i < end; ++i)
    if (out[i] == '"' || out[i] == '\\') ++escapes;
  if (escapes == 0) return;
  out.resize(end + escapes);
  std::size_t to = end + escapes;
  for (std::size_t from = end; from > start;) {
    const char c = out[--from];
    out[--to] = c;
    if (c == '"' || c == '\\') out[--to] = '\\';
  }
}

// Writes value's members [first, last) as the writer writes an object's members, escaped:
// `{` (or `,` when `first` is not the first member) and the members, then `}` when `last` is
// the end. The members go through one writer, so that the text grows as one, however many
// small members there are.
void append_escaped_members(std::string& out, const json::Object& object, std::size_t first,
                            std::size_t last) {
  const std::size_t start = out.size();
  json::Writer writer(json::Style::Compact, std::move(out));
  writer.begin_object();
  for (std::size_t i = first; i < last; ++i) {
    writer.key(object.at(i).first);
    writer.value(object.at(i).second);
  }
  writer.end_object();
  out = writer.take();
  if (first > 0) out[start] = ',';
  if (last < object.size()) out.pop_back();
  escape_from(out, start);
}

// The escaped compact text of `value` (a cell's text between its quotes), its members named by
// `shown` below `depth` noted as repeats.
void append_escaped_repeating(std::string& out, const json::Value& value,
                              const std::vector<const ShownMember*>& shown, std::size_t depth,
                              TextRepeats& repeats) {
  if (shown.empty() || !value.is_object()) {
    const std::size_t start = out.size();
    json::write_to(out, value);
    escape_from(out, start);
    return;
  }
  // The writer's compact object: `{`, each member as its quoted key, `:` and its value, with
  // commas between them, then `}`. The members between the shown ones are written in runs.
  const json::Object& object = value.as_object();
  std::size_t run = 0;  // the first member not yet written
  for (std::size_t i = 0; i < object.size(); ++i) {
    const json::Member& member = object.at(i);
    const ShownMember* whole = nullptr;
    std::vector<const ShownMember*> below;
    for (const ShownMember* s : shown) {
      if (s->path[depth] != member.first.view()) continue;
      if (s->path.size() == depth + 1)
        whole = s;
      else
        below.push_back(s);
    }
    if (whole == nullptr && below.empty()) continue;
    if (run < i) append_escaped_members(out, object, run, i);
    run = i + 1;
    out += i == 0 ? '{' : ',';
    const std::size_t start = out.size();
    json::append_quoted(out, member.first);
    escape_from(out, start);
    out += ':';
    if (whole != nullptr)
      repeats.note(out, whole->from, whole->length);
    else
      append_escaped_repeating(out, member.second, below, depth + 1, repeats);
  }
  if (run < object.size())
    append_escaped_members(out, object, run, object.size());
  else
    out += object.empty() ? "{}" : "}";
}

}  // namespace

void append_text_of(std::string& out, const json::Value& value) {
  // The value's compact text is written in place and then escaped where it lies.
  out += '"';
  const std::size_t start = out.size();
  json::write_to(out, value);
  escape_from(out, start);
  out += '"';
}

void TextRepeats::note(const std::string& out, std::size_t from, std::size_t length) {
  repeats_.push_back({out.size(), from, length});
}

void TextRepeats::write(std::string& out) {
  std::size_t added = 0;
  for (const Repeat& r : repeats_) added += r.length;
  if (added == 0) {
    repeats_.clear();
    return;
  }
  std::size_t text_end = out.size();
  out.resize(text_end + added);
  std::size_t to = out.size();
  // From the last repeat back: the text after each moves to its final place, then the repeat
  // goes before it. Each source lies before its repeat's place, where nothing has moved yet.
  for (auto r = repeats_.rbegin(); r != repeats_.rend(); ++r) {
    const std::size_t after = text_end - r->at;
    to -= after;
    std::memmove(out.data() + to, out.data() + r->at, after);
    to -= r->length;
    std::memcpy(out.data() + to, out.data() + r->from, r->length);
    text_end = r->at;
  }
  repeats_.clear();
}

std::optional<ShownMember> append_shown_member_cell(std::string& out, const json::Value* object,
                                                    std::vector<std::string_view> path) {
  const json::Value* member = object;
  for (std::string_view key : path) member = member != nullptr ? member->find(key) : nullptr;
  const std::size_t start = out.size();
  append_cell(out, member);
  if (member == nullptr || member->is_null() || member->is_string()) return std::nullopt;
  return ShownMember{std::move(path), start + 1, out.size() - start - 2};
}

void append_cell_repeating(std::string& out, const json::Value& value,
                           const std::vector<ShownMember>& shown, TextRepeats& repeats) {
  if (value.is_null() || value.is_string() || shown.empty()) {
    append_cell(out, &value);
    return;
  }
  std::vector<const ShownMember*> all;
  for (const ShownMember& s : shown) all.push_back(&s);
  out += '"';
  append_escaped_repeating(out, value, all, 0, repeats);
  out += '"';
}

void append_table_head(std::string& out, std::initializer_list<std::string_view> columns,
                       std::uint64_t row_count) {
  out += "{\"columns\":[";
  bool first = true;
  for (std::string_view column : columns) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, column);
  }
  out += "],\"row_count\":";
  json::append_unsigned(out, row_count);
  out += ",\"rows\":[";
}

void append_cell(std::string& out, const json::Value* value) {
  if (value == nullptr || value->is_null()) {
    out += "null";
  } else if (value->is_string()) {
    json::append_quoted(out, value->as_string());
  } else {
    append_text_of(out, *value);
  }
}

void append_member_cell(std::string& out, const json::Value* object, std::string_view key) {
  append_cell(out, object != nullptr ? object->find(key) : nullptr);
}

void append_table_tail(std::string& out, bool truncated) {
  out += truncated ? "],\"truncated\":true" : "],\"truncated\":false";
}

}  // namespace tavolk::qdrant
