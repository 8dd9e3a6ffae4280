// The engine against a server that answers every statement in a shape no real server sends
// (tests/fake_postgres.hpp): what stops it, and what it leaves for the next request.
#include <gtest/gtest.h>

#include <string>

#include "fake_postgres.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/postgres/postgres.hpp"

namespace tavolk::postgres {
namespace {

class FakeServer : public ::testing::Test {
 protected:
  static testing::FakeShape long_names(std::size_t bytes) {
    testing::FakeShape shape{"long column names", "x"};
    shape.column_name = std::string(bytes, 'c');
    return shape;
  }

  static Result<std::unique_ptr<EngineSession>> open(const testing::FakePostgres& fake) {
    ConnectionConfig config;
    config.engine = EngineKind::Postgres;
    config.host = "127.0.0.1";
    config.port = fake.port();
    config.username = "fake";
    config.tls = TlsMode::Disable;
    return PostgresConnector().connect(config, std::nullopt, std::nullopt);
  }
};

// A run that an exception ends in the middle of its answer (a copy past the request's budget:
// a column name of 1.2 MiB, with rows still to come) leaves nothing half read for the next run,
// which opens a new connection.
TEST_F(FakeServer, AConsoleRunEndedByAnExceptionMidAnswerClosesItsConnection) {
  testing::FakePostgres fake(long_names(1200 * 1024), 2048);
  auto session = open(fake);
  ASSERT_TRUE(session) << core_error_display(session.error());
  auto refused = within_request_budget(RequestBudget(1u << 20), "The answer", [&] {
    return (*session)->run_console_answer("SELECT * FROM fake_rows");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("The answer is too large"))
      << refused.error().text();
  const int connections = fake.connections();
  auto output = (*session)->run_console("SELECT * FROM fake_rows");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_TRUE(output->find("error")->is_null()) << json::write(*output);
  EXPECT_EQ(output->find("statements")->as_array().size(), 1u);
  EXPECT_EQ(fake.connections(), connections + 1);
}

// libpq hands rows over in a result each, with a copy of the columns' names: rows of small
// cells under names of 64 KiB would take it a megabyte a row, so the sample stops at the bound
// of what libpq may build for one answer instead of copying names for minutes.
TEST_F(FakeServer, RowsUnderLongColumnNamesStopAtWhatLibpqMayBuild) {
  testing::FakePostgres fake(long_names(64 * 1024), 8u << 20);
  auto session = open(fake);
  ASSERT_TRUE(session) << core_error_display(session.error());
  auto sample = within_request_budget(RequestBudget::for_cap(), "The sample",
                                      [&] { return (*session)->load_series(); });
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(),
            CoreError::query("The answer has more rows than can be taken in: libpq would build "
                             "more than 768 MiB to hand them over; the connection was closed and "
                             "the next request reconnects."));
}

}  // namespace
}  // namespace tavolk::postgres
