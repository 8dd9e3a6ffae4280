// Safe Mode's judgement as tables: the word scan, the calls a text makes against what the
// server lists as built-in, and the views a text reaches against the catalogue the account
// sees (the server tests prove the same against MariaDB itself).
#include <gtest/gtest.h>

#include "safe_mode.hpp"

namespace tavolk::mysql {
namespace {

// Each text goes through mysql_safe_mode_check, which gets no catalogue, so the verdict rests on
// the words and marks of the text. The opening word must be one that is let in: SELECT, SHOW and
// describe pass, UPDATE and SELECTX do not. Past it, a word such as INTO or GET_LOCK, or a mark
// such as :=, refuses the text unless it stands in a single-quoted string or a plain comment. The
// kind of statement is not worked out: WITH … DELETE is admitted.
TEST(SafeModeScan, Table) {
  struct Case {
    // A std::string, since one row holds a NUL byte and gives its length: "SELECT 1 #" is 10
    // characters, and the NUL and the newline make 12. Read as a C string it would end at the #,
    // and the row would test another text.
    std::string text;
    // True means let through, the opposite sense of the refused field in the later tables; take
    // care when moving a row between them.
    bool admitted;
  } cases[] = {
      {"select 1", true},
      {"(SELECT 1)", true},
      {"/* note */ SELECT 1", true},
      {"SELECT 'into'", true},
      {"SELECT 'it''s into'", true},
      // With NO_BACKSLASH_ESCAPES the server ends the string at the backslash.
      {"SELECT 'a\\' into'", false},
      {"SELECT 1 -- into", true},
      {"SELECT 1 --into", false},
      {"SELECT 1 # into\n", true},
      {"SELECT IS_FREE_LOCK('a')", true},
      {"SELECT IS_USED_LOCK('a')", true},
      {"/* only a comment */", false},
      {"123 + 4;", false},
      {"UPDATE t SET a = 1", false},
      {"SELECT a FROM t INTO OUTFILE 'f'", false},
      {"SELECT a FROM t INTO DUMPFILE 'f'", false},
      {"SELECT GET_LOCK('a', 1)", false},
      {"SELECT release_all_locks()", false},
      {"SELECT a := 1", false},
      {"SELECT \"into\"", false},
      {"SELECT `into`", false},
      {"SELECT 1 /*! INTO OUTFILE 'x' */", false},
      {"SELECT 1 /*M!100000 1 */", false},
      {"SELECT 1 /*m x */", false},
      // A quoted name inside an optimizer hint can hold "*/": the hint lexer ends the hint at
      // a later one.
      {"SELECT /*+ QB_NAME(`*/ '`) */ 1 INTO OUTFILE '/tmp/x' -- '", false},
      {"SELECT /*+ SET_VAR(x = '*/') */ 1", false},
      {"SELECT /*+ QB_NAME(\"q\") */ 1", false},
      {"SELECT /*+ MAX_EXECUTION_TIME(1000) */ 1", true},
      {"SELECT /*+ NO_RANGE_OPTIMIZATION(t) */ 1 /* it's */", true},
      {"SELECT 1 /*+ unterminated 'x", false},
      {"SELECT 1; SELECT 2", true},
      {"WITH c AS (SELECT 1) DELETE FROM t", true},
      {"SHOW TABLES", true},
      {"DESC t", true},
      {"describe t", true},
      {"EXPLAIN SELECT 1", true},
      {"SELECTX 1", false},
      {"SELECT into_x FROM t", true},
      {"SELECT 1 /* unterminated", true},
      {"SELECT 'unterminated", true},
      {"-- comment only\nSELECT 1", true},
      {"--", false},
      {"SELECT 1 --", true},
      // Inside "…" and `…` no comment or string begins; their words are still scanned.
      {"SELECT \"#\", 1", true},
      {"SELECT 'a\"b', \"it's\", `x#y`, `a``-- b`", true},
      {"SELECT \"#\", 1 INTO OUTFILE '/tmp/x'", false},
      {"SELECT \"'\", 1 INTO DUMPFILE '/tmp/x'", false},
      {"SELECT `'`, GET_LOCK('g1', 0)", false},
      {"SELECT \"/*\", 1 INTO OUTFILE 'x' -- */", false},
      {"SELECT \"-- \", 1 INTO OUTFILE 'x'", false},
      {"SELECT \"#\" /*!, GET_LOCK('g1',0) */", false},
      {"SELECT \"a\"\"#\", 1 INTO OUTFILE 'x'", false},
      {"SELECT `a``#`, 1 INTO OUTFILE 'x'", false},
      {"SELECT \"a\\\"#\", 1 INTO OUTFILE 'x'", false},
      {"SELECT '\\'#', 1 INTO OUTFILE 'x'", false},
      // The second and third dash open a comment; a vertical tab is a blank to the server.
      {"SELECT 1 --- x'\n1 INTO OUTFILE 'x'", false},
      {"SELECT 1 --\v x'\n1 INTO OUTFILE 'x'", false},
      {"SELECT 1 --\x01 x", false},
      {std::string("SELECT 1 #\0\n", 12), false},
      {"SELECT \"unterminated", true},
      // The server reads a number and then a word: INTO glued to a number is still INTO.
      {"SELECT 1e1INTO @a", false},
      {"SELECT 1E+1INTO @a", false},
      {"SELECT 1.5e3INTO @a", false},
      {"SELECT .5e1INTO @a", false},
      {"SELECT 1.e1INTO @a", false},
      {"SELECT 1.5INTO @a", false},
      {"SELECT 1INTO @a", false},
      {"SELECT 0x1F, 1e3, 2.5E-3, x1e1into FROM t", true},
      // "\N" is a token of its own (NULL): a word right after it starts there.
      {"SELECT \\NINTO @a", false},
      {"SELECT 1,\\NINTO @a, @b", false},
      {"SELECT 1 -\\NINTO @a", false},
      {"SELECT a\\NINTO @a FROM t", false},
      {"SELECT \\N, \\Nx, \\NINTO_x FROM t", true},
  };
  // The text is streamed into the failure message, as no trace names the row. Neighbouring rows
  // often differ by a single character: in "-- into" the blank makes a comment that hides the
  // word, while "--into" is two minus signs and leaves INTO to be found.
  for (const Case& c : cases) EXPECT_EQ(mysql_safe_mode_check(c.text), c.admitted) << c.text;
}

// What a MariaDB 10.11 server lists, in part.
BuiltinNames mariadb_builtins() {
  // The names are in upper case while the tests call abs and Concat, so the comparison has to
  // ignore case. The list is not the sole source of names: IF, DATE, MATCH, ROW_NUMBER and NEXTVAL
  // are missing from it, yet the next test expects calls to them to pass.
  return mysql_builtin_names(
      std::vector<std::string>{"ABS", "CONCAT", "COUNT", "NOW", "SUBSTR", "DATABASE", "SLEEP",
                               "IFNULL", "RANK", "CAST"},
      "MariaDB", "10.11.6");
}

// Sets the built-in names and leaves the rest of the catalogue as constructed. A test that needs
// views, tables or remote tables fills them in afterwards, as views_catalogue does.
SafeModeCatalogue with_builtins(BuiltinNames builtins) {
  SafeModeCatalogue catalogue;
  catalogue.builtins = std::move(builtins);
  return catalogue;
}

// A call passes when its name is bare, known and directly followed by the parenthesis. Quoting the
// name, putting a database before it, or placing a blank or comment before the parenthesis makes
// even ABS or COUNT refused, since the server may then resolve it to a stored function. Words of
// the grammar are exempt from the blank rule: IF (1, 2, 3), DATE (NOW()) and IN (1, 2) pass. So
// are column lists, as in WITH c (a, b).
TEST(SafeModeCalls, OnlyWhatTheServerListsAsBuiltInIsCalled) {
  const SafeModeCatalogue catalogue = with_builtins(mariadb_builtins());
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"SELECT abs(-1), Concat('a', 'b'), count(*), NOW()", false},
      {"SELECT f_set()", true},
      {"SELECT f_settle()", true},  // no such function is listed either: it may be created
      {"SELECT other_db.abs(1)", true},
      {"SELECT `abs`(1)", true},
      {"SELECT \"abs\"(1)", true},
      {"SELECT ABS (1)", true},  // past a blank the server looks a stored one up too
      {"SELECT count (*) FROM t", true},
      {"SELECT count/**/(1) FROM t", true},
      {"SELECT count#\n(1) FROM t", true},
      {"SELECT IF (1, 2, 3), if(1, 2, 3), DATE (NOW()), CURRENT_USER()", false},
      {"SELECT 1 IN (1, 2), EXISTS (SELECT 1), 1 = ANY (SELECT 1)", false},
      {"SELECT CAST(1 AS DECIMAL(10, 2)), CONVERT('a' USING utf8mb4), CAST(1 AS CHAR(3))", false},
      {"SELECT DATETIME(1)", false},  // MariaDB's grammar reads it
      {"SELECT a FROM t USE INDEX (i) WHERE (a) BETWEEN (1) AND (2)", false},
      {"WITH c (a, b) AS (SELECT 1, 2) SELECT a FROM c", false},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n "
       "FROM r",
       false},
      {"SELECT MATCH (a) AGAINST ('x') FROM t", false},
      {"SELECT AGAINST('x')", true},
      {"SELECT RANK() OVER (PARTITION BY a ORDER BY b), ROW_NUMBER() OVER w FROM t WINDOW w AS "
       "(ORDER BY a)",
       false},
      {"SELECT pkg.pf() FROM DUAL", true},
      {"SELECT db.pkg.pf()", true},
      {"SELECT ßß . g()", true},
      {"SELECT `ü`()", true},
      {"SELECT `123`()", true},
      {"SELECT 'f_set()', \"abs\"", false},  // a string, and a name not called
      {"SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (a INT PATH '$')) AS j", true},
      {"SELECT NEXTVAL(s), SETVAL(s, 5)", false},  // written only outside a read-only transaction
      {"SHOW TABLES", false},
      {"SELECT 1 FROM t WHERE a = 'x' -- f()\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty optional means the text is admitted; otherwise it holds the message for the user.
    // The last argument is the database in which names without a schema are looked up. It decides
    // nothing in this test, because the catalogue holds no views.
    auto refusal = mysql_safe_mode_refusal(c.text, catalogue, "db");
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
    // EXPECT_EQ carries on after a failure, so the optional may be empty here even for a row that
    // should be refused. The guard keeps the dereference below valid.
    if (refusal) {
      // Checking how the message begins proves that the text was refused for its call and not for
      // some other reason, while the rest of the wording stays free to change.
      EXPECT_TRUE(refusal->starts_with("Safe Mode does not call stored or loadable functions"))
          << *refusal;
    }
  }
}

