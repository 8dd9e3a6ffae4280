// Against Debian's clickhouse-server 18.16 started by scripts/services: version, metrics,
// events, the probe's missing tables, quoted 64-bit integers, error answers, the console's
// wrapper and query id, the cancel's KILL QUERY, the server's own readonly refusals, and
// the server's reading of every text in the checker's table and corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/socket.h>

#include "checker_rows.hpp"
#include "console_reference.hpp"
#include "fake_clickhouse.hpp"
#include "lexer.hpp"
#include "safe_mode.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/environment.hpp"
#include "tavolk/testing/loopback_listener.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse {
namespace {

using namespace std::chrono_literals;

using ::tavolk::testing::env_or_empty;

struct Server {
  std::string host;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::string ca_file;

  static std::optional<Server> from_environment() {
    if (env_or_empty("TAVOLK_CLICKHOUSE_HTTP_PORT").empty()) return std::nullopt;
    Server server;
    server.host = env_or_empty("TAVOLK_CLICKHOUSE_HOST");
    server.http_port =
        static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_CLICKHOUSE_HTTP_PORT")));
    server.https_port =
        static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVOLK_CLICKHOUSE_HTTPS_PORT")));
    server.ca_file = env_or_empty("TAVOLK_TEST_CA");
    return server;
  }

  ConnectionConfig config(const std::string& role = "", bool tls = false) const {
    ConnectionConfig config;
    config.name = "test server";
    config.engine = EngineKind::Clickhouse;
    config.host = tls ? "localhost" : host;
    config.port = tls ? https_port : http_port;
    config.username = env_or_empty(("TAVOLK_CLICKHOUSE_" + role + "USER").c_str());
    if (tls) {
      config.tls = TlsMode::Require;
      config.tls_ca_file = ca_file;
    }
    return config;
  }
  static std::string password(const std::string& role = "") {
    return env_or_empty(("TAVOLK_CLICKHOUSE_" + role + "PASSWORD").c_str());
  }
};

// Under scripts/test (which exports TAVOLK_TEST_SERVICES) a missing server is a failure;
// a developer running the tests alone without services gets a skip.
#define TAVOLK_REQUIRE_CLICKHOUSE(var)                                                          \
  auto var##_found = Server::from_environment();                                                \
  if (!var##_found) {                                                                           \
    if (!env_or_empty("TAVOLK_TEST_SERVICES").empty()) FAIL() << "TAVOLK_CLICKHOUSE_* not set"; \
    GTEST_SKIP() << "TAVOLK_CLICKHOUSE_* not set: no ClickHouse test server";                   \
  }                                                                                             \
  const Server& var = *var##_found

std::unique_ptr<EngineSession> open(const ConnectionConfig& config, const std::string& password) {
  auto session = ClickHouseConnector().connect(config, password, std::nullopt);
  EXPECT_TRUE(session) << (session ? "" : core_error_display(session.error()));
  return session ? std::move(*session) : nullptr;
}

std::vector<std::string> view_ids(const EngineSession& session) {
  std::vector<std::string> ids;
  for (const auto& view : session.views()) ids.push_back(view.id);
  return ids;
}

const json::Value& first_statement(const json::Value& output) {
  return output.find("statements")->as_array().at(0);
}

TEST(Server, ConnectProbesVersionAndReadableTables) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  for (bool tls : {false, true}) {
    auto session = open(server.config("", tls), Server::password());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server().flavor, "ClickHouse");
    EXPECT_EQ(session->server().version.rfind("18.16.", 0), 0u) << session->server().version;
    // 18.16 has no system.data_skipping_indices: the probe's missing-table path.
    EXPECT_EQ(view_ids(*session),
              (std::vector<std::string>{"overview", "queries", "tables", "parts", "merges",
                                        "mutations", "replicas", "console"}));
  }
}

