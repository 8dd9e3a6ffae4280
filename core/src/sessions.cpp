#include "tavolk/core/sessions.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <shared_mutex>
#include <utility>

namespace tavolk {

// ---- Metric history ---------------------------------------------------------------------

void record_sample(SeriesHistory& history, double time, const SeriesSample& sample) {
  // A key listed twice in one sample keeps its last number.
  std::map<std::string, double, std::less<>> values;
  for (const auto& [key, number] : sample.gauges) values[key] = number;
  std::map<std::string, double, std::less<>> counters;
  for (const auto& [key, number] : sample.counters) counters[key] = number;

  if (history.previous) {
    const double elapsed = time - history.previous->time;
    for (const auto& [key, number] : counters) {
      auto previous = history.previous->counters.find(key);
      if (previous == history.previous->counters.end()) continue;
      // A counter that went down restarted with its server, and a time that did not
      // advance gives no span to divide by: neither has a rate at this point.
      if (elapsed > 0.0 && number >= previous->second) {
        values[key] = (number - previous->second) / elapsed;
      }
    }
  }

  const std::size_t held = history.times.size();
  for (const auto& [key, number] : counters) {
    if (!history.series.contains(key)) {
      history.series.emplace(key, std::deque<std::optional<double>>(held));
    }
  }
  history.previous = SeriesHistory::Previous{time, std::move(counters)};
  for (const auto& [key, number] : values) {
    if (!history.series.contains(key)) {
      history.series.emplace(key, std::deque<std::optional<double>>(held));
    }
  }

  history.times.push_back(time);
  for (auto& [key, entries] : history.series) {
    auto value = values.find(key);
    entries.push_back(value == values.end() ? std::nullopt : std::optional<double>(value->second));
  }
  while (history.times.size() > history.limit) {
    history.times.pop_front();
    for (auto& [key, entries] : history.series) entries.pop_front();
  }
}

Series series_snapshot(const SeriesHistory& history) {
  Series series;
  series.interval_seconds = kSeriesIntervalSeconds;
  series.times.assign(history.times.begin(), history.times.end());
  series.values.reserve(history.series.size());
  for (const auto& [key, entries] : history.series) {
    series.values.emplace_back(key,
                               std::vector<std::optional<double>>(entries.begin(), entries.end()));
  }
  return series;
}

bool session_read_only(EngineKind engine, bool configured_read_only) {
  switch (engine) {
    case EngineKind::Postgres:
    case EngineKind::Mysql:
    case EngineKind::Redis:
    case EngineKind::Sqlite: return configured_read_only;
    default: return true;
  }
}

// ---- Sampler ----------------------------------------------------------------------------

double unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  return seconds > 0.0 ? seconds : 0.0;
}

SamplerTick next_sampler_tick(std::chrono::steady_clock::time_point due,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration interval) {
  if (now > due) return SamplerTick{now, now + interval};
  return SamplerTick{due, due + interval};
}

struct SamplerHandle::State {
  State(Runtime& runtime, std::shared_ptr<EngineSession> session,
        std::shared_ptr<SharedSeriesHistory> history, const SamplerOptions& options)
      : runtime(runtime),
        strand(asio::make_strand(runtime.worker())),
        timer(strand),
        session(std::move(session)),
        history(std::move(history)),
        interval(options.interval),
        wall_clock(options.wall_clock ? options.wall_clock : unix_seconds_now) {}

  Runtime& runtime;
  asio::strand<Runtime::Executor> strand;
  asio::steady_timer timer;  // used on the strand only
  std::shared_ptr<EngineSession> session;
  std::shared_ptr<SharedSeriesHistory> history;
  const std::chrono::steady_clock::duration interval;
  const std::function<double()> wall_clock;
  std::chrono::steady_clock::time_point due;  // the next tick; used on the strand only
  std::atomic<bool> aborted{false};
};

