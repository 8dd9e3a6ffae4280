// The connector, the session's bounded requests, views, access report, health series and
// console, against the fake TDS server with scripted answers.
#include <gtest/gtest.h>

#include <future>

#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::sqlserver {
namespace {

namespace tds = testing::tds;
namespace value = testing::tds::value;
using namespace std::chrono_literals;

// The fake server picks a scripted reply by the text of the batch it receives, so this must stay
// character for character what the connector sends. A changed alias or space here leaves the
// sign-in checks without their answer.
constexpr std::string_view kIdentity =
    "SELECT CONVERT(nvarchar(128),SERVERPROPERTY('ProductVersion')) AS "
    "version,CONVERT(nvarchar(128),SERVERPROPERTY('Edition')) AS edition,DB_NAME() AS "
    "database_name,USER_NAME() AS user_name,CONVERT(nvarchar(128),SERVERPROPERTY('ServerName')) "
    "AS server_name";
// TOP (0) asks for no rows, so the probe costs next to nothing, while the server still checks the
// permission to read the view. The answer that matters is an error or its absence.
constexpr std::string_view kLocksProbe = "SELECT TOP (0) request_session_id FROM sys.dm_tran_locks";
constexpr std::string_view kStatsProbe =
    "SELECT TOP (0) total_elapsed_time FROM sys.dm_exec_query_stats";

// Builds a complete one-row reply in which each column is nvarchar(256). Names and cells must have
// the same length, since the row is written cell by cell against the column list. Numbers a query
// would return are sent as text too, which is enough for views that only pass cells through.
std::string text_row_reply(const std::vector<std::string>& names,
                           const std::vector<std::optional<std::string>>& cells) {
  std::vector<tds::Column> columns;
  for (const auto& name : names) columns.push_back(tds::nvarchar(name, 256));
  std::vector<std::string> values;
  // An empty optional becomes a NULL in the two-byte-length form that nvarchar columns use. The
  // one-byte form used for integers would shift the reader's position in the row.
  for (const auto& cell : cells)
    values.push_back(cell ? value::nvarchar(*cell) : value::null_ushort());
  return tds::colmetadata(columns) + tds::row(values) + tds::done(tds::kDoneCount, 1);
}

// The grant row: the nine rights and the two monitoring grants, in the query's order.
std::string grants_reply(std::vector<int> flags) {
  // The position in this list is the position in the flags vector, so inserting a name here means
  // changing kNoGrants and kMonitoringOwner at the same index.
  const char* names[] = {"sysadmin",
                         "db_owner",
                         "db_datawriter",
                         "control_server",
                         "control_database",
                         "insert_database",
                         "update_database",
                         "delete_database",
                         "alter_database",
                         "view_server_state",
                         "view_server_performance_state"};
  std::vector<tds::Column> columns;
  std::vector<std::string> values;
  // The count is fixed, so the vector passed in must hold at least eleven entries, as both
  // constants below do.
  for (std::size_t i = 0; i < 11; ++i) {
    columns.push_back(tds::int_(names[i]));
    // A negative flag stands for SQL NULL, which is different from a refused right: -1 sends a
    // NULL cell, 0 sends the integer zero and 1 sends a held right.
    values.push_back(flags[i] < 0 ? value::null_bytelen() : value::intn(flags[i], 4));
  }
  return tds::colmetadata(columns) + tds::row(values) + tds::done(tds::kDoneCount, 1);
}

// The last entry is NULL, not 0, so this also covers a server that gives no answer for that
// permission. A session opened with these flags must count as having no monitoring grant.
const std::vector<int> kNoGrants = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
// Index 1 is db_owner and index 9 is view_server_state. The first gives the access report its "db
// owner" evidence, the second makes the connector try the locks and query statistics probes.
const std::vector<int> kMonitoringOwner = {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};

// Error 229 with state 5 and class 14, closed by a done token that carries the error flag. The
// reply is complete, so a reader that takes all of it can go on using the connection.
std::string denied_reply(std::string_view object) {
  return tds::error(229, 5, 14,
                    "The SELECT permission was denied on the object '" + std::string(object) + "'.",
                    "fakesql", "", 1) +
         tds::done(tds::kDoneError);
}

// Gives each test its own TLS server and certificates. A test scripts the answers first, then
// opens sessions, because connecting already sends the identity query, the grant query and, with a
// monitoring grant, the probes.
class Session : public ::testing::Test {
 protected:
  // Some tests call this again in mid-test to start over. The new server has none of the replies
  // or counts of the one before, so script_server must follow before the next connect.
  void SetUp() override {
    certificates_ = testing::make_test_certificates(folder_.path());
    testing::FakeTdsServer::Options options;
    options.encryption = testing::FakeTdsServer::Encryption::On;
    options.cert_file = certificates_.cert_file;
    options.key_file = certificates_.key_file;
    server_ = std::make_unique<testing::FakeTdsServer>(options);
  }

