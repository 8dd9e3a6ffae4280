// The ClickHouse console's walk through the catalogue, against the engine's fake server: a
// catalogue of 100,000 views each reading the next, connect, and one console run whose
// statement reads the first of them (the walk asks for names in rounds, then reads the whole
// catalogue a page at a time), the chain ending at a local table (the statement runs) or at a
// URL table (it is refused). Then a catalogue of about 60 MB of view texts: what connect
// holds, the most a run holds, and what is still held a second after the run and after
// disconnect. The goal: connect and each run within the 15-second limits of the probe and
// the look-up; the program fails when one is past it. Runs under the program's heap rules
// (app/process_memory.hpp) where the shell's services are built.
//
// With --server-views N and the test server's variables (source DIR/services.env after
// `scripts/services start DIR clickhouse`), also a chain of N views on the 18.16 server ending
// at a URL table, created first (a view takes the server a few ms) and dropped after.
//
// Options: --views N (default 100000), --runs N (default 3), --server-views N (default 0).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fake_clickhouse.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"
#include "tavolk/core/http_client.hpp"
#if TAVOLK_BENCH_HEAP_RULES
#include "process_memory.hpp"
#endif

namespace {

using tavolk::clickhouse::testing::CatalogueEntry;
using tavolk::clickhouse::testing::compact_body;
using tavolk::clickhouse::testing::FakeClickHouse;
using tavolk::clickhouse::testing::ok;
using Clock = std::chrono::steady_clock;

constexpr double kLimitMs = 15'000;
constexpr const char* kInput = "SELECT * FROM d.c0";

// Views d.c0 … d.c{n-1}, each reading the next, the last reading `last`; each text padded by
// a comment to `text_bytes` when that is larger.
std::vector<CatalogueEntry> chain(int n, const std::string& last, std::size_t text_bytes = 0) {
  std::vector<CatalogueEntry> views;
  views.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    std::string text = "CREATE VIEW d.c" + std::to_string(i) + " (a UInt8) AS SELECT a FROM " +
                       (i + 1 < n ? "d.c" + std::to_string(i + 1) : last);
    if (text.size() + 6 < text_bytes)
      text += " /* " + std::string(text_bytes - text.size() - 6, 'x') + " */";
    views.push_back({"d", "c" + std::to_string(i), "View", std::move(text)});
  }
  return views;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double resident_mib() {
  return tavolk::bench::own_status_kib("VmRSS") / 1024.0;
}

std::unique_ptr<tavolk::EngineSession> connect(const FakeClickHouse& fake) {
  auto session =
      tavolk::clickhouse::ClickHouseConnector().connect(fake.config(), std::nullopt, std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n",
                 tavolk::core_error_display(session.error()).c_str());
    return nullptr;
  }
  return std::move(*session);
}

// Sends `sql` to the test server as its administrator, without readonly.
bool admin(const std::string& sql) {
  tavolk::http::Request request;
  request.method = tavolk::http::Request::Method::Post;
  request.url = "http://" + tavolk::bench::env("TAVOLK_CLICKHOUSE_HOST") + ":" +
                tavolk::bench::env("TAVOLK_CLICKHOUSE_HTTP_PORT") + "/";
  request.basic_auth = tavolk::http::BasicAuth{tavolk::bench::env("TAVOLK_CLICKHOUSE_USER"),
                                               tavolk::bench::env("TAVOLK_CLICKHOUSE_PASSWORD")};
  request.body = sql;
  auto response = tavolk::http::HttpClient().send(request);
  return response && response->status == 200;
}

// A chain of `n` views on the test server ending at a URL table: connect, and a run that
// reads the first, refused once the walk has found the end (nothing is sent, so no listener
// is needed). Only the refusal is asked for: 18.16 itself fails (its server process ends) on
// a read through a chain of about 300 views.
bool server_chain(int n, int runs) {
  const std::string db = "tavolk_bench_chain";
  if (!admin("DROP DATABASE IF EXISTS " + db) || !admin("CREATE DATABASE " + db) ||
      !admin("CREATE TABLE " + db + ".url_t (a UInt8) ENGINE = URL('http://127.0.0.1:9/', CSV)"))
    return false;
  for (int i = n - 1; i >= 0; --i)
    if (!admin("CREATE VIEW " + db + ".c" + std::to_string(i) + " AS SELECT a FROM " + db + "." +
               (i + 1 < n ? "c" + std::to_string(i + 1) : std::string("url_t"))))
      return false;
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.engine = tavolk::EngineKind::Clickhouse;
  config.host = tavolk::bench::env("TAVOLK_CLICKHOUSE_HOST");
  config.port = static_cast<std::uint16_t>(
      std::atoi(tavolk::bench::env("TAVOLK_CLICKHOUSE_HTTP_PORT").c_str()));
  config.username = tavolk::bench::env("TAVOLK_CLICKHOUSE_USER");
  std::vector<double> connects, walks;
  std::string outcome;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto session = tavolk::clickhouse::ClickHouseConnector().connect(
        config, tavolk::bench::env("TAVOLK_CLICKHOUSE_PASSWORD"), std::nullopt);
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n",
                   tavolk::core_error_display(session.error()).c_str());
      return false;
    }
    connects.push_back(ms_since(start));
    start = Clock::now();
    auto output = (*session)->run_console("SELECT * FROM " + db + ".c0");
    walks.push_back(ms_since(start));
    outcome = output ? "ran" : output.error().text().substr(0, 40);
  }
  admin("DROP DATABASE " + db);
  std::printf(
      "clickhouse catalogue walk on the test server: %d chained views ending at a URL "
      "table\n",
      n);
  std::printf("  %-34s %10.1f\n", "connect", median(connects));
  std::printf("  %-34s %10.1f %s\n", "run", median(walks), outcome.c_str());
  return median(connects) < kLimitMs && median(walks) < kLimitMs && outcome != "ran";
}

}  // namespace