namespace {

using SamplerState = std::shared_ptr<SamplerHandle::State>;

void take_sample(SamplerState state);

// On the strand: waits for the next tick of the interval timer.
void wait_for_tick(SamplerState state) {
  if (state->aborted) return;
  const SamplerTick tick =
      next_sampler_tick(state->due, std::chrono::steady_clock::now(), state->interval);
  state->due = tick.next_due;
  state->timer.expires_at(tick.fire_at);
  state->timer.async_wait(asio::bind_executor(state->strand, [state](std::error_code error) {
    if (error || state->aborted) return;
    take_sample(state);
  }));
}

// One sample on the blocking pool; nothing else happens for this session until it is back,
// so a session never has two samples outstanding.
void take_sample(SamplerState state) {
  state->runtime.spawn_blocking([state] {
    if (state->aborted) return;
    // A sample is a request of its own: what a server answers it is held to the same budget.
    Result<SeriesSample> sample = within_request_budget(
        RequestBudget::for_cap(), "The sample", [&] { return state->session->load_series(); });
    if (state->aborted) return;
    if (sample) {
      const double time = state->wall_clock();
      std::lock_guard lock(state->history->mutex);
      record_sample(state->history->history, time, *sample);
    }
    // A failed sample is dropped silently: the next good one is measured against the last
    // good one, so its rates span the gap.
    asio::post(state->strand, [state] { wait_for_tick(state); });
  });
}

}  // namespace

