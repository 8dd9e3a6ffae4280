// Any text either fails with a positioned message or parses into a value whose compact and
// pretty forms both read back as the same value. The fast reader and the stepwise one agree:
// each accepts exactly what the other accepts, with the same value, whichever number of bytes at
// once its passes look at that the processor has (the text ends where libFuzzer's buffer ends, so
// a look past it is seen). A copy of the parsed tree equals it, and the budget for a text's size
// never refuses a well-formed one nor changes what it reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tavolk::json::parse(text);
  auto by_steps = tavolk::json::detail::parse_by_steps(text, tavolk::json::kDataDepth);
  if (value.has_value() != by_steps.has_value()) std::abort();
  const unsigned widest = tavolk::json::detail::widest_block_look();
  for (const unsigned look : {16u, 32u, 64u}) {
    if (look > widest) break;
    tavolk::json::detail::set_block_look(look);
    auto fast = tavolk::json::detail::parse_fast(text, tavolk::json::kDataDepth);
    if (fast.has_value() != by_steps.has_value() || (fast && !(*fast == *by_steps))) std::abort();
  }
  tavolk::json::detail::set_block_look(widest);
  if (!value) {
    if (value.error().line == 0 || value.error().message != by_steps.error().message) std::abort();
    return 0;
  }
  if (!(*value == *by_steps) || tavolk::json::write(*value) != tavolk::json::write(*by_steps))
    std::abort();
  const tavolk::json::Value copy = *value;
  if (!(copy == *value) || tavolk::json::write(copy) != tavolk::json::write(*value)) std::abort();
  auto budgeted =
      tavolk::json::parse(text, tavolk::json::kDataDepth, tavolk::json::tree_budget_for(size));
  if (!budgeted || !(*budgeted == *value)) std::abort();
  for (auto style : {tavolk::json::Style::Compact, tavolk::json::Style::Pretty}) {
    std::string written = tavolk::json::write(*value, style);
    auto again = tavolk::json::parse(written);
    if (!again || tavolk::json::write(*again) != tavolk::json::write(*value)) std::abort();
  }
  return 0;
}
