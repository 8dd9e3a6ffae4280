// The indexes view: the user indexes of the database, largest first, each marked invalid,
// duplicate, redundant or unused where it is, and the foreign keys that no index of the
// referencing table supports (also read by the overview for its finding).
//
// Thread safety: the fetching functions use the connection they are given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

enum class IndexIssue { Invalid, Duplicate, Redundant, Unused };
std::string_view index_issue_name(IndexIssue issue);

struct Index {
  std::string schema;
  std::string table;
  std::string name;
  std::string definition;
  std::string method;  // access method, "btree", "hash", ...
  std::int64_t size_bytes = 0;
  std::int64_t scans = 0;
  std::int64_t tuples_read = 0;
  std::int64_t tuples_fetched = 0;
  bool unique = false;
  bool primary = false;
  bool valid = true;
  std::optional<IndexIssue> issue;
  std::optional<std::string> covered_by;  // the index that makes this one duplicate or redundant
};

// What the issue rules compare, read beside each Index and never reported.
struct IndexShape {
  std::uint32_t table_oid = 0;
  std::vector<std::int16_t> key_columns;      // the table's column numbers, in index order
  std::vector<std::string> operator_classes;  // operator-class oids as texts, in index order
  bool plain = true;                          // no expression, no predicate
};

struct ForeignKey {
  std::string table;  // the referencing table as the server prints it
  std::string constraint;
  std::vector<std::string> columns;
  std::string references;
  std::int64_t table_rows = 0;  // live rows of the referencing table
};

struct Indexes {
  std::vector<Index> indexes;
  std::vector<ForeignKey> unindexed_foreign_keys;
  // More indexes than kIndexesLimit exist: the list stopped there.
  bool truncated = false;
};

// At most this many indexes are listed; the issue rules compare every pair of them.
inline constexpr int kIndexesLimit = 2000;

// Marks each index (in place) from the shapes at the same positions: invalid, duplicate of
// an identical index that outranks it, redundant to a longer btree index that starts with its
// columns, or unused. `shapes` has the length of `indexes`.
void postgres_index_issues(std::vector<Index>& indexes, const std::vector<IndexShape>& shapes);

// The index and shape of one row of the index statement; nothing when a required column is
// NULL (the index went away while the statement ran).
Expected<std::optional<std::pair<Index, IndexShape>>, ClientError> postgres_index_row(
    const Rows& rows, int row);
// One row of the foreign-key statement; nothing when a required column is NULL.
Expected<std::optional<ForeignKey>, ClientError> postgres_foreign_key_row(const Rows& rows,
                                                                          int row);

// Every foreign key of a user table whose columns no index without a predicate has as its
// leading columns (in any order), the referencing table with the most live rows first.
Result<std::vector<ForeignKey>> postgres_unindexed_foreign_keys(PgClient& client);

json::Value indexes_to_json(const Indexes& report);

// The report of the "indexes" view.
Result<json::Value> postgres_load_indexes(PgClient& client);

// The statements, for the tests and the benchmark.
extern const std::string_view kIndexesQuery;
extern const std::string_view kForeignKeysQuery;

}  // namespace tavolk::postgres
