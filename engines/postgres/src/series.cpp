/*
 * Takes one metric sample of the connected database: a single query on the session's main
 * connection yields one row, which becomes named gauges and counters. Names and columns are paired
 * by position alone, so the query's select list and the two name arrays have to change together.
 * Waiting for the connection, reopening it and the overall time limit are left to
 * with_main_client. A failed query or an undecodable column ends the sample with an error, so no
 * partly filled sample is returned.
 */
#include <array>
#include <string_view>

#include "session.hpp"

namespace tavolk::postgres {

namespace {

// One statement and one row per sample; the server does all the counting. The four
// connection counts leave out background processes and the sampling connection itself.
constexpr std::string_view kSeriesQuery =
    "SELECT a.active, a.idle, a.idle_tx, a.waiting, a.longest,\n"
    "                        d.xact_commit, d.xact_rollback, d.blks_hit, d.blks_read,\n"
    "                        d.tup_fetched, d.tup_inserted, d.tup_updated, d.tup_deleted,\n"
    "                        d.temp_bytes, d.deadlocks\n"
    "                 FROM (SELECT count(*) FILTER (WHERE state = 'active') AS active,\n"
    "                              count(*) FILTER (WHERE state = 'idle') AS idle,\n"
    "                              count(*) FILTER (WHERE state LIKE 'idle in transaction%') AS "
    "idle_tx,\n"
    "                              count(*) FILTER (WHERE wait_event_type = 'Lock') AS waiting,\n"
    "                              coalesce(max(extract(epoch FROM now() - xact_start)), "
    "0)::float8 AS longest\n"
    "                       FROM pg_stat_activity\n"
    "                       WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()) a,\n"
    "                      pg_stat_database d\n"
    "                 WHERE d.datname = current_database()";

constexpr std::array<std::string_view, 5> kGauges = {
    "connections.active", "connections.idle", "connections.idle_in_transaction",
    "connections.waiting", "transactions.longest_seconds"};
// Columns 5 to 14, in select-list order. These are the server's running totals, so a rate comes
// from the difference between two samples, and a statistics reset makes them drop.
constexpr std::array<std::string_view, 10> kCounters = {
    "transactions.commits", "transactions.rollbacks", "blocks.hit",   "blocks.read", "rows.fetched",
    "rows.inserted",        "rows.updated",           "rows.deleted", "temp.bytes",  "deadlocks"};
// The one column the query casts to float8. The others are bigint and go through int64.
constexpr int kLongestColumn = 4;

}  // namespace

Result<SeriesSample> PostgresSession::load_series() {
  return with_main_client([&](PgClient& client) -> Result<SeriesSample> {
    auto row = client.query_one(kSeriesQuery);
    if (!row) return fail(CoreError::query(postgres_error_text(row.error())));
    auto failed = [](const ClientError& error) {
      return fail(CoreError::query(postgres_error_text(error)));
    };
    SeriesSample sample;
    sample.gauges.reserve(kGauges.size());
    sample.counters.reserve(kCounters.size());
    // Runs on through both loops: the gauges use columns 0 to 4, so transactions.commits reads
    // column 5 and deadlocks column 14.
    int column = 0;
    for (std::string_view key : kGauges) {
      double value = 0;
      if (column == kLongestColumn) {
        auto longest = row->float8(0, column);
        if (!longest) return failed(longest.error());
        value = *longest;
      } else {
        auto count = row->int64(0, column);
        if (!count) return failed(count.error());
        value = static_cast<double>(*count);
      }
      sample.gauges.emplace_back(std::string(key), value);
      ++column;
    }
    for (std::string_view key : kCounters) {
      auto count = row->int64(0, column++);
      if (!count) return failed(count.error());
      // Exact up to 2^53; a larger total is rounded to a nearby double.
      sample.counters.emplace_back(std::string(key), static_cast<double>(*count));
    }
    return sample;
  });
}

}  // namespace tavolk::postgres
