// The PostgreSQL Safe Mode check at its sizes, and what it costs a console run.
// - The check alone (no server), on the largest statements it reads: a `... WHERE x.a = x.a OR
//   ...` of 950 KB and a `CASE WHEN ... END` of 1 MiB, once against a catalogue with no
//   refused operator and once against one where = has a refused operator on a domain (so every
//   operand's type is worked out). Medians of wall and CPU time per check.
// - With the test server (source DIR/services.env after `scripts/services start DIR postgres`):
//   a Safe Mode run against a run without Safe Mode of the same statements, both through the
//   engine, the difference being the check, its catalogue look-up and the transaction around
//   the statement; the look-up query alone through libpq; and on a database of 5,000 PL/pgSQL
//   functions, the first Safe Mode run of a new session (connect included) and the medians of a
//   run calling one function and of one calling the head of a chain of all 5,000, each calling
//   the next.
// Options: --runs N (default 7).
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "safe_mode.hpp"
#include "tavolk/postgres/postgres.hpp"

namespace {

using tavolk::bench::env;
using tavolk::bench::median_costs_in_turns;
using tavolk::bench::print_cost;
using tavolk::bench::print_cost_header;
using tavolk::bench::RunCost;
using tavolk::postgres::SafeModeCatalogue;

std::string or_chain(std::size_t bytes) {
  std::string sql = "SELECT * FROM t x WHERE x.a = x.a";
  while (sql.size() + 16 <= bytes) sql += " OR x.a = x.a";
  return sql;
}

std::string case_when(std::size_t bytes) {
  std::string sql = "SELECT CASE";
  while (sql.size() + 40 <= bytes) sql += " WHEN a = 1 THEN 'one'";
  return sql + " END FROM t";
}

// The table t(a integer), integer's own = and a refused = on a domain over integer.
SafeModeCatalogue refused_equals() {
  SafeModeCatalogue catalogue;
  catalogue.type_facts[16] = {'b', 0, 0, 1000, "boolean"};
  catalogue.type_facts[23] = {'b', 0, 0, 1007, "integer"};
  catalogue.type_facts[90001] = {'d', 23, 0, 0, "dom"};
  catalogue.operators.push_back({"=", 96, 23, 23, 16, true, std::nullopt});
  catalogue.operators.push_back({"=", 90002, 90001, 90001, 16, false,
                                 tavolk::postgres::SafeModeReach{
                                     tavolk::postgres::SafeModeReach::Reason::Volatile,
                                     "dom_equal", false, false, {}}});
  catalogue.columns[R"("t")"] = {{"a", 23}};
  return catalogue;
}

void check_rows(int runs) {
  const SafeModeCatalogue none;
  const SafeModeCatalogue refused = refused_equals();
  struct Shape {
    const char* name;
    std::string statement;
  } shapes[] = {{"OR chain 950 KB", or_chain(950 * 1024)},
                {"CASE WHEN 1 MiB", case_when(tavolk::postgres::kSafeModeCheckBytes)}};
  std::printf("Safe Mode check, medians of %d runs\n", runs);
  print_cost_header();
  for (const Shape& shape : shapes) {
    for (const auto* catalogue : {&none, &refused}) {
      auto once = [&] { return !tavolk::postgres::safe_mode_check(shape.statement, *catalogue); };
      RunCost cost = median_costs_in_turns(runs, {{once}})[0];
      std::string name = std::string(shape.name) + (catalogue == &none ? "" : ", typed =");
      print_cost(name.c_str(), cost);
    }
  }
}

struct Server {
  std::string host = env("TAVOLK_PG_HOST"), port = env("TAVOLK_PG_PORT"),
              socket = env("TAVOLK_PG_SOCKET_DIR"), user = env("TAVOLK_PG_ADMIN_USER"),
              password = env("TAVOLK_PG_ADMIN_PASSWORD"), ca = env("TAVOLK_TEST_CA");
  bool present() const { return !port.empty() && !user.empty(); }

  PGconn* libpq(const std::string& database) const {
    const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {socket.c_str(),   port.c_str(), user.c_str(), password.c_str(),
                            database.c_str(), nullptr};
    return PQconnectdbParams(keywords, values, 0);
  }

  bool run(const std::string& database, const std::string& sql) const {
    PGconn* conn = libpq(database);
    PGresult* result = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s\n", PQerrorMessage(conn));
    PQclear(result);
    PQfinish(conn);
    return ok;
  }

