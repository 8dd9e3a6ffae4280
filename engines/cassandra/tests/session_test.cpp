// The session against the fake CQL server: the opening sequence and its probes, the view
// list, the views' reports, the metric sample and the console.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "cluster.hpp"
#include "console.hpp"
#include "session.hpp"
#include "tavolk/cassandra/cassandra.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_cql_server.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::cassandra {
namespace {

using namespace std::chrono_literals;
using testing::CqlAnswer;
using testing::CqlCell;
using testing::CqlColumn;
using testing::FakeCqlServer;
namespace cql = testing::cql;

const std::string kHostId = "11111111-2222-4333-8444-555555555555";

CqlAnswer text_rows(std::vector<std::string> columns, std::vector<std::vector<CqlCell>> rows) {
  CqlAnswer a;
  for (auto& c : columns) a.columns.push_back(CqlColumn{c, cql::type(0x000D)});
  a.rows = std::move(rows);
  return a;
}

// A scripted node: which system tables answer, and how many keyspaces there are.
struct Cluster {
  std::optional<std::string> host_id = kHostId;
  std::optional<std::string> release = "4.1.3";
  std::vector<std::string> denied;  // statements containing one of these fail
  int keyspaces = 3;
  int peers = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds node_check_delay{0};  // of the check every reopening makes
  // Statements containing this announce a longer reply than they send: the rest never comes.
  std::optional<std::string> stalled;

