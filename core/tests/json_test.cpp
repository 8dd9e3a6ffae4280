#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::json {
namespace {

std::string parse_error(std::string_view text, int depth = kDataDepth) {
  auto v = parse(text, depth);
  return v ? "ok" : v.error().to_string();
}

TEST(JsonWrite, DoublesUseShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},           {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},        {0.00001, "0.00001"},
      {0.000015, "0.000015"}, {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},     {0.1, "0.1"},
      {-0.0, "-0.0"},         {0.0, "0.0"},
      {123.456, "123.456"},   {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},         {1234567890123456789.0, "1.2345678901234568e+18"},
  };
  // Every layout at its widest: sixteen whole digits, seventeen digits around the point,
  // seventeen after leading zeros, seventeen before an exponent of three digits; the tiniest.
  const Case widest[] = {
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345.67, "123456789012345.67"},
      {-0.12345678901234568, "-0.12345678901234568"},
      {1.2345678901234568e-5, "0.000012345678901234568"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-323, "1e-323"},
      {100.0, "100.0"},
      {1e21, "1e+21"},
      {1e-100, "1e-100"},
  };
  // Powers of two take the other way to their digits, which may be a single one.
  const Case powers_of_two[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {1024.0, "1024.0"},
      {0.0625, "0.0625"},
      {4503599627370496.0, "4503599627370496.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9.5367431640625e-7, "9.5367431640625e-7"},
      {1.2676506002282294e30, "1.2676506002282294e+30"},
  };
  for (const Case& c : powers_of_two) EXPECT_EQ(write(Value(c.value)), c.text) << c.text;
  for (const Case& c : widest) EXPECT_EQ(write(Value(c.value)), c.text) << c.text;
  for (const Case& c : cases) EXPECT_EQ(write(Value(c.value)), c.text) << c.text;
  EXPECT_EQ(write(Value(std::nan(""))), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(write(Value("a\tb\x01/é\"\\\b\f\n\r\x7f")),
            "\"a\\tb\\u0001/é\\\"\\\\\\b\\f\\n\\r\x7f\"");
}

TEST(JsonWrite, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;  // between the quotes
  } cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},                                      // a byte that never starts a sequence
      {"\x80x", r + "x"},                                   // a lone continuation byte
      {"\xc0\xaf", r + r},                                  // overlong two-byte form
      {"\xe0\x80\xaf", r + r + r},                          // overlong three-byte form
      {"\xed\xa0\x80\xed\xbf\xbf", r + r + r + r + r + r},  // surrogates
      {"\xf4\x90\x80\x80", r + r + r + r},                  // above U+10FFFF
      {"ok\xe2\x82", "ok" + r},                             // truncated at the end
      {"\xf0\x9f\x98"
       "\"",
       r + "\\\""},  // truncated before an escape
      {"12345678\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "12345678\xc3\xa9\xf0\x9f\x98\x80" + r},
      {"long ascii run before it \xff", "long ascii run before it " + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string written = write(Value(c.in));
    EXPECT_EQ(written, "\"" + c.out + "\"");
    auto back = parse(written);
    ASSERT_TRUE(back) << back.error().to_string();
    // Keys go through the same path, so an object written with one reads back too.
    Writer w;
    w.begin_object();
    w.key(c.in);
    w.null();
    w.end_object();
    EXPECT_EQ(w.text(), "{\"" + c.out + "\":null}");
    EXPECT_TRUE(parse(w.text()));
  }
}

TEST(JsonWrite, QuotedWithinABudget) {
  struct Case {
    std::string text;
    std::size_t budget;
    bool fits;
  } cases[] = {
      {"", 1, false},
      {"", 2, true},
      {"abc", 4, false},
      {"abc", 5, true},
      {"a\nb", 5, false},  // the escape makes it six
      {"a\nb", 6, true},
      {"\x01", 7, false},  // \u0001 and the quotes make eight
      {"\x01", 8, true},
      {"\xff", 4, false},  // one bad byte grows into three
      {"\xff", 5, true},
      {std::string(100, '"'), 201, false},
      {std::string(100, '"'), 202, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " within " + std::to_string(c.budget));
    std::string out = "prefix";
    std::size_t budget = c.budget;
    EXPECT_EQ(append_quoted_within(out, c.text, budget), c.fits);
    if (c.fits) {
      std::string alone;
      append_quoted(alone, c.text);
      EXPECT_EQ(out, "prefix" + alone);
      EXPECT_EQ(budget, c.budget - alone.size());
    } else {
      EXPECT_EQ(out, "prefix");
      EXPECT_EQ(budget, c.budget);
    }
  }
  // Rows written one after another until the budget runs out take exactly what they wrote.
  std::string out;
  std::size_t budget = 12;
  EXPECT_TRUE(append_quoted_within(out, "abcd", budget));
  EXPECT_TRUE(append_quoted_within(out, "efgh", budget));
  EXPECT_EQ(budget, 0u);
  EXPECT_FALSE(append_quoted_within(out, "", budget));
  EXPECT_EQ(out, "\"abcd\"\"efgh\"");
}

// The writer copies plain bytes 16 and 8 at a time and the last few as a shifted word: a byte
// that needs care must be found wherever it stands in those pieces, for texts of every length
// around them. plain_run_length, which scans 16 at a time, must end the run exactly there,
// and only there: a piece the writer copies as it is (well-formed UTF-8) does not end it.
TEST(JsonWrite, EscapesWhereverTheyStand) {
  struct Piece {
    std::string in;
    std::string out;
  } pieces[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},           {"\n", "\\n"},
      {"\x01", "\\u0001"},      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xff", "\xef\xbf\xbd"}, {"\xc3", "\xef\xbf\xbd"}};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const Piece& piece : pieces) {
        const std::string text = std::string(at, 'a') + piece.in + std::string(length - at, 'b');
        const std::string expected =
            "\"" + std::string(at, 'a') + piece.out + std::string(length - at, 'b') + "\"";
        std::string out;
        append_quoted(out, text);
        ASSERT_EQ(out, expected) << length << " " << at;
        ASSERT_EQ(plain_run_length(text), piece.in == piece.out ? text.size() : at)
            << length << " " << at;
        std::size_t budget = expected.size();
        std::string within = "x";
        ASSERT_TRUE(append_quoted_within(within, text, budget));
        ASSERT_EQ(within, "x" + expected);
        ASSERT_EQ(budget, 0u);
        budget = expected.size() - 1;
        ASSERT_FALSE(append_quoted_within(within, text, budget));
        ASSERT_EQ(within, "x" + expected);
      }
    }
  }
}