  // Scripts all that a connect may ask: identity, grants and both probes. A reply registered later
  // for the same text takes the place of the earlier one, and tests use that to change a single
  // answer after calling this.
  void script_server(std::string version = "16.0.4135.4", std::vector<int> grants = kNoGrants) {
    server_->reply(
        std::string(kIdentity),
        {text_row_reply({"version", "edition", "database_name", "user_name", "server_name"},
                        {version, "Developer Edition (64-bit)", "app", "dbo", "fakesql"})});
    server_->reply(std::string(kGrantQuery), {grants_reply(std::move(grants))});
    server_->reply(std::string(kLocksProbe),
                   {tds::colmetadata({tds::int_("request_session_id")}) + tds::done()});
    // Query statistics are denied by default even when the grants allow monitoring. A plain
    // script_server with kMonitoringOwner therefore gives a session with locks but without query
    // statistics.
    server_->reply(std::string(kStatsProbe), {denied_reply("dm_exec_query_stats")});
  }

  ConnectionConfig config() {
    ConnectionConfig c;
    c.name = "fake";
    c.engine = EngineKind::Sqlserver;
    c.host = "localhost";
    // The port comes from the running server, so the config has to be built after SetUp and built
    // again once the server has been replaced.
    c.port = server_->port();
    c.username = "tavolk";
    c.database = "app";
    c.tls = TlsMode::Require;
    c.tls_ca_file = certificates_.ca_file.string();
    return c;
  }

  Result<std::unique_ptr<EngineSession>> connect(SqlServerLimits limits = {}) {
    return SqlServerConnector(limits).connect(config(), "peer-secret", std::nullopt);
  }

  // Returns the concrete session type, so tests can reach locks(), query_stats() and the console
  // calls. On failure it records the error text and returns null, so callers assert the pointer
  // before using it.
  std::unique_ptr<SqlServerSession> open_session(SqlServerLimits limits = {}) {
    auto session = connect(limits);
    EXPECT_TRUE(session) << (session ? "" : session.error().text());
    if (!session) return nullptr;
    // The arrow reaches the unique_ptr inside the result, and its release() gives up ownership to
    // the new pointer in the same expression. The downcast is unchecked and relies on this
    // connector creating SqlServerSession objects.
    return std::unique_ptr<SqlServerSession>(static_cast<SqlServerSession*>(session->release()));
  }

  // A request deadline that a stalled answer always meets; the open before it may take
  // longer on a busy machine, which ends the same way (the read then starts expired).
  static SqlServerLimits short_deadline(std::chrono::milliseconds attention = 10s) {
    SqlServerLimits limits;
    // The error texts have fixed wording, so tests with this limit still expect "10-second" after
    // a wait of 300 ms. The same holds for "two seconds" when a shorter attention limit is passed.
    limits.request = 300ms;
    limits.attention = attention;
    return limits;
  }

  // Compares whole batches, not parts of them, so a true result also shows that the text was sent
  // unchanged. Tests poll it to learn that a request on another thread has reached the server.
  bool received(std::string_view sql) {
    auto batches = server_->batches();
    return std::find(batches.begin(), batches.end(), sql) != batches.end();
  }

  // Members are destroyed in reverse order, so the server stops before the folder holding its
  // certificate and key files is removed. Keep the folder declared first.
  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
  std::unique_ptr<testing::FakeTdsServer> server_;
};

// Covers both sides of the version check. A bare "16" passes without a dot, 15 is the lowest
// accepted major number, "x.1" is refused like an old version because it has no leading number,
// and a NULL version gets a message of its own.
TEST_F(Session, ConnectRefusesServersOlderThan2019) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> error;
  };
  for (const auto& [version, error] :
       {Case{"16.0.4135.4", std::nullopt}, Case{"15.0.2000.5", std::nullopt},
        Case{"16", std::nullopt},
        Case{"14.0.3456.2", "This adapter requires SQL Server 2019 or newer"},
        Case{"x.1", "This adapter requires SQL Server 2019 or newer"},
        Case{std::nullopt, "SQL Server did not report its version"}}) {
    // Each case starts on a new server, so no reply or connection from the previous case can
    // affect it.
    SetUp();
    script_server("unused");
    // Replaces the identity reply just scripted with "unused". script_server takes a plain string
    // and cannot send a NULL version, which the last case needs.
    server_->reply(
        std::string(kIdentity),
        {text_row_reply({"version", "edition", "database_name", "user_name", "server_name"},
                        {version, "Express", "app", "dbo", "fakesql"})});
    auto session = connect();
    if (error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), CoreError::connection(*error));
    } else {
      ASSERT_TRUE(session) << session.error().text();
      // The version is kept as the server wrote it, so "16" stays "16". Dereferencing it is valid
      // because each case without an expected error has a version.
      EXPECT_EQ((*session)->server(),
                (ServerInfo{EngineKind::Sqlserver, "Microsoft SQL Server", *version}));
    }
  }
}

