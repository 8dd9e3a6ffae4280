/*
 * Checks that a version parses only as a whole and is written back unchanged, and that comparison
 * gives one total order which covers build metadata too.
 */
#include <gtest/gtest.h>

#include "tavolk/core/semver.hpp"

namespace tavolk {
namespace {

TEST(SemVer, ParsesOnlyWholeVersions) {
  // 18446744073709551615 is the largest 64-bit unsigned number; one more is refused below. Leading
  // zeros are allowed in build metadata ("001") but not in a numeric pre-release part ("-01").
  const char* good[] = {
      "0.0.0",  "1.0.1", "1.0.0-dev.1", "1.0.0-alpha-1.0a+001.build-7", "18446744073709551615.0.0",
      "1.0.0+0"};
  for (const char* text : good) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(semver_text(*v), text);
  }
  const char* bad[] = {"",          "1.0",
                       "1.0.0.0",   "01.0.0",
                       "1.00.0",    "v1.0.0",
                       " 1.0.0",    "1.0.0 ",
                       "1.0.0-",    "1.0.0+",
                       "1.0.0-01",  "1.0.0-a..b",
                       "1.0.0+a_b", "18446744073709551616.0.0",
                       "1..0",      "-1.0.0",
                       "1.0.0-é"};
  for (const char* text : bad) EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(SemVer, RanksByPrecedenceIncludingBuildMetadata) {
  // Each is below the next.
  const char* ordered[] = {
      "1.0.0-0",       "1.0.0-2",          "1.0.0-10",   "1.0.0-alpha",
      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-dev.1",      "1.0.0-rc.1", "1.0.0",
      "1.0.0+0",       "1.0.0+1",          "1.0.0+01",   "1.0.0+2",
      "1.0.0+b",       "1.0.0+b.1",        "1.0.1",      "1.1.0",
      "2.0.0",         "10.0.0",
  };
  // Compares each pair both ways and each version with itself, so the list positions give the
  // expected answer. Build "1" sorts below "01", and both below "2".
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      auto a = parse_semver(ordered[i]);
      auto b = parse_semver(ordered[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_semver(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

}  // namespace
}  // namespace tavolk
