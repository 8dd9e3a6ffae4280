// The console's answer (and a listing view's table) written straight from the body gives,
// byte for byte, the answer the engine built before through a value tree
// (`console_reference.hpp`): the same cell texts, the same row limit and truncation, the
// same failures. Real servers' bodies are read by the walk alone; odd ones (members out of
// order or repeated, keys given twice inside a cell) by the value reader, with the same
// result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_reference.hpp"
#include "fake_clickhouse.hpp"

namespace tavolk::clickhouse {
namespace {

using testing::arriving_answer;
using testing::compact_body;
using testing::reference_answer;
using testing::walked_answer;
using testing::written_answer;

// Who reads a body: the walk alone, or the value reader (which may refuse it).
enum class Reader { Walk, Values };

struct Case {
  const char* name;
  std::string body;
  Reader reader;
};

// Texts of up to megabytes: a mismatch shows where they part, not both whole.
::testing::AssertionResult same_text(const std::string& written, const std::string& reference) {
  if (written == reference) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < written.size() && at < reference.size() && written[at] == reference[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "the texts part at byte " << at << " of " << written.size() << " and "
         << reference.size() << ":\n  written:   " << written.substr(from, 120)
         << "\n  reference: " << reference.substr(from, 120);
}

// The answer of one body matches the reference, and the walk reads it alone exactly when
// the case says so.
void expect_same_answer(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto reference = reference_answer(c.body, 1.25);
  const auto written = written_answer(c.body, 1.25);
  ASSERT_EQ(bool(reference), bool(written));
  if (reference) {
    EXPECT_TRUE(same_text(*written, *reference));
  } else {
    EXPECT_EQ(written.error(), reference.error());
  }
  // Written while the body arrives, in pieces that cut it anywhere, the same.
  for (std::size_t piece : {1, 7, 64, 4096}) {
    const auto arriving = arriving_answer(c.body, piece, 1.25);
    ASSERT_EQ(bool(arriving), bool(written)) << piece;
    if (written) {
      EXPECT_TRUE(same_text(*arriving, *written)) << piece;
    } else {
      EXPECT_EQ(arriving.error(), written.error()) << piece;
    }
  }
  // A listing view's table, alone, is the value reader's table too.
  const auto table = view_table(c.body);
  const auto reference_view = testing::reference_table(c.body);
  ASSERT_EQ(bool(table), bool(reference_view));
  if (table) {
    EXPECT_TRUE(same_text(*table, *reference_view));
  } else {
    EXPECT_EQ(table.error(), reference_view.error());
  }
  const auto walked = walked_answer(c.body, 1.25);
  EXPECT_EQ(walked.has_value(), c.reader == Reader::Walk);
  if (walked && reference) {
    EXPECT_TRUE(same_text(*walked, *reference));
  }
}

std::string one_column(const std::string& type, const std::vector<std::string>& rows) {
  return compact_body({{"c", type}}, rows);
}

std::string rows_of(std::size_t count, const std::string& row) {
  return compact_body({{"n", "UInt64"}, {"s", "String"}}, std::vector<std::string>(count, row));
}

std::string nested(int levels) {
  return one_column("Array", {"[" + std::string(levels, '[') + std::string(levels, ']') + "]"});
}

// An object of `count` different keys, the last one given again at its end when `repeat`.
std::string many_keys(int count, bool repeat = false) {
  std::string object = "{";
  for (int i = 0; i < count; ++i)
    object += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  object += repeat ? "\"k0\": 1}" : "\"last\": 0}";
  return object;
}

TEST(ConsoleAnswer, CellsAsTheValueReaderShowsThem) {
  const std::vector<Case> cases = {
      {"numbers keep their digits",
       one_column("Decimal",
                  {"[1.5000]", "[-0]", "[1e400]", "[-1.5E-3]", "[0.1e+2]",
                   "[170141183460469231731687303715884105727]", "[\"18446744073709551615\"]"}),
       Reader::Walk},
      {"literals and null", one_column("Any", {"[true]", "[false]", "[null]"}), Reader::Walk},
      {"escapes",
       one_column("String", {R"(["a\/b\"c\\"])", R"(["\u0000\u001f\b\f\n\r\t\u007f"])",
                             R"(["\u00e9\ud83d\ude00 \u2028"])"}),
       Reader::Walk},
      {"long texts, copied through where they need no change and changed where they do",
       one_column("String",
                  {"[\"" + std::string(40, 'a') + "\"]",
                   "[\"" + std::string(15, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\"]",
                   "[\"" + std::string(20, 'a') + "\\/\\\"\\t" + std::string(20, 'b') + "\"]",
                   "[\"" + std::string(20, 'a') + "\xff" + std::string(20, 'b') + "\"]",
                   "[\"" + std::string(20, 'a') + "\\u00e9\\/" + std::string(20, 'b') + "\"]",
                   "[\"" + std::string(33, 'a') + "\xe2\x82\"]"}),
       Reader::Walk},
      {"long texts inside arrays",
       one_column("Array",
                  {"[[\"" + std::string(20, 'a') + "\", \"x\\/y\\\"\", \"\\u0001\", \"\xff" +
                   std::string(20, 'b') + "\"]]"}),
       Reader::Walk},
      {"lone and broken surrogates",
       one_column("String", {R"(["\ud800x"])", R"(["\udc00"])", R"(["\ud800\u0041"])",
                             R"(["\ud800\ud800\udc00"])", R"(["\ud800\\u0041"])", R"(["\ud800"])"}),
       Reader::Walk},
      {"bytes that are not UTF-8",
       one_column("String", {"[\"a\xff\xc3\"]", "[\"\xe2\x82\\n\"]", "[\"\xe2\\u00e9\"]",
                             "[\"\xf0\x9f\x98\"]", "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]",
                             "[\"\xef\xbf\xbd\"]"}),
       Reader::Walk},
      {"arrays, tuples and maps as compact text",
       one_column("Any", {R"([[1, "a", [null, true], {}, []]])",
                          R"([ { "k" : "v" , "k2" : [ "x\"y" , "\u0001" ] } ])",
                          "[[\"\xff\", \"a\\\\b\", \"\\/\"]]", R"([{"\u00e9": 1, "é2": 2}])"}),
       Reader::Walk},
      {"names with escapes and invalid bytes",
       compact_body({{"a\\\"b\\u00e9", "String"}, {"x\xff", "String"}, {"", "String"}},
                    {R"(["1", "2", "3"])"}),
       Reader::Walk},
      {"meta entries with their members in any order, and more of them",
       R"({"meta": [{"type": "UInt8", "extra": {"a": [1]}, "name": "n"}], "data": [[1]],
           "totals": [2], "extremes": {"min": [0]}, "rows": 1,
           "statistics": {"elapsed": 0.000527292, "rows_read": 1}})",
       Reader::Walk},
      {"no columns", compact_body({}, {"[]", "[]"}), Reader::Walk},
      {"no rows", one_column("UInt8", {}), Reader::Walk},
      {"nesting up to the reader's depth", nested(125), Reader::Walk},
      {"data before meta", R"({"data": [[1]], "meta": [{"name": "n", "type": "UInt8"}]})",
       Reader::Values},
      {"meta given twice",
       R"({"meta": [{"name": "a", "type": "T"}], "meta": [{"name": "b", "type": "T"}],
           "data": [[1]]})",
       Reader::Values},
      {"data given twice",
       R"({"meta": [{"name": "a", "type": "T"}], "data": [[1]], "data": [[2], [3]]})",
       Reader::Values},
      {"a member name with escapes",
       R"({"m\u0065ta": [{"name": "a", "type": "T"}], "data": [[1]]})", Reader::Values},
      {"a column's name given twice",
       R"({"meta": [{"name": "a", "type": "T", "name": "b"}], "data": [[1]]})", Reader::Values},
      {"a key given twice inside a cell", one_column("Map", {R"([{"a": 1, "b": 2, "a": 3}])"}),
       Reader::Values},
      {"a map of many keys", one_column("Map", {"[" + many_keys(100000) + "]"}), Reader::Walk},
      {"a map of many keys, one given twice",
       one_column("Map", {"[" + many_keys(100000, true) + "]"}), Reader::Values},
      {"keys the same once repaired", one_column("Map", {"[{\"\xff\": 1, \"\xfe\": 2}]"}),
       Reader::Values},
  };
  for (const Case& c : cases) expect_same_answer(c);
}

