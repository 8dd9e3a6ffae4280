// The SQL Server engine's cases: a fake TDS server (TLS for the whole session) that answers the
// connect probe as a server with monitoring grants would, and every other batch, whatever it
// asks, with one result set at the engine's read limits: up to the 10 MiB the client reads per
// request, 1001 rows (the session's ROWCOUNT), at most 128 columns.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sqlserver/src/session.hpp"
#include "sweep.hpp"
#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::bench::sweep {
namespace {

namespace tds = testing::tds;
namespace value = testing::tds::value;

// The connect probe's first batch, which asks for the server's version.
constexpr std::string_view kIdentityStart = "SELECT CONVERT(nvarchar(128),SERVERPROPERTY(";
constexpr std::size_t kRows = 1001;

std::string identity_reply() {
  std::vector<tds::Column> columns;
  std::vector<std::string> values;
  for (const char* name : {"version", "edition", "database_name", "user_name", "server_name"}) {
    columns.push_back(tds::nvarchar(name, 256));
    values.push_back(value::nvarchar(std::string(name) == "version" ? "16.0.4135.4" : "sweep"));
  }
  return tds::colmetadata(columns) + tds::row(values) + tds::done(tds::kDoneCount, 1);
}

// The grants of a monitoring account that owns its database, so that every view is listed:
// one row of the grant query's columns (named by its "AS" words), 1 for those two grants.
std::string grants_reply() {
  std::vector<tds::Column> columns;
  std::vector<std::string> values;
  const std::string_view query = sqlserver::kGrantQuery;
  for (std::size_t at = query.find(" AS "); at != std::string_view::npos;
       at = query.find(" AS ", at)) {
    at += 4;
    const std::string name(query.substr(at, query.find(',', at) - at));
    columns.push_back(tds::int_(name));
    values.push_back(value::intn(name == "db_owner" || name == "view_server_state" ? 1 : 0, 4));
  }
  return tds::colmetadata(columns) + tds::row(values) + tds::done(tds::kDoneCount, 1);
}

// `rows` rows of the same cells.
std::string result(const std::vector<tds::Column>& columns, const std::vector<std::string>& cells,
                   std::size_t rows = kRows) {
  std::string tokens = tds::colmetadata(columns);
  const std::string row = tds::row(cells);
  tokens.reserve(tokens.size() + row.size() * rows + 16);
  for (std::size_t r = 0; r < rows; ++r) tokens += row;
  return tokens + tds::done(tds::kDoneCount, rows);
}

// One column of `width` nvarchar cells of `text` each.
std::string texts(std::size_t width, const std::string& text) {
  std::vector<tds::Column> columns;
  std::vector<std::string> cells;
  for (std::size_t c = 0; c < width; ++c) {
    columns.push_back(tds::nvarchar("c" + std::to_string(c), 4000));
    cells.push_back(value::nvarchar(text));
  }
  return result(columns, cells);
}

class TdsServer final : public Server {
 public:
  explicit TdsServer(std::string dense) : dense_(std::move(dense)) {
    certificates_ = testing::make_test_certificates(folder_.path());
    server_ = std::make_unique<testing::FakeTdsServer>(
        testing::FakeTdsServer::Options{.encryption = testing::FakeTdsServer::Encryption::On,
                                        .cert_file = certificates_.cert_file,
                                        .key_file = certificates_.key_file});
    server_->reply(std::string(sqlserver::kGrantQuery), {grants_reply()});
    for (const char* probe : {"SELECT TOP (0) request_session_id FROM sys.dm_tran_locks",
                              "SELECT TOP (0) total_elapsed_time FROM sys.dm_exec_query_stats"})
      server_->reply(probe, {tds::colmetadata({tds::int_("n")}) + tds::done()});
    server_->script([this](const std::string& sql) -> std::optional<testing::FakeTdsReply> {
      if (sql.starts_with("SET ")) return std::nullopt;
      if (sql.starts_with(kIdentityStart)) return testing::FakeTdsReply{identity_reply()};
      return testing::FakeTdsReply{dense_};
    });
  }
  std::string where() const override {
    return std::to_string(server_->port()) + "|" + certificates_.ca_file.string();
  }

 private:
  const std::string dense_;
  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
  std::unique_ptr<testing::FakeTdsServer> server_;
};

Result<std::unique_ptr<EngineSession>> open_server(const std::string& where) {
  const std::size_t bar = where.find('|');
  ConnectionConfig config;
  config.name = "sweep";
  config.engine = EngineKind::Sqlserver;
  config.host = "localhost";
  config.port = static_cast<std::uint16_t>(std::atoi(where.substr(0, bar).c_str()));
  config.username = "tavolk";
  config.database = "app";
  config.tls = TlsMode::Require;
  config.tls_ca_file = where.substr(bar + 1);
  return sqlserver::SqlServerConnector().connect(config, "peer-secret", std::nullopt);
}

Case tds_case(const char* shape, bool quick, std::function<std::string()> dense) {
  return Case{.engine = "sqlserver",
              .shape = shape,
              .quick = quick,
              .serve = [dense] { return std::make_unique<TdsServer>(dense()); },
              .open = open_server,
              .console = {"SELECT * FROM t"}};
}

std::vector<Case> sqlserver_cases() {
  return {
      // Four cells of 1300 characters of U+0001 a row, 10 MB on the wire: each writes as six.
      tds_case(kEscapes, true, [] { return texts(4, std::string(1300, '\x01')); }),
      // A name of 4000 characters in every row, 8 MB on the wire.
      tds_case(kLongNames, false, [] { return texts(1, std::string(4000, 'n')); }),
      // 128 columns of decimal(38,10) at full precision: 40-character numbers.
      tds_case(kKeptNumbers, false,
               [] {
                 std::vector<tds::Column> columns;
                 std::vector<std::string> cells;
                 const __int128 digits =
                     static_cast<__int128>(9999999999999999999ull) * 10000000000000000000ull +
                     9999999999999999999ull;
                 for (int c = 0; c < 128; ++c) {
                   columns.push_back(tds::decimal("d" + std::to_string(c), 38, 10));
                   cells.push_back(value::decimal(-digits, 38));
                 }
                 return result(columns, cells);
               }),
      // 128 one-byte integers a row: the most cells per byte.
      tds_case(kDenseObjects, false,
               [] {
                 std::vector<tds::Column> columns;
                 std::vector<std::string> cells;
                 for (int c = 0; c < 128; ++c) {
                   columns.push_back(tds::tinyint("t" + std::to_string(c)));
                   cells.push_back(value::intn(7, 1));
                 }
                 return result(columns, cells);
               }),
  };
}

}  // namespace

TAVOLK_SWEEP_CASES(sqlserver_cases);

}  // namespace tavolk::bench::sweep
