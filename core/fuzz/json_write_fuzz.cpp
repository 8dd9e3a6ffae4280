// Any bytes written as a JSON string read back as those bytes with each ill-formed UTF-8
// sequence replaced, and the budgeted form writes exactly that text or nothing.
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
  return 0;
}
