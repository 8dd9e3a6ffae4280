// The console against the real server: the row and result limits and the output budget
// (the statement stopped in both modes), several statements, errors, the closing ROLLBACK,
// the time limit, cancel and the queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "console.hpp"
#include "mysql_test_support.hpp"
#include "session.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;

// A way in to the server that stops taking the client's bytes once a connection has sent
// `kTaken` of them, as a tunnel whose channel no longer opens its window; the server's bytes
// still come through.
class UploadStallingProxy {
 public:
  static constexpr std::size_t kTaken = 1 << 20;

  explicit UploadStallingProxy(std::uint16_t server_port)
      : listener_([this, server_port](int fd, int) { serve(fd, server_port); }) {}
  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve(int client, std::uint16_t server_port) {
    // A small buffer of fixed size: what the kernel takes for the proxy stays small.
    int small = 64 * 1024;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      return;
    }
    std::size_t taken = 0;
    char buffer[65536];
    while (!listener_.stopping()) {
      pollfd ends[2] = {{client, static_cast<short>(taken < kTaken ? POLLIN : 0), 0},
                        {server, POLLIN, 0}};
      if (::poll(ends, 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        std::size_t want = i == 0 ? std::min(sizeof buffer, kTaken - taken) : sizeof buffer;
        ssize_t n = ::recv(ends[i].fd, buffer, want, 0);
        open =
            n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        if (open && i == 0) taken += static_cast<std::size_t>(n);
      }
      if (!open) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(server);
  }

  ::tavolk::testing::LoopbackListener listener_;
};

TEST(SqlErrors, ServerAndClient) {
  ClientError server{1146, "42S02", "Table 'x.t' doesn't exist", true, false};
  SqlError from_server = mysql_sql_error(server);
  EXPECT_EQ(from_server.message, "Table 'x.t' doesn't exist");
  EXPECT_EQ(from_server.code, "1146 (42S02)");
  SqlError from_client = mysql_sql_error(ClientError::client("Lost connection to server"));
  EXPECT_EQ(from_client.code, std::nullopt);
  EXPECT_EQ(
      ConsoleAnswerWriter(kConsoleResultBytes).finish(from_server, true, 1.5).text,
      "{\"statements\":[],\"error\":{\"message\":\"Table 'x.t' doesn't exist\",\"code\":\"1146 "
      "(42S02)\",\"detail\":null,\"hint\":null,\"position\":null},\"read_only\":true,"
      "\"duration_ms\":1.5}");
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    found_ = MariadbServer::from_environment();
    if (!found_) {
      if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
        FAIL() << "TAVOLK_MARIADB_* not set although the test services run";
      GTEST_SKIP() << "TAVOLK_MARIADB_* not set";
    }
    // A database of the test's own: ctest runs the tests of this fixture side by side.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db_ = "tvc_" + name.substr(0, 50);
    Admin admin;
    ASSERT_TRUE(admin.ok()) << admin.error();
    ASSERT_TRUE(admin.run("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
                          "; CREATE TABLE " + db_ + ".t (a INT) ENGINE=InnoDB; INSERT INTO " + db_ +
                          ".t VALUES (1), (2)"))
        << admin.error();
  }

