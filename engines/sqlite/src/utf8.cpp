#include "utf8.hpp"

#include <cstddef>

namespace tavolk::sqlite {

namespace {

// The sequence at `text[i]`: its length and whether it is well-formed (the ranges of the
// Unicode standard's table of well-formed byte sequences). An ill-formed one spans its
// maximal valid prefix, at least one byte, so it becomes exactly one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view text, std::size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) return {k, false};
    unsigned char c = static_cast<unsigned char>(text[i + k]);
    if (c < lo || c > hi) return {k, false};
    lo = 0x80;
    hi = 0xbf;
  }
  return {k, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Sequence sequence = sequence_at(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    Sequence sequence = sequence_at(text, i);
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += sequence.length;
  }
  return out;
}

}  // namespace tavolk::sqlite
