// Runs the memory sweep (sweep.hpp): for each case, every view of the session and each console
// input (and the metric sample where the case asks for it), one request and then four at once,
// and prints per request how it ended, its peak rise
// of resident memory above the connected session's, what was still resident a second after it
// ended (its answer written out and let go, the free heap given back as the program does after
// a large answer) and its CPU time, each after a first run of the same request that is not
// measured. Fails a request whose peak passes kPeakBound (the request's
// budget and the reply being read beside it; four times that for four at once) or that leaves
// more than kHeldBound resident.
//
//   tavolk_bench_memory_sweep [--quick] [--engine NAME] [--shape NAME] [--budget KIB] [--list]
//
// --quick runs the cases marked quick, one request each (CTest runs that). --budget gives every
// request a budget of KIB instead of the command layer's, so that requests are refused at every
// step they take: each must still end with an answer or a failure, never with the process. The
// exit status is 1 when a bound is passed or a case could not run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "sweep.hpp"
#include "tavolk/core/heap.hpp"
#if TAVOLK_BENCH_HEAP_RULES
#include "process_memory.hpp"
#endif

extern char** environ;

namespace tavolk::bench::sweep {

namespace {

constexpr long kMiB = 1024;  // in KiB
// The budget every request gets: the command layer's, or --budget's.
std::size_t request_budget_bytes = kAnswerCapBytes * kRequestBudgetCaps;
RequestBudget request_budget() {
  return RequestBudget(request_budget_bytes);
}

// The request's budget (96 MiB) and the reply being read beside it.
constexpr long kPeakBound = 160 * kMiB;
constexpr long kHeldBound = 16 * kMiB;

std::vector<Case>& registry() {
  static std::vector<Case> all;
  return all;
}

const Case* find_case(const std::string& engine, const std::string& shape) {
  for (const Case& c : registry())
    if (c.engine == engine && c.shape == shape) return &c;
  return nullptr;
}

// One line of the copy's report: what, how many at once, how it ended and its figures.
struct Measured {
  std::string what;
  int at_once = 1;
  std::string ended;
  long peak_kib = 0;
  long held_kib = 0;
  double cpu_ms = 0;
};

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.size() > 90) text = text.substr(0, 87) + "...";
  return text;
}

// Runs `request` `at_once` times at once, each under a budget of its own as the command layer
// gives it, and measures them.
template <class Request>
Measured measure(const std::string& what, int at_once, Request request) {
  // A first run leaves what the session keeps for good (a connection's schema, the caches of
  // the threads that ran it): what a request keeps shows from the second on.
  if (at_once == 1) (void)request();
  give_back_free_heap();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = own_status_kib("VmRSS");
  reset_own_peak();
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  std::vector<std::optional<decltype(request())>> answers(at_once);
  std::vector<std::thread> threads;
  for (int i = 0; i < at_once; ++i) threads.emplace_back([&, i] { answers[i].emplace(request()); });
  for (std::thread& t : threads) t.join();
  Measured m;
  m.what = what;
  m.at_once = at_once;
  int answered = 0;
  for (auto& answer : answers) {
    if (*answer) {
      ++answered;
    } else if (m.ended.empty()) {
      m.ended = "refused: " + one_line(core_error_display(answer->error()));
    }
  }
  if (answered == at_once)
    m.ended = "answered";
  else if (answered > 0)
    m.ended = std::to_string(answered) + " answered, " + m.ended;
  // The answers have gone out: they go, as the command layer lets them go.
  answers.clear();
  const AfterRequests after = after_requests(before, start, [] { give_back_free_heap(); });
  m.peak_kib = after.peak_kib;
  m.held_kib = after.resident_kib;
  m.cpu_ms = after.cpu_ms;
  return m;
}

