// The console: statement runner, error mapping, cell texts, transactions, limits, cancel
// and the request queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "console.hpp"
#include "tavolk/core/json/read.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::open_session;
using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

// A session on a fresh database, with the console's answers as plain values.
class ConsoleTest : public ::testing::Test {
 protected:
  // Drives the console of a real session on a temporary database file and compares its JSON
  // answers, then checks the helper functions under it directly. Session tests send input through
  // run(), which parses the answer text, and look at what was really committed through scalar(),
  // which opens a separate connection. The cancel and drop tests keep an endless query on a second
  // thread while the main thread acts on the session. Fixtures can change the session's limits by
  // overriding limits(), which SetUp reads before it opens the session. The tests for positions,
  // cell texts, real numbers, error mapping and the queue need no session.
  void SetUp() override {
    path_ = folder_ / "console.db";
    testing::make_database(path_, "CREATE TABLE t(a INTEGER, b TEXT);");
    session_ = open_session(path_, false, limits());
    ASSERT_NE(session_, nullptr);
  }
  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect.
  virtual SqliteLimits limits() const { return testing::quick_limits(); }

  // Every answer's text reads back, and the facts it carries for the history are those of
  // its value.
  json::Object run(const std::string& input) {
    auto answer = session_->run_console_answer(input);
    EXPECT_TRUE(answer) << (answer ? "" : core_error_display(answer.error()));
    // A gtest ASSERT may only stand in a function returning void, so a failed run is recorded by
    // EXPECT and an empty object returned. Looking up members of that object finds nothing.
    if (!answer) return json::Object();
    auto value = json::parse(answer->text);
    EXPECT_TRUE(value) << answer->text;
    if (!value) return json::Object();
    // The facts are worked out a second time from the parsed value, so the answer's own error flag
    // and row count cannot drift from its text.
    ConsoleAnswer facts = console_answer_of(*value);
    EXPECT_EQ(answer->error, facts.error) << input;
    EXPECT_EQ(answer->rows, facts.rows) << input;
    return value->as_object();
  }
  // Returns a reference into `output`, so the object must outlive every use of it; tests keep it
  // in a named variable.
  static const json::Array& statements(const json::Object& output) {
    return output.find("statements")->as_array();
  }
  static std::string error(const json::Object& output) {
    return testing::compact(*output.find("error"));
  }
  std::string scalar(const std::string& sql) {
    // A connection of its own sees only committed data, which is what lets a count of 0 stand for
    // a rollback.
    RawDatabase db(path_);
    return db.text(sql).value_or("(no row)");
  }

  // Members are destroyed in reverse order, so the session goes before the folder that holds its
  // file.
  TempFolder folder_;
  fs::path path_;
  std::unique_ptr<EngineSession> session_;
};

TEST_F(ConsoleTest, InputsWithoutStatements) {
  // Blanks, lone semicolons and comments hold nothing to run, and that is a normal answer: an
  // empty statement list and a null error, not a failure.
  for (std::string input : {"", "   \n\t", ";;;", "-- only a comment", "/* block */ ; -- x\n;"}) {
    json::Object output = run(input);
    EXPECT_TRUE(statements(output).empty()) << input;
    EXPECT_EQ(error(output), "null") << input;
    EXPECT_EQ(output.find("read_only")->as_bool(), false);
    EXPECT_TRUE(output.find("duration_ms")->is_number());
  }
}

TEST_F(ConsoleTest, OutputShape) {
  // row_count means two things here: the INSERT reports the 2 rows it changed and has no columns,
  // the SELECT reports the 2 rows it returned. Integers travel as JSON strings and SQL NULL as
  // JSON null.
  json::Object output = run("INSERT INTO t VALUES (1, 'one'), (2, NULL); SELECT * FROM t");
  EXPECT_EQ(
      testing::compact(output.find("statements")->as_array()),
      R"([{"columns":[],"rows":[],"row_count":2,"truncated":false},)"
      R"({"columns":["a","b"],"rows":[["1","one"],["2",null]],"row_count":2,"truncated":false}])");
  // compact() above covers the statements only, so the names and the order of the outer members
  // are pinned separately.
  std::vector<std::string> keys;
  for (const auto& member : output) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"statements", "error", "read_only", "duration_ms"}));
}

