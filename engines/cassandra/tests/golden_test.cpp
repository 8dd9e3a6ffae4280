// Values encoded by the official Node.js driver (testing/peers/cassandra/golden_cases.js;
// the peer check in CTest re-encodes them and compares with this file) decode to the texts
// the result tables show.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cells.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk::cassandra {
namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(GoldenTest, DriverEncodedValuesDecode) {
  std::ifstream in(TAVOLK_CASSANDRA_GOLDEN);
  ASSERT_TRUE(in) << TAVOLK_CASSANDRA_GOLDEN;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  ASSERT_TRUE(parsed);
  const std::map<std::string, std::string> expected = {
      {"ascii", "plain"},
      {"text", "it's \xc3\xa9"},
      {"boolean", "true"},
      {"blob", "0x00ff"},
      {"tinyint", "-5"},
      {"smallint", "300"},
      {"int", "-2147483648"},
      {"bigint", "-9223372036854775808"},
      {"counter", "42"},
      {"float", "0.5"},
      {"double", "0.1"},
      {"double_whole", "1"},
      {"varint", "blobAsVarint(0xff7f)"},
      {"decimal", "blobAsDecimal(0x000000010f)"},
      {"date", "'2024-03-01'"},
      {"time", "'13:05:09.000000042'"},
      {"timestamp", "'2024-03-01 13:05:09.042+0000'"},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000"},
      {"timeuuid", "50554d6e-29bb-11e5-b345-feff819cdc9f"},
      {"inet4", "'10.1.2.3'"},
      {"inet6", "'2001:db8::1'"},
      {"duration", "1mo2d3ns"},
      {"duration_negative", "-14mo-1d-1000000ns"},
      {"list_text", "['a','it''s']"},
      {"set_int", "{1,2}"},
      {"map_int_text", "{1:'x',2:'y'}"},
      {"tuple", "(7,'z')"},
      {"vector_float", "[1,2.5,-3]"},
  };
  const auto& cases = parsed->as_object();
  EXPECT_EQ(cases.size(), expected.size());
  for (const auto& member : cases) {
    const auto& c = member.second.as_object();
    auto type = parse_marshal_type(c.find("type")->as_string());
    ASSERT_TRUE(type) << member.first << ": " << type.error().text;
    auto text_out = cassandra_cell_text(*type, from_hex(std::string(c.find("hex")->as_string())));
    ASSERT_TRUE(text_out) << member.first << ": " << text_out.error().text;
    auto want = expected.find(member.first);
    ASSERT_NE(want, expected.end()) << member.first;
    EXPECT_EQ(*text_out, want->second) << member.first;
  }
}

}  // namespace
}  // namespace tavolk::cassandra
