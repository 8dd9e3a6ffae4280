// A fake engine behind the real engine contract, for tests of the session registry and the
// command layer: scriptable answers, failures and delays, and a record of every call.
//
// `FakeConnector` makes a `FakeSession` from its current `FakeSessionScript` on every
// successful connect and keeps a `FakeSessionState` of each, which stays readable after the
// session was closed (its `closed` flag tells when the session object was released).
//
// Thread safety: connectors, sessions and states may be used from any thread at once, as
// the contract requires. A script is copied into a session when it is made; scripting a
// connector affects only later connects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/engine.hpp"

namespace tavolk::testing {

enum class FakeOperation { Connect, LoadView, LoadSeries, RunConsole, CancelConsole };

struct FakeSessionScript {
  ServerInfo server;
  std::vector<ViewDescriptor> views;
  // The answer of each view; a view missing here fails with UnknownView.
  std::map<std::string, Result<json::Value>> view_answers;
  // The answer of the n-th load_series call (0-based); empty: Query "no sample".
  std::function<Result<SeriesSample>(std::size_t call)> samples;
  // The console; empty: the contract's default ("this server has no console").
  std::function<Result<json::Value>(const std::string& input)> console;
  // Runs at the start of every session operation, before it answers: sleeps, gates.
  std::function<void(FakeOperation)> before;
};

// A script with a ServerInfo of `kind` ("Fake", "1.0") and the views overview and console.
FakeSessionScript default_session_script(EngineKind kind);

// What a test can observe of one session, during and after its life.
struct FakeSessionState {
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> view_calls{0};
  std::atomic<std::size_t> series_calls{0};
  std::atomic<std::size_t> console_calls{0};
  std::atomic<std::size_t> cancel_calls{0};
  std::atomic<std::size_t> dropped_calls{0};
  // load_series calls running now, and the most that ever ran at once.
  std::atomic<std::size_t> series_in_flight{0};
  std::atomic<std::size_t> series_in_flight_max{0};

  std::vector<std::pair<std::string, json::Value>> views_asked() const;
  std::vector<std::string> console_inputs() const;

  mutable std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> views_asked_;  // REQUIRES: mutex
  std::vector<std::string> console_inputs_;                       // REQUIRES: mutex
};

class FakeSession final : public EngineSession {
 public:
  FakeSession(FakeSessionScript script, std::shared_ptr<FakeSessionState> state);
  ~FakeSession() override;

  const ServerInfo& server() const override { return script_.server; }
  std::vector<ViewDescriptor> views() const override { return script_.views; }
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override;
  Result<SeriesSample> load_series() override;
  Result<json::Value> run_console(const std::string& input) override;
  Result<void> cancel_console() override;
  void dropped() override { ++state_->dropped_calls; }

  const std::shared_ptr<FakeSessionState>& state() const { return state_; }

 private:
  void before(FakeOperation operation) const;

  const FakeSessionScript script_;
  const std::shared_ptr<FakeSessionState> state_;
};

struct FakeConnectCall {
  ConnectionConfig config;
  std::optional<std::string> password;
  std::optional<TunnelAddress> tunnel;
};

class FakeConnector final : public EngineConnector {
 public:
  explicit FakeConnector(EngineKind kind);
  FakeConnector(EngineKind kind, FakeSessionScript script);

  EngineKind kind() const override { return kind_; }
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

  // The script of the sessions made from now on.
  void set_script(FakeSessionScript script);
  // The next connect fails with `error` (queued: one failure per call).
  void fail_next_connect(CoreError error);
  // Runs at the start of every connect, after the call was recorded: sleeps, gates.
  void set_before_connect(std::function<void()> hook);

  std::vector<FakeConnectCall> calls() const;
  // The states of every session made, oldest first.
  std::vector<std::shared_ptr<FakeSessionState>> sessions() const;

 private:
  const EngineKind kind_;
  mutable std::mutex mutex_;
  FakeSessionScript script_;
  std::deque<CoreError> failures_;
  std::function<void()> before_connect_;
  std::vector<FakeConnectCall> calls_;
  std::vector<std::shared_ptr<FakeSessionState>> sessions_;
};

}  // namespace tavolk::testing