// Without a list from the server, flavor and version choose the names. RANK() OVER () passes for
// MySQL 8.0.36 and MariaDB 10.5.22 but not for Percona Server 5.7.44, which has no window
// functions. NEXTVAL(s) is refused here for MariaDB too, although the test above admits it when
// the server's list is given.
TEST(SafeModeCalls, AServerThatListsNoFunctionsGetsTheFixedList) {
  struct Case {
    const char* flavor;
    const char* version;
    const char* text;
    bool refused;
  } cases[] = {
      {"MySQL", "8.0.36", "SELECT CONCAT_WS(',', a), COUNT(*), RANK() OVER () FROM t", false},
      {"MySQL", "8.0.36", "SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", false},
      // MariaDB's sequences and dynamic columns are names of stored functions there.
      {"MySQL", "8.0.36", "SELECT NEXTVAL(s)", true},
      {"MySQL", "8.0.36", "SELECT COLUMN_GET(c, 1 AS INT)", true},
      {"MySQL", "8.0.36", "SELECT PASSWORD('x')", true},  // gone from 8.0
      {"Percona Server", "5.7.44", "SELECT RANK() OVER () FROM t", true},
      {"Percona Server", "5.7.44", "SELECT CONCAT('a', 'b')", false},
      {"MariaDB", "10.5.22", "SELECT RANK() OVER () FROM t", false},
      {"MariaDB", "10.5.22", "SELECT NEXTVAL(s)", true},
  };
  for (const Case& c : cases) {
    // Flavor and version belong in the trace because the same text appears under two servers with
    // opposite verdicts, and the text alone would not say which row failed.
    SCOPED_TRACE(std::string(c.flavor) + " " + c.version + ": " + c.text);
    // The catalogue is built anew for each row, as its names depend on the row's server.
    // std::nullopt stands for a server that gave no list, which differs from a list that is given.
    auto catalogue = with_builtins(mysql_builtin_names(std::nullopt, c.flavor, c.version));
    EXPECT_EQ(mysql_safe_mode_refusal(c.text, catalogue, "db").has_value(), c.refused);
  }
}