// A caller that reserved the size of the text gets it written in that memory, whatever value
// ends the document.
TEST(JsonWrite, WritesIntoAnExactReservation) {
  const char* documents[] = {
      "[0]",
      "[18446744073709551615]",
      "[-9223372036854775808]",
      "[0.30000000000000004]",
      "[-1.7976931348623157e+308]",
      "{\"k\":\"a\\\"b\\\\c\\u0001\xc3\xa9\"}",
      "[\"0123456789abcdef0123456789\\n\"]",
      "[null,true,false,{},[]]",
  };
  for (const char* document : documents) {
    const Value value = *parse(document);
    std::string out;
    out.reserve(std::strlen(document));
    const char* memory = out.data();
    write_to(out, value);
    EXPECT_EQ(out, document);
    EXPECT_EQ(out.data(), memory) << document;
  }
}

// Integers of every length, on both sides of each power of ten (where the digits move to the
// next group of eight), written as std::to_string writes them.
TEST(JsonWrite, IntegersOfEveryLength) {
  std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 10;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  for (std::uint64_t v : values) {
    std::string appended = "x";
    append_unsigned(appended, v);
    EXPECT_EQ(appended, "x" + std::to_string(v));
    Writer writer;
    writer.begin_array();
    writer.unsigned_integer(v);
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      writer.signed_integer(static_cast<std::int64_t>(v));
      writer.signed_integer(-static_cast<std::int64_t>(v));
    }
    writer.end_array();
    std::string expected = "[" + std::to_string(v);
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      expected += "," + std::to_string(v) + "," + std::to_string(-static_cast<std::int64_t>(v));
    EXPECT_EQ(writer.text(), expected + "]");
  }
  Writer writer;
  writer.signed_integer(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(writer.text(), "-9223372036854775808");
}
TEST(JsonWrite, PrettyAndCompactForms) {
  Value v(Object{{"a", 1},
                 {"b", Array{Value(true), Value(), Value(Object{})}},
                 {"c", Array{}},
                 {"d", Object{{"x", "y"}}}});
  EXPECT_EQ(write(v), R"({"a":1,"b":[true,null,{}],"c":[],"d":{"x":"y"}})");
  EXPECT_EQ(write(v, Style::Pretty),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": [],\n"
            "  \"d\": {\n    \"x\": \"y\"\n  }\n}");
  EXPECT_EQ(write(Value(Array{}), Style::Pretty), "[]");
}

TEST(JsonParse, RoundTripsNumbersAndKeepsExactText) {
  auto v = parse(R"([0, -1, 18446744073709551615, -9223372036854775808, 1.5, -0,
                    123456789012345678901234567890, 0.12345678901234567890123])");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(write(*v),
            "[0,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,"
            "123456789012345678901234567890,0.12345678901234567890123]");
}

TEST(JsonParse, DoublesAtTheEdgesOfTheirRange) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"5e-324", "5e-324"},  // the least subnormal
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      // Below every subnormal: zero, as strtod reads it, with the text that says otherwise.
      {"1e-400", "1e-400"},
      {"-1e-400", "-1e-400"},
      {"0e-400", "0.0"},
      {"-0.000e-400", "-0.0"},
      // 17 digits that are the shortest text of their double: nothing to keep.
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"-3.333333333333333E-1", "-0.3333333333333333"},
      {"-0.49899699097291877", "-0.49899699097291877"},  // shortest is 16 digits: another number
      {"1.00000000000000000000", "1.0"},
      // More digits than a double carries, naming another number: kept as written.
      {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {"0.30000000000000005", "0.30000000000000005"},
      {"9007199254740993.0", "9007199254740993.0"},
      {"1.5e308", "1.5e+308"},
      {"-1.5E-7", "-1.5e-7"},
      {"123456.5e-3", "123.4565"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
  EXPECT_EQ(parse_error("1.8e308"), "number out of range at line 1 column 7");
  EXPECT_EQ(parse_error("-1e400"), "number out of range at line 1 column 6");
}

// Every reading of a double's digits is the correctly rounded one: the fast reader's, for
// decimals of up to nineteen digits at every power of ten, near halfway points and at the edges
// of the normal range, against std::from_chars.
TEST(JsonParse, DoublesReadAsTheNearestDouble) {
  std::mt19937_64 random(20261224);
  std::vector<std::string> literals;
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 19);
    std::string text = i % 2 ? "-" : "";
    std::uint64_t decimal = random();
    std::string all = std::to_string(decimal);
    all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(digits)));
    text += all.substr(0, 1) + (all.size() > 1 ? "." + all.substr(1) : "") + "e" +
            std::to_string(static_cast<int>(random() % 638) - 330);
    literals.push_back(text);
  }
  // Halfway between two doubles, and a hair either side, written out in full.
  for (double d : {1.0, 3.0e-300, 7.0e300, 0.1, 123456.789, 2.2250738585072014e-308}) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int k = 0; k < 50; ++k) {
      const double low = std::bit_cast<double>(bits + static_cast<std::uint64_t>(k));
      const double high = std::nextafter(low, INFINITY);
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.18e", low / 2 + high / 2);
      literals.push_back(buffer);
      std::snprintf(buffer, sizeof buffer, "%.16e", low);
      literals.push_back(buffer);
    }
  }
  std::string text = "[";
  for (const std::string& literal : literals) text += literal + ",";
  text.back() = ']';
  auto read = parse(text);
  ASSERT_TRUE(read) << read.error().to_string();
  const Array& values = read->as_array();
  ASSERT_EQ(values.size(), literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    double expected = 0;
    const std::string& literal = literals[i];
    const auto [end, ec] =
        std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    if (ec != std::errc()) expected = std::strtod(literal.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(values[i].as_number().as_double()),
              std::bit_cast<std::uint64_t>(expected))
        << literal;
  }
}

TEST(JsonParse, DuplicateKeyKeepsLaterValueInFirstPlace) {
  auto v = parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":3,"b":2})");
}

