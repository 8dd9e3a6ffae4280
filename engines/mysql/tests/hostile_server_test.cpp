// The client against a server that means harm (tavolk::testing::FakeMysqlServer): sign-in
// methods that would hand it the password, reply headers and rows without end, lengths that
// run past their packet, a character set the console did not ask for; and requests that their
// memory budget stops halfway. The password is a sentinel that must never arrive; every reply
// is read within its limit.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "client.hpp"
#include "console.hpp"
#include "session.hpp"
#include "sign_in.hpp"
#include "tavolk/core/results.hpp"
#include "tavolk/testing/fake_mysql_server.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/test_ca.hpp"
#include "tls_check.hpp"
#include "views.hpp"

namespace tavolk::mysql {
namespace {

using ::tavolk::testing::FakeMysqlConnection;
using ::tavolk::testing::FakeMysqlScript;
using ::tavolk::testing::FakeMysqlServer;
namespace wire = ::tavolk::testing::mysql_wire;

constexpr std::string_view kSentinel = "Sentinel-Password-4711";
constexpr std::uint8_t kComQuery = 0x03;

Deadline soon() {
  return Clock::now() + std::chrono::seconds(10);
}

ConnectOptions options_for(const FakeMysqlServer& server) {
  ConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.user = "someone";
  options.password = std::string(kSentinel);
  return options;
}

bool sentinel_arrived(const FakeMysqlServer& server) {
  return server.received().find(kSentinel) != std::string::npos;
}

// A switch to `method` with `data`; then whatever the client answers, a refusal.
FakeMysqlScript switching_to(std::string method, std::string data) {
  FakeMysqlScript script;
  script.sign_in = [method, data](FakeMysqlConnection& c, const std::string&) {
    if (!c.write_packet(wire::auth_switch(method, data))) return false;
    if (!c.read_packet()) return false;
    return c.write_packet(wire::error(1045, "28000", "Access denied"));
  };
  return script;
}

const std::string kChallenge = std::string(FakeMysqlServer::kChallenge) + std::string(1, '\0');

TEST(SignIn, MethodsThatWouldGiveThePasswordAwayAreRefusedWithoutTls) {
  const std::string in_clear =
      ", which sends the password as it is; Tavolk sends it that way only over TLS (set TLS "
      "to require).";
  struct Case {
    std::string greeting;  // the greeting's own method, or a switch when empty
    std::string method;
    std::string data;
    std::string message;
  } cases[] = {
      {"mysql_clear_password", "", "",
       "The server asked for the sign-in method mysql_clear_password" + in_clear},
      {"", "mysql_clear_password", "",
       "The server asked for the sign-in method mysql_clear_password" + in_clear},
      {"", "dialog", "\x05Password: ", "The server asked for the sign-in method dialog" + in_clear},
      {"", "sha256_password", kChallenge,
       "The server asked for the sign-in method sha256_password, which without TLS would hand "
       "the password to whoever answers at this address; Tavolk uses it only over TLS (set TLS "
       "to require)."},
      {"", "auth_made_up", kChallenge,
       "The server asked for the sign-in method auth_made_up, which Tavolk does not use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting + c.method);
    FakeMysqlScript script = c.method.empty() ? FakeMysqlScript{} : switching_to(c.method, c.data);
    if (!c.greeting.empty()) script.greeting_method = c.greeting;
    FakeMysqlServer server(script);
    auto opened = Connection::open(options_for(server), soon());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_FALSE(sentinel_arrived(server));
  }
}

std::array<unsigned char, 32> sha256(std::string_view a, std::string_view b = {}) {
  std::array<unsigned char, 32> out{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, a.data(), a.size());
  EVP_DigestUpdate(context, b.data(), b.size());
  EVP_DigestFinal_ex(context, out.data(), nullptr);
  EVP_MD_CTX_free(context);
  return out;
}

std::string_view bytes_of(const std::array<unsigned char, 32>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The server's side of the fast path: it knows SHA256(SHA256(password)) and checks the
// client's XOR of SHA256(password) with SHA256(that, challenge).
bool fast_path_answer_holds(const std::string& answer) {
  auto first = sha256(kSentinel);
  auto stored = sha256(bytes_of(first));
  auto mixed = sha256(bytes_of(stored), FakeMysqlServer::kChallenge);
  if (answer.size() != first.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (static_cast<unsigned char>(answer[i]) != (first[i] ^ mixed[i])) return false;
  return true;
}

TEST(SignIn, CachingSha2PasswordWithoutTlsAnswersWithTheHashAlone) {
  struct Case {
    bool cached;
    std::string challenge;  // a switch may send it with its NUL or without
  } cases[] = {{true, kChallenge},
               {false, kChallenge},
               {true, std::string(FakeMysqlServer::kChallenge)},
               {false, std::string(FakeMysqlServer::kChallenge)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cached ? "the server's cache holds the account" : "a full sign-in") +
                 ", a challenge of " + std::to_string(c.challenge.size()) + " bytes");
    std::atomic<bool> hash_held{false};
    FakeMysqlScript script;
    script.greeting_method = "caching_sha2_password";
    script.sign_in = [&](FakeMysqlConnection& connection, const std::string&) {
      // The greeting's method answers in the handshake response; ask for it again with a
      // switch, so that the answer stands alone in a packet.
      if (!connection.write_packet(wire::auth_switch("caching_sha2_password", c.challenge)))
        return false;
      auto answer = connection.read_packet();
      if (!answer) return false;
      hash_held = fast_path_answer_holds(*answer);
      if (!c.cached) {
        if (!connection.write_packet(std::string("\x01\x04", 2))) return false;
        // A client that goes on asks for the public key here, or sends the password.
        if (!connection.read_packet()) return false;
        return connection.write_packet(wire::error(1045, "28000", "Access denied"));
      }
      return connection.write_packet(std::string("\x01\x03", 2)) &&
             connection.write_packet(wire::ok());
    };
    FakeMysqlServer server(script);
    auto opened = Connection::open(options_for(server), soon());
    EXPECT_TRUE(hash_held);
    EXPECT_FALSE(sentinel_arrived(server));
    if (c.cached) {
      EXPECT_TRUE(opened) << opened.error().message;
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, std::string(kFullCachingSha2Refusal));
    }
  }
}

// Options that sign in to the fake over TLS, its certificate pinned as the connector does.
ConnectOptions tls_options_for(const FakeMysqlServer& server,
                               const ::tavolk::testing::TestCertificates& certificates) {
  ConnectOptions options = options_for(server);
  auto pinned = mysql_pin_server_certificate(
      TlsCheckTarget{"127.0.0.1", server.port(), "localhost", certificates.ca_file.string()},
      soon());
  EXPECT_TRUE(pinned) << pinned.error().message;
  if (pinned) options.tls_fingerprint = *pinned;
  options.tls_ca_file = certificates.ca_file.string();
  return options;
}

FakeMysqlScript tls_script(const ::tavolk::testing::TestCertificates& certificates) {
  FakeMysqlScript script;
  script.tls_cert_file = certificates.cert_file.string();
  script.tls_key_file = certificates.key_file.string();
  return script;
}

// Standard input an open pipe holding a line, standard output a pipe, while `run` runs: what
// was read from the one and written to the other is there to check afterwards.
struct TerminalUse {
  bool read_input = false;
  std::string written;
};

TerminalUse watching_the_terminal(const std::function<void()>& run) {
  constexpr std::string_view kLine = "an answer nobody should read\n";
  int input[2];
  int output[2];
  EXPECT_EQ(::pipe(input), 0);
  EXPECT_EQ(::pipe(output), 0);
  EXPECT_EQ(::write(input[1], kLine.data(), kLine.size()), static_cast<ssize_t>(kLine.size()));
  std::fflush(stdout);
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(output[1], STDOUT_FILENO);
  run();
  std::fflush(stdout);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ::close(input[1]);
  ::close(output[1]);
  TerminalUse use;
  std::string left(kLine.size() + 1, '\0');
  ssize_t n = ::read(input[0], left.data(), left.size());
  use.read_input = n != static_cast<ssize_t>(kLine.size());
  char chunk[256];
  while ((n = ::read(output[0], chunk, sizeof chunk)) > 0)
    use.written.append(chunk, static_cast<std::size_t>(n));
  ::close(input[0]);
  ::close(output[0]);
  return use;
}

TEST(SignIn, DialogAnswersThePasswordQuestionAloneAndNamesAnyOther) {
  ::tavolk::testing::TempFolder folder;
  auto certificates = ::tavolk::testing::make_test_certificates(folder.path());
  struct Case {
    std::string what;
    std::vector<std::string> questions;  // the first in the switch, the rest after each answer
    std::string message;                 // empty: signs in
  } cases[] = {
      {"one password question, then OK", {"\x04Password: "}, ""},
      {"the password, then a new one (an expired password)",
       {"\x04Password: ", "\x04New password: "},
       "The server's dialog sign-in asked \"New password: \", which Tavolk cannot answer: it "
       "answers one password question, with the saved password, and asks nothing of the user "
       "during a sign-in."},
      {"a question that is not the password",
       {std::string("\x02One-time code:\0", 17)},
       "The server's dialog sign-in asked \"One-time code:\", which Tavolk cannot answer: it "
       "answers one password question, with the saved password, and asks nothing of the user "
       "during a sign-in."},
      {"a switch without a question", {""}, std::string(kDialogEmptyRefusal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> password_over_tls{false};
    FakeMysqlScript script = tls_script(certificates);
    script.sign_in = [&](FakeMysqlConnection& connection, const std::string&) {
      if (!connection.write_packet(wire::auth_switch("dialog", c.questions.front()))) return false;
      auto answer = connection.read_packet();
      if (!answer) return false;
      password_over_tls = connection.uses_tls() && *answer == std::string(kSentinel) + '\0';
      for (std::size_t i = 1; i < c.questions.size(); ++i) {
        if (!connection.write_packet(c.questions[i])) return false;
        // The client ends the sign-in here; one that answers would be read.
        if (!connection.read_packet()) return false;
      }
      return connection.write_packet(wire::ok());
    };
    FakeMysqlServer server(script);
    ConnectOptions options = tls_options_for(server, certificates);
    std::optional<std::string> failure;
    TerminalUse terminal = watching_the_terminal([&] {
      auto opened = Connection::open(options, soon());
      if (!opened) failure = opened.error().message;
    });
    EXPECT_FALSE(terminal.read_input);
    EXPECT_EQ(terminal.written, "");
    // The password goes only to a password question, and only over TLS.
    EXPECT_EQ(password_over_tls, c.questions.front().starts_with('\x04'));
    if (c.message.empty())
      EXPECT_EQ(failure, std::nullopt);
    else
      EXPECT_EQ(failure, c.message);
  }
}

TEST(SignIn, OverTlsThePasswordMethodsSignIn) {
  ::tavolk::testing::TempFolder folder;
  auto certificates = ::tavolk::testing::make_test_certificates(folder.path());
  struct Case {
    std::string method;
    std::string data;
  } cases[] = {{"mysql_clear_password", ""},
               {"dialog", "\x05Password: "},
               {"sha256_password", kChallenge},
               {"caching_sha2_password", kChallenge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::atomic<bool> password_over_tls{false};
    FakeMysqlScript script = tls_script(certificates);
    script.sign_in = [&](FakeMysqlConnection& connection, const std::string&) {
      if (!connection.write_packet(wire::auth_switch(c.method, c.data))) return false;
      auto answer = connection.read_packet();
      if (!answer) return false;
      // caching_sha2_password answers with its hash first; the server asks for the full
      // sign-in when it has none cached.
      if (c.method == "caching_sha2_password") {
        if (answer->size() != 32 || !connection.write_packet(std::string("\x01\x04", 2)))
          return false;
        answer = connection.read_packet();
        if (!answer) return false;
      }
      password_over_tls = connection.uses_tls() && *answer == std::string(kSentinel) + '\0';
      return connection.write_packet(wire::ok());
    };
    FakeMysqlServer server(script);
    auto opened = Connection::open(tls_options_for(server, certificates), soon());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->uses_tls());
    EXPECT_TRUE(password_over_tls);
  }
}

// Answers the set-up of the console and of the pool: SET NAMES and the other settings, and
// the character set read back.
bool answer_set_up(FakeMysqlConnection& c, const std::string& text,
                   const std::string& character_set) {
  constexpr std::uint16_t kMoreResults = 0x000a;
  std::vector<std::string> packets(std::count(text.begin(), text.end(), ';'),
                                   wire::ok(0, kMoreResults));
  for (std::string packet :
       {wire::column_count(3), wire::column("@@character_set_client"),
        wire::column("@@character_set_connection"), wire::column("@@character_set_results"),
        wire::eof(), wire::row({character_set, character_set, character_set}), wire::eof()})
    packets.push_back(std::move(packet));
  return c.write_packets(packets);
}

// A server whose answer to every text but the console's own statements is `answer`.
FakeMysqlScript answering(
    std::function<bool(FakeMysqlConnection&, const std::string& query)> answer,
    std::string character_set = "utf8mb4") {
  FakeMysqlScript script;
  script.command = [answer, character_set](FakeMysqlConnection& c, std::uint8_t command,
                                           const std::string& text) {
    if (command != kComQuery) return c.write_packet(wire::error(1047, "08S01", "Unknown command"));
    if (text.starts_with("SET NAMES")) return answer_set_up(c, text, character_set);
    if (text.starts_with("KILL") || text.starts_with("ROLLBACK") || text.starts_with("SET "))
      return c.write_packet(wire::ok());
    return answer(c, text);
  };
  return script;
}

// A session on the fake server with these options, as the connector would build it;
// `probed`, as if both capability probes had passed.
std::unique_ptr<MysqlSession> session_with(const FakeMysqlServer& server, ConnectOptions options,
                                           bool read_only = false, bool probed = false,
                                           MysqlLimits limits = {}) {
  MysqlSession::Settings settings;
  settings.server = ServerInfo{EngineKind::Mysql, "MySQL", "8.0.36"};
  settings.read_only = read_only;
  settings.digests_readable = probed;
  settings.lock_waits_readable = probed;
  settings.limits = limits;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  auto pool = std::make_unique<Pool>(options, mysql_pool_set_up(read_only), settings.host,
                                     settings.port, std::chrono::seconds(10));
  return std::make_unique<MysqlSession>(settings, options, std::move(pool));
}

std::unique_ptr<MysqlSession> session_on(const FakeMysqlServer& server, bool read_only = false,
                                         bool probed = false) {
  return session_with(server, options_for(server), read_only, probed);
}

// Column definitions without end, after a count of four billion.
bool endless_columns(FakeMysqlConnection& c, const std::string&) {
  if (!c.write_packet(wire::column_count((std::uint64_t{1} << 32) - 1))) return false;
  std::vector<std::string> batch(256, wire::column(""));
  while (c.write_packets(batch)) {
  }
  return false;
}

TEST(Replies, ColumnDefinitionsCountAgainstTheReplyLimit) {
  FakeMysqlServer server(answering(endless_columns));
  auto opened = Connection::open(options_for(server), soon());
  ASSERT_TRUE(opened) << opened.error().message;
  constexpr std::size_t kLimit = 1u << 20;
  auto result = (*opened)->query("SELECT 1", soon(), kLimit);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().over_limit);
  EXPECT_EQ(result.error().message, "The result exceeds 1 MiB");
  EXPECT_LT((*opened)->bytes_read(), kLimit);
  EXPECT_TRUE((*opened)->broken());

  auto session = session_on(server);
  auto output = session->run_console("SELECT 1");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_TRUE(output->find("statements")->as_array().empty());
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            std::string(kConsoleBudgetMessage));
}

// A result whose one row is `text_row` as it is written in the text protocol and, for a
// prepared statement, `binary_values` after the row's header and NULL bitmap in the binary
// one; its columns are text unless `types` says otherwise (one protocol type number each).
FakeMysqlScript answering_row(std::string text_row, std::string binary_values,
                              std::vector<std::uint8_t> types = {0xfd}) {
  constexpr std::uint8_t kComStmtPrepare = 0x16;
  constexpr std::uint8_t kComStmtExecute = 0x17;
  constexpr std::uint8_t kComStmtClose = 0x19;
  auto header = [types] {
    std::vector<std::string> packets{wire::column_count(types.size())};
    for (std::uint8_t type : types) packets.push_back(wire::column("a", type));
    packets.push_back(wire::eof());
    return packets;
  };
  FakeMysqlScript script =
      answering([header, text_row](FakeMysqlConnection& c, const std::string&) {
        std::vector<std::string> packets = header();
        packets.push_back(text_row);
        packets.push_back(wire::eof());
        return c.write_packets(packets);
      });
  auto text_protocol = script.command;
  script.command = [=](FakeMysqlConnection& c, std::uint8_t command, const std::string& body) {
    if (command == kComStmtPrepare) {
      // Statement 1, its columns, no parameters.
      std::string prepared("\x00\x01\x00\x00\x00", 5);
      prepared += std::string{static_cast<char>(types.size()), '\0'};
      prepared += std::string("\x00\x00\x00\x00\x00", 5);
      std::vector<std::string> packets = header();
      packets.front() = prepared;
      return c.write_packets(packets);
    }
    if (command == kComStmtExecute) {
      std::vector<std::string> packets = header();
      packets.push_back(std::string(1, '\0') + std::string((types.size() + 9) / 8, '\0') +
                        binary_values);
      packets.push_back(wire::eof());
      return c.write_packets(packets);
    }
    if (command == kComStmtClose) return true;  // no answer
    return text_protocol(c, command, body);
  };
  return script;
}

// One text cell, written alike in both protocols.
FakeMysqlScript answering_one_cell(std::string cell) {
  return answering_row(cell, cell);
}

TEST(Replies, ALengthThatRunsPastItsPacketIsMalformed) {
  struct Case {
    std::string what;
    std::string cell;
  } cases[] = {
      // The client reads the low four bytes of an eight-byte length only, and would show an
      // empty cell for 2^62 bytes claimed inside a 12-byte packet.
      {"2^62 bytes",
       std::string("\xfe", 1) + std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8) + "abc"},
      {"a megabyte", std::string("\xfd\x00\x00\x10", 4) + "abc"},
      {"200 bytes", wire::lenenc_int(200) + "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMysqlServer server(answering_one_cell(c.cell));
    auto opened = Connection::open(options_for(server), soon());
    ASSERT_TRUE(opened) << opened.error().message;
    auto result = (*opened)->query("SELECT a FROM t", soon(), 1u << 20);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::string(kMalformedReplyMessage));
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "Safe Mode: the binary protocol" : "the text protocol");
      auto session = session_on(server, read_only);
      auto output = session->run_console("SELECT a FROM t");
      ASSERT_TRUE(output) << core_error_display(output.error());
      EXPECT_TRUE(output->find("statements")->as_array().empty());
      EXPECT_EQ(output->find("error")->find("message")->as_string(),
                std::string(kMalformedReplyMessage));
    }
  }
  // The same cells with lengths that hold are read.
  FakeMysqlServer fine(answering_one_cell(wire::lenenc_text("fine")));
  for (bool read_only : {false, true}) {
    auto output = session_on(fine, read_only)->run_console("SELECT a FROM t");
    ASSERT_TRUE(output) << core_error_display(output.error());
    EXPECT_EQ(serialize_command_value(*output->find("statements")),
              "[{\"columns\":[\"a\"],\"rows\":[[\"fine\"]],\"row_count\":1,\"truncated\":false}]");
  }
}

