// Peak memory of one PostgreSQL console run over 1000 rows of 1 MB each, against psql
// running the same query with its output thrown away, the two taken in turns. Each run is a
// process of its own (this program re-executes itself for the engine's side), and the peak
// resident set of that process is read from wait4, with its CPU time and minor page faults. The
// goal for the engine is below 64 MB: the console keeps at most 8 MiB of results and reads the rest
// row by row.
//
// Then the runs a console must refuse, or answer, without holding what they would take, one
// request and four at once (four sessions): a cell of 300 MiB, in Safe Mode and outside it,
// over TLS and over the Unix socket (the console closes its connection once a row has
// outgrown the answer's 8 MiB, libpq reading rows whole), a 10 MB statement in Safe Mode
// (refused before its check, which would take a hundred times its size), and a 40 MiB input
// outside Safe Mode (answered; libpq keeps a copy of it in its output buffer, which goes with
// the connection after the run). For each it prints how the runs ended, the peak rise of
// resident memory
// above the figure just before the runs, the rise a second after they ended (the free heap
// given back, as the program's window does after a large answer) and their CPU time, medians
// of the runs, against the bounds of an answer at the 8 MiB cap: a peak rise of ten times it
// and a resident rise of 16 MiB, four times both for four at once. Each side is a process of
// its own, under the program's heap rules where the shell's services are built.
//
// Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
// Options: --runs N (default 3), --refusals (the second table alone). Exits 1 when a figure is
// beyond its goal or bound.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/postgres/postgres.hpp"
#if TAVOLK_BENCH_HEAP_RULES
#include "process_memory.hpp"
#endif