TEST(ConsoleAnswer, RowLimitAndTruncation) {
  for (std::size_t rows : {0u, 1u, 999u, 1000u, 1001u, 5000u}) {
    expect_same_answer({"rows", rows_of(rows, R"(["7", "seven"])"), Reader::Walk});
  }
  // Rows past the table are still read: a broken or misshapen one fails the answer.
  std::vector<std::string> data(3000, "[0]");
  for (const char* bad : {"[0, 1]", "7", "[01]", "[\"\x01\"]", "[{\"a\": }]"}) {
    data[2500] = bad;
    expect_same_answer({bad, one_column("UInt8", data), Reader::Values});
  }
}

TEST(ConsoleAnswer, FailuresAreTheValueReaders) {
  const std::string good = one_column("UInt8", {"[1]"});
  const std::vector<Case> cases = {
      {"empty", "", Reader::Values},
      {"cut short", good.substr(0, good.size() - 3), Reader::Values},
      {"trailing text", good + "x", Reader::Values},
      {"a leading zero", one_column("UInt8", {"[01]"}), Reader::Values},
      {"a control byte in a text", one_column("String", {"[\"a\tb\"]"}), Reader::Values},
      {"an unknown escape", one_column("String", {R"(["\x41"])"}), Reader::Values},
      {"a short \\u escape", one_column("String", {R"(["\u12"])"}), Reader::Values},
      {"a bad low surrogate escape", one_column("String", {R"(["\ud800\u12x4"])"}), Reader::Values},
      {"a misspelt literal", one_column("UInt8", {"[nul]"}), Reader::Values},
      {"nesting past the reader's depth", nested(126), Reader::Values},
      {"not an object", "[]", Reader::Values},
      {"no members", "{}", Reader::Values},
      {"no data", R"({"meta": []})", Reader::Values},
      {"data not an array", R"({"meta": [], "data": {}})", Reader::Values},
      {"a column without a type", R"({"meta": [{"name": "a"}], "data": []})", Reader::Values},
      {"a name that is no text", R"({"meta": [{"name": 1, "type": "T"}], "data": []})",
       Reader::Values},
      {"a row too wide", one_column("UInt8", {"[1, 2]"}), Reader::Values},
      {"a row that is no array", one_column("UInt8", {"1"}), Reader::Values},
      {"a misshapen row, then broken JSON",
       R"({"meta": [{"name": "a", "type": "T"}], "data": [[1, 2]], "rows": 01})", Reader::Values},
  };
  for (const Case& c : cases) {
    expect_same_answer(c);
    EXPECT_FALSE(reference_answer(c.body, 0)) << c.name;
  }
}