int main(int argc, char** argv) {
#if TAVOLK_BENCH_HEAP_RULES
  tavolk::app::bound_heap_arenas();
#endif
  int views = 100'000;
  int runs = 3;
  int server_views = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--views") views = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--server-views")
      server_views = std::max(0, std::atoi(argv[i + 1]));
  }
  bool within = true;
  const std::string sent = std::string("SELECT * FROM (\n") + kInput + "\n) LIMIT 1001";

  std::printf("clickhouse catalogue walk: %d chained views, medians of %d runs\n", views, runs);
  std::printf("  %-34s %10s %10s\n", "", "wall ms", "outcome");
  for (const char* last : {"d.local", "d.url_t"}) {
    FakeClickHouse fake;
    fake.readable({"tables"});
    auto objects = chain(views, last);
    objects.push_back(
        {"d", "url_t", "URL", "CREATE TABLE d.url_t (a UInt8) ENGINE = URL('x', CSV)"});
    fake.catalogue({{"default", "Ordinary"}, {"d", "Ordinary"}}, std::move(objects));
    fake.answer(sent, ok(compact_body({{"a", "UInt8"}}, {"[1]"})));
    std::vector<double> connects, walks;
    std::string outcome;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      auto session = connect(fake);
      if (!session) return 1;
      connects.push_back(ms_since(start));
      start = Clock::now();
      auto output = session->run_console(kInput);
      walks.push_back(ms_since(start));
      outcome = output ? "ran" : output.error().text().substr(0, 40);
    }
    const std::string name = std::string("run ending at ") + last;
    std::printf("  %-34s %10.1f %10s\n", "connect", median(connects), "");
    std::printf("  %-34s %10.1f %s\n", name.c_str(), median(walks), outcome.c_str());
    within = within && median(connects) < kLimitMs && median(walks) < kLimitMs &&
             (outcome == "ran") == (std::string(last) == "d.local");
  }

  // About 60 MB of texts: 60,000 views of 1000 bytes each, all walked by one run.
  {
    FakeClickHouse fake;
    fake.readable({"tables"});
    fake.catalogue({{"default", "Ordinary"}, {"d", "Ordinary"}}, chain(60'000, "d.local", 1000));
    fake.answer(sent, ok(compact_body({{"a", "UInt8"}}, {"[1]"})));
    malloc_trim(0);
    const double before = resident_mib();
    auto session = connect(fake);
    if (!session) return 1;
    const double connected = resident_mib();
    const bool reset = tavolk::bench::reset_own_peak();
    const auto start = Clock::now();
    auto output = session->run_console(kInput);
    const double walk_ms = ms_since(start);
    const double peak = tavolk::bench::own_peak_kib() / 1024.0;
    malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after_run = resident_mib();
    session.reset();
    malloc_trim(0);
    const double after_disconnect = resident_mib();
    std::printf(
        "clickhouse catalogue of 60,000 views of 1000 bytes (the fake's own copy included)\n");
    std::printf("  %-34s %10.1f %s\n", "run", walk_ms,
                output ? "ran" : output.error().text().substr(0, 40).c_str());
    std::printf("  %-34s %10.1f\n", "MiB held by connect", connected - before);
    if (reset)
      std::printf("  %-34s %10.1f\n", "MiB peak of the run above connect", peak - connected);
    std::printf("  %-34s %10.1f\n", "MiB held 1 s after the run", after_run - connected);
    std::printf("  %-34s %10.1f\n", "MiB held after disconnect", after_disconnect - before);
    within = within && output && walk_ms < kLimitMs;
  }
  if (server_views > 0 && !tavolk::bench::env("TAVOLK_CLICKHOUSE_HTTP_PORT").empty())
    within = server_chain(server_views, runs) && within;
  if (!within) {
    std::fprintf(stderr, "a connect or a run was past its 15-second limit or decided wrongly\n");
    return 1;
  }
  return 0;
}
