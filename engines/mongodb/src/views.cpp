/*
 * Builds the JSON report of each view of a session. mongodb_load_view copies what the view needs,
 * starts mongodb_view_body in a job and waits until the view limit; the body picks a procedure by
 * the view's id. The overview turns failed commands into warnings, while a failed listing in
 * collections, indexes or operations becomes the view's error. One start time serves both the view
 * limit and the storage budget.
 */
#include "views.hpp"

#include <algorithm>
#include <cmath>

#include "console.hpp"
#include "extended_json.hpp"
#include "rows.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::mongodb {

namespace {

constexpr std::string_view kViewTimedOut =
    "MongoDB view exceeded 15 seconds; narrow the request or refresh.";
constexpr std::string_view kDatabaseStatsUnavailable = "Database statistics unavailable: ";
constexpr std::string_view kServerStatsNeedRights =
    "Server statistics require clusterMonitor permissions. Collection reads remain available.";
constexpr std::string_view kServerStatsUnavailable = "Server statistics unavailable: ";
constexpr std::string_view kOperationsScope =
    "Operations visible to this account; no profiler is enabled.";

// Lists shown by the views, each fetched with one entry more to know it was cut.
constexpr std::uint64_t kCollectionLimit = 200;
constexpr std::uint64_t kIndexLimit = 200;
// The aggregate behind the operations view ends in a $limit of 101, as the connect test expects.
// The one extra entry is what sets truncated, so the two numbers must change together.
constexpr std::uint64_t kOperationLimit = 100;
constexpr std::uint64_t kDocumentPage = 50;

// The share of the connection limit in use from which the overview warns.
constexpr double kConnectionShare = 0.8;
constexpr double kMebibyte = 1024.0 * 1024.0;

// JSON has no NaN or infinity, so such values are reported as null, the same as a missing one.
json::Value statistic(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return json::Value(nullptr);
  return json::Value(*value);
}

// Only a JSON true counts; a missing key, params that are not an object, 1 and "true" all give
// false.
bool param_true(const json::Value& params, std::string_view key) {
  const json::Value* value = params.is_object() ? params.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

// A refused or failed command does not fail this view: it adds a warning and leaves its Bson
// empty, so number_at finds nothing there and the fields read from it become null.
Result<json::Value> overview(const ViewContext& context) {
  std::vector<std::string> warnings;
  Bson db_stats;
  {
    Bson command;
    BSON_APPEND_INT32(command.get(), "dbStats", 1);
    BSON_APPEND_INT32(command.get(), "scale", 1);
    BSON_APPEND_INT32(command.get(), "maxTimeMS", kMaxTimeMs);
    auto reply = run_command(context.database, command.get());
    if (reply) {
      db_stats = std::move(*reply);
    } else {
      warnings.push_back(std::string(kDatabaseStatsUnavailable) + reply.error().text());
    }
  }
  Bson status;
  if (!context.server_status_allowed) {
    warnings.emplace_back(kServerStatsNeedRights);
  } else {
    Bson command;
    BSON_APPEND_INT32(command.get(), "serverStatus", 1);
    auto reply = run_command(context.admin, command.get());
    if (reply) {
      status = std::move(*reply);
    } else {
      warnings.push_back(std::string(kServerStatsUnavailable) + reply.error().text());
    }
  }
  std::vector<Insight> insights =
      connection_insights(number_at(status.get(), "connections.current"),
                          number_at(status.get(), "connections.available"));
  auto resident = number_at(status.get(), "mem.resident");
  // The server gives mebibytes: 256 becomes 268435456. A missing value stays missing and is shown
  // as null, not 0.
  if (resident) *resident *= kMebibyte;

  json::Object report;
  report.set("database", context.database.name);
  report.set("collections", statistic(number_at(db_stats.get(), "collections")));
  report.set("documents", statistic(number_at(db_stats.get(), "objects")));
  report.set("data_bytes", statistic(number_at(db_stats.get(), "dataSize")));
  report.set("storage_bytes", statistic(number_at(db_stats.get(), "storageSize")));
  report.set("index_bytes", statistic(number_at(db_stats.get(), "indexSize")));
  report.set("connections", statistic(number_at(status.get(), "connections.current")));
  report.set("memory_bytes", statistic(resident));
  report.set("uptime_seconds", statistic(number_at(status.get(), "uptime")));
  json::Array insight_values;
  for (const Insight& insight : insights) insight_values.push_back(insight_to_value(insight));
  report.set("insights", json::Value(std::move(insight_values)));
  json::Array warning_values;
  for (std::string& warning : warnings) warning_values.emplace_back(std::move(warning));
  report.set("warnings", json::Value(std::move(warning_values)));
  return json::Value(std::move(report));
}

Result<json::Value> collections(const ViewContext& context, const json::Value& params,
                                Clock::time_point started) {
  // The budget counts from the start of the view, so time spent on listCollections leaves less for
  // the statistics. Once it is used up, rows still appear, with a warning in place of numbers.
  const Clock::time_point deadline = started + context.limits.storage_budget;
  const bool names_only = param_true(params, "names_only");
  Bson command;
  BSON_APPEND_INT32(command.get(), "listCollections", 1);
  BSON_APPEND_BOOL(command.get(), "nameOnly", true);
  // Together with nameOnly this lets an account without the right to list the whole database see
  // the collections it may access. nameOnly still returns the type, which mongodb_storage_rows
  // needs to pick out ordinary collections.
  BSON_APPEND_BOOL(command.get(), "authorizedCollections", true);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "cursor", &cursor);
  BSON_APPEND_INT32(&cursor, "batchSize", kBatchSize);
  bson_append_document_end(command.get(), &cursor);
  BSON_APPEND_INT32(command.get(), "maxTimeMS", kMaxTimeMs);
  DocumentList listing = TAVOLK_TRY(cursor_rows(context.database, command.get(), kCollectionLimit));

  json::Array rows =
      mongodb_storage_rows(context.database, listing.documents, names_only, deadline);
  // Each row has a string name, since mongodb_storage_rows skips entries without one, so the
  // lookups need no check. Sorting happens after the cut: a truncated list holds the first 200
  // entries the server sent, not the first 200 by name.
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("name")->as_string() < b.find("name")->as_string();
  });
  json::Object report;
  report.set("collections", json::Value(std::move(rows)));
  report.set("truncated", listing.truncated);
  return json::Value(std::move(report));
}