TEST_F(Session, ViewsFollowTheProbedGrants) {
  script_server();
  auto plain = open_session();
  ASSERT_TRUE(plain);
  std::vector<std::string> ids;
  for (const auto& view : plain->views()) ids.push_back(view.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "sessions", "tables", "columns", "indexes",
                                           "access", "console"}));
  // No monitoring grant: neither monitoring view was even tried.
  EXPECT_FALSE(received(kLocksProbe));

  // Replaces the replies on the same server. The first session keeps the views it settled at
  // connect, and the next connect sees the new grants.
  script_server("16.0.1", kMonitoringOwner);
  auto monitored = open_session();
  ASSERT_TRUE(monitored);
  ids.clear();
  for (const auto& view : monitored->views()) ids.push_back(view.id);
  // The locks probe succeeded, so "locks" appears between "sessions" and "tables". The statistics
  // probe was denied, so "queries" is left out although the grant itself is present.
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "sessions", "locks", "tables", "columns",
                                           "indexes", "access", "console"}));
  auto queries = monitored->load_view("queries", nullptr);
  // A view hidden by a failed probe is refused exactly like one that does not exist, before any
  // query for it is run.
  ASSERT_FALSE(queries);
  EXPECT_EQ(queries.error(), CoreError::unknown_view("queries"));
  // View ids are matched with their case, so "Overview" is not "overview".
  EXPECT_EQ(monitored->load_view("Overview", nullptr).error(), CoreError::unknown_view("Overview"));
}

// If the reader stopped at the error token and left the rest of that reply unread, the leftover
// bytes would be taken for the next probe's answer. Cutting the reply at each inner position makes
// the error and its closing token arrive apart at some of them.
TEST_F(Session, ProbeErrorsSplitAtEveryByteLeaveTheNextProbeItsOwnReply) {
  const std::string locks_denied = denied_reply("dm_tran_locks");
  const std::string stats_open =
      tds::colmetadata({tds::bigint("total_elapsed_time")}) + tds::done();
  struct Case {
    std::string stats_reply;
    bool query_stats;
  };
  // The two cases give the second probe opposite answers. With the open one, a stray piece of the
  // locks denial would turn query_stats() false, so a mix-up cannot pass unnoticed.
  for (const auto& c : {Case{denied_reply("dm_exec_query_stats"), false}, Case{stats_open, true}}) {
    script_server("16.0.1", kMonitoringOwner);
    server_->reply(std::string(kLocksProbe), {locks_denied});
    server_->reply(std::string(kStatsProbe), {c.stats_reply});
    // Starts at 1 and stops before the full size, because a cut at either end would leave the
    // denial in one piece.
    for (std::size_t at = 1; at < locks_denied.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      server_->set_split_at(at);
      auto session = open_session();
      ASSERT_TRUE(session);
      EXPECT_FALSE(session->locks());
      EXPECT_EQ(session->query_stats(), c.query_stats);
    }
  }
}

// A probe's error followed by a reply that never ends costs only that probe: its connection
// is not used again, the next probe and the health sampler get a fresh one, and the connect
// ends well within its limit (draining the endless reply would have taken all of it).
TEST_F(Session, AProbeErrorWhoseReplyNeverEndsCostsOnlyThatProbe) {
  script_server("16.0.1", kMonitoringOwner);
  // No done token follows the error, and the flag after the text keeps the reply open. A reader
  // that waits for the end of the reply would hang here until its limit.
  server_->reply(
      std::string(kLocksProbe),
      {tds::colmetadata({tds::int_("request_session_id")}) +
           tds::error(297, 1, 16, "The user does not have permission to perform this action.",
                      "fakesql", "", 1),
       true});
  server_->reply(std::string(kStatsProbe),
                 {tds::colmetadata({tds::bigint("total_elapsed_time")}) + tds::done()});
  SqlServerLimits limits;
  // Long enough for a normal connect on a busy machine, yet finite: a connector that tried to
  // drain the endless reply would use it up and fail the open below.
  limits.connect = 5s;
  auto session = open_session(limits);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->locks());
  EXPECT_TRUE(session->query_stats());
  EXPECT_EQ(session->load_view("locks", nullptr).error(), CoreError::unknown_view("locks"));
  // One connection carried the identity query, the grants and the failed locks probe. The second
  // was opened for the statistics probe.
  EXPECT_EQ(server_->connections(), 2u);
  server_->reply("SELECT 1 AS alive", {tds::colmetadata({tds::int_("alive")}) +
                                       tds::row({value::intn(1, 4)}) + tds::done()});
  EXPECT_TRUE(session->load_series());

  // The same error as the last probe's: the sampler opens its own connection.
  server_->reply(std::string(kLocksProbe),
                 {tds::colmetadata({tds::int_("request_session_id")}) + tds::done()});
  server_->reply(std::string(kStatsProbe), {tds::colmetadata({tds::bigint("total_elapsed_time")}) +
                                                tds::error(297, 1, 16, "No.", "fakesql", "", 1),
                                            true});
  const auto before = server_->connections();
  auto second = open_session(limits);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->locks());
  EXPECT_FALSE(second->query_stats());
  // Only one connection this time, because the locks probe succeeded and left it usable for the
  // statistics probe. The error came last, so connecting had no further need of a new one.
  EXPECT_EQ(server_->connections(), before + 1);
  EXPECT_TRUE(second->load_series());
  // The connection with the unfinished reply cannot serve the sampler, so the first sample adds
  // exactly one more.
  EXPECT_EQ(server_->connections(), before + 2);
}

