// The view reports: overview, collections, vectors, payload indexes, points and cluster.
#include <cmath>

#include "catalogue.hpp"
#include "console.hpp"
#include "session.hpp"
#include "tables.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::qdrant {

namespace {

// The overview reads this many collections' information, one after another, within the
// view's time limit.
constexpr std::size_t kOverviewCollections = 20;
constexpr std::uint64_t kPointsPage = 100;
constexpr std::string_view kNoCluster =
    "Cluster diagnostics are unavailable for this endpoint or API key.";

CoreError unexpected() {
  return CoreError::query(std::string(kUnexpectedStructure));
}

std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// A running sum that becomes unknown for good at the first count that is no unsigned integer.
struct CountSum {
  unsigned __int128 total = 0;
  bool known = true;

  void add(const json::Value* count) {
    if (known && count != nullptr && is_unsigned_integer(*count))
      total += count->as_number().as_unsigned();
    else
      known = false;
  }
  json::Value value() const { return known ? json::Value(u128_text(total)) : json::Value(); }
};

Result<json::Value> overview(const QdrantSession& session, RequestControl& control) {
  const auto start = Clock::now();
  TAVOLK_CHECK(qdrant_request(session.client(), {}, nullptr, false, &control));
  const double latency = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const CollectionNames listed =
      TAVOLK_TRY(qdrant_collection_names(session.client(), session.scope(), &control));
  const std::vector<std::string>& names = listed.names;

  std::vector<Row> rows;
  std::vector<std::string> warnings;
  CountSum points, indexed;
  for (std::size_t i = 0; i < names.size() && i < kOverviewCollections; ++i) {
    auto info = qdrant_collection_config(session.client(), names[i], &control);
    if (!info) {
      warnings.push_back(names[i] + ": " + core_error_display(info.error()));
      continue;
    }
    points.add(info->find("points_count"));
    indexed.add(info->find("indexed_vectors_count"));
    rows.push_back({names[i], qdrant_member_cell(*info, "status"),
                    qdrant_member_cell(*info, "points_count"),
                    qdrant_member_cell(*info, "indexed_vectors_count"),
                    qdrant_member_cell(*info, "segments_count"),
                    qdrant_member_cell(*info, "optimizer_status")});
  }
  if (!names.empty() && rows.empty()) points.known = indexed.known = false;
  const bool listed_partial = listed.truncated;
  // Collections left out of the list are part of the catalogue the overview cannot show.
  if (listed.left_out_warning) warnings.push_back(*listed.left_out_warning);
  const bool catalog_partial =
      listed_partial || names.size() > kOverviewCollections || !warnings.empty();
  if (!session.cluster_available()) warnings.emplace_back(kNoCluster);

  const std::uint64_t inspected = rows.size();
  json::Object report;
  report.set("collections", static_cast<std::uint64_t>(names.size()));
  report.set("collections_partial", listed_partial);
  report.set("inspected_collections", inspected);
  report.set("catalog_partial", catalog_partial);
  report.set("points", points.value());
  report.set("indexed_vectors", indexed.value());
  report.set("latency_ms", std::isfinite(latency) ? json::Value(latency) : json::Value());
  report.set("scope", session.scope() ? json::Value(*session.scope()) : json::Value());
  report.set("table", qdrant_rows_table({"collection", "status", "points", "indexed_vectors",
                                         "segments", "optimizer_status"},
                                        std::move(rows), catalog_partial));
  report.set("warnings", json_strings_value(warnings));
  report.set("insights", json::Array{});
  return report;
}

Result<json::Value> indexes(const json::Value& info) {
  std::vector<Row> rows;
  if (const json::Value* schema = info.find("payload_schema"); schema && schema->is_object())
    for (const json::Member& field : schema->as_object())
      rows.push_back({field.first, qdrant_member_cell(field.second, "data_type"),
                      qdrant_member_cell(field.second, "points"),
                      qdrant_member_cell(field.second, "params")});
  return qdrant_rows_table({"field", "type", "indexed_points", "parameters"}, std::move(rows),
                           false);
}

Result<json::Value> cluster(const QdrantSession& session, RequestControl& control) {
  json::Value result =
      TAVOLK_TRY(qdrant_request(session.client(), {"cluster"}, nullptr, true, &control));
  if (!result.is_object()) return fail(unexpected());
  std::vector<Row> rows;
  for (const json::Member& member : result.as_object())
    rows.push_back({member.first, qdrant_cell_text(member.second)});
  return qdrant_rows_table({"property", "value"}, std::move(rows), false);
}

Result<json::Value> points(const QdrantSession& session, const json::Value& params,
                           RequestControl& control) {
  const std::string collection = TAVOLK_TRY(qdrant_view_collection(session.scope(), params));
  json::Object request;
  request.set("collection", collection);
  request.set("operation", "scroll");
  request.set("limit", kPointsPage);
  if (const json::Value* cursor = params.find("cursor"); cursor && cursor->is_string()) {
    auto offset = json::parse(cursor->as_string(), json::kRecordDepth);
    if (!offset) return fail(CoreError::invalid_input("Invalid point cursor"));
    request.set("offset", std::move(*offset));
  }
  QdrantConsoleRequest checked = TAVOLK_TRY(
      qdrant_check_console(json::write(json::Value(std::move(request))), session.scope()));
  json::Value result = TAVOLK_TRY(qdrant_points_request(session.client(), checked.collection,
                                                        "scroll", checked.body, &control));
  return qdrant_points_table(result, false);
}

}  // namespace

