// The engine's spine: the connector, the connect probe, the session's view list, view
// dispatch and metric sample.
#include "tavolk/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "connection.hpp"
#include "overview.hpp"
#include "pragmas.hpp"
#include "schema.hpp"
#include "session.hpp"
#include "sizes.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"

namespace tavolk::sqlite {

namespace {

// Connects to a database file and answers requests for its views and its size metrics. A connect
// opens one connection, proves the file readable, and hands that same connection to the new
// session, whose later view and metric work borrows it. A view request is resolved from its id to
// an enum value, loaded as a JSON tree, and for the text form measured and then written into a
// string. Failures travel as Result values, while BudgetExceeded arrives as an exception and is
// turned into an error where a request enters.
struct Probe {
  Connection connection;
  std::string version;
};

// Prepares `sql` on `db` and steps it to its first row.
Result<PreparedStatement> first_row(sqlite3* db, const char* sql, SqliteFailure& failure) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, 0, &raw, nullptr);
  // The handle gets its owner before rc is looked at, so the return paths below need no finalize
  // of their own.
  PreparedStatement statement(raw);
  if (rc != SQLITE_OK) {
    // `failure` keeps the SQLite code beside the message, and callers build their error from it:
    // the connect check through sqlite_not_a_database, the others through sqlite_error. The
    // CoreError returned here carries the message alone.
    failure = sqlite_failure(db, rc);
    return fail(CoreError::query(failure.message));
  }
  rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) {
    failure = rc == SQLITE_DONE ? SqliteFailure{SQLITE_ERROR, std::string(sql) + " returned no row"}
                                : sqlite_failure(db, rc);
    return fail(CoreError::query(failure.message));
  }
  return statement;
}

// Opens the file read-only and checks that it is a database SQLite can read.
Result<Probe> sqlite_connect_check(const std::filesystem::path& path, const SqliteLimits& limits) {
  // The probe opens read-only whatever the configuration says: config.read_only is only handed on
  // to the session. This connection later becomes the session's view connection.
  Connection connection = TAVOLK_TRY(sqlite_open(path, true, limits));
  sqlite3* db = connection.handle();
  SqliteFailure failure;
  {
    // Reading the schema is the first read of the file: a text file, an encrypted or
    // damaged header, or a lock held past the busy timeout all fail here.
    auto count = first_row(db, "SELECT count(*) FROM sqlite_schema", failure);
    if (!count) return fail(sqlite_not_a_database(path, failure));
    if (sqlite3_column_type(count->get(), 0) != SQLITE_INTEGER) {
      return fail(sqlite_not_a_database(
          path, SqliteFailure{SQLITE_MISMATCH, "the schema count is not an integer"}));
    }
  }
  // Declared outside the block so that the version outlives the statement it is read from.
  std::string version;
  {
    auto row = first_row(db, "SELECT sqlite_version()", failure);
    if (!row) return fail(sqlite_error(failure));
    const unsigned char* text = sqlite3_column_text(row->get(), 0);
    // sqlite3_column_text gives null for an SQL NULL or when memory runs out, and a std::string
    // must not be built from null.
    if (text == nullptr) {
      return fail(sqlite_error(sqlite_failure(db, sqlite3_errcode(db))));
    }
    // The text belongs to the statement and goes away with it, so it is copied before the block
    // ends.
    version = reinterpret_cast<const char*>(text);
  }
  return Probe{std::move(connection), std::move(version)};
}

}  // namespace

Result<std::unique_ptr<EngineSession>> SqliteConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> /*password*/,
    std::optional<TunnelAddress> /*tunnel*/) {
  try {
    // The lambda names its return type because TAVOLK_TRY returns an error from it while the last
    // line returns a session pointer; both have to convert to the one Result.
    return sqlite_blocking([&]() -> Result<std::unique_ptr<EngineSession>> {
      // A missing path is passed on as an empty string, which leaves the verdict to user_path.
      std::filesystem::path path = TAVOLK_TRY(user_path(config.path.value_or(std::string())));
      Probe probe = TAVOLK_TRY(sqlite_connect_check(path, limits_));
      ServerInfo server{EngineKind::Sqlite, "SQLite", std::move(probe.version)};
      return std::unique_ptr<EngineSession>(
          std::make_unique<SqliteSession>(std::move(server), std::move(path),
                                          std::move(probe.connection), config.read_only, limits_));
    });
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    // The message is built from the path as configured, since the resolved one is local to the
    // lambda and may not exist yet when the exception arrives.
    const std::filesystem::path shown(config.path.value_or(std::string()));
    return fail(
        CoreError::connection("Could not open " + display_path(shown) + ": " + refused.what()));
  }
}

