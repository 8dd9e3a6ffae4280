// Peak memory of one OpenSearch request (a search) and one Qdrant request (a scroll of points)
// on an answer just under the 8 MiB body cap, each beside its floor: the same request sent
// through core's HTTP client with the body kept and not parsed. Each side runs in a process
// of its own (this program re-executes itself), against a fake server in this process; the
// side reports its own peak resident set (VmHWM: a spawned child's ru_maxrss would count
// this process's pages, which it shared until exec) and wait4 gives its minor page faults
// and CPU time. Prints the
// medians of each side, the peak beside the cap and the ratio of each engine to its floor.
//
// The answers are dense with small numbers, the shape that costs a parsed tree most per
// byte. Options: --runs N (default 5). Needs nothing else.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

tavolk::ConnectionConfig config_for(std::uint16_t port) {
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// The peak resident set of this process in KiB, from /proc/self/status.
long own_peak_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long peak = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  std::fclose(status);
  return peak;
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

// One side, in its own process: the request, then its peak on standard output.
int side(const std::string& name, std::uint16_t port) {
  const int failed = request(name, port);
  if (failed != 0) return failed;
  std::printf("%ld\n", own_peak_kib());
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
  out.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  out.minor_faults = usage.ru_minflt;
  out.peak_kib = std::atol(printed.c_str());
  return out.peak_kib > 0;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
