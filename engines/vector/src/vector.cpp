// The engine's spine: the connector, the session's view list, view dispatch, the store cache
// and the metric sample.
#include "tavolk/vector/vector.hpp"

#include "overview.hpp"
#include "recall.hpp"
#include "session.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/paths.hpp"

namespace tavolk::vector {

VectorSession::VectorSession(std::filesystem::path path)
    : server_{EngineKind::Vector, "Tavolk Vector",
              "formats 1\u2013" + std::to_string(vector_store::kNewestFormat)},
      path_(std::move(path)) {}

// A store's collections are many small blocks (ids, metadata, the page table); once an opening
// is let go, their pages go back to the system.
VectorSession::~VectorSession() {
  cache_.reset();
  give_back_free_heap();
}

std::vector<ViewDescriptor> VectorSession::views() const {
  return {view_descriptor("overview", "Overview"), view_descriptor("index", "Index"),
          view_descriptor("recall", "Recall")};
}

Result<std::shared_ptr<const OpenedDatabase>> VectorSession::load_database() {
  std::lock_guard lock(cache_mutex_);
  auto opened = vector_blocking([&]() -> Result<std::shared_ptr<const OpenedDatabase>> {
    return vector_store::vector_open_with_retries(path_, cache_);
  });
  if (opened && *opened != cache_) {
    bool replaced = cache_ != nullptr;
    cache_ = *opened;
    if (replaced) give_back_free_heap();
  }
  return opened;
}

Result<json::Value> VectorSession::load_view(const std::string& view, const json::Value& params) {
  if (view != "overview" && view != "index" && view != "recall") {
    return fail(CoreError::unknown_view(view));
  }
  std::shared_ptr<const OpenedDatabase> opened = TAVOLK_TRY(load_database());
  // The cache's turn is over: the statistics and the benchmark run beside later openings,
  // each holding its own reference to the opening it reads.
  return vector_blocking([&]() -> Result<json::Value> {
    if (view == "recall") {
      std::string name = TAVOLK_TRY(recall_collection(*opened->database, params));
      return vector_run_recall(*opened, name, recall_sample(params));
    }
    std::vector<CollectionInfo> rows = vector_list_collections(*opened->database);
    return overview_report(*opened, display_path(path_), rows, std::chrono::system_clock::now());
  });
}

Result<SeriesSample> VectorSession::load_series() {
  std::shared_ptr<const OpenedDatabase> opened = TAVOLK_TRY(load_database());
  std::uint64_t live = 0;
  for (const auto& [name, collection] : opened->database->collections())
    live += collection.live_count();
  SeriesSample sample;
  sample.gauges.emplace_back("vectors", static_cast<double>(live));
  sample.gauges.emplace_back("file.bytes", static_cast<double>(opened->file_bytes));
  return sample;
}

Result<std::unique_ptr<EngineSession>> VectorConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> /*password*/,
    std::optional<TunnelAddress> /*tunnel*/) {
  auto session =
      std::make_unique<VectorSession>(TAVOLK_TRY(user_path(config.path.value_or(std::string()))));
  TAVOLK_CHECK(session->load_database());
  return std::unique_ptr<EngineSession>(std::move(session));
}

}  // namespace tavolk::vector
