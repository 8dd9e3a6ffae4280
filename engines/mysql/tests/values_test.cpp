// The cell readers as tables of cases: every kind of cell, the number rules, the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "values.hpp"

namespace tavolk::mysql {
namespace {

// NULL is the one kind here that gives nullopt; the others give text, so a reader can tell a NULL
// cell from a cell holding an empty string.
TEST(CellText, EveryKind) {
  EXPECT_EQ(mysql_cell_text(MysqlValue{}), std::nullopt);
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::string("abc")}), "abc");
  // The literal is cut after \xff because a hex escape swallows every hex digit that follows, and
  // b is one. The ill-formed byte comes out as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::string("a\xff"
                                                   "b")}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::int64_t{-42}}), "-42");
  // The largest unsigned value would print as -1 if it passed through a signed 64-bit integer on
  // its way to text.
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::numeric_limits<std::uint64_t>::max()}),
            "18446744073709551615");
  EXPECT_EQ(mysql_cell_text(MysqlValue{2.5}), "2.5");
  EXPECT_EQ(mysql_cell_text(MysqlValue{-0.0}), "-0");
  EXPECT_EQ(mysql_cell_text(MysqlValue{3.0}), "3");
  // Large and small doubles are written out in plain digits, with no exponent form at either end.
  EXPECT_EQ(mysql_cell_text(MysqlValue{1e21}), "1000000000000000000000");
  EXPECT_EQ(mysql_cell_text(MysqlValue{1.5e-7}), "0.00000015");
  EXPECT_EQ(mysql_cell_text(MysqlValue{0.1}), "0.1");
  // Widened to double, 0.1f would print as 0.10000000149011612, so the digits must be found at
  // float precision.
  EXPECT_EQ(mysql_cell_text(MysqlValue{0.1f}), "0.1");
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::numeric_limits<double>::infinity()}), "inf");
  EXPECT_EQ(mysql_cell_text(MysqlValue{-std::numeric_limits<double>::infinity()}), "-inf");
  EXPECT_EQ(mysql_cell_text(MysqlValue{std::numeric_limits<double>::quiet_NaN()}), "NaN");
  // The last field is microseconds: 1500 is padded to six digits as .001500, and a zero fraction
  // drops the point altogether. Years are padded to four digits.
  EXPECT_EQ(mysql_cell_text(MysqlValue{DateTimeValue{2024, 5, 1, 10, 2, 3, 1500}}),
            "2024-05-01 10:02:03.001500");
  EXPECT_EQ(mysql_cell_text(MysqlValue{DateTimeValue{2024, 5, 1, 10, 2, 3, 0}}),
            "2024-05-01 10:02:03");
  EXPECT_EQ(mysql_cell_text(MysqlValue{DateTimeValue{12, 1, 2, 0, 0, 0, 0}}),
            "0012-01-02 00:00:00");
  // Days are folded into the hours: 1 * 24 + 2 = 26, and 34 * 24 + 22 = 838.
  EXPECT_EQ(mysql_cell_text(MysqlValue{TimeValue{true, 1, 2, 3, 4, 0}}), "-26:03:04");
  EXPECT_EQ(mysql_cell_text(MysqlValue{TimeValue{false, 34, 22, 59, 59, 5}}), "838:59:59.000005");
}

// The count of replacement characters matters, not just their presence. E2 82 is a proper start of
// a three-byte sequence, so it fails as one unit. F0 must be followed by 90 or more and ED by 9F
// or less, so F0 80 and ED A0 fail at the first byte and each byte is replaced alone.
TEST(CellText, InvalidUtf8MaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xe2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte: one
      {"\xe2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // then an ASCII byte
      {"\xf0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xc3\xa9", "\xc3\xa9"},                                  // valid stays
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(mysql_cell_text(MysqlValue{c.in}), c.out);
}

// Numeric text is trimmed, read whole as a double, then cut toward zero: " 12.9 " gives 12 and
// "-7.5" gives -7. Out-of-range text clamps, so "1e400" gives infinity and the largest int64. A
// native unsigned value that does not fit int64 reads as absent instead, though its double is
// still given.
TEST(CellNumbers, IntAndFloatTable) {
  struct Case {
    MysqlValue value;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_double;
  } cases[] = {
      {std::string("42"), 42, 42.0},
      {std::string(" 12.9 "), 12, 12.9},
      {std::string("1e3"), 1000, 1000.0},
      {std::string("-7.5"), -7, -7.5},
      {std::string("18446744073709551615"), std::numeric_limits<std::int64_t>::max(),
       18446744073709551615.0},
      {std::string("abc"), std::nullopt, std::nullopt},
      {std::string("12abc"), std::nullopt, std::nullopt},
      {std::string(""), std::nullopt, std::nullopt},
      {std::string("."), std::nullopt, std::nullopt},
      {std::string("1."), 1, 1.0},
      {std::string(".5"), 0, 0.5},
      {std::string("+3"), 3, 3.0},
      {std::string("0x10"), std::nullopt, std::nullopt},
      {std::string("1 000"), std::nullopt, std::nullopt},
      {std::string("1e400"), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<double>::infinity()},
      {std::string("-Infinity"), std::numeric_limits<std::int64_t>::min(),
       -std::numeric_limits<double>::infinity()},
      {std::string("nan(1)"), std::nullopt, std::nullopt},
      {MysqlValue{}, std::nullopt, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, 18446744073709551616.0},
      {2.5, 2, 2.5},
      {-0.0, 0, -0.0},
      {DateTimeValue{2024, 5, 1, 0, 0, 0, 0}, std::nullopt, std::nullopt},
      {TimeValue{false, 0, 1, 2, 3, 0}, std::nullopt, std::nullopt},
  };
  // The index in the message tells which row of the table failed.
  int i = 0;
  for (const Case& c : cases) {
    Row row{c.value};
    EXPECT_EQ(mysql_cell_int(row, 0), c.as_int) << "case " << i;
    EXPECT_EQ(mysql_cell_float(row, 0), c.as_double) << "case " << i;
    ++i;
  }
  // NaN has its own checks because it never equals itself, so the table's equality test could not
  // pass. As an integer it reads 0, not absent.
  Row nan_row{std::string("NaN")};
  EXPECT_EQ(mysql_cell_int(nan_row, 0), 0);
  EXPECT_TRUE(std::isnan(*mysql_cell_float(nan_row, 0)));
  // An index at the row's width reads absent.
  EXPECT_EQ(mysql_cell_int(nan_row, 1), std::nullopt);
  EXPECT_EQ(cell_text_at(nan_row, 1), std::nullopt);
  // Text goes through a double: 2^53 + 1 reads as 2^53.
  EXPECT_EQ(mysql_cell_int(Row{std::string("9007199254740993")}, 0), 9007199254740992);
}

// Names match case by case, and "12.7" is cut to 12. A value that is no number, an empty value and
// a missing name all give the same nullopt.
TEST(StatusNumber, ReadsByExactName) {
  StatusMap map{{"Threads_connected", "12.7"}, {"Flag", "ON"}, {"Empty", ""}};
  EXPECT_EQ(mysql_status_number(map, "Threads_connected"), 12);
  EXPECT_EQ(mysql_status_number(map, "threads_connected"), std::nullopt);
  EXPECT_EQ(mysql_status_number(map, "Flag"), std::nullopt);
  EXPECT_EQ(mysql_status_number(map, "Empty"), std::nullopt);
  EXPECT_EQ(mysql_status_number(map, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace tavolk::mysql
