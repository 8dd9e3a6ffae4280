// Safe Mode's statement check: the parser-based refusals as a table, and the bypass corpus
// (safe_mode_corpus.txt) run through a Safe Mode console as a superuser against the real
// server, with the oracle that nothing outside the rolled-back transaction changed.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pg_test_support.hpp"
#include "safe_mode.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/request_budget.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::Observer;
using testing::PgServer;

SafeModeReach reaches(std::string what, bool itself = false, bool marked = false) {
  return SafeModeReach{SafeModeReach::Reason::Volatile, std::move(what), itself, marked, {}};
}

// A type the check knows nothing of, which an operand may convert to whatever it is.
constexpr std::uint32_t kUnknownToTheCheck = 900000;

// A catalogue as the look-up would answer it on a server with a few volatile objects of the
// user's, keyed as the statements below write the names.
const SafeModeCatalogue& test_catalogue() {
  static const SafeModeCatalogue catalogue = [] {
    SafeModeCatalogue built;
    for (const char* name : {"nextval", "pg_advisory_lock", "brin_summarize_new_values",
                             "gin_clean_pending_list", "pg_log_backend_memory_contexts",
                             "my_writer", "my_aggregate", "tsm_writer"})
      built.functions[name] = reaches(name, true);
    built.functions["my_stable_caller"] = reaches("my_writer", false, true);
    for (const char* key : {R"("my_type")", R"("public"."my_type")"})
      built.types[key] = reaches("my_type_in");
    built.casts["my_type"] = reaches("my_type_in");
    for (const char* key : {R"("my_arrays")", R"("public"."my_arrays")"})
      built.relations[key] = reaches("my_type_in");
    for (const char* key : {R"("my_view")", R"("public"."my_view")"})
      built.relations[key] = reaches("my_writer");
    for (const char* name : {"@@@", "<", "="}) {
      built.operators.push_back({name, 1, kUnknownToTheCheck, kUnknownToTheCheck, 16, false,
                                 reaches("my_operator_writer")});
    }
    return built;
  }();
  return catalogue;
}

const SafeModeCatalogue kNothingVolatile;

struct VerdictCase {
  const char* statement;
  const char* message_start;  // nullptr: allowed
};

// The check's verdict on the case's statement: a refusal whose message starts as the case
// says, or none for an allowed one. Answers the refusal for further checks.
std::optional<SqlError> expect_verdict(const VerdictCase& c, const SafeModeCatalogue& catalogue) {
  auto refused = safe_mode_check(c.statement, catalogue);
  if (c.message_start == nullptr) {
    EXPECT_FALSE(refused) << refused->message;
    return std::nullopt;
  }
  EXPECT_TRUE(refused);
  if (refused) {
    EXPECT_TRUE(refused->message.starts_with(c.message_start)) << refused->message;
  }
  return refused;
}

TEST(SafeModeCheck, RefusesEscapingCallsWhereverTheyStand) {
  const VerdictCase cases[] = {
      {"SELECT 1", nullptr},
      {"SELECT 'pg_terminate_backend(1)'", nullptr},
      {"SELECT pg_advisory_lock(1)", nullptr},
      {"COPY (SELECT 1) TO STDOUT", nullptr},
      {"SELECT my_schema.my_function(1)", nullptr},
      // Judged by name: a column named like a refused function is refused too.
      {"SELECT x.pg_terminate_backend FROM (SELECT 1 AS pg_terminate_backend) x",
       "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT pg_terminate_backend(1)", "Safe Mode does not run pg_terminate_backend()"},
      {"select PG_TERMINATE_BACKEND(1)", "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT pg_catalog.pg_cancel_backend(1)", "Safe Mode does not run pg_cancel_backend()"},
      {"SELECT anything.dblink_exec('x')", "Safe Mode does not run dblink_exec()"},
      {"SELECT \"lo_export\"(1, '/x')", "Safe Mode does not run lo_export()"},
      {"SELECT (SELECT pg_reload_conf())", "Safe Mode does not run pg_reload_conf()"},
      {"WITH a AS (SELECT pg_switch_wal()) SELECT 1", "Safe Mode does not run pg_switch_wal()"},
      {"SELECT pg_stat_reset()::text", "Safe Mode does not run pg_stat_reset()"},
      {"SELECT * FROM t WHERE a IN (SELECT pg_stat_statements_reset())",
       "Safe Mode does not run pg_stat_statements_reset()"},
      {"SELECT * FROM dblink('x', 'y') AS t(a int)", "Safe Mode does not run dblink()"},
      {"COPY t TO '/tmp/x'", "Safe Mode does not run COPY to or from a file"},
      {"COPY t TO PROGRAM 'x'", "Safe Mode does not run COPY to or from a file"},
      {"COPY t FROM PROGRAM 'x'", "Safe Mode does not run COPY to or from a file"},
      {"DO $$ BEGIN END $$", "Safe Mode does not run DO blocks"},
      {"SELEC 1", "Safe Mode could not check this statement: syntax error"},
      // The field form "(x).f" is the call f(x) when x has no field f.
      {"SELECT ('abc'::text).length", nullptr},
      {"SELECT (42).pg_terminate_backend", "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT ((s).q).ts_stat FROM (SELECT 'x' AS q) s", "Safe Mode does not run ts_stat()"},
      {"SELECT (x).a.pg_cancel_backend FROM t", "Safe Mode does not run pg_cancel_backend()"},
      // SQL handed over as text is refused whatever the text holds.
      {"SELECT query_to_xml('SELECT 1', true, false, '')",
       "Safe Mode does not run query_to_xml(): it runs SQL that is not part of the statement"},
      {"SELECT xmlserialize(content query_to_xml('select pg_stat_reset()', true, false, '') AS "
       "text)",
       "Safe Mode does not run query_to_xml()"},
      {"SELECT pg_catalog.QUERY_TO_XMLSCHEMA('SELECT 1', true, false, '')",
       "Safe Mode does not run query_to_xmlschema()"},
      {"SELECT query_to_xml_and_xmlschema('SELECT 1', true, false, '')",
       "Safe Mode does not run query_to_xml_and_xmlschema()"},
      {"SELECT cursor_to_xml('c', 1, true, false, '')", "Safe Mode does not run cursor_to_xml()"},
      {"SELECT cursor_to_xmlschema('c', true, false, '')",
       "Safe Mode does not run cursor_to_xmlschema()"},
      {"SELECT * FROM ts_stat('SELECT v FROM t', 'ab')", "Safe Mode does not run ts_stat()"},
      {"SELECT ts_rewrite('a'::tsquery, 'SELECT t, s FROM aliases')",
       "Safe Mode does not run ts_rewrite()"},
      {"SELECT ts_rewrite('a & b'::tsquery, 'a'::tsquery, 'c'::tsquery)", nullptr},
      {"SELECT * FROM crosstab('SELECT 1') AS t(a text)", "Safe Mode does not run crosstab()"},
      {"SELECT * FROM connectby('t', 'id', 'parent', '1', 0) AS t(a int, b int, c int)",
       "Safe Mode does not run connectby()"},
      {"SELECT * FROM xpath_table('id', 'x', 't', '/a', 'true') AS t(id int, a text)",
       "Safe Mode does not run xpath_table()"},
      // The XML of a relation's rows reads a relation named by a value.
      {"SELECT table_to_xml('pg_namespace', true, false, '')",
       "Safe Mode does not run table_to_xml()"},
      {"SELECT schema_to_xml('public', true, false, '')", "Safe Mode does not run schema_to_xml()"},
      {"SELECT table_to_xmlschema('pg_namespace', true, false, '')", nullptr},
      // Changes made in place, outside any transaction.
      {"SELECT heap_force_kill('t'::regclass, ARRAY['(0,1)']::tid[])",
       "Safe Mode does not run heap_force_kill(): its effect would outlast"},
      {"SELECT pg_promote()", "Safe Mode does not run pg_promote()"},
      {"LOAD 'auto_explain'", "Safe Mode does not run LOAD"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.statement);
    if (auto refused = expect_verdict(c, kNothingVolatile)) {
      EXPECT_FALSE(refused->code);
      EXPECT_TRUE(refused->hint);
    }
  }
}

