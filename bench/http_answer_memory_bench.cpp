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
// Last, the views and consoles built from what they read, against hostile fake servers: the
// Qdrant vectors, payload indexes, cluster and overview views and console, the OpenSearch
// access view, the MongoDB console and Documents view (on a 40 MB first batch, and on one just
// under the largest reply a server sends), and the Redis Keys and Memory views over
// sixteen keys whose TYPE replies are 60 MiB each and PTTL and MEMORY USAGE replies 16 MiB
// (replies of a few bytes, which the engine reads past); one request, then four at once, each
// answer written out as the command layer sends it. For each it prints how the requests ended,
// the peak rise, the resident rise a second after the answers went out (and the free heap was
// given back, as the program's window does after a large answer) and the side's CPU time, and
// checks the same bounds as the second table.
//
// Each side runs in a process of its own (this program re-executes itself), against a fake
// server in this process; the side reports its own resident figures (VmHWM, VmRSS: a spawned
// child's ru_maxrss would count this process's pages, which it shared until exec) and wait4
// gives its minor page faults and CPU time. Options: --runs N (default 5 for the first table,
// at most 3 for the others), --views (the third table alone), --case NAME (of the third table,
// only the cases named NAME). Exits 1 when a figure is beyond its bound. Needs nothing else.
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
#include "tavolk/core/heap.hpp"
#include "tavolk/core/http_client.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/opensearch/opensearch.hpp"
#include "tavolk/qdrant/qdrant.hpp"
#include "tavolk/testing/fake_http_server.hpp"
#if TAVOLK_BENCH_HEAP_RULES
#include "process_memory.hpp"
#endif
#ifdef TAVOLK_BENCH_MONGODB
#include "tavolk/mongodb/mongodb.hpp"
#include "tavolk/testing/fake_mongodb.hpp"
#endif
#ifdef TAVOLK_BENCH_REDIS
#include "tavolk/redis/redis.hpp"
#include "tavolk/testing/fake_resp_server.hpp"
#endif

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

// ---- The third table: views and consoles on hostile servers ------------------------------

// `count` escaped quotes (`\"`), the text that grows most when shown: a cell holds each as a
// quote, and a cell's JSON text escapes it again.
std::string quotes(std::size_t count) {
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) out += "\\\"";
  return out;
}

// Quotes to fill `head` + quotes + `tail` to just under the cap.
std::string filled(const std::string& head, const std::string& tail) {
  return head + quotes((kCap - head.size() - tail.size()) / 2) + tail;
}

// `head`, numbers 0 separated by commas until just under the cap, then `tail`.
std::string zeros(const std::string& head, const std::string& tail) {
  std::string out = head + "0";
  while (out.size() + 2 + tail.size() <= kCap) out += ",0";
  return out + tail;
}

struct ViewCase {
  const char* name;
  const char* engine;     // "qdrant", "opensearch", "mongodb" or "redis"
  const char* view;       // a view id, or "console"
  const char* params;     // the view's parameters or the console's input
  const char* warm_view;  // the same kind of request on a small answer, run first
  const char* warm_params;
};

const ViewCase kViewCases[] = {
    {"vectors (quotes)", "qdrant", "vectors", R"({"collection":"big"})", "vectors",
     R"({"collection":"small"})"},
    {"vectors (numbers)", "qdrant", "vectors", R"({"collection":"dense"})", "vectors",
     R"({"collection":"small"})"},
    {"indexes", "qdrant", "indexes", R"({"collection":"big"})", "indexes",
     R"({"collection":"small"})"},
    {"cluster", "qdrant", "cluster", "null", "collections", "null"},
    {"overview", "qdrant", "overview", "null", "collections", "null"},
    {"console scroll", "qdrant", "console", R"({"collection":"big","operation":"scroll"})",
     "console", R"({"collection":"small","operation":"scroll"})"},
    {"access", "opensearch", "access", "null", "nodes", "null"},
#ifdef TAVOLK_BENCH_MONGODB
    // "big" answers a first batch of 40 MB under a declared limit of 48 MB, refused at its
    // length; "largest" one just under the largest reply a server sends (16 MiB + 16 KiB),
    // which libmongoc 1.23 reads whole and holds three times (its read buffer, the message,
    // the reply document) before the 8 MiB cap refuses it as its documents are converted.
    {"console find", "mongodb", "console", R"({"find":"big"})", "console", R"({"find":"small"})"},
    {"documents", "mongodb", "documents", R"({"collection":"big"})", "documents",
     R"({"collection":"small"})"},
    {"console find 16M", "mongodb", "console", R"({"find":"largest"})", "console",
     R"({"find":"small"})"},
    {"documents 16M", "mongodb", "documents", R"({"collection":"largest"})", "documents",
     R"({"collection":"small"})"},
#endif
#ifdef TAVOLK_BENCH_REDIS
    // Both warmed by a page of the Keys view over the keys that answer small.
    {"keys", "redis", "keys", R"({"pattern":"big:*"})", "keys", R"({"pattern":"small:*"})"},
    {"memory", "redis", "memory", "null", "keys", R"({"pattern":"small:*"})"},
#endif
};