// Takes over the connection that passed the probe. No console connection is passed in or opened
// here; the console starts with freshly made slots.
SqliteSession::SqliteSession(ServerInfo server, std::filesystem::path path,
                             Connection view_connection, bool read_only, SqliteLimits limits)
    : server_(std::move(server)),
      path_(std::move(path)),
      view_connection_(std::make_shared<LockedConnection>(std::move(view_connection))),
      console_connection_(std::make_shared<ConsoleConnectionSlot>()),
      console_interrupt_(std::make_shared<ConsoleInterruptSlot>()),
      read_only_(read_only),
      limits_(limits) {}

std::vector<ViewDescriptor> SqliteSession::views() const {
  // "console" is listed as a view, but sqlite_view_from_id does not know it, so load_view answers
  // it with the unknown-view error. A new loadable view needs an entry here, an id there and a
  // case in load_report.
  return {view_descriptor("overview", "Overview"), view_descriptor("tables", "Tables"),
          view_descriptor("indexes", "Indexes"), view_descriptor("pragmas", "Pragmas"),
          view_descriptor("console", "Console")};
}

std::optional<SqliteView> sqlite_view_from_id(std::string_view id) {
  if (id == "overview") return SqliteView::Overview;
  if (id == "tables") return SqliteView::Tables;
  if (id == "indexes") return SqliteView::Indexes;
  if (id == "pragmas") return SqliteView::Pragmas;
  return std::nullopt;
}

bool sqlite_integrity_check_requested(const json::Value& params) {
  const json::Value* check = params.find("check");
  // Only a JSON true asks for the check: a missing member, false, 1 or "true" all mean no. The
  // order of the tests matters, as each one guards the next.
  return check != nullptr && check->is_bool() && check->as_bool();
}

Result<json::Value> SqliteSession::load_view(const std::string& view, const json::Value& params) {
  std::optional<SqliteView> kind = sqlite_view_from_id(view);
  // An unknown id is refused before sqlite_blocking is entered, so it costs no database work.
  if (!kind) return fail(CoreError::unknown_view(view));
  try {
    return sqlite_blocking([&]() { return load_report(*kind, params); });
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    return fail(sqlite_too_large_view(view, refused.what()));
  }
}

namespace {

// The length of `value`'s compact text, its objects and arrays down to `depth` levels counted
// member by member and the rest written a piece at a time into `scratch`.
std::size_t text_length(const json::Value& value, int depth, std::string& scratch) {
  // Counts without building the whole text. At depth 2, [[1,2],3] gives 2 brackets and 1 comma,
  // then 2 + 1 + 1 + 1 = 5 for the inner array and 1 for the 3: 9 in all.
  if (depth > 0 && value.is_array()) {
    const json::Array& items = value.as_array();
    // Two brackets and one comma fewer than there are items. The empty case is split off because
    // size() is unsigned and 0 - 1 would wrap around.
    std::size_t length = 2 + (items.empty() ? 0 : items.size() - 1);
    for (const json::Value& item : items) length += text_length(item, depth - 1, scratch);
    return length;
  }
  if (depth > 0 && value.is_object()) {
    const json::Object& members = value.as_object();
    std::size_t length = 2 + (members.empty() ? 0 : members.size() - 1);
    for (const auto& [key, member] : members) {
      scratch.clear();
      json::append_quoted(scratch, key.view());
      length += scratch.size() + 1 + text_length(member, depth - 1, scratch);
    }
    return length;
  }
  scratch.clear();
  json::write_to(scratch, value);
  return scratch.size();
}

}  // namespace

Result<std::string> SqliteSession::load_view_answer(const std::string& view,
                                                    const json::Value& params) {
  // The report's text is written beside its tree into room made for it exactly, counted a
  // table or an index at a time: grown as it is written, its last doubling alone would hold
  // more than the text. Past the budget there, the view is as much too large as when its
  // analysis is.
  try {
    const json::Value report = TAVOLK_TRY(load_view(view, params));
    std::string text;
    {
      // The block ends scratch's life before the full text is written, so the two buffers are not
      // held together during that step.
      std::string scratch;
      // Depth 2 opens the report object and the arrays directly inside it; each element of such an
      // array is then written whole into scratch and measured.
      text.reserve(text_length(report, 2, scratch));
    }
    json::write_to(text, report);
    return text;
  } catch (const BudgetExceeded& refused) {
    // load_view catches BudgetExceeded itself, so what lands here comes from measuring, reserving
    // or writing the text.
    RequestBudget::Soft soft;
    return fail(sqlite_too_large_view(view, refused.what()));
  }
}