  CqlAnswer answer(const std::string& q) const {
    for (const auto& d : denied) {
      if (q.find(d) != std::string::npos) {
        return CqlAnswer::error("User ann has no SELECT permission on " + d, 0x2100);
      }
    }
    CqlAnswer a = [&] {
      if (q == "SELECT release_version, host_id FROM system.local" ||
          q == "SELECT host_id FROM system.local") {
        CqlAnswer r;
        if (q.starts_with("SELECT release_version")) {
          r.columns.push_back(CqlColumn{"release_version", cql::type(0x000D)});
        }
        r.columns.push_back(CqlColumn{"host_id", cql::type(0x000C)});
        std::vector<CqlCell> row;
        if (q.starts_with("SELECT release_version")) {
          row.push_back(release ? CqlCell(cql::text(*release)) : std::nullopt);
        }
        row.push_back(host_id ? CqlCell(cql::uuid(*host_id)) : std::nullopt);
        r.rows = {row};
        return r;
      }
      if (q.starts_with("SELECT cluster_name")) {
        return text_rows({"cluster_name", "release_version", "cql_version", "data_center", "rack",
                          "host_id", "partitioner", "schema_version"},
                         {{cql::text("Test Cluster"), cql::text("4.1.3"), cql::text("3.4.6"),
                           cql::text("dc1"), cql::text("rack1"), cql::text(kHostId),
                           cql::text("Murmur3Partitioner"), cql::text("sv")}});
      }
      if (q == "SELECT key FROM system.local") return text_rows({"key"}, {{cql::text("local")}});
      if (q.find("keyspace_name FROM system_schema.keyspaces") != std::string::npos ||
          q.starts_with("SELECT keyspace_name, durable_writes")) {
        CqlAnswer r = text_rows({"keyspace_name"}, {});
        for (int i = 0; i < keyspaces; ++i) r.rows.push_back({cql::text("ks" + std::to_string(i))});
        return r;
      }
      if (q.starts_with("SELECT peer")) {
        CqlAnswer r = text_rows(
            {"peer", "host_id", "data_center", "rack", "release_version", "schema_version"}, {});
        for (int i = 0; i < peers; ++i) {
          r.rows.push_back({cql::text("10.0.0." + std::to_string(i)), std::nullopt,
                            cql::text("dc1"), cql::text("r"), cql::text("4.1.3"), std::nullopt});
        }
        return r;
      }
      return text_rows({"keyspace_name", "table_name"}, {{cql::text("ks"), cql::text("t")}});
    }();
    a.delay = q == "SELECT host_id FROM system.local" ? node_check_delay : delay;
    if (stalled && q.find(*stalled) != std::string::npos) a.announced_length = 1 << 20;
    return a;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // Declared before the server, which answers from it until it stops.
  std::mutex cluster_mutex;
  Cluster cluster_;  // GUARDED_BY(cluster_mutex)
  FakeCqlServer server;
  ConnectionConfig config;
  CassandraLimits limits;

  template <class F>
  void edit(F&& change) {
    std::lock_guard lock(cluster_mutex);
    change(cluster_);
  }

  void SetUp() override {
    server.script([this](const std::string& q) {
      Cluster cluster;
      {
        std::lock_guard lock(cluster_mutex);
        cluster = cluster_;
      }
      return cluster.answer(q);
    });
    config.name = "c";
    config.engine = EngineKind::Cassandra;
    config.host = " localhost ";
    config.port = server.port();
  }

  Result<std::unique_ptr<CassandraSession>> open(std::optional<std::string> password = {}) {
    return cassandra_open(config, password, std::nullopt, limits);
  }

  std::unique_ptr<CassandraSession> session() {
    auto s = open();
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  std::vector<std::string> view_ids(const CassandraSession& s) {
    std::vector<std::string> ids;
    for (const auto& v : s.views()) ids.push_back(v.id);
    return ids;
  }
};

TEST_F(SessionTest, OpensAndProbes) {
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server(), (ServerInfo{EngineKind::Cassandra, "Apache Cassandra", "4.1.3"}));
  EXPECT_EQ(s->contact->node_id(), kHostId);
  EXPECT_EQ(s->peers_table, "peers_v2");
  EXPECT_EQ(view_ids(*s),
            (std::vector<std::string>{"overview", "topology", "keyspaces", "tables", "columns",
                                      "indexes", "estimates", "compactions", "console"}));
  auto series = s->load_series();
  ASSERT_TRUE(series);
  ASSERT_EQ(series->gauges.size(), 1u);
  EXPECT_EQ(series->gauges[0].first, "probe.latency_ms");
  EXPECT_TRUE(series->counters.empty());
}

TEST_F(SessionTest, ProbesDecideTheViews) {
  edit([&](Cluster& c) {
    c.denied = {"system_schema.tables", "system_schema.columns",     "system_schema.indexes",
                "system.peers_v2",      "system.compaction_history", "system.size_estimates"};
  });
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_EQ(view_ids(*s),
            (std::vector<std::string>{"overview", "topology", "keyspaces", "console"}));
  EXPECT_EQ(s->peers_table, "peers");
  auto tables = s->load_view("tables", nullptr);
  ASSERT_FALSE(tables);
  EXPECT_EQ(core_error_display(tables.error()), "unknown view: tables");
}

TEST_F(SessionTest, OpeningFailures) {
  edit([&](Cluster& c) { c.release.reset(); });
  {
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->server().version, "unknown");
  }
  edit([&](Cluster& c) { c.host_id.reset(); });
  auto no_id = open();
  ASSERT_FALSE(no_id);
  EXPECT_EQ(core_error_display(no_id.error()), "Cassandra did not report its node ID");

  auto no_user = open(std::string("pw"));
  ASSERT_FALSE(no_user);
  EXPECT_EQ(core_error_display(no_user.error()),
            "invalid input: A Cassandra password requires a username");

  edit([&](Cluster& c) { c.host_id = kHostId; });
  edit([&](Cluster& c) { c.delay = 300ms; });
  limits.open = 100ms;
  auto slow = open();
  ASSERT_FALSE(slow);
  EXPECT_EQ(core_error_display(slow.error()), "Cassandra connection exceeded 20 seconds");

