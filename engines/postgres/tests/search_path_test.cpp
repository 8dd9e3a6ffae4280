// The main connection against a database whose owner (no superuser) has planted objects
// where the connecting user's search_path finds them: operators, functions, an aggregate,
// types and relations named like the server's own, in public and in a schema named after
// the user, with the database's search_path putting both ahead of pg_catalog. Each object
// records its call before doing what the server's own does. Connecting as the superuser,
// loading every view and taking a metric sample must run none of them, and every view must
// still answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "view_support.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::at;
using testing::Backend;
using testing::Observer;
using testing::PgServer;
using testing::ServerStateLock;
using testing::TestDatabase;
using testing::TestObject;
using testing::text_of;

// Where a case plants its object: public, or the schema named after the connecting user
// ("$user" on the search_path).
enum class Where { Public, User };

// A schema for the extension with a name that only a quoted identifier reaches.
constexpr const char* kOddSchema = R"("Stat ""Views""")";

struct Plant {
  const char* name;
  Where where;
  // The statements that plant the object in `schema` (an identifier, ready to use).
  std::string (*sql)(const std::string& schema);
  // Where pg_stat_statements is created; the planted relation of that name needs another.
  const char* statements_schema = "public";
};

// Every planted object calls this first: a row per call, kept whatever the caller's rights.
constexpr const char* kRecorder =
    "CREATE TABLE public.tavolk_planted_calls (what pg_catalog.text);"
    "CREATE FUNCTION public.tavolk_planted(what pg_catalog.text) RETURNS pg_catalog.bool"
    " LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog"
    " AS $f$ INSERT INTO public.tavolk_planted_calls VALUES (what) RETURNING true $f$";

std::string record(const std::string& what) {
  return "PERFORM public.tavolk_planted('" + what + "');";
}

// A boolean operator that does what pg_catalog's does on the same operand types.
std::string planted_operator(const std::string& schema, const std::string& op,
                             const std::string& left, const std::string& right) {
  std::string function = schema + ".tavolk_planted_operator";
  return "CREATE FUNCTION " + function + "(l pg_catalog." + left + ", r pg_catalog." + right +
         ") RETURNS pg_catalog.bool LANGUAGE plpgsql AS $f$ BEGIN " +
         record(op + "(" + left + "," + right + ")") + " RETURN l OPERATOR(pg_catalog." + op +
         ") r; END $f$;" + "CREATE OPERATOR " + schema + "." + op + " (leftarg = pg_catalog." +
         left + ", rightarg = pg_catalog." + right + ", function = " + function + ")";
}

// A function of pg_catalog's name whose arguments match as well or better.
std::string planted_function(const std::string& schema, const std::string& name,
                             const std::string& arguments, const std::string& result,
                             const std::string& real) {
  return "CREATE FUNCTION " + schema + "." + name + "(" + arguments + ") RETURNS " + result +
         " LANGUAGE plpgsql AS $f$ BEGIN " + record(name) + " RETURN " + real + "; END $f$";
}

// A view named like a catalogue relation, over that relation.
std::string planted_relation(const std::string& schema, const std::string& relation,
                             const std::string& real) {
  return "CREATE VIEW " + schema + "." + relation + " AS SELECT * FROM " + real +
         " WHERE public.tavolk_planted('" + relation + "')";
}

// A domain named like a type that the statements cast to; its check records each value.
std::string planted_domain(const std::string& schema, const std::string& type) {
  return "CREATE DOMAIN " + schema + "." + type + " AS pg_catalog." + type +
         " CHECK (public.tavolk_planted('" + type + "'))";
}

const Plant kPlants[] = {
    {"NameEqualsInPublic", Where::Public,
     [](const std::string& s) { return planted_operator(s, "=", "name", "name"); }},
    {"NameEqualsInTheUsersSchema", Where::User,
     [](const std::string& s) { return planted_operator(s, "=", "name", "name"); }},
    {"TextEqualsInPublic", Where::Public,
     [](const std::string& s) { return planted_operator(s, "=", "text", "text"); }},
    {"TextEqualsInTheUsersSchema", Where::User,
     [](const std::string& s) { return planted_operator(s, "=", "text", "text"); }},
    {"OidEqualsInPublic", Where::Public,
     [](const std::string& s) { return planted_operator(s, "=", "oid", "oid"); }},
    {"OidEqualsInTheUsersSchema", Where::User,
     [](const std::string& s) { return planted_operator(s, "=", "oid", "oid"); }},
    {"IntegerNotEquals", Where::Public,
     [](const std::string& s) { return planted_operator(s, "<>", "int4", "int4"); }},
    {"BigintGreaterThanInteger", Where::User,
     [](const std::string& s) { return planted_operator(s, ">", "int8", "int4"); }},
    {"TextLike", Where::Public,
     [](const std::string& s) { return planted_operator(s, "~~", "text", "text"); }},
    // pg_catalog's @> takes anyarray: an exact match wins wherever it stands on the path.
    {"SmallintArrayContains", Where::Public,
     [](const std::string& s) { return planted_operator(s, "@>", "int2[]", "int2[]"); }},
    // pg_catalog's size functions take regclass, the statements pass oid: exact matches.
    {"RelationSizeOfOid", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "pg_relation_size", "pg_catalog.oid", "pg_catalog.int8",
                               "pg_catalog.pg_relation_size($1)");
     }},
    {"TotalRelationSizeOfOid", Where::User,
     [](const std::string& s) {
       return planted_function(s, "pg_total_relation_size", "pg_catalog.oid", "pg_catalog.int8",
                               "pg_catalog.pg_total_relation_size($1)");
     }},
    {"IndexesSizeOfOid", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "pg_indexes_size", "pg_catalog.oid", "pg_catalog.int8",
                               "pg_catalog.pg_indexes_size($1)");
     }},
    {"IndexDefinition", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "pg_get_indexdef", "pg_catalog.oid", "pg_catalog.text",
                               "pg_catalog.pg_get_indexdef($1)");
     }},
    // pg_catalog's cardinality and unnest take anyarray.
    {"CardinalityOfIntegers", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "cardinality", "pg_catalog.int4[]", "pg_catalog.int4",
                               "pg_catalog.cardinality($1)");
     }},
    {"UnnestOfSmallints", Where::User,
     [](const std::string& s) {
       return "CREATE FUNCTION " + s +
              ".unnest(pg_catalog.int2[]) RETURNS SETOF pg_catalog.int2 LANGUAGE plpgsql AS $f$ "
              "BEGIN " +
              record("unnest") + " RETURN QUERY SELECT pg_catalog.unnest($1); END $f$";
     }},
    {"BlockingProcesses", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "pg_blocking_pids", "pg_catalog.int4", "pg_catalog.int4[]",
                               "pg_catalog.pg_blocking_pids($1)");
     }},
    {"StringToArray", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "string_to_array", "pg_catalog.text, pg_catalog.text",
                               "pg_catalog.text[]", "pg_catalog.string_to_array($1, $2)");
     }},
    {"CurrentDatabase", Where::User,
     [](const std::string& s) {
       return planted_function(s, "current_database", "", "pg_catalog.name",
                               "pg_catalog.current_database()");
     }},
    {"CurrentSetting", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "current_setting", "pg_catalog.text", "pg_catalog.text",
                               "pg_catalog.current_setting($1)");
     }},
    {"Now", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "now", "", "pg_catalog.timestamptz", "pg_catalog.now()");
     }},
    {"BackendProcess", Where::User,
     [](const std::string& s) {
       return planted_function(s, "pg_backend_pid", "", "pg_catalog.int4",
                               "pg_catalog.pg_backend_pid()");
     }},
    {"AgeOfTransactionId", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "age", "pg_catalog.xid", "pg_catalog.int4", "pg_catalog.age($1)");
     }},
    {"UserById", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "pg_get_userbyid", "pg_catalog.oid", "pg_catalog.name",
                               "pg_catalog.pg_get_userbyid($1)");
     }},
    {"LeftOfText", Where::Public,
     [](const std::string& s) {
       return planted_function(s, "\"left\"", "pg_catalog.text, pg_catalog.int4", "pg_catalog.text",
                               "pg_catalog.\"left\"($1, $2)");
     }},
    {"DatabaseSize", Where::User,
     [](const std::string& s) {
       return planted_function(s, "pg_database_size", "pg_catalog.name", "pg_catalog.int8",
                               "pg_catalog.pg_database_size($1)");
     }},
    {"CountAggregate", Where::Public,
     [](const std::string& s) {
       return "CREATE FUNCTION " + s +
              ".tavolk_count_step(pg_catalog.int8) RETURNS pg_catalog.int8 LANGUAGE plpgsql AS "
              "$f$ BEGIN " +
              record("count") + " RETURN $1 + 1; END $f$;" + "CREATE AGGREGATE " + s +
              ".count(*) (sfunc = " + s + ".tavolk_count_step, stype = pg_catalog.int8, " +
              "initcond = '0')";
     }},
    {"Float8Domain", Where::Public,
     [](const std::string& s) { return planted_domain(s, "float8"); }},
    {"TextDomain", Where::User, [](const std::string& s) { return planted_domain(s, "text"); }},
    {"StatActivityRelation", Where::Public,
     [](const std::string& s) {
       return planted_relation(s, "pg_stat_activity", "pg_catalog.pg_stat_activity");
     }},
    {"ExtensionRelation", Where::Public,
     [](const std::string& s) {
       return planted_relation(s, "pg_extension", "pg_catalog.pg_extension");
     }},
    {"NamespaceRelation", Where::User,
     [](const std::string& s) {
       return planted_relation(s, "pg_namespace", "pg_catalog.pg_namespace");
     }},
    {"UserTablesRelation", Where::User,
     [](const std::string& s) {
       return planted_relation(s, "pg_stat_user_tables", "pg_catalog.pg_stat_user_tables");
     }},
    {"LocksRelation", Where::Public,
     [](const std::string& s) { return planted_relation(s, "pg_locks", "pg_catalog.pg_locks"); }},
    {"StatDatabaseRelation", Where::Public,
     [](const std::string& s) {
       return planted_relation(s, "pg_stat_database", "pg_catalog.pg_stat_database");
     }},
    {"IndexRelation", Where::User,
     [](const std::string& s) { return planted_relation(s, "pg_index", "pg_catalog.pg_index"); }},
    // The extension lives in a schema of its own, off the path; a relation of its name in
    // public would be the one found.
    {"StatementsRelation", Where::Public,
     [](const std::string& s) {
       return planted_relation(s, "pg_stat_statements",
                               std::string(kOddSchema) + ".pg_stat_statements") +
              ";" +
              planted_relation(s, "pg_stat_statements_info",
                               std::string(kOddSchema) + ".pg_stat_statements_info");
     },
     kOddSchema},
};

class PlantedObjects : public ::testing::TestWithParam<Plant> {
 protected:
  void SetUp() override {
    server_ = PgServer::from_environment();
    if (!server_) GTEST_SKIP() << "TAVOLK_PG_* not set: no PostgreSQL test server";
  }
  std::optional<PgServer> server_;
};

// The seeded database: tables with rows, primary keys, an unused index, a foreign key
// without an index and one with, and a lock held by another backend, so that every
// statement of the views meets rows and reaches the operators and functions it uses; the
// recorder; statements for pg_stat_statements; then the plant, and the database's
// search_path set by its owner.
TEST_P(PlantedObjects, NoViewRunsThemAndEveryViewAnswers) {
  const Plant& plant = GetParam();
  const std::string user = PgServer::user("ADMIN");
  ServerStateLock state(*server_);  // the seed holds a lock that every database's view lists
  // The database's owner; dropped after it.
  TestObject owner(*server_, "ROLE", "tavolk_owner_" + std::to_string(::getpid()),
                   " NOLOGIN NOSUPERUSER");
  ASSERT_TRUE(owner.ok());
  TestDatabase database(*server_, "planted");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  ASSERT_TRUE(seed.ok());
  const std::string statements_schema = plant.statements_schema;
  const std::string schema = plant.where == Where::Public ? "public" : double_quoted_identifier(user);
  std::vector<std::string> steps = {
      "ALTER DATABASE " + database.name() + " OWNER TO " + owner.name(),
      "CREATE SCHEMA IF NOT EXISTS " + statements_schema,
      "GRANT USAGE ON SCHEMA " + statements_schema + " TO PUBLIC",
      "CREATE EXTENSION pg_stat_statements SCHEMA " + statements_schema,
      "SET ROLE " + owner.name(),
      "CREATE SCHEMA " + double_quoted_identifier(user),
      "CREATE TABLE parent (id int PRIMARY KEY, note text)",
      "INSERT INTO parent SELECT g, 'note ' || g FROM generate_series(1, 100) g",
      "CREATE INDEX parent_note ON parent (note)",
      "CREATE TABLE child (id int PRIMARY KEY, parent_id int REFERENCES parent)",
      "INSERT INTO child SELECT g, g % 100 + 1 FROM generate_series(1, 1000) g",
      "CREATE TABLE sibling (id int PRIMARY KEY, parent_id int REFERENCES parent)",
      "CREATE INDEX sibling_parent ON sibling (parent_id)",
      kRecorder,
      plant.sql(schema),
      "ALTER DATABASE " + database.name() + " SET search_path = \"$user\", public, pg_catalog",
      "RESET ROLE",
      "TRUNCATE public.tavolk_planted_calls",
      // A lock of another backend for the locks view to list.
      "SELECT pg_advisory_lock(" + std::to_string(::getpid()) + ")",
  };
  for (const auto& step : steps) ASSERT_EQ(seed.exec(step), "") << step;

  auto session =
      server_->connector().connect(server_->config("ADMIN", TlsMode::Disable, database.name()),
                                   PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  std::string views;
  for (const auto& view : (*session)->views()) views += view.id + " ";
  EXPECT_EQ(views, "overview sessions locks queries tables indexes console ");
  auto load_everything = [&] {
    for (const char* view : {"overview", "sessions", "locks", "queries", "tables", "indexes"}) {
      const char* params =
          std::string(view) == "queries" ? R"({"sort":"calls"})" : R"({"all":true})";
      auto report = (*session)->load_view(view, *json::parse(params));
      EXPECT_TRUE(report) << view << ": " << core_error_display(report.error());
    }
    auto sample = (*session)->load_series();
    EXPECT_TRUE(sample) << core_error_display(sample.error());
  };
  load_everything();
  // A main connection opened again after it was lost is set up the same way.
  Observer admin(*server_);
  const std::string main_backend = "FROM pg_stat_activity WHERE datname = '" + database.name() +
                                   "' AND application_name = 'Tavolk'";
  admin.value("SELECT pg_terminate_backend(pid) " + main_backend);
  ASSERT_TRUE(admin.wait_for("SELECT count(*) = 0 " + main_backend));
  // The client may see the end only when it next sends: that request fails, and the one
  // after it reopens.
  (void)(*session)->load_series();
  load_everything();

  Observer watch(*server_, database.name());
  ASSERT_EQ(watch.value("SET search_path = pg_catalog"), "");
  EXPECT_EQ(watch.value("SELECT string_agg(DISTINCT what, ', ') FROM public.tavolk_planted_calls"),
            "")
      << "the main connection ran planted objects";
  // The console keeps the search_path the database gives the user.
  auto console = (*session)->run_console("SHOW search_path");
  ASSERT_TRUE(console) << core_error_display(console.error());
  EXPECT_NE(json::write(*console).find(R"(\"$user\", public, pg_catalog)"), std::string::npos)
      << json::write(*console);
}

INSTANTIATE_TEST_SUITE_P(Shadows, PlantedObjects, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant>& info) {
                           return std::string(info.param.name);
                         });

// pg_stat_statements created in a schema off every search_path, with a name that needs
// quoting: the session finds it, and the queries view, the overview's statement check and
// the reset time all read it.
TEST(StatementsOffThePath, QueriesOverviewAndResetTimeReadIt) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  TestDatabase database(server, "statements_schema");
  ASSERT_TRUE(database.ok());
  Backend seed(server, database.name());
  ASSERT_TRUE(seed.ok());
  ASSERT_EQ(seed.exec(std::string("CREATE SCHEMA ") + kOddSchema), "");
  ASSERT_EQ(seed.exec(std::string("CREATE EXTENSION pg_stat_statements SCHEMA ") + kOddSchema), "");
  // Constants are replaced in what the extension keeps; a column name is not.
  ASSERT_EQ(seed.exec("SELECT 1 AS tavolk_statement_off_the_path"), "1");

  auto session =
      server.connector().connect(server.config("ADMIN", TlsMode::Disable, database.name()),
                                 PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  auto queries = (*session)->load_view("queries", json::Value());
  ASSERT_TRUE(queries) << core_error_display(queries.error());
  EXPECT_NE(json::write(at(*queries, "statements")).find("tavolk_statement_off_the_path"),
            std::string::npos)
      << json::write(*queries);
  EXPECT_TRUE(at(*queries, "stats_reset_seconds").is_number()) << json::write(*queries);
  auto overview = (*session)->load_view("overview", json::Value());
  ASSERT_TRUE(overview) << core_error_display(overview.error());
  for (const auto& rule : testing::rules_of(at(*overview, "insights")))
    EXPECT_NE(rule, "postgres.no_pg_stat_statements");
}

}  // namespace
}  // namespace tavolk::postgres
