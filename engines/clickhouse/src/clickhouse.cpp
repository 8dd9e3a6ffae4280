// The connector, the connect probe and the session's view list.
#include "tavolk/clickhouse/clickhouse.hpp"

#include <algorithm>
#include <chrono>

#include "results.hpp"
#include "session.hpp"
#include "tavolk/core/connection_store.hpp"

namespace tavolk::clickhouse {
namespace {

// The 15 is fixed text, while the deadline itself comes from limits.probe_timeout in probe(); a
// change to one needs the same change to the other.
constexpr const char* kProbeTooSlow =
    "ClickHouse connection and capability checks exceeded 15 seconds";

// Absent and empty count as the same, so a blank user or database field in the configuration
// becomes "default" and is not sent as an empty name.
std::string default_name(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : "default";
}

struct ViewRow {
  const char* id;
  const char* title;
  const char* table;  // the system table that must be readable
};

// views() keeps this order. A table named here must also be in kProbedTables, since only probed
// tables get into readable_tables_; otherwise its view is never offered.
constexpr ViewRow kTableViews[] = {
    {"queries", "Queries", "processes"},
    {"tables", "Tables", "tables"},
    {"indexes", "Indexes", "data_skipping_indices"},
    {"parts", "Parts", "parts"},
    {"merges", "Merges", "merges"},
    {"mutations", "Mutations", "mutations"},
    {"replicas", "Replicas", "replicas"},
};

// Which columns system.functions has for user-defined functions, or nothing when the server
// will not say: any call could then be one.
std::optional<UserFunctions> read_user_functions(const Endpoint& endpoint,
                                                 const QueryControl& control) {
  auto columns = run_query(endpoint, kFunctionColumnsSql, {}, std::nullopt, control);
  // Nothing differs from UserFunctions::None here: None says the server answered and has neither
  // column, while nothing makes check_reach refuse with kNoOutsideList.
  if (!columns) return std::nullopt;
  bool origin = false;
  bool text = false;
  for (const json::Value& row : columns->find("data")->as_array()) {
    if (!row.is_array() || row.as_array().empty() || !row.as_array()[0].is_string())
      return std::nullopt;
    origin = origin || row.as_array()[0].as_string() == "origin";
    text = text || row.as_array()[0].as_string() == "create_query";
  }
  // With rows "origin" and "create_query" the result is ByOrigin, with "create_query" alone
  // ByText. "origin" without the text gives None, as there would be no definition to follow.
  return origin && text ? UserFunctions::ByOrigin
         : text         ? UserFunctions::ByText
                        : UserFunctions::None;
}

}  // namespace

Result<std::unique_ptr<EngineSession>> ClickHouseConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  TAVOLK_CHECK(connection_validate(config));
  Endpoint endpoint = TAVOLK_TRY(build_endpoint(config, tunnel, limits_));
  endpoint.user = default_name(config.username);
  endpoint.password = std::move(password);
  endpoint.database = default_name(config.database);

  ServerInfo server{EngineKind::Clickhouse, "ClickHouse", ""};
  // The session takes the endpoint before the probe, because probe() queries through endpoint_ and
  // stores what it learns in the session. When the probe fails, the unique_ptr destroys the
  // session and the caller gets only the error.
  auto session = std::make_unique<ClickHouseSession>(std::move(server), std::move(endpoint));
  TAVOLK_CHECK(session->probe());
  return std::unique_ptr<EngineSession>(std::move(session));
}

Result<void> ClickHouseSession::probe() {
  // One deadline covers all the queries below together, so a slow early one leaves less time for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + endpoint_.limits.probe_timeout;
  bool ran_out = false;
  const auto too_late = [&] { return ran_out || std::chrono::steady_clock::now() >= deadline; };
  QueryControl control;
  control.deadline = deadline;
  control.ran_out = &ran_out;

  auto version = run_query(endpoint_, "SELECT version() AS version", {}, std::nullopt, control);
  // Of the probe's queries, this is the one whose own error fails the connect; the later ones fail
  // it only when time has run out.
  if (!version) {
    if (too_late()) return fail(CoreError::connection(kProbeTooSlow));
    return fail(std::move(version).error());
  }
  server_.version = "unknown";
  const json::Value& data = *version->find("data");
  if (!data.as_array().empty() && !data.as_array()[0].as_array().empty() &&
      data.as_array()[0].as_array()[0].is_string())
    server_.version = data.as_array()[0].as_array()[0].as_string();

  for (const char* table : kProbedTables) {
    if (too_late()) return fail(CoreError::connection(kProbeTooSlow));
    // LIMIT 0 asks for no rows: only whether the server accepts the SELECT matters. A refusal,
    // from a missing table or a missing grant alike, just leaves the table out of
    // readable_tables_.
    const std::string sql = std::string("SELECT 1 FROM system.") + table + " LIMIT 0";
    auto answer = run_query(endpoint_, sql, {}, std::nullopt, control);
    if (answer) {
      readable_tables_.emplace_back(table);
    } else if (too_late()) {
      return fail(CoreError::connection(kProbeTooSlow));
    }
  }

  // The console's checker refuses a call of any of these that is not a local read-only
  // one; a server that will not list them leaves it to refuse every call that could be one.
  if (too_late()) return fail(CoreError::connection(kProbeTooSlow));
  auto functions =
      run_query(endpoint_, "SELECT name FROM system.table_functions", {}, std::nullopt, control);
  if (functions) {
    std::vector<std::string> names;
    bool complete = true;
    for (const json::Value& row : functions->find("data")->as_array()) {
      if (!row.is_array() || row.as_array().empty() || !row.as_array()[0].is_string()) {
        complete = false;
        break;
      }
      names.emplace_back(row.as_array()[0].as_string());
    }
    // The names are stored only when every row could be read. A partial list would pass for a full
    // one, and a function left out of it would not be recognised by the checker.
    if (complete) table_functions_ = std::move(names);
  } else if (too_late()) {
    return fail(CoreError::connection(kProbeTooSlow));
  }

  // How each console run looks up user-defined functions among the names it uses (what
  // the names reach is looked up for each run, catalogue.hpp).
  if (too_late()) return fail(CoreError::connection(kProbeTooSlow));
  user_functions_ = read_user_functions(endpoint_, control);
  // Nothing from read_user_functions may mean a refusal or a timeout. A refusal still lets the
  // session open, with the console's look-ups refused later; a timeout fails the connect.
  if (!user_functions_ && too_late()) return fail(CoreError::connection(kProbeTooSlow));
  return {};
}

bool ClickHouseSession::readable(std::string_view table) const {
  return std::find(readable_tables_.begin(), readable_tables_.end(), table) !=
         readable_tables_.end();
}

std::vector<ViewDescriptor> ClickHouseSession::views() const {
  // The overview and the console are offered whatever the grants, so a user who can read no system
  // table still gets these two, first and last.
  std::vector<ViewDescriptor> views{view_descriptor("overview", "Overview")};
  for (const ViewRow& row : kTableViews)
    if (readable(row.table)) views.push_back(view_descriptor(row.id, row.title));
  views.push_back(view_descriptor("console", "Console"));
  return views;
}

}  // namespace tavolk::clickhouse
