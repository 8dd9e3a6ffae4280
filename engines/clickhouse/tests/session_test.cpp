// The session against the fake server: probe and views, the listing views, overview and
// series, and the console with its cancel. Statements of newer servers (parameters,
// currentQueryID, EXPLAIN) are answered from recorded bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_clickhouse.hpp"
#include "safe_mode.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::clickhouse {
namespace {

using namespace std::chrono_literals;
using testing::compact_body;
using testing::FakeAnswer;
using testing::FakeClickHouse;
using testing::ok;
using testing::server_error;

// The order is part of what is tested: the connect test compares the table probes one by one with
// this list, so it has to follow the order in which the session asks.
const std::vector<std::string> kAllTables = {"tables",    "data_skipping_indices",
                                             "parts",     "merges",
                                             "mutations", "replicas",
                                             "processes", "metrics",
                                             "events"};

// Canned answers are registered, and sent requests looked up, by statement text. These constants
// must therefore equal what the session sends, spacing included; a changed column list or filter
// in the session needs the same change here.
constexpr const char* kMetricsSql =
    "SELECT metric, value FROM system.metrics WHERE metric IN "
    "('Query','TCPConnection','HTTPConnection','MemoryTracking')";
constexpr const char* kEventsSql =
    "SELECT event, value FROM system.events WHERE event IN ('Query','SelectQuery','FailedQuery')";
constexpr const char* kUptimeSql = "SELECT uptime() AS uptime_seconds";
// The scope is a server-side query parameter: the statement holds only the placeholder, and the
// database name travels in the URL as param_scope.
constexpr const char* kTotalsSql =
    "SELECT count() AS tables, sum(total_rows) AS rows, sum(total_bytes) AS bytes FROM "
    "system.tables WHERE database = {scope:String}";
// The id becomes part of the text, so a test can register the kill's answer only once it knows the
// id of the running query. SYNC makes the server answer after the query has stopped.
std::string kill_sql(const std::string& query_id) {
  return "KILL QUERY WHERE query_id = '" + query_id + "' SYNC";
}

// A failed connect is recorded as a test failure and gives null, so callers assert on the pointer
// before using it. The connector is a local that is gone on return, which means the session has to
// live without it.
std::unique_ptr<EngineSession> connect(const FakeClickHouse&, ConnectionConfig config,
                                       std::optional<std::string> password = std::nullopt,
                                       ClickHouseLimits limits = {}) {
  ClickHouseConnector connector(limits);
  auto session = connector.connect(config, std::move(password), std::nullopt);
  EXPECT_TRUE(session) << (session ? "" : core_error_display(session.error()));
  return session ? std::move(*session) : nullptr;
}

std::vector<std::string> view_ids(const EngineSession& session) {
  std::vector<std::string> ids;
  for (const auto& view : session.views()) ids.push_back(view.id);
  return ids;
}

// Reads one value out of a URL query string, as sent and without percent-decoding. For
// "database=shop&query_id=ab" and the key "database", the '&' is found at 13 and the count is 13 -
// 0 - 9 = 4, giving "shop". A missing key gives "<absent>", which keeps it apart from a parameter
// sent with an empty value.
std::string param(const std::string& query, const std::string& key) {
  const std::string needle = key + "=";
  const std::size_t at = query.find(needle);
  if (at == std::string::npos) return "<absent>";
  const std::size_t end = query.find('&', at);
  // Without a later '&' the count is npos, which substr cuts at the end of the string. The
  // console's query_id needs this, as it is the last parameter.
  return query.substr(at + needle.size(),
                      end == std::string::npos ? end : end - at - needle.size());
}

TEST(Connect, DefaultsProbeAndViews) {
  FakeClickHouse fake;
  fake.readable({"tables", "parts", "processes", "metrics"});
  ConnectionConfig config = fake.config();
  // Empty user and database are replaced before anything is sent: the checks below expect
  // "default" both in the database parameter and in the Authorization header.
  config.username = "";
  config.database = "";
  auto session = connect(fake, config);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server(), (ServerInfo{EngineKind::Clickhouse, "ClickHouse", "24.8.1"}));
  // Tables and views do not map one to one. Readable processes gives the view "queries", metrics
  // gives no view, and overview and console are there without a table of their own.
  EXPECT_EQ(view_ids(*session),
            (std::vector<std::string>{"overview", "queries", "tables", "parts", "console"}));

  const auto requests = fake.requests();
  // The version, each table in order, the table functions, what system.functions says of
  // user-defined functions; nothing of the catalogue, which each console run looks up.
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests[0].body, "SELECT version() AS version");
  // Request 0 is the version, so table i is request i + 1 and the nine tables fill 1 to 9. All
  // nine are asked although only four are readable here: a refused probe does not stop the ones
  // after it.
  for (std::size_t i = 0; i < kAllTables.size(); ++i)
    EXPECT_EQ(requests[i + 1].body, "SELECT 1 FROM system." + kAllTables[i] + " LIMIT 0");
  EXPECT_EQ(requests[10].body, testing::kTableFunctionsSql);
  EXPECT_EQ(requests[11].body, kFunctionColumnsSql);
  EXPECT_EQ(param(requests[0].query, "database"), "default");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic ZGVmYXVsdDo=");  // "default:"
  // The probe statements carry no query_id; the console tests below find one on the statements
  // they run, where a cancel needs it.
  EXPECT_EQ(param(requests[0].query, "query_id"), "<absent>");
}