  std::unique_ptr<EngineSession> open(bool read_only, MysqlLimits limits = {},
                                      TlsMode tls = TlsMode::Disable) {
    ConnectionConfig config = found_->config("ADMIN", tls, db_);
    config.read_only = read_only;
    auto session =
        found_->connector(limits).connect(config, MariadbServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  static const json::Array& statements(const json::Value& output) {
    return output.find("statements")->as_array();
  }
  static std::uint64_t row_count(const json::Value& statement) {
    return statement.find("row_count")->as_number().as_unsigned();
  }

  std::optional<MariadbServer> found_;
  std::string db_;
};

TEST_F(ConsoleTest, RowLimitStopsTheStatementOutsideSafeMode) {
  auto session = open(false);
  ASSERT_TRUE(session);
  auto exact = session->run_console("SELECT seq FROM seq_1_to_1000");
  ASSERT_TRUE(exact) << core_error_display(exact.error());
  EXPECT_EQ(row_count(statements(*exact)[0]), 1000u);
  EXPECT_FALSE(statements(*exact)[0].find("truncated")->as_bool());

  // Ten billion rows: only a statement stopped at the 1001st row lets this answer.
  auto output = session->run_console(
      "SELECT 1; SELECT a.seq, b.seq FROM seq_1_to_100000 a, seq_1_to_100000 b "
      "/* tavolk_cross_probe */");
  ASSERT_TRUE(output) << core_error_display(output.error());
  const json::Array& list = statements(*output);
  ASSERT_EQ(list.size(), 2u) << serialize_command_value(*output);
  EXPECT_EQ(list[1].find("rows")->as_array().size(), 1000u);
  EXPECT_EQ(row_count(list[1]), 1000u);
  EXPECT_TRUE(list[1].find("truncated")->as_bool());
  EXPECT_TRUE(output->find("error")->is_null());
  // The kill ended the statement on the server too.
  Admin admin;
  std::string left = "1";
  for (int i = 0; i < 500 && left != "0"; ++i) {
    left = admin.value(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
        "'%tavolk_cross_probe%' AND ID <> CONNECTION_ID()");
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left, "0");
}

// A run stopped by a limit leaves nothing behind on the server: its transaction's row locks
// are free by the time the answer arrives, not when net_write_timeout ends the killed
// statement's writes. The other session waits for the row at most a second.
TEST_F(ConsoleTest, AStoppedRunLetsGoOfItsLocksAtOnce) {
  Admin admin(db_);
  ASSERT_TRUE(
      admin.run("CREATE TABLE t_inno (id INT PRIMARY KEY, v VARCHAR(8)) ENGINE=InnoDB; "
                "INSERT INTO t_inno VALUES (1, 'a')"))
      << admin.error();
  auto session = open(false);
  ASSERT_TRUE(session);
  const std::string locked = "BEGIN; UPDATE t_inno SET v = 'z' WHERE id = 1; ";
  struct Case {
    std::string stopping;
    bool budget;
  } cases[] = {{"SELECT REPEAT(CHAR(1), 8192) FROM seq_1_to_1000", true},
               {"SELECT seq FROM seq_1_to_100000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopping);
    auto output = session->run_console(locked + c.stopping);
    ASSERT_TRUE(output) << core_error_display(output.error());
    if (c.budget) {
      EXPECT_EQ(output->find("error")->find("message")->as_string(),
                std::string(kConsoleBudgetMessage));
    } else {
      ASSERT_EQ(statements(*output).size(), 3u);
      EXPECT_TRUE(statements(*output)[2].find("truncated")->as_bool());
    }
    EXPECT_TRUE(
        admin.run("SET SESSION innodb_lock_wait_timeout = 1; "
                  "UPDATE t_inno SET v = 'y' WHERE id = 1"))
        << admin.error();
    EXPECT_EQ(admin.value("SELECT v FROM t_inno WHERE id = 1"), "y");
  }
}

TEST_F(ConsoleTest, CellsOfEveryKindInBothProtocols) {
  // Outside Safe Mode cells come as text, in Safe Mode as typed binary values; both answers
  // carry bytes that are not UTF-8 as U+FFFD, NULL as null, and the facts of their value.
  const std::string input =
      "SELECT 42 AS i, -7 AS n, 18446744073709551615 AS u, 1.5e300 AS d, CAST(0.25 AS FLOAT) AS f, "
      "NULL AS z, '' AS e, 'q\"\\\\\t' AS s, X'41FF42' AS b, DATE '2024-01-02' AS dt, "
      "TIMESTAMP '2024-01-02 03:04:05.000006' AS ts, TIME '-838:59:59' AS t";
  std::string text_row;
  // Over TLS too: the client reads what TLS decrypted, through the same read-ahead.
  for (auto [read_only, tls] :
       {std::pair{false, TlsMode::Disable}, {true, TlsMode::Disable}, {true, TlsMode::Require}}) {
    SCOPED_TRACE(std::string(read_only ? "Safe Mode" : "outside Safe Mode") +
                 (tls == TlsMode::Require ? " over TLS" : ""));
    auto session = open(read_only, {}, tls);
    ASSERT_TRUE(session);
    auto answer = session->run_console_answer(input);
    ASSERT_TRUE(answer) << core_error_display(answer.error());
    auto value = json::parse(answer->text);
    ASSERT_TRUE(value) << answer->text;
    EXPECT_EQ(answer->error, std::nullopt) << answer->text;
    EXPECT_EQ(answer->rows, 1u);
    const json::Value& row = statements(*value)[0].find("rows")->as_array()[0];
    EXPECT_EQ(row.as_array()[8].as_string(),
              "A\xEF\xBF\xBD"
              "B");
    EXPECT_TRUE(row.as_array()[5].is_null());
    if (!read_only) text_row = json::write(row);
  }
  EXPECT_EQ(text_row, R"(["42","-7","18446744073709551615","1.5e300","0.25",null,"","q\"\\\t",)"
                      "\"A\xEF\xBF\xBD"
                      R"(B","2024-01-02","2024-01-02 03:04:05.000006","-838:59:59"])");
}

// A YEAR and the ZEROFILL integers come padded in the text protocol; as typed binary values
// they are padded to the column's width so that both protocols show the server's text.
TEST_F(ConsoleTest, ZeroFilledIntegersReadTheSameInBothProtocols) {
  Admin admin(db_);
  ASSERT_TRUE(
      admin.run("CREATE TABLE z (y YEAR, i INT(5) ZEROFILL, t TINYINT(3) ZEROFILL, "
                "b BIGINT(20) UNSIGNED ZEROFILL); INSERT INTO z VALUES (0, 42, 7, 7), "
                "(1999, 123456, 255, 18446744073709551615), (NULL, NULL, NULL, NULL)"))
      << admin.error();
  const std::string rows =
      R"([["0000","00042","007","00000000000000000007"],)"
      R"(["1999","123456","255","18446744073709551615"],[null,null,null,null]])";
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "Safe Mode" : "outside Safe Mode");
    auto session = open(read_only);
    ASSERT_TRUE(session);
    auto output = session->run_console("SELECT y, i, t, b FROM z");
    ASSERT_TRUE(output) << core_error_display(output.error());
    EXPECT_EQ(serialize_command_value(*statements(*output)[0].find("rows")), rows);
  }
}

