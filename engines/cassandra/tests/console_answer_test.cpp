// The console's statement written straight from the pages into its answer is, byte for
// byte, the answer the console built before (the rows made a value, then written), as is a
// listing view's table alone, and
// fails where that one failed with the same error: over a table of types, NULLs, text that
// is not UTF-8, escapes, the row limit, the raw cap and every edge of the formatted cap,
// against the fake CQL server.
#include <gtest/gtest.h>

#include "query.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/testing/fake_cql_server.hpp"

namespace tavolk::cassandra {
namespace {

using testing::CqlAnswer;
using testing::CqlColumn;
using testing::FakeCqlServer;
namespace cql = testing::cql;

constexpr double kDuration = 1.25;

// The console's answer as it was: the statement's value inside the answer's value.
Result<std::string> value_answer(CqlConnection& connection, std::uint64_t limit,
                                 const QueryLimits& limits) {
  json::Value statement = TAVOLK_TRY(cassandra_run_query(connection, "q", limit, limits));
  json::Object output;
  output.set("statements", json::Array{std::move(statement)});
  output.set("error", nullptr);
  output.set("read_only", true);
  output.set("duration_ms", kDuration);
  return json::write(json::Value(std::move(output)));
}

Result<std::string> written_answer(CqlConnection& connection, std::uint64_t limit,
                                   const QueryLimits& limits) {
  ConsoleAnswerWriter answer(limits.json_bytes);
  TAVOLK_CHECK(cassandra_write_query(connection, "q", limit, answer, limits));
  ConsoleAnswer done = answer.finish(std::nullopt, true, kDuration);
  // What the history keeps is what the text says.
  ConsoleAnswer facts = console_answer_of(*console_value_of(done));
  EXPECT_EQ(done.rows, facts.rows);
  EXPECT_FALSE(done.error);
  return std::move(done.text);
}

class ConsoleAnswerTest : public ::testing::Test {
 protected:
  ConsoleAnswerTest() {
    server_.script([this](const std::string&) { return answer_; });
    ConnectionSettings settings;
    settings.address = {asio::ip::make_address("127.0.0.1"), server_.port()};
    connection_ = std::make_unique<CqlConnection>(settings);
  }

  // Both paths over the server's answer, for the console and for a listing view's table
  // alone; the old console text when both succeeded.
  std::optional<std::string> same_answer(std::uint64_t limit, const QueryLimits& limits = {}) {
    auto old_table = cassandra_run_query(*connection_, "q", limit, limits);
    ConsoleAnswerWriter writer(limits.json_bytes);
    auto table = cassandra_write_query(*connection_, "q", limit, writer, limits);
    EXPECT_EQ(old_table.has_value(), table.has_value());
    if (old_table && table) {
      EXPECT_EQ(std::move(writer).finish_table(), json::write(*old_table));
    } else if (!old_table && !table) {
      EXPECT_EQ(table.error(), old_table.error());
    }

    auto old_text = value_answer(*connection_, limit, limits);
    auto text = written_answer(*connection_, limit, limits);
    EXPECT_EQ(old_text.has_value(), text.has_value())
        << (old_text ? text.error().text() : old_text.error().text());
    if (old_text && text) {
      EXPECT_EQ(*text, *old_text);
      return *old_text;
    }
    if (!old_text && !text) {
      EXPECT_EQ(text.error(), old_text.error());
    }
    return std::nullopt;
  }

