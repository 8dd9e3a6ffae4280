// Any bytes: the Safe Mode scan answers without fault, and so does its judgement of the bytes
// as a console text and as a view's definition the text reaches; the cell readers turn the
// bytes into valid UTF-8 that reads back the same, and agree with each other on whether the
// bytes are a number.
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

  using namespace tavolk::mysql;
  SafeModeCatalogue catalogue;
  catalogue.builtins =
      mysql_builtin_names(std::vector<std::string>{"COUNT", "CONCAT"}, "MariaDB", "10.11.6");
  catalogue.views = {{"db", "v", std::string(bytes)}, {"db", "w", "select 1 AS `1`"}};
  catalogue.tables = {{"db", "t", "BASE TABLE", "InnoDB"}};
  (void)mysql_safe_mode_refusal(bytes, catalogue, "db");
  (void)mysql_view_tables("SELECT * FROM v", catalogue.views, "db");
  (void)mysql_safe_mode_refusal("SELECT * FROM v", catalogue, "db");

  std::string text = tavolk::to_valid_utf8(bytes);
  if (tavolk::to_valid_utf8(text) != text) std::abort();
  Row row{MysqlValue{std::string(bytes)}};
  auto as_int = mysql_cell_int(row, 0);
  auto as_double = mysql_cell_float(row, 0);
  if (as_int.has_value() != as_double.has_value()) std::abort();
  if (as_double && *as_int != saturating_int(*as_double)) std::abort();
  return 0;
}
