// Object sizes from the bounded dbstat scan, the size cache per file stamp, the tables and
// indexes views built on them, and the counting budget on a large file.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>

#include "session.hpp"
#include "sizes.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

// Sizes as dbstat's aggregate form reports them: an oracle computed another way than the
// engine's per-page scan.
std::map<std::string, ObjectSize> oracle_sizes(const fs::path& path) {
  RawDatabase db(path);
  std::map<std::string, ObjectSize> sizes;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(),
                               "SELECT name, pgsize, unused FROM dbstat WHERE aggregate = TRUE", -1,
                               &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    sizes[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = {
        sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2)};
  }
  sqlite3_finalize(statement);
  return sizes;
}

json::Value view(EngineSession& session, const std::string& id) {
  auto report = session.load_view(id, nullptr);
  EXPECT_TRUE(report) << id << ": " << (report ? "" : report.error().text());
  return report ? std::move(*report) : json::Value();
}

// The report's list `key` as a map from each entry's "name" to the entry.
std::map<std::string, json::Value> by_name(const json::Value& report, std::string_view key) {
  std::map<std::string, json::Value> out;
  for (const json::Value& entry : report.find(key)->as_array()) {
    out[std::string(entry.find("name")->as_string())] = entry;
  }
  return out;
}

std::uint64_t scans(EngineSession& session) {
  SizesCache& cache = dynamic_cast<SqliteSession&>(session).sizes_cache();
  std::lock_guard lock(cache.mutex);
  return cache.scans;
}

json::Value number(std::int64_t value) {
  return json::Value(value);
}

// Runs `work` and gives up on the whole test binary if it has not come back after
// `limit`: a hang must fail the test, not stall the suite. No time is asserted otherwise.
template <class Work>
auto without_hanging(std::chrono::seconds limit, Work work) {
  auto future = std::async(std::launch::async, std::move(work));
  if (future.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "the work did not come back within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  return future.get();
}

TEST(SqliteSizes, MergedIntoTablesAndIndexes) {
  TempFolder folder;
  fs::path path = folder / "sizes.db";
  testing::make_database(path, R"(
    CREATE TABLE t(a, b, c);
    CREATE INDEX t_a ON t(a);
    CREATE INDEX t_bc ON t(b, c);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
      INSERT INTO t SELECT i, randomblob(20), i FROM n;
    CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
    CREATE INDEX w_v ON w(v);
    INSERT INTO w VALUES ('a', 1), ('b', 2);
    CREATE TABLE bare(x);
    CREATE VIRTUAL TABLE docs USING fts5(body);
    INSERT INTO docs VALUES ('some words');
  )");
  auto oracle = oracle_sizes(path);
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);

  json::Value tables_report = view(*session, "tables");
  EXPECT_EQ(*tables_report.find("sizes_known"), json::Value(true));
  auto tables = by_name(tables_report, "tables");
  EXPECT_EQ(*tables["t"].find("bytes"), number(oracle["t"].bytes));
  EXPECT_EQ(*tables["t"].find("unused_bytes"), number(oracle["t"].unused_bytes));
  EXPECT_EQ(*tables["t"].find("index_bytes"), number(oracle["t_a"].bytes + oracle["t_bc"].bytes));
  // A WITHOUT ROWID table's b-tree is its primary key: the key index adds nothing.
  EXPECT_EQ(*tables["w"].find("bytes"), number(oracle["w"].bytes));
  EXPECT_EQ(*tables["w"].find("index_bytes"), number(oracle["w_v"].bytes));
  EXPECT_EQ(*tables["bare"].find("index_bytes"), number(0));
  EXPECT_EQ(*tables["docs"].find("bytes"), json::Value());
  EXPECT_EQ(*tables["docs"].find("unused_bytes"), json::Value());
  EXPECT_EQ(*tables["docs"].find("index_bytes"), number(0));
  EXPECT_EQ(*tables["t"].find("rows"), number(2000));

  json::Value indexes_report = view(*session, "indexes");
  EXPECT_EQ(*indexes_report.find("sizes_known"), json::Value(true));
  auto indexes = by_name(indexes_report, "indexes");
  EXPECT_EQ(*indexes["t_bc"].find("bytes"), number(oracle["t_bc"].bytes));
  EXPECT_EQ(*indexes["sqlite_autoindex_w_1"].find("bytes"), json::Value());
  EXPECT_EQ(*indexes["sqlite_autoindex_w_1"].find("origin"), json::Value("primary key"));
  EXPECT_EQ(testing::compact(indexes["t_a"]),
            R"({"name":"t_a","table":"t","columns":["a"],"unique":false,"origin":"index",)"
            R"("partial":false,"bytes":)" +
                std::to_string(oracle["t_a"].bytes) +
                R"x(,"issue":null,"covered_by":null,"sql":"CREATE INDEX t_a ON t(a)"})x");
}

