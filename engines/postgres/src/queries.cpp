/*
 * Builds, runs and decodes the query behind the statement statistics report. The server version
 * picks the column names and the sort key picks the ordering, both from fixed tables, so no caller
 * text other than the schema enters the SQL. The rows carry the figures of single statements along
 * with totals over the whole database, and the loader splits the two before everything becomes
 * JSON. The decoder reads columns by number, so the select list and the decoder must change
 * together.
 */
#include "queries.hpp"

#include "view_support.hpp"

namespace tavolk::postgres {

namespace {

// pg_stat_statements renamed its time columns in 13 ("planning" time was split off).
constexpr std::int32_t kExecColumnsVersion = 130000;

struct TimeColumns {
  std::string_view total, mean, min, max, stddev;
};
// The values follow the field order of TimeColumns, as do those of kOldColumns; swapping two would
// compile and report one figure under another's name.
constexpr TimeColumns kExecColumns = {"total_exec_time", "mean_exec_time", "min_exec_time",
                                      "max_exec_time", "stddev_exec_time"};
constexpr TimeColumns kOldColumns = {"total_time", "mean_time", "min_time", "max_time",
                                     "stddev_time"};

// The only texts that reach the ORDER BY clause: a sort key picks one of them.
struct SortKey {
  std::string_view key;
  std::string_view column;  // empty: the version's total or mean column
};
// "total" and "mean" have no column here because theirs depends on the server version;
// queries_statement_text fills them in. A new key with an empty column would be treated as unknown
// there.
constexpr SortKey kSortKeys[] = {
    {"total", ""},
    {"mean", ""},
    {"calls", "calls"},
    {"rows", "rows"},
    {"io", "shared_blks_read"},
    {"temp", "temp_blks_written"},
};

}  // namespace

// Gives the age of the statistics in seconds by the server's clock, so a difference between the
// two machines' clocks does not matter.
std::string stats_reset_statement(std::string_view schema) {
  return "SELECT extract(epoch FROM now() - stats_reset)::float8 FROM " +
         in_schema(schema, "pg_stat_statements_info");
}

// For example, "mean" orders by mean_exec_time on 130000 and by mean_time on 120000, while "io"
// orders by shared_blks_read on both.
std::optional<std::string> queries_statement_text(std::int32_t server_version_num,
                                                  std::string_view schema, std::string_view sort) {
  const TimeColumns& c = server_version_num >= kExecColumnsVersion ? kExecColumns : kOldColumns;
  std::string_view order;
  for (const auto& key : kSortKeys) {
    if (key.key != sort) continue;
    order = key.key == "total" ? c.total : key.key == "mean" ? c.mean : key.column;
  }
  if (order.empty()) return std::nullopt;
  std::string text;
  // The pieces are views, some into temporary strings such as the result of in_schema; they are
  // copied into text before the call ends, while those temporaries still live.
  auto line = [&](std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) text += piece;
    text += '\n';
  };
  line({"WITH s AS ("});
  // The window sums are taken inside the CTE, before the outer LIMIT, so they cover all statements
  // of the database and not just those returned. With times of 60, 30 and 10 ms and a limit of 1,
  // all_ms is still 100 and the one row's share is 0.6.
  line({"SELECT s.*, sum(", c.total, ") OVER () AS all_ms, sum(calls) OVER () AS all_calls,"});
  line({"count(*) OVER () AS tracked"});
  line({"FROM ", in_schema(schema, "pg_stat_statements"), " s"});
  // The extension records statements of every database on the server; this keeps those of the
  // connected one.
  line({"WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())"});
  line({")"});
  line({"SELECT queryid, pg_get_userbyid(userid)::text, query, calls, rows,"});
  line({c.total, ", ", c.mean, ", ", c.min, ", ", c.max, ", ", c.stddev, ","});
  line({"CASE WHEN all_ms > 0 THEN ", c.total, " / all_ms ELSE 0 END,"});
  line({"CASE WHEN shared_blks_hit + shared_blks_read > 0"});
  // The cast prevents integer division: 30 hits and 10 reads give 0.75, not 0. Without any block
  // access the CASE has no ELSE and gives NULL, which the report shows as an absent ratio.
  line({"THEN shared_blks_hit::float8 / (shared_blks_hit + shared_blks_read) END,"});
  // Counters are in blocks, so they are multiplied by the server's own block size: 10 blocks of
  // 8192 bytes make 81920. The bigint cast is needed because current_setting returns text.
  line({"shared_blks_read * current_setting('block_size')::bigint,"});
  line({"temp_blks_written * current_setting('block_size')::bigint,"});
  // The sum of a bigint column is numeric in PostgreSQL; the cast brings it back to what the
  // loader reads with int64.
  line({"tracked, all_calls::bigint, all_ms"});
  // PostgreSQL puts NULLs first in a descending order, so without NULLS LAST they could fill the
  // limit ahead of real figures.
  line({"FROM s ORDER BY ", order, " DESC NULLS LAST LIMIT $1"});
  return text;
}

