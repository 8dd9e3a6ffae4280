// The token stream over packets held in memory: ENVCHANGE bodies read within their length.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/testing/fake_tds.hpp"
#include "tds_tokens.hpp"

namespace tavolk::sqlserver {
namespace {

namespace tds = testing::tds;
namespace value = testing::tds::value;

// Builds TDS tokens byte by byte, feeds them to a TokenStream through a lambda that hands over
// queued packets, and checks what the stream reads or refuses. The ENVCHANGE helpers nest: one
// encodes text, a body builder adds the counts, and a wrapper puts the token byte and length in
// front. A test can therefore cut either the body or the finished token and break a different
// rule. The login test sends one-packet messages; the PLP test splits a result in two with a
// timeout between the halves and collects the rows in a sink.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The length is two bytes, low byte first, and counts the body it is given. A body cut beforehand
// therefore still gets a matching header; cutting the returned token leaves a header that promises
// more than follows.
std::string env(std::string body) {
  std::string out(1, '\xE3');
  out.push_back(static_cast<char>(body.size() & 0xFF));
  out.push_back(static_cast<char>(body.size() >> 8));
  return out + body;
}

// The counts are in characters, not bytes: "4096" is written as 4 followed by 8 bytes, once as the
// new value and once as the old, 19 bytes in all with the type byte.
std::string packet_size_body(std::string_view size) {
  std::string body(1, '\x04');
  body.push_back(static_cast<char>(size.size()));
  body += utf16(size);
  body.push_back(static_cast<char>(size.size()));
  body += utf16(size);
  return body;
}

// For "elsewhere" the inner data is 1 + 2 + 2 + 18 = 23 bytes, and that 23 is written ahead of it.
// Cutting the body to 9 bytes keeps 6 of them, so the inner length overruns. The two closing zeros
// are an empty old value.
std::string routing_body(std::uint16_t port, std::string_view host) {
  std::string data(1, '\0');  // protocol
  data.push_back(static_cast<char>(port & 0xFF));
  data.push_back(static_cast<char>(port >> 8));
  data.push_back(static_cast<char>(host.size()));
  data.push_back('\0');
  data += utf16(host);
  std::string body(1, '\x14');
  body.push_back(static_cast<char>(data.size() & 0xFF));
  body.push_back(static_cast<char>(data.size() >> 8));
  return body + data + std::string(2, '\0');
}

std::string login_ack() {
  // The explicit length keeps the zero bytes inside the literal, which would otherwise end the
  // string early.
  std::string body("\x01\x74\x00\x00\x04", 5);
  body.push_back('\0');  // program name: empty
  body.append("\x10\x00\x10\x00", 4);
  std::string out(1, '\xAD');
  out.push_back(static_cast<char>(body.size()));
  out.push_back('\0');
  return out + body;
}

// The login reply made of `tokens`, as one message of one packet.
struct Replay {
  explicit Replay(std::string tokens) {
    packets.push_back(Packet{kTabularResult, kStatusEom, std::move(tokens)});
  }
  // Uses up the queued packet, so a replay serves one login. The packet size is copied out whether
  // or not the read succeeded.
  TdsResult<void> login() {
    TokenStream stream([this]() -> TdsResult<Packet> {
      if (packets.empty()) return fail(io_error("the server closed the connection"));
      Packet next = std::move(packets.front());
      packets.pop_front();
      return next;
    });
    auto read = stream.read_login_reply();
    packet_size = stream.packet_size();
    return read;
  }
  std::deque<Packet> packets;
  std::size_t packet_size = 0;
};

TEST(TokenStream, EnvChangeBodiesAreReadWithinTheirLength) {
  Replay grown(env(packet_size_body("8192")) + login_ack() + tds::done());
  ASSERT_TRUE(grown.login());
  EXPECT_EQ(grown.packet_size, 8192u);

  struct Case {
    std::string tokens;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {env(packet_size_body("70000")) + login_ack() + tds::done(),
            "Protocol error: packet size 70000 is out of range"},
           {env(packet_size_body("4x96")) + login_ack() + tds::done(),
            "Error parsing an integer: 4x96"},
           {env(routing_body(1433, "elsewhere")) + login_ack() + tds::done(),
            "Server requested a connection to an alternative address: `elsewhere:1433`"},
           // A body that claims more than its length holds.
           {env(packet_size_body("4096").substr(0, 4)) + login_ack() + tds::done(),
            "Protocol error: ENVCHANGE overruns its length"},
           {env(routing_body(1433, "elsewhere").substr(0, 9)) + login_ack() + tds::done(),
            "Protocol error: ENVCHANGE overruns its length"},
           {env(packet_size_body("4096")).substr(0, 6),
            "Protocol error: the message ended inside a token"},
       }) {
    Replay replay(c.tokens);
    auto read = replay.login();
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().text, c.error);
  }
}

