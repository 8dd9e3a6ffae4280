#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checker_rows.hpp"
#include "fake_clickhouse.hpp"
#include "lexer.hpp"
#include "safe_mode.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"

namespace tavolk::clickhouse {
namespace {

class CheckerTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckerTable, DecidesAndBuildsTheStatement) {
  const CheckCase& c = GetParam();
  auto result = safe_mode_check(c.input, newer_table_functions());
  if (c.passes) {
    ASSERT_TRUE(result) << core_error_display(result.error());
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(result.error().text(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckerTable, ::testing::ValuesIn(checker_table()));

TEST(Checker, SizeLimitIsInclusive) {
  // SHOW is sent as it is: the limit on the input is the limit on what is sent.
  std::string at_limit = "SHOW TABLES --";
  at_limit.resize(kMaxConsoleInputBytes, 'x');
  EXPECT_TRUE(safe_mode_check(at_limit, newer_table_functions()));
  std::string over = at_limit + "x";
  auto refused = safe_mode_check(over, newer_table_functions());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTooLong);
  // The size is checked before the text is read: an unreadable text that is too long is
  // refused for its size.
  std::string unterminated = "SELECT '" + std::string(kMaxConsoleInputBytes, 'a');
  EXPECT_EQ(safe_mode_check(unterminated, newer_table_functions()).error().text(), kTooLong);
}

// A SELECT within the limit is refused, saying why, where its wrap would take what is sent
// past the server's 256 KiB: the server would cut it and report a syntax error.
TEST(Checker, TheWrapIsHeldToTheServersLimit) {
  const auto select_of = [](std::size_t bytes) {
    std::string input = "SELECT 1 --";
    input.resize(bytes, 'x');
    return input;
  };
  const std::size_t longest = kMaxConsoleInputBytes - kWrapBytes;
  auto fits = safe_mode_check(select_of(longest), newer_table_functions());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMaxConsoleInputBytes);
  struct Case {
    std::size_t bytes;
    std::string error;
  } cases[] = {
      {longest + 1, std::string(kTooLongWrapped) + "1 byte"},
      {kMaxConsoleInputBytes, std::string(kTooLongWrapped) + "29 bytes"},
      {kMaxConsoleInputBytes + 1, kTooLong},
  };
  for (const Case& c : cases) {
    auto refused = safe_mode_check(select_of(c.bytes), newer_table_functions());
    ASSERT_FALSE(refused) << c.bytes;
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().text(), c.error) << c.bytes;
  }
  // A text rebuilt without its semicolon is measured as it is sent.
  const auto rebuilt_of = [](std::size_t bytes) {
    std::string input = "SELECT ';' /*";
    input.resize(bytes - 6, 'x');
    return input + "*/; --";
  };
  EXPECT_TRUE(safe_mode_check(rebuilt_of(longest + 1), newer_table_functions()));
  EXPECT_EQ(safe_mode_check(rebuilt_of(longest + 2), newer_table_functions()).error().text(),
            std::string(kTooLongWrapped) + "1 byte");
}

TEST(Lexer, TokensRebuildTheInput) {
  const std::string inputs[] = {
      "SELECT a.b, `c``d`, \"e\\\"f\", 'g''h\\'', 0x1F, 1e-5, .5, t.1, x[1].2 -- c\n#d\n/* e */",
      "SELECT\u00a01\t+\t2 <> 3 AND 4 != 5 || 'x' :: String -> 1;",
      "SELECT 1st, _x$y, @a, {b:String}",
  };
  for (const std::string& input : inputs) {
    auto tokens = tokenize(input);
    ASSERT_TRUE(tokens) << tokens.error().text();
    std::string rebuilt;
    for (const Token& token : *tokens) rebuilt += token.render();
    EXPECT_EQ(rebuilt, input);
  }
}

TEST(Lexer, KindsAndValues) {
  auto tokens = tokenize("SELECT `a``b`, 'c\\x41''d', t.1, .5, 1st, \u00e9");
  ASSERT_TRUE(tokens);
  std::vector<std::pair<TokenKind, std::string>> seen;
  for (const Token& token : *tokens)
    if (!token.is_blank()) seen.emplace_back(token.kind, std::string(token.source));
  const std::vector<std::pair<TokenKind, std::string>> expected = {
      {TokenKind::Word, "SELECT"}, {TokenKind::QuotedIdentifier, "`a``b`"},
      {TokenKind::Other, ","},     {TokenKind::String, "'c\\x41''d'"},
      {TokenKind::Other, ","},     {TokenKind::Word, "t"},
      {TokenKind::Dot, "."},       {TokenKind::Number, "1"},
      {TokenKind::Other, ","},     {TokenKind::Number, ".5"},
      {TokenKind::Other, ","},     {TokenKind::Word, "1st"},
      {TokenKind::Other, ","},     {TokenKind::Other, "\u00e9"},
  };
  EXPECT_EQ(seen, expected);
  std::vector<std::string> values;
  for (const Token& token : *tokens)
    if (token.kind == TokenKind::QuotedIdentifier || token.kind == TokenKind::String)
      values.push_back(token.value);
  EXPECT_EQ(values, (std::vector<std::string>{"a`b", "cA'd"}));
}

// A quoted run ends where the server's lexer ends it, and its value is what the server's
// parser reads there: \N is nothing, and \x takes the next two characters whatever they are.
TEST(Lexer, QuotedValuesAreTheServersParsersReading) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"`u\\Nrl`", "url"},
      {"'\\x7Z'", "o"},
      {"'\\x6Z'", "_"},
      {"'\\xZ6'", "\xF6"},
      {"'\\x7\xc3\xa9'", "o\xa9"},
      {"'\\x'''", "\xEF"},
      {"'\\x''''a'", "\xEF'a"},
      {"'a\\qb'", "aqb"},
      {"'\\e\\0'", std::string("\x1b\0", 2)},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize(c.text);
    ASSERT_TRUE(tokens) << c.text << ": " << tokens.error().text();
    ASSERT_EQ(tokens->size(), 1u) << c.text;
    EXPECT_EQ((*tokens)[0].value, c.value) << c.text;
  }
  for (const char* unreadable : {"'\\x'", "'\\x4'", "'\\x7'''", "`\\x`"}) {
    auto tokens = tokenize(unreadable);
    ASSERT_FALSE(tokens) << unreadable;
    EXPECT_TRUE(tokens.error().message.starts_with("Invalid escape sequence")) << unreadable;
  }
}

