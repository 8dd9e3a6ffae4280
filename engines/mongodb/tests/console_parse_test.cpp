// The console's parser as one table: every input form and the exact command document it
// becomes (with its document limit and whether it runs as a cursor), or its refusal.
#include <gtest/gtest.h>

#include "console.hpp"
#include "extended_json.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::mongodb {
namespace {

// Turns one console input into one line of text, so accepted and refused inputs can share a table.
// A refusal becomes its display text. An accepted command becomes its canonical Extended JSON,
// then its document limit, then the word cursor or one.
std::string translated(std::string_view input) {
  auto command = mongodb_parse_command(input);
  if (!command) return core_error_display(command.error());
  // Canonical form writes the BSON type beside each number. A limit sent as a 32-bit value instead
  // of a 64-bit one would therefore change the text and fail the row.
  auto value = canonical_document(command->command.get());
  // The number after n= is how many documents the caller may get, not the limit sent to the
  // server. A find without a limit shows n=100 here while its command asks for 101.
  return json::write(*value) + " n=" + std::to_string(command->limit) +
         (command->uses_cursor ? " cursor" : " one");
}

// Rows are compared as text, so the order of these keys counts. The last brace closes the whole
// command, and the comma before batchSize has to come from the text in front.
constexpr const char* kTail =
    R"("batchSize":{"$numberInt":"50"},"maxTimeMS":{"$numberInt":"10000"}})";
// An aggregate carries its batch size inside the cursor document, where MongoDB expects it, and
// not at the top level as a find does.
constexpr const char* kAggregateTail =
    R"("cursor":{"batchSize":{"$numberInt":"50"}},"allowDiskUse":false,"maxTimeMS":{"$numberInt":"10000"}})";
// Expected for an empty object, for an unknown command key and for two command keys in one object.
// The command inside explain follows the same rule, as the row with find and count there shows.
constexpr const char* kSupported =
    "invalid input: Supported commands: find, aggregate, count, and explain (find only). Writes "
    "and administrative commands are unavailable.";
// Covers an unlisted stage, a wrong letter case such as $MATCH, an empty stage object and one with
// two keys: a stage must hold exactly one allowed name. A stage that is not an object at all gets
// a different message.
constexpr const char* kStage =
    "invalid input: This aggregation stage is not in the supported read-only subset";

// Builds the expected text of a find on collection a. The middle part is pasted in as it stands,
// so it must be empty or end with a comma. In these rows limit_sent is n + 1, because the extra
// document is what reveals that more results exist: limit 5 gives 6 and 5, while limit 0 counts as
// 1 and gives 2 and 1.
std::string find_text(std::string middle, int skip, int limit_sent, int n) {
  return R"({"find":"a",)" + middle + R"("skip":{"$numberLong":")" + std::to_string(skip) +
         R"("},"limit":{"$numberLong":")" + std::to_string(limit_sent) + R"("},)" + kTail +
         " n=" + std::to_string(n) + " cursor";
}

// Builds the expected text of an aggregate on collection a. The console's limit option does not
// reach the server as a key; it becomes a last $limit stage of n + 1, so limit 5 sends 6. The
// stages text must be empty or end with a comma, since that stage follows it directly.
std::string aggregate_text(std::string stages, int limit_sent, int n) {
  return R"({"aggregate":"a","pipeline":[)" + stages + R"({"$limit":{"$numberLong":")" +
         std::to_string(limit_sent) + R"("}}],)" + kAggregateTail + " n=" + std::to_string(n) +
         " cursor";
}

