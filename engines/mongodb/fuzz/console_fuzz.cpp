// Any console text is either refused with a message or becomes a command document that the
// canonical writer can write, with a limit from 1 to 1000.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console.hpp"
#include "extended_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = tavolk::mongodb::mongodb_parse_command(text);
  if (!command) {
    if (command.error().text().empty()) std::abort();
    return 0;
  }
  if (command->limit < 1 || command->limit > 1000) std::abort();
  if (!tavolk::mongodb::canonical_document(command->command.get())) std::abort();
  return 0;
}