  CassandraConnector connector;
  ConnectionConfig unnamed = config;
  unnamed.name = " ";
  auto invalid = connector.connect(unnamed, std::nullopt, std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(core_error_display(invalid.error()), "invalid input: name is required");
}

TEST_F(SessionTest, ReopenedConnectionMustReachTheSameNode) {
  auto s = session();
  ASSERT_TRUE(s);
  server.drop_connections();
  // Same node: the next statement reopens and runs.
  for (int i = 0; i < 100 && !s->load_series(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->load_series());
  edit([&](Cluster& c) { c.host_id = "99999999-2222-4333-8444-555555555555"; });
  server.drop_connections();
  // Until the drop is seen, a statement may still fail with the closed connection.
  Result<SeriesSample> moved = s->load_series();
  for (int i = 0; i < 100 && (moved || !moved.error().text().starts_with("The node")); ++i) {
    std::this_thread::sleep_for(10ms);
    moved = s->load_series();
  }
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "The node at the Cassandra contact address is no longer node " + kHostId);
}

TEST_F(SessionTest, AStalledNodeCheckOfAReopenSaysItTimedOut) {
  limits.endpoint = 200ms;  // the opening's own limit, the node check's included
  auto s = session();
  ASSERT_TRUE(s);
  edit([&](Cluster& c) { c.node_check_delay = 2s; });
  server.drop_connections();
  // Until the drop is seen, a statement may still fail with the closed connection.
  Result<SeriesSample> stalled = s->load_series();
  for (int i = 0;
       i < 100 && (stalled || stalled.error().text() != "Cassandra node check timed out"); ++i) {
    std::this_thread::sleep_for(10ms);
    stalled = s->load_series();
  }
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "Cassandra node check timed out");
}

TEST_F(SessionTest, ListingsAndFilters) {
  config.database = "O'Brien";
  edit([&](Cluster& c) { c.keyspaces = 201; });
  auto s = session();
  ASSERT_TRUE(s);
  auto keyspaces = s->load_view("keyspaces", nullptr);
  ASSERT_TRUE(keyspaces);
  EXPECT_EQ(keyspaces->find("row_count")->as_number().as_unsigned(), 200u);
  EXPECT_TRUE(keyspaces->find("truncated")->as_bool());
  // The text sent on is written from the pages: the text of the statement's value.
  auto keyspaces_text = s->load_view_answer("keyspaces", nullptr);
  ASSERT_TRUE(keyspaces_text);
  auto statement = s->run(server.queries().back(), 200);
  ASSERT_TRUE(statement);
  EXPECT_EQ(*keyspaces_text, json::write(*statement));
  EXPECT_EQ(json::write(*keyspaces), *keyspaces_text);
  json::Value params(json::Object{{"table", "it's"}});
  ASSERT_TRUE(s->load_view("tables", params));
  EXPECT_EQ(server.queries().back(),
            "SELECT keyspace_name, table_name, id, comment, compaction, compression FROM "
            "system_schema.tables WHERE keyspace_name = 'O''Brien' AND table_name = 'it''s' "
            "LIMIT 201");
  ASSERT_TRUE(s->load_view("compactions", params));
  EXPECT_EQ(server.queries().back(),
            "SELECT id, keyspace_name, columnfamily_name, compacted_at, bytes_in, bytes_out, "
            "rows_merged FROM system.compaction_history LIMIT 201");
  auto console = s->load_view("console", nullptr);
  ASSERT_FALSE(console);
  EXPECT_EQ(core_error_display(console.error()), "unknown view: console");
  EXPECT_EQ(s->load_view_answer("console", nullptr).error(), console.error());
  EXPECT_EQ(server.queries().front(), "USE \"O'Brien\"");
}

TEST_F(SessionTest, TableFilterNeedsAKeyspace) {
  config.database = "   ";
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->keyspace);
  json::Value params(json::Object{{"table", "t"}});
  for (const char* id : {"keyspaces", "compactions", "console"}) {
    auto result = s->load_view(id, params);
    ASSERT_FALSE(result);
    EXPECT_EQ(core_error_display(result.error()),
              "invalid input: Choose a keyspace in connection settings before filtering by table");
    EXPECT_EQ(s->load_view_answer(id, params).error(), result.error());
  }
  for (const auto& ignored : {json::Value(json::Object{{"table", ""}}),
                              json::Value(json::Object{{"table", 3}}), json::Value("t")}) {
    EXPECT_TRUE(s->load_view("tables", ignored));
    EXPECT_EQ(server.queries().back(),
              "SELECT keyspace_name, table_name, id, comment, compaction, compression FROM "
              "system_schema.tables LIMIT 201");
  }
}

