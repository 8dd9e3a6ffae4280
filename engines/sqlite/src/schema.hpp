// The schema analysis behind the tables view, the indexes view and the overview: the
// main database's tables with their primary keys and flags, a row count per table (exact
// within a time budget, else SQLite's statistics estimate), the indexes with the duplicate
// and redundant ones marked, the foreign keys no index supports, the view and trigger
// counts, and, when the object sizes are known, the size of every table and index.
//
// The analysis only reads, through the session's view connection, and keeps nothing
// between requests.
//
// Thread safety: every function works on a connection its caller holds; the object sizes
// are shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::sqlite {

// What `dbstat` reports for one b-tree: the bytes of all its pages and the unused bytes on
// them.
struct ObjectSize {
  std::int64_t bytes = 0;
  std::int64_t unused_bytes = 0;
  bool operator==(const ObjectSize&) const = default;
};
// Object (table or index) name, byte for byte, to its size. Built once per scan and never
// changed afterwards, so it is shared without a lock.
using SqliteObjectSizes = std::unordered_map<std::string, ObjectSize>;
// The sizes of one load: null when they are unknown (the scan ran out of time).
using SharedObjectSizes = std::shared_ptr<const SqliteObjectSizes>;
// Looks texts up by any view of them.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};
// Table name, byte for byte, to a row count.
using RowCounts = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;
// The same keyed by views of names that outlive the map (the counted tables' own).
using ExactCounts = std::unordered_map<std::string_view, std::int64_t>;

// The working entry of one listed table.
struct TableInfo {
  std::string name;
  std::string kind;  // "table" or "virtual"
  std::vector<std::string> primary_key;
  std::optional<std::string> rowid_alias;  // the INTEGER PRIMARY KEY column of a rowid table
  std::int64_t columns = 0;
  bool without_rowid = false;
  bool strict = false;
};

// One listed table as the reports carry it.
struct Table {
  std::string name;
  std::string kind;
  bool without_rowid = false;
  bool strict = false;
  std::int64_t columns = 0;
  std::vector<std::string> primary_key;
  std::optional<std::int64_t> rows;
  bool rows_estimated = false;
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> index_bytes;
  std::optional<std::int64_t> unused_bytes;
  std::uint64_t indexes = 0;
  std::uint64_t foreign_keys = 0;
  bool operator==(const Table&) const = default;
};

// One index of a listed table.
struct Index {
  std::string name;
  std::string table;
  std::vector<std::string> columns;  // key column labels: a name, "rowid" or "<expression>"
  bool unique = false;
  std::string origin;  // "index", "unique" or "primary key"
  bool partial = false;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> issue;  // "duplicate" or "redundant"
  std::optional<std::string> covered_by;
  std::optional<std::string> sql;
  bool operator==(const Index&) const = default;
};

// One foreign-key constraint while the analysis runs.
struct ForeignKeyCandidate {
  std::string table;
  std::vector<std::string> columns;
  std::string references;  // "parent" or "parent(a, b)"
  bool operator==(const ForeignKeyCandidate&) const = default;
};

// A foreign key that no index supports.
struct ForeignKey {
  std::string table;
  std::vector<std::string> columns;
  std::string references;
  std::optional<std::int64_t> rows;
  bool operator==(const ForeignKey&) const = default;
};

struct SchemaAnalysis {
  std::vector<Table> tables;
  std::vector<Index> indexes;
  std::vector<ForeignKey> unindexed_foreign_keys;
  std::int64_t views = 0;
  std::int64_t triggers = 0;
  bool analyzed = false;
  bool sizes_known = false;
};

// The column label of an index key column: "<expression>" for cid -2 or a column without
// a name, "rowid" for cid -1, else the name.
inline constexpr std::string_view kExpressionColumn = "<expression>";

// The text as an SQL string literal: in single quotes, each single quote doubled. The
// argument of every table-valued pragma function the analysis calls.
std::string sqlite_quote_literal(std::string_view text);

// The tables and virtual tables of the main database by name, without SQLite's own (any
// name beginning "sqlite_" in any letter case), with the primary key of each table and its
// rowid alias: the one primary-key column of a rowid table declared exactly INTEGER.
Result<std::vector<TableInfo>> sqlite_list_tables(Connection& connection);
// Index name to its CREATE INDEX text, from one read of "sqlite_schema"; the indexes SQLite
// makes itself (no text) and any that cannot be read are missing, and a failed read gives
// an empty map: a definition is a detail the analysis does not fail for.
using IndexDefinitions = std::unordered_map<std::string, std::string>;
IndexDefinitions sqlite_index_definitions(Connection& connection);
// The indexes of table `table` with their key columns, origin, definition and size
// (`sizes` may be null); `issue` and `covered_by` are left null. Definitions come from
// `definitions` when given, else from one lookup per index. Fails with SQLite's message
// when the index list or a key-column query fails; a failing definition lookup only leaves
// `sql` null.
Result<std::vector<Index>> sqlite_collect_indexes(Connection& connection, std::string_view table,
                                                  const SqliteObjectSizes* sizes,
                                                  const IndexDefinitions* definitions = nullptr);