TEST_F(ConsoleTest, ResultLimitStopsTheRunOutsideSafeMode) {
  auto session = open(false);
  ASSERT_TRUE(session);
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "SELECT " + std::to_string(i) + ";";
  auto exact = session->run_console(fifty);
  ASSERT_TRUE(exact) << core_error_display(exact.error());
  EXPECT_EQ(statements(*exact).size(), 50u);
  EXPECT_TRUE(exact->find("error")->is_null());

  auto more = session->run_console(fifty + "SELECT 51; SELECT 52");
  ASSERT_TRUE(more) << core_error_display(more.error());
  EXPECT_EQ(statements(*more).size(), 50u);
  EXPECT_TRUE(more->find("error")->is_null());
  EXPECT_EQ(statements(*more)[49].find("rows")->as_array()[0].as_array()[0].as_string(), "50");
}

TEST_F(ConsoleTest, OutputBudgetStopsTheRunInBothModes) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "Safe Mode" : "outside Safe Mode");
    auto session = open(read_only);
    ASSERT_TRUE(session);
    // 1 MiB cells: seven rows fit the 8 MiB budget, the eighth does not.
    auto output = session->run_console("SELECT REPEAT('x', 1048576) FROM seq_1_to_20");
    ASSERT_TRUE(output) << core_error_display(output.error());
    EXPECT_TRUE(statements(*output).empty());
    ASSERT_FALSE(output->find("error")->is_null());
    EXPECT_EQ(output->find("error")->find("message")->as_string(),
              std::string(kConsoleBudgetMessage));
    EXPECT_TRUE(output->find("error")->find("code")->is_null());
    if (read_only) continue;
    // The budget's edge: the name "c" takes 4 bytes with its comma, each cell its length + 3.
    auto edge = session->run_console("SELECT REPEAT('x', 2097148) AS c FROM seq_1_to_4");
    ASSERT_TRUE(edge);
    EXPECT_TRUE(edge->find("error")->is_null());
    EXPECT_EQ(row_count(statements(*edge)[0]), 4u);
    auto past = session->run_console("SELECT REPEAT('x', 2097149) AS c FROM seq_1_to_4");
    ASSERT_TRUE(past);
    EXPECT_FALSE(past->find("error")->is_null());
    auto kept = session->run_console("SELECT 1; SELECT REPEAT('x', 1048576) FROM seq_1_to_20");
    ASSERT_TRUE(kept);
    ASSERT_EQ(statements(*kept).size(), 1u);
    EXPECT_EQ(kept->find("error")->find("message")->as_string(),
              std::string(kConsoleBudgetMessage));
  }
}