TEST(ConsoleParse, EveryInputForm) {
  // The JSON reader's own message follows this text. Its columns count from 1: in the row with two
  // objects the first fills columns 1 to 12, the space is column 13, and the error is reported at
  // 14, where the second object starts.
  const std::string example =
      R"(invalid input: Enter a JSON command such as {"find":"merchants","filter":{},"limit":20}: )";
  // Options may be typed in any order and still come out in a fixed one. The row that starts with
  // sort is expected as filter, projection, sort, skip, limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // JSON reading
      {"", example + "EOF while parsing a value at line 1 column 0"},
      {R"({"find":"a"} {"find":"b"})", example + "trailing characters at line 1 column 14"},
      {"[1]", "invalid input: Enter one JSON command object"},
      {R"("find")", "invalid input: Enter one JSON command object"},
      // command keys
      {"{}", kSupported},
      {R"({"insert":"a"})", kSupported},
      {R"({"find":"a","count":"a"})", kSupported},
      // refused operators, anywhere, before the command check
      {R"({"insert":"a","documents":[{"$out":"x"}]})",
       "invalid input: $out is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"x":{"$in":[{"$where":"1"}]}}})",
       "invalid input: $where is not supported in the read-only MongoDB console"},
      {R"({"aggregate":"a","pipeline":[{"$merge":{"into":"b"}}]})",
       "invalid input: $merge is not supported in the read-only MongoDB console"},
      {R"({"aggregate":"a","pipeline":[{"$group":{"_id":1,"f":{"$accumulator":{}}}}]})",
       "invalid input: $accumulator is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"$expr":{"$function":{}}}})",
       "invalid input: $function is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"x":"$out"}})",
       find_text(R"("filter":{"x":"$out"},)", 0, 101, 100)},
      // the server's internal operators, which it parses from a user's command too: these two
      // run JavaScript
      {R"({"aggregate":"a","pipeline":[{"$project":{"x":{"$_internalJsEmit":)"
       R"({"eval":"function(){emit(1,1)}","this":"$$ROOT"}}}}]})",
       "invalid input: $_internalJsEmit is not supported in the read-only MongoDB console"},
      {R"({"aggregate":"a","pipeline":[{"$group":{"_id":"$k","v":{"$_internalJsReduce":)"
       R"({"data":{"k":"$k","v":"$v"},"eval":"function(k,v){return 1}"}}}}]})",
       "invalid input: $_internalJsReduce is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"$expr":{"\u0024_internalJsEmit":{}}}})",
       "invalid input: $_internalJsEmit is not supported in the read-only MongoDB console"},
      {R"({"find":"a","projection":{"x":{"$_anything":1}}})",
       "invalid input: $_anything is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"_id":"$_id"}})",
       find_text(R"("filter":{"_id":"$_id"},)", 0, 101, 100)},
      {R"({"aggregate":"a","pipeline":[{"$group":{"_id":"$_id"}}]})",
       aggregate_text(R"({"$group":{"_id":"$_id"}},)", 101, 100)},
      // every copy of a key given twice, however the key is written; a string is no key
      {R"({"aggregate":"c","pipeline":[{"$out":"x"}],"pipeline":[]})",
       "invalid input: $out is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"x":{"$where":"1"},"x":1}})",
       "invalid input: $where is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"\u0024function" : {}}})",
       "invalid input: $function is not supported in the read-only MongoDB console"},
      {R"({"find":"a","filter":{"x":"\"$out\":1"}})",
       find_text(R"("filter":{"x":"\"$out\":1"},)", 0, 101, 100)},
      // options outside the command's list
      {R"({"find":"a","hint":{}})", "invalid input: Unsupported command option: hint"},
      {R"({"count":"a","limit":5})", "invalid input: Unsupported command option: limit"},
      {R"({"aggregate":"a","pipeline":[],"skip":1})",
       "invalid input: Unsupported command option: skip"},
      // collection names
      {R"({"find":""})", "invalid input: A collection name is required"},
      {R"({"find":5})", "invalid input: A collection name is required"},
      {R"({"find":null})", "invalid input: A collection name is required"},
      {R"({"find":"a\u0000b"})", "invalid input: A collection name is required"},
      {R"({"find":" spaced "})",
       R"({"find":" spaced ","skip":{"$numberLong":"0"},"limit":{"$numberLong":"101"},)" +
           std::string(kTail) + " n=100 cursor"},
      // find: limits, skip, option order
      {R"({"find":"a"})", find_text("", 0, 101, 100)},
      {R"({"find":"a","limit":0})", find_text("", 0, 2, 1)},
      {R"({"find":"a","limit":1})", find_text("", 0, 2, 1)},
      {R"({"find":"a","limit":1000})", find_text("", 0, 1001, 1000)},
      {R"({"find":"a","limit":1001})", "invalid input: Expected an integer from 0 to 1000"},
      {R"({"find":"a","limit":20.0})", "invalid input: Expected an integer from 0 to 1000"},
      {R"({"find":"a","limit":1e2})", "invalid input: Expected an integer from 0 to 1000"},
      {R"({"find":"a","limit":-1})", "invalid input: Expected an integer from 0 to 1000"},
      {R"({"find":"a","limit":"20"})", "invalid input: Expected an integer from 0 to 1000"},
      {R"({"find":"a","skip":20})", find_text("", 20, 101, 100)},
      {R"({"find":"a","skip":1000000})", find_text("", 1000000, 101, 100)},
      {R"({"find":"a","skip":1000001})", "invalid input: Expected an integer from 0 to 1000000"},
      {R"({"sort":{"b":-1},"find":"a","projection":{"b":1},"limit":5,"filter":{"c":2}})",
       find_text(R"("filter":{"c":{"$numberInt":"2"}},"projection":{"b":{"$numberInt":"1"}},)"
                 R"("sort":{"b":{"$numberInt":"-1"}},)",
                 0, 6, 5)},
      {R"({"find":"a","filter":{"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"},"n":{"$numberLong":"7"}}})",
       find_text(R"("filter":{"_id":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"},"n":{"$numberLong":"7"}},)",
                 0, 101, 100)},
      {R"({"find":"a","filter":null})", "invalid input: Expected a JSON object"},
      {R"({"find":"a","filter":[]})", "invalid input: Expected a JSON object"},
      {R"({"find":"a","projection":5})", "invalid input: Expected a JSON object"},
      {R"({"find":"a","filter":{"$oid":"5f1d7c3e9a1b2c3d4e5f6a7b"}})",
       "invalid input: Expected a JSON object"},
      {R"({"find":"a","filter":{"_id":{"$oid":"xyz"}}})",
       "invalid input: $oid must be a string of 24 hexadecimal digits"},
      // aggregate
      {R"({"aggregate":"a","pipeline":[]})", aggregate_text("", 101, 100)},
      {R"({"aggregate":"a","limit":5,"pipeline":[{"$match":{"x":1}},{"$sortByCount":"$x"}]})",
       aggregate_text(R"({"$match":{"x":{"$numberInt":"1"}}},{"$sortByCount":"$x"},)", 6, 5)},
      {R"({"aggregate":"a"})", "invalid input: pipeline must be an array"},
      {R"({"aggregate":"a","pipeline":{}})", "invalid input: pipeline must be an array"},
      {R"({"aggregate":"a","pipeline":[{"$match":{},"$sort":{}}]})", kStage},
      {R"({"aggregate":"a","pipeline":[{"$lookup":{}}]})", kStage},
      {R"({"aggregate":"a","pipeline":[{"$MATCH":{}}]})", kStage},
      {R"({"aggregate":"a","pipeline":[{}]})", kStage},
      {R"({"aggregate":"a","pipeline":[5]})", "invalid input: Expected a JSON object"},
      {R"({"aggregate":"","pipeline":[]})", "invalid input: A collection name is required"},
      // count
      {R"({"count":"a"})", R"({"count":"a","maxTimeMS":{"$numberInt":"10000"}} n=100 one)"},
      {R"({"count":"a","query":{"x":1}})",
       R"({"count":"a","query":{"x":{"$numberInt":"1"}},"maxTimeMS":{"$numberInt":"10000"}} n=100 one)"},
      {R"({"count":"a","query":null})", "invalid input: Expected a JSON object"},
      // explain
      {R"({"explain":{"find":"a","filter":{"x":1}}})",
       R"({"explain":{"find":"a","filter":{"x":{"$numberInt":"1"}},"skip":{"$numberLong":"0"},)"
       R"("limit":{"$numberLong":"101"},"batchSize":{"$numberInt":"50"},"maxTimeMS":{"$numberInt":"10000"}},)"
       R"("verbosity":"queryPlanner","maxTimeMS":{"$numberInt":"10000"}} n=1 one)"},
      {R"({"explain":{"aggregate":"a","pipeline":[]}})",
       "invalid input: explain currently accepts a find command only"},
      {R"({"explain":"find"})", "invalid input: explain currently accepts a find command only"},
      {R"({"explain":{"find":"a","count":"a"}})", kSupported},
      {R"({"explain":{"find":"a","hint":1}})", "invalid input: Unsupported command option: hint"},
      {R"({"explain":{"find":"a","limit":2000}})",
       "invalid input: Expected an integer from 0 to 1000"},
      {R"({"explain":{"find":"a"},"verbosity":"x"})",
       "invalid input: Unsupported command option: verbosity"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing row, labelled
  // with its input.
  for (const auto& [input, expected] : cases) EXPECT_EQ(translated(input), expected) << input;
}

