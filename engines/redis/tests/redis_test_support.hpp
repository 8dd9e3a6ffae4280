// What the engine's tests share: the test server from the environment that
// `scripts/services start` writes, a parser input from memory, and session state built
// around a connection of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "client.hpp"
#include "resp.hpp"
#include "session.hpp"
#include "tavolk/core/connection.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk::redis::testing {

using ::tavolk::testing::env_or_empty;

struct RedisServer {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  std::string password;  // the default user's
  std::string ca_file;
  std::string limited_password;
  std::uint16_t renamed_port = 0;  // the server that runs CONFIG under the name TIME

  static std::optional<RedisServer> from_environment() {
    if (env_or_empty("TAVOLK_REDIS_PORT").empty()) return std::nullopt;
    RedisServer server;
    server.host = env_or_empty("TAVOLK_REDIS_HOST");
    server.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_REDIS_PORT")));
    server.tls_port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_REDIS_TLS_PORT")));
    server.password = env_or_empty("TAVOLK_REDIS_PASSWORD");
    server.ca_file = env_or_empty("TAVOLK_TEST_CA");
    server.limited_password = env_or_empty("TAVOLK_REDIS_LIMITED_PASSWORD");
    if (const std::string renamed = env_or_empty("TAVOLK_REDIS_RENAMED_PORT"); !renamed.empty())
      server.renamed_port = static_cast<std::uint16_t>(std::stoi(renamed));
    return server;
  }

  ConnectionConfig config(std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> database = std::nullopt) const {
    ConnectionConfig config;
    config.id = "00000000-0000-4000-8000-000000000008";
    config.name = "redis test";
    config.engine = EngineKind::Redis;
    config.host = host;
    config.port = port;
    config.username = std::move(username);
    config.database = std::move(database);
    return config;
  }

  RespSettings settings(std::int64_t database = 0) const {
    RespSettings settings;
    settings.host = host;
    settings.port = port;
    settings.password = password;
    settings.database = database;
    return settings;
  }

  // A connection of the test's own as the default user, to seed and watch the server.
  std::shared_ptr<RespConnection> admin(std::int64_t database = 0) const {
    auto opened = RespConnection::open(settings(database), {});
    if (!opened) ADD_FAILURE() << "admin connection: " << opened.error().text;
    return opened ? *opened : nullptr;
  }
};

// Under scripts/test (TAVOLK_TEST_SERVICES_DIR set) a missing Redis fails the test; a
// developer's bare ctest run skips it.
#define TAVOLK_REQUIRE_REDIS(var)                                                    \
  auto var##_found = ::tavolk::redis::testing::RedisServer::from_environment();      \
  if (!var##_found) {                                                                \
    if (!::tavolk::redis::testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty()) \
      FAIL() << "TAVOLK_REDIS_* not set although the test services were started";    \
    GTEST_SKIP() << "TAVOLK_REDIS_* not set: no Redis test server";                  \
  }                                                                                  \
  const ::tavolk::redis::testing::RedisServer& var = *var##_found

// The bytes of memory the process holds now, after the heap's free pages went back to the
// system (as the host does after a large answer).
inline std::uint64_t resident_bytes() {
  give_back_free_heap();
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Parser input from memory, handed out in pieces of `step` bytes to exercise refills.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t step = 7)
      : bytes_(std::move(bytes)), step_(step) {}
  std::size_t read_some(char* data, std::size_t size) override {
    if (at_ == bytes_.size())
      throw TransportFailure{TransportFailure::Kind::Dropped, "end of input"};
    std::size_t take = std::min({size, step_, bytes_.size() - at_});
    std::memcpy(data, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }
  bool consumed() const { return at_ == bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// A session of the engine on a fake server's 127.0.0.1:port.
inline Result<std::unique_ptr<EngineSession>> connect_local(std::uint16_t port,
                                                            RedisOptions options = {}) {
  ConnectionConfig config;
  config.engine = EngineKind::Redis;
  config.host = "127.0.0.1";
  config.port = port;
  return RedisConnector(std::move(options)).connect(config, std::nullopt, std::nullopt);
}

// Session state on an open connection, with the flags a test sets.
inline std::unique_ptr<RedisSessionState> state_on(std::shared_ptr<RespConnection> connection,
                                                   std::int64_t database = 0) {
  auto state = std::make_unique<RedisSessionState>();
  state->connection = std::move(connection);
  state->database = database;
  state->server_info = ServerInfo{EngineKind::Redis, "Redis", "test"};
  return state;
}

}  // namespace tavolk::redis::testing
