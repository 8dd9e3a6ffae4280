#include "resp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "redis_test_support.hpp"

namespace tavolk::redis {
namespace {

using testing::MemorySource;
using Kind = RespValue::Kind;

ReplyOutcome read_one(const std::string& bytes, const ReadLimits& limits = ReadLimits::whole()) {
  MemorySource source(bytes);
  RespReader reader(source);
  return reader.read(limits);
}

TEST(RespReaderTest, ReadsEveryKind) {
  struct Case {
    std::string bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"+PONG\r\n", Kind::Simple},
      {"+OK\r\n", Kind::Ok},
      {":-42\r\n", Kind::Integer},
      {"$3\r\nabc\r\n", Kind::Bulk},
      {"$-1\r\n", Kind::Null},
      {"*-1\r\n", Kind::Null},
      {"_\r\n", Kind::Null},
      {"*2\r\n:1\r\n$1\r\nx\r\n", Kind::Array},
      {"%1\r\n+k\r\n:1\r\n", Kind::Map},
      {"~2\r\n:1\r\n:2\r\n", Kind::Set},
      {",1.5\r\n", Kind::Double},
      {",inf\r\n", Kind::Double},
      {"#t\r\n", Kind::Boolean},
      {"(-123456789012345678901234567890\r\n", Kind::BigNumber},
      {"=9\r\ntxt:hello\r\n", Kind::Verbatim},
      {">2\r\n+message\r\n:1\r\n", Kind::Push},
      {"|1\r\n+ttl\r\n:3\r\n:7\r\n", Kind::Attribute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto outcome = read_one(c.bytes);
    ASSERT_TRUE(outcome.value) << outcome.error;
    EXPECT_EQ(outcome.value->kind, c.kind);
  }
  auto verbatim = read_one("=9\r\ntxt:hello\r\n");
  EXPECT_EQ(verbatim.value->format, "txt");
  EXPECT_EQ(verbatim.value->text, "hello");
  auto attribute = read_one("|1\r\n+ttl\r\n:3\r\n:7\r\n");
  ASSERT_TRUE(attribute.value->annotated);
  EXPECT_EQ(attribute.value->annotated->integer, 7);
  auto push = read_one(">2\r\n+message\r\n:1\r\n");
  EXPECT_EQ(push.value->text, "message");
  EXPECT_EQ(push.value->items.size(), 1u);
  auto big = read_one("(-123456789012345678901234567890\r\n");
  EXPECT_EQ(big.value->text, "-123456789012345678901234567890");
  // Doubles past the range read as the server meant them, not as 0.
  const std::pair<std::string, double> doubles[] = {
      {",1e999\r\n", std::numeric_limits<double>::infinity()},
      {",-1e999\r\n", -std::numeric_limits<double>::infinity()},
      {",1e-999\r\n", 0.0},
      {",+2.5\r\n", 2.5},
      {",-inf\r\n", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& [bytes, number] : doubles) {
    auto outcome = read_one(bytes);
    ASSERT_TRUE(outcome.value) << bytes;
    EXPECT_EQ(outcome.value->number, number) << bytes;
  }
  EXPECT_TRUE(std::isnan(read_one(",nan\r\n").value->number));
  EXPECT_TRUE(read_one(",1e\r\n").fatal);
}

TEST(RespReaderTest, AnErrorAnywhereFailsTheReplyAndTheStreamStaysInStep) {
  const std::string cases[] = {
      "-ERR top\r\n",
      "*2\r\n:1\r\n*1\r\n%1\r\n+k\r\n-ERR deep\r\n",
      "~1\r\n!8\r\nERR blob\r\n",
      "|1\r\n+a\r\n-ERR in attribute\r\n:1\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    MemorySource source(bytes + "+NEXT\r\n");
    RespReader reader(source);
    auto first = reader.read(ReadLimits::whole());
    EXPECT_FALSE(first.value);
    EXPECT_TRUE(first.server_error);
    EXPECT_EQ(first.error.substr(0, 3), "ERR");
    auto second = reader.read(ReadLimits::whole());
    ASSERT_TRUE(second.value);
    EXPECT_EQ(second.value->text, "NEXT");
  }
}

// A push between an attribute and the value it annotates is out of band, wherever the
// attribute stands and whether the reader keeps the reply or reads past it: the value is the
// one after the push, and the next reply starts where it should.
TEST(RespReaderTest, APushAfterAnAttributeIsDropped) {
  const std::string message = ">3\r\n+message\r\n+ch\r\n+x\r\n";
  struct Case {
    std::string bytes;
    std::string outcome;  // the value the attribute annotates, or the reply's error
  } cases[] = {
      {"|1\r\n+k\r\n+v\r\n" + message + "$4\r\nreal\r\n", "real"},
      {"|1\r\n+k\r\n+v\r\n" + message + ">0\r\n>-1\r\n" + message + "$4\r\nreal\r\n", "real"},
      // A push inside the dropped push, after an attribute of its own.
      {"|1\r\n+k\r\n+v\r\n>2\r\n+message\r\n|0\r\n" + message + "+y\r\n$4\r\nreal\r\n", "real"},
      // An attribute in the attribute's pairs, with a push after it.
      {"|1\r\n|1\r\n+a\r\n+b\r\n" + message + "+k\r\n+v\r\n" + message + "$4\r\nreal\r\n", "real"},
      // An error in the pairs: the rest of the reply is read past.
      {"|1\r\n+k\r\n-ERR in attribute\r\n" + message + "$4\r\nreal\r\n", "ERR in attribute"},
      {"*2\r\n-ERR first\r\n|1\r\n+k\r\n+v\r\n" + message + "$4\r\nreal\r\n", "ERR first"},
      // Inside an array whose elements a short value's limits read past.
      {"*1\r\n|1\r\n+k\r\n+v\r\n" + message + "$4\r\nreal\r\n", "array"},
  };
  for (const auto& c : cases) {
    for (const ReadLimits& limits :
         {ReadLimits::whole(), ReadLimits::console(), ReadLimits::short_value(64)}) {
      for (bool reply : {false, true}) {
        SCOPED_TRACE(c.bytes + (reply ? " as a reply" : " as a value") + ", keeping " +
                     std::to_string(limits.keep_elements));
        MemorySource source(c.bytes + "+NEXT\r\n");
        RespReader reader(source);
        auto first = reply ? reader.read_reply(limits) : reader.read(limits);
        ASSERT_FALSE(first.fatal) << first.error;
        const RespValue* value = first.value ? &*first.value : nullptr;
        while (value && value->kind == Kind::Attribute) value = value->annotated.get();
        if (!value)
          EXPECT_EQ(first.error, c.outcome);
        else if (value->kind == Kind::Array)
          EXPECT_EQ("array", c.outcome);
        else
          EXPECT_EQ(value->text, c.outcome);
        auto second = reader.read(limits);
        ASSERT_TRUE(second.value) << second.error;
        EXPECT_EQ(second.value->text, "NEXT");
        EXPECT_TRUE(source.consumed());
      }
    }
  }
}

TEST(RespReaderTest, RepliesHeldTogetherStopAtTheRequestsBudget) {
  // Each reply alone is well within its limits and the budget; the third would leave the
  // request less room than a reader needs to go on, and is read past.
  const std::string bulk =
      "$" + std::to_string(6u << 20) + "\r\n" + std::string(6u << 20, 'x') + "\r\n";
  MemorySource source(bulk + bulk + bulk + "+NEXT\r\n", 1 << 16);
  RespReader reader(source);
  RequestBudget budget(24u << 20);
  RequestBudget::Scope scope(budget);
  std::optional<RespValue> first = reader.read(ReadLimits::whole()).value;
  std::optional<RespValue> second = reader.read(ReadLimits::whole()).value;
  ASSERT_TRUE(first && second);
  const std::size_t two = budget.held();
  EXPECT_GT(two, 12u << 20);
  auto third = reader.read(ReadLimits::whole());
  EXPECT_FALSE(third.value);
  EXPECT_FALSE(third.fatal);
  EXPECT_EQ(third.error, "the reply does not fit: the request would hold more than 24 MiB at once");
  EXPECT_LT(budget.held(), two + (1u << 20));  // nothing of the refused reply is kept
  auto next = reader.read(ReadLimits::whole());
  ASSERT_TRUE(next.value);
  EXPECT_EQ(next.value->text, "NEXT");
  first.reset();
  second.reset();
  EXPECT_LT(budget.held(), 1u << 20);
}

TEST(RespReaderTest, ALineTheBudgetRefusesWhileItIsReadBreaksTheStream) {
  // A simple string is judged once it is read whole: the budget refuses it on the way, where
  // the reader cannot tell where the reply ends any more.
  MemorySource source("+" + std::string(1u << 20, 'x') + "\r\n+NEXT\r\n", 1 << 16);
  RespReader reader(source);
  RequestBudget budget(512u << 10);
  RequestBudget::Scope scope(budget);
  auto outcome = reader.read(ReadLimits::whole());
  EXPECT_FALSE(outcome.value);
  EXPECT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.error,
            "the reply does not fit: the request would hold more than 512 KiB at once");
}

TEST(RespReaderTest, AnErrorPastTheKeptElementsStillFailsTheReply) {
  std::string bytes = "*1200\r\n";
  for (int i = 0; i < 1199; ++i) bytes += ":1\r\n";
  bytes += "-ERR late\r\n";
  auto outcome = read_one(bytes, ReadLimits::console());
  EXPECT_FALSE(outcome.value);
  EXPECT_EQ(outcome.error, "ERR late");
}

TEST(RespReaderTest, NestingBeyondTheCapIsRefusedAndReadPast) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  MemorySource source(deep + "+NEXT\r\n");
  RespReader reader(source);
  auto first = reader.read(ReadLimits::whole());
  EXPECT_FALSE(first.value);
  EXPECT_FALSE(first.fatal);
  EXPECT_NE(first.error.find("nested"), std::string::npos);
  auto second = reader.read(ReadLimits::whole());
  ASSERT_TRUE(second.value);
  EXPECT_EQ(second.value->text, "NEXT");

