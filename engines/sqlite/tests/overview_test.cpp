// The overview: its file facts and settings, the largest tables and the six health rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "overview.hpp"
#include "tavolk/core/findings.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

// The 64-bit type matters for products such as 2048 * kMiB, which is 2^31 and would overflow an
// int.
constexpr std::int64_t kMiB = 1 << 20;

// A healthy WAL file of 1000 pages that no rule flags.
Overview quiet_overview() {
  Overview overview;
  // Size and page count agree: 1000 pages of 4096 bytes are 4096000 bytes, about 3.9 MiB. That
  // stays under the 10 MiB bound of the journal rule, so a case may switch the journal mode
  // without tripping it. A case that changes page_count sets file_bytes too when the expected text
  // shows the file size.
  overview.file_bytes = 1000 * 4096;
  overview.page_size = 4096;
  overview.page_count = 1000;
  overview.journal_mode = "wal";
  overview.auto_vacuum = "none";
  return overview;
}

// An empty `rows` stands for an unknown count. The sizes keep their defaults, so a test about
// sizes has to set them itself.
Table table_with_rows(std::string name, std::optional<std::int64_t> rows) {
  Table table;
  table.name = std::move(name);
  table.kind = "table";
  table.rows = rows;
  return table;
}

// `issue` is "duplicate" or "redundant" in these tests, and the rule counts the two separately. An
// empty `covered_by` shows up as "?" in the evidence.
Index flagged(std::string name, std::string issue, std::optional<std::string> covered_by) {
  Index index;
  index.name = std::move(name);
  index.table = "t";
  index.issue = std::move(issue);
  index.covered_by = std::move(covered_by);
  return index;
}

// "rule severity: title" followed by " | label=value" per evidence pair.
std::vector<std::string> describe(const std::vector<Insight>& insights) {
  std::vector<std::string> out;
  for (const Insight& insight : insights) {
    // The detail text is left out of the line, so FreelistDetailFollowsAutoVacuum checks it on its
    // own.
    std::string line =
        insight.rule + " " + std::string(severity_name(insight.severity)) + ": " + insight.title;
    for (const auto& [label, value] : insight.evidence) line += " | " + label + "=" + value;
    // The line ends with the view the insight points to, or "@-" when it names none.
    line += " @" + insight.view.value_or("-");
    out.push_back(line);
  }
  return out;
}

// Pins the bounds of the three file rules from both sides. An empty schema analysis is passed
// along, so the schema rules have nothing to report and a found line comes from the file facts
// alone.
TEST(SqliteOverviewRules, FileRules) {
  // The free-page rule needs more than 1 MiB free and a ratio above 0.1; the first two boundary
  // cases each meet one bound and sit exactly on the other. A high ratio alone does not make a
  // warning: 300 free pages against a count of 1 give 30000% but 1.2 MB, still an info. The log
  // rule likewise needs both more than 64 MiB and more than half the database, so 65 MiB beside
  // 100 MiB qualifies while 100 MiB beside 200 MiB does not.
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which keeps the table a
    // simple array.
    void (*change)(Overview&);
    std::vector<std::string> found;
  } cases[] = {
      {"nothing to report", [](Overview&) {}, {}},
      {"exactly 1 MiB free is not more than the bound",
       [](Overview& o) { o.page_size = 1024, o.page_count = 2048, o.freelist_count = 1024; },
       {}},
      {"a free ratio of exactly 0.1 is not more than the bound",
       [](Overview& o) { o.page_count = 10000, o.freelist_count = 1000; },
       {}},
      {"20 MiB free at a ratio of 0.2",
       [](Overview& o) {
         // 5120 * 4096 bytes are 20 MiB free, and 25600 * 4096 are the 100 MiB shown as File. The
         // ratio 5120 / 25600 is 0.2, enough to report but not to warn.
         o.page_count = 25600, o.freelist_count = 5120, o.file_bytes = 25600 * 4096;
       },
       {"sqlite.freelist info: 20% of the file is free pages | Free=20.0 MB | File=100.0 MB | "
        "auto_vacuum=none @pragmas"}},
      {"20 MiB free at a ratio of 0.3",
       [](Overview& o) {
         // 5120 / 17067 is about 0.299994, which the title rounds to 30%, and it is already a
         // warning. The file size, 17067 * 4096 bytes, comes to 66.67 MiB and prints as 66.7 MB.
         o.page_count = 17067, o.freelist_count = 5120, o.auto_vacuum = "full";
         o.file_bytes = 17067 * 4096;
       },
       {"sqlite.freelist warning: 30% of the file is free pages | Free=20.0 MB | File=66.7 MB | "
        "auto_vacuum=full @pragmas"}},
      {"a page count below 2 counts as 1",
       [](Overview& o) { o.page_count = 0, o.freelist_count = 300, o.file_bytes = 0; },
       {"sqlite.freelist info: 30000% of the file is free pages | Free=1.2 MB | File=0 kB | "
        "auto_vacuum=none @pragmas"}},
      {"a log of 100 MiB beside 200 MiB is not more than half",
       [](Overview& o) { o.wal_bytes = 100 * kMiB, o.file_bytes = 200 * kMiB; },
       {}},
      {"a log of exactly 64 MiB",
       [](Overview& o) { o.wal_bytes = 64 * kMiB, o.file_bytes = kMiB; },
       {}},
      {"a log of 65 MiB beside 100 MiB",
       [](Overview& o) { o.wal_bytes = 65 * kMiB, o.file_bytes = 100 * kMiB; },
       {"sqlite.wal_large warning: The write-ahead log keeps growing | WAL=65.0 MB | "
        "Database=100.0 MB @pragmas"}},
      {"persist on an 11 MiB file",
       [](Overview& o) { o.journal_mode = "persist", o.file_bytes = 11 * kMiB; },
       {"sqlite.rollback_journal info: The database uses the persist journal | "
        "journal_mode=persist @pragmas"}},
      {"delete on a file of exactly 10 MiB",
       [](Overview& o) { o.journal_mode = "delete", o.file_bytes = 10 * kMiB; },
       {}},
      {"a memory journal never qualifies",
       [](Overview& o) { o.journal_mode = "memory", o.file_bytes = 2048 * kMiB; },
       {}},
      {"no journal never qualifies",
       [](Overview& o) { o.journal_mode = "off", o.file_bytes = 2048 * kMiB; },
       {}},
  };
  for (const Case& c : cases) {
    // A fresh overview per case keeps one case's changes out of the next.
    Overview overview = quiet_overview();
    c.change(overview);
    EXPECT_EQ(describe(sqlite_overview_insights(overview, SchemaAnalysis{})), c.found) << c.what;
  }
}