TEST(Connect, AllOrNoReadableTables) {
  FakeClickHouse all;
  all.readable(kAllTables);
  auto full = connect(all, all.config());
  ASSERT_TRUE(full);
  // The views keep an order of their own, not that of kAllTables: data_skipping_indices is probed
  // second, but its view "indexes" comes fourth. Readable metrics and events add no view.
  EXPECT_EQ(view_ids(*full),
            (std::vector<std::string>{"overview", "queries", "tables", "indexes", "parts", "merges",
                                      "mutations", "replicas", "console"}));
  // Refusing every table probe is no reason to fail the connection; it only shrinks the list to
  // the two views that depend on no probe.
  FakeClickHouse none;
  none.readable({});
  auto bare = connect(none, none.config());
  ASSERT_TRUE(bare);
  EXPECT_EQ(view_ids(*bare), (std::vector<std::string>{"overview", "console"}));
}

TEST(Connect, VersionWithoutRowsIsUnknownAndRefusalsPassThrough) {
  FakeClickHouse fake;
  // The statement succeeds with a column and no row, which must not be taken for an error: the
  // session opens and shows a placeholder version.
  fake.answer("SELECT version() AS version", ok(compact_body({{"version", "String"}}, {})));
  auto session = connect(fake, fake.config());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server().version, "unknown");

  FakeClickHouse refusing;
  const std::string refusal =
      "Code: 516. DB::Exception: reader: Authentication failed: password is incorrect.";
  refusing.answer("SELECT version() AS version", server_error(516, refusal));
  // Calls the connector directly, because the connect helper would record the expected refusal as
  // a test failure.
  auto failed = ClickHouseConnector().connect(refusing.config(), "wrong", std::nullopt);
  ASSERT_FALSE(failed);
  // Compares the whole error, so the server's message has to arrive as it was sent, without a
  // prefix or a shortened form.
  EXPECT_EQ(failed.error(), CoreError::query(refusal));

  ConnectionConfig invalid = fake.config();
  // A name of blanks counts as missing. The error is invalid_input, not the query or connection
  // kind that an attempt on the server gives.
  invalid.name = " ";
  EXPECT_EQ(ClickHouseConnector().connect(invalid, std::nullopt, std::nullopt).error(),
            CoreError::invalid_input("name is required"));
}

// A table probe that is refused merely costs a view, but one that does not answer in time fails
// the whole connect. The limit is cut to 300 ms against a stall of 10 s, so the limit has to be
// what ends the wait.
TEST(Connect, StalledCapabilityCheckEndsWithTheProbeLimit) {
  FakeClickHouse fake;
  fake.readable({"tables"});
  FakeAnswer stalled = ok(compact_body({{"1", "UInt8"}}, {}));
  stalled.delay = 10s;  // ends when the server stops
  fake.answer("SELECT 1 FROM system.parts LIMIT 0", stalled);
  ClickHouseLimits limits;
  limits.probe_timeout = 300ms;
  auto failed = ClickHouseConnector(limits).connect(fake.config(), std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  // The text says 15 seconds although this test's limit is 300 ms: the wording is fixed and does
  // not follow the configured value.
  EXPECT_EQ(failed.error(), CoreError::connection(
                                "ClickHouse connection and capability checks exceeded 15 seconds"));
}

// Gives the tests a session on which every probed table is readable, with a database and user
// other than the defaults so that a wrong fallback shows. A fatal failure in SetUp keeps the test
// body from running, so the tests use session_ without checking it.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.readable(kAllTables);
    ConnectionConfig config = fake_.config();
    config.database = "shop";
    config.username = "reader";
    session_ = connect(fake_, config, "pw", limits_);
    ASSERT_TRUE(session_);
  }
  // Declared before session_ and so destroyed after it: the server is still there while the
  // session shuts down.
  FakeClickHouse fake_;
  ClickHouseLimits limits_;
  std::unique_ptr<EngineSession> session_;
};

