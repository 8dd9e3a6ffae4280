/*
 * Turns one statistics query into the tables report, with sizes, row counts, activity and vacuum
 * history per table. postgres_load_tables sends kTablesQuery, hands the rows one by one to
 * postgres_table_row, and passes the resulting structs with a truncation flag to tables_to_json.
 * The row reader finds values by column position, so the SELECT list, the positions it reads and
 * its NULL check must change together. The LIMIT in the query must likewise stay one above
 * kTablesLimit, or a cut list would not be noticed.
 */
#include "tables.hpp"

#include <algorithm>

#include "view_support.hpp"

namespace tavolk::postgres {

// At most 1000 tables, the largest first, and one more that tells whether the list stopped there.
const std::string_view kTablesQuery =
    "SELECT s.schemaname::text, s.relname::text, s.n_live_tup, s.n_dead_tup,\n"
    "pg_total_relation_size(s.relid), pg_relation_size(s.relid), pg_indexes_size(s.relid),\n"
    "s.seq_scan, s.seq_tup_read, s.idx_scan,\n"
    "s.n_tup_ins, s.n_tup_upd, s.n_tup_hot_upd, s.n_tup_del, s.n_mod_since_analyze,\n"
    "extract(epoch FROM now() - greatest(s.last_vacuum, s.last_autovacuum))::float8,\n"
    "extract(epoch FROM now() - greatest(s.last_analyze, s.last_autoanalyze))::float8,\n"
    "s.vacuum_count, s.autovacuum_count, age(c.relfrozenxid),\n"
    "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = s.relid AND i.indisprimary)\n"
    "FROM pg_stat_user_tables s JOIN pg_class c ON c.oid = s.relid\n"
    "ORDER BY 5 DESC NULLS LAST, 1, 2\n"
    "LIMIT 1001\n";

// Subtracts the table and index sizes from the total. With a total of 100, a table of 60 and
// indexes of 30 the rest is 10; with indexes of 50 it would be -10, so the result is 0.
std::int64_t toast_bytes(std::int64_t total_bytes, std::int64_t table_bytes,
                         std::int64_t index_bytes) {
  // Computed wide so that no combination of server values overflows.
  __int128 rest = static_cast<__int128>(total_bytes) - table_bytes - index_bytes;
  if (rest <= 0) return 0;
  return static_cast<std::int64_t>(rest);
}

Expected<std::optional<Table>, ClientError> postgres_table_row(const Rows& rows, int row) {
  // The numbers are zero-based SELECT positions. Left out are 7, 8, 9, 15 and 16, which may be
  // NULL without the row being dropped: idx_scan is NULL for a table without indexes, and
  // greatest() is NULL only when both the manual and the automatic time are missing.
  if (any_null(rows, row, {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 17, 18, 19, 20}))
    return std::optional<Table>();
  Table table;
  table.schema = TAVOLK_TRY(rows.text(row, 0));
  table.name = TAVOLK_TRY(rows.text(row, 1));
  table.rows = TAVOLK_TRY(rows.int64(row, 2));
  table.dead_rows = TAVOLK_TRY(rows.int64(row, 3));
  table.total_bytes = TAVOLK_TRY(rows.int64(row, 4));
  table.table_bytes = TAVOLK_TRY(rows.int64(row, 5));
  table.index_bytes = TAVOLK_TRY(rows.int64(row, 6));
  table.toast_bytes = toast_bytes(table.total_bytes, table.table_bytes, table.index_bytes);
  table.seq_scans = TAVOLK_TRY(rows.optional_int64(row, 7)).value_or(0);
  table.seq_rows_read = TAVOLK_TRY(rows.optional_int64(row, 8)).value_or(0);
  // Kept optional, unlike the sequential counts above, so that a missing value stays distinct from
  // indexes that were scanned 0 times.
  table.index_scans = TAVOLK_TRY(rows.optional_int64(row, 9));
  table.inserts = TAVOLK_TRY(rows.int64(row, 10));
  table.updates = TAVOLK_TRY(rows.int64(row, 11));
  table.hot_updates = TAVOLK_TRY(rows.int64(row, 12));
  table.deletes = TAVOLK_TRY(rows.int64(row, 13));
  table.modified_since_analyze = TAVOLK_TRY(rows.int64(row, 14));
  table.last_vacuum_seconds = TAVOLK_TRY(rows.optional_float8(row, 15));
  table.last_analyze_seconds = TAVOLK_TRY(rows.optional_float8(row, 16));
  table.vacuum_count = TAVOLK_TRY(rows.int64(row, 17));
  table.autovacuum_count = TAVOLK_TRY(rows.int64(row, 18));
  table.xid_age = TAVOLK_TRY(rows.int32(row, 19));
  table.has_primary_key = TAVOLK_TRY(rows.boolean(row, 20));
  return std::optional<Table>(std::move(table));
}

namespace {

// An absent value becomes a default json::Value, so the key is still set and does not read as 0.
json::Value optional_number(const std::optional<std::int64_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

json::Value tables_to_json(const std::vector<Table>& tables, bool truncated) {
  json::Array list;
  list.reserve(tables.size());
  for (const auto& table : tables) {
    json::Object out;
    out.set("schema", table.schema);
    out.set("name", table.name);
    out.set("rows", table.rows);
    out.set("dead_rows", table.dead_rows);
    out.set("total_bytes", table.total_bytes);
    out.set("table_bytes", table.table_bytes);
    out.set("index_bytes", table.index_bytes);
    out.set("toast_bytes", table.toast_bytes);
    out.set("seq_scans", table.seq_scans);
    out.set("seq_rows_read", table.seq_rows_read);
    out.set("index_scans", optional_number(table.index_scans));
    out.set("inserts", table.inserts);
    out.set("updates", table.updates);
    out.set("hot_updates", table.hot_updates);
    out.set("deletes", table.deletes);
    out.set("modified_since_analyze", table.modified_since_analyze);
    out.set("last_vacuum_seconds", optional_number(table.last_vacuum_seconds));
    out.set("last_analyze_seconds", optional_number(table.last_analyze_seconds));
    out.set("vacuum_count", table.vacuum_count);
    out.set("autovacuum_count", table.autovacuum_count);
    out.set("xid_age", table.xid_age);
    out.set("has_primary_key", table.has_primary_key);
    list.emplace_back(std::move(out));
  }
  json::Object report;
  report.set("tables", std::move(list));
  report.set("truncated", truncated);
  return json::Value(std::move(report));
}

Result<json::Value> postgres_load_tables(PgClient& client) {
  Rows rows = TAVOLK_PG_TRY(client.query(kTablesQuery));
  // The query returns up to 1001 rows: 1001 sets truncated and lists 1000, while exactly 1000
  // counts as a complete list.
  const bool truncated = rows.size() > kTablesLimit;
  const int listed = std::min(rows.size(), kTablesLimit);
  std::vector<Table> tables;
  tables.reserve(static_cast<std::size_t>(listed));
  for (int row = 0; row < listed; ++row) {
    auto table = TAVOLK_PG_TRY(postgres_table_row(rows, row));
    // Rows with a NULL in a required column are skipped here, so the report can hold fewer tables
    // than listed; truncated was settled before and does not change.
    if (table) tables.push_back(std::move(*table));
  }
  return tables_to_json(tables, truncated);
}

}  // namespace tavolk::postgres
