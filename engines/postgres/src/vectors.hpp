// The vectors view: how the database uses the vector extension (pgvector): vector columns,
// HNSW and IVFFlat indexes with their build parameters and distance, the settings of vector
// search and index builds, builds running now, recorded vector searches, and the findings
// whose rule ids begin with "pgvector." (also taken into the overview's findings).
//
// Thread safety: the fetching function uses the connection it is given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.hpp"
#include "session.hpp"
#include "tavolk/core/insight.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

// The view's records, named apart from the indexes view's Index.
namespace vectors {

struct Column {
  std::string schema;
  std::string table;
  std::string column;
  std::string kind;                        // "vector", "halfvec" or "sparsevec"
  std::optional<std::int32_t> dimensions;  // absent when none are declared
  std::int64_t rows = 0;
  std::int64_t table_bytes = 0;
  std::vector<std::string> indexes;  // the vector indexes on this column
};

struct Index {
  std::string schema;
  std::string table;
  std::string name;
  std::optional<std::string> column;  // absent when the first key is an expression
  std::string method;                 // "hnsw" or "ivfflat"
  std::string operator_class;
  std::string distance;
  std::string distance_operator;  // "operator" in the report; "" for an unknown distance
  std::vector<std::pair<std::string, std::int64_t>> parameters;
  std::int64_t size_bytes = 0;
  std::int64_t table_rows = 0;
  std::int64_t scans = 0;
  bool valid = true;
  std::string definition;
};

struct Setting {
  std::string name;
  std::string value;
  std::optional<std::string> unit;
  std::string description;
};

struct Build {
  std::int32_t pid = 0;
  std::string index;
  std::string table;
  std::string phase;
  std::int64_t tuples_done = 0;
  std::int64_t tuples_total = 0;
  std::int64_t blocks_done = 0;
  std::int64_t blocks_total = 0;
  double seconds = 0;
};

struct Query {
  std::string query;
  std::int64_t calls = 0;
  double mean_ms = 0;
  double total_ms = 0;
  std::int64_t rows = 0;
};

struct Vectors {
  std::string extension_version;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<Setting> settings;
  std::vector<Build> builds;
  std::optional<std::vector<Query>> queries;  // absent without pg_stat_statements
  std::vector<Insight> insights;
};

// One row of the settings statement.
struct SettingRow {
  std::string name;
  std::string value;
  std::optional<std::string> unit;
};

}  // namespace vectors

// The settings the view asks for, in the order it shows them, with what each does.
struct VectorSettingEntry {
  std::string_view name;
  std::string_view description;
};
extern const VectorSettingEntry kVectorSettings[7];

// (distance, operator) of an operator class: the word before the class name's last "_ops"
// style suffix ("vector_cosine_ops" -> "cosine", "<=>"); ("unknown", "") for any other.
std::pair<std::string_view, std::string_view> vector_opclass_distance(
    std::string_view operator_class);
// The build parameters of an index from its storage options ("m=16"): "m" and
// "ef_construction" for hnsw, "lists" for any other method, each with its default when no
// option gives a whole number for it.
std::vector<std::pair<std::string, std::int64_t>> vector_index_parameters(
    std::string_view method, const std::vector<std::string>& storage_options);
// The names of the indexes on this column: same schema and table, and the index's column
// equal to it, or (for an expression index) the column's name inside the definition.
std::vector<std::string> vector_column_indexes(std::string_view schema, std::string_view table,
                                               std::string_view column,
                                               const std::vector<vectors::Index>& indexes);
// The setting of one catalogue entry from the first row of that name; nothing without one.
std::optional<vectors::Setting> postgres_vector_setting(
    const VectorSettingEntry& entry, const std::vector<vectors::SettingRow>& rows);

// Row readers of the four statements; nothing when a required column is NULL.
Expected<std::optional<vectors::Index>, ClientError> postgres_vector_index_row(const Rows& rows,
                                                                               int row);
Expected<std::optional<vectors::Column>, ClientError> postgres_vector_column_row(
    const Rows& rows, int row, const std::vector<vectors::Index>& indexes);
Expected<std::optional<vectors::Build>, ClientError> postgres_index_build_row(const Rows& rows,
                                                                              int row);
Expected<std::optional<vectors::Query>, ClientError> postgres_vector_query_row(const Rows& rows,
                                                                               int row);

// The "pgvector." findings of a finished report (its own insights are not read), each with
// the view "vectors", sorted by severity.
std::vector<Insight> postgres_vector_insights(const vectors::Vectors& report);

json::Value vectors_to_json(const vectors::Vectors& report);

// The vectors report of a session whose database has the extension at `extension_version`.
// Fails with the server's message when the vector type cannot be used from the connection
// or any statement fails.
Result<vectors::Vectors> postgres_load_vectors(PgClient& client, const Capabilities& capabilities,
                                               std::string_view extension_version);

// The statements, for the tests. The probe's `schema` is the vector extension's.
std::string vector_probe_statement(std::string_view schema);
extern const std::string_view kVectorIndexesQuery;
extern const std::string_view kVectorColumnsQuery;
extern const std::string_view kVectorSettingsQuery;
extern const std::string_view kIndexBuildsQuery;
// `schema` is pg_stat_statements'.
std::string vector_queries_statement(std::int32_t server_version_num, std::string_view schema);

}  // namespace tavolk::postgres