TEST(JsonParse, FaultsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n  ", "ok"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\n\"abc", "EOF while parsing a string at line 2 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"[\"\\uDFAA\"]", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\\ude00\"", "ok"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingLimitIsAParameter) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(128), kRecordDepth), "ok");
  EXPECT_EQ(parse_error(nested(129), kRecordDepth),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, DecodesEscapesToUtf8) {
  auto v = parse(R"("\u00e9\ud83d\ude00\/\n")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "é\xf0\x9f\x98\x80/\n");
}

TEST(JsonObject, LargeObjectsStayIndexedAndOrdered) {
  Object o;
  for (int i = 0; i < 1000; ++i) o.set("k" + std::to_string(999 - i), i);
  o.set("k500", -1);
  ASSERT_EQ(o.size(), 1000u);
  EXPECT_EQ(o.at(0).first, "k999");
  EXPECT_EQ(o.find("k500")->as_number().as_signed(), -1);
  EXPECT_EQ(o.find("missing"), nullptr);
}

TEST(JsonSkip, SkippedValuesCountAgainstTheNestingLimit) {
  // The outer array is the first level; 126 more inside it are the most a document holds.
  auto nested = [](int levels) {
    return "[" + std::string(levels, '[') + std::string(levels, ']') + ",{\"a\":[1,{}]}]";
  };
  const std::string most = nested(126);
  const std::string one_more = nested(127);
  TextSource fits(most);
  ASSERT_TRUE(fits.skip());
  EXPECT_TRUE(fits.end());
  TextSource deep(one_more);
  EXPECT_EQ(deep.skip().error().to_string(), "recursion limit exceeded at line 1 column 128");
  TextSource bad("{\"a\" 1}");
  EXPECT_EQ(bad.skip().error().to_string(), "expected `:` at line 1 column 6");
}

TEST(JsonSkip, UnknownKeysOfARecordAreHeldToTheLimitToo) {
  // An unknown key of a record one level down: its value may open 126 more levels.
  auto record = [](int levels) {
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const FieldSpec fields[] = {{"a", Presence::Optional}};
  const RecordSpec spec{"struct T", fields};
  auto read = [&](const std::string& text) {
    TextSource in(text);
    auto done = in.record(spec, [](std::size_t, Source&) -> Read<void> { return {}; });
    return done ? std::string("ok") : done.error().to_string();
  };
  EXPECT_EQ(read(record(126)), "ok");
  EXPECT_EQ(read(record(127)), "recursion limit exceeded at line 1 column 132");
  // The budget is whole again after a skip: a second skipped value may go as deep.
  EXPECT_EQ(read("{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                 ",\"y\":" + std::string(126, '[') + std::string(126, ']') + "}"),
            "ok");
}

}  // namespace
}  // namespace tavolk::json

namespace tavolk::json {
namespace {

// `parse` reads well-formed text with a fast reader and hands everything else to the stepwise
// one; on any text both must give the same value (or the same fault).
TEST(JsonParse, FastAndStepwiseReadersAgree) {
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  const char* cases[] = {
      "[]",
      "{}",
      "[ ]",
      "{ }",
      " [ 1 , [ ] , { } ] ",
      "[0,-0,1,-1,0.5,-2.5e-3,1E+2]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1e-400,5e-324,123456789012345678901234567890,0.12345678901234567890123]",
      // Read with one exact division or product, or not: at the edges of 2^53 and 10^22.
      "[4.35,-0.0,1.5e-22,9007199254740991e22,9007199254740992e-22,9007199254740993.5,1e23,"
      "0.000000000000000000001234567890123456789,1234567890123456789e-40,1.00000000000000000000,"
      "1258269769460000E-330]",
      R"({"a":1,"b":{"c":[true,false,null]},"a":[2]})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k3":0})",
      R"({"a\"b":{"c\"d":1,"e\u0041":[{"\\":2}]},"a\"b":3,"x":{"a\"b":4}})",
      // Long keys met again, plain and escaped, with long texts after them.
      R"({"a long key of many bytes":"the first long value","other":1,"a long key of many bytes":)"
      R"("the second long value","a long \"escaped\" key":[1],"a long \"escaped\" key":"the last )"
      R"(long value of all","after":"one more long text"})",
      R"(["","\"","\\","\/\b\f\n\r\t","\u00e9\ud83d\ude00","plain text longer than eight bytes"])",
      "[\"caf\xc3\xa9\",\"\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "\"\xff\"",
      "\"\xc3\"",
      "[\"a\\u00\"]",
      "[1,]",
      "[1 2]",
      "{\"a\":}",
      "{\"a\" 1}",
      "[\"\x01\"]",
      "01",
      "-",
      "1.",
      "1e",
      "-a",
      "[\"\\ud800\"]",
      "[\"\\udc00\"]",
      "[\"\\ud800\\u0041\"]",
      "nul",
      "truex",
      "[1]x",
      "[[[[",
      "]]",
      "{\"a\":1}}",
      "{\"a\":[1,{\"b\":\"]\\\"[\"}]}",
      nested.c_str(),
  };
  // Runs of digits of every length in each part of a number, some ending the text, against
  // the fast reader's eight at a time.
  std::vector<std::string> numbers;
  const std::string digits = "123456789012345678901234";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string run = digits.substr(0, n);
    const std::string zeros = "0.000" + run;
    for (const std::string& number : {run, "-" + run, "0." + run, run + "." + run, zeros,
                                      run + "e" + run.substr(0, 3), "-0." + run + "E-7"}) {
      numbers.push_back(number);
      numbers.push_back("[" + number + "," + number + "]");
    }
  }
  // Fractions with every number of digits on either side of the point, signed or not, and the
  // faults around them, against the fast reader's short decimals (seven digits at most on
  // either side, no exponent), some with room after them for its looks and some not.
  for (std::size_t whole = 1; whole <= 9; ++whole) {
    for (std::size_t fraction = 1; fraction <= 9; ++fraction) {
      for (const char* sign : {"", "-"}) {
        const std::string number =
            sign + digits.substr(0, whole) + "." + digits.substr(whole, fraction);
        numbers.push_back("[" + number + "," + number + ",1.5,7.25,0]");
        numbers.push_back("[" + number + "]");
      }
    }
  }
  for (const char* fault : {"01.5", "-01.25", "00.0", "1.", "-.5", "1.e5", "1.5e", "1.5x", "1.5.5",
                            "1.25E2", "0.1234567e1", "-0.0", "0.0000001", "9999999.9999999"}) {
    numbers.push_back(std::string("[") + fault + "," + fault + ",1.5,7.25,0]");
  }
  // Texts of every length up to past two of the fast reader's sixteen-byte looks, plain or
  // stopped near their end by an escape, a run of escapes, a multi-byte sequence or a control
  // byte, in a document whose bytes are all UTF-8 or not, and last in a document.
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 40; ++n) {
    for (const char* end : {"", "\\n", "\\n\\t\\\\\\\"\\/x\\b\\f\\r", "\xc3\xa9", "\x01"}) {
      const std::string text = std::string(n, 'x') + end;
      texts.push_back("[\"" + text + "\"]");
      for (const char* after : {"", "\xff"}) {
        // A long text after, so that there are bytes to read past each and room for them.
        const std::string room = "\"" + std::string(40, 'y') + "\"";
        texts.push_back("[\"" + text + "\",\"" + after + "\"," + room + "]");
        texts.push_back("{\"" + text + "\":\"" + text + "\",\"k\":\"" + after + "\",\"z\":" + room +
                        "}");
      }
    }
  }
  std::vector<const char*> all(std::begin(cases), std::end(cases));
  for (const std::string& number : numbers) all.push_back(number.c_str());
  for (const std::string& text : texts) all.push_back(text.c_str());
  for (const char* text : all) {
    auto fast = parse(text);
    auto stepwise = detail::parse_by_steps(text, kDataDepth);
    ASSERT_EQ(fast.has_value(), stepwise.has_value()) << text;
    if (fast) {
      EXPECT_TRUE(*fast == *stepwise) << text;
      EXPECT_EQ(write(*fast), write(*stepwise)) << text;
    } else {
      EXPECT_EQ(fast.error().to_string(), stepwise.error().to_string()) << text;
    }
  }
}

