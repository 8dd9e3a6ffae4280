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

// Safe Mode verdicts by (command, subcommand): no text means allowed. Bounded: past the
// limit the oldest verdict is forgotten and asked again when needed, so a session that
// checks many distinct arguments cannot grow it without end.
class VerdictCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  using Key = std::pair<std::string, std::string>;

  std::optional<std::optional<std::string>> find(const Key& key) const;
  void store(const Key& key, std::optional<std::string> verdict);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::optional<std::string>> verdicts_;
  std::deque<Key> order_;  // insertion order, oldest first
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
