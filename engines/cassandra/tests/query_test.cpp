// The client against the fake CQL server: login, paging, the caps, the time limits, many
// streams on one connection, a dropped connection, TLS and the host check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "contact.hpp"
#include "query.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_cql_server.hpp"
#include "tavolk/testing/test_ca.hpp"

namespace tavolk::cassandra {
namespace {

using namespace std::chrono_literals;
using testing::CqlAnswer;
using testing::CqlColumn;
using testing::FakeCqlServer;
namespace cql = testing::cql;

ConnectionSettings settings_for(const FakeCqlServer& server) {
  ConnectionSettings settings;
  settings.address = {asio::ip::make_address("127.0.0.1"), server.port()};
  return settings;
}

// `n` rows of one int column "k", 0..n-1.
CqlAnswer numbers(int n) {
  CqlAnswer answer;
  answer.columns = {CqlColumn{"k", cql::type(0x0009)}};
  for (int i = 0; i < n; ++i) answer.rows.push_back({cql::be(static_cast<std::uint32_t>(i), 4)});
  return answer;
}

std::string run_text(CqlConnection& connection, const std::string& cql, std::uint64_t limit,
                     const QueryLimits& limits = {}) {
  auto result = cassandra_run_query(connection, cql, limit, limits);
  if (!result) return "ERROR: " + result.error().text();
  return json::write(*result);
}

TEST(QueryTest, RowsAcrossPagesAndTheLimit) {
  FakeCqlServer server;
  int rows = 0;
  server.script([&](const std::string&) { return numbers(rows); });
  CqlConnection connection(settings_for(server));
  struct Case {
    int rows;
    std::uint64_t limit;
    std::uint64_t row_count;
    bool truncated;
  } cases[] = {{0, 200, 0, false},
               {3, 1, 1, true},
               {200, 200, 200, false},
               {201, 200, 200, true},
               {300, 1000, 300, false}};
  for (const auto& c : cases) {
    rows = c.rows;
    auto result = cassandra_run_query(connection, "SELECT k FROM t", c.limit);
    ASSERT_TRUE(result) << result.error().text();
    const auto& object = result->as_object();
    EXPECT_EQ(json::write(*object.find("columns")), "[\"k\"]");
    EXPECT_EQ(object.find("row_count")->as_number().as_unsigned(), c.row_count) << c.rows;
    EXPECT_EQ(object.find("rows")->as_array().size(), c.row_count);
    EXPECT_EQ(object.find("truncated")->as_bool(), c.truncated) << c.rows;
    if (c.row_count > 0) {
      EXPECT_EQ(object.find("rows")->as_array().back().as_array()[0].as_string(),
                std::to_string(c.row_count - 1));
    }
  }
  EXPECT_EQ(server.last_consistency(), kConsistencyLocalOne);
  EXPECT_EQ(server.last_page_size(), 128);
  EXPECT_EQ(connection.openings(), 1u);
}

TEST(QueryTest, NullCellsAndResultKinds) {
  FakeCqlServer server;
  server.script([](const std::string& cql) {
    if (cql == "void") {
      CqlAnswer answer;
      answer.kind = CqlAnswer::Kind::Void;
      return answer;
    }
    if (cql == "bad")
      return CqlAnswer::error("line 1:0 no viable alternative at input 'bad'", 0x2000);
    CqlAnswer answer;
    answer.columns = {CqlColumn{"a", cql::type(0x000D)}, CqlColumn{"b", cql::type(0x0009)}};
    answer.rows = {{cql::text("it's"), std::nullopt}};
    return answer;
  });
  CqlConnection connection(settings_for(server));
  EXPECT_EQ(run_text(connection, "SELECT a, b FROM t", 10),
            R"({"columns":["a","b"],"row_count":1,"rows":[["it's",null]],"truncated":false})");
  EXPECT_EQ(run_text(connection, "void", 10), "ERROR: Result is not of Rows kind");
  EXPECT_EQ(run_text(connection, "bad", 10),
            "ERROR: line 1:0 no viable alternative at input 'bad'");
}

TEST(QueryTest, LoginWithPasswordAuthenticator) {
  FakeCqlServer server({.account = std::pair{std::string("ann"), std::string("s3cret")}});
  server.script([](const std::string&) { return numbers(1); });
  {
    auto settings = settings_for(server);
    settings.credentials = Credentials{"ann", "s3cret"};
    CqlConnection connection(settings);
    EXPECT_EQ(run_text(connection, "SELECT k FROM t", 5),
              R"({"columns":["k"],"row_count":1,"rows":[["0"]],"truncated":false})");
  }
  {
    auto settings = settings_for(server);
    settings.credentials = Credentials{"ann", "wrong"};
    CqlConnection connection(settings);
    EXPECT_EQ(run_text(connection, "SELECT k FROM t", 5),
              "ERROR: Provided username ann and/or password are incorrect");
  }
  {
    CqlConnection connection(settings_for(server));
    EXPECT_EQ(run_text(connection, "SELECT k FROM t", 5),
              "ERROR: Cassandra requires authentication: enter a username and password");
  }
}

TEST(QueryTest, KeyspaceIsQuotedAsAnIdentifier) {
  FakeCqlServer server;
  server.script([](const std::string& cql) {
    if (cql.starts_with("USE ")) {
      CqlAnswer answer;
      answer.kind = CqlAnswer::Kind::SetKeyspace;
      answer.keyspace = "My\"Ks";
      return answer;
    }
    return numbers(1);
  });
  auto settings = settings_for(server);
  settings.keyspace = "My\"Ks";
  CqlConnection connection(settings);
  ASSERT_TRUE(cassandra_run_query(connection, "SELECT k FROM t", 1));
  EXPECT_EQ(server.queries().at(0), "USE \"My\"\"Ks\"");
}

// Raw row data of one page: the row count, then per cell its length and bytes.
TEST(QueryTest, RawCapCountsEveryRowReceived) {
  FakeCqlServer server;
  std::size_t blob = 0;
  server.script([&](const std::string&) {
    CqlAnswer answer;
    answer.columns = {CqlColumn{"b", cql::type(0x000D)}};
    answer.rows = {{cql::Bytes(blob, 0x61)}, {cql::Bytes(blob, 0x62)}};
    return answer;
  });
  CqlConnection connection(settings_for(server));
  // 4 + 2 * (4 + blob) == 8 MiB exactly
  blob = (8 * 1024 * 1024 - 4 - 8) / 2;
  auto exact = cassandra_run_query(connection, "SELECT b FROM t", 1);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_TRUE(exact->as_object().find("truncated")->as_bool());
  ++blob;  // two bytes over: the second row, dropped by the limit, still counts
  auto over = cassandra_run_query(connection, "SELECT b FROM t", 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kRawCapText);
  EXPECT_EQ(over.error().kind(), CoreError::Kind::Query);
}

// A reply whose header lies about its length closes the socket, though its body never
// comes: one announcing more than the client keeps, at once (its statement fails with the raw
// cap); one announcing more than the node sends, once its statement gives up at its limit,
// the reader being stuck inside it with every other stream's reply queued behind. Either way
// a request waiting on another stream fails at once with the reason instead of at its
// limit, and the next statement reopens.
TEST(QueryTest, AReplyWhoseBodyNeverComesClosesTheSocket) {
  const struct Case {
    std::uint32_t announced;
    std::chrono::milliseconds request;
    std::string statement;
    std::string waiter;
  } cases[] = {
      {0x7FFFFFFF, 8000ms, "ERROR: " + std::string(kRawCapText),
       "ERROR: Cassandra sent a frame larger than the client accepts"},
      {4096, 1000ms, "ERROR: Request execution exceeded a client timeout of 1000ms",
       "ERROR: Cassandra stopped part-way through a reply, so the connection was closed"},
  };
  for (const auto& c : cases) {
    FakeCqlServer server;
    server.script([&](const std::string& cql) {
      auto answer = numbers(3);
      if (cql == "lying") answer.announced_length = c.announced;
      if (cql == "slow") answer.delay = 1h;
      return answer;
    });
    CqlConnection connection(settings_for(server));
    ASSERT_TRUE(connection.open(Clock::now() + 5s));
    auto slow = std::async(std::launch::async, [&] { return run_text(connection, "slow", 5); });
    while (server.queries().size() < 1) std::this_thread::sleep_for(5ms);
    QueryLimits limits;
    limits.request = c.request;
    EXPECT_EQ(run_text(connection, "lying", 5, limits), c.statement);
    EXPECT_EQ(slow.get(), c.waiter);
    EXPECT_FALSE(connection.is_open());
    EXPECT_EQ(run_text(connection, "small", 5),
              R"({"columns":["k"],"row_count":3,"rows":[["0"],["1"],["2"]],"truncated":false})");
    EXPECT_EQ(connection.openings(), 2u);
  }
}

using Bytes = std::vector<std::uint8_t>;

// A RESULT body of kind Rows: `columns` columns of type `type`, no rows.
Bytes rows_body(std::size_t columns, const Bytes& type) {
  Bytes body = cql::be(2, 4);
  auto put = [&body](const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); };
  put(cql::be(0x0001, 4));  // global table spec
  put(cql::be(columns, 4));
  for (std::string_view name : {"ks", "t"}) {
    put(cql::be(name.size(), 2));
    put(cql::text(name));
  }
  for (std::size_t i = 0; i < columns; ++i) {
    put(cql::be(1, 2));
    put(cql::text("c"));
    put(type);
  }
  put(cql::be(0, 4));
  return body;
}

// Column metadata is bounded by the frame's type-node budget, not by its length: wide
// tuples, user types and marshal names decode up to the budget and are refused beyond it.
TEST(ProtocolTest, ColumnTypesAreBoundedByANodeBudget) {
  // The bound it states: a node (with a UDT field's name beside it) times the budget, the
  // memory the metadata of one frame may take beyond the text it copies from the body.
  EXPECT_LE(kMaxTypeNodes * (sizeof(CqlType) + sizeof(std::string)), std::size_t{10} << 20);
  const Bytes int_type = cql::type(0x0009);
  const Bytes tuple = cql::tuple_of(std::vector<Bytes>(4096, int_type));  // 4,097 nodes
  std::vector<std::pair<std::string, Bytes>> fields;
  for (int i = 0; i < 4096; ++i) fields.emplace_back("f", int_type);
  const Bytes udt = cql::udt("ks", "u", fields);  // 4,097 nodes
  const Bytes marshal =
      cql::custom("org.apache.cassandra.db.marshal.TupleType(" + std::string(16'383, ',') + ")");
  struct Case {
    std::size_t columns;
    Bytes type;
    bool decodes;
  } cases[] = {
      {15, tuple, true},  // 61,455 nodes
      {16, tuple, false},
      {1151, tuple, false},  // the 9 MiB frame of 4.7 million nodes
      {15, udt, true},
      {16, udt, false},
      {3, marshal, true},  // 16,385 nodes each
      {5, marshal, false},
      {kMaxTypeNodes, int_type, true},
      {kMaxTypeNodes + 1, int_type, false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_result(rows_body(c.columns, c.type), 0);
    EXPECT_EQ(bool(decoded), c.decodes) << c.columns;
    if (c.decodes && decoded) {
      EXPECT_EQ(decoded->rows.columns.size(), c.columns);
    } else if (!decoded) {
      EXPECT_EQ(decoded.error().text, "Cassandra sent column types too large to hold");
    }
  }
  // Nesting is checked before anything is copied; a modelled class keeps no name.
  std::string nested = "Int32Type";
  for (int i = 0; i < 40; ++i) nested = "ListType(" + nested + ")";
  auto deep = parse_marshal_type(nested);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "Cassandra sent a type nested too deeply");
  auto list = parse_marshal_type("ListType(Int32Type)");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, CqlType::Kind::List);
  EXPECT_TRUE(list->name.empty());
}

TEST(ProtocolTest, MalformedBodiesFail) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_FALSE(decode_header(Bytes{0x84, 0, 0, 1}));
  auto v3 = decode_header(Bytes{0x83, 0, 0, 1, 8, 0, 0, 0, 0});
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().text, "Cassandra answered with protocol version 3 instead of 4");
  // Rows claiming a million columns in a body of a few bytes.
  Bytes rows = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0x0F, 0x42, 0x40};
  auto decoded = decode_result(rows, 0);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "Cassandra sent a truncated frame");
  EXPECT_FALSE(decode_result(Bytes{0, 0, 0, 9}, 0));
  EXPECT_FALSE(decode_result(Bytes{0, 0, 0, 1}, kFlagCompression));
}