TEST_F(ConsoleTest, SyntaxErrorPositionPointsIntoTheWholeInput) {
  json::Object output = run("SELECT 1; SELEC 2");
  ASSERT_EQ(statements(output).size(), 1u);
  EXPECT_EQ(testing::compact(statements(output)[0]),
            R"({"columns":["1"],"rows":[["1"]],"row_count":1,"truncated":false})");
  // SQLite counts from the blank after the semicolon; the caret belongs under the S of
  // SELEC, character 11 of the input.
  EXPECT_EQ(error(output), R"({"message":"near \"SELEC\": syntax error","code":null,)"
                           R"("detail":null,"hint":null,"position":11})");

  // Positions count characters from 1 over the whole input. In the second case 20 characters stand
  // before "nope", so it is 21, though ü and € take 2 and 3 bytes and the byte count before it is
  // 23. In the last case the comment in front of SELEKT is counted too.
  struct Case {
    std::string input;
    std::uint32_t position;
  } cases[] = {
      {"SELEC 1", 1},
      {"SELECT 'ü€'; SELECT nope FROM t", 21},
      {"SELECT 1;\n  SELECT x FROM t;", 20},
      {"SELECT 'ü'; /* ö */ SELEKT 1", 21},
  };
  for (const Case& c : cases) {
    json::Object failed = run(c.input);
    const json::Value* position = failed.find("error")->find("position");
    ASSERT_NE(position, nullptr) << c.input;
    // A null position would make as_number meaningless, so the type is asserted first, with the
    // error text shown.
    ASSERT_TRUE(position->is_number()) << error(failed);
    EXPECT_EQ(position->as_number().as_unsigned(), c.position) << c.input << " " << error(failed);
  }
}

TEST(ConsolePosition, ByteOffsetsBecomeCharacterPositions) {
  EXPECT_EQ(sqlite_console_position("SELEC 2", 0, 1), 1u);
  // The second argument is the byte where the statement's text begins and the third a position in
  // it counted from 1: 9 + 2 - 1 = byte 10, which is character 11.
  EXPECT_EQ(sqlite_console_position("SELECT 1; SELEC 2", 9, 2), 11u);
  // "é" is two bytes but one character.
  EXPECT_EQ(sqlite_console_position("SELECT 'é'; SELEC", 12, 2), 13u);
  // A position past the end stays on the character after the input.
  EXPECT_EQ(sqlite_console_position("ab", 0, 50), 3u);
}

TEST_F(ConsoleTest, RowLimit) {
  // The recursive query yields the numbers 1 to the count put in place of {}, so a row's value
  // also tells its place.
  const std::string counter =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i "
      "FROM n";
  auto rows = [&](int count) {
    std::string sql = counter;
    sql.replace(sql.find("{}"), 2, std::to_string(count));
    return run(sql);
  };
  // Exactly 1000 rows is the largest result that is not marked as truncated.
  json::Object exact = rows(1000);
  const json::Object& full = statements(exact)[0].as_object();
  EXPECT_EQ(full.find("rows")->as_array().size(), 1000u);
  EXPECT_EQ(full.find("row_count")->as_number().as_unsigned(), 1000u);
  EXPECT_FALSE(full.find("truncated")->as_bool());

  json::Object over = rows(1001);
  const json::Object& cut = statements(over)[0].as_object();
  // One row more than the limit: the first 1000 are kept, as the last value shows, and row_count
  // gives the rows kept, not the rows the query could produce. Truncation is not an error.
  EXPECT_EQ(cut.find("rows")->as_array().size(), 1000u);
  EXPECT_EQ(testing::compact(cut.find("rows")->as_array().back()), R"(["1000"])");
  EXPECT_EQ(cut.find("row_count")->as_number().as_unsigned(), 1000u);
  EXPECT_TRUE(cut.find("truncated")->as_bool());
  EXPECT_EQ(error(over), "null");
}

