// Any server answer gives the console the same result written straight from the body as
// through the value reader: the same failure, or the same answer byte for byte; where the
// walk reads a body alone, it writes that same answer; and written while the body arrives in
// pieces (of 1 to 64 bytes, by the first byte), the same again. The arriving walk writes into
// an answer of the body's own budget, which is all any table of it takes: the budget of the
// largest body, reserved for every input, was most of each run under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console_reference.hpp"

using namespace tavolk::clickhouse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reference = testing::reference_answer(body, 1.5);
  const auto written = testing::written_answer(body, 1.5);
  if (bool(reference) != bool(written)) std::abort();
  if (reference && *reference != *written) std::abort();
  if (!reference && !(reference.error() == written.error())) std::abort();
  const std::size_t piece = 1 + (size > 0 ? data[0] % 64 : 0);
  const auto arriving = testing::arriving_answer(body, piece, 1.5, console_budget(body));
  if (bool(arriving) != bool(written)) std::abort();
  if (written && *arriving != *written) std::abort();
  if (!written && !(arriving.error() == written.error())) std::abort();
  const auto walked = testing::walked_answer(body, 1.5);
  if (walked && (!reference || *walked != *reference)) std::abort();
  return 0;
}