TEST(QueryTest, CapsWithSmallLimits) {
  FakeCqlServer server;
  server.script([](const std::string&) { return numbers(300); });
  CqlConnection connection(settings_for(server));
  // 300 rows, pages of 128: raw = 3 pages of (4 + 8 per row)
  const std::uint64_t raw = 3 * 4 + 300 * 8;
  QueryLimits limits;
  limits.raw_bytes = raw;
  EXPECT_TRUE(cassandra_run_query(connection, "q", 1000, limits));
  limits.raw_bytes = raw - 1;
  EXPECT_EQ(run_text(connection, "q", 1000, limits), "ERROR: " + std::string(kRawCapText));
  // The JSON cap measures the compact text.
  limits = {};
  auto text = run_text(connection, "q", 1000);
  limits.json_bytes = text.size();
  EXPECT_TRUE(cassandra_run_query(connection, "q", 1000, limits));
  limits.json_bytes = text.size() - 1;
  EXPECT_EQ(run_text(connection, "q", 1000, limits), "ERROR: " + std::string(kJsonCapText));
}

// The reader thread charges a reply's body to the request that asked for it: a body past what
// that request has left fails it as too large, and closes the socket, whose framing is lost
// with the unread body; the next request reads its own reply on a new one.
TEST(QueryTest, AReplyPastTheRequestsBudgetFailsItAndClosesTheSocket) {
  FakeCqlServer server;
  server.script([](const std::string& statement) {
    if (statement != "big") return numbers(3);
    CqlAnswer answer;
    answer.columns = {CqlColumn{"v", cql::type(0x000D)}};
    answer.rows = {{cql::text(std::string(2 << 20, 'v'))}};
    return answer;
  });
  CqlConnection connection(settings_for(server));
  ASSERT_TRUE(connection.open(Clock::now() + 5s));
  {
    RequestBudget budget(1 << 20);
    RequestBudget::Scope scope(budget);
    EXPECT_EQ(run_text(connection, "big", 10),
              "ERROR: " + cassandra_over_budget_text("the request would hold more than 1 MiB "
                                                     "at once"));
  }
  EXPECT_EQ(run_text(connection, "small", 10),
            R"({"columns":["k"],"row_count":3,"rows":[["0"],["1"],["2"]],"truncated":false})");
  EXPECT_EQ(connection.openings(), 2u);
}

