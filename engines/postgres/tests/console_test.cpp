// The console against the real test server: limits, Safe Mode, the output and error
// forms, the queue of runs and cancellation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "console.hpp"
#include "pg_test_support.hpp"
#include "tavolk/core/heap.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/gate.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::Observer;
using testing::PgServer;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PgServer::from_environment();
    if (!server_) GTEST_SKIP() << "TAVOLK_PG_* not set: no PostgreSQL test server";
  }

  std::unique_ptr<EngineSession> open(bool safe_mode, TlsMode tls = TlsMode::Require) {
    ConnectionConfig config = server_->config("ADMIN", tls);
    config.read_only = safe_mode;
    auto session = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << (session ? "" : core_error_display(session.error()));
    return session ? std::move(*session) : nullptr;
  }

  static json::Value run(EngineSession& session, const std::string& input) {
    auto output = session.run_console(input);
    EXPECT_TRUE(output) << input << ": " << (output ? "" : core_error_display(output.error()));
    return output ? std::move(*output) : json::Value();
  }

  std::optional<PgServer> server_;
};

const json::Array& statements(const json::Value& output) {
  return output.find("statements")->as_array();
}
const json::Value& error(const json::Value& output) {
  return *output.find("error");
}
std::string first_cell(const json::Value& output, std::size_t statement = 0) {
  return std::string(
      statements(output)[statement].find("rows")->as_array()[0].as_array()[0].as_string());
}
std::uint64_t row_count(const json::Value& statement) {
  return statement.find("row_count")->as_number().as_unsigned();
}
std::size_t rows(const json::Value& statement) {
  return statement.find("rows")->as_array().size();
}
bool truncated(const json::Value& statement) {
  return statement.find("truncated")->as_bool();
}
std::string message(const json::Value& output) {
  const json::Value* value = error(output).find("message");
  return std::string(value && value->is_string() ? value->as_string() : "");
}
std::string code(const json::Value& output) {
  const json::Value* value = error(output).find("code");
  return std::string(value && value->is_string() ? value->as_string() : "");
}

TEST_F(ConsoleTest, BlankInputIsRefusedBeforeAnything) {
  auto session = open(false);
  ASSERT_TRUE(session);
  auto output = session->run_console(" \n\t\xE2\x80\x83 ");  // U+2003 too
  ASSERT_FALSE(output);
  EXPECT_EQ(core_error_display(output.error()), "invalid input: nothing to run");
  // No console connection was opened, so there is nothing to cancel.
  EXPECT_TRUE(session->cancel_console());
}

TEST_F(ConsoleTest, KeepsFiftyStatementsWhileAllRun) {
  auto session = open(false);
  ASSERT_TRUE(session);
  std::string input = "CREATE TEMP TABLE counted(n int);";
  for (int i = 0; i < 59; ++i) input += " INSERT INTO counted VALUES (1);";
  json::Value output = run(*session, input);
  EXPECT_TRUE(error(output).is_null());
  ASSERT_EQ(statements(output).size(), 50u);
  EXPECT_EQ(row_count(statements(output)[49]), 1u);
  EXPECT_EQ(first_cell(run(*session, "SELECT count(*) FROM counted")), "59");
}

TEST_F(ConsoleTest, KeepsAThousandRowsAndCountsTheRest) {
  auto session = open(false);
  ASSERT_TRUE(session);
  json::Value output = run(*session, "SELECT generate_series(1, 5000) AS n");
  EXPECT_TRUE(error(output).is_null()) << json::write(output);
  ASSERT_EQ(statements(output).size(), 1u);
  const json::Value& statement = statements(output)[0];
  EXPECT_EQ(rows(statement), 1000u);
  EXPECT_TRUE(truncated(statement));
  // Outside Safe Mode the statement is read to its end, so the count is the server's.
  EXPECT_EQ(row_count(statement), 5000u);
  EXPECT_EQ(statement.find("rows")->as_array()[999].as_array()[0].as_string(), "1000");
}

TEST_F(ConsoleTest, PassingTheRowLimitKeepsEarlierStatementsOfTheInput) {
  auto session = open(false);
  ASSERT_TRUE(session);
  json::Value output = run(*session,
                           "CREATE TEMP TABLE kept(a int); INSERT INTO kept VALUES (42); "
                           "SELECT generate_series(1, 2000000); SELECT 'after'");
  EXPECT_TRUE(error(output).is_null()) << json::write(error(output));
  ASSERT_EQ(statements(output).size(), 4u);
  EXPECT_EQ(row_count(statements(output)[1]), 1u);
  EXPECT_TRUE(truncated(statements(output)[2]));
  EXPECT_EQ(rows(statements(output)[2]), 1000u);
  EXPECT_EQ(row_count(statements(output)[2]), 2000000u);
  EXPECT_EQ(first_cell(output, 3), "after");
  // The implicit transaction of the input committed: the insert is there.
  EXPECT_EQ(first_cell(run(*session, "SELECT a FROM kept")), "42");
}

