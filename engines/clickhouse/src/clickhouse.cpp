// The connector, the connect probe and the session's view list.
#include "tavolk/clickhouse/clickhouse.hpp"

#include <algorithm>
#include <chrono>

#include "results.hpp"
#include "session.hpp"
#include "tavolk/core/connection_store.hpp"

namespace tavolk::clickhouse {
namespace {

constexpr const char* kProbeTooSlow =
    "ClickHouse connection and capability checks exceeded 15 seconds";

std::string default_name(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : "default";
}

struct ViewRow {
  const char* id;
  const char* title;
  const char* table;  // the system table that must be readable
};

constexpr ViewRow kTableViews[] = {
    {"queries", "Queries", "processes"},
    {"tables", "Tables", "tables"},
    {"indexes", "Indexes", "data_skipping_indices"},
    {"parts", "Parts", "parts"},
    {"merges", "Merges", "merges"},
    {"mutations", "Mutations", "mutations"},
    {"replicas", "Replicas", "replicas"},
};

// A page holds as many candidates as a console result keeps (kMaxResultRows, 1000), within
// the 1001 rows every statement may return.
constexpr std::size_t kCataloguePageRows = kMaxResultRows;

// What the candidates' names and CREATE texts may hold in all. A catalogue past it leaves
// the list unread, and the console refusing every input, rather than the session holding
// what a server of any size chose to send.
constexpr std::size_t kMaxCatalogueBytes = 64u << 20;

// The server's "Limit for result exceeded": here only max_result_bytes (4 MiB) can be it,
// since no page asks for more rows than max_result_rows allows.
bool result_limit_exceeded(const CoreError& error) {
  const std::string& text = error.text();
  constexpr std::string_view kCode = "Code: 396";
  return text.starts_with(kCode) &&
         (text.size() == kCode.size() || text[kCode.size()] < '0' || text[kCode.size()] > '9');
}

std::optional<std::string> from_hex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Every candidate, page after page, or nothing when a page could not be read or read whole,
// or the whole is past kMaxCatalogueBytes: a list with rows missing must not pass for the
// server's.
std::optional<std::vector<OutsideCandidate>> read_candidates(const Endpoint& endpoint,
                                                             const QueryControl& control) {
  // Which user-defined functions the server can have decides what is asked for them; a
  // server that will not say leaves no list, since any call could be one.
  auto columns = run_query(endpoint, kFunctionColumnsSql, {}, std::nullopt, control);
  if (!columns) return std::nullopt;
  bool origin = false;
  bool text = false;
  for (const json::Value& row : columns->find("data")->as_array()) {
    if (!row.is_array() || row.as_array().empty() || !row.as_array()[0].is_string())
      return std::nullopt;
    origin = origin || row.as_array()[0].as_string() == "origin";
    text = text || row.as_array()[0].as_string() == "create_query";
  }
  const UserFunctions functions = origin && text ? UserFunctions::ByOrigin
                                  : text         ? UserFunctions::ByText
                                                 : UserFunctions::None;

  std::vector<OutsideCandidate> candidates;
  std::size_t held = 0;
  std::optional<CataloguePosition> after;
  std::size_t rows = kCataloguePageRows;
  for (;;) {
    const auto sql = outside_candidates_sql(after, rows, functions);
    if (!sql) return std::nullopt;
    auto page = run_query(endpoint, *sql, {}, std::nullopt, control);
    if (!page) {
      // A page over the byte limit is asked again with fewer rows, down to one.
      if (rows > 1 && result_limit_exceeded(page.error())) {
        rows /= 2;
        continue;
      }
      return std::nullopt;
    }
    const auto& data = page->find("data")->as_array();
    if (data.size() > rows) return std::nullopt;
    for (const json::Value& row : data) {
      if (!row.is_array() || row.as_array().size() != 5 ||
          !std::all_of(row.as_array().begin(), row.as_array().end(),
                       [](const json::Value& cell) { return cell.is_string(); }))
        return std::nullopt;
      const auto& cells = row.as_array();
      CataloguePosition position{std::string(cells[0].as_string()),
                                 std::string(cells[1].as_string()),
                                 std::string(cells[2].as_string())};
      const auto name =
          from_hex(position.section == "D" ? position.database_hex : position.name_hex);
      if (!name) return std::nullopt;
      held += name->size() + cells[3].as_string().size() + cells[4].as_string().size();
      if (held > kMaxCatalogueBytes) return std::nullopt;
      candidates.push_back(OutsideCandidate{*name, std::string(cells[3].as_string()),
                                            std::string(cells[4].as_string())});
      after = std::move(position);
    }
    if (data.size() < rows) return candidates;
  }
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
  auto session = std::make_unique<ClickHouseSession>(std::move(server), std::move(endpoint));
  TAVOLK_CHECK(session->probe());
  return std::unique_ptr<EngineSession>(std::move(session));
}

Result<void> ClickHouseSession::probe() {
  const auto deadline = std::chrono::steady_clock::now() + endpoint_.limits.probe_timeout;
  bool ran_out = false;
  const auto too_late = [&] { return ran_out || std::chrono::steady_clock::now() >= deadline; };
  QueryControl control;
  control.deadline = deadline;
  control.ran_out = &ran_out;

  auto version = run_query(endpoint_, "SELECT version() AS version", {}, std::nullopt, control);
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
    if (complete) table_functions_ = std::move(names);
  } else if (too_late()) {
    return fail(CoreError::connection(kProbeTooSlow));
  }

  // Reading a table of an engine that reaches outside (URL, MySQL, Executable, Kafka …), or
  // a view of one, contacts another system or runs a program whatever readonly says: the
  // checker refuses their names. Without the list it refuses every input.
  if (too_late()) return fail(CoreError::connection(kProbeTooSlow));
  if (auto candidates = read_candidates(endpoint_, control)) {
    outside_ = outside_names(*candidates, table_functions_);
  } else if (too_late()) {
    return fail(CoreError::connection(kProbeTooSlow));
  }
  return {};
}

bool ClickHouseSession::readable(std::string_view table) const {
  return std::find(readable_tables_.begin(), readable_tables_.end(), table) !=
         readable_tables_.end();
}

std::vector<ViewDescriptor> ClickHouseSession::views() const {
  std::vector<ViewDescriptor> views{view_descriptor("overview", "Overview")};
  for (const ViewRow& row : kTableViews)
    if (readable(row.table)) views.push_back(view_descriptor(row.id, row.title));
  views.push_back(view_descriptor("console", "Console"));
  return views;
}

}  // namespace tavolk::clickhouse
