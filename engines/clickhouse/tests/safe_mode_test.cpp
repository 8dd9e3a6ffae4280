#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_clickhouse.hpp"
#include "lexer.hpp"
#include "safe_mode.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"

namespace tavolk::clickhouse {
namespace {

std::string wrapped(const std::string& statement) {
  return "SELECT * FROM (\n" + statement + "\n) LIMIT 1001";
}

std::string denied(const std::string& word) {
  return word + kDeniedSuffix;
}

struct CheckCase {
  std::string input;
  bool passes;
  std::string expected;  // the text sent, or the refusal's message
};

class CheckerTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckerTable, DecidesAndBuildsTheStatement) {
  const CheckCase& c = GetParam();
  auto result = safe_mode_check(c.input);
  if (c.passes) {
    ASSERT_TRUE(result) << core_error_display(result.error());
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(result.error().text(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CheckerTable,
    ::testing::Values(
        CheckCase{"SELECT 1;", true, wrapped("SELECT 1")},
        CheckCase{"select 1 ;", true, wrapped("select 1 ")},
        CheckCase{"SELECT 1;;", false, kOneStatement},
        CheckCase{"SELECT 1; SELECT 2", false, kOneStatement},
        CheckCase{"SELECT 1; -- done", true, wrapped("SELECT 1 -- done")},
        CheckCase{"SELECT 'a;b'", true, wrapped("SELECT 'a;b'")},
        CheckCase{"(SELECT 1)", false, kEnterReadQuery},
        CheckCase{"INSERT INTO t VALUES (1)", false, kReadOnly},
        CheckCase{"SELECT * FROM t SETTINGS max_threads = 1", false, denied("SETTINGS")},
        CheckCase{"SELECT 1 FORMAT JSON", false, denied("FORMAT")},
        CheckCase{"SELECT * FROM t INTO OUTFILE 'x'", false, denied("INTO")},
        CheckCase{"SELECT * FROM system.settings", true, wrapped("SELECT * FROM system.settings")},
        CheckCase{"SHOW CREATE TABLE t", true, "SHOW CREATE TABLE t"},
        CheckCase{"SHOW TABLES", true, "SHOW TABLES"},
        CheckCase{"EXPLAIN SELECT 1", true, "EXPLAIN SELECT 1"},
        CheckCase{"WITH x AS (SELECT 1) SELECT * FROM x", true,
                  wrapped("WITH x AS (SELECT 1) SELECT * FROM x")},
        CheckCase{"SELECT * FROM url('x', CSV)", false, kExternalSource},
        CheckCase{"SELECT file FROM t", true, wrapped("SELECT file FROM t")},
        // Empty and blank inputs.
        CheckCase{"", false, kEnterReadQuery},
        CheckCase{"  -- only a comment\n /* and another */ # and a third", false, kEnterReadQuery},
        CheckCase{";", false, kEnterReadQuery},
        // Quoting: a denied word as a quoted name passes; a quoted table function does not.
        CheckCase{"SELECT `FORMAT` FROM t", true, wrapped("SELECT `FORMAT` FROM t")},
        CheckCase{"SELECT \"settings\" FROM t", true, wrapped("SELECT \"settings\" FROM t")},
        CheckCase{"SELECT * FROM `url`('x', CSV)", false, kExternalSource},
        CheckCase{"SELECT * FROM \"s3\"('x')", false, kExternalSource},
        CheckCase{"SELECT * FROM `u\\x72l`('x')", false, kExternalSource},
        CheckCase{"SELECT * FROM url ('x')", false, kExternalSource},
        CheckCase{"SELECT * FROM url/**/('x')", false, kExternalSource},
        // Functions of newer servers.
        CheckCase{"SELECT * FROM mongodb('h', 'd', 'c', 'u', 'p', 'x String')", false,
                  kExternalSource},
        CheckCase{"SELECT * FROM deltaLake('x')", false, kExternalSource},
        CheckCase{"SELECT * FROM icebergS3('x')", true, wrapped("SELECT * FROM icebergS3('x')")},
        CheckCase{"SELECT * FROM iceberg('x')", false, kExternalSource},
        CheckCase{"SELECT * FROM hive('x')", false, kExternalSource},
        // Case and qualification.
        CheckCase{"select 1 format json", false, denied("FORMAT")},
        CheckCase{"SELECT t.format FROM t", true, wrapped("SELECT t.format FROM t")},
        CheckCase{"SELECT format.x FROM t", true, wrapped("SELECT format.x FROM t")},
        CheckCase{"SELECT * FROM db.file(1)", false, kExternalSource},
        CheckCase{"SHOW CREATE CREATE", false, denied("CREATE")},
        CheckCase{"SELECT 1 CREATE", false, denied("CREATE")},
        CheckCase{"SELECT kill FROM t", false, denied("KILL")},
        // First words.
        CheckCase{"DESC t", true, "DESC t"},
        CheckCase{"describe TABLE t;", true, "describe TABLE t"},
        CheckCase{"EXISTS TABLE t", true, "EXISTS TABLE t"},
        CheckCase{"OPTIMIZE TABLE t", false, kReadOnly},
        CheckCase{"'SELECT'", false, kEnterReadQuery},
        CheckCase{"`SELECT` 1", true, wrapped("`SELECT` 1")},
        CheckCase{"1 SELECT", false, kEnterReadQuery},
        // Trimming and semicolons inside other tokens.
        CheckCase{"  \n SELECT 1 \t\n", true, wrapped("SELECT 1")},
        CheckCase{"SELECT 1 -- x;", true, wrapped("SELECT 1 -- x;")},
        CheckCase{"SELECT 1; -- done;", true, wrapped("SELECT 1 -- done;")},
        CheckCase{"SELECT 1 # a;\n;", true, wrapped("SELECT 1 # a;\n")},
        CheckCase{"SELECT `a;b` FROM t", true, wrapped("SELECT `a;b` FROM t")},
        CheckCase{"SELECT 1 /* ; */ ", true, wrapped("SELECT 1 /* ; */ ")},
        CheckCase{"SELECT 1; /* after */ ", true, wrapped("SELECT 1 /* after */ ")},
        CheckCase{"\u00a0SELECT 1\u3000", true, wrapped("SELECT 1")},
        // What the lexer refuses rather than guesses.
        CheckCase{"SELECT $$a$$", false,
                  "Dollar-quoted strings and $ names are not supported at line 1, column 8"},
        CheckCase{"SELECT 1 /* a /* b */ */", false,
                  "Nested block comments are not supported at line 1, column 15"},
        CheckCase{"SELECT 1\n/* open", false, "Unterminated block comment at line 2, column 1"},
        CheckCase{"SELECT 'é", false, "Unterminated string literal at line 1, column 8"},
        CheckCase{"SELECT `x", false, "Unterminated quoted identifier at line 1, column 8"},
        CheckCase{"SELECT 1.5e FROM t", false, "Invalid number at line 1, column 8"}));

TEST(Checker, SizeLimitIsInclusive) {
  std::string at_limit = "SELECT 1 --";
  at_limit.resize(kMaxConsoleInputBytes, 'x');
  EXPECT_TRUE(safe_mode_check(at_limit));
  std::string over = at_limit + "x";
  auto refused = safe_mode_check(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTooLong);
  // The size is checked before the text is read: an unreadable text that is too long is
  // refused for its size.
  std::string unterminated = "SELECT '" + std::string(kMaxConsoleInputBytes, 'a');
  EXPECT_EQ(safe_mode_check(unterminated).error().text(), kTooLong);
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

// The bypass corpus: inputs that try to get a write, a setting or an outside source past
// the checker, and read statements that must keep working.
TEST(Checker, BypassCorpus) {
  std::ifstream in(TAVOLK_CLICKHOUSE_CORPUS);
  ASSERT_TRUE(in) << TAVOLK_CLICKHOUSE_CORPUS;
  std::string line;
  int number = 0, entries = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << "corpus line " << number;
    const std::string verdict = line.substr(0, tab);
    ASSERT_TRUE(verdict == "allowed" || verdict == "refused") << "corpus line " << number;
    // "\n" in a corpus line stands for a line feed.
    std::string input;
    for (std::size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        input += '\n';
        ++i;
      } else {
        input += line[i];
      }
    }
    auto result = safe_mode_check(input);
    EXPECT_EQ(bool(result), verdict == "allowed") << "corpus line " << number << ": " << input
                                                  << (result ? "" : " -> " + result.error().text());
    ++entries;
  }
  EXPECT_GT(entries, 0);
}

}  // namespace
}  // namespace tavolk::clickhouse