TEST_F(ConsoleTest, SafeModeStopsAStatementPastTheRowLimit) {
  auto session = open(true);
  ASSERT_TRUE(session);
  json::Value output = run(*session, "SELECT generate_series(1, 50000000)");
  EXPECT_TRUE(error(output).is_null()) << json::write(error(output));
  EXPECT_TRUE(output.find("read_only")->as_bool());
  ASSERT_EQ(statements(output).size(), 1u);
  EXPECT_TRUE(truncated(statements(output)[0]));
  EXPECT_EQ(rows(statements(output)[0]), 1000u);
  EXPECT_EQ(row_count(statements(output)[0]), 1000u);
  // The next run starts clean.
  EXPECT_EQ(first_cell(run(*session, "SELECT 'next'")), "next");
}

TEST_F(ConsoleTest, SafeModeRunsOneStatementReadOnlyAndRollsBack) {
  Observer observer(*server_, server_->plain_database);
  ASSERT_TRUE(observer.ok());
  std::string table = "safe_mode_" + std::to_string(::getpid());
  observer.value("DROP TABLE IF EXISTS " + table);
  observer.value("CREATE TABLE " + table + "(a int); INSERT INTO " + table + " VALUES (1), (2)");
  observer.value("GRANT ALL ON " + table + " TO PUBLIC");
  auto session = open(true);
  ASSERT_TRUE(session);

  json::Value two = run(*session, "SELECT 1; SELECT 2");
  EXPECT_EQ(error(two).find("message")->as_string(),
            "Safe Mode runs one statement at a time. Run the statements one by one.");
  EXPECT_EQ(code(two), "42601");
  EXPECT_TRUE(statements(two).empty());

  json::Value missing = run(*session, "SELECT * FROM no_such_table_here");
  EXPECT_EQ(code(missing), "42P01");
  EXPECT_TRUE(statements(missing).empty());

  json::Value update = run(*session, "UPDATE " + table + " SET a = a + 1");
  EXPECT_EQ(code(update), "25006");
  EXPECT_EQ(error(update).find("message")->as_string(),
            "cannot execute UPDATE in a read-only transaction");
  EXPECT_EQ(observer.value("SELECT sum(a) FROM " + table), "3");

  // A write that the read-only default does not stop is refused (set_config is volatile), and
  // the setting stays.
  json::Value reverted = run(*session, "SELECT set_config('search_path', 'nowhere', false)");
  EXPECT_TRUE(message(reverted).starts_with("Safe Mode does not run set_config()"))
      << message(reverted);
  EXPECT_EQ(first_cell(run(*session, "SELECT current_setting('search_path')")),
            "\"$user\", public");

  json::Value select = run(*session, "SELECT a FROM " + table + " ORDER BY a");
  EXPECT_TRUE(select.find("read_only")->as_bool());
  EXPECT_EQ(row_count(statements(select)[0]), 2u);
  observer.value("DROP TABLE " + table);
}

