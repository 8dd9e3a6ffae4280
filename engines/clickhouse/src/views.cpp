// The listing views, the overview and the metric sample.
#include <chrono>
#include <cmath>

#include "console_answer.hpp"
#include "results.hpp"
#include "session.hpp"

namespace tavolk::clickhouse {
namespace {

constexpr const char* kOverviewTooSlow = "ClickHouse overview exceeded 15 seconds";
constexpr const char* kNoMetrics = "Server metrics are unavailable for this account.";
constexpr const char* kNoTableStatistics = "Table statistics are unavailable for this account.";

// A view's name and its statement. The server fills `{scope:String}` from the `param_scope` pair
// that listing() sends, so the database name is not spliced into the SQL.
struct Listing {
  const char* id;
  const char* sql;
};

// Each listing is cut by its own LIMIT on the server, below the result table's 1000 rows.
constexpr Listing kListings[] = {
    {"queries",
     "SELECT query_id, user, elapsed, read_rows, read_bytes, memory_usage, query FROM "
     "system.processes WHERE query_id != currentQueryID() ORDER BY elapsed DESC LIMIT 100"},
    {"tables",
     "SELECT name, engine, total_rows, total_bytes, primary_key, sorting_key, partition_key "
     "FROM system.tables WHERE database = {scope:String} ORDER BY total_bytes DESC LIMIT 200"},
    {"indexes",
     "SELECT table, name, type, expr, granularity, data_compressed_bytes FROM "
     "system.data_skipping_indices WHERE database = {scope:String} ORDER BY table, name "
     "LIMIT 200"},
    {"parts",
     "SELECT table, partition, count() AS active_parts, sum(rows) AS rows, sum(bytes_on_disk) "
     "AS bytes_on_disk, sum(data_compressed_bytes) AS compressed_bytes, "
     "sum(data_uncompressed_bytes) AS uncompressed_bytes FROM system.parts WHERE active AND "
     "database = {scope:String} GROUP BY table, partition ORDER BY bytes_on_disk DESC "
     "LIMIT 200"},
    {"merges",
     "SELECT table, elapsed, progress, num_parts, total_size_bytes_compressed, memory_usage "
     "FROM system.merges WHERE database = {scope:String} ORDER BY elapsed DESC LIMIT 200"},
    {"mutations",
     "SELECT table, mutation_id, command, create_time, parts_to_do, is_done, "
     "latest_fail_reason FROM system.mutations WHERE database = {scope:String} ORDER BY "
     "create_time DESC LIMIT 200"},
    {"replicas",
     "SELECT table, is_readonly, is_session_expired, total_replicas, active_replicas, "
     "queue_size, absolute_delay, last_queue_update_exception FROM system.replicas WHERE "
     "database = {scope:String} ORDER BY table LIMIT 200"},
};

constexpr const char* kUptimeSql = "SELECT uptime() AS uptime_seconds";
// Shared by overview() and load_series(), which look the values up by these names: one dropped
// here becomes a null in the report and a missing gauge in the sample.
constexpr const char* kMetricsSql =
    "SELECT metric, value FROM system.metrics WHERE metric IN "
    "('Query','TCPConnection','HTTPConnection','MemoryTracking')";
// The order of the columns matters: overview() reads the row by position, 0 for tables, 1 for rows
// and 2 for bytes.
constexpr const char* kTableTotalsSql =
    "SELECT count() AS tables, sum(total_rows) AS rows, sum(total_bytes) AS bytes FROM "
    "system.tables WHERE database = {scope:String}";
constexpr const char* kEventsSql =
    "SELECT event, value FROM system.events WHERE event IN "
    "('Query','SelectQuery','FailedQuery')";

// Servers before query parameters (18.16 among them) take each `param_*` of the URL for a
// setting they do not know.
bool lacks_query_parameters(const CoreError& error) {
  // Both tests are needed: code 115 alone would also match a setting unknown for another reason,
  // whose own message should reach the user.
  return error.text().rfind("Code: 115", 0) == 0 &&
         error.text().find("Unknown setting param_") != std::string::npos;
}

// `what` opens the sentence and takes the verb "need", so it has to be a capitalised plural, such
// as "Listings".
std::string needs_query_parameters(std::string_view what, const std::string& version) {
  return std::string(what) + " need a ClickHouse server with query parameters; this server runs " +
         version + ", which has none. Upgrade the server to see them.";
}

// JSON has no way to write NaN or infinity, so these become null just as an absent value does.
json::Value number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return json::Value();
  return json::Value(*value);
}

// An absent name gives nullopt, which keeps "not reported" apart from a reported 0.
std::optional<double> lookup(const std::map<std::string, double>& map, const char* name) {
  const auto found = map.find(name);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Both parts or nothing, since one part alone would pass for the total: TCP 3 and HTTP 2 give 5,
// while TCP 3 without HTTP gives no value.
std::optional<double> connections(const std::map<std::string, double>& metrics) {
  const auto tcp = lookup(metrics, "TCPConnection");
  const auto http = lookup(metrics, "HTTPConnection");
  if (!tcp || !http) return std::nullopt;
  return *tcp + *http;
}

// The cell at `index` of a row, as a number.
std::optional<double> row_number(const json::Value* row, std::size_t index) {
  // Accepts the null that first_row returns, so overview() can chain the two without a check; a
  // short row gives nullopt as well.
  if (row == nullptr || !row->is_array() || index >= row->as_array().size()) return std::nullopt;
  return number_cell(row->as_array()[index]);
}

// The pointer leads into `document`, which must outlive it unchanged. Null stands for a document
// with no rows, or whose first row is no array.
const json::Value* first_row(const json::Value& document) {
  const json::Value* data = document.find("data");
  if (data == nullptr || !data->is_array() || data->as_array().empty()) return nullptr;
  const json::Value& row = data->as_array()[0];
  return row.is_array() ? &row : nullptr;
}

const Listing* find_listing(std::string_view view) {
  for (const Listing& listing : kListings)
    if (view == listing.id) return &listing;
  return nullptr;
}

}  // namespace

// The overview is built as a value from several statements and has no entry in kListings. A
// listing is made as text first, and view_value_of turns that result into a value.
Result<json::Value> ClickHouseSession::load_view(const std::string& view, const json::Value&) {
  if (view == "overview") return overview();
  if (const Listing* found = find_listing(view)) return view_value_of(listing(found->sql));
  return fail(CoreError::unknown_view(view));
}

Result<std::string> ClickHouseSession::load_view_answer(const std::string& view,
                                                        const json::Value& params) {
  // Listings are handed over as the text that listing() produced, with no json::Value built in
  // between. The overview and unknown names go to the base class.
  if (const Listing* found = find_listing(view)) return listing(found->sql);
  return EngineSession::load_view_answer(view, params);
}

Result<std::string> ClickHouseSession::listing(const char* sql) {
  // The queries statement has no placeholder; the scope goes with it all the same.
  const Params scope{{"param_scope", endpoint_.database}};
  // Takes the raw body, not run_query's parsed document, because view_table works from the text.
  auto body = query_body(endpoint_, sql, scope, std::nullopt);
  // Has to come before the general failure below, which would show the server's complaint about
  // param_scope instead of the advice to upgrade. As the scope goes with each listing, "queries"
  // can end here too.
  if (!body && lacks_query_parameters(body.error()))
    return fail(CoreError::query(needs_query_parameters("Listings", server_.version)));
  if (!body) return fail(std::move(body).error());
  return view_table(*body);
}

// Up to three statements run one after another under a single deadline, so time one spends is lost
// to the next. Uptime is required. Metrics and table totals are optional: when unreadable or
// refused, they leave a warning and nulls in the report.
Result<json::Value> ClickHouseSession::overview() {
  const auto deadline = std::chrono::steady_clock::now() + endpoint_.limits.overview_timeout;
  bool ran_out = false;
  // The flag covers a request that the client ended just before this clock reaches the deadline.
  // With the clock alone, such a cut would be reported as an ordinary error or a warning.
  const auto too_late = [&] { return ran_out || std::chrono::steady_clock::now() >= deadline; };
  QueryControl control;
  control.deadline = deadline;
  control.ran_out = &ran_out;

  // A statement that fails once the overview's time has run out fails the overview: it
  // was cut by that limit, not refused by the server.
  auto uptime = run_query(endpoint_, kUptimeSql, {}, std::nullopt, control);
  if (!uptime) {
    if (too_late()) return fail(CoreError::query(kOverviewTooSlow));
    return fail(std::move(uptime).error());
  }

  std::vector<std::string> warnings;
  std::map<std::string, double> metrics;
  if (readable("metrics")) {
    // Checked before sending too, so that no further statement starts once the time is gone, even
    // if the one before it succeeded.
    if (too_late()) return fail(CoreError::query(kOverviewTooSlow));
    auto answer = run_query(endpoint_, kMetricsSql, {}, std::nullopt, control);
    if (answer) {
      metrics = metric_map(*answer);
    } else {
      if (too_late()) return fail(CoreError::query(kOverviewTooSlow));
      warnings.push_back(core_error_display(answer.error()));
    }
  } else {
    warnings.emplace_back(kNoMetrics);
  }

  // Declared outside the branch because totals_row points into this document and is read while the
  // report is built, after `answer` is gone.
  std::optional<json::Value> totals;
  if (readable("tables")) {
    if (too_late()) return fail(CoreError::query(kOverviewTooSlow));
    const Params scope{{"param_scope", endpoint_.database}};
    auto answer = run_query(endpoint_, kTableTotalsSql, scope, std::nullopt, control);
    // An answer that arrived is used without another look at the clock, as no statement follows
    // it.
    if (answer) {
      totals = std::move(*answer);
    } else {
      if (too_late()) return fail(CoreError::query(kOverviewTooSlow));
      warnings.push_back(lacks_query_parameters(answer.error())
                             ? needs_query_parameters("Listings and table totals", server_.version)
                             : core_error_display(answer.error()));
    }
  } else {
    warnings.emplace_back(kNoTableStatistics);
  }
  // With no totals the row is null, and the three table figures below come out as null.
  const json::Value* totals_row = totals ? first_row(*totals) : nullptr;

  // Every key is set whatever failed above: a missing figure is null, and `warnings` and
  // `insights` are arrays even when empty.
  json::Object report;
  report.set("database", endpoint_.database);
  report.set("uptime_seconds", number_or_null(row_number(first_row(*uptime), 0)));
  report.set("tables", number_or_null(row_number(totals_row, 0)));
  report.set("rows", number_or_null(row_number(totals_row, 1)));
  report.set("database_bytes", number_or_null(row_number(totals_row, 2)));
  report.set("running", number_or_null(lookup(metrics, "Query")));
  report.set("memory_bytes", number_or_null(lookup(metrics, "MemoryTracking")));
  report.set("connections", number_or_null(connections(metrics)));
  report.set("warnings", json_strings_value(warnings));
  report.set("insights", json::Value(json::Array{}));
  return json::Value(std::move(report));
}

// Unlike overview(), this sets no deadline and adds no warnings: a failed statement fails the
// whole sample, including gauges already gathered. A source that is not readable is skipped, so
// the sample can be empty and still succeed.
Result<SeriesSample> ClickHouseSession::load_series() {
  SeriesSample sample;
  if (readable("metrics")) {
    const json::Value document = TAVOLK_TRY(run_query(endpoint_, kMetricsSql, {}, std::nullopt));
    const auto metrics = metric_map(document);
    // A metric the server did not report is left out, not sent as 0, which would look like a real
    // reading.
    if (auto value = connections(metrics)) sample.gauges.emplace_back("connections", *value);
    if (auto value = lookup(metrics, "Query"))
      sample.gauges.emplace_back("queries.running", *value);
    if (auto value = lookup(metrics, "MemoryTracking"))
      sample.gauges.emplace_back("memory.bytes", *value);
  }
  if (readable("events")) {
    const json::Value document = TAVOLK_TRY(run_query(endpoint_, kEventsSql, {}, std::nullopt));
    const auto events = metric_map(document);
    // system.events holds running totals since the server started, hence counters, while
    // system.metrics holds momentary values, hence the gauges above. "Query" appears in both:
    // running queries there, queries begun here.
    if (auto value = lookup(events, "Query")) sample.counters.emplace_back("queries", *value);
    if (auto value = lookup(events, "SelectQuery"))
      sample.counters.emplace_back("queries.select", *value);
    if (auto value = lookup(events, "FailedQuery"))
      sample.counters.emplace_back("queries.failed", *value);
  }
  return sample;
}

}  // namespace tavolk::clickhouse