// The JSON cap is judged by the statement's text counted as its rows are read, never written:
// rows whose text passes the cap many times over fail with the cap's text, not the budget's.
TEST(QueryTest, TheJsonCapIsCountedWithoutWritingTheText) {
  FakeCqlServer server;
  server.script([](const std::string&) {
    CqlAnswer answer;
    answer.columns = {CqlColumn{"v", cql::type(0x000D)}};
    answer.rows.assign(200, {cql::text(std::string(20000, '\x01'))});
    return answer;
  });
  CqlConnection connection(settings_for(server));
  ASSERT_TRUE(connection.open(Clock::now() + 5s));
  RequestBudget budget(16 << 20);
  RequestBudget::Scope scope(budget);
  EXPECT_EQ(run_text(connection, "q", 200), "ERROR: " + std::string(kJsonCapText));
}

TEST(QueryTest, TimeLimits) {
  FakeCqlServer server;
  server.script([](const std::string&) {
    auto answer = numbers(1);
    answer.delay = 2s;
    return answer;
  });
  CqlConnection connection(settings_for(server));
  QueryLimits limits;
  limits.request = 50ms;
  EXPECT_EQ(run_text(connection, "slow", 1, limits),
            "ERROR: Request execution exceeded a client timeout of 50ms");
  limits.request = 8000ms;
  limits.total = 50ms;
  EXPECT_EQ(run_text(connection, "slow", 1, limits), "ERROR: " + std::string(kQueryTimeoutText));
  EXPECT_EQ(QueryLimits{}.request, 8000ms);
  EXPECT_EQ(QueryLimits{}.total, 10000ms);
}