// A sign-in whose reply to the client's handshake is `reply`, as it is.
FakeMysqlScript signing_in_with(std::string reply) {
  FakeMysqlScript script;
  script.sign_in = [reply](FakeMysqlConnection& c, const std::string&) {
    if (!c.write_packet(reply)) return false;
    c.read_packet();  // whatever the client still says
    return false;
  };
  return script;
}

const std::string kSixteenMiB(16u << 20, 'q');

// 100,000 requests to switch methods, a thousand at a time ahead of the client's answers
// (each numbered as it would follow the answer before it), so that the client meets its limit
// after a few round trips rather than twenty thousand.
FakeMysqlScript switching_without_end() {
  FakeMysqlScript script;
  script.sign_in = [](FakeMysqlConnection& c, const std::string&) {
    const std::string payload = wire::auth_switch("mysql_native_password", kChallenge);
    std::uint8_t sequence = 2;  // after the greeting (0) and the client's response (1)
    for (int batch = 0; batch < 100; ++batch) {
      std::string bytes;
      for (int i = 0; i < 1000; ++i, sequence += 2) {
        for (int shift : {0, 8, 16}) bytes.push_back(static_cast<char>(payload.size() >> shift));
        bytes.push_back(static_cast<char>(sequence));
        bytes += payload;
      }
      if (!c.write_raw(bytes)) return false;
      for (int i = 0; i < 1000; ++i)
        if (!c.read_packet()) return false;
    }
    return false;
  };
  return script;
}