TEST_F(ConsoleTest, ErrorsCarryCodeDetailHintAndPosition) {
  auto session = open(false);
  ASSERT_TRUE(session);
  struct Case {
    std::string input;
    std::string code;
    json::Value detail, hint, position;
  } cases[] = {
      {"SELEC 1", "42601", nullptr, nullptr, 1},
      {"SELECT 1/0", "22012", nullptr, nullptr, nullptr},
      // Blanks before the statement are not sent: the position counts from "SELECT".
      {"  \n SELECT nosuchcolumn", "42703", nullptr, nullptr, 8},
      // Characters, not bytes: the two-byte é counts once.
      {"SELECT 'é', nosuchcolumn", "42703", nullptr, nullptr, 13},
      {"DO $$BEGIN RAISE EXCEPTION 'boom' USING DETAIL = 'the detail', HINT = 'the hint'; "
       "END$$",
       "P0001", "the detail", "the hint", nullptr},
      // An error inside a function body has only an internal position.
      {"CREATE FUNCTION pg_temp.broken() RETURNS int LANGUAGE plpgsql AS $$BEGIN RETURN "
       "(SELECT nosuchcolumn FROM pg_class LIMIT 1); END$$; SELECT pg_temp.broken()",
       "42703", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json::Value output = run(*session, c.input);
    ASSERT_FALSE(error(output).is_null()) << c.input;
    EXPECT_EQ(code(output), c.code) << c.input;
    EXPECT_EQ(*error(output).find("detail"), c.detail) << c.input;
    EXPECT_EQ(*error(output).find("hint"), c.hint) << c.input;
    EXPECT_EQ(*error(output).find("position"), c.position) << c.input;
  }
  // A failing statement ends the input; the ones before it are listed.
  json::Value partial = run(*session, "SELECT 1; SELECT 1/0; SELECT 3");
  EXPECT_EQ(statements(partial).size(), 1u);
  EXPECT_EQ(code(partial), "22012");
}

TEST_F(ConsoleTest, OutputShapes) {
  auto session = open(false);
  ASSERT_TRUE(session);
  json::Value output = run(*session,
                           "SELECT NULL, ''; CREATE TEMP TABLE shapes(a int); "
                           "INSERT INTO shapes VALUES (1), (2), (3); UPDATE shapes SET a = a; "
                           "SELECT a FROM shapes WHERE false; ;");
  const json::Array& list = statements(output);
  ASSERT_EQ(list.size(), 5u) << json::write(output);
  EXPECT_EQ(
      json::write(list[0]),
      R"({"columns":["?column?","?column?"],"rows":[[null,""]],"row_count":1,"truncated":false})");
  EXPECT_EQ(json::write(list[1]), R"({"columns":[],"rows":[],"row_count":0,"truncated":false})");
  EXPECT_EQ(row_count(list[2]), 3u);
  EXPECT_EQ(json::write(list[3]), R"({"columns":[],"rows":[],"row_count":3,"truncated":false})");
  EXPECT_EQ(json::write(list[4]), R"({"columns":["a"],"rows":[],"row_count":0,"truncated":false})");
  EXPECT_FALSE(output.find("read_only")->as_bool());
  EXPECT_EQ(output.find("duration_ms")->as_number().kind(), json::Number::Kind::Double);

  json::Value empty = run(*session, ";");
  EXPECT_EQ(json::write(statements(empty)[0]),
            R"({"columns":[],"rows":[],"row_count":0,"truncated":false})");

  // Notices are not collected; COPY data is not shown but counted.
  json::Value quiet =
      run(*session,
          "DO $$BEGIN RAISE NOTICE 'hello'; END$$; COPY (SELECT generate_series(1, 7)) TO STDOUT");
  EXPECT_TRUE(error(quiet).is_null()) << json::write(quiet);
  ASSERT_EQ(statements(quiet).size(), 2u);
  EXPECT_EQ(row_count(statements(quiet)[1]), 7u);
  json::Value copy_in = run(*session, "COPY shapes FROM STDIN");
  EXPECT_EQ(code(copy_in), "57014");
  EXPECT_EQ(first_cell(run(*session, "SELECT count(*) FROM shapes")), "3");
}

TEST_F(ConsoleTest, ALoneBeginKeepsItsTransactionIntoTheNextRun) {
  auto session = open(false);
  ASSERT_TRUE(session);
  run(*session, "BEGIN");
  run(*session, "CREATE TEMP TABLE rolled_back(a int)");
  run(*session, "ROLLBACK");
  EXPECT_EQ(code(run(*session, "SELECT * FROM rolled_back")), "42P01");
}

TEST_F(ConsoleTest, CancelStopsARunningStatementOverEveryWayIn) {
  Observer observer(*server_);
  ASSERT_TRUE(observer.ok());
  struct Way {
    const char* name;
    TlsMode tls;
    std::string host;
    std::optional<TunnelAddress> tunnel;
  } ways[] = {
      {"tls", TlsMode::Require, server_->host, std::nullopt},
      {"plain", TlsMode::Disable, server_->host, std::nullopt},
      // A tunnel's local end: the cancel goes there too, its certificate checked against
      // the configured name.
      {"tunnel", TlsMode::Require, "localhost", TunnelAddress{"127.0.0.1", server_->port}},
      {"socket", TlsMode::Disable, server_->socket_dir, std::nullopt},
  };
  for (const Way& way : ways) {
    ConnectionConfig config = server_->config("ADMIN", way.tls);
    config.host = way.host;
    auto opened = server_->connector().connect(config, PgServer::password("ADMIN"), way.tunnel);
    ASSERT_TRUE(opened) << way.name << ": " << core_error_display(opened.error());
    EngineSession& session = **opened;
    std::string marker = std::string("cancel_") + way.name + "_" + std::to_string(::getpid());
    auto running = std::async(std::launch::async, [&] {
      return session.run_console("SELECT pg_sleep(30) AS " + marker);
    });
    ASSERT_TRUE(
        observer.wait_for("SELECT count(*) > 0 FROM pg_stat_activity WHERE state = 'active'"
                          " AND query LIKE '%AS " +
                          marker + "' AND pid <> pg_backend_pid()"));
    auto cancelled = session.cancel_console();
    ASSERT_TRUE(cancelled) << way.name << ": " << core_error_display(cancelled.error());
    auto output = running.get();
    ASSERT_TRUE(output);
    EXPECT_EQ(code(*output), "57014") << way.name;
    EXPECT_EQ(error(*output).find("message")->as_string(),
              "canceling statement due to user request");
    // After the run a cancel reaches an idle backend and changes nothing.
    EXPECT_TRUE(session.cancel_console());
    EXPECT_EQ(first_cell(run(session, "SELECT 'still here'")), "still here");
  }
}

TEST_F(ConsoleTest, ARunWhoseCancelNeverArrivesEndsAfterTheGraceOrWhenDropped) {
  // Its runs and the lock wait are sessions that the overview and locks tests would see.
  testing::ServerStateLock state(*server_);
  Observer observer(*server_);
  ASSERT_TRUE(observer.ok());
  testing::CancelDroppingProxy proxy(server_->port);
  ConsoleLimits limits;
  limits.cancel_grace = std::chrono::milliseconds(300);
  limits.cancel = std::chrono::milliseconds(300);
  PostgresConnector connector(TrustStore{server_->ca_file}, limits);
  // Safe Mode's prepare waits too: for a lock its parse needs.
  Observer locker(*server_, server_->plain_database);
  ASSERT_TRUE(locker.ok());
  const std::string locked = "unheard_locked_" + std::to_string(::getpid());
  ASSERT_NE(locker.value("CREATE TABLE IF NOT EXISTS " + locked + " (id int)"), "ERROR");
  enum class End { Cancel, CancelHeld, Drop };
  struct Case {
    const char* name;
    std::string statement;  // the marker follows it
    bool safe_mode;
    End end;
  } cases[] = {
      {"rows", "SELECT pg_sleep(60) AS ", false, End::Cancel},
      {"copy", "COPY (SELECT pg_sleep(60) AS ", false, End::Cancel},
      {"prepare", "SELECT 1 FROM " + locked + " AS ", true, End::Cancel},
      // The proxy keeps the cancel's connection open: the cancel says it was not confirmed.
      {"held", "SELECT pg_sleep(60) AS ", false, End::CancelHeld},
      {"dropped", "SELECT pg_sleep(60) AS ", false, End::Drop},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    proxy.hold_cancels(each.end == End::CancelHeld);
    ConnectionConfig config = server_->config("ADMIN", TlsMode::Disable);
    config.read_only = each.safe_mode;
    auto opened = connector.connect(config, PgServer::password("ADMIN"),
                                    TunnelAddress{"127.0.0.1", proxy.port()});
    ASSERT_TRUE(opened) << core_error_display(opened.error());
    EngineSession& session = **opened;
    std::string marker = std::string("unheard_") + each.name + "_" + std::to_string(::getpid());
    std::string statement = each.statement + marker;
    if (statement.starts_with("COPY")) statement += ") TO STDOUT";
    if (each.safe_mode) {
      ASSERT_NE(locker.value("BEGIN"), "ERROR");
      ASSERT_NE(locker.value("LOCK TABLE " + locked + " IN ACCESS EXCLUSIVE MODE"), "ERROR");
    }
    auto running = std::async(std::launch::async, [&] { return session.run_console(statement); });
    std::string active =
        "SELECT count(*) > 0 FROM pg_stat_activity WHERE state = 'active' AND "
        "query LIKE '%AS " +
        marker + "%' AND pid <> pg_backend_pid()";
    ASSERT_TRUE(observer.wait_for(active));
    if (each.end == End::Drop) {
      session.dropped();
    } else if (each.end == End::CancelHeld) {
      auto cancelled = session.cancel_console();
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error(),
                CoreError::connection("The cancel request was sent, but the server did not "
                                      "confirm it within 300 ms (it closes the request's "
                                      "connection once it has passed it on), so the statement "
                                      "may still be running."));
    } else {
      ASSERT_TRUE(session.cancel_console());
    }
    auto output = running.get();
    ASSERT_TRUE(output);
    EXPECT_EQ(message(*output), each.end == End::Drop
                                    ? std::string(kConsoleDroppedMessage)
                                    : console_cancel_unanswered_message(limits.cancel_grace));
    EXPECT_TRUE(statements(*output).empty());
    if (each.safe_mode) (void)locker.value("ROLLBACK");
    (void)observer.value(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query "
        "LIKE '%AS " +
        marker + "%' AND pid <> pg_backend_pid()");
    if (each.end == End::Drop) {
      // A run of a dropped session starts nothing.
      auto after = session.run_console("SELECT 'never sent'");
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), CoreError::connection(std::string(kConsoleDroppedBeforeRun)));
    } else {
      EXPECT_EQ(first_cell(run(session, "SELECT 'still here'")), "still here");
    }
  }
  (void)locker.value("DROP TABLE IF EXISTS " + locked);
  EXPECT_GE(proxy.dropped(), 4);
}

