// The session registry: the one place where open connections live.
//
// It knows one connector per engine kind and, optionally, the SSH tunnel opener; it opens
// sessions (tunnel first, then the engine), keeps each open session with its tunnel, its
// metric history and its sampler under the connection id, hands shared session handles to
// the commands, and removes sessions. Every open session has a sampler that asks the engine
// for a sample every 5 seconds and keeps the last hour of them, counters turned into
// per-second rates.
//
// Threads: every operation is a plain blocking function (the engine contract blocks), meant
// to be called from the runtime's blocking pool; all may be called from several threads at
// once. The sessions lock is held only for synchronous map work, never while an engine or
// the tunnel opener works, so a slow server never holds up another session. Connectors and
// the tunnel opener are registered once at start-up and do not change afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/core/runtime.hpp"

namespace tavolk {

// One sample every 5 seconds and 720 of them: the last hour of a session.
inline constexpr std::chrono::seconds kSampleInterval{5};
inline constexpr std::size_t kSeriesLimit = 720;
// What a Series reports as its spacing, whatever the actual spacing of its samples.
inline constexpr double kSeriesIntervalSeconds = 5.0;

// The text of the refusal when a configuration asks for SSH and no opener is registered.
inline constexpr std::string_view kNoTunnelsMessage = "SSH tunnels are not available";
// The text of the refusal when the connection was saved or deleted while its session was
// opening: the session was opened with settings that no longer hold, so it is not kept.
inline constexpr std::string_view kConnectionChangedMessage =
    "The connection was changed while it was opening; connect again to use its saved settings.";

// The bounded metric history of one session.
struct SeriesHistory {
  explicit SeriesHistory(std::size_t limit = kSeriesLimit) : limit(limit) {}

  struct Previous {
    double time = 0.0;
    std::map<std::string, double, std::less<>> counters;
  };

  std::size_t limit;
  std::deque<double> times;  // Unix seconds, oldest first
  // Metric key (ascending byte order) to one entry per time. Invariant: every entry list
  // is exactly as long as times, and its entry i belongs to times[i].
  std::map<std::string, std::deque<std::optional<double>>, std::less<>> series;
  std::optional<Previous> previous;  // the time and counters of the latest good sample
};

// A SeriesHistory with the mutex that the sampler and load_series take for one
// record_sample or one series_snapshot.
struct SharedSeriesHistory {
  explicit SharedSeriesHistory(std::size_t limit = kSeriesLimit) : history(limit) {}
  std::mutex mutex;
  SeriesHistory history;  // REQUIRES: mutex held
};

// Folds one successful sample taken at `time` (Unix seconds) into `history`: gauges as they
// are, counters as the rate since the previous good sample (none for the first sample, a
// counter that went down, or a time that did not advance), then drops the oldest time point
// of every series once more than `limit` are held.
void record_sample(SeriesHistory& history, double time, const SeriesSample& sample);

// A copy of the history: times oldest first, every series in ascending key order with one
// entry per time (null where empty), interval_seconds 5.0.
Series series_snapshot(const SeriesHistory& history);

// The Safe Mode the interface is told: the configured switch for the engines that can
// write (postgres, mysql, redis, sqlite), read-only for every other engine.
bool session_read_only(EngineKind engine, bool configured_read_only);

// The sampler's clocks, injectable so a test of the 5-second cadence takes milliseconds.
struct SamplerOptions {
  std::chrono::steady_clock::duration interval = kSampleInterval;
  // The time stamp of a sample in Unix seconds; empty means the system clock (0.0 before
  // the epoch).
  std::function<double()> wall_clock;
};

// The system clock as Unix seconds with a fraction; 0.0 when it reads before the epoch.
double unix_seconds_now();

// One tick of the sampler's interval timer. Waiting for the tick due at `due`, starting at
// `now`: the tick fires at `fire_at`, and the tick after it is due at `next_due`. A late tick
// (now past due) fires at once and the ticks after it are spaced from then on: missed ticks
// are delayed, never made up in a burst.
struct SamplerTick {
  std::chrono::steady_clock::time_point fire_at;
  std::chrono::steady_clock::time_point next_due;
};
SamplerTick next_sampler_tick(std::chrono::steady_clock::time_point due,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration interval);

// The handle of one sampler task. Releasing it (or `abort`) stops the sampler at its next
// suspension point (its tick wait, or the return of a sample in flight, which is then not
// recorded), after which the task lets go of the session and the history.
class SamplerHandle {
 public:
  SamplerHandle() = default;
  SamplerHandle(SamplerHandle&&) noexcept = default;
  SamplerHandle& operator=(SamplerHandle&& other) noexcept;
  ~SamplerHandle() { abort(); }

  void abort();

  struct State;  // the task's own state; opaque outside the sampler