// Views as the server prints their definitions (every table `schema`.`table`, FROM lists
// as joins in parentheses), and the tables the account may list.
SafeModeCatalogue views_catalogue() {
  // The built-in names are needed here as well, because calls inside a view's definition are
  // judged by the same rule: v_builtins uses concat, count and match, while v_calls and
  // v_calls_unqualified use names that are not known.
  SafeModeCatalogue catalogue = with_builtins(mariadb_builtins());
  // Each entry is schema, view name and definition, where std::nullopt means that no definition
  // could be read. Position decides what a two-part name means: in v_alias `hidden`.`v2` stands in
  // the select list and is a column of the alias, but in v_hidden_join it stands in the FROM list
  // and is a table, even though an alias called hidden exists there too.
  catalogue.views = {
      {"db", "v_plain", "select 7 AS `seven`"},
      {"db", "v_table", "select `db`.`t`.`a` AS `a` from `db`.`t`"},
      {"db", "v_join",
       "select `x`.`a` AS `a` from (`db`.`t` `x` join `db`.`u` `y` on(`x`.`a` = `y`.`a`)) where "
       "`x`.`a` in (select `db`.`u`.`a` from `db`.`u`)"},
      {"db", "v_over", "select `v_table`.`a` AS `a` from `db`.`v_table`"},
      {"db", "v_hidden", "select `v2`.`n` AS `n` from `hidden`.`v2`"},
      {"db", "v_over_hidden", "select `v`.`n` AS `n` from `db`.`v_hidden` `v`"},
      {"db", "v_hidden_subquery", "select (select `h`.`x`.`n` from `h`.`x`) AS `s`"},
      {"db", "v_hidden_exists",
       "select 1 AS `1` from `db`.`t` where exists(select 1 from `h`.`x` limit 1)"},
      {"db", "v_hidden_join",
       "select 1 AS `1` from ((`db`.`t` `hidden` join `db`.`u`) join `hidden`.`v2`)"},
      // `hidden`.`v2` is the column v2 of the table called hidden here.
      {"db", "v_alias", "select `hidden`.`v2` AS `v2` from `db`.`t` `hidden`"},
      {"db", "v_calls", "select `db`.`f`() AS `n`"},
      {"db", "v_calls_unqualified", "select `udf`(1) AS `n`"},
      {"db", "v_builtins",
       "select concat('x', `db`.`t`.`a`) AS `c`,count(0) AS `n`,(match `db`.`t`.`c` against "
       "('x')) AS `m` from `db`.`t`"},
      {"db", "v_with",
       "with c as (select `db`.`t`.`a` AS `a` from `db`.`t`)select `c`.`a` AS `a` from `c`"},
      {"db", "v_with_columns",
       "with recursive r(`n`) as (select 1 AS `n` union all select `r`.`n` + 1 AS `n+1` from `r` "
       "where `r`.`n` < 3)select `r`.`n` AS `n` from `r`"},
      {"db", "v_one_part", "select `a` AS `a` from `t`"},
      {"db", "v_json_table",
       "select `jt`.`a` AS `a` from JSON_TABLE('[1]', '$[*]' COLUMNS (`a` int(11) PATH '$')) "
       "`jt`"},
      {"db", "v_remote", "select `db`.`fed`.`a` AS `a` from `db`.`fed`"},
      {"db", "v_reset",
       "select `information_schema`.`INNODB_CMP_RESET`.`page_size` AS `p` from "
       "`information_schema`.`INNODB_CMP_RESET`"},
      {"db", "v_lists",
       "select `information_schema`.`TABLES`.`TABLE_ROWS` AS `r` from "
       "`information_schema`.`TABLES`"},
      {"db", "v_unreadable", std::nullopt},
      {"db", "v_empty", ""},  // what an account without SHOW VIEW reads
      {"db", "vé", std::nullopt},
      {"other2", "v_of", "select `other2`.`of`() AS `n`"},
  };
  // Schema, name, type and engine, in the column order of the query that mysql_tables_query
  // builds. The tables `hidden`.`v2` and `h`.`x` are absent on purpose: adding them would take
  // away what makes the v_hidden views unresolvable. Being listed is not enough, either: fed is
  // refused for its engine and INNODB_CMP_RESET for its name.
  catalogue.tables = {{"db", "t", "BASE TABLE", "InnoDB"},
                      {"db", "u", "BASE TABLE", "Aria"},
                      {"db", "fed", "BASE TABLE", "FEDERATED"},
                      {"information_schema", "TABLES", "SYSTEM VIEW", "MEMORY"},
                      {"information_schema", "INNODB_CMP_RESET", "SYSTEM VIEW", "MEMORY"}};
  return catalogue;
}

