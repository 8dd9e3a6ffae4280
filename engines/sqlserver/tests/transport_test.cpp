// The TDS client and session opening against the fake TDS server: encryption table,
// certificates and CA files, sign-in, prelude, typed rows over the wire, result limits, the
// wire limit, deadlines, interrupts and the Attention exchange.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tavolk/testing/fake_tds.hpp"
#include "tavolk/testing/test_ca.hpp"
#include "tds_packets.hpp"
#include "transport.hpp"

namespace tavolk::sqlserver {
namespace {

namespace tds = testing::tds;
namespace value = testing::tds::value;
using namespace std::chrono_literals;
using Encryption = testing::FakeTdsServer::Encryption;

// Runs the client against an in-process TDS server and checks the exact outcome of each stage:
// reading the settings, TLS and sign-in, the prelude, then batches. A typical test starts a fake
// server, queues token replies keyed by SQL text, derives settings from a config that points at
// the server's port, opens a connection and reads a result. The fixture supplies those steps and
// holds the folder and certificates they share. Replies must be queued before the batch that asks
// for them. Tests of a stopped read set a deadline or interrupt, then renew or clear it before
// sending the Attention.
class Transport : public ::testing::Test {
 protected:
  // Writes the certificates into this test's own temporary folder, so it must run before
  // server_options or config, which copy the paths from certificates_.
  void SetUp() override { certificates_ = testing::make_test_certificates(folder_.path()); }

  // Presents the certificate that matches the host name in config. Tests that need another
  // certificate replace both files, since the key has to belong to the certificate.
  testing::FakeTdsServer::Options server_options(Encryption encryption) {
    testing::FakeTdsServer::Options options;
    options.encryption = encryption;
    options.cert_file = certificates_.cert_file;
    options.key_file = certificates_.key_file;
    return options;
  }

  // The host is a name rather than an address because the server certificate is checked against
  // it. The default asks for TLS and trusts the test CA; the tests of disabled TLS clear the CA
  // file before building settings.
  ConnectionConfig config(std::uint16_t port, TlsMode tls = TlsMode::Require) {
    ConnectionConfig c;
    c.name = "fake";
    c.engine = EngineKind::Sqlserver;
    c.host = "localhost";
    c.port = port;
    c.username = "tavolk";
    c.database = "app";
    c.tls = tls;
    c.tls_ca_file = certificates_.ca_file.string();
    return c;
  }

  // The default password is the one the fake server accepts; passing another makes it refuse the
  // login. No tunnel is given, so the endpoint comes from the config's host and port.
  SqlServerSettings settings(const ConnectionConfig& c, std::string password = "peer-secret") {
    auto s = sqlserver_client_settings(c, password, std::nullopt);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return *s;
  }

  // A failed open is recorded with its text and gives null, so the calling test can stop at its
  // own assertion. The 10 second limit covers the whole opening.
  Connection open(const SqlServerSettings& s) {
    auto connection = sqlserver_connect_transport(s, 10s);
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().text());
    return connection ? *connection : nullptr;
  }

  // If the open succeeds against expectation, the failure is recorded here and an empty string is
  // returned, which also fails the caller's comparison with the expected text.
  std::string open_error(const SqlServerSettings& s, std::chrono::milliseconds limit = 10000ms) {
    auto connection = sqlserver_connect_transport(s, limit);
    EXPECT_FALSE(connection);
    return connection ? "" : connection.error().text();
  }

  testing::TempFolder folder_;
  testing::TestCertificates certificates_;
};

// Prefix of errors from the TLS and login stages. An unreachable endpoint, an opening that runs
// out of time and a failing prelude are reported without it, so comparing the whole text also
// checks which stage failed.
constexpr std::string_view kSignInFailed = "SQL Server sign-in or verified TLS failed: ";

TEST_F(Transport, EncryptionTable) {
  // One row of the table: the client's mode, the server's setting, the encryption byte the client
  // must send, and whether a session results. The byte follows the client's mode alone: 3 for
  // Require and 0 for Disable, whatever the server answers.
  struct Case {
    TlsMode tls;
    Encryption server;
    std::uint8_t announced;
    bool reached;
  };
  for (auto [tls, server_side, announced, reached] :
       {Case{TlsMode::Require, Encryption::On, 3, true},
        Case{TlsMode::Require, Encryption::Off, 3, true},
        Case{TlsMode::Disable, Encryption::Off, 0, true},
        Case{TlsMode::Disable, Encryption::On, 0, true},
        Case{TlsMode::Disable, Encryption::Required, 0, true},
        Case{TlsMode::Disable, Encryption::NotSupported, 0, false},
        Case{TlsMode::Require, Encryption::NotSupported, 3, false}}) {
    testing::FakeTdsServer server(server_options(server_side));
    server.reply("SELECT 1 AS n", {tds::colmetadata({tds::int_("n")}) +
                                   tds::row({value::intn(1, 4)}) + tds::done()});
    auto c = config(server.port(), tls);
    if (tls == TlsMode::Disable) c.tls_ca_file.reset();
    auto s = settings(c);
    // Without a CA file the system store is used, which does not know the test CA: trust
    // it through the one-file setting in both modes (disable keeps verifying the login's TLS).
    s.tds.trust.ca_file = certificates_.ca_file.string();
    auto connection = sqlserver_connect_transport(s, 10s);
    // Checked before the outcome, because the client announces its encryption even in the rows
    // where the server supports none and the opening then fails.
    EXPECT_EQ(server.last_client_encryption(), announced);
    if (!reached) {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().text(),
                std::string(kSignInFailed) +
                    "Error forming TLS connection: the server does not support encryption");
      continue;
    }
    ASSERT_TRUE(connection) << connection.error().text();
    auto read = sqlserver_read_result(**connection, "SELECT 1 AS n", 10);
    ASSERT_TRUE(read.table) << (read.error ? read.error->text() : "");
    EXPECT_EQ(read.table->rows, (std::vector<std::vector<std::optional<std::string>>>{{"1"}}));
    // The prelude must be the first batch the server sees, ahead of the query, so that the query
    // runs under the session settings it makes.
    EXPECT_EQ(server.batches().front(), kSessionPrelude);
  }
}

