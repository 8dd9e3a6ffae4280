// The bounded stream follows message lengths through reads of any size and refuses the read
// that completes a length beyond the largest reply, or one shorter than a header, and the read
// that completes a compressed message's opcode.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "reply_bound.hpp"

namespace tavolk::mongodb::testing {
namespace {

void append_length(std::string& out, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
}

// A whole message of `length` bytes: its length, then filler.
std::string message(std::uint32_t length) {
  std::string out;
  append_length(out, length);
  out.append(length - 4, 'm');
  return out;
}

// A message of `length` bytes whose header names `opcode`.
std::string message_of(std::uint32_t length, std::uint32_t opcode) {
  std::string out = message(length);
  std::string code;
  append_length(code, opcode);
  return out.replace(12, 4, code);
}

// The bytes read through a bounded stream over `bytes`, `chunk` at a time; false at a failed
// read, with the bytes read before it in `read`.
bool read_through(const std::string& bytes, std::size_t chunk, std::string& read,
                  ReplyRefusals& refusals) {
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  std::rewind(file);
  mongoc_stream_t* stream = bounded_stream_new(mongoc_stream_file_new(dup(fileno(file))), refusals);
  std::fclose(file);
  std::vector<char> buffer(chunk);
  bool ok = true;
  while (read.size() < bytes.size()) {
    const std::size_t want = std::min(chunk, bytes.size() - read.size());
    const ssize_t got = mongoc_stream_read(stream, buffer.data(), want, want, 1000);
    if (got != static_cast<ssize_t>(want)) {
      ok = false;
      break;
    }
    read.append(buffer.data(), want);
  }
  mongoc_stream_destroy(stream);
  return ok;
}

struct Case {
  const char* name;
  std::string bytes;
  bool passes;
  std::size_t refused_byte;  // the byte whose read is refused, when refused
  bool compressed;           // refused as a compressed message
};

TEST(ReplyBoundTest, LengthsAreFollowedThroughReadsOfAnySize) {
  const auto largest = static_cast<std::uint32_t>(kLargestReplyBytes);
  std::string at_bound_start;  // a message exactly at the bound, its length and a few bytes
  append_length(at_bound_start, largest);
  at_bound_start.append(12, 'm');
  std::string beyond;
  append_length(beyond, largest + 1);
  std::string short_one;
  append_length(short_one, 15);
  const std::string two = message(16) + message(21);
  // The opcodes of a reply, OP_MSG and OP_REPLY, pass; OP_COMPRESSED does not, however small.
  const std::string replies = message_of(40, 2013) + message_of(36, 1);
  const Case cases[] = {
      {"two small messages", two, true, 0, false},
      {"a message at the bound", two + at_bound_start, true, 0, false},
      {"one byte beyond the bound", two + beyond + "xxxx", false, two.size() + 3, false},
      {"shorter than a header", message(16) + short_one, false, 16 + 3, false},
      {"2 GB", two + message(16).replace(0, 4, std::string("\xff\xff\xff\x7f", 4)), false,
       two.size() + 3, false},
      {"replies of each opcode", replies, true, 0, false},
      {"a compressed reply", replies + message_of(30, 2012), false, replies.size() + 15, true},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{4096}}) {
      std::string read;
      ReplyRefusals refusals;
      const bool ok = read_through(c.bytes, chunk, read, refusals);
      EXPECT_EQ(refusals.all.load(), ok ? 0u : 1u) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(refusals.compressed.load(), c.compressed ? 1u : 0u)
          << c.name << ", chunks of " << chunk;
      EXPECT_EQ(ok, c.passes) << c.name << ", chunks of " << chunk;
      if (ok) {
        EXPECT_EQ(read, c.bytes) << c.name << ", chunks of " << chunk;
      } else {
        // The read that held the refused byte failed; none before it did.
        EXPECT_LE(read.size(), c.refused_byte) << c.name << ", chunks of " << chunk;
        EXPECT_GT(read.size() + chunk, c.refused_byte) << c.name << ", chunks of " << chunk;
      }
    }
  }
}

// A watch tells a refusal of its own thread's reads from one elsewhere on the pool, and a
// compressed reply from a long one, each with its text.
TEST(ReplyBoundTest, WatchesTellTheirThreadsRefusalsFromThePools) {
  initialize_driver();
  ReplyBound bound(mongoc_client_new("mongodb://127.0.0.1:1"));
  std::string beyond;
  append_length(beyond, static_cast<std::uint32_t>(kLargestReplyBytes) + 1);
  auto refuse = [&](const std::string& refused) {
    std::string read;
    EXPECT_FALSE(read_through(message(20) + refused, 4, read, bound.refusals()));
  };
  const ReplyWatch watch(bound);
  EXPECT_EQ(watch.refusal(), Refusal::kNone);
  std::thread(refuse, message_of(30, 2012)).join();
  EXPECT_EQ(watch.refusal(), Refusal::kElsewhere);
  EXPECT_TRUE(watch.compressed());
  EXPECT_EQ(watch.message(), kCompressedReplyMessage);
  refuse(beyond);
  EXPECT_EQ(watch.refusal(), Refusal::kThisCall);
  EXPECT_FALSE(watch.compressed());
  EXPECT_EQ(watch.message(), kReplyTooLargeMessage);
  const ReplyWatch later(bound);
  EXPECT_EQ(later.refusal(), Refusal::kNone);
}

}  // namespace
}  // namespace tavolk::mongodb::testing