// A number of 16 or 17 significant digits keeps its text unless those are the shortest digits
// of the double it reads as: the fast reader decides that from where the text lies from the
// double, the stepwise one from the double's shortest digits. Around many doubles of every
// size the fast reader meets (one rounding or not): their shortest digits, seventeen, sixteen,
// the seventeen-digit neighbours, and the decimals halfway between a double and the next.
TEST(JsonParse, KeepsTheTextOfManyDigitsWhereTheShortestDiffer) {
  std::mt19937_64 random(20261225);
  std::vector<std::string> numbers = {"0.30000000000000004",
                                      "0.30000000000000005",
                                      "0.1000000000000000",
                                      "0.10000000000000001",
                                      "9007199254740993",
                                      "4503599627370497.5",
                                      "2.2250738585072014e-308",
                                      "1.7976931348623157e308",
                                      "0.49899699097291877",
                                      "1.0000000000000002",
                                      "1.0000000000000001",
                                      "0.9999999999999999",
                                      "0.99999999999999994",
                                      "0.99999999999999995",
                                      "1e22",
                                      "1e23"};
  const auto add = [&](double d) {
    char text[40];
    for (const char* format : {"%.15e", "%.16e", "%.17g", "%.16g"}) {
      std::snprintf(text, sizeof text, format, d);
      numbers.push_back(text);
    }
    numbers.push_back(format_double(d));
    // The seventeen digits one step either way, and halfway to the next double.
    std::snprintf(text, sizeof text, "%.16e", d);
    std::string digits(text);
    const std::size_t e = digits.find('e');
    for (const int step : {-1, 1}) {
      std::string next = digits;
      char& last = next[e - 1];
      if ((step < 0 && last == '0') || (step > 0 && last == '9')) continue;
      last = static_cast<char>(last + step);
      numbers.push_back(next);
    }
    const double up = std::nextafter(d, INFINITY);
    std::snprintf(text, sizeof text, "%.16e", d + (up - d) / 2);
    numbers.push_back(text);
  };
  for (int i = 0; i < 4000; ++i) {
    // Doubles from 10^-30 to 10^30, and some at the lowest of a binade.
    const std::uint64_t biased = 1023 - 100 + random() % 200;
    std::uint64_t fraction = random() & ((std::uint64_t{1} << 52) - 1);
    if (i % 50 == 0) fraction = 0;
    add(std::bit_cast<double>(biased << 52 | fraction));
  }
  for (int i = 1; i < 2000; ++i) add(1.0 / i);
  for (int i = 0; i < 2000; ++i) add(static_cast<double>(i) * 0.37);
  for (std::size_t from = 0; from < numbers.size(); from += 500) {
    std::string text = "[";
    for (std::size_t i = from; i < std::min(numbers.size(), from + 500); ++i)
      text += (i == from ? "" : ",") + numbers[i];
    text += "]";
    auto fast = detail::parse_fast(text, kDataDepth);
    auto stepwise = detail::parse_by_steps(text, kDataDepth);
    ASSERT_TRUE(fast && stepwise) << text;
    const Array& a = fast->as_array();
    const Array& b = stepwise->as_array();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Number& x = a[i].as_number();
      const Number& y = b[i].as_number();
      EXPECT_EQ(x.exact(), y.exact()) << numbers[from + i];
      EXPECT_EQ(x.exact_text(), y.exact_text()) << numbers[from + i];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.as_double()),
                std::bit_cast<std::uint64_t>(y.as_double()))
          << numbers[from + i];
    }
  }
}

// The fast reader looks at the text 64 bytes at a time: a sequence of UTF-8, well-formed or
// not, a run of backslashes or an escape reads the same wherever it stands against those blocks,
// after plain bytes or after other sequences (a block with any is checked at once), and before
// a block of plain bytes (which is not checked, but must not end a sequence cut short).
TEST(JsonParse, TextsReadTheSameAcrossTheFastReadersBlocks) {
  const char* pieces[] = {
      "\xc3\xa9",
      "\xe4\xb8\xad",
      "\xf0\x9f\x98\x80",
      "\xc3x",
      "\xe4\xb8",
      "\xf0\x9f\x98",
      "\xed\xa0\x80",
      "\xc0\x80",
      "\xf4\x90\x80\x80",
      "\xe0\x9f\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xf5\x80\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xef\xbf\xbf",
      "\xc2\x80\x80",
      "\x80",
      "\xff",
      "\\\\",
      "\\\\\\\"",
      "\\\"",
      "\\u00e9\\ud83d\\ude00",
      "\\n\\t\\\"",
  };
  // Enough plain bytes after a piece to fill the next block whole.
  constexpr std::size_t kPlainBlock = 130;
  for (const char* piece : pieces) {
    for (std::size_t before = 40; before <= 72; ++before) {
      for (const bool sequences : {false, true}) {
        // The piece inside a text, then again in a key, after `before` bytes.
        std::string filler(before, 'a');
        for (std::size_t at = 0; sequences && at + 2 <= before; at += 2)
          filler.replace(at, 2, "\xc3\xa9");
        const std::string texts[] = {
            "[\"" + filler + piece + "b\",{\"" + std::string(before % 7, 'k') + piece +
                "\":" + std::string(before, ' ') + "1}]",
            "[\"" + filler + piece + std::string(kPlainBlock, 'b') + "\",1]",
        };
        for (const std::string& text : texts) {
          auto fast = parse(text);
          auto stepwise = detail::parse_by_steps(text, kDataDepth);
          ASSERT_EQ(fast.has_value(), stepwise.has_value()) << text;
          if (fast) {
            EXPECT_TRUE(*fast == *stepwise) << text;
          } else {
            EXPECT_EQ(fast.error().to_string(), stepwise.error().to_string()) << text;
          }
        }
      }
    }
  }
}

// The fast reader's first pass looks at 16, 32 or 64 bytes at once, as far as the processor
// has them: each way finds the same containers, texts, numbers and sequences wherever they stand
// against its blocks, so that the fast reader reads well-formed documents itself, to the value
// the stepwise reader reads, and refuses the others. A way the processor lacks is skipped.
class JsonBlockLooks : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    if (GetParam() > widest_)
      GTEST_SKIP() << "the processor looks at no " << GetParam() << " bytes at once";
    detail::set_block_look(GetParam());
  }
  void TearDown() override { detail::set_block_look(widest_); }

  // The fast reader reads `text` as the stepwise one does, or refuses it where that one does;
  // read from a buffer that ends where the text ends, so that a look past it is seen.
  static void read_alike(const std::string& text) {
    const auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    const std::string_view exact(bytes.get(), text.size());
    auto fast = detail::parse_fast(exact, kDataDepth);
    auto stepwise = detail::parse_by_steps(exact, kDataDepth);
    ASSERT_EQ(fast.has_value(), stepwise.has_value()) << text.substr(0, 200);
    if (fast) {
      EXPECT_TRUE(*fast == *stepwise) << text.substr(0, 200);
    }
  }

 private:
  const unsigned widest_ = detail::widest_block_look();
};