TEST_F(Transport, DisableStillVerifiesTheLoginCertificateAgainstTheSystemStore) {
  testing::FakeTdsServer server(server_options(Encryption::Off));
  auto c = config(server.port(), TlsMode::Disable);
  // With no CA file and no override of the trust settings, unlike in the encryption table, the
  // test CA is unknown to the client and the handshake has to fail.
  c.tls_ca_file.reset();
  auto error = open_error(settings(c));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text comes from the TLS library and is left open.
  EXPECT_EQ(error.rfind(std::string(kSignInFailed) + "Error forming TLS connection: ", 0), 0u)
      << error;
  // Neither a refused login nor a batch was counted, which shows the opening ended in the
  // handshake and not at the password.
  EXPECT_EQ(server.refused_logins(), 0u);
  EXPECT_TRUE(server.batches().empty());
}

TEST_F(Transport, CertificateNameMustBeTheConfiguredHost) {
  auto options = server_options(Encryption::On);
  // Certificate and key are swapped together, so the server can still complete its side of the
  // handshake and the name is what the client objects to.
  options.cert_file = certificates_.other_name_cert_file;
  options.key_file = certificates_.other_name_key_file;
  testing::FakeTdsServer server(options);
  auto error = open_error(settings(config(server.port())));
  EXPECT_EQ(error.rfind(std::string(kSignInFailed) + "Error forming TLS connection: ", 0), 0u)
      << error;
  // The word tells a name failure apart from a trust failure, which would carry the same prefix.
  EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
}

TEST_F(Transport, ThroughATunnelTheNameIsStillTheConfiguredHost) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  auto c = config(4321);  // the configured port is never dialled
  // The tunnel address replaces the address that is dialled, while the TLS host stays as
  // configured. The opening succeeds because the certificate is checked against "localhost",
  // although the socket goes to 127.0.0.1.
  auto s = sqlserver_client_settings(c, "peer-secret", TunnelAddress{"127.0.0.1", server.port()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(s->tds.host, "localhost");
  EXPECT_TRUE(open(*s));
}

TEST_F(Transport, WrongPasswordIsTheServersLoginError) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  auto error = open_error(settings(config(server.port()), "wrong"));
  // The double space after "executing" is where a procedure name would stand; it is empty here.
  // The numbers come from the server's ERROR token.
  EXPECT_EQ(error,
            std::string(kSignInFailed) +
                "Token error: 'Login failed for user 'tavolk'.' on server fakesql executing  on "
                "line 1 (code: 18456, state: 1, class: 14)");
  // The rejected password must not leak into the message shown to the user.
  EXPECT_EQ(error.find("wrong"), std::string::npos);
  // A count of one shows that the login did reach the server and that the client did not try again
  // by itself.
  EXPECT_EQ(server.refused_logins(), 1u);
}

TEST_F(Transport, CaFileRules) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  // Writes in binary mode so the bytes reach the file unchanged, which the DER case further down
  // depends on.
  auto write = [&](const std::string& name, const std::string& content) {
    auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  };
  std::ifstream ca_in(certificates_.ca_file);
  std::string ca((std::istreambuf_iterator<char>(ca_in)), {});
  std::ifstream other_in(certificates_.other_ca_file);
  std::string other((std::istreambuf_iterator<char>(other_in)), {});

  // Uses the same server and config for each file, so a difference in the error comes from the
  // file alone.
  auto try_file = [&](const std::string& path) {
    auto c = config(server.port());
    c.tls_ca_file = path;
    return open_error(settings(c));
  };
  // Two valid certificates in one file are refused, just as a file with none is: the setting takes
  // exactly one. The file's path appears in the message, so it is kept for the comparison.
  const auto two = write("two.pem", ca + other);
  EXPECT_EQ(try_file(two), std::string(kSignInFailed) + "Certificate file " + two +
                               " contain 0 or more than 1 certs");
  const auto none = write("none.crt", "no certificate here\n");
  EXPECT_EQ(try_file(none), std::string(kSignInFailed) + "Certificate file " + none +
                                " contain 0 or more than 1 certs");
  // The content is the right CA; the extension alone gets it refused.
  EXPECT_EQ(try_file(write("ca.txt", ca)),
            std::string(kSignInFailed) +
                "Provided CA certificate with unsupported file-extension! Supported types are pem, "
                "crt and der.");
  // The upper-case extension is accepted and the file holds a single readable certificate, so the
  // failure moves on to the handshake: this CA did not sign the server's certificate.
  EXPECT_EQ(try_file(write("wrong.PEM", other))
                .rfind(std::string(kSignInFailed) + "Error forming TLS connection: ", 0),
            0u);

  // Upper-case extensions and DER are read.
  auto c = config(server.port());
  c.tls_ca_file = write("ca.CRT", ca);
  EXPECT_TRUE(open(settings(c)));
  auto bio = ca.find("-----BEGIN");
  ASSERT_NE(bio, std::string::npos);
  std::string der;
  {
    // Convert through openssl's command-line free form: decode the base64 body by hand.
    std::string body;
    // Drops the BEGIN and END lines and joins the rest, leaving one run of base64 text.
    std::istringstream lines(ca);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("-----", 0) != 0) body += line;
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each character adds 6 bits, and a byte is taken whenever 8 or more are waiting; `bits`
    // counts those not yet written. For "MII" the values are 12, 8, 8. After two characters the
    // buffer is 776 with 12 bits, and 776 >> 4 gives 0x30. After the third, 10 bits are waiting
    // and the low byte of 49672 >> 2 is 0x82. Those two bytes open a DER sequence.
    int bits = 0, buffer = 0;
    for (char ch : body) {
      auto at = kAlphabet.find(ch);
      // Skips what is outside the alphabet, such as the "=" padding. The few bits left over at the
      // end never reach 8 and so are not written.
      if (at == std::string::npos) continue;
      buffer = buffer << 6 | static_cast<int>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        der.push_back(static_cast<char>(buffer >> bits & 0xFF));
      }
    }
  }
  // Same certificate, now as raw DER: the opening must succeed just as it does with the PEM text.
  c.tls_ca_file = write("ca.der", der);
  EXPECT_TRUE(open(settings(c)));
}