// A statement whose answer is lost on the way (the proxy passes the input and holds the
// server's answer) ends at the console's run limit and the grace of the cancel the console
// sends then (the proxy drops it), its connection closed; the next run reconnects.
TEST_F(ConsoleTest, ARunWhoseAnswerIsLostEndsAtTheRunLimitAndTheGrace) {
  // Its sleeping statements are sessions that the overview and locks tests would see.
  testing::ServerStateLock state(*server_);
  testing::CancelDroppingProxy proxy(server_->port);
  ConsoleLimits limits;
  limits.run = std::chrono::milliseconds(300);
  limits.run_margin = std::chrono::milliseconds(0);
  limits.cancel_grace = std::chrono::milliseconds(300);
  PostgresConnector connector(TrustStore{server_->ca_file}, limits);
  for (bool safe_mode : {false, true}) {
    SCOPED_TRACE(safe_mode ? "Safe Mode (its prepare)" : "plain");
    ConnectionConfig config = server_->config("ADMIN", TlsMode::Disable);
    config.read_only = safe_mode;
    auto opened = connector.connect(config, PgServer::password("ADMIN"),
                                    TunnelAddress{"127.0.0.1", proxy.port()});
    ASSERT_TRUE(opened) << core_error_display(opened.error());
    EngineSession& session = **opened;
    ASSERT_EQ(first_cell(run(session, "SELECT 'open'")), "open");
    proxy.hold_replies(true);
    json::Value lost = run(session, "select pg_sleep(1)");
    proxy.hold_replies(false);
    EXPECT_EQ(message(lost), console_limit_unanswered_message(limits.run, limits.cancel_grace));
    EXPECT_TRUE(statements(lost).empty());
    EXPECT_EQ(first_cell(run(session, "SELECT 'still here'")), "still here");
  }
}