TEST_F(ConsoleTest, StatementLimit) {
  std::string sixty;
  // Each INSERT is a statement of its own, so 60 of them go past the 50 results an answer keeps.
  for (int i = 1; i <= 60; ++i) sixty += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'x');";
  json::Object output = run(sixty);
  EXPECT_EQ(statements(output).size(), 50u);
  EXPECT_EQ(error(output), "null");
  // The cap is on results kept, not on statements run: all 60 rows are in the table.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "60");

  std::string failing;
  for (int i = 1; i <= 60; ++i) {
    // The failure sits at statement 55, past the last kept result, to show that its error is still
    // reported.
    failing += i == 55 ? "INSERT INTO nowhere VALUES (1);"
                       : "INSERT INTO t VALUES (" + std::to_string(i) + ", 'y');";
  }
  output = run(failing);
  EXPECT_EQ(statements(output).size(), 50u);
  EXPECT_EQ(output.find("error")->find("message")->as_string(), "no such table: nowhere");
  // Statements 1 to 54 ran before the failure and stay, as no transaction was open; the ones after
  // it never ran. The filter leaves out the 60 'x' rows of the first half.
  EXPECT_EQ(scalar("SELECT count(*) FROM t WHERE b = 'y'"), "54");
}

TEST_F(ConsoleTest, ChangeCountOfStatementsWithoutRows) {
  run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // CREATE TABLE changes no rows itself and reports the last change count of the
  // connection, here from the previous run.
  json::Object output = run("CREATE TABLE u(x); UPDATE t SET b = 'z' WHERE a < 3");
  ASSERT_EQ(statements(output).size(), 2u);
  // The 3 comes from the run before, so it also shows that both runs used the same connection. The
  // UPDATE then sets its own count, 2, for the rows with a below 3.
  EXPECT_EQ(statements(output)[0].find("row_count")->as_number().as_unsigned(), 3u);
  EXPECT_EQ(statements(output)[1].find("row_count")->as_number().as_unsigned(), 2u);
}

TEST_F(ConsoleTest, TransactionLeftOpenIsRolledBack) {
  json::Object output = run("BEGIN; INSERT INTO t VALUES (1, 'kept?')");
  // Both statements succeeded and keep their results; the error about the open transaction is
  // added after them.
  EXPECT_EQ(statements(output).size(), 2u);
  EXPECT_EQ(error(output),
            R"({"message":"The transaction was still open at the end of the run, so it was )"
            R"(rolled back: an open transaction would keep the database locked for its )"
            R"(application.","code":null,"detail":null,"hint":"Run BEGIN … COMMIT together in )"
            R"(one run.","position":null})");
  EXPECT_EQ(kOpenTransactionMessage.size(), 148u);
  // size() counts bytes: the hint has 39 characters, and its ellipsis takes 3 bytes instead of 1,
  // which makes 41.
  EXPECT_EQ(kOpenTransactionHint.size(), 41u);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");

  // A statement error inside the transaction keeps its own error, without the hint.
  output = run("BEGIN; INSERT INTO t VALUES (2, 'x'); SELEC");
  EXPECT_EQ(statements(output).size(), 2u);
  EXPECT_EQ(output.find("error")->find("message")->as_string(), "near \"SELEC\": syntax error");
  EXPECT_TRUE(output.find("error")->find("hint")->is_null());
  // The rollback happens after a statement error as well, although the message does not mention
  // it.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");

  output = run("BEGIN; INSERT INTO t VALUES (3, 'y'); COMMIT;");
  EXPECT_EQ(error(output), "null");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "1");
  // The next run starts outside a transaction.
  EXPECT_EQ(error(run("BEGIN; COMMIT")), "null");
}

TEST_F(ConsoleTest, BusyDatabase) {
  RawDatabase holder(path_);
  // BEGIN IMMEDIATE takes the write lock at once but still lets others read, so the console's
  // INSERT is what gets stuck, not its opening or its SELECT.
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (7, 'held');"), SQLITE_OK);
  json::Object output = run("SELECT 1; INSERT INTO t VALUES (8, 'blocked')");
  // The result from before the failure stays in the answer.
  EXPECT_EQ(statements(output).size(), 1u);
  EXPECT_EQ(error(output), R"({"message":"database is locked","code":"DatabaseBusy",)"
                           R"("detail":null,"hint":null,"position":null})");
  // With the lock released the same session writes again; a busy error does not spoil its
  // connection.
  holder.exec("COMMIT");
  EXPECT_EQ(error(run("INSERT INTO t VALUES (8, 'now')")), "null");
}