 private:
  friend SamplerHandle spawn_series_sampler(Runtime&, std::shared_ptr<EngineSession>,
                                            std::shared_ptr<SharedSeriesHistory>,
                                            const SamplerOptions&);
  explicit SamplerHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
  // The task alone owns its state (and through it the session and the history); the handle
  // only reaches it to stop it.
  std::weak_ptr<State> state_;
};

// Starts the sampler of one session: its timer runs on the worker pool, each sample is taken
// on the blocking pool, one at a time. The first sample is requested at once. A failed
// sample is dropped; a good one is recorded with the wall-clock time it arrived.
SamplerHandle spawn_series_sampler(Runtime& runtime, std::shared_ptr<EngineSession> session,
                                   std::shared_ptr<SharedSeriesHistory> history,
                                   const SamplerOptions& options = {});

// `error` with what the tunnel tells about itself appended to its text, when it is a
// Connection failure (the kind that reports a path to the server gone wrong); any other
// error unchanged.
CoreError with_tunnel_context(CoreError error, const TunnelReport& report);

// The tunnel part of a session: the local address the engine connected to and the handle
// that keeps the tunnel open.
struct SessionTunnel {
  TunnelAddress address;
  std::unique_ptr<TunnelHandle> handle;
};

// A session just opened by open_session and not kept anywhere. Releasing it stops the
// tunnel first, then closes the session (members are destroyed in reverse order).
struct OpenedSession {
  std::unique_ptr<EngineSession> session;
  std::optional<SessionTunnel> tunnel;
};

// Why a session is removed: a plain disconnect, or a save or delete of its connection,
// after which a session still being opened with the old settings must not be kept.
enum class SessionRemoval : std::uint8_t { Disconnect, ConfigurationChanged };

class SessionRegistry {
 public:
  // REQUIRES: `runtime` outlives the registry.
  explicit SessionRegistry(Runtime& runtime, SamplerOptions sampler = {});
  // Drops every open session: samplers aborted, tunnels stopped.
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Files `connector` under the kind it reports, replacing one filed earlier.
  void register_connector(std::shared_ptr<EngineConnector> connector);
  // Sets the one tunnel opener, replacing one set earlier.
  void set_tunnel_opener(std::shared_ptr<TunnelOpener> opener);
  // The connector of `kind`, or UnsupportedEngine ("no adapter for Sqlserver").
  Result<std::shared_ptr<EngineConnector>> connector_for(EngineKind kind) const;

  // Opens a session for `config` without keeping it: with an ssh section the tunnel first
  // (Connection kNoTunnelsMessage without an opener; the opener's error unchanged, an
  // unknown host key included), then the engine's connect through the tunnel's address.
  // When the engine fails, the tunnel is stopped before its error is returned, a Connection
  // failure with the tunnel's context (with_tunnel_context). Through a tunnel, the session
  // answered adds that context to its operations' Connection failures too. Takes no lock of
  // the registry; the secrets are handed over and dropped when done.
  Result<OpenedSession> open_session(const ConnectionConfig& config,
                                     std::optional<std::string> password,
                                     std::optional<std::string> ssh_secret) const;

  // The connect steps that touch the registry: when a session of config.id is open, answers
  // its SessionInfo (server, views and the read_only it was opened with) and opens nothing;
  // otherwise opens a session, starts its sampler, keeps it under config.id (replacing a
  // session that a concurrent connect kept meanwhile) and answers its SessionInfo. When the
  // id's connection was saved or deleted while this one was opening (remove_session with
  // ConfigurationChanged), the new session is closed again and the answer is Connection
  // kConnectionChangedMessage: a session opened with settings that no longer hold is never
  // kept. A plain disconnect meanwhile does not stop it: the session opened is kept.
  Result<SessionInfo> connect(const ConnectionConfig& config, std::optional<std::string> password,
                              std::optional<std::string> ssh_secret);

  // A shared handle to the open session of `id`, or NotConnected(id).
  Result<std::shared_ptr<EngineSession>> session_for(const std::string& id) const;
  // The metric history of the open session of `id`, or NotConnected(id). Never calls the
  // engine.
  Result<Series> load_series(const std::string& id) const;
  // Removes and drops the session of `id` (sampler aborted, tunnel stopped; requests still
  // running on it keep their own handle and finish). An id without a session changes
  // nothing; with ConfigurationChanged, a connect of that id still opening will not keep
  // its session either.
  void remove_session(const std::string& id, SessionRemoval why = SessionRemoval::Disconnect);
  // True when a session of `id` is open.
  bool is_open(const std::string& id) const;
  // How many ids have a connect opening right now (diagnostics and tests).
  std::size_t ids_opening() const;

 private:
  struct Entry;

  Runtime& runtime_;
  const SamplerOptions sampler_options_;

  mutable std::mutex setup_mutex_;  // connectors_ and opener_
  std::map<EngineKind, std::shared_ptr<EngineConnector>> connectors_;
  std::shared_ptr<TunnelOpener> opener_;

  mutable FairSharedMutex sessions_mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> sessions_;  // REQUIRES: sessions_mutex_
  // The ids that connects are opening right now: how many connects, and how many times the
  // connection was saved or deleted since the first of them began, so that a connect can
  // tell whether its settings still hold. An entry lives only while a connect of its id is
  // opening, so the map never outgrows the connects in flight. REQUIRES: sessions_mutex_.
  struct Opening {
    std::size_t connects = 0;
    std::uint64_t changes = 0;
  };
  std::unordered_map<std::string, Opening> openings_;
};

}  // namespace tavolk