// The judgement follows a view into its definition and on into the views named there. For
// v_over_hidden it goes to `db`.`v_hidden` and then to `hidden`.`v2`, which is neither a view nor
// a table of the catalogue, so the outer view is refused. A one-part name in a definition resolves
// only as a WITH name: v_with reads `c` and passes, while v_one_part reads `t` and is refused
// although `db`.`t` is listed.
TEST(SafeModeViews, AViewIsReadOnlyWhenItsWholeDefinitionIsClear) {
  const SafeModeCatalogue catalogue = views_catalogue();
  // These are the beginnings of the messages, one for each reason. Comparing them tells the
  // reasons apart, so a view that is refused on the wrong ground fails its row.
  const std::string unlisted = "Safe Mode reads a view only when its whole definition resolves";
  const std::string calls = "Safe Mode does not call stored or loadable functions";
  const std::string unreadable = "Safe Mode does not read views whose definition";
  const std::string remote = "Safe Mode does not read tables whose engine reaches outside";
  const std::string reset = "Safe Mode does not read information_schema's lists that reset";
  struct Case {
    std::string text;
    std::string database;
    std::string refusal;  // how it begins; empty: admitted
  } cases[] = {
      {"SELECT * FROM v_plain", "db", ""},
      {"SELECT * FROM v_table", "db", ""},
      {"SELECT * FROM v_join", "db", ""},
      {"SELECT * FROM `V_OVER`", "db", ""},
      {"SELECT * FROM v_builtins", "db", ""},
      {"SELECT * FROM v_with", "db", ""},
      {"SELECT * FROM v_with_columns", "db", ""},
      {"SELECT * FROM v_alias", "db", ""},
      {"SELECT * FROM v_hidden", "db", unlisted},
      {"WITH c AS (SELECT * FROM v_hidden) SELECT * FROM c", "db", unlisted},
      {"SELECT (SELECT n FROM v_hidden)", "db", unlisted},
      {"SELECT 1 FROM DUAL WHERE EXISTS (SELECT n FROM v_hidden)", "db", unlisted},
      {"SELECT * FROM db.v_hidden", "other", unlisted},
      {"SELECT * FROM v_hidden", "other", ""},  // no such view where the name is looked up
      {"SELECT * FROM v_over_hidden", "db", unlisted},
      {"SELECT * FROM v_hidden_subquery", "db", unlisted},
      {"SELECT * FROM v_hidden_exists", "db", unlisted},
      {"SELECT * FROM v_hidden_join", "db", unlisted},
      {"SELECT * FROM v_one_part", "db", unlisted},
      {"SELECT * FROM v_calls", "db", calls},
      {"SELECT * FROM v_calls_unqualified", "db", calls},
      {"SELECT * FROM v_json_table", "db", calls},
      {"SELECT * FROM v_unreadable", "db", unreadable},
      {"SELECT * FROM v_empty", "db", unreadable},
      {"SELECT * FROM v_remote", "db", remote},
      {"SELECT * FROM v_reset", "db", reset},
      {"SELECT * FROM v_lists", "db", ""},
      // The database the server itself looks the name up in.
      {"SELECT * FROM v_of", "other2", calls},
      {"SELECT * FROM v_of", "db", ""},
      // A character beyond ASCII may stand for a letter, never for a digit or a sign.
      {"SELECT * FROM ve", "db", unreadable},
      {"SELECT * FROM `vé`", "db", unreadable},
      {"SELECT * FROM v1", "db", ""},
      {"SELECT * FROM v_", "db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + c.database);
    auto refusal = mysql_safe_mode_refusal(c.text, catalogue, c.database);
    if (c.refusal.empty()) {
      // Comparing the whole optional, and not just has_value, lets a failure print the refusal
      // that was not expected.
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the optional. A failure here
      // leaves the test at once, so the rows after it are not run.
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
}

TEST(SafeModeViews, ATextOfTooManyNamesBeyondAsciiIsNotJudged) {
  // Each such name is compared with every name of the catalogue; past a thousand the
  // judgement would take too long.
  std::string text = "SELECT 1";
  // The counter runs from 0 to 999 and makes 1000 different names, `ü0` to `ü999`, so the limit is
  // met exactly whether or not repeated names would count once.
  for (int i = 0; i < 1000; ++i) text += ", `ü" + std::to_string(i) + "`";
  // Exactly 1000 names are still judged and admitted. The name appended next is the 1001st and
  // tips the same text into refusal, which pins the limit from both sides.
  EXPECT_EQ(mysql_safe_mode_refusal(text, views_catalogue(), "db"), std::nullopt);
  text += ", `ü_one_more`";
  auto refusal = mysql_safe_mode_refusal(text, views_catalogue(), "db");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("Safe Mode does not judge a statement with more than 1000"));
}

// mysql_view_tables returns the tables found at the end of the chain of views, not the views
// passed on the way: v_over leads through v_table to `db`.`t`. A table that the text names itself
// is left out, hence the empty result for t. v_join names `db`.`u` twice, in the join and in the
// subquery, and it comes back once. Only the views are passed in, so `hidden`.`v2` is returned
// although the catalogue does not list it.
TEST(SafeModeViews, TheTablesAReachedViewReadsAreLookedUp) {
  const SafeModeCatalogue catalogue = views_catalogue();
  using Names = std::vector<TableName>;
  EXPECT_EQ(mysql_view_tables("SELECT * FROM v_over", catalogue.views, "db"), (Names{{"db", "t"}}));
  EXPECT_EQ(mysql_view_tables("SELECT * FROM v_join", catalogue.views, "db"),
            (Names{{"db", "t"}, {"db", "u"}}));
  EXPECT_EQ(mysql_view_tables("SELECT * FROM v_over_hidden", catalogue.views, "db"),
            (Names{{"hidden", "v2"}}));
  EXPECT_EQ(mysql_view_tables("SELECT * FROM t", catalogue.views, "db"), Names{});
  // Names travel as hexadecimal literals, so a quote inside one cannot end a string whatever the
  // server's SQL mode: d'b is the bytes 64 27 62 and becomes 0x642762. CONVERT … USING utf8mb4
  // turns the binary literal into text for the comparison. Each name gets a SELECT of its own,
  // joined by UNION ALL.
  EXPECT_EQ(mysql_tables_query({{"db", "t"}, {"d'b", "u"}}),
            "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = CONVERT(0x6462 USING utf8mb4) AND TABLE_NAME = CONVERT(0x74 "
            "USING utf8mb4) UNION ALL SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE FROM "
            "information_schema.TABLES WHERE TABLE_SCHEMA = CONVERT(0x642762 USING utf8mb4) AND "
            "TABLE_NAME = CONVERT(0x75 USING utf8mb4)");
}

// Here the text names the lists and tables itself, with no view between. The reset lists are known
// in either case, with or without backquotes, and also without a schema when information_schema is
// the current database. The two loops share one catalogue and their order matters: the first must
// run before the remote table is added.
TEST(SafeModeLists, ResetListsAndTablesThatConnectOutAreNotRead) {
  SafeModeCatalogue catalogue = with_builtins(mariadb_builtins());
  const std::string remote = "Safe Mode does not read tables whose engine reaches outside";
  const std::string reset = "Safe Mode does not read information_schema's lists that reset";
  struct Case {
    std::string text;
    std::string database;
    std::string refusal;
  } cases[] = {
      {"SELECT * FROM information_schema.INNODB_CMP_RESET", "db", reset},
      {"SELECT * FROM information_schema.innodb_cmpmem_reset", "db", reset},
      {"SELECT * FROM `information_schema`.`INNODB_CMP_PER_INDEX_RESET`", "db", reset},
      {"SELECT * FROM INNODB_CMP_RESET", "information_schema", reset},
      {"SELECT * FROM information_schema.INNODB_CMP", "db", ""},
      {"SELECT last_reset FROM t", "db", ""},
      {"SELECT * FROM information_schema.TABLES", "db", ""},
      {"SHOW TABLE STATUS", "db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto refusal = mysql_safe_mode_refusal(c.text, catalogue, c.database);
    EXPECT_EQ(refusal.value_or("").substr(0, c.refusal.size()), c.refusal);
  }
  // Once a table connects out, so do the lists that open every table.
  catalogue.remote_tables = {{"db", "fed", std::nullopt}};
  // The current database decides which table a bare name means: fed is refused in db and admitted
  // in other, where no remote table has that name. SHOW TABLE STATUS likewise follows the current
  // database unless FROM names another, so FROM db is refused even when run in other. SHOW TABLES
  // stays admitted in db.
  struct Remote {
    std::string text;
    std::string database;
    bool refused;
  } remote_cases[] = {
      {"SELECT a FROM fed", "db", true},
      {"SELECT a FROM db.fed", "other", true},
      {"SELECT a FROM fed", "other", false},
      {"SELECT * FROM information_schema.TABLES", "db", true},
      {"SELECT * FROM sys.schema_table_statistics", "db", true},
      {"SHOW TABLE STATUS", "db", true},
      {"SHOW TABLE STATUS FROM db", "other", true},
      {"SHOW TABLE STATUS", "other", false},
      {"SHOW TABLES", "db", false},
  };
  for (const Remote& c : remote_cases) {
    SCOPED_TRACE(c.text + " in " + c.database);
    auto refusal = mysql_safe_mode_refusal(c.text, catalogue, c.database);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      // A single reason can apply to these rows, so the table holds a plain bool and the beginning
      // of the message is checked here for each refusal.
      EXPECT_TRUE(refusal->starts_with(remote)) << *refusal;
    }
  }
}

}  // namespace
}  // namespace tavolk::mysql