TEST(Server, WrongPasswordIsTheServersMessage) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto failed = ClickHouseConnector().connect(server.config(), "wrong", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(failed.error().text().find("Wrong password"), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(failed.error().text().find(Server::password()), std::string::npos);
}

TEST(Server, ReadonlyProfileCannotTakeTheFixedSettings) {
  // The fixed settings go with every statement; 18.16 refuses to let an account whose
  // profile says readonly=1 change any of them, so such an account cannot connect.
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto failed = ClickHouseConnector().connect(server.config("READONLY_"),
                                              Server::password("READONLY_"), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Query);
  EXPECT_NE(failed.error().text().find("in readonly mode"), std::string::npos)
      << failed.error().text();
}

TEST(Server, OverviewAndSeries) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  auto overview = session->load_view("overview", nullptr);
  ASSERT_TRUE(overview) << core_error_display(overview.error());
  EXPECT_EQ(overview->find("database")->as_string(), "default");
  EXPECT_GT(overview->find("uptime_seconds")->as_number().as_double(), 0.0);
  EXPECT_TRUE(overview->find("running")->is_number());
  EXPECT_TRUE(overview->find("memory_bytes")->is_number());
  EXPECT_TRUE(overview->find("connections")->is_number());
  // 18.16 knows no query parameters: the table totals become one warning that says so.
  const auto& warnings = overview->find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1u) << json::write(*overview);
  EXPECT_EQ(warnings[0].as_string(),
            "Listings and table totals need a ClickHouse server with query parameters; this "
            "server runs " +
                session->server().version + ", which has none. Upgrade the server to see them.");
  EXPECT_TRUE(overview->find("tables")->is_null());

  auto sample = session->load_series();
  ASSERT_TRUE(sample) << core_error_display(sample.error());
  std::vector<std::string> gauges, counters;
  for (const auto& [key, value] : sample->gauges) gauges.push_back(key);
  for (const auto& [key, value] : sample->counters) counters.push_back(key);
  EXPECT_EQ(gauges, (std::vector<std::string>{"connections", "queries.running", "memory.bytes"}));
  // Events appear once they have happened; the probe's queries made "Query" happen.
  ASSERT_FALSE(counters.empty());
  EXPECT_EQ(counters[0], "queries");
}

TEST(Server, ListingsNeedQueryParameters) {
  // Every listing goes out with param_scope, which 18.16 takes for an unknown setting; the
  // error says what the view needs instead of the server's "Code: 115".
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  for (const char* view : {"queries", "tables", "parts"}) {
    auto listing = session->load_view(view, nullptr);
    ASSERT_FALSE(listing) << view;
    EXPECT_EQ(session->load_view_answer(view, nullptr).error(), listing.error());
    EXPECT_EQ(listing.error().kind(), CoreError::Kind::Query);
    EXPECT_EQ(listing.error().text(),
              "Listings need a ClickHouse server with query parameters; this server runs " +
                  session->server().version + ", which has none. Upgrade the server to see them.");
  }
}

TEST(Server, ConsoleWrapsKeepsDigitsAndPassesErrors) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  auto output = session->run_console(
      "SELECT toUInt64(18446744073709551615) AS u, toInt64(-9223372036854775808) AS i, "
      "toDecimal64(1.50, 2) AS d, NULL AS n, 'a;b' AS s; -- trailing");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(json::write(first_statement(*output)),
            "{\"columns\":[\"u\",\"i\",\"d\",\"n\",\"s\"],\"row_count\":1,\"truncated\":false,"
            "\"rows\":[[\"18446744073709551615\",\"-9223372036854775808\",\"1.50\",null,"
            "\"a;b\"]]}");

  // A float's nan and infinities are values, not NULL, in and out of arrays.
  auto special = session->run_console(
      "SELECT nan AS a, -inf AS b, toFloat32(inf) AS c, [nan] AS d, toNullable(nan) AS e, "
      "CAST(NULL AS Nullable(Float64)) AS n");
  ASSERT_TRUE(special) << core_error_display(special.error());
  EXPECT_EQ(json::write(*first_statement(*special).find("rows")),
            R"([["nan","-inf","inf","[\"nan\"]","nan",null]])");

  // The wrapper's LIMIT 1001 marks a long result as truncated.
  auto numbers = session->run_console("SELECT number FROM system.numbers");
  ASSERT_TRUE(numbers) << core_error_display(numbers.error());
  EXPECT_EQ(first_statement(*numbers).find("row_count")->as_number().as_unsigned(), 1000u);
  EXPECT_TRUE(first_statement(*numbers).find("truncated")->as_bool());

  // SHOW goes unwrapped. The database is named in back quotes: as a bare word, SYSTEM is
  // one of the denied words.
  EXPECT_EQ(session->run_console("SHOW TABLES FROM system").error().kind(),
            CoreError::Kind::InvalidInput);
  auto show = session->run_console("SHOW TABLES FROM `system`");
  ASSERT_TRUE(show) << core_error_display(show.error());
  EXPECT_GT(first_statement(*show).find("row_count")->as_number().as_unsigned(), 10u);

  auto missing = session->run_console("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(missing.error().text().rfind("Code: 60", 0), 0u) << missing.error().text();
}

// The server reads exactly 256 KiB of a statement: the longest input whose wrap fits runs,
// and one byte more is refused before anything is sent, saying why, where the server would
// have cut it and answered with a syntax error.
TEST(Server, TheLongestWrappedInputRuns) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  std::string input = "SELECT 7 AS n --";
  input.resize(kMaxConsoleInputBytes - kWrapBytes, 'x');
  auto output = session->run_console(input);
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_EQ(first_statement(*output).find("row_count")->as_number().as_unsigned(), 1u);
  auto refused = session->run_console(input + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(kTooLongWrapped) + "1 byte");
}

