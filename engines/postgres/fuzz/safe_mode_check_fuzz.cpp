// Any text is either refused with a message or allowed; a refusal's position lies within the
// text, and a text that names a refused function as a plain call is never allowed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safe_mode.hpp"
#include "tavolk/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto refused = tavolk::postgres::safe_mode_check(text);
  if (refused) {
    if (refused->message.empty()) std::abort();
    // Positions count characters, which only valid UTF-8 has.
    if (refused->position && tavolk::is_valid_utf8(text) &&
        *refused->position > tavolk::character_count(text) + 1)
      std::abort();
  }
  // The same text as a subquery of a call that must be refused stays refused.
  std::string wrapped = "SELECT pg_terminate_backend(1) FROM (" + std::string(text) + ") AS x";
  if (wrapped.find('\0') == std::string::npos && !tavolk::postgres::safe_mode_check(wrapped))
    std::abort();
  return 0;
}