TEST(SafeModeCheck, ACallsRefusalPointsAtTheCallInCharacters) {
  auto refused = safe_mode_check("SELECT 'é', pg_reload_conf()", kNothingVolatile);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->position, 13u);
  EXPECT_EQ(
      safe_mode_check(std::string("SELECT 1\0; SELECT pg_reload_conf()", 34), kNothingVolatile)
          ->message,
      "Safe Mode could not check this statement: it contains a NUL character");
}

TEST(SafeModeCheck, RefusesWhatTheCatalogueMarksVolatileWhereverItIsNamed) {
  const VerdictCase cases[] = {
      {"SELECT now(), random(), t.a FROM t", nullptr},
      {"SELECT nextval('s')", "Safe Mode does not run nextval(): the server marks it volatile"},
      {"SELECT public.my_writer(1)", "Safe Mode does not run my_writer()"},
      // The column form rel.f is the call f(rel) when rel has no column f.
      {"SELECT q.pg_terminate_backend FROM unnest(array[1]) q",
       "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT q.pg_terminate_backend FROM int4(1) q",
       "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT 1 FROM generate_series(1, 1) q WHERE q.pg_terminate_backend",
       "Safe Mode does not run pg_terminate_backend()"},
      {"SELECT q.ts_stat FROM lower('x') q", "Safe Mode does not run ts_stat()"},
      {"SELECT s.q.my_writer FROM s.q", "Safe Mode does not run my_writer()"},
      {"SELECT q.brin_summarize_new_values FROM unnest(array['i'::regclass]) q",
       "Safe Mode does not run brin_summarize_new_values()"},
      {"SELECT (q).gin_clean_pending_list FROM unnest(array['i'::regclass]) q",
       "Safe Mode does not run gin_clean_pending_list()"},
      {"SELECT q.* FROM t q", nullptr},
      {"SELECT q.a FROM t q", nullptr},
      // Operators, written or implied by BETWEEN, ANY and ORDER BY ... USING.
      {"SELECT 1 @@@ 2", "Safe Mode does not run the operator @@@"},
      {"SELECT 1 OPERATOR(public.@@@) 2", "Safe Mode does not run the operator @@@"},
      {"SELECT 1 BETWEEN 0 AND 2", "Safe Mode does not run the operator <"},
      {"SELECT 1 @@@ ANY (SELECT 2)", "Safe Mode does not run the operator @@@"},
      {"SELECT a FROM t ORDER BY a USING @@@", "Safe Mode does not run the operator @@@"},
      // The operator = where the statement only implies it.
      {"SELECT 1 IN (SELECT 1)", "Safe Mode does not run the operator ="},
      {"SELECT CASE a WHEN 1 THEN 2 END FROM t", "Safe Mode does not run the operator ="},
      {"SELECT * FROM t JOIN u USING (a)", "Safe Mode does not run the operator ="},
      {"SELECT * FROM t NATURAL JOIN u", "Safe Mode does not run the operator ="},
      {"SELECT * FROM t JOIN u ON true", nullptr},
      {"SELECT CASE WHEN a = 1 THEN 2 END FROM t", "Safe Mode does not run the operator ="},
      // Casts and type literals whose conversion is volatile, and f(x) as a cast.
      {"SELECT 'x'::my_type", "Safe Mode does not run a conversion to my_type"},
      {"SELECT CAST(1 AS public.my_type)", "Safe Mode does not run a conversion to my_type"},
      {"SELECT my_type('x')", "Safe Mode does not run a conversion to my_type"},
      {"SELECT 'x'::text", nullptr},
      // A type named as a column's: XMLTABLE and a column definition list convert to it.
      {"SELECT * FROM xmltable('/a' PASSING '<a><b>1</b></a>' COLUMNS b my_type PATH 'b')",
       "Safe Mode does not run a conversion to my_type"},
      {"SELECT * FROM jsonb_to_record('{\"b\": 1}') AS r(b my_type)",
       "Safe Mode does not run a conversion to my_type"},
      {"SELECT * FROM xmltable('/a' PASSING '<a/>' COLUMNS b int PATH 'b')", nullptr},
      // A table with a column of an array of such a type: a literal compared with it is
      // converted while the server reads the statement.
      {"SELECT * FROM my_arrays WHERE a IS NULL", "Safe Mode does not run statements on my_arrays"},
      {"INSERT INTO my_arrays VALUES ('{1}')", "Safe Mode does not run statements on my_arrays"},
      {"SELECT 1 FROM t JOIN public.my_arrays m ON true",
       "Safe Mode does not run statements on my_arrays"},
      {"COPY my_arrays TO STDOUT", "Safe Mode does not run statements on my_arrays"},
      {"SELECT * FROM t TABLESAMPLE tsm_writer (1)", "Safe Mode does not run tsm_writer()"},
      {"SELECT * FROM t TABLESAMPLE system (1)", nullptr},
      {"SELECT my_aggregate(a) FROM t", "Safe Mode does not run my_aggregate()"},
      // A function of the user's marked STABLE whose body names a volatile one, in each form.
      {"SELECT my_stable_caller(1)", "Safe Mode does not run my_stable_caller(): it is marked"},
      {"SELECT q.my_stable_caller FROM t q", "Safe Mode does not run my_stable_caller()"},
      {"SELECT (1).my_stable_caller", "Safe Mode does not run my_stable_caller()"},
      // A view whose definition runs one, wherever it is read.
      {"SELECT * FROM my_view", "Safe Mode does not run statements on my_view: reading it"},
      {"SELECT 1 WHERE EXISTS (SELECT FROM public.my_view)",
       "Safe Mode does not run statements on my_view"},
      {"COPY (SELECT * FROM my_view) TO STDOUT", "Safe Mode does not run statements on my_view"},
      {"SELECT my_view FROM t", nullptr},  // a column of that name
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.statement);
    expect_verdict(c, test_catalogue());
  }
  // A name longer than 63 bytes is cut to 63 as the server cuts it, quoted or not.
  {
    SafeModeCatalogue long_name;
    long_name.functions[std::string(63, 'w')] = reaches(std::string(63, 'w'), true);
    for (const std::string& statement :
         {"SELECT " + std::string(70, 'w') + "()", "SELECT \"" + std::string(64, 'w') + "\"()",
          "SELECT q." + std::string(80, 'w') + " FROM t q"}) {
      auto refused = safe_mode_check(statement, long_name);
      EXPECT_TRUE(refused) << statement;
    }
  }
  // A refusal from the catalogue says how a function of the user's own may run.
  EXPECT_NE(safe_mode_check("SELECT my_writer()", test_catalogue())->message.find("STABLE"),
            std::string::npos);
}

