// The SQL Server console's answer written straight from the TDS rows, against its peer: the
// same rows read into a Table, made a value and written (the console's path before). One
// console run of 1000 rows of ten columns (numbers, dates, decimals, UTF-16 and UTF-8 text
// with escapes, NULLs), a 350 KB answer, from the fake TDS server in this process.
// Reports per run the medians of wall time, CPU time and minor page faults (of the thread
// that runs the console, where the TDS stream is read and decoded; the fake server's
// threads left out), and the peak resident set of a process of its own
// (this program re-executes itself) that connects and runs once, with the ratios to the peer.
//
// Options: --runs N (default 15).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace {

namespace tds = tavolk::testing::tds;
namespace value = tavolk::testing::tds::value;
using tavolk::sqlserver::SqlServerSession;

constexpr const char* kInput = "SELECT * FROM bench";
constexpr std::string_view kIdentity =
    "SELECT CONVERT(nvarchar(128),SERVERPROPERTY('ProductVersion')) AS "
    "version,CONVERT(nvarchar(128),SERVERPROPERTY('Edition')) AS edition,DB_NAME() AS "
    "database_name,USER_NAME() AS user_name,CONVERT(nvarchar(128),SERVERPROPERTY('ServerName')) "
    "AS server_name";

std::string answer_tokens() {
  std::string tokens =
      tds::colmetadata({tds::int_("id"), tds::bigint("big"), tds::nvarchar("name", 200),
                        tds::varchar("utf8", 400, tds::collation_utf8()), tds::datetime2("at", 7),
                        tds::decimal("amount", 18, 4), tds::float_("ratio"), tds::bit("flag"),
                        tds::nvarchar("note", 400), tds::uniqueidentifier("guid")});
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "row " + std::to_string(i) + " \"quoted\" caf\xc3\xa9 " +
                             std::string(static_cast<std::size_t>(60 + i % 40), 'x');
    tokens +=
        tds::row({value::intn(i, 4), value::intn(i * 1000003LL, 8), value::nvarchar(text),
                  value::varchar(text + " \xe4\xb8\xad"),
                  value::datetime2(2024, 1 + i % 12, 1 + i % 28, 1234567890ull + i, 7),
                  value::decimal(i * 12345LL, 18), value::floatn(i / 7.0, 8), value::bitn(i % 2),
                  i % 3 ? value::nvarchar("line\nbreak\t") : value::null_ushort(),
                  value::guid("6f9619ff-8b86-d011-b42d-00c04fc964ff")});
  }
  return tokens + tds::done(tds::kDoneCount, 1000);
}

tavolk::ConnectionConfig config_for(std::uint16_t port, const std::string& ca_file) {
  tavolk::ConnectionConfig config;
  config.name = "bench";
  config.engine = tavolk::EngineKind::Sqlserver;
  config.host = "localhost";
  config.port = port;
  config.username = "tavolk";
  config.database = "app";
  config.tls = tavolk::TlsMode::Require;
  config.tls_ca_file = ca_file;
  return config;
}

std::unique_ptr<SqlServerSession> open(std::uint16_t port, const std::string& ca_file) {
  auto session = tavolk::sqlserver::SqlServerConnector().connect(config_for(port, ca_file),
                                                                 "peer-secret", std::nullopt);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().text().c_str());
    return nullptr;
  }
  return std::unique_ptr<SqlServerSession>(static_cast<SqlServerSession*>(session->release()));
}

// The console as it was: a Table, then a value, then its text.
bool table_path(SqlServerSession& session) {
  auto table = session.request(nullptr, kInput, 1000);
  if (!table) return false;
  tavolk::json::Value statement = tavolk::sqlserver::sqlserver_table_json(*table);
  statement.as_object().set("command", "SELECT");
  statement.as_object().set("rows_affected", 0);
  tavolk::json::Object output;
  output.set("statements", tavolk::json::Array{std::move(statement)});
  output.set("error", nullptr);
  output.set("read_only", true);
  output.set("duration_ms", 1.0);
  return !tavolk::json::write(tavolk::json::Value(std::move(output))).empty();
}

bool written_path(SqlServerSession& session) {
  auto answer = session.run_console_answer(kInput);
  return answer && !answer->text.empty();
}

// In a process of its own: connect, run one path once, write the peak resident set.
int engine_run(std::uint16_t port, const std::string& ca_file, const std::string& path,
               const char* report) {
  auto session = open(port, ca_file);
  if (!session) return 1;
  if (!(path == "table" ? table_path(*session) : written_path(*session))) return 1;
  return tavolk::bench::write_number(report, tavolk::bench::own_peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--engine-run")
    return engine_run(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);
  int runs = 15;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));

  tavolk::testing::TempFolder folder;
  auto certificates = tavolk::testing::make_test_certificates(folder.path());
  tavolk::testing::FakeTdsServer::Options options;
  options.encryption = tavolk::testing::FakeTdsServer::Encryption::On;
  options.cert_file = certificates.cert_file;
  options.key_file = certificates.key_file;
  tavolk::testing::FakeTdsServer server(options);
  std::vector<tds::Column> columns;
  std::vector<std::string> values;
  for (const char* name : {"version", "edition", "database_name", "user_name", "server_name"}) {
    columns.push_back(tds::nvarchar(name, 256));
    values.push_back(value::nvarchar(std::string(name) == "version" ? "16.0.1" : "x"));
  }
  server.reply(std::string(kIdentity),
               {tds::colmetadata(columns) + tds::row(values) + tds::done()});
  server.reply(std::string(tavolk::sqlserver::kGrantQuery),
               {tds::colmetadata({tds::int_("view_server_state")}) + tds::row({value::intn(0, 4)}) +
                tds::done()});
  server.reply(kInput, {answer_tokens()});

  const std::string ca_file = certificates.ca_file.string();
  auto session = open(server.port(), ca_file);
  if (!session) return 1;
  auto sample = session->run_console_answer(kInput);
  if (!sample) {
    std::fprintf(stderr, "run failed: %s\n", sample.error().text().c_str());
    return 1;
  }
  const std::string port = std::to_string(server.port());
  return tavolk::bench::compare_paths("sqlserver console: 1000 rows x 10 columns, a " +
                                          std::to_string(sample->text.size() / 1024) + " KB answer",
                                      {"table path",
                                       [&] { return table_path(*session); },
                                       {"--engine-run", port, ca_file, "table"}},
                                      {"written path",
                                       [&] { return written_path(*session); },
                                       {"--engine-run", port, ca_file, "written"}},
                                      runs);
}