  std::unique_ptr<tavolk::EngineSession> session(const std::string& database,
                                                 bool safe_mode) const {
    tavolk::postgres::PostgresConnector connector(tavolk::postgres::TrustStore{ca});
    tavolk::ConnectionConfig config;
    config.host = host;
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    config.username = user;
    config.database = database;
    config.tls = tavolk::TlsMode::Disable;
    config.read_only = safe_mode;
    auto opened = connector.connect(config, password, std::nullopt);
    if (!opened) {
      std::fprintf(stderr, "connect failed: %s\n",
                   tavolk::core_error_display(opened.error()).c_str());
      return nullptr;
    }
    return std::move(*opened);
  }
};

bool runs_cleanly(tavolk::EngineSession& session, const std::string& statement) {
  auto answer = session.run_console_answer(statement);
  return answer && !answer->error;
}

// A database of its own, dropped at the end.
struct Scratch {
  const Server& server;
  std::string name;
  Scratch(const Server& server, std::string name) : server(server), name(std::move(name)) {
    server.run("postgres", "DROP DATABASE IF EXISTS " + this->name + " WITH (FORCE)");
    server.run("postgres", "CREATE DATABASE " + this->name);
  }
  ~Scratch() { server.run("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
};

void run_rows(const Server& server, int runs) {
  Scratch scratch(server, "tavolk_bench_safe_" + std::to_string(::getpid()));
  server.run(scratch.name,
             "CREATE TABLE t(a int, b text); INSERT INTO t SELECT g, g::text FROM "
             "generate_series(1, 100) g; CREATE DOMAIN dom AS int; CREATE FUNCTION dom_equal(dom, "
             "dom) RETURNS bool LANGUAGE sql AS 'SELECT $1::int = $2::int'");
  auto safe = server.session(scratch.name, true);
  auto plain = server.session(scratch.name, false);
  if (!safe || !plain) return;
  const char* statements[] = {"SELECT 1", "SELECT * FROM t ORDER BY a LIMIT 10",
                              "SELECT a, b FROM t WHERE a = 1 AND b LIKE '1%' ORDER BY a",
                              "SELECT count(*) FROM pg_stat_activity s JOIN pg_database d ON "
                              "d.datname = s.datname"};
  std::printf("\nA console run with Safe Mode and without, medians of %d runs taken in turns\n",
              runs);
  print_cost_header();
  auto table = [&](const char* heading) {
    std::printf("  %s\n", heading);
    for (const char* statement : statements) {
      auto costs = median_costs_in_turns(runs, {{[&] { return runs_cleanly(*safe, statement); }},
                                                {[&] { return runs_cleanly(*plain, statement); }}});
      std::printf("  %.60s\n", statement);
      print_cost("    Safe Mode", costs[0]);
      print_cost("    without", costs[1]);
    }
  };
  table("no operator of the user's");
  server.run(scratch.name,
             "CREATE OPERATOR = (LEFTARG = dom, RIGHTARG = dom, FUNCTION = dom_equal)");
  table("a user's = on a domain, whose function is volatile");

  // The look-up query alone, as the console sends it for the statement with operators.
  auto statement = tavolk::postgres::safe_mode_read(statements[2]);
  PGconn* conn = server.libpq(scratch.name);
  PQclear(PQexec(conn, "SET jit = off"));
  std::vector<std::string> texts;
  for (auto& parameter : tavolk::postgres::safe_mode_look_up_parameters(*statement))
    texts.push_back(parameter.value_or(""));
  std::vector<const char*> values;
  for (const auto& text : texts) values.push_back(text.c_str());
  const std::string query = tavolk::postgres::safe_mode_look_up_query(*statement);
  auto look_up = [&] {
    PGresult* result = PQexecParams(conn, query.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s\n", PQerrorMessage(conn));
    PQclear(result);
    return ok;
  };
  print_cost("  the look-up alone", median_costs_in_turns(runs, {{look_up}})[0]);
  PQfinish(conn);
}

void functions_rows(const Server& server, int runs) {
  constexpr int kFunctions = 5000;
  Scratch scratch(server, "tavolk_bench_safe_fns_" + std::to_string(::getpid()));
  std::string create;
  for (int i = 0; i < kFunctions; ++i) {
    // Each names the next, which it calls only for a negative argument; the last only computes.
    std::string body = i + 1 < kFunctions ? "RETURN CASE WHEN k < 0 THEN chained_" +
                                                std::to_string(i + 1) + "(k) ELSE k END;"
                                          : "RETURN k + 1;";
    create += "CREATE FUNCTION chained_" + std::to_string(i) +
              "(k int) RETURNS int STABLE LANGUAGE plpgsql AS $$BEGIN " + body + " END$$; ";
    create += "CREATE FUNCTION alone_" + std::to_string(i) +
              "(k int) RETURNS int STABLE LANGUAGE plpgsql AS $$BEGIN RETURN k * " +
              std::to_string(i) + " + length('x'); END$$; ";
  }
  if (!server.run(scratch.name, create)) return;
  std::printf("\nOn a database of %d PL/pgSQL functions (and %d more in a chain)\n", kFunctions,
              kFunctions);
  print_cost_header();
  auto first = [&] {
    auto session = server.session(scratch.name, true);
    return session && runs_cleanly(*session, "SELECT 1");
  };
  print_cost("first run, connect too", median_costs_in_turns(runs, {{first}})[0]);
  auto session = server.session(scratch.name, true);
  if (!session) return;
  auto costs = median_costs_in_turns(
      runs, {{[&] { return runs_cleanly(*session, "SELECT alone_17(2)"); }},
             {[&] { return runs_cleanly(*session, "SELECT chained_0(2)"); }}});
  print_cost("one function", costs[0]);
  print_cost("a chain of 5,000", costs[1]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  check_rows(runs);
  Server server;
  if (!server.present()) {
    std::printf("\nTAVOLK_PG_* not set: the runs against the server are left out\n");
    return 0;
  }
  run_rows(server, runs);
  functions_rows(server, runs);
  return 0;
}