TEST(Replies, EachHostileReplyHasOneMessageInTheConsoleAndEveryView) {
  const std::string broke = "The server broke the sign-in protocol: ";
  struct Case {
    std::string what;
    FakeMysqlScript script;
    std::string message;
  } cases[] = {
      {"an empty packet for the sign-in's answer", signing_in_with(""),
       broke + "it sent an empty packet."},
      {"a packet of no known kind", signing_in_with("\x07hello"),
       broke + "it sent a packet that is neither OK, an error nor a request to switch methods (its "
               "first byte is 0x07)."},
      {"method data the method did not ask for", signing_in_with("\x01\x03"),
       broke + "it sent data for the sign-in method where the method expected none (a packet "
               "starting with 0x01)."},
      {"an error packet without its code", signing_in_with("\xff"),
       broke + "its error packet is cut short."},
      {"an OK packet cut short", signing_in_with(std::string(1, '\0')),
       broke + "its OK packet is cut short."},
      {"a greeting cut short",
       [] {
         FakeMysqlScript script;
         script.greeting = std::string(
             "\x0a"
             "8.0.36\0\x01\x00",
             10);
         return script;
       }(),
       broke + "its greeting is cut short."},
      {"a greeting of another protocol",
       [] {
         FakeMysqlScript script;
         script.greeting = std::string(
             "\x09"
             "8.0.36\0",
             8);
         return script;
       }(),
       broke + "its greeting is of protocol version 9, not 10."},
      {"a caching_sha2_password challenge of five bytes",
       signing_in_with(wire::auth_switch("caching_sha2_password", "short")),
       "The server broke the caching_sha2_password sign-in: its challenge was 5 bytes instead "
       "of 20."},
      // A first cell, then a length byte that no length starts with.
      {"a row whose second cell's length is 0xFF",
       answering_row(std::string("\x01x\xff", 3), std::string("\x01x\xff", 3), {0xfd, 0xfd}),
       std::string(kMalformedReplyMessage)},
      // The client reads a packet that starts with 0xFF as an error: "c", code 25185.
      {"a row whose first cell's length is 0xFF",
       answering_row(std::string("\xff") + "abc", std::string("\xff") + "abc", {0xfd, 0xfd}),
       "The server sent a malformed reply: its error packet has no SQLSTATE (a packet starting "
       "with 0xff, as a row whose first cell's length is 0xff does)."},
      {"a bare 0xFF for a result's column count",
       answering([](FakeMysqlConnection& c, const std::string&) {
         return c.write_packet(std::string("\xff", 1));
       }),
       "The server sent a malformed reply: its error packet is cut short."},
      {"a first dialog question of 16 MiB", switching_to("dialog", "\x04" + kSixteenMiB),
       broke + "it sent a packet of 16 MiB, where a sign-in reads at most 1 MiB."},
      {"caching_sha2_password data of 16 MiB",
       [] {
         FakeMysqlScript script;
         script.greeting_method = "caching_sha2_password";
         script.sign_in = [](FakeMysqlConnection& c, const std::string&) {
           if (!c.write_packet(wire::auth_switch("caching_sha2_password", kChallenge)) ||
               !c.read_packet())
             return false;
           c.write_packet("\x01" + kSixteenMiB);
           return false;
         };
         return script;
       }(),
       broke + "it sent a packet of 16 MiB, where a sign-in reads at most 1 MiB."},
      {"requests to switch methods without end", switching_without_end(),
       broke + "it asked to switch sign-in methods again and again, past the 1 MiB a sign-in "
               "reads at most."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMysqlServer server(c.script);
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "Safe Mode" : "without Safe Mode");
      auto output = session_on(server, read_only, true)->run_console("SELECT a, b FROM t");
      if (output)
        EXPECT_EQ(output->find("error")->find("message")->as_string(), c.message);
      else
        EXPECT_EQ(output.error().text(), c.message);
    }
    // Each view on a session of its own, so that none inherits another's connection.
    for (std::string view :
         {"overview", "sessions", "locks", "queries", "tables", "indexes", "innodb"}) {
      SCOPED_TRACE(view);
      auto report = session_on(server, false, true)->load_view(view, json::Value(nullptr));
      if (!report) {
        EXPECT_EQ(report.error().text(), c.message);
        continue;
      }
      // The locks view answers with what it could read, and the failure after its own words.
      const json::Value* error = report->find("row_error");
      ASSERT_TRUE(error != nullptr && error->is_string()) << serialize_command_value(*report);
      EXPECT_TRUE(error->as_string().ends_with(": " + c.message)) << error->as_string();
    }
    // The replication view answers with the failure in its error field.
    auto replication =
        session_on(server, false, true)->load_view("replication", json::Value(nullptr));
    if (replication)
      EXPECT_EQ(replication->find("error")->as_string(), c.message);
    else
      EXPECT_EQ(replication.error().text(), c.message);
  }
}