// The answer as the session writes it, without its duration.
std::string without_duration(const std::string& answer) {
  return answer.substr(0, answer.rfind(",\"duration_ms\":"));
}

TEST(Server, ConsoleAnswerIsTheValueReadersTable) {
  // The server's own bodies for a table of its types, texts with every escape it writes and
  // bytes that are not UTF-8, NULLs in and out of arrays, and the row limit's edges: the
  // walk reads each alone, and writes the answer the value reader's table gives.
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();
  std::vector<std::string> inputs = {
      "SELECT 'a/b\"c\\\\' AS s, unhex('FF41C3') AS bad, unhex('E282') AS cut, "
      "concat('é😀', unhex('00011F7F'), '\\t\\n\\r\\b\\f') AS ctl, 'x' AS `na\"me é/\\\\`, "
      "[1, 2] AS arr, ['x\"y', unhex('FF'), '/\\\\'] AS sarr, ('t', 1.5, NULL) AS tup, "
      "[[1], []] AS nested, [NULL, 1] AS na, toDate('2020-01-02') AS d, "
      "toDateTime('2020-01-02 03:04:05', 'UTC') AS dt, nan AS fnan, -inf AS finf, "
      "toFloat64(-0.) AS fz, 1e300 * 10 AS big, toFloat32(0.1) AS f32, "
      "toUInt64(18446744073709551615) AS u64, toInt64(-9223372036854775808) AS i64, "
      "toUInt8(255) AS u8, toDecimal64(1.50, 2) AS dec, toDecimal128(-0.0001, 20) AS dec128, "
      "NULL AS n, CAST(NULL AS Nullable(String)) AS ns, toFixedString('ab', 4) AS fs, "
      "toUUID('00000000-0000-0000-0000-000000000001') AS uu, "
      "CAST('b' AS Enum8('a' = 1, 'b' = 2)) AS e, 1 = 1 AS b",
      "SELECT arrayStringConcat(arrayMap(i -> unhex('FF'), range(100000))) AS x, arrayMap(i -> "
      "unhex('FF'), range(1000)) AS a",
      "SHOW TABLES FROM `system`",
  };
  for (int rows : {0, 999, 1000, 1001, 5000})
    inputs.push_back(
        "SELECT number, toString(number) AS s, if(number % 3 = 0, NULL, number) "
        "AS n FROM system.numbers LIMIT " +
        std::to_string(rows));
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    auto statement =
        safe_mode_check(input, static_cast<ClickHouseSession&>(*session).table_functions());
    ASSERT_TRUE(statement) << core_error_display(statement.error());
    auto body = query_body(endpoint, *statement, {}, std::nullopt);
    ASSERT_TRUE(body) << core_error_display(body.error());
    auto reference = testing::reference_answer(*body, 1.25);
    ASSERT_TRUE(reference) << core_error_display(reference.error());
    auto walked = testing::walked_answer(*body, 1.25);
    ASSERT_TRUE(walked) << "the walk left a server's body to the value reader";
    EXPECT_EQ(*walked, *reference);
    auto table = view_table(*body);
    ASSERT_TRUE(table) << core_error_display(table.error());
    EXPECT_EQ(*table, *testing::reference_table(*body));

    auto answer = session->run_console_answer(input);
    ASSERT_TRUE(answer) << core_error_display(answer.error());
    EXPECT_EQ(without_duration(answer->text), without_duration(*reference));
  }
}

// The session reads the server's table functions once, and the console refuses a call of
// each that is not a local read-only one wherever it stands, before anything is sent.
TEST(Server, ConsoleRefusesTheServersTableFunctions) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const TableFunctionNames& names = static_cast<ClickHouseSession&>(*session).table_functions();
  ASSERT_TRUE(names);
  for (const char* expected : {"numbers", "merge", "remote", "catBoostPool", "shardByHash"})
    EXPECT_NE(std::find(names->begin(), names->end(), expected), names->end()) << expected;

  const std::vector<std::string> local = {"numbers"};
  for (const std::string& name : *names) {
    auto result = session->run_console("SELECT 1 IN " + name + "('x')");
    if (std::find(local.begin(), local.end(), name) != local.end()) {
      // Sent, and the server's own refusal.
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Query) << name;
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind(), CoreError::Kind::InvalidInput) << name;
    }
  }
  // The calls an earlier checker took for no table position.
  for (const CheckCase& row : position_escapes()) {
    auto result = session->run_console(row.input);
    ASSERT_FALSE(result) << row.input;
    EXPECT_EQ(result.error(), CoreError::invalid_input(row.expected)) << row.input;
  }
  // Calls of what is no table function still run, under an alias that is a clause word.
  // (18.16 refuses every table function under readonly=1, the local ones too.)
  auto ordinary = session->run_console(
      "SELECT count() AS n FROM (SELECT number FROM system.numbers LIMIT 3) AS limit WHERE "
      "toString(number) IN tuple('1', '2')");
  ASSERT_TRUE(ordinary) << core_error_display(ordinary.error());
  EXPECT_EQ(json::write(*first_statement(*ordinary).find("rows")), "[[\"2\"]]");
}