TEST(SqliteSizes, EmptyDatabaseHoldsOnlyTheSchemaTable) {
  TempFolder folder;
  testing::make_database(folder / "empty.db", "PRAGMA user_version = 7;");
  auto connection = sqlite_open(folder / "empty.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto sizes = sqlite_read_sizes(*connection, std::chrono::seconds(60));
  ASSERT_TRUE(sizes) << sizes.error().text();
  ASSERT_NE(*sizes, nullptr);
  ASSERT_EQ((*sizes)->size(), 1u);
  EXPECT_TRUE((*sizes)->contains("sqlite_schema"));

  auto session = open_session(folder / "empty.db", true);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(testing::compact(view(*session, "tables")),
            R"({"tables":[],"analyzed":false,"sizes_known":true})");
  EXPECT_EQ(testing::compact(view(*session, "indexes")),
            R"({"indexes":[],"unindexed_foreign_keys":[],"sizes_known":true})");
}

TEST(SqliteSizes, OneScanPerStampAndARescanAfterAWalAppend) {
  TempFolder folder;
  fs::path path = folder / "wal.db";
  RawDatabase writer(path);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                        "CREATE TABLE t(a); INSERT INTO t VALUES (randomblob(3000));"),
            SQLITE_OK);
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);

  json::Value first = view(*session, "tables");
  EXPECT_EQ(scans(*session), 1u);
  view(*session, "indexes");
  view(*session, "overview");
  view(*session, "tables");
  EXPECT_EQ(scans(*session), 1u);

  // Another program appends to the log: its length changes, and the next load scans again.
  ASSERT_EQ(writer.exec("INSERT INTO t SELECT randomblob(3000) FROM t;"
                        "INSERT INTO t SELECT randomblob(3000) FROM t;"),
            SQLITE_OK);
  json::Value second = view(*session, "indexes");
  EXPECT_EQ(scans(*session), 2u);
  json::Value third = view(*session, "tables");
  EXPECT_EQ(scans(*session), 2u);
  auto before = by_name(first, "tables")["t"].find("bytes")->as_number().as_signed();
  auto after = by_name(third, "tables")["t"].find("bytes")->as_number().as_signed();
  EXPECT_GT(after, before);
  EXPECT_EQ(*by_name(third, "tables")["t"].find("rows"), number(4));
}

TEST(SqliteSizes, APassedDeadlineLeavesSizesUnknownAndCachesThat) {
  TempFolder folder;
  fs::path path = folder / "slow.db";
  // Enough pages that the scan runs many progress-handler periods.
  testing::make_database(path, R"(
    PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;
    CREATE TABLE a(x); CREATE TABLE b(x, y); CREATE INDEX b_y ON b(y);
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
      INSERT INTO a SELECT zeroblob(900) FROM n;
    INSERT INTO b VALUES (1, 2);
    COMMIT;
  )");
  SqliteLimits limits = testing::quick_limits();
  limits.size_scan_budget = std::chrono::milliseconds(1);
  auto session = open_session(path, true, limits);
  ASSERT_NE(session, nullptr);

  json::Value tables = view(*session, "tables");
  EXPECT_EQ(*tables.find("sizes_known"), json::Value(false));
  for (const json::Value& table : tables.find("tables")->as_array()) {
    EXPECT_EQ(*table.find("bytes"), json::Value());
    EXPECT_EQ(*table.find("index_bytes"), json::Value());
    EXPECT_EQ(*table.find("unused_bytes"), json::Value());
  }
  // Without sizes the counts run in name order; both are small enough to finish.
  EXPECT_EQ(*by_name(tables, "tables")["a"].find("rows"), number(20000));
  json::Value indexes = view(*session, "indexes");
  EXPECT_EQ(*indexes.find("sizes_known"), json::Value(false));
  EXPECT_EQ(*by_name(indexes, "indexes")["b_y"].find("bytes"), json::Value());
  json::Value overview = view(*session, "overview");
  EXPECT_TRUE(overview.find("largest")->as_array().empty());
  // Unknown sizes are cached like known ones: no scan until the stamp changes.
  EXPECT_EQ(scans(*session), 1u);

  // The scan leaves no progress handler behind: a full scan on the same connection works.
  auto connection = sqlite_open(path, true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto unknown = sqlite_read_sizes(*connection, std::chrono::milliseconds(0));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nullptr);
  auto known = sqlite_read_sizes(*connection, std::chrono::seconds(60));
  ASSERT_TRUE(known);
  ASSERT_NE(*known, nullptr);
  EXPECT_TRUE((*known)->contains("a"));
}

