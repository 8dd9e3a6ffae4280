// Reading libpg_query's JSON parse tree: what Safe Mode's two halves share
// (safe_mode.cpp reads names, safe_mode_operators.cpp operand types).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres::parse_tree {

// The text of a String node ({"String": {"sval": "pg_terminate_backend"}}).
std::optional<std::string_view> string_text(const json::Value& node);
// The array under `key`, or nullptr.
const json::Array* array_field(const json::Object& node, std::string_view key);
// The last String of the name list under `key` ("pg_catalog"."f", OPERATOR(s.+)).
std::optional<std::string_view> last_name(const json::Object& node, std::string_view key);
// The node's "location" (a byte offset in the statement), or -1.
std::int64_t location_of(const json::Object& node);
bool flag(const json::Object& node, std::string_view key);
std::optional<std::string_view> text_field(const json::Object& node, std::string_view key);
// The one node of a {"Kind": {...}} wrapper.
std::optional<std::pair<std::string_view, const json::Object*>> wrapped(const json::Value* value);
// "name" as the server's lexer would read it back, whatever it holds.
std::string quoted(std::string_view name);
// A RangeVar's relation as written, each part quoted: "s"."t".
std::string written_relation(const json::Object& range_var);
// A TypeName's type as written, each part quoted, "[]" for an array; empty for a name that is
// not a list of Strings.
std::string written_type(const json::Object& type_name);

// Calls `visit(key, object)` for every member of the tree whose value is an object, depth first
// and without recursing (the tree may be deep), until a call answers true; answers whether one
// did.
template <class Visit>
bool any_member(const json::Value& tree, Visit&& visit) {
  std::vector<const json::Value*> pending{&tree};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      for (const json::Value& item : value->as_array()) pending.push_back(&item);
    } else if (value->is_object()) {
      for (const json::Member& member : value->as_object()) {
        if (member.second.is_object() && visit(member.first, member.second.as_object()))
          return true;
        pending.push_back(&member.second);
      }
    }
  }
  return false;
}

}  // namespace tavolk::postgres::parse_tree
