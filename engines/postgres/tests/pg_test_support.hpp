// What the engine's tests share: the test server's address and roles from the environment
// that `scripts/services start` writes, configurations for them, and a libpq connection of
// the test's own to watch the server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tavolk/core/connection.hpp"
#include "tavolk/postgres/postgres.hpp"
#include "tavolk/testing/environment.hpp"
#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::postgres::testing {

using ::tavolk::testing::env_or_empty;

// The test server, or nothing when the services were not started.
struct PgServer {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t nossl_port = 0;
  std::string socket_dir;
  std::string stats_database;
  std::string plain_database;
  std::string ca_file;

  static std::optional<PgServer> from_environment() {
    // Read once: the connector clears PG* variables, but these are TAVOLK_* ones.
    if (env_or_empty("TAVOLK_PG_PORT").empty() || env_or_empty("TAVOLK_TEST_CA").empty())
      return std::nullopt;
    PgServer server;
    server.host = env_or_empty("TAVOLK_PG_HOST");
    server.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_PG_PORT")));
    server.nossl_port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_PG_NOSSL_PORT")));
    server.socket_dir = env_or_empty("TAVOLK_PG_SOCKET_DIR");
    server.stats_database = env_or_empty("TAVOLK_PG_STATS_DATABASE");
    server.plain_database = env_or_empty("TAVOLK_PG_PLAIN_DATABASE");
    server.ca_file = env_or_empty("TAVOLK_TEST_CA");
    return server;
  }

  // ROLE as in TAVOLK_PG_<ROLE>_USER: ADMIN, MONITOR, PLAIN, TRUST, CLEARTEXT, MD5, ...
  static std::string user(const std::string& role) {
    return env_or_empty(("TAVOLK_PG_" + role + "_USER").c_str());
  }
  static std::string password(const std::string& role) {
    return env_or_empty(("TAVOLK_PG_" + role + "_PASSWORD").c_str());
  }

  ConnectionConfig config(const std::string& role, TlsMode tls,
                          std::optional<std::string> database = std::nullopt) const {
    ConnectionConfig config;
    config.id = "00000000-0000-4000-8000-000000000001";
    config.name = "test";
    config.engine = EngineKind::Postgres;
    config.host = host;
    config.port = port;
    config.username = user(role);
    config.database = database ? database : std::optional<std::string>(plain_database);
    config.tls = tls;
    return config;
  }

  PostgresConnector connector() const { return PostgresConnector(TrustStore{ca_file}); }
};

#define TAVOLK_REQUIRE_PG_SERVER(var)                                                 \
  auto var##_found = ::tavolk::postgres::testing::PgServer::from_environment();       \
  if (!var##_found) GTEST_SKIP() << "TAVOLK_PG_* not set: no PostgreSQL test server"; \
  const ::tavolk::postgres::testing::PgServer& var = *var##_found

// The test's own admin connection over the Unix socket, to watch and steer the server.
class Observer {
 public:
  explicit Observer(const PgServer& server, const std::string& database = "postgres") {
    std::string port = std::to_string(server.port);
    std::string user = PgServer::user("ADMIN");
    std::string password = PgServer::password("ADMIN");
    const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {server.socket_dir.c_str(), port.c_str(),     user.c_str(),
                            password.c_str(),          database.c_str(), nullptr};
    conn_.reset(PQconnectdbParams(keywords, values, 0));
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
  }
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }

  // The first value of the first row, "" when there is none; "ERROR" on failure.
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    std::string out;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) out = "ERROR";
    PQclear(result);
    return out;
  }

  // Polls until `sql` answers "t", for at most 20 seconds.
  bool wait_for(const std::string& sql) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (value(sql) == "t") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

// A plain-TCP way in to the server that passes everything on but drops cancel requests, as
// a server or a tunnel that loses them would (closing the cancel's connection, or, with
// hold_cancels, keeping it open until the sender gives up); while stalled it passes nothing
// either way, as a server that stopped answering; while holding replies it passes what the
// client sends but nothing of the server's, as a path that loses the answers.
class CancelDroppingProxy {
 public:
  explicit CancelDroppingProxy(std::uint16_t server_port)
      : listener_([this, server_port](int fd, int) { serve(fd, server_port); }) {}
  std::uint16_t port() const { return listener_.port(); }
  int dropped() const { return dropped_.load(); }
  // Connections taken, cancel requests included.
  int connections() const { return listener_.connections(); }
  void stall(bool stalled) { stalled_ = stalled; }
  void hold_replies(bool held) { replies_held_ = held; }
  void hold_cancels(bool held) { cancels_held_ = held; }

 private:
  static bool read_exactly(int fd, unsigned char* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      ssize_t n = ::recv(fd, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int client, std::uint16_t server_port) {
    unsigned char head[8];
    if (!read_exactly(client, head, sizeof head)) return;
    std::uint32_t code = 0;
    std::memcpy(&code, head + 4, sizeof code);
    if (ntohl(code) == 80877102) {  // CancelRequest: its key is read and nothing passed on
      unsigned char key[8];
      (void)read_exactly(client, key, sizeof key);
      ++dropped_;
      if (cancels_held_) {
        // Until the sender closes its end (or the proxy goes).
        while (!listener_.stopping() && ::recv(client, key, sizeof key, 0) > 0) {
        }
      }
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(server, head, sizeof head, MSG_NOSIGNAL) != sizeof head) {
      ::close(server);
      return;
    }
    char buffer[65536];
    while (!listener_.stopping()) {
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // While replies are held the server's end is not watched, nor read.
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(ends, replies_held_ ? 1 : 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0 || (i == 1 && replies_held_)) continue;
        ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        open =
            n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(server);
  }

  std::atomic<int> dropped_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> replies_held_{false};
  std::atomic<bool> cancels_held_{false};
  ::tavolk::testing::LoopbackListener listener_;  // last: its threads end before the members go
};

}  // namespace tavolk::postgres::testing
