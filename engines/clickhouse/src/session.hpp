// The session object of one open ClickHouse connection. Everything but the console state
// is fixed before the session is handed out, so views, samples, console and cancel read
// it without locks; the console guard admits one console request at a time and the
// running slot holds its query id and cancellation while it runs.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "safe_mode.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/core/http_client.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse {

// The system tables the probe tries, in this order.
inline constexpr const char* kProbedTables[] = {
    "tables",    "data_skipping_indices",
    "parts",     "merges",
    "mutations", "replicas",
    "processes", "metrics",
    "events",
};

class ClickHouseSession final : public EngineSession {
 public:
  ClickHouseSession(ServerInfo server, Endpoint endpoint)
      : server_(std::move(server)), endpoint_(std::move(endpoint)) {}

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  // A listing's table written straight from the server's body (console_answer.hpp).
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  // The console's answer written straight from the server's body (console_answer.hpp).
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;

  // Connect only, before the session is shared.
  Result<void> probe();

  const Endpoint& endpoint() const { return endpoint_; }
  const std::vector<std::string>& readable_tables() const { return readable_tables_; }
  bool readable(std::string_view table) const;
  const TableFunctionNames& table_functions() const { return table_functions_; }
  const std::optional<UserFunctions>& user_functions() const { return user_functions_; }

 private:
  struct Running {
    std::string query_id;
    http::Cancellation cancellation;
  };

  Result<json::Value> overview();
  Result<std::string> listing(const char* sql);

  ServerInfo server_;
  Endpoint endpoint_;
  std::vector<std::string> readable_tables_;  // filled by the probe, then fixed
  // What the console's checker refuses to call; read by the probe, then fixed. Empty when
  // the server would not list them, and the checker then takes any called name for one.
  TableFunctionNames table_functions_;
  // What system.functions says of user-defined functions, which decides how each console
  // run looks them up; read by the probe, then fixed. Empty when the server would not say,
  // and the console then runs nothing.
  std::optional<UserFunctions> user_functions_;

  std::atomic<bool> console_busy_{false};  // the console guard: one permit
  // The console's answer body, read under the guard; kept between runs up to this size.
  static constexpr std::size_t kKeptConsoleBodyBytes = 1u << 20;
  std::string console_body_;
  std::mutex running_mutex_;  // held only to set, empty or take running_
  std::optional<Running> running_;
};

}  // namespace tavolk::clickhouse
