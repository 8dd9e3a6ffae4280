// The index-name rule, the query clause rules and the console request check.
#include <gtest/gtest.h>

#include <string>

#include "console.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::opensearch {
namespace {

constexpr std::string_view kOperators =
    "Use match_all, match_none, match, match_phrase, term, terms, range, exists, ids or bool. "
    "Scripts, lookups and inference are unavailable.";
constexpr std::string_view kLevels = "Query exceeds 8 levels or 100 clauses";
constexpr std::string_view kOneOperator = "Each query clause must have one operator";

std::string check_index_text(std::string_view name) {
  Result<void> checked = opensearch_check_index(name);
  return checked ? "ok" : checked.error().text();
}

TEST(IndexNameRule, AcceptsOneConcreteLowerCaseName) {
  struct Case {
    std::string name;
    bool passes;
  };
  const Case cases[] = {
      {"logs-2024", true},
      {"orders_v2", true},
      {"a", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {"Logs", false},
      {".kibana", false},
      {"_all", false},
      {"+x", false},
      {"-x", false},
      {"logs-*", false},
      {"a,b", false},
      {"remote:logs", false},
      {"a b", false},
      {"a\tb", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%b", false},
      {"\xc3\xa9t\xc3\xa9", true},   // été
      {"\xc3\x89t\xc3\xa9", false},  // Été
      {"a\xc2\x85"
       "b",
       false},  // NEL, a C1 control
      {"a\xe2\x80\x83"
       "b",
       false},           // em space
      {"a\xff", false},  // not UTF-8
      {"x-.y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_index_text(c.name) == "ok", c.passes) << c.name;
  }
  EXPECT_EQ(check_index_text("Logs"),
            "Use one index or alias name; patterns, system indexes and remote clusters are "
            "unavailable");
}

std::string check_query_text(std::string_view text) {
  json::Read<json::Value> value = json::parse(text);
  EXPECT_TRUE(value) << text;
  int clauses = 0;
  Result<void> checked = opensearch_check_query(*value, 0, clauses);
  return checked ? "ok" : checked.error().text();
}

std::string nested_bools(int levels) {
  std::string text = R"({"match_all":{}})";
  for (int i = 0; i < levels; ++i) text = R"({"bool":{"must":)" + text + "}}";
  return text;
}

std::string should_terms(int count) {
  std::string text = R"({"bool":{"should":[)";
  for (int i = 0; i < count; ++i) text += std::string(i ? "," : "") + R"({"term":{"f":1}})";
  return text + "]}}";
}

std::string terms_values(int count) {
  std::string text = R"({"terms":{"f":[)";
  for (int i = 0; i < count; ++i) text += std::string(i ? "," : "") + (i % 2 ? "\"v\"" : "1");
  return text + "]}}";
}

TEST(QueryRules, AcceptsTheFixedShapesOnly) {
  struct Case {
    std::string query;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"match_all":{}})", "ok"},
      {R"({"match_none":{}})", "ok"},
      {R"({"match_all":{"boost":2}})", kOperators},
      {R"({"match":{"title":"x"}})", "ok"},
      {R"({"match":{"n":5}})", "ok"},
      {R"({"match":{"b":true}})", "ok"},
      {R"({"match":{"a":"x","b":"y"}})", kOperators},
      {R"({"match":{"a":{"query":"x","operator":"and"}}})", kOperators},
      {R"({"match":{"a":null}})", kOperators},
      {R"({"match_phrase":{"a":"x y"}})", "ok"},
      {R"({"term":{"a":{"value":"x"}}})", kOperators},
      {R"({"terms":{"a":[]}})", kOperators},
      {R"({"terms":{"a":[[1]]}})", kOperators},
      {terms_values(1000), "ok"},
      {terms_values(1001), kOperators},
      {R"({"range":{"a":{}}})", kOperators},
      {R"({"range":{"a":{"gte":1,"boost":2}}})", kOperators},
      {R"({"range":{"a":{"gte":"2024-01-01","lt":"now","format":"yyyy-MM-dd"}}})", "ok"},
      {R"({"exists":{"field":"a"}})", "ok"},
      {R"({"exists":{"field":5}})", kOperators},
      {R"({"ids":{"values":["1","2"]}})", "ok"},
      {R"({"ids":{"values":["1"],"x":1}})", kOperators},
      {R"({"ids":{"values":[1]}})", kOperators},
      {R"({"query_string":{"query":"x"}})", kOperators},
      {R"({"script":{"script":"x"}})", kOperators},
      {R"({"wildcard":{"a":"x*"}})", kOperators},
      {R"({"regexp":{"a":"x"}})", kOperators},
      {R"({"prefix":{"a":"x"}})", kOperators},
      {R"({"nested":{"path":"a"}})", kOperators},
      {R"({"knn":{"v":{}}})", kOperators},
      {R"({})", kOneOperator},
      {R"([])", kOneOperator},
      {R"({"match_all":{},"match_none":{}})", kOneOperator},
      {R"({"bool":[]})", "bool must be an object"},
      {R"({"bool":{}})", "ok"},
      {R"({"bool":{"must":[]}})", "ok"},
      {R"({"bool":{"filter":{"term":{"a":1}}}})", "ok"},
      {R"({"bool":{"must":5}})", kOneOperator},
      {R"({"bool":{"minimum_should_match":100}})", "ok"},
      {R"({"bool":{"minimum_should_match":101}})", "Unsupported bool option"},
      {R"({"bool":{"minimum_should_match":"1"}})", "Unsupported bool option"},
      {R"({"bool":{"minimum_should_match":-1}})", "Unsupported bool option"},
      {R"({"bool":{"boost":1}})", "Unsupported bool option"},
      {R"({"bool":{"must_not":[{"match_all":{}},{"script":{}}],"boost":1}})", kOperators},
      {nested_bools(8), "ok"},
      {nested_bools(9), kLevels},
      {should_terms(99), "ok"},
      {should_terms(100), kLevels},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_query_text(c.query), c.expected) << c.query;
  }
}

std::string check_search_text(std::string_view input,
                              const std::optional<std::string>& scope = std::nullopt) {
  Result<SearchRequest> checked = opensearch_check_search(input, scope);
  if (!checked) return checked.error().text();
  return checked->index + " " + json::write(json::Value(checked->body));
}

TEST(SearchCheck, BuildsTheBodyInTheSentOrder) {
  const std::string kFixed = R"("timeout":"5s","terminate_after":10000,"track_total_hits":10000})";
  EXPECT_EQ(check_search_text(R"({"index":"logs","query":{"match":{"a":"x"}}})"),
            R"(logs {"query":{"match":{"a":"x"}},"size":100,"from":0,)" + kFixed);
  // The last member moves into the place of "index".
  EXPECT_EQ(check_search_text(R"({"size":5,"index":"logs","from":2,"sort":["_doc"]})"),
            R"(logs {"size":5,"sort":["_doc"],"from":2,"query":{"match_all":{}},)" + kFixed);
  EXPECT_EQ(check_search_text("{}", "orders"),
            R"(orders {"size":100,"from":0,"query":{"match_all":{}},)" + kFixed);
}

TEST(SearchCheck, RefusesWithTheFirstFaultsText) {
  const std::string unsupported_second =
      "Unsupported field: second. Use query, size, from, sort or _source; this console only "
      "searches.";
  struct Case {
    std::string input;
    std::optional<std::string> scope;
    std::string expected;
  };
  const Case cases[] = {
      {"[]", {}, "Enter a JSON object"},
      {"{", {}, "Enter valid OpenSearch JSON"},
      {"{} x", {}, "Enter valid OpenSearch JSON"},
      // 127 levels are the most a document holds; a 128th is refused.
      {std::string(127, '[') + std::string(127, ']'), {}, "Enter a JSON object"},
      {std::string(128, '[') + std::string(128, ']'), {}, "Enter valid OpenSearch JSON"},
      {R"({"index":5})", {}, "index must be a string"},
      {"{}", {}, "Specify an index"},
      {R"({"index":"logs-*"})", {}, std::string(kIndexRuleText)},
      {R"({"index":"customers"})", "orders", "This connection is scoped to a different index"},
      {R"({"index":"logs","aggs":{}})",
       {},
       "Unsupported field: aggs. Use query, size, from, sort or _source; this console only "
       "searches."},
      {R"({"index":"logs","first":1,"second":2})", {}, unsupported_second},
      {R"({"index":"logs","size":0})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":1001})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":10.0})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":-1})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":"5"})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":null})", {}, "size must be between 1 and 1000"},
      {R"({"index":"logs","size":1000,"from":9000})", {}, "ok"},
      {R"({"index":"logs","size":1000,"from":9001})", {}, "from + size must not exceed 10000"},
      {R"({"index":"logs","from":10000})", {}, "from + size must not exceed 10000"},
      {R"({"index":"logs","from":-1})", {}, "from + size must not exceed 10000"},
      {R"({"index":"logs","from":18446744073709551615})", {}, "from + size must not exceed 10000"},
      {R"({"index":"logs","query":{"script":{}}})", {}, std::string(kOperators)},
      {R"({"index":"logs","sort":"a"})",
       {},
       "sort must be an array of field names or {field: asc/desc}"},
      {R"({"index":"logs","sort":["_score","_doc","ts",{"ts":"desc"}]})", {}, "ok"},
      {R"({"index":"logs","sort":[]})", {}, "ok"},
      {R"({"index":"logs","sort":[1,2,3,4,5,6,7,8,9]})", {}, "Use at most 8 sort fields"},
      {R"({"index":"logs","sort":[{"ts":{"order":"desc"}}]})",
       {},
       "Sort accepts field names and asc/desc only; scripts are unavailable"},
      {R"({"index":"logs","sort":[{"ts":"DESC"}]})",
       {},
       "Sort accepts field names and asc/desc only; scripts are unavailable"},
      {R"({"index":"logs","sort":["_id"]})",
       {},
       "Sort accepts field names and asc/desc only; scripts are unavailable"},
      {R"({"index":"logs","sort":[{"a":"asc","b":"asc"}]})",
       {},
       "Sort accepts field names and asc/desc only; scripts are unavailable"},
      {R"({"index":"logs","_source":["a","b"]})", {}, "ok"},
      {R"({"index":"logs","_source":false})", {}, "ok"},
      {R"({"index":"logs","_source":"a"})",
       {},
       "_source must be true, false, or up to 100 field names"},
      {R"({"index":"logs","_source":[")" + std::string(256, 'a') + R"("]})",
       {},
       "_source must be true, false, or up to 100 field names"},
  };
  for (const Case& c : cases) {
    std::string got = check_search_text(c.input, c.scope);
    if (c.expected == "ok") {
      EXPECT_TRUE(got.starts_with("logs ")) << c.input << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(SearchCheck, SourceListOf101NamesIsRefused) {
  std::string names;
  for (int i = 0; i < 101; ++i) names += std::string(i ? "," : "") + "\"f\"";
  EXPECT_EQ(check_search_text(R"({"index":"logs","_source":[)" + names + "]}"),
            "_source must be true, false, or up to 100 field names");
}

TEST(SearchCheck, InputSizeIsBoundedBeforeParsing) {
  std::string prefix = R"({"index":"logs"})";
  std::string exact = prefix + std::string(kMaxConsoleInputBytes - prefix.size(), ' ');
  EXPECT_TRUE(check_search_text(exact).starts_with("logs "));
  EXPECT_EQ(check_search_text(exact + " "), "OpenSearch JSON input exceeds 64 KiB");
}

}  // namespace
}  // namespace tavolk::opensearch
