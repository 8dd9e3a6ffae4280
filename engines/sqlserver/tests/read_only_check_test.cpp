// The console's input check: the edge cases as a table, and the bypass corpus (a data file
// of texts that must never be accepted).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "read_only_check.hpp"
#include "tavolk/core/text.hpp"
#include "tsql.hpp"

namespace tavolk::sqlserver {
namespace {

constexpr const char* kAccept = "";
constexpr const char* kSize = "Enter one SELECT or read-only CTE, up to 64 KiB";
constexpr const char* kInvalid = "Invalid T-SQL";
constexpr const char* kBudget = "SQL Server queries are limited to 2,048 tokens";
constexpr const char* kVariables = "Variables are unavailable";
constexpr const char* kNesting = "SQL Server query nesting exceeds 16";
constexpr const char* kUdt = "User-defined types and methods are unavailable";
constexpr const char* kPlaceholder = "Query parameters and variables are unavailable";
constexpr const char* kParse = "Enter one SELECT or read-only CTE";
constexpr const char* kOne = "Only one SELECT or read-only CTE can run at a time";
constexpr const char* kQuery =
    "Only SELECT/CTE queries without locking or format clauses are available";
constexpr const char* kTableSource =
    "Table functions, external rowsets and table hints are unavailable";
constexpr const char* kTableName =
    "Use tables in the connected database; cross-database, linked-server and temporary objects are "
    "unavailable";
constexpr const char* kDepth = "SQL Server expression nesting exceeds 64";
constexpr const char* kConvert = "User-defined convert types are unavailable";
constexpr const char* kCast = "User-defined cast types are unavailable";
constexpr const char* kFunction =
    "Only supported unqualified built-in functions can run; user-defined/CLR functions are "
    "unavailable";

std::string denied(const char* word) {
  return std::string(word) + " is unavailable in the read-only SQL Server console";
}

std::string outcome(const std::string& input) {
  auto checked = sqlserver_check_read_only(input);
  if (checked) {
    EXPECT_EQ(*checked, input) << "accepted text must come back unchanged";
    return kAccept;
  }
  EXPECT_EQ(checked.error().kind(), CoreError::Kind::InvalidInput);
  return checked.error().text();
}

std::string chain(int terms, const char* op = "+") {
  std::string text = "SELECT 1";
  for (int i = 1; i < terms; ++i) text += std::string(" ") + op + " 1";
  return text;
}

std::string nested(int levels) {
  return "SELECT " + std::string(levels, '(') + "1" + std::string(levels, ')');
}

// "SELECT * FROM t0 JOIN t1 ... JOIN tN ON 1 = 1 ... ON 1 = 1": each join's ON after all
// the later ones.
std::string nested_joins(int joins) {
  std::string text = "SELECT * FROM t0";
  for (int i = 1; i <= joins; ++i) text += " JOIN t" + std::to_string(i);
  for (int i = 1; i <= joins; ++i) text += " ON 1 = 1";
  return text;
}

struct Case {
  std::string input;
  std::string expected;
};

class Check : public ::testing::TestWithParam<Case> {};

TEST_P(Check, FirstRefusalInOrderOrAcceptance) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Check,
    ::testing::Values(
        // Size.
        Case{"", kSize}, Case{std::string(65537, ' '), kSize},
        Case{std::string("SELECT 1\0", 9), kSize}, Case{std::string(65536, ' '), kOne},
        Case{"SELECT 1" + std::string(65528, ' '), kAccept},
        // Nothing to run.
        Case{"   ", kOne}, Case{"-- only a comment", kOne}, Case{";;;", kOne},
        Case{"/* a /* nested */ comment */", kOne},
        // Tokenizer failures.
        Case{"SELECT 'open", kInvalid}, Case{"SELECT [open", kInvalid},
        Case{"SELECT \"open", kInvalid}, Case{"SELECT 1 /* open", kInvalid},
        Case{"SELECT 1 /* /* */", kInvalid},
        // Denied words: any case, after a period, before a semicolon'd query.
        Case{"drop table t", denied("DROP")}, Case{"SELECT 1; DrOp TABLE t", denied("DROP")},
        Case{"SELECT t.update FROM t", denied("UPDATE")}, Case{"SELECT updated FROM t", kAccept},
        Case{"SELECT [update] FROM t", kAccept}, Case{"SELECT \"delete\" FROM t", kAccept},
        Case{"SELECT 'DROP TABLE t'", kAccept}, Case{"SELECT 1 -- DROP TABLE t", kAccept},
        Case{"SELECT 1 /* DROP */ AS x", kAccept},
        Case{"SELECT name FROM t FOR XML PATH", denied("FOR")},
        Case{"SELECT a INTO b FROM t", denied("INTO")},
        Case{"SELECT NEXT VALUE FOR s", denied("FOR")},
        Case{"SELECT 1 OPTION (MAXDOP 1)", denied("OPTION")},
        // Variables and placeholders.
        Case{"SELECT @@version", kAccept}, Case{"SELECT @@Spid, @@SERVERNAME", kAccept},
        Case{"SELECT @@ROWCOUNT", kVariables}, Case{"SELECT @id", kVariables},
        Case{"SELECT * FROM @t", kVariables}, Case{"SELECT ?", kPlaceholder},
        // "$" before a number is a money constant, not a marker; before a word it is the
        // server's pseudo-column form.
        Case{"SELECT $1", kAccept}, Case{"SELECT :name", kPlaceholder},
        Case{"SELECT $action", kPlaceholder}, Case{"SELECT $IDENTITY FROM t", kPlaceholder},
        // Brackets and "::".
        Case{nested(16), kParse}, Case{nested(17), kNesting}, Case{nested(12), kAccept},
        Case{"SELECT 1) + (1", kParse}, Case{"SELECT geography::Point(1, 2, 4326)", kUdt},
        Case{"SELECT '::'", kAccept}, Case{"SELECT [a::b] FROM t", kAccept},
        // Budget.
        Case{chain(1024), kDepth}, Case{chain(1024) + " + 1", kBudget},
        Case{chain(1024) + " DROP", kBudget},
        // Tokens past the budget are still read: a malformed end is still malformed.
        Case{chain(1024) + " + 1 + 'open", kInvalid},
        // One statement.
        Case{"SELECT 1; SELECT 2", kOne}, Case{"SELECT 1 SELECT 2", kOne},
        Case{"SELECT 1;", kAccept}, Case{"xp_cmdshell 'dir'", kOne},
        Case{"ENABLE TRIGGER t ON x", kOne}, Case{"RECEIVE * FROM q", kOne},
        Case{"SEND ON CONVERSATION @h", kVariables}, Case{"WRITETEXT t.c @p 'x'", kVariables},
        Case{"SETUSER 'x'", kOne}, Case{"RAISERROR('x', 16, 1) WITH LOG", kOne},
        Case{"PRINT 1", kOne}, Case{"SELECT 1 xp_cmdshell 'dir'", kParse},
        Case{"SELECT 1 RECEIVE", kOne}, Case{"SELECT 1 AS x\nsp_who", kOne},
        Case{"SELECT FROM", kParse}, Case{"SELECT 1 +", kParse},
        // Queries that pass.
        Case{"SELECT name FROM sys.objects", kAccept},
        Case{"  -- lead\nSELECT 1 AS one; -- trail\n", kAccept},
        Case{"WITH c AS (SELECT 1 AS n) SELECT n FROM c", kAccept},
        Case{"WITH c (n) AS (SELECT 1) SELECT n FROM c ORDER BY n OFFSET 0 ROWS FETCH NEXT 5 ROWS "
             "ONLY",
             kAccept},
        Case{"(SELECT 1) UNION ALL SELECT 2 EXCEPT SELECT 3 INTERSECT SELECT 4", kAccept},
        Case{"SELECT TOP (10) PERCENT WITH TIES a FROM t ORDER BY a", kAccept},
        Case{"SELECT DISTINCT TOP 5 a, b = c + 1, t.* FROM t AS x INNER JOIN u ON x.a = u.a "
             "LEFT OUTER JOIN v ON v.a = u.a CROSS JOIN w CROSS APPLY (SELECT 1 AS z) AS y "
             "WHERE a BETWEEN 1 AND 2 AND b NOT IN (1, 2) AND c LIKE 'x%' AND d IS NOT NULL "
             "AND EXISTS (SELECT 1 FROM s) AND e IN (SELECT 1) GROUP BY a HAVING COUNT(*) > 1",
             kAccept},
        Case{"SELECT count(*), Count_Big(x), ROW_NUMBER() OVER (PARTITION BY a ORDER BY x DESC), "
             "JSON_VALUE(doc, '$.a'), LEFT(n, 3), COALESCE(a, b), "
             "STRING_AGG(n, ',') WITHIN GROUP (ORDER BY n) FROM t",
             kAccept},
        Case{"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END, CASE a WHEN 1 THEN 2 END FROM t",
             kAccept},
        Case{"SELECT * FROM (SELECT a FROM t) AS d (a)", kAccept},
        Case{"SELECT * FROM (t INNER JOIN u ON t.a = u.a)", kAccept},
        Case{"SELECT N'žluť', 0x1F, 1.5e3, -a, ~b FROM t", kAccept},
        // Statement checks.
        Case{"SELECT * FROM db.sys.objects", kTableName},
        Case{"SELECT * FROM srv.db.sys.objects", kTableName},
        Case{"SELECT * FROM db..t", kTableName}, Case{"SELECT * FROM #temp", kTableName},
        Case{"SELECT * FROM [#temp]", kTableName}, Case{"SELECT * FROM \"#temp\"", kTableName},
        Case{"SELECT * FROM dbo.[#temp]", kTableName},
        Case{"SELECT * FROM t WITH (NOLOCK)", kTableSource},
        Case{"SELECT * FROM dbo.fn(1)", kTableSource},
        Case{"SELECT * FROM OPENJSON('[]')", kTableSource},
        Case{"SELECT * FROM t CROSS APPLY dbo.fn(t.a)", kTableSource},
        Case{"SELECT * FROM (VALUES (1), (2)) AS v (a)", kQuery}, Case{"VALUES (1)", kParse},
        Case{"SELECT dbo.fn(1)", kFunction}, Case{"SELECT xp_cmdshell('dir')", kFunction},
        Case{"SELECT [count](*) FROM t", kFunction},
        Case{"SELECT doc.value('x', 'int') FROM t", kFunction}, Case{"SELECT OPENXML(1)", kParse},
        Case{"SELECT CAST(a AS nvarchar(max)), CAST(b AS DECIMAL(18, 4)), CAST(c AS datetime2(7)) "
             "FROM t",
             kAccept},
        Case{"SELECT CAST(a AS sql_variant) FROM t", kCast},
        Case{"SELECT CAST(a AS dbo.udt) FROM t", kCast},
        Case{"SELECT CAST(a AS DOUBLE PRECISION) FROM t", kCast},
        Case{"SELECT TRY_CAST(a AS [int]) FROM t", kCast},
        Case{"SELECT CONVERT(varchar(30), a, 126) FROM t", kAccept},
        Case{"SELECT CONVERT(dbo.udt, a) FROM t", kConvert},
        // The select list is walked before FROM.
        Case{"SELECT dbo.fn(1) FROM srv.db.dbo.t", kFunction},
        // Beyond ASCII, outside strings, quoted names and comments, only letters that read as
        // nothing but themselves join a word. Compatibility forms of keywords (fullwidth,
        // mathematical bold, modifier letters), combining marks and digits of other scripts
        // are refused as unreadable; inside strings and quoted names they are text.
        Case{"SELECT 1 \uFF33\uFF28\uFF35\uFF34\uFF24\uFF2F\uFF37\uFF2E", kInvalid},
        Case{"SELECT 1 \U0001D412\U0001D407\U0001D414\U0001D413\U0001D403\U0001D40E\U0001D416"
             "\U0001D40D",
             kInvalid},
        Case{"SELECT 1 \u02E2\u02B0\u1D58\u1D57\u1D48\u1D52\u02B7\u207F", kInvalid},
        Case{"\uFF23\uFF2F\uFF2D\uFF2D\uFF29\uFF34", kInvalid},
        Case{"\uFF32\uFF25\uFF23\uFF2F\uFF2E\uFF26\uFF29\uFF27\uFF35\uFF32\uFF25", kInvalid},
        Case{"SELECT 1 AS x\u0301DELETE FROM t", kInvalid},
        Case{"SELECT 1 AS x\u0663DELETE FROM t", kInvalid},
        Case{"SELECT N'\uFF33\uFF28\uFF35\uFF34\uFF24\uFF2F\uFF37\uFF2E', [x\u0301\u0663] FROM t",
             kAccept},
        // C0 separators in a line comment: some runtimes end lines there.
        Case{"SELECT 1 --\x1c"
             "DELETE FROM t",
             kInvalid},
        Case{"SELECT 1 --\x1d"
             "DELETE FROM t",
             kInvalid},
        Case{"SELECT 1 --\x1e"
             "DELETE FROM t",
             kInvalid},
        Case{"SELECT 1 --\x1f"
             "DELETE FROM t",
             kInvalid},
        // A line comment "ended" by a lone CR with more text before the LF reads two ways:
        // refused, naming a denied word this reader sees after the CR.
        Case{"SELECT 1 -- \r+' \n; DELETE FROM t -- '", kInvalid},
        Case{"SELECT 1 -- c\rFROM t", kInvalid}, Case{"SELECT 1 --\rDROP TABLE t", denied("DROP")},
        Case{"SELECT 1 -- c\r \t\r\n, 2", kAccept}, Case{"SELECT 1 -- c\r", kAccept},
        Case{"SELECT 1 /* c\r */, 2", kAccept},
        // Expression depth: 64 terms pass, 65 do not; subqueries count on.
        Case{chain(64), kAccept}, Case{chain(65), kDepth}, Case{chain(65, "AND"), kDepth},
        Case{"SELECT (SELECT " + chain(63).substr(7) + ")", kAccept},
        Case{"SELECT (SELECT " + chain(64).substr(7) + ")", kDepth},
        // Joins whose ON comes later nest as deep as the parser's recursion limit allows.
        Case{nested_joins(10), kAccept}, Case{nested_joins(20), kParse}));

// The read-only forms of SQL Server 2019 and, beside each, near variants that write or leave
// the subset. Each accepted text here also runs against the fake server (session_test).
INSTANTIATE_TEST_SUITE_P(
    SqlServer2019Forms, Check,
    ::testing::Values(
        // TRIM(characters FROM text)
        Case{"SELECT TRIM( '.,! ' FROM ' # test .') AS Result", kAccept},
        Case{"SELECT TRIM('x' FROM name), TRIM(name) FROM t", kAccept},
        Case{"SELECT TRIM('x' FROM name) INTO #t FROM t", denied("INTO")},
        Case{"SELECT @r = TRIM('x' FROM name) FROM t", kVariables},
        Case{"SELECT TRIM('x' FROM name FROM t)", kParse},
        Case{"SELECT LTRIM('x' FROM name) FROM t", kParse},
        Case{"SELECT [TRIM]('x' FROM name) FROM t", kParse},
        // Full-text predicates; the full-text table functions stay refused.
        Case{"SELECT Name FROM Production.Product WHERE CONTAINS(Name, ' \"Mountain\" OR "
             "\"Road\" ')",
             kAccept},
        Case{"SELECT Title FROM Production.Document WHERE FREETEXT (Document, 'vital safety "
             "components')",
             kAccept},
        Case{
            "SELECT * FROM t WHERE CONTAINS((a, t.b), 'x') AND NOT FREETEXT(*, 'y', LANGUAGE 1033)",
            kAccept},
        Case{"SELECT * INTO #t FROM t WHERE CONTAINS(a, 'x')", denied("INTO")},
        Case{"SELECT * FROM t WHERE CONTAINS(a, @q)", kVariables},
        Case{"SELECT * FROM t WHERE CONTAINS(dbo.f(a), 'x')", kParse},
        Case{"SELECT * FROM t WHERE FREETEXT(a)", kParse},
        Case{"SELECT * FROM CONTAINSTABLE(t, a, 'x') AS k", kTableSource},
        Case{"SELECT * FROM t INNER JOIN FREETEXTTABLE(t, *, 'x') AS k ON t.id = k.[KEY]",
             kTableSource},
        Case{"SELECT * FROM SEMANTICKEYPHRASETABLE(t, a)", kTableSource},
        Case{"SELECT * FROM CONTAINSTABLE(t, a, 'x'", kParse},
        // AT TIME ZONE
        Case{"select datepart(hour, dtColX at time zone tziColX) from T", kAccept},
        Case{"select dtColX at time zone tziColX from T", kAccept},
        Case{
            "SELECT d AT TIME ZONE 'UTC' AT TIME ZONE 'Central European Standard Time' AS x FROM t",
            kAccept},
        Case{"SELECT d at FROM t", kAccept},
        Case{"SELECT d AT TIME ZONE 'UTC' INTO #t FROM t", denied("INTO")},
        Case{"SELECT @d = d AT TIME ZONE 'UTC' FROM t", kVariables},
        Case{"SELECT d AT TIME ZONE dbo.zone(1) FROM t", kFunction},
        Case{"SELECT d AT TIME ZONE FROM t", kParse}, Case{"SELECT d AT TIME 'UTC' FROM t", kOne},
        // NODE and EDGE are names.
        Case{"SELECT * FROM NODE", kAccept}, Case{"SELECT * FROM [NODE]", kAccept},
        Case{"SELECT node, edge FROM dbo.edge AS node", kAccept},
        Case{"SELECT * INTO NODE FROM t", denied("INTO")},
        // ODBC escapes: literals, and calls of the functions the console allows.
        Case{"select {guid'34501789-8d8c-4cc2-a5a1-33a8be82ab43'} as myguid", kAccept},
        Case{"SELECT {d '2024-01-02'}, {t '12:34:56'}, {ts '2024-01-02 12:34:56.789'}", kAccept},
        Case{"SELECT {fn UPPER(name)}, {FN left(name, 2)} FROM t", kAccept},
        Case{"SELECT {fn CURDATE()}", kFunction}, Case{"SELECT {fn dbo.f(1)}", kFunction},
        Case{"SELECT {fn OPENJSON('[]')}", kFunction},
        Case{"SELECT {ts '2024-01-02 00:00:00'} AS x INTO #t", denied("INTO")},
        Case{"SELECT @g = {guid '34501789-8d8c-4cc2-a5a1-33a8be82ab43'}", kVariables},
        Case{"SELECT {d 5}", kParse}, Case{"SELECT {x '1'}", kParse},
        Case{"SELECT {d '2024-01-02'", kParse}, Case{"SELECT {fn name}", kParse},
        Case{"SELECT {fn {fn UPPER(n)}} FROM t", kParse},
        Case{"SELECT * FROM {oj t LEFT OUTER JOIN u ON t.a = u.a}", kParse},
        // GROUP BY ALL
        Case{"Select * from t1 group by all c1", kAccept},
        Case{"SELECT c1 INTO #t FROM t1 GROUP BY ALL c1", denied("INTO")},
        Case{"SELECT c1 FROM t1 GROUP BY ALL", kParse},
        // Money constants.
        Case{"SELECT CAST($492050157978986.2129 AS MONEY)", kAccept},
        Case{"SELECT -$.25 + $12, $0.5 FROM t", kAccept}, Case{"SELECT $1abc", kInvalid},
        Case{"SELECT $1.5e3", kInvalid}, Case{"SELECT @m = $1", kVariables},
        // A currency symbol alone is a constant too (worth 0, so "$-1" is $ minus 1), and the
        // server takes the symbols beyond ASCII it lists for money as it takes "$".
        Case{"SELECT $-1", kAccept}, Case{"SELECT -+$-+$+++2", kAccept},
        Case{"SELECT \uFFE1100", kAccept},
        Case{"SELECT \u20AC1.5, \u00A5.5 - \u20A9, \uFF04 AS zero FROM t", kAccept},
        Case{"SELECT \uFFE1100 INTO #t", denied("INTO")}, Case{"SELECT @m = \u00A31", kVariables},
        Case{"SELECT \uFFE1abc", kInvalid}, Case{"SELECT \u00A31abc", kInvalid},
        // A "--" among the signs after a lone symbol: a reader that takes a sign into the
        // constant would run the rest of the line.
        Case{"SELECT $--1; DELETE FROM t", kInvalid}, Case{"SELECT \u00A3 + -- x\n1", kInvalid},
        Case{"SELECT $-/* x */1", kAccept}, Case{"SELECT $1 -- x", kAccept},
        // ALL, ANY and SOME subqueries.
        Case{"SELECT * FROM t WHERE a > ALL (SELECT b FROM u)", kAccept},
        Case{"SELECT * FROM t WHERE a = ANY (SELECT b FROM u) OR a <> some (SELECT c FROM v)",
             kAccept},
        Case{"SELECT * FROM t WHERE a > ALL (SELECT b INTO #x FROM u)", denied("INTO")},
        Case{"SELECT * FROM t WHERE a > ALL (SELECT dbo.f(b) FROM u)", kFunction},
        Case{"SELECT * FROM t WHERE a > ALL (SELECT * FROM db.dbo.u)", kTableName},
        Case{"SELECT * FROM t WHERE a > ALL (1, 2)", kParse},
        Case{"SELECT * FROM t WHERE a + ANY (SELECT b FROM u)", kParse},
        // Words the server does not reserve are names; statement words that are not still
        // never pass for an alias.
        Case{"SELECT offset, go, try, catch, get, apply, window, output, match, cube FROM t",
             kAccept},
        Case{"SELECT a FROM apply CROSS APPLY (SELECT 1 AS z) AS go ORDER BY a OFFSET 1 ROWS",
             kAccept},
        Case{"SELECT 1 AS a OUTPUT deleted.*", kOne},
        Case{"DELETE t OUTPUT deleted.*", denied("DELETE")}, Case{"SELECT 1 THROW", kOne},
        Case{"SELECT 1 MOVE CONVERSATION 'x' TO 'y'", kOne},
        // A collation is a bare name: a reserved word after COLLATE is no name, so FROM or
        // WHERE is never taken for one and its clause never skips the walk.
        Case{"SELECT a COLLATE database_default, b COLLATE Latin1_General_CI_AS AS x FROM t",
             kAccept},
        Case{"SELECT d AT TIME ZONE 'UTC' COLLATE Latin1_General_CI_AS FROM t", kAccept},
        Case{"SELECT a COLLATE FROM #t", kParse}, Case{"SELECT a COLLATE FROM t", kParse},
        Case{"SELECT a COLLATE WHERE", kParse}, Case{"SELECT 'a' COLLATE THROW", kParse},
        Case{"SELECT a COLLATE [Latin1_General_CI_AS] FROM t", kParse},
        // "@@name = value" in a select list is an assignment's form, whichever name it sets;
        // the same comparison elsewhere is one.
        Case{"SELECT @@SPID = 1", kVariables}, Case{"SELECT a, @@TRANCOUNT = 0 FROM t", kVariables},
        Case{"SELECT (SELECT @@SPID = 1) AS x", kVariables},
        Case{"SELECT @@SPID AS s FROM t WHERE @@SPID = 1", kAccept},
        // ROLLUP, CUBE, GROUPING SETS, the grand total, WITH ROLLUP and WITH CUBE.
        Case{"SELECT c1, c2, SUM(c3) FROM t1 GROUP BY c1, c2 WITH ROLLUP", kAccept},
        Case{"SELECT c1, SUM(c3) FROM t1 GROUP BY c1 WITH CUBE HAVING SUM(c3) > 1", kAccept},
        Case{"SELECT SUM(c3) FROM t1 GROUP BY ()", kAccept},
        Case{"SELECT c1, c2 FROM t1 GROUP BY ROLLUP(c1, c2)", kAccept},
        Case{"SELECT c1, c2 FROM t1 GROUP BY CUBE(c1, (c2, c3)), c4", kAccept},
        Case{"SELECT c1 FROM t1 GROUP BY GROUPING SETS ((c1),(c2),())", kAccept},
        Case{"SELECT c1 FROM t1 GROUP BY GROUPING SETS (ROLLUP(a, b), (c, CUBE(d)), e), ()",
             kAccept},
        Case{"SELECT c1 FROM t1 GROUP BY ROLLUP((a) + 1, b)", kAccept},
        Case{"SELECT rollup, cube FROM t1 GROUP BY rollup, cube", kAccept},
        Case{"SELECT c1 INTO #t FROM t1 GROUP BY ROLLUP(c1)", denied("INTO")},
        Case{"SELECT c1 FROM t1 GROUP BY ROLLUP(dbo.f(c1))", kFunction},
        Case{"SELECT c1 FROM t1 GROUP BY GROUPING SETS ((c1, (SELECT x FROM db.dbo.t)))",
             kTableName},
        Case{"SELECT c1 FROM t1 GROUP BY CUBE(c1) WITH ROLLUP", kParse},
        Case{"SELECT c1 FROM t1 GROUP BY ALL c1 WITH CUBE", kParse},
        Case{"SELECT c1 FROM t1 GROUP BY ROLLUP()", kParse},
        Case{"SELECT ROLLUP(c1) FROM t1", kFunction},
        // Graph MATCH, the companion of the NODE and EDGE names; SHORTEST_PATH needs FOR PATH.
        Case{"SELECT p1.name FROM Person p1, friendOf f, Person p2 WHERE MATCH(p1-(f)->p2)",
             kAccept},
        Case{"SELECT 1 FROM a, b, c, d WHERE MATCH(a-(b)->c<-(d)-LAST_NODE(a) AND (c-(b)->a)) "
             "AND a.x = 1",
             kAccept},
        Case{"SELECT p.name INTO #t FROM Person p, friendOf f, Person q WHERE MATCH(p-(f)->q)",
             denied("INTO")},
        Case{"SELECT 1 FROM a, b WHERE MATCH(a-(b)->a) AND dbo.f(a.x) = 1", kFunction},
        Case{"SELECT 1 FROM a, b WHERE MATCH(a-(dbo.f(1))->a)", kParse},
        Case{"SELECT 1 FROM a WHERE MATCH(a)", kParse},
        Case{"SELECT 1 FROM a, b WHERE MATCH(a-(b)-a)", kParse},
        Case{"SELECT 1 FROM a, b WHERE MATCH(a-(b)-->a)", kParse},
        Case{"SELECT 1 FROM a, b FOR PATH AS f WHERE MATCH(SHORTEST_PATH(a(-(f)->b)+))",
             denied("FOR")},
        // A join whose ON comes after further joins: those joins are its right side, walked
        // before its condition.
        Case{"SELECT * FROM a LEFT JOIN b LEFT JOIN c ON c.x = b.x ON b.x = a.x", kAccept},
        Case{"SELECT * FROM a JOIN b CROSS JOIN c JOIN d ON 1 = 1 ON 1 = 1 RIGHT JOIN e ON 1 = 1",
             kAccept},
        Case{"SELECT * FROM a JOIN b JOIN c ON 1 = 1", kParse},
        Case{"SELECT * FROM a JOIN b JOIN db.dbo.c ON dbo.f(1) = 1 ON 1 = 1", kTableName},
        Case{"SELECT * FROM a JOIN b JOIN c WITH (NOLOCK) ON 1 = 1 ON 1 = 1", kTableSource},
        Case{"SELECT * FROM a JOIN b JOIN c ON 1 = 1 ON dbo.f(1) = 1", kFunction},
        // TABLESAMPLE
        Case{"SELECT * FROM t TABLESAMPLE (10 PERCENT)", kAccept},
        Case{"SELECT * FROM t AS x TABLESAMPLE SYSTEM (100 ROWS) REPEATABLE (205) WHERE x.a = 1",
             kAccept},
        Case{"SELECT * INTO #s FROM t TABLESAMPLE (10 PERCENT)", denied("INTO")},
        Case{"SELECT * FROM t TABLESAMPLE (dbo.f(1) PERCENT)", kFunction},
        Case{"SELECT * FROM t TABLESAMPLE (10 PERCENT) REPEATABLE (@seed)", kVariables},
        Case{"SELECT * FROM t TABLESAMPLE (10 PERCENT) WITH (NOLOCK)", kTableSource},
        Case{"SELECT * FROM db.dbo.t TABLESAMPLE (10 PERCENT)", kTableName},
        Case{"SELECT * FROM t TABLESAMPLE 10 PERCENT", kParse},
        // IDENTITYCOL and ROWGUIDCOL, reserved words that name columns.
        Case{"SELECT identitycol FROM t", kAccept},
        Case{"SELECT t.IDENTITYCOL, ROWGUIDCOL FROM t ORDER BY identitycol", kAccept},
        Case{"SELECT identitycol INTO #t FROM t", denied("INTO")},
        Case{"SELECT identitycol(1) FROM t", kParse},
        // Full-text columns: PROPERTY (CONTAINS only) and a table's columns.
        Case{"SELECT * FROM t WHERE CONTAINS(PROPERTY(c1,'Title'),'foo')", kAccept},
        Case{"SELECT * FROM t1, t2 WHERE FREETEXT(t2.*, N'abc') AND CONTAINS((t1.a, t2.*), 'x')",
             kAccept},
        Case{"SELECT * INTO #t FROM t WHERE CONTAINS(PROPERTY(c1,'Title'),'foo')", denied("INTO")},
        Case{"SELECT * FROM t WHERE FREETEXT(PROPERTY(c1,'Title'),'foo')", kParse},
        Case{"SELECT * FROM t WHERE CONTAINS(PROPERTY(c1, @p),'foo')", kVariables},
        Case{"SELECT * FROM t WHERE CONTAINS(PROPERTY(dbo.f(c1),'Title'),'foo')", kParse},
        // NOT before BETWEEN, IN, LIKE and NULL is kept.
        Case{"SELECT * FROM t WHERE a NOT IN (1) AND b NOT LIKE 'x' AND c NOT BETWEEN 1 AND 2 "
             "AND d IS NOT NULL",
             kAccept}));

// A corpus line's text with its escapes for the bytes a line cannot hold: \r \n \t, \xHH
// for one byte, \uXXXX and \UXXXXXXXX for one character. Any other backslash is itself.
std::string unescape(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    const std::size_t digits = next == 'x' ? 2 : next == 'u' ? 4 : next == 'U' ? 8 : 0;
    const bool hex = digits != 0 && i + 1 + digits < line.size() &&
                     std::all_of(line.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                 line.begin() + static_cast<std::ptrdiff_t>(i + 2 + digits),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (line[i] == '\\' && (next == 'r' || next == 'n' || next == 't')) {
      out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\t';
      ++i;
    } else if (line[i] == '\\' && hex) {
      const auto code = static_cast<char32_t>(std::stoul(line.substr(i + 2, digits), nullptr, 16));
      if (digits == 2)
        out += static_cast<char>(code);
      else
        append_utf8(out, code);
      i += 1 + digits;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Every text in the corpus must be refused, and each line's own expectation (after "=>")
// must be the message.
TEST(Check, BypassCorpusIsRefused) {
  std::ifstream corpus(TAVOLK_SQLSERVER_CORPUS);
  ASSERT_TRUE(corpus);
  std::size_t count = 0;
  for (std::string line; std::getline(corpus, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto arrow = line.rfind(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::string text = line.substr(0, arrow);
    std::string expected = line.substr(arrow + 4);
    text = unescape(text);
    auto checked = sqlserver_check_read_only(text);
    ASSERT_FALSE(checked) << "accepted: " << text;
    if (expected != "*") {
      EXPECT_EQ(checked.error().text(), expected) << text;
    }
    ++count;
  }
  EXPECT_GT(count, 0u);
}

TEST(Check, EveryDeniedWordInEveryCaseAndPlace) {
  const char* words[] = {"SET",       "USE",        "FOR",        "INTO",        "DROP",
                         "EXEC",      "DBCC",       "KILL",       "DENY",        "BULK",
                         "MERGE",     "ALTER",      "GRANT",      "INSERT",      "UPDATE",
                         "DELETE",    "CREATE",     "REVOKE",     "BACKUP",      "OPTION",
                         "EXECUTE",   "WAITFOR",    "RESTORE",    "TRUNCATE",    "SHUTDOWN",
                         "OPENQUERY", "OPENROWSET", "CHECKPOINT", "RECONFIGURE", "OPENDATASOURCE"};
  for (std::string word : words) {
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = word;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
    for (const auto& form : {word, lower, mixed}) {
      for (const auto& text : {form, "SELECT 1 " + form, "SELECT t." + form + " FROM t",
                               "SELECT 1 /* /* */ */ " + form, "SELECT 1 --x\r" + form,
                               "SELECT 1\xC2\xA0" + form, "SELECT (" + form + ")"}) {
        EXPECT_EQ(outcome(text), denied(word.c_str())) << text;
      }
      // Quoted or inside strings and comments it is a name or text, never examined.
      for (const auto& text : {"SELECT [" + form + "] FROM t", "SELECT '" + form + "'",
                               "SELECT 1 -- " + form, "SELECT 1 /* " + form + " */"}) {
        EXPECT_EQ(outcome(text), kAccept) << text;
      }
    }
  }
}

TEST(Check, UnicodeSpacesSeparateWords) {
  // A no-break space between SELECT and 1: the server may split there, so the checker does.
  EXPECT_EQ(outcome("SELECT\xC2\xA0"
                    "1"),
            kAccept);
  EXPECT_EQ(outcome("SELECT 1\xE2\x80\x8B"
                    "DROP"),
            denied("DROP"));
  // Look-alike letters make a name, not a keyword, on both sides.
  EXPECT_EQ(outcome("SELECT \xD0\x9E"
                    "PTION FROM t"),
            kAccept);
}

std::string utf8(char32_t code) {
  std::string out;
  append_utf8(out, code);
  return out;
}

// Only a statement the server could run gets the one-statement message; text no statement
// begins like fails the parse.
TEST(Check, TextThatStartsNoStatementFailsTheParse) {
  for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
           {"VALUES (1), (2)", kParse},
           {utf8(0xFF24) + utf8(0xFF32) + utf8(0xFF2F) + utf8(0xFF30) + " TABLE t", kInvalid},
           {"1 + 1", kParse},
           {"SELECT 1 AS a; 42", kParse},
           {"sp_who", kOne},
           {"[sp_who]", kOne},
           {"BEGIN TRAN", kOne},
       })
    EXPECT_EQ(outcome(input), expected) << input;
}

// A line comment ends at LF or CR here; the server might also end it at VT, FF, the C0
// separators, U+0085, U+2028 or U+2029, so a comment with more text after one of those is
// refused.
TEST(Check, LineCommentsWithOtherBreaksAreRefused) {
  for (std::string line_break :
       {std::string("\v"), std::string("\f"), std::string("\x1c"), std::string("\x1d"),
        std::string("\x1e"), std::string("\x1f"), utf8(0x85), utf8(0x2028), utf8(0x2029)}) {
    for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
             {"SELECT 1 -- x" + line_break + "DROP TABLE t", kInvalid},
             {"SELECT 1 -- x" + line_break + ", 2", kInvalid},
             {"SELECT 1 --" + line_break + " x\nFROM t", kInvalid},
             {"SELECT 1 -- x" + line_break, kAccept},
             {"SELECT 1 -- x" + line_break + " \t\n", kAccept},
             {"SELECT 1 /* x" + line_break + "DROP */", kAccept},
             {"SELECT '-- x" + line_break + "y'", kAccept},
         })
      EXPECT_EQ(outcome(input), expected) << input;
  }
  EXPECT_EQ(outcome("SELECT 1 -- x\r\nDROP TABLE t"), denied("DROP"));
}

// Outside strings, quoted names and comments, only ASCII word characters ("_ @ # $" among
// them) and letters beyond ASCII that read as nothing but themselves join a word; every
// other character beyond ASCII is refused: invisible ones, marks, digits of other scripts,
// compatibility forms, symbols, private use.
TEST(Check, OnlyPlainLettersJoinAWord) {
  for (char32_t code :
       {0xADu, 0x200Eu, 0x202Au, 0x2061u, 0x3164u, 0xFE0Fu, 0x80u, 0xFF1Bu, 0x2022u, 0xE000u,
        0x301u, 0x663u, 0xFF10u, 0x1D7CEu, 0x2E2u, 0xFF33u, 0x115Fu, 0x1161u, 0x34Fu}) {
    const std::string c = utf8(code);
    EXPECT_EQ(outcome("SELECT 1 AS x" + c + "DELETE FROM t"), kInvalid)
        << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_EQ(outcome("SELECT 1 AS " + c + "x"), kInvalid)
        << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_EQ(outcome("SELECT 'x" + c + "y'"), kAccept)
        << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_EQ(outcome("SELECT [x" + c + "y]"), kAccept)
        << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_EQ(outcome("SELECT 1 -- x" + c + "y"), kAccept)
        << std::hex << static_cast<std::uint32_t>(code);
  }
  EXPECT_EQ(outcome("SELECT 1 AS x\xFF"), kInvalid);
  for (const std::string& word :
       {"caf" + utf8(0xE9), "x" + utf8(0x44E) + "1", "_" + utf8(0x5D0), utf8(0x540D) + utf8(0x524D),
        utf8(0x41E) + "PTION", utf8(0xAC00) + utf8(0x20000)})
    EXPECT_EQ(outcome("SELECT 1 AS " + word), kAccept) << word;
  // The server's identifier rules name the letters of Unicode 3.2; later ones are refused.
  EXPECT_EQ(outcome("SELECT 1 AS x" + utf8(0x220)), kAccept);
  EXPECT_EQ(outcome("SELECT 1 AS x" + utf8(0x221)), kInvalid);
}

// Letters whose case mapping or folding gives ASCII letters might read as keywords on the
// server: refused in unquoted words, harmless in strings and quoted names.
TEST(Check, LettersThatMapToAsciiAreRefusedInWords) {
  for (const std::string& word :
       {utf8(0x17F) + "hutdown", "checkpo" + utf8(0x131) + "nt", "reconf" + utf8(0x130) + "gure",
        utf8(0x212A) + "ill", utf8(0xFB01) + "le", "x" + utf8(0x17F)}) {
    EXPECT_EQ(outcome("SELECT 1 " + word), kInvalid) << word;
    EXPECT_EQ(outcome("SELECT 1 AS [" + word + "]"), kAccept) << word;
    EXPECT_EQ(outcome("SELECT '" + word + "'"), kAccept) << word;
  }
}

TEST(AllowLists, ExactNames) {
  EXPECT_TRUE(sqlserver_allowed_variable("@@SPID"));
  EXPECT_FALSE(sqlserver_allowed_variable("@@spid"));
  EXPECT_FALSE(sqlserver_allowed_variable(""));
  EXPECT_TRUE(sqlserver_allowed_function("COUNT"));
  EXPECT_FALSE(sqlserver_allowed_function(""));
  EXPECT_FALSE(sqlserver_allowed_function("OPENJSON"));
  EXPECT_TRUE(sqlserver_allowed_cast_type("nvarchar(max)"));
  EXPECT_TRUE(sqlserver_allowed_cast_type("DECIMAL(18,4)"));
  EXPECT_FALSE(sqlserver_allowed_cast_type("DOUBLE PRECISION"));
  EXPECT_FALSE(sqlserver_allowed_cast_type("[int]"));
  EXPECT_FALSE(sqlserver_allowed_cast_type("dbo.int"));
}

// The server's reserved keywords are its documented 185 (SQL Server 2019), each once; this
// reader's own words are none of them.
TEST(Parser, ReservedWordsAreTheServersListAndTheReadersOwnApart) {
  const auto server = tsql::server_reserved_words();
  EXPECT_EQ(server.size(), 185u);
  std::set<std::string_view> distinct(server.begin(), server.end());
  EXPECT_EQ(distinct.size(), server.size());
  EXPECT_EQ(distinct.count(""), 0u);
  for (std::string_view word : tsql::statement_words_not_names()) {
    EXPECT_EQ(distinct.count(word), 0u) << word;
    EXPECT_EQ(outcome("SELECT 1 " + std::string(word)), kOne) << word;
  }
  for (std::string_view word : server) {
    EXPECT_EQ(tsql::ascii_upper(word), word);
    EXPECT_EQ(outcome("SELECT 1 AS [" + std::string(word) + "]"), kAccept) << word;
  }
}

// NOT before BETWEEN, IN, LIKE or NULL wraps the test, as a NOT in front of it does.
TEST(Parser, NegatedPredicatesKeepTheirNot) {
  for (const char* text :
       {"SELECT 1 FROM t WHERE a NOT IN (1)", "SELECT 1 FROM t WHERE NOT a IN (1)",
        "SELECT 1 FROM t WHERE a NOT LIKE 'x'", "SELECT 1 FROM t WHERE a NOT BETWEEN 1 AND 2",
        "SELECT 1 FROM t WHERE a IS NOT NULL"}) {
    auto tokens = tsql::tokenize(text);
    ASSERT_TRUE(tokens);
    auto statements = tsql::parse(*tokens, 16);
    ASSERT_TRUE(statements) << text;
    const auto& where = (*statements)[0].query->body->select->where;
    ASSERT_TRUE(where);
    EXPECT_EQ(where->kind, tsql::Expr::Kind::Unary) << text;
    ASSERT_EQ(where->children.size(), 1u);
    EXPECT_EQ(where->children[0]->kind, tsql::Expr::Kind::Other) << text;
  }
  auto tokens = tsql::tokenize("SELECT 1 FROM t WHERE a IN (1)");
  auto statements = tsql::parse(*tokens, 16);
  ASSERT_TRUE(statements);
  EXPECT_EQ((*statements)[0].query->body->select->where->kind, tsql::Expr::Kind::Other);
}

TEST(Tokenizer, CommentsAndQuotes) {
  auto tokens = tsql::tokenize("a--x\rb/*/**/*/c[d]]e]\"f\"\"g\"'h''i'::");
  ASSERT_TRUE(tokens);
  std::vector<std::string> texts;
  for (const auto& t : *tokens) texts.emplace_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "--x\r", "b", "/*/**/*/", "c", "[d]]e]",
                                             "\"f\"\"g\"", "'h''i'", "::"}));
  EXPECT_EQ(tsql::unquoted((*tokens)[5]), "d]e");
  EXPECT_EQ(tsql::unquoted((*tokens)[6]), "f\"g");
}

}  // namespace
}  // namespace tavolk::sqlserver