// The foreign-key constraints of `table`, in constraint-id order.
Result<std::vector<ForeignKeyCandidate>> sqlite_collect_foreign_keys(Connection& connection,
                                                                     std::string_view table);
// Marks each non-unique, non-partial index without expressions whose columns another index
// of the same table already covers: "duplicate" (same columns, and the other is unique or
// earlier) or "redundant" (a leading part of the other's columns). The first qualifying
// index in list order is named in `covered_by`.
void sqlite_mark_index_issues(std::vector<Index>& indexes);
// True when the rowid (a one-column key on the rowid alias) or a non-partial index of the
// table whose first n columns are the key's n columns, in any order, supports the key.
bool sqlite_foreign_key_indexed(const ForeignKeyCandidate& candidate,
                                const std::vector<TableInfo>& tables,
                                const std::vector<Index>& indexes);
// The candidates no index supports, in order, with the exact row count of their table,
// else its estimate, else null.
std::vector<ForeignKey> sqlite_unindexed_foreign_keys(
    const std::vector<ForeignKeyCandidate>& candidates, const std::vector<TableInfo>& tables,
    const std::vector<Index>& indexes, const RowCounts& estimates, const RowCounts& exact);

// The row estimate of a "sqlite_stat1" stat text: its first white-space separated word as
// a signed decimal 64-bit number, or nullopt.
std::optional<std::int64_t> sqlite_stat1_rows(std::string_view stat);
// Table name to estimate from "sqlite_stat1"; the first usable row of a table wins.
Result<RowCounts> sqlite_read_stat1(Connection& connection);

// The tables the counting phase counts, in the order it counts them: those without an
// estimate, smallest on disk first (a table without a known size last), ties in list order.
// The names are views of the tables' own.
std::vector<std::string_view> sqlite_count_order(const std::vector<TableInfo>& tables,
                                                 const RowCounts& estimates,
                                                 const SqliteObjectSizes* sizes);
// How the counting phase ended.
enum class CountingEnd {
  AllCounted,   // every table in the order got its count
  BudgetSpent,  // the deadline passed between two counts
  Interrupted,  // the deadline passed while a count ran, and the watchdog stopped it
  CountFailed,  // a count failed for another reason (a virtual table without its module)
};
struct CountedRows {
  ExactCounts exact;  // keyed by views of the names of the tables counted
  CountingEnd end = CountingEnd::AllCounted;
};
// Counts rows exactly, in `sqlite_count_order`, until `budget` has passed since the start.
// A count still running at the deadline is interrupted; a failed or interrupted count ends
// counting, and that table and all later ones get no exact count. Never fails on a count.
Result<CountedRows> sqlite_count_rows(Connection& connection, const std::vector<TableInfo>& tables,
                                      const RowCounts& estimates, const SqliteObjectSizes* sizes,
                                      std::chrono::milliseconds budget);
// The number of schema entries of `type` ("view", "trigger").
Result<std::int64_t> sqlite_count_objects(Connection& connection, std::string_view type);

// What a caller shows of the analysis. The analysis runs every one of its queries whatever
// the caller shows, so that it fails alike for every view; it only keeps no more than is
// shown, so that a schema of long names costs a view no more than what it answers.
enum class SchemaUse {
  Everything,
  // The tables view: `indexes` and `unindexed_foreign_keys` are left empty (each table
  // still counts its indexes and their bytes), and no index definition is read.
  Tables,
  // The indexes view: `tables` is left empty.
  Indexes,
  // The overview: no index definition is read, and an index keeps its name, issue and what
  // covers it, with no columns and no table.
  Overview,
};

// The whole analysis, with `sizes` merged (null: sizes unknown) and `count_budget` for the
// exact row counts, kept as far as `use` shows it. Yields a complete analysis or SQLite's
// message of the first failure that is not absorbed; never a partial one.
Result<SchemaAnalysis> sqlite_collect_schema(Connection& connection, SharedObjectSizes sizes,
                                             std::chrono::milliseconds count_budget,
                                             SchemaUse use = SchemaUse::Everything);

// The tables view: {"tables", "analyzed", "sizes_known"}. Each takes its records by value:
// a caller done with them hands them over, and their texts move into the answer.
json::Value sqlite_tables_to_value(SchemaAnalysis analysis);
// The indexes view: {"indexes", "unindexed_foreign_keys", "sizes_known"}.
json::Value sqlite_indexes_to_value(SchemaAnalysis analysis);
json::Value sqlite_table_to_value(Table table);
json::Value sqlite_index_to_value(Index index);
json::Value sqlite_foreign_key_to_value(ForeignKey key);

}  // namespace tavolk::sqlite
