// The overview's findings as a pure function of its rows: every threshold at its edge, the
// titles, the evidence and the order of the list.
#include <gtest/gtest.h>

#include <cmath>

#include "overview.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::postgres {
namespace {

// A quiet server: no finding but the one about pg_stat_statements being absent, which
// these tests switch off by giving an empty top-queries list.
struct Quiet {
  // The three inputs of overview_findings. A test changes just the fields its rule reads, so a
  // finding that turns up comes from that change.
  Overview overview;
  OverviewChecks checks;
  std::int64_t block_accesses = 0;
  // With max at 100 a connection total reads directly as a percentage, 85 being 85%. The query
  // list has to be engaged though empty: a disengaged optional is what raises the finding about
  // the missing extension.
  Quiet() {
    overview.connections.max = 100;
    checks.top_queries = std::vector<TopQueryRow>{};
  }
  // Computed afresh from the current fields on every call, so a test can change a field and ask
  // again on the same object.
  std::vector<Insight> findings() const {
    return overview_findings(overview, block_accesses, checks);
  }
};

// Flattens a list to "rule/severity " items so that one comparison covers which rules fired, how
// severe they are and in what order. Every item ends in a space, the last one too, so expected
// strings end in one; an empty list gives "".
std::string rules(const std::vector<Insight>& list) {
  std::string out;
  for (const auto& insight : list)
    out += insight.rule + "/" + std::string(severity_name(insight.severity)) + " ";
  return out;
}

// First finding with that rule, or null when there is none. The pointer goes into the caller's
// list, so it is good only until that list is changed or reassigned.
const Insight* find(const std::vector<Insight>& list, std::string_view rule) {
  for (const auto& insight : list)
    if (insight.rule == rule) return &insight;
  return nullptr;
}

using Evidence = std::vector<std::pair<std::string, std::string>>;

TEST(OverviewRules, QuietServerHasNoFinding) {
  Quiet quiet;
  EXPECT_TRUE(quiet.findings().empty());
  // Disengaged now, where before it was engaged and empty: the first means no statistics at hand,
  // the second means no query worth a finding.
  quiet.checks.top_queries.reset();
  auto list = quiet.findings();
  ASSERT_EQ(list.size(), 1u);
  // Compared as written text, which also pins the key order, an empty evidence list as [] and an
  // absent view as null.
  EXPECT_EQ(json::write(insight_to_value(list[0])),
            R"({"rule":"postgres.no_pg_stat_statements","severity":"info",)"
            R"("title":"pg_stat_statements is not installed","detail":"Without it Tavolk cannot )"
            R"(show which queries take the most time. Add it to shared_preload_libraries and run )"
            R"(CREATE EXTENSION pg_stat_statements.","evidence":[],"view":null})");
}

// Durations are cut, not rounded, and show at most two units: 90061 is 86400 + 3600 + 61, so "1 d
// 1 h" with the last 61 seconds dropped, and 86399.99 stays at 23 h 59 min instead of becoming a
// day. Negative values and NaN read "0 s". 1e30 stops at the largest unsigned 64-bit number,
// 18446744073709551615 seconds, which is 213503982334601 days and 25215 seconds, hence 7 h.
TEST(OverviewRules, FormatDurationAndProcessIds) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0 s"},
      {59.9, "59 s"},
      {61, "1 min 1 s"},
      {3600, "1 h 0 min"},
      {90061, "1 d 1 h"},
      {-5, "0 s"},
      {std::nan(""), "0 s"},
      {86399.99, "23 h 59 min"},
      {1e30, "213503982334601 d 7 h"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(join_process_ids({12, 34}), "12, 34");
  EXPECT_EQ(join_process_ids({-7}), "-7");
  EXPECT_EQ(join_process_ids({}), "");
}