TEST_P(JsonBlockLooks, FindWhatTheWidestFinds) {
  const char* pieces[] = {
      "[1,[2,3],{},[]]",
      // Containers that hold none, empty or not, with white space inside and around.
      "[[ ],[1,2,3],{ },{\"a\":[ ],\"b\":2},[[0]],{\"c\":{ \"d\" : 1 }},[ 4 , 5 ]]",
      "{\"k\":{\"a\":[true,false,null]},\"j\":\"v\"}",
      "\"\\\\\\\"]{,:\"",
      "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"",
      "\"\\u00e9\\ud83d\\ude00\\n\"",
      // Escapes of one letter and runs of backslashes in a text longer than a block.
      R"("\"quoted\" \\ back\\\\slashes\t\n\/\b\f\r and more \\\" words that go on past )"
      R"(one block of sixty-four bytes \u00e9 and \\\\\\\" end")",
      "12345678901234567890123,-0.12345678901234567,1e5",
      " \t\r\n[ 1 , 2 ]\n",
      // Malformed: refused whichever way it is looked at.
      "\"\xc3x\"",
      "\"\xed\xa0\x80\"",
      "\"\x01\"",
      R"("a text that runs on for longer than one block of sixty-four bytes, then \q")",
      "[1,,2]",
      "{\"a\" 1}",
  };
  for (const char* piece : pieces) {
    for (std::size_t before = 0; before <= 70; ++before) {
      // The piece after `before` bytes of a text, then after as many of white space, in an
      // array with a long text after it, so that the blocks past it are read too.
      const std::string texts[] = {
          "[\"" + std::string(before, 'a') + "\"," + piece + ",\"" + std::string(70, 'b') + "\"]",
          "[" + std::string(before, ' ') + piece + "," + std::string(before, '7') + "]",
      };
      for (const std::string& text : texts) read_alike(text);
    }
  }
}

// A sequence, whole or cut short, at every place against the first pass's blocks and their
// halves, with another after it at a distance: in the same half, the next one or further.
TEST_P(JsonBlockLooks, SequencesReadAlikeWhereverTheyStand) {
  for (const char* sequence : {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3", "\xe4\xb8",
                               "\xf0\x9f\x98", "\x80"}) {
    for (std::size_t at = 0; at < 130; ++at) {
      for (const std::size_t gap : {0, 20, 40, 70}) {
        read_alike("[\"" + std::string(at, 'a') + sequence + std::string(gap, 'b') + "\xc3\xa9" +
                   std::string(70, 'c') + "\"]");
      }
    }
  }
}

TEST_P(JsonBlockLooks, KeysReadAgainstTheObjectBefore) {
  // An object after another at its depth, whose keys the fast reader first reads as that
  // one's: the same keys or not, in the same order or not, given again, escaped in one and not
  // the other, with white space or a fault where the earlier one's end, in documents whose
  // bytes are all UTF-8 or not, with room after them for the reader's looks.
  const char* models[] = {R"({"ab":1,"cd":2})",
                          R"({"a\u0062":1,"c\"d":2})",
                          R"({"":1,"k":2})",
                          R"({"thirteen_byte":1,"x":2})",
                          R"({"fourteen_bytes":1,"x":2})",
                          R"({"c\"d":1,"e\"f":2,"a\u0001":3})",
                          "{\"\xc3\xa9\":1,\"ab\":{\"ab\":2}}"};
  const char* laters[] = {
      R"({"ab":3,"cd":4})",
      R"({"ab":3,"ab":4})",
      R"({"ab":3,"cd":4,"cd":5})",
      R"({"cd":3,"ab":4})",
      R"({"cd":3,"ab":4,"cd":5})",
      R"({"abc":3,"a":4})",
      R"({"ab" :3})",
      R"({ "ab": 3 , "cd" : 4 })",
      R"({"ab\"":3})",
      R"({"ab\:3})",
      "{\"ab\x01\":3}",
      // A text cut short by a byte that is no closing quote, or that holds the model's quote
      // unescaped, in objects whose quotes pair as the first pass pairs them.
      R"({"ab\:",","cd\:2})",
      "{\"ab\x01:\",\",\"cd\x01:2}",
      R"({"c"d":",","e"f":2})",
      "{\"c\\\"d\":1,\"e\\\"f\":2,\"a\x01\":3}",
      R"({"ab":3,"cd"})",
      R"({"c\"d":3,"":4,"k":5,"":6})",
      R"({"thirteen_byte":3,"thirteen_bytes":4,"x":5})",
      R"({"fourteen_bytes":3,"x":4,"x":5})",
      "{\"\xc3\xa9\":3,\"ab\":{\"ab\":4,\"ab\":5}}",
  };
  for (const char* model : models) {
    for (const char* later : laters) {
      for (const char* after : {"", "\xff"}) {
        read_alike(std::string("[") + model + "," + later + "," + model + ",{\"tail\":\"" + after +
                   std::string(40, 'y') + "\"}]");
      }
    }
  }
  // Objects with an index of their keys, after one without and after one with.
  std::string members;
  for (int k = 0; k < 12; ++k)
    members += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  const std::string indexed = "{" + members + "\"k3\":0}";
  const std::string small = R"({"k0":0,"k1":1,"k2":2,"k3":3})";
  for (const std::string& model : {small, indexed}) read_alike("[" + model + "," + indexed + "]");
}

// The second pass copies a text's plain bytes many at a time and decodes the escapes between
// them, several in one look: each escape reads the same wherever it stands against those looks
// (at a look's last byte too), after another in the same look, and where the text or the
// document leaves no room for a whole look.
TEST_P(JsonBlockLooks, DecodeEscapesWhereverTheyStand) {
  const char* escapes[] = {
      "\\\"", "\\\\", "\\\\\\\"", "\\n\\t", "\\/", "\\u00e9", "\\ud83d\\ude00",
      // Faults: refused wherever they stand.
      "\\q", "\x01", "\\ud800x", "\\u00g0", "\xc3(",
  };
  for (const char* escape : escapes) {
    for (std::size_t at = 0; at <= 72; ++at) {
      for (const std::size_t after : {0, 5, 40, 90}) {
        const std::string text = "\"" + std::string(at, 'a') + escape + "b\\\"\xc3\xa9" +
                                 std::string(after, 'c') + "\"";
        read_alike("[" + text + "]");
        read_alike("[" + text + "," + text + ",1]");
      }
    }
  }
}