TEST(ConsoleCorruption, DamagedPageIsReported) {
  TempFolder folder;
  fs::path path = folder / "corrupt.db";
  {
    RawDatabase db(path);
    // The page size must be set before the first table is created, or it would not apply. 200 rows
    // of 100 random bytes need about 20000 bytes, so the table spreads over many 1024-byte pages.
    ASSERT_EQ(db.exec("PRAGMA page_size = 1024; CREATE TABLE t(a);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "200) INSERT INTO t SELECT randomblob(100) FROM n;"),
              SQLITE_OK);
  }
  // Page 3 and on hold the table's rows; overwrite them with garbage.
  std::string bytes = testing::read_file(path);
  // Makes sure that the range overwritten below lies inside the file and does not extend it.
  ASSERT_GT(bytes.size(), 4096u);
  // With 1024-byte pages, byte 2048 is where page 3 begins, so pages 3 and 4 are destroyed. Page
  // 1, with the header and the schema, stays intact, which the connect check needs.
  for (std::size_t i = 2048; i < 4096; ++i) bytes[i] = static_cast<char>(0xa5);
  testing::write_file(path, bytes);

  // Opening succeeds because the check reads only the schema; the damage shows once a query visits
  // the rows.
  auto session = open_session(path, true);
  ASSERT_NE(session, nullptr);
  auto output = session->run_console("SELECT count(*), sum(length(a)) FROM t");
  // The run itself succeeds as a request; corruption is reported inside the answer, like other SQL
  // errors.
  ASSERT_TRUE(output);
  EXPECT_EQ(testing::compact(*output->find("error")),
            R"({"message":"database disk image is malformed","code":"DatabaseCorrupt",)"
            R"("detail":null,"hint":null,"position":null})");
  // The metric sample needs only file sizes and page counts, none of which come from the damaged
  // pages.
  EXPECT_TRUE(session->load_series());
}

TEST_F(ConsoleTest, CancelStopsAnEndlessRecursiveQuery) {
  // A cancel before any request, and one while nothing runs, change nothing.
  EXPECT_TRUE(session_->cancel_console());
  // Had the earlier cancel been remembered, this run would be interrupted.
  EXPECT_EQ(error(run("SELECT 1")), "null");
  EXPECT_TRUE(session_->cancel_console());

  // The query has no end of its own, so it can only return through the cancel. The INSERT behind
  // it shows whether the run goes on afterwards.
  auto running = std::async(std::launch::async, [&] {
    return run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
        "SELECT count(*) FROM n; INSERT INTO t VALUES (1, 'after')");
  });
  // Cancel until the run returns: the first cancels may land before the statement starts,
  // where they count for this run only. The deadline only keeps a broken cancel from
  // hanging the suite.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the cancel did not stop the run";
    EXPECT_TRUE(session_->cancel_console());
  }
  json::Object output = running.get();
  // An interrupted statement leaves no partial result behind.
  EXPECT_TRUE(statements(output).empty());
  EXPECT_EQ(error(output), R"({"message":"interrupted","code":"OperationInterrupted",)"
                           R"("detail":null,"hint":null,"position":null})");
  // The cancel ends the whole run, so the INSERT after the query was never reached.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
  // The cancel belonged to that run only.
  EXPECT_EQ(error(run("INSERT INTO t VALUES (2, 'next'); SELECT count(*) FROM t")), "null");
}

