// A connection list that reads must write back to a text that reads as the same list, in
// the file form and through the interface form's value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavolk/core/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tavolk::read_connection_list(text);
  if (!list) return 0;
  std::string file = tavolk::serialize_connection_list(*list, tavolk::json::Style::Pretty);
  auto again = tavolk::read_connection_list(file);
  if (!again || *again != *list) std::abort();
  auto value =
      tavolk::json::parse(tavolk::serialize_connection_list(*list, tavolk::json::Style::Compact));
  if (!value) std::abort();
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto one = tavolk::json::read_value<tavolk::ConnectionConfig>(value->as_array()[i],
                                                                  tavolk::read_connection_config);
    if (!one || *one != (*list)[i]) std::abort();
  }
  return 0;
}
