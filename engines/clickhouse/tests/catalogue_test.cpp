// The console's walk from a statement's names through the catalogue: what reaches outside by
// what it is, by what its text calls or by what it reads, asked for in rounds or found in the
// whole catalogue alike; the session's database; and the walk's own limits.
#include <gtest/gtest.h>

#include "checker_rows.hpp"
#include "memory_catalogue.hpp"

namespace tavolk::clickhouse {
namespace {

using testing::MemoryCatalogue;
using testing::walk_verdict;

std::string outside(const std::string& name) {
  return name + kOutsideSuffix;
}

CatalogueRow table(const std::string& name, const std::string& engine,
                   const std::string& definition) {
  return CatalogueRow{'T', "d", name, engine, definition};
}

CatalogueRow function(const std::string& name, const std::string& origin,
                      const std::string& definition) {
  return CatalogueRow{'F', "", name, origin, definition};
}

// Views c0 … c{n-1}, each reading the next, the last reading `last`.
std::vector<CatalogueRow> chain(int n, const std::string& last) {
  std::vector<CatalogueRow> rows;
  for (int i = 0; i < n; ++i) {
    const std::string next = i + 1 < n ? "d.c" + std::to_string(i + 1) : last;
    rows.push_back(table("c" + std::to_string(i), "View",
                         "CREATE VIEW d.c" + std::to_string(i) + " AS SELECT * FROM " + next));
  }
  return rows;
}

MemoryCatalogue sample_catalogue() {
  std::vector<CatalogueRow> objects = {
      table("url_t", "URL", "CREATE TABLE d.url_t (a String) ENGINE = URL('http://x/', CSV)"),
      table("v_url", "View", "CREATE VIEW d.v_url AS SELECT * FROM d.url_t"),
      table("v_v", "View", "CREATE VIEW d.v_v AS SELECT a FROM d.v_url"),
      table("v_local", "View", "CREATE VIEW d.v_local AS SELECT 1 AS a"),
      table("v_unreadable", "View", "CREATE VIEW d.v_unreadable AS SELECT \u2018x\u2019"),
      table("v_pool", "View", "CREATE VIEW d.v_pool AS SELECT * FROM catBoostPool('a', 'b')"),
      table("v_loop", "View", "CREATE VIEW d.v_loop AS SELECT * FROM loop(numbers(1))"),
      // Local tables are candidates for their columns' expressions.
      table("t_alias", "MergeTree",
            "CREATE TABLE d.t_alias (a UInt8, c UInt8 ALIAS hasColumnInTable('h:9000', 'd', 't', "
            "'c')) ENGINE = MergeTree ORDER BY a"),
      table("t_dict", "ReplacingMergeTree",
            "CREATE TABLE d.t_dict (a UInt64, c String MATERIALIZED dictGetString('x', 'v', a)) "
            "ENGINE = ReplacingMergeTree ORDER BY a"),
      table("t_of_view", "Memory",
            "CREATE TABLE d.t_of_view (a UInt8, c UInt8 DEFAULT (SELECT a FROM d.v_url)) ENGINE "
            "= Memory"),
      table("t_local", "Log",
            "CREATE TABLE d.t_local (a UInt8, c UInt8 DEFAULT a + 1) ENGINE = Log"),
      table("v_t_alias", "View", "CREATE VIEW d.v_t_alias AS SELECT a FROM d.t_alias"),
      function("run_me", "ExecutableUserDefined", ""),
      function("sql_local", "SQLUserDefined", "CREATE FUNCTION sql_local AS x -> (x + 1)"),
      function("sql_out", "SQLUserDefined",
               "CREATE FUNCTION sql_out AS x -> hasColumnInTable('h:9000', 'd', 't', x)"),
      function("sql_model", "SQLUserDefined",
               "CREATE FUNCTION sql_model AS x -> modelEvaluate('m', x)"),
      function("sql_of_run", "SQLUserDefined", "CREATE FUNCTION sql_of_run AS x -> run_me(x)"),
      table("v_of_sql", "View", "CREATE VIEW d.v_of_sql AS SELECT sql_out('c') AS a"),
  };
  // Deeper than the rounds by name: the rest is found in the whole catalogue.
  for (CatalogueRow& row : chain(kLookupRounds + 5, "d.url_t")) objects.push_back(std::move(row));
  return MemoryCatalogue({{"default", "Ordinary"},
                          {"d", "Atomic"},
                          {"ext", "MySQL"},
                          {"dictdb", "Dictionary"},
                          {"pg", "PostgreSQL"}},
                         std::move(objects));
}

TEST(Walk, RefusesWhatReachesOutsideAskedInRoundsOrFoundInTheWholeCatalogue) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SELECT * FROM d.url_t", outside("url_t")},
      {"SELECT * FROM d.v_url", outside("v_url")},
      {"SELECT * FROM d.v_v", outside("v_v")},
      {"SELECT * FROM d.c0", outside("c0")},
      {"SELECT * FROM ext.t", outside("ext")},
      {"SHOW TABLES FROM `dictdb`", outside("dictdb")},
      {"SELECT * FROM d.v_unreadable", outside("v_unreadable")},
      {"SELECT * FROM d.v_pool", outside("v_pool")},
      {"SELECT * FROM d.v_loop", outside("v_loop")},
      {"SELECT c FROM d.t_alias", outside("t_alias")},
      {"SELECT c FROM d.t_dict", outside("t_dict")},
      {"SELECT * FROM d.t_of_view", outside("t_of_view")},
      {"SELECT * FROM d.v_t_alias", outside("v_t_alias")},
      {"SELECT run_me(1)", outside("run_me")},
      {"SELECT sql_out(1)", outside("sql_out")},
      {"SELECT sql_model(1)", outside("sql_model")},
      {"SELECT sql_of_run(1)", outside("sql_of_run")},
      {"SELECT * FROM d.v_of_sql", outside("v_of_sql")},
      // Names compare in ASCII upper case, and a refusal shows the name as written; a column
      // named like one is refused too.
      {"SELECT * FROM d.`V_URL`", outside("V_URL")},
      {"SELECT 1 AS C5", outside("C5")},
      {"DESCRIBE TABLE d.url_t", outside("url_t")},
      {"SELECT * FROM d.v_local", std::nullopt},
      {"SELECT c FROM d.t_local", std::nullopt},
      {"SELECT sql_local(1)", std::nullopt},
      {"SELECT * FROM system.numbers", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    for (int rounds : {kLookupRounds, 1, 0}) {
      MemoryCatalogue catalogue = sample_catalogue();
      EXPECT_EQ(walk_verdict(input, catalogue, "default", rounds, newer_table_functions()),
                expected)
          << input << " with " << rounds << " rounds";
    }
  }
}

// A word standing alone may be read as a table of the session's database wherever a table
// can stand: when that database reaches outside, or is not listed, only statements without
// one run.
TEST(Walk, TheSessionsDatabaseMustBeLocalForAWordAlone) {
  const auto dictionary = outside_database("dictdb", std::string("Dictionary"));
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"dictdb", "SELECT * FROM hd1", dictionary},
      {"dictdb", "SELECT * FROM dictdb.hd1", dictionary},
      {"dictdb", "SELECT * FROM d.v_url", dictionary},
      {"dictdb", "SELECT * FROM default.t", dictionary},
      {"dictdb", "SELECT 1 IN hd1", dictionary},
      {"dictdb", "SHOW TABLES", dictionary},
      {"dictdb", "SELECT 1 + 1", std::nullopt},
      {"dictdb", "SELECT now(), system.one.dummy", std::nullopt},
      {"ext", "SELECT * FROM t", outside_database("ext", std::string("MySQL"))},
      {"pg", "EXISTS t", outside_database("pg", std::string("PostgreSQL"))},
      {"gone", "SELECT * FROM t", outside_database("gone", std::nullopt)},
      {"d", "SELECT * FROM v_local", std::nullopt},
      {"d", "SELECT * FROM v_url", outside("v_url")},
  };
  for (const auto& [session, input, expected] : cases) {
    for (int rounds : {kLookupRounds, 0}) {
      MemoryCatalogue catalogue = sample_catalogue();
      EXPECT_EQ(walk_verdict(input, catalogue, session, rounds, newer_table_functions()), expected)
          << session << ": " << input;
    }
  }
}