TEST_F(Transport, CaFileSizeAndPresenceAreCheckedBeforeConnecting) {
  auto write_size = [&](const std::string& name, std::size_t size) {
    auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  };
  // No server is started. The file is examined while the settings are built, so both refusals come
  // before any connection.
  auto c = config(1433);
  // Exactly 4 MiB (4194304 bytes) passes and one byte more does not. The content is just "x", so
  // passing also shows that this step does not parse the certificate; that happens when
  // connecting.
  c.tls_ca_file = write_size("exact.pem", 4 * 1024 * 1024);
  EXPECT_TRUE(sqlserver_client_settings(c, std::nullopt, std::nullopt));
  c.tls_ca_file = write_size("over.pem", 4 * 1024 * 1024 + 1);
  auto over = sqlserver_client_settings(c, std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CoreError::invalid_input("CA certificate bundle exceeds 4 MiB"));
  // A missing file is a connection error, whereas one that is too large is invalid input. Callers
  // can tell the two apart by kind.
  c.tls_ca_file = (folder_.path() / "absent.pem").string();
  auto absent = sqlserver_client_settings(c, std::nullopt, std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(),
            CoreError::connection("Cannot read the SQL Server CA certificate file"));
}

// Checks the settings alone, so it needs neither the fixture nor a server. A missing password
// becomes an empty one, and the TLS mode is left at its default, which gives encryption level Off.
TEST(Settings, EndpointAndValidation) {
  ConnectionConfig c;
  c.name = "x";
  c.engine = EngineKind::Sqlserver;
  c.host = "dbhost";
  c.port = 1433;
  c.username = "u";
  c.database = "d";
  auto s = sqlserver_client_settings(c, std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "dbhost:1433");
  EXPECT_EQ(s->tds.password, "");
  EXPECT_EQ(s->tds.application, "Tavolk Varnel");
  EXPECT_EQ(s->tds.encryption, EncryptionLevel::Off);
  // An IPv6 address is put in brackets, since otherwise its colons could not be told from the one
  // before the port.
  c.host = "::1";
  EXPECT_EQ(sqlserver_client_settings(c, std::nullopt, std::nullopt)->endpoint, "[::1]:1433");
  // A host with a named instance after a backslash is refused as invalid input rather than passed
  // on as a host name.
  c.host = "db\\inst";
  auto named = sqlserver_client_settings(c, std::nullopt, std::nullopt);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), CoreError::Kind::InvalidInput);
}

TEST_F(Transport, UnreachableEndpoint) {
  std::uint16_t port;
  {
    // The server lives just long enough to yield a port number. Once the block closes nothing
    // listens there, so the connection attempt is refused.
    testing::FakeTdsServer server(server_options(Encryption::On));
    port = server.port();
  }
  EXPECT_EQ(open_error(settings(config(port))),
            "Cannot reach SQL Server at the configured endpoint");
}

TEST_F(Transport, StallDuringPreloginHitsTheOpenLimit) {
  auto options = server_options(Encryption::On);
  options.stall_prelogin = true;
  testing::FakeTdsServer server(options);
  // The limit passed is 100 ms to keep the test short, yet the message still says 10 seconds: its
  // text is fixed and not made from the limit.
  EXPECT_EQ(open_error(settings(config(server.port())), 100ms),
            "SQL Server connection exceeded 10 seconds");
}

TEST_F(Transport, PreludeErrorIsAQueryError) {
  auto options = server_options(Encryption::On);
  // Sign-in succeeds and the first batch fails. The error must therefore be of the Query kind and
  // start with "SQL Server:", without the sign-in prefix. The connect function is called directly
  // because the kind is needed as well as the text.
  options.fail_prelude = true;
  testing::FakeTdsServer server(options);
  auto connection = sqlserver_connect_transport(settings(config(server.port())), 10s);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(
      connection.error().text().rfind("SQL Server: Token error: ''QUERY_GOVERNOR_COST_LIMIT'", 0),
      0u)
      << connection.error().text();
}

