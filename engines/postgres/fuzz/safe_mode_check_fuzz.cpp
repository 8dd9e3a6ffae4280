// Any text is either refused with a message or allowed; a refusal's position lies within the
// text, and a text that names a refused function as a plain call or in the column form, or uses
// an operator that may be a refused one, is never allowed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safe_mode.hpp"
#include "tavolk/core/text.hpp"

namespace {

using tavolk::postgres::SafeModeCatalogue;
using tavolk::postgres::SafeModeReach;

// What the look-up might answer: a volatile function, a type and a table whose conversion
// runs one, and operators named @@@ (of types the check knows nothing of) and = (on a domain
// over integer, beside the integer one), so that the operand types are worked out.
const SafeModeCatalogue& catalogue() {
  static const SafeModeCatalogue names = [] {
    SafeModeCatalogue built;
    SafeModeReach writer{SafeModeReach::Reason::Volatile, "my_writer", true, false, {}};
    for (const char* name : {"nextval", "pg_advisory_lock", "setval", "my_writer"})
      built.functions[name] = writer;
    SafeModeReach through = writer;
    through.itself = false;
    built.types[R"("my_type")"] = through;
    built.casts["my_type"] = through;
    built.relations[R"("my_arrays")"] = through;
    built.operators.push_back({"@@@", 1, 900000, 900000, 16, false, through});
    built.operators.push_back({"=", 2, 90001, 90001, 16, false, through});
    built.operators.push_back({"=", 96, 23, 23, 16, true, std::nullopt});
    built.type_facts[23] = {'b', 0, 0, 1007, "integer"};
    built.type_facts[1007] = {'b', 0, 23, 0, "integer[]"};
    built.type_facts[90001] = {'d', 23, 0, 0, "my_domain"};
    built.type_facts[16] = {'b', 0, 0, 1000, "boolean"};
    built.columns[R"("t")"] = {{"a", 23}, {"d", 90001}};
    built.written_types[R"("pg_catalog"."int4")"] = 23;
    built.written_types[R"("my_domain")"] = 90001;
    built.results["count"] = {{{}, 20, 0, 0}};
    built.type_facts[20] = {'b', 0, 0, 1016, "bigint"};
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
  for (const char* wrapper : {"SELECT pg_terminate_backend(1) FROM (", "SELECT q.my_writer FROM (",
                              "SELECT 1 @@@ 1 FROM ("}) {
    std::string wrapped = wrapper + std::string(text) + ") AS q";
    if (!tavolk::postgres::safe_mode_check(wrapped, catalogue())) std::abort();
  }
  return 0;
}
