// The vector session: the store path, the server facts and the store cache through which
// every request reaches the store files.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "tavolk/core/engine.hpp"
#include "tavolk/vector_store/database.hpp"

namespace tavolk::vector {

using vector_store::OpenedDatabase;

class VectorSession final : public EngineSession {
 public:
  explicit VectorSession(std::filesystem::path path);
  // Lets the cached opening go and gives the freed memory back to the system.
  ~VectorSession() override;

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;

  // Reopens the store (reusing the cached opening while the files are unchanged) and
  // updates the cache; a failure leaves the cache as it was. One opening at a time.
  Result<std::shared_ptr<const OpenedDatabase>> load_database();
  const std::filesystem::path& path() const { return path_; }

 private:
  const ServerInfo server_;
  const std::filesystem::path path_;
  std::mutex cache_mutex_;
  std::shared_ptr<const OpenedDatabase> cache_;  // GUARDED_BY(cache_mutex_)
};

// Runs a task of the engine, turning an exception (in practice std::bad_alloc) into the
// Query error of a failed task, so that none leaves the engine.
template <class Task>
auto vector_blocking(Task&& task) -> decltype(task()) {
  try {
    return task();
  } catch (const std::exception& error) {
    return fail(CoreError::query(std::string("The vector store task failed: ") + error.what()));
  }
}

}  // namespace tavolk::vector
