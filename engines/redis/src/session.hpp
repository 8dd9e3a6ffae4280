// The Redis session record: what connect found and opened, read by the views, the sampler
// and the console.
//
// Thread safety: the fields set at connect never change. The console slot is used only by
// the holder of the console turn; the verdict cache and the drop state have their own
// short locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client.hpp"
#include "tavolk/core/engine.hpp"
#include "tavolk/redis/redis.hpp"

namespace tavolk::redis {

// Safe Mode verdicts by (command, subcommand): no text means allowed. A verdict describes one
// server as it runs (restarted, it may run other commands under the same names), so the
// verdicts go with the server's run_id: every Safe Mode run reads it before it uses one, and
// one that differs, or none read, forgets them all. A socket tells nothing here: a proxy
// that reconnects to its backend keeps ours open over a restart. The console also clears the
// verdicts whenever it opens its connection. Bounded in bytes:
// past the limit the oldest verdicts are forgotten and asked again when needed, so a session
// that checks many distinct or long names cannot grow it without end. Each name is held once:
// a refusal that quotes it keeps only where the name goes.
class VerdictCache {
 public:
  static constexpr std::size_t kMaxBytes = 1 << 20;
  // What an entry costs besides its texts: the map node, the order slot, the allocations.
  static constexpr std::size_t kEntryCost = 192;
  using Key = std::pair<std::string, std::string>;

  std::optional<std::optional<std::string>> find(const Key& key) const;
  // An entry larger than the whole limit is not kept.
  void store(const Key& key, std::optional<std::string> verdict);
  void clear();
  // Keeps the verdicts when `run_id` is the server's they were asked of; otherwise (another
  // server, or none known) forgets them and takes `run_id` for those stored from now on.
  // Answers whether they were kept.
  bool keep_for(const std::optional<std::string>& run_id);
  std::size_t size() const;
  // Texts and per-entry costs held, never above kMaxBytes.
  std::size_t bytes() const;

 private:
  struct Verdict {
    bool allowed = true;
    std::string text;                         // the refusal without the name
    std::size_t name_at = std::string::npos;  // where the name goes back in
    std::size_t bytes = 0;
  };
  using Map = std::map<Key, Verdict>;

  mutable std::mutex mutex_;
  Map verdicts_;
  std::deque<Map::iterator> order_;  // insertion order, oldest first
  std::size_t bytes_ = 0;
  std::optional<std::string> run_id_;  // the server the verdicts describe
};

// A first-come-first-served turn: holders are served in the order they asked.
class TurnLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

struct RedisSessionState {
  ServerInfo server_info;
  RespSettings client;
  std::shared_ptr<RespConnection> connection;
  std::int64_t database = 0;
  TurnLock console_turn;
  std::shared_ptr<RespConnection> console_connection;  // only under console_turn
  // Set once when the registry drops the session; `console_live` is the console
  // connection as a drop closes it. Both under `drop_mutex`, held only briefly.
  std::mutex drop_mutex;
  bool dropped = false;
  std::weak_ptr<RespConnection> console_live;
  VerdictCache verdict_cache;
  bool read_only = false;
  bool search_module = false;
  bool vector_sets = false;
  RedisOptions options;
};

// The registry dropped the session: closes its connections, so that a view or console run
// still going fails at its next request and nothing more is sent. Does not block.
void redis_session_dropped(RedisSessionState& session);

}  // namespace tavolk::redis