TEST(SqliteOverviewRules, FreelistDetailFollowsAutoVacuum) {
  Overview overview = quiet_overview();
  // The same 20 MiB at a ratio of 0.2 as in FileRules. file_bytes stays at its quiet value because
  // the ratio comes from the page counts.
  overview.page_count = 25600;
  overview.freelist_count = 5120;
  overview.auto_vacuum = "incremental";
  auto insights = sqlite_overview_insights(overview, SchemaAnalysis{});
  // Must stop the test on a mismatch, since the next check reads the first element.
  ASSERT_EQ(insights.size(), 1u);
  EXPECT_EQ(insights[0].detail,
            "Deleted data left pages SQLite reuses but never returns to the disk. PRAGMA "
            "incremental_vacuum gives them back without rewriting the file.");
  // Changing the mode swaps the advice, not the finding: incremental_vacuum helps in a file set up
  // for it, while other files need a full VACUUM.
  overview.auto_vacuum = "none";
  EXPECT_EQ(sqlite_overview_insights(overview, SchemaAnalysis{})[0].detail,
            "Deleted data left pages SQLite reuses but never returns to the disk. VACUUM "
            "rewrites the file without them; it needs as much free disk as the database and "
            "locks it while it runs.");
}

// The quiet overview keeps the file rules silent here, so the found lines come from the schema
// analysis. Findings of one kind are gathered into a single insight with a count, and the evidence
// names the first one.
TEST(SqliteOverviewRules, SchemaRules) {
  ForeignKey key{"child", {"a", "b"}, "parent(id)", 5};
  // The default Index{} in the case of three flagged indexes has no issue and is not counted: four
  // entries give 3 in the title, 2 duplicates plus 1 prefix. The statistics rule starts above
  // 10000 rows, so 10000 stays silent and 10001 is reported as the largest table. Tables with an
  // unknown count are passed over.
  struct Case {
    const char* what;
    SchemaAnalysis analysis;
    std::vector<std::string> found;
  } cases[] = {
      {"one unindexed foreign key",
       {.unindexed_foreign_keys = {key}},
       {"sqlite.unindexed_foreign_keys info: 1 foreign key without an index | "
        "First=child(a, b) \u2192 parent(id) @indexes"}},
      {"two unindexed foreign keys",
       {.unindexed_foreign_keys = {key, {"other", {"x"}, "parent", std::nullopt}}},
       {"sqlite.unindexed_foreign_keys info: 2 foreign keys without an index | "
        "First=child(a, b) \u2192 parent(id) @indexes"}},
      {"one flagged index without covered_by",
       {.indexes = {flagged("i", "redundant", std::nullopt)}},
       {"sqlite.redundant_indexes info: 1 index another one already covers | Duplicates=0 | "
        "Prefixes of another index=1 | First=i (covered by ?) @indexes"}},
      {"three flagged indexes",
       {.indexes = {Index{}, flagged("d1", "duplicate", "p"), flagged("r", "redundant", "q"),
                    flagged("d2", "duplicate", "p")}},
       {"sqlite.redundant_indexes info: 3 indexes another one already covers | Duplicates=2 | "
        "Prefixes of another index=1 | First=d1 (covered by p) @indexes"}},
      {"10000 rows without statistics",
       {.tables = {table_with_rows("t", 10000), table_with_rows("u", std::nullopt)}},
       {}},
      {"10001 rows without statistics",
       {.tables = {table_with_rows("t", 10000), table_with_rows("u", 10001)}},
       {"sqlite.not_analyzed info: The query planner has no statistics | "
        "Largest table=10001 rows @tables"}},
      {"10001 rows with statistics",
       {.tables = {table_with_rows("u", 10001)}, .analyzed = true},
       {}},
      {"every count unknown", {.tables = {table_with_rows("u", std::nullopt)}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(sqlite_overview_insights(quiet_overview(), c.analysis)), c.found) << c.what;
  }
}

TEST(SqliteOverviewRules, WarningsFirstThenInfosInRuleOrder) {
  Overview overview = quiet_overview();
  // These values trip four rules at once: 80 MiB of log is above 64 MiB and above half of 100 MiB,
  // a delete journal on 100 MiB is above 10 MiB, one key lacks an index, and 20000 rows have no
  // statistics. The log is the one warning and leads the list.
  overview.journal_mode = "delete";
  overview.file_bytes = 100 * kMiB;
  overview.wal_bytes = 80 * kMiB;
  SchemaAnalysis analysis;
  analysis.unindexed_foreign_keys = {{"c", {"p"}, "parent", std::nullopt}};
  analysis.tables = {table_with_rows("t", 20000)};
  std::vector<std::string> rules;
  for (const Insight& insight : sqlite_overview_insights(overview, analysis)) {
    rules.push_back(insight.rule);
  }
  EXPECT_EQ(rules,
            (std::vector<std::string>{"sqlite.wal_large", "sqlite.rollback_journal",
                                      "sqlite.unindexed_foreign_keys", "sqlite.not_analyzed"}));
}

TEST(SqliteOverview, SizeTexts) {
  EXPECT_EQ(format_size(1048576), "1.0 MB");
  // One byte below 1 MiB stays in kB: the unit is chosen before rounding, so 1023.999 kB prints as
  // 1024 kB and not as 1.0 MB.
  EXPECT_EQ(format_size(1048575), "1024 kB");
  EXPECT_EQ(format_size(1073741824), "1.0 GB");
  EXPECT_EQ(format_size(0), "0 kB");
  EXPECT_EQ(sqlite_auto_vacuum_word(0), "none");
  EXPECT_EQ(sqlite_auto_vacuum_word(1), "full");
  EXPECT_EQ(sqlite_auto_vacuum_word(2), "incremental");
  // A number outside the known modes falls back to "none".
  EXPECT_EQ(sqlite_auto_vacuum_word(7), "none");
}

TEST(SqliteOverview, LargestTables) {
  std::vector<Table> tables;
  for (int i = 0; i < 10; ++i) {
    Table table = table_with_rows("t" + std::to_string(i), i);
    // Sizes grow with the index, so without the changes below the order would be t9 down to t0.
    table.bytes = 1000 * i;
    table.index_bytes = 0;
    tables.push_back(table);
  }
  tables[0].bytes = std::nullopt;  // unknown size: never listed
  tables[1].index_bytes = 100000;  // 1000 + 100000: the biggest
  // An unknown index size counts as 0 and does not drop the table, unlike an unknown table size.
  tables[2].index_bytes = std::nullopt;
  tables[5].bytes = 6000;  // ties with t6: analysis order kept
  std::vector<std::string> names;
  for (const Largest& largest : sqlite_largest_tables(tables)) names.push_back(largest.name);
  // Nine tables have a size but eight are listed. The totals run 101000, 9000, 8000, 7000, 6000,
  // 6000, 4000, 3000, so t2 with 2000 falls off the end.
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "t9", "t8", "t7", "t5", "t6", "t4", "t3"}));
  EXPECT_EQ(sqlite_largest_tables({tables[2]}), (std::vector<Largest>{{"t2", 2000, 0, 2}}));
  EXPECT_TRUE(sqlite_largest_tables({tables[0]}).empty());
}