// Past the run limit the console cancels the statement itself, with a message of its own;
// each statement of an input has its own limit, from the end of the one before it.
TEST_F(ConsoleTest, TheRunLimitCancelsAStatementAndStartsAgainForEachStatement) {
  // Its sleeping statements are sessions that the overview and locks tests would see.
  testing::ServerStateLock state(*server_);
  ConsoleLimits limits;
  limits.run = std::chrono::milliseconds(1500);
  limits.run_margin = std::chrono::milliseconds(0);
  PostgresConnector connector(TrustStore{server_->ca_file}, limits);
  auto opened = connector.connect(server_->config("ADMIN", TlsMode::Require),
                                  PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EngineSession& session = **opened;
  json::Value each = run(session,
                         "SELECT pg_sleep(0.5); SELECT pg_sleep(0.5); SELECT pg_sleep(0.5); "
                         "SELECT 'done'");
  EXPECT_TRUE(error(each).is_null()) << message(each);
  ASSERT_EQ(statements(each).size(), 4u);
  EXPECT_EQ(first_cell(each, 3), "done");
  json::Value cancelled = run(session, "SELECT pg_sleep(60)");
  EXPECT_EQ(code(cancelled), "57014");
  EXPECT_EQ(message(cancelled), console_limit_cancelled_message(limits.run));
  // The connection stays: the statement ended in order.
  EXPECT_EQ(first_cell(run(session, "SELECT 'next'")), "next");

  // The server's own time-out at the same length comes first and is shown as it is.
  limits.run = std::chrono::milliseconds(300);
  limits.run_margin = std::chrono::milliseconds(1000);
  PostgresConnector timed(TrustStore{server_->ca_file}, limits);
  auto own = timed.connect(server_->config("ADMIN", TlsMode::Require), PgServer::password("ADMIN"),
                           std::nullopt);
  ASSERT_TRUE(own) << core_error_display(own.error());
  json::Value server_timeout = run(**own, "SET statement_timeout = '300ms'; SELECT pg_sleep(60)");
  EXPECT_EQ(code(server_timeout), "57014");
  EXPECT_EQ(message(server_timeout), "canceling statement due to statement timeout");
}

// A console connection that the server never answers ends at a cancel (or the session's
// drop) rather than at the connect timeout.
TEST_F(ConsoleTest, ACancelEndsTheConsoleConnectionWhileItOpens) {
  // Its sleeping statements are sessions that the overview and locks tests would see.
  testing::ServerStateLock state(*server_);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "cancelled");
    testing::CancelDroppingProxy proxy(server_->port);
    auto opened = server_->connector().connect(server_->config("ADMIN", TlsMode::Disable),
                                               PgServer::password("ADMIN"),
                                               TunnelAddress{"127.0.0.1", proxy.port()});
    ASSERT_TRUE(opened) << core_error_display(opened.error());
    EngineSession& session = **opened;
    ASSERT_EQ(proxy.connections(), 1);
    proxy.stall(true);
    auto running = std::async(std::launch::async, [&] { return session.run_console("SELECT 1"); });
    ASSERT_TRUE(::tavolk::testing::eventually([&] { return proxy.connections() == 2; }));
    if (drop) {
      session.dropped();
    } else {
      EXPECT_TRUE(session.cancel_console());
    }
    auto output = running.get();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), CoreError::connection(std::string(
                                  drop ? kConsoleDroppedBeforeRun : kConsoleCancelledConnecting)));
    proxy.stall(false);
    if (!drop) {
      EXPECT_EQ(first_cell(run(session, "SELECT 'opened'")), "opened");
    }
  }
}

TEST_F(ConsoleTest, RunsOfOneSessionQueueAndAllAnswer) {
  auto session = open(false);
  ASSERT_TRUE(session);
  std::vector<std::future<Result<json::Value>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return session->run_console("SELECT pg_sleep(0.05), " + std::to_string(i));
    }));
  for (int i = 0; i < 4; ++i) {
    auto output = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(output);
    EXPECT_TRUE(error(*output).is_null());
    EXPECT_EQ(statements(*output)[0].find("rows")->as_array()[0].as_array()[1].as_string(),
              std::to_string(i));
  }
}

