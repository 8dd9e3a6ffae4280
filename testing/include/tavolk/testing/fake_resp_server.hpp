// A scripted server that speaks RESP on 127.0.0.1: it reads commands (arrays of bulk
// strings, as every client sends them) and answers each with the bytes a script returns, so
// tests can send what a plain Redis 7.0 never does: Valkey and Dragonfly INFO, the Redis 6
// command table, RESP3 frames, errors nested deep inside replies, search indexes and vector
// sets. It records every command it received, per connection.
//
// Thread safety: all operations may be called from any thread at once. The script runs on
// the connection's own thread, one command at a time per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::testing {

// Encoders of reply frames, for scripts.
namespace resp {
std::string simple(const std::string& text);                // +text
std::string error(const std::string& text);                 // -text
std::string integer(std::int64_t value);                    // :n
std::string bulk(const std::string& bytes);                 // $n bytes
std::string null_bulk();                                    // $-1
std::string array(const std::vector<std::string>& frames);  // *n frames
std::string map(const std::vector<std::string>& frames);    // %n (frames hold keys and values)
std::string set(const std::vector<std::string>& frames);    // ~n
std::string push(const std::vector<std::string>& frames);   // >n
std::string texts(const std::vector<std::string>& texts);   // an array of bulk strings
}  // namespace resp

class FakeRespServer {
 public:
  // The script gets the command (its arguments as bytes) and the connection's number (0 for
  // the first accepted) and returns the reply bytes; nothing means "close the connection".
  using Script = std::function<std::optional<std::string>(const std::vector<std::string>& command,
                                                          int connection)>;

  explicit FakeRespServer(Script script);
  ~FakeRespServer();
  FakeRespServer(const FakeRespServer&) = delete;
  FakeRespServer& operator=(const FakeRespServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Every command received so far, in arrival order, with its connection number.
  std::vector<std::pair<int, std::vector<std::string>>> commands() const;
  // The commands whose first argument is `name` (exact), in arrival order.
  std::vector<std::vector<std::string>> commands_named(const std::string& name) const;
  int connections() const { return listener_.connections(); }
  // Connections whose client closed them (or that the script closed).
  int ended() const { return ended_.load(); }

 private:
  void serve(int fd, int number);

  Script script_;
  std::atomic<int> ended_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::vector<std::string>>> commands_;
  // Last, so that its connections end before the rest goes.
  LoopbackListener listener_;
};

}  // namespace tavolk::testing