TEST(QueryTest, ConcurrentStreamsShareOneConnection) {
  FakeCqlServer server;
  server.script([](const std::string& cql) {
    auto answer = numbers(std::stoi(cql));
    // The first request is answered last.
    answer.delay = cql == "1" ? 300ms : 0ms;
    return answer;
  });
  CqlConnection connection(settings_for(server));
  ASSERT_TRUE(connection.open(Clock::now() + 5s));
  std::vector<std::future<std::string>> results;
  for (int i = 1; i <= 16; ++i) {
    results.push_back(std::async(std::launch::async, [&connection, i] {
      auto result = cassandra_run_query(connection, std::to_string(i), 1000);
      return result
                 ? std::to_string(result->as_object().find("row_count")->as_number().as_unsigned())
                 : result.error().text();
    }));
  }
  for (int i = 1; i <= 16; ++i)
    EXPECT_EQ(results[static_cast<std::size_t>(i - 1)].get(), std::to_string(i));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(QueryTest, AbandonedReplyIsNotTakenForAnother) {
  FakeCqlServer server;
  server.script([](const std::string& cql) {
    auto answer = numbers(cql == "slow" ? 7 : 2);
    if (cql == "slow") answer.delay = 200ms;
    return answer;
  });
  CqlConnection connection(settings_for(server));
  QueryLimits limits;
  limits.request = 20ms;
  EXPECT_FALSE(cassandra_run_query(connection, "slow", 100, limits));
  for (int i = 0; i < 20; ++i) {
    auto result = cassandra_run_query(connection, "fast", 100);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->as_object().find("row_count")->as_number().as_unsigned(), 2u);
    std::this_thread::sleep_for(20ms);
  }
  // The late reply came whole and was read off: nothing queued behind it, the socket stayed.
  EXPECT_EQ(connection.openings(), 1u);
}