  // A chain of attributes is nesting too.
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += "|0\r\n";
  MemorySource attributes(chain + ":1\r\n+NEXT\r\n", 4096);
  RespReader attribute_reader(attributes);
  EXPECT_FALSE(attribute_reader.read(ReadLimits::whole()).value);
  EXPECT_EQ(attribute_reader.read(ReadLimits::whole()).value->text, "NEXT");

  // Eight levels, as Redis 7 answers COMMAND INFO of a container command, are read whole.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "*1\r\n";
  EXPECT_TRUE(read_one(eight + ":1\r\n").value);
}

TEST(RespReaderTest, ConsoleLimitsKeepThePrefixAndCountTheWhole) {
  std::string array = "*1500\r\n";
  for (int i = 0; i < 1500; ++i) array += ":" + std::to_string(i) + "\r\n";
  auto list = read_one(array, ReadLimits::console());
  ASSERT_TRUE(list.value);
  EXPECT_EQ(list.value->items.size(), 1000u);
  EXPECT_EQ(list.value->total, 1500u);

  std::string text(70000, 'a');
  auto bulk = read_one("$70000\r\n" + text + "\r\n", ReadLimits::console());
  ASSERT_TRUE(bulk.value);
  EXPECT_EQ(bulk.value->text.size(), 65536u);
  EXPECT_EQ(bulk.value->total, 70000u);
  EXPECT_TRUE(bulk.value->utf8_valid);

  // An invalid byte after the kept part still counts.
  text[69000] = '\xFF';
  auto binary = read_one("$70000\r\n" + text + "\r\n", ReadLimits::console());
  EXPECT_FALSE(binary.value->utf8_valid);

  // Views need whole replies: the same string in the whole mode is kept whole, and one
  // beyond the budget fails without losing the stream.
  auto whole = read_one("$70000\r\n" + text + "\r\n");
  EXPECT_EQ(whole.value->text.size(), 70000u);
}

TEST(RespReaderTest, MalformedFramingIsFatal) {
  const std::string cases[] = {"?1\r\n", ":12x\r\n",   "$3\r\nabcd\r\n",
                               "*x\r\n", "+no crlf\n", "#x\r\n"};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    auto outcome = read_one(bytes + "+OK\r\n");
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(outcome.fatal);
  }
}