Expected<std::optional<queries::Statement>, ClientError> postgres_statement_row(const Rows& rows,
                                                                                int row) {
  using Out = std::optional<queries::Statement>;
  // Columns 0, 1, 2 and 11 are left out of the list because they may be NULL in a usable row. A
  // skipped row is an empty value, not an error; a value that cannot be read still fails.
  if (any_null(rows, row, {3, 4, 5, 6, 7, 8, 9, 10, 12, 13})) return Out();
  queries::Statement statement;
  statement.queryid = TAVOLK_TRY(rows.optional_int64(row, 0));
  statement.user = TAVOLK_TRY(rows.optional_text(row, 1));
  statement.query = TAVOLK_TRY(rows.optional_text(row, 2)).value_or("");
  statement.calls = TAVOLK_TRY(rows.int64(row, 3));
  statement.rows = TAVOLK_TRY(rows.int64(row, 4));
  statement.total_ms = TAVOLK_TRY(rows.float8(row, 5));
  statement.mean_ms = TAVOLK_TRY(rows.float8(row, 6));
  statement.min_ms = TAVOLK_TRY(rows.float8(row, 7));
  statement.max_ms = TAVOLK_TRY(rows.float8(row, 8));
  statement.stddev_ms = TAVOLK_TRY(rows.float8(row, 9));
  statement.share = TAVOLK_TRY(rows.float8(row, 10));
  statement.cache_hit_ratio = TAVOLK_TRY(rows.optional_float8(row, 11));
  statement.read_bytes = TAVOLK_TRY(rows.int64(row, 12));
  statement.temp_bytes = TAVOLK_TRY(rows.int64(row, 13));
  return Out(std::move(statement));
}

namespace {

json::Value statement_to_json(const queries::Statement& s) {
  json::Object out;
  // Absent values are written as JSON null, so each key is present in every statement.
  out.set("queryid", s.queryid ? json::Value(*s.queryid) : json::Value());
  out.set("user", s.user ? json::Value(*s.user) : json::Value());
  out.set("query", s.query);
  out.set("calls", s.calls);
  out.set("rows", s.rows);
  out.set("total_ms", s.total_ms);
  out.set("mean_ms", s.mean_ms);
  out.set("min_ms", s.min_ms);
  out.set("max_ms", s.max_ms);
  out.set("stddev_ms", s.stddev_ms);
  out.set("share", s.share);
  out.set("cache_hit_ratio", s.cache_hit_ratio ? json::Value(*s.cache_hit_ratio) : json::Value());
  out.set("read_bytes", s.read_bytes);
  out.set("temp_bytes", s.temp_bytes);
  return json::Value(std::move(out));
}

}  // namespace

json::Value queries_to_json(const queries::Queries& report) {
  json::Array statements;
  statements.reserve(report.statements.size());
  for (const auto& statement : report.statements)
    statements.push_back(statement_to_json(statement));
  json::Object out;
  out.set("sort", report.sort);
  out.set("tracked", report.tracked);
  out.set("total_calls", report.total_calls);
  out.set("total_ms", report.total_ms);
  out.set("stats_reset_seconds",
          report.stats_reset_seconds ? json::Value(*report.stats_reset_seconds) : json::Value());
  out.set("statements", std::move(statements));
  return json::Value(std::move(out));
}

// An unknown sort key fails before anything is sent. A failure of the main query ends the report,
// while one of the reset query does not.
Result<json::Value> postgres_load_queries(PgClient& client, std::int32_t server_version_num,
                                          std::string_view schema, std::string_view sort,
                                          std::int64_t limit) {
  std::optional<std::string> text = queries_statement_text(server_version_num, schema, sort);
  if (!text) return fail(CoreError::query("unknown sort " + std::string(sort)));
  queries::Queries report;
  report.sort = std::string(sort);
  {
    Rows rows = TAVOLK_PG_TRY(client.query(*text, {std::to_string(limit)}));
    report.statements.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
      auto statement = TAVOLK_PG_TRY(postgres_statement_row(rows, row));
      if (statement) report.statements.push_back(std::move(*statement));
    }
    // The totals are the same on every row, so the first is enough, even if it was skipped as a
    // statement. Without rows they stay 0.
    if (rows.size() > 0) {
      report.tracked = TAVOLK_PG_TRY(rows.int64(0, 14));
      report.total_calls = TAVOLK_PG_TRY(rows.int64(0, 15));
      report.total_ms = TAVOLK_PG_TRY(rows.float8(0, 16));
    }
  }
  if (server_version_num >= kStatsResetVersion) {
    // The age of the statistics is a nicety: when the server refuses it, the report comes
    // without it.
    auto reset = client.query(stats_reset_statement(schema));
    // A refused query, an unreadable value or a NULL reset time all leave the age absent, and the
    // report shows it as null.
    if (reset && reset->size() == 1) {
      auto seconds = reset->optional_float8(0, 0);
      if (seconds) report.stats_reset_seconds = *seconds;
    }
  }
  return queries_to_json(report);
}

}  // namespace tavolk::postgres