SamplerHandle& SamplerHandle::operator=(SamplerHandle&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SamplerHandle::abort() {
  SamplerState state = state_.lock();
  state_.reset();
  if (!state) return;
  state->aborted = true;
  asio::post(state->strand, [state] { state->timer.cancel(); });
}

SamplerHandle spawn_series_sampler(Runtime& runtime, std::shared_ptr<EngineSession> session,
                                   std::shared_ptr<SharedSeriesHistory> history,
                                   const SamplerOptions& options) {
  auto state = std::make_shared<SamplerHandle::State>(runtime, std::move(session),
                                                      std::move(history), options);
  SamplerHandle handle{std::weak_ptr<SamplerHandle::State>(state)};
  asio::post(state->strand, [state] {
    state->due = std::chrono::steady_clock::now();  // the first tick is due at once
    wait_for_tick(state);
  });
  return handle;
}

// ---- Tunnel context ---------------------------------------------------------------------

CoreError with_tunnel_context(CoreError error, const TunnelReport& report) {
  if (error.kind() != CoreError::Kind::Connection) return error;
  std::string text = error.text();
  std::string context = report.describe();
  if (context.empty()) return error;
  if (!text.empty()) {
    const char last = text.back();
    text += last == '.' || last == '!' || last == '?' ? " " : ". ";
  }
  return CoreError::connection(text + context);
}

namespace {

// A session reached through a tunnel: the engine's own failures name only the tunnel's local
// end, so each Connection failure gets the tunnel's account of the path appended.
class TunneledSession final : public EngineSession {
 public:
  TunneledSession(std::unique_ptr<EngineSession> inner, std::shared_ptr<const TunnelReport> report)
      : inner_(std::move(inner)), report_(std::move(report)) {}

  const ServerInfo& server() const override { return inner_->server(); }
  std::vector<ViewDescriptor> views() const override { return inner_->views(); }
  Result<json::Value> load_view(const std::string& view, const json::Value& params) override {
    return with_context(inner_->load_view(view, params));
  }
  Result<std::string> load_view_answer(const std::string& view,
                                       const json::Value& params) override {
    return with_context(inner_->load_view_answer(view, params));
  }
  Result<SeriesSample> load_series() override { return inner_->load_series(); }
  Result<json::Value> run_console(const std::string& input) override {
    return with_context(inner_->run_console(input));
  }
  Result<ConsoleAnswer> run_console_answer(const std::string& input) override {
    return with_context(inner_->run_console_answer(input));
  }
  Result<void> cancel_console() override { return with_context(inner_->cancel_console()); }
  void dropped() override { inner_->dropped(); }

 private:
  template <class T>
  Result<T> with_context(Result<T> result) const {
    if (result) return result;
    return fail(with_tunnel_context(std::move(result).error(), *report_));
  }

  const std::unique_ptr<EngineSession> inner_;
  const std::shared_ptr<const TunnelReport> report_;
};

}  // namespace

// ---- Registry ---------------------------------------------------------------------------

// One open session. Dropping it aborts the sampler, then releases the session, the
// history and the sampler handle, and finally stops the tunnel (members are destroyed in
// reverse order of declaration).
struct SessionRegistry::Entry {
  ~Entry() {
    sampler.abort();
    if (session) session->dropped();
  }

  std::optional<SessionTunnel> tunnel;
  SamplerHandle sampler;
  std::shared_ptr<SharedSeriesHistory> history;
  std::shared_ptr<EngineSession> session;
  bool read_only = false;  // what connect reported when it opened the session
};

SessionRegistry::SessionRegistry(Runtime& runtime, SamplerOptions sampler)
    : runtime_(runtime), sampler_options_(std::move(sampler)) {}

SessionRegistry::~SessionRegistry() = default;

void SessionRegistry::register_connector(std::shared_ptr<EngineConnector> connector) {
  const EngineKind kind = connector->kind();
  std::shared_ptr<EngineConnector> replaced;
  std::lock_guard lock(setup_mutex_);
  replaced = std::exchange(connectors_[kind], std::move(connector));
}

void SessionRegistry::set_tunnel_opener(std::shared_ptr<TunnelOpener> opener) {
  std::lock_guard lock(setup_mutex_);
  opener_ = std::move(opener);
}

Result<std::shared_ptr<EngineConnector>> SessionRegistry::connector_for(EngineKind kind) const {
  std::lock_guard lock(setup_mutex_);
  auto it = connectors_.find(kind);
  if (it == connectors_.end()) {
    return fail(CoreError::unsupported_engine(std::string(engine_kind_display(kind))));
  }
  return it->second;
}

Result<OpenedSession> SessionRegistry::open_session(const ConnectionConfig& config,
                                                    std::optional<std::string> password,
                                                    std::optional<std::string> ssh_secret) const {
  std::shared_ptr<EngineConnector> connector = TAVOLK_TRY(connector_for(config.engine));

  std::optional<SessionTunnel> tunnel;
  if (config.ssh) {
    std::shared_ptr<TunnelOpener> opener;
    {
      std::lock_guard lock(setup_mutex_);
      opener = opener_;
    }
    if (!opener) return fail(CoreError::connection(std::string(kNoTunnelsMessage)));
    TunnelOpener::Opened opened =
        TAVOLK_TRY(opener->open(*config.ssh, std::move(ssh_secret), config.host, config.port));
    tunnel = SessionTunnel{opened.address, std::move(opened.handle)};
  }

  std::optional<TunnelAddress> address;
  if (tunnel) address = tunnel->address;
  Result<std::unique_ptr<EngineSession>> session = [&]() -> Result<std::unique_ptr<EngineSession>> {
    try {
      return connector->connect(config, std::move(password), address);
    } catch (const BudgetExceeded& refused) {
      // Caught here, so that the tunnel still stops before the failure is answered.
      RequestBudget::Soft soft;
      return fail(detail::over_budget_error(kConnectProbeSubject, refused));
    }
  }();
  std::shared_ptr<const TunnelReport> report =
      tunnel && tunnel->handle ? tunnel->handle->report() : nullptr;
  if (!session) {
    tunnel.reset();  // the tunnel stops before the engine's error is answered
    if (report) return fail(with_tunnel_context(std::move(session).error(), *report));
    return fail(std::move(session).error());
  }
  if (report) *session = std::make_unique<TunneledSession>(std::move(*session), std::move(report));
  return OpenedSession{std::move(*session), std::move(tunnel)};
}

Result<SessionInfo> SessionRegistry::connect(const ConnectionConfig& config,
                                             std::optional<std::string> password,
                                             std::optional<std::string> ssh_secret) {
  std::uint64_t changes_seen = 0;
  {
    std::unique_lock lock(sessions_mutex_);
    auto open = sessions_.find(config.id);
    if (open != sessions_.end()) {
      const Entry& entry = *open->second;
      return SessionInfo{config.id, entry.session->server(), entry.session->views(),
                         entry.read_only};
    }
    Opening& opening = openings_[config.id];
    ++opening.connects;
    changes_seen = opening.changes;
  }
  // Whatever way this connect ends, it stops counting as opening; the id's entry goes with
  // the last such connect, so the map holds only ids being opened right now.
  auto finish_opening = [&]() {
    auto it = openings_.find(config.id);
    if (--it->second.connects == 0) openings_.erase(it);
  };

  // An exception on the way (an answer past the request's budget) ends the opening too.
  struct Unwinding {
    SessionRegistry& registry;
    decltype(finish_opening)& finish;
    bool armed = true;
    ~Unwinding() {
      if (!armed) return;
      std::unique_lock lock(registry.sessions_mutex_);
      finish();
    }
  } unwinding{*this, finish_opening};

  Result<OpenedSession> opened = open_session(config, std::move(password), std::move(ssh_secret));
  if (!opened) return fail(std::move(opened).error());

  auto entry = std::make_unique<Entry>();
  entry->tunnel = std::move(opened->tunnel);
  entry->session = std::shared_ptr<EngineSession>(std::move(opened->session));
  entry->read_only = session_read_only(config.engine, config.read_only);
  SessionInfo info{config.id, entry->session->server(), entry->session->views(), entry->read_only};
  entry->history = std::make_shared<SharedSeriesHistory>(kSeriesLimit);
  entry->sampler = spawn_series_sampler(runtime_, entry->session, entry->history, sampler_options_);

  std::unique_ptr<Entry> stale;
  {
    std::unique_lock lock(sessions_mutex_);
    const bool changed = openings_.find(config.id)->second.changes != changes_seen;
    unwinding.armed = false;
    finish_opening();
    if (!changed) {
      // A concurrent connect of the same id that finished first is replaced; its entry is
      // dropped before the lock is released.
      std::unique_ptr<Entry> replaced = std::exchange(sessions_[config.id], std::move(entry));
      replaced.reset();
    } else {
      stale = std::move(entry);
    }
  }
  if (stale) return fail(CoreError::connection(std::string(kConnectionChangedMessage)));
  return info;
}

Result<std::shared_ptr<EngineSession>> SessionRegistry::session_for(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(CoreError::not_connected(id));
  return it->second->session;
}

Result<Series> SessionRegistry::load_series(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(CoreError::not_connected(id));
  SharedSeriesHistory& history = *it->second->history;
  std::lock_guard history_lock(history.mutex);
  return series_snapshot(history.history);
}

void SessionRegistry::remove_session(const std::string& id, SessionRemoval why) {
  std::unique_lock lock(sessions_mutex_);
  if (why == SessionRemoval::ConfigurationChanged) {
    // Only a connect still opening can keep a session of the old configuration; with none,
    // there is nothing to note.
    if (auto opening = openings_.find(id); opening != openings_.end()) ++opening->second.changes;
  }
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  std::unique_ptr<Entry> removed = std::move(it->second);
  sessions_.erase(it);
  removed.reset();  // dropped while the write lock is held, as a replacement is
}

bool SessionRegistry::is_open(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.contains(id);
}

std::size_t SessionRegistry::ids_opening() const {
  std::shared_lock lock(sessions_mutex_);
  return openings_.size();
}

}  // namespace tavolk