// A reply produced on demand, so that ten million elements never exist as bytes either.
class ManyElements final : public ByteSource {
 public:
  explicit ManyElements(std::uint64_t count)
      : header_("*" + std::to_string(count) + "\r\n"), left_(count) {}
  std::size_t read_some(char* data, std::size_t size) override {
    std::size_t n = 0;
    while (n < size) {
      if (header_at_ < header_.size()) {
        data[n++] = header_[header_at_++];
      } else if (left_ > 0) {
        data[n++] = element_[element_at_++];
        if (element_at_ == 4) {
          element_at_ = 0;
          --left_;
        }
      } else {
        break;
      }
    }
    if (n == 0) throw TransportFailure{TransportFailure::Kind::Dropped, "end"};
    return n;
  }

 private:
  std::string header_;
  std::size_t header_at_ = 0;
  std::uint64_t left_;
  const char* element_ = ":7\r\n";
  std::size_t element_at_ = 0;
};

TEST(RespReaderTest, TenMillionElementsAreCountedNotKept) {
  ManyElements source(10'000'000);
  RespReader reader(source);
  auto outcome = reader.read(ReadLimits::console());
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(outcome.value->items.size(), 1000u);
  EXPECT_EQ(outcome.value->total, 10'000'000u);

  // The views' whole mode refuses it by its kept-size budget instead of building it.
  ManyElements again(10'000'000);
  RespReader whole_reader(again);
  auto refused = whole_reader.read(ReadLimits::whole());
  EXPECT_FALSE(refused.value);
  EXPECT_FALSE(refused.fatal);
}

TEST(Utf8ValidatorTest, JudgesAcrossPieces) {
  Utf8Validator check;
  check.feed("\xE2\x82");
  EXPECT_FALSE(check.valid());  // a sequence is still open
  check.feed("\xAC");
  EXPECT_TRUE(check.valid());
  Utf8Validator bad;
  bad.feed("\xED\xA0\x80");  // a surrogate
  EXPECT_FALSE(bad.valid());
}

TEST(EncodeTest, WritesArraysOfBulkStrings) {
  EXPECT_EQ(encode_command({"GET", std::string("\xFF\x41", 2)}),
            "*2\r\n$3\r\nGET\r\n$2\r\n\xFF\x41\r\n");
}

}  // namespace
}  // namespace tavolk::redis
