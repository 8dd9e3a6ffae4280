// The findings builders, their JSON form and the evidence text helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk {
namespace {

TEST(Findings, BuildersChainAndSerializeEveryKey) {
  Insight bare = insight_with_static_title("postgres.no_pg_stat_statements", Severity::Info,
                                           "pg_stat_statements is not installed", "D");
  EXPECT_EQ(json::write(insight_to_value(bare)),
            R"({"rule":"postgres.no_pg_stat_statements","severity":"info",)"
            R"("title":"pg_stat_statements is not installed","detail":"D","evidence":[],)"
            R"("view":null})");

  Insight built = insight_with_view(
      insight_with_view(
          insight_evidence_number(
              insight_evidence_pid(
                  insight_evidence_display(
                      insight_evidence(insight_with_title("r", Severity::Warning, "T", "D"),
                                       "Index", "a on t"),
                      "Index", "b on t"),
                  "Process", -1),
              "Count", 42),
          "sessions"),
      "indexes");
  EXPECT_EQ(json::write(insight_to_value(built)),
            R"({"rule":"r","severity":"warning","title":"T","detail":"D","evidence":)"
            R"([["Index","a on t"],["Index","b on t"],["Process","-1"],["Count","42"]],)"
            R"("view":"indexes"})");
}

TEST(Findings, SortIsStableBySeverity) {
  std::vector<Insight> list = {
      insight_with_static_title("A", Severity::Info, "", ""),
      insight_with_static_title("B", Severity::Critical, "", ""),
      insight_with_static_title("C", Severity::Warning, "", ""),
      insight_with_static_title("D", Severity::Critical, "", ""),
      insight_with_static_title("E", Severity::Info, "", ""),
  };
  sort_insights(list);
  std::string order;
  for (const auto& insight : list) order += insight.rule;
  EXPECT_EQ(order, "BDCAE");
}

TEST(Findings, NumberTexts) {
  struct Case {
    std::int64_t value;
    const char* plain;
    const char* grouped;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1000", "1,000"},
      {100000, "100000", "100,000"},
      {1234567, "1234567", "1,234,567"},
      {1000000000, "1000000000", "1,000,000,000"},
      {-1234, "-1234", "-1,234"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808",
       "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int_to_string(c.value), c.plain);
    EXPECT_EQ(group_thousands(c.value), c.grouped);
  }
  EXPECT_EQ(join_texts({"a"}, ", "), "a");
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_EQ(join_texts({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(Findings, SizesAndTimes) {
  struct Size {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 kB"},
      {1048575, "1024 kB"},
      {1048576, "1.0 MB"},
      {1200000, "1.1 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {2469606195, "2.3 GB"},
      {10485761, "10.0 MB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  struct Time {
    double ms;
    const char* text;
  } times[] = {
      {250.04, "250.0 ms"}, {999.96, "1000.0 ms"}, {1000, "1.00 s"},
      {12340, "12.34 s"},   {300, "300.0 ms"},     {1500, "1.50 s"},
  };
  for (const auto& c : times) EXPECT_EQ(format_mean_time(c.ms), c.text) << c.ms;
  EXPECT_EQ(format_fixed(93.5, 1), "93.5");
  EXPECT_EQ(format_fixed(80.00000000000001, 0), "80");
}

TEST(Findings, CompactQuery) {
  const std::string eighty(80, 'x');
  const std::string two_byte_81 = [] {
    std::string s;
    for (int i = 0; i < 81; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  std::string two_byte_80_cut;
  for (int i = 0; i < 80; ++i) two_byte_80_cut += "\xC3\xA9";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  SELECT\n\t1  ", "SELECT 1"},
      {"SELECT\xC2\xA0\xE3\x80\x80"
       "1",
       "SELECT 1"},  // U+00A0 and U+3000 are white space
      {"", ""},
      {" \n ", ""},
      {eighty, eighty},
      {eighty + "  ", eighty},
      {eighty + "y", eighty + "\xE2\x80\xA6"},
      {eighty + " y", eighty + "\xE2\x80\xA6"},
      {std::string(79, 'x') + "\n\ny", std::string(79, 'x') + " \xE2\x80\xA6"},
      {two_byte_81, two_byte_80_cut + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_query(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavolk
