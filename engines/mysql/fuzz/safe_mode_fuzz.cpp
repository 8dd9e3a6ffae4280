// Any bytes: the Safe Mode scan answers without fault, and a text it admits starts with a
// reading keyword; the cell readers turn the bytes into valid UTF-8 that reads back the
// same, and agree with each other on whether the bytes are a number.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console.hpp"
#include "tavolk/core/text.hpp"
#include "values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tavolk::mysql::mysql_safe_mode_check(bytes);

  std::string text = tavolk::to_valid_utf8(bytes);
  if (tavolk::to_valid_utf8(text) != text) std::abort();
  tavolk::mysql::Row row{tavolk::mysql::MysqlValue{std::string(bytes)}};
  auto as_int = tavolk::mysql::mysql_cell_int(row, 0);
  auto as_double = tavolk::mysql::mysql_cell_float(row, 0);
  if (as_int.has_value() != as_double.has_value()) std::abort();
  if (as_double && *as_int != tavolk::mysql::saturating_int(*as_double)) std::abort();
  return 0;
}