TEST(Server, ReadonlySettingRefusesWritesOnTheServer) {
  // What the checker would never send, sent straight through the transport with the
  // settings every statement carries: the server itself refuses each kind of change. A SET
  // or SETTINGS that names the value already in force changes nothing, and 18.16 lets it
  // through to the next check (a SET over HTTP then fails for want of a session), so each
  // setting here names a value other than the server's own; max_threads defaults to the
  // machine's core count, which differs between machines.
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();
  auto current = run_query(endpoint, "SELECT value FROM system.settings WHERE name = 'max_threads'",
                           {}, std::nullopt);
  ASSERT_TRUE(current) << core_error_display(current.error());
  const std::string threads =
      current->find("data")->as_array().at(0).as_array().at(0).as_string() == "2" ? "3" : "2";
  for (const std::string& sql :
       {std::string("CREATE TABLE tavolk_never (a UInt8) ENGINE = Memory"),
        std::string("DROP TABLE IF EXISTS tavolk_never"),
        std::string("INSERT INTO system.one VALUES (1)"), std::string("OPTIMIZE TABLE system.one"),
        std::string("SET readonly = 0"), "SET max_threads = " + threads,
        std::string("SELECT 1 SETTINGS readonly = 0"),
        "SELECT 1 SETTINGS max_threads = " + threads}) {
    auto refused = run_query(endpoint, sql, {}, std::nullopt);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Query);
    EXPECT_EQ(refused.error().text().rfind("Code: 164", 0), 0u)
        << sql << ": " << refused.error().text();
    EXPECT_NE(refused.error().text().find("in readonly mode"), std::string::npos)
        << sql << ": " << refused.error().text();
  }
}

TEST(Server, CancelStopsTheStatementOnTheServer) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();

  // Runs until max_execution_time unless it is stopped.
  auto running = std::async(std::launch::async, [&] {
    return session->run_console("SELECT sum(number) FROM system.numbers");
  });
  // The statement shows up in system.processes under the console's query id.
  std::string query_id;
  for (int i = 0; i < 2000 && query_id.empty(); ++i) {
    auto listed = run_query(endpoint,
                            "SELECT query_id FROM system.processes WHERE query LIKE "
                            "'%sum(number) FROM system.numbers%' AND query NOT LIKE '%processes%'",
                            {}, std::nullopt);
    ASSERT_TRUE(listed) << core_error_display(listed.error());
    const auto& rows = listed->find("data")->as_array();
    if (!rows.empty())
      query_id = rows[0].as_array()[0].as_string();
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(query_id.size(), 36u);
  EXPECT_EQ(query_id[14], '4');

  // 18.16 has no query parameters; the kill names the id in its text, and its SYNC makes
  // the answer wait until the statement has ended.
  auto cancelled = session->cancel_console();
  ASSERT_TRUE(cancelled) << core_error_display(cancelled.error());
  EXPECT_EQ(running.get().error(), CoreError::query("Query cancelled"));
  auto left = run_query(endpoint,
                        "SELECT count() FROM system.processes WHERE query_id = '" + query_id + "'",
                        {}, std::nullopt);
  ASSERT_TRUE(left) << core_error_display(left.error());
  EXPECT_EQ(json::write(*left->find("data")), "[[\"0\"]]");
}

// The checker's reading of a text, written so that no reader can take it another way:
// its tokens one space apart, comments left out, each string and quoted name written again
// from the value the checker took from it. The two-character operators the checker reads
// as two punctuation tokens stay joined.
std::string checker_reading(const std::vector<Token>& tokens) {
  const auto requote = [](const std::string& value, char quote) {
    std::string out(1, quote);
    for (char c : value) {
      if (c == '\\' || c == quote) out += '\\';
      out += c;
    }
    return out + quote;
  };
  static const std::vector<std::string> operators = {
      "->", "<=", ">=", "!=", "<>", "==", "||", "::"};
  std::string out;
  const Token* previous = nullptr;
  for (const Token& token : tokens) {
    if (token.is_blank()) continue;
    const bool joined =
        previous != nullptr && previous->kind == TokenKind::Other &&
        token.kind == TokenKind::Other &&
        std::find(operators.begin(), operators.end(),
                  std::string(previous->source) + std::string(token.source)) != operators.end();
    if (previous != nullptr && !joined) out += ' ';
    if (token.kind == TokenKind::String)
      out += requote(token.value, '\'');
    else if (token.kind == TokenKind::QuotedIdentifier)
      out += requote(token.value, '`');
    else
      out += token.render();
    previous = &token;
  }
  return out;
}