TEST_F(Views, ListingsSendTheScopeAndAnswerTheTable) {
  const std::string tables_sql =
      "SELECT name, engine, total_rows, total_bytes, primary_key, sorting_key, partition_key "
      "FROM system.tables WHERE database = {scope:String} ORDER BY total_bytes DESC LIMIT 200";
  // 12345678901234567890 fits a UInt64 but is far beyond 2^53, where a double stops holding every
  // integer. It has to stay a string all the way to the view's answer. The null row checks the
  // Nullable case.
  fake_.answer(tables_sql,
               ok(compact_body({{"name", "String"}, {"total_rows", "Nullable(UInt64)"}},
                               {"[\"orders\", \"12345678901234567890\"]", "[\"v\", null]"})));
  const std::string queries_sql =
      "SELECT query_id, user, elapsed, read_rows, read_bytes, memory_usage, query FROM "
      "system.processes WHERE query_id != currentQueryID() ORDER BY elapsed DESC LIMIT 100";
  fake_.answer(queries_sql, ok(compact_body({{"query_id", "String"}}, {})));

  auto tables = session_->load_view("tables", nullptr);
  ASSERT_TRUE(tables);
  const std::string table_text =
      "{\"columns\":[\"name\",\"total_rows\"],\"row_count\":2,\"truncated\":false,"
      "\"rows\":[[\"orders\",\"12345678901234567890\"],[\"v\",null]]}";
  EXPECT_EQ(json::write(*tables), table_text);
  // The text the window receives is written straight from the body.
  auto tables_text = session_->load_view_answer("tables", nullptr);
  // load_view builds a JSON value and load_view_answer builds text, by separate paths. Both are
  // compared with the same string, so a change to one form has to be made in the other too.
  ASSERT_TRUE(tables_text);
  EXPECT_EQ(*tables_text, table_text);
  ASSERT_TRUE(session_->load_view("queries", nullptr));
  for (const std::string& sql : {tables_sql, queries_sql}) {
    const auto sent = fake_.requests_for(sql);
    // The tables view was loaded twice, once in each form, and both loads reached the server: the
    // second is not served from the first. The queries view was loaded once.
    ASSERT_EQ(sent.size(), sql == tables_sql ? 2u : 1u);
    // param_scope goes with the queries listing as well, whose statement has no {scope:String}
    // placeholder.
    EXPECT_EQ(param(sent[0].query, "param_scope"), "shop");
    EXPECT_EQ(param(sent[0].query, "database"), "shop");
  }
  // A listing the server refuses fails with the server's text.
  auto merges = session_->load_view("merges", nullptr);
  // The merges table passed its probe, but no answer is registered for the listing itself. A view
  // being offered therefore does not promise that loading it works, and the failure has to come
  // through here.
  ASSERT_FALSE(merges);
  EXPECT_EQ(merges.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(session_->load_view_answer("merges", nullptr).error(), merges.error());

  // Ids match by exact case, so "Overview" is unknown while "overview" loads. "console" is listed
  // among the views but is not loadable: it is reached through run_console.
  for (const char* id : {"Overview", "console", "sessions"}) {
    EXPECT_EQ(session_->load_view(id, nullptr).error(), CoreError::unknown_view(id));
    EXPECT_EQ(session_->load_view_answer(id, nullptr).error(), CoreError::unknown_view(id));
  }
}

TEST_F(Views, OverviewReadsNumbersAndTurnsFailuresIntoWarnings) {
  // The uptime comes as a bare number and the 64-bit values below as quoted strings. The overview
  // reads both forms into doubles, hence 3600.0 and 100.0 in the expected text.
  fake_.answer(kUptimeSql, ok(compact_body({{"uptime_seconds", "UInt32"}}, {"[3600]"})));
  fake_.answer(kMetricsSql, ok(compact_body({{"metric", "String"}, {"value", "Int64"}},
                                            {"[\"Query\", \"2\"]", "[\"TCPConnection\", \"3\"]",
                                             "[\"HTTPConnection\", \"4\"]",
                                             "[\"MemoryTracking\", \"1048576\"]"})));
  fake_.answer(kTotalsSql,
               ok(compact_body({{"tables", "UInt64"}, {"rows", "UInt64"}, {"bytes", "UInt64"}},
                               {"[\"5\", \"100\", \"x\"]"})));
  auto overview = session_->load_view("overview", nullptr);
  ASSERT_TRUE(overview);
  // Connections is the sum of the TCP and HTTP metrics, 3 + 4 = 7. The byte total "x" is not a
  // number and becomes null by itself: the other two totals of that row are kept and no warning is
  // added.
  EXPECT_EQ(json::write(*overview),
            "{\"database\":\"shop\",\"uptime_seconds\":3600.0,\"tables\":5.0,\"rows\":100.0,"
            "\"database_bytes\":null,\"running\":2.0,\"memory_bytes\":1048576.0,"
            "\"connections\":7.0,\"warnings\":[],\"insights\":[]}");
  EXPECT_EQ(param(fake_.requests_for(kTotalsSql).at(0).query, "param_scope"), "shop");
  EXPECT_EQ(param(fake_.requests_for(kMetricsSql).at(0).query, "param_scope"), "<absent>");

  // The metrics fail, the totals have no row and one connection metric is missing.
  fake_.answer(kMetricsSql, server_error(500, "Code: 497. Not enough privileges."));
  // Registering a statement again replaces its earlier answer, while the uptime keeps the one from
  // above. A result without rows gives nulls but no warning, so the only warning expected is the
  // refused metrics statement's text.
  fake_.answer(kTotalsSql, ok(compact_body({{"tables", "UInt64"}}, {})));
  overview = session_->load_view("overview", nullptr);
  ASSERT_TRUE(overview);
  EXPECT_EQ(json::write(*overview),
            "{\"database\":\"shop\",\"uptime_seconds\":3600.0,\"tables\":null,\"rows\":null,"
            "\"database_bytes\":null,\"running\":null,\"memory_bytes\":null,"
            "\"connections\":null,\"warnings\":[\"Code: 497. Not enough privileges.\"],"
            "\"insights\":[]}");

  // Uptime is the one part the overview cannot do without here: its refusal fails the whole view,
  // where refused metrics left nulls and a warning.
  fake_.answer(kUptimeSql, server_error(500, "uptime refused"));
  EXPECT_EQ(session_->load_view("overview", nullptr).error(), CoreError::query("uptime refused"));
}

TEST(Overview, UnreadableTablesAndTheTimeLimit) {
  FakeClickHouse fake;
  fake.readable({});
  fake.answer(kUptimeSql, ok(compact_body({{"uptime_seconds", "UInt32"}}, {"[1]"})));
  ClickHouseLimits limits;
  limits.overview_timeout = 300ms;
  auto session = connect(fake, fake.config(), std::nullopt, limits);
  ASSERT_TRUE(session);
  auto overview = session->load_view("overview", nullptr);
  ASSERT_TRUE(overview);
  // With no table readable, the overview still answers, since uptime() is a function and reads no
  // system table. The two warnings are the session's own words, in this order, and not the
  // server's.
  EXPECT_EQ(json::write(*overview->find("warnings")),
            "[\"Server metrics are unavailable for this account.\","
            "\"Table statistics are unavailable for this account.\"]");
  EXPECT_TRUE(overview->find("connections")->is_null());
  // Without metrics or events a sample sends nothing and is empty.
  const std::size_t before = fake.requests().size();
  auto sample = session->load_series();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->gauges.empty() && sample->counters.empty());
  EXPECT_EQ(fake.requests().size(), before);

  // The same statement now stalls for 10 s against a limit of 300 ms. Running out of time is an
  // error of the whole view, with fixed wording again, and not one more warning.
  FakeAnswer slow = ok(compact_body({{"uptime_seconds", "UInt32"}}, {"[1]"}));
  slow.delay = 10s;
  fake.answer(kUptimeSql, slow);
  EXPECT_EQ(session->load_view("overview", nullptr).error(),
            CoreError::query("ClickHouse overview exceeded 15 seconds"));
}

