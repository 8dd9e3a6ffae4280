// The PostgreSQL overview on a database with 10,000 tables and 20,000 indexes: our engine,
// up to the JSON text the interface receives, against the same statements run by
// `psql -f FILE -o /dev/null` (a process that also starts and connects every time) and by
// raw libpq on an open connection (all rows read, nothing converted), the three taken in
// turns. Reports the medians of each (wall time, CPU time and minor page faults per run;
// psql's as its process's) and the ratios.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
// The database "tavolk_bench_overview" is built on the first run (a minute or so) and kept;
// --rebuild builds it again. Options: --runs N (default 9).
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "overview.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/postgres/postgres.hpp"

extern char** environ;

namespace {

using tavolk::bench::env;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::print_cost_ratio;
using tavolk::bench::RunCost;

using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "tavolk_bench_overview";
constexpr int kTables = 10000;  // each with a primary key and one more index

int run_psql(const std::vector<std::string>& arguments, const std::string& password) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"PGPASSWORD=" + password, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Connection {
  PGconn* conn = nullptr;
  explicit Connection(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
  ~Connection() { PQfinish(conn); }
  bool ok() const { return PQstatus(conn) == CONNECTION_OK; }
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    std::string out;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      out = std::string("ERROR: ") + PQresultErrorMessage(result);
    PQclear(result);
    return out;
  }
};

// 10,000 tables of ten rows, each with its primary key and an index on its second column,
// a foreign key without an index on every hundredth, and one scan each so that the
// statistics views have something to count.
bool build_database(const std::string& admin_conninfo, const std::string& conninfo, bool rebuild) {
  Connection admin(admin_conninfo);
  if (!admin.ok()) return false;
  bool exists = admin.value(std::string("SELECT count(*) FROM pg_database WHERE datname = '") +
                            kDatabase + "'") == "1";
  if (exists && !rebuild) {
    Connection check(conninfo);
    if (check.value("SELECT count(*) FROM pg_stat_user_tables") == std::to_string(kTables + 1))
      return true;
  }
  std::printf("building %s: %d tables, %d indexes...\n", kDatabase, kTables, 2 * kTables);
  std::fflush(stdout);
  admin.value(std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");
  if (!admin.value(std::string("CREATE DATABASE ") + kDatabase).empty()) return false;
  Connection db(conninfo);
  if (!db.ok()) return false;
  std::string out = db.value(
      "CREATE EXTENSION IF NOT EXISTS pg_stat_statements;"
      "CREATE TABLE anchor (id int PRIMARY KEY);"
      "INSERT INTO anchor SELECT generate_series(1, 10);");
  if (!out.empty()) {
    std::fprintf(stderr, "%s\n", out.c_str());
    return false;
  }
  for (int start = 0; start < kTables; start += 500) {
    std::string block =
        "DO $$BEGIN FOR i IN " + std::to_string(start) + " .. " + std::to_string(start + 499) +
        " LOOP\n"
        "  EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, v int, a int%s)', i,\n"
        "    CASE WHEN i % 100 = 0 THEN ' REFERENCES anchor' ELSE '' END);\n"
        "  EXECUTE format('CREATE INDEX t%s_v ON t%s (v)', i, i);\n"
        "  EXECUTE format('INSERT INTO t%s SELECT g, g, 1 FROM generate_series(1, 10) g', i);\n"
        "  EXECUTE format('SELECT count(*) FROM t%s', i);\n"
        "END LOOP; END$$";
    out = db.value(block);
    if (!out.empty()) {
      std::fprintf(stderr, "%s\n", out.c_str());
      return false;
    }
  }
  db.value("SELECT pg_stat_force_next_flush()");
  db.value("SELECT 1");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  bool rebuild = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--rebuild") rebuild = true;
  }
  if (env("TAVOLK_PG_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts("postgres overview bench: skipped (TAVOLK_PG_* not set; start scripts/services)");
    return 0;
  }
  const std::string host = env("TAVOLK_PG_HOST");
  const std::string port = env("TAVOLK_PG_PORT");
  const std::string user = env("TAVOLK_PG_ADMIN_USER");
  const std::string password = env("TAVOLK_PG_ADMIN_PASSWORD");
  const std::string base = "host=" + host + " port=" + port + " user=" + user +
                           " password=" + password + " sslmode=disable";
  if (!build_database(base + " dbname=postgres", base + " dbname=" + kDatabase, rebuild)) {
    std::fprintf(stderr, "could not build %s\n", kDatabase);
    return 1;
  }

  tavolk::postgres::PostgresConnector connector(
      tavolk::postgres::TrustStore{env("TAVOLK_TEST_CA")});
  tavolk::ConnectionConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(std::stoi(port));
  config.username = user;
  config.database = kDatabase;
  config.tls = tavolk::TlsMode::Disable;
  auto session = connector.connect(config, password, std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }

  std::size_t json_size = 0;
  std::size_t findings = 0;
  auto engine_once = [&] {
    auto overview = (*session)->load_view("overview", tavolk::json::Value());
    if (!overview) {
      std::fprintf(stderr, "overview failed: %s\n",
                   tavolk::core_error_display(overview.error()).c_str());
      return false;
    }
    json_size = tavolk::json::write(*overview).size();
    findings = overview->find("insights")->as_array().size();
    return true;
  };

  // The same statements: the server has pg_stat_statements here and no blocked session.
  std::vector<std::string> statements =
      tavolk::postgres::overview_statements({150000, true, std::nullopt, "public"}, false);
  std::string file = "/tmp/tavolk-postgres-overview-bench-" + std::to_string(::getpid()) + ".sql";
  {
    std::ofstream out(file);
    for (const auto& statement : statements) out << statement << ";\n";
  }

  Connection raw(base + " dbname=" + kDatabase);
  auto libpq_once = [&] {
    for (const auto& statement : statements) {
      PGresult* result =
          PQexecParams(raw.conn, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
      PQclear(result);
      if (!ok) return false;
    }
    return true;
  };

  std::string conninfo = "host=" + host + " port=" + port + " user=" + user +
                         " dbname=" + kDatabase + " sslmode=disable";
  auto psql_once = [&] {
    return run_psql({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-f",
                     file, "-o", "/dev/null"},
                    password) == 0;
  };
  // In turns, so that a load on the shared machine that comes and goes weighs on all three.
  const std::vector<RunCost> costs =
      median_costs_in_turns(runs, {{engine_once}, {libpq_once}, {psql_once, RUSAGE_CHILDREN}});
  std::remove(file.c_str());

  if (!costs[0].ok() || !costs[1].ok() || !costs[2].ok()) {
    std::fprintf(stderr, "a run failed (engine %.1f, libpq %.1f, psql %.1f)\n", costs[0].wall_ms,
                 costs[1].wall_ms, costs[2].wall_ms);
    return 1;
  }
  std::printf(
      "postgres overview: %d tables, %d indexes, %zu statements, medians of %d runs taken in "
      "turns (JSON %zu bytes, %zu findings)\n",
      kTables + 1, 2 * kTables + 1, statements.size(), runs, json_size, findings);
  print_cost_header();
  print_cost("engine", costs[0]);
  print_cost("libpq", costs[1]);
  print_cost("psql", costs[2]);
  print_cost_ratio("engine/libpq", costs[0], costs[1]);
  print_cost_ratio("engine/psql", costs[0], costs[2]);
  return 0;
}