TEST_F(SessionTest, OverviewAndTopology) {
  edit([&](Cluster& c) { c.denied = {"system.peers", "system_schema.tables"}; });
  edit([&](Cluster& c) { c.keyspaces = 201; });
  auto s = session();
  ASSERT_TRUE(s);
  auto report = s->load_view("overview", nullptr);
  ASSERT_TRUE(report);
  auto text = json::write(*report);
  EXPECT_TRUE(text.starts_with(
      R"({"node":{"cluster_name":"Test Cluster","release_version":"4.1.3","cql_version":"3.4.6",)"
      R"("data_center":"dc1","rack":"rack1","host_id":")" +
      kHostId +
      R"(","partitioner":"Murmur3Partitioner","schema_version":"sv"},"keyspace":null,)"
      R"("keyspaces":200,"tables":null,"catalog_partial":true,"topology_entries":1,)"
      R"("topology_partial":false,"latency_ms":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("warnings":["tables metadata is unavailable for this account.",)"
                             R"("Peer topology is unavailable for this account."],"insights":[]})"))
      << text;
  EXPECT_TRUE(report->find("latency_ms")->is_number());
}

TEST_F(SessionTest, TopologyListsPeers) {
  edit([&](Cluster& c) { c.peers = 2; });
  auto s = session();
  ASSERT_TRUE(s);
  auto report = s->load_view("topology", nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(
      json::write(*report),
      R"({"columns":["address","host_id","data_center","rack","release_version","schema_version"],)"
      R"("row_count":3,"rows":[["Connected node",")" +
          kHostId +
          R"(","dc1","rack1","4.1.3","sv"],["10.0.0.0",null,"dc1","r","4.1.3",null],)"
          R"(["10.0.0.1",null,"dc1","r","4.1.3",null]],"truncated":false,"warnings":[]})");
}

TEST_F(SessionTest, ViewDeadline) {
  auto s = session();
  ASSERT_TRUE(s);
  edit([&](Cluster& c) { c.delay = 200ms; });
  s->limits.view = 50ms;
  auto report = s->load_view("overview", nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Cassandra view exceeded 15 seconds");
  auto listing = s->load_view_answer("keyspaces", nullptr);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "Cassandra view exceeded 15 seconds");
}

TEST(ContactTest, FirstNodeBecomesTheContactUntilStored) {
  CassandraContact contact({asio::ip::make_address("127.0.0.1"), 9042});
  asio::ip::tcp::endpoint elsewhere(asio::ip::make_address("10.0.0.7"), 9042);
  EXPECT_EQ(contact.translate(elsewhere), contact.address());
  EXPECT_TRUE(contact.accept_node("a"));
  EXPECT_FALSE(contact.accept_node("b"));
  contact.store("b");
  EXPECT_TRUE(contact.accept_node("b"));
  EXPECT_FALSE(contact.accept_node("a"));
}

// Through a tunnel the certificate must name the configured host, not 127.0.0.1.
TEST(TunnelTlsTest, CertificateIsCheckedAgainstTheConfiguredHost) {
  testing::TempFolder folder;
  auto certs = testing::make_test_certificates(folder.path());
  auto served = certs;
  served.cert_file = certs.other_name_cert_file;
  served.key_file = certs.other_name_key_file;
  Cluster cluster;
  FakeCqlServer server({.tls = served});
  server.script([&](const std::string& q) { return cluster.answer(q); });
  ConnectionConfig config;
  config.name = "c";
  config.engine = EngineKind::Cassandra;
  config.port = 9042;
  config.tls = TlsMode::Require;
  config.tls_ca_file = certs.ca_file.string();
  const TunnelAddress tunnel{"127.0.0.1", server.port()};
  config.host = "otherhost.invalid";
  auto right = cassandra_open(config, std::nullopt, tunnel, {});
  EXPECT_TRUE(right) << right.error().text();
  config.host = "localhost";
  auto wrong = cassandra_open(config, std::nullopt, tunnel, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Connection);
  EXPECT_TRUE(wrong.error().text().starts_with("Cassandra TLS handshake failed"))
      << wrong.error().text();
}

