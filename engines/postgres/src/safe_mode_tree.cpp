/*
 * Small readers over a parse tree already held as JSON values, plus writers that turn name nodes
 * back into quoted SQL text. A field that is absent or of the wrong JSON type yields nullopt,
 * nullptr, false, -1 or an empty string. The name readers build on array_field and string_text,
 * and the writers pass each part through quoted. Returned pointers refer into the caller's tree,
 * so it must outlive them.
 */
#include "safe_mode_tree.hpp"

#include <algorithm>
#include <cstdint>

namespace tavolk::postgres::parse_tree {

std::optional<std::string_view> string_text(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const json::Value* string = node.as_object().find("String");
  if (string == nullptr || !string->is_object()) return std::nullopt;
  // libpg_query 15 names the field "sval"; older trees said "str".
  for (std::string_view key : {"sval", "str"}) {
    // A key that is present but not a string doesn't end the search; the next spelling is still
    // tried.
    const json::Value* value = string->as_object().find(key);
    if (value != nullptr && value->is_string()) return value->as_string();
  }
  return std::nullopt;
}

const json::Array* array_field(const json::Object& node, std::string_view key) {
  const json::Value* value = node.find(key);
  return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

std::optional<std::string_view> last_name(const json::Object& node, std::string_view key) {
  const json::Array* names = array_field(node, key);
  // back() on an empty array is undefined, so this test must come first.
  if (names == nullptr || names->empty()) return std::nullopt;
  return string_text(names->back());
}

std::int64_t location_of(const json::Object& node) {
  const json::Value* location = node.find("location");
  if (location == nullptr || !location->is_number()) return -1;
  const json::Number& number = location->as_number();
  // Clamped before the cast: 2^64-1 would otherwise turn into -1 and read as "no location".
  if (number.kind() == json::Number::Kind::Unsigned)
    return static_cast<std::int64_t>(std::min<std::uint64_t>(number.as_unsigned(), INT64_MAX));
  if (number.kind() == json::Number::Kind::Signed) return number.as_signed();
  return -1;
}

bool flag(const json::Object& node, std::string_view key) {
  const json::Value* value = node.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::optional<std::string_view> text_field(const json::Object& node, std::string_view key) {
  const json::Value* value = node.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<std::pair<std::string_view, const json::Object*>> wrapped(const json::Value* value) {
  // The size test also makes the begin() dereference below valid, since an empty object has no
  // first member.
  if (value == nullptr || !value->is_object() || value->as_object().size() != 1)
    return std::nullopt;
  const json::Member& member = *value->as_object().begin();
  if (!member.second.is_object()) return std::nullopt;
  return std::pair<std::string_view, const json::Object*>(member.first, &member.second.as_object());
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string written_relation(const json::Object& range_var) {
  std::string written;
  for (std::string_view part : {"catalogname", "schemaname", "relname"}) {
    // Absent parts leave no stray dot: relname alone gives "t".
    if (std::optional<std::string_view> name = text_field(range_var, part)) {
      if (!written.empty()) written += '.';
      written += quoted(*name);
    }
  }
  return written;
}

std::string written_type(const json::Object& type_name) {
  const json::Array* names = array_field(type_name, "names");
  if (names == nullptr) return {};
  std::string written;
  for (const json::Value& part : *names) {
    std::optional<std::string_view> text = string_text(part);
    // One unreadable part drops the whole name, so a caller never gets a partial one.
    if (!text) return {};
    if (!written.empty()) written += '.';
    written += quoted(*text);
  }
  // One "[]" is added however many bounds are listed.
  if (!written.empty() && array_field(type_name, "arrayBounds") != nullptr) written += "[]";
  return written;
}

}  // namespace tavolk::postgres::parse_tree
