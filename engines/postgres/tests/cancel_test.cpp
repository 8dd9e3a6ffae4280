// The cancel sender against small fake servers on loopback: what goes over the wire in
// plain and in TLS, that a declined or failed TLS negotiation sends nothing in clear text,
// and that a silent server cannot hold the sender past its time limit; the client's requests
// against a server that answers them with a copy stream, with completions that never end or
// with more than the request may hold; and a connect that meets a silent server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cancel.hpp"
#include "client.hpp"
#include "console.hpp"
#include "session.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::postgres {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes u32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
const Bytes kSslRequest = concat({u32(8), u32(80877103)});

// One connection, served by `script` on a thread; what the script read is kept.
class FakeServer {
 public:
  using Script = std::function<void(int fd, Bytes& received)>;

  explicit FakeServer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      script(fd, received_);
      ::close(fd);
    });
  }
  ~FakeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // REQUIRES: the script has finished (call after the client is done).
  const Bytes& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // Reads exactly n bytes (fewer at the end of the stream) into `received`.
  static void read(int fd, Bytes& received, std::size_t n) {
    while (n > 0) {
      unsigned char buffer[256];
      ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
      if (got <= 0) return;
      received.insert(received.end(), buffer, buffer + got);
      n -= static_cast<std::size_t>(got);
    }
  }
  static void read_to_end(int fd, Bytes& received) { read(fd, received, SIZE_MAX); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Bytes received_;
};

CancelToken token_for(std::uint16_t port, bool tls, std::string host = "localhost") {
  CancelToken token;
  token.address = "127.0.0.1";
  token.host = std::move(host);
  token.port = port;
  token.tls = tls;
  token.ca_file = std::getenv("TAVOLK_TEST_CA") ? std::getenv("TAVOLK_TEST_CA") : "";
  token.process_id = 4242;
  token.secret_key = -7;
  token.time_limit = std::chrono::milliseconds(3000);
  return token;
}

Bytes cancel_bytes(std::int32_t pid, std::int32_t key) {
  return concat({u32(16), u32(80877102), u32(static_cast<std::uint32_t>(pid)),
                 u32(static_cast<std::uint32_t>(key))});
}

// A TLS server on the socket with the given certificate, after the SSLRequest; with `hold`
// it keeps the connection open after the request until the client goes.
void serve_tls(int fd, Bytes& received, const char* cert, const char* key, bool hold = false) {
  FakeServer::read(fd, received, 8);
  ::send(fd, "S", 1, MSG_NOSIGNAL);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(context, cert);
  SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    unsigned char buffer[64];
    int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got > 0) received.insert(received.end(), buffer, buffer + got);
    if (hold) {
      Bytes ignored;
      FakeServer::read_to_end(fd, ignored);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
}

TEST(CancelRequest, PlainSendsTheCancelRequestAlone) {
  FakeServer server([](int fd, Bytes& received) { FakeServer::read(fd, received, 16); });
  ASSERT_TRUE(send_cancel_request(token_for(server.port(), false)));
  EXPECT_EQ(server.received(), cancel_bytes(4242, -7));
}

TEST(CancelRequest, DeclinedTlsSendsNothingInClearText) {
  FakeServer server([](int fd, Bytes& received) {
    FakeServer::read(fd, received, 8);
    ::send(fd, "N", 1, MSG_NOSIGNAL);
    FakeServer::read_to_end(fd, received);
  });
  auto sent = send_cancel_request(token_for(server.port(), true));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(server.received(), kSslRequest);
}

TEST(CancelRequest, TlsCarriesTheRequestWhenTheCertificateNamesTheHost) {
  if (!std::getenv("TAVOLK_TEST_SERVER_CERT")) GTEST_SKIP() << "no test CA";
  std::string cert = std::getenv("TAVOLK_TEST_SERVER_CERT");
  std::string key = std::getenv("TAVOLK_TEST_SERVER_KEY");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    FakeServer server(
        [&](int fd, Bytes& received) { serve_tls(fd, received, cert.c_str(), key.c_str()); });
    auto sent = send_cancel_request(token_for(server.port(), true, host));
    ASSERT_TRUE(sent) << host << ": " << core_error_display(sent.error());
    EXPECT_EQ(server.received(), concat({kSslRequest, cancel_bytes(4242, -7)})) << host;
  }
}

