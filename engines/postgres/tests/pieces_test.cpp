// The engine's pure parts, without a server: version cut, error texts, command tags, view
// requests, connection settings and the console's JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "client.hpp"
#include "connect.hpp"
#include "console.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "view_request.hpp"

namespace tavolk::postgres {
namespace {

// The value of the first entry with that key. An absent key gives nullopt, which the tests must
// tell apart from a key set to an empty string.
std::optional<std::string> setting(const Settings& settings, const std::string& key) {
  for (const auto& [k, v] : settings)
    if (k == key) return v;
  return std::nullopt;
}

// The text must be valid JSON, because the result is dereferenced without a check.
json::Value parse(const char* text) {
  return *json::parse(text);
}

// Blanks in front are skipped and the cut is made at the next one. Tab, U+00A0 and U+3000 count as
// blanks too, so the cut has to know their UTF-8 bytes. A text of nothing but blanks has no run to
// take and comes back unchanged.
TEST(CutServerVersion, TakesTheFirstNonBlankRun) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"15.4 (Debian 15.4-1.pgdg120+1)", "15.4"},
      {"16beta1", "16beta1"},
      {"  14.2\tbuild", "14.2"},
      {"15.1\xC2\xA0(nbsp)", "15.1"},    // U+00A0
      {"17.0\xE3\x80\x80wide", "17.0"},  // U+3000
      {"", ""},
      {"   ", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_server_version(c.in), c.out) << c.in;
}

// The text after "FATAL:" is the server's own message, and it alone is kept. When libpq tried
// several addresses, the refusal of the first is dropped in favour of what the server said at the
// second. Without such a mark the failure is libpq's own, and its whole text is kept apart from
// the final line break.
TEST(ConnectFailure, ServerReportsBecomeTheServersMessage) {
  struct Case {
    const char* libpq;
    bool report;
    const char* text;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password "
       "authentication failed for user \"bob\"\n",
       true, "password authentication failed for user \"bob\""},
      {"connection to server at \"localhost\" (::1), port 1 failed: Connection refused\n\tIs "
       "the server running on that host and accepting TCP/IP connections?\nconnection to "
       "server at \"localhost\" (127.0.0.1), port 1 failed: FATAL:  database \"x\" does not "
       "exist\n",
       true, "database \"x\" does not exist"},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?\n",
       false,
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?"},
      {"connection to server at \"127.0.0.1\", port 5 failed: fe_sendauth: no password "
       "supplied\n",
       false,
       "connection to server at \"127.0.0.1\", port 5 failed: fe_sendauth: no password supplied"},
      {"could not translate host name \"nohost\" to address: Name or service not known\n", false,
       "could not translate host name \"nohost\" to address: Name or service not known"},
  };
  for (const auto& c : cases) {
    ClientError error = connect_failure(c.libpq);
    // A report is there only if a server answered; the missing password and the unknown host name
    // are noticed on the client's side.
    EXPECT_EQ(error.report.has_value(), c.report) << c.libpq;
    EXPECT_EQ(postgres_error_text(error), c.text);
  }
}

// "INSERT 0 3" gives 3, since the count is the last word and the 0 before it is not. The largest
// unsigned 64-bit number still fits, while one more overflows and gives 0, as does a word with
// anything but digits. A result of 0 can thus mean no rows or no count.
TEST(CommandTagCount, LastWordAsDecimalElseZero) {
  struct Case {
    const char* tag;
    std::uint64_t count;
  } cases[] = {{"SELECT 5000", 5000},
               {"INSERT 0 3", 3},
               {"UPDATE 0", 0},
               {"CREATE TABLE", 0},
               {"", 0},
               {"COPY 12", 12},
               {"SELECT 18446744073709551615", UINT64_MAX},
               {"SELECT 18446744073709551616", 0},
               {"FETCH 1x", 0}};
  for (const auto& c : cases) EXPECT_EQ(command_tag_count(c.tag), c.count) << c.tag;
}

