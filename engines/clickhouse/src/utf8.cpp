#include "utf8.hpp"

namespace tavolk::clickhouse {

char32_t decode_utf8(std::string_view text, std::size_t& i, bool& valid) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  valid = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    cp = c & 0x0f;
    if (c == 0xe0) low = 0xa0;   // no overlong forms
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    cp = c & 0x07;
    if (c == 0xf0) low = 0x90;   // no overlong forms
    if (c == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    ++i;
    valid = false;
    return kReplacement;
  }
  std::size_t k = 1;
  for (; k < length; ++k) {
    if (i + k >= text.size()) break;
    const unsigned char cc = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xbf;
    if (cc < lo || cc > hi) break;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (k < length) {
    i += k;  // the valid start of the sequence counts as one replacement
    valid = false;
    return kReplacement;
  }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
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

std::string to_valid_utf8(std::string_view text) {
  return first_code_points(text, text.size());
}

}  // namespace tavolk::clickhouse