TEST_F(Session, ProbeOverTheConnectLimit) {
  script_server();
  // An empty text with the flag set means the server accepts the batch and then sends nothing. The
  // stall falls on the first query after sign-in, so the limit must cover the checks as well as
  // the login.
  server_->reply(std::string(kIdentity), {std::string(), true});
  SqlServerLimits limits;
  limits.connect = 300ms;
  auto session = connect(limits);
  ASSERT_FALSE(session);
  // The message names 15 seconds although the limit was set to 300 ms, since its wording does not
  // follow the configured value.
  EXPECT_EQ(
      session.error(),
      CoreError::connection("SQL Server connection and capability checks exceeded 15 seconds"));
}

TEST_F(Session, ThirdRequestIsRefusedAndStoppedRequestsReportTheAttention) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  // These sessions have no monitoring grant, hence false. The flag has to agree with the session,
  // or the reply could be registered under a text it does not send.
  const auto tables = sqlserver_view_query("tables", false);
  const auto columns = sqlserver_view_query("columns", false);
  server_->reply(std::string(tables), {std::string(), true});
  server_->reply(std::string(columns), {std::string(), true});
  auto held = open_session();
  ASSERT_TRUE(held);
  // The async policy forces a real thread. A deferred task would run only at get(), and the two
  // requests would not overlap.
  auto first = std::async(std::launch::async, [&] { return held->load_view("tables", nullptr); });
  auto second = std::async(std::launch::async, [&] { return held->load_view("columns", nullptr); });
  // Both batches must have reached the server before the third request is made. Without this wait
  // the third could take a free permit and the refusal would not occur.
  ASSERT_TRUE(testing::eventually([&] { return received(tables) && received(columns); }));
  auto third = held->load_view("indexes", nullptr);
  ASSERT_FALSE(third);
  EXPECT_EQ(
      third.error(),
      CoreError::query("SQL Server already has two requests in flight; retry after one finishes"));
  // Dropping the session does not wait for the requests; they end at their deadline, which
  // the short-limit session shows below. Here they are cancelled by closing the server.
  server_.reset();
  // Both stalled reads must end with an error once the server has gone. The futures are collected
  // here, while the session they use is still alive.
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());

  // The server was destroyed above, so a new one is needed, along with its scripted replies.
  SetUp();
  script_server();
  server_->reply(std::string(tables), {std::string(), true});
  auto fresh = open_session(short_deadline());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->load_view("tables", nullptr).error(),
            CoreError::query("SQL Server query exceeded its 10-second request deadline. The server "
                             "acknowledged cancellation. The connection was closed."));
  server_->set_ignore_attention(true);
  // The server now ignores the cancel request, so this load waits for the request limit and then
  // for the attention limit, each 300 ms, before it gives up and closes the connection.
  auto ignored = open_session(short_deadline(300ms));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->load_view("tables", nullptr).error(),
            CoreError::query("SQL Server query exceeded its 10-second request deadline. "
                             "Cancellation was not acknowledged within two seconds; ask the "
                             "administrator to check remaining server work. The connection was "
                             "closed."));
  // The permits came back: two requests can stall again.
  server_->set_ignore_attention(false);
  // This session already had a request time out. Had that request kept its permit, one of these
  // two calls would get the "two requests in flight" refusal instead of the deadline text.
  auto a = std::async(std::launch::async, [&] { return fresh->load_view("tables", nullptr); });
  auto b = std::async(std::launch::async, [&] { return fresh->load_view("tables", nullptr); });
  EXPECT_NE(a.get().error().text().find("exceeded its 10-second request deadline"),
            std::string::npos);
  EXPECT_NE(b.get().error().text().find("exceeded its 10-second request deadline"),
            std::string::npos);
}

// The server's error is what the user reads, whatever the rest of the reply does: here it
// never comes. The request's connection is closed next, so nothing waits to read it.
TEST_F(Session, AServerErrorIsReadAtOnceWhateverFollowsIt) {
  script_server();
  // A good row comes before the error, and nothing ends the reply. The row must not turn the
  // failure into a partial result.
  const std::string divide =
      tds::colmetadata({tds::int_("x")}) + tds::row({value::intn(1, 4)}) +
      tds::error(8134, 1, 16, "Divide by zero error encountered.", "fakesql", "", 1);
  server_->reply("SELECT 1/0 AS x", {divide, true});
  auto session = open_session(short_deadline());
  ASSERT_TRUE(session);
  auto output = session->run_console("SELECT 1/0 AS x");
  ASSERT_FALSE(output);
  // The double space after "executing" is where the procedure name would stand; the scripted error
  // leaves it empty. Code, state and class repeat the first three arguments: 8134, 1 and 16.
  EXPECT_EQ(output.error(),
            CoreError::query("SQL Server: Token error: 'Divide by zero error encountered.' on "
                             "server fakesql executing  on line 1 (code: 8134, state: 1, class: "
                             "16)"));
  // The request ends by closing its connection, so no attention is sent. One attention here would
  // mean the read had waited for its deadline.
  EXPECT_EQ(server_->attentions(), 0u);
}