// What the server made of a statement: its columns and rows, or its error code. The other
// server tests' databases (all named tavolk_…) come and go while this one compares two
// answers of SHOW DATABASES: rows naming one are left out.
std::string server_outcome(const Endpoint& endpoint, const std::string& sql) {
  auto answer = run_query(endpoint, sql, {}, std::nullopt);
  if (!answer) {
    const std::string text = answer.error().text();
    return text.rfind("Code: ", 0) == 0 ? text.substr(0, text.find(',')) : text;
  }
  json::Array rows;
  for (const json::Value& row : answer->find("data")->as_array()) {
    const bool scratch = row.is_array() && !row.as_array().empty() &&
                         row.as_array()[0].is_string() &&
                         row.as_array()[0].as_string().starts_with("tavolk_");
    if (!scratch) rows.push_back(row);
  }
  return json::write(*answer->find("meta")) + json::write(json::Value(std::move(rows)));
}

constexpr const char* kSyntaxError = "Code: 62";

// The server read `text` as the checker's `reading` says, or refused it as unreadable,
// which runs nothing (18.16 knows no `#` comments).
void expect_read_alike(const Endpoint& endpoint, const std::string& text,
                       const std::string& reading) {
  const std::string outcome = server_outcome(endpoint, text);
  if (outcome != kSyntaxError) {
    EXPECT_EQ(outcome, server_outcome(endpoint, reading));
  }
}

TEST(Server, ReadsEveryCheckerRowAsTheCheckerDoes) {
  // Every row of the checker's table and corpus: the text that reaches the server (the
  // checked statement, or the refused input) is sent beside the checker's reading of it,
  // and the server must answer both alike, or refuse the text as unreadable. A comment,
  // string or name that the two lexers end in different places makes the answers differ.
  // Refused inputs go out only when they begin as a read does (with readonly=1, like
  // everything the engine sends). Texts the lexer refuses have no reading to compare; the
  // server must refuse curly quotes and the invisible characters it does not skip, and read
  // a lone carriage return in a comment as comment text.
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();

  std::vector<std::pair<std::string, std::string>> rows;  // name, input
  for (const CheckCase& row : checker_table()) rows.emplace_back("table row", row.input);
  const std::vector<CorpusEntry> corpus = corpus_entries();
  ASSERT_FALSE(corpus.empty()) << TAVOLK_CLICKHOUSE_CORPUS;
  for (const CorpusEntry& entry : corpus)
    rows.emplace_back("corpus line " + std::to_string(entry.line), entry.input);

  const std::vector<std::string> reads = {"WITH",   "SHOW",    "DESC",    "SELECT",
                                          "EXISTS", "EXPLAIN", "DESCRIBE"};
  for (const auto& [name, input] : rows) {
    SCOPED_TRACE(name + ": " + input);
    auto checked = safe_mode_check(input, newer_table_functions());
    auto tokens = tokenize(input);
    if (!tokens) {
      if (tokens.error().message.starts_with("Curly quotes") ||
          tokens.error().message.starts_with("Invisible characters")) {
        EXPECT_EQ(server_outcome(endpoint, input), kSyntaxError);
      } else if (tokens.error().message.starts_with("A carriage return")) {
        std::string as_text = input;
        std::replace(as_text.begin(), as_text.end(), '\r', ' ');
        auto read = tokenize(as_text);
        ASSERT_TRUE(read);
        expect_read_alike(endpoint, input, checker_reading(*read));
      }
      continue;
    }
    std::string text = input;
    if (checked) {
      text = *checked;
    } else {
      const auto first = std::find_if(tokens->begin(), tokens->end(),
                                      [](const Token& token) { return !token.is_blank(); });
      std::string word = first == tokens->end() ? "" : std::string(first->source);
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (std::find(reads.begin(), reads.end(), word) == reads.end()) continue;
    }
    auto reading = tokenize(text);
    ASSERT_TRUE(reading);
    expect_read_alike(endpoint, text, checker_reading(*reading));
  }
}

}  // namespace

