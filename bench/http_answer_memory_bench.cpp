// Memory of the HTTP engines' answers, in two tables.
//
// First, one OpenSearch request (a search) and one Qdrant request (a scroll of points) on an
// answer just under the 8 MiB body cap, each beside its floor: the same request sent through
// core's HTTP client with the body kept and not parsed. The answers are dense with small
// numbers, the shape that costs a parsed tree most per byte. Prints the medians of each side,
// the peak beside the cap and the ratio of each engine to its floor.
//
// Then the shapes a hostile or merely large server may answer, each just under the cap, read
// by each engine's request routine: one request, then four at once. For each it prints how the
// request ended (read, or refused as too large to hold), the peak rise of resident memory above
// the figure just before the request (the body included) and what is still resident a second
// after it ended, medians of the runs; and it checks them against what the reader promises: a
// peak rise of at most ten times the cap and a resident rise of at most 16 MiB, four times
// both for four requests at once.
//
// Each side runs in a process of its own (this program re-executes itself), against a fake
// server in this process; the side reports its own resident figures (VmHWM, VmRSS: a spawned
// child's ru_maxrss would count this process's pages, which it shared until exec) and wait4
// gives its minor page faults and CPU time. Options: --runs N (default 5 for the first table,
// at most 3 for the second). Exits 1 when a figure is beyond its bound. Needs nothing else.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

#include "opensearch/src/http.hpp"
#include "qdrant/src/http.hpp"
#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/testing/fake_http_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCap = 8u << 20;
constexpr const char* kSearchPath = "/bench/_search";
constexpr const char* kScrollPath = "/collections/bench/points/scroll";

// Elements with a hundred small numbers each until the answer is just under the cap.
std::string dense_answer(const std::string& head, const std::string& element_head,
                         const std::string& element_tail, const std::string& tail) {
  std::string numbers;
  for (int i = 0; i < 100; ++i) numbers += (i ? "," : "") + std::to_string(i);
  std::string out = head;
  for (int i = 0;; ++i) {
    std::string element = (i ? "," : "") + element_head + std::to_string(i) + element_tail +
                          "{\"v\":[" + numbers + "]}}";
    if (out.size() + element.size() + tail.size() > kCap) break;
    out += element;
  }
  return out + tail;
}

std::string search_answer() {
  return dense_answer(
      R"({"took":1,"timed_out":false,"hits":{"total":{"value":1,"relation":"eq"},"hits":[)",
      R"({"_index":"bench","_id":")", R"(","_score":1,"_source":)", "]}}");
}

std::string scroll_answer() {
  return dense_answer(R"({"status":"ok","time":0.001,"result":{"points":[)", R"({"id":)",
                      R"(,"payload":)", R"(],"next_page_offset":null}})");
}

// The shapes of the second table, each just under the cap.
struct Shape {
  const char* name;
  std::string body;
};

// `head`, then `piece` and `separator` in turn as often as they fit, then `tail`.
std::string repeated(const std::string& head, const std::string& piece,
                     const std::string& separator, const std::string& tail) {
  std::string out = head;
  for (bool first = true; out.size() + separator.size() + piece.size() + tail.size() <= kCap;
       first = false) {
    if (!first) out += separator;
    out += piece;
  }
  return out + tail;
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"[0,...]", repeated("[", "0", ",", "]")});
  out.push_back({"[null,...]", repeated("[", "null", ",", "]")});
  out.push_back({"[\"\",...]", repeated("[", "\"\"", ",", "]")});
  out.push_back({"one long string", "\"" + std::string(kCap - 2, 'x') + "\""});
  {
    std::string keys = "{";
    for (std::size_t i = 0;; ++i) {
      std::string member = (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
      if (keys.size() + member.size() + 1 > kCap) break;
      keys += member;
    }
    out.push_back({"many distinct keys", keys + "}"});
  }
  out.push_back({"[[],...]", repeated("[", "[]", ",", "]")});
  out.push_back({"[{},...]", repeated("[", "{}", ",", "]")});
  // 120 levels in all, the outer array included.
  out.push_back({"arrays 120 deep",
                 repeated("[", std::string(119, '[') + "0" + std::string(119, ']'), ",", "]")});
  std::string object = "0";
  for (int i = 0; i < 119; ++i) object = "{\"a\":" + object + "}";
  out.push_back({"objects 120 deep", repeated("[", object, ",", "]")});
  out.push_back({"one key repeated", repeated("{", "\"a\":1", ",", "}")});
  return out;
}

