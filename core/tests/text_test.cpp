/*
 * Checks the UTF-8 helpers, the quoting of identifiers and literals, and the printing of
 * floating-point numbers. Most tests walk a table of inputs and expected bytes, chosen at the
 * edges where the encoded length, the validity or the number of digits changes. The UTF-8 tests
 * fit together: the length reported for an ill-formed sequence is the number of bytes that one
 * replacement character stands for.
 */
#include "tavolk/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavolk {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

// One U+FFFD replaces the longest start that could still have become a valid character. E2 82 is
// such a start and gives one; ED A0 80 gives three, because A0 may not follow ED and each byte
// then fails alone.
TEST(Utf8, StrictValidationAndMaximalSubpartReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},                       // a real U+FFFD stays
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},               // U+10FFFF, the last code point
      {"\x80", false, kFffd},                                       // a lone continuation byte
      {"\xc0\xaf", false, std::string(kFffd) + kFffd},              // overlong two-byte: each byte
      {"\xe0\x80\xaf", false, std::string(kFffd) + kFffd + kFffd},  // overlong three-byte
      {"\xf0\x80\x80", false, std::string(kFffd) + kFffd + kFffd},  // overlong four-byte
      {"\xed\xa0\x80", false, std::string(kFffd) + kFffd + kFffd},  // a surrogate
      {"\xf4\x90\x80\x80", false, std::string(kFffd) + kFffd + kFffd + kFffd},  // > U+10FFFF
      {"\xf5\x80", false, std::string(kFffd) + kFffd},
      {"\xe2\x82", false, kFffd},  // truncated: its valid start is one
      {"\xe2\x82"
       "A",
       false, std::string(kFffd) + "A"},
      {"\xf0\x9f\x98"
       "x\xc3\xa9",
       false, std::string(kFffd) + "x\xc3\xa9"},
      {"a\xff"
       "b",
       false, std::string("a") + kFffd + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(to_valid_utf8(c.in), c.replaced);
    // Whatever went in, the repaired text must pass the strict check.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

// For an invalid sequence the length tells how far to skip: E2 82 gives 2, but E2 28 A1 gives 1,
// since 28 is no continuation byte and must be read again as a character.
TEST(Utf8, SequenceAtReportsLengthAndValidity) {
  struct Case {
    std::string text;
    std::size_t at, length;
    bool valid;
  } cases[] = {
      {"a", 0, 1, true},
      {"\xc3\xa9", 0, 2, true},
      {"x\xe2\x82\xac", 1, 3, true},
      {"\xf0\x9f\x98\x80", 0, 4, true},
      {"\xc1\xbf", 0, 1, false},
      {"\xe2\x82", 0, 2, false},
      {"\xe2\x28\xa1", 0, 1, false},
      {"\xed\xbf\xbf", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Utf8Sequence sequence = utf8_sequence_at(c.text, c.at);
    EXPECT_EQ(sequence.length, c.length);
    EXPECT_EQ(sequence.valid, c.valid);
  }
}

// The values sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
TEST(Utf8, AppendEncodesEachLength) {
  struct Case {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xfffd, "\xef\xbf\xbd"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    // The leading "x" shows that the bytes are added after the existing text.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes);
  }
}

TEST(DoubleQuotedIdentifier, DoublesEveryQuoteAndNothingElse) {
  EXPECT_EQ(double_quoted_identifier("plain"), "\"plain\"");
  // The two quotes at the end become four, and the closing quote makes five.
  EXPECT_EQ(double_quoted_identifier("we\"ird\"\""), "\"we\"\"ird\"\"\"\"\"");
  EXPECT_EQ(double_quoted_identifier("it's [x]"), "\"it's [x]\"");
  EXPECT_EQ(double_quoted_identifier(""), "\"\"");
}

// A literal is appended after what the text holds, its own quote doubled and the other kept.
TEST(AppendQuoted, DoublesItsOwnQuoteAndAppends) {
  std::string out = "x = ";
  append_quoted(out, "it's \"q\"''", '\'');
  EXPECT_EQ(out, "x = 'it''s \"q\"'''''");
}

TEST(PlainDecimal, ShortestDigitsWithoutAnExponent) {
  // 17 significant digits and 292 zeros: the largest double has 309 digits before the point.
  const std::string max_double = "17976931348623157" + std::string(292, '0');
  struct Case {
    double value;
    std::string text;
  } doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-1.5e-7, "-0.00000015"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {123456789012345678901234.0, "123456789012345690000000"},
      {1.7976931348623157e308, max_double},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : doubles) EXPECT_EQ(plain_decimal(c.value), c.text) << c.text;
  // A float's digits are those of its own width.
  EXPECT_EQ(plain_decimal(0.1f), "0.1");
  // Eight digits and 31 zeros. Widened to double first, the same value would need 17 digits,
  // starting 34028234.
  EXPECT_EQ(plain_decimal(std::numeric_limits<float>::max()), "34028235" + std::string(31, '0'));
  EXPECT_EQ(plain_decimal(1e10f), "10000000000");
}

}  // namespace
}  // namespace tavolk