TEST(SqliteSizes, FileStamp) {
  TempFolder folder;
  fs::path path = folder / "stamp.db";
  SqliteFileStamp missing = sqlite_file_stamp(path);
  EXPECT_EQ(missing, (SqliteFileStamp{0, std::nullopt, 0}));
  testing::make_database(path, "CREATE TABLE t(a);");
  SqliteFileStamp stamp = sqlite_file_stamp(path);
  EXPECT_EQ(stamp.file_length, fs::file_size(path));
  EXPECT_TRUE(stamp.modified.has_value());
  EXPECT_EQ(stamp.wal_length, 0u);
  testing::write_file(fs::path(path.string() + "-wal"), std::string(100, 'x'));
  EXPECT_EQ(sqlite_file_stamp(path).wal_length, 100u);
  EXPECT_NE(sqlite_file_stamp(path), stamp);
}

// count(*) walks the whole table inside one instruction, where no progress handler runs:
// the watchdog must still stop it. 400 MB takes far longer to count than the budget here.
TEST(SqliteRowCounts, CountingALargeFileStops) {
  TempFolder folder;
  fs::path path = folder / "large.db";
  testing::make_database(path, R"(
    PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;
    CREATE TABLE big(b); CREATE TABLE tiny(x);
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000)
      INSERT INTO big SELECT zeroblob(960) FROM n;
    INSERT INTO tiny VALUES (1);
    COMMIT;
  )");
  ASSERT_GT(fs::file_size(path), 400'000'000u);

  constexpr std::chrono::milliseconds kBudget{20};
  {
    auto connection = sqlite_open(path, true, testing::quick_limits());
    ASSERT_TRUE(connection);
    auto tables = sqlite_list_tables(*connection);
    ASSERT_TRUE(tables);
    auto counted = without_hanging(std::chrono::seconds(120), [&] {
      return sqlite_count_rows(*connection, *tables, {}, nullptr, kBudget);
    });
    ASSERT_TRUE(counted) << counted.error().text();
    // "big" comes first in name order: its count was running when the watchdog stopped it.
    EXPECT_EQ(counted->end, CountingEnd::Interrupted);
    EXPECT_TRUE(counted->exact.empty());
  }

  SqliteLimits limits = testing::quick_limits();
  limits.row_count_budget = kBudget;
  limits.size_scan_budget = std::chrono::milliseconds(1);
  auto session = open_session(path, true, limits);
  ASSERT_NE(session, nullptr);
  json::Value tables =
      without_hanging(std::chrono::seconds(120), [&] { return view(*session, "tables"); });
  EXPECT_EQ(*tables.find("sizes_known"), json::Value(false));
  // Without sizes, "big" is counted first (name order): interrupted, it and every table
  // after it get no exact count.
  auto listed = by_name(tables, "tables");
  for (std::string name : {"big", "tiny"}) {
    EXPECT_EQ(*listed[name].find("rows"), json::Value()) << name;
    EXPECT_EQ(*listed[name].find("rows_estimated"), json::Value(false)) << name;
  }
  // The interrupt stays inside the counting phase.
  auto sample = session->load_series();
  EXPECT_TRUE(sample);
}

}  // namespace
}  // namespace tavolk::sqlite