// In the binary protocol a fixed-width cell has no length: one cut short by its packet's end
// must not be read on into what an earlier packet left in the client's buffer.
TEST(Replies, AFixedWidthCellCutShortByItsPacketIsMalformed) {
  constexpr std::uint8_t kLongLong = 0x08;
  // A long text cell first, so that the buffer holds its bytes past the short row's end.
  FakeMysqlServer server(
      answering_row(wire::lenenc_text("12"), std::string("\x01\x02", 2), {kLongLong}));
  auto output = session_on(server, true)->run_console("SELECT a FROM t");
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_TRUE(output->find("statements")->as_array().empty()) << serialize_command_value(*output);
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            std::string(kMalformedReplyMessage));
  // Eight bytes are read as the number they are.
  FakeMysqlServer whole(
      answering_row(wire::lenenc_text("12"), std::string("\x0c\0\0\0\0\0\0\0", 8), {kLongLong}));
  auto read = session_on(whole, true)->run_console("SELECT a FROM t");
  ASSERT_TRUE(read) << core_error_display(read.error());
  EXPECT_EQ(serialize_command_value(*read->find("statements")),
            "[{\"columns\":[\"a\"],\"rows\":[[\"12\"]],\"row_count\":1,\"truncated\":false}]");
}

TEST(Replies, TheSessionsViewNeverSendsItsFallbackOnABrokenConnection) {
  // A process list of empty rows without end.
  FakeMysqlServer server(answering([](FakeMysqlConnection& c, const std::string& query) {
    if (!query.starts_with("SELECT p.ID")) return c.write_packet(wire::ok());
    std::vector<std::string> header{wire::column_count(11)};
    for (int i = 0; i < 11; ++i) header.push_back(wire::column("c"));
    header.push_back(wire::eof());
    if (!c.write_packets(header)) return false;
    std::vector<std::string> rows(1024, wire::row(std::vector<std::optional<std::string>>(11, "")));
    while (c.write_packets(rows)) {
    }
    return false;
  }));
  auto view = session_on(server)->load_view("sessions", json::Value(nullptr));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(),
            "The result exceeds " + std::to_string(kViewResultBytes >> 20) + " MiB");
  EXPECT_EQ(server.received().find(std::string(kProcessListFallbackStatement)), std::string::npos);
}

