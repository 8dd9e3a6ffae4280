/*
 * Exercises the ClickHouse engine from connection configuration to result table, with a fake
 * server standing in for the real one. build_endpoint turns host, port, TLS mode and an optional
 * tunnel into a base URL, run_query posts SQL to it, read_document checks the JSON answer, and
 * read_json_compact or metric_map turn that document into a table or into numbers. A fake gets its
 * answers before the query runs, and the requests it received are read back afterwards. Many
 * checks compare whole strings, so a reworded error or a reordered setting fails here. One test
 * changes the process-wide HOME variable and puts it back before it ends.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_clickhouse.hpp"
#include "results.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/hostile_hosts.hpp"
#include "tavolk/testing/test_ca.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse {
namespace {

using ::tavolk::testing::TempFolder;
using testing::compact_body;
using testing::FakeClickHouse;
using testing::ok;
using testing::server_error;

// The size is four characters for each started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock writes after its output. "reader:" has 7 bytes, so 4 * 3 + 1 = 13 are reserved;
// the call returns 12, and the resize drops the NUL.
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Replaces the credentials and the database with values that need care in transit: the colon and
// space in the password go through the Basic header, and the space in the database name has to
// become a plus sign in the query string.
Endpoint endpoint_for(const ConnectionConfig& config, std::optional<TunnelAddress> tunnel = {}) {
  auto endpoint = build_endpoint(config, tunnel, ClickHouseLimits{});
  EXPECT_TRUE(endpoint) << (endpoint ? "" : core_error_display(endpoint.error()));
  endpoint->user = "reader";
  endpoint->password = "pa:ss word";
  endpoint->database = "my db";
  return std::move(*endpoint);
}

// The start of every query string the transport sends for an endpoint whose database is "my db".
// max_result_rows is one more than the 1000 rows a table shows, so the extra row can mark the
// table as truncated. With result_overflow_mode=throw the server reports an error past its limits
// instead of returning a silently shortened result.
constexpr const char* kFixedQuery =
    "database=my+db&default_format=JSONCompact&output_format_json_quote_64bit_integers=1&"
    "output_format_json_quote_denormals=1&readonly=1&max_execution_time=10&max_result_rows=1001&"
    "max_result_bytes=4194304&"
    "result_overflow_mode=throw&max_memory_usage=268435456&wait_end_of_query=1&"
    "buffer_size=8388608";

TEST(Transport, RequestCarriesSettingsParametersAndQueryIdInOrder) {
  FakeClickHouse fake;
  const std::string sql = "SELECT {scope:String} AS s";
  fake.answer(sql, ok(compact_body({{"s", "String"}}, {"[\"x\"]"})));
  const Endpoint endpoint = endpoint_for(fake.config());
  ASSERT_TRUE(run_query(endpoint, sql, {{"param_scope", "a&b=c"}, {"param_n", "é"}}, "id-1"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  // Parameters follow the fixed settings in the order given, and the query id comes last. Their
  // values are percent-encoded: unencoded, the & in "a&b=c" would start a new parameter, and é is
  // sent as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(request.query,
            std::string(kFixedQuery) + "&param_scope=a%26b%3Dc&param_n=%C3%A9&query_id=id-1");
  // Basic credentials are split at the first colon, so the second one stays part of the password
  // "pa:ss word".
  EXPECT_EQ(request.header("Authorization"), "Basic " + base64("reader:pa:ss word"));
  EXPECT_EQ(request.body, sql);
  // libcurl adds a form Content-Type to a POST by itself, and may add an Expect header that makes
  // it wait before sending the body. Both must stay absent, since the body is plain SQL.
  EXPECT_FALSE(request.has_header("Content-Type"));
  EXPECT_FALSE(request.has_header("Expect"));
  // "database=" takes 9 characters and "my+db" the next 5, so this swaps in the database "d".
  // Without parameters or a query id nothing follows the fixed settings, not even a trailing &.
  EXPECT_EQ(query_string("d", {}, std::nullopt), std::string(kFixedQuery).replace(9, 5, "d"));
}

TEST(Transport, AbsentPasswordIsSentEmpty) {
  FakeClickHouse fake;
  fake.answer("SELECT 1", ok(compact_body({{"1", "UInt8"}}, {"[1]"})));
  Endpoint endpoint = endpoint_for(fake.config());
  // With no password the header is still sent, and keeps the colon that separates the user from an
  // empty password.
  endpoint.password.reset();
  ASSERT_TRUE(run_query(endpoint, "SELECT 1", {}, std::nullopt));
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Basic " + base64("reader:"));
}

TEST(Transport, BodyCapHoldsWhileReadingWhateverTheStatus) {
  FakeClickHouse fake;
  // Spaces fill the body to exactly the cap. The answer "exact" must then fail as incomplete JSON
  // rather than as too large, which shows that the cap itself is still allowed and one byte more
  // is not.
  const std::string exact(kMaxResponseBytes, ' ');
  fake.answer("exact", ok(exact));
  fake.answer("over", ok(exact + " "));
  // A chunked answer announces no total length, so the cap can be noticed only by counting the
  // bytes as they arrive.
  fake.answer("over chunked", [&] {
    auto answer = ok(exact + " ");
    answer.chunked = true;
    return answer;
  }());
  // An error status does not lift the cap: past it the size error replaces the server's own text.
  // The answer of exactly the cap below is still read, then cut to kMaxErrorCharacters.
  fake.answer("error over", server_error(500, exact + "x"));
  fake.answer("error exact", server_error(500, std::string(kMaxResponseBytes, 'e')));
  const Endpoint endpoint = endpoint_for(fake.config());

  // Read in full: white space only is not a JSON value.
  EXPECT_EQ(run_query(endpoint, "exact", {}, std::nullopt).error(),
            CoreError::query(kIncompleteJson));
  for (const char* sql : {"over", "over chunked", "error over"})
    EXPECT_EQ(run_query(endpoint, sql, {}, std::nullopt).error(),
              CoreError::query(kResponseTooLarge))
        << sql;
  EXPECT_EQ(run_query(endpoint, "error exact", {}, std::nullopt).error(),
            CoreError::query(std::string(kMaxErrorCharacters, 'e')));
}

TEST(Transport, OversizedHeadNamesTheHeadLimit) {
  // Each limit names itself: many header lines over the head's 256 KiB, and one line over
  // libcurl's 100 KiB (which libcurl itself calls "Out of memory").
  FakeClickHouse fake;
  // 300 lines of 1000 padding bytes make over 300,000 bytes, past the 262,144 of the head limit,
  // while each line stays far below libcurl's limit for a single line.
  auto many = ok(compact_body({{"1", "UInt8"}}, {"[1]"}));
  for (int i = 0; i < 300; ++i)
    many.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(1000, 'p'));
  fake.answer("many lines", many);
  auto one = ok(compact_body({{"1", "UInt8"}}, {"[1]"}));
  // A single line of 1,048,576 bytes, so libcurl's own line limit is what stops it. The result
  // must still be the transport's head error.
  one.headers.emplace_back("X-Pad", std::string(1u << 20, 'p'));
  fake.answer("one line", one);
  const Endpoint endpoint = endpoint_for(fake.config());
  for (const char* sql : {"many lines", "one line"})
    EXPECT_EQ(run_query(endpoint, sql, {}, std::nullopt).error(),
              CoreError::query(kResponseHeadTooLarge))
        << sql;
}

TEST(Transport, ErrorAnswersAreCutInCharactersWithInvalidBytesReplaced) {
  // Each é is two bytes, so 2500 of them make 5000 bytes. The expected text is 2000 characters, or
  // 4000 bytes: a cut counted in bytes would give another length and could split a character.
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "é";
  EXPECT_EQ(error_answer_text(long_text), expected);
  EXPECT_EQ(error_answer_text(""), "");
  // A byte that cannot start a character gives one U+FFFD, and so does the unfinished pair E2 82.
  // ED A0 80 would spell a surrogate, which UTF-8 forbids from its second byte on, so each of its
  // three bytes is replaced. The literals are split because a following b or c would otherwise be
  // read as part of the hex escape.
  EXPECT_EQ(error_answer_text("a\xff"
                              "b\xe2\x82"
                              "c\xed\xa0\x80"),
            "a\uFFFD"
            "b\uFFFD"
            "c\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(error_answer_text("  Code: 60 \n"), "  Code: 60 \n");

  FakeClickHouse fake;
  fake.answer("bad", server_error(404, long_text));
  fake.answer("empty", server_error(500, ""));
  // The redirect must not be followed. Its own body becomes the error text; a request to the
  // Location address would give a different outcome.
  fake.answer("redirect", [] {
    auto answer = server_error(302, "moved");
    answer.headers = {{"Location", "http://127.0.0.1:1/"}};
    return answer;
  }());
  const Endpoint endpoint = endpoint_for(fake.config());
  EXPECT_EQ(run_query(endpoint, "bad", {}, std::nullopt).error(), CoreError::query(expected));
  EXPECT_EQ(run_query(endpoint, "empty", {}, std::nullopt).error(), CoreError::query(""));
  EXPECT_EQ(run_query(endpoint, "redirect", {}, std::nullopt).error(), CoreError::query("moved"));
}

// Separates two failures: text that is not one complete JSON value, and valid JSON that is not a
// JSONCompact document with meta and data arrays, named and typed columns, and rows as wide as
// meta.
TEST(Transport, DocumentShapeIsChecked) {
  struct Case {
    std::string body;
    const char* error;  // null: accepted
  };
  // White space may follow the document, other text may not, and 01 is no JSON number. In the
  // depth cases the object, the data array and the row already use three levels, so 125 more
  // brackets reach 128 and pass, while 126 reach 129 and fail. The last case is both too deep and
  // unclosed, and the depth is reported because it is met first.
  const Case cases[] = {
      {"", kIncompleteJson},
      {"{\"meta\": [], \"data\": []} x", kIncompleteJson},
      {"{\"meta\": [], \"data\": []", kIncompleteJson},
      {"{\"meta\": [], \"data\": []} \r\n\t", nullptr},
      {"{\"data\": []}", kUnexpectedShape},
      {"[]", kUnexpectedShape},
      {"{\"meta\": {}, \"data\": []}", kUnexpectedShape},
      {"{\"meta\": [{\"name\": \"a\"}], \"data\": []}", kUnexpectedShape},
      {"{\"meta\": [{\"name\": 1, \"type\": \"T\"}], \"data\": []}", kUnexpectedShape},
      {"{\"meta\": [{\"name\": \"a\", \"type\": \"T\"}], \"data\": [[1, 2]]}", kUnexpectedShape},
      {"{\"meta\": [{\"name\": \"a\", \"type\": \"T\"}, {\"name\": \"b\", \"type\": \"T\"}], "
       "\"data\": [[1]]}",
       kUnexpectedShape},
      {"{\"meta\": [{\"name\": \"a\", \"type\": \"T\"}], \"data\": [1]}", kUnexpectedShape},
      {"{\"meta\": [{\"name\": \"a\", \"type\": \"T\"}], \"data\": []}", nullptr},
      {"{\"meta\": [{\"name\": \"a\", \"type\": \"T\"}], \"data\": [[01]]}", kIncompleteJson},
      // JSON, but nested deeper than the reader goes: said so, not called incomplete.
      {compact_body({{"a", "T"}}, {"[" + std::string(5000, '[') + std::string(5000, ']') + "]"}),
       kNestedTooDeep},
      {compact_body({{"a", "T"}}, {"[" + std::string(125, '[') + std::string(125, ']') + "]"}),
       nullptr},
      {compact_body({{"a", "T"}}, {"[" + std::string(126, '[') + std::string(126, ']') + "]"}),
       kNestedTooDeep},
      {compact_body({{"a", "T"}}, {"[" + std::string(5000, '[') + "]"}), kNestedTooDeep},
  };
  for (const Case& c : cases) {
    auto document = read_document(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(document) << c.body;
    } else {
      ASSERT_FALSE(document) << c.body;
      EXPECT_EQ(document.error(), CoreError::query(c.error)) << c.body;
    }
  }
}

TEST(Results, CellsKeepTheirTextAndTheTableIsCut) {
  // Cells are converted by their JSON value, not by the column type, so "x" passes in a UInt64
  // column. Numbers keep the digits they were written with: 1.5000 keeps its zeros, and 1e400, too
  // large for a double, survives as text. null stays null, while true, arrays and objects become
  // their JSON text.
  const std::string body = compact_body(
      {{"d", "Decimal(38, 4)"}, {"u", "UInt64"}, {"n", "Nullable(Int8)"}, {"x", "Any"}},
      {"[1.5000, \"18446744073709551615\", null, true]",
       "[-0.0000000000000000000000000001, \"x\", 42, [1, \"a\"]]",
       "[170141183460469231731687303715884105727, \"\\u00e9\\ud83d\\ude00\", 1e400, "
       "{\"k\": \"v\"}]"});
  auto document = read_document(body);
  ASSERT_TRUE(document);
  EXPECT_EQ(json::write(read_json_compact(*document)),
            "{\"columns\":[\"d\",\"u\",\"n\",\"x\"],\"row_count\":3,\"truncated\":false,"
            "\"rows\":[[\"1.5000\",\"18446744073709551615\",null,\"true\"],"
            "[\"-0.0000000000000000000000000001\",\"x\",\"42\",\"[1,\\\"a\\\"]\"],"
            "[\"170141183460469231731687303715884105727\",\"é😀\",\"1e400\","
            "\"{\\\"k\\\":\\\"v\\\"}\"]]}");

  // Both sides of the limit: 1000 rows are shown whole, and 1001 are cut to 1000 and marked
  // truncated. row_count is the number of rows kept, not the number received.
  for (std::size_t rows : {1000u, 1001u}) {
    std::vector<std::string> data(rows, "[\"r\"]");
    auto many = read_document(compact_body({{"r", "String"}}, data));
    ASSERT_TRUE(many);
    const json::Value table = read_json_compact(*many);
    EXPECT_EQ(table.find("row_count")->as_number().as_unsigned(), 1000u);
    EXPECT_EQ(table.find("rows")->as_array().size(), 1000u);
    EXPECT_EQ(table.find("truncated")->as_bool(), rows == 1001u);
  }
}

TEST(Results, RowsPastTheTableAreCheckedThenDropped) {
  // Only the table's rows and the one that marks it truncated are held; the rest are read
  // one at a time, and a row of another shape or broken JSON among them still fails.
  std::vector<std::string> data(5000, "[0]");
  auto many = read_document(compact_body({{"n", "UInt8"}}, data));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->find("data")->as_array().size(), kMaxResultRows + 1);
  EXPECT_TRUE(read_json_compact(*many).find("truncated")->as_bool());
  // Row 3000 lies past the rows that are held, so the next three failures can come only from
  // checking rows that are then dropped: a row too wide, a row that is no array, and a number JSON
  // does not allow.
  data[3000] = "[0, 1]";
  EXPECT_EQ(read_document(compact_body({{"n", "UInt8"}}, data)).error(),
            CoreError::query(kUnexpectedShape));
  data[3000] = "7";
  EXPECT_EQ(read_document(compact_body({{"n", "UInt8"}}, data)).error(),
            CoreError::query(kUnexpectedShape));
  data[3000] = "[01]";
  EXPECT_EQ(read_document(compact_body({{"n", "UInt8"}}, data)).error(),
            CoreError::query(kIncompleteJson));
}

TEST(Results, StringsWithInvalidUtf8AreRepaired) {
  // FF cannot occur in UTF-8, and C3 needs a second byte but meets the closing quote. Each becomes
  // one U+FFFD, and the quote still ends the string.
  auto document = read_document(
      "{\"meta\": [{\"name\": \"s\", \"type\": \"String\"}], \"data\": [[\"a\xff\xc3\"]]}");
  ASSERT_TRUE(document);
  EXPECT_EQ(json::write(*read_json_compact(*document).find("rows")), "[[\"a\uFFFD\uFFFD\"]]");
}

TEST(Results, MetricMapReadsNumbersAndNumericTexts) {
  // Numbers and texts that read as numbers are taken, so "+4e1" gives 40. null, "x" and true leave
  // no entry. "Query" occurs twice, and the later 3 replaces the 7.
  auto document = read_document(compact_body(
      {{"metric", "String"}, {"value", "Int64"}},
      {"[\"Query\", \"7\"]", "[\"Rate\", 2.5]", "[\"Nothing\", null]", "[\"Word\", \"x\"]",
       "[\"Flag\", true]", "[\"Query\", \"3\"]", "[\"Plus\", \"+4e1\"]"}));
  ASSERT_TRUE(document);
  const auto map = metric_map(*document);
  EXPECT_EQ(map, (std::map<std::string, double>{{"Plus", 40.0}, {"Query", 3.0}, {"Rate", 2.5}}));
  // Rows too short or with a name that is no text are skipped (not JSONCompact-checked).
  json::Object loose;
  loose.set("data",
            json::Value(json::Array{json::Value(json::Array{json::Value("Alone")}),
                                    json::Value(json::Array{json::Value(1), json::Value(2)})}));
  EXPECT_TRUE(metric_map(json::Value(loose)).empty());
}

// --- Building the client -------------------------------------------------------------

ConnectionConfig config_with(std::string host, TlsMode tls = TlsMode::Disable,
                             std::optional<std::string> ca = std::nullopt) {
  // The fixed port 8123 returns in the expected URLs of direct connections; through a tunnel the
  // tunnel's port takes its place.
  ConnectionConfig config;
  config.name = "c";
  config.engine = EngineKind::Clickhouse;
  config.host = std::move(host);
  config.port = 8123;
  config.tls = tls;
  config.tls_ca_file = std::move(ca);
  return config;
}

// Without TLS a tunnel's address and port replace the host and port. With TLS the server's DNS
// name stays in the URL and only the port changes, because the certificate is checked against that
// name.
TEST(Endpoint, HostPortAndTunnelMakeTheBaseUrl) {
  const TunnelAddress tunnel{"127.0.0.1", 40001};
  struct Case {
    ConnectionConfig config;
    std::optional<TunnelAddress> tunnel;
    std::string expected;  // base URL, or the error text
    bool ok;
  };
  const std::string tls_ip =
      "ClickHouse TLS through SSH requires the server DNS hostname for certificate "
      "verification, not an IP address.";
  const std::string bad_host = "Enter a ClickHouse hostname, without a URL or path";
  const Case cases[] = {
      {config_with(" db.Example.com "), {}, "http://db.example.com:8123/", true},
      {config_with("db.example.com", TlsMode::Require), {}, "https://db.example.com:8123/", true},
      {config_with("10.0.0.5", TlsMode::Require), {}, "https://10.0.0.5:8123/", true},
      {config_with("::1"), {}, "http://[::1]:8123/", true},
      {config_with("10.0.0.5"), tunnel, "http://127.0.0.1:40001/", true},
      {config_with("db.example.com", TlsMode::Require), tunnel, "https://db.example.com:40001/",
       true},
      {config_with("10.0.0.5", TlsMode::Require), tunnel, tls_ip, false},
      {config_with(" 10.0.0.5 ", TlsMode::Require), tunnel, tls_ip, false},
      {config_with("[::1]", TlsMode::Require), tunnel, tls_ip, false},
      // An address as the URL reads it is no DNS name either.
      {config_with("2130706433", TlsMode::Require), tunnel, tls_ip, false},
      {config_with("0x7f.1", TlsMode::Require), tunnel, tls_ip, false},
      {config_with("0x7f.1", TlsMode::Require), {}, "https://127.0.0.1:8123/", true},
      {config_with("0:0::1"), {}, "http://[::1]:8123/", true},
      {config_with("[::1]"), {}, "http://[::1]:8123/", true},
      {config_with("B\xc3\xbc"
                   "cher.example",
                   TlsMode::Require),
       tunnel, "https://xn--bcher-kva.example:40001/", true},
      {config_with("[10.0.0.5]"), {}, bad_host, false},
      {config_with("256.0.0.1", TlsMode::Require), tunnel, bad_host, false},
      {config_with("http://db.example.com"), {}, bad_host, false},
      {config_with("db.example.com/path"), {}, bad_host, false},
      {config_with("db.example.com:9000"), {}, bad_host, false},
      {config_with("user@db.example.com"), {}, bad_host, false},
      {config_with("db example"), {}, bad_host, false},
      {config_with("db?x=1"), {}, bad_host, false},
      // The tunnel address, then the host, are checked before the CA file is read.
      {config_with("10.0.0.5", TlsMode::Require, "/no/such/file"), tunnel, tls_ip, false},
      {config_with("a/b", TlsMode::Require, "/no/such/file"), {}, bad_host, false},
      {config_with("db.example.com", TlsMode::Require, "/no/such/file"), tunnel,
       "Could not read the CA certificate file: No such file or directory (os error 2)", false},
  };
  // The expected string serves both outcomes, and the ok flag tells which one. Failures must also
  // be of the invalid-input kind, not merely carry the right text.
  for (const Case& c : cases) {
    auto endpoint = build_endpoint(c.config, c.tunnel, ClickHouseLimits{});
    if (c.ok) {
      ASSERT_TRUE(endpoint) << c.config.host << ": " << core_error_display(endpoint.error());
      EXPECT_EQ(endpoint->base_url, c.expected);
    } else {
      ASSERT_FALSE(endpoint) << c.config.host;
      EXPECT_EQ(endpoint.error(), CoreError::invalid_input(c.expected)) << c.config.host;
    }
  }
}

// Every host of the shared table: its URL host, or the engine's text before any lookup.
TEST(Endpoint, TheHostTable) {
  for (const auto& c : ::tavolk::testing::kHostCases) {
    auto endpoint = build_endpoint(config_with(std::string(c.host)), {}, ClickHouseLimits{});
    // Success and failure are folded into one string, so a host wrongly accepted or refused shows
    // its actual URL or error in the test output.
    EXPECT_EQ(endpoint ? "ok " + endpoint->base_url : endpoint.error().text(),
              c.url_host ? "ok http://" + std::string(*c.url_host) + ":8123/"
                         : "Enter a ClickHouse hostname, without a URL or path")
        << c.host;
  }
}

TEST(Endpoint, CaFileErrorsUseTheEnginesTexts) {
  TempFolder folder;
  const auto certs = ::tavolk::testing::make_test_certificates(folder.path());
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(folder.path() / name, std::ios::binary) << content;
    return (folder.path() / name).string();
  };
  std::string pem;
  {
    std::ifstream in(certs.ca_file);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A valid bundle padded with comment lines to exactly 1 MiB, and one byte more.
  std::string padded = pem;
  // PEM readers skip text outside the BEGIN and END lines, so the padding leaves the certificates
  // valid. The last byte becomes a newline to end the comment line, and the file is then exactly
  // kMaxCaFileBytes long.
  padded.resize(kMaxCaFileBytes, '#');
  padded.back() = '\n';
  const std::string exact = write("exact.pem", padded);
  const std::string over = write("over.pem", padded + "\n");
  const std::string text = write("text.pem", "just some text\n");
  // The markers are present, so this passes as a PEM file, but AAAA decodes to three zero bytes,
  // which are no certificate. It therefore reaches a later error than text.pem does.
  const std::string broken =
      write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  const auto error_of = [](const std::string& ca) {
    auto endpoint = build_endpoint(config_with("localhost", TlsMode::Require, ca), {}, {});
    return endpoint ? std::string("ok") : core_error_display(endpoint.error());
  };
  EXPECT_EQ(error_of(exact), "ok");
  EXPECT_EQ(error_of("  " + exact + " "), "ok");
  EXPECT_EQ(error_of("   "), "ok");  // blank: the system store
  EXPECT_EQ(error_of(over), "invalid input: CA certificate bundle exceeds 1 MiB");
  EXPECT_EQ(error_of(folder.path().string()), "invalid input: Choose a PEM CA certificate file");
  EXPECT_EQ(error_of(text), "invalid input: The CA file contains no PEM certificates");
  // rfind with position 0 tests for a prefix. The detail after it is left open, so only the
  // engine's own words are fixed.
  EXPECT_EQ(error_of(broken).rfind("invalid input: Invalid PEM CA certificate: ", 0), 0u)
      << error_of(broken);
  EXPECT_EQ(error_of((folder.path() / "missing.pem").string()),
            "invalid input: Could not read the CA certificate file: No such file or directory "
            "(os error 2)");

  // "~/" is the home folder.
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", folder.path().c_str(), 1);
  // These checks use EXPECT, which carries on after a failure; an ASSERT would leave the test
  // before HOME is restored.
  EXPECT_EQ(error_of("~/exact.pem"), "ok");
  EXPECT_EQ(error_of("~/text.pem"), "invalid input: The CA file contains no PEM certificates");
  // A variable that was unset is removed again, since an empty HOME is not the same as none.
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(Endpoint, TlsThroughATunnelChecksTheConfiguredName) {
  TempFolder folder;
  const auto certs = ::tavolk::testing::make_test_certificates(folder.path());
  // Two servers use certificates from the same test CA and differ in the name the certificate
  // carries, so the name check alone decides between them.
  FakeClickHouse right(certs, ::tavolk::testing::FakeHttpServer::Certificate::RightName);
  FakeClickHouse wrong(certs, ::tavolk::testing::FakeHttpServer::Certificate::OtherName);
  for (FakeClickHouse* fake : {&right, &wrong})
    fake->answer("SELECT 1", ok(compact_body({{"1", "UInt8"}}, {"[1]"})));

  // The configured port is never dialled: the tunnel's end is.
  ConnectionConfig config = config_with("LocalHost", TlsMode::Require, certs.ca_file.string());
  config.port = 1;
  auto through = endpoint_for(config, TunnelAddress{"127.0.0.1", right.port()});
  // The URL has the lowercased host name with the tunnel's port, and the Host header below says
  // the same, although the connection goes to 127.0.0.1.
  EXPECT_EQ(through.base_url, "https://localhost:" + std::to_string(right.port()) + "/");
  ASSERT_TRUE(run_query(through, "SELECT 1", {}, std::nullopt));
  EXPECT_EQ(right.requests().at(0).header("Host"), "localhost:" + std::to_string(right.port()));

  auto mismatch = endpoint_for(config, TunnelAddress{"127.0.0.1", wrong.port()});
  auto refused = run_query(mismatch, "SELECT 1", {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
  // The handshake fails before any HTTP is sent, so neither the SQL nor the credentials reach the
  // server with the wrong name.
  EXPECT_TRUE(wrong.requests().empty());

  // Without the CA file the system store does not know the test CA.
  config.tls_ca_file.reset();
  auto untrusted = endpoint_for(config, TunnelAddress{"127.0.0.1", right.port()});
  EXPECT_EQ(run_query(untrusted, "SELECT 1", {}, std::nullopt).error().kind(),
            CoreError::Kind::Connection);
  // A URL of the failure never reaches the user.
  EXPECT_EQ(core_error_display(refused.error()).find("https://"), std::string::npos);
}

TEST(Endpoint, PlainTunnelNamesTheTunnelInTheUrl) {
  FakeClickHouse fake;
  fake.answer("SELECT 1", ok(compact_body({{"1", "UInt8"}}, {"[1]"})));
  // Names under .invalid are reserved and do not resolve, so the query can succeed only if the
  // configured host is not looked up.
  auto endpoint = endpoint_for(config_with("db.invalid"), TunnelAddress{"127.0.0.1", fake.port()});
  ASSERT_TRUE(run_query(endpoint, "SELECT 1", {}, std::nullopt));
  EXPECT_EQ(fake.requests().at(0).header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
}

TEST(Transport, UnreachableServerIsAConnectionError) {
  auto endpoint = endpoint_for(config_with("127.0.0.1"));
  {
    // A port that was free a moment ago.
    FakeClickHouse gone;
    // The endpoint outlives the fake server, which is gone at the closing brace. The query then
    // meets a port where nothing listens, and the error must not show the address.
    endpoint = endpoint_for(gone.config());
  }
  auto result = run_query(endpoint, "SELECT 1", {}, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(result.error().text().find("127.0.0.1:"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace tavolk::clickhouse
