// What the engine's server tests share: the test servers' addresses and accounts from the
// environment that `scripts/services start` writes, configurations for them, and a plain
// blocking libmariadb connection of the test's own to seed data and steer the server.
//
// A test that needs the server fails when the services were started (scripts/test) but the
// MariaDB variables are missing, and is skipped when no services were started at all.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/mysql/mysql.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk::mysql::testing {

using ::tavolk::testing::env_or_empty;

struct MariadbServer {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t nossl_port = 0;
  std::string database;
  std::string ca_file;

  static std::optional<MariadbServer> from_environment() {
    if (env_or_empty("TAVOLK_MARIADB_PORT").empty() || env_or_empty("TAVOLK_TEST_CA").empty())
      return std::nullopt;
    MariadbServer server;
    server.host = env_or_empty("TAVOLK_MARIADB_HOST");
    server.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_MARIADB_PORT")));
    std::string nossl = env_or_empty("TAVOLK_MARIADB_NOSSL_PORT");
    server.nossl_port = nossl.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(nossl));
    server.database = env_or_empty("TAVOLK_MARIADB_DATABASE");
    server.ca_file = env_or_empty("TAVOLK_TEST_CA");
    return server;
  }

  // ROLE as in TAVOLK_MARIADB_<ROLE>_USER: ADMIN, MONITOR, NOPROCESS, PLAIN, SSL_ONLY, and
  // NOSSL_PLAIN on the second server.
  static std::string user(const std::string& role) {
    return env_or_empty(("TAVOLK_MARIADB_" + role + "_USER").c_str());
  }
  static std::string password(const std::string& role) {
    return env_or_empty(("TAVOLK_MARIADB_" + role + "_PASSWORD").c_str());
  }

  ConnectionConfig config(const std::string& role, TlsMode tls = TlsMode::Disable,
                          std::optional<std::string> db = std::nullopt) const {
    ConnectionConfig config;
    config.id = "00000000-0000-4000-8000-000000000002";
    config.name = "test";
    config.engine = EngineKind::Mysql;
    config.host = host;
    config.port = port;
    config.username = user(role);
    config.database = db ? db : std::optional<std::string>(database);
    config.tls = tls;
    return config;
  }

  MysqlConnector connector(MysqlLimits limits = {}) const {
    return MysqlConnector(TrustStore{ca_file}, limits);
  }
};

#define TAVOLK_REQUIRE_MARIADB(var)                                                       \
  auto var##_found = ::tavolk::mysql::testing::MariadbServer::from_environment();         \
  if (!var##_found) {                                                                     \
    if (!::tavolk::mysql::testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())      \
      FAIL() << "TAVOLK_MARIADB_* not set although the test services run";                \
    GTEST_SKIP() << "TAVOLK_MARIADB_* not set: start scripts/services start DIR mariadb"; \
  }                                                                                       \
  const ::tavolk::mysql::testing::MariadbServer& var = *var##_found

// The test's own admin connection over the Unix socket (the main server's unless another is
// named), or an account's connection over TCP: blocking, plain libmariadb.
class Admin {
 public:
  explicit Admin(const std::string& database = "",
                 std::string socket = env_or_empty("TAVOLK_MARIADB_SOCKET")) {
    mysql_ = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    std::string user = MariadbServer::user("ADMIN");
    std::string password = MariadbServer::password("ADMIN");
    ok_ = mysql_real_connect(mysql_, "localhost", user.c_str(), password.c_str(),
                             database.empty() ? nullptr : database.c_str(), 0, socket.c_str(),
                             CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  // As `role` over TCP to `port`, asking for utf8mb4 the way any client does.
  Admin(const std::string& host, std::uint16_t port, const std::string& role,
        const std::string& database) {
    mysql_ = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    std::string user = MariadbServer::user(role);
    std::string password = MariadbServer::password(role);
    ok_ = mysql_real_connect(mysql_, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                             port, nullptr, CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~Admin() { mysql_close(mysql_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool ok() const { return ok_; }
  std::string error() const { return mysql_error(mysql_); }
  std::uint32_t thread_id() const { return static_cast<std::uint32_t>(mysql_thread_id(mysql_)); }

  // Runs the text (several statements allowed), reads every result; false on an error.
  bool run(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return false;
    do {
      MYSQL_RES* result = mysql_store_result(mysql_);
      if (result != nullptr)
        mysql_free_result(result);
      else if (mysql_field_count(mysql_) != 0)
        return false;
    } while (mysql_next_result(mysql_) == 0);
    return mysql_errno(mysql_) == 0;
  }
  // Sends the text without reading its answer (a statement that will block).
  bool send(const std::string& sql) {
    return mysql_send_query(mysql_, sql.data(), sql.size()) == 0;
  }
  bool finish() { return mysql_read_query_result(mysql_) == 0; }

  // The first value of every row; nullopt on failure.
  std::optional<std::vector<std::string>> column(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return std::nullopt;
    MYSQL_RES* result = mysql_store_result(mysql_);
    if (result == nullptr) return std::nullopt;
    std::vector<std::string> values;
    while (MYSQL_ROW row = mysql_fetch_row(result)) values.emplace_back(row[0] ? row[0] : "");
    mysql_free_result(result);
    return values;
  }

  // The first value of the first row, "" when none, "ERROR" on failure.
  std::string value(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return "ERROR";
    MYSQL_RES* result = mysql_store_result(mysql_);
    std::string out;
    if (result != nullptr) {
      MYSQL_ROW row = mysql_fetch_row(result);
      if (row != nullptr && row[0] != nullptr) out = row[0];
      mysql_free_result(result);
    }
    return out;
  }

 private:
  MYSQL* mysql_ = nullptr;
  bool ok_ = false;
};

// Tests that create or read server-wide state (lock waits, the overview's counters, global
// variables, init_connect) hold this file lock, so ctest can run them beside everything else.
class ServerStateLock {
 public:
  ServerStateLock() {
    std::string dir = env_or_empty("TAVOLK_TEST_SERVICES_DIR");
    std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/mysql-server-state.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServerStateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace tavolk::mysql::testing