TEST(OverviewRules, BlockedSessions) {
  Quiet quiet;
  // In the order of the fields: the blocked process, the processes that block it, its application
  // and the seconds waited, which are unknown here.
  quiet.checks.blocked = BlockedSessionRow{4321, {12, 34}, "worker", std::nullopt};
  // Without a blocked count the row is not looked at (the statement is not even sent).
  EXPECT_TRUE(quiet.findings().empty());
  for (auto [count, title] :
       {std::pair<int, const char*>{1, "1 session waiting on locks held by others"},
        {3, "3 sessions waiting on locks held by others"}}) {
    // The count makes the title, singular or plural, while the evidence comes from the row, which
    // stays the same through the loop.
    quiet.overview.connections.blocked = count;
    auto list = quiet.findings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, title);
    EXPECT_EQ(list[0].severity, Severity::Critical);
    EXPECT_EQ(list[0].view, "locks");
    // The unknown wait is shown as "0 s"; the line is not left out.
    EXPECT_EQ(list[0].evidence, (Evidence{{"Longest wait", "0 s"},
                                          {"Blocked process", "4321"},
                                          {"Application", "worker"},
                                          {"Blocked by", "12, 34"}}));
  }
  // Counted, but the lock was released before the statement ran: no row, no finding.
  quiet.checks.blocked.reset();
  // The count is still 3 from the last turn of the loop, so it is the missing row alone that
  // silences the rule.
  EXPECT_TRUE(quiet.findings().empty());
}

// The limits are exclusive. Idling for exactly 600 seconds is a warning and anything above is
// critical; a transaction is reported above 300 seconds and becomes critical above 3600.
TEST(OverviewRules, IdleAndLongTransactions) {
  struct Case {
    std::optional<double> idle;
    std::optional<double> longest;
    const char* expected;
  } cases[] = {
      {600, std::nullopt, "postgres.idle_in_transaction/warning "},
      {600.5, std::nullopt, "postgres.idle_in_transaction/critical "},
      {std::nullopt, 300, ""},
      {std::nullopt, 300.5, "postgres.long_transaction/warning "},
      {std::nullopt, 3600, "postgres.long_transaction/warning "},
      {std::nullopt, 3600.5, "postgres.long_transaction/critical "},
  };
  for (const auto& c : cases) {
    Quiet quiet;
    // A case without an idle time leaves the row unset, as when no session idles in a transaction,
    // so that the two rules are tried apart from each other.
    if (c.idle) quiet.checks.idle_in_transaction = IdleInTransactionRow{77, "app", *c.idle};
    quiet.overview.longest_transaction_seconds = c.longest;
    EXPECT_EQ(rules(quiet.findings()), c.expected);
  }
  Quiet quiet;
  // Both values lie past their critical limits, 754 over 600 and 4000 over 3600. With equal
  // severity the idle session comes first.
  quiet.checks.idle_in_transaction = IdleInTransactionRow{77, "app", 754};
  quiet.overview.longest_transaction_seconds = 4000;
  auto list = quiet.findings();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "A session is idle inside an open transaction");
  // 754 seconds are 12 * 60 + 34. The title of this finding carries no number, so the time is
  // found in the evidence alone.
  EXPECT_EQ(list[0].evidence,
            (Evidence{{"Idle for", "12 min 34 s"}, {"Process", "77"}, {"Application", "app"}}));
  EXPECT_EQ(list[0].view, "sessions");
  // 4000 seconds are one hour and 400 seconds, which is 6 full minutes; the remaining 40 seconds
  // are dropped.
  EXPECT_EQ(list[1].title, "A transaction has been open for 1 h 6 min");
  EXPECT_EQ(list[1].evidence, (Evidence{{"Open for", "1 h 6 min"}}));
}

// Both limits are inclusive: 80% is already a warning and 95% already critical, with 79 and 94
// just below them. A maximum of 0 must not break the division: one connection then counts as 100%,
// and none gives no finding.
TEST(OverviewRules, ConnectionLimit) {
  struct Case {
    std::int64_t total;
    std::int32_t max;
    const char* expected;
    const char* title;
  } cases[] = {
      {79, 100, "", ""},
      {80, 100, "postgres.connection_limit/warning ", "80% of max_connections in use"},
      {94, 100, "postgres.connection_limit/warning ", "94% of max_connections in use"},
      {95, 100, "postgres.connection_limit/critical ", "95% of max_connections in use"},
      {1, 1, "postgres.connection_limit/critical ", "100% of max_connections in use"},
      {1, 0, "postgres.connection_limit/critical ", "100% of max_connections in use"},
      {0, 0, "", ""},
  };
  for (const auto& c : cases) {
    Quiet quiet;
    quiet.overview.connections.total = c.total;
    quiet.overview.connections.max = c.max;
    auto list = quiet.findings();
    EXPECT_EQ(rules(list), c.expected) << c.total << " of " << c.max;
    // Cases that expect no finding have no first element to look at.
    if (!list.empty()) {
      EXPECT_EQ(list[0].title, c.title);
      // The evidence keeps the raw numbers, so the case with a maximum of 0 reads "1 of 0" beside
      // a title of 100%.
      EXPECT_EQ(
          list[0].evidence,
          (Evidence{{"Connections", std::to_string(c.total) + " of " + std::to_string(c.max)}}));
    }
  }
}