// The bypass corpus: inputs that try to get a write, a setting or an outside source past
// the checker, and read statements that must keep working.
TEST(Checker, BypassCorpus) {
  const std::vector<CorpusEntry> entries = corpus_entries();
  ASSERT_FALSE(entries.empty()) << TAVOLK_CLICKHOUSE_CORPUS;
  for (const CorpusEntry& entry : entries) {
    ASSERT_FALSE(entry.malformed) << "corpus line " << entry.line;
    auto result = safe_mode_check(entry.input, newer_table_functions());
    EXPECT_EQ(bool(result), entry.allowed) << "corpus line " << entry.line << ": " << entry.input
                                           << (result ? "" : " -> " + result.error().text());
  }
}

// Without the server's list every called name could be a table function: only the local
// read-only ones are called, and the words of the grammar that "(" follows stay words.
TEST(Checker, WithoutTheServersListEveryCallCouldBeATableFunction) {
  const CheckCase cases[] = {
      {"SELECT count() FROM t", false, unknown_catalogue("count")},
      {"SELECT 1 IN tuple(1)", false, unknown_catalogue("tuple")},
      {"SELECT * FROM `where`(1)", false, unknown_catalogue("where")},
      {"SELECT * FROM someFutureSource('x')", false, unknown_catalogue("someFutureSource")},
      {"SELECT * FROM system.one AS limit, mergeTreeIndex('d', 't')", false,
       unknown_catalogue("mergeTreeIndex")},
      {"SELECT * FROM url('x')", false, kExternalSource},
      {"EXISTS catBoostPool('cd.tsv', 'data.tsv')", false, kExternalSource},
      {"SELECT * FROM numbers(3) AS a JOIN (SELECT 1 AS number) USING (number) WHERE (number "
       "IN (1, 2)) AND NOT (number = 0) OR EXISTS (SELECT 1) AND number BETWEEN (0) AND (9)",
       true,
       wrapped("SELECT * FROM numbers(3) AS a JOIN (SELECT 1 AS number) USING (number) WHERE "
               "(number IN (1, 2)) AND NOT (number = 0) OR EXISTS (SELECT 1) AND number BETWEEN "
               "(0) AND (9)")},
      {"WITH x AS (SELECT 1) SELECT * FROM x, zeros(1), view(SELECT 1) LIMIT (1)", true,
       wrapped("WITH x AS (SELECT 1) SELECT * FROM x, zeros(1), view(SELECT 1) LIMIT (1)")},
      {"DESCRIBE (SELECT 1)", true, "DESCRIBE (SELECT 1)"},
      // A long quoted name is shown by its start, cut between characters.
      {"SELECT `" + std::string(63, 'x') + "\u00e9" + std::string(100, 'y') + "`(1)", false,
       unknown_catalogue(std::string(63, 'x') + "\u2026")},
      {"SELECT `" + std::string(64, 'x') + "`(1)", false, unknown_catalogue(std::string(64, 'x'))},
  };
  for (const CheckCase& c : cases) {
    auto result = safe_mode_check(c.input, std::nullopt);
    if (c.passes) {
      ASSERT_TRUE(result) << c.input << " -> " << result.error().text();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), CoreError::invalid_input(c.expected)) << c.input;
    }
  }
  // Not knowing the server's list is never more lenient than knowing it.
  std::vector<std::string> inputs;
  for (const CheckCase& row : checker_table()) inputs.push_back(row.input);
  for (const CorpusEntry& entry : corpus_entries()) inputs.push_back(entry.input);
  for (const std::string& input : inputs) {
    if (!safe_mode_check(input, newer_table_functions())) {
      EXPECT_FALSE(safe_mode_check(input, std::nullopt)) << input;
    }
  }
}

