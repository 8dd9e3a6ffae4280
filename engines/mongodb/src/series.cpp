/*
 * Turns a serverStatus reply into a metric sample of gauges and counters. mongodb_load_series runs
 * the command in a job with a deadline, and series_from_server_status reads the reply through
 * number_at.
 */
#include "job.hpp"
#include "rows.hpp"
#include "session.hpp"

namespace tavolk::mongodb {

namespace {

constexpr std::string_view kSampleTimedOut = "MongoDB metrics timed out";
constexpr double kMebibyte = 1024.0 * 1024.0;

// The six operation counters in the order they are summed.
constexpr std::string_view kOperationCounters[] = {"insert", "query",   "update",
                                                   "delete", "getmore", "command"};

}  // namespace

double mongodb_operation_total(const bson_t* reply) {
  double total = 0;
  for (std::string_view name : kOperationCounters) {
    // A counter that is missing or not a number adds nothing, so a reply without opcounters totals
    // 0.
    if (auto n = number_at(reply, "opcounters." + std::string(name))) total += *n;
  }
  return total;
}

SeriesSample series_from_server_status(const bson_t* reply) {
  SeriesSample sample;
  if (auto n = number_at(reply, "connections.current"))
    sample.gauges.emplace_back("connections", *n);
  // mem.resident is in mebibytes and the gauge in bytes: 128 becomes 134217728.
  if (auto n = number_at(reply, "mem.resident"))
    sample.gauges.emplace_back("memory.resident", *n * kMebibyte);
  // Unlike the other entries, this one is present in every sample, as 0 when the reply has no
  // counters.
  sample.counters.emplace_back("operations", mongodb_operation_total(reply));
  if (auto n = number_at(reply, "network.bytesIn"))
    sample.counters.emplace_back("network.received", *n);
  if (auto n = number_at(reply, "network.bytesOut"))
    sample.counters.emplace_back("network.sent", *n);
  return sample;
}

Result<std::optional<SeriesSample>> mongodb_load_series(const MongoSession& session) {
  if (!session.server_status_allowed()) return std::optional<SeriesSample>();
  const auto deadline = Clock::now() + session.limits().sample;
  MongoDatabase admin = session.admin();
  // The handle is captured by value because the job may still be running when the wait gives up
  // and this function returns.
  auto job = Job<Result<Bson>>::start([admin] {
    Bson command;
    BSON_APPEND_INT32(command.get(), "serverStatus", 1);
    return run_command(admin, command.get());
  });
  if (job.wait_until(deadline) != JobEnd::Done)
    return fail(CoreError::query(std::string(kSampleTimedOut)));
  Bson reply = TAVOLK_TRY(job.take());
  return std::optional<SeriesSample>(series_from_server_status(reply.get()));
}

}  // namespace tavolk::mongodb
