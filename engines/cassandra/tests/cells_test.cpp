// The rendering table of every CQL type, on hand-made values.
#include <gtest/gtest.h>

#include "cells.hpp"

namespace tavolk::cassandra {
namespace {

using K = CqlType::Kind;
using Bytes = std::vector<std::uint8_t>;

CqlType t(K kind, std::vector<CqlType> params = {}) {
  CqlType type;
  type.kind = kind;
  type.params = std::move(params);
  return type;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
// A [bytes] element of a collection.
Bytes elem(const Bytes& b) {
  Bytes out = be(b.size(), 4);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string cell(const CqlType& type, const Bytes& bytes) {
  auto out = cassandra_cell_text(type, bytes);
  return out ? *out : "ERROR: " + out.error().text;
}

TEST(CellsTest, RenderingTable) {
  CqlType udt = t(K::Udt, {t(K::Varchar), t(K::Int)});
  udt.field_names = {"name", "age"};
  CqlType vector = t(K::Vector, {t(K::Float)});
  vector.dimension = 2;
  struct Case {
    CqlType type;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {t(K::Varchar), text("it's"), "it's"},
      {t(K::Ascii), text(""), ""},
      {t(K::List, {t(K::Varchar)}), cat({be(1, 4), elem(text("it's"))}), "['it''s']"},
      {t(K::Boolean), {1}, "true"},
      {t(K::Boolean), {0}, "false"},
      {t(K::Blob), {0x00, 0xff}, "0x00ff"},
      {t(K::Blob), {}, "0x"},
      {t(K::Int), {}, "0x"},
      {t(K::Tinyint), {0xff}, "-1"},
      {t(K::Smallint), be(300, 2), "300"},
      {t(K::Int), be(0xFFFFFFFE, 4), "-2"},
      {t(K::Bigint), be(0x7FFFFFFFFFFFFFFF, 8), "9223372036854775807"},
      {t(K::Counter), be(5, 8), "5"},
      {t(K::Double), be(0x3FF0000000000000, 8), "1"},
      {t(K::Double), be(0x3FB999999999999A, 8), "0.1"},
      {t(K::Double), be(0x44B52D02C7E14AF6, 8), "100000000000000000000000"},
      {t(K::Double), be(0x3EB0C6F7A0B5ED8D, 8), "0.000001"},
      {t(K::Double), be(0x7FF0000000000000, 8), "inf"},
      {t(K::Double), be(0xFFF0000000000000, 8), "-inf"},
      {t(K::Float), be(0x7FC00000, 4), "NaN"},
      {t(K::Float), be(0xBFC00000, 4), "-1.5"},
      {t(K::Varint), {0x01, 0x00}, "blobAsVarint(0x0100)"},
      {t(K::Decimal), {0, 0, 0, 1, 0x0f}, "blobAsDecimal(0x000000010f)"},
      {t(K::Date), be(0x80000000, 4), "'1970-01-01'"},
      {t(K::Date), be(0x80000000 + 19783, 4), "'2024-03-01'"},
      {t(K::Date), be(0, 4), "<date out of representable range>"},
      {t(K::Date), be(0x80000000 - 719893, 4), "'-0001-01-01'"},
      {t(K::Time), be(47109000000042, 8), "'13:05:09.000000042'"},
      {t(K::Timestamp), be(0, 8), "'1970-01-01 00:00:00.000+0000'"},
      {t(K::Timestamp), be(1709298309042, 8), "'2024-03-01 13:05:09.042+0000'"},
      {t(K::Timestamp), be(static_cast<std::uint64_t>(-1), 8), "'1969-12-31 23:59:59.999+0000'"},
      {t(K::Timestamp), be(0x7FFFFFFFFFFFFFFF, 8), "<timestamp out of representable range>"},
      // months 1, days 2, nanoseconds 3: zig-zag 2, 4, 6
      {t(K::Duration), {2, 4, 6}, "1mo2d3ns"},
      // -1 month: zig-zag 1; 1000 ns: zig-zag 2000 = 0x7d0, two bytes 0x87 0xd0
      {t(K::Duration), {1, 0, 0x87, 0xd0}, "-1mo0d1000ns"},
      {t(K::Inet), {127, 0, 0, 1}, "'127.0.0.1'"},
      {t(K::Inet), cat({be(0x20010db800000000, 8), be(1, 8)}), "'2001:db8::1'"},
      {t(K::Uuid), cat({be(0x123e4567E89b12d3, 8), be(0xA456426614174000, 8)}),
       "123e4567-e89b-12d3-a456-426614174000"},
      {t(K::List, {t(K::Varchar)}), cat({be(2, 4), elem(text("a")), elem(text("b"))}), "['a','b']"},
      {t(K::Set, {t(K::Int)}), cat({be(2, 4), elem(be(1, 4)), elem(be(2, 4))}), "{1,2}"},
      {t(K::Map, {t(K::Int), t(K::Varchar)}),
       cat({be(2, 4), elem(be(1, 4)), elem(text("x")), elem(be(2, 4)), elem(text("y"))}),
       "{1:'x',2:'y'}"},
      {udt, cat({elem(text("Ann"))}), "{name:'Ann',age:null}"},
      {t(K::Tuple, {t(K::Int), t(K::Varchar)}), cat({elem(be(1, 4)), be(0xFFFFFFFF, 4)}),
       "(1,null)"},
      {vector, cat({be(0x3F800000, 4), be(0x40000000, 4)}), "[1,2]"},
      {t(K::List, {t(K::List, {t(K::Int)})}),
       cat({be(1, 4), elem(cat({be(1, 4), elem(be(7, 4))}))}), "[[7]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.type, c.bytes), c.expected) << c.expected;
}

TEST(CellsTest, MalformedValuesFail) {
  EXPECT_FALSE(cassandra_cell_text(t(K::Int), Bytes{1, 2, 3}));
  EXPECT_FALSE(cassandra_cell_text(t(K::Uuid), Bytes{1}));
  EXPECT_FALSE(cassandra_cell_text(t(K::List, {t(K::Int)}), be(5, 4)));
  EXPECT_FALSE(cassandra_cell_text(t(K::Inet), Bytes{1, 2, 3}));
  EXPECT_FALSE(cassandra_cell_text(t(K::Time), be(86'400'000'000'000, 8)));
}

TEST(CellsTest, MarshalNamesOfDurationAndVector) {
  auto duration = parse_marshal_type("org.apache.cassandra.db.marshal.DurationType").value();
  EXPECT_EQ(duration.kind, K::Duration);
  auto vector = parse_marshal_type(
                    "org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal."
                    "FloatType, 3)")
                    .value();
  ASSERT_EQ(vector.kind, K::Vector);
  EXPECT_EQ(vector.dimension, 3u);
  EXPECT_EQ(vector.params.at(0).kind, K::Float);
  auto text_vector =
      parse_marshal_type(
          "org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.UTF8Type,2)")
          .value();
  ASSERT_EQ(text_vector.kind, K::Vector);
  // Variable-size elements carry a length before each: 1 "a", 2 "bc".
  EXPECT_EQ(cell(text_vector, {1, 'a', 2, 'b', 'c'}), "['a','bc']");
  EXPECT_EQ(parse_marshal_type("com.example.Mystery")->kind, K::Custom);
}

}  // namespace
}  // namespace tavolk::cassandra