// The copy's side: opens the session and runs every request, writing a line for each.
int run_case(const Case& c, const std::string& where, const char* report, bool quick) {
#if TAVOLK_BENCH_HEAP_RULES
  app::bound_heap_arenas();
#endif
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  auto session =
      within_request_budget(request_budget(), kConnectProbeSubject, [&] { return c.open(where); });
  if (!session) {
    std::fprintf(out, "connect\t1\tfailed: %s\t0\t0\t0\n",
                 one_line(core_error_display(session.error())).c_str());
    std::fclose(out);
    return 0;
  }
  std::shared_ptr<EngineSession> open = std::move(*session);
  std::vector<int> counts = quick ? std::vector<int>{1} : std::vector<int>{1, 4};
  auto write = [&](const Measured& m) {
    std::fprintf(out, "%s\t%d\t%s\t%ld\t%ld\t%.0f\n", m.what.c_str(), m.at_once, m.ended.c_str(),
                 m.peak_kib, m.held_kib, m.cpu_ms);
    std::fflush(out);
  };
  for (const ViewDescriptor& view : open->views()) {
    if (view.id == "console" ||
        std::find(c.skip_views.begin(), c.skip_views.end(), view.id) != c.skip_views.end())
      continue;
    const json::Value params = c.params ? c.params(view.id) : json::Value();
    for (int at_once : counts) {
      write(measure(view.id, at_once, [&] {
        return within_request_budget(request_budget(), "The report",
                                     [&] { return open->load_view_answer(view.id, params); });
      }));
    }
  }
  if (c.series) {
    for (int at_once : counts) {
      write(measure("series", at_once, [&] {
        return within_request_budget(request_budget(), "The sample",
                                     [&] { return open->load_series(); });
      }));
    }
  }
  for (std::size_t i = 0; i < c.console.size(); ++i) {
    for (int at_once : counts) {
      write(measure("console " + std::to_string(i + 1), at_once, [&] {
        return within_request_budget(request_budget(), "The answer",
                                     [&] { return open->run_console_answer(c.console[i]); });
      }));
    }
  }
  open->dropped();
  std::fclose(out);
  return 0;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

void add(std::vector<Case> cases) {
  for (Case& c : cases) registry().push_back(std::move(c));
}

const std::vector<Case>& cases() {
  return registry();
}

int sweep_main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--case") {
    const Case* c = find_case(argv[2], argv[3]);
    if (c == nullptr) return 1;
    request_budget_bytes = std::strtoull(argv[6], nullptr, 10);
    return run_case(*c, argv[4], argv[7], std::string(argv[5]) == "quick");
  }
  bool quick = false, list = false;
  std::string engine, shape;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else if (arg == "--shape" && i + 1 < argc) {
      shape = argv[++i];
    } else if (arg == "--budget" && i + 1 < argc) {
      request_budget_bytes = std::strtoull(argv[++i], nullptr, 10) * 1024;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--engine NAME] [--shape NAME] [--budget KIB] [--list]\n",
                   argv[0]);
      return 2;
    }
  }
  int status = 0;
  std::size_t ran = 0;
  std::printf("%-11s %-10s %-26s %4s  %-44s %9s %9s %9s\n", "engine", "shape", "request", "n",
              "ended", "peak MiB", "held MiB", "CPU ms");
  for (const Case& c : registry()) {
    if ((!engine.empty() && c.engine != engine) || (!shape.empty() && c.shape != shape) ||
        (quick && !c.quick))
      continue;
    if (list) {
      std::printf("%s %s%s\n", c.engine.c_str(), c.shape.c_str(), c.quick ? " (quick)" : "");
      continue;
    }
    ++ran;
    std::unique_ptr<Server> server = c.serve();
    const std::optional<std::string> report =
        run_self_for_report({"--case", c.engine, c.shape, server->where(), quick ? "quick" : "all",
                             std::to_string(request_budget_bytes)});
    if (!report) {
      std::printf("%-11s %-10s the run did not finish\n", c.engine.c_str(), c.shape.c_str());
      status = 1;
      continue;
    }
    std::istringstream lines(*report);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      Measured m;
      std::string at_once, peak, held, cpu;
      std::getline(fields, m.what, '\t');
      std::getline(fields, at_once, '\t');
      std::getline(fields, m.ended, '\t');
      std::getline(fields, peak, '\t');
      std::getline(fields, held, '\t');
      std::getline(fields, cpu, '\t');
      m.at_once = std::atoi(at_once.c_str());
      m.peak_kib = std::atol(peak.c_str());
      m.held_kib = std::atol(held.c_str());
      m.cpu_ms = std::atof(cpu.c_str());
      const bool over = m.peak_kib > kPeakBound * m.at_once || m.held_kib > kHeldBound;
      const bool failed = m.ended.starts_with("failed");
      if (over || failed) status = 1;
      std::printf("%-11s %-10s %-26s %4d  %-44s %9.1f %9.1f %9.0f%s\n", c.engine.c_str(),
                  c.shape.c_str(), m.what.c_str(), m.at_once,
                  one_line(m.ended).substr(0, 44).c_str(), mib(m.peak_kib), mib(m.held_kib),
                  m.cpu_ms, over ? "  OVER" : "");
    }
    std::fflush(stdout);
  }
  if (!list && ran == 0) {
    std::printf("no case matched\n");
    return 1;
  }
  return status;
}

}  // namespace tavolk::bench::sweep

int main(int argc, char** argv) {
  return tavolk::bench::sweep::sweep_main(argc, argv);
}
