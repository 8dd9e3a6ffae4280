// Any text is either refused with a message or allowed; a refusal's position lies within the
// text, and a text that names a refused function as a plain call or in the column form is
// never allowed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safe_mode.hpp"
#include "tavolk/core/text.hpp"

namespace {

const tavolk::postgres::VolatileCatalogue& catalogue() {
  static const tavolk::postgres::VolatileCatalogue names = [] {
    tavolk::postgres::VolatileCatalogue built;
    built.functions = {"nextval", "pg_advisory_lock", "setval", "my_writer"};
    built.operators = {"@@@"};
    built.types = {"my_type"};
    built.relations = {"my_arrays"};
    built.sort();
    return built;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto refused = tavolk::postgres::safe_mode_check(text, catalogue());
  if (refused) {
    if (refused->message.empty()) std::abort();
    // Positions count characters, which only valid UTF-8 has.
    if (refused->position && tavolk::is_valid_utf8(text) &&
        *refused->position > tavolk::character_count(text) + 1)
      std::abort();
  }
  // The same text as a subquery of a call that must be refused stays refused.
  if (text.find('\0') != std::string_view::npos) return 0;
  for (const char* wrapper :
       {"SELECT pg_terminate_backend(1) FROM (", "SELECT q.my_writer FROM ("}) {
    std::string wrapped = wrapper + std::string(text) + ") AS q";
    if (!tavolk::postgres::safe_mode_check(wrapped, catalogue())) std::abort();
  }
  return 0;
}