TEST_F(Views, SeriesTakesGaugesAndCounters) {
  // HTTPConnection is left out on purpose. The expected gauges have no entry for connections, so
  // half of the pair is not passed off as the sum.
  fake_.answer(kMetricsSql, ok(compact_body({{"metric", "String"}, {"value", "Int64"}},
                                            {"[\"Query\", \"2\"]", "[\"TCPConnection\", \"3\"]",
                                             "[\"MemoryTracking\", \"10\"]"})));
  fake_.answer(kEventsSql, ok(compact_body({{"event", "String"}, {"value", "UInt64"}},
                                           {"[\"Query\", \"100\"]", "[\"FailedQuery\", \"4\"]"})));
  auto sample = session_->load_series();
  ASSERT_TRUE(sample);
  using Pairs = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(sample->gauges, (Pairs{{"queries.running", 2}, {"memory.bytes", 10}}));
  // SelectQuery is asked for but absent from the answer, and its counter is left out instead of
  // being reported as 0, which a chart would show as a real reading.
  EXPECT_EQ(sample->counters, (Pairs{{"queries", 100}, {"queries.failed", 4}}));

  // The metrics statement still has its good answer, yet the sample fails as a whole. Unlike the
  // overview, a series does not return the half that worked.
  fake_.answer(kEventsSql, server_error(500, "events refused"));
  EXPECT_EQ(session_->load_series().error(), CoreError::query("events refused"));
}

// --- Console -----------------------------------------------------------------------------

bool is_v4_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The groups are 8-4-4-4-12 digits long, which puts the dashes at 8, 13, 18 and 23 and makes
    // 36 characters. The digits must be lowercase hex.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Character 14 opens the third group and holds the version, 4. Character 19 opens the fourth and
  // holds the variant, whose top bits are 10, leaving 8, 9, a or b.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST_F(Views, ConsoleAnswersTheOutputWithAFreshQueryId) {
  const std::string explain = "EXPLAIN SELECT currentQueryID()";
  fake_.answer(explain, ok(compact_body({{"explain", "String"}},
                                        {"[\"Expression ((Project names + Projection))\"]"})));
  // A SELECT is sent inside an outer one that limits the rows, while EXPLAIN goes out as written.
  // The line breaks matter: if the input ended in a "--" comment on the same line, the closing
  // parenthesis would be commented out.
  const std::string wrapped = "SELECT * FROM (\nSELECT toDecimal128(1.5, 4) AS d\n) LIMIT 1001";
  // The server sends 1.5000 as a bare number. Reading it as a double would lose the trailing
  // zeros, so the console has to hand it on as the text "1.5000".
  fake_.answer(wrapped, ok(compact_body({{"d", "Decimal(38, 4)"}}, {"[1.5000]"})));

  // The closing semicolon is dropped before sending: the answer was registered, and is looked up
  // below, without it.
  auto output = session_->run_console(explain + ";");
  ASSERT_TRUE(output) << core_error_display(output.error());
  const json::Object& object = output->as_object();
  // The members are checked by position, so their order is fixed as well as their names, and error
  // is present as null when nothing went wrong.
  ASSERT_EQ(object.size(), 4u);
  EXPECT_EQ(object.at(0).first, "statements");
  EXPECT_EQ(json::write(object.at(0).second),
            "[{\"columns\":[\"explain\"],\"row_count\":1,\"truncated\":false,"
            "\"rows\":[[\"Expression ((Project names + Projection))\"]]}]");
  EXPECT_EQ(object.at(1).first, "error");
  EXPECT_TRUE(object.at(1).second.is_null());
  EXPECT_EQ(object.at(2).first, "read_only");
  EXPECT_TRUE(object.at(2).second.as_bool());
  EXPECT_EQ(object.at(3).first, "duration_ms");
  EXPECT_EQ(object.at(3).second.as_number().kind(), json::Number::Kind::Double);

  auto decimal = session_->run_console("SELECT toDecimal128(1.5, 4) AS d");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(json::write(*decimal->find("statements")->as_array()[0].find("rows")),
            "[[\"1.5000\"]]");

  const auto first = fake_.requests_for(explain).at(0);
  const auto second = fake_.requests_for(wrapped).at(0);
  const std::string id1 = param(first.query, "query_id");
  const std::string id2 = param(second.query, "query_id");
  EXPECT_TRUE(is_v4_uuid(id1)) << id1;
  EXPECT_TRUE(is_v4_uuid(id2)) << id2;
  // A kill selects by query_id, so two runs sharing an id could not be told apart on the server.
  EXPECT_NE(id1, id2);
  EXPECT_TRUE(first.query.ends_with("&query_id=" + id1));

  // A refused input sends nothing.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(session_->run_console("DROP TABLE t").error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(fake_.requests().size(), before);
}