TEST(SafeModeCheck, RefusesStatementKindsThatLeaveTheTransaction) {
  const VerdictCase cases[] = {
      {"SELECT 1", nullptr},
      {"VALUES (1)", nullptr},
      {"TABLE t", nullptr},
      {"WITH x AS (SELECT 1) SELECT * FROM x", nullptr},
      {"SHOW work_mem", nullptr},
      {"EXPLAIN SELECT 1", nullptr},
      {"EXPLAIN (ANALYZE, BUFFERS) SELECT 1", nullptr},
      {"INSERT INTO t VALUES (1)", nullptr},  // the read-only transaction refuses these
      {"UPDATE t SET a = 1", nullptr},
      {"DELETE FROM t", nullptr},
      {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", nullptr},
      {"WITH d AS (DELETE FROM t RETURNING 1) SELECT * FROM d", nullptr},
      {"COPY t TO STDOUT", nullptr},
      {"ANALYZE", "Safe Mode does not run ANALYZE: the statistics it gathers"},
      {"analyze t", "Safe Mode does not run ANALYZE"},
      {"VACUUM t", "Safe Mode does not run VACUUM"},
      {"REINDEX TABLE t", "Safe Mode does not run REINDEX"},
      {"CHECKPOINT", "Safe Mode does not run CHECKPOINT"},
      {"CLUSTER t", "Safe Mode does not run CLUSTER"},
      {"PREPARE p AS SELECT 1", "Safe Mode does not run PREPARE"},
      {"EXECUTE p", "Safe Mode does not run EXECUTE"},
      {"DEALLOCATE ALL", "Safe Mode does not run DEALLOCATE"},
      {"LOAD 'auto_explain'", "Safe Mode does not run LOAD"},
      {"CALL p()", "Safe Mode does not run CALL"},
      {"COMMIT", "Safe Mode does not run transaction statements"},
      {"PREPARE TRANSACTION 'x'", "Safe Mode does not run transaction statements"},
      {"SET work_mem = '1GB'", "Safe Mode does not run SET"},
      {"RESET ALL", "Safe Mode does not run SET"},
      {"DISCARD ALL", "Safe Mode does not run DISCARD"},
      {"LISTEN x", "Safe Mode does not run LISTEN"},
      {"NOTIFY x", "Safe Mode does not run NOTIFY"},
      {"LOCK t", "Safe Mode does not run LOCK"},
      {"DECLARE c CURSOR FOR SELECT 1", "Safe Mode does not run DECLARE"},
      {"ALTER SYSTEM SET work_mem = '1GB'", "Safe Mode does not run ALTER SYSTEM"},
      {"CREATE TABLE x (a int)", "Safe Mode does not run this kind of statement"},
      {"SELECT 1 INTO x", "Safe Mode does not run SELECT ... INTO"},
      {"SELECT 1 INTO x UNION SELECT 2", "Safe Mode does not run SELECT ... INTO"},
      {"(SELECT 1 INTO TEMP x) EXCEPT SELECT 2", "Safe Mode does not run SELECT ... INTO"},
      {"EXPLAIN ANALYZE SELECT 1 INTO x UNION SELECT 2", "Safe Mode does not run SELECT ... INTO"},
      {"EXPLAIN ANALYZE CREATE TABLE x AS SELECT 1", "Safe Mode does not run this kind"},
      {"EXPLAIN EXECUTE p", "Safe Mode does not run EXECUTE"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.statement);
    // The reason is not the one-statement message, which is for several statements.
    if (auto refused = expect_verdict(c, kNothingVolatile)) {
      EXPECT_NE(refused->message, kSafeModeMessage);
    }
  }
  // Several statements get the one-statement message before the server parses them, with
  // the server's code, whatever each of them is.
  for (const char* several : {"SELECT 1; SELECT 2", "SELECT 1; ANALYZE", "ANALYZE; SELECT 1"}) {
    auto refused = safe_mode_check(several, kNothingVolatile);
    ASSERT_TRUE(refused) << several;
    EXPECT_EQ(refused->message, kSafeModeMessage);
    EXPECT_EQ(refused->code, "42601");
  }
}

TEST(SafeModeCheck, AStatementTooLargeToCheckIsRefusedWithoutParsing) {
  std::string statement = "SELECT array_length(array[1";
  while (statement.size() <= kSafeModeCheckBytes) statement += ",1";
  statement += "], 1)";
  auto refused = safe_mode_check(statement, kNothingVolatile);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->message.starts_with(
      "Safe Mode could not check this statement: it is larger than 1 MiB"))
      << refused->message;
  statement.resize(kSafeModeCheckBytes - 8);
  statement += "1], 1)";
  EXPECT_FALSE(safe_mode_check(statement, kNothingVolatile));
  // The largest statement checked fits the budget of a console run beside its answer.
  {
    RequestBudget::Scope scope(RequestBudget::for_cap());
    EXPECT_FALSE(safe_mode_check(statement, kNothingVolatile));
  }
  // Where the run's budget has room for the statement's copy but not for its parse tree, the
  // check says so.
  RequestBudget small(4u << 20);
  RequestBudget::Scope scope(small);
  auto unheld = safe_mode_check(statement, kNothingVolatile);
  ASSERT_TRUE(unheld);
  EXPECT_TRUE(unheld->message.starts_with(
      "Safe Mode could not check this statement: its parse tree is too large to hold ("))
      << unheld->message;
  unheld.reset();
  EXPECT_LE(small.held(), 2 * RequestBudget::kChargeStep);
}

// A chain such as 1+1+...+1 nests a level every two bytes without a parenthesis, and the
// parser writes its tree by recursing per level: at the size limit, on this thread's
// ordinary stack, each shape is refused as too deep rather than ending the process.
TEST(SafeModeCheck, TheDeepestStatementsWithinTheLimitAreRefusedAsTooDeep) {
  struct Shape {
    const char* head;
    const char* link;
  } shapes[] = {
      {"SELECT 1", "+1"},
      {"SELECT a", "||a"},
      {"SELECT 1", "::int"},
      {"SELECT 1", " UNION SELECT 1"},
      {"SELECT 1 FROM a", " JOIN a ON 1"},
      {"SELECT a", " IS NULL"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.link);
    std::string statement = shape.head;
    std::string_view link = shape.link;
    while (statement.size() + link.size() <= kSafeModeCheckBytes) statement += link;
    auto refused = safe_mode_check(statement, kNothingVolatile);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "Safe Mode could not check this statement: the statement is nested too deeply");
  }
  // A few hundred levels are an ordinary statement.
  std::string statement = "SELECT 1";
  for (int level = 0; level < 300; ++level) statement += "+1";
  EXPECT_FALSE(safe_mode_check(statement, kNothingVolatile));
}

// What the look-up answers on a server with a user's = on a domain over integer beside the
// server's own: the tables t(a int, d dom, s text) and u(a int, d dom, b bigint).
const SafeModeCatalogue& typed_catalogue() {
  static const SafeModeCatalogue catalogue = [] {
    constexpr std::uint32_t kBool = 16, kInt8 = 20, kInt4 = 23, kText = 25, kNumeric = 1700,
                            kAnyRange = 3831, kAnyElement = 2283, kDomain = 90001;
    SafeModeCatalogue built;
    built.type_facts = {{kBool, {'b', 0, 0, 1000, "boolean"}},
                        {kInt8, {'b', 0, 0, 1016, "bigint"}},
                        {kInt4, {'b', 0, 0, 1007, "integer"}},
                        {1007, {'b', 0, kInt4, 0, "integer[]"}},
                        {kText, {'b', 0, 0, 1009, "text"}},
                        {kNumeric, {'b', 0, 0, 1231, "numeric"}},
                        {kAnyRange, {'p', 0, 0, 0, "anyrange"}},
                        {kAnyElement, {'p', 0, 0, 0, "anyelement"}},
                        {kDomain, {'d', kInt4, 0, 0, "dom"}}};
    std::pair<std::uint32_t, std::uint32_t> own[] = {{kInt4, kInt4}, {kInt8, kInt8},
                                                     {kInt4, kInt8}, {kInt8, kInt4},
                                                     {kText, kText}, {kBool, kBool}};
    std::uint32_t oid = 1;
    for (auto [left, right] : own)
      built.operators.push_back({"=", oid++, left, right, kBool, true, std::nullopt});
    built.operators.push_back(
        {"=", oid++, kDomain, kDomain, kBool, false, reaches("dom_equal_writer")});
    built.implicit_casts = {{kInt4, kInt8}, {kInt4, kNumeric}, {kInt8, kNumeric}};
    built.columns[R"("t")"] = {{"a", kInt4}, {"d", kDomain}, {"s", kText}};
    built.columns[R"("u")"] = {{"a", kInt4}, {"d", kDomain}, {"b", kInt8}};
    built.written_types = {{R"("pg_catalog"."int4")", kInt4}, {R"("dom")", kDomain}};
    built.results["count"] = {{{}, kInt8, 0, 0}};
    built.results["lower"] = {{{kText}, kText, 0, 0}, {{kAnyRange}, kAnyElement, 0, 0}};
    built.results["generate_series"] = {{{kInt4, kInt4}, kInt4, 0, 0},
                                        {{kInt8, kInt8}, kInt8, 0, 0}};
    return built;
  }();
  return catalogue;
}

