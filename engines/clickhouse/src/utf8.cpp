/*
 * Reads UTF-8 text one sequence at a time. Core's utf8_sequence_at finds each sequence's length
 * and validity, decode_utf8 turns it into a code point, and first_code_points repeats that to cut
 * a text by characters, not bytes.
 */
#include "utf8.hpp"

#include "tavolk/core/text.hpp"

namespace tavolk::clickhouse {

char32_t decode_utf8(std::string_view text, std::size_t& i, bool& valid) {
  const std::size_t start = i;
  const Utf8Sequence sequence = utf8_sequence_at(text, i);
  i += sequence.length;  // an invalid sequence's valid start counts as one replacement
  valid = sequence.valid;
  if (!valid) return kReplacement;
  const auto lead = static_cast<unsigned char>(text[start]);
  if (sequence.length == 1) return lead;
  // The mask leaves the lead byte's payload: for E2 82 AC, 0x7f >> 3 is 0x0f and leaves 2, and two
  // six-bit shifts give U+20AC.
  char32_t cp = lead & (0x7f >> sequence.length);
  for (std::size_t k = 1; k < sequence.length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[start + k]) & 0x3f);
  return cp;
}

std::string first_code_points(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size() < limit * 4 ? text.size() : limit * 4);
  std::size_t i = 0;
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = decode_utf8(text, i, valid);
    if (valid) {
      out.append(text.substr(start, i - start));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace tavolk::clickhouse