TEST(CancelRequest, TlsRefusesACertificateForAnotherNameOrAnUnknownIssuer) {
  if (!std::getenv("TAVOLK_TEST_OTHERHOST_CERT")) GTEST_SKIP() << "no test CA";
  struct Case {
    const char* cert_variable;
    const char* key_variable;
    bool system_store;
    const char* text;
  } cases[] = {
      {"TAVOLK_TEST_OTHERHOST_CERT", "TAVOLK_TEST_OTHERHOST_KEY", false, "mismatch"},
      {"TAVOLK_TEST_SERVER_CERT", "TAVOLK_TEST_SERVER_KEY", true, "issuer"},
  };
  for (const auto& c : cases) {
    std::string cert = std::getenv(c.cert_variable);
    std::string key = std::getenv(c.key_variable);
    FakeServer server(
        [&](int fd, Bytes& received) { serve_tls(fd, received, cert.c_str(), key.c_str()); });
    CancelToken token = token_for(server.port(), true);
    if (c.system_store) token.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    auto sent = send_cancel_request(token);
    ASSERT_FALSE(sent) << c.cert_variable;
    EXPECT_EQ(sent.error().kind(), CoreError::Kind::Connection);
    EXPECT_NE(sent.error().text().find(c.text), std::string::npos) << sent.error().text();
    // Only the SSLRequest came through before the handshake failed.
    EXPECT_EQ(server.received(), kSslRequest);
  }
}

TEST(CancelRequest, SilentServerEndsInTheTimeLimit) {
  FakeServer server([](int fd, Bytes& received) { FakeServer::read_to_end(fd, received); });
  CancelToken token = token_for(server.port(), true);
  token.time_limit = std::chrono::milliseconds(200);
  auto sent = send_cancel_request(token);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            CoreError::connection("error connecting to server: connection timed out"));
}

// A server (a tunnel, a proxy) that takes the request and keeps its connection open has not
// passed it on as a server does, which closes it: the sender says so at its time limit
// rather than answer that the cancel worked.
TEST(CancelRequest, AnUnconfirmedRequestFailsSayingSo) {
  const char* cert = std::getenv("TAVOLK_TEST_SERVER_CERT");
  const char* key = std::getenv("TAVOLK_TEST_SERVER_KEY");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    if (tls && cert == nullptr) GTEST_SKIP() << "no test CA";
    FakeServer server([&](int fd, Bytes& received) {
      if (tls) return serve_tls(fd, received, cert, key, true);
      FakeServer::read(fd, received, 16);
      Bytes ignored;
      FakeServer::read_to_end(fd, ignored);
    });
    CancelToken token = token_for(server.port(), tls);
    token.time_limit = std::chrono::milliseconds(300);
    auto sent = send_cancel_request(token);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              CoreError::connection("The cancel request was sent, but the server did not confirm "
                                    "it within 300 ms (it closes the request's connection once "
                                    "it has passed it on), so the statement may still be "
                                    "running."));
    EXPECT_EQ(server.received(),
              tls ? concat({kSslRequest, cancel_bytes(4242, -7)}) : cancel_bytes(4242, -7));
  }
}

TEST(CancelRequest, RefusedConnectionIsAConnectionError) {
  std::uint16_t port;
  {
    FakeServer server([](int, Bytes&) {});
    port = server.port();
  }
  auto sent = send_cancel_request(token_for(port, false));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CoreError::connection("error connecting to server: Connection refused"));
}

// A message of the server's: its type, its length and `body`.
Bytes message(char type, const Bytes& body) {
  return concat({Bytes{static_cast<unsigned char>(type)},
                 u32(static_cast<std::uint32_t>(body.size() + 4)), body});
}
// A CommandComplete of `tag`.
Bytes completion(const std::string& tag) {
  return message('C', Bytes(tag.c_str(), tag.c_str() + tag.size() + 1));
}
// False once the client went away.
bool send_all(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
         (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}
// Reads the client's start-up packet; false when it left before sending one.
bool read_startup(int fd) {
  Bytes start;
  FakeServer::read(fd, start, 4);
  if (start.size() < 4) return false;
  FakeServer::read(fd, start, u32_at(start, 0) - 4);
  return true;
}
// Reads one message of the client's and keeps its type in `received`; its type, or '\0' once
// the client went away.
char read_frontend_message(int fd, Bytes& received) {
  Bytes head;
  FakeServer::read(fd, head, 5);
  if (head.size() < 5) return '\0';
  Bytes body;
  FakeServer::read(fd, body, u32_at(head, 1) - 4);
  received.push_back(head[0]);
  return static_cast<char>(head[0]);
}

// A plain connection to the fake server on `port` as user u, database d.
PostgresConnectParams params_for(std::uint16_t port) {
  return {{{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", "u"}, {"dbname", "d"}},
          TlsMode::Disable,
          false,
          ""};
}
PostgresConnectParams params_for(const FakeServer& server) {
  return params_for(server.port());
}

// Signs in without a password and answers the first simple query (the setup) as done; every
// later request is answered with a CopyBothResponse. Serves until the client closes.
void serve_copy_both(int fd, Bytes& received) {
  auto send = [fd](const Bytes& bytes) { return send_all(fd, bytes); };
  if (!read_startup(fd)) return;
  send(concat(
      {message('R', u32(0)), message('K', concat({u32(7), u32(9)})), message('Z', Bytes{'I'})}));
  const Bytes copy_both = message('W', Bytes{0, 0, 0});
  bool set_up = false;
  for (;;) {
    const char type = read_frontend_message(fd, received);
    if (type == '\0' || type == 'X') return;
    if (type == 'Q' && !set_up) {
      set_up = true;
      send(concat({completion("SET"), message('Z', Bytes{'I'})}));
    } else if (type == 'Q' || type == 'S') {
      send(copy_both);
    }
  }
}

TEST(ClientReplies, ACopyStreamNobodyAskedForClosesTheConnection) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "query");
    FakeServer server(serve_copy_both);
    PostgresConnectParams params = params_for(server);
    auto client = postgres_connect(params, "SET lock_timeout = '3s'");
    ASSERT_TRUE(client) << core_error_display(client.error());
    std::string text;
    if (batch) {
      auto done = client->batch("SELECT 1");
      ASSERT_FALSE(done);
      text = done.error().text;
    } else {
      auto rows = client->query("SELECT 1");
      ASSERT_FALSE(rows);
      text = rows.error().text;
    }
    EXPECT_EQ(text,
              "The server answered with a copy stream that was not asked for; the connection was "
              "closed and the next request reconnects.");
    EXPECT_TRUE(client->closed());
  }
}