// Sent without readonly, as an administrator: what the test sets up on the server.
void admin_statement(const Server& server, const std::string& sql) {
  http::Request request;
  request.method = http::Request::Method::Post;
  request.url = "http://" + server.host + ":" + std::to_string(server.http_port) + "/";
  request.basic_auth = http::BasicAuth{env_or_empty("TAVOLK_CLICKHOUSE_USER"), Server::password()};
  request.body = sql;
  auto response = http::HttpClient().send(request);
  ASSERT_TRUE(response) << sql;
  ASSERT_EQ(response->status, 200) << sql << ": " << response->body;
}

// The other system a URL table reads: one CSV row at `path`.
void answer_csv(::tavolk::testing::FakeHttpServer& listener, const std::string& path) {
  ::tavolk::testing::FakeAnswer hello;
  hello.content_type = "text/csv";
  hello.body = "hello\n";
  listener.route("GET", path, hello);
}

// readonly=1 lets the server read a table whose engine reaches another system: the console
// refuses it, and a view of it, by name, and the other system hears nothing.
TEST(Server, ConsoleRefusesTablesThatReachOutside) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  ::tavolk::testing::FakeHttpServer listener;
  answer_csv(listener, "/outside");
  admin_statement(server, "DROP DATABASE IF EXISTS tavolk_outside");
  admin_statement(server, "CREATE DATABASE tavolk_outside");
  admin_statement(server, "CREATE TABLE tavolk_outside.url_t (a String) ENGINE = URL('" +
                              listener.url("/outside") + "', CSV)");
  admin_statement(server, "CREATE VIEW tavolk_outside.v_url AS SELECT * FROM tavolk_outside.url_t");
  admin_statement(server, "CREATE VIEW tavolk_outside.v_v AS SELECT a FROM tavolk_outside.v_url");
  admin_statement(server,
                  "CREATE TABLE tavolk_outside.buffered (a String) ENGINE = Buffer("
                  "tavolk_outside, url_t, 1, 10, 100, 10000, 1000000, 10000000, 100000000)");
  admin_statement(server, "CREATE TABLE tavolk_outside.mem (a String) ENGINE = Memory");
  admin_statement(server, "CREATE VIEW tavolk_outside.v_mem AS SELECT a FROM tavolk_outside.mem");

  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  for (const std::string name : {"url_t", "v_url", "v_v", "buffered"}) {
    auto refused = session->run_console("SELECT * FROM tavolk_outside." + name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), CoreError::invalid_input(name + kOutsideSuffix));
  }
  EXPECT_EQ(listener.request_count(), 0u);
  EXPECT_TRUE(session->run_console("SELECT * FROM tavolk_outside.v_mem"));

  // What the console holds back: the same read under readonly=1 reaches the listener.
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();
  EXPECT_TRUE(run_query(endpoint, "SELECT * FROM tavolk_outside.v_url", {}, std::nullopt));
  EXPECT_GT(listener.request_count(), 0u);
  admin_statement(server, "DROP DATABASE tavolk_outside");
}

// A native-protocol listener that counts the connections the server opens: each is shut
// once its first bytes (the client's hello) have come, so the server's statement fails only
// after the count has taken it.
struct NativeListener {
  ::tavolk::testing::LoopbackListener listener{[](int fd, int) {
    char hello[64];
    (void)::recv(fd, hello, sizeof hello, 0);
    ::shutdown(fd, SHUT_RDWR);
  }};
  std::string address() const { return "127.0.0.1:" + std::to_string(listener.port()); }
};