// Every type through the wire, as ROW and as NBCROW.
TEST_F(Transport, TypedRowsOverTheWire) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  // These 35 columns, the values and the expected texts are parallel lists, matched by index. The
  // last four columns are of fixed-length types, which have no NULL form, and must stay last
  // because the loops below find them by counting back from the end.
  std::vector<tds::Column> columns = {tds::tinyint("a"),
                                      tds::smallint("b"),
                                      tds::int_("c"),
                                      tds::bigint("d"),
                                      tds::real("e"),
                                      tds::float_("f"),
                                      tds::money("g"),
                                      tds::smallmoney("h"),
                                      tds::bit("i"),
                                      tds::varchar("j"),
                                      tds::varchar_max("k"),
                                      tds::nvarchar("l"),
                                      tds::nvarchar_max("m"),
                                      tds::text("n"),
                                      tds::ntext("o"),
                                      tds::image("p"),
                                      tds::uniqueidentifier("q"),
                                      tds::varbinary("r"),
                                      tds::varbinary_max("s"),
                                      tds::decimal("t", 38, 4),
                                      tds::xml("u"),
                                      tds::datetime("v"),
                                      tds::smalldatetime("w"),
                                      tds::time("x", 7),
                                      tds::date("y"),
                                      tds::datetime2("z", 3),
                                      tds::datetimeoffset("aa", 0),
                                      tds::sql_variant("ab"),
                                      tds::sql_variant("ac"),
                                      tds::varchar("ad", 100, tds::collation_utf8()),
                                      tds::varchar("ae", 100, tds::collation_cyrillic()),
                                      tds::fixed_int("af"),
                                      tds::fixed_float("ag"),
                                      tds::fixed_money("ah"),
                                      tds::fixed_datetime("ai")};
  // Values are in wire units. Money counts ten-thousandths, so -5 reads as -0.0005. The decimal
  // has scale 4, so -123456789 reads as -12345.6789. The time counts 100 ns units: 863995000000 is
  // 86399.5 seconds, or 23:59:59.500. The datetimeoffset holds 04:30 UTC with 330 minutes, shown
  // as 10:00 at +05:30. The last value drops its first byte, the length, because a fixed-length
  // datetime column has none.
  std::vector<std::string> values = {value::intn(255, 1),
                                     value::intn(-32768, 2),
                                     value::intn(INT32_MIN, 4),
                                     value::intn(INT64_MIN, 8),
                                     value::floatn(0.1, 4),
                                     value::floatn(1e20, 8),
                                     value::moneyn(9'000'000'000'000'001, 8),
                                     value::moneyn(-5, 4),
                                     value::bitn(true),
                                     value::varchar("caf\xE9"),
                                     value::plp_bytes(std::string(9000, 'k'), 4000),
                                     value::nvarchar("Žluť 😀"),
                                     value::plp_utf16("long ✓", 3),
                                     value::text_value("old"),
                                     value::ntext_value("ňew"),
                                     value::text_value(std::string("\x01\x02", 2)),
                                     value::guid("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                                     value::varbinary(std::string("\x00\xff", 2)),
                                     value::plp_bytes(""),
                                     value::decimal(-123456789, 38),
                                     value::plp_utf16("<r a=\"1\"/>"),
                                     value::datetime(2024, 1, 2, 3, 4, 5, 1),
                                     value::smalldatetime(2024, 2, 29, 23, 59),
                                     value::time(863'995'000'000, 7),
                                     value::date(1, 1, 1),
                                     value::datetime2(2024, 1, 2, 11'045'120, 3),
                                     value::datetimeoffset(2024, 1, 1, 4 * 3600 + 30 * 60, 0, 330),
                                     value::variant_int(-7),
                                     value::variant_nvarchar("vär"),
                                     value::varchar("žluť"),
                                     value::varchar("\xCF\xF0\xE8"),
                                     value::fixed_int(5),
                                     value::fixed_float(-0.5),
                                     value::fixed_money(10000),
                                     value::datetime(1900, 1, 1, 0, 0, 0, 0).substr(1)};
  // The 4-byte 0.1 must print as 0.1, not as the longer digits it would show once widened to a
  // double. The last argument of the first datetime is one tick of 1/300 second, hence .003333333.
  // Binary values print as 0x and hex digits, and an empty one as 0x alone, which keeps it
  // distinct from NULL.
  std::vector<std::optional<std::string>> expected = {"255",
                                                      "-32768",
                                                      "-2147483648",
                                                      "-9223372036854775808",
                                                      "0.1",
                                                      "100000000000000000000",
                                                      "900000000000.0001",
                                                      "-0.0005",
                                                      "true",
                                                      "café",
                                                      std::string(9000, 'k'),
                                                      "Žluť 😀",
                                                      "long ✓",
                                                      "old",
                                                      "ňew",
                                                      "0x0102",
                                                      "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                                      "0x00ff",
                                                      "0x",
                                                      "-12345.6789",
                                                      "<r a=\"1\"/>",
                                                      "2024-01-02T03:04:05.003333333",
                                                      "2024-02-29T23:59:00",
                                                      "23:59:59.500",
                                                      "0001-01-01",
                                                      "2024-01-02T03:04:05.120",
                                                      "2024-01-01T10:00:00+05:30",
                                                      "-7",
                                                      "vär",
                                                      "žluť",
                                                      "При",
                                                      "5",
                                                      "-0.5",
                                                      "1",
                                                      "1900-01-01T00:00:00"};
  // Checked first because the loops below index all three lists by column; an entry missing from
  // one would compare each later column with the wrong value.
  ASSERT_EQ(columns.size(), values.size());
  ASSERT_EQ(columns.size(), expected.size());
  // The second row: every nullable column NULL (NBCROW marks them; the fixed ones hold values).
  std::vector<bool> nulls(columns.size(), true);
  std::vector<std::string> non_null;
  // Clears the NULL mark for the fixed-length columns and collects their values. An NBCROW carries
  // data just for unmarked columns, so the marks and this list must agree.
  for (std::size_t i = columns.size() - 4; i < columns.size(); ++i) {
    nulls[i] = false;
    non_null.push_back(values[i]);
  }
  // The third row: NULLs written in each type's own form.
  std::vector<std::string> explicit_nulls = {
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_ushort(),  value::null_plp(),     value::null_ushort(),
      value::null_plp(),     value::null_text(),    value::null_text(),    value::null_text(),
      value::null_bytelen(), value::null_ushort(),  value::null_plp(),     value::null_bytelen(),
      value::null_plp(),     value::null_bytelen(), value::null_bytelen(), value::null_bytelen(),
      value::null_bytelen(), value::null_bytelen(), value::null_bytelen(), value::null_variant(),
      value::null_variant(), value::null_ushort(),  value::null_ushort()};
  for (std::size_t i = columns.size() - 4; i < columns.size(); ++i)
    explicit_nulls.push_back(values[i]);
  // ORDER, INFO, RETURNSTATUS and the procedure-level DONE tokens stand between and after the
  // rows. They must be passed over without ending the table early or counting as a second result
  // set.
  server.reply("SELECT typed", {tds::colmetadata(columns) + tds::row(values) + tds::order(1) +
                                tds::nbcrow(nulls, non_null) + tds::row(explicit_nulls) +
                                tds::info(5701, "changed") + tds::return_status(0) +
                                tds::done_in_proc(tds::kDoneCount | tds::kDoneMore, 3) +
                                tds::done_proc(0, 0) + tds::done(tds::kDoneCount, 3)});
  auto connection = open(settings(config(server.port())));
  ASSERT_TRUE(connection);
  auto read = sqlserver_read_result(*connection, "SELECT typed", 10);
  ASSERT_TRUE(read.table) << (read.error ? read.error->text() : "");
  const auto& table = *read.table;
  ASSERT_EQ(table.rows.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.rows[0][i], expected[i]) << "column " << table.columns[i];
    // Indexes 31 to 34 hold the same value in all three rows; the others must be NULL in the
    // second and third.
    const bool fixed = i >= columns.size() - 4;
    EXPECT_EQ(table.rows[1][i], fixed ? expected[i] : std::nullopt)
        << "column " << table.columns[i];
    EXPECT_EQ(table.rows[2][i], fixed ? expected[i] : std::nullopt)
        << "column " << table.columns[i];
  }
  // Three rows against a limit of 10, so nothing was cut off.
  EXPECT_FALSE(table.truncated);
}

// Values beyond what the server's own types hold (a time of day of 24 hours or more, a date
// past 9999-12-31 or before 0001-01-01 at its offset, an offset beyond 14 hours, a decimal
// sign byte other than 0 or 1, more digits than its precision) are refused naming their
// type; the values at the edges pass. A decimal described with a precision outside 1 to 38
// or a scale above its precision, and an ERROR token where a PLP chunk length belongs, are
// malformed replies.
TEST_F(Transport, OutOfRangeValuesAreRefusedNamingTheirType) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  const std::string time_rule = "must hold a time of day below 24 hours";
  const std::string date_rule = "must be a date from 0001-01-01 to 9999-12-31";
  // Builds the whole error text, so a case fails if the message names the wrong type or the wrong
  // rule.
  auto refused = [](const std::string& type, const std::string& rule) {
    return "SQL Server: Conversion error: a " + type + " value " + rule;
  };
  auto malformed_decimal = [](const std::string& described) {
    return "SQL Server: Protocol error: the reply is malformed: a decimal described as " +
           described + "; a decimal's precision is 1 to 38 and its scale at most its precision";
  };
  // An sql_variant holding a decimal(5,9) whose value is 1.
  const std::string variant_decimal_5_9("\x09\x00\x00\x00\x6A\x02\x05\x09\x01\x01\x00\x00\x00", 13);
  constexpr std::uint64_t kDay7 = 864'000'000'000;  // a day in units of 100 ns
  // 10 to the power 38 is the smallest number with 39 digits, one too many for the largest
  // precision. It needs more than 64 bits but stays below the signed 128-bit maximum of about 1.7
  // times 10 to the 38, so the casts below keep its value.
  unsigned __int128 ten_to_38 = 1;
  for (int i = 0; i < 38; ++i) ten_to_38 *= 10;
  // A decimal(9,0) value's bytes with the sign byte `sign`.
  auto decimal_with_sign = [](char sign) {
    // The bytes are a length of 5, the sign, and the magnitude 1 in four bytes, low byte first.
    // Sign 0 means negative and 1 positive, which is why the case with sign 0 expects -1.0.
    return std::string("\x05", 1) + sign + std::string("\x01\x00\x00\x00", 4);
  };
  // Starts with a PLP total length of 100 in eight bytes, low byte first. The ERROR token follows
  // where the first chunk length should be, so its opening bytes are taken as that length and
  // cannot agree with the total.
  std::string plp_with_error;
  for (int i = 0; i < 8; ++i) plp_with_error.push_back(i == 0 ? 100 : 0);
  plp_with_error += tds::error(297, 1, 16, "No.", "fakesql", "", 1);
  struct Case {
    tds::Column column;
    std::string value;
    std::string expected;  // the cell's text, or the error
  };
  // Limits are tried in pairs, just inside and just outside. For datetimeoffset the date range
  // applies to the local time. 0001-01-01 at 00:00 UTC and -14:00 falls in the year before and is
  // refused, while 50400 seconds (14:00 UTC) lands exactly on midnight and passes. 9999-12-31 at
  // 10:00 UTC and +14:00 runs into the next day and is refused. 40800 seconds is 11:20 UTC, which
  // at +14:00 gives 01:20 on the following day.
  const std::vector<Case> cases = {
      {tds::time("t", 7), value::time(kDay7, 7), refused("time", time_rule)},
      {tds::time("t", 7), value::time(kDay7 - 1, 7), "23:59:59.999999900"},
      {tds::time("t", 0), value::time(86'400, 0), refused("time", time_rule)},
      {tds::time("t", 0), value::time(86'399, 0), "23:59:59"},
      {tds::datetime2("d", 7), value::datetime2(1, 1, 1, kDay7 + 5, 7),
       refused("datetime2", time_rule)},
      {tds::datetime2("d", 7), value::datetime2(1, 1, 1, 0xFF'FFFF'FFFFull, 7),
       refused("datetime2", time_rule)},
      {tds::datetime2("d", 0), value::datetime2(10000, 1, 1, 0, 0),
       refused("datetime2", date_rule)},
      {tds::datetime2("d", 0), value::datetime2(9999, 12, 31, 86'399, 0), "9999-12-31T23:59:59"},
      {tds::date("d"), value::date(10000, 1, 1), refused("date", date_rule)},
      {tds::date("d"), std::string("\x03\xFF\xFF\xFF", 4), refused("date", date_rule)},
      {tds::date("d"), value::date(9999, 12, 31), "9999-12-31"},
      {tds::date("d"), value::date(1, 1, 1), "0001-01-01"},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(2021, 8, 2, 40'800, 0, 5000),
       refused("datetimeoffset", "must have an offset from -14:00 to +14:00")},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(2021, 8, 2, 40'800, 0, -841),
       refused("datetimeoffset", "must have an offset from -14:00 to +14:00")},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(1, 1, 1, 0, 0, -840),
       refused("datetimeoffset", date_rule)},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(9999, 12, 31, 36'000, 0, 840),
       refused("datetimeoffset", date_rule)},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(2021, 8, 2, 86'400, 0, 0),
       refused("datetimeoffset", time_rule)},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(2021, 8, 2, 40'800, 0, 840),
       "2021-08-03T01:20:00+14:00"},
      {tds::datetimeoffset("o", 0), value::datetimeoffset(1, 1, 1, 50'400, 0, -840),
       "0001-01-01T00:00:00-14:00"},
      {tds::decimal("n", 9, 0), decimal_with_sign('\x07'),
       refused("decimal", "must have a sign byte of 0 or 1")},
      {tds::decimal("n", 9, 0), decimal_with_sign('\x00'), "-1.0"},
      {tds::decimal("n", 38, 0), value::decimal(static_cast<__int128>(ten_to_38), 38),
       refused("decimal", "must have at most 38 digits")},
      {tds::decimal("n", 38, 0), value::decimal(-static_cast<__int128>(ten_to_38 - 1), 38),
       "-" + std::string(38, '9') + ".0"},
      {tds::decimal("n", 0, 0), value::decimal(0, 1), malformed_decimal("decimal(0,0)")},
      {tds::decimal("n", 39, 0), value::decimal(1, 38), malformed_decimal("decimal(39,0)")},
      {tds::decimal("n", 5, 9), value::decimal(1, 5), malformed_decimal("decimal(5,9)")},
      {tds::sql_variant("v"), variant_decimal_5_9, malformed_decimal("decimal(5,9)")},
      {tds::decimal("n", 5, 5), value::decimal(1, 5), "0.00001"},
      {tds::decimal("n", 5, 0), value::decimal(100000, 5),
       refused("decimal", "must have at most 5 digits")},
      {tds::decimal("n", 5, 0), value::decimal(-99999, 5), "-99999.0"},
      {tds::datetime("v"), value::datetime(10000, 1, 1, 0, 0, 0, 0),
       refused("datetime", "must be a date from 1753-01-01 to 9999-12-31")},
      {tds::datetime("v"), value::datetime(1752, 12, 31, 0, 0, 0, 0),
       refused("datetime", "must be a date from 1753-01-01 to 9999-12-31")},
      {tds::datetime("v"), value::datetime(1753, 1, 1, 0, 0, 0, 0), "1753-01-01T00:00:00"},
      {tds::varbinary_max("b"), plp_with_error,
       "SQL Server: Protocol error: the reply is malformed: a PLP value's chunks disagree with "
       "its length"},
  };
  // Gives each case its own SQL text, since the server picks the reply by it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string sql = "SELECT case_" + std::to_string(i);
    server.reply(sql,
                 {tds::colmetadata({cases[i].column}) + tds::row({cases[i].value}) + tds::done()});
  }
  auto s = settings(config(server.port()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // A new connection for each case, so a reply refused halfway cannot disturb the next one.
    auto connection = open(s);
    ASSERT_TRUE(connection);
    auto read = sqlserver_read_result(*connection, "SELECT case_" + std::to_string(i), 1);
    // One expected string serves both outcomes. The error texts begin with "SQL Server:" and the
    // cell texts do not, so a value accepted or refused by mistake fails the comparison.
    if (read.table) {
      ASSERT_EQ(read.table->rows.size(), 1u);
      EXPECT_EQ(read.table->rows[0][0], cases[i].expected);
    } else {
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->text(), cases[i].expected);
      EXPECT_EQ(read.error->kind(), CoreError::Kind::Query);
    }
  }
}

TEST_F(Transport, ResultShapes) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  // Makes n integer columns with distinct names; row_of makes a row of the same width, and the two
  // must be called with the same n.
  auto columns = [](std::size_t n) {
    std::vector<tds::Column> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(tds::int_("c" + std::to_string(i)));
    return list;
  };
  auto row_of = [](std::size_t n) {
    return tds::row(std::vector<std::string>(n, value::intn(1, 4)));
  };
  server.reply("SELECT 128", {tds::colmetadata(columns(128)) + row_of(128) + tds::done()});
  server.reply("SELECT 129", {tds::colmetadata(columns(129)) + row_of(129) + tds::done()});
  // The first DONE carries the "more" flag, which announces another result set. The reader must
  // refuse the answer as a whole rather than return the first table.
  server.reply("SELECT two", {tds::colmetadata(columns(1)) + row_of(1) + tds::done(tds::kDoneMore) +
                              tds::colmetadata(columns(1)) + row_of(1) + tds::done()});
  server.reply("SELECT missing",
               {tds::error(208, 1, 16, "Invalid object name 'missing'.", "fakesql", "", 1) +
                tds::done(tds::kDoneError)});
  // A statement that returns no columns is answered with DONE alone and has to read as an empty
  // table, not as an error.
  server.reply("SET ANSI_NULLS ON", {tds::done()});
  server.reply("SELECT rows",
               {tds::colmetadata(columns(1)) + row_of(1) + row_of(1) + row_of(1) + tds::done()});

  // Opens a new connection for each query, so the refused results leave nothing behind for the
  // next.
  auto run = [&](std::string_view sql, std::size_t limit = 10) {
    auto connection = open(settings(config(server.port())));
    return sqlserver_read_result(*connection, sql, limit);
  };
  auto wide = run("SELECT 128");
  ASSERT_TRUE(wide.table);
  EXPECT_EQ(wide.table->columns.size(), 128u);
  // 128 columns is the largest accepted width; one more is refused.
  EXPECT_EQ(run("SELECT 129").error->text(), "SQL Server result exceeds 128 columns");
  EXPECT_EQ(run("SELECT two").error->text(), "Multiple SQL Server result sets are unavailable");
  EXPECT_EQ(run("SELECT missing").error,
            CoreError::query("SQL Server: Token error: 'Invalid object name 'missing'.' on server "
                             "fakesql executing  on line 1 (code: 208, state: 1, class: 16)"));
  auto nothing = run("SET ANSI_NULLS ON");
  ASSERT_TRUE(nothing.table);
  EXPECT_EQ(*nothing.table, Table{});
  // Three rows come back and the limit is 1: one is kept, and the flag tells the caller that the
  // rest were dropped.
  auto limited = run("SELECT rows", 1);
  ASSERT_TRUE(limited.table);
  EXPECT_EQ(limited.table->row_count, 1u);
  EXPECT_TRUE(limited.table->truncated);
}

// The bytes a batch answer takes on a clear-text connection: the tokens in 4096-byte packets.
std::uint64_t wire_size(std::size_t payload) {
  // A 4096-byte packet has an 8-byte header and room for 4088 bytes of tokens; adding 4087 before
  // dividing rounds the packet count up. 4088 bytes take one packet and 4096 bytes on the wire;
  // 4089 take two packets and 4105 bytes.
  return payload + 8 * ((payload + 4087) / 4088);
}

TEST_F(Transport, WireLimitIsExact) {
  // Encryption is off on both sides, so after the login the batches travel in clear text. TLS
  // records would add bytes and the exact count below would no longer hold.
  testing::FakeTdsServer server(server_options(Encryption::Off));
  const std::string answer =
      tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}) + tds::done();
  server.reply("SELECT 1", {answer});
  // Over 10 MiB in one answer, on a fresh counter.
  std::string big = tds::colmetadata({tds::varbinary_max("b")});
  // Twelve rows of 1 MiB each. The size alone must trip the limit, since the counter is set to
  // zero before this answer is read.
  for (int i = 0; i < 12; ++i)
    big += tds::row({value::plp_bytes(std::string(1024 * 1024, 'b'), 8000)});
  server.reply("SELECT big", {big + tds::done()});
  auto c = config(server.port(), TlsMode::Disable);
  c.tls_ca_file.reset();
  auto s = settings(c);
  s.tds.trust.ca_file = certificates_.ca_file.string();

  for (std::uint64_t over : {0u, 1u}) {
    auto connection = open(s);
    ASSERT_TRUE(connection);
    // Set after the opening, replacing whatever the sign-in and prelude had counted. With 0 added,
    // the last byte of the answer brings the counter exactly to the limit, which is allowed; with
    // 1 added the same answer goes over by one byte.
    connection->wire_bytes()->store(kWireLimitBytes - wire_size(answer.size()) + over);
    auto read = sqlserver_read_result(*connection, "SELECT 1", 10);
    if (over == 0) {
      ASSERT_TRUE(read.table) << read.error->text();
      EXPECT_EQ(connection->wire_bytes()->load(), kWireLimitBytes);
    } else {
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->text(),
                "SQL Server: An error occurred during the attempt of performing I/O: SQL Server "
                "response exceeded the wire byte limit");
    }
  }
  auto connection = open(s);
  connection->wire_bytes()->store(0);
  // Rows past the limit are read and dropped: only the wire limit can stop this answer.
  auto read = sqlserver_read_result(*connection, "SELECT big", 0);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->text(),
            "SQL Server: An error occurred during the attempt of performing I/O: SQL Server "
            "response exceeded the wire byte limit");
  // The counter stops at or below the limit even when the answer is refused, so a refused read
  // does not push it past.
  EXPECT_LE(connection->wire_bytes()->load(), kWireLimitBytes);
}