TEST_F(ConsoleTest, InputWithANulCharacterIsRefusedWhole) {
  // The length is given because a std::string built from the bare literal would stop at the NUL.
  // It counts bytes: 12 up to the semicolon with é as 2, the NUL, a blank and 29 for the INSERT
  // make 43.
  json::Object output = run(std::string("SELECT 'é';\0 INSERT INTO t VALUES (1, 'x')", 43));
  // Not even the SELECT in front of the NUL is run. Position 12 in the error is the NUL itself,
  // after 11 characters.
  EXPECT_TRUE(statements(output).empty());
  EXPECT_EQ(error(output),
            R"({"message":"The input contains a NUL character, which SQLite reads as the end of )"
            R"(the text; remove it and run again.","code":null,"detail":null,"hint":null,)"
            R"("position":12})");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(ConsoleTest, DroppedSessionStopsItsRunAndReleasesTheFile) {
  // Puts one row into t for the endless join below, which with an empty table would have nothing
  // to count and could end at once.
  ASSERT_EQ(error(run("INSERT INTO t VALUES (1, 'x')")), "null");
  auto running = std::async(std::launch::async, [&] {
    return run(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT count(*) FROM c JOIN t");
  });
  // Once the run reads the file it holds its shared lock: a writer elsewhere cannot take
  // the exclusive one.
  RawDatabase writer(path_);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Success means that the run is not reading yet, so the lock is given back at once and the
  // attempt repeated. The first refusal is the sign that the run has started.
  while (writer.exec("BEGIN EXCLUSIVE") == SQLITE_OK) {
    writer.exec("ROLLBACK");
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run never started";
  }
  // Dropping the session has to stop the run by itself; no cancel is sent in this test.
  session_->dropped();
  json::Object output = running.get();
  EXPECT_EQ(output.find("error")->find("code")->as_string(), "OperationInterrupted");

  // The console connection is closed: the other connection writes at once.
  EXPECT_EQ(writer.text("INSERT INTO t VALUES (2, 'y') RETURNING a"), "2");
  auto later = session_->run_console("SELECT 1");
  // After the drop the request itself fails, unlike an SQL error, which would come inside a
  // successful answer.
  ASSERT_FALSE(later);
  EXPECT_EQ(core_error_display(later.error()),
            "The connection was closed; connect again to run this.");
  // A cancel on a dropped session is still accepted, as there is simply nothing to stop.
  EXPECT_TRUE(session_->cancel_console());
}

TEST_F(ConsoleTest, CancelInsideATransactionRollsItBack) {
  auto running = std::async(std::launch::async, [&] {
    // The COMMIT stands behind the endless query, so the row could only become visible if the run
    // went on after its interruption.
    return run(
        "BEGIN; INSERT INTO t VALUES (1, 'undone'); WITH RECURSIVE n(i) AS (SELECT 1 "
        "UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n; COMMIT");
  });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the cancel did not stop the run";
    EXPECT_TRUE(session_->cancel_console());
  }
  json::Object output = running.get();
  // The interruption is the error reported, not the message about a transaction left open.
  EXPECT_EQ(output.find("error")->find("code")->as_string(), "OperationInterrupted");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
}

TEST(ConsoleQueueOrder, RunsAreServedInArrivalOrder) {
  ConsoleQueue queue;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  {
    // Holding the first turn makes all four threads wait, so their order is settled by arrival
    // alone. The turn is released at the end of this block.
    ConsoleQueue::Turn first = queue.wait();
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // pending() counts the holder as well as the waiters: after thread 0 has queued it is 2,
        // after thread 3 it is 5.
        ConsoleQueue::Turn turn = queue.wait();
        // The turn is declared before the lock and so released after it, which means that a thread
        // records its number while it is still being served. The mutex guards the vector
        // independently of the queue under test.
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
      // The next thread starts only once this one holds its ticket.
      while (queue.pending() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // Each turn gave its place back, so nothing is left counted.
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(ConsoleTest, RequestsFromSeveralThreadsAllAnswer) {
  std::vector<std::future<json::Object>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      // Each input is a whole transaction. If two runs mixed on the one console connection, the
      // second BEGIN would fail inside the first one's transaction.
      return run("BEGIN; INSERT INTO t VALUES (" + std::to_string(i) + ", 'x'); COMMIT");
    }));
  }
  for (auto& request : runs) EXPECT_EQ(error(request.get()), "null");
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "8");
}