Result<json::Value> SqliteSession::load_report(SqliteView view, const json::Value& params) {
  switch (view) {
    case SqliteView::Overview: {
      Overview overview = TAVOLK_TRY(sqlite_load_overview(*this));
      return sqlite_overview_to_value(overview);
    }
    case SqliteView::Tables: {
      // The session is passed rather than a connection, because sqlite_schema_view takes the view
      // connection itself, once for the scan and once for the analysis.
      SchemaAnalysis analysis = TAVOLK_TRY(sqlite_schema_view(*this, SchemaUse::Tables));
      return sqlite_tables_to_value(std::move(analysis));
    }
    case SqliteView::Indexes: {
      SchemaAnalysis analysis = TAVOLK_TRY(sqlite_schema_view(*this, SchemaUse::Indexes));
      return sqlite_indexes_to_value(std::move(analysis));
    }
    case SqliteView::Pragmas: {
      // Of the four loaders only this one reads `params`.
      bool check = sqlite_integrity_check_requested(params);
      Pragmas pragmas = TAVOLK_TRY(with_view_connection(
          [check](Connection& connection) { return sqlite_read_pragmas(connection, check); }));
      return sqlite_pragmas_to_value(pragmas);
    }
  }
  // Reached only when `view` matches none of the cases above, since each case returns.
  return fail(CoreError::query("unhandled SQLite view"));
}

Result<SeriesSample> SqliteSession::load_series() {
  return sqlite_blocking([&]() -> Result<SeriesSample> { return sample_series(); });
}

Result<SeriesSample> SqliteSession::sample_series() {
  SeriesSample sample;
  std::error_code error;
  std::uintmax_t file_bytes = std::filesystem::file_size(path_, error);
  // Kept at once because the next file_size call overwrites `error`. On failure the overload
  // returns the largest uintmax_t, which must not become a gauge.
  bool file_known = !error;
  std::uintmax_t wal_bytes = std::filesystem::file_size(sqlite_wal_path(path_), error);
  // A database without a log file is ordinary, so an unreadable log counts as 0 bytes, whereas an
  // unreadable main file leaves its gauge out.
  if (error) wal_bytes = 0;
  PageCounts pages = TAVOLK_TRY(
      with_view_connection([](Connection& connection) { return sqlite_page_counts(connection); }));
  if (file_known) sample.gauges.emplace_back("file.bytes", static_cast<double>(file_bytes));
  sample.gauges.emplace_back("wal.bytes", static_cast<double>(wal_bytes));
  // With 10 pages of 4096 bytes, 3 of them on the freelist, used is 7 * 4096 = 28672 and free is
  // 12288. Both come from SQLite's page counts, so their sum can differ from file.bytes, for
  // instance while new pages are still in the log.
  std::int64_t used = (pages.page_count - pages.freelist_count) * pages.page_size;
  std::int64_t free = pages.freelist_count * pages.page_size;
  sample.gauges.emplace_back("pages.used", static_cast<double>(used));
  sample.gauges.emplace_back("pages.free", static_cast<double>(free));
  return sample;
}

Result<PageCounts> sqlite_page_counts(Connection& connection) {
  PageCounts counts;
  counts.page_count = TAVOLK_TRY(sqlite_pragma_i64(connection, "page_count"));
  counts.freelist_count = TAVOLK_TRY(sqlite_pragma_i64(connection, "freelist_count"));
  counts.page_size = TAVOLK_TRY(sqlite_pragma_i64(connection, "page_size"));
  return counts;
}

Result<std::int64_t> sqlite_pragma_i64(Connection& connection, std::string_view name) {
  std::string sql = "PRAGMA " + std::string(name);
  SqliteFailure failure;
  auto row = first_row(connection.handle(), sql.c_str(), failure);
  if (!row) return fail(sqlite_error(failure));
  // sqlite3_column_int64 would convert text or NULL to a number, often 0, so the type is checked
  // first.
  if (sqlite3_column_type(row->get(), 0) != SQLITE_INTEGER) {
    return fail(CoreError::query("PRAGMA " + std::string(name) + " did not answer an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(row->get(), 0));
}

}  // namespace tavolk::sqlite