TEST_F(Session, ConsoleCancelDuringSignInAndDuringTheRead) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  // Cancelled while the request's connection waits for its pre-login answer.
  server_->set_stall_prelogin(true);
  // A console run opens its own connection, so a rise above this count shows that the worker has
  // reached the stalled pre-login. Cancelling earlier would test a different moment.
  const auto before = server_->connections();
  auto signing_in =
      std::async(std::launch::async, [&] { return session->run_console("SELECT 1 AS n"); });
  ASSERT_TRUE(testing::eventually([&] { return server_->connections() > before; }));
  ASSERT_TRUE(session->cancel_console());
  auto cancelled = signing_in.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(),
            CoreError::query("SQL Server query cancelled before sign-in completed"));
  // Before sign-in there is no running batch to interrupt, so the cancel is purely local and the
  // server must see no attention.
  EXPECT_EQ(server_->attentions(), 0u);

  // Cancelled while the server works on the query.
  server_->set_stall_prelogin(false);
  server_->reply("SELECT 2 AS n", {std::string(), true});
  auto reading =
      std::async(std::launch::async, [&] { return session->run_console("SELECT 2 AS n"); });
  // Waits until the query text has arrived, so the cancel falls in the read and not in the sign-in
  // tested above.
  ASSERT_TRUE(testing::eventually([&] { return received("SELECT 2 AS n"); }));
  ASSERT_TRUE(session->cancel_console());
  auto stopped = reading.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), CoreError::query("SQL Server query cancelled. The server acknowledged "
                                              "cancellation. The connection was closed."));
  EXPECT_EQ(server_->attentions(), 1u);
  // No run in progress: nothing happens.
  EXPECT_TRUE(session->cancel_console());
}

TEST_F(Session, ConsoleRunsOneCheckedQueryAtATime) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  // The checker refuses this text locally. The batch list below proves that it did not reach the
  // server.
  auto refused = session->run_console("DELETE FROM t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid_input("DELETE is unavailable in the read-only SQL Server console"));
  EXPECT_FALSE(received("DELETE FROM t"));

  std::string rows = tds::colmetadata({tds::int_("n"), tds::nvarchar("s", 10)});
  // One row more than the console keeps. With 1001 rows sent, the output must hold 1000 and report
  // itself as truncated; exactly 1000 rows would not exercise the cut.
  for (int i = 0; i < 1001; ++i) rows += tds::row({value::intn(i, 4), value::null_ushort()});
  server_->reply("SELECT n, s FROM t", {rows + tds::done(tds::kDoneCount, 1001)});
  auto output = session->run_console("SELECT n, s FROM t");
  ASSERT_TRUE(output) << output.error().text();
  auto& object = output->as_object();
  ASSERT_TRUE(object.find("duration_ms")->is_number());
  // The duration differs from run to run, so after checking that it is a number the test sets it
  // to 0 to allow an exact text comparison.
  object.set("duration_ms", 0);
  // This is a copy, so emptying its rows does not change the output until it is written back
  // below. The rows are counted first and then removed to keep the expected text short.
  auto statement = object.find("statements")->as_array().at(0);
  EXPECT_EQ(statement.as_object().find("rows")->as_array().size(), 1000u);
  statement.as_object().set("rows", json::Array{});
  object.find("statements")->as_array().at(0) = statement;
  // row_count is the number of rows kept, not the 1001 the server reported, and rows_affected
  // stays 0 for a SELECT.
  EXPECT_EQ(
      json::write(*output, json::Style::Compact),
      R"({"statements":[{"columns":["n","s"],"rows":[],"row_count":1000,"truncated":true,)"
      R"("command":"SELECT","rows_affected":0}],"error":null,"read_only":true,"duration_ms":0})");

  // A second run while one is in progress is refused; the checker still answers first.
  auto held = open_session();
  server_->reply("SELECT 3 AS n", {std::string(), true});
  auto running = std::async(std::launch::async, [&] { return held->run_console("SELECT 3 AS n"); });
  ASSERT_TRUE(testing::eventually([&] { return received("SELECT 3 AS n"); }));
  EXPECT_EQ(held->run_console("SELECT 4 AS n").error(),
            CoreError::query("A SQL Server query is already running"));
  // The statement check comes before the check for a running query, so a forbidden statement is
  // reported as invalid input even while the console is busy.
  EXPECT_EQ(held->run_console("DROP TABLE t").error().kind(), CoreError::Kind::InvalidInput);
  ASSERT_TRUE(held->cancel_console());
  EXPECT_FALSE(running.get());
  server_->reply("SELECT 4 AS n", {tds::colmetadata({tds::int_("n")}) + tds::done()});
  // The cancelled run has given up the console, so a new query is accepted on the same session.
  EXPECT_TRUE(held->run_console("SELECT 4 AS n"));
}

