// Peak memory of one MySQL console run over 1000 rows of 1 MB each, against `mariadb
// --batch --quick` (which reads row by row too) running the same query with its output
// thrown away, the two taken in turns. Each run is a process of its own (this program
// re-executes itself for the engine's side); peak resident set, CPU time and minor page
// faults come from wait4, and the medians are printed. The
// goal for the engine is below 64 MiB: the console keeps at most 8 MiB of results, reads
// row by row and kills the statement once the budget is spent.
//
// Then hostile replies from a fake server in this process, each against a fresh engine
// process: column definitions without end (console, Safe Mode's prepare, a view), a view
// reply of empty cells without end, a cell claiming 2^62 bytes. For each the engine's
// process reports its resident set at its start, its peak and its resident set after the
// answer; the goal is a peak within 64 MiB above the start, and memory given back after.
//
// The first part needs the test server: source DIR/services.env after
// `scripts/services start DIR mariadb`; the hostile part needs nothing.
// Options: --runs N (default 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/mysql/mysql.hpp"
#include "tavolk/testing/fake_mysql_server.hpp"

namespace {

using tavolk::bench::env;
using tavolk::bench::ProcessUsage;

constexpr const char* kQuery = "SELECT seq, REPEAT('x', 1000000) FROM seq_1_to_1000";
constexpr long kGoalKiB = 64 * 1024;
// What may stay resident after a hostile answer, above the start: the libraries' own state
// once they have run (OpenSSL, libmariadb, the session's pool).
constexpr long kAfterGoalKiB = 8 * 1024;

using tavolk::testing::FakeMysqlConnection;
using tavolk::testing::FakeMysqlScript;
using tavolk::testing::FakeMysqlServer;
namespace wire = tavolk::testing::mysql_wire;

// A hostile case: what the engine asks (a console input, or a view) and how the fake answers
// the statement that is not the connect's own.
enum class Reply { EndlessColumns, EndlessEmptyCells, EmptyRows, LongClaim, LongRow };
struct Hostile {
  const char* name;
  const char* view;  // nullptr: a console run of `input`
  const char* input;
  bool read_only;
  Reply reply;  // to a prepare, always endless columns
};
constexpr Hostile kHostile[] = {
    {"console: endless column definitions", nullptr, "SELECT endless_columns", false,
     Reply::EndlessColumns},
    {"Safe Mode: endless prepared columns", nullptr, "SELECT endless_columns", true,
     Reply::EndlessColumns},
    {"sessions view: endless columns", "sessions", nullptr, false, Reply::EndlessColumns},
    {"sessions view: endless empty cells", "sessions", nullptr, false, Reply::EndlessEmptyCells},
    {"console: a cell claiming 2^62 bytes", nullptr, "SELECT long_claim", false, Reply::LongClaim},
    {"console: one row of 16 MB", nullptr, "SELECT long_row", false, Reply::LongRow},
    // As many empty rows as the view's 8 MiB limit lets through: the largest report such a
    // server can make the view build.
    {"sessions view: 16000 empty rows", "sessions", nullptr, false, Reply::EmptyRows},
};

bool endless_columns(FakeMysqlConnection& c, std::vector<std::string> head) {
  if (!c.write_packets(head)) return false;
  std::vector<std::string> batch(1024, wire::column(""));
  while (c.write_packets(batch)) {
  }
  return false;
}

// The fake's answers: the connect's statements as a MySQL 8 server without performance
// schema access gives them, and `which` for the rest.
FakeMysqlScript hostile_script(std::size_t which) {
  FakeMysqlScript script;
  script.command = [which](FakeMysqlConnection& c, std::uint8_t command, const std::string& text) {
    constexpr std::uint8_t kComQuery = 0x03, kComStmtPrepare = 0x16;
    if (command == kComStmtPrepare) {
      // 65535 columns announced, then definitions without end.
      return endless_columns(c,
                             {std::string("\x00\x01\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00", 12)});
    }
    if (command != kComQuery) return c.write_packet(wire::ok());
    if (text.starts_with("SELECT VERSION()"))
      return c.write_result({"v", "c", "p", "d"}, {{"8.0.36", "fake", "0", std::nullopt}});
    if (text.starts_with("SELECT 1 FROM performance_schema"))
      return c.write_packet(wire::error(1142, "42000", "SELECT command denied"));
    if (text.starts_with("SET NAMES")) {
      // The console's and the pool's set-up: an OK for each setting, then the read-back.
      constexpr std::uint16_t kMore = 0x000a;
      std::vector<std::string> packets(std::count(text.begin(), text.end(), ';'),
                                       wire::ok(0, kMore));
      for (std::string packet :
           {wire::column_count(3), wire::column("a"), wire::column("b"), wire::column("c"),
            wire::eof(), wire::row({"utf8mb4", "utf8mb4", "utf8mb4"}), wire::eof()})
        packets.push_back(std::move(packet));
      return c.write_packets(packets);
    }
    const bool hostile = text.starts_with("SELECT endless") || text.starts_with("SELECT long") ||
                         text.starts_with("SELECT p.ID");
    if (!hostile) return c.write_packet(wire::ok());
    const Reply reply = kHostile[which].reply;
    if (reply == Reply::EndlessEmptyCells || reply == Reply::EmptyRows) {
      std::vector<std::string> head{wire::column_count(11)};
      for (int i = 0; i < 11; ++i) head.push_back(wire::column("c"));
      head.push_back(wire::eof());
      if (!c.write_packets(head)) return false;
      std::vector<std::string> rows(1000,
                                    wire::row(std::vector<std::optional<std::string>>(11, "")));
      if (reply == Reply::EmptyRows) {
        for (int i = 0; i < 16; ++i)
          if (!c.write_packets(rows)) return false;
        return c.write_packet(wire::eof());
      }
      while (c.write_packets(rows)) {
      }
      return false;
    }
    if (reply == Reply::LongRow) {
      constexpr std::size_t kRow = 16'000'000;  // one packet holds less than 16 MiB
      if (!c.write_packets({wire::column_count(1), wire::column("a"), wire::eof()})) return false;
      // One packet: its header, the cell's length, then the bytes as long as the client reads.
      std::string head = {static_cast<char>(kRow & 0xff), static_cast<char>((kRow >> 8) & 0xff),
                          static_cast<char>((kRow >> 16) & 0xff), '\x04'};
      head += wire::lenenc_int(kRow - 4);
      std::string chunk(1 << 20, 'x');
      if (!c.write_raw(head)) return false;
      for (std::size_t sent = 0; sent < kRow - 4; sent += chunk.size())
        if (!c.write_raw(chunk)) return false;
      return false;
    }
    if (reply == Reply::LongClaim)
      return c.write_packets({wire::column_count(1), wire::column("a"), wire::eof(),
                              std::string("\xfe\x00\x00\x00\x00\x00\x00\x00\x40"
                                          "abc",
                                          12),
                              wire::eof()});
    return endless_columns(c, {wire::column_count((std::uint64_t{1} << 32) - 1)});
  };
  return script;
}

// The engine's side of a hostile case, in its own process: resident set at the start, the
// peak, and the resident set after the answer, into the report file.
int hostile_run(std::size_t which, std::uint16_t port, const char* report) {
  const long start = tavolk::bench::own_status_kib("VmRSS");
  tavolk::ConnectionConfig config;
  config.engine = tavolk::EngineKind::Mysql;
  config.host = "127.0.0.1";
  config.port = port;
  config.username = "someone";
  config.read_only = kHostile[which].read_only;
  tavolk::mysql::MysqlConnector connector;
  auto session = connector.connect(config, std::string("secret"), std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }
  std::string said;
  std::size_t answered = 0;
  if (kHostile[which].view != nullptr) {
    auto view = (*session)->load_view_answer(kHostile[which].view, tavolk::json::Value(nullptr));
    said = view ? "a report of " + std::to_string(view->size() >> 10) + " KiB"
                : tavolk::core_error_display(view.error());
    answered = view ? view->size() : 0;
  } else {
    auto answer = (*session)->run_console_answer(kHostile[which].input);
    said = answer ? answer->text.substr(0, 160) : tavolk::core_error_display(answer.error());
    answered = answer ? answer->text.size() : 0;
  }
  // As the command layer does once a large answer has gone out.
  if (answered >= tavolk::kTrimAfterAnswerBytes) tavolk::give_back_free_heap();
  const long peak = tavolk::bench::own_peak_kib();
  session->reset();
  const long after = tavolk::bench::own_status_kib("VmRSS");
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld %ld %ld\n%s\n", start, peak, after, said.c_str());
  return std::fclose(out) == 0 ? 0 : 1;
}

// Runs one hostile case in a fresh engine process; false when it failed or missed a goal.
bool measure_hostile(std::size_t which) {
  FakeMysqlServer server(hostile_script(which));
  const std::optional<std::string> report = tavolk::bench::run_self_for_report(
      {"--hostile-run", std::to_string(which), std::to_string(server.port())});
  long start = -1, high = -1, after = -1;
  char said[512] = "";
  if (report &&
      std::sscanf(report->c_str(), "%ld %ld %ld\n%511[^\n]", &start, &high, &after, said) < 3)
    start = -1;
  if (start < 0) {
    std::printf("%-38s the run failed\n", kHostile[which].name);
    return false;
  }
  const bool within = high - start <= kGoalKiB && after - start <= kAfterGoalKiB;
  std::printf("%-38s %9.1f %12.1f %12.1f   %s\n      answer: %s\n", kHostile[which].name,
              start / 1024.0, (high - start) / 1024.0, (after - start) / 1024.0,
              within ? "within the goals" : "OVER A GOAL", said);
  return within;
}

// The engine's side, in its own process: connect, run the query once, write the JSON.
int engine_run() {
  tavolk::ConnectionConfig config;
  config.engine = tavolk::EngineKind::Mysql;
  config.host = env("TAVOLK_MARIADB_HOST");
  config.port = static_cast<std::uint16_t>(std::stoi(env("TAVOLK_MARIADB_PORT")));
  config.username = env("TAVOLK_MARIADB_ADMIN_USER");
  config.database = env("TAVOLK_MARIADB_DATABASE");
  config.tls = tavolk::TlsMode::Require;
  tavolk::mysql::MysqlConnector connector(tavolk::mysql::TrustStore{env("TAVOLK_TEST_CA")});
  auto session = connector.connect(config, env("TAVOLK_MARIADB_ADMIN_PASSWORD"), std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return 1;
  }
  auto output = (*session)->run_console_answer(kQuery);
  if (!output) {
    std::fprintf(stderr, "run failed: %s\n", tavolk::core_error_display(output.error()).c_str());
    return 1;
  }
  std::fprintf(stderr, "engine answer: %zu bytes of JSON\n", output->text.size());
  return 0;
}

void print_row(const char* side, const ProcessUsage& usage) {
  std::printf("%-10s %12.1f %12.1f %14ld %12.1f\n", side, usage.peak_kib / 1024.0, usage.cpu_ms,
              usage.minor_faults, usage.wall_ms);
}

}  // namespace