#ifdef TAVOLK_BENCH_REDIS
// What a Redis server answers of a key's type, lifetime and size: a few bytes, and here for
// the keys named "big:" (a SCAN without a pattern finds those) 60 MiB of type and 16 MiB of
// digits for each number, bulk strings the engine must read past rather than keep.
constexpr std::size_t kHugeTypeBytes = 60u << 20;
constexpr std::size_t kHugeNumberBytes = 16u << 20;

tavolk::testing::FakeRespServer::Script redis_script() {
  namespace resp = tavolk::testing::resp;
  auto huge_type =
      std::make_shared<const std::string>(resp::bulk(std::string(kHugeTypeBytes, 'x')));
  auto huge_number =
      std::make_shared<const std::string>(resp::bulk(std::string(kHugeNumberBytes, '1')));
  return [huge_type, huge_number](const std::vector<std::string>& command,
                                  int) -> std::optional<std::string> {
    const std::string& name = command[0];
    const bool big = command.size() > 1 && command.back().starts_with("big:");
    if (name == "INFO")
      return resp::bulk(
          "redis_version:7.0.0\r\nused_memory:100\r\n# Keyspace\r\n"
          "db0:keys=16,expires=0\r\n");
    if (name == "SCAN") {
      // SCAN 0 MATCH <pattern> COUNT n from the Keys view, SCAN 0 COUNT 500 from the memory one.
      const bool small =
          command.size() > 3 && command[2] == "MATCH" && command[3].starts_with("small:");
      std::vector<std::string> keys;
      for (int i = 0; i < 16; ++i) keys.push_back((small ? "small:" : "big:") + std::to_string(i));
      return resp::array({resp::bulk("0"), resp::texts(keys)});
    }
    if (name == "TYPE") return big ? *huge_type : resp::simple("string");
    if (name == "PTTL") return big ? *huge_number : resp::integer(-1);
    if (name == "MEMORY" && command.size() > 1 && command[1] == "USAGE")
      return big ? *huge_number : resp::integer(10);
    if (name == "COMMAND") return resp::array({resp::null_bulk()});
    if (name == "FT._LIST" || name == "MEMORY") return resp::error("ERR no");
    return resp::simple("OK");
  };
}
#endif

