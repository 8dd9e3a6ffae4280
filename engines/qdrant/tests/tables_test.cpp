/*
 * Turns parsed JSON into table cells, rows and whole point tables and compares the written text,
 * with no server or session in between. The first tests fix what a table says: how values read as
 * cells, which columns appear, where rows are cut and how the next offset is given. The last two
 * hold the writers that append straight into an answer's buffer to the plain way of writing the
 * same cell. Since whole texts are compared, the order of members counts too.
 */
#include "tables.hpp"
#include "qdrant_test_support.hpp"

namespace tavolk::qdrant {
namespace {

using namespace testing;

// A string loses its quotes and escapes, null is no cell, and other values are their JSON text.
// Numbers keep the spelling they came with: 1.0 does not become 1, and a thirty-digit integer, too
// large for 64 bits, loses no digit.
TEST(QdrantCellText, KeepsValuesInTheFormTheyWereRead) {
  struct Case {
    std::string json;
    std::optional<std::string> cell;
  };
  const Case cases[] = {
      {R"("plain \"quoted\"\nline")", "plain \"quoted\"\nline"},
      {"null", std::nullopt},
      {"12", "12"},
      {"-3", "-3"},
      {"1.0", "1.0"},
      {"0.8125", "0.8125"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"true", "true"},
      {R"({"b":1,"a":[1,"x\"y"]})", R"({"b":1,"a":[1,"x\"y"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(qdrant_cell_text(parse(c.json)), c.cell) << c.json;
  // A cell has no cut of its own at this length: a hundred thousand characters come back whole.
  const std::string long_text(100000, 'q');
  EXPECT_EQ(qdrant_cell_text(json::Value(long_text)), long_text);
}

// `row_count` comes from the rows given, one here, while `truncated` is the caller's word, passed
// as true although nothing was cut. An empty optional is written as null.
TEST(QdrantRowsTable, BuildsTheGridInKeyOrder) {
  std::vector<Row> rows = {{std::string("a"), std::nullopt}};
  EXPECT_EQ(text(qdrant_rows_table({"x", "y"}, std::move(rows), true)),
            R"({"columns":["x","y"],"row_count":1,"rows":[["a",null]],"truncated":true})");
}

// `next` is JSON text, not the offset itself: "null" gives a result with no further page.
json::Value points_result(std::size_t count, bool vector_on_last, std::string_view next) {
  json::Array points;
  for (std::size_t i = 0; i < count; ++i) {
    json::Object point{{"id", static_cast<std::uint64_t>(i)}, {"payload", json::Object{}}};
    // With 1001 points the vector sits on the one with id 1000, the very row that the thousand-row
    // cut drops.
    if (vector_on_last && i + 1 == count) point.set("vector", json::Array{1.5});
    points.emplace_back(std::move(point));
  }
  return json::Object{{"points", std::move(points)}, {"next_page_offset", parse(next)}};
}

// The flag alone decides on the score column, even without rows. A bare array and an object
// without `points` both give an empty table, and the offset 42 still comes through, as the text
// "42".
TEST(QdrantPointsTable, EmptyAndShapelessResults) {
  EXPECT_EQ(text(qdrant_points_table(parse("[]"), false)),
            R"({"columns":["id","payload"],"row_count":0,"rows":[],"truncated":false,)"
            R"("next_page_offset":null})");
  EXPECT_EQ(text(qdrant_points_table(parse("[]"), true)),
            R"({"columns":["id","score","payload"],"row_count":0,"rows":[],"truncated":false,)"
            R"("next_page_offset":null})");
  EXPECT_EQ(text(qdrant_points_table(parse(R"({"next_page_offset":42})"), false)),
            R"({"columns":["id","payload"],"row_count":0,"rows":[],"truncated":false,)"
            R"("next_page_offset":"42"})");
}

// A thousand points fit exactly and are not called truncated; one more is cut. The vector column
// is chosen from the points before the cut, so it appears here although no row shown has a vector.
TEST(QdrantPointsTable, CutsAtAThousandRowsAndLooksAtEveryVector) {
  const json::Value exactly = qdrant_points_table(points_result(1000, false, "null"), false);
  EXPECT_EQ(text(*exactly.find("row_count")), "1000");
  EXPECT_EQ(text(*exactly.find("truncated")), "false");
  const json::Value more = qdrant_points_table(points_result(1001, true, "null"), false);
  EXPECT_EQ(text(*more.find("columns")), R"(["id","payload","vector"])");
  EXPECT_EQ(text(*more.find("row_count")), "1000");
  EXPECT_EQ(text(*more.find("truncated")), "true");
  for (const json::Value& row : more.find("rows")->as_array())
    ASSERT_TRUE(row.as_array()[2].is_null());
}

// A point without a vector gets null once another has one. The offset is kept as JSON text, so a
// UUID keeps its own quotes and can be told from a number when it comes back as a cursor.
TEST(QdrantPointsTable, IdsScoresPayloadsAndOffsets) {
  const json::Value query = parse(fixture("query.json"));
  EXPECT_EQ(text(qdrant_points_table(*query.find("result"), true)),
            R"({"columns":["id","score","payload","vector"],"row_count":2,"rows":[)"
            R"(["7","1.0","{\"city\":\"Rome\"}",null],)"
            R"(["8","0.8125","{\"city\":\"Oslo\"}","[0.25,-1.5]"]],"truncated":false,)"
            R"("next_page_offset":null})");
  const json::Value scroll = parse(fixture("scroll_page1.json"));
  EXPECT_EQ(text(qdrant_points_table(*scroll.find("result"), false)),
            R"({"columns":["id","payload"],"row_count":2,"rows":[)"
            R"(["1","{\"city\":\"Berlin\",\"note\":\"line \\\"one\\\"\\nline two\"}"],)"
            R"(["5c56c793-69f3-4fbf-87e6-c4bf54c28c26","{\"city\":\"London\"}"]],)"
            R"("truncated":false,"next_page_offset":"\"8f3e3c5a-2c0e-4c43-9d1e-1b4f1cf1a2b7\""})");
}