TEST_F(Transport, AttentionAcknowledgedOrIgnored) {
  const std::string cancelled =
      "Token error: 'The query was cancelled.' on server fakesql executing  on line 1 (code: "
      "3621, state: 0, class: 16)";
  // The error is what the wait for the acknowledgement must report, with nullopt meaning success.
  // An ERROR token ahead of the acknowledgement is reported even though the acknowledgement itself
  // arrives.
  struct Case {
    std::string name;
    std::string reply;  // the acknowledgement; empty: the server ignores the Attention
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"DONE", tds::done(tds::kDoneAttention), std::nullopt},
      {"DONEPROC", tds::done_proc(tds::kDoneAttention), std::nullopt},
      {"DONEINPROC", tds::done_in_proc(tds::kDoneAttention), std::nullopt},
      {"after other tokens",
       tds::info(8153, "Null value is eliminated.") + tds::done_in_proc(0) +
           tds::done(tds::kDoneAttention),
       std::nullopt},
      {"error on the way",
       tds::error(3621, 0, 16, "The query was cancelled.", "fakesql", "", 1) +
           tds::done(tds::kDoneAttention),
       cancelled},
      {"ignored", std::string(), "the operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = server_options(Encryption::On);
    // An empty reply in the table turns into a server that never answers; otherwise the given
    // tokens are sent as its answer to the Attention.
    options.ignore_attention = c.reply.empty();
    if (!c.reply.empty()) options.attention_reply = c.reply;
    testing::FakeTdsServer server(options);
    // Sends the columns and a row, then holds the answer open, so the read has begun when its
    // deadline passes.
    server.reply("SELECT slow",
                 {tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}), true});
    auto connection = open(settings(config(server.port())));
    ASSERT_TRUE(connection);
    connection->set_deadline(std::chrono::steady_clock::now() + 100ms);
    auto read = sqlserver_read_result(*connection, "SELECT slow", 10);
    EXPECT_EQ(read.stopped, TdsError::Kind::TimedOut);
    // The first deadline has already passed and would end the Attention exchange at once, so it
    // has to be renewed. The ignored case gets 200 ms because it must wait out the whole time; the
    // others get 10 seconds and finish as soon as the reply comes.
    connection->set_deadline(std::chrono::steady_clock::now() + (c.reply.empty() ? 200ms : 10s));
    ASSERT_TRUE(connection->send_attention());
    auto ack = connection->await_attention_ack();
    // Turns success into nullopt and failure into its text, so a single comparison covers both
    // kinds of case.
    EXPECT_EQ(ack ? std::nullopt : std::optional<std::string>(ack.error().text), c.error);
    // The fake counts the Attention once it has read it; an answer proves it was read.
    if (!c.reply.empty()) {
      EXPECT_EQ(server.attentions(), 1u);
    }
  }
}