namespace {

using tavolk::bench::env;

constexpr const char* kQuery = "SELECT g, repeat('x', 1000000) FROM generate_series(1, 1000) g";
constexpr long kGoalKiB = 64 * 1024;

tavolk::ConnectionConfig test_server_config() {
  tavolk::ConnectionConfig config;
  config.host = env("TAVOLK_PG_HOST");
  config.port = static_cast<std::uint16_t>(std::stoi(env("TAVOLK_PG_PORT")));
  config.username = env("TAVOLK_PG_ADMIN_USER");
  config.database = env("TAVOLK_PG_PLAIN_DATABASE");
  config.tls = tavolk::TlsMode::Require;
  return config;
}

tavolk::Result<std::unique_ptr<tavolk::EngineSession>> open_session(bool safe_mode,
                                                                    bool socket = false) {
  tavolk::ConnectionConfig config = test_server_config();
  config.read_only = safe_mode;
  if (socket) {
    config.host = env("TAVOLK_PG_SOCKET_DIR");
    config.tls = tavolk::TlsMode::Disable;
  }
  tavolk::postgres::PostgresConnector connector(
      tavolk::postgres::TrustStore{env("TAVOLK_TEST_CA")});
  return connector.connect(config, env("TAVOLK_PG_ADMIN_PASSWORD"), std::nullopt);
}

// The engine's side, in its own process: connect, run the query once, write the JSON.
int engine_run() {
  auto session = open_session(false);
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

// ---- The second table: runs the console refuses -------------------------------------------

constexpr long kCapKiB = 8 * 1024;
constexpr long kPeakBoundKiB = 10 * kCapKiB;
constexpr long kResidentBoundKiB = 16 * 1024;

std::string huge_cell() {
  return "SELECT repeat('x', 300 * 1024 * 1024)";
}

// Ten million bytes of one array literal, a statement the server would run at once.
std::string large_statement() {
  std::string statement = "select array_length(array[1";
  statement.reserve(10'000'000 + 16);
  while (statement.size() < 10'000'000) statement += ",1";
  return statement + "], 1)";
}

// The length of a 40 MiB literal.
std::string large_input() {
  return "SELECT length('" + std::string(40 * 1024 * 1024, 'x') + "')";
}

struct RefusalCase {
  const char* name;
  bool safe_mode;
  bool socket;  // over the Unix socket, else TLS
  std::string (*statement)();
  const char* refusal;  // the start of the message the answer holds, or what it answers
};

constexpr const char* kTooLarge =
    "PostgreSQL console result exceeds 8 MiB; select fewer or smaller values";

const RefusalCase kRefusalCases[] = {
    {"300 MiB cell, Safe Mode", true, false, huge_cell, kTooLarge},
    {"300 MiB cell", false, false, huge_cell, kTooLarge},
    {"300 MiB cell, socket", false, true, huge_cell, kTooLarge},
    {"10 MB statement, Safe Mode", true, false, large_statement,
     "Safe Mode could not check this statement: it is larger than 1 MiB"},
    {"40 MiB input", false, false, large_input, "[\"41943040\"]"},
};

enum Outcome : long { kRefused = 0, kOtherAnswer = 1 };

// A second-table side, in its own process: `at_once` sessions, each warmed by a small run,
// then the case's statement on each at once; reports the peak rise, the resident rise a
// second after the runs, how they ended and the CPU time they took.
int refusal_side(int index, int at_once, const char* report) {
  const RefusalCase& c = kRefusalCases[index];
  std::vector<std::unique_ptr<tavolk::EngineSession>> sessions;
  for (int i = 0; i < at_once; ++i) {
    auto session = open_session(c.safe_mode, c.socket);
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n",
                   tavolk::core_error_display(session.error()).c_str());
      return 2;
    }
    if (!(*session)->run_console_answer("SELECT 1")) return 2;
    sessions.push_back(std::move(*session));
  }
  const std::string statement = c.statement();
  tavolk::give_back_free_heap();
  const long before = tavolk::bench::own_status_kib("VmRSS");
  if (!tavolk::bench::reset_own_peak()) return 2;
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  std::vector<long> outcomes(static_cast<std::size_t>(at_once), kOtherAnswer);
  std::vector<std::thread> threads;
  for (int i = 0; i < at_once; ++i)
    threads.emplace_back([&, i] {
      auto answer = sessions[i]->run_console_answer(statement);
      if (answer && answer->text.find(c.refusal) != std::string::npos) outcomes[i] = kRefused;
      if (outcomes[i] != kRefused)
        std::fprintf(stderr, "%s: %s\n", c.name,
                     answer ? answer->text.substr(0, 300).c_str()
                            : tavolk::core_error_display(answer.error()).c_str());
    });
  for (std::thread& thread : threads) thread.join();
  const auto [peak, cpu, resident] =
      tavolk::bench::after_requests(before, start, tavolk::give_back_free_heap);
  long outcome = kRefused;
  for (long o : outcomes)
    if (o != kRefused) outcome = kOtherAnswer;
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld %ld %ld %.1f\n", peak, resident, outcome, cpu);
  return std::fclose(out) == 0 ? 0 : 1;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The second table; false when a figure is beyond its bound.
bool refusals_table(int runs) {
  std::printf(
      "\nruns the console refuses or answers, medians of %d runs; bounds: peak rise %ld MiB, "
      "resident "
      "rise %ld MiB (four times both for 4 at once)\n",
      runs, kPeakBoundKiB / 1024, kResidentBoundKiB / 1024);
  std::printf("%-27s %9s %9s %9s %7s %9s %9s %9s %7s\n", "case", "1: ended", "peak MiB", "res MiB",
              "cpu ms", "4: ended", "peak MiB", "res MiB", "cpu ms");
  const char* outcomes[] = {"expected", "other"};
  bool within = true;
  for (int index = 0; index < static_cast<int>(std::size(kRefusalCases)); ++index) {
    std::printf("%-27s", kRefusalCases[index].name);
    for (int at_once : {1, 4}) {
      std::vector<long> peaks, residents;
      std::vector<double> cpus;
      long outcome = kRefused;
      for (int run = 0; run < runs; ++run) {
        long peak = 0, resident = 0, ended = 0;
        double cpu = 0;
        const std::optional<std::string> report = tavolk::bench::run_self_for_report(
            {"--refusal-side", std::to_string(index), std::to_string(at_once)});
        if (!report ||
            std::sscanf(report->c_str(), "%ld %ld %ld %lf", &peak, &resident, &ended, &cpu) != 4) {
          std::printf("\n%s failed\n", kRefusalCases[index].name);
          return false;
        }
        peaks.push_back(peak);
        residents.push_back(resident);
        cpus.push_back(cpu);
        if (ended != kRefused) outcome = kOtherAnswer;
      }
      const long peak = median(peaks), resident = median(residents);
      std::printf(" %9s %9.1f %9.1f %7.0f", outcomes[outcome], peak / 1024.0, resident / 1024.0,
                  median(cpus));
      if (peak > at_once * kPeakBoundKiB || resident > at_once * kResidentBoundKiB ||
          outcome != kRefused)
        within = false;
    }
    std::printf("\n");
  }
  std::printf(within ? "every run within its bounds\n" : "a run is beyond its bounds\n");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine-run") return engine_run();
  if (argc == 5 && std::string(argv[1]) == "--refusal-side") {
#if TAVOLK_BENCH_HEAP_RULES
    tavolk::app::bound_heap_arenas();
#endif
    return refusal_side(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (env("TAVOLK_PG_PORT").empty() || env("TAVOLK_TEST_CA").empty()) {
    std::puts(
        "postgres console memory bench: skipped (TAVOLK_PG_* not set; start scripts/services)");
    return 0;
  }
  int runs = 3;
  bool only_refusals = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--refusals") only_refusals = true;
  }
  if (only_refusals) return refusals_table(runs) ? 0 : 1;
  std::string conninfo = "host=" + env("TAVOLK_PG_HOST") + " port=" + env("TAVOLK_PG_PORT") +
                         " user=" + env("TAVOLK_PG_ADMIN_USER") +
                         " dbname=" + env("TAVOLK_PG_PLAIN_DATABASE") +
                         " sslmode=verify-full sslrootcert=" + env("TAVOLK_TEST_CA");
  const std::vector<tavolk::bench::ProcessUsage> usages = tavolk::bench::programs_in_turns(
      runs, {{{"/proc/self/exe", "--engine-run"}, tavolk::bench::tavolk_variables()},
             {{"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", conninfo,
               "-c", kQuery, "-o", "/dev/null"},
              {"PGPASSWORD=" + env("TAVOLK_PG_ADMIN_PASSWORD"), "PATH=/usr/bin:/bin"}}});
  const tavolk::bench::ProcessUsage& engine_cost = usages[0];
  const tavolk::bench::ProcessUsage& psql_cost = usages[1];
  const long engine = engine_cost.peak_kib;
  const long psql = psql_cost.peak_kib;
  if (engine < 0 || psql < 0) {
    std::fprintf(stderr, "a run failed (engine %ld KiB, psql %ld KiB)\n", engine, psql);
    return 1;
  }
  std::printf(
      "postgres console memory: a run of 1000 rows x 1 MB, medians of %d runs taken in turns\n",
      runs);
  std::printf("%14s %14s %14s %12s\n", "engine MiB", "psql MiB", "engine/psql", "goal MiB");
  std::printf("%14.1f %14.1f %14.3f %12ld   %s\n", engine / 1024.0, psql / 1024.0,
              static_cast<double>(engine) / static_cast<double>(psql), kGoalKiB / 1024,
              engine < kGoalKiB ? "within the goal" : "OVER THE GOAL");
  std::printf("%14s %14s %14s\n", "", "CPU ms", "minor faults");
  std::printf("%14s %14.1f %14ld\n", "engine", engine_cost.cpu_ms, engine_cost.minor_faults);
  std::printf("%14s %14.1f %14ld\n", "psql", psql_cost.cpu_ms, psql_cost.minor_faults);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%14s %14.2f %14.2f\n", "engine/psql", ratio(engine_cost.cpu_ms, psql_cost.cpu_ms),
              ratio(static_cast<double>(engine_cost.minor_faults),
                    static_cast<double>(psql_cost.minor_faults)));
  const bool refusals_within = refusals_table(runs);
  return engine < kGoalKiB && refusals_within ? 0 : 1;
}