// What the catalogue is asked about: every word after the statement's own first one, each
// once in ASCII upper case, shown as first written; and whether a word after the first stands
// alone, where the server may read it as a table of the session's database.
TEST(Checker, GivesEveryNameForTheCatalogue) {
  auto checked = check_console_input("SELECT a, `A`, d.t, count(), 'str' FROM d.`t` AS x",
                                     newer_table_functions());
  ASSERT_TRUE(checked);
  std::vector<std::pair<std::string, std::string>> names;
  for (const NameUse& name : checked->names) names.emplace_back(name.upper, name.shown);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"A", "a"},
                                                                     {"D", "d"},
                                                                     {"T", "t"},
                                                                     {"COUNT", "count"},
                                                                     {"FROM", "FROM"},
                                                                     {"AS", "AS"},
                                                                     {"X", "x"}}));
  const std::pair<const char*, bool> lone[] = {
      {"SELECT 1", false},   {"SELECT now(), -1", false},
      {"SELECT d.t", false}, {"SELECT system.one.dummy", false},
      {"SELECT x", true},    {"SHOW TABLES", true},
      {"EXISTS `t`", true},  {"SELECT 1 FROM d.t", true},
  };
  for (const auto& [input, expected] : lone) {
    auto result = check_console_input(input, newer_table_functions());
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(result->lone_words, expected) << input;
  }
}

// The server's names are compared as every word is, in ASCII upper case.
TEST(Checker, TheServersNamesMatchInAnyCase) {
  const TableFunctionNames names = std::vector<std::string>{"mergeTreeIndex", "Loop"};
  EXPECT_EQ(safe_mode_check("SELECT * FROM MERGETREEINDEX('d', 't')", names).error(),
            CoreError::invalid_input(not_local("MERGETREEINDEX")));
  EXPECT_EQ(safe_mode_check("SELECT * FROM `loop`(numbers(1))", names).error(),
            CoreError::invalid_input(not_local("loop")));
  EXPECT_TRUE(safe_mode_check("SELECT count() FROM numbers(1)", names));
  EXPECT_TRUE(
      safe_mode_check("SELECT * FROM system.one", TableFunctionNames(std::vector<std::string>{})));
}

}  // namespace
}  // namespace tavolk::clickhouse
