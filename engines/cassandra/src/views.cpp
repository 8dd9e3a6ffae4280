// The views: overview and topology assembled from several statements, six listings of one
// system table each. Every statement is a SELECT on system tables through the query
// routine; the whole view is bounded by the view limit.
#include <algorithm>

#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::cassandra {
namespace {

constexpr std::string_view kLocal =
    "SELECT cluster_name, release_version, cql_version, data_center, rack, host_id, "
    "partitioner, schema_version FROM system.local";
constexpr std::uint64_t kListLimit = 200;

struct Listing {
  std::string_view id;
  std::string_view select;
  bool filtered;
};
constexpr Listing kListings[] = {
    {"keyspaces", "SELECT keyspace_name, durable_writes, replication FROM system_schema.keyspaces",
     false},
    {"tables",
     "SELECT keyspace_name, table_name, id, comment, compaction, compression FROM "
     "system_schema.tables",
     true},
    {"columns",
     "SELECT keyspace_name, table_name, column_name, kind, position, type, clustering_order FROM "
     "system_schema.columns",
     true},
    {"indexes",
     "SELECT keyspace_name, table_name, index_name, kind, options FROM system_schema.indexes",
     true},
    {"estimates",
     "SELECT keyspace_name, table_name, range_start, range_end, mean_partition_size, "
     "partitions_count FROM system.size_estimates",
     true},
    {"compactions",
     "SELECT id, keyspace_name, columnfamily_name, compacted_at, bytes_in, bytes_out, "
     "rows_merged FROM system.compaction_history",
     false},
};

std::string keyspace_clause(const CassandraSession& session) {
  if (!session.keyspace) return {};
  return " WHERE keyspace_name = " + cql_string_literal(*session.keyspace);
}

const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : null;
}

// Runs the view's statements against one deadline: a statement that fails once the view's
// time is up makes the whole view fail with the view's own message.
class ViewRun {
 public:
  explicit ViewRun(CassandraSession& session)
      : session_(session), deadline_(Clock::now() + session.limits.view) {}

  Result<json::Value> run(const std::string& cql, std::uint64_t limit) {
    if (expired()) return fail(exceeded());
    auto result = session_.run(cql, limit, deadline_);
    if (!result && expired()) return fail(exceeded());
    return result;
  }
  // The same statement's table as its report's text, written straight from its pages.
  Result<std::string> table(const std::string& cql, std::uint64_t limit) {
    if (expired()) return fail(exceeded());
    ConsoleAnswerWriter answer(session_.limits.query.json_bytes);
    auto written = session_.write(cql, limit, answer, deadline_);
    if (!written && expired()) return fail(exceeded());
    if (!written) return fail(std::move(written).error());
    return std::move(answer).finish_table();
  }
  bool expired() const { return Clock::now() >= deadline_; }
  static CoreError exceeded() { return CoreError::query("Cassandra view exceeded 15 seconds"); }

 private:
  CassandraSession& session_;
  const Clock::time_point deadline_;
};

Result<json::Value> topology(ViewRun& view, const CassandraSession& session) {
  auto local = TAVOLK_TRY(view.run(std::string(kLocal), 1));
  auto node = cassandra_row_object(local, 0);
  json::Array entry{"Connected node"};
  for (const char* key : {"host_id", "data_center", "rack", "release_version", "schema_version"}) {
    const auto* found = node.find(key);
    entry.push_back(found ? *found : json::Value(nullptr));
  }
  json::Array rows{json::Value(std::move(entry))};
  json::Array warnings;
  bool truncated = false;
  if (!session.peers_table) {
    warnings.emplace_back("Peer topology is unavailable for this account.");
  } else {
    auto peers = view.run(
        "SELECT peer, host_id, data_center, rack, release_version, "
        "schema_version FROM system." +
            *session.peers_table + " LIMIT 201",
        kListLimit);
    if (peers) {
      truncated = member(*peers, "truncated").is_bool() && member(*peers, "truncated").as_bool();
      const auto& peer_rows = member(*peers, "rows");
      if (peer_rows.is_array()) {
        for (const auto& row : peer_rows.as_array()) rows.push_back(row);
      }
    } else {
      if (view.expired()) return fail(ViewRun::exceeded());
      warnings.emplace_back(core_error_display(peers.error()));
    }
  }
  json::Object report;
  report.set("columns", json::Array{"address", "host_id", "data_center", "rack", "release_version",
                                    "schema_version"});
  report.set("row_count", static_cast<std::uint64_t>(rows.size()));
  report.set("rows", std::move(rows));
  report.set("truncated", truncated);
  report.set("warnings", std::move(warnings));
  return json::Value(std::move(report));
}