// What the server reads otherwise than the lexer did until now, or what reaches outside
// under a table function's new name: refused by the console before anything is sent.
TEST_F(Views, ConsoleRefusesOutsideSourcesHoweverWrittenOrNamed) {
  const std::size_t before = fake_.requests().size();
  // These characters are invisible or take no width. Placed between the name and the parenthesis,
  // they must not hide that url is being called, so the answer is the same as for a plain call.
  for (const std::string space : {"\u180e", "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"})
    EXPECT_EQ(session_->run_console("SELECT * FROM url" + space + "('http://x/', CSV)").error(),
              CoreError::invalid_input(kExternalSource));
  for (const std::string name : {"icebergS3", "icebergAzure", "icebergHDFS", "icebergLocal",
                                 "deltaLakeAzure", "arrowFlight"})
    EXPECT_EQ(session_->run_console("SELECT * FROM " + name + "('x')").error(),
              CoreError::invalid_input(kExternalSource))
        << name;
  // The server's own table functions that are not local read-only ones, wherever called.
  for (const std::string name : {"prometheusQuery", "mergeTreeAnalyzeIndexes"})
    EXPECT_EQ(session_->run_console("SELECT * FROM system.one AS limit, " + name + "('x')").error(),
              CoreError::invalid_input(name + kNotLocalSuffix))
        << name;
  // The three loops share one mark, so a single request from one of the refused inputs shows here,
  // a catalogue look-up included. In the last loop the alias "limit" is spelled like a keyword;
  // the call after the comma must still be recognised as a table source.
  EXPECT_EQ(fake_.requests().size(), before);
}

// The statements a fake was sent that were not look-ups of the catalogue.
std::size_t statements_sent(const FakeClickHouse& fake) {
  // A console run may send look-ups before it is refused, so the plain request count can grow
  // without a statement having been run. Tests that allow look-ups compare this number before and
  // after.
  return fake.requests().size() - fake.lookups();
}

// Each run looks up what its names reach, and a statement naming a table or database that
// reaches outside, or a view of one, is never sent: also when the view was local at connect
// and has since been re-created over such a table.
TEST(Console, EachRunLooksUpWhatItsNamesReach) {
  FakeClickHouse fake;
  fake.readable({"tables"});
  const std::vector<testing::CatalogueEntry> objects = {
      {"d", "pipe", "Executable",
       "CREATE TABLE d.pipe (a String) ENGINE = Executable('run.sh', TSV)"},
      {"d", "v_pipe", "View", "CREATE VIEW d.v_pipe (a String) AS SELECT * FROM d.pipe"},
      {"d", "v_local", "View", "CREATE VIEW d.v_local (a UInt8) AS SELECT 1 AS a"},
  };
  // The second value is the database's engine. For ext it is MySQL, so the database itself reaches
  // outside and is refused without an entry for a table in it.
  fake.catalogue({{"default", "Ordinary"}, {"d", "Ordinary"}, {"ext", "MySQL"}}, objects);
  auto session = connect(fake, fake.config());
  ASSERT_TRUE(session);
  const std::string local_sql = "SELECT * FROM (\nSELECT * FROM d.v_local\n) LIMIT 1001";
  fake.answer(local_sql, ok(compact_body({{"a", "UInt8"}}, {"[1]"})));
  // Shows first that a harmless view passes the look-up and runs; the refusal of the same view
  // further down then comes from its new definition alone.
  EXPECT_TRUE(session->run_console("SELECT * FROM d.v_local"));
  EXPECT_EQ(fake.requests_for(local_sql).size(), 1u);

  // The names are put where a database belongs, as in "pipe.x", although pipe and v_pipe are
  // objects inside d. They are refused all the same: the check goes by the name wherever it
  // stands, not by what the position suggests.
  for (const char* name : {"pipe", "v_pipe", "ext"}) {
    const std::size_t sent = statements_sent(fake);
    EXPECT_EQ(session->run_console(std::string("SELECT * FROM ") + name + ".x").error(),
              CoreError::invalid_input(name + std::string(kOutsideSuffix)));
    EXPECT_EQ(statements_sent(fake), sent) << name;
  }

  fake.catalogue(
      {{"default", "Ordinary"}, {"d", "Ordinary"}},
      {objects[0], {"d", "v_local", "View", "CREATE VIEW d.v_local AS SELECT * FROM d.pipe"}});
  EXPECT_EQ(session->run_console("SELECT * FROM d.v_local").error(),
            CoreError::invalid_input("v_local" + std::string(kOutsideSuffix)));
  // Still the one request from the first run. Had the session kept the earlier verdict on v_local,
  // there would be two.
  EXPECT_EQ(fake.requests_for(local_sql).size(), 1u);
}