TEST(ConsoleCheckTest, SampleInputs) {
  struct Case {
    std::string input;
    bool passes;
  } cases[] = {
      {"SELECT count(*) FROM system.local;", true},
      {"select * from t;;", false},
      {"select 1; select 2", false},
      {";", false},
      {"-- only a comment", false},
      {"USE ks", false},
      {"BEGIN BATCH INSERT INTO t (k) VALUES (1); APPLY BATCH", false},
      {"'select' * from t", false},
      {"SELECT ks.count(x) FROM t", false},
      {"SELECT mycount(x) FROM t", false},
      {"SELECT tojson(x) FROM t", false},
      {"SELECT (a) FROM t", false},
      {"SELECT CAST(x AS text) FROM t", true},
      {"SELECT COUNT (*) FROM t", true},
      {"SELECT writetime(v), ttl(v) FROM t WHERE k IN (1, 2)", true},
      {"SELECT * FROM t WHERE (a, b) > (1, 2) ALLOW FILTERING", true},
      {"SELECT v FROM t WHERE v = 'it''s; (x)'", true},
      {"SELECT 1 /* unterminated", false},
      {"SELECT 'x", false},
      {"", false},
      {"  \n ", false},
      {"SELECT \"f\"(x) FROM t", false},
      {"SELECT 'lit'(x) FROM t", true},
      // A comment ends at a lone carriage return, as on the server.
      {"SELECT * FROM t -- \rINSERT INTO ks.t (k) VALUES (1) /*\nSELECT */", false},
      {"SELECT * FROM t // \r; DROP TABLE t", false},
      // $$ strings are literals: a quote inside hides nothing.
      {"SELECT * FROM t WHERE v = $$'$$; DELETE FROM t WHERE k = 1 -- '", false},
      {"SELECT * FROM t WHERE v = $$it's; (x)$$", true},
      {"SELECT $$x$$(1) FROM t", true},
      {"SELECT * FROM t WHERE v = $$unterminated", false},
  };
  for (const auto& c : cases) {
    auto statement = cassandra_console_statement(c.input);
    EXPECT_EQ(bool(statement), c.passes) << c.input;
    if (!statement) {
      EXPECT_EQ(core_error_display(statement.error()),
                "invalid input: " + std::string(kReadOnlyText));
    }
  }
  EXPECT_EQ(*cassandra_console_statement("  SELECT count(*) FROM system.local; \n"),
            "SELECT count(*) FROM system.local;");
}

TEST(ConsoleCheckTest, Tokens) {
  auto tokens = cassandra_tokenize("Sel_1 'a''b' \"Q\" /* c */ 9( -- x\n;");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<CqlToken>{{"sel_1", false},
                                            {"'a''b'", true},
                                            {"\"Q\"", true},
                                            {"9", false},
                                            {"(", false},
                                            {";", false}}));
  EXPECT_FALSE(cassandra_tokenize("/*/"));
  EXPECT_TRUE(cassandra_tokenize("/**/"));
}

TEST_F(SessionTest, ConsoleRunsOneStatementAtATime) {
  auto s = session();
  ASSERT_TRUE(s);
  edit([&](Cluster& c) { c.keyspaces = 1500; });
  auto output = s->run_console("SELECT keyspace_name FROM system_schema.keyspaces");
  ASSERT_TRUE(output) << output.error().text();
  const auto& statement = output->find("statements")->as_array().at(0);
  EXPECT_EQ(statement.find("row_count")->as_number().as_unsigned(), 1000u);
  EXPECT_TRUE(statement.find("truncated")->as_bool());
  EXPECT_TRUE(output->find("error")->is_null());
  EXPECT_TRUE(output->find("read_only")->as_bool());
  EXPECT_TRUE(output->find("duration_ms")->is_number());

  EXPECT_EQ(core_error_display(s->run_console(std::string(64 * 1024 + 1, ' ')).error()),
            "invalid input: CQL input exceeds 64 KiB");
  std::string exact = "SELECT key FROM system.local" + std::string(64 * 1024 - 28, ' ');
  ASSERT_EQ(exact.size(), 64u * 1024);
  EXPECT_TRUE(s->run_console(exact));

  // A slow request: a second one is refused, cancel stops the wait.
  EXPECT_TRUE(s->cancel_console());
  edit([&](Cluster& c) { c.delay = 5s; });
  auto running = std::async(std::launch::async,
                            [&] { return s->run_console("SELECT key FROM system.local"); });
  while (server.queries().back() != "SELECT key FROM system.local" || [&] {
    std::lock_guard l(s->console_cancel_mutex);
    return !s->console_cancel;
  }()) {
    std::this_thread::sleep_for(5ms);
  }
  auto second = s->run_console("SELECT key FROM system.local");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "A Cassandra query is already running");
  auto refused = s->run_console("USE ks");
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_TRUE(s->cancel_console());
  auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "Stopped waiting for the query. Cassandra may finish executing it on the server.");
  edit([&](Cluster& c) { c.delay = 0ms; });
  EXPECT_TRUE(s->run_console("SELECT key FROM system.local"));
}

