/*
 * Connects to a Redis server, detects what it offers and serves its views, metrics and console
 * through one session object. A connector turns the configuration into client settings, opens the
 * connection, probes the server and moves the resulting state into the session, whose methods
 * mostly forward that state to free functions. Views come as a JSON value or as text, and each
 * loader converts from the other form where a view is produced in just one. Also here are a
 * size-bounded cache of verdicts, a lock that serves waiters in arrival order, and the closing of
 * a dropped session's connections.
 */
#include "tavolk/redis/redis.hpp"

#include "console.hpp"
#include "info.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {

// The two optionals carry three answers: an empty outer one means the key is not cached, an empty
// inner one means allowed, and a string is the refusal text. The text is rebuilt by putting
// key.first back where store cut it out.
std::optional<std::optional<std::string>> VerdictCache::find(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto found = verdicts_.find(key);
  if (found == verdicts_.end()) return std::nullopt;
  const Verdict& verdict = found->second;
  if (verdict.allowed) return std::optional<std::string>();
  std::string text = verdict.text;
  if (verdict.name_at != std::string::npos) text.insert(verdict.name_at, key.first);
  return std::optional<std::string>(std::move(text));
}

// Keeps one verdict per key, where no text means allowed. The cost is worked out before the lock
// is taken, and it covers both key parts, the shortened text and a fixed cost per entry.
void VerdictCache::store(const Key& key, std::optional<std::string> text) {
  Verdict verdict;
  if (text) {
    verdict.allowed = false;
    // Only the first occurrence is cut out. With key.first "ab" and the text "no ab here", name_at
    // is 3 and "no  here" is kept; find inserts "ab" at 3 again. An empty or absent name gives
    // npos, and the text stays whole.
    verdict.name_at = key.first.empty() ? std::string::npos : text->find(key.first);
    if (verdict.name_at != std::string::npos) text->erase(verdict.name_at, key.first.size());
    verdict.text = std::move(*text);
    verdict.text.shrink_to_fit();
  }
  verdict.bytes = key.first.size() + key.second.size() + verdict.text.size() + kEntryCost;
  std::lock_guard lock(mutex_);
  auto found = verdicts_.find(key);
  // A replaced entry leaves order_ before verdicts_, because order_ holds iterators into the map
  // and erasing the map entry first would leave a dangling one to compare.
  if (found != verdicts_.end()) {
    bytes_ -= found->second.bytes;
    std::erase(order_, found);
    verdicts_.erase(found);
  }
  // Checked after the old entry is gone, so a verdict too big to keep turns the key into a miss
  // instead of leaving an outdated answer.
  if (verdict.bytes > kMaxBytes) return;
  // Evicts in order of storing, oldest first; find does not refresh an entry's place.
  while (bytes_ + verdict.bytes > kMaxBytes && !order_.empty()) {
    bytes_ -= order_.front()->second.bytes;
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
  bytes_ += verdict.bytes;
  order_.push_back(verdicts_.emplace(key, std::move(verdict)).first);
}

void VerdictCache::clear() {
  // Passing no run id always empties the cache and forgets the id, so the next keep_for returns
  // false whatever it is given.
  keep_for(std::nullopt);
}

// Ties the cached verdicts to one run id. Returns true if they were kept, false if they were
// dropped and the new id recorded. Two absent ids do not count as a match.
bool VerdictCache::keep_for(const std::optional<std::string>& run_id) {
  std::lock_guard lock(mutex_);
  if (run_id && run_id == run_id_) return true;
  order_.clear();
  verdicts_.clear();
  bytes_ = 0;
  run_id_ = run_id;
  return false;
}

std::size_t VerdictCache::size() const {
  std::lock_guard lock(mutex_);
  return verdicts_.size();
}

std::size_t VerdictCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Each caller draws a ticket under the mutex and waits for its number, so the lock is granted in
// order of arrival: ticket 7 passes once serving_ reaches 7.
void TurnLock::lock() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_++;
  changed_.wait(lock, [&] { return serving_ == ticket; });
}

void TurnLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // All waiters share one condition variable but wait for different tickets. Waking just one could
  // pick a thread whose turn it is not, and the next in line would sleep on.
  changed_.notify_all();
}