// A read stopped inside a token leaves the stream at that token's start: the Attention wait
// reads the rest of the answer from there, wherever the stop fell.
TEST_F(Transport, AttentionAfterAReadStoppedInsideAToken) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  const std::string begun = tds::colmetadata({tds::int_("n"), tds::nvarchar("s", 256)}) +
                            tds::row({value::intn(1, 4), value::nvarchar("a")});
  const std::string row = tds::row({value::intn(2, 4), value::nvarchar("second row")});
  // Stops short of the row's full length, so the second row is always broken off partway, from its
  // token byte up to its last byte.
  for (std::size_t cut = 1; cut < row.size(); ++cut) {
    SCOPED_TRACE("row cut at " + std::to_string(cut));
    const std::string sql = "SELECT slow " + std::to_string(cut);
    // Sends a complete row and the start of another, then pauses; the remaining bytes come later.
    // The SQL text contains the cut, so each round finds its own reply.
    server.reply(sql, {begun + row.substr(0, cut), true, row.substr(cut)});
    auto connection = open(settings(config(server.port())));
    ASSERT_TRUE(connection);
    connection->set_deadline(std::chrono::steady_clock::now() + 50ms);
    auto read = sqlserver_read_result(*connection, sql, 10);
    EXPECT_EQ(read.stopped, TdsError::Kind::TimedOut);
    connection->set_deadline(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(connection->send_attention());
    // Success means the rest of the broken row was read as a row. Had the stream kept its place in
    // the middle of the token, the leftover bytes would be taken for new tokens.
    auto ack = connection->await_attention_ack();
    EXPECT_TRUE(ack) << (ack ? "" : ack.error().text);
  }
}

