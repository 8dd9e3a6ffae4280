/*
 * Drives RespConnection against scripted servers on loopback, and the reply converters against
 * values built by hand. A FakeRespServer takes a function that turns one received command into the
 * raw reply, or into nullopt to hang up, so a test fixes exactly what the client gets to read. The
 * tests mostly open a connection through local(), send with command() or pipeline(), and judge the
 * reply or the error's kind and text. Several then look at broken() or send one more request,
 * because a failure must either leave replies matched to requests or end the connection. The
 * handshake and slow-write tests need a peer that does not answer at all, so they use plain
 * sockets.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "info.hpp"
#include "redis_test_support.hpp"
#include "tavolk/testing/fake_resp_server.hpp"
#include "tavolk/testing/gate.hpp"
#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::redis {
namespace {

namespace fake = tavolk::testing::resp;
using tavolk::testing::FakeRespServer;

// Fields not set here keep their defaults, so a test adds only the settings it is about.
RespSettings local(std::uint16_t port) {
  RespSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  return settings;
}

// An ECHO reply repeats the request's own word, which lets a test see whose reply it got.
// command[1] is read without a check, so an ECHO sent to this script must carry an argument.
std::optional<std::string> echo_script(const std::vector<std::string>& command, int) {
  if (command[0] == "ECHO") return fake::bulk(command[1]);
  return fake::simple("OK");
}

TEST(RespClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  FakeRespServer server(echo_script);
  auto connection = RespConnection::open(local(server.port()), {});
  ASSERT_TRUE(connection) << connection.error().text;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads send 200 requests each over one connection. Every word is unique, such as
  // "3/17", so a reply handed to the wrong caller cannot compare equal by chance.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string word = std::to_string(t) + "/" + std::to_string(i);
        auto reply = (*connection)->command({"ECHO", word});
        if (!reply || reply->text != word) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RespClientTest, ATimedOutRequestKeepsItsSlotSoLaterRepliesStillMatch) {
  tavolk::testing::Gate gate;
  // The script refers to gate, so gate is declared first and destroyed only after the server.
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "SLOW") {
          // Holds the reply back until the client has given up on it.
          gate.wait();
          return fake::bulk("slow reply");
        }
        return echo_script(command, 0);
      });
  // The first limit is for connecting, the second for a reply. Only the second is short, so that
  // SLOW is what runs out of time.
  auto connection = RespConnection::open(
      local(server.port()), {std::chrono::milliseconds(5000), std::chrono::milliseconds(100)});
  ASSERT_TRUE(connection);
  auto slow = (*connection)->command({"SLOW"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, RespError::Kind::Timeout);
  EXPECT_TRUE(slow.error().transport());
  gate.open();
  // The slow reply arrives first and is dropped; this one gets its own.
  RespResult<RespValue> next = fail(RespError{});
  // A try may itself hit the 100 ms limit while the server is still getting past SLOW, hence the
  // repeats. The loop ends on any reply, not just the right one: a misplaced "slow reply" would
  // end it too and then fail the text check.
  tavolk::testing::eventually([&] {
    next = (*connection)->command({"ECHO", "after"});
    return next.has_value();
  });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "after");
}

TEST(RespClientTest, APipelineFailsWholeOnOneErrorAndTheConnectionGoesOn) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "BAD") return fake::error("ERR bad command");
        return echo_script(command, 0);
      });
  auto connection = RespConnection::open(local(server.port()), {});
  ASSERT_TRUE(connection);
  auto good = (*connection)->pipeline({{"ECHO", "a"}, {"ECHO", "b"}});
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[1].text, "b");
  // The reply to the third command has to be consumed although the pipeline has already failed.
  // Left unread, "c" would be handed to the ECHO "d" below.
  auto bad = (*connection)->pipeline({{"ECHO", "a"}, {"BAD"}, {"ECHO", "c"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RespError::Kind::Server);
  EXPECT_EQ(bad.error().text, "ERR bad command");
  auto after = (*connection)->command({"ECHO", "d"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "d");
}

// The reader thread works for the request whose reply it reads: what it keeps is charged to
// that request's budget, a reply that would leave it no room is read past (the connection goes
// on), and one the budget refuses half read breaks the connection, so that the request after it
// never gets a reply that is not its own.
TEST(RespClientTest, RepliesAreChargedToTheRequestThatAsked) {
  // 4 MiB: one such reply fits the 16 MiB budget below.
  const std::string big(4u << 20, 'b');
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "BIG") return fake::bulk(big);
        if (command[0] == "LINE") return fake::simple(std::string(1u << 20, 'l'));
        return echo_script(command, 0);
      });
  auto connection = RespConnection::open(local(server.port()), {});
  ASSERT_TRUE(connection);
  {
    // The scope ties the budget to the commands sent in this block. The first reply stays alive to
    // the block's end, so its bytes are still held when the second command runs.
    RequestBudget budget(16u << 20);
    RequestBudget::Scope scope(budget);
    auto reply = (*connection)->command({"BIG"});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_GE(budget.held(), big.size());
    // Held beside the first, the second would leave less room than a reply is read with.
    auto second = (*connection)->command({"BIG"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text,
              "the reply does not fit: the request would hold more than 16 MiB at once");
    // The refused reply was skipped as a whole, so the next block can go on using the same
    // connection.
    EXPECT_FALSE((*connection)->broken());
  }
  {
    // The line is 1 MiB against a budget of 512 KiB. A simple string, unlike a bulk one, does not
    // announce its length, so the reader finds out that it is too long only in the middle of it.
    RequestBudget budget(512u << 10);
    RequestBudget::Scope scope(budget);
    auto line = (*connection)->command({"LINE"});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text,
              "the reply does not fit: the request would hold more than 512 KiB at once");
  }
  EXPECT_TRUE((*connection)->broken());
  auto after = (*connection)->command({"ECHO", "after"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, RespError::Kind::Dropped);
}

// A server that pushes messages nobody subscribed to, before replies and between the
// replies of a pipeline: every request still gets its own reply, through the console's
// truncating limits as through the views' whole ones.
TEST(RespClientTest, PushFramesAreNeverTakenAsReplies) {
  const std::string message =
      fake::push({fake::bulk("message"), fake::bulk("ch"), fake::bulk("x")});
  FakeRespServer server(
      [&](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        // Two pushes in a row: a reader that skips just one frame would take the second for the
        // reply.
        if (command[0] == "GET") return message + message + fake::bulk("value");
        if (command[0] == "PING") return message + fake::simple("PONG");
        // In RESP3 "|1" announces an attribute with one key and value, here k and v; the value it
        // belongs to follows as a frame of its own.
        if (command[0] == "ATTR")  // between an attribute and the value it annotates
          return "|1\r\n+k\r\n+v\r\n" + message + fake::bulk("real");
        if (command[0] == "ERRS")  // a push holding an error value is no reply either
          return fake::push({fake::bulk("message"), fake::error("ERR pushed")}) + fake::integer(7);
        return echo_script(command, 0);
      });
  auto connection = RespConnection::open(local(server.port()), {});
  ASSERT_TRUE(connection) << connection.error().text;
  // Both limits run over the same connection, so a frame left over from the first round would show
  // up in the second.
  for (const ReadLimits& limits : {ReadLimits::whole(), ReadLimits::console()}) {
    auto value = (*connection)->command({"GET", "k"}, limits);
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_EQ(value->kind, RespValue::Kind::Bulk);
    EXPECT_EQ(value->text, "value");
    // The second PING catches what the first might leave behind: if the push had been taken as the
    // reply, the PONG would still be waiting.
    for (int i = 0; i < 2; ++i) {
      auto pong = (*connection)->command({"PING"}, limits);
      ASSERT_TRUE(pong) << pong.error().text;
      EXPECT_EQ(pong->text, "PONG");
    }
    auto annotated = (*connection)->command({"ATTR"}, limits);
    ASSERT_TRUE(annotated) << annotated.error().text;
    // The outer value stands for the attribute; the value that followed it hangs off annotated.
    ASSERT_TRUE(annotated->annotated);
    EXPECT_EQ(annotated->annotated->text, "real");
    auto seven = (*connection)->command({"ERRS"}, limits);
    ASSERT_TRUE(seven) << seven.error().text;
    EXPECT_EQ(seven->integer, 7);
    // Pushes come before the first reply and before the third, so they have to be skipped inside a
    // batch as well, without using up one of its three places.
    auto batch = (*connection)->pipeline({{"PING"}, {"ECHO", "e"}, {"GET", "k"}}, limits);
    ASSERT_TRUE(batch) << batch.error().text;
    EXPECT_EQ((*batch)[0].text, "PONG");
    EXPECT_EQ((*batch)[1].text, "e");
    EXPECT_EQ((*batch)[2].text, "value");
  }
  EXPECT_FALSE((*connection)->broken());
}
TEST(RespClientTest, SetUpAuthenticatesAndSelects) {
  // expected lists every command the server must receive during set-up, in order.
  struct Case {
    std::optional<std::string> user, password;
    std::int64_t database;
    std::vector<std::vector<std::string>> expected;
  };
  // Database 0 is where a Redis connection starts, so no SELECT is expected for it. Other numbers
  // are passed on unchecked, even -1, and judging them is left to the server.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, {}},
      {std::nullopt, "pw", 0, {{"AUTH", "pw"}}},
      {"alice", "pw", 3, {{"AUTH", "alice", "pw"}, {"SELECT", "3"}}},
      // A user without a password still signs in as that user.
      {"alice", std::nullopt, -1, {{"AUTH", "alice", ""}, {"SELECT", "-1"}}},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that commands() holds this connection's commands alone.
    FakeRespServer server(echo_script);
    RespSettings settings = local(server.port());
    settings.username = c.user;
    settings.password = c.password;
    settings.database = c.database;
    ASSERT_TRUE(RespConnection::open(settings, {}));
    std::vector<std::vector<std::string>> sent;
    for (auto& [connection, command] : server.commands()) sent.push_back(command);
    // Comparing the whole list also fails on an extra command, not only on a missing one.
    EXPECT_EQ(sent, c.expected);
  }
}

TEST(RespClientTest, SetUpErrorsAndRefusedConnectionsCarryTheirText) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "AUTH") return fake::error("WRONGPASS invalid username-password pair");
        return fake::simple("OK");
      });
  RespSettings settings = local(server.port());
  settings.password = "nope";
  // The server's refusal of AUTH comes out of open() itself, with its text unchanged; the caller
  // gets no connection to use.
  auto refused = RespConnection::open(settings, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "WRONGPASS invalid username-password pair");

  const tavolk::testing::RefusingPort refusing;
  auto closed = RespConnection::open(local(refusing.port()), {});
  ASSERT_FALSE(closed);
  // The port after the colon is not known beforehand, so only the text up to it is looked for.
  EXPECT_NE(closed.error().text.find("could not connect to 127.0.0.1:"), std::string::npos);
}

TEST(RespClientTest, AServerThatHangsUpFailsEveryWaitingAndLaterRequest) {
  FakeRespServer server(
      [](const std::vector<std::string>& command, int) -> std::optional<std::string> {
        if (command[0] == "BYE") return std::nullopt;
        return fake::simple("OK");
      });
  auto connection = RespConnection::open(local(server.port()), {});
  ASSERT_TRUE(connection);
  auto bye = (*connection)->command({"BYE"});
  ASSERT_FALSE(bye);
  EXPECT_EQ(bye.error().kind, RespError::Kind::Dropped);
  auto later = (*connection)->command({"PING"});
  ASSERT_FALSE(later);
  // Only the class of the error is checked here, not its exact kind.
  EXPECT_TRUE(later.error().transport());
  EXPECT_TRUE((*connection)->broken());
}

TEST(RespClientTest, ATlsHandshakeThatNeverEndsNamesTheConnectLimit) {
  // A listener that never accepts: the kernel completes the TCP connect, nobody answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind() takes a free one. getsockname() then writes it back into the
  // same struct in network byte order, hence the ntohs() below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  RespSettings settings = local(ntohs(address.sin_port));
  settings.tls = true;
  settings.tls_server_name = "localhost";
  // The two limits differ so that the message shows which one was applied: 100 milliseconds is the
  // connect limit, and the handshake counts towards it.
  auto opened = RespConnection::open(
      settings, {std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
  ::close(listener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, RespError::Kind::Timeout);
  EXPECT_EQ(opened.error().text, "the TLS handshake did not finish within 100 milliseconds");
}

TEST(RespClientTest, ACommandTheServerTakesInSlowlyEndsAtTheReplyLimit) {
  // Takes 64 KiB every 50 ms and never answers: every send makes some headway, but a 32 MiB
  // command takes it many seconds to take in. Its receive buffer is kept small, so that the
  // system's buffers cannot take the command in for it.
  tavolk::testing::LoopbackListener server([](int fd, int) {
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char buffer[64 * 1024];
    // At most 64 KiB per 50 ms means 512 rounds for 32 MiB, or about 25 seconds. The loop ends
    // once the client closes its side.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto connection = RespConnection::open(
      local(server.port()), {std::chrono::milliseconds(5000), std::chrono::milliseconds(300)});
  ASSERT_TRUE(connection) << connection.error().text;
  auto started = std::chrono::steady_clock::now();
  auto reply = (*connection)->command({"SET", "k", std::string(32u << 20, 'x')});
  // Loose enough for a slow machine, yet far below those 25 seconds: a limit that started anew
  // with each bit of progress would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, RespError::Kind::Timeout);
  EXPECT_EQ(reply.error().text, "timed out writing to the server");
  // After half a command the server would read the next one as the rest of it, so the connection
  // cannot be used again.
  EXPECT_TRUE((*connection)->broken());
}

TEST(RespClientTest, TypedReaders) {
  // Blanks around the number are accepted, while "4x" below is refused for what follows the digit.
  EXPECT_EQ(*reply_as_int(RespValue::of_bulk(" 42 ")), 42);
  RespValue verbatim;
  verbatim.kind = RespValue::Kind::Verbatim;
  verbatim.text = "42";
  EXPECT_FALSE(reply_as_int(verbatim)) << "read as reply_int reads it";
  EXPECT_FALSE(reply_int(verbatim));
  EXPECT_FALSE(reply_as_int(RespValue::of_bulk("4x")));
  EXPECT_EQ(*reply_as_text(RespValue::of_integer(-3)), "-3");
  // The byte FF cannot occur in UTF-8, so this is not text. Scan keys below keep the same byte, as
  // they are raw bytes.
  EXPECT_FALSE(reply_as_text(RespValue::of_bulk("\xFF")));
  // A scan reply is a pair of cursor and key list. The cursor is the largest unsigned 64-bit
  // number, which a signed conversion could not hold.
  auto scan = reply_as_scan(
      RespValue::of_list(RespValue::Kind::Array,
                         {RespValue::of_bulk("18446744073709551615"),
                          RespValue::of_list(RespValue::Kind::Array,
                                             {RespValue::of_bulk(std::string("\xFF\x41", 2))})}));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->first, 18446744073709551615ull);
  EXPECT_EQ(scan->second[0], std::string("\xFF\x41", 2));
  EXPECT_EQ(double_text(0.5), "0.5");
  EXPECT_EQ(double_text(3.0), "3");
  // Written out in full, a 1 and 21 zeros, without an exponent.
  EXPECT_EQ(double_text(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace tavolk::redis