// Sets the flag and takes a shared pointer to the console connection under drop_mutex, then closes
// outside it. The shared pointer keeps the console connection alive until its close returns.
void redis_session_dropped(RedisSessionState& session) {
  std::shared_ptr<RespConnection> console;
  {
    std::lock_guard lock(session.drop_mutex);
    session.dropped = true;
    console = session.console_live.lock();
  }
  if (session.connection) session.connection->close();
  if (console) console->close();
}

namespace {

constexpr const char* kTlsThroughTunnel =
    "TLS through an SSH tunnel is not supported for Redis yet. Turn off TLS for this connection; "
    "the SSH tunnel already encrypts the traffic up to the SSH server.";

class RedisSession final : public EngineSession {
 public:
  explicit RedisSession(std::unique_ptr<RedisSessionState> state) : state_(std::move(state)) {}

  const ServerInfo& server() const override { return state_->server_info; }

  std::vector<ViewDescriptor> views() const override {
    std::vector<ViewDescriptor> list{
        view_descriptor("overview", "Overview"), view_descriptor("memory", "Memory"),
        view_descriptor("clients", "Clients"), view_descriptor("slowlog", "Slow log"),
        view_descriptor("keys", "Keys")};
    // The same condition guards "vectors" in redis_load_view, so the list and the loader must
    // change together.
    if (state_->search_module || state_->vector_sets)
      list.push_back(view_descriptor("vectors", "Vectors"));
    list.push_back(view_descriptor("console", "Console"));
    return list;
  }

  Result<json::Value> load_view(const std::string& view, const json::Value& params) override {
    return redis_load_view(*state_, view, params);
  }

  Result<std::string> load_view_answer(const std::string& view,
                                       const json::Value& params) override {
    return redis_load_view_answer(*state_, view, params);
  }

  Result<SeriesSample> load_series() override;

  Result<json::Value> run_console(const std::string& input) override {
    return redis_run_console(*state_, input);
  }

  Result<ConsoleAnswer> run_console_answer(const std::string& input) override {
    return redis_console_answer(*state_, input);
  }

  void dropped() override { redis_session_dropped(*state_); }

 private:
  std::unique_ptr<RedisSessionState> state_;
};

// Takes one sample from a single INFO reading. A field that yields no value is left out rather
// than reported as zero, while the key count is always present. Gauges are current levels;
// counters are the server's running totals.
Result<SeriesSample> RedisSession::load_series() {
  auto info = redis_info(*state_->connection);
  if (!info) return fail(std::move(info).error());
  SeriesSample sample;
  auto gauge_int = [&](const char* key, const char* field) {
    if (auto value = info_int(*info, field))
      sample.gauges.emplace_back(key, static_cast<double>(*value));
  };
  gauge_int("memory.used", "used_memory");
  gauge_int("memory.max", "maxmemory");
  gauge_int("memory.rss", "used_memory_rss");
  if (auto ratio = info_float(*info, "mem_fragmentation_ratio"))
    sample.gauges.emplace_back("memory.fragmentation", *ratio);
  gauge_int("clients.connected", "connected_clients");
  gauge_int("clients.blocked", "blocked_clients");
  std::int64_t keys = 0;
  // Sums the keys of all keyspace rows, so rows of 10 and 5 give 15; with no rows the sample is 0.
  for (const auto& row : info->keyspace) keys = saturating_add(keys, row.keys);
  sample.gauges.emplace_back("keys", static_cast<double>(keys));
  auto counter = [&](const char* key, const char* field) {
    if (auto value = info_int(*info, field))
      sample.counters.emplace_back(key, static_cast<double>(*value));
  };
  counter("commands", "total_commands_processed");
  counter("keyspace.hits", "keyspace_hits");
  counter("keyspace.misses", "keyspace_misses");
  counter("keys.evicted", "evicted_keys");
  counter("keys.expired", "expired_keys");
  counter("net.input_bytes", "total_net_input_bytes");
  counter("net.output_bytes", "total_net_output_bytes");
  counter("connections.received", "total_connections_received");
  return sample;
}

}  // namespace