TEST_F(ConsoleTest, LockWaitEndsWithTheServersMessage) {
  // The console's wait is a blocked session that the overview and locks tests would see.
  testing::ServerStateLock state(*server_);
  Observer observer(*server_, server_->plain_database);
  ASSERT_TRUE(observer.ok());
  std::string table = "locked_" + std::to_string(::getpid());
  observer.value("CREATE TABLE " + table + "(a int)");
  ASSERT_EQ(observer.value("BEGIN"), "");
  observer.value("LOCK TABLE " + table);
  auto session = open(false);
  ASSERT_TRUE(session);
  json::Value output = run(*session, "SELECT * FROM " + table);
  EXPECT_EQ(code(output), "55P03");
  EXPECT_EQ(error(output).find("message")->as_string(), "canceling statement due to lock timeout");
  observer.value("ROLLBACK");
  observer.value("DROP TABLE " + table);
}

TEST_F(ConsoleTest, ResultBudgetStopsShowingAndLaterStatementsStillRun) {
  auto session = open(false);
  ASSERT_TRUE(session);
  // Twenty rows of 1 MB: the eighth row would pass 8 MiB.
  json::Value output = run(*session,
                           "CREATE TEMP TABLE after_budget(a int); SELECT 'small'; "
                           "SELECT g, repeat('x', 1000000) FROM generate_series(1, 20) g; "
                           "INSERT INTO after_budget VALUES (7); SELECT 'not listed'");
  EXPECT_EQ(message(output), std::string(kConsoleBudgetMessage));
  EXPECT_TRUE(error(output).find("code")->is_null());
  // The statements before the one that passed the budget are listed; it and later ones
  // are not, but they ran.
  ASSERT_EQ(statements(output).size(), 2u);
  EXPECT_EQ(first_cell(output, 1), "small");
  EXPECT_EQ(first_cell(run(*session, "SELECT a FROM after_budget")), "7");

  // Exactly at the budget nothing is refused: the column name "a" takes 4 bytes (quotes and
  // separator), the cell its text plus 3.
  json::Value fits = run(*session, "SELECT repeat('y', 8 * 1024 * 1024 - 7) AS a");
  EXPECT_TRUE(error(fits).is_null()) << message(fits);
  json::Value one_more = run(*session, "SELECT repeat('y', 8 * 1024 * 1024 - 6) AS a");
  EXPECT_EQ(message(one_more), std::string(kConsoleBudgetMessage));
}

TEST_F(ConsoleTest, AnswerTextCarriesTheFactsOfItsValue) {
  auto session = open(false);
  ASSERT_TRUE(session);
  for (const char* input : {"SELECT 1 AS a UNION ALL SELECT 2; SELECT 'x', NULL", "SELEC 1"}) {
    auto answer = session->run_console_answer(input);
    ASSERT_TRUE(answer);
    auto value = json::parse(answer->text);
    ASSERT_TRUE(value) << answer->text;
    ConsoleAnswer read = console_answer_of(*value);
    EXPECT_EQ(answer->error, read.error) << input;
    EXPECT_EQ(answer->rows, read.rows) << input;
  }
}

TEST_F(ConsoleTest, AValueThatIsNotUtf8EndsTheRun) {
  auto session = open(false);
  ASSERT_TRUE(session);
  const std::string not_utf8 =
      "a value of the result is not UTF-8 text; set client_encoding to UTF8 to see it";
  run(*session, "SET client_encoding = 'LATIN1'");
  json::Value output = run(*session, "SELECT 'before'; SELECT 'ok' UNION ALL SELECT chr(233)");
  EXPECT_EQ(message(output), not_utf8);
  ASSERT_EQ(statements(output).size(), 1u);
  EXPECT_EQ(first_cell(output), "before");
  // Past the budget too the message names what the user can mend.
  json::Value large = run(*session, "SELECT repeat(chr(233), 8 * 1024 * 1024)");
  EXPECT_EQ(message(large), not_utf8);
  EXPECT_TRUE(statements(large).empty());
  run(*session, "SET client_encoding = 'UTF8'");
  EXPECT_EQ(first_cell(run(*session, "SELECT chr(233)")), "\xc3\xa9");
}

TEST_F(ConsoleTest, SafeModeStopsAStatementPastTheResultBudget) {
  auto session = open(true);
  ASSERT_TRUE(session);
  json::Value output =
      run(*session, "SELECT g, repeat('x', 1000000) FROM generate_series(1, 100000) g");
  EXPECT_EQ(message(output), std::string(kConsoleBudgetMessage));
  EXPECT_TRUE(statements(output).empty());
  EXPECT_EQ(first_cell(run(*session, "SELECT 'next'")), "next");
}

TEST_F(ConsoleTest, ResultsPastTheFiftiethStatementAreNotCharged) {
  auto session = open(false);
  ASSERT_TRUE(session);
  std::string input = "CREATE TEMP TABLE late(a int);";
  for (int i = 0; i < 55; ++i) input += " SELECT 1;";
  input += " SELECT repeat('x', 1000000) FROM generate_series(1, 20);";
  input += " INSERT INTO late VALUES (1);";
  json::Value output = run(*session, input);
  EXPECT_TRUE(error(output).is_null()) << message(output);
  EXPECT_EQ(statements(output).size(), 50u);
  EXPECT_EQ(first_cell(run(*session, "SELECT count(*) FROM late")), "1");
}