TEST(ConsoleParse, InputSizeLimitIsCheckedBeforeReading) {
  const std::string head = R"({"find":"a","filter":{"x":")";
  const std::string tail = R"("}})";
  // The filler length is derived from the limit. The head has 27 bytes and the tail 3, so 262114
  // letters bring the input to exactly 262144 bytes, the largest size accepted.
  std::string input =
      head + std::string(kConsoleInputLimit - head.size() - tail.size(), 'y') + tail;
  // Ties the constant to 256 * 1024, the figure named in the refusal. The other inputs are sized
  // from the constant itself, so they alone would not notice if it changed.
  ASSERT_EQ(input.size(), 262144u);
  EXPECT_TRUE(mongodb_parse_command(input).has_value());
  // The extra letter goes inside the string value, so the input stays valid JSON and one byte of
  // size is the only reason left for a refusal.
  input.insert(head.size(), "y");
  EXPECT_EQ(translated(input), "invalid input: MongoDB query exceeds 256 KiB");
  // Not even JSON: still the size refusal.
  EXPECT_EQ(translated(std::string(kConsoleInputLimit + 1, '[')),
            "invalid input: MongoDB query exceeds 256 KiB");
}

TEST(ConsoleParse, FiftyStagesAreTheMost) {
  // Joins the given number of $skip stages. The comma goes before each stage but the first, as a
  // trailing comma would be invalid JSON and would bring up a different refusal.
  auto pipeline = [](int count) {
    std::string stages;
    for (int i = 0; i < count; ++i) stages += std::string(i ? "," : "") + R"({"$skip":1})";
    return R"({"aggregate":"a","pipeline":[)" + stages + "]}";
  };
  auto fifty = mongodb_parse_command(pipeline(50));
  ASSERT_TRUE(fifty.has_value());
  bson_iter_t it, stages;
  // bson_iter_init_find stops on the pipeline key, and bson_iter_recurse opens an iterator placed
  // before the array's first element. Each successful bson_iter_next afterwards is therefore one
  // stage.
  ASSERT_TRUE(bson_iter_init_find(&it, fifty->command.get(), "pipeline"));
  ASSERT_TRUE(bson_iter_recurse(&it, &stages));
  int sent = 0;
  while (bson_iter_next(&stages)) ++sent;
  // The 50 typed stages plus the $limit stage that the parser appends. The cap of 50 applies to
  // what the user typed, not to what is sent.
  EXPECT_EQ(sent, 51);
  EXPECT_EQ(translated(pipeline(51)), "invalid input: At most 50 pipeline stages are supported");
}

