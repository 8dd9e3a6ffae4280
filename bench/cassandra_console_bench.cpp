// The Cassandra console's statement written straight from the result pages, against its
// peer: the same pages made a value and written (the console's path before). One console
// run of 1000 rows (8 pages) of eight columns (numbers, timestamps, uuids, text with
// escapes, a list, NULLs) from the fake CQL server in this process. Reports per run the
// medians of wall time, CPU time and minor page faults (of the thread that runs the
// console, where the pages are decoded and written: the fake server's threads, which
// copy the whole answer for each page, would drown it), and the peak resident set of a process of
// its own (this program re-executes itself) that connects and runs once, with the ratios to the
// peer.
//
// Options: --runs N (default 15).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "query.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_cql_server.hpp"

namespace {

namespace cql = tavolk::testing::cql;
using tavolk::cassandra::CqlConnection;

cql::Bytes bytes(std::string_view text) {
  return cql::Bytes(text.begin(), text.end());
}

tavolk::testing::CqlAnswer answer_rows() {
  tavolk::testing::CqlAnswer answer;
  answer.columns = {{"id", cql::type(0x0009)},   {"big", cql::type(0x0002)},
                    {"name", cql::type(0x000D)}, {"at", cql::type(0x000B)},
                    {"key", cql::type(0x000C)},  {"ratio", cql::type(0x0007)},
                    {"note", cql::type(0x000D)}, {"tags", cql::list_of(cql::type(0x000D))}};
  for (std::uint64_t i = 0; i < 1001; ++i) {
    const std::string text =
        "row " + std::to_string(i) + " \"quoted\" caf\xc3\xa9 " + std::string(60 + i % 40, 'x');
    answer.rows.push_back(
        {cql::be(i, 4), cql::be(i * 1000003, 8), bytes(text), cql::be(1700000000000ull + i, 8),
         cql::uuid("123e4567-e89b-12d3-a456-426614174000"), cql::be(0x3FF8000000000000ull + i, 8),
         i % 3 ? tavolk::testing::CqlCell(bytes("line\nbreak\t")) : tavolk::testing::CqlCell(),
         cql::collection({bytes("a"), bytes("b'c")})});
  }
  return answer;
}

std::unique_ptr<CqlConnection> open(std::uint16_t port) {
  tavolk::cassandra::ConnectionSettings settings;
  settings.address = {asio::ip::make_address("127.0.0.1"), port};
  return std::make_unique<CqlConnection>(settings);
}

// The console as it was: the statement's value inside the answer's value, then its text.
bool value_path(CqlConnection& connection) {
  auto statement = tavolk::cassandra::cassandra_run_query(connection, "q", 1000);
  if (!statement) return false;
  tavolk::json::Object output;
  output.set("statements", tavolk::json::Array{std::move(*statement)});
  output.set("error", nullptr);
  output.set("read_only", true);
  output.set("duration_ms", 1.0);
  return !tavolk::json::write(tavolk::json::Value(std::move(output))).empty();
}

bool written_path(CqlConnection& connection, std::size_t* size = nullptr) {
  tavolk::ConsoleAnswerWriter answer(tavolk::cassandra::QueryLimits{}.json_bytes);
  if (!tavolk::cassandra::cassandra_write_query(connection, "q", 1000, answer)) return false;
  const std::string text = answer.finish(std::nullopt, true, 1.0).text;
  if (size != nullptr) *size = text.size();
  return !text.empty();
}

// In a process of its own: connect, run one path once, write the peak resident set.
int engine_run(std::uint16_t port, const std::string& path, const char* report) {
  auto connection = open(port);
  if (!(path == "value" ? value_path(*connection) : written_path(*connection))) return 1;
  return tavolk::bench::write_number(report, tavolk::bench::own_peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--engine-run")
    return engine_run(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  int runs = 15;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));

  tavolk::testing::FakeCqlServer server;
  const auto rows = answer_rows();
  server.script([&](const std::string&) { return rows; });
  auto connection = open(server.port());
  std::size_t size = 0;
  if (!written_path(*connection, &size)) {
    std::fprintf(stderr, "run failed\n");
    return 1;
  }
  const std::string port = std::to_string(server.port());
  return tavolk::bench::compare_paths(
      "cassandra console: 1000 rows x 8 columns, a " + std::to_string(size / 1024) + " KB answer",
      {"value path", [&] { return value_path(*connection); }, {"--engine-run", port, "value"}},
      {"written path",
       [&] { return written_path(*connection); },
       {"--engine-run", port, "written"}},
      runs);
}