// Signs in without a password and answers the first simple query with one completion every
// 20 ms, as though the query held statements without end, for ten seconds; then it ends the
// answer, so that a client that kept waiting gets through and the test fails rather than
// hangs.
void serve_endless_completions(int fd, Bytes& received) {
  auto send = [fd](const Bytes& bytes) { return send_all(fd, bytes); };
  if (!read_startup(fd)) return;
  send(concat(
      {message('R', u32(0)), message('K', concat({u32(7), u32(9)})), message('Z', Bytes{'I'})}));
  FakeServer::read(fd, received, 1);
  const Bytes done = completion("SET");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!send(done)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  send(message('Z', Bytes{'I'}));
  FakeServer::read_to_end(fd, received);
}

TEST(ClientReplies, ABatchWhoseAnswerNeverEndsStopsAtTheReplyLimit) {
  FakeServer server(serve_endless_completions);
  PostgresConnectParams params = params_for(server);
  params.reply_limit = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto client = postgres_connect(params, "SET lock_timeout = '3s'; SET statement_timeout = '30s'");
  ASSERT_FALSE(client);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(client.error(), CoreError::query("The server did not answer within 300 ms; the "
                                             "connection was closed and the next request "
                                             "reconnects."));
}

// Where serve_64_mib sends its 64 MiB: as a notice during the start-up, as one answering the
// first simple query (the setup), or as one-column rows answering the request after it.
enum class Where { Startup, Setup, Rows };

// Signs in without a password and sends 64 MiB where it is told, as fast as the client takes
// them; otherwise it answers as a server with nothing more to say.
void serve_64_mib(int fd, Bytes& received, Where where) {
  auto send = [fd](const Bytes& bytes) { return send_all(fd, bytes); };
  auto read_message = [fd, &received] { return read_frontend_message(fd, received); };
  constexpr std::uint32_t kMiB = 1u << 20;
  const Bytes mib(kMiB, 'a');
  // A NoticeResponse whose message field holds the 64 MiB, sent one MiB at a time.
  auto send_notice = [&] {
    if (!send(concat({Bytes{'N'}, u32(4 + 1 + 64 * kMiB + 1 + 1), Bytes{'M'}}))) return false;
    for (int sent = 0; sent < 64; ++sent)
      if (!send(mib)) return false;
    return send(Bytes{0, 0});
  };
  if (!read_startup(fd)) return;
  if (!send(message('R', u32(0)))) return;
  if (where == Where::Startup && !send_notice()) return;
  if (!send(concat({message('K', concat({u32(7), u32(9)})), message('Z', Bytes{'I'})}))) return;
  if (read_message() != 'Q') return;
  if (where == Where::Setup) {
    send_notice();
  } else {
    send(concat({completion("SET"), message('Z', Bytes{'I'})}));
  }
  if (where == Where::Rows) {
    for (char type = read_message(); type != 'S'; type = read_message())
      if (type == '\0') return;
    // One text column named "x", then rows of one MiB each.
    const Bytes description = concat({Bytes{0, 1, 'x', 0}, u32(0), Bytes{0, 0}, u32(25),
                                      Bytes{0xff, 0xff}, u32(0xffffffff), Bytes{0, 0}});
    if (!send(concat({message('1', {}), message('2', {}), message('T', description)}))) return;
    const Bytes row = message('D', concat({Bytes{0, 1}, u32(kMiB), mib}));
    for (int sent = 0; sent < 64; ++sent)
      if (!send(row)) return;
    send(concat({completion("SELECT 64"), message('Z', Bytes{'I'})}));
  }
  FakeServer::read_to_end(fd, received);
}

