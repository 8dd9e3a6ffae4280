// The OpenSearch session: the probe's findings, the client, the index scope, and the two
// console fields (the one-search guard and the slot of the running search's cancellation).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "http.hpp"
#include "tavolk/core/engine.hpp"

namespace tavolk::opensearch {

// Every limit of a session, so that tests can shrink them.
struct SessionLimits {
  ClientLimits client;
  std::chrono::milliseconds view{15'000};  // all requests of one view together
};

class OpenSearchSession final : public EngineSession {
 public:
  OpenSearchSession(ServerInfo server, OpenSearchClient client,
                    std::optional<std::string> index_scope, SessionLimits limits);

  const ServerInfo& server() const override { return server_; }
  std::vector<ViewDescriptor> views() const override;
  // The report read back from its text: the views write their answers as text.
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<std::string> load_view_answer(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<void> cancel_console() override;

  const OpenSearchClient& client() const { return client_; }
  const std::optional<std::string>& index_scope() const { return index_scope_; }
  const SessionLimits& limits() const { return limits_; }

 private:
  Result<std::string> view_report(const std::string& view, const json::Value& params);
  Result<SeriesSample> probe_latency();
  Result<json::Value> console_search(const std::string& input);

  const ServerInfo server_;
  const OpenSearchClient client_;
  const std::optional<std::string> index_scope_;
  const SessionLimits limits_;
  // Held by the one console search that runs; a second one fails its try_lock.
  std::mutex console_guard_;
  // The running search's cancellation; taken out by the search's end or by a cancel.
  std::mutex console_cancel_mutex_;
  std::optional<http::Cancellation> console_cancel_;  // GUARDED_BY(console_cancel_mutex_)
};

// The connect steps with the limits given: validation, index scope, client, probe.
Result<std::unique_ptr<EngineSession>> opensearch_connect(
    const ConnectionConfig& config, const std::optional<std::string>& password,
    const std::optional<TunnelAddress>& tunnel, SessionLimits limits);

// The major version of a version text ("3.1.0" -> 3): the part before the first ".", one
// leading "+" allowed, as an unsigned 32-bit number; nothing when unreadable.
std::optional<std::uint32_t> opensearch_major_version(std::string_view version);

// The index a view works on: the "index" parameter when it is a string, else the scope;
// checked by the index-name rule and against the scope.
Result<std::string> opensearch_view_index(const OpenSearchSession& session,
                                          const json::Value& params);

// The console search: POST <index>/_search with the fixed safety parameters, raced against
// `cancellation`. Yields the hits table, or the failure (Stop::Cancelled when cancelled).
Expected<json::Object, RequestFailure> opensearch_search(const OpenSearchClient& client,
                                                         const std::string& index,
                                                         const json::Object& body,
                                                         const RequestControl& control);

}  // namespace tavolk::opensearch