// Each round asks only for names not asked before; a chain deeper than the rounds costs one
// read of the whole catalogue, however long it is.
TEST(Walk, AsksEachNameOnceAndReadsTheCatalogueOnceForADeepChain) {
  MemoryCatalogue shallow = sample_catalogue();
  EXPECT_EQ(walk_verdict("SELECT * FROM d.v_v", shallow, "default", kLookupRounds,
                         newer_table_functions()),
            outside("v_v"));
  EXPECT_EQ(shallow.reads, 3);  // v_v, then v_url, then url_t

  MemoryCatalogue deep({{"default", "Ordinary"}, {"d", "Atomic"}}, chain(20000, "system.one"));
  EXPECT_EQ(
      walk_verdict("SELECT * FROM d.c0", deep, "default", kLookupRounds, newer_table_functions()),
      std::nullopt);
  EXPECT_EQ(deep.reads, kLookupRounds + 1);
}

// A round's names are split so that each look-up's text stays within the server's limit; a
// name too long to write into one is compared here.
TEST(Walk, SplitsARoundsNamesAndComparesLongNamesHere) {
  std::string input = "SELECT 1";
  for (int i = 0; i < 4000; ++i) input += ", `n" + std::to_string(i) + std::string(40, 'x') + "`";
  const std::string long_name(kLongName + 1, 'q');
  for (bool named : {false, true}) {
    MemoryCatalogue catalogue({{"default", "Ordinary"}, {"d", "Atomic"}},
                              {table(long_name, "URL", "")});
    EXPECT_EQ(walk_verdict(named ? input + ", `" + long_name + "`" : input, catalogue, "default",
                           kLookupRounds, newer_table_functions()),
              named ? std::optional(outside(shown_name(long_name))) : std::nullopt);
    if (named) continue;
    EXPECT_GT(catalogue.reads, 1);
    EXPECT_LE(catalogue.largest_keys * 2, std::size_t{200} << 10);
  }
}

