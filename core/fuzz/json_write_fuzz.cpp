// Any bytes written as a JSON string read back as those bytes with each ill-formed UTF-8
// sequence replaced, and the budgeted forms write exactly that text or nothing; the checked
// one tells from the same pass whether the text was UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a budget; the rest is the text.
  const std::size_t budget_pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string written;
  tavolk::json::append_quoted(written, text);
  auto back = tavolk::json::parse(written);
  if (!back || !back->is_string() || back->as_string() != tavolk::to_valid_utf8(text)) std::abort();

  std::string out = "x";
  std::size_t budget = budget_pick * 4;
  const bool fits = tavolk::json::append_quoted_within(out, text, budget);
  if (fits != (written.size() <= budget_pick * 4)) std::abort();
  if (fits && (out != "x" + written || budget != budget_pick * 4 - written.size())) std::abort();
  if (!fits && (out != "x" || budget != budget_pick * 4)) std::abort();

  std::string checked = "x";
  std::size_t checked_budget = budget_pick * 4;
  using tavolk::json::QuotedWithin;
  const QuotedWithin outcome =
      tavolk::json::append_quoted_within_checked(checked, text, checked_budget);
  if (checked != out || checked_budget != budget) std::abort();
  if ((outcome == QuotedWithin::OverBudget) == fits) std::abort();
  if (fits && (outcome == QuotedWithin::Replaced) == tavolk::is_valid_utf8(text)) std::abort();
  return 0;
}
