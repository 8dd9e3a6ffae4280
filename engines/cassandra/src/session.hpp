// The Cassandra session: what the probe at connect found and the one connection every
// statement of the views, the sampler and the console runs on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connection.hpp"
#include "contact.hpp"
#include "query.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::cassandra {

// The engine's time limits, injectable so tests of a 20-second limit take milliseconds.
struct CassandraLimits {
  std::chrono::milliseconds open{20'000};
  std::chrono::milliseconds endpoint{kEndpointTimeout};
  std::chrono::milliseconds view{15'000};
  QueryLimits query;
};

class CassandraSession final : public EngineSession {
 public:
  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  // A listing's table written straight from its pages; the other views' text by default.
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;

  ServerInfo server_;
  std::vector<std::string> tables;      // readable system tables, in probe order
  std::optional<std::string> keyspace;  // the configuration's database, unchanged
  std::shared_ptr<CassandraContact> contact;
  std::unique_ptr<CqlConnection> connection;
  std::optional<std::string> peers_table;  // "peers_v2" or "peers"
  CassandraLimits limits;

  std::mutex console_guard;  // held (try_lock) while a console request runs
  std::mutex console_cancel_mutex;
  std::optional<std::stop_source> console_cancel;  // GUARDED_BY(console_cancel_mutex)

  // The query limits, and `deadline` when that comes first.
  QueryLimits query_limits(std::optional<Clock::time_point> deadline) const;
  // One statement under the query limits, and under `deadline` when that comes first.
  Result<json::Value> run(const std::string& cql, std::uint64_t limit,
                          std::optional<Clock::time_point> deadline = std::nullopt,
                          std::stop_token stop = {});
  // The same statement's table written into `answer` as its one statement.
  Result<void> write(const std::string& cql, std::uint64_t limit, ConsoleAnswerWriter& answer,
                     std::optional<Clock::time_point> deadline = std::nullopt);
};

// The opening sequence (after validation) under limits.open.
Result<std::unique_ptr<CassandraSession>> cassandra_open(const ConnectionConfig& config,
                                                         const std::optional<std::string>& password,
                                                         const std::optional<TunnelAddress>& tunnel,
                                                         const CassandraLimits& limits);

// The views' pieces (views.cpp).
std::string cql_string_literal(std::string_view text);
json::Object cassandra_row_object(const json::Value& result, std::size_t index);
Result<std::string> cassandra_filter_clause(const CassandraSession& session,
                                            const json::Value& params);

}  // namespace tavolk::cassandra
