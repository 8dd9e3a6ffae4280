// The console check never crashes, and whatever it accepts is a query: once its leading
// white space and comments are skipped, the text begins with SELECT, WITH or "(" (empty
// statements, lone semicolons, may come first: they run nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "read_only_check.hpp"
#include "tsql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto checked = tavolk::sqlserver::sqlserver_check_read_only(input);
  if (!checked) return 0;
  if (*checked != input) std::abort();
  auto tokens = tavolk::sqlserver::tsql::tokenize(input);
  if (!tokens) std::abort();
  for (const auto& token : *tokens) {
    if (token.kind == tavolk::sqlserver::tsql::Token::Kind::Whitespace || token.text == ";")
      continue;
    const std::string first = tavolk::sqlserver::tsql::ascii_upper(token.text);
    if (first != "SELECT" && first != "WITH" && first != "(") std::abort();
    break;
  }
  return 0;
}