TEST(QueryTest, DroppedConnectionFailsWaitersAndReopens) {
  FakeCqlServer server;
  server.script([](const std::string& cql) {
    auto answer = numbers(1);
    if (cql == "slow") answer.delay = 5s;
    return answer;
  });
  CqlConnection connection(settings_for(server));
  ASSERT_TRUE(connection.open(Clock::now() + 5s));
  auto waiting = std::async(std::launch::async, [&] { return run_text(connection, "slow", 1); });
  while (server.queries().empty()) std::this_thread::sleep_for(5ms);
  server.drop_connections();
  auto failed = waiting.get();
  EXPECT_TRUE(failed.starts_with("ERROR: ")) << failed;
  EXPECT_EQ(run_text(connection, "fast", 1),
            R"({"columns":["k"],"row_count":1,"rows":[["0"]],"truncated":false})");
  EXPECT_EQ(connection.openings(), 2u);
}

TEST(QueryTest, StopEndsTheWait) {
  FakeCqlServer server;
  server.script([](const std::string&) {
    auto answer = numbers(1);
    answer.delay = 5s;
    return answer;
  });
  CqlConnection connection(settings_for(server));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return cassandra_run_query(connection, "slow", 1, {}, stop.get_token());
  });
  while (server.queries().empty()) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "");
}

class TlsTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  testing::TestCertificates certs = testing::make_test_certificates(folder.path());

  std::string run_over_tls(const testing::TestCertificates& served, const std::string& host,
                           const std::filesystem::path& ca) {
    FakeCqlServer server({.tls = served});
    server.script([](const std::string&) { return numbers(1); });
    ConnectionConfig config;
    config.host = host;
    config.port = server.port();
    config.tls = TlsMode::Require;
    config.tls_ca_file = ca.string();
    auto tls = cassandra_tls_config(config);
    if (!tls) return "CONFIG: " + tls.error().text();
    auto settings = settings_for(server);
    settings.tls = tls->context;
    settings.tls_host = tls->host;
    CqlConnection connection(settings);
    return run_text(connection, "SELECT k FROM t", 1);
  }
};