namespace {

// The views that write their answers as they go, as text; none for the others.
std::optional<Result<std::string>> written_view(RedisSessionState& session, const std::string& view,
                                                const json::Value& params) {
  if (view == "memory") return redis_memory_answer(session, params);
  if (view == "clients") return redis_clients_answer(session);
  if (view == "keys") return redis_keys_answer(session, params);
  return std::nullopt;
}

}  // namespace

Result<json::Value> redis_load_view(RedisSessionState& session, const std::string& view,
                                    const json::Value& params) {
  if (view == "overview") return redis_overview(session);
  if (view == "slowlog") return redis_slowlog_view(session);
  // Without either capability this falls through to the unknown-view error at the end.
  if (view == "vectors" && (session.search_module || session.vector_sets)) {
    auto report = redis_vectors_view(session, true);
    if (!report) return fail(std::move(report).error());
    return vectors_to_value(*report);
  }
  // A failed view still fills the optional, so its own error is passed on instead of being
  // replaced by unknown_view.
  if (auto written = written_view(session, view, params)) return view_value_of(std::move(*written));
  return fail(CoreError::unknown_view(view));
}

Result<std::string> redis_load_view_answer(RedisSessionState& session, const std::string& view,
                                           const json::Value& params) {
  // Views that already produce text are returned as they are, which avoids parsing them into a
  // value and writing them out again.
  if (auto written = written_view(session, view, params)) return std::move(*written);
  return json::write(TAVOLK_TRY(redis_load_view(session, view, params)));
}

RedisConnector::RedisConnector(RedisOptions options) : options_(std::move(options)) {}

// Settings are checked before the connection is opened, so bad input fails without network
// traffic. A failure to open or to read INFO fails the whole call, while the capability probes
// after it only set flags.
Result<std::unique_ptr<EngineSession>> RedisConnector::connect(
    const ConnectionConfig& config, std::optional<std::string> password,
    std::optional<TunnelAddress> tunnel) {
  bool tls = config.tls == TlsMode::Require;
  if (tls && tunnel) return fail(CoreError::invalid_input(kTlsThroughTunnel));

  auto state = std::make_unique<RedisSessionState>();
  state->options = options_;
  RespSettings& settings = state->client;
  if (tunnel && !tls) {
    settings.host = tunnel->host;
    settings.port = tunnel->port;
  } else {
    settings.host = config.host;
    settings.port = config.port;
  }
  settings.tls = tls;
  settings.tls_server_name = config.host;
  settings.ca_file = options_.ca_file;

  if (config.database) {
    std::string_view text = trim_unicode_whitespace(*config.database);
    // A blank database keeps the state's default. " 3 " is trimmed and selects 3, while "x" is
    // refused; the range is not checked here.
    if (!text.empty()) {
      auto number = parse_int(text);
      if (!number)
        return fail(
            CoreError::invalid_input("database must be a number, got " + std::string(text)));
      state->database = *number;
    }
  }
  settings.database = state->database;
  if (config.username && !config.username->empty()) settings.username = *config.username;
  if (password && !password->empty()) settings.password = *password;

  auto opened = RespConnection::open(settings, {options_.connect_limit, options_.reply_limit});
  if (!opened) return fail(CoreError::connection(opened.error().text));
  state->connection = std::move(*opened);
  RespConnection& connection = *state->connection;

  (void)connection.command({"CLIENT", "SETNAME", "Tavolk"});
  auto info = redis_info(connection);
  if (!info) return fail(std::move(info).error());
  auto [flavor, version] = detect_flavor(*info);
  state->server_info = ServerInfo{EngineKind::Redis, flavor, version};
  // An error reply, as a server gives for a command it does not know, just leaves the flag false.
  state->search_module = connection.command({"FT._LIST"}).has_value();
  // COMMAND INFO answers with one entry per name asked, and null for a name the server does not
  // have. A non-null first entry therefore means VADD exists.
  if (auto vadd = connection.command({"COMMAND", "INFO", "VADD"})) {
    state->vector_sets =
        vadd->is_list() && !vadd->items.empty() && vadd->items[0].kind != RespValue::Kind::Null;
  }
  state->read_only = config.read_only;
  return std::unique_ptr<EngineSession>(std::make_unique<RedisSession>(std::move(state)));
}

}  // namespace tavolk::redis
