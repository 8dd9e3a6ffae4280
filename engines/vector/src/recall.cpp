#include "recall.hpp"

#include <algorithm>

#include "tavolk/vector_store/recall.hpp"

namespace tavolk::vector {
namespace {

constexpr std::size_t kRecallEfs[] = {8, 16, 32, 64, 128, 256};

double milliseconds(vector_store::Duration duration) {
  auto ns = duration.count();
  double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

}  // namespace

Result<std::string> recall_collection(const vector_store::Database& database,
                                      const json::Value& params) {
  const auto& collections = database.collections();
  if (collections.empty()) return fail(CoreError::invalid_input("the database has no collections"));
  if (params.is_object()) {
    if (const json::Value* name = params.find("collection"); name && name->is_string()) {
      return name->as_string();
    }
  }
  for (const auto& [name, collection] : collections) {
    if (collection.live_count() >= 2) return name;
  }
  return collections.begin()->first;
}

std::size_t recall_sample(const json::Value& params) {
  if (!params.is_object()) return kDefaultRecallSample;
  const json::Value* sample = params.find("sample");
  if (!sample || !sample->is_number()) return kDefaultRecallSample;
  const json::Number& number = sample->as_number();
  if (number.kind() != json::Number::Kind::Unsigned) return kDefaultRecallSample;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(number.as_unsigned(), kMinRecallSample, kMaxRecallSample));
}

std::vector<std::size_t> recall_efs(std::uint64_t ef_search) {
  std::vector<std::size_t> efs(std::begin(kRecallEfs), std::end(kRecallEfs));
  if (std::find(efs.begin(), efs.end(), ef_search) == efs.end()) {
    efs.push_back(static_cast<std::size_t>(ef_search));
  }
  std::sort(efs.begin(), efs.end());
  return efs;
}

Result<json::Value> vector_run_recall(const vector_store::OpenedDatabase& opened,
                                      const std::string& name, std::size_t sample) {
  auto found = opened.database->collection(name);
  if (!found) return fail(CoreError::invalid_input(found.error().display()));
  const vector_store::Collection& collection = **found;
  if (collection.live_count() < 2) {
    return fail(
        CoreError::invalid_input("Recall needs at least two live vectors in the collection"));
  }
  vector_store::RecallOptions options;
  options.efs = recall_efs(collection.config().ef_search);
  options.sample = std::max<std::size_t>(1, std::min(sample, collection.live_count()));
  auto report = vector_store::vector_recall_benchmark(collection, options);
  if (!report) return fail(CoreError::query(report.error().display()));

  json::Array points;
  for (const auto& point : report->points) {
    json::Object p;
    p.set("ef", point.ef);
    p.set("recall", point.recall);
    p.set("p50_ms", milliseconds(point.p50));
    p.set("p95_ms", milliseconds(point.p95));
    points.push_back(json::Value(std::move(p)));
  }
  json::Object out;
  out.set("revision", opened.revision);
  out.set("collection", name);
  out.set("k", report->k);
  out.set("sample", report->sample);
  out.set("ef_search", collection.config().ef_search);
  out.set("exact_p50_ms", milliseconds(report->exact_p50));
  out.set("points", std::move(points));
  return json::Value(std::move(out));
}

}  // namespace tavolk::vector