TEST_F(ConsoleTest, SafeModeStopsAtTheLimitsAndReadsTypedValues) {
  auto session = open(true);
  ASSERT_TRUE(session);
  auto truncated = session->run_console("SELECT seq FROM seq_1_to_1001");
  ASSERT_TRUE(truncated) << core_error_display(truncated.error());
  ASSERT_EQ(statements(*truncated).size(), 1u);
  EXPECT_TRUE(statements(*truncated)[0].find("truncated")->as_bool());
  EXPECT_EQ(row_count(statements(*truncated)[0]), 1000u);
  EXPECT_TRUE(truncated->find("error")->is_null());
  EXPECT_TRUE(truncated->find("read_only")->as_bool());

  auto typed = session->run_console(
      "SELECT 1, -2, 2.5e0, CAST(1.5 AS DECIMAL(5,2)), CAST('2024-05-01 10:02:03.0015' AS "
      "DATETIME(6)), DATE '2024-05-01', TIME '-26:03:04', NULL, 'x', 18446744073709551615");
  ASSERT_TRUE(typed) << core_error_display(typed.error());
  EXPECT_EQ(serialize_command_value(*statements(*typed)[0].find("rows")),
            "[[\"1\",\"-2\",\"2.5\",\"1.50\",\"2024-05-01 10:02:03.001500\",\"2024-05-01 "
            "00:00:00\",\"-26:03:04\",null,\"x\",\"18446744073709551615\"]]");

  // Several statements are refused by the server's prepare; writes by the transaction.
  auto several = session->run_console("SELECT 1; SELECT 2");
  ASSERT_TRUE(several);
  EXPECT_TRUE(statements(*several).empty());
  EXPECT_FALSE(several->find("error")->is_null());
  auto write = session->run_console("WITH c AS (SELECT 1) DELETE FROM t");
  ASSERT_TRUE(write);
  EXPECT_FALSE(write->find("error")->is_null());
  Admin admin;
  EXPECT_EQ(admin.value("SELECT COUNT(*) FROM " + db_ + ".t"), "2");

  auto refused = session->run_console("UPDATE t SET a = 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()), "invalid input: " + std::string(kSafeModeMessage));
  auto blank = session->run_console("  \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(core_error_display(blank.error()), "invalid input: nothing to run");
}

TEST_F(ConsoleTest, StatementsErrorsAndTheClosingRollback) {
  auto session = open(false);
  ASSERT_TRUE(session);
  auto update_only = session->run_console("UPDATE t SET a = a");
  ASSERT_TRUE(update_only);
  EXPECT_TRUE(statements(*update_only).empty());
  EXPECT_TRUE(update_only->find("error")->is_null());

  auto update_then_select = session->run_console("UPDATE t SET a = a + 10; SELECT 1");
  ASSERT_TRUE(update_then_select);
  ASSERT_EQ(statements(*update_then_select).size(), 2u);
  EXPECT_TRUE(statements(*update_then_select)[0].find("columns")->as_array().empty());
  EXPECT_EQ(row_count(statements(*update_then_select)[0]), 2u);

  auto failing = session->run_console("SELECT 1; SELECT * FROM nope; SELECT 3");
  ASSERT_TRUE(failing);
  EXPECT_EQ(statements(*failing).size(), 1u);
  EXPECT_EQ(failing->find("error")->find("code")->as_string(), "1146 (42S02)");
  EXPECT_EQ(failing->find("error")->find("message")->as_string(),
            "Table '" + db_ + ".nope' doesn't exist");

  auto open_transaction = session->run_console("START TRANSACTION; INSERT INTO t VALUES (99)");
  ASSERT_TRUE(open_transaction);
  Admin admin;
  EXPECT_EQ(admin.value("SELECT COUNT(*) FROM " + db_ + ".t WHERE a = 99"), "0");
  // The console's own lock wait limit is 5 seconds.
  EXPECT_EQ(serialize_command_value(*statements(*session->run_console(
                "SELECT @@lock_wait_timeout, @@innodb_lock_wait_timeout"))[0]
                                         .find("rows")),
            "[[\"5\",\"5\"]]");
}

TEST_F(ConsoleTest, ShortRunLimitGivesItsMessageAndKillsTheStatement) {
  MysqlLimits limits;
  limits.console_run = std::chrono::milliseconds(300);
  auto session = open(false, limits);
  ASSERT_TRUE(session);
  auto output = session->run_console("SELECT 1; SELECT SLEEP(20) AS tavolk_limit_probe");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(statements(*output).size(), 1u);
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            "Query timed out after two minutes.");
  EXPECT_TRUE(output->find("error")->find("code")->is_null());
  Admin admin;
  // The kill ends the sleep well before its 20 seconds.
  std::string left = "1";
  for (int i = 0; i < 200 && left != "0"; ++i) {
    left = admin.value(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
        "'%tavolk_limit_probe%' "
        "AND ID <> CONNECTION_ID() AND COMMAND = 'Query'");
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, "0");
}

// A row longer than the whole budget is cut while it arrives, not read to its end first.
TEST_F(ConsoleTest, ARowPastTheBudgetIsCutWhileItArrives) {
  Admin admin;
  // The server's own cap (16 MiB here) must not stop the row first; it applies to new
  // connections only, and a larger one harms no other test.
  ASSERT_TRUE(admin.run("SET GLOBAL max_allowed_packet = 268435456"));
  for (bool read_only : {false, true}) {
    auto session = open(read_only);
    ASSERT_TRUE(session);
    auto output = session->run_console("SELECT REPEAT('x', 67108864)");
    ASSERT_TRUE(output) << core_error_display(output.error());
    ASSERT_FALSE(output->find("error")->is_null());
    EXPECT_EQ(output->find("error")->find("message")->as_string(),
              std::string(kConsoleBudgetMessage));
  }
}

TEST_F(ConsoleTest, SafeModeKeepsTheServersErrorMetWhileFetching) {
  auto session = open(true);
  ASSERT_TRUE(session);
  auto output = session->run_console("SELECT (SELECT seq FROM seq_1_to_2)");
  ASSERT_TRUE(output) << core_error_display(output.error());
  ASSERT_FALSE(output->find("error")->is_null());
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            "Subquery returns more than 1 row");
  EXPECT_EQ(output->find("error")->find("code")->as_string(), "1242 (21000)");
}