bool measure_all_hostile() {
  std::printf("hostile replies: resident set of a fresh engine process\n");
  std::printf("%-38s %9s %12s %12s\n", "", "start MiB", "peak above", "after above");
  bool all = true;
  for (std::size_t i = 0; i < std::size(kHostile); ++i) all = measure_hostile(i) && all;
  std::printf("goals: peak within %ld MiB above the start, at most %ld MiB above it after\n",
              kGoalKiB / 1024, kAfterGoalKiB / 1024);
  return all;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine-run") return engine_run();
  if (argc == 5 && std::string(argv[1]) == "--hostile-run")
    return hostile_run(std::stoul(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3])),
                       argv[4]);
  const bool hostile_within = measure_all_hostile();
  if (env("TAVOLK_MARIADB_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts(
        "mysql console memory bench: the real server's part skipped (TAVOLK_MARIADB_* not set; "
        "start scripts/services)");
    return hostile_within ? 0 : 1;
  }
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const std::vector<ProcessUsage> usages = tavolk::bench::programs_in_turns(
      runs, {{{"/proc/self/exe", "--engine-run"}, tavolk::bench::tavolk_variables()},
             {{"/usr/bin/mariadb", "--no-defaults", "--batch", "--quick", "--protocol=TCP", "-h",
               env("TAVOLK_MARIADB_HOST"), "-P", env("TAVOLK_MARIADB_PORT"), "-u",
               env("TAVOLK_MARIADB_ADMIN_USER"), "-D", env("TAVOLK_MARIADB_DATABASE"),
               "--ssl-ca=" + env("TAVOLK_TEST_CA"), "--ssl-verify-server-cert", "-e", kQuery},
              {"MYSQL_PWD=" + env("TAVOLK_MARIADB_ADMIN_PASSWORD"), "PATH=/usr/bin:/bin"}}});
  const ProcessUsage& engine = usages[0];
  const ProcessUsage& client = usages[1];
  if (engine.peak_kib < 0 || client.peak_kib < 0) {
    std::fprintf(stderr, "a run failed (engine %ld KiB, mariadb %ld KiB)\n", engine.peak_kib,
                 client.peak_kib);
    return 1;
  }
  std::printf(
      "mysql console memory: a run of 1000 rows x 1 MB, medians of %d runs taken in turns\n", runs);
  std::printf("%-10s %12s %12s %14s %12s\n", "", "peak MiB", "CPU ms", "minor faults", "wall ms");
  print_row("engine", engine);
  print_row("mariadb", client);
  std::printf("engine/mariadb peak %.3f; goal below %ld MiB: %s\n",
              static_cast<double>(engine.peak_kib) / static_cast<double>(client.peak_kib),
              kGoalKiB / 1024, engine.peak_kib < kGoalKiB ? "within the goal" : "OVER THE GOAL");
  return engine.peak_kib < kGoalKiB && hostile_within ? 0 : 1;
}