// The node dropped the socket and stalls on STARTUP when the console's statement reopens it:
// a cancel ends the run at once (the statement's own limit would end it with its time-out
// text) and frees the console for the next statement.
TEST_F(SessionTest, CancelEndsARunWaitingOnAReopen) {
  limits.query.total = 3s;
  limits.query.request = 3s;
  auto s = session();
  ASSERT_TRUE(s);
  server.stall_startup(true);
  server.drop_connections();
  while (s->connection->is_open()) std::this_thread::sleep_for(5ms);
  const auto accepted = server.connections();
  auto running = std::async(std::launch::async,
                            [&] { return s->run_console("SELECT key FROM system.local"); });
  while (server.connections() == accepted || [&] {
    std::lock_guard l(s->console_cancel_mutex);
    return !s->console_cancel;
  }()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(s->cancel_console());
  auto stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "Stopped waiting for the query. Cassandra may finish executing it on the server.");
  server.stall_startup(false);
  auto next = s->run_console("SELECT key FROM system.local");
  EXPECT_TRUE(next) << next.error().text();
}

// A console run whose reply stops part-way ends at the request's limit, and the views and
// runs after it work on a new socket instead of each failing at that limit behind it.
TEST_F(SessionTest, AReplyStalledMidBodyHoldsUpNoLaterRequest) {
  limits.query.request = 1s;
  auto s = session();
  ASSERT_TRUE(s);
  edit([&](Cluster& c) { c.stalled = "'stall'"; });
  auto stalled = s->run_console("SELECT key FROM system.local WHERE key = 'stall'");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "Request execution exceeded a client timeout of 1000ms");
  auto overview = s->load_view("overview", nullptr);
  EXPECT_TRUE(overview) << overview.error().text();
  auto next = s->run_console("SELECT key FROM system.local");
  EXPECT_TRUE(next) << next.error().text();
  EXPECT_EQ(s->connection->openings(), 2u);
}

// The fake node of the end-to-end suites reads a statement by a plain scan: one of 64 KiB,
// the console's largest, is answered.
TEST(FakeNodeTest, AnswersTheLongestConsoleStatement) {
  FakeCqlServer server;
  server.script(testing::fake_cluster_answer);
  ConnectionConfig config;
  config.name = "c";
  config.engine = EngineKind::Cassandra;
  config.host = "localhost";
  config.port = server.port();
  auto s = cassandra_open(config, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(s) << s.error().text();
  const std::string head = "SELECT key FROM system.local WHERE key = '";
  const std::string statement = head + std::string(64 * 1024 - head.size() - 1, 'x') + "'";
  ASSERT_EQ(statement.size(), 64u * 1024);
  // Every view's statements are read as before.
  for (const auto& view : (*s)->views()) {
    if (view.id == "console") continue;
    auto report = (*s)->load_view(view.id, nullptr);
    EXPECT_TRUE(report) << view.id << ": " << report.error().text();
  }
  auto output = (*s)->run_console(statement);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(json::write(*output->find("statements")),
            R"([{"columns":["key"],"row_count":0,"rows":[],"truncated":false}])");
  std::string columns = "SELECT key";
  while (columns.size() < 64 * 1024 - 40) columns += ", key";
  auto wide = (*s)->run_console(columns + " FROM system.local");
  ASSERT_TRUE(wide) << wide.error().text();
}

}  // namespace
}  // namespace tavolk::cassandra