TEST_F(ConsoleTest, InputWithANulCharacterIsRefused) {
  for (bool safe_mode : {false, true}) {
    auto session = open(safe_mode);
    ASSERT_TRUE(session);
    json::Value output =
        run(*session, std::string("SELECT 'é'\0; CREATE TABLE never_made(a int)", 44));
    EXPECT_EQ(message(output), std::string(kNulCharacterMessage));
    EXPECT_EQ(error(output).find("position")->as_number().as_unsigned(), 11u);
    EXPECT_TRUE(statements(output).empty());
    EXPECT_EQ(first_cell(run(*session, "SELECT to_regclass('never_made') IS NULL")), "t");
  }
}

TEST_F(ConsoleTest, SafeModeReleasesSessionAdvisoryLocksAfterEveryRun) {
  // pg_advisory_lock itself is volatile and refused, and so is a function marked STABLE
  // whose body names it or builds a statement as text; a cast through such a function is not
  // seen, and a lock it takes goes with the run.
  Observer owner(*server_, server_->plain_database);
  std::string locker = "tavolk_locker_" + std::to_string(::getpid());
  ASSERT_EQ(owner.value("CREATE TYPE " + locker + "_t AS (k bigint); CREATE FUNCTION " + locker +
                        "(k bigint) RETURNS " + locker +
                        "_t STABLE LANGUAGE plpgsql AS "
                        "$$BEGIN PERFORM pg_advisory_lock(k); RETURN ROW(k); END$$; "
                        "CREATE CAST (bigint AS " +
                        locker + "_t) WITH FUNCTION " + locker +
                        "(bigint); GRANT EXECUTE ON FUNCTION " + locker + "(bigint) TO PUBLIC"),
            "");
  struct Drop {
    Observer& owner;
    std::string name;
    ~Drop() { owner.value("DROP TYPE IF EXISTS " + name + "_t CASCADE"); }
  } drop{owner, locker};
  auto session = open(true);
  ASSERT_TRUE(session);
  EXPECT_TRUE(message(run(*session, "SELECT pg_advisory_lock(4242)"))
                  .starts_with("Safe Mode does not run pg_advisory_lock()"));
  EXPECT_TRUE(message(run(*session, "SELECT " + locker + "(4242)")).starts_with("Safe Mode"));
  json::Value locked = run(*session, "SELECT (4242::bigint::" + locker + "_t).k, pg_backend_pid()");
  ASSERT_TRUE(error(locked).is_null()) << message(locked);
  std::string pid(statements(locked)[0].find("rows")->as_array()[0].as_array()[1].as_string());
  Observer observer(*server_);
  EXPECT_EQ(
      observer.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " + pid),
      "0");
  // Also when the statement failed after taking it.
  json::Value failed = run(*session, "SELECT 4243::bigint::" + locker + "_t, 1 / 0");
  EXPECT_EQ(code(failed), "22012");
  EXPECT_EQ(
      observer.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " + pid),
      "0");
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t own_status_bytes(std::string_view figure) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(figure) && line.size() > figure.size() && line[figure.size()] == ':')
      return std::stoll(line.substr(figure.size() + 1)) * 1024;
  }
  return -1;
}

// Starts the peak figure (VmHWM) afresh from the present resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

constexpr std::int64_t kMiB = 1024 * 1024;

// libpq would read the whole 300 MiB row before handing it over and keep its buffer that
// large; the console stops reading at what the answer could hold, and the memory goes back.
// Over TLS what libpq reads is held at the limit; over plain TCP it is watched between
// libpq's reads, which may run on past it, so only the memory afterwards is bounded there.
TEST_F(ConsoleTest, AHugeCellLeavesNoMemoryBehind) {
  struct Case {
    bool safe_mode;
    TlsMode tls;
  } cases[] = {{true, TlsMode::Require}, {false, TlsMode::Require}, {true, TlsMode::Disable}};
  for (const Case& c : cases) {
    std::string name = std::string(c.safe_mode ? "Safe Mode" : "plain") +
                       (c.tls == TlsMode::Require ? ", TLS" : ", TCP");
    SCOPED_TRACE(name);
    auto session = open(c.safe_mode, c.tls);
    ASSERT_TRUE(session);
    ASSERT_TRUE(error(run(*session, "SELECT 1")).is_null());
    give_back_free_heap();
    const std::int64_t start = own_status_bytes("VmRSS");
    reset_peak();
    json::Value huge = run(*session, "SELECT repeat('x', 300 * 1024 * 1024)");
    const std::int64_t peak = own_status_bytes("VmHWM");
    EXPECT_EQ(message(huge), std::string(kConsoleBudgetMessage));
    EXPECT_EQ(error(huge).find("detail")->as_string(), kConsoleRowClosedDetail);
    EXPECT_TRUE(statements(huge).empty());
    const std::int64_t after = own_status_bytes("VmRSS");
    std::printf("%s: start %lld MiB, peak +%lld MiB, after +%lld MiB\n", name.c_str(),
                static_cast<long long>(start / kMiB), static_cast<long long>((peak - start) / kMiB),
                static_cast<long long>((after - start) / kMiB));
    EXPECT_LT(after - start, 16 * kMiB);
    if (c.tls == TlsMode::Require) {
      EXPECT_LT(peak - start, 64 * kMiB);
    }
    // The next run opens a new connection.
    EXPECT_EQ(first_cell(run(*session, "SELECT 'next'")), "next");
  }
}