// With only a collection "users" given, the request becomes find "users", filter {}, skip 0, limit
// 50. The values of filter and skip go in as they came and are left to mongodb_parse_command.
Result<json::Value> documents(const ViewContext& context, const json::Value& params) {
  std::string collection = TAVOLK_TRY(mongodb_collection_param(params));
  const json::Value* filter = params.is_object() ? params.find("filter") : nullptr;
  const json::Value* skip = params.is_object() ? params.find("skip") : nullptr;
  json::Object find;
  find.set("find", std::move(collection));
  find.set("filter", filter != nullptr ? *filter : json::Value(json::Object{}));
  find.set("skip", skip != nullptr ? *skip : json::Value(0));
  find.set("limit", kDocumentPage);
  // The same checks and translation as the console, so the view can do nothing the console
  // could not.
  MongoConsoleCommand command =
      TAVOLK_TRY(mongodb_parse_command(json::write(json::Value(std::move(find)))));
  return mongodb_console_runner(context.database, command);
}

Result<json::Value> indexes(const ViewContext& context, const json::Value& params) {
  std::string collection = TAVOLK_TRY(mongodb_collection_param(params));
  Bson command;
  bson_append_utf8(command.get(), "listIndexes", -1, collection.data(),
                   static_cast<int>(collection.size()));
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "cursor", &cursor);
  BSON_APPEND_INT32(&cursor, "batchSize", kBatchSize);
  bson_append_document_end(command.get(), &cursor);
  BSON_APPEND_INT32(command.get(), "maxTimeMS", kMaxTimeMs);
  DocumentList list = TAVOLK_TRY(cursor_rows(context.database, command.get(), kIndexLimit));
  json::Object report;
  report.set("documents", json::Value(std::move(list.documents)));
  report.set("truncated", list.truncated);
  return json::Value(std::move(report));
}

Result<json::Value> operations(const ViewContext& context) {
  DocumentList list =
      TAVOLK_TRY(cursor_rows(context.admin, mongodb_current_op_command().get(), kOperationLimit));
  json::Object report;
  report.set("documents", json::Value(std::move(list.documents)));
  report.set("truncated", list.truncated);
  report.set("scope", kOperationsScope);
  return json::Value(std::move(report));
}

}  // namespace

std::string evidence_number(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  std::string text = canonical_double_text(value);
  // For 820.0 the last two characters are dropped and "820" remains; 0.5 does not end in ".0" and
  // stays as it is.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::vector<Insight> connection_insights(std::optional<double> current,
                                         std::optional<double> available) {
  std::vector<Insight> insights;
  if (!current || !available) return insights;
  const double total = *current + *available;
  // The test for a positive total comes first, so 0 current and 0 available never reach the
  // division; written as a negation, it also stops NaN. With 820 and 180 the share is 0.82 and the
  // finding is made, as it is at exactly 0.8; with 700 and 300 it is not.
  if (!(total > 0) || *current / total < kConnectionShare) return insights;
  Insight insight = insight_with_static_title("mongodb.connections", Severity::Warning,
                                              "Connections near the limit",
                                              "Review client pool sizes and connection lifetimes.");
  insight = insight_evidence(std::move(insight), "Current", evidence_number(*current));
  insight = insight_evidence(std::move(insight), "Available", evidence_number(*available));
  insights.push_back(std::move(insight));
  return insights;
}

Result<json::Value> mongodb_view_body(const ViewContext& context, const std::string& view,
                                      const json::Value& params, Clock::time_point started) {
  if (view == "overview") return overview(context);
  if (view == "collections") return collections(context, params, started);
  if (view == "documents") return documents(context, params);
  if (view == "indexes") return indexes(context, params);
  // Without the right to current operations the id falls through to the unknown-view error, the
  // same as an id that never existed.
  if (view == "operations" && context.current_op_allowed) return operations(context);
  return fail(CoreError::unknown_view(view));
}

Result<json::Value> mongodb_load_view(const MongoSession& session, const std::string& view,
                                      const json::Value& params) {
  const Clock::time_point started = Clock::now();
  ViewContext context{session.database(), session.admin(), session.server_status_allowed(),
                      session.current_op_allowed(), session.limits()};
  // All four values are captured by copy: after a timeout this function returns while the job may
  // still run, and references to its arguments would dangle.
  auto job = Job<Result<json::Value>>::start([context, view, params, started] {
    return mongodb_view_body(context, view, params, started);
  });
  // Any end other than Done, a cancelled job included, is reported as the timeout.
  if (job.wait_until(started + context.limits.view) != JobEnd::Done)
    return fail(CoreError::query(std::string(kViewTimedOut)));
  return job.take();
}

}  // namespace tavolk::mongodb
