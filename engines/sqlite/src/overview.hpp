// The overview of an SQLite session: facts about the file (size, log size, age, settings,
// object counts, the biggest tables) and the findings of six fixed health rules.
//
// Thread safety: the assembly reads file metadata without a lock and takes the view
// connection once for its pragmas and again for the schema analysis, so the report is not
// one snapshot of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "schema.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::sqlite {

class SqliteSession;

// At most this many tables are listed as the largest.
inline constexpr std::size_t kLargestTables = 8;

struct Largest {
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t index_bytes = 0;
  std::optional<std::int64_t> rows;
  bool operator==(const Largest&) const = default;
};

struct Overview {
  std::string path;
  std::uint64_t file_bytes = 0;
  std::optional<std::uint64_t> wal_bytes;
  std::optional<double> modified_seconds;
  std::string sqlite_version;
  std::int64_t page_size = 0;
  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  std::string journal_mode;  // lower case
  std::string auto_vacuum;   // "none", "full" or "incremental"
  std::string encoding;
  std::int64_t user_version = 0;
  std::uint64_t tables = 0;
  std::uint64_t indexes = 0;
  std::int64_t views = 0;
  std::int64_t triggers = 0;
  bool analyzed = false;
  std::vector<Largest> largest;
  std::vector<Insight> insights;
};

// What the overview reads from the view connection in one hold.
struct OverviewPragmas {
  std::int64_t page_size = 0;
  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  std::string journal_mode;  // as SQLite answers it
  std::int64_t auto_vacuum = 0;
  std::string encoding;
  std::int64_t user_version = 0;
  std::string sqlite_version;
};

// The eight reads of the overview, in order; SQLite's message of the first that fails.
Result<OverviewPragmas> sqlite_overview_pragmas(Connection& connection);
// "full" for 1, "incremental" for 2, "none" for every other number.
std::string sqlite_auto_vacuum_word(std::int64_t auto_vacuum);
// The tables with a known size, biggest (bytes plus index bytes) first, equal sums in
// analysis order; at most kLargestTables.
std::vector<Largest> sqlite_largest_tables(const std::vector<Table>& tables);
// The six rules over the report (without findings) and the analysis, sorted by severity.
std::vector<Insight> sqlite_overview_insights(const Overview& overview,
                                              const SchemaAnalysis& analysis);
// The whole view: file facts, pragmas, schema analysis with sizes, largest tables and
// findings.
Result<Overview> sqlite_load_overview(SqliteSession& session);

json::Value sqlite_overview_to_value(const Overview& overview);

}  // namespace tavolk::sqlite