TEST(ViewList, FollowsTheCapabilities) {
  auto ids = [](const Capabilities& capabilities) {
    std::vector<std::string> out;
    for (const auto& view : postgres_views(capabilities)) out.push_back(view.id);
    return out;
  };
  using V = std::vector<std::string>;
  // Without the extensions their views are left out, and the others keep their order with the
  // console last.
  EXPECT_EQ(ids({150000, false, std::nullopt}),
            (V{"overview", "sessions", "locks", "tables", "indexes", "console"}));
  EXPECT_EQ(ids({150000, true, "0.7.0"}), (V{"overview", "sessions", "locks", "queries", "tables",
                                             "indexes", "vectors", "console"}));
  // Queries take the fourth place, right after locks, also when pgvector is absent.
  EXPECT_EQ(postgres_views({150000, true, std::nullopt})[3], view_descriptor("queries", "Queries"));
}

// Ids must match exactly, with no change of case and no trimming. The console is refused although
// it is in the list of views, because it is not read through a view request. Queries and vectors
// are refused here because these capabilities lack their extensions.
TEST(ViewRequest, RefusesIdsTheSessionDoesNotOffer) {
  Capabilities bare{150000, false, std::nullopt};
  for (const char* id : {"Overview", "overview ", "console", "queries", "vectors", ""}) {
    auto request = read_view_request(id, json::Value(), bare);
    ASSERT_FALSE(request) << id;
    // The id is repeated as it came, so an empty one leaves the message ending after the colon and
    // space.
    EXPECT_EQ(core_error_display(request.error()), std::string("unknown view: ") + id);
  }
}

// Anything but the JSON value true means false, the string "true" and the number 1 included.
// Parameters that are not an object count as none given and are no error.
TEST(ViewRequest, ReadsAllOnlyFromTheLiteralTrue) {
  Capabilities bare{150000, false, std::nullopt};
  struct Case {
    const char* params;
    bool all;
  } cases[] = {{"null", false},
               {"[true]", false},
               {"\"all\"", false},
               {"{\"all\":true}", true},
               {"{\"all\":\"true\"}", false},
               {"{\"all\":1}", false},
               {"{}", false}};
  for (const auto& c : cases) {
    for (const char* view : {"sessions", "locks"}) {
      auto request = read_view_request(view, parse(c.params), bare);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->all, c.all) << view << " " << c.params;
    }
  }
}

// A whole number is clamped to 1 through 500, so 501 gives 500 and -5 gives 1. Anything else falls
// back to 100: fractions, strings, and 1e2 too, although its value is whole. 9223372036854775808
// is one past the signed 64-bit range and so gets the default and not 500, while the lowest value
// of that range still fits and is clamped to 1.
TEST(ViewRequest, ReadsSortAndClampsLimit) {
  // The flag has to be set, or the queries view would be refused before its parameters are read.
  Capabilities statements{150000, true, std::nullopt};
  struct Case {
    const char* params;
    const char* sort;
    std::int64_t limit;
  } cases[] = {
      {"null", "total", 100},
      {"[1,2]", "total", 100},
      {"\"text\"", "total", 100},
      {"{\"sort\":\"mean\",\"limit\":20}", "mean", 20},
      {"{\"sort\":3}", "total", 100},
      {"{\"limit\":0}", "total", 1},
      {"{\"limit\":-5}", "total", 1},
      {"{\"limit\":501}", "total", 500},
      {"{\"limit\":2.5}", "total", 100},
      {"{\"limit\":1e2}", "total", 100},
      {"{\"limit\":\"20\"}", "total", 100},
      {"{\"limit\":9223372036854775808}", "total", 100},
      {"{\"limit\":-9223372036854775808}", "total", 1},
      {"{\"sort\":\"temp\",\"limit\":500}", "temp", 500},
  };
  for (const auto& c : cases) {
    auto request = read_view_request("queries", parse(c.params), statements);
    ASSERT_TRUE(request) << c.params;
    EXPECT_EQ(request->sort, c.sort) << c.params;
    EXPECT_EQ(request->limit, c.limit) << c.params;
  }
  // A sort that is no string falls back to the default, but a string that names no known sort is
  // an error, and case counts. The bad limit beside it is not what gets reported.
  auto bad =
      read_view_request("queries", parse("{\"sort\":\"Total\",\"limit\":\"x\"}"), statements);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CoreError::query("unknown sort Total"));
}

