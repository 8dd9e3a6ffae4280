// Any server answer either is refused as a whole or parses into a value whose compact text
// reads back the same; the result table of a checked document is JSON that core reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_text.hpp"
#include "results.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "transport.hpp"

using namespace tavolk::clickhouse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_keeping_numbers(text);
  if (value) {
    // Written back, the value reads the same (numbers keep their text, even where a
    // double could not hold them).
    const std::string written = tavolk::json::write(*value);
    auto again = parse_json_keeping_numbers(written);
    if (!again || tavolk::json::write(*again) != written) std::abort();
  }
  auto document = read_document(text);
  if (document) {
    const tavolk::json::Value table = read_json_compact(*document);
    if (!tavolk::json::parse(tavolk::json::write(table))) std::abort();
    (void)metric_map(*document);
  }
  return 0;
}