json::Value qdrant_vectors_table(json::Value info) {
  json::Value* config = info.is_object() ? info.as_object().find("config") : nullptr;
  const json::Value* params = config ? config->find("params") : nullptr;
  const json::Value* vectors = params ? params->find("vectors") : nullptr;
  auto dense_row = [](std::string name, const json::Value& value) -> Row {
    return {std::move(name),
            std::string("dense"),
            qdrant_member_cell(value, "size"),
            qdrant_member_cell(value, "distance"),
            qdrant_member_cell(value, "on_disk"),
            qdrant_cell_text(value)};
  };
  std::vector<Row> rows;
  if (vectors && vectors->is_object() && vectors->as_object().contains("size")) {
    rows.push_back(dense_row("(default)", *vectors));
  } else if (vectors && vectors->is_object()) {
    for (const json::Member& member : vectors->as_object())
      rows.push_back(dense_row(member.first, member.second));
  }
  if (const json::Value* sparse = params ? params->find("sparse_vectors") : nullptr;
      sparse && sparse->is_object()) {
    for (const json::Member& member : sparse->as_object()) {
      const json::Value* index = member.second.find("index");
      rows.push_back({member.first, std::string("sparse"), std::nullopt, std::string("Dot"),
                      index ? qdrant_member_cell(*index, "on_disk") : std::nullopt,
                      qdrant_cell_text(member.second)});
    }
  }
  json::Value table =
      qdrant_rows_table({"name", "kind", "dimensions", "distance", "on_disk", "configuration"},
                        std::move(rows), false);
  // Moved out of the answer, not copied: however large the server made them, they are not held
  // twice. The answer's tree ends with this function; what was moved out keeps its part alive.
  auto take = [config](std::string_view key) {
    json::Value* value =
        config != nullptr && config->is_object() ? config->as_object().find(key) : nullptr;
    return value != nullptr ? std::move(*value) : json::Value();
  };
  table.as_object().set("hnsw_config", take("hnsw_config"));
  table.as_object().set("quantization_config", take("quantization_config"));
  return table;
}

Result<json::Value> qdrant_view_body(const QdrantSession& session, const std::string& view,
                                     const json::Value& params, RequestControl& control) {
  if (view == "overview") return overview(session, control);
  if (view == "collections")
    return qdrant_list_collections(session.client(), session.scope(), &control);
  if (view == "vectors" || view == "indexes") {
    const std::string collection = TAVOLK_TRY(qdrant_view_collection(session.scope(), params));
    json::Value info = TAVOLK_TRY(qdrant_collection_config(session.client(), collection, &control));
    if (view == "vectors") return qdrant_vectors_table(std::move(info));
    return indexes(info);
  }
  if (view == "points") return points(session, params, control);
  if (view == "cluster" && session.cluster_available()) return cluster(session, control);
  return fail(CoreError::unknown_view(view));
}

}  // namespace tavolk::qdrant