TEST(ConnectParams, FillsTheClientConfiguration) {
  ConnectionConfig config;
  config.host = "db.example.test";
  config.port = 6543;
  config.tls = TlsMode::Require;
  config.read_only = true;
  TrustStore trust{"/tmp/ca.pem"};

  // No password and no tunnel: neither may leave an empty setting behind, so password and hostaddr
  // have to be absent.
  auto direct = connect_params(config, std::nullopt, std::nullopt, trust);
  ASSERT_TRUE(direct);
  EXPECT_EQ(setting(direct->settings, "host"), "db.example.test");
  EXPECT_EQ(setting(direct->settings, "hostaddr"), std::nullopt);
  EXPECT_EQ(setting(direct->settings, "port"), "6543");
  EXPECT_EQ(setting(direct->settings, "user"), "postgres");
  EXPECT_EQ(setting(direct->settings, "dbname"), "postgres");
  EXPECT_EQ(setting(direct->settings, "application_name"), "Tavolk");
  EXPECT_EQ(setting(direct->settings, "connect_timeout"), "10");
  EXPECT_EQ(setting(direct->settings, "password"), std::nullopt);
  EXPECT_TRUE(direct->read_only);

  config.username = "alice";
  // An empty database name counts as not given and becomes "postgres"; it does not become the
  // user's name, which libpq would take by itself.
  config.database = "";
  auto tunnelled =
      connect_params(config, std::string("pw"), TunnelAddress{"127.0.0.1", 40001}, trust);
  ASSERT_TRUE(tunnelled);
  EXPECT_EQ(setting(tunnelled->settings, "host"), "db.example.test");
  EXPECT_EQ(setting(tunnelled->settings, "hostaddr"), "127.0.0.1");
  EXPECT_EQ(setting(tunnelled->settings, "port"), "40001");
  EXPECT_EQ(setting(tunnelled->settings, "user"), "alice");
  EXPECT_EQ(setting(tunnelled->settings, "dbname"), "postgres");
  EXPECT_EQ(setting(tunnelled->settings, "password"), "pw");

  Settings tls = connection_settings(*tunnelled);
  // Require asks for more than libpq's own "require": the certificate chain and the host name are
  // both verified.
  EXPECT_EQ(setting(tls, "sslmode"), "verify-full");
  EXPECT_EQ(setting(tls, "sslrootcert"), "/tmp/ca.pem");
  EXPECT_EQ(setting(tls, "client_encoding"), "UTF8");
  // Left unset, these would make libpq look for its default files in the user's home directory.
  // Nothing can exist below /dev/null, as it is not a directory, so no password or client
  // certificate is picked up from there.
  for (const char* file : {"passfile", "sslcert", "sslkey"})
    EXPECT_EQ(setting(tls, file), "/dev/null/tavolk-none") << file;
  tunnelled->tls = TlsMode::Disable;
  Settings plain = connection_settings(*tunnelled);
  EXPECT_EQ(setting(plain, "sslmode"), "disable");
  // Without TLS there is no certificate to check, so the root file is not passed at all.
  EXPECT_EQ(setting(plain, "sslrootcert"), std::nullopt);
}

// A user name left alone gives "postgres", as the test above shows, but one set to an empty string
// is refused, unlike an empty database name.
TEST(ConnectParams, RefusesAnEmptyHostOrUser) {
  ConnectionConfig config;
  config.host = "";
  auto no_host = connect_params(config, std::nullopt, std::nullopt, TrustStore{});
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind(), CoreError::Kind::Connection);
  // The host is filled in first, so that the user name is the one thing left to refuse.
  config.host = "db";
  config.username = "";
  auto no_user = connect_params(config, std::nullopt, std::nullopt, TrustStore{});
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error(), CoreError::connection("The user name is empty."));
}

