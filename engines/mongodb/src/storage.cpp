// Storage statistics of the collections view: one collStats per ordinary collection, four
// at a time, all under the view's refresh budget.
#include <cmath>
#include <deque>

#include "rows.hpp"
#include "views.hpp"

namespace tavolk::mongodb {

namespace {

constexpr std::string_view kBudgetSpent =
    "Storage statistics exceeded the refresh budget; refresh to try again.";
constexpr std::string_view kStatsUnavailable = "Storage statistics unavailable: ";
// collStats is cheap on a healthy server; one second keeps an abandoned one short.
constexpr std::int32_t kStatsMaxTimeMs = 1000;
// Statistics requests in progress at once; the pool has four connections.
constexpr std::size_t kStatsInFlight = 4;

json::Value statistic(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return json::Value(nullptr);
  return json::Value(*value);
}

json::Object base_row(const json::Object& entry) {
  json::Object row;
  row.set("name", entry.find("name")->as_string());
  const json::Value* type = entry.find("type");
  row.set("kind", type != nullptr ? *type : json::Value(nullptr));
  row.set("documents", nullptr);
  row.set("storage_bytes", nullptr);
  row.set("index_bytes", nullptr);
  row.set("indexes", nullptr);
  row.set("warning", nullptr);
  return row;
}

// One row between its start and the moment it is handed on: done already, or waiting for
// its statistics command.
struct PendingRow {
  json::Object row;
  std::optional<Job<Result<Bson>>> job;
};

PendingRow start_row(const MongoDatabase& database, const json::Object& entry, bool names_only,
                     Clock::time_point deadline) {
  PendingRow pending{base_row(entry), std::nullopt};
  const json::Value* type = entry.find("type");
  // Views, time-series collections and every other kind have no storage of their own.
  if (names_only || type == nullptr || !type->is_string() || type->as_string() != "collection")
    return pending;
  if (Clock::now() >= deadline) {
    pending.row.set("warning", kBudgetSpent);
    return pending;
  }
  std::string name(entry.find("name")->as_string());
  pending.job = Job<Result<Bson>>::start([database, name] {
    Bson command;
    bson_append_utf8(command.get(), "collStats", -1, name.data(), static_cast<int>(name.size()));
    BSON_APPEND_INT32(command.get(), "scale", 1);
    BSON_APPEND_INT32(command.get(), "maxTimeMS", kStatsMaxTimeMs);
    return run_command(database, command.get());
  });
  return pending;
}

json::Value finish_row(PendingRow pending, Clock::time_point deadline) {
  if (!pending.job) return json::Value(std::move(pending.row));
  switch (pending.job->wait_until(deadline)) {
    case JobEnd::Done: {
      Result<Bson> reply = pending.job->take();
      if (!reply) {
        pending.row.set("warning", std::string(kStatsUnavailable) + reply.error().text());
        break;
      }
      pending.row.set("documents", statistic(number_at(reply->get(), "count")));
      pending.row.set("storage_bytes", statistic(number_at(reply->get(), "storageSize")));
      pending.row.set("index_bytes", statistic(number_at(reply->get(), "totalIndexSize")));
      pending.row.set("indexes", statistic(number_at(reply->get(), "nindexes")));
      break;
    }
    case JobEnd::DeadlinePassed:
    case JobEnd::Cancelled: pending.row.set("warning", kBudgetSpent); break;
  }
  return json::Value(std::move(pending.row));
}

}  // namespace

json::Array mongodb_storage_rows(const MongoDatabase& database, const json::Array& entries,
                                 bool names_only, Clock::time_point deadline) {
  std::vector<const json::Object*> named;
  for (const json::Value& entry : entries) {
    const json::Value* name = entry.is_object() ? entry.find("name") : nullptr;
    if (name != nullptr && name->is_string()) named.push_back(&entry.as_object());
  }
  json::Array rows;
  std::deque<PendingRow> in_flight;
  std::size_t next = 0;
  while (next < named.size() || !in_flight.empty()) {
    // A row that is ready keeps its place until every earlier row is handed on.
    while (next < named.size() && in_flight.size() < kStatsInFlight)
      in_flight.push_back(start_row(database, *named[next++], names_only, deadline));
    rows.push_back(finish_row(std::move(in_flight.front()), deadline));
    in_flight.pop_front();
  }
  return rows;
}

}  // namespace tavolk::mongodb