TEST(Console, AServerThatKeepsAnotherCharacterSetRunsNothing) {
  const std::string input = "SELECT 'the input itself'";
  FakeMysqlServer server(answering(
      [](FakeMysqlConnection& c, const std::string&) { return c.write_result({"x"}, {{"ran"}}); },
      "gbk"));
  auto output = session_on(server)->run_console(input);
  ASSERT_TRUE(output) << core_error_display(output.error());
  EXPECT_TRUE(output->find("statements")->as_array().empty());
  EXPECT_EQ(output->find("error")->find("message")->as_string(),
            "The server kept the console connection's character_set_client at gbk instead of "
            "utf8mb4, so it would not read the text as it was checked; nothing was run.");
  EXPECT_EQ(server.received().find(input), std::string::npos);
  // A view connection is refused alike: its names and texts would be read wrongly.
  auto view = session_on(server)->load_view("tables", json::Value(nullptr));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(),
            "The server kept a view connection's character_set_client at gbk instead of utf8mb4, "
            "so the views would show its names and texts wrongly.");
}

}  // namespace
}  // namespace tavolk::mysql

namespace tavolk::mysql {
namespace {

// A connection to the fake over TLS as the connector makes one: the configured name is
// localhost, the address the fake's.
ConnectionConfig tls_config(const FakeMysqlServer& server) {
  ConnectionConfig config;
  config.engine = EngineKind::Mysql;
  config.host = "localhost";
  config.port = server.port();
  config.username = "someone";
  config.tls = TlsMode::Require;
  return config;
}

TEST(Waits, AStalledTlsHandshakeOfTheSignInEndsTheConnectAtItsLimit) {
  ::tavolk::testing::TempFolder folder;
  auto certificates = ::tavolk::testing::make_test_certificates(folder.path());
  FakeMysqlScript script = tls_script(certificates);
  // The engine's own check of the certificate is the first connection; the sign-in's the
  // second.
  script.stall_tls = [](int number) { return number == 1; };
  FakeMysqlServer server(script);
  MysqlLimits limits;
  limits.connect = std::chrono::milliseconds(1500);
  MysqlConnector connector(TrustStore{certificates.ca_file.string()}, limits);
  auto failed = connector.connect(tls_config(server), std::string(kSentinel),
                                  TunnelAddress{"127.0.0.1", server.port()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Connection);
  EXPECT_EQ(failed.error().text(),
            "localhost:" + std::to_string(server.port()) + " did not answer within 10 seconds");
  EXPECT_EQ(server.connections(), 2);
}

// The console connection's TLS handshake stalls: the run ends at the console's connect limit,
// a cancel ends it at once, and once the server answers again the next run works.
TEST(Waits, AStalledTlsHandshakeOfTheConsoleConnectionEndsTheRun) {
  ::tavolk::testing::TempFolder folder;
  auto certificates = ::tavolk::testing::make_test_certificates(folder.path());
  FakeMysqlScript script = answering(
      [](FakeMysqlConnection& c, const std::string&) { return c.write_result({"x"}, {{"1"}}); });
  script.tls_cert_file = certificates.cert_file.string();
  script.tls_key_file = certificates.key_file.string();
  std::atomic<bool> stalling{false};
  script.stall_tls = [&](int) { return stalling.load(); };
  FakeMysqlServer server(script);
  ConnectOptions options = tls_options_for(server, certificates);
  stalling = true;

  MysqlLimits limits;
  limits.console_connect = std::chrono::milliseconds(1500);
  auto limited = session_with(server, options, false, false, limits);
  auto timed_out = limited->run_console("SELECT 1");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(core_error_display(timed_out.error()), std::string(kConsoleConnectTimeout));

  // A limit the test never reaches: only the cancel ends this one.
  limits.console_connect = std::chrono::hours(1);
  auto session = session_with(server, options, false, false, limits);
  const int before = server.connections();
  auto run = std::async(std::launch::async, [&] { return session->run_console("SELECT 1"); });
  ASSERT_TRUE(::tavolk::testing::eventually([&] { return server.connections() > before; }));
  ASSERT_TRUE(session->cancel_console()) << "the cancel failed";
  auto cancelled = run.get();
  ASSERT_TRUE(cancelled) << core_error_display(cancelled.error());
  EXPECT_TRUE(cancelled->find("statements")->as_array().empty());
  EXPECT_EQ(cancelled->find("error")->find("message")->as_string(), std::string(kCancelledUnsent));

  stalling = false;
  auto next = session->run_console("SELECT 1");
  ASSERT_TRUE(next) << core_error_display(next.error());
  EXPECT_EQ(serialize_command_value(*next->find("statements")),
            "[{\"columns\":[\"x\"],\"rows\":[[\"1\"]],\"row_count\":1,\"truncated\":false}]");
}

// Ordinary TLS sign-ins with caching_sha2_password, one after another: each one signs in. (A
// wait without end inside the client would hold one of them until the test run's own limit.)
TEST(Waits, ManyTlsSignInsInARowEachSignIn) {
  ::tavolk::testing::TempFolder folder;
  auto certificates = ::tavolk::testing::make_test_certificates(folder.path());
  FakeMysqlScript script = tls_script(certificates);
  script.greeting_method = "caching_sha2_password";
  std::atomic<int> full{0};
  script.sign_in = [&](FakeMysqlConnection& connection, const std::string&) {
    if (!connection.write_packet(wire::auth_switch("caching_sha2_password", kChallenge)))
      return false;
    auto answer = connection.read_packet();
    if (!answer || answer->size() != 32) return false;
    // Every other sign-in takes the full path, which sends the password over TLS.
    if (full++ % 2 == 0)
      return connection.write_packet(std::string("\x01\x03", 2)) &&
             connection.write_packet(wire::ok());
    if (!connection.write_packet(std::string("\x01\x04", 2))) return false;
    answer = connection.read_packet();
    return answer && *answer == std::string(kSentinel) + '\0' &&
           connection.write_packet(wire::ok());
  };
  FakeMysqlServer server(script);
  ConnectOptions options = tls_options_for(server, certificates);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("sign-in " + std::to_string(i + 1));
    auto opened = Connection::open(options, soon());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->uses_tls());
  }
}

// A process list of `rows` rows whose every cell is `cell`.
FakeMysqlScript process_list_of(std::size_t rows, std::string cell) {
  return answering([rows, cell](FakeMysqlConnection& c, const std::string& query) {
    if (!query.starts_with("SELECT p.ID")) return c.write_packet(wire::ok());
    std::vector<std::string> packets{wire::column_count(11)};
    for (int i = 0; i < 11; ++i) packets.push_back(wire::column("c"));
    packets.push_back(wire::eof());
    packets.insert(packets.end(), rows,
                   wire::row(std::vector<std::optional<std::string>>(11, cell)));
    packets.push_back(wire::eof());
    return c.write_packets(packets);
  });
}

Result<std::string> sessions_within(MysqlSession& session, std::size_t budget) {
  return within_request_budget(RequestBudget(budget), "The report", [&] {
    return session.load_view_answer("sessions", json::Value(nullptr));
  });
}

// A view refused by its request's budget while its rows arrive leaves them on the wire: its
// connection is dropped, never lent again, and the next view answers in full.
TEST(Budget, AViewStoppedWhileItsRowsArriveLeavesNoConnectionMidReply) {
  FakeMysqlServer server(process_list_of(500, std::string(1000, 'x')));
  auto session = session_on(server);
  auto whole = session->load_view_answer("sessions", json::Value(nullptr));
  ASSERT_TRUE(whole) << core_error_display(whole.error());
  const int opened = server.connections();

  auto refused = sessions_within(*session, 1u << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core_error_display(refused.error()).starts_with("The report is too large: "))
      << core_error_display(refused.error());

  auto again = session->load_view_answer("sessions", json::Value(nullptr));
  ASSERT_TRUE(again) << core_error_display(again.error());
  EXPECT_EQ(*again, *whole);
  EXPECT_EQ(server.connections(), opened + 1);
}

// Budgets too small to open a pooled connection, more often than the pool has places: each
// place comes back, and a view without a budget then still gets a connection.
TEST(Budget, OpeningsStoppedByTheBudgetGiveTheirPoolPlacesBack) {
  FakeMysqlServer server(process_list_of(1, "x"));
  auto session = session_on(server);
  for (std::size_t i = 0; i <= kPoolSize; ++i) EXPECT_FALSE(sessions_within(*session, 2048));
  auto view = session->load_view_answer("sessions", json::Value(nullptr));
  ASSERT_TRUE(view) << core_error_display(view.error());
}

// A Safe Mode run refused by its budget while the catalogue arrives: the statement is ended on
// the server as a limit ends it, and nothing of the run is left for a cancel to reach.
TEST(Budget, AConsoleRunStoppedByItsBudgetEndsItsConnectionAndLeavesNothingToCancel) {
  FakeMysqlServer server(answering([](FakeMysqlConnection& c, const std::string& query) {
    if (!query.starts_with(kBuiltinFunctionsQuery)) return c.write_result({"x"}, {{"1"}});
    std::vector<std::string> packets{wire::column_count(1), wire::column("FUNCTION"), wire::eof()};
    packets.insert(packets.end(), 2000, wire::row({std::string(1000, 'f')}));
    packets.push_back(wire::eof());
    return c.write_packets(packets);
  }));
  auto session = session_on(server, true);
  auto refused = within_request_budget(RequestBudget(512u << 10), "The answer",
                                       [&] { return session->run_console_answer("SELECT 1"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core_error_display(refused.error()).starts_with("The answer is too large: "))
      << core_error_display(refused.error());
  EXPECT_NE(server.received().find("KILL CONNECTION "), std::string::npos);

  ASSERT_TRUE(session->cancel_console());
  EXPECT_EQ(server.received().find("KILL QUERY"), std::string::npos);
}

}  // namespace
}  // namespace tavolk::mysql