// What one run may read and hold is bounded: past it the statement is refused, unsent.
TEST(Walk, RefusesPastWhatARunMayReadOrHold) {
  std::string wide = "CREATE VIEW d.wide AS SELECT 1";
  for (int i = 0; i < 400000; ++i) wide += ", n" + std::to_string(i);
  MemoryCatalogue held({{"default", "Ordinary"}, {"d", "Atomic"}}, {table("wide", "View", wide)});
  EXPECT_EQ(
      walk_verdict("SELECT * FROM d.wide", held, "default", kLookupRounds, newer_table_functions()),
      kLookupTooLarge);

  MemoryCatalogue read({{"default", "Ordinary"}, {"d", "Atomic"}},
                       {table("huge", "View", std::string(kMaxLookupReadBytes, ' '))});
  EXPECT_EQ(
      walk_verdict("SELECT * FROM d.huge", read, "default", kLookupRounds, newer_table_functions()),
      kLookupTooLarge);
}

// A walk told to stop (its deadline passed, or a cancel) ends inside the catalogue's walk,
// refusing: a walk cut short has not seen what it would have found.
TEST(Walk, StopsWhereItIsToldTo) {
  for (int after : {0, 1, 2, 5, 50}) {
    MemoryCatalogue deep({{"default", "Ordinary"}, {"d", "Atomic"}}, chain(50000, "system.one"));
    int asked = 0;
    EXPECT_EQ(walk_verdict("SELECT * FROM d.c0", deep, "default", kLookupRounds,
                           newer_table_functions(), [&] { return ++asked > after; }),
              kLookupTooSlow)
        << after;
  }
}

}  // namespace
}  // namespace tavolk::clickhouse