// A Qdrant server whose collection "big" (and "dense", "c00" to "c19") hold answers at the cap.
void route_qdrant(tavolk::testing::FakeHttpServer& server, const ViewCase& c) {
  using tavolk::testing::FakeAnswer;
  const std::string ok = R"({"status":"ok","result":)";
  server.route("GET", "/", FakeAnswer{.body = R"({"title":"qdrant","version":"1.12.4"})"});
  server.route(
      "GET", "/collections/small",
      FakeAnswer{.body = ok + R"({"status":"green","config":{"params":{"vectors":)"
                              R"({"size":4,"distance":"Cosine"}}},"payload_schema":{}}})"});
  server.route("POST", "/collections/small/points/scroll",
               FakeAnswer{.body = ok + R"({"points":[{"id":1,"payload":{}}]}})"});
  const std::string view = c.view;
  std::string names = R"({"name":"small"})";
  if (view == "vectors") {
    server.route("GET", "/collections/big",
                 FakeAnswer{.body = filled(ok + R"({"config":{"params":{"vectors":{"size":4,)"
                                                R"("distance":")",
                                           R"(","on_disk":true}},"hnsw_config":{"m":16}}}})")});
    server.route("GET", "/collections/dense",
                 FakeAnswer{.body = zeros(ok + R"({"config":{"params":{"vectors":{"v":{"size":[)",
                                          "]}}}}}}")});
  } else if (view == "indexes") {
    server.route("GET", "/collections/big",
                 FakeAnswer{.body = filled(ok + R"({"config":{"params":{}},"payload_schema":)"
                                                R"({"f":{"data_type":"keyword","params":{"q":")",
                                           R"("}}}}})")});
  } else if (view == "console") {
    server.route("POST", "/collections/big/points/scroll",
                 FakeAnswer{.body = filled(ok + R"({"points":[{"id":1,"payload":{"t":")",
                                           R"("}}],"next_page_offset":null}})")});
  } else if (view == "overview") {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      names += R"(,{"name":")" + name + R"("})";
      server.route("GET", "/collections/" + name,
                   FakeAnswer{.body = filled(ok + R"({"status":"green","points_count":1,)"
                                                  R"("optimizer_status":{"error":")",
                                             R"("},"config":{"params":{}}}})")});
    }
  }
  server.route("GET", "/collections",
               FakeAnswer{.body = ok + R"({"collections":[)" + names + "]}}"});
  // The cluster answer is read by the connect probe too, before anything is measured.
  server.route(
      "GET", "/cluster",
      FakeAnswer{.body = view == "cluster"
                             ? filled(ok + R"({"status":"enabled","peers":{"p":")", R"("}}})")
                             : ok + R"({"status":"disabled"}})"});
}