TEST(ConsoleParse, DepthIsBoundedByTheReaderBeforeAnyWalk) {
  // 200 nested arrays: the JSON reader refuses them before the operator check recurses.
  std::string deep =
      R"({"find":"a","filter":{"x":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  const std::string refused = translated(deep);
  // Searching backwards from position 0 can match only at the very front, so this is a starts-with
  // test. The reader's reason comes later in the text and is looked for separately.
  EXPECT_EQ(refused.rfind("invalid input: Enter a JSON command such as ", 0), 0u) << refused;
  EXPECT_NE(refused.find("recursion limit exceeded"), std::string::npos) << refused;

  // The command object and its filter are two levels: 126 arrays inside make 128, the most
  // a command may hold.
  auto nested = [](int arrays) {
    // The brackets are balanced, which leaves depth as the only thing the reader can object to.
    return R"({"find":"a","filter":{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
  };
  EXPECT_TRUE(mongodb_parse_command(nested(126)).has_value()) << translated(nested(126));
  // The text before the first bracket fills 26 columns, so the 127th bracket stands at column 26 +
  // 127 = 153. It would open level 129, and reading stops there.
  EXPECT_EQ(translated(nested(127)),
            "invalid input: Enter a JSON command such as "
            R"({"find":"merchants","filter":{},"limit":20})"
            ": recursion limit exceeded at line 1 column 153");
}

// Each stage gets an empty object as its body, which a server would not take for $skip, for one.
// The parser does not judge whether a body suits its stage, so a pass shows only that the name is
// allowed.
TEST(ConsoleParse, SeventeenStagesAreAllowed) {
  for (const char* stage : {"$set", "$sort", "$skip", "$match", "$limit", "$group", "$count",
                            "$unset", "$unwind", "$sample", "$bucket", "$project", "$addFields",
                            "$bucketAuto", "$replaceRoot", "$replaceWith", "$sortByCount"}) {
    const std::string input =
        R"({"aggregate":"a","pipeline":[{")" + std::string(stage) + R"(":{}}]})";
    EXPECT_TRUE(mongodb_parse_command(input).has_value()) << stage;
  }
}

}  // namespace
}  // namespace tavolk::mongodb
