// What libpq reads is counted and held at a limit on every way in to the real server: TCP
// inside TLS, plain TCP and the Unix-domain socket, on which the kernel keeps no count.
#include <gtest/gtest.h>

#include <string>

#include "client.hpp"
#include "connect.hpp"
#include "pg_test_support.hpp"
#include "socket_meter.hpp"
#include "tavolk/core/request_budget.hpp"

namespace tavolk::postgres {
namespace {

using testing::PgServer;

struct Transport {
  const char* name;
  TlsMode tls;
  bool socket;  // the server's Unix socket folder as the host
};
constexpr Transport kTransports[] = {{"tls", TlsMode::Require, false},
                                     {"tcp", TlsMode::Disable, false},
                                     {"socket", TlsMode::Disable, true}};

Result<PgClient> open_client(const PgServer& server, const Transport& transport) {
  ConnectionConfig config = server.config("ADMIN", transport.tls);
  if (transport.socket) config.host = server.socket_dir;
  PostgresConnectParams params = TAVOLK_TRY(connect_params(
      config, PgServer::password("ADMIN"), std::nullopt, TrustStore{server.ca_file}));
  return postgres_connect(params, "SET statement_timeout = '30s'");
}

TEST(ReadMeterServer, CountsWhatLibpqReadsAndHoldsItAtTheLimit) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  ASSERT_TRUE(libpq_reads_metered());
  constexpr std::uint64_t kRow = 1'000'000;
  constexpr std::uint64_t kLimit = 64 * 1024;
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    auto client = open_client(server, transport);
    ASSERT_TRUE(client) << core_error_display(client.error());
    PGconn* conn = client->raw();
    ASSERT_EQ(PQsendQuery(conn, "SELECT repeat('x', 1000000)"), 1);
    {
      // Held at the limit: libpq never gets the whole row.
      ReadMeter meter(conn, kLimit);
      while (!meter.over()) {
        ASSERT_EQ(wait_readable(conn, -1, std::nullopt), Readiness::Readable);
        ASSERT_EQ(PQconsumeInput(conn), 1);
      }
      EXPECT_LE(meter.total(), kLimit + 1);
      EXPECT_GT(meter.total(), 0u);
      EXPECT_EQ(PQisBusy(conn), 1);
    }
    // A meter with room takes the rest, every byte of it counted.
    ReadMeter rest(conn, 4 * kRow);
    while (PQisBusy(conn) != 0) {
      ASSERT_EQ(wait_readable(conn, -1, std::nullopt), Readiness::Readable);
      ASSERT_EQ(PQconsumeInput(conn), 1);
    }
    EXPECT_GE(rest.total(), kRow - kLimit);
    EXPECT_FALSE(rest.over());
    PgResultPtr result(PQgetResult(conn));
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
    EXPECT_EQ(PQgetlength(result.get(), 0, 0), static_cast<int>(kRow));
    while (PGresult* more = PQgetResult(conn)) PQclear(more);
  }
}

TEST(ReadMeterServer, AnAnswerPastTheRequestsBudgetClosesTheConnectionOnEveryTransport) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    auto client = open_client(server, transport);
    ASSERT_TRUE(client) << core_error_display(client.error());
    RequestBudget budget(4 * (1u << 20));
    {
      RequestBudget::Scope scope(budget);
      auto rows = client->query("SELECT repeat('x', 32 * 1024 * 1024)");
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().text,
                "The answer does not fit: the request would hold more than 4 MiB at once; the "
                "connection was closed and the next request reconnects.");
    }
    EXPECT_TRUE(client->closed());
    EXPECT_LE(budget.peak(), budget.limit());
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace
}  // namespace tavolk::postgres