  CqlAnswer answer_;
  FakeCqlServer server_;
  std::unique_ptr<CqlConnection> connection_;
};

cql::Bytes bytes(std::string_view text) {
  return cql::Bytes(text.begin(), text.end());
}

// A map value of one key and its value.
cql::Bytes one_pair(const cql::Bytes& key, const cql::Bytes& value) {
  cql::Bytes out = cql::be(1, 4);
  for (const auto& part : {cql::element(key), cql::element(value)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A tuple<int, ascii> value.
cql::Bytes tuple(std::uint64_t n) {
  cql::Bytes value = cql::element(cql::be(n, 4));
  const cql::Bytes second = cql::element(bytes("a'b"));
  value.insert(value.end(), second.begin(), second.end());
  return value;
}

// A table of every kind of cell: NULLs, escapes, text that is not UTF-8, nested values.
CqlAnswer every_kind() {
  CqlAnswer answer;
  answer.columns = {
      {"ascii", cql::type(0x0001)},
      {"te\"xt\\", cql::type(0x000D)},
      {"bigint", cql::type(0x0002)},
      {"blob", cql::type(0x0003)},
      {"boolean", cql::type(0x0004)},
      {"double", cql::type(0x0007)},
      {"float", cql::type(0x0008)},
      {"int", cql::type(0x0009)},
      {"timestamp", cql::type(0x000B)},
      {"uuid", cql::type(0x000C)},
      {"inet", cql::type(0x0010)},
      {"date", cql::type(0x0011)},
      {"time", cql::type(0x0012)},
      {"smallint", cql::type(0x0013)},
      {"tinyint", cql::type(0x0014)},
      {"list", cql::list_of(cql::type(0x000D))},
      {"map", cql::map_of(cql::type(0x0009), cql::type(0x000D))},
      {"tuple", cql::tuple_of({cql::type(0x0009), cql::type(0x0001)})},
  };
  const std::vector<std::string> texts = {"plain",
                                          "",
                                          "q\"b\\n\nr\rt\tb\bf\f/ \x01\x1f\x7f",
                                          "\xe2\x80\xa8 \xf0\x9f\x98\x80 \xc3\xa9",
                                          "bad \xff byte",
                                          "\xc3",
                                          "\xed\xa0\x80x"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto n = static_cast<std::uint64_t>(i);
    std::vector<testing::CqlCell> row = {
        bytes(texts[(i + 3) % texts.size()]),
        bytes(texts[i]),
        cql::be(0xFFFFFFFFFFFFFFFFull - n, 8),
        bytes(texts[i]),
        cql::be(i % 2, 1),
        cql::be(0x3FF8000000000000ull + n, 8),
        cql::be(0x3F800000u + n, 4),
        cql::be(n * 1000, 4),
        cql::be(1700000000000ull + n, 8),
        cql::uuid("123e4567-e89b-12d3-a456-426614174000"),
        cql::be(0x7F000001u + n, 4),
        cql::be(0x80000000u + n, 4),
        cql::be(n * 1'000'000'007ull, 8),
        cql::be(0x8000 + n, 2),
        cql::be(n, 1),
        cql::collection({bytes(texts[i]), std::nullopt, bytes("it's")}),
        one_pair(cql::be(n, 4), bytes(texts[i])),
        tuple(n),
    };
    if (i % 3 == 1)
      for (std::size_t c = 2; c < row.size(); c += 2) row[c] = std::nullopt;
    answer.rows.push_back(std::move(row));
  }
  return answer;
}

TEST_F(ConsoleAnswerTest, EveryKindOfCellMatchesTheValuePath) {
  answer_ = every_kind();
  EXPECT_TRUE(same_answer(1000));
  // Across pages (128 rows a page) and the row limit.
  for (int rows : {0, 127, 128, 129, 300}) {
    CqlAnswer many;
    many.columns = {{"k", cql::type(0x0009)}, {"v", cql::type(0x000D)}};
    for (int i = 0; i < rows; ++i)
      many.rows.push_back(
          {cql::be(static_cast<std::uint64_t>(i), 4), i % 2 ? testing::CqlCell() : bytes("v\n")});
    answer_ = many;
    for (std::uint64_t limit : {0ull, 1ull, 128ull, 200ull, 1000ull}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, limit " + std::to_string(limit));
      EXPECT_TRUE(same_answer(limit));
    }
  }
  // Rows without columns.
  CqlAnswer bare;
  bare.rows = {{}, {}};
  answer_ = bare;
  EXPECT_TRUE(same_answer(1000));
  EXPECT_TRUE(same_answer(1));
}

TEST_F(ConsoleAnswerTest, FailuresMatchTheValuePath) {
  answer_ = every_kind();
  answer_.rows[2][7] = cql::Bytes{1, 2, 3};  // an int of three bytes
  EXPECT_FALSE(same_answer(1000));
  EXPECT_TRUE(same_answer(2));  // the bad row past the limit is never decoded
  answer_ = CqlAnswer::error("unconfigured table t");
  EXPECT_FALSE(same_answer(1000));
  answer_ = every_kind();
  QueryLimits raw;
  raw.raw_bytes = 100;
  EXPECT_FALSE(same_answer(1000, raw));
}

TEST_F(ConsoleAnswerTest, EveryEdgeOfTheFormattedCapMatches) {
  answer_ = every_kind();
  auto full = same_answer(1000);
  ASSERT_TRUE(full);
  // The statement's text is the answer less its frame.
  const std::size_t frame = std::string_view(R"({"statements":[],"error":null,"read_only":true,)"
                                             R"("duration_ms":1.25})")
                                .size();
  const std::size_t exact = full->size() - frame;
  for (std::size_t cap = 0; cap <= exact + 2; ++cap) {
    SCOPED_TRACE(cap);
    QueryLimits limits;
    limits.json_bytes = cap;
    EXPECT_EQ(same_answer(1000, limits).has_value(), cap >= exact);
  }
  // Over the cap, a later cell that does not decode still fails as itself.
  answer_.rows.back()[7] = cql::Bytes{1, 2, 3};
  QueryLimits small;
  small.json_bytes = 50;
  auto old_text = value_answer(*connection_, 1000, small);
  ASSERT_FALSE(old_text);
  EXPECT_NE(old_text.error().text(), kJsonCapText);
  EXPECT_FALSE(same_answer(1000, small));
}

}  // namespace
}  // namespace tavolk::cassandra
