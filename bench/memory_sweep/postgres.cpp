// The PostgreSQL engine's cases: the engine's fake server (its tests' fake_postgres.hpp)
// answering each statement the views, the sample and the console send at the views' read limit
// in one dense shape, each shape over TCP and over a Unix-domain socket; and the views and the
// console on the test server, over TCP and over its socket, in a database of the case's own
// where pg_stat_statements keeps long texts and whose functions make the console's dense
// answers.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "postgres/tests/fake_postgres.hpp"
#include "sweep.hpp"
#include "tavolk/postgres/postgres.hpp"
#include "tavolk/testing/environment.hpp"

namespace tavolk::bench::sweep {
namespace {

using ::tavolk::postgres::testing::FakePostgres;
using ::tavolk::postgres::testing::FakeShape;
using ::tavolk::postgres::testing::repeated_list;
using ::tavolk::testing::env_or_empty;

// What a view reads at most: its answer is charged to the request's budget (96 MiB) as it
// arrives, so that one of this size is about as large as a view takes in before it refuses.
constexpr std::size_t kReadLimit = 90u << 20;

std::vector<FakeShape> shapes() {
  FakeShape escapes{kEscapes, std::string(64 * 1024, '\x01')};
  // A name as long as a row could hold, in every row, and long column names.
  FakeShape long_names{kLongNames, "t" + std::string(64 * 1024, 'n')};
  long_names.column_name = std::string(64 * 1024, 'c');
  // PostgreSQL's arrays here are one-dimensional: as long as a cell takes.
  FakeShape deep{kDeep, "a"};
  deep.int_array = repeated_list("7", 1u << 20);
  deep.text_array = repeated_list("a", 1u << 20);
  deep.grow_text = false;
  FakeShape numbers{kKeptNumbers, "12345678901234567890"};
  numbers.int4 = "-2147483648";
  numbers.int8 = "-999999999999999999";
  numbers.float8 = "-1.2345678901234567e-300";
  numbers.grow_text = false;
  // The most rows, and so the most objects, per byte.
  FakeShape objects{kDenseObjects, ""};
  objects.int4 = "0";
  objects.int8 = "0";
  objects.float8 = "0";
  objects.boolean = "f";
  objects.int_array = "{}";
  objects.text_array = "{}";
  objects.grow_text = false;
  return {escapes, long_names, deep, numbers, objects};
}

// The engine's fake; where() names the way in the case uses as "HOST PORT", the host a folder
// for the socket.
class Fake final : public Server {
 public:
  Fake(FakeShape shape, bool over_socket)
      : fake_(std::move(shape), kReadLimit), over_socket_(over_socket) {}
  std::string where() const override {
    const std::string port = std::to_string(fake_.port());
    if (!over_socket_) return "127.0.0.1 " + port;
    return fake_.socket_folder().empty() ? "" : fake_.socket_folder() + " " + port;
  }