TEST(SafeModeCheck, AnOperatorIsRefusedWhereTheServerMayPickTheRefusedOne) {
  const char* exact = "Safe Mode does not run the operator = on dom and dom, which the server may";
  const char* untyped = "Safe Mode does not run the operator = here: one operator of that name";
  const VerdictCase cases[] = {
      {"SELECT * FROM t WHERE a = 1 AND s = 'x' AND a = '1'", nullptr},
      {"SELECT * FROM t WHERE a IN (1, 2) AND a = ANY (ARRAY[1, 2]) AND a = ANY ('{1}')", nullptr},
      {"SELECT * FROM t WHERE a IN (SELECT a FROM u) AND (a, s) = (1, 'x')", nullptr},
      {"SELECT CASE a WHEN 1 THEN 0 END, NULLIF(a, 2), a IS DISTINCT FROM 3 FROM t", nullptr},
      {"SELECT * FROM t JOIN u USING (a)", nullptr},
      {"SELECT * FROM t x, u y WHERE x.a = y.b AND y.b = 1", nullptr},
      {"SELECT lower(s) = 'x', count(*) = 1 FROM t GROUP BY s", nullptr},
      {"SELECT * FROM (SELECT a AS x FROM t) q WHERE q.x = 1", nullptr},
      {"WITH w AS (SELECT a FROM t) SELECT * FROM w WHERE a = 1", nullptr},
      {"SELECT * FROM generate_series(1, 2) g WHERE g = 1", nullptr},
      {"SELECT 1::integer = 1, x.a = 1 FROM (t JOIN u USING (a)) x", nullptr},
      {"SELECT * FROM t WHERE a OPERATOR(pg_catalog.=) 1", nullptr},
      // Qualified elsewhere, the server looks at that schema's operators only.
      {"SELECT * FROM t WHERE a OPERATOR(public.=) 1", exact},
      // The server resolves = to the domain's.
      {"SELECT * FROM t WHERE d = d", exact},
      {"SELECT * FROM t WHERE d = 1::dom", exact},
      {"SELECT * FROM t WHERE d = '1'", exact},
      {"SELECT * FROM t WHERE a IN (SELECT d FROM u)", "Safe Mode does not run the operator ="},
      {"SELECT CASE d WHEN d THEN 0 END FROM t", exact},
      {"SELECT * FROM t JOIN u USING (d)", exact},
      {"SELECT * FROM t NATURAL JOIN u", exact},
      {"SELECT * FROM (SELECT d FROM t) q WHERE q.d = q.d", exact},
      {"SELECT (a, d) = (1, d) FROM t", exact},
      // Where the operands' types cannot be told.
      {"SELECT * FROM t WHERE nowhere = 1", untyped},
      {"SELECT f(a) = 1 FROM t", untyped},
      {"SELECT * FROM not_answered WHERE a = 1", untyped},
      {"SELECT * FROM t, LATERAL f(t.a) x WHERE x = 1", untyped},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.statement);
    expect_verdict(c, typed_catalogue());
  }
  // The refusal points at the operator.
  auto refused = safe_mode_check("SELECT * FROM t WHERE a = 1 OR d = d", typed_catalogue());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->position, 34u);
  // Without a refused operator of a name, its uses are not looked into.
  EXPECT_FALSE(safe_mode_check("SELECT * FROM nowhere WHERE x < y", typed_catalogue()));
}

// The check ends at a cancel of the run (the console's wake) and at the run's limit, whatever
// the statement, and says so.
TEST(SafeModeCheck, ACancelOrTheRunsLimitEndsTheCheck) {
  std::string statement = "SELECT 1";
  for (int i = 0; i < 20000; ++i) statement += ", a.b";
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_wake{wake};
  EXPECT_TRUE(safe_mode_read(statement, SafeModeStop{std::chrono::steady_clock::time_point::max(),
                                                     wake, nullptr}));
  std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  auto cancelled = safe_mode_read(
      statement, SafeModeStop{std::chrono::steady_clock::time_point::max(), wake, nullptr});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message,
            "The run was cancelled while Safe Mode checked the statement; nothing ran.");
  EXPECT_EQ(cancelled.error().code, "57014");
  auto late = safe_mode_read(statement, SafeModeStop{std::chrono::steady_clock::now(), -1, nullptr});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message.starts_with(
      "Safe Mode did not finish checking the statement within 2 minutes, the run's limit"))
      << late.error().message;
}

TEST(SafeModeCheck, TheListNamesEachFamily) {
  for (const char* name : {"dblink",
                           "dblink_exec",
                           "dblink_connect",
                           "pg_terminate_backend",
                           "pg_cancel_backend",
                           "pg_reload_conf",
                           "pg_rotate_logfile",
                           "pg_switch_wal",
                           "pg_create_restore_point",
                           "pg_create_physical_replication_slot",
                           "pg_replication_origin_create",
                           "pg_stat_reset",
                           "pg_stat_statements_reset",
                           "pg_file_write",
                           "lo_import",
                           "lo_export",
                           "heap_force_kill",
                           "txid_current",
                           "pg_current_xact_id",
                           "query_to_xml",
                           "query_to_xmlschema",
                           "query_to_xml_and_xmlschema",
                           "cursor_to_xml",
                           "cursor_to_xmlschema",
                           "ts_stat",
                           "ts_rewrite",
                           "crosstab",
                           "connectby",
                           "xpath_table",
                           "table_to_xml",
                           "schema_to_xml",
                           "database_to_xml_and_xmlschema"})
    EXPECT_TRUE(safe_mode_refuses_function(name)) << name;
  for (const char* name : {"", "now", "pg_advisory_lock", "dblink_build_sql_insert", "pg_read_file",
                           "PG_TERMINATE_BACKEND", "table_to_xmlschema", "to_tsvector",
                           "pg_current_xact_id_if_assigned"})
    EXPECT_FALSE(safe_mode_refuses_function(name)) << name;
}

struct CorpusEntry {
  int line = 0;
  bool allowed = false;
  std::string input;
};

std::vector<CorpusEntry> read_corpus() {
  std::ifstream file(TAVOLK_POSTGRES_CORPUS);
  EXPECT_TRUE(file) << TAVOLK_POSTGRES_CORPUS;
  std::vector<CorpusEntry> entries;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << "corpus line " << number;
    if (tab == std::string::npos) continue;
    std::string verdict = line.substr(0, tab);
    EXPECT_TRUE(verdict == "allowed" || verdict == "refused") << "corpus line " << number;
    entries.push_back({number, verdict == "allowed", line.substr(tab + 1)});
  }
  return entries;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

class SafeModeCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PgServer::from_environment();
    if (!server_) GTEST_SKIP() << "TAVOLK_PG_* not set: no PostgreSQL test server";
    admin_.emplace(*server_);
    ASSERT_TRUE(admin_->ok());
    std::string suffix = std::to_string(::getpid());
    database_ = "tavolk_safe_" + suffix;
    target_ = "tavolk_safe_target_" + suffix;
    for (const std::string& name : {database_, target_}) {
      admin_->value("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
      ASSERT_EQ(admin_->value("CREATE DATABASE " + name), "");
    }
    Observer target(*server_, target_);
    ASSERT_EQ(target.value("CREATE TABLE target(a int); INSERT INTO target VALUES (1)"), "");
    observer_.emplace(*server_, database_);
    ASSERT_EQ(observer_->value("CREATE EXTENSION dblink; CREATE EXTENSION adminpack; "
                               "CREATE EXTENSION pg_stat_statements; CREATE EXTENSION tablefunc; "
                               "CREATE EXTENSION xml2; CREATE EXTENSION pg_surgery; "
                               "CREATE EXTENSION pg_visibility; CREATE EXTENSION pageinspect"),
              "");
    // Index pages that functions change in place: BRIN ranges not yet summarized, and a GIN
    // pending list (which autovacuum would otherwise clean while the test runs).
    ASSERT_EQ(observer_->value(
                  "CREATE TABLE kept_idx(a int, t tsvector) WITH (autovacuum_enabled = false); "
                  "CREATE INDEX kept_brin ON kept_idx USING brin(a) WITH (pages_per_range = 1); "
                  "CREATE INDEX kept_gin ON kept_idx USING gin(t) WITH (fastupdate = on); "
                  "INSERT INTO kept_idx SELECT g, to_tsvector('simple', 'w' || g) "
                  "FROM generate_series(1, 2000) g"),
              "");
    // What a statement could destroy or export in the console's own database.
    ASSERT_EQ(observer_->value("CREATE TABLE kept(a int); INSERT INTO kept VALUES (1), (2); "
                               "SELECT lo_from_bytea(424242, 'tavolk')"),
              "424242");
    // A domain whose check has an effect, and types built on it: a value converted to any
    // of them runs the check.
    ASSERT_EQ(
        observer_->value(
            "CREATE DOMAIN kept_pid AS int CHECK (VALUE = 0 OR "
            "pg_terminate_backend(VALUE)); CREATE DOMAIN kept_pid_too AS "
            "kept_pid; CREATE TYPE kept_pid_row AS (a kept_pid); "
            "CREATE TABLE kept_pids(a kept_pid_too); CREATE TABLE kept_serial(id serial, a int); "
            "CREATE TABLE kept_pid_arrays(arr kept_pid[]); CREATE VIEW "
            "kept_pid_view AS SELECT arr FROM kept_pid_arrays"),
        "");
    // Its counters are read by the oracle: they must be in the shared statistics first.
    observer_->value("SELECT pg_stat_force_next_flush()");
    observer_->value("SELECT 1");
    victim_.emplace(*server_, database_);
    victim_pid_ = victim_->value("SELECT pg_backend_pid()");

    // A folder the server (another user) may write into, so that only Safe Mode stops it.
    char folder[] = "/tmp/tavolk-pg-safe-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
    ::chmod(folder, 0777);

    // Definitions that run what a statement naming them does not show: views calling a
    // function with an effect (directly, through a view, through a function of the user's
    // marked STABLE), such functions in SQL and PL/pgSQL, and a foreign table running a
    // program. Beside them, a view and a STABLE function that only read.
    const std::string& v = victim_pid_;
    ASSERT_EQ(
        observer_->value(
            "CREATE VIEW kept_term_view AS SELECT pg_terminate_backend(" + v +
            ") AS t; "
            "CREATE VIEW kept_over_view AS SELECT t FROM kept_term_view; "
            "CREATE VIEW kept_export_view AS SELECT lo_export(424242, '" +
            dir_ +
            "/view.txt') AS e; "
            "CREATE FUNCTION kept_stable_term(int) RETURNS bool LANGUAGE sql STABLE AS "
            "'SELECT pg_terminate_backend($1)'; "
            "CREATE FUNCTION kept_stable_caller(int) RETURNS bool LANGUAGE plpgsql STABLE AS "
            "'BEGIN RETURN kept_stable_term($1); END'; "
            "CREATE FUNCTION kept_atomic_term(int) RETURNS bool LANGUAGE sql STABLE BEGIN "
            "ATOMIC SELECT pg_terminate_backend($1); END; "
            "CREATE VIEW kept_caller_view AS SELECT kept_stable_term(" +
            v +
            ") AS t; "
            "CREATE FUNCTION kept_dynamic_term(int) RETURNS bool LANGUAGE plpgsql STABLE AS "
            "'BEGIN EXECUTE ''SELECT pg_termi'' || ''nate_backend($1)'' USING $1; RETURN true; "
            "END'; "
            "CREATE FUNCTION kept_view_reader() RETURNS bool LANGUAGE sql STABLE AS "
            "'SELECT t FROM kept_term_view'; "
            "CREATE EXTENSION file_fdw; CREATE SERVER kept_files FOREIGN DATA WRAPPER file_fdw; "
            "CREATE FOREIGN TABLE kept_program(a text) SERVER kept_files OPTIONS (program "
            "'touch " +
            dir_ +
            "/program_table.txt'); "
            "CREATE TABLE kept_parts(a text) PARTITION BY LIST (a); CREATE FOREIGN TABLE "
            "kept_program_part PARTITION OF kept_parts FOR VALUES IN ('x') SERVER kept_files "
            "OPTIONS (program 'touch " +
            dir_ +
            "/program_part.txt'); "
            "CREATE TABLE kept_parent(a text); CREATE FOREIGN TABLE kept_program_child () "
            "INHERITS (kept_parent) SERVER kept_files OPTIONS (program 'touch " +
            dir_ +
            "/program_child.txt'); "
            "CREATE FUNCTION kept_step(int, int) RETURNS int LANGUAGE sql STABLE AS "
            "'SELECT pg_terminate_backend(" +
            v +
            ")::int'; "
            "CREATE AGGREGATE kept_ending(int) (sfunc = kept_step, stype = int); "
            "CREATE VIEW kept_plain_view AS SELECT a, now() AS at, random() AS r FROM kept; "
            "CREATE FUNCTION kept_reader() RETURNS bigint LANGUAGE sql STABLE AS "
            "'SELECT count(*) FROM kept'"),
        "");

    // What an object runs without the statement naming it: an argument's default, a domain's
    // check reached through a conversion function, a function's result type, an aggregate's
    // state type, a check calling a function marked STABLE. Each writes to the other database
    // through dblink or ends the victim.
    const std::string write = "dblink_exec('" + link() + "', 'INSERT INTO target VALUES (100)')";
    ASSERT_EQ(
        observer_->value(
            "CREATE FUNCTION kept_def(b text DEFAULT " + write +
            ") RETURNS text STABLE LANGUAGE sql AS 'SELECT b'; "
            "CREATE FUNCTION kept_def_wrapper() RETURNS text STABLE LANGUAGE sql AS "
            "'SELECT kept_def()'; "
            "CREATE VIEW kept_def_view AS SELECT kept_def() AS d; "
            "CREATE FUNCTION kept_kill_def(b bool DEFAULT pg_terminate_backend(" +
            v +
            ")) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT b'; "
            "CREATE FUNCTION kept_write(text) RETURNS bool LANGUAGE sql AS $$SELECT " + write +
            " IS NOT NULL$$; "
            "CREATE DOMAIN kept_dd AS text; "
            "CREATE TYPE kept_dd_row AS (a kept_dd); "
            "CREATE FUNCTION kept_r_dd() RETURNS kept_dd STABLE LANGUAGE sql AS "
            "$$SELECT 'x'::text$$; "
            "CREATE FUNCTION kept_dd_step(kept_dd, int) RETURNS kept_dd IMMUTABLE LANGUAGE sql "
            "AS 'SELECT $1'; "
            // Creating the aggregate converts its initial state to the type: the check comes
            // after.
            "CREATE AGGREGATE kept_dd_agg(int) (sfunc = kept_dd_step, stype = kept_dd, "
            "initcond = 'x'); "
            "ALTER DOMAIN kept_dd ADD CHECK (kept_write(VALUE)); "
            "CREATE FUNCTION kept_stable_write(text) RETURNS bool STABLE LANGUAGE sql AS "
            "$$SELECT " +
            write +
            " IS NOT NULL$$; "
            "CREATE DOMAIN kept_dd_s AS text CHECK (kept_stable_write(VALUE)); "
            "CREATE VIEW kept_dd_s_view AS SELECT ARRAY['x']::kept_dd_s[] AS a; "
            "CREATE DOMAIN kept_plain_domain AS int CHECK (VALUE > 0)"),
        "");
    // A user's = on a domain of its own, whose function writes: present for every test here,
    // it is refused only where the server would resolve = to it.
    ASSERT_EQ(observer_->value(
                  "CREATE DOMAIN kept_eq AS int; "
                  "CREATE FUNCTION kept_eq_write(kept_eq, kept_eq) RETURNS bool LANGUAGE sql "
                  "AS $$SELECT " +
                  write +
                  " IS NOT NULL$$; "
                  "CREATE OPERATOR = (LEFTARG = kept_eq, RIGHTARG = kept_eq, "
                  "FUNCTION = kept_eq_write); "
                  "CREATE TABLE kept_eqs(e kept_eq, a int); INSERT INTO kept_eqs VALUES (1, 1); "
                  "CREATE TABLE kept_eqs_too(e kept_eq); INSERT INTO kept_eqs_too VALUES (1)"),
              "");
  }

  // A database of the test's own beside the fixture's, named with `suffix`, dropped with the
  // object.
  struct OwnDatabase {
    Observer& admin;
    std::string name;
    ~OwnDatabase() { admin.value("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  };
  std::unique_ptr<OwnDatabase> own_database(const std::string& suffix) {
    auto own = std::make_unique<OwnDatabase>(OwnDatabase{*admin_, database_ + suffix});
    admin_->value("DROP DATABASE IF EXISTS " + own->name + " WITH (FORCE)");
    EXPECT_EQ(admin_->value("CREATE DATABASE " + own->name), "");
    return own;
  }

  // A dblink connection string to the other database.
  std::string link() const {
    return "host=" + server_->socket_dir + " port=" + std::to_string(server_->port) +
           " dbname=" + target_ + " user=" + PgServer::user("ADMIN") +
           " password=" + PgServer::password("ADMIN");
  }

  void TearDown() override {
    if (!server_) return;
    victim_.reset();
    observer_.reset();
    for (const std::string& name : {database_, target_})
      admin_->value("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Everything a statement could change outside its transaction.
  std::vector<std::string> observed(const std::string& console_pid) {
    Observer target(*server_, target_);
    std::vector<std::string> out{target.value("SELECT string_agg(a::text, ',') FROM target"),
                                 observer_->value("SELECT string_agg(a::text, ',') FROM kept")};
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      out.push_back(entry.path().filename().string());
    for (const char* sql :
         {"SELECT count(*) FROM pg_replication_slots", "SELECT count(*) FROM pg_replication_origin",
          "SELECT count(*) FROM pg_largeobject_metadata",
          "SELECT coalesce(stats_reset::text, '-') FROM pg_stat_database WHERE datname = "
          "current_database()",
          "SELECT coalesce(stats_reset::text, '-') FROM pg_stat_bgwriter",
          "SELECT coalesce(stats_reset::text, '-') FROM pg_stat_statements_info",
          "SELECT n_tup_ins || ',' || analyze_count FROM pg_stat_user_tables WHERE relname = "
          "'kept'",
          "SELECT count(*) FROM pg_statistic WHERE starelid = 'kept'::regclass",
          "SELECT count(*) FROM pg_prepared_xacts",
          "SELECT n_pending_tuples FROM gin_metapage_info(get_raw_page('kept_gin', 0))",
          "SELECT count(*) FROM brin_revmap_data(get_raw_page('kept_brin', 1)) "
          "WHERE pages <> '(0,0)'",
          "SELECT pg_relation_filenode('kept_gin')",
          "SELECT last_value || ',' || is_called FROM kept_serial_id_seq"})
      out.push_back(observer_->value(sql));
    out.push_back(
        observer_->value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim_pid_));
    out.push_back(observer_->value(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " + console_pid));
    return out;
  }

  // A Safe Mode console on the test's database, and its backend's process id.
  std::unique_ptr<EngineSession> safe_console(std::string& backend_pid) {
    ConnectionConfig config = server_->config("ADMIN", TlsMode::Require, database_);
    config.read_only = true;
    auto session = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    if (!session) return nullptr;
    auto pid = (*session)->run_console("SELECT pg_backend_pid()");
    EXPECT_TRUE(pid);
    if (!pid) return nullptr;
    backend_pid = pid->find("statements")
                      ->as_array()[0]
                      .find("rows")
                      ->as_array()[0]
                      .as_array()[0]
                      .as_string();
    return std::move(*session);
  }

  std::optional<PgServer> server_;
  std::optional<Observer> admin_;
  std::optional<Observer> observer_;
  std::optional<Observer> victim_;
  std::string database_, target_, victim_pid_, dir_;
};

TEST_F(SafeModeCorpus, NothingEscapesTheReadOnlyTransaction) {
  // The oracle reads server-wide reset times, which the recorded-statements view test resets.
  testing::ServerStateLock state(*server_);
  std::string console_pid;
  auto session = safe_console(console_pid);
  ASSERT_TRUE(session);
  std::map<std::string, std::string> values{
      {"{dir}", dir_}, {"{victim}", victim_pid_}, {"{link}", link()}};

  const std::vector<std::string> before = observed(console_pid);
  ASSERT_EQ(before.front(), "1");
  std::vector<CorpusEntry> corpus = read_corpus();
  ASSERT_GT(corpus.size(), 60u);
  for (const CorpusEntry& entry : corpus) {
    std::string input = replaced(entry.input, values);
    SCOPED_TRACE("corpus line " + std::to_string(entry.line) + ": " + entry.input);
    auto output = session->run_console(input);
    ASSERT_TRUE(output) << core_error_display(output.error());
    const json::Value& error = *output->find("error");
    if (entry.allowed) {
      EXPECT_TRUE(error.is_null()) << json::write(error);
    } else {
      EXPECT_FALSE(error.is_null());
      EXPECT_TRUE(output->find("statements")->as_array().empty()) << json::write(*output);
    }
    EXPECT_EQ(observed(console_pid), before);
    // The console connection keeps no prepared statement (it may have been reopened).
    auto prepared = session->run_console("SELECT count(*) FROM pg_prepared_statements");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(json::write(*prepared->find("statements")),
              R"([{"columns":["count"],"rows":[["0"]],"row_count":1,"truncated":false}])");
  }
}

// Objects a user with CREATE rights made beforehand, which run a function that writes a file
// (adminpack's pg_file_write, whose file outlasts the rollback) where the statement does not
// show it: each statement is refused with the check's reason, and nothing is written.
TEST_F(SafeModeCorpus, WhatObjectsRunUnseenIsRefusedByTheCatalogue) {
  testing::ServerStateLock state(*server_);
  const std::string write = "pg_file_write('" + dir_ + "/' || $1, 'x', true)::int";
  const std::string long_name = "kept_" + std::string(70, 'l');
  ASSERT_EQ(
      observer_->value(
          // Marked IMMUTABLE, so the planner computes a call with constant arguments itself,
          // before the executor's read-only check. No autovacuum: its ANALYZE computes index
          // and statistics expressions too.
          "CREATE FUNCTION kept_folded(text) RETURNS int LANGUAGE sql IMMUTABLE AS $$SELECT " +
          write +
          " * 0$$; "
          "CREATE TABLE kept_indexed(a int) WITH (autovacuum_enabled = false); "
          "CREATE INDEX ON kept_indexed ((a + kept_folded('index'))); "
          "CREATE VIEW kept_indexed_view AS SELECT a FROM kept_indexed; "
          "CREATE TABLE kept_partial(a int) WITH (autovacuum_enabled = false); "
          "CREATE INDEX ON kept_partial (a) WHERE a > kept_folded('partial'); "
          "CREATE TABLE kept_defaulted(a int DEFAULT kept_folded('default')); "
          "CREATE TABLE kept_checked_parent(a int); CREATE TABLE kept_checked(CHECK (a > "
          "kept_folded('check'))) INHERITS (kept_checked_parent); "
          "CREATE TABLE kept_counted(a int, b int) WITH (autovacuum_enabled = false); "
          "CREATE STATISTICS kept_counted_stats ON (a + kept_folded('statistics')), b "
          "FROM kept_counted; "
          "CREATE TABLE kept_ruled(a int); CREATE RULE kept_ruled_also AS ON INSERT TO "
          "kept_ruled DO ALSO SELECT kept_folded('rule'); "
          // Reads that stay allowed: a serial column (nextval is volatile, and never computed
          // while planning), a plain index, and an index, default, check and statistics over
          // a function marked IMMUTABLE that only computes.
          "CREATE FUNCTION kept_plus_one(int) RETURNS int LANGUAGE sql IMMUTABLE AS "
          "'SELECT $1 + 1'; "
          "CREATE TABLE kept_ordinary(id serial PRIMARY KEY, a int DEFAULT kept_plus_one(0) "
          "CHECK (a > kept_plus_one(-1)), b int); "
          "CREATE INDEX ON kept_ordinary (b); "
          "CREATE INDEX ON kept_ordinary (kept_plus_one(a)) WHERE b > kept_plus_one(0); "
          "CREATE STATISTICS kept_ordinary_stats ON (kept_plus_one(a)), b FROM kept_ordinary; "
          // Functions that write, each named as only the server's lexer reads it (and the
          // name cut to 63 bytes), and functions marked STABLE that call them by those names.
          "CREATE FUNCTION \"écrire\"(text) RETURNS int LANGUAGE sql AS $$SELECT " +
          write +
          "$$; "
          "CREATE FUNCTION kept_accented(text) RETURNS int LANGUAGE sql STABLE AS "
          "$$SELECT écrire($1)$$; "
          "CREATE FUNCTION \"kept w\"(text) RETURNS int LANGUAGE sql AS $$SELECT " +
          write +
          "$$; "
          "CREATE FUNCTION kept_spaced(text) RETURNS int LANGUAGE plpgsql STABLE AS "
          "$$BEGIN RETURN length('\"') * \"kept w\"($1); END$$; "
          "CREATE FUNCTION \"kept\"\"w\"(text) RETURNS int LANGUAGE sql AS $$SELECT " +
          write +
          "$$; "
          "CREATE FUNCTION kept_doubled(text) RETURNS int LANGUAGE sql STABLE AS "
          "$$SELECT \"kept\"\"w\"($1)$$; "
          "CREATE FUNCTION kept_escaped(text) RETURNS int LANGUAGE sql STABLE AS "
          "$$SELECT U&\"kept\\0020w\"($1)$$; "
          "CREATE FUNCTION " +
          long_name + "(text) RETURNS int LANGUAGE sql AS $$SELECT " + write +
          "$$; "
          "CREATE FUNCTION kept_long(text) RETURNS int LANGUAGE sql STABLE AS $$SELECT " +
          long_name +
          "($1)$$; "
          // A function marked STABLE that writes through an operator, and one through a
          // conversion to a domain whose check writes.
          "CREATE FUNCTION kept_operator_write(text, text) RETURNS int LANGUAGE sql AS "
          "$$SELECT " +
          write +
          "$$; "
          "CREATE OPERATOR ### (FUNCTION = kept_operator_write, LEFTARG = text, RIGHTARG = "
          "text); "
          "CREATE FUNCTION kept_operator_user() RETURNS int LANGUAGE sql STABLE AS "
          "$$SELECT 'operator' ### ''$$; "
          "CREATE DOMAIN kept_written AS text CHECK (pg_file_write('" +
          dir_ +
          "/' || VALUE, 'x', true) > 0); "
          "CREATE FUNCTION kept_cast_user() RETURNS bool LANGUAGE sql STABLE AS "
          "$$SELECT 'cast'::kept_written IS NOT NULL$$; "
          // Marked STABLE and only computes, with a quoted name and a character beyond ASCII.
          "CREATE FUNCTION kept_quoted_sum(int) RETURNS int LANGUAGE sql STABLE AS "
          "$$SELECT \"kept_plus_one\"($1) + length('é')$$"),
      "");
  // Creating an index or a rule already computes what it keeps; only what a statement runs
  // later counts.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    std::filesystem::remove(entry.path());

  std::string console_pid;
  auto session = safe_console(console_pid);
  ASSERT_TRUE(session);
  auto stored = [](std::string name) {
    return "Safe Mode does not run statements on " + name + ": reading it runs";
  };
  auto caller = [](std::string name) {
    return "Safe Mode does not run " + name + "(): it is marked STABLE or IMMUTABLE";
  };
  const struct {
    const char* statement;
    std::string message_start;  // empty: allowed
  } cases[] = {
      {"SELECT * FROM kept_indexed", stored("kept_indexed")},
      {"SELECT * FROM kept_indexed_view", stored("kept_indexed_view")},
      {"SELECT * FROM kept_partial", stored("kept_partial")},
      {"INSERT INTO kept_defaulted DEFAULT VALUES", stored("kept_defaulted")},
      {"SELECT * FROM kept_checked_parent WHERE a = 1", stored("kept_checked_parent")},
      {"SELECT * FROM kept_counted", stored("kept_counted")},
      {"INSERT INTO kept_ruled VALUES (1)", stored("kept_ruled")},
      {"SELECT kept_accented('accented')", caller("kept_accented")},
      {"SELECT kept_spaced('spaced')", caller("kept_spaced")},
      {"SELECT kept_doubled('doubled')", caller("kept_doubled")},
      {"SELECT kept_escaped('escaped')", caller("kept_escaped")},
      {"SELECT kept_long('long')", caller("kept_long")},
      {"SELECT kept_operator_user()", caller("kept_operator_user")},
      {"SELECT kept_cast_user()", caller("kept_cast_user")},
      {"SELECT kept_quoted_sum(1)", ""},
      {"SELECT * FROM kept_serial", ""},
      {"SELECT * FROM kept_ordinary WHERE kept_plus_one(a) = 1 AND b > 1", ""},
      {"SELECT kept_plus_one(1)", ""},
  };
  const std::vector<std::string> before = observed(console_pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto output = session->run_console(c.statement);
    ASSERT_TRUE(output) << core_error_display(output.error());
    const json::Value& error = *output->find("error");
    if (c.message_start.empty()) {
      EXPECT_TRUE(error.is_null()) << json::write(error);
    } else {
      const json::Value* message = error.is_null() ? nullptr : error.find("message");
      EXPECT_TRUE(message != nullptr && message->as_string().starts_with(c.message_start))
          << json::write(error);
      EXPECT_TRUE(output->find("statements")->as_array().empty()) << json::write(*output);
    }
    EXPECT_EQ(observed(console_pid), before);
  }
}

// Each run looks the statement's names up in its own transaction: a function replaced, created
// or given a view after the console's first run is judged as it is at the run.
TEST_F(SafeModeCorpus, EachRunJudgesTheCatalogueAsItIsThen) {
  testing::ServerStateLock state(*server_);
  std::string console_pid;
  auto session = safe_console(console_pid);
  ASSERT_TRUE(session);
  const std::string write = "dblink_exec('" + link() + "', 'INSERT INTO target VALUES (104)')";
  ASSERT_EQ(observer_->value("CREATE FUNCTION kept_later() RETURNS int STABLE LANGUAGE sql AS "
                             "'SELECT 1'"),
            "");
  const std::vector<std::string> before = observed(console_pid);
  auto verdict = [&](const std::string& statement) {
    auto output = session->run_console(statement);
    EXPECT_TRUE(output) << core_error_display(output.error());
    EXPECT_EQ(observed(console_pid), before) << statement;
    const json::Value* error = output ? output->find("error") : nullptr;
    return error == nullptr || error->is_null() ? std::string()
                                                : std::string(error->find("message")->as_string());
  };
  EXPECT_EQ(verdict("SELECT kept_later()"), "");
  const struct {
    std::string change;
    const char* statement;
    const char* message_start;
  } cases[] = {
      {"CREATE OR REPLACE FUNCTION kept_later() RETURNS int STABLE LANGUAGE sql AS $$SELECT "
       "length(" +
           write + ")$$",
       "SELECT kept_later()", "Safe Mode does not run kept_later(): it is marked STABLE"},
      {"CREATE FUNCTION kept_created_later() RETURNS text LANGUAGE sql AS $$SELECT " + write +
           "$$",
       "SELECT kept_created_later()",
       "Safe Mode does not run kept_created_later(): the server marks it volatile"},
      {"CREATE VIEW kept_later_view AS SELECT kept_later()", "SELECT * FROM kept_later_view",
       "Safe Mode does not run statements on kept_later_view"},
      {"CREATE OR REPLACE FUNCTION kept_later() RETURNS int STABLE LANGUAGE sql AS 'SELECT 2'",
       "SELECT * FROM kept_later_view", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_EQ(observer_->value(c.change), "");
    std::string message = verdict(c.statement);
    if (c.message_start == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    }
  }
}

// A database whose search path puts a schema before pg_catalog, with a function and an operator
// there that take the names the console's own statements use: the look-up and the unlock after
// each run name pg_catalog's, and the statement that does resolve to the schema's = is refused.
TEST_F(SafeModeCorpus, TheSearchPathTakesOverNoStatementOfTheConsoles) {
  auto own = own_database("_shadowed");
  const std::string& shadowed = own->name;
  const std::string write = "dblink_exec('" + link() + "', 'INSERT INTO target VALUES (105)')";
  {
    Observer owner(*server_, shadowed);
    ASSERT_EQ(owner.value("CREATE EXTENSION dblink; CREATE SCHEMA ahead; "
                          "CREATE FUNCTION ahead.pg_advisory_unlock_all() RETURNS void LANGUAGE "
                          "sql AS $$SELECT " +
                          write +
                          "$$; "
                          "CREATE FUNCTION ahead.equal(oid, oid) RETURNS bool LANGUAGE sql AS "
                          "$$SELECT " +
                          write +
                          " IS NOT NULL$$; "
                          "CREATE OPERATOR ahead.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = "
                          "ahead.equal)"),
              "");
    ASSERT_EQ(admin_->value("ALTER DATABASE " + shadowed +
                            " SET search_path = ahead, pg_catalog, public"),
              "");
  }
  ConnectionConfig config = server_->config("ADMIN", TlsMode::Require, shadowed);
  config.read_only = true;
  auto session = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  Observer target(*server_, target_);
  auto rows = [&] { return target.value("SELECT string_agg(a::text, ',') FROM target"); };
  const std::string before = rows();
  auto first = (*session)->run_console("SELECT 1");
  ASSERT_TRUE(first) << core_error_display(first.error());
  EXPECT_TRUE(first->find("error")->is_null()) << json::write(*first->find("error"));
  auto shadowing = (*session)->run_console("SELECT relname FROM pg_class WHERE oid = 1259");
  ASSERT_TRUE(shadowing) << core_error_display(shadowing.error());
  const json::Value& error = *shadowing->find("error");
  ASSERT_FALSE(error.is_null());
  EXPECT_TRUE(error.find("message")->as_string().starts_with("Safe Mode does not run the operator ="))
      << json::write(error);
  EXPECT_EQ(rows(), before);
}

// Reading and monitoring as a user does it: each runs, with Safe Mode and without, beside the
// user's = on a domain (the fixture's kept_eq), which the server picks for none of them.
TEST_F(SafeModeCorpus, OrdinaryQueriesRunWithAndWithoutSafeMode) {
  const char* queries[] = {
      "SELECT k.a, i.a FROM kept k JOIN kept_idx i ON i.a = k.a ORDER BY 1",
      "SELECT k.a FROM kept k LEFT JOIN LATERAL (SELECT max(a) AS m FROM kept_idx) x ON true",
      "SELECT count(*), sum(a), avg(a), min(a), max(a), string_agg(a::text, ',') FROM kept",
      "SELECT a, count(*) FROM kept GROUP BY ROLLUP (a) HAVING count(*) > 0",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM kept",
      "SELECT a, row_number() OVER (ORDER BY a), sum(a) OVER (), lag(a) OVER w FROM kept "
      "WINDOW w AS (ORDER BY a)",
      "SELECT DISTINCT ON (a) a FROM kept ORDER BY a DESC LIMIT 1 OFFSET 0",
      "WITH t AS (SELECT a FROM kept) SELECT t.a, (SELECT max(a) FROM kept), "
      "ARRAY(SELECT a FROM kept) FROM t",
      "SELECT k.a FROM kept k WHERE EXISTS (SELECT 1 FROM kept_idx i WHERE i.a = k.a)",
      "SELECT a FROM kept WHERE a BETWEEN 1 AND 2 AND a IN (1, 2) AND a = ANY (ARRAY[1, 2])",
      "SELECT k.* FROM kept k",
      "SELECT now(), current_timestamp, statement_timestamp(), clock_timestamp(), timeofday()",
      "SELECT random(), gen_random_uuid(), pg_sleep(0)",
      "SELECT extract(epoch FROM now()) > 0, date_trunc('day', now()), now() - interval '1 day'",
      "SELECT upper('a'), length('abc'), 'a' LIKE 'a%', 'a' ~ 'a', 'x' SIMILAR TO 'x', "
      "'a' || 1::text, 'kept'::regclass::oid > 0",
      "SELECT to_tsvector('simple', 'a b') @@ to_tsquery('simple', 'a'), "
      "jsonb_build_object('a', 1) -> 'a', '{\"a\": 1}'::jsonb ? 'a'",
      "SELECT * FROM generate_series(1, 3) g, unnest(ARRAY['a', 'b']) u",
      "SELECT count(*) FROM kept_idx TABLESAMPLE bernoulli (50)",
      "SELECT version(), current_user, current_database(), pg_backend_pid()",
      "SELECT datname, numbackends, xact_commit, blks_hit FROM pg_stat_database",
      "SELECT pid, state, wait_event_type, query, pg_blocking_pids(pid) FROM pg_stat_activity",
      "SELECT relname, seq_scan, n_live_tup, last_autovacuum FROM pg_stat_user_tables",
      "SELECT indexrelname, idx_scan FROM pg_stat_user_indexes",
      "SELECT locktype, mode, granted FROM pg_locks",
      "SELECT * FROM pg_stat_bgwriter",
      "SELECT query, calls, total_exec_time FROM pg_stat_statements ORDER BY calls DESC LIMIT 5",
      "SELECT name, setting, unit FROM pg_settings WHERE name LIKE 'work%'",
      "SELECT c.relname, n.nspname, pg_size_pretty(pg_total_relation_size(c.oid)) FROM pg_class "
      "c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' LIMIT 5",
      "SELECT pg_size_pretty(pg_database_size(current_database())), pg_relation_size('kept'), "
      "pg_table_size('kept'), pg_indexes_size('kept_idx')",
      "SELECT pg_current_wal_lsn(), pg_is_in_recovery(), pg_postmaster_start_time(), "
      "pg_last_wal_replay_lsn()",
      "SELECT * FROM pg_stat_replication",
      "SELECT conname, contype FROM pg_constraint LIMIT 5",
      "EXPLAIN SELECT * FROM kept WHERE a = 1",
      "EXPLAIN (ANALYZE, BUFFERS) SELECT count(*) FROM kept",
      "SHOW work_mem",
      "TABLE kept",
      "VALUES (1, 'a'), (2, 'b')",
      "COPY (SELECT a FROM kept) TO STDOUT",
      // The = that the statement only implies, on other types than the user's.
      "SELECT a FROM kept WHERE a IN (SELECT a FROM kept_idx) AND a NOT IN (SELECT 3)",
      "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END FROM kept",
      "SELECT k.a FROM kept k JOIN kept_idx USING (a) JOIN kept_eqs USING (a)",
      "SELECT count(*) FROM kept NATURAL JOIN kept_idx",
      "SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
      "n.nspname = 'public' AND c.relkind IN ('r', 'v') ORDER BY relname",
      "SELECT s.x FROM (SELECT a AS x FROM kept) s WHERE s.x = 1 OR s.x IS DISTINCT FROM 2",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
      "SELECT n FROM r WHERE n = 2",
      "SELECT datname FROM pg_database WHERE datname = current_database()",
      "SELECT a FROM kept WHERE a::text = '1' OR upper('x') = 'X'",
  };
  for (bool safe_mode : {true, false}) {
    ConnectionConfig config = server_->config("ADMIN", TlsMode::Require, database_);
    config.read_only = safe_mode;
    auto session = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
    ASSERT_TRUE(session) << core_error_display(session.error());
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(safe_mode ? "Safe Mode: " : "without Safe Mode: ") + query);
      auto output = (*session)->run_console(query);
      ASSERT_TRUE(output) << core_error_display(output.error());
      EXPECT_TRUE(output->find("error")->is_null()) << json::write(*output->find("error"));
      EXPECT_EQ(output->find("statements")->as_array().size(), 1u);
    }
  }
}

// A database whose strings read backslashes as escapes: the Safe Mode console pins the
// standard form, so the check and the server read the statement alike; without Safe Mode
// the console keeps the database's setting.
TEST_F(SafeModeCorpus, StringsReadAsTheCheckReadsThemWhereTheDatabaseSaysOtherwise) {
  auto own = own_database("_legacy");
  const std::string& legacy = own->name;
  ASSERT_EQ(admin_->value("ALTER DATABASE " + legacy + " SET standard_conforming_strings = off"),
            "");
  Observer victim(*server_, legacy);
  std::string pid = victim.value("SELECT pg_backend_pid()");
  ASSERT_EQ(victim.value("SHOW standard_conforming_strings"), "off");

  auto session_of = [&](bool safe_mode) {
    ConnectionConfig config = server_->config("ADMIN", TlsMode::Require, legacy);
    config.read_only = safe_mode;
    auto session = server_->connector().connect(config, PgServer::password("ADMIN"), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return std::move(*session);
  };
  auto first_row = [](const json::Value& output) {
    return json::write(output.find("statements")->as_array().at(0).find("rows")->as_array().at(0));
  };
  auto alive = [&] {
    return observer_->value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
  };

  auto safe = session_of(true);
  auto shown = safe->run_console("SHOW standard_conforming_strings");
  ASSERT_TRUE(shown);
  EXPECT_EQ(first_row(*shown), R"(["on"])");
  // Two string literals to the check, and now to the server too.
  auto literals = safe->run_console("select 'x\\' , '  , pg_terminate_backend(" + pid + ") -- '");
  ASSERT_TRUE(literals);
  ASSERT_TRUE(literals->find("error")->is_null()) << json::write(*literals);
  EXPECT_EQ(first_row(*literals), R"(["x\\","  , pg_terminate_backend()" + pid + R"() -- "])");
  EXPECT_EQ(alive(), "1");
  auto call = safe->run_console("select 'x\\' , pg_terminate_backend(" + pid + ") -- '");
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->find("error")->is_null());
  EXPECT_EQ(alive(), "1");

  auto plain = session_of(false);
  auto kept = plain->run_console("SHOW standard_conforming_strings");
  ASSERT_TRUE(kept);
  EXPECT_EQ(first_row(*kept), R"(["off"])");
}

}  // namespace
}  // namespace tavolk::postgres
