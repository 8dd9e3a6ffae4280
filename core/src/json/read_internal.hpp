// Pieces shared by the two reading modes; private to the JSON module.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "tavolk/core/json/read.hpp"

namespace tavolk::json::detail {

// The value of a hexadecimal digit of a \u escape, or -1 for any other byte.
constexpr int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string float_unexpected(double value);
// Whether a number read as `literal` (valid JSON number text, read as the finite `value`) must
// keep its text: it has more significant digits than a double always carries, and the
// shortest text of `value` names another decimal number.
bool keeps_exact_text(std::string_view literal, double value);
std::string describe(const Value& value);
Error invalid_type(std::string_view found, std::string_view expecting);
Error invalid_value(std::string_view found, std::string_view expecting);
// "struct X with N elements" (or "1 element").
std::string length_expecting(const RecordSpec& spec);
// The field's position, or spec.fields.size() for an unknown key.
std::size_t field_index(const RecordSpec& spec, std::string_view key);
// How the fast reader ended.
enum class TreeRead {
  Read,         // the value is in `out`, `index` past it
  Refused,      // malformed, or beyond what the fast reader takes: the stepwise reader decides
  OverBudget,   // well-formed or not, its tree would take more than the budget
  OverRequest,  // its tree would not fit what the calling thread's request has left
};
// Reads the value at `index` of `text` when it is well-formed within `depth_budget` and its tree
// takes at most `memory_budget` bytes, moving `index` past it; leaves `index` alone otherwise.
TreeRead read_tree(std::string_view text, std::size_t& index, int depth_budget,
                   std::size_t memory_budget, Value& out);
std::size_t variant_index(const EnumSpec& spec, std::string_view name);
// After an object form: the first required field that never came.
Read<void> check_missing(const RecordSpec& spec, const std::vector<bool>& seen);

}  // namespace tavolk::json::detail
