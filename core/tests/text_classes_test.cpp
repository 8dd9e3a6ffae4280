#include "tavolk/core/text_classes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tavolk/core/text.hpp"

namespace tavolk {
namespace {

std::string code(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

TEST(ServerSpace, EachRuleHoldsExactlyItsList) {
  const std::vector<char32_t> clickhouse = {0x85,   0xA0,   0x180E, 0x2000, 0x2001, 0x2002,
                                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                            0x2009, 0x200A, 0x200B, 0x200C, 0x200D, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
  std::vector<char32_t> seen_clickhouse, seen_unicode, seen_any;
  for (char32_t c = 0x80; c < 0x30000; ++c) {
    if (is_server_space(ServerSpace::ClickHouseLexer, c)) seen_clickhouse.push_back(c);
    if (is_server_space(ServerSpace::UnicodeWhiteSpace, c)) seen_unicode.push_back(c);
    if (is_server_space(ServerSpace::AnySeparator, c)) seen_any.push_back(c);
    EXPECT_EQ(is_server_space(ServerSpace::UnicodeWhiteSpace, c), is_unicode_whitespace(c))
        << code(c);
    EXPECT_EQ(is_server_space(ServerSpace::AnySeparator, c),
              is_unicode_whitespace(c) || is_zero_width_space(c))
        << code(c);
  }
  EXPECT_EQ(seen_clickhouse, clickhouse);
  // White_Space has U+1680, which the ClickHouse lexer does not skip, and lacks the six
  // zero-width spaces it does.
  EXPECT_EQ(seen_unicode.size(), clickhouse.size() - 6 + 1);
  EXPECT_EQ(seen_any.size(), clickhouse.size() + 1);
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '})
    for (ServerSpace rule :
         {ServerSpace::UnicodeWhiteSpace, ServerSpace::ClickHouseLexer, ServerSpace::AnySeparator})
      EXPECT_TRUE(is_server_space(rule, c)) << code(c);
}

TEST(TextClasses, LineBreaksAndInvisibles) {
  for (char32_t c : {0x0Bu, 0x0Cu, 0x1Cu, 0x1Du, 0x1Eu, 0x1Fu, 0x85u, 0x2028u, 0x2029u})
    EXPECT_TRUE(is_other_line_break(c)) << code(c);
  for (char32_t c : {0x0Au, 0x0Du, 0x09u, 0x1Bu, 0x20u, 0xA0u})
    EXPECT_FALSE(is_other_line_break(c));
  // Soft hyphen, the marks of direction, word joiner, zero-width spaces, the byte order
  // mark, the combining grapheme joiner, a variation selector, the Hangul fillers, a tag.
  for (char32_t c : {0xADu, 0x200Bu, 0x200Eu, 0x202Au, 0x2060u, 0x2061u, 0xFEFFu, 0x34Fu, 0xFE0Fu,
                     0x115Fu, 0x3164u, 0xFFA0u, 0xE0041u})
    EXPECT_TRUE(is_format_or_ignorable(c)) << code(c);
  for (char32_t c : {U'a', U'\u00e9', U'\u0301', U'\u00a0', U'\u540d'})
    EXPECT_FALSE(is_format_or_ignorable(c)) << code(c);
}

TEST(TextClasses, NfkcStabilityAndAsciiCaseForms) {
  // Compatibility forms (fullwidth, mathematical, modifier letters, ligatures, long s),
  // canonical singletons (Kelvin, Angstrom), marks and what composes with what precedes it.
  for (char32_t c :
       {0xFF33u, 0x1D412u, 0x2E2u, 0xFB01u, 0x17Fu, 0x212Au, 0x212Bu, 0x301u, 0x1161u, 0x3164u})
    EXPECT_FALSE(is_nfkc_stable(c)) << code(c);
  for (char32_t c : {U'A', U'\u00e9', U'\u0131', U'\u0130', U'\u00df', U'\u041e', U'\uac00'})
    EXPECT_TRUE(is_nfkc_stable(c)) << code(c);

  for (char32_t c :
       {0xDFu, 0x130u, 0x131u, 0x149u, 0x17Fu, 0x1F0u, 0x1E96u, 0x1E9Eu, 0x212Au, 0xFB00u, 0xFB06u})
    EXPECT_TRUE(has_ascii_case_form(c)) << code(c);
  for (char32_t c : {U'a', U'\u00e9', U'\u00c5', U'\u212b', U'\u041e', U'\u03a3', U'\u540d'})
    EXPECT_FALSE(has_ascii_case_form(c)) << code(c);
}

TEST(TextClasses, PlainLetters) {
  // Letters of many scripts that read only as themselves.
  for (char32_t c : {0xE9u, 0x41Eu, 0x430u, 0x3A3u, 0x5D0u, 0x628u, 0x915u, 0xE01u, 0x540Du,
                     0xAC00u, 0x3042u, 0x2BBu, 0x20000u})
    EXPECT_TRUE(is_plain_letter(c)) << code(c);
  // ASCII, letters with an ASCII case form or another NFKC form, marks, digits, invisible
  // letters, spaces, symbols.
  for (char32_t c :
       {U'a',      U'Z',      U'\u00df',     U'\u0131', U'\u0130', U'\u017f', U'\u212a',
        U'\ufb01', U'\uff33', U'\U0001d412', U'\u02e2', U'\u0301', U'\u0663', U'\uff10',
        U'\u3164', U'\u115f', U'\u00a0',     U'\u200b', U'\u2022', U'\ue000'})
    EXPECT_FALSE(is_plain_letter(c)) << code(c);
  // As of a Unicode version: U+0220 came with 3.2, U+0221 with 4.0, U+A78C with 5.1.
  const PlainLetters v3_2(UnicodeVersion{3, 2});
  EXPECT_TRUE(v3_2.contains(0x220));
  EXPECT_FALSE(v3_2.contains(0x221));
  EXPECT_TRUE(is_plain_letter(0x221));
  EXPECT_FALSE(v3_2.contains(0xA78C));
  EXPECT_TRUE(v3_2.contains(0x540D));
  EXPECT_FALSE(v3_2.contains(U'\u0131'));
  EXPECT_FALSE(v3_2.contains(U'a'));
  // A span runs over the letters and stops at anything else: ASCII, a mark, ill-formed UTF-8.
  const std::string word = "\u0436\u540d\U00020000";
  EXPECT_EQ(v3_2.span(word + "x", 0), word.size());
  EXPECT_EQ(v3_2.span("x" + word, 1), word.size());
  EXPECT_EQ(v3_2.span(word + "\u0301", 0), word.size());
  EXPECT_EQ(v3_2.span(word + "\xC0\x80", 0), word.size());
  EXPECT_EQ(v3_2.span("\xED\xA0\x80", 0), 0u);  // a surrogate
  EXPECT_EQ(v3_2.span(word, word.size()), 0u);
}

}  // namespace
}  // namespace tavolk