// Text beyond ASCII, or a comment end, that the server may read otherwise than the checker:
// refused before anything is sent.
TEST_F(Session, ConsoleRefusesWhatTheServerMayReadOtherwise) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  // Connecting has already sent batches, so the test compares with this count instead of zero.
  const std::size_t sent = server_->batches().size();
  // In the last input, if a carriage return ends the comment, the DELETE sits inside a quoted
  // string. If only the line feed ends it, the DELETE is a live statement. Such a text is refused
  // because the two readings differ. The inputs with control characters after "--" raise the same
  // question.
  for (const std::string input : {
           "SELECT 1 \uFF33\uFF28\uFF35\uFF34\uFF24\uFF2F\uFF37\uFF2E",
           "SELECT 1 \U0001D412\U0001D407\U0001D414\U0001D413\U0001D403\U0001D40E\U0001D416"
           "\U0001D40D",
           "SELECT 1 \u02E2\u02B0\u1D58\u1D57\u1D48\u1D52\u02B7\u207F",
           "\uFF23\uFF2F\uFF2D\uFF2D\uFF29\uFF34",
           "\uFF32\uFF25\uFF23\uFF2F\uFF2E\uFF26\uFF29\uFF27\uFF35\uFF32\uFF25",
           "SELECT 1 AS x\u0301DELETE FROM t",
           "SELECT 1 AS x\u0663DELETE FROM t",
           "SELECT 1 --\x1c"
           "DELETE FROM t",
           "SELECT 1 --\x1d"
           "DELETE FROM t",
           "SELECT 1 --\x1e"
           "DELETE FROM t",
           "SELECT 1 --\x1f"
           "DELETE FROM t",
           "SELECT 1 -- \r+' \n; DELETE FROM t -- '",
       }) {
    EXPECT_EQ(session->run_console(input).error(), CoreError::invalid_input("Invalid T-SQL"))
        << input;
  }
  EXPECT_EQ(server_->batches().size(), sent);
}

// The read-only forms of SQL Server 2019 that the console admits reach the server as they
// were written; their near variants that write are refused and never sent.
TEST_F(Session, ConsoleSendsSqlServer2019ReadFormsAndRefusesTheirWritingVariants) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  const std::string answer =
      tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}) + tds::done();
  for (const std::string input : {
           "SELECT TRIM( '.,! ' FROM ' # test .') AS Result",
           "SELECT Name FROM Production.Product WHERE CONTAINS(Name, ' \"Mountain\" OR \"Road\" ')",
           "SELECT Title FROM Production.Document WHERE FREETEXT (Document, 'vital safety "
           "components')",
           "select datepart(hour, dtColX at time zone tziColX) from T",
           "select dtColX at time zone tziColX from T",
           "SELECT * FROM NODE",
           "select {guid'34501789-8d8c-4cc2-a5a1-33a8be82ab43'} as myguid",
           "SELECT {d '2024-01-02'}, {t '12:34:56'}, {ts '2024-01-02 12:34:56.789'}",
           "SELECT {fn UPPER(name)} FROM t",
           "Select * from t1 group by all c1",
           "SELECT CAST($492050157978986.2129 AS MONEY)",
           "SELECT * FROM t WHERE a > ALL (SELECT b FROM u) OR a = ANY (SELECT c FROM v)",
           "SELECT offset, go, try, get, apply FROM edge",
           "SELECT d AT TIME ZONE 'UTC' COLLATE Latin1_General_CI_AS FROM t",
           "SELECT c1, SUM(c2) FROM t1 GROUP BY c1 WITH ROLLUP",
           "SELECT c1, SUM(c2) FROM t1 GROUP BY c1 WITH CUBE",
           "SELECT SUM(c2) FROM t1 GROUP BY ()",
           "SELECT c1, c2 FROM t1 GROUP BY ROLLUP(c1, c2)",
           "SELECT c1, c2 FROM t1 GROUP BY CUBE(c1, c2)",
           "SELECT c1 FROM t1 GROUP BY GROUPING SETS ((c1),(c2),())",
           "SELECT p1.name FROM Person p1, friendOf f, Person p2 WHERE MATCH(p1-(f)->p2)",
           "SELECT * FROM a LEFT JOIN b LEFT JOIN c ON c.x = b.x ON b.x = a.x",
           "SELECT * FROM t TABLESAMPLE (10 PERCENT)",
           "SELECT identitycol FROM t",
           "SELECT * FROM t WHERE CONTAINS(PROPERTY(c1,'Title'),'foo')",
           "SELECT * FROM t2 WHERE FREETEXT(t2.*, N'abc')",
           "SELECT $-1",
           "SELECT -+$-+$+++2",
           "SELECT \uFFE1100",
       }) {
    // The reply is registered under the exact input, so a console that reformatted the query would
    // find no scripted answer and would also fail the received check.
    server_->reply(input, {answer});
    auto output = session->run_console(input);
    ASSERT_TRUE(output) << input << ": " << output.error().text();
    EXPECT_TRUE(received(input)) << input;
  }
  // Taken after the accepted queries, so the final comparison measures only the refused ones.
  const std::size_t sent = server_->batches().size();
  // Each entry changes an accepted form slightly: an INTO or a variable assignment is added, a
  // table function replaces a predicate, or a table hint follows TABLESAMPLE. Only the error kind
  // is checked in the loop because the messages differ.
  for (const std::string input : {
           "SELECT TRIM('x' FROM name) INTO #t FROM t",
           "SELECT @d = d AT TIME ZONE 'UTC' FROM t",
           "DELETE t OUTPUT deleted.* WHERE CONTAINS(a, 'x')",
           "SELECT {fn NOW()}",
           "SELECT * FROM CONTAINSTABLE(t, a, 'x') AS k",
           "SELECT * FROM FREETEXTTABLE(t, *, 'x') AS k",
           "SELECT a COLLATE FROM #t",
           "SELECT c1 INTO #t FROM t1 GROUP BY ROLLUP(c1)",
           "SELECT * FROM a JOIN b JOIN db.dbo.c ON 1 = 1 ON 1 = 1",
           "SELECT * FROM t TABLESAMPLE (10 PERCENT) WITH (NOLOCK)",
           "SELECT $--1; DELETE FROM t",
       })
    EXPECT_EQ(session->run_console(input).error().kind(), CoreError::Kind::InvalidInput) << input;
  EXPECT_EQ(session->run_console("SELECT * FROM FREETEXTTABLE(t, *, 'x') AS k").error().text(),
            "Table functions, external rowsets and table hints are unavailable");
  EXPECT_EQ(server_->batches().size(), sent);
}