TEST_F(TlsTest, VerifiesTheConfiguredHost) {
  const std::string ok = R"({"columns":["k"],"row_count":1,"rows":[["0"]],"truncated":false})";
  EXPECT_EQ(run_over_tls(certs, "localhost", certs.ca_file), ok);
  EXPECT_EQ(run_over_tls(certs, " 127.0.0.1 ", certs.ca_file), ok);
  auto other = certs;
  other.cert_file = certs.other_name_cert_file;
  other.key_file = certs.other_name_key_file;
  auto wrong_name = run_over_tls(other, "localhost", certs.ca_file);
  EXPECT_TRUE(wrong_name.starts_with("ERROR: Cassandra TLS handshake failed")) << wrong_name;
  auto untrusted = run_over_tls(certs, "localhost", certs.other_ca_file);
  EXPECT_TRUE(untrusted.starts_with("ERROR: Cassandra TLS handshake failed")) << untrusted;
}

TEST_F(TlsTest, ConfigurationErrors) {
  ConnectionConfig config;
  config.host = "localhost";
  config.tls = TlsMode::Require;
  auto write = [&](const std::string& name, const std::string& content) {
    auto path = folder.path() / name;
    std::ofstream(path) << content;
    return path.string();
  };
  struct Case {
    std::string ca;
    std::string host;
    std::string error;
  } cases[] = {
      {folder.path().string(), "localhost", "invalid input: Choose a PEM CA certificate file"},
      {write("big.pem", std::string(1024 * 1024 + 1, 'x')), "localhost",
       "invalid input: CA certificate bundle exceeds 1 MiB"},
      {write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "localhost", "invalid input: No trusted CA certificates were found"},
      {certs.ca_file.string(), "bad host!", "invalid input: Invalid Cassandra TLS hostname"},
  };
  // A certificate section that does not decode.
  config.tls_ca_file =
      write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  auto broken = cassandra_tls_config(config);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core_error_display(broken.error())
                  .starts_with("invalid input: Could not read the CA certificate file: "))
      << core_error_display(broken.error());
  // Valid base64 that is no certificate: a root the store refuses, with the reason.
  config.tls_ca_file =
      write("notcert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto refused = cassandra_tls_config(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      core_error_display(refused.error()).starts_with("invalid input: Invalid CA certificate: "))
      << core_error_display(refused.error());
  for (const auto& c : cases) {
    config.tls_ca_file = c.ca;
    config.host = c.host;
    auto tls = cassandra_tls_config(config);
    ASSERT_FALSE(tls) << c.error;
    EXPECT_EQ(core_error_display(tls.error()), c.error);
  }
  auto link = folder.path() / "link.pem";
  std::filesystem::create_symlink(certs.ca_file, link);
  config.tls_ca_file = link.string();
  config.host = "localhost";
  auto linked = cassandra_tls_config(config);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Choose a PEM CA certificate file");
  // Exactly 1 MiB is read: a certificate padded with comments up to the limit.
  std::ifstream in(certs.ca_file);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::string padded = pem + std::string(1024 * 1024 - pem.size() - 1, '#') + "\n";
  config.tls_ca_file = write("exact.pem", padded);
  auto exact = cassandra_tls_config(config);
  EXPECT_TRUE(exact) << exact.error().text();
}

TEST(EndpointTest, ReachesAndTimesOut) {
  FakeCqlServer server;
  ConnectionConfig config;
  config.host = "  localhost ";
  config.port = server.port();
  auto reached = cassandra_endpoint(config, std::nullopt);
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(reached->port(), server.port());
  EXPECT_TRUE(reached->address().is_loopback());
  auto tunnel = cassandra_endpoint(config, TunnelAddress{"127.0.0.1", 4242});
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->port(), 4242);
  auto timed_out = cassandra_endpoint(config, std::nullopt, 0ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "Cassandra endpoint timed out");
  config.host = "nothing.invalid";
  auto unresolved = cassandra_endpoint(config, std::nullopt);
  EXPECT_FALSE(unresolved);
}

}  // namespace
}  // namespace tavolk::cassandra