TEST_F(ConsoleTest, SafeModeCancelKeepsTheInterruptionError) {
  auto session = open(true);
  ASSERT_TRUE(session);
  auto run = std::async(std::launch::async, [&] {
    return session->run_console("SELECT SLEEP(30) AS tavolk_safe_cancel_probe");
  });
  Admin admin;
  std::string running = "0";
  for (int i = 0; i < 500 && running == "0"; ++i) {
    running = admin.value(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
        "'SELECT SLEEP(30) AS tavolk_safe_cancel_probe' AND STATE = 'User sleep'");
    if (running == "0") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(running, "1");
  EXPECT_TRUE(session->cancel_console());
  auto output = run.get();
  ASSERT_TRUE(output) << core_error_display(output.error());
  ASSERT_FALSE(output->find("error")->is_null()) << serialize_command_value(*output);
  EXPECT_EQ(output->find("error")->find("code")->as_string(), "1317 (70100)");
}

TEST_F(ConsoleTest, CancelKillsTheRunningStatementAndNothingWithoutOne) {
  auto session = open(false);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->cancel_console());  // nothing running: nothing sent
  auto run = std::async(std::launch::async, [&] {
    return session->run_console("SELECT SLEEP(30) AS tavolk_cancel_probe");
  });
  Admin admin;
  std::string running = "0";
  for (int i = 0; i < 500 && running == "0"; ++i) {
    running = admin.value(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
        "'SELECT SLEEP(30) AS tavolk_cancel_probe'");
    if (running == "0") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(running, "1");
  auto cancelled = session->cancel_console();
  EXPECT_TRUE(cancelled) << core_error_display(cancelled.error());
  auto output = run.get();
  ASSERT_TRUE(output) << core_error_display(output.error());
  // A killed SLEEP answers 1 (MySQL) or the interruption error (MariaDB).
  const json::Value* error = output->find("error");
  if (error->is_null()) {
    EXPECT_EQ(serialize_command_value(*statements(*output)[0].find("rows")), "[[\"1\"]]");
  } else {
    EXPECT_EQ(error->find("code")->as_string().substr(0, 4), "1317");
  }
}

// The statement never reaches the server, so no KILL can end it: the cancel ends the send.
TEST_F(ConsoleTest, CancelEndsARunStillSendingItsInput) {
  UploadStallingProxy proxy(found_->port);
  ConnectionConfig config = found_->config("ADMIN", TlsMode::Disable, db_);
  config.host = "127.0.0.1";
  config.port = proxy.port();
  auto session =
      found_->connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // Beyond what the proxy takes and what the kernel buffers on both sides hold.
  const std::string input = "SELECT '" + std::string(8 << 20, 'x') + "'";
  auto run = std::async(std::launch::async, [&] { return (*session)->run_console(input); });
  // Cancelled until the run ends: a cancel before the run stood on its send does nothing.
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    ASSERT_TRUE((*session)->cancel_console());
  auto output = run.get();
  ASSERT_TRUE(output) << core_error_display(output.error());
  ASSERT_FALSE(output->find("error")->is_null()) << serialize_command_value(*output);
  EXPECT_EQ(output->find("error")->find("message")->as_string(), kCancelledUnsent);

  // The next run has a connection of its own.
  auto next = (*session)->run_console("SELECT 1");
  ASSERT_TRUE(next) << core_error_display(next.error());
  EXPECT_TRUE(next->find("error")->is_null()) << serialize_command_value(*next);
}

TEST_F(ConsoleTest, RunsOfOneSessionAreAnsweredInArrivalOrder) {
  auto session = open(false);
  ASSERT_TRUE(session);
  std::atomic<int> order{0};
  int first_done = -1, second_done = -1;
  auto first = std::async(std::launch::async, [&] {
    auto out = session->run_console("SELECT SLEEP(0.3)");
    first_done = order++;
    return out;
  });
  // The second arrives while the first holds the console.
  Admin admin;
  for (int i = 0; i < 500; ++i) {
    if (admin.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT "
                    "SLEEP(0.3)'") == "1")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = std::async(std::launch::async, [&] {
    auto out = session->run_console("SELECT 2");
    second_done = order++;
    return out;
  });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(first_done, 0);
  EXPECT_EQ(second_done, 1);
}

}  // namespace
}  // namespace tavolk::mysql