TEST_F(Session, TableViewsAnswerTheirGrids) {
  script_server("16.0.1", kMonitoringOwner);
  auto session = open_session();
  ASSERT_TRUE(session);
  for (const char* id : {"sessions", "locks", "tables", "columns", "indexes"}) {
    // The first cell holds the view's own id, so a view that ran another view's query would show
    // the wrong name. The second cell is NULL and must come out as JSON null, not as empty text.
    server_->reply(std::string(sqlserver_view_query(id, true)),
                   {text_row_reply({"name", "note"}, {std::string(id), std::nullopt})});
    // The parameters hold a key these views do not know, which must neither fail the request nor
    // change the result.
    auto report = session->load_view(id, json::Object{{"ignored", 1}});
    ASSERT_TRUE(report) << id << ": " << report.error().text();
    EXPECT_EQ(json::write(*report, json::Style::Compact),
              std::string(R"({"columns":["name","note"],"rows":[[")") + id +
                  R"(",null]],"row_count":1,"truncated":false})");
  }
}

TEST_F(Session, OverviewAndAccessReport) {
  script_server("16.0.4135.4", kMonitoringOwner);
  auto session = open_session();
  ASSERT_TRUE(session);
  // Unlike the grid views, the overview reads typed cells, so the columns use bit, tinyint and
  // bigint. The NULL compatibility level checks that a missing number becomes null and not 0.
  std::vector<tds::Column> columns = {tds::nvarchar("database_name", 128),
                                      tds::nvarchar("state_desc", 60),
                                      tds::nvarchar("recovery_model_desc", 60),
                                      tds::bit("is_read_only"),
                                      tds::tinyint("compatibility_level"),
                                      tds::bigint("visible_tables"),
                                      tds::bigint("visible_indexes")};
  server_->reply(std::string(sqlserver_view_query("overview", true)),
                 {tds::colmetadata(columns) +
                  tds::row({value::nvarchar("app"), value::nvarchar("ONLINE"),
                            value::nvarchar("FULL"), value::bitn(false), value::null_bytelen(),
                            value::intn(12, 8), value::intn(30, 8)}) +
                  tds::done()});
  auto overview = session->load_view("overview", nullptr);
  ASSERT_TRUE(overview) << overview.error().text();
  // Only the first seven fields come from this query. Edition, login and version come from the
  // identity row read at connect, with login taken from user_name, and the finding comes from the
  // db_owner flag.
  EXPECT_EQ(
      json::write(*overview, json::Style::Compact),
      R"x({"database":"app","state":"ONLINE","recovery_model":"FULL","database_read_only":false,)x"
      R"x("compatibility_level":null,"visible_tables":12,"visible_indexes":30,)x"
      R"x("edition":"Developer Edition (64-bit)","login":"dbo","version":"16.0.4135.4",)x"
      R"x("monitoring":true,"warnings":[],"insights":[{"rule":"sqlserver.write_grants",)x"
      R"x("severity":"warning","title":"This account has write or administrative grants",)x"
      R"x("detail":"Use a dedicated read-only SQL login for production; Tavolk's SQL )x"
      R"x(restrictions do not remove database privileges.","evidence":[["Visible grants",)x"
      R"x("[\"db owner\"]"]],"view":"access"}]})x");

  // No reply is scripted for this view: the report is built from the grants and probe results the
  // session already holds.
  auto access = session->load_view("access", nullptr);
  ASSERT_TRUE(access);
  auto text = json::write(*access, json::Style::Compact);
  // Compares only the part before "notes", which carries the facts that depend on the grants.
  EXPECT_EQ(text.substr(0, text.find(",\"notes\"")),
            R"({"write_access":"detected","evidence":["db owner"],"monitoring":true,"locks":true,)"
            R"("query_stats":false)");
  // The session was opened with default limits, so these are the default values: 8388608 bytes is
  // 8 MiB and 65536 bytes is 64 KiB.
  EXPECT_NE(
      text.find(R"("limits":{"rows":1000,"result_bytes":8388608,"columns":128,"lob_bytes":65536,)"
                R"("request_seconds":10,"cancellation_ack_seconds":2,"lock_wait_ms":3000,)"
                R"("estimated_cost_limit":10},"limits_note":"TEXTSIZE can truncate LOB values;)"),
      std::string::npos)
      << text;

  // Without grants: no finding, the monitoring warning, and the own-session view.
  script_server();
  auto plain = open_session();
  ASSERT_TRUE(plain);
  auto bare = plain->load_view("overview", nullptr);
  ASSERT_TRUE(bare);
  const auto& object = bare->as_object();
  EXPECT_TRUE(object.find("insights")->as_array().empty());
  ASSERT_EQ(object.find("warnings")->as_array().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the warning begins with this sentence.
  EXPECT_EQ(object.find("warnings")
                ->as_array()[0]
                .as_string()
                .rfind("Monitoring grants are unavailable.", 0),
            0u);
  auto plain_access = plain->load_view("access", nullptr);
  ASSERT_TRUE(plain_access);
  // The answer is "unknown" and not a denial, because seeing no write grant does not prove that
  // the account has none.
  EXPECT_EQ(plain_access->as_object().find("write_access")->as_string(), "unknown");
}

