// What the view tests share: result rows made in memory (captured rows as fixtures for the
// row readers), test databases of their own, libpq backends the tests steer into real
// situations (locks held, waits, idle transactions), and a lock that keeps the tests which
// change server-wide state (blocked sessions, lock waits) from running at the same time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client.hpp"
#include "pg_test_support.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres::testing {

// Type oids of the fixture columns.
inline constexpr Oid kBool = 16;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kOid = 26;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kInt2Array = 1005;
inline constexpr Oid kInt4Array = 1007;
inline constexpr Oid kTextArray = 1009;

using Cell = std::optional<std::string>;

// A result as libpq would hand it over: the columns' types and the rows in text form.
inline Rows fixture_rows(const std::vector<Oid>& types,
                         const std::vector<std::vector<Cell>>& rows) {
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
  std::vector<PGresAttDesc> attributes(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    attributes[i] = PGresAttDesc{};
    attributes[i].name = names[i].data();
    attributes[i].typid = types[i];
    attributes[i].typlen = -1;
    attributes[i].atttypmod = -1;
  }
  PQsetResultAttrs(result, static_cast<int>(types.size()), attributes.data());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Cell& cell = rows[r][c];
      PQsetvalue(result, static_cast<int>(r), static_cast<int>(c),
                 cell ? const_cast<char*>(cell->c_str()) : nullptr,
                 cell ? static_cast<int>(cell->size()) : -1);
    }
  return Rows(PgResultPtr(result));
}

// Serialises the tests that create server-wide situations (blocked sessions, lock waits) or
// read them, across the test processes ctest runs at once, with a file lock beside the
// services. A polling lock in the server would itself show up in its views.
class ServerStateLock {
 public:
  explicit ServerStateLock(const PgServer& server) {
    std::string dir = env_or_empty("TAVOLK_TEST_SERVICES_DIR");
    if (dir.empty()) dir = "/tmp";
    std::string path = dir + "/tavolk-postgres-" + std::to_string(server.port) + "-state.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServerStateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerStateLock(const ServerStateLock&) = delete;
  ServerStateLock& operator=(const ServerStateLock&) = delete;

 private:
  int fd_ = -1;
};

// A server object of the test's own ("DATABASE", "ROLE"): one of its name left behind is
// dropped first, and it is dropped at the end.
class TestObject {
 public:
  TestObject(const PgServer& server, const std::string& kind, std::string name,
             const std::string& create_options = "", const std::string& drop_options = "")
      : server_(server),
        name_(std::move(name)),
        drop_("DROP " + kind + " IF EXISTS " + name_ + drop_options) {
    Observer admin(server);
    admin.value(drop_);
    created_ = admin.value("CREATE " + kind + " " + name_ + create_options) == "";
  }
  ~TestObject() {
    Observer admin(server_);
    admin.value(drop_);
  }
  TestObject(const TestObject&) = delete;
  TestObject& operator=(const TestObject&) = delete;
  bool ok() const { return created_; }
  const std::string& name() const { return name_; }

 private:
  const PgServer& server_;
  std::string name_;
  std::string drop_;
  bool created_ = false;
};

// A database of the test's own, dropped (with its connections) at the end.
class TestDatabase : public TestObject {
 public:
  TestDatabase(const PgServer& server, const std::string& tag)
      : TestObject(server, "DATABASE", "tavolk_" + tag + "_" + std::to_string(::getpid()), "",
                   " WITH (FORCE)") {}
};

// One libpq connection of the test, as the admin over the socket unless told otherwise.
class Backend {
 public:
  Backend(const PgServer& server, const std::string& database,
          const std::string& application = "tavolk-test", const std::string& role = "ADMIN") {
    std::string port = std::to_string(server.port);
    std::string user = PgServer::user(role);
    std::string password = PgServer::password(role);
    const char* keywords[] = {"host", "port", "user", "password", "dbname", "application_name",
                              nullptr};
    const char* values[] = {
        server.socket_dir.c_str(), port.c_str(),        user.c_str(), password.c_str(),
        database.c_str(),          application.c_str(), nullptr};
    conn_.reset(PQconnectdbParams(keywords, values, 0));
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
  }
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  int pid() const { return PQbackendPID(conn_.get()); }

  // Runs `sql` and answers the first value, "" without rows, "ERROR: message" on failure.
  std::string exec(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    std::string out;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      out = std::string("ERROR: ") + PQresultErrorMessage(result);
    PQclear(result);
    return out;
  }
  // Sends `sql` without waiting for it (a statement that will wait on a lock).
  bool send(const std::string& sql) { return PQsendQuery(conn_.get(), sql.c_str()) == 1; }
  // Reads what an earlier send produced; "ERROR: ..." for a failure.
  std::string finish() {
    std::string out;
    while (PGresult* result = PQgetResult(conn_.get())) {
      if (PQresultStatus(result) == PGRES_FATAL_ERROR)
        out = std::string("ERROR: ") + PQresultErrorMessage(result);
      PQclear(result);
    }
    return out;
  }

 private:
  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

// Field helpers for reading reports.
inline const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null;
}

inline std::string text_of(const json::Value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

inline std::int64_t int_of(const json::Value& value) {
  if (!value.is_number()) return -1;
  const json::Number& n = value.as_number();
  if (n.kind() == json::Number::Kind::Unsigned) return static_cast<std::int64_t>(n.as_unsigned());
  if (n.kind() == json::Number::Kind::Signed) return n.as_signed();
  return static_cast<std::int64_t>(n.as_double());
}

// The rule ids of a findings array, in order.
inline std::vector<std::string> rules_of(const json::Value& insights) {
  std::vector<std::string> rules;
  if (!insights.is_array()) return rules;
  for (const auto& insight : insights.as_array()) rules.push_back(text_of(at(insight, "rule")));
  return rules;
}

// The finding of that rule, or null.
inline const json::Value& finding(const json::Value& insights, std::string_view rule) {
  static const json::Value null;
  if (!insights.is_array()) return null;
  for (const auto& insight : insights.as_array())
    if (text_of(at(insight, "rule")) == rule) return insight;
  return null;
}

// The evidence of a finding as (label, value) pairs.
inline std::vector<std::pair<std::string, std::string>> evidence_of(const json::Value& insight) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value& evidence = at(insight, "evidence");
  if (!evidence.is_array()) return out;
  for (const auto& pair : evidence.as_array())
    out.emplace_back(text_of(pair.as_array()[0]), text_of(pair.as_array()[1]));
  return out;
}

}  // namespace tavolk::postgres::testing