// readonly=1 lets a read call an ordinary function that connects to another server: the
// console refuses the call, views of it and tables whose columns' expressions make it, and
// the listener hears nothing. The server runs
// the call when it creates a view of it, so the view's call names the server's own native
// port, which answers.
TEST(Server, ConsoleRefusesFunctionsThatConnectOut) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  NativeListener native;
  const std::string call = "hasColumnInTable('" + native.address() + "', 'default', 'x', 'y')";
  const std::string own_call =
      "hasColumnInTable('127.0.0.1:" + env_or_empty("TAVOLK_CLICKHOUSE_TCP_PORT") + "', '" +
      env_or_empty("TAVOLK_CLICKHOUSE_USER") + "', '" + Server::password() +
      "', 'system', 'one', 'dummy')";
  admin_statement(server, "DROP DATABASE IF EXISTS tavolk_reach");
  admin_statement(server, "CREATE DATABASE tavolk_reach");
  admin_statement(server, "CREATE VIEW tavolk_reach.v_call AS SELECT " + own_call + " AS h");
  admin_statement(server, "CREATE VIEW tavolk_reach.v_v AS SELECT h FROM tavolk_reach.v_call");
  // A local table read through its columns' expressions.
  admin_statement(server, "CREATE TABLE tavolk_reach.local (a UInt8, c UInt8 ALIAS " + own_call +
                              ") ENGINE = MergeTree ORDER BY a");
  admin_statement(server, "CREATE VIEW tavolk_reach.v_local AS SELECT a FROM tavolk_reach.local");
  admin_statement(server,
                  "CREATE TABLE tavolk_reach.plain (a UInt8, c UInt8 DEFAULT a + 1, m UInt8 "
                  "MATERIALIZED a * 2) ENGINE = MergeTree ORDER BY a");

  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"SELECT " + call, "hasColumnInTable" + std::string(kOutsideFunctionSuffix)},
      {"SELECT * FROM tavolk_reach.v_call", "v_call" + std::string(kOutsideSuffix)},
      {"SELECT h FROM tavolk_reach.v_v", "v_v" + std::string(kOutsideSuffix)},
      {"SELECT c FROM tavolk_reach.local", "local" + std::string(kOutsideSuffix)},
      {"SELECT * FROM tavolk_reach.v_local", "v_local" + std::string(kOutsideSuffix)},
  };
  for (const auto& [input, why] : refused)
    EXPECT_EQ(session->run_console(input).error(), CoreError::invalid_input(why)) << input;
  EXPECT_EQ(native.listener.connections(), 0);
  // Expressions that stay on the server leave their table readable.
  auto plain = session->run_console("SELECT a, c, m FROM tavolk_reach.plain");
  EXPECT_TRUE(plain) << core_error_display(plain.error());

  // What the console holds back: the same call under readonly=1 connects out.
  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();
  EXPECT_FALSE(run_query(endpoint, "SELECT " + call, {}, std::nullopt));
  EXPECT_GT(native.listener.connections(), 0);
  admin_statement(server, "DROP DATABASE tavolk_reach");
}

// A catalogue past one answer's limits (1001 rows, 4 MiB: views whose texts hold more than
// that together) still gives the console its list, read a page at a time, and a view of an
// outside table on a later page is still refused.
TEST(Server, ConsoleKeepsItsListOverALargeCatalogue) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  ::tavolk::testing::FakeHttpServer listener;
  admin_statement(server, "DROP DATABASE IF EXISTS tavolk_many");
  admin_statement(server, "CREATE DATABASE tavolk_many");
  const std::string filler(5000, 'x');
  for (int i = 0; i < 1004; ++i)
    admin_statement(server, "CREATE VIEW tavolk_many.v" + std::to_string(i) + " AS SELECT '" +
                                filler + "' AS a");
  admin_statement(server, "CREATE TABLE tavolk_many.url_t (a String) ENGINE = URL('" +
                              listener.url("/outside") + "', CSV)");
  admin_statement(server, "CREATE VIEW tavolk_many.zz_url AS SELECT * FROM tavolk_many.url_t");

  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  auto read = session->run_console("SELECT length(a) AS n FROM tavolk_many.v1003");
  ASSERT_TRUE(read) << core_error_display(read.error());
  EXPECT_EQ(json::write(*first_statement(*read).find("rows")), "[[\"5000\"]]");
  EXPECT_EQ(session->run_console("SELECT * FROM tavolk_many.zz_url").error(),
            CoreError::invalid_input("zz_url" + std::string(kOutsideSuffix)));
  EXPECT_EQ(listener.request_count(), 0u);
  admin_statement(server, "DROP DATABASE tavolk_many");
}