// Cells as text, rows in order.
class KeptRows final : public RowSink {
 public:
  void begin_row() override { rows.emplace_back(); }
  // Appends to the last row, so begin_row must have run first. NULL becomes the word, which keeps
  // it apart from an empty value.
  void cell(std::optional<std::string_view> text) override {
    rows.back().push_back(text ? std::string(*text) : std::string("NULL"));
  }
  std::vector<std::vector<std::string>> rows;
};

// PLP values of many chunks (one byte to a few, a varbinary of single-byte chunks, an empty
// one and a NULL) are read in place. Whatever packet boundary the reply has, and wherever a
// deadline stops the read (a stopped read starts its token again), every value reads whole.
TEST(TokenStream, PlpValuesReadWholeAcrossPacketsAndStoppedReads) {
  const std::string text = "caf\xc3\xa9 \xe4\xb8\xad " + std::string(50, 'x');
  const std::string tokens =
      tds::colmetadata({tds::nvarchar_max("a"), tds::varbinary_max("b"), tds::int_("n")}) +
      tds::row(
          {value::plp_utf16(text, 3), value::plp_bytes("\x01\x02\x03", 1), value::intn(7, 4)}) +
      tds::row({value::plp_utf16("", 4), value::null_plp(), value::intn(8, 4)}) +
      tds::row({value::plp_utf16(text, 4000), value::plp_bytes("\xff", 1), value::intn(9, 4)}) +
      tds::done();
  const std::vector<std::vector<std::string>> expected = {
      {text, "0x010203", "7"}, {"", "NULL", "8"}, {text, "0xff", "9"}};
  for (std::size_t cut = 1; cut < tokens.size(); cut += 5) {
    SCOPED_TRACE("packet boundary and stop at byte " + std::to_string(cut));
    // The timeout sits between the two halves, so it is met exactly when the stream needs a byte
    // past the cut. The first half lacks the end-of-message status.
    std::deque<TdsResult<Packet>> packets;
    packets.push_back(Packet{kTabularResult, 0, tokens.substr(0, cut)});
    packets.push_back(fail(TdsError{TdsError::Kind::TimedOut, "deadline"}));
    packets.push_back(Packet{kTabularResult, kStatusEom, tokens.substr(cut)});
    TokenStream stream([&]() -> TdsResult<Packet> {
      if (packets.empty()) return fail(io_error("the server closed the connection"));
      auto next = std::move(packets.front());
      packets.pop_front();
      return next;
    });
    stream.start_batch();
    KeptRows rows;
    bool stopped = false;
    // Asking again after the timeout must carry on to the end; a second stop fails the test, since
    // one was queued.
    for (;;) {
      auto item = stream.next_item(rows);
      if (!item) {
        ASSERT_EQ(item.error().kind, TdsError::Kind::TimedOut) << item.error().text;
        ASSERT_FALSE(stopped);
        stopped = true;
        // The row begun before the stop is read again from its start.
        if (!rows.rows.empty() && rows.rows.back().size() < 3) rows.rows.pop_back();
        continue;
      }
      if (std::holds_alternative<EndOfStream>(*item)) break;
    }
    EXPECT_EQ(rows.rows, expected);
  }
}

}  // namespace
}  // namespace tavolk::sqlserver