TEST(SqliteOverview, ReportOfARealFile) {
  TempFolder folder;
  fs::path path = folder / "app.db";
  // The delete journal leaves no log file, which makes wal_bytes null below. ANALYZE is not run,
  // so `analyzed` is false.
  testing::make_database(path, R"(
    PRAGMA journal_mode = DELETE; PRAGMA user_version = 12;
    CREATE TABLE parent(id INTEGER PRIMARY KEY);
    CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id REFERENCES parent);
    CREATE INDEX a1 ON child(parent_id, id); CREATE INDEX a2 ON child(parent_id, id);
    CREATE VIEW v AS SELECT 1;
    INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1), (2, 1);
  )");
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  auto report = session->load_view("overview", nullptr);
  ASSERT_TRUE(report) << report.error().text();

  std::vector<std::string> keys;
  for (const auto& [key, value] : report->as_object()) keys.push_back(key);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path", "file_bytes", "wal_bytes", "modified_seconds", "sqlite_version",
                      "page_size", "page_count", "freelist_count", "journal_mode", "auto_vacuum",
                      "encoding", "user_version", "tables", "indexes", "views", "triggers",
                      "analyzed", "largest", "insights"}));
  // Dereferences the lookup result, so it suits only keys the report holds. Strings come back as
  // JSON, with their quotes.
  auto member = [&](std::string_view key) { return testing::compact(*report->find(key)); };
  EXPECT_EQ(member("path"), "\"" + path.string() + "\"");
  EXPECT_EQ(member("file_bytes"), std::to_string(fs::file_size(path)));
  EXPECT_EQ(member("wal_bytes"), "null");
  // The age depends on the clock, so the test checks the type and not the value.
  EXPECT_TRUE(report->find("modified_seconds")->is_number());
  EXPECT_EQ(member("sqlite_version"), "\"" + std::string(sqlite3_libversion()) + "\"");
  EXPECT_EQ(member("journal_mode"), "\"delete\"");
  EXPECT_EQ(member("auto_vacuum"), "\"none\"");
  EXPECT_EQ(member("encoding"), "\"UTF-8\"");
  EXPECT_EQ(member("user_version"), "12");
  EXPECT_EQ(member("tables"), "2");
  // An INTEGER PRIMARY KEY is the rowid itself and adds no index, which leaves a1 and a2.
  EXPECT_EQ(member("indexes"), "2");
  EXPECT_EQ(member("views"), "1");
  EXPECT_EQ(member("triggers"), "0");
  EXPECT_EQ(member("analyzed"), "false");
  const json::Array& largest = report->find("largest")->as_array();
  ASSERT_EQ(largest.size(), 2u);
  // child leads through its indexes: its few rows fit one page, but a1 and a2 take a page apiece
  // on top, against the single page of parent.
  EXPECT_EQ(largest[0].find("name")->as_string(), "child");
  EXPECT_EQ(testing::compact(largest[1]),
            R"({"name":"parent","bytes":4096,"index_bytes":0,"rows":1})");
  // One of the two identical indexes is a duplicate; the key on parent_id is covered.
  const json::Array& insights = report->find("insights")->as_array();
  ASSERT_EQ(insights.size(), 1u);
  // Evidence is a list of label and value pairs; the third pair is "First", after the two counts.
  // The local name hides the helper `flagged` for the rest of this test.
  std::string flagged(insights[0].find("evidence")->as_array()[2].as_array()[1].as_string());
  EXPECT_TRUE(flagged == "a1 (covered by a2)" || flagged == "a2 (covered by a1)") << flagged;
  EXPECT_EQ(testing::compact(*insights[0].find("rule")), "\"sqlite.redundant_indexes\"");
  EXPECT_EQ(testing::compact(*insights[0].find("view")), "\"indexes\"");
}

TEST(SqliteOverview, FileFactsThatCannotBeKnown) {
  TempFolder folder;
  fs::path path = folder / "app.db";
  // The writer has to stay open to the end: SQLite checkpoints and removes the log when the last
  // connection closes. With automatic checkpoints off, the inserted row stays in the log.
  RawDatabase writer(path);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                        "CREATE TABLE t(a); INSERT INTO t VALUES (1);"),
            SQLITE_OK);
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  // A last-write time in the future has no age.
  struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
  // UTIME_OMIT leaves the access time alone; the write time moves one hour ahead.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto report = session->load_view("overview", nullptr);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->find("modified_seconds")->is_null());
  EXPECT_EQ(report->find("journal_mode")->as_string(), "wal");
  EXPECT_EQ(report->find("wal_bytes")->as_number().as_unsigned(),
            fs::file_size(fs::path(path.string() + "-wal")));
}

}  // namespace
}  // namespace tavolk::sqlite