// Where the tree's room runs short of what its texts take: escapes that end near the block's
// end before sequences of several bytes, numbers too small for a double (whose texts are kept)
// beside texts that need their room, and an exponent that makes up for a million zeros.
TEST_P(JsonBlockLooks, AcceptsWhatTheStepwiseReaderAccepts) {
  std::string zeros;
  for (int i = 0; i < 100; ++i) zeros += ",0";
  for (int escapes = 0; escapes <= 12; ++escapes) {
    for (int euros = 0; euros <= 24; euros += 4) {
      std::string text = "[\"";
      for (int i = 0; i < escapes; ++i) text += "\\u0041";
      for (int i = 0; i < euros; ++i) text += "\xe2\x82\xac";
      read_alike(text + "\"" + zeros + "]");
    }
  }
  for (const char* number : {"1e-400", "-1e-325", "5e-940", "0.1e-940", "1.5e-2223456789"}) {
    for (const char* after : {"", R"(,"a\"b")", R"(,{"":{"":["\u00e9"]},"a\"b":2})",
                              R"(,{"x":["\u00e9"],"a\"b":2},12345678901234567890)"}) {
      read_alike(std::string("[") + number + after + "]");
    }
  }
  const std::string far = "[0." + std::string(1000000, '0') + "1e1000005]";
  read_alike(far);
  auto read = detail::parse_fast(far, kDataDepth);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->as_array()[0].as_number().as_double(), 10000.0);
}

// Named by the instructions each look takes, so that a run tells a look the processor lacks
// from a test that skipped for want of something else.
INSTANTIATE_TEST_SUITE_P(Widths, JsonBlockLooks, testing::Values(16u, 32u, 64u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return std::string(info.param == 64   ? "avx512"
                                              : info.param == 32 ? "avx2"
                                                                 : "sse2");
                         });

TEST(JsonValue, SixteenBytesThatOwnWhatTheyHold) {
  static_assert(sizeof(Value) == 16);
  Value exact(Number::from_text("123456789012345678901234567890", 1.2345678901234568e29));
  Value copy = exact;
  exact = Value("replaced");
  EXPECT_EQ(copy.as_number().text(), "123456789012345678901234567890");
  EXPECT_EQ(copy.as_number().as_double(), 1.2345678901234568e29);

  // Taking the place of its own container: the child is moved out before the container goes.
  Value tree = *parse(R"([{"a":["deep","er"]},2])");
  tree = std::move(tree.as_array()[0]);
  EXPECT_EQ(write(tree), R"({"a":["deep","er"]})");
  tree = tree.as_object().find("a")->as_array()[1];
  EXPECT_EQ(write(tree), R"("er")");

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(write(moved), "123456789012345678901234567890");

  // A value read as another type refuses, whatever bytes it holds: a server's text is never
  // taken for a container's address.
  const Value text("\x41\x41\x41\x41\x41\x41\x41\x41 inline");
  EXPECT_THROW((void)text.as_array(), std::bad_variant_access);
  EXPECT_THROW((void)text.as_object(), std::bad_variant_access);
  EXPECT_THROW((void)Value(7).as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value().as_number(), std::bad_variant_access);
  EXPECT_THROW((void)Value(Array{}).as_bool(), std::bad_variant_access);
}

}  // namespace
}  // namespace tavolk::json

namespace tavolk::json {
namespace {

// The writer's digits are the shortest that read back, as the standard library finds them, on
// doubles spread over every exponent and on the integers whose digits the writer splits.
TEST(JsonWrite, DoublesAreShortestAndReadBack) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto check = [](double d) {
    const std::string text = format_double(d, false);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    char shortest[32];
    auto sci =
        std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    std::string digits;
    for (const char* c = shortest; c < sci.ptr && *c != 'e'; ++c)
      if (*c >= '0' && *c <= '9') digits += *c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string ours;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') ours += c;
    ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size() - 1));
    while (ours.size() > 1 && ours.back() == '0') ours.pop_back();
    ASSERT_EQ(ours, digits) << text;
  };
  for (int i = 0; i < 1000000; ++i) {
    double d = std::bit_cast<double>(next());
    if (std::isfinite(d)) check(d);
  }
  // The smallest subnormals, whose interval holds few digits.
  for (std::uint64_t bits = 1; bits < 5000; ++bits) check(std::bit_cast<double>(bits));
  // Each binade's first doubles, where the gap below is half the gap above, and its last.
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (std::uint64_t fraction : {0ull, 1ull, 2ull, (1ull << 52) - 1}) {
      const double d = std::bit_cast<double>(exponent << 52 | fraction);
      if (d != 0) check(d);
    }
  }
  // Powers of ten and their neighbours.
  for (int e = -323; e <= 308; ++e) {
    const std::string text = "1e" + std::to_string(e);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    check(d);
    check(std::nextafter(d, 0.0));
    if (e < 308) check(std::nextafter(d, 2 * d));
  }
  for (std::uint64_t n = 1; n < 100000000000000000ull; n = n * 7 + 3) {
    check(static_cast<double>(n));
    check(static_cast<double>(n) / 1e9);
  }
  for (double d : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 123456789.0,
                   99999999.0, 100000000.0, 1e15, 1e16, 9007199254740993.0})
    check(d);
}

}  // namespace
}  // namespace tavolk::json

