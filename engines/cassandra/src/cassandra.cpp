#include "tavolk/cassandra/cassandra.hpp"

#include <algorithm>
#include <array>

#include "cells.hpp"
#include "session.hpp"
#include "tavolk/core/connection_store.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::cassandra {
namespace {

constexpr std::string_view kOpenExceeded = "Cassandra connection exceeded 20 seconds";
constexpr std::string_view kNodeCheckTimedOut = "Cassandra node check timed out";

const json::Value* cell(const json::Value& result, std::size_t row, std::size_t column) {
  const auto* rows = result.find("rows");
  if (!rows || !rows->is_array() || rows->as_array().size() <= row) return nullptr;
  const auto& cells = rows->as_array()[row];
  if (!cells.is_array() || cells.as_array().size() <= column) return nullptr;
  return &cells.as_array()[column];
}

// The node check of every reopened connection: the contact address must still lead to the
// node that answered the first probe, so a session never silently moves to another node.
Expected<void, std::string> check_node(const std::shared_ptr<CassandraContact>& contact,
                                       const ConnectionSettings::Send& send) {
  auto expected = contact->node_id();
  if (!expected) return {};
  auto reply = send(Opcode::Query, query_body("SELECT host_id FROM system.local", 1, std::nullopt));
  if (!reply) {
    // A node that stalls the check is no node that failed to say who it is.
    if (reply.error().kind == RequestFailure::Kind::Timeout)
      return fail(std::string(kNodeCheckTimedOut));
    return fail(reply.error().text.empty() ? std::string("Cassandra did not report its node ID")
                                           : reply.error().text);
  }
  if (reply->opcode != Opcode::Result) return fail(failure_text(*reply));
  auto result = decode_result(reply->body, reply->flags);
  if (!result || result->kind != ResultBody::Kind::Rows || result->rows.row_count < 1 ||
      result->rows.columns.empty() || !result->rows.cells[0]) {
    return fail(std::string("Cassandra did not report its node ID"));
  }
  auto id = cassandra_cell_text(result->rows.columns[0].type, *result->rows.cells[0]);
  if (!id || *id != *expected) {
    return fail("The node at the Cassandra contact address is no longer node " + *expected);
  }
  return {};
}

}  // namespace

QueryLimits CassandraSession::query_limits(std::optional<Clock::time_point> deadline) const {
  QueryLimits q = limits.query;
  if (deadline) q.until = q.until ? std::min(*q.until, *deadline) : *deadline;
  return q;
}

Result<json::Value> CassandraSession::run(const std::string& cql, std::uint64_t limit,
                                          std::optional<Clock::time_point> deadline,
                                          std::stop_token stop) {
  return cassandra_run_query(*connection, cql, limit, query_limits(deadline), std::move(stop));
}

Result<void> CassandraSession::write(const std::string& cql, std::uint64_t limit,
                                     ConsoleAnswerWriter& answer,
                                     std::optional<Clock::time_point> deadline) {
  return cassandra_write_query(*connection, cql, limit, answer, query_limits(deadline));
}