// Each run looks up what its names reach: what an administrator changes after connect, a
// view re-created over a URL table among it, is judged as it now is, and the other system
// hears nothing. The same reads sent past the console (with readonly=1) reach the listener.
// Names are compared whatever database holds them, and the tests run at once on one server:
// each test's objects have names of their own.
TEST(Server, ConsoleJudgesTheCatalogueOfEachRun) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  ::tavolk::testing::FakeHttpServer listener;
  answer_csv(listener, "/outside");
  const std::string url = "URL('" + listener.url("/outside") + "', CSV)";
  admin_statement(server, "DROP DATABASE IF EXISTS tavolk_rerun");
  admin_statement(server, "CREATE DATABASE tavolk_rerun");
  admin_statement(server, "CREATE TABLE tavolk_rerun.rerun_mem (a String) ENGINE = Memory");
  admin_statement(server,
                  "CREATE VIEW tavolk_rerun.rerun_v AS SELECT a FROM tavolk_rerun.rerun_mem");
  admin_statement(server,
                  "CREATE VIEW tavolk_rerun.rerun_v_v AS SELECT a FROM tavolk_rerun.rerun_v");
  // A chain of views deeper than the rounds of look-ups by name, ending at the local table.
  for (int i = 11; i >= 0; --i)
    admin_statement(server, "CREATE VIEW tavolk_rerun.rerun_c" + std::to_string(i) +
                                " AS SELECT a FROM " +
                                (i == 11 ? std::string("tavolk_rerun.rerun_mem")
                                         : "tavolk_rerun.rerun_c" + std::to_string(i + 1)));

  auto session = open(server.config(), Server::password());
  ASSERT_TRUE(session);
  for (const char* name : {"rerun_v", "rerun_v_v", "rerun_c0"}) {
    auto read = session->run_console(std::string("SELECT * FROM tavolk_rerun.") + name);
    EXPECT_TRUE(read) << name << ": " << core_error_display(read.error());
  }

  const struct {
    std::string change;  // made after connect
    std::string input;
    std::string refused;
  } cases[] = {
      {"CREATE TABLE tavolk_rerun.rerun_url (a String) ENGINE = " + url,
       "SELECT * FROM tavolk_rerun.rerun_url", "rerun_url"},
      {"DROP TABLE tavolk_rerun.rerun_v", "", ""},
      {"CREATE VIEW tavolk_rerun.rerun_v AS SELECT a FROM tavolk_rerun.rerun_url",
       "SELECT * FROM tavolk_rerun.rerun_v", "rerun_v"},
      {"", "SELECT a FROM tavolk_rerun.rerun_v_v", "rerun_v_v"},
      {"DROP TABLE tavolk_rerun.rerun_c11", "", ""},
      {"CREATE VIEW tavolk_rerun.rerun_c11 AS SELECT a FROM tavolk_rerun.rerun_url",
       "SELECT * FROM tavolk_rerun.rerun_c0", "rerun_c0"},
      {"CREATE TABLE tavolk_rerun.rerun_buffered (a String) ENGINE = Buffer(tavolk_rerun, "
       "rerun_url, 1, "
       "10, 100, 10000, 1000000, 10000000, 100000000)",
       "SELECT * FROM tavolk_rerun.rerun_buffered", "rerun_buffered"},
  };
  for (const auto& c : cases) {
    if (!c.change.empty()) admin_statement(server, c.change);
    if (c.input.empty()) continue;
    EXPECT_EQ(session->run_console(c.input).error(),
              CoreError::invalid_input(c.refused + kOutsideSuffix))
        << c.input;
  }
  EXPECT_EQ(listener.request_count(), 0u);

  const Endpoint& endpoint = static_cast<ClickHouseSession&>(*session).endpoint();
  EXPECT_TRUE(run_query(endpoint, "SELECT * FROM tavolk_rerun.rerun_c0", {}, std::nullopt));
  EXPECT_GT(listener.request_count(), 0u);
  admin_statement(server, "DROP DATABASE tavolk_rerun");
}

// A connection whose own database is a Dictionary one: a word standing alone would be read
// as one of its tables (a dictionary, whose loading runs its source), so only statements
// without one run; the same names qualified are refused by the database's name.
TEST(Server, ConsoleJudgesLoneWordsAgainstTheSessionsDatabase) {
  TAVOLK_REQUIRE_CLICKHOUSE(server);
  admin_statement(server, "DROP DATABASE IF EXISTS tavolk_dictdb");
  admin_statement(server, "CREATE DATABASE tavolk_dictdb ENGINE = Dictionary");
  ConnectionConfig config = server.config();
  config.database = "tavolk_dictdb";
  auto session = open(config, Server::password());
  ASSERT_TRUE(session);
  const std::string refused = outside_database("tavolk_dictdb", std::string("Dictionary"));
  for (const char* input : {"SELECT * FROM hd1", "SELECT * FROM tavolk_dictdb.hd1",
                            "SELECT * FROM system.one", "SHOW TABLES", "SELECT 1 IN hd1"})
    EXPECT_EQ(session->run_console(input).error(), CoreError::invalid_input(refused)) << input;
  auto bare = session->run_console("SELECT 1 + 1, toString(2)");
  ASSERT_TRUE(bare) << core_error_display(bare.error());
  EXPECT_EQ(json::write(*first_statement(*bare).find("rows")), R"([["2","2"]])");

  // From a local database the Dictionary one is refused by name.
  auto local = open(server.config(), Server::password());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->run_console("SELECT * FROM tavolk_dictdb.hd1").error(),
            CoreError::invalid_input("tavolk_dictdb" + std::string(kOutsideSuffix)));
  EXPECT_TRUE(local->run_console("SELECT * FROM system.one"));
  admin_statement(server, "DROP DATABASE tavolk_dictdb");
}

}  // namespace tavolk::clickhouse