// Over the Unix socket too the console stops reading a row, or an error that quotes a huge
// value, at what the answer could hold.
TEST_F(ConsoleTest, AHugeCellOverTheUnixSocketClosesTheConnection) {
  for (bool safe_mode : {false, true}) {
    for (const char* statement :
         {"SELECT repeat('x', 64 * 1024 * 1024)", "SELECT repeat('x', 64 * 1024 * 1024)::int"}) {
      SCOPED_TRACE(std::string(safe_mode ? "Safe Mode: " : "plain: ") + statement);
      ConnectionConfig config = server_->config("ADMIN", TlsMode::Disable);
      config.host = server_->socket_dir;
      config.read_only = safe_mode;
      auto opened = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
      ASSERT_TRUE(opened) << core_error_display(opened.error());
      json::Value huge = run(**opened, statement);
      EXPECT_EQ(message(huge), std::string(kConsoleBudgetMessage));
      EXPECT_EQ(error(huge).find("detail")->as_string(), kConsoleRowClosedDetail);
      EXPECT_EQ(first_cell(run(**opened, "SELECT 'next'")), "next");
    }
  }
}

// A cell that fits the answer is read whole; a Safe Mode connection whose buffer grew for it
// is closed after the run, so that the memory goes back.
TEST_F(ConsoleTest, SafeModeGivesBackWhatALargeCellTook) {
  auto session = open(true);
  ASSERT_TRUE(session);
  std::string pid = first_cell(run(*session, "SELECT pg_backend_pid()"));
  give_back_free_heap();
  const std::int64_t start = own_status_bytes("VmRSS");
  json::Value large = run(*session, "SELECT repeat('x', 6 * 1024 * 1024)");
  EXPECT_TRUE(error(large).is_null()) << message(large);
  EXPECT_LT(own_status_bytes("VmRSS") - start, 16 * kMiB);
  EXPECT_NE(first_cell(run(*session, "SELECT pg_backend_pid()")), pid);
}

// Outside Safe Mode too, a console connection whose buffers a large answer or input grew is
// opened anew by the next run, but only when it holds nothing that the input left on it.
TEST_F(ConsoleTest, AConsoleConnectionThatHoldsNothingIsOpenedAnewAfterALargeRun) {
  const std::string cell = "SELECT repeat('x', 2 * 1024 * 1024)";
  const std::string input = "SELECT length('" + std::string(2 * kMiB, 'y') + "')";
  struct Case {
    const char* left;  // what the run before leaves on the connection
    const std::string& large;
    bool kept;
  } cases[] = {
      {"SELECT 1", cell, false},
      {"SELECT 1", input, false},
      {"BEGIN", cell, true},
      {"CREATE TEMP TABLE kept_here(a int)", cell, true},
      {"SET search_path = public", cell, true},
      {"SET ROLE pg_monitor", cell, true},
      {"PREPARE kept_plan AS SELECT 1", cell, true},
      {"LISTEN kept_channel", cell, true},
      {"SELECT pg_advisory_lock(4244)", cell, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    auto session = open(false);
    ASSERT_TRUE(session);
    ASSERT_TRUE(error(run(*session, c.left)).is_null());
    const std::string pid = first_cell(run(*session, "SELECT pg_backend_pid()"));
    json::Value large = run(*session, c.large);
    EXPECT_TRUE(error(large).is_null()) << message(large);
    EXPECT_EQ(first_cell(run(*session, "SELECT pg_backend_pid()")) == pid, c.kept);
  }
}

// The check of a statement takes many times its size; past 1 MiB it is refused unread and
// nothing is sent.
TEST_F(ConsoleTest, SafeModeRefusesAStatementTooLargeToCheck) {
  auto session = open(true);
  ASSERT_TRUE(session);
  ASSERT_TRUE(error(run(*session, "SELECT 1")).is_null());
  std::string statement = "select array_length(array[1";
  statement.reserve(10 * kMiB + 16);
  while (statement.size() < static_cast<std::size_t>(10 * kMiB)) statement += ",1";
  statement += "], 1)";
  give_back_free_heap();
  const std::int64_t start = own_status_bytes("VmRSS");
  reset_peak();
  json::Value refused = run(*session, statement);
  const std::int64_t peak = own_status_bytes("VmHWM");
  EXPECT_TRUE(message(refused).starts_with(
      "Safe Mode could not check this statement: it is larger than 1 MiB"))
      << message(refused);
  std::printf("10 MB statement in Safe Mode: peak +%lld MiB\n",
              static_cast<long long>((peak - start) / kMiB));
  EXPECT_LT(peak - start, 100 * kMiB);
}

}  // namespace
}  // namespace tavolk::postgres