tavolk::ConnectionConfig config_for(std::uint16_t port) {
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// One side's request.
int request(const std::string& name, std::uint16_t port) {
  if (name == "opensearch") {
    auto client =
        tavolk::opensearch::opensearch_client_config(config_for(port), std::nullopt, std::nullopt);
    if (!client) return 2;
    tavolk::json::Object query{{"size", 10000}};
    auto answer = tavolk::opensearch::opensearch_request(*client, {"bench", "_search"}, {}, &query);
    if (!answer) {
      std::fprintf(stderr, "opensearch: %s\n", answer.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (name == "qdrant") {
    auto client = tavolk::qdrant::qdrant_client_config(config_for(port), std::nullopt, std::nullopt,
                                                       tavolk::qdrant::QdrantLimits{});
    if (!client) return 2;
    tavolk::json::Value body(tavolk::json::Object{{"limit", 10000}, {"with_payload", true}});
    auto answer = tavolk::qdrant::qdrant_points_request(*client, "bench", "scroll", body);
    if (!answer) {
      std::fprintf(stderr, "qdrant: %s\n", answer.error().text().c_str());
      return 1;
    }
    return 0;
  }
  // The floors: the same request, the body kept and not parsed.
  tavolk::http::HttpClient http;
  tavolk::http::Request request;
  request.method = tavolk::http::Request::Method::Post;
  request.url = "http://127.0.0.1:" + std::to_string(port) +
                (name == "opensearch-floor" ? kSearchPath : kScrollPath);
  request.body = "{}";
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = http.send(request);
  return answer && answer->body.size() > kCap / 2 ? 0 : 1;
}

// How one shape's request ended.
enum Outcome : long { kRead = 0, kRefused = 1, kOtherFailure = 2 };

// One request of the second table: the engine's request routine on GET /shape.
Outcome shape_request(const std::string& engine, std::uint16_t port, const std::string& path) {
  std::optional<tavolk::CoreError> failed;
  if (engine == "opensearch") {
    auto client =
        tavolk::opensearch::opensearch_client_config(config_for(port), std::nullopt, std::nullopt);
    if (!client) return kOtherFailure;
    auto answer = tavolk::opensearch::opensearch_request(*client, {path}, {}, nullptr);
    if (!answer) failed = answer.error();
  } else {
    auto client = tavolk::qdrant::qdrant_client_config(config_for(port), std::nullopt, std::nullopt,
                                                       tavolk::qdrant::QdrantLimits{});
    if (!client) return kOtherFailure;
    auto answer = tavolk::qdrant::qdrant_request(*client, {path}, nullptr, false);
    if (!answer) failed = answer.error();
  }
  if (!failed) return kRead;
  return failed->text().find("too large to read") != std::string::npos ? kRefused : kOtherFailure;
}

// A second-table side, in its own process: a small request first (so that the libraries are
// loaded and their first allocations made), then `at_once` requests of the shape on threads of
// their own; its peak rise, what is resident a second later and how the requests ended go to
// the report file.
int shape_side(const std::string& engine, std::uint16_t port, int at_once, const char* report) {
  if (shape_request(engine, port, "warm") != kRead) return 2;
  const long before = tavolk::bench::own_status_kib("VmRSS");
  if (!tavolk::bench::reset_own_peak()) return 2;
  std::vector<Outcome> outcomes(static_cast<std::size_t>(at_once), kOtherFailure);
  std::vector<std::thread> threads;
  for (int i = 0; i < at_once; ++i)
    threads.emplace_back([&, i] { outcomes[i] = shape_request(engine, port, "shape"); });
  for (std::thread& thread : threads) thread.join();
  const long peak = tavolk::bench::own_peak_kib() - before;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long resident = tavolk::bench::own_status_kib("VmRSS") - before;
  long outcome = outcomes[0];
  for (Outcome o : outcomes)
    if (o != outcomes[0]) outcome = kOtherFailure;
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld %ld %ld\n", peak, resident, outcome);
  return std::fclose(out) == 0 ? 0 : 1;
}

// One side, in its own process: the request, then its peak on standard output.
int side(const std::string& name, std::uint16_t port) {
  const int failed = request(name, port);
  if (failed != 0) return failed;
  std::printf("%ld\n", tavolk::bench::own_peak_kib());
  return 0;
}

struct Measure {
  double wall_ms, cpu_ms;
  long minor_faults, peak_kib;
};

// Runs one side in a child process; false when it failed.
bool measure(const std::string& program, const std::string& name, std::uint16_t port,
             Measure& out) {
  std::vector<std::string> arguments{program, "--side", name, std::to_string(port)};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    return false;
  }
  std::string printed;
  char buffer[64];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out.cpu_ms = tavolk::bench::cpu_ms(usage);
  out.minor_faults = usage.ru_minflt;
  out.peak_kib = std::atol(printed.c_str());
  return out.peak_kib > 0;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct ShapeFigures {
  long peak_kib = -1;
  long resident_kib = -1;
  long outcome = kOtherFailure;
};

// One run of a second-table side in a process of its own.
ShapeFigures run_shape_side(const std::string& engine, std::uint16_t port, int at_once) {
  ShapeFigures figures;
  const std::optional<std::string> report = tavolk::bench::run_self_for_report(
      {"--shape-side", engine, std::to_string(port), std::to_string(at_once)});
  if (report && std::sscanf(report->c_str(), "%ld %ld %ld", &figures.peak_kib,
                            &figures.resident_kib, &figures.outcome) != 3)
    figures.peak_kib = -1;
  return figures;
}

// The second table; false when a figure is beyond its bound.
bool shapes_table(int runs) {
  constexpr long kPeakBound = 10 * static_cast<long>(kCap / 1024);
  constexpr long kResidentBound = 16 * 1024;
  const char* outcomes[] = {"read", "refused", "failed"};
  std::printf(
      "\nshapes of %zu bytes at most, medians of %d runs; bounds: peak rise %ld MiB, "
      "resident rise %ld MiB (four times both for 4 at once)\n",
      kCap, runs, kPeakBound / 1024, kResidentBound / 1024);
  std::printf("%-11s %-19s %9s %10s %12s %9s %10s %12s\n", "engine", "shape", "1: ended",
              "peak MiB", "resident MiB", "4: ended", "peak MiB", "resident MiB");
  bool within = true;
  for (const Shape& shape : shapes()) {
    tavolk::testing::FakeHttpServer server;
    server.route("GET", "/warm", tavolk::testing::FakeAnswer{.body = "{}"});
    server.route("GET", "/shape", tavolk::testing::FakeAnswer{.body = shape.body});
    for (const char* engine : {"opensearch", "qdrant"}) {
      std::printf("%-11s %-19s", engine, shape.name);
      for (int at_once : {1, 4}) {
        std::vector<long> peaks, residents;
        long outcome = -1;
        for (int run = 0; run < runs; ++run) {
          const ShapeFigures f = run_shape_side(engine, server.port(), at_once);
          if (f.peak_kib < 0) {
            std::printf("\n%s failed\n", engine);
            return false;
          }
          peaks.push_back(f.peak_kib);
          residents.push_back(f.resident_kib);
          outcome = outcome < 0 || outcome == f.outcome ? f.outcome : kOtherFailure;
        }
        const long peak = median(peaks), resident = median(residents);
        std::printf(" %9s %10.1f %12.1f", outcomes[outcome], peak / 1024.0, resident / 1024.0);
        if (peak > at_once * kPeakBound || resident > at_once * kResidentBound ||
            outcome == kOtherFailure)
          within = false;
      }
      std::printf("\n");
    }
  }
  std::printf(within ? "every shape within its bounds\n" : "a shape is beyond its bounds\n");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--shape-side")
    return shape_side(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                      argv[5]);
  if (argc == 4 && std::string(argv[1]) == "--side")
    return side(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  const std::string program(self, static_cast<std::size_t>(length));

  tavolk::testing::FakeHttpServer server;
  const std::string search = search_answer(), scroll = scroll_answer();
  server.route("POST", kSearchPath, tavolk::testing::FakeAnswer{.body = search});
  server.route("POST", kScrollPath, tavolk::testing::FakeAnswer{.body = scroll});
  std::printf("answers: search %zu bytes, scroll %zu bytes (cap %zu); %d runs per side\n",
              search.size(), scroll.size(), kCap, runs);
  std::printf("%-17s %9s %9s %12s %10s %9s\n", "side", "wall ms", "cpu ms", "minor faults",
              "peak MiB", "peak/cap");
  double peaks[4] = {};
  const char* sides[] = {"opensearch", "opensearch-floor", "qdrant", "qdrant-floor"};
  for (int s = 0; s < 4; ++s) {
    std::vector<double> wall, cpu;
    std::vector<long> faults, peak;
    for (int run = 0; run < runs; ++run) {
      Measure m{};
      if (!measure(program, sides[s], server.port(), m)) {
        std::fprintf(stderr, "%s failed\n", sides[s]);
        return 1;
      }
      wall.push_back(m.wall_ms);
      cpu.push_back(m.cpu_ms);
      faults.push_back(m.minor_faults);
      peak.push_back(m.peak_kib);
    }
    peaks[s] = median(peak) / 1024.0;
    std::printf("%-17s %9.1f %9.1f %12ld %10.1f %9.1f\n", sides[s], median(wall), median(cpu),
                median(faults), peaks[s], peaks[s] / 8.0);
  }
  std::printf("opensearch / floor (peak): %.2f\n", peaks[0] / peaks[1]);
  std::printf("qdrant / floor (peak):     %.2f\n", peaks[2] / peaks[3]);
  return shapes_table(std::min(runs, 3)) ? 0 : 1;
}