TEST_F(Transport, RowsThenInfoOrErrorSplitAtEveryByte) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  const std::string columns = tds::colmetadata({tds::int_("n"), tds::nvarchar("s", 256)});
  // Twenty rows go ahead of the token under test, so the reader is already well into the result
  // when the split comes.
  std::string rows;
  for (int i = 0; i < 20; ++i)
    rows += tds::row({value::intn(i, 4), value::nvarchar("row " + std::to_string(i))});
  const std::string info =
      tds::info(8153, "Warning: Null value is eliminated by an aggregate or other SET operation.");
  const std::string error =
      tds::error(8134, 1, 16, "Divide by zero error encountered.", "fakesql", "", 1);
  const std::string done = tds::done(tds::kDoneError);
  server.reply("SELECT info", {columns + rows + info + tds::done(tds::kDoneCount, 20)});
  server.reply("SELECT error", {columns + rows + error + done});
  server.reply("SELECT 1",
               {tds::colmetadata({tds::int_("n")}) + tds::row({value::intn(1, 4)}) + tds::done()});
  // One connection serves all the splits, so bytes left unread by one answer would show up in the
  // next.
  auto connection = open(settings(config(server.port())));
  ASSERT_TRUE(connection);
  const std::string divide =
      "SQL Server: Token error: 'Divide by zero error encountered.' on server fakesql executing  "
      "on line 1 (code: 8134, state: 1, class: 16)";
  for (bool failing : {false, true}) {
    const std::string& token = failing ? error : info;
    // Offset of the INFO or ERROR token: it begins right after the column description and the
    // rows.
    const std::size_t start = columns.size() + rows.size();
    // Every boundary from the token's first byte to the last byte of the DONE after it.
    for (std::size_t at = start; at < start + token.size() + done.size(); ++at) {
      SCOPED_TRACE(std::string(failing ? "error" : "info") + " split at " + std::to_string(at));
      server.set_split_at(at);
      auto read = sqlserver_read_result(*connection, failing ? "SELECT error" : "SELECT info", 100);
      // The error replaces the table even though all twenty rows arrived before it. With INFO in
      // the same place the table is kept whole.
      if (failing) {
        ASSERT_TRUE(read.error);
        EXPECT_EQ(read.error->text(), divide);
      } else {
        ASSERT_TRUE(read.table) << read.error->text();
        EXPECT_EQ(read.table->row_count, 20u);
        EXPECT_EQ(read.table->rows[19][1], "row 19");
      }
      // The connection's next batch reads its own reply.
      auto next = sqlserver_read_result(*connection, "SELECT 1", 10);
      ASSERT_TRUE(next.table);
      ASSERT_EQ(next.table->rows.size(), 1u);
      EXPECT_EQ(next.table->rows[0][0], "1");
    }
  }
}