// A reply the request cannot hold fails the request as too large wherever the reader is in
// it: its connection closes, its permit comes back, and the next request reads its own.
TEST_F(Session, AReplyPastTheRequestsBudgetFailsItAsTooLarge) {
  script_server("16.0.4135.4", kMonitoringOwner);
  auto session = open_session();
  ASSERT_TRUE(session);
  const std::string overview(sqlserver_view_query("overview", true));
  // The value alone is too large: 1 << 20 characters take 2 MiB as UTF-16 and still 1 MiB at one
  // byte each, before any other memory the request holds is counted.
  server_->reply(overview, {tds::colmetadata({tds::nvarchar_max("database_name")}) +
                            tds::row({value::plp_utf16(std::string(1 << 20, 'd'))}) + tds::done()});
  {
    // The budget applies while the scope object lives. The inner block ends it, so the last
    // request below runs without this limit.
    RequestBudget budget(1 << 20);
    RequestBudget::Scope scope(budget);
    // More than the two requests a session runs at once: none keeps its permit.
    for (int i = 0; i < 3; ++i) {
      auto refused = session->load_view("overview", nullptr);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CoreError::query(sqlserver_over_budget_text(
                                     "the request would hold more than 1 MiB at once")));
    }
  }
  // Only one of the overview's columns is sent, which is enough to show that this request read its
  // own reply and not the rest of the large one.
  server_->reply(overview, {text_row_reply({"database_name"}, {"app"})});
  auto answered = session->load_view("overview", nullptr);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->as_object().find("database")->as_string(), "app");
}

TEST_F(Session, HealthSamplesReconnectAfterAFailure) {
  script_server();
  auto session = open_session();
  ASSERT_TRUE(session);
  server_->reply("SELECT 1 AS alive", {tds::colmetadata({tds::int_("alive")}) +
                                       tds::row({value::intn(1, 4)}) + tds::done()});
  auto sample = session->load_series();
  ASSERT_TRUE(sample) << sample.error().text();
  // Without a monitoring grant the sample consists of the probe's latency alone, with no counters.
  ASSERT_EQ(sample->gauges.size(), 1u);
  EXPECT_EQ(sample->gauges[0].first, "probe.latency_ms");
  EXPECT_TRUE(sample->counters.empty());
  // Counted after a good sample, when the sampler's connection is already open, so later growth is
  // due to reconnecting.
  const auto connections = server_->connections();

  // This error reply is complete, so the connection could still be read in order. The sampler must
  // drop it all the same and report the general message, not the server's text.
  server_->reply("SELECT 1 AS alive",
                 {tds::error(1205, 51, 13, "Transaction was deadlocked.", "fakesql", "", 1) +
                  tds::done(tds::kDoneError)});
  auto failed = session->load_series();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            CoreError::query("SQL Server health probe failed; the next sample will reconnect"));
  server_->reply("SELECT 1 AS alive", {tds::colmetadata({tds::int_("alive")}) +
                                       tds::row({value::intn(1, 4)}) + tds::done()});
  EXPECT_TRUE(session->load_series());
  // Two samples followed the count but only one connection was added: the failed sample used the
  // existing one and the next sample opened its replacement.
  EXPECT_EQ(server_->connections(), connections + 1);
}

}  // namespace
}  // namespace tavolk::sqlserver