TEST_F(ConsoleTest, UnreadableFileBeforeTheFirstRequest) {
  // The file is moved after the session was opened but before the console was used, so the failure
  // shows that the console opens its connection at the first request.
  fs::rename(path_, folder_ / "moved.db");
  auto output = session_->run_console("SELECT 1");
  // A console that cannot open its file fails the request as a whole instead of answering with an
  // SQL error.
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "Could not open " + path_.string() +
                                       ": unable to open database file: " + path_.string());
  // The failed open must not have created a new, empty database under the old name.
  EXPECT_FALSE(fs::exists(path_));
  fs::rename(folder_ / "moved.db", path_);
  // The failure is not remembered: once the file is back, the next run opens it.
  EXPECT_EQ(error(run("SELECT 1")), "null");
}

TEST_F(ConsoleTest, TwoArgumentFtsTokenizerIsOff) {
  // With two arguments the function registers a tokenizer from a pointer held in a blob; SQLite
  // refuses that form unless it is switched on for the connection.
  json::Object output = run("SELECT fts3_tokenizer('simple', x'0000000000000000')");
  EXPECT_FALSE(output.find("error")->is_null());
  EXPECT_EQ(output.find("error")->find("message")->as_string(), "fts3tokenize disabled");
}

class SmallBudgetConsoleTest : public ConsoleTest {
 protected:
  SqliteLimits limits() const override {
    SqliteLimits limits = testing::quick_limits();
    // Only the result budget is lowered; everything else stays as in the base fixture.
    limits.console_result_bytes = 1000;
    return limits;
  }
};

TEST_F(SmallBudgetConsoleTest, ResultsStayWithinTheByteBudget) {
  const std::string message =
      "SQLite console result exceeds 1000 bytes; select fewer or smaller values";
  // `kept` is how many earlier results survive; the statement that goes over is dropped whole. Hex
  // of 600 bytes is 1200 characters, already too much for one cell. In the second case rows of 12
  // to 14 characters pass 1000 before the hundredth. In the third, 600 newlines fit as raw text
  // but take 1200 bytes once escaped as \n.
  struct Case {
    std::string input;
    std::size_t kept;
  } cases[] = {
      // One cell too large on its own.
      {"SELECT 1; SELECT hex(randomblob(600))", 1},
      // Many small rows that add up.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "SELECT 'row number ' || i FROM n",
       0},
      // Escapes count as what the answer holds.
      {"SELECT replace(hex(zeroblob(600)), '00', char(10))", 0},
  };
  for (const Case& c : cases) {
    json::Object output = run(c.input);
    EXPECT_EQ(statements(output).size(), c.kept) << c.input;
    EXPECT_EQ(error(output), R"({"message":")" + message +
                                 R"(","code":null,"detail":null,"hint":null,"position":null})")
        << c.input;
  }
  // Blobs are shown as a short preview and fit whatever their size.
  EXPECT_EQ(error(run("SELECT zeroblob(100000)")), "null");
}

TEST_F(SmallBudgetConsoleTest, ResultsPastTheFiftiethStatementAreNotCharged) {
  // 100 results far over the budget together, of which only the first 50 are kept; then a
  // change that must still run.
  std::string input;
  // These small results use up the 50 places, so what follows is run without being kept.
  for (int i = 0; i < 50; ++i) input += "SELECT 1;";
  // Any one of these, at 1200 characters, would break the 1000-byte budget if it were charged.
  for (int i = 0; i < 50; ++i) input += "SELECT hex(randomblob(600));";
  input += "INSERT INTO t VALUES (1, 'after');";
  json::Object output = run(input);
  EXPECT_EQ(error(output), "null");
  EXPECT_EQ(statements(output).size(), 50u);
  // The run reached its last statement, so the uncounted results did not end it early.
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "1");
}

