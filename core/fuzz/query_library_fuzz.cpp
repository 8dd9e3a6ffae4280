// A query library that reads must write back to a text that reads as the same library, in
// the file form and through the interface form's value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavolk/core/query_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto library = tavolk::parse_query_library(text);
  if (!library) return 0;
  tavolk::json::Writer file(tavolk::json::Style::Pretty);
  tavolk::serialize_query_library(file, *library);
  auto again = tavolk::parse_query_library(file.text());
  if (!again || *again != *library) std::abort();
  tavolk::json::Writer compact;
  tavolk::serialize_query_library(compact, *library);
  auto value = tavolk::json::parse(compact.text());
  if (!value) std::abort();
  auto from_value =
      tavolk::json::read_value<tavolk::QueryLibrary>(*value, tavolk::read_query_library);
  if (!from_value || *from_value != *library) std::abort();
  return 0;
}