namespace tavolk::json {
namespace {

// Runs `body` on a thread of its own with a stack of `bytes`, so that a walk that recursed per
// level would overflow it.
void on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(JsonValue, AMillionLevelsOnASmallStack) {
  constexpr int kLevels = 1000000;
  on_small_stack(256 * 1024, [] {
    // Built by hand, arrays and objects in turn.
    Value deep("leaf");
    for (int level = 0; level < kLevels; ++level) {
      if (level % 2 == 0) {
        Array items;
        items.reserve(1);
        items.push_back(std::move(deep));
        deep = Value(std::move(items));
      } else {
        Object members;
        members.reserve(1);
        members.set("k", std::move(deep));
        deep = Value(std::move(members));
      }
    }
    const std::string text = write(deep);
    EXPECT_EQ(text.size(), std::size_t{kLevels / 2} * 2 + std::size_t{kLevels / 2} * 6 + 6);
    EXPECT_TRUE(text.starts_with("{\"k\":[{\"k\":[") && text.ends_with("]}]}"));
    EXPECT_EQ(text.find("\"leaf\""), std::size_t{kLevels / 2} * 5 + std::size_t{kLevels / 2});
    Value copy = deep;
    EXPECT_TRUE(copy == deep);
    // Read back into a document's arena: the same value, compared, copied and freed alike.
    auto parsed = parse(text, kLevels + 1);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_TRUE(*parsed == deep);
    EXPECT_EQ(write(*parsed), text);
    Value from_document = *parsed;
    EXPECT_TRUE(from_document == copy);
    deep = Value();
  });
}

// The stepwise reader, which words every fault, keeps its own stack too: a million levels read
// on a small stack, by it alone and as `parse` hands it a deep text the fast reader refuses.
TEST(JsonParse, TheStepwiseReaderReadsAMillionLevelsOnASmallStack) {
  constexpr int kLevels = 1000000;
  on_small_stack(256 * 1024, [] {
    std::string text;
    for (int level = 0; level < kLevels; ++level) text += level % 2 == 0 ? "[" : R"({"k":)";
    const std::size_t innermost = text.size();
    text += "0";
    for (int level = kLevels - 1; level >= 0; --level) text += level % 2 == 0 ? "]" : "}";
    auto read = detail::parse_by_steps(text, kLevels + 1);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(write(*read), text);
    auto refused = detail::parse_by_steps(text, kLevels);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(innermost - 4));
    std::string malformed = text;
    malformed.insert(innermost, "0");
    EXPECT_EQ(parse_error(malformed, kLevels + 1),
              "invalid number at line 1 column " + std::to_string(innermost + 2));
  });
}

TEST(JsonDocument, ItsTreeIsReadOnlyAndItsRootMayChange) {
  Value document = *parse(R"({"list":[1,2],"name":"a text longer than thirteen"})");
  Value& list = *document.as_object().find("list");
  EXPECT_THROW(list = Value(3), std::logic_error);
  EXPECT_THROW(list.as_array().push_back(3), std::logic_error);
  EXPECT_THROW(list.as_array()[0] = Value(5), std::logic_error);
  EXPECT_EQ(write(document), R"({"list":[1,2],"name":"a text longer than thirteen"})");
  // A copy may change; so may the root, which then holds a copy of its own.
  Value copy = list;
  copy.as_array().push_back(3);
  EXPECT_EQ(write(copy), "[1,2,3]");
  document.as_object().set("more", true);
  document.as_object().find("list")->as_array().push_back(4);
  EXPECT_EQ(write(document),
            R"({"list":[1,2,4],"name":"a text longer than thirteen","more":true})");
}

TEST(JsonDocument, AChangeMayTakeItsArgumentFromTheTreeItChanges) {
  // Over 1 MiB, so that the arena the root leaves when it first changes is unmapped at once.
  const std::string long_text(1 << 20, 'k');
  Value list = *parse(R"([")" + long_text + R"("])");
  list.as_array().push_back(std::move(list.as_array().back()));
  EXPECT_EQ(write(list), R"([")" + long_text + R"(",")" + long_text + R"("])");

  Value members = *parse(R"({"from":")" + long_text + R"("})");
  members.as_object().set(members.as_object().find("from")->as_string(), 1);
  EXPECT_EQ(write(members), R"({"from":")" + long_text + R"(",")" + long_text + R"(":1})");
  Value again = *parse(R"({"from":")" + long_text + R"("})");
  again.as_object()[again.as_object().find("from")->as_string()] = true;
  EXPECT_EQ(write(again), R"({"from":")" + long_text + R"(",")" + long_text + R"(":true})");
}

// Finding a member moves nothing; a change moves only the level it changes. Below 64 KiB and
// above it, where the arena is found by address from the start.
TEST(JsonDocument, ALookupLeavesWhatItFindsWhereItIs) {
  const std::string long_text = "a text longer than thirteen";
  for (const std::size_t padding : {std::size_t{0}, std::size_t{100000}}) {
    Value document = *parse(R"({"a":{"b":[1,"x"]},"c":")" + long_text + R"(","p":")" +
                            std::string(padding, 'p') + R"("})");
    Object& root = document.as_object();
    const Member* first = root.begin();
    const Value* a = root.find("a");
    const Value* b = a->find("b");
    const char* text = root.find("c")->as_string().data();
    Value& again = root["a"];
    EXPECT_EQ(&again, a);
    EXPECT_EQ(root.begin(), first);
    EXPECT_EQ(root["c"].as_string().data(), text);
    EXPECT_THROW(root["a"] = Value(1), std::logic_error);
    // A change copies the root's own level; what lies below it stays in place.
    root["k"] = root["c"];
    EXPECT_EQ(root.find("a")->find("b"), b);
    EXPECT_EQ(root.find("c")->as_string().data(), text);
    EXPECT_EQ(root["k"].as_string(), long_text);
    // A level below the change copies its own when it is first reached for a change (a shared
    // container, as a shared string does), and then stays where it is.
    Value& list = *root.find("a")->as_object().find("b");
    const Value* second = &list.as_array().at(1);
    list.as_array()[0] = Value(7);
    EXPECT_EQ(&list.as_array().at(1), second);
    EXPECT_EQ(root.find("a")->find("b"), &list);
    EXPECT_EQ(write(*root.find("a")), R"({"b":[7,"x"]})");
    EXPECT_EQ(b->as_array()[0].as_number().as_unsigned(), 1u);
    root["a"] = root["c"];
    EXPECT_EQ(write(document), R"({"a":")" + long_text + R"(","c":")" + long_text + R"(","p":")" +
                                   std::string(padding, 'p') + R"(","k":")" + long_text + R"("})");
  }
  // An object on the heap moves its members to grow; the one found first is read all the same.
  Object owned;
  owned.reserve(4);
  for (const char* key : {"a", "b", "c"}) owned.set(key, Value(long_text + key));
  owned.set("j", Value(long_text));
  owned["k"] = owned["j"];
  EXPECT_EQ(owned["k"].as_string(), long_text);
  EXPECT_EQ(owned.size(), 5u);
}

TEST(JsonDocument, AValueMovedOutOutlivesItsDocument) {
  // A small document's values are copied out; a large one's share its arena.
  for (const std::size_t padding : {std::size_t{0}, std::size_t{100000}}) {
    const std::string text = R"({"a":{"b":[true,"a text longer than thirteen"]},"c":")" +
                             std::string(padding, 'x') + R"(","n":123456789012345678901234567890})";
    Value kept;
    Value long_text;
    Value number;
    {
      auto document = parse(text);
      ASSERT_TRUE(document);
      Object& members = document->as_object();
      kept = std::move(*members.find("a"));
      long_text = std::move(members.find("a")->as_object().find("b")->as_array()[1]);
      number = std::move(*members.find("n"));
      // Moving out leaves the tree whole.
      EXPECT_EQ(write(*document), text);
    }
    EXPECT_EQ(write(kept), R"({"b":[true,"a text longer than thirteen"]})");
    EXPECT_EQ(long_text.as_string(), "a text longer than thirteen");
    EXPECT_EQ(number.as_number().exact_text(), "123456789012345678901234567890");
    kept = Value();
    EXPECT_EQ(long_text.as_string(), "a text longer than thirteen");
    Array holder;
    holder.push_back(std::move(number));
    EXPECT_EQ(write(Value(std::move(holder))), "[123456789012345678901234567890]");
  }
}