// Two conditions must hold together: a ratio below 0.95 and more than 100,000 block accesses, so
// that a server that has read little is not judged. Exactly 0.95 and exactly 100,000 both stay
// quiet. The title rounds to one decimal and the evidence to two: 0.1237 gives 12.4% and 12.37%.
TEST(OverviewRules, CacheHitRatio) {
  struct Case {
    std::optional<double> ratio;
    std::int64_t accesses;
    const char* title;
    const char* evidence;
  } cases[] = {
      {0.935, 100001, "Only 93.5% of reads are served from memory", "93.50%"},
      {0.935, 100000, nullptr, nullptr},
      {0.95, 1000000, nullptr, nullptr},
      {0.1237, 200000, "Only 12.4% of reads are served from memory", "12.37%"},
      {std::nullopt, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Quiet quiet;
    quiet.overview.cache_hit_ratio = c.ratio;
    quiet.block_accesses = c.accesses;
    auto list = quiet.findings();
    // A null title marks a case that expects no finding.
    if (c.title == nullptr) {
      EXPECT_TRUE(list.empty()) << c.accesses;
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, c.title);
    EXPECT_EQ(list[0].severity, Severity::Warning);
    EXPECT_EQ(list[0].evidence, (Evidence{{"Cache hit ratio", c.evidence}}));
    // This finding names no view to open.
    EXPECT_FALSE(list[0].view);
  }
}

TEST(OverviewRules, TablesAndIndexes) {
  Quiet quiet;
  // The numbers are sequential scans, index scans, rows in the table and rows read by scans; 51
  // scans of 100,001 rows read 5,100,051. Two rows are given because this check makes one finding
  // per table, where the index and key checks below gather theirs into one.
  quiet.checks.sequential_scans = {{"orders", 51, 3, 100001, 5100051},
                                   {"items", 60, 0, 200000, 10}};
  // Dead rows come before live rows here, and an absent vacuum time is shown as "never".
  quiet.checks.dead_rows = DeadRowsRow{"events", 20000, 1, std::nullopt};
  quiet.checks.unused_indexes = {{"a_idx", "t", 600000}, {"b_idx", "u", 600000}};
  quiet.checks.invalid_indexes = {"public.broken_idx"};
  quiet.checks.tables_without_primary_key = {"public.logs", "public.t"};
  // Six keys are more than the evidence lists. The first has a table of 9999 rows, one short of
  // the size that raises the severity, so the finding stays at info.
  for (int i = 0; i < 6; ++i)
    quiet.checks.unindexed_foreign_keys.push_back(
        ForeignKey{"child" + std::to_string(i), "fk", {"a", "b"}, "parent", i == 0 ? 9999 : 5});
  auto list = quiet.findings();
  // The four warnings come first and then the three infos, each group in the order of the checks.
  EXPECT_EQ(rules(list),
            "postgres.seq_scans_on_large_table/warning postgres.seq_scans_on_large_table/warning "
            "postgres.dead_tuples/warning postgres.invalid_indexes/warning "
            "postgres.unused_indexes/info postgres.unindexed_foreign_keys/info "
            "postgres.no_primary_key/info ");
  EXPECT_EQ(list[0].title, "orders is mostly read with sequential scans");
  // The evidence has its own order, with the table's rows ahead of the scan counts, and groups
  // thousands with commas.
  EXPECT_EQ(list[0].evidence, (Evidence{{"Table", "orders"},
                                        {"Rows", "100,001"},
                                        {"Sequential scans", "51"},
                                        {"Index scans", "3"},
                                        {"Rows read by scans", "5,100,051"}}));
  EXPECT_EQ(list[0].view, "tables");
  // Fewer than two live rows divide by 1.
  EXPECT_EQ(list[2].title, "events has 2000000% dead rows");
  EXPECT_EQ(list[2].evidence,
            (Evidence{{"Dead rows", "20,000"}, {"Live rows", "1"}, {"Last vacuum", "never"}}));
  EXPECT_EQ(list[3].title, "1 invalid index");
  EXPECT_EQ(list[3].evidence, (Evidence{{"Index", "public.broken_idx"}}));
  EXPECT_EQ(list[4].title, "2 indexes never used since statistics were reset");
  // The sizes are added up: 600,000 + 600,000 bytes divided by 1,048,576 is 1.14, shown as 1.1 MB.
  // The sum comes first and the indexes follow.
  EXPECT_EQ(list[4].evidence,
            (Evidence{{"Size", "1.1 MB"}, {"Index", "a_idx on t"}, {"Index", "b_idx on u"}}));
  EXPECT_EQ(list[5].title, "6 foreign keys without an index");
  // The evidence stops after four keys while the title still counts all six. The bytes
  // \xE2\x86\x92 are the UTF-8 form of the arrow.
  EXPECT_EQ(list[5].evidence, (Evidence{{"Foreign key", "child0 (a, b) \xE2\x86\x92 parent"},
                                        {"Foreign key", "child1 (a, b) \xE2\x86\x92 parent"},
                                        {"Foreign key", "child2 (a, b) \xE2\x86\x92 parent"},
                                        {"Foreign key", "child3 (a, b) \xE2\x86\x92 parent"}}));
  EXPECT_EQ(list[6].title, "2 tables without a primary key");

  // One of each, and a referencing table of 10,000 rows makes the foreign keys a warning.
  quiet.checks.unused_indexes.resize(1);
  quiet.checks.tables_without_primary_key.resize(1);
  quiet.checks.unindexed_foreign_keys.resize(1);
  // The limit is inclusive, so 10,000 rows are enough.
  quiet.checks.unindexed_foreign_keys[0].table_rows = 10000;
  // The share is taken of the live rows, not of all rows: 20,000 / 80,000 is 25%, where a share of
  // the total would be 20%.
  quiet.checks.dead_rows->live_rows = 80000;
  quiet.checks.dead_rows->last_vacuum = "2024-05-01 10:00:00+00";
  list = quiet.findings();
  // Looked up by rule from here on, since the foreign keys are now a warning and have moved ahead
  // of the infos, which shifts the positions used above.
  EXPECT_EQ(find(list, "postgres.unused_indexes")->title,
            "1 index never used since statistics were reset");
  EXPECT_EQ(find(list, "postgres.no_primary_key")->title, "1 table without a primary key");
  EXPECT_EQ(find(list, "postgres.unindexed_foreign_keys")->title, "1 foreign key without an index");
  EXPECT_EQ(find(list, "postgres.unindexed_foreign_keys")->severity, Severity::Warning);
  EXPECT_EQ(find(list, "postgres.dead_tuples")->title, "events has 25% dead rows");
  // The third evidence entry is the last vacuum, shown just as the server wrote it.
  EXPECT_EQ(find(list, "postgres.dead_tuples")->evidence[2].second, "2024-05-01 10:00:00+00");
}

// An age of 1,500,000,000 is still a warning and one more is critical. Both titles say 70% because
// the share is taken of 2^31: 1,500,000,000 / 2,147,483,648 is 69.8%, rounded. The title alone
// therefore does not tell the two severities apart.
TEST(OverviewRules, WraparoundAndDeadlocks) {
  struct Case {
    std::int32_t age;
    const char* expected;
    const char* title;
  } cases[] = {
      {1000000000, "", nullptr},
      {1500000000, "postgres.xid_wraparound/warning ",
       "Transaction IDs are 70% of the way to wraparound"},
      {1500000001, "postgres.xid_wraparound/critical ",
       "Transaction IDs are 70% of the way to wraparound"},
  };
  for (const auto& c : cases) {
    Quiet quiet;
    quiet.checks.wraparound_age = c.age;
    auto list = quiet.findings();
    EXPECT_EQ(rules(list), c.expected);
    if (c.title != nullptr) {
      EXPECT_EQ(list[0].title, c.title);
      // The exact age is in the evidence, with its thousands grouped.
      EXPECT_EQ(list[0].evidence[0].second, group_thousands(c.age));
    }
  }
  Quiet quiet;
  quiet.overview.deadlocks = 1234;
  auto list = quiet.findings();
  ASSERT_EQ(list.size(), 1u);
  // The deadlock count is written without a thousands separator, in the title and in the evidence
  // alike, unlike the row counts of the table findings.
  EXPECT_EQ(list[0].title, "1234 deadlocks since statistics were reset");
  EXPECT_EQ(list[0].evidence, (Evidence{{"Deadlocks", "1234"}}));
  EXPECT_FALSE(list[0].view);
  quiet.overview.deadlocks = 1;
  EXPECT_EQ(quiet.findings()[0].title, "1 deadlock since statistics were reset");
}

TEST(OverviewRules, TopQueries) {
  const std::string long_query = "SELECT " + std::string(193, 'x');  // 200 characters
  Quiet quiet;
  // The first field picks the rule, slow or dominant. The numbers are calls, total milliseconds,
  // mean milliseconds and the time of all queries together: 25,000 / 25 is a mean of 1000, and
  // 50,000 of 70,000 is the 71% in the second title.
  quiet.checks.top_queries = std::vector<TopQueryRow>{
      {"slow", long_query, 25, 25000, 1000, 70000},
      {"dominant", "SELECT\n  2", 40, 50000, 1250, 70000},
  };
  auto list = quiet.findings();
  EXPECT_EQ(rules(list), "postgres.slow_query/info postgres.dominant_query/info ");
  EXPECT_EQ(list[0].title, "A frequent query takes 1.00 s on average");
  // A long text is cut to its first 80 characters and gets an ellipsis, which is the three bytes
  // \xE2\x80\xA6 in UTF-8.
  EXPECT_EQ(list[0].evidence, (Evidence{{"Query", long_query.substr(0, 80) + "\xE2\x80\xA6"},
                                        {"Calls", "25"},
                                        {"Mean", "1.00 s"},
                                        {"Total", "25 s"}}));
  EXPECT_EQ(list[0].view, "queries");
  EXPECT_EQ(list[1].title, "One query uses 71% of query time");
  // The line break and the two spaces after it shrink to one space, so a query of several lines
  // fits on one.
  EXPECT_EQ(list[1].evidence[0].second, "SELECT 2");

  // A mean of 1500 ms is a warning, while the 1000 ms above was still info. Means below a second
  // are shown in milliseconds with one decimal.
  struct Case {
    double mean;
    Severity severity;
    const char* title;
  } means[] = {{1500, Severity::Warning, "A frequent query takes 1.50 s on average"},
               {300, Severity::Info, "A frequent query takes 300.0 ms on average"}};
  for (const auto& c : means) {
    // Total and calls stay at 6000 and 20, which would give 300 in both cases. The title follows
    // the mean field, so the rule takes the server's mean and does not divide for itself.
    quiet.checks.top_queries = std::vector<TopQueryRow>{{"slow", "q", 20, 6000, c.mean, 6000}};
    auto one = quiet.findings();
    EXPECT_EQ(one[0].severity, c.severity);
    EXPECT_EQ(one[0].title, c.title);
  }

  // The server answers NULL for the text when it cannot read its stored query texts.
  quiet.checks.top_queries = std::vector<TopQueryRow>{{"slow", std::nullopt, 20, 6000, 300, 6000}};
  auto unreadable = quiet.findings();
  ASSERT_EQ(unreadable.size(), 1u);
  // The finding is kept and a fixed text stands where the query would be.
  EXPECT_EQ(unreadable[0].evidence[0],
            (std::pair<std::string, std::string>{"Query", std::string(kQueryTextUnavailable)}));
}

// PostgreSQL 13 renamed the time columns of pg_stat_statements, and naming a column the server
// does not have makes the whole statement fail. The version is the server's number, so 120005 is
// 12.5 and 130000 is the first with the new names.
TEST(OverviewRules, TopQueriesStatementFollowsTheVersion) {
  std::string old_server = top_queries_statement(120005, "public");
  EXPECT_NE(old_server.find("total_time AS total_ms, mean_time AS mean_ms"), std::string::npos);
  EXPECT_NE(old_server.find("sum(total_time) OVER ()"), std::string::npos);
  // No trace of the new names may be left in the old form.
  EXPECT_EQ(old_server.find("exec"), std::string::npos);
  std::string new_server = top_queries_statement(130000, "public");
  EXPECT_NE(new_server.find("total_exec_time AS total_ms, mean_exec_time AS mean_ms"),
            std::string::npos);
  EXPECT_NE(new_server.find("sum(total_exec_time) OVER ()"), std::string::npos);
}

// The statistics extension and the second argument are worth one statement each: 12 with both, 11
// without the argument and 10 without either.
TEST(OverviewRules, AtMostTwelveStatements) {
  EXPECT_EQ(overview_statements({150000, true, std::nullopt}, true).size(), 12u);
  EXPECT_EQ(overview_statements({150000, true, std::nullopt}, false).size(), 11u);
  EXPECT_EQ(overview_statements({150000, false, std::nullopt}, false).size(), 10u);
}

// The list is sorted by severity, and findings of equal severity keep the order in which the
// checks are made. The engine's own come before the pgvector ones of the same severity, so the
// pgvector warning still precedes the engine's infos.
TEST(OverviewRules, CriticalFirstThenCheckOrderWithVectorFindingsByTheirSeverity) {
  Quiet quiet;
  quiet.overview.connections.blocked = 2;
  quiet.overview.connections.total = 85;
  quiet.checks.blocked = BlockedSessionRow{1, {2}, "", 1.5};
  quiet.checks.idle_in_transaction = IdleInTransactionRow{3, "", 120};
  quiet.checks.wraparound_age = 1600000000;
  quiet.overview.deadlocks = 2;
  // These arrive as finished findings with their severity already set, so no rule judges them
  // here; they are only put in their place.
  quiet.checks.vector_insights = {
      insight_with_view(
          insight_with_static_title("pgvector.unindexed_column", Severity::Warning, "", ""),
          "vectors"),
      insight_with_view(insight_with_static_title("pgvector.old_version", Severity::Info, "", ""),
                        "vectors"),
  };
  // Brings back the info about the missing extension, so that an engine info and a pgvector info
  // are there to be ordered.
  quiet.checks.top_queries.reset();
  EXPECT_EQ(rules(quiet.findings()),
            "postgres.blocked_sessions/critical postgres.xid_wraparound/critical "
            "postgres.idle_in_transaction/warning postgres.connection_limit/warning "
            "pgvector.unindexed_column/warning postgres.deadlocks/info "
            "postgres.no_pg_stat_statements/info pgvector.old_version/info ");
}

TEST(OverviewRules, JsonKeepsEveryKeyInOrder) {
  Overview overview;
  overview.database = "shop";
  overview.database_size_bytes = 8000000;
  overview.uptime_seconds = 12.5;
  // Positional, in the order of the JSON keys below: total, max, active, idle, idle in
  // transaction, waiting on locks, blocked.
  overview.connections = {3, 100, 1, 1, 1, 0, 0};
  overview.commits = 10;
  // Put in by hand, since the JSON form writes the findings it is given and runs no rules.
  overview.insights.push_back(insight_with_static_title("r", Severity::Info, "t", "d"));
  EXPECT_EQ(json::write(overview_to_json(overview)),
            R"({"database":"shop","database_size_bytes":8000000,"uptime_seconds":12.5,)"
            R"("connections":{"total":3,"max":100,"active":1,"idle":1,"idle_in_transaction":1,)"
            R"("waiting_on_locks":0,"blocked":0},"cache_hit_ratio":null,"commits":10,)"
            R"("rollbacks":0,"deadlocks":0,"temp_bytes":0,"longest_transaction_seconds":null,)"
            R"("insights":[{"rule":"r","severity":"info","title":"t","detail":"d","evidence":[],)"
            R"("view":null}]})");
  // JSON has no way to write NaN, so it comes out as null, the same as an absent ratio.
  overview.cache_hit_ratio = std::nan("");
  EXPECT_NE(json::write(overview_to_json(overview)).find(R"("cache_hit_ratio":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace tavolk::postgres