// A look-up the server refuses, or a server that will not say which user-defined functions
// it has, leaves any name under suspicion: nothing is sent.
TEST(Console, AnUnreadableCatalogueRunsNothing) {
  FakeClickHouse refusing;
  refusing.readable({"tables"});
  refusing.lookup_answer(server_error(500, "Code: 497. Not enough privileges."));
  auto session = connect(refusing, refusing.config());
  ASSERT_TRUE(session);
  // The user gets the session's own refusal as invalid input, not the server's privileges message
  // from the look-up.
  EXPECT_EQ(session->run_console("SELECT * FROM t").error(),
            CoreError::invalid_input(kNoOutsideList));
  EXPECT_TRUE(refusing.requests_for("SELECT * FROM (\nSELECT * FROM t\n) LIMIT 1001").empty());

  FakeClickHouse silent;
  silent.readable({"tables"});
  silent.answer(kFunctionColumnsSql, server_error(500, "Code: 497. Not enough privileges."));
  auto blind = connect(silent, silent.config());
  ASSERT_TRUE(blind);
  // Counts every request here, not just statements. What the server says of user-defined functions
  // was asked at connect, so with that unanswered the run is refused before even a look-up.
  const std::size_t sent = silent.requests().size();
  EXPECT_EQ(blind->run_console("SELECT f(1)").error(), CoreError::invalid_input(kNoOutsideList));
  EXPECT_EQ(silent.requests().size(), sent);
  // A statement without names has nothing to look up.
  silent.answer("SELECT * FROM (\nSELECT 1\n) LIMIT 1001",
                ok(compact_body({{"1", "UInt8"}}, {"[1]"})));
  EXPECT_TRUE(blind->run_console("SELECT 1"));
  EXPECT_EQ(silent.lookups(), 0u);
}

// A look-up's rows come a page at a time, each after the last row of the one before: a page
// over the server's byte limit is asked again at half the rows, a view on a later page is
// judged as any other, and a page that fails runs nothing.
TEST(Console, LookupsAreReadPageByPage) {
  for (bool last_page_fails : {false, true}) {
    SCOPED_TRACE(last_page_fails);
    FakeClickHouse fake;
    fake.readable({"tables"});
    // The names are chosen for their sort order: d1000 to d2199 have equal length, so text order
    // is number order, and zz comes after them. The one view that reaches outside is thus read
    // last, behind 1200 local views of the same name.
    std::map<std::string, std::string> databases = {{"default", "Ordinary"}, {"zz", "Ordinary"}};
    std::vector<testing::CatalogueEntry> objects = {
        {"zz", "url_t", "URL", "CREATE TABLE zz.url_t (a String)"},
        {"zz", "v_url", "View", "CREATE VIEW zz.v_url AS SELECT * FROM zz.url_t"}};
    for (int i = 1000; i < 2200; ++i) {
      const std::string database = "d" + std::to_string(i);
      databases[database] = "Ordinary";
      objects.push_back(
          {database, "v_url", "View", "CREATE VIEW " + database + ".v_url AS SELECT 1"});
    }
    fake.catalogue(databases, objects);
    const std::string input = "SELECT * FROM v_url";
    // Takes the looked-up names from the same check the session uses, so that catalogue_sql yields
    // the exact texts the session will send. The query holds a pointer to keys, which must stay
    // alive and unchanged while it is in use.
    auto checked = check_console_input(input, std::nullopt);
    ASSERT_TRUE(checked);
    std::vector<std::string> keys;
    for (const NameUse& name : checked->names) keys.push_back(name.upper);
    const CatalogueQuery query{UserFunctions::None, "default", &keys};
    // Only the 1000-row text gets the byte-limit error. The retry asks for 500 rows, which is a
    // different statement, and is answered from the catalogue.
    fake.answer(*catalogue_sql(query, std::nullopt, 1000),
                server_error(500,
                             "Code: 396, e.displayText() = DB::Exception: Limit for result "
                             "exceeded, max bytes: 4.00 MiB, current bytes: 4.10 MiB"));
    // Page one is the session's database plus d1000 to d1498, 500 rows; page two is d1499 to
    // d1998. The page after d1998 is the last one and holds zz.v_url, so its failure must refuse
    // the run although the 999 views read before it were all local.
    if (last_page_fails)
      fake.answer(*catalogue_sql(query,
                                 // The first page is the session's database and 499 views.
                                 CataloguePosition{"T", testing::upper_hex("d1998"),
                                                   testing::upper_hex("v_url")},
                                 500),
                  server_error(500, "Code: 159. Timeout exceeded"));
    auto session = connect(fake, fake.config());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->run_console(input).error(),
              CoreError::invalid_input(last_page_fails ? std::string(kNoOutsideList)
                                                       : "v_url" + std::string(kOutsideSuffix)));
    EXPECT_TRUE(fake.requests_for("SELECT * FROM (\n" + input + "\n) LIMIT 1001").empty());
  }
}