TEST(JsonParse, OneRepeatForEachKeyGivenAgain) {
  std::string text = "{\"a\":0";
  for (int i = 0; i < 1000; ++i) text += ",\"b\":1,\"a\":" + std::to_string(i);
  text += ",\"c\":2}";
  for (auto read : {parse(text), detail::parse_by_steps(text, kDataDepth)}) {
    ASSERT_TRUE(read);
    const Object& object = read->as_object();
    EXPECT_EQ(write(*read), R"({"a":999,"b":1,"c":2})");
    ASSERT_EQ(object.repeats().size(), 2u);
    EXPECT_EQ(object.at(object.repeats()[0].member).first, "a");
    EXPECT_EQ(object.repeats()[0].before, 2u);
    EXPECT_EQ(object.at(object.repeats()[1].member).first, "b");
    EXPECT_EQ(object.repeats()[1].before, 2u);
  }
}

TEST(JsonParse, ATreeOverItsBudgetIsRefusedByName) {
  auto zeros = [](std::size_t values) {
    std::string text = "[0";
    for (std::size_t i = 1; i < values; ++i) text += ",0";
    return text + "]";
  };
  // A thousand values of 16 bytes; refused before they are read, however the text ends.
  const std::string thousand = zeros(1000);
  EXPECT_TRUE(parse(thousand, kDataDepth, tree_budget_for(thousand.size())));
  for (const std::string& text : {thousand, thousand.substr(0, thousand.size() - 1)}) {
    auto refused = parse(text, kDataDepth, 15999);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().too_large);
    EXPECT_EQ(refused.error().to_string(),
              "its values would take more than 15999 bytes of memory at line 1 column 0");
  }
  EXPECT_EQ(parse("{\"a\":" + zeros(100000) + "}", kDataDepth, 1 << 20).error().to_string(),
            "its values would take more than 1 MiB of memory at line 1 column 0");
  EXPECT_FALSE(parse(thousand.substr(0, thousand.size() - 1)).error().too_large);
}

// The densest texts an answer of a given size may hold all fit the budget for that size.
TEST(JsonParse, DenseTextsFitTheBudgetForTheirSize) {
  auto repeat = [](std::string head, const std::string& piece, const std::string& tail,
                   int count = 5000) {
    for (int i = 0; i < count; ++i) head += (i ? "," : "") + piece;
    return head + tail;
  };
  // One-letter keys, `count` of them: "a", "b", …
  auto letters = [](int count) {
    std::string members;
    for (int i = 0; i < count; ++i) {
      const char letter = static_cast<char>('#' + i < '\\' ? '#' + i : '#' + i + 1);
      members += std::string(i ? "," : "") + "\"" + letter + "\":0";
    }
    return "{" + members + "}";
  };
  const std::string nested = std::string(100, '[') + "0" + std::string(100, ']');
  // The densest object of all: one empty key again and again, in a count of members whose key
  // index is largest for it (2^k + 1).
  const std::string densest = repeat("{", "\"\":0", "}", 4097);
  const std::string texts[] = {
      repeat("[", "0", "]"),
      repeat("[", "null", "]"),
      repeat("[", "\"\"", "]"),
      repeat("[", "[]", "]"),
      repeat("[", "{}", "]"),
      repeat("[", "[0]", "]"),
      repeat("[", nested, "]"),
      repeat("{", "\"a\":0", "}"),
      repeat("[", "\"ab\"", "]"),
      repeat("[", letters(9), "]", 500),
      repeat("[", letters(17), "]", 300),
      repeat("[", letters(65), "]", 80),
      repeat("[", repeat("{", "\"\":0", "}", 9), "]", 500),
      densest,
  };
  for (const std::string& text : texts) {
    auto read = parse(text, kDataDepth, tree_budget_for(text.size()));
    EXPECT_TRUE(read) << text.substr(0, 40) << ": " << read.error().to_string();
  }
  // The factor is no wider than the layout needs: the densest text takes nearly all of it.
  EXPECT_FALSE(parse(densest, kDataDepth, tree_budget_for(densest.size()) / 100 * 99));
}

// An array of zeros whose tree takes about `tree_bytes`.
std::string zeros_for_tree(std::size_t tree_bytes) {
  std::string text = "[0";
  for (std::size_t i = 1; i < tree_bytes / 16; ++i) text += ",0";
  return text + "]";
}

// Many threads reading at once, as the blocking pool does, and staying on: what the process
// keeps of their freed documents stays within its bound.
TEST(JsonArena, FreedBlocksKeptStayWithinOneBoundForTheProcess) {
  constexpr int kThreads = 48;
  const std::string texts[] = {zeros_for_tree(100 << 10), zeros_for_tree(200 << 10),
                               zeros_for_tree(400 << 10), zeros_for_tree(900 << 10)};
  std::barrier all_read(kThreads + 1);
  std::barrier all_freed(kThreads + 1);
  std::barrier checked(kThreads + 1);
  std::atomic<int> read{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        auto document = parse(texts[t % 4]);
        if (document && document->as_array().size() > 1000) ++read;
        all_read.arrive_and_wait();
      }
      all_freed.arrive_and_wait();
      checked.arrive_and_wait();
    });
  }
  all_read.arrive_and_wait();
  all_freed.arrive_and_wait();
  EXPECT_EQ(read.load(), kThreads);
  const std::size_t kept = detail::cached_block_bytes();
  EXPECT_LE(kept, std::size_t{4} << 20);
  EXPECT_GT(kept, 0u);
  {
    // The next documents take blocks the cache kept.
    std::vector<Value> again;
    for (const std::string& text : texts) again.push_back(*parse(text));
    EXPECT_LT(detail::cached_block_bytes(), kept);
  }
  checked.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
}

// A document read while its thread ends, after whatever the reader keeps for the thread went.
TEST(JsonArena, ADocumentReadAsItsThreadEnds) {
  static const std::string text = zeros_for_tree(200 << 10);
  static std::atomic<int> read_at_exit{0};
  read_at_exit = 0;
  std::thread([] {
    // Made before the thread's first document, so that it ends after anything that document
    // made for the thread.
    thread_local struct AtExit {
      ~AtExit() {
        for (int i = 0; i < 3; ++i) {
          auto document = parse(text);
          if (document && write(*document) == text) ++read_at_exit;
        }
      }
    } at_exit;
    (void)&at_exit;
    EXPECT_TRUE(parse(text));
  }).join();
  EXPECT_EQ(read_at_exit.load(), 3);
}

}  // namespace
}  // namespace tavolk::json
