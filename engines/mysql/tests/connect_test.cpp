// The connector against the real servers: flavour and version, the probes, TLS (checked
// against the configured name also behind a tunnel address, never falling back to clear
// text), the 10-second limit, LOCAL INFILE refused, sign-in defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "client.hpp"
#include "mysql_test_support.hpp"
#include "packet_meter.hpp"
#include "session.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;

// The supported range is half open: its first id is accepted and its end id is the first one
// refused. The table therefore tests each edge from both sides, plus 0 as an id far below the
// range.
TEST(ClientLibrary, OnlyTheSupportedSeriesIsUsed) {
  // Ids pack a version as major * 10000 + minor * 100 + patch, so the integer division leaves the
  // major number. With 30401 it gives 3, and the text searched for ends in "libmariadb 3.",
  // leaving minor and patch to the exact check below.
  const std::string range = "this build of Tavolk works only with libmariadb " +
                            std::to_string(TAVOLK_MARIADB_SUPPORTED_FROM_ID / 10000) + ".";
  struct Case {
    unsigned long version;
    bool used;
  } cases[] = {
      {TAVOLK_MARIADB_SUPPORTED_FROM_ID, true},
      {TAVOLK_MARIADB_SUPPORTED_FROM_ID + 20, true},  // a patch release
      {TAVOLK_MARIADB_SUPPORTED_BELOW_ID - 1, true},
      {TAVOLK_MARIADB_SUPPORTED_FROM_ID - 1, false},
      {TAVOLK_MARIADB_SUPPORTED_BELOW_ID, false},
      {TAVOLK_MARIADB_SUPPORTED_BELOW_ID + 101, false},
      {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // An empty result means the library may be used, and a value is the message to show. That is
    // why the comparison with used negates has_value().
    auto refusal = client_library_refusal(c.version);
    EXPECT_EQ(!refusal.has_value(), c.used);
    if (refusal) {
      EXPECT_NE(refusal->find(range), std::string::npos) << *refusal;
    }
  }
  // The whole sentence is compared here, with 30401 decoded as 3.4.1. The range is spelled out as
  // literals, so this text has to change together with the TAVOLK_MARIADB_SUPPORTED ids.
  EXPECT_EQ(*client_library_refusal(30401),
            "The MySQL client library on this system is libmariadb 3.4.1, but this build of "
            "Tavolk works only with libmariadb 3.3.0 up to, not including, 3.4.0 (it relies on "
            "that series' internals); install a libmariadb in that range.");
  // The library this test runs on is one the engine uses.
  EXPECT_EQ(client_library_refusal(mysql_get_client_version()), std::nullopt);
}

// Builds a server greeting by hand and checks which pairs of connection id and version text the
// meter recognises. The id is sent low byte first, so 0x01020304 appears as 04 03 02 01.
TEST(ClientLibrary, TheReadHookSeesTheGreetingTheClientParsed) {
  // Version 10, "5.5.5-10.11.6-MariaDB", connection id 0x01020304, then the rest.
  std::string greeting = std::string(1, '\x0a') + "5.5.5-10.11.6-MariaDB" + '\0' +
                         std::string("\x04\x03\x02\x01", 4) + "01234567" + '\0';
  // A packet header is three length bytes, low byte first, and a sequence number. This greeting is
  // 36 bytes long, so its length fits in the first byte and the other three can be zero.
  std::string packet =
      std::string(1, static_cast<char>(greeting.size())) + std::string("\0\0\0", 3) + greeting;
  PacketMeter meter;
  // Feeding one byte per call makes the meter put the header and the greeting together across
  // calls, as it must when a socket read ends in the middle of a packet.
  for (char byte : packet) meter.take(reinterpret_cast<const unsigned char*>(&byte), 1);
  // MariaDB servers put "5.5.5-" before their version in the greeting and the client library drops
  // it. The meter has to match the text with and without that prefix.
  EXPECT_TRUE(meter.saw_greeting_of(0x01020304, "10.11.6-MariaDB"));
  EXPECT_TRUE(meter.saw_greeting_of(0x01020304, "5.5.5-10.11.6-MariaDB"));
  EXPECT_FALSE(meter.saw_greeting_of(0x01020305, "10.11.6-MariaDB"));
  EXPECT_FALSE(meter.saw_greeting_of(0x01020304, "8.0.36"));
  // A meter that has taken no bytes matches nothing, not even the id 0 and empty version that
  // unset fields could equal by accident.
  EXPECT_FALSE(PacketMeter().saw_greeting_of(0, ""));
}

TEST(PacketMeter, AnErrorPacketIsMalformedWhenCutShortOrWithoutItsSqlstate) {
  const std::string cut = "its error packet is cut short";
  const std::string bare = "its error packet has no SQLSTATE";
  // An error packet is 0xff, a two-byte error number (15 04 is 0x0415, or 1045), then '#' and five
  // SQLSTATE characters, then the message. "#4200" has the marker but one character too few, so it
  // counts as cut short, while a packet without '#' counts as bare. Payloads that do not begin
  // with 0xff are no error packets and have no fault.
  struct Case {
    std::string payload;
    std::string fault;  // how it begins; empty: none
  } cases[] = {
      {"\xff", cut},
      {"\xff\x15\x04", bare},
      {"\xff\x15\x04#4200", cut},
      {"\xff\x15\x04#42000", ""},
      {"\xff\x15\x04#42000You have an error", ""},
      {"\xff\x15\x04"
       "Access denied",
       bare},
      {std::string("\x00\x00\x00\x02\x00\x00\x00", 7), ""},
      {"\x01x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The sequence number is 1 here because the packet stands for a reply to a client's packet
    // numbered 0.
    std::string packet =
        std::string(1, static_cast<char>(c.payload.size())) + std::string("\0\0\1", 3) + c.payload;
    PacketMeter meter;
    // Sign-in is marked as ended before the packet arrives, so these cases are about replies to
    // statements. A refusal sent in place of the greeting may lack the SQLSTATE, as the TlsCheck
    // test at the end shows.
    meter.end_sign_in();
    meter.take(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
    // The position asked about is the total number of bytes taken, header included: 5 for the
    // one-byte payload.
    std::string fault = meter.error_packet_fault_at(packet.size()).value_or("");
    // Comparing only the beginning lets the fault text go on with details. For an empty
    // expectation this compares two empty strings and proves nothing, so the next check is needed
    // to show that no fault was reported.
    EXPECT_EQ(fault.substr(0, c.fault.size()), c.fault);
    EXPECT_EQ(fault.empty(), c.fault.empty()) << fault;
  }
}

// MariaDB is recognised from either the version or the comment, whatever the case of its letters:
// "10.6.16" says nothing by itself, but "mariaDB.org" in the comment decides it. Anything
// unrecognised, empty input included, is MySQL. The short version stops at the first '-' or '+',
// so "8.0.36-28" becomes "8.0.36".
TEST(Flavor, FromVersionAndComment) {
  struct Case {
    std::string version, comment, flavor, short_version;
  } cases[] = {
      {"10.11.6-MariaDB-log", "anything", "MariaDB", "10.11.6"},
      {"8.0.36-28", "Percona Server (GPL), Release 28", "Percona Server", "8.0.36"},
      {"8.4.0", "MySQL Community Server - GPL", "MySQL", "8.4.0"},
      {"10.6.16", "mariaDB.org binary distribution", "MariaDB", "10.6.16"},
      {"5.7.44+build1", "", "MySQL", "5.7.44"},
      {"", "", "MySQL", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql_flavor(c.version, c.comment), c.flavor) << c.version;
    EXPECT_EQ(mysql_short_version(c.version), c.short_version) << c.version;
  }
}

TEST(Views, ListFollowsTheDigestProbe) {
  // Reduces the descriptors to their ids in the order given, so the comparisons below fix the
  // order of the views as well as their presence.
  auto ids = [](const std::vector<ViewDescriptor>& views) {
    std::vector<std::string> out;
    for (const auto& view : views) out.push_back(view.id);
    return out;
  };
  EXPECT_EQ(ids(mysql_views(true)),
            (std::vector<std::string>{"overview", "sessions", "locks", "queries", "tables",
                                      "indexes", "innodb", "replication", "console"}));
  EXPECT_EQ(ids(mysql_views(false)),
            (std::vector<std::string>{"overview", "sessions", "locks", "tables", "indexes",
                                      "innodb", "replication", "console"}));
  // Position 6 is "innodb" only in the full list. Without "queries" it moves to position 5.
  EXPECT_EQ(mysql_views(true)[6].title, "InnoDB");
}

// Runs sql through the session's console and returns the last cell of the first row of the last
// statement. Failures come back as marker texts instead of being asserted, so a failed comparison
// prints the reason. SQL NULL becomes the text "NULL", which differs from an empty string.
std::string console_value(EngineSession& session, const std::string& sql) {
  auto output = session.run_console(sql);
  if (!output) return "FAILED: " + core_error_display(output.error());
  const json::Value* statements = output->find("statements");
  if (statements == nullptr || statements->as_array().empty()) return "NO STATEMENT";
  // The last statement must carry rows, since the lookup is dereferenced unchecked. Use this
  // helper with statements that return a result set.
  const json::Value& rows = *statements->as_array().back().find("rows");
  if (rows.as_array().empty()) return "NO ROW";
  // Taking the last cell serves both shapes used here: SHOW STATUS returns name and value, where
  // the value is wanted, and a SELECT of one column has a single cell.
  const json::Value& cell = rows.as_array()[0].as_array().back();
  return std::string(cell.is_null() ? "NULL" : cell.as_string());
}

TEST(Connect, MariadbFlavourProbesAndPlainConnection) {
  TAVOLK_REQUIRE_MARIADB(server);
  auto session = server.connector().connect(server.config("ADMIN"),
                                            MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_EQ((*session)->server().engine, EngineKind::Mysql);
  EXPECT_EQ((*session)->server().flavor, "MariaDB");
  // rfind with position 0 can match only at the start, so this is a test for the prefix "10.11."
  // that accepts any patch release.
  EXPECT_EQ((*session)->server().version.rfind("10.11.", 0), 0u) << (*session)->server().version;
  EXPECT_EQ((*session)->server().version.find('-'), std::string::npos);
  auto views = (*session)->views();
  // The "queries" view depends on the digest probe made for this account, so its presence shows
  // that the probe succeeded. The next test covers an account for which it is missing.
  EXPECT_TRUE(std::any_of(views.begin(), views.end(), [](auto& v) { return v.id == "queries"; }));
  // disable sends no TLS.
  EXPECT_EQ(console_value(**session, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), "");
  // The connection attribute names the program.
  EXPECT_EQ(console_value(**session,
                          "SELECT ATTR_VALUE FROM performance_schema.session_connect_attrs WHERE "
                          "PROCESSLIST_ID = CONNECTION_ID() AND ATTR_NAME = 'program_name'"),
            "Tavolk");
}

TEST(Connect, AccountWithoutPerformanceSchemaHasNoQueriesView) {
  TAVOLK_REQUIRE_MARIADB(server);
  auto session = server.connector().connect(server.config("PLAIN"),
                                            MariadbServer::password("PLAIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  auto views = (*session)->views();
  EXPECT_FALSE(std::any_of(views.begin(), views.end(), [](auto& v) { return v.id == "queries"; }));
  // Leaving the view out of the list is not enough. Loading it by id must be refused too, with the
  // same message as for an unknown id.
  auto queries = (*session)->load_view("queries", json::Value(nullptr));
  ASSERT_FALSE(queries);
  EXPECT_EQ(core_error_display(queries.error()), "unknown view: queries");
}

TEST(Connect, TlsRequiredVerifiesTheConfiguredName) {
  TAVOLK_REQUIRE_MARIADB(server);
  ConnectionConfig config = server.config("SSL_ONLY", TlsMode::Require);
  // The name given here is the one compared with the certificate, so it has to be one that the
  // certificate carries.
  config.host = "localhost";
  auto session =
      server.connector().connect(config, MariadbServer::password("SSL_ONLY"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // The server reports an empty Ssl_cipher on a clear connection, so a cipher name shows that this
  // session is really encrypted.
  EXPECT_NE(console_value(**session, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), "");
}

TEST(Connect, TlsBehindATunnelAddressChecksTheConfiguredHost) {
  TAVOLK_REQUIRE_MARIADB(server);
  // The tunnel address is where the socket connects, while the host in the configuration stays the
  // name to verify. The two are kept different below to show that they are not mixed up.
  TunnelAddress tunnel{"127.0.0.1", server.port};
  ConnectionConfig good = server.config("ADMIN", TlsMode::Require);
  good.host = "localhost";
  good.port = 1;  // never dialled: the tunnel address is
  auto session = server.connector().connect(good, MariadbServer::password("ADMIN"), tunnel);
  ASSERT_TRUE(session) << core_error_display(session.error());
  EXPECT_NE(console_value(**session, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), "");

  // The server's certificate is for localhost and 127.0.0.1: another configured name is
  // refused even though the dialled address matches the certificate.
  ConnectionConfig other = good;
  other.host = "otherhost.invalid";
  auto refused = server.connector().connect(other, MariadbServer::password("ADMIN"), tunnel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
      << refused.error().text();
}

TEST(Connect, UntrustedCertificateIsRefused) {
  TAVOLK_REQUIRE_MARIADB(server);
  ConnectionConfig config = server.config("ADMIN", TlsMode::Require);
  config.host = "localhost";
  // This connector gets an empty TrustStore instead of the one that server.connector() supplies.
  // The host name matches the certificate, so what fails is the trust in its issuer and not the
  // name check.
  MysqlConnector system_store{TrustStore{}, MysqlLimits{}};
  auto refused = system_store.connect(config, MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(refused.error().text().find("verification failed"), std::string::npos)
      << refused.error().text();
}

// A refusal alone would not show that no credentials were sent, so the test also counts the
// sign-in attempts recorded by the server without TLS. A second, plain connection switches the log
// on and reads it.
TEST(Connect, TlsRequiredNeverSignsInToAServerWithoutTls) {
  TAVOLK_REQUIRE_MARIADB(server);
  ASSERT_NE(server.nossl_port, 0) << "TAVOLK_MARIADB_NOSSL_PORT not set";
  // The server's general log shows every sign-in attempt, failed ones included.
  MYSQL* watch = mysql_init(nullptr);
  // Forces TCP, so that the port given below decides which server is reached and no local socket
  // is used instead.
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(watch, MYSQL_OPT_PROTOCOL, &tcp);
  ASSERT_NE(mysql_real_connect(watch, "127.0.0.1", MariadbServer::user("ADMIN").c_str(),
                               MariadbServer::password("ADMIN").c_str(), nullptr, server.nossl_port,
                               nullptr, 0),
            nullptr)
      << mysql_error(watch);
  auto run = [&](const char* sql) { return mysql_query(watch, sql) == 0; };
  // Writing the log to a table lets the attempts be counted with a query. The table is emptied
  // before logging starts, so rows of earlier runs cannot count.
  ASSERT_TRUE(run("SET GLOBAL log_output = 'TABLE'"));
  ASSERT_TRUE(run("TRUNCATE TABLE mysql.general_log"));
  ASSERT_TRUE(run("SET GLOBAL general_log = ON"));

  ConnectionConfig config = server.config("ADMIN", TlsMode::Require);
  config.host = "127.0.0.1";
  config.port = server.nossl_port;
  config.database = std::nullopt;
  // A name of this run's own, so that other tests signing in meanwhile do not count; the
  // server would log the attempt also for an account it does not have.
  const std::string probe = "tls_probe_" + std::to_string(::getpid());
  config.username = probe;
  auto refused = server.connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);

  // Logging is switched off before the outcome of the connect is asserted. An ASSERT ends the test
  // on failure, and the server would otherwise be left logging.
  ASSERT_TRUE(run("SET GLOBAL general_log = OFF"));
  ASSERT_TRUE(run(("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Connect' AND "
                   "argument LIKE '%" +
                   probe + "%'")
                      .c_str()));
  MYSQL_RES* result = mysql_store_result(watch);
  MYSQL_ROW row = mysql_fetch_row(result);
  // COUNT(*) returns exactly one row that is not NULL, so the cell can be read directly. It is
  // copied because the row belongs to the result freed on the next line.
  std::string sign_ins = row[0];
  mysql_free_result(result);
  mysql_close(watch);

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(refused.error().text(), "TLS is required, but the server does not support it");
  EXPECT_EQ(sign_ins, "0");
}

TEST(Connect, DefaultsAndSignInFailures) {
  TAVOLK_REQUIRE_MARIADB(server);
  // No user name means root, which has no TCP account here.
  ConnectionConfig config = server.config("ADMIN");
  config.username = std::nullopt;
  // The sign-in has to fail, and the name quoted in the server's message reveals which user was
  // sent.
  auto root = server.connector().connect(config, std::string("x"), std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), CoreError::Kind::Connection);
  EXPECT_NE(root.error().text().find("'root'"), std::string::npos) << root.error().text();

  auto wrong =
      server.connector().connect(server.config("ADMIN"), std::string("wrong"), std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("Access denied"), std::string::npos) << wrong.error().text();
  // The server's message alone: no error number, no SQLSTATE.
  EXPECT_EQ(wrong.error().text().find("1045"), std::string::npos);

  // A database of only white space is no database.
  ConnectionConfig blank = server.config("ADMIN");
  blank.database = "  \t";
  auto session = server.connector().connect(blank, MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // DATABASE() is NULL when no database is selected. Had the blanks been passed on as a name, the
  // connect itself would have failed.
  EXPECT_EQ(console_value(**session, "SELECT DATABASE()"), "NULL");
}

// A port that accepts TCP (the kernel completes the handshake) but never greets.
class SilentListener {
 public:
  // The port in the address stays 0, so the kernel picks a free one at bind. It has to be read
  // back with getsockname and converted from network byte order.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Forwards one client at a time to the server until the client sends the version probe,
// which it keeps: the server never sees it and the client never gets an answer.
class StallingProxy {
 public:
  // The thread starts last, when the socket is listening and the port is known, because serve()
  // uses the socket at once. Host and port are captured by value, since the thread outlives the
  // constructor's parameters.
  StallingProxy(std::string host, std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, host, port] { serve(host, port); });
  }
  // The thread is stopped and joined before the socket is closed, because serve() may still be
  // polling it. Both loops wait at most 20 ms per poll, so the join is short.
  ~StallingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Takes clients in turn and opens a server connection for each. relay() returns when either side
  // closes or the proxy stops, and both sockets are then closed here, also if the server could not
  // be reached.
  void serve(const std::string& host, std::uint16_t port) {
    while (!stop_) {
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        relay(client, server);
      ::close(server);
      ::close(client);
    }
  }

  // Copies bytes both ways until the version probe shows up in the client's stream, and from then
  // on reads and drops what arrives. Reading goes on so that a side closing its connection is
  // still noticed.
  void relay(int client, int server) {
    // Keeps everything the client has sent, so the probe is found even if its text is split
    // between two reads.
    std::string sent;
    bool stalled = false;
    char buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      // Any event counts, not just readable data: after a hang-up or an error, read returns 0 or
      // less and the relay ends.
      if (fds[0].revents != 0) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return;
        sent.append(buffer, static_cast<std::size_t>(n));
        // Once set, this stays set. The search works only on clear text, so the test must connect
        // without TLS.
        stalled = stalled || sent.find("SELECT VERSION()") != std::string::npos;
        // The flag is updated before this write, so the chunk that completes the probe is held
        // back as a whole.
        if (!stalled) (void)::write(server, buffer, static_cast<std::size_t>(n));
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) return;
        if (!stalled) (void)::write(client, buffer, static_cast<std::size_t>(n));
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Connect, AStalledVersionProbeFailsTheConnectInItsOwnWords) {
  TAVOLK_REQUIRE_MARIADB(server);
  StallingProxy proxy(server.host, server.port);
  MysqlLimits limits;
  // The limit also supplies the number in the expected message: 2000 ms is reported as "2
  // seconds".
  limits.view = std::chrono::milliseconds(2000);
  ConnectionConfig config = server.config("ADMIN");
  // This name is not dialled, because the tunnel address is. It must appear in the message
  // together with the configured port, not the proxy's.
  config.host = "db.example.internal";
  auto failed = server.connector(limits).connect(config, MariadbServer::password("ADMIN"),
                                                 TunnelAddress{"127.0.0.1", proxy.port()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(failed.error().text(),
            "db.example.internal:" + std::to_string(server.port) +
                " accepted the sign-in but did not answer the connect's version query within 2 "
                "seconds");
}

// The limit is shortened to 300 ms to keep the test quick, yet the message still says 10 seconds:
// its wording is fixed and does not follow the limit. Both TLS modes must end in the same text.
TEST(Connect, SilentServerHitsTheConnectLimitWithTheConfiguredAddress) {
  SilentListener listener;
  MysqlLimits limits;
  limits.connect = std::chrono::milliseconds(300);
  MysqlConnector connector(TrustStore{}, limits);
  for (TlsMode tls : {TlsMode::Disable, TlsMode::Require}) {
    ConnectionConfig config;
    config.engine = EngineKind::Mysql;
    config.host = "db.example.internal";
    config.port = 3306;
    config.tls = tls;
    auto failed =
        connector.connect(config, std::nullopt, TunnelAddress{"127.0.0.1", listener.port()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Connection);
    EXPECT_EQ(failed.error().text(), "db.example.internal:3306 did not answer within 10 seconds");
  }
}

TEST(Connect, LocalInfileIsRefused) {
  TAVOLK_REQUIRE_MARIADB(server);
  // The table is prepared and later counted through this helper, apart from the session under
  // test.
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  ASSERT_TRUE(
      admin.run("CREATE DATABASE IF NOT EXISTS tv_infile; "
                "CREATE TABLE IF NOT EXISTS tv_infile.t (line TEXT); "
                "TRUNCATE TABLE tv_infile.t"));
  auto session = server.connector().connect(server.config("ADMIN", TlsMode::Disable, "tv_infile"),
                                            MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  // The refusal is an error of the statement, not of the console run. The call therefore succeeds
  // and the error is found inside its output.
  auto output = (*session)->run_console("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_FALSE(output->find("error")->is_null()) << serialize_command_value(*output);
  EXPECT_EQ(admin.value("SELECT COUNT(*) FROM tv_infile.t"), "0");
}

}  // namespace
}  // namespace tavolk::mysql

namespace tavolk::mysql {
namespace {

TEST(Connect, PooledConnectionsRunTheirSetUp) {
  TAVOLK_REQUIRE_MARIADB(server);
  for (bool read_only : {false, true}) {
    ConnectionConfig config = server.config("ADMIN");
    config.read_only = read_only;
    auto session =
        server.connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
    ASSERT_TRUE(session) << core_error_display(session.error());
    // pool_conn() belongs to the MySQL session and not to the general interface that the connector
    // returns, hence the cast.
    auto* mysql_session = dynamic_cast<MysqlSession*>(session->get());
    ASSERT_NE(mysql_session, nullptr);
    // Two at once: the connect's own connection and a new one both carry the settings.
    auto first = mysql_session->pool_conn();
    auto second = mysql_session->pool_conn();
    ASSERT_TRUE(first && second);
    for (Connection* connection : {&**first, &**second}) {
      // The last argument bounds the size of the result: 1 << 20 is 1048576 bytes, or 1 MiB.
      auto result =
          connection->query("SELECT @@lock_wait_timeout, @@tx_read_only, @@character_set_results",
                            Clock::now() + std::chrono::seconds(10), 1 << 20);
      ASSERT_TRUE(result) << result.error().message;
      // Each pooled connection waits at most 3 seconds for a lock. The next value follows the
      // read_only setting of the configuration, which is why the loop runs with both.
      EXPECT_EQ(mysql_cell_text(result->rows.at(0).at(0)), "3");
      EXPECT_EQ(mysql_cell_text(result->rows.at(0).at(1)), read_only ? "1" : "0");
      EXPECT_EQ(mysql_cell_text(result->rows.at(0).at(2)), "utf8mb4");
    }
  }
}

}  // namespace
}  // namespace tavolk::mysql

namespace tavolk::mysql {
namespace {

TEST(Client, AStatementPastItsDeadlineLeavesABrokenConnectionThatClosesAtOnce) {
  TAVOLK_REQUIRE_MARIADB(server);
  ConnectOptions options;
  options.host = server.host;
  options.port = server.port;
  options.user = MariadbServer::user("ADMIN");
  options.password = MariadbServer::password("ADMIN");
  auto opened = Connection::open(options, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Connection> connection = std::move(*opened);
  // The statement needs 5 seconds and gets 200 ms, so its answer is still outstanding when the
  // call returns. That unread answer is why the connection cannot be used again.
  auto slept =
      connection->query("SELECT SLEEP(5)", Clock::now() + std::chrono::milliseconds(200), 1 << 20);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().timed_out);
  EXPECT_TRUE(connection->broken());
  // Further use fails at once instead of reading the old statement's answer.
  auto again = connection->query("SELECT 1", Clock::now() + std::chrono::seconds(10), 1 << 20);
  EXPECT_FALSE(again);
  connection->close(Clock::now() + std::chrono::seconds(10));
}

// The size limit has to count what rows and cells cost in memory, not just their text. Here 100000
// rows of two cells make 200000 cells, so 1 MiB leaves about 5 bytes for each, less than a cell
// needs.
TEST(Client, AResultIsBoundedByWhatItsRowsHold) {
  TAVOLK_REQUIRE_MARIADB(server);
  ConnectOptions options;
  options.host = server.host;
  options.port = server.port;
  options.user = MariadbServer::user("ADMIN");
  options.password = MariadbServer::password("ADMIN");
  // The sequence table is named without a database, so one has to be selected for the name to
  // resolve.
  options.database = server.database;
  auto opened = Connection::open(options, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Connection> connection = std::move(*opened);
  // No text bytes at all, yet a hundred thousand rows of cells.
  auto empty = connection->query("SELECT '', '' FROM seq_1_to_100000",
                                 Clock::now() + std::chrono::seconds(10), 1 << 20);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "The result exceeds 1 MiB");
}

// Builds a session by hand around a listener that never greets. Creating the pool and the session
// needs no server, so the first wait comes with the console run, and the view then makes a wait of
// its own.
TEST(Client, ConsoleConnectionLimitHasItsMessage) {
  SilentListener listener;
  ConnectOptions options;
  options.host = "127.0.0.1";
  options.port = listener.port();
  options.user = "nobody";
  MysqlSession::Settings settings;
  settings.server = ServerInfo{EngineKind::Mysql, "MariaDB", "10.11.6"};
  settings.limits.console_connect = std::chrono::milliseconds(200);
  // The pool dials the address in options but reports the name and port given here, as it would
  // for a connection through a tunnel.
  auto pool = std::make_unique<Pool>(options, mysql_pool_set_up(false), "db.example", 3306,
                                     std::chrono::milliseconds(200));
  MysqlSession session(settings, options, std::move(pool));
  auto output = session.run_console("SELECT 1");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), CoreError::Kind::Connection);
  // The console has a connection and a limit of its own, and its message names no address, unlike
  // that of the pooled connection below.
  EXPECT_EQ(output.error().text(), "Console connection timed out");
  // A view's pooled connection names the configured address.
  auto view = session.load_view("sessions", json::Value(nullptr));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "db.example:3306 did not answer within 10 seconds");
  // No console run recorded: a cancel sends nothing and succeeds.
  EXPECT_TRUE(session.cancel_console());
}

}  // namespace
}  // namespace tavolk::mysql

namespace tavolk::mysql {
namespace {

// A port that answers every connection with one packet of its own and closes.
class OnePacketServer {
 public:
  explicit OnePacketServer(std::string packet) : packet_(std::move(packet)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread accepts a single client, so each case needs its own instance. It uses the members
    // through this and is therefore started last, once they are all set.
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      (void)::send(client, packet_.data(), packet_.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      char sink[256];
      // Reads until the client closes. Closing a socket with unread input can make TCP send a
      // reset, and the client might then lose the packet before reading it.
      while (::recv(client, sink, sizeof sink, 0) > 0) {
      }
      ::close(client);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so the join also
  // ends when no client came. A thread already serving a client ends when that client closes.
  ~OnePacketServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string packet_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Frames a payload as the server's first packet: three length bytes, low byte first, then sequence
// number 0. A payload of 24 bytes gets the header 18 00 00 00. The length field has 24 bits, so
// the payload must be shorter than 16 MiB.
std::string packet(std::string payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back('\0');
  return out + payload;
}

// A refusal in place of the greeting must reach the user as its message alone. The error number is
// left out, and so is "#08004" where the server sends one. The HTTP reply starts with 'H', which
// is neither 0xff nor the protocol version 10 of a greeting, so it gets a fixed text.
TEST(TlsCheck, TheServersRefusalAndAnythingButAGreetingAreReported) {
  struct Case {
    std::string payload;
    std::string text;
  } cases[] = {
      {"\xff\x10\x04#08004Too many connections", "Too many connections"},
      {"\xff\x69\x04Host '10.0.0.1' is blocked", "Host '10.0.0.1' is blocked"},
      {"HTTP/1.1 400 Bad Request", "The server did not greet like a MySQL server"},
  };
  for (const Case& c : cases) {
    OnePacketServer server(packet(c.payload));
    ConnectionConfig config;
    config.engine = EngineKind::Mysql;
    config.host = "localhost";
    config.port = server.port();
    config.tls = TlsMode::Require;
    // The default connector is enough, because each of these answers ends the connect before any
    // certificate is exchanged.
    MysqlConnector connector;
    auto failed =
        connector.connect(config, std::nullopt, TunnelAddress{"127.0.0.1", server.port()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Connection);
    EXPECT_EQ(failed.error().text(), c.text);
  }
}

}  // namespace
}  // namespace tavolk::mysql
