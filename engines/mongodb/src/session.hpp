// MongoSession: one open MongoDB connection as the engine contract sees it. It holds the
// two database handles (the connection's database and "admin", sharing one client pool),
// what the probe found, and the console's busy flag and cancel slot.
//
// Thread safety: every operation may be called from several threads at once. The handles
// and probe flags never change after connect; `console_busy_` admits one console request
// at a time without waiting; `cancel_mutex_` guards only the cancel slot and is never held
// across a wait.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/mongodb/mongodb.hpp"

namespace tavolk::mongodb {

inline constexpr std::string_view kFlavor = "MongoDB";
inline constexpr std::string_view kAppName = "Tavolk Varnel";
inline constexpr std::string_view kDefaultDatabase = "test";
inline constexpr std::string_view kAdminDatabase = "admin";

struct ProbeResult {
  std::string version;
  bool server_status_allowed = false;
  bool current_op_allowed = false;
};

class MongoSession final : public EngineSession {
 public:
  MongoSession(ServerInfo server, MongoDatabase database, MongoDatabase admin, ProbeResult probe,
               MongoLimits limits);

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<void> cancel_console() override;

  const MongoDatabase& database() const { return database_; }
  const MongoDatabase& admin() const { return admin_; }
  bool server_status_allowed() const { return server_status_allowed_; }
  bool current_op_allowed() const { return current_op_allowed_; }
  const MongoLimits& limits() const { return limits_; }

 private:
  const ServerInfo server_;
  const MongoDatabase database_;
  const MongoDatabase admin_;
  const bool server_status_allowed_;
  const bool current_op_allowed_;
  const MongoLimits limits_;

  std::atomic<bool> console_busy_{false};
  std::mutex cancel_mutex_;
  std::optional<std::function<void()>> console_cancel_;  // REQUIRES: cancel_mutex_
};

// The "collection" member of a view's parameters: a non-empty string without NUL, used as
// given; otherwise InvalidInput "Choose a collection".
Result<std::string> mongodb_collection_param(const json::Value& params);

// The current-operations aggregate, run on "admin" by the probe and the operations view.
Bson mongodb_current_op_command();

// The probe, four commands in a row; fails only when the ping fails.
Result<ProbeResult> mongodb_probe(const MongoDatabase& database, const MongoDatabase& admin);

// The metric sample; no sample when serverStatus was refused at connect.
Result<std::optional<SeriesSample>> mongodb_load_series(const MongoSession& session);
// The "operations" counter: the sum of the six opcounters that are numbers.
double mongodb_operation_total(const bson_t* reply);
// The sample of one serverStatus reply.
SeriesSample series_from_server_status(const bson_t* reply);

}  // namespace tavolk::mongodb
