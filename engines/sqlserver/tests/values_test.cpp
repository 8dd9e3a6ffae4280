// Cell texts of every value kind, the JSON size accounting, the table JSON and the single
// value lookups.
#include <gtest/gtest.h>

#include "tavolk/core/json/write.hpp"
#include "transport.hpp"
#include "values.hpp"

namespace tavolk::sqlserver {
namespace {

// DateValue{0} prints as 0001-01-01 in the table below, so these day counts start at that date and
// not at the Unix epoch.
std::int64_t days(int y, unsigned m, unsigned d) {
  return days_from_civil(y, m, d);
}

// A nullopt `text` stands for SQL NULL, which must stay distinct from an empty string.
struct CellCase {
  SqlValue value;
  std::optional<std::string> text;
};

class CellText : public ::testing::TestWithParam<CellCase> {};

// The row repeats the value at index 0 because the date kinds depend on the row and index as well
// as on the value passed; DateKindsFailForAnIndexBeyondTheRow shows what happens without it.
TEST_P(CellText, IsWrittenAsTheInterfaceShowsIt) {
  std::vector<SqlValue> row = {GetParam().value};
  auto text = sqlserver_cell_text(row, 0, GetParam().value);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, GetParam().text);
}

// The 64-bit type matters: 23 hours alone are 82,800,000,000,000 ns, far beyond 32 bits.
constexpr std::int64_t kNs = 1'000'000'000;

// Seconds carry no fraction, or one of 3, 6 or 9 digits, the shortest that is exact: 120,000,000
// ns gives .120 and 1000 ns gives .000001. Money drops trailing zeros (123400 is 12.34) while
// Numeric keeps its scale (1250 at scale 2 is 12.50) and shows scale 0 as 15.0. Guid bytes print
// in stored order. A DateTimeOffsetValue holds UTC plus minutes: 04:30 with 330 prints
// 10:00+05:30, and 01:00 with -120 falls back to 23:00 of the previous day.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CellText,
    ::testing::Values(
        CellCase{NullValue{}, std::nullopt}, CellCase{std::uint8_t{255}, "255"},
        CellCase{std::int16_t{-32768}, "-32768"}, CellCase{std::int32_t{INT32_MIN}, "-2147483648"},
        CellCase{std::int64_t{INT64_MIN}, "-9223372036854775808"}, CellCase{0.1f, "0.1"},
        CellCase{1e20, "100000000000000000000"}, CellCase{3.0, "3"}, CellCase{2.5, "2.5"},
        CellCase{0.001, "0.001"}, CellCase{true, "true"}, CellCase{false, "false"},
        CellCase{std::string("héllo\n"), "héllo\n"},
        CellCase{Guid{{0x6f, 0x96, 0x19, 0xff, 0x8b, 0x86, 0xd0, 0x11, 0xb4, 0x2d, 0x00, 0xc0, 0x4f,
                       0xc9, 0x64, 0xff}},
                 "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
        CellCase{Binary{std::string("\x00\xff", 2)}, "0x00ff"}, CellCase{Binary{""}, "0x"},
        // Money from its exact count of ten-thousandths.
        CellCase{Money{123400}, "12.34"}, CellCase{Money{10000}, "1"},
        CellCase{Money{-5}, "-0.0005"}, CellCase{Money{INT64_MAX}, "922337203685477.5807"},
        CellCase{Money{INT64_MIN}, "-922337203685477.5808"}, CellCase{Numeric{1250, 2}, "12.50"},
        CellCase{Numeric{-5, 2}, "-0.05"}, CellCase{Numeric{15, 0}, "15.0"},
        CellCase{Numeric{700, 2}, "7.00"}, CellCase{Numeric{0, 0}, "0.0"},
        CellCase{Numeric{-1, 3}, "-0.001"}, CellCase{Xml{"<a/>"}, "<a/>"},
        CellCase{DateTime2Value{days(2024, 1, 2), (3 * 3600 + 4 * 60 + 5) * kNs + 123'456'700},
                 "2024-01-02T03:04:05.123456700"},
        CellCase{DateTime2Value{days(2024, 1, 2), 5 * kNs + 120'000'000},
                 "2024-01-02T00:00:05.120"},
        CellCase{DateTime2Value{days(2024, 1, 2), 5 * kNs}, "2024-01-02T00:00:05"},
        CellCase{DateTime2Value{days(2024, 1, 2), 5 * kNs + 1000}, "2024-01-02T00:00:05.000001"},
        CellCase{SmallDateTimeValue{days(2024, 2, 29), 23 * 3600 * kNs + 59 * 60 * kNs},
                 "2024-02-29T23:59:00"},
        // datetime .003 is one 1/300 tick: 3333333 ns.
        CellCase{DateTimeValue{days(1900, 1, 1), 1 * kNs / 300}, "1900-01-01T00:00:00.003333333"},
        CellCase{TimeValue{(23 * 3600 + 59 * 60 + 59) * kNs + 500'000'000}, "23:59:59.500"},
        CellCase{DateValue{0}, "0001-01-01"}, CellCase{DateValue{days(9999, 12, 31)}, "9999-12-31"},
        CellCase{DateTimeOffsetValue{days(2024, 1, 1), (4 * 3600 + 30 * 60) * kNs, 330},
                 "2024-01-01T10:00:00+05:30"},
        CellCase{DateTimeOffsetValue{days(2024, 1, 1), 10 * 3600 * kNs, 0},
                 "2024-01-01T10:00:00+00:00"},
        CellCase{DateTimeOffsetValue{days(2024, 1, 1), 1 * 3600 * kNs, -120},
                 "2023-12-31T23:00:00-02:00"}));

// The row is empty, so index 3 has no cell. A date fails although its value is passed in directly,
// while the integer at the end is written without needing the row.
TEST(CellText, DateKindsFailForAnIndexBeyondTheRow) {
  std::vector<SqlValue> row;
  auto text = sqlserver_cell_text(row, 3, SqlValue(DateValue{0}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), CoreError::Kind::Query);
  // rfind with position 0 is a prefix test, so the rest of the message may change freely.
  EXPECT_EQ(text.error().text().rfind("SQL Server: Conversion error: ", 0), 0u);
  EXPECT_TRUE(sqlserver_cell_text(row, 3, SqlValue(std::int32_t{1})));
}

TEST(JsonSize, ChargesEscapesAndUtf8Exactly) {
  EXPECT_EQ(sqlserver_json_text_size("a"), 3u);
  EXPECT_EQ(sqlserver_json_text_size("\""), 4u);
  EXPECT_EQ(sqlserver_json_text_size("\\"), 4u);
  EXPECT_EQ(sqlserver_json_text_size("\n"), 4u);
  EXPECT_EQ(sqlserver_json_text_size(std::string("\x01", 1)), 8u);
  EXPECT_EQ(sqlserver_json_text_size("\x7f"), 3u);
  EXPECT_EQ(sqlserver_json_text_size("€"), 5u);
}

TEST(JsonSize, RowAndColumnCostsMatchTheirCompactJson) {
  JsonBudget budget{100};
  // ["name","note"] is 6 + 6 bytes of names, one comma and two brackets, 15 in all, which leaves
  // 85. The row ["a",null] then costs 3 + 4 + 1 + 2 = 10.
  ASSERT_TRUE(sqlserver_columns_json_size(budget, {"name", "note"}));
  EXPECT_EQ(budget.remaining, 85u);
  ASSERT_TRUE(sqlserver_row_json_size(budget, {std::string("a"), std::nullopt}));
  EXPECT_EQ(budget.remaining, 75u);
  // An empty list still costs its two brackets, and spending the budget down to exactly 0 is a
  // success.
  JsonBudget empty{2};
  EXPECT_TRUE(sqlserver_columns_json_size(empty, {}));
  EXPECT_EQ(empty.remaining, 0u);

  // [null,"a"] needs 10 bytes, so 9 is one too few and 10 just fits.
  JsonBudget nine{9};
  EXPECT_FALSE(sqlserver_row_json_size(nine, {std::nullopt, std::string("a")}));
  JsonBudget ten{10};
  EXPECT_TRUE(sqlserver_row_json_size(ten, {std::nullopt, std::string("a")}));
  EXPECT_EQ(ten.remaining, 0u);
}

// Ties the accounting to the real writer, so a change to escaping in only one of them fails here.
TEST(JsonSize, CountMatchesTheWriter) {
  Table table;
  table.columns = {"a\"b", "c\\d", "é"};
  // The letter after \x01 must not be a hex digit, or the compiler would read it as part of the
  // escape.
  table.rows = {{std::string("x\ny\x01z"), std::nullopt, std::string("\t€")}};
  // The largest budget refuses nothing, so what is missing from it afterwards is exactly the
  // charge.
  JsonBudget budget{UINT64_MAX};
  ASSERT_TRUE(sqlserver_columns_json_size(budget, table.columns));
  ASSERT_TRUE(sqlserver_row_json_size(budget, table.rows[0]));
  auto json = json::write(sqlserver_table_json(table), json::Style::Compact);
  const auto charged = UINT64_MAX - budget.remaining;
  // The writer's text holds the two lists plus the object's keys and the other fields.
  const std::string rest = "{\"columns\":,\"rows\":[],\"row_count\":0,\"truncated\":false}";
  EXPECT_EQ(json.size(), charged + rest.size());
}

// Comparing the whole text pins the order of the keys, which a field by field check would miss.
TEST(TableJson, KeepsKeyOrderAndNulls) {
  Table table{{"n", "s"}, {{std::string("1"), std::nullopt}}, 1, true};
  EXPECT_EQ(json::write(sqlserver_table_json(table), json::Style::Compact),
            R"({"columns":["n","s"],"rows":[["1",null]],"row_count":1,"truncated":true})");
}

// Column names match by exact case. A NULL cell gives nullopt just as an unknown column does, so
// callers cannot tell the two apart.
TEST(FirstValues, FindExactColumnsAndStrictIntegers) {
  Table table{{"database_name", "n", "empty"},
              {{std::string("app"), std::string("+42"), std::nullopt}},
              1,
              false};
  EXPECT_EQ(sqlserver_first_text(table, "database_name"), "app");
  EXPECT_EQ(sqlserver_first_text(table, "Database_Name"), std::nullopt);
  EXPECT_EQ(sqlserver_first_text(table, "empty"), std::nullopt);
  // A leading plus sign is accepted, unlike the surrounding spaces tried below.
  EXPECT_EQ(sqlserver_first_integer(table, "n"), 42);
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Both ends of the 64-bit range parse, and one past the maximum gives nothing instead of being
  // clamped.
  for (auto [text, value] :
       {Case{"-0", 0}, Case{" 42", std::nullopt}, Case{"42 ", std::nullopt},
        Case{"-", std::nullopt}, Case{"", std::nullopt}, Case{"9223372036854775808", std::nullopt},
        Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775807", INT64_MAX}}) {
    Table one{{"n"}, {{std::string(text)}}, 1, false};
    EXPECT_EQ(sqlserver_first_integer(one, "n"), value) << text;
  }
  Table no_rows{{"n"}, {}, 0, false};
  EXPECT_EQ(sqlserver_first_integer(no_rows, "n"), std::nullopt);
}

// Empty evidence is written as [] and a missing view as null; neither key is dropped.
TEST(Insights, SerializeWithEmptyEvidenceAndNullView) {
  Insight insight{"sqlserver.x", Severity::Warning, "T", "D", {}, std::nullopt};
  EXPECT_EQ(
      json::write(sqlserver_insights_json({insight}), json::Style::Compact),
      R"([{"rule":"sqlserver.x","severity":"warning","title":"T","detail":"D","evidence":[],"view":null}])");
}

// The reader's rules over an item stream, without a server.
ResultMetadata metadata(std::size_t index, std::size_t columns) {
  ResultMetadata m;
  m.index = index;
  // Names run c0, c1 and so on. BudgetBoundaryIsExact relies on the first one being two bytes
  // long.
  for (std::size_t i = 0; i < columns; ++i) m.columns.push_back({"c" + std::to_string(i)});
  return m;
}

// One row of cells handed over as the token stream hands them.
Result<void> take_row(ResultReader& reader, const std::vector<std::optional<std::string>>& cells) {
  // The order is fixed: open the row, hand over its cells, then take the row. The ResultRow is
  // empty because the cells have already gone in, and the result of take tells whether the row was
  // accepted.
  reader.begin_row();
  for (const auto& cell : cells)
    reader.cell(cell ? std::optional<std::string_view>(*cell) : std::nullopt);
  return reader.take(ResultRow{});
}

// Rows past the limit are still accepted without an error; they only set the flag. With a limit of
// 2, two rows are complete and a third makes the table truncated.
TEST(ResultReader, KeepsTheLimitAndFlagsTheRest) {
  for (std::size_t rows : {0u, 2u, 3u}) {
    ResultReader reader(2);
    ASSERT_TRUE(reader.take(metadata(0, 1)));
    for (std::size_t i = 0; i < rows; ++i) ASSERT_TRUE(take_row(reader, {std::to_string(i)}));
    auto table = std::move(reader).finish();
    EXPECT_EQ(table.row_count, std::min<std::size_t>(rows, 2));
    EXPECT_EQ(table.truncated, rows > 2) << rows;
  }
  // With a limit of 0 the first row already counts as cut off, so the table is empty yet
  // truncated.
  ResultReader zero(0);
  ASSERT_TRUE(zero.take(metadata(0, 1)));
  ASSERT_TRUE(take_row(zero, {"1"}));
  auto table = std::move(zero).finish();
  EXPECT_EQ(table.row_count, 0u);
  EXPECT_TRUE(table.truncated);
}

TEST(ResultReader, RefusesASecondResultSetAnd129Columns) {
  ResultReader reader(10);
  // 128 columns must pass here, which fixes the limit from below; the 129 further down fix it from
  // above.
  ASSERT_TRUE(reader.take(metadata(0, 128)));
  auto second = reader.take(metadata(1, 1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Multiple SQL Server result sets are unavailable");
  // A fresh reader is needed, since the first has already taken a result set and could refuse for
  // that reason.
  ResultReader wide(10);
  auto refused = wide.take(metadata(0, 129));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SQL Server result exceeds 128 columns");
}

TEST(ResultReader, BudgetBoundaryIsExact) {
  // Column list ["c0"] costs 6 bytes; a row ["x…"] costs 4 plus the letters.
  const std::size_t letters = kResultJsonBudget - 6 - 4;
  // With extra 0 the columns and the row add up to exactly kResultJsonBudget and pass; one more
  // letter goes over. Each x is one unescaped byte, so letters and bytes agree.
  for (std::size_t extra : {0u, 1u}) {
    ResultReader reader(10);
    ASSERT_TRUE(reader.take(metadata(0, 1)));
    auto taken = take_row(reader, {std::string(letters + extra, 'x')});
    if (extra == 0) {
      EXPECT_TRUE(taken);
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().text(),
                "SQL Server JSON result exceeds 8 MiB; select fewer or smaller values");
    }
  }
}

}  // namespace
}  // namespace tavolk::sqlserver