Result<std::unique_ptr<CassandraSession>> cassandra_open(const ConnectionConfig& config,
                                                         const std::optional<std::string>& password,
                                                         const std::optional<TunnelAddress>& tunnel,
                                                         const CassandraLimits& limits) {
  const auto open_deadline = Clock::now() + limits.open;
  auto exceeded = [&] { return Clock::now() >= open_deadline; };
  auto remaining = [&] {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(open_deadline - Clock::now()));
  };

  // 1-2: the contact address.
  auto address = cassandra_endpoint(config, tunnel, std::min(limits.endpoint, remaining()));
  if (!address) {
    if (exceeded()) return fail(CoreError::connection(std::string(kOpenExceeded)));
    return fail(std::move(address).error());
  }
  auto contact = std::make_shared<CassandraContact>(*address);

  // 3: the connection settings.
  ConnectionSettings settings;
  settings.address = *address;
  settings.connect_timeout = limits.endpoint;
  const bool has_username = config.username && !config.username->empty();
  if (has_username) {
    settings.credentials = Credentials{*config.username, password.value_or("")};
  } else if (password && !password->empty()) {
    return fail(CoreError::invalid_input("A Cassandra password requires a username"));
  }
  if (config.tls == TlsMode::Require) {
    auto tls = TAVOLK_TRY(cassandra_tls_config(config));
    settings.tls = tls.context;
    settings.tls_host = tls.host;
  }
  std::optional<std::string> keyspace;
  if (config.database && !is_blank(*config.database)) keyspace = *config.database;
  settings.keyspace = keyspace;
  settings.on_open = [contact](const ConnectionSettings::Send& send) {
    return check_node(contact, send);
  };

  auto session = std::make_unique<CassandraSession>();
  session->limits = limits;
  session->connection = std::make_unique<CqlConnection>(std::move(settings));
  session->contact = contact;
  session->keyspace = keyspace;

  // 4-5: the node probe; its host ID becomes the contact node.
  auto local = session->run("SELECT release_version, host_id FROM system.local", 1, open_deadline);
  if (!local) {
    if (exceeded()) return fail(CoreError::connection(std::string(kOpenExceeded)));
    auto error = std::move(local).error();
    // A connection that could not be opened is a Connection error, not a Query one.
    if (session->connection->openings() == 0) return fail(CoreError::connection(error.text()));
    return fail(std::move(error));
  }
  const auto* host_id = cell(*local, 0, 1);
  if (!host_id || !host_id->is_string()) {
    return fail(CoreError::connection("Cassandra did not report its node ID"));
  }
  contact->store(std::string(host_id->as_string()));

  // 7: the version.
  const auto* version = cell(*local, 0, 0);
  session->server_ =
      ServerInfo{EngineKind::Cassandra, "Apache Cassandra",
                 std::string(version && version->is_string() ? version->as_string() : "unknown")};

  // 8: what this account may read.
  for (std::string name : {"keyspaces", "tables", "columns", "indexes"}) {
    if (session->run("SELECT keyspace_name FROM system_schema." + name + " LIMIT 1", 1,
                     open_deadline)) {
      session->tables.push_back(name);
    }
    if (exceeded()) return fail(CoreError::connection(std::string(kOpenExceeded)));
  }
  for (std::string name : {"peers_v2", "peers"}) {
    bool ok = bool(session->run("SELECT peer FROM system." + name + " LIMIT 1", 1, open_deadline));
    if (exceeded()) return fail(CoreError::connection(std::string(kOpenExceeded)));
    if (ok) {
      session->peers_table = name;
      break;
    }
  }
  for (std::string name : {"compaction_history", "size_estimates"}) {
    if (session->run("SELECT * FROM system." + name + " LIMIT 1", 1, open_deadline)) {
      session->tables.push_back(name);
    }
    if (exceeded()) return fail(CoreError::connection(std::string(kOpenExceeded)));
  }
  return session;
}

Result<std::unique_ptr<EngineSession>> CassandraConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  TAVOLK_CHECK(connection_validate(config));
  auto session = TAVOLK_TRY(cassandra_open(config, password, tunnel, CassandraLimits{}));
  return std::unique_ptr<EngineSession>(std::move(session));
}

std::vector<ViewDescriptor> CassandraSession::views() const {
  // Each view, in order, with the system table it needs (none for the first two and the
  // console).
  static constexpr std::array<std::array<std::string_view, 3>, 9> kViews = {{
      {"overview", "Overview", ""},
      {"topology", "Topology", ""},
      {"keyspaces", "Keyspaces", "keyspaces"},
      {"tables", "Tables", "tables"},
      {"columns", "Columns", "columns"},
      {"indexes", "Indexes", "indexes"},
      {"estimates", "Estimates", "size_estimates"},
      {"compactions", "Compactions", "compaction_history"},
      {"console", "CQL console", ""},
  }};
  std::vector<ViewDescriptor> out;
  for (const auto& [id, title, table] : kViews) {
    if (!table.empty() && std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
    out.push_back(view_descriptor(id, title));
  }
  return out;
}

Result<SeriesSample> CassandraSession::load_series() {
  const auto start = Clock::now();
  TAVOLK_TRY(run("SELECT key FROM system.local", 1));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  SeriesSample sample;
  sample.gauges.emplace_back("probe.latency_ms", ms);
  return sample;
}

}  // namespace tavolk::cassandra