Result<json::Value> overview(ViewRun& view, const CassandraSession& session) {
  const auto start = Clock::now();
  auto local = TAVOLK_TRY(view.run(std::string(kLocal), 1));
  const double latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  json::Array warnings;
  json::Value counts[2] = {nullptr, nullptr};
  bool partial = false;
  const std::pair<std::string, std::string> statements[] = {
      {"keyspaces", "SELECT keyspace_name FROM system_schema.keyspaces LIMIT 201"},
      {"tables",
       "SELECT table_name FROM system_schema.tables" + keyspace_clause(session) + " LIMIT 201"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [label, cql] = statements[i];
    if (std::find(session.tables.begin(), session.tables.end(), label) == session.tables.end()) {
      warnings.emplace_back(label + " metadata is unavailable for this account.");
      continue;
    }
    auto result = view.run(cql, kListLimit);
    if (!result) {
      if (view.expired()) return fail(ViewRun::exceeded());
      warnings.emplace_back(core_error_display(result.error()));
      continue;
    }
    const auto& count = member(*result, "row_count");
    if (count.is_number() && count.as_number().kind() == json::Number::Kind::Unsigned) {
      counts[i] = count;
    }
    const auto& truncated = member(*result, "truncated");
    if (truncated.is_bool() && truncated.as_bool()) partial = true;
  }
  auto topo = TAVOLK_TRY(topology(view, session));
  const auto& topo_warnings = member(topo, "warnings");
  if (topo_warnings.is_array()) {
    for (const auto& w : topo_warnings.as_array()) {
      if (w.is_string()) warnings.push_back(w);
    }
  }
  json::Object report;
  report.set("node", cassandra_row_object(local, 0));
  report.set("keyspace", session.keyspace ? json::Value(*session.keyspace) : json::Value(nullptr));
  report.set("keyspaces", counts[0]);
  report.set("tables", counts[1]);
  report.set("catalog_partial", partial);
  report.set("topology_entries", member(topo, "row_count"));
  report.set("topology_partial", member(topo, "truncated"));
  report.set("latency_ms", latency_ms);
  report.set("warnings", std::move(warnings));
  report.set("insights", json::Array{});
  return json::Value(std::move(report));
}

}  // namespace

std::string cql_string_literal(std::string_view text) {
  std::string out;
  append_quoted(out, text, '\'');
  return out;
}

json::Object cassandra_row_object(const json::Value& result, std::size_t index) {
  json::Object out;
  const auto& columns = member(result, "columns");
  const auto& rows = member(result, "rows");
  if (!columns.is_array() || !rows.is_array() || index >= rows.as_array().size()) return out;
  const auto& row = rows.as_array()[index];
  if (!row.is_array()) return out;
  const auto n = std::min(columns.as_array().size(), row.as_array().size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& name = columns.as_array()[i];
    if (!name.is_string()) continue;
    out.set(std::string(name.as_string()), row.as_array()[i]);
  }
  return out;
}

Result<std::string> cassandra_filter_clause(const CassandraSession& session,
                                            const json::Value& params) {
  std::string clause = keyspace_clause(session);
  const json::Value* table = params.is_object() ? params.find("table") : nullptr;
  if (!table || !table->is_string() || table->as_string().empty()) return clause;
  if (!session.keyspace) {
    return fail(CoreError::invalid_input(
        "Choose a keyspace in connection settings before filtering by table"));
  }
  return clause + " AND table_name = " + cql_string_literal(table->as_string());
}

namespace {

Result<void> known_view(const CassandraSession& session, const std::string& id) {
  auto listed = session.views();
  if (std::none_of(listed.begin(), listed.end(), [&](const auto& v) { return v.id == id; })) {
    return fail(CoreError::unknown_view(id));
  }
  return {};
}

// A listing's table, written straight from the rows of its one statement.
Result<std::string> listing(ViewRun& view, const CassandraSession& session, const std::string& id,
                            const json::Value& params) {
  auto filter = TAVOLK_TRY(cassandra_filter_clause(session, params));
  for (const auto& listing : kListings) {
    if (listing.id != id) continue;
    std::string cql(listing.select);
    if (listing.filtered) cql += filter;
    cql += " LIMIT 201";
    return view.table(cql, kListLimit);
  }
  return fail(CoreError::unknown_view(id));
}

// Runs one view's work; past the request's memory budget (a statement's own refusal is its
// error already) the view fails saying so, in its own name.
template <class Work>
auto within_view_budget(const std::string& id, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    return fail(CoreError::query("The Cassandra " + id + " view is too large: " + refused.what()));
  }
}

}  // namespace

Result<json::Value> CassandraSession::load_view(const std::string& id, const json::Value& params) {
  TAVOLK_CHECK(known_view(*this, id));
  return within_view_budget(id, [&]() -> Result<json::Value> {
    ViewRun view(*this);
    if (id == "overview") return overview(view, *this);
    if (id == "topology") return topology(view, *this);
    return view_value_of(listing(view, *this, id, params));
  });
}

Result<std::string> CassandraSession::load_view_answer(const std::string& id,
                                                       const json::Value& params) {
  TAVOLK_CHECK(known_view(*this, id));
  return within_view_budget(id, [&]() -> Result<std::string> {
    if (id == "overview" || id == "topology") return EngineSession::load_view_answer(id, params);
    ViewRun view(*this);
    return listing(view, *this, id, params);
  });
}

}  // namespace tavolk::cassandra