// A session of `fake` (which answers the probe) whose console look-ups have `limit`.
std::unique_ptr<EngineSession> connect_looking_up(FakeClickHouse& fake,
                                                  std::chrono::milliseconds limit) {
  // Has to come before connect, since the tables are probed while connecting.
  fake.readable({"tables"});
  ClickHouseLimits limits;
  limits.lookup_timeout = limit;
  return connect(fake, fake.config(), std::nullopt, limits);
}

// 18.16 fails a look-up when a table it lists is dropped while it reads: the page is asked
// again until the look-up's limit.
TEST(Console, ALookupIsAskedAgainWhenTheCatalogueChangesUnderIt) {
  FakeClickHouse fake;
  // Both sessions talk to the same fake, so one registered look-up answer serves either. The long
  // limit leaves room for repeated asking, the short one is there to be used up.
  auto session = connect_looking_up(fake, 60s);
  auto hurried = connect_looking_up(fake, 300ms);
  ASSERT_TRUE(session && hurried);
  const std::string input = "SELECT * FROM d.url_t";
  for (const char* vanished :
       {"Code: 60, e.displayText() = DB::Exception: Table d.x doesn't exist.",
        "Code: 81, e.displayText() = DB::Exception: Database e doesn't exist",
        "Code: 107, e.displayText() = DB::ErrnoException: Cannot open file /data/metadata/d/x.sql, "
        "errno: 2, strerror: No such file or directory"}) {
    const std::size_t before = fake.lookups();
    // The error is given three times and the next look-up is answered normally, so a run takes 3 +
    // 1 = 4 look-ups and ends with the ordinary verdict on url_t.
    fake.lookup_answer(server_error(404, vanished), 3);
    EXPECT_EQ(session->run_console(input).error(),
              CoreError::invalid_input("url_t" + std::string(kOutsideSuffix)));
    EXPECT_EQ(fake.lookups(), before + 4);
  }
  // Without a count the error is given every time, so asking again can only end at the 300 ms
  // limit. That is a query error, as the input itself was never judged.
  fake.lookup_answer(server_error(404,
                                  "Code: 60, e.displayText() = DB::Exception: Table d.x "
                                  "doesn't exist."));
  EXPECT_EQ(hurried->run_console(input).error(), CoreError::query(kLookupTooSlow));
  // Given once only: if this code were asked again too, the second look-up would succeed and the
  // error would name url_t instead.
  fake.lookup_answer(server_error(500, "Code: 600. Another failure"), 1);
  EXPECT_EQ(session->run_console(input).error(), CoreError::invalid_input(kNoOutsideList));
}

// The look-up as a whole ends at its own limit, and a cancel ends it at once; neither sends
// the statement, and the next run works.
TEST(Console, ALookupEndsAtItsLimitOrACancel) {
  FakeClickHouse fake;
  auto session = connect_looking_up(fake, 200ms);
  auto patient = connect_looking_up(fake, 60s);
  ASSERT_TRUE(session && patient);
  const std::string input = "SELECT a FROM t";
  const std::string sql = "SELECT * FROM (\n" + input + "\n) LIMIT 1001";
  FakeAnswer stalled = ok("");
  stalled.delay = 60s;  // ends only when the server stops
  fake.lookup_answer(stalled);
  EXPECT_EQ(session->run_console(input).error(), CoreError::query(kLookupTooSlow));

  // Taken after the first session's look-up, so that the wait below sees only the one of the
  // second session.
  const std::size_t looked_up = fake.lookups();
  auto running = std::async(std::launch::async, [&] { return patient->run_console(input); });
  // Cancelling an idle session succeeds and does nothing. A cancel sent before the look-up is
  // under way would be lost, and the run would go on to its 60 s limit.
  ASSERT_TRUE(::tavolk::testing::eventually([&] { return fake.lookups() > looked_up; }));
  ASSERT_TRUE(patient->cancel_console());
  EXPECT_EQ(running.get().error(), CoreError::query("Query cancelled"));
  EXPECT_TRUE(fake.requests_for(sql).empty());

  // Takes the stalled answer away, so look-ups are served from the catalogue again. The run uses
  // the very session that was cancelled, which shows that a cancel does not carry over to the next
  // run.
  fake.lookup_answer(std::nullopt);
  fake.answer(sql, ok(compact_body({{"a", "UInt8"}}, {"[1]"})));
  EXPECT_TRUE(patient->run_console(input));
}

