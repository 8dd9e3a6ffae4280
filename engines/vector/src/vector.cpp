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

VectorSession::VectorSession(std::filesystem::path path, VectorLimits limits)
    : server_{EngineKind::Vector, "Tavolk Vector",
              "formats 1\u2013" + std::to_string(vector_store::kNewestFormat)},
      path_(std::move(path)),
      limits_(limits) {}

// A store's collections are many small blocks (ids, metadata, the page table); once an opening
// is let go, their pages go back to the system.
VectorSession::~VectorSession() {
  cache_.reset();
  give_back_free_heap();
}

void VectorSession::dropped() {
  dropped_.request_stop();
}

std::vector<ViewDescriptor> VectorSession::views() const {
  return {view_descriptor("overview", "Overview"), view_descriptor("index", "Index"),
          view_descriptor("recall", "Recall")};
}

Result<std::shared_ptr<const OpenedDatabase>> VectorSession::load_database(
    Clock::time_point deadline) {
  const std::stop_token stop = dropped_.get_token();
  std::shared_ptr<const OpenedDatabase> previous;
  {
    std::unique_lock lock(cache_mutex_);
    if (!turn_.wait_until(lock, stop, deadline, [&] { return !opening_; })) {
      if (stop.stop_requested()) {
        return fail(CoreError::connection("Stopped waiting to open " + path_.string() +
                                          ": the connection was closed."));
      }
      if (writer_holds_lock_)
        return fail(CoreError::connection(vector_store::store_locked_message(path_)));
      return fail(CoreError::connection(path_.string() +
                                        " is still being read for another request of this "
                                        "connection. Retry once it has finished."));
    }
    opening_ = true;
    previous = cache_;
  }
  vector_store::LockWait wait{deadline, stop, [this] {
                                std::lock_guard lock(cache_mutex_);
                                writer_holds_lock_ = true;
                              }};
  auto opened = vector_blocking([&]() -> Result<std::shared_ptr<const OpenedDatabase>> {
    // The opening is the session's, kept for every later request while the files stay as
    // they are: bounded by the store's files, not by one request's answer, it is read outside
    // the budget of the request that happens to read it.
    RequestBudget::Scope session_state(RequestBudget::none());
    return vector_store::vector_open_with_retries(path_, std::move(previous), nullptr, wait);
  });
  bool replaced = false;
  {
    std::lock_guard lock(cache_mutex_);
    opening_ = false;
    writer_holds_lock_ = false;
    if (opened && *opened != cache_) {
      replaced = cache_ != nullptr;
      cache_ = *opened;
    }
  }
  turn_.notify_all();
  if (replaced) give_back_free_heap();
  return opened;
}

Result<json::Value> VectorSession::load_view(const std::string& view, const json::Value& params) {
  if (view != "overview" && view != "index" && view != "recall") {
    return fail(CoreError::unknown_view(view));
  }
  const Clock::time_point start = Clock::now();
  std::shared_ptr<const OpenedDatabase> opened = TAVOLK_TRY(load_database(start + limits_.request));
  // The cache's turn is over: the statistics and the benchmark run beside later openings,
  // each holding its own reference to the opening it reads.
  try {
    return vector_blocking([&]() -> Result<json::Value> {
      if (view == "recall") {
        std::string name = TAVOLK_TRY(recall_collection(*opened->database, params));
        return vector_run_recall(*opened, name, recall_sample(params),
                                 RecallEnd{start + limits_.recall, dropped_.get_token()});
      }
      std::vector<CollectionInfo> rows = vector_list_collections(*opened->database);
      return overview_report(*opened, display_path(path_), rows, std::chrono::system_clock::now());
    });
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    return fail(vector_too_large(view, refused.what()));
  }
}

Result<std::string> VectorSession::load_view_answer(const std::string& view,
                                                    const json::Value& params) {
  // The report's text, written beside its tree, is as much the view's as the report.
  try {
    return EngineSession::load_view_answer(view, params);
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    return fail(vector_too_large(view, refused.what()));
  }
}

CoreError vector_too_large(std::string_view view, std::string_view refusal) {
  return CoreError::query("The vector store's " + std::string(view) +
                          " view is too large to show: " + std::string(refusal));
}

Result<SeriesSample> VectorSession::load_series() {
  std::shared_ptr<const OpenedDatabase> opened =
      TAVOLK_TRY(load_database(Clock::now() + limits_.sample));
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
  auto session = std::make_unique<VectorSession>(
      TAVOLK_TRY(user_path(config.path.value_or(std::string()))), limits_);
  TAVOLK_CHECK(session->load_database(Clock::now() + limits_.request));
  return std::unique_ptr<EngineSession>(std::move(session));
}

}  // namespace tavolk::vector