TEST_F(Transport, LoginRepliesSplitAtEveryByte) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  // Both settings are built once; the loop changes nothing but the place where the server splits
  // its messages.
  auto good = settings(config(server.port()));
  auto bad = settings(config(server.port()), "wrong");
  // Past the longest login reply; a split beyond a message's end changes nothing.
  for (std::size_t at = 1; at < 200; ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    server.set_split_at(at);
    // Opening covers the login reply and the prelude's answer, so the split is tried on both; the
    // refused login follows with the same split.
    EXPECT_TRUE(open(good));
    EXPECT_EQ(open_error(bad),
              std::string(kSignInFailed) +
                  "Token error: 'Login failed for user 'tavolk'.' on server fakesql executing  on "
                  "line 1 (code: 18456, state: 1, class: 14)");
  }
}

TEST(Packets, LengthIsBoundedByWhatTdsAllows) {
  // Both sides of each limit: 7 is shorter than the header, 8 is a header with no payload, 32767
  // is the largest accepted length, and 32768 and 65535 are above it.
  for (std::size_t length : {7u, 8u, 4096u, 32767u, 32768u, 65535u}) {
    SCOPED_TRACE(length);
    // The packet length is written high byte first, unlike the lengths inside tokens, and includes
    // the header: 4096 becomes 0x10 0x00.
    std::string input = {
        4, 1, static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), 0, 0, 1, 0};
    // Fills up to the stated length so the packet is complete. The minimum of 8 keeps the header
    // whole in the 7 case, so that it is refused for its length and not treated as a header still
    // arriving.
    input.resize(std::max<std::size_t>(length, 8), 'x');
    auto packet = take_packet(input);
    if (length < 8 || length > 32767) {
      ASSERT_FALSE(packet);
      EXPECT_EQ(packet.error().text,
                "Protocol error: packet length " + std::to_string(length) + " is invalid");
    } else {
      ASSERT_TRUE(packet);
      // The first check is that there was no error, this one that a whole packet was available;
      // the payload is then the length less the 8 header bytes.
      ASSERT_TRUE(*packet);
      EXPECT_EQ((*packet)->payload.size(), length - 8);
    }
  }
}

TEST_F(Transport, InterruptFromAnotherThreadStopsARead) {
  testing::FakeTdsServer server(server_options(Encryption::On));
  // Nothing is sent before the pause, so the interrupt is what ends the read.
  server.reply("SELECT slow", {std::string(), true});
  auto connection = open(settings(config(server.port())));
  ASSERT_TRUE(connection);
  std::thread canceller([&] {
    // The read may not have started yet: the interrupt holds for it either way.
    connection->interrupt();
  });
  auto read = sqlserver_read_result(*connection, "SELECT slow", 10);
  // Joined before the results are checked and before the interrupt is cleared; otherwise a late
  // interrupt could arrive after the clearing and stop the Attention exchange.
  canceller.join();
  EXPECT_EQ(read.stopped, TdsError::Kind::Interrupted);
  // The interrupt stays in force until cleared, so without this line the Attention exchange would
  // be stopped as well.
  connection->clear_interrupt();
  connection->set_deadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(connection->send_attention());
  auto ack = connection->await_attention_ack();
  EXPECT_TRUE(ack) << (ack ? "" : ack.error().text);
}

}  // namespace
}  // namespace tavolk::sqlserver