TEST(ConsoleBudget, DefaultBudgetStopsAHugeCell) {
  TempFolder folder;
  testing::make_database(folder / "huge.db", "CREATE TABLE t(a);");
  auto session = open_session(folder / "huge.db");
  ASSERT_NE(session, nullptr);
  // Five million bytes become ten million hex digits, which is more than 8 MiB, or 8388608 bytes.
  // No limits are passed to open_session here, so its default budget applies.
  auto output = session->run_console("SELECT hex(zeroblob(5000000))");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            "SQLite console result exceeds 8 MiB; select fewer or smaller values");
  EXPECT_TRUE(output->find("statements")->as_array().empty());
}

// sqlite3_value handles come from a small in-memory query.
class CellText : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  std::optional<std::string> cell(const std::string& expression) {
    sqlite3_stmt* statement = nullptr;
    std::string sql = "SELECT " + expression;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The value belongs to the statement and is valid only until the next step or finalize, so the
    // text is taken first.
    auto text = sqlite_cell_text(sqlite3_column_value(statement, 0));
    sqlite3_finalize(statement);
    return text;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(CellText, Values) {
  // An empty optional stands for SQL NULL, which keeps it apart from the empty string. A blob
  // shows at most 32 bytes: zeroblob(33) gives the same 64 digits as zeroblob(32), followed by an
  // ellipsis and its true size. The bytes 61 e2 82 end inside a three-byte character, and that
  // unfinished piece becomes a single U+FFFD.
  struct Case {
    std::string expression;
    std::optional<std::string> text;
  } cases[] = {
      {"NULL", std::nullopt},
      {"42", "42"},
      {"-7", "-7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"2.5", "2.5"},
      {"1.0", "1"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e23", "1" + std::string(23, '0')},  // not the double's own 23 digits
      {"1e-7", "0.0000001"},
      {"-0.5", "-0.5"},
      {"9e999", "inf"},
      {"-9e999", "-inf"},
      {"'text ü'", "text ü"},
      {"''", ""},
      {"CAST(x'61ff62' AS TEXT)",
       "a\xef\xbf\xbd"
       "b"},
      {"CAST(x'61e282' AS TEXT)", "a\xef\xbf\xbd"},
      {"x''", "x'' (0 bytes)"},
      {"x'00ff10'", "x'00ff10' (3 bytes)"},
      {"zeroblob(32)", "x'" + std::string(64, '0') + "' (32 bytes)"},
      {"zeroblob(33)", "x'" + std::string(64, '0') + "\u2026' (33 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell(c.expression), c.text) << c.expression;
}

TEST(RealText, ShortestPlainDecimal) {
  EXPECT_EQ(sqlite_real_text(3.0), "3");
  EXPECT_EQ(sqlite_real_text(1e20), "100000000000000000000");
  EXPECT_EQ(sqlite_real_text(1e-7), "0.0000001");
  // All 17 digits are needed here, as fewer would read back as a different double.
  EXPECT_EQ(sqlite_real_text(0.30000000000000004), "0.30000000000000004");
  // One sign and 301 digits make 302 characters: no exponent is used, however large the number.
  EXPECT_EQ(sqlite_real_text(-1.5e300).size(), 302u);
  EXPECT_EQ(sqlite_real_text(5e-324).substr(0, 4), "0.00");
}

TEST(SqlErrorMapping, Cases) {
  using Source = RunFailure::Source;
  // A failure lists its source, the SQLite code, the message and a byte offset, where -1 means
  // none. Offsets count from 0 and positions from 1, so offset 4 becomes 5. The hint needs both a
  // read-only session and the marker text in the message. An empty message is replaced by one made
  // from the code, 18 for SQLITE_TOOBIG.
  struct Case {
    RunFailure failure;
    bool read_only;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> hint;
    std::optional<std::uint32_t> position;
  } cases[] = {
      {{Source::Prepare, SQLITE_ERROR, "near \"X\": syntax error", 4},
       false,
       "near \"X\": syntax error",
       std::nullopt,
       std::nullopt,
       5u},
      // Without an offset the unnamed code shows as "Unknown".
      {{Source::Prepare, SQLITE_ERROR, "vtable constructor failed: json_each", -1},
       false,
       "vtable constructor failed: json_each",
       "Unknown",
       std::nullopt,
       std::nullopt},
      // A named code never carries a position.
      {{Source::Prepare, SQLITE_AUTH, "not authorized", 3},
       true,
       "not authorized",
       "AuthorizationForStatementDenied",
       std::nullopt,
       std::nullopt},
      {{Source::Execute, SQLITE_BUSY, "database is locked", -1},
       false,
       "database is locked",
       "DatabaseBusy",
       std::nullopt,
       std::nullopt},
      {{Source::Execute, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a", -1},
       false,
       "UNIQUE constraint failed: t.a",
       "ConstraintViolation",
       std::nullopt,
       std::nullopt},
      {{Source::Execute, SQLITE_READONLY, "attempt to write a readonly database", -1},
       true,
       "attempt to write a readonly database",
       "ReadOnly",
       std::string(kSafeModeHint),
       std::nullopt},
      {{Source::Execute, SQLITE_READONLY, "attempt to write a readonly database", -1},
       false,
       "attempt to write a readonly database",
       "ReadOnly",
       std::nullopt,
       std::nullopt},
      // The marker is case-sensitive.
      {{Source::Execute, SQLITE_READONLY, "READONLY", -1},
       true,
       "READONLY",
       "ReadOnly",
       std::nullopt,
       std::nullopt},
      {{Source::Execute, SQLITE_TOOBIG, "", -1},
       false,
       "Error code 18: string or blob too big",
       "TooBig",
       std::nullopt,
       std::nullopt},
      {{Source::Engine, 0, std::string(kExecuteReturnedResults), -1},
       true,
       std::string(kExecuteReturnedResults),
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SqlError error = sqlite_sql_error(c.failure, c.read_only);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code) << c.message;
    // None of these cases fills in a detail.
    EXPECT_EQ(error.detail, std::nullopt);
    EXPECT_EQ(error.hint, c.hint) << c.message;
    EXPECT_EQ(error.position, c.position) << c.message;
  }
  // Lengths are in bytes and catch an accidental change of the texts, which the cases above would
  // miss because they compare against the same constants.
  EXPECT_EQ(kSafeModeHint.size(), 102u);
  EXPECT_EQ(kExecuteReturnedResults.size(), 54u);
}

TEST(SqlErrorMapping, CodeNames) {
  EXPECT_EQ(sqlite_code_name(SQLITE_ERROR), "Unknown");
  EXPECT_EQ(sqlite_code_name(SQLITE_INTERNAL), "InternalMalfunction");
  // An extended code is named after its primary one, held in the low byte: 522 is 10 + 2 * 256,
  // and 10 is SQLITE_IOERR.
  EXPECT_EQ(sqlite_code_name(SQLITE_IOERR_SHORT_READ), "SystemIoFailure");
  EXPECT_EQ(sqlite_code_name(SQLITE_EMPTY), "Unknown");
  EXPECT_EQ(sqlite_code_name(SQLITE_FORMAT), "Unknown");
  EXPECT_EQ(sqlite_code_name(SQLITE_NOTADB), "NotADatabase");
  EXPECT_EQ(sqlite_code_name(SQLITE_RANGE), "ParameterOutOfRange");
  // Codes without a name of their own share "Unknown" with SQLITE_ERROR.
  EXPECT_EQ(sqlite_code_name(SQLITE_NOTICE), "Unknown");
}

TEST_F(ConsoleTest, InvalidColumnNameEndsTheRunAndKeepsTheConnection) {
  // The byte ff cannot occur in UTF-8, so this column name could not be put into a JSON answer.
  // BEGIN comes first to show what happens to a transaction that is open at that moment.
  json::Object output = run("BEGIN; SELECT 1 AS \"a\xff\"");
  EXPECT_EQ(output.find("error")->find("message")->as_string(),
            "The result column 1 has a name that is not valid UTF-8.");
  // Only BEGIN's result is kept; the SELECT failed on its column name before it had one.
  EXPECT_EQ(statements(output).size(), 1u);
  // A BEGIN inside an open transaction is an error, so this success shows that the earlier one was
  // ended.
  EXPECT_EQ(error(run("BEGIN; COMMIT")), "null");
}

}  // namespace
}  // namespace tavolk::sqlite