// A cell's JSON text escaped where it is written reads as the text it was made from.
TEST(QdrantCellText, EscapedInPlaceAsWhenQuotedWhole) {
  for (const char* source : {"[]", "12", "true", R"({"a":"b"})", R"(["\"q\"","\\","\n\t\u0001"])",
                             R"({"k\"":{"n":[1.5,-0.0,1e300]},"u":"é€😀"})", R"(["\\\"\\"])"}) {
    const json::Value value = parse(source);
    // Starting from a character already there shows that the text is appended to the buffer and
    // leaves what it held alone. The check below drops that character, so the rest must parse as
    // one JSON string.
    std::string in_place = "x";
    append_text_of(in_place, value);
    std::string whole = "x";
    json::append_quoted(whole, json::write(value));
    EXPECT_EQ(in_place, whole) << source;
    EXPECT_EQ(parse(in_place.substr(1)).as_string(), json::write(value)) << source;
  }
}

// A row whose last cell holds the others' texts again, those written as repeats once the tree
// is gone: the same text as each cell written whole. Members that are strings, nulls, missing,
// given twice, nested, or keys that need escaping.
TEST(QdrantCellText, RepeatedMemberTextsAsWhenWrittenWhole) {
  // Each path is the keys to follow from `value` to one member; each gives one cell, before the
  // last cell that shows `value` whole.
  struct Case {
    const char* value;
    std::vector<std::vector<std::string_view>> paths;
  };
  const Case cases[] = {
      {R"({"size":[0,1,2],"distance":"Cosine","on_disk":true})",
       {{"size"}, {"distance"}, {"on_disk"}}},
      {R"({"on_disk":null,"size":{"a\"b":["\"",1.5e300]},"x":{"size":3}})",
       {{"size"}, {"on_disk"}, {"missing"}}},
      {R"({"size":1,"size":[1,2],"k\"":"\\"})", {{"size"}, {"k\""}}},
      {R"({"index":{"on_disk":{"q":"\"\""}},"modifier":"idf"})", {{"index", "on_disk"}}},
      {R"({"index":[1],"m":{}})", {{"index", "on_disk"}, {"m"}}},
      {R"({"a":1,"b":[2,{"c":"\""}],"size":[3],"d":4,"on_disk":false})", {{"size"}, {"on_disk"}}},
      {R"([{"size":1}])", {{"size"}}},
      {R"("text")", {{"size"}}},
      {"{}", {{"size"}}},
  };
  for (const Case& c : cases) {
    const json::Value value = parse(c.value);
    std::string whole = "[", repeating = "[";
    TextRepeats repeats;
    std::vector<ShownMember> shown;
    for (const auto& path : c.paths) {
      const json::Value* member = &value;
      // Once a key is missing, or a step is no object, the member stays null for the rest of the
      // path, and the plain writer is given that null.
      for (std::string_view key : path) member = member ? member->find(key) : nullptr;
      append_cell(whole, member);
      whole += ',';
      // Not every member yields something to repeat; just those that do are handed on to the last
      // cell.
      if (auto s = append_shown_member_cell(repeating, &value, path)) shown.push_back(*s);
      repeating += ',';
    }
    append_cell(whole, &value);
    append_cell_repeating(repeating, value, shown, repeats);
    whole += ']';
    repeating += ']';
    // The repeats go in after the row is closed and before the texts are compared: `repeating` is
    // finished only by this call.
    repeats.write(repeating);
    EXPECT_EQ(repeating, whole) << c.value;
  }
}

}  // namespace
}  // namespace tavolk::qdrant
