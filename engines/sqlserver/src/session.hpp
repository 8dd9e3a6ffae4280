// The SQL Server session: what the connect probe found, the settings every request opens its
// connection from, and the state that bounds the session's work (request permits, console
// gate, the running console request's cancel signal, the health sampler's connection).
#pragma once

#include <atomic>
#include <mutex>

#include "tavolk/sqlserver/sqlserver.hpp"
#include "transport.hpp"

namespace tavolk::sqlserver {

// The grant query: the connect probe reads the monitoring grants from it, the access report
// the write rights.
extern const std::string_view kGrantQuery;
// The fixed query of a view ("overview", "sessions", ...), for tests that script a server.
std::string_view sqlserver_view_query(std::string_view id, bool monitoring);

// The one-shot cancel of a console request. Firing it interrupts the request's connection
// (also one attached later); firing it after the request ended does nothing.
class CancelSignal {
 public:
  void fire();
  void attach(const Connection& connection);
  // Once the Attention exchange begins, a cancel no longer reaches the connection.
  void detach();
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  Connection target_;
};

// A request whose memory would pass its budget (request_budget.hpp) fails with this text,
// `refusal` being the budget's own words.
std::string sqlserver_over_budget_text(std::string_view refusal);

class SqlServerSession final : public EngineSession {
 public:
  SqlServerSession(ServerInfo server, SqlServerSettings settings, Table info, Connection probe,
                   bool monitoring, bool locks, bool query_stats, SqlServerLimits limits);

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;

  // One bounded request: a permit taken without waiting, a fresh connection, the deadline,
  // the optional cancel, and an Attention when either stops the read. Its result set goes
  // to `consumer`. Past the request's memory budget it fails with
  // sqlserver_over_budget_text and its connection is closed.
  Result<void> request(const std::shared_ptr<CancelSignal>& cancel, std::string_view sql,
                       ResultConsumer& consumer);
  // The same into a Table of at most `row_limit` rows.
  Result<Table> request(const std::shared_ptr<CancelSignal>& cancel, std::string_view sql,
                        std::size_t row_limit);

  // Parts of the views (views.cpp).
  Result<json::Value> access_report();
  Result<json::Value> overview();
  // A table view's report written straight from the rows of `sql`, at most `row_limit` of
  // them, under the tables' JSON budget (sqlserver.cpp, beside the console it shares its
  // writing with).
  Result<std::string> table_answer(std::string_view sql, std::size_t row_limit);

  bool monitoring() const { return monitoring_; }
  bool locks() const { return locks_; }
  bool query_stats() const { return query_stats_; }

 private:
  // request() on the connection it opens into `open`.
  Result<void> request_on(Connection& open, const std::shared_ptr<CancelSignal>& cancel,
                          std::string_view sql, ResultConsumer& consumer);

  ServerInfo server_;
  SqlServerSettings settings_;
  Table info_;
  SqlServerLimits limits_;
  std::atomic<int> request_permits_{2};
  std::atomic<bool> console_busy_{false};
  std::mutex console_mutex_;
  std::shared_ptr<CancelSignal> console_cancel_;  // REQUIRES: console_mutex_
  std::mutex probe_mutex_;
  Connection probe_;  // REQUIRES: probe_mutex_
  const bool monitoring_;
  const bool locks_;
  const bool query_stats_;
};

}  // namespace tavolk::sqlserver