TEST(Environment, ConnectorClearsLibpqVariables) {
  ::setenv("PGSERVICE", "elsewhere", 1);
  ::setenv("PGHOSTADDR", "127.0.0.2", 1);
  ::setenv("PGOPTIONS", "-c default_transaction_read_only=off", 1);
  ::setenv("TAVOLK_KEEP_ME", "1", 1);
  // Constructing the connector is what clears them. libpq takes PG* variables as defaults for
  // settings it is not given, so a leftover PGHOSTADDR or PGOPTIONS could change where a
  // connection goes or how its session is set up.
  PostgresConnector connector;
  EXPECT_EQ(std::getenv("PGSERVICE"), nullptr);
  EXPECT_EQ(std::getenv("PGHOSTADDR"), nullptr);
  EXPECT_EQ(std::getenv("PGOPTIONS"), nullptr);
  // Variables outside libpq's own stay untouched.
  EXPECT_NE(std::getenv("TAVOLK_KEEP_ME"), nullptr);
  ::unsetenv("TAVOLK_KEEP_ME");
}

// The calls go from outside in: begin a statement, name its columns, then write rows cell by cell,
// and end it with its row count and whether it was truncated. Columns and rows are arrays because
// names may repeat, as "?column?" does here; an object would lose one of the two.
TEST(ConsoleOutput, AnswerKeepsEveryKeyInOrder) {
  ConsoleAnswerWriter answer(kConsoleResultBytes);
  answer.begin_statement();
  answer.column("?column?");
  answer.column("?column?");
  answer.begin_row();
  answer.cell("1");
  // A null cell becomes JSON null, while the empty cell of the next row becomes "", so the two
  // stay apart.
  answer.null_cell();
  answer.end_row();
  answer.begin_row();
  answer.cell("");
  answer.cell("x\"y");
  answer.end_row();
  answer.end_statement(2, false);
  // Ended without being begun, as for a statement that returns no columns: it still gets its
  // entry, with empty columns and rows and its count.
  answer.end_statement(3, false);
  ConsoleAnswer written = answer.finish(std::nullopt, true, 0.734);
  EXPECT_EQ(written.text,
            R"({"statements":[{"columns":["?column?","?column?"],"rows":[["1",null],["","x\"y"]],)"
            R"("row_count":2,"truncated":false},{"columns":[],"rows":[],"row_count":3,)"
            R"("truncated":false}],"error":null,"read_only":true,"duration_ms":0.734})");
  EXPECT_EQ(written.error, std::nullopt);
  // The sum of the row counts of both statements, 2 + 3, and not the number of rows written.
  EXPECT_EQ(written.rows, 5u);

  // An error before the first statement leaves the statement list empty but present. Fields the
  // error lacks are written as null, and the duration of 3 comes out as 3.0.
  ConsoleAnswerWriter failed(kConsoleResultBytes);
  ConsoleAnswer failure = failed.finish(
      SqlError{"syntax error at or near \"SELEC\"", "42601", std::nullopt, std::string("hint"), 1},
      false, 3);
  EXPECT_EQ(failure.text,
            R"({"statements":[],"error":{"message":"syntax error at or near \"SELEC\"",)"
            R"("code":"42601","detail":null,"hint":"hint","position":1},"read_only":false,)"
            R"("duration_ms":3.0})");
  EXPECT_EQ(failure.error, "syntax error at or near \"SELEC\"");
}

TEST(ConsoleOutput, SqlErrorWithoutServerReportHasOnlyTheMessage) {
  SqlError error = postgres_sql_error(ClientError{std::nullopt, "server closed the connection"});
  EXPECT_EQ(error.message, "server closed the connection");
  EXPECT_FALSE(error.code || error.detail || error.hint || error.position);

  // With a report at hand the plain text beside it is ignored. The byte 0xff can never occur in
  // UTF-8, so it is replaced by U+FFFD, whose bytes are \xEF\xBF\xBD, and the message can then be
  // written as JSON.
  ServerReport report{"bad \xff byte", "22021", std::string("d"), std::nullopt, 7};
  SqlError from_server = postgres_sql_error(ClientError{report, "ignored"});
  EXPECT_EQ(from_server.message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(from_server.code, "22021");
  EXPECT_EQ(from_server.detail, "d");
  EXPECT_EQ(from_server.position, 7u);
}

}  // namespace
}  // namespace tavolk::postgres