 private:
  FakePostgres fake_;
  bool over_socket_;
};

PGconn* admin_connection(const std::string& database) {
  const std::string port = env_or_empty("TAVOLK_PG_PORT");
  const std::string socket = env_or_empty("TAVOLK_PG_SOCKET_DIR");
  const std::string user = env_or_empty("TAVOLK_PG_ADMIN_USER");
  const std::string password = env_or_empty("TAVOLK_PG_ADMIN_PASSWORD");
  const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {socket.c_str(),   port.c_str(),     user.c_str(),
                          password.c_str(), database.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

void run(PGconn* conn, const std::string& sql) {
  PQclear(PQexec(conn, sql.c_str()));
}

// The test server, as scripts/services started it, with a database of the case's own in which
// three statements of 30 MiB are recorded by pg_stat_statements: the queries view reads them
// at its limit. where() is empty without the server's variables.
class TestServer final : public Server {
 public:
  explicit TestServer(bool over_socket)
      : over_socket_(over_socket), database_("tavolk_sweep_" + std::to_string(::getpid())) {
    if (env_or_empty("TAVOLK_PG_PORT").empty()) return;
    PGconn* admin = admin_connection("postgres");
    run(admin, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    run(admin, "CREATE DATABASE " + database_);
    PQfinish(admin);
    PGconn* conn = admin_connection(database_);
    run(conn, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    // Three statements (the extension keeps one text per statement shape) with long comments.
    const std::string columns[] = {"1", "1, 2", "1, 2, 3"};
    for (std::size_t i = 0; i < std::size(columns); ++i)
      run(conn,
          "SELECT " + columns[i] + " /* " + std::string(30u << 20, i == 0 ? '\x01' : 'x') + " */");
    ready_ = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
  }
  ~TestServer() override {
    if (!ready_) return;
    PGconn* admin = admin_connection("postgres");
    // What the extension recorded for the database goes with it.
    run(admin, "SELECT pg_stat_statements_reset(0, (SELECT oid FROM pg_database WHERE datname = '" +
                   database_ + "'), 0)");
    run(admin, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    PQfinish(admin);
  }
  std::string where() const override {
    const std::string host =
        over_socket_ ? env_or_empty("TAVOLK_PG_SOCKET_DIR") : env_or_empty("TAVOLK_PG_HOST");
    const std::string port = env_or_empty("TAVOLK_PG_PORT");
    if (!ready_ || host.empty() || port.empty()) return "";
    return host + " " + port + " " + database_;
  }

 private:
  bool over_socket_;
  std::string database_;
  bool ready_ = false;
};

// `where` is "HOST PORT", or "HOST PORT DATABASE".
ConnectionConfig config_at(const std::string& where) {
  ConnectionConfig config;
  config.engine = EngineKind::Postgres;
  config.name = "sweep";
  std::istringstream words(where);
  std::string port, database;
  words >> config.host >> port >> database;
  config.port = static_cast<std::uint16_t>(std::atoi(port.c_str()));
  if (!database.empty()) config.database = database;
  config.tls = TlsMode::Disable;
  return config;
}

Result<std::unique_ptr<EngineSession>> open_fake(const std::string& where) {
  if (where.empty()) return fail(CoreError::connection("the sweep's server could not listen"));
  ConnectionConfig config = config_at(where);
  config.username = "sweep";
  return postgres::PostgresConnector().connect(config, std::nullopt, std::nullopt);
}

Result<std::unique_ptr<EngineSession>> open_test_server(const std::string& where) {
  if (where.empty())
    return fail(CoreError::connection(
        "TAVOLK_PG_* are not set, or the case's database could not be made: start the test "
        "server with scripts/services start DIR postgres and source DIR/services.env"));
  ConnectionConfig config = config_at(where);
  config.username = env_or_empty("TAVOLK_PG_ADMIN_USER");
  return postgres::PostgresConnector().connect(config, env_or_empty("TAVOLK_PG_ADMIN_PASSWORD"),
                                               std::nullopt);
}

// Console inputs whose answers the test server makes dense: rows of texts that write as six
// bytes a byte, one cell past what the console reads, an error that quotes such a cell, wide
// rows of small cells, numbers that keep their text, and an input of 40 MiB.
std::vector<std::string> server_console() {
  std::string wide = "SELECT ";
  for (int i = 0; i < 400; ++i) wide += std::string(i ? ", " : "") + "''";
  wide += " FROM generate_series(1, 2000)";
  std::string numbers = "SELECT ";
  for (int i = 0; i < 100; ++i) numbers += std::string(i ? ", " : "") + "1e-400::numeric";
  numbers += " FROM generate_series(1, 2000)";
  return {
      "SELECT repeat(chr(1), 65536) FROM generate_series(1, 400)",
      "SELECT repeat(chr(1), 40 << 20)",
      "SELECT repeat('x', 40 << 20)::int",
      wide,
      numbers,
      "SELECT 1 -- " + std::string(40u << 20, 'x'),
  };
}

std::vector<Case> postgres_cases() {
  std::vector<Case> cases;
  for (const FakeShape& shape : shapes()) {
    for (bool over_socket : {false, true}) {
      Case c;
      c.engine = "postgres";
      c.shape = shape.name + (over_socket ? "/unix" : "");
      c.quick = over_socket && shape.name == kEscapes;
      c.serve = [shape, over_socket] { return std::make_unique<Fake>(shape, over_socket); };
      c.open = open_fake;
      c.series = true;
      c.console = {"SELECT * FROM fake_rows", "SELECT * FROM fake_rows; SELECT * FROM fake_rows"};
      cases.push_back(std::move(c));
    }
  }
  for (bool over_socket : {false, true}) {
    Case c;
    c.engine = "postgres";
    c.shape = over_socket ? "server/unix" : "server";
    c.serve = [over_socket] { return std::make_unique<TestServer>(over_socket); };
    c.open = open_test_server;
    c.series = true;
    c.console = server_console();
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace

TAVOLK_SWEEP_CASES(postgres_cases);

}  // namespace tavolk::bench::sweep