TEST(ClientReplies, AnAnswerPastTheRequestsBudgetClosesTheConnectionWhileItArrives) {
  for (Where where : {Where::Startup, Where::Setup, Where::Rows}) {
    SCOPED_TRACE(where == Where::Startup ? "a notice during the start-up"
                 : where == Where::Setup ? "a notice answering the setup"
                                         : "rows answering a query");
    FakeServer server([where](int fd, Bytes& received) { serve_64_mib(fd, received, where); });
    PostgresConnectParams params = params_for(server);
    RequestBudget budget(4 * (1u << 20));
    std::string text;
    {
      RequestBudget::Scope scope(budget);
      auto client = postgres_connect(params, "SET lock_timeout = '3s'");
      if (where != Where::Rows) {
        ASSERT_FALSE(client);
        text = client.error().text();
      } else {
        ASSERT_TRUE(client) << core_error_display(client.error());
        auto rows = client->query("SELECT x");
        ASSERT_FALSE(rows);
        text = rows.error().text;
        EXPECT_TRUE(client->closed());
      }
    }
    EXPECT_EQ(text,
              "The answer does not fit: the request would hold more than 4 MiB at once; the "
              "connection was closed and the next request reconnects.");
    EXPECT_LE(budget.peak(), budget.limit());
    std::string().swap(text);  // made for the request, and charged to it
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A server that takes the connection and never says a word: the attempt ends at the connect
// timeout (two seconds, the shortest libpq allows) with libpq's own words for it.
TEST(ClientConnect, ASilentServerFailsTheAttemptAtTheConnectTimeout) {
  FakeServer server([](int fd, Bytes& received) { FakeServer::read_to_end(fd, received); });
  PostgresConnectParams params = params_for(server);
  params.settings.emplace_back("connect_timeout", "1");
  auto started = std::chrono::steady_clock::now();
  auto client = postgres_connect(params, "SET lock_timeout = '3s'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(),
            CoreError::connection("connection to server at \"127.0.0.1\", port " +
                                  std::to_string(server.port()) + " failed: timeout expired"));
}

// Every connection: a cancel request is read and its connection closed; a session is signed
// in without a password, its first simple query (the setup) is answered as done and every
// later one with a completion every 20 ms and no end, for ten seconds, so that a client that
// kept waiting gets through and the test fails rather than hangs.
void serve_endless_statements(int fd) {
  auto send = [fd](const Bytes& bytes) { return send_all(fd, bytes); };
  Bytes start;
  FakeServer::read(fd, start, 8);
  if (start.size() < 8) return;
  if (u32_at(start, 4) == 80877102) {
    FakeServer::read(fd, start, 8);
    return;
  }
  FakeServer::read(fd, start, u32_at(start, 0) - 8);
  send(concat(
      {message('R', u32(0)), message('K', concat({u32(7), u32(9)})), message('Z', Bytes{'I'})}));
  bool set_up = false;
  for (;;) {
    Bytes received;
    const char type = read_frontend_message(fd, received);
    if (type == '\0' || type == 'X') return;
    if (type != 'Q') continue;
    if (!set_up) {
      set_up = true;
      send(concat({completion("SET"), message('Z', Bytes{'I'})}));
      continue;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (!send(completion("SELECT 1"))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    send(message('Z', Bytes{'I'}));
  }
}

// A console input of two statements against a server that keeps sending completions: the
// run limit starts afresh at most once, so the run ends at its limit and the cancel's grace.
TEST(ConsoleLimit, CompletionsWithoutEndCannotKeepTheLimitStartingAfresh) {
  ::tavolk::testing::LoopbackListener listener([](int fd, int) { serve_endless_statements(fd); });
  PostgresConnectParams params = params_for(listener.port());
  params.console_run_limit = std::chrono::milliseconds(300);
  params.console_run_margin = std::chrono::milliseconds(0);
  params.console_cancel_grace = std::chrono::milliseconds(300);
  params.cancel_limit = std::chrono::milliseconds(1000);
  auto main = postgres_connect(params, "SET lock_timeout = '3s'");
  ASSERT_TRUE(main) << core_error_display(main.error());
  PostgresSession session(params, ServerInfo{EngineKind::Postgres, "PostgreSQL", "15"},
                          Capabilities{}, std::move(*main));
  auto answer = session.run_console_answer("SELECT 1; SELECT 2");
  ASSERT_TRUE(answer) << core_error_display(answer.error());
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(*answer->error, console_limit_unanswered_message(params.console_run_limit,
                                                             params.console_cancel_grace));
}

}  // namespace
}  // namespace tavolk::postgres