// A server that will not list its table functions leaves every called name under suspicion;
// the connection still opens, and reads without calls still run.
TEST(Console, WithoutTheServersTableFunctionsOnlyLocalCallsRun) {
  FakeClickHouse fake;
  fake.readable({"tables"});
  // Must be set before connect: the list of table functions is asked for while connecting, not by
  // a run.
  fake.answer(testing::kTableFunctionsSql, server_error(500, "Code: 497. Not enough privileges."));
  auto session = connect(fake, fake.config());
  ASSERT_TRUE(session);
  // table_functions() belongs to the concrete session, hence the cast; it converts to false when
  // the server gave no list.
  EXPECT_FALSE(static_cast<ClickHouseSession&>(*session).table_functions());
  const std::size_t before = fake.requests().size();
  // count is an ordinary function, but without the list nothing tells it from a table function of
  // the server, so even this is refused, and without a look-up.
  EXPECT_EQ(session->run_console("SELECT count() FROM system.one").error(),
            CoreError::invalid_input("count" + std::string(kUnknownCatalogueSuffix)));
  EXPECT_EQ(fake.requests().size(), before);
  // numbers is accepted without the server's list, and "WHERE (1)" must not be read as a call of
  // something named WHERE.
  fake.answer("SELECT * FROM (\nSELECT * FROM numbers(1) WHERE (1)\n) LIMIT 1001",
              ok(compact_body({{"number", "UInt64"}}, {"[\"0\"]"})));
  EXPECT_TRUE(session->run_console("SELECT * FROM numbers(1) WHERE (1)"));
}

TEST_F(Views, CancelEndsTheRequestAtOnceAndKillsByQueryId) {
  const std::string sql = "SELECT * FROM (\nSELECT sleep(3)\n) LIMIT 1001";
  FakeAnswer stalled = ok("");
  stalled.delay = 60s;  // ends only when the server stops
  fake_.answer(sql, stalled);

  // Idle: nothing to cancel, nothing sent.
  const std::size_t before = fake_.requests().size();
  EXPECT_TRUE(session_->cancel_console());
  EXPECT_EQ(fake_.requests().size(), before);

  // run_console blocks until the answer comes, so it needs its own thread; the loop after it waits
  // until the statement has reached the fake, when there is something to cancel.
  auto running =
      std::async(std::launch::async, [&] { return session_->run_console("SELECT sleep(3)"); });
  while (fake_.requests_for(sql).empty()) std::this_thread::sleep_for(1ms);
  // The id is made up by the session for this run and can only be read from the request. The
  // kill's answer has to be registered between this point and the cancel.
  const std::string id = param(fake_.requests_for(sql).at(0).query, "query_id");
  // An empty answer, as 18.16 gives to KILL QUERY, is a kill that worked.
  fake_.answer(kill_sql(id), ok(""));

  // One console request at a time.
  EXPECT_EQ(session_->run_console("SELECT 1").error(),
            CoreError::query("A ClickHouse query is already running"));

  ASSERT_TRUE(session_->cancel_console());
  // The run ends because its request is dropped on the client side; the fake would hold the answer
  // back for 60 s.
  EXPECT_EQ(running.get().error(), CoreError::query("Query cancelled"));

  // The id is written into the statement: servers without query parameters take it too.
  const auto kills = fake_.requests_for(kill_sql(id));
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(param(kills[0].query, "param_cancel_id"), "<absent>");
  // The kill is sent without an id of its own, unlike the console statement it ends.
  EXPECT_EQ(param(kills[0].query, "query_id"), "<absent>");

  // The guard is free again.
  fake_.answer("SELECT * FROM (\nSELECT 1\n) LIMIT 1001",
               ok(compact_body({{"1", "UInt8"}}, {"[1]"})));
  EXPECT_TRUE(session_->run_console("SELECT 1"));
}

TEST_F(Views, FailedKillIsTheCancelResult) {
  const std::string sql = "SELECT * FROM (\nSELECT 2\n) LIMIT 1001";
  FakeAnswer stalled = ok("");
  stalled.delay = 60s;
  fake_.answer(sql, stalled);
  auto running = std::async(std::launch::async, [&] { return session_->run_console("SELECT 2"); });
  while (fake_.requests_for(sql).empty()) std::this_thread::sleep_for(1ms);
  const std::string id = param(fake_.requests_for(sql).at(0).query, "query_id");
  fake_.answer(kill_sql(id), server_error(500, "Code: 497. Not enough privileges"));
  // The server would not kill the query, and that has to reach the caller of cancel_console, since
  // the statement may still be running there.
  EXPECT_EQ(session_->cancel_console().error(),
            CoreError::query("Code: 497. Not enough privileges"));
  // The waiting run is released as cancelled all the same: ending the local request does not
  // depend on the kill having worked.
  EXPECT_EQ(running.get().error(), CoreError::query("Query cancelled"));
}

}  // namespace
}  // namespace tavolk::clickhouse