// `rows` rows of `width` cells of 0, written without white space.
std::string digits(std::size_t width, std::size_t rows) {
  std::string row = "[0";
  for (std::size_t i = 1; i < width; ++i) row += ",0";
  row += "]";
  return compact_body(std::vector<std::pair<std::string, std::string>>(width, {"c", "UInt8"}),
                      std::vector<std::string>(rows, row));
}

TEST(ConsoleAnswer, BodiesThatGrowMostFitTheBudget) {
  // The answer's budget is three times the body: the bodies whose tables grow most against
  // it (bytes that each become U+FFFD, one-digit numbers, nested texts quoted twice) are
  // written whole, by the walk.
  const std::vector<Case> cases = {
      {"one text of bytes that are not UTF-8",
       one_column("String", {"[\"" + std::string(1 << 20, '\xff') + "\"]"}), Reader::Walk},
      {"one-digit numbers", digits(2000, 1000), Reader::Walk},
      {"nested texts",
       one_column("Array(String)", {"[[" +
                                    [] {
                                      std::string cells = "\"\xff\\\"\"";
                                      for (int i = 0; i < 20000; ++i) cells += ",\"\xff\\\"\"";
                                      return cells;
                                    }() +
                                    "]]"}),
       Reader::Walk},
  };
  for (const Case& c : cases) expect_same_answer(c);
}

}  // namespace
}  // namespace tavolk::clickhouse
