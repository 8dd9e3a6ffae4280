// The vector session: the store path, the server facts and the store cache through which
// every request reaches the store files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tavolk/core/engine.hpp"
#include "tavolk/vector/vector.hpp"
#include "tavolk/vector_store/database.hpp"

namespace tavolk::vector {

using vector_store::OpenedDatabase;
using Clock = std::chrono::steady_clock;

class VectorSession final : public EngineSession {
 public:
  explicit VectorSession(std::filesystem::path path, VectorLimits limits = {});
  // Lets the cached opening go and gives the freed memory back to the system.
  ~VectorSession() override;

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  // Ends every wait of the session's requests (their turn at the cache, the writer's lock)
  // and stops a running recall benchmark at its next query.
  void dropped() override;

  // Reopens the store (reusing the cached opening while the files are unchanged) and
  // updates the cache; a failure leaves the cache as it was. One opening at a time: a
  // request whose turn has not come by `deadline`, or whose wait for the store's writer
  // lasts past it, fails, as does every wait once the session is dropped.
  Result<std::shared_ptr<const OpenedDatabase>> load_database(Clock::time_point deadline);
  const std::filesystem::path& path() const { return path_; }

 private:
  const ServerInfo server_;
  const std::filesystem::path path_;
  const VectorLimits limits_;
  std::stop_source dropped_;
  // Held only to look at or change what it guards, never while a store is opened: waiting
  // requests wait on `turn_`, each under its own deadline.
  std::mutex cache_mutex_;
  std::condition_variable_any turn_;  // notified when an opening ends
  bool opening_ = false;              // GUARDED_BY(cache_mutex_)
  // The running opening found the writer holding the store's lock. GUARDED_BY(cache_mutex_)
  bool writer_holds_lock_ = false;
  std::shared_ptr<const OpenedDatabase> cache_;  // GUARDED_BY(cache_mutex_)
};

// Runs a task of the engine, turning an exception (in practice std::bad_alloc) into the
// Query error of a failed task, so that none leaves the engine; except the refusal of the
// request's memory budget (request_budget.hpp), which the view that ran the task words.
template <class Task>
auto vector_blocking(Task&& task) -> decltype(task()) {
  try {
    return task();
  } catch (const BudgetExceeded&) {
    throw;
  } catch (const std::exception& error) {
    return fail(CoreError::query(std::string("The vector store task failed: ") + error.what()));
  }
}

// The failure of a view whose report would pass the request's memory budget, `refusal` being
// the budget's own words.
CoreError vector_too_large(std::string_view view, std::string_view refusal);

}  // namespace tavolk::vector
