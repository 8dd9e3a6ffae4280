// QdrantSession: one open Qdrant connection as the engine contract sees it. It holds what
// the probe found, the client every request goes through, the collection scope, and the
// console's busy flag and cancel slot.
//
// Thread safety: every operation may be called from several threads at once. The client,
// scope and probe findings never change after connect; `console_busy_` admits one console
// request at a time without waiting; `cancel_mutex_` guards only the cancel slot and is
// never held across a request.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::qdrant {

inline constexpr std::string_view kFlavor = "Qdrant";

class QdrantSession final : public EngineSession {
 public:
  QdrantSession(ServerInfo server, QdrantClient client, std::optional<std::string> scope,
                bool cluster_available);

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  // The report read back from its text: the views write their answers as text.
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  // The output read back from its text: the console writes its answer as text.
  Result<json::Value> run_console(const std::string& input) override;
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override;
  Result<void> cancel_console() override;

  const QdrantClient& client() const { return client_; }
  const std::optional<std::string>& scope() const { return scope_; }
  bool cluster_available() const { return cluster_available_; }

 private:
  const ServerInfo server_;
  const QdrantClient client_;
  const std::optional<std::string> scope_;
  const bool cluster_available_;

  std::atomic<bool> console_busy_{false};
  std::mutex cancel_mutex_;
  std::optional<http::Cancellation> console_cancel_;  // REQUIRES: cancel_mutex_
};

// True for a version text of 1.10 or newer (major 2 or more, or 1 with a minor of 10 or more).
bool qdrant_version_supported(std::string_view version);

// The collection of the vectors, indexes and points views: params' "collection" string, else
// the scope. InvalidInput "Choose a collection", "This connection is scoped to a different
// collection" or the name check's error.
Result<std::string> qdrant_view_collection(const std::optional<std::string>& scope,
                                           const json::Value& params);

// The report of one view as compact JSON text, its requests bounded by `control`'s deadline.
// Tables are written straight from the server's tree, each cell once.
Result<std::string> qdrant_view_body(const QdrantSession& session, const std::string& view,
                                     const json::Value& params, RequestControl& control);

// The buffer an answer is written into: room for four times a response, which its text
// reaches only with a response of quotes shown twice, so that the text is not copied as it
// grows, nor when the command layer puts its envelope around it. The room is charged to the
// request when it is reserved, so no more is reserved than half of what the request may still
// hold beside the tree the answer is written from (whose own cells, when the tree is the
// densest, take far less); a text that outgrows it grows as any text does.
std::string qdrant_answer_buffer(std::uint64_t max_body_bytes);

// The vectors view's table of one collection's information, as compact JSON text written after
// what `out` holds. The information is freed before the last of the text is written.
std::string qdrant_vectors_table(json::Value info, std::string out = {});

}  // namespace tavolk::qdrant
