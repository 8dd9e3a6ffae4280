// Any text either fails with a positioned message or parses into a value whose compact and
// pretty forms both read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tavolk::json::parse(text);
  if (!value) {
    if (value.error().line == 0) std::abort();
    return 0;
  }
  for (auto style : {tavolk::json::Style::Compact, tavolk::json::Style::Pretty}) {
    std::string written = tavolk::json::write(*value, style);
    auto again = tavolk::json::parse(written);
    if (!again || tavolk::json::write(*again) != tavolk::json::write(*value)) std::abort();
  }
  return 0;
}