// An OpenSearch server whose account has two roles of write permissions just under the cap.
void route_opensearch(tavolk::testing::FakeHttpServer& server) {
  using tavolk::testing::FakeAnswer;
  server.route("GET", "/",
               FakeAnswer{.body = R"({"name":"n","cluster_name":"c","version":{"distribution":)"
                                  R"("opensearch","number":"3.1.0"},"tagline":"t"})"});
  server.route("GET", "/_cat/nodes", FakeAnswer{.body = "[]"});
  server.route("GET", "/_plugins/_security/authinfo",
               FakeAnswer{.body = R"({"user_name":"u","roles":["r0","r1"]})"});
  std::string actions, patterns;
  for (int i = 0; i < 100; ++i) {
    actions += (i ? ",\"" : "\"") + std::string("indices:data/write/a") + std::to_string(i) + "\"";
    patterns += (i ? ",\"" : "\"") + std::string("logs-") + std::to_string(i) + "-*\"";
  }
  const std::string entry =
      R"({"index_patterns":[)" + patterns + R"(],"allowed_actions":[)" + actions + "]}";
  for (const char* role : {"r0", "r1"})
    server.route(
        "GET", std::string("/_plugins/_security/api/roles/") + role,
        FakeAnswer{.body = repeated(std::string(R"({")") + role + R"(":{"index_permissions":[)",
                                    entry, ",", "]}}")});
}

// One request of a view side: the view's or the console's answer, written out as the command
// layer sends it (the envelope put around the text in its own buffer), then dropped, under the
// request budget the command layer opens. True
// when it answered; `failure` holds the text of a failure.
bool view_request(tavolk::EngineSession& session, const char* view, const char* params,
                  std::string& failure) {
  // The budget the command layer gives every request.
  tavolk::RequestBudget::Scope budget(tavolk::RequestBudget::for_cap());
  std::string text;
  if (std::string(view) == "console") {
    auto answer = session.run_console_answer(params);
    if (!answer) {
      failure = answer.error().text();
      return false;
    }
    text = std::move(answer->text);
  } else {
    auto parsed = tavolk::json::parse(params);
    auto answer = session.load_view_answer(view, parsed ? *parsed : tavolk::json::Value());
    if (!answer) {
      failure = answer.error().text();
      return false;
    }
    text = std::move(*answer);
  }
  text.insert(0, R"({"ok":true,"value":)");
  text += '}';
  return true;
}

// A third-table side, in its own process: connects, runs the view once on a small answer,
// then `at_once` requests of the hostile one on threads of their own; reports its peak rise,
// the resident rise a second after the answers went out, its CPU time and how they ended.
int view_side(int index, std::uint16_t port, int at_once, const char* report) {
  const ViewCase& c = kViewCases[index];
  tavolk::ConnectionConfig config = config_for(port);
  std::unique_ptr<tavolk::EngineConnector> connector;
  const std::string engine = c.engine;
  if (engine == "qdrant")
    connector = std::make_unique<tavolk::qdrant::QdrantConnector>();
  else if (engine == "opensearch")
    connector = std::make_unique<tavolk::opensearch::OpenSearchConnector>();
#ifdef TAVOLK_BENCH_REDIS
  else if (engine == "redis") {
    connector = std::make_unique<tavolk::redis::RedisConnector>();
    config.engine = tavolk::EngineKind::Redis;
  }
#endif
#ifdef TAVOLK_BENCH_MONGODB
  else if (engine == "mongodb") {
    connector = std::make_unique<tavolk::mongodb::MongoConnector>();
    config.engine = tavolk::EngineKind::Mongodb;
    config.database = "bench";
  }
#endif
  if (!connector) return 2;
  // A console runs one request at a time per session: four at once are four sessions.
  const bool console = std::string(c.view) == "console";
  std::vector<std::unique_ptr<tavolk::EngineSession>> sessions;
  for (int i = 0; i < (console ? at_once : 1); ++i) {
    auto session = connector->connect(config, std::nullopt, std::nullopt);
    if (!session) {
      std::fprintf(stderr, "%s: %s\n", c.name, session.error().text().c_str());
      return 2;
    }
    std::string failure;
    if (!view_request(**session, c.warm_view, c.warm_params, failure)) {
      std::fprintf(stderr, "%s warm-up: %s\n", c.name, failure.c_str());
      return 2;
    }
    sessions.push_back(std::move(*session));
  }
  tavolk::give_back_free_heap();
  const long before = tavolk::bench::own_status_kib("VmRSS");
  if (!tavolk::bench::reset_own_peak()) return 2;
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  std::vector<std::string> failures(static_cast<std::size_t>(at_once));
  std::vector<int> answered(static_cast<std::size_t>(at_once), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < at_once; ++i)
    threads.emplace_back([&, i] {
      answered[i] = view_request(*sessions[console ? i : 0], c.view, c.params, failures[i]);
    });
  for (std::thread& thread : threads) thread.join();
  const auto [peak, cpu, resident] =
      tavolk::bench::after_requests(before, start, tavolk::give_back_free_heap);
  // Every request answered, or every one failed with the same text.
  long outcome = answered[0] ? kRead : kRefused;
  for (int i = 0; i < at_once; ++i)
    if (answered[i] != answered[0] || failures[i] != failures[0]) outcome = kOtherFailure;
  if (outcome == kRefused && failures[0].find("exceed") == std::string::npos)
    outcome = kOtherFailure;
  if (outcome == kOtherFailure) std::fprintf(stderr, "%s: %s\n", c.name, failures[0].c_str());
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%ld %ld %ld %.1f\n", peak, resident, outcome, cpu);
  return std::fclose(out) == 0 ? 0 : 1;
}

// The third table; false when a figure is beyond its bound.
bool views_table(int runs, const std::string& only) {
  constexpr long kPeakBound = 10 * static_cast<long>(kCap / 1024);
  constexpr long kResidentBound = 16 * 1024;
  const char* outcomes[] = {"answered", "refused", "failed"};
  std::printf(
      "\nviews and consoles on hostile servers, medians of %d runs; bounds: peak rise %ld MiB, "
      "resident rise %ld MiB (four times both for 4 at once)\n",
      runs, kPeakBound / 1024, kResidentBound / 1024);
  std::printf("%-11s %-18s %9s %9s %9s %7s %9s %9s %9s %7s\n", "engine", "case", "1: ended",
              "peak MiB", "res MiB", "cpu ms", "4: ended", "peak MiB", "res MiB", "cpu ms");
  bool within = true;
  for (int index = 0; index < static_cast<int>(std::size(kViewCases)); ++index) {
    const ViewCase& c = kViewCases[index];
    if (!only.empty() && only != c.name) continue;
    std::optional<tavolk::testing::FakeHttpServer> http;
#ifdef TAVOLK_BENCH_MONGODB
    std::optional<tavolk::testing::FakeMongoServer> mongo;
#endif
#ifdef TAVOLK_BENCH_REDIS
    std::optional<tavolk::testing::FakeRespServer> redis;
#endif
    std::uint16_t port = 0;
    if (std::string(c.engine) == "qdrant") {
      http.emplace();
      route_qdrant(*http, c);
      port = http->port();
    } else if (std::string(c.engine) == "opensearch") {
      http.emplace();
      route_opensearch(*http);
      port = http->port();
    }
#ifdef TAVOLK_BENCH_REDIS
    else if (std::string(c.engine) == "redis") {
      redis.emplace(redis_script());
      port = redis->port();
    }
#endif
#ifdef TAVOLK_BENCH_MONGODB
    else if (std::string(c.engine) == "mongodb") {
      mongo.emplace();
      auto text_document = [](std::size_t bytes) {
        bson_t* document = bson_new();
        const std::string text(bytes, 'x');
        bson_append_utf8(document, "_id", 3, text.data(), static_cast<int>(text.size()));
        return tavolk::testing::Document(document);
      };
      std::vector<tavolk::testing::Document> big, largest, small;
      for (int i = 0; i < 40; ++i) big.push_back(text_document(1 << 20));
      // Sixteen documents of 1 MiB less their share of the batch's keys and framing.
      for (int i = 0; i < 16; ++i) largest.push_back(text_document((1 << 20) - 64));
      small.push_back(tavolk::testing::document_from_json(R"({"_id": 1})"));
      mongo->add_collection("bench", "big", std::move(big));
      mongo->add_collection("bench", "largest", std::move(largest));
      mongo->add_collection("bench", "small", std::move(small));
      port = mongo->port();
    }
#endif
    std::printf("%-11s %-18s", c.engine, c.name);
    for (int at_once : {1, 4}) {
      std::vector<long> peaks, residents;
      std::vector<double> cpus;
      long outcome = -1;
      for (int run = 0; run < runs; ++run) {
        ShapeFigures f;
        double cpu = 0;
        const std::optional<std::string> report = tavolk::bench::run_self_for_report(
            {"--view-side", std::to_string(index), std::to_string(port), std::to_string(at_once)});
        if (!report || std::sscanf(report->c_str(), "%ld %ld %ld %lf", &f.peak_kib, &f.resident_kib,
                                   &f.outcome, &cpu) != 4) {
          std::printf("\n%s failed\n", c.name);
          return false;
        }
        peaks.push_back(f.peak_kib);
        residents.push_back(f.resident_kib);
        cpus.push_back(cpu);
        outcome = outcome < 0 || outcome == f.outcome ? f.outcome : kOtherFailure;
      }
      const long peak = median(peaks), resident = median(residents);
      std::printf(" %9s %9.1f %9.1f %7.0f", outcomes[outcome], peak / 1024.0, resident / 1024.0,
                  median(cpus));
      if (peak > at_once * kPeakBound || resident > at_once * kResidentBound ||
          outcome == kOtherFailure)
        within = false;
    }
    std::printf("\n");
  }
  std::printf(within ? "every view within its bounds\n" : "a view is beyond its bounds\n");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--view-side") {
#if TAVOLK_BENCH_HEAP_RULES
    // The views and consoles run under the program's heap rules: one arena, and blocks of
    // 1 MiB or more on pages of their own.
    tavolk::app::bound_heap_arenas();
#endif
    return view_side(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])),
                     std::atoi(argv[4]), argv[5]);
  }
  if (argc == 6 && std::string(argv[1]) == "--shape-side")
    return shape_side(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                      argv[5]);
  if (argc == 4 && std::string(argv[1]) == "--side")
    return side(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  int runs = 5;
  bool only_views = false;
  std::string only_case;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--case" && i + 1 < argc) {
      only_case = argv[i + 1];
      only_views = true;
    }
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--views") only_views = true;
  }
  if (only_views) return views_table(std::min(runs, 3), only_case) ? 0 : 1;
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
  const bool within = shapes_table(std::min(runs, 3));
  return views_table(std::min(runs, 3), "") && within ? 0 : 1;
}
