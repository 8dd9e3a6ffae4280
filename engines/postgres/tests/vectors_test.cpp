// The vectors view. pgvector has no Debian package, so its statements' rows are tested as
// captured fixtures (rows as a PostgreSQL 19 server with pgvector 0.8 returned them) and the
// findings as pure functions of the report. When TAVOLK_PGVECTOR_PORT names a server with
// the extension (tests/pgvector-server starts PGlite with its pgvector build), one live
// test runs the whole view and the overview through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "overview.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "vectors.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::Cell;
using testing::fixture_rows;
namespace oid = testing;
using Evidence = std::vector<std::pair<std::string, std::string>>;

// The distance is read from the part of the class name before "_ops", whatever type stands in
// front: "halfvec_l2_ops" and the bare "l2_ops" both give l2 and <->. The match is case-sensitive,
// so "vector_COSINE_ops" is not recognised. A name without a known distance yields "unknown" with
// an empty operator instead of an error, and the findings rely on that pair when they word their
// advice.
TEST(Vectors, DistanceOfOperatorClasses) {
  struct Case {
    const char* opclass;
    const char* distance;
    const char* op;
  } cases[] = {
      {"vector_cosine_ops", "cosine", "<=>"},
      {"halfvec_l2_ops", "l2", "<->"},
      {"vector_ip_ops", "inner product", "<#>"},
      {"sparsevec_l1_ops", "l1", "<+>"},
      {"bit_hamming_ops", "hamming", "<~>"},
      {"bit_jaccard_ops", "jaccard", "<%>"},
      {"plain", "unknown", ""},
      {"vector_ops", "unknown", ""},
      {"vector_COSINE_ops", "unknown", ""},
      {"l2_ops", "l2", "<->"},
      {"", "unknown", ""},
  };
  for (const auto& c : cases) {
    auto [distance, op] = vector_opclass_distance(c.opclass);
    EXPECT_EQ(distance, c.distance) << c.opclass;
    EXPECT_EQ(op, c.op) << c.opclass;
  }
}

// Options arrive as "key=value" strings and come out as a list in a fixed order, m before
// ef_construction, however the server stored them. Options left out are filled with defaults: 16
// and 64 for hnsw, 100 lists otherwise. The method name is compared exactly, so "HNSW" is handled
// like an IVFFlat index and its m=4 is ignored.
TEST(Vectors, IndexParametersFromStorageOptions) {
  using P = std::vector<std::pair<std::string, std::int64_t>>;
  // The first value that parses wins: "lists=abc" is passed over for "lists=50", while "lists=+7"
  // is kept ahead of "lists=9". 9223372036854775808 is one past the largest int64 and is skipped,
  // but INT64_MIN itself is accepted. The key must match completely, so "mm=4" and " m=4" do not
  // set m, and "m=4=5" leaves "4=5", which is not a number.
  struct Case {
    const char* method;
    std::vector<std::string> options;
    P parameters;
  } cases[] = {
      {"hnsw", {}, {{"m", 16}, {"ef_construction", 64}}},
      {"hnsw", {"ef_construction=200", "m=8"}, {{"m", 8}, {"ef_construction", 200}}},
      {"ivfflat", {"lists=abc", "lists=50"}, {{"lists", 50}}},
      {"ivfflat", {}, {{"lists", 100}}},
      {"ivfflat", {"lists=+7", "lists=9"}, {{"lists", 7}}},
      {"ivfflat", {"lists=", "lists=-", "lists=9223372036854775808", "lists"}, {{"lists", 100}}},
      {"ivfflat", {"lists=-9223372036854775808"}, {{"lists", INT64_MIN}}},
      {"HNSW", {"m=4"}, {{"lists", 100}}},
      {"hnsw", {"mm=4", " m=4", "m=4=5"}, {{"m", 16}, {"ef_construction", 64}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vector_index_parameters(c.method, c.options), c.parameters) << c.method;
}

// Builds an index on public.items with cosine distance; the arguments are the properties that the
// findings judge. The definition mentions embedding whatever `column` says, which lets the column
// matching test tell a match by column from a match by expression.
vectors::Index vector_index(std::string name, std::string method, std::optional<std::string> column,
                            std::int64_t size, std::int64_t rows, std::int64_t scans, bool valid,
                            std::vector<std::pair<std::string, std::int64_t>> parameters = {}) {
  vectors::Index index;
  index.schema = "public";
  index.table = "items";
  index.name = std::move(name);
  index.method = std::move(method);
  index.column = std::move(column);
  index.size_bytes = size;
  index.table_rows = rows;
  index.scans = scans;
  index.valid = valid;
  index.parameters = std::move(parameters);
  index.operator_class = "vector_cosine_ops";
  index.distance = "cosine";
  index.distance_operator = "<=>";
  // This reads the members, not the parameters: name and method have been moved from by now. The
  // assignment therefore has to stay after those of index.name and index.method.
  index.definition = "CREATE INDEX " + index.name + " ON public.items USING " + index.method +
                     " ((embedding::halfvec(3072)) halfvec_cosine_ops)";
  return index;
}

// An index with a column is matched by that column; one without is matched by looking for the
// column's name in its definition. other_column shows that the definition does not count once a
// column is known: its text mentions embedding, yet it is left out. by_expression is invalid and
// still listed, because validity plays no part in the match.
TEST(Vectors, ColumnIndexesMatchColumnOrExpression) {
  std::vector<vectors::Index> indexes = {
      vector_index("by_column", "hnsw", "embedding", 1, 1, 1, true),
      vector_index("by_expression", "hnsw", std::nullopt, 1, 1, 1, false),
      vector_index("other_column", "hnsw", "title_vec", 1, 1, 1, true),
  };
  // The copy has the same table and column as by_column, so the schema is what must keep it out of
  // the result.
  indexes.push_back(indexes[0]);
  indexes.back().schema = "other";
  indexes.back().name = "other_schema";
  EXPECT_EQ(vector_column_indexes("public", "items", "embedding", indexes),
            (std::vector<std::string>{"by_column", "by_expression"}));
  // Names are compared with their case, as PostgreSQL treats quoted identifiers: Items and items
  // are two tables.
  EXPECT_EQ(vector_column_indexes("public", "Items", "embedding", indexes),
            std::vector<std::string>{});
  EXPECT_EQ(vector_column_indexes("public", "items", "", indexes),
            (std::vector<std::string>{"by_expression"}));
}

// Rows of the four statements as the server returned them for a table `items` with a
// vector(3) and a halfvec(3) column, an IVFFlat index, an HNSW index with m=8 and one on the
// halfvec column, and a second table whose vector column declares no dimensions.
TEST(Vectors, CapturedRowsBecomeTheReport) {
  // The cells stand in the order in which the row reader takes them: schema, table, index, column,
  // method, operator class, options, size, table rows, scans, valid, definition. items_expr has a
  // null column because it indexes an expression. The last row has a null size and a null
  // definition, as when an index is dropped between the catalogue read and the functions that look
  // it up.
  Rows index_rows = fixture_rows(
      {oid::kText, oid::kText, oid::kText, oid::kText, oid::kText, oid::kText, oid::kTextArray,
       oid::kInt8, oid::kInt8, oid::kInt8, oid::kBool, oid::kText},
      {{"public", "items", "items_ivf", "embedding", "ivfflat", "vector_l2_ops", "{lists=100}",
        "835584", "2000", "0", "t",
        "CREATE INDEX items_ivf ON public.items USING ivfflat (embedding) WITH (lists='100')"},
       {"public", "items", "items_expr", std::nullopt, "hnsw", "halfvec_l2_ops", "{}", "499712",
        "2000", "0", "t",
        "CREATE INDEX items_expr ON public.items USING hnsw (((h)::halfvec(3)) halfvec_l2_ops)"},
       {"public", "items", "items_hnsw", "embedding", "hnsw", "vector_cosine_ops", "{m=8}",
        "450560", "2000", "0", "t",
        "CREATE INDEX items_hnsw ON public.items USING hnsw (embedding vector_cosine_ops) WITH "
        "(m='8')"},
       {"public", "items", "dropped_meanwhile", "embedding", "hnsw", "vector_cosine_ops", "{}",
        std::nullopt, "2000", "0", "t", std::nullopt}});
  std::vector<vectors::Index> indexes;
  for (int row = 0; row < index_rows.size(); ++row) {
    // The result has two layers: the outer one fails if the row can't be read, the inner one is
    // empty if the row should be skipped. A dropped index is such a skip, so one that disappears
    // during the load does not fail the whole view.
    auto index = postgres_vector_index_row(index_rows, row);
    ASSERT_TRUE(index) << row;
    if (*index) indexes.push_back(**index);
  }
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(indexes[0].distance, "l2");
  EXPECT_EQ(indexes[0].distance_operator, "<->");
  EXPECT_EQ(indexes[1].column, std::nullopt);
  // The server stored m=8 alone; ef_construction comes from the default, so the report shows the
  // value in force and not just what was written in the WITH clause.
  EXPECT_EQ(indexes[2].parameters,
            (std::vector<std::pair<std::string, std::int64_t>>{{"m", 8}, {"ef_construction", 64}}));

  // A dimension of -1 is the type modifier of a column declared as plain vector; it becomes an
  // empty optional, not a negative number.
  Rows column_rows = fixture_rows(
      {oid::kText, oid::kText, oid::kText, oid::kText, oid::kInt4, oid::kInt8, oid::kInt8},
      {{"public", "items", "embedding", "vector", "3", "2000", "2007040"},
       {"public", "items", "h", "halfvec", "3", "2000", "2007040"},
       {"public", "docs", "e", "vector", "-1", "0", "8192"}});
  std::vector<vectors::Column> columns;
  for (int row = 0; row < column_rows.size(); ++row)
    columns.push_back(**postgres_vector_column_row(column_rows, row, indexes));
  // The column reader takes the indexes already collected, so these must be read first. embedding
  // gets the two indexes that name it as their column; h gets items_expr, found through its
  // definition. The order is that of the index rows.
  EXPECT_EQ(columns[0].indexes, (std::vector<std::string>{"items_ivf", "items_hnsw"}));
  EXPECT_EQ(columns[1].indexes, (std::vector<std::string>{"items_expr"}));
  EXPECT_EQ(columns[2].dimensions, std::nullopt);

  Rows setting_rows = fixture_rows({oid::kText, oid::kText, oid::kText},
                                   {{"hnsw.ef_search", "40", std::nullopt},
                                    {"hnsw.iterative_scan", "off", std::nullopt},
                                    {"hnsw.max_scan_tuples", "20000", std::nullopt},
                                    {"ivfflat.iterative_scan", "off", std::nullopt},
                                    {"ivfflat.probes", "1", std::nullopt},
                                    {"maintenance_work_mem", "65536", "kB"},
                                    {"max_parallel_maintenance_workers", "0", std::nullopt}});
  std::vector<vectors::SettingRow> found;
  // text() is dereferenced once for its value. optional_text() is dereferenced once too, which
  // leaves an optional, so a null unit such as that of hnsw.ef_search stays distinct from a unit
  // like kB.
  for (int row = 0; row < setting_rows.size(); ++row)
    found.push_back({*setting_rows.text(row, 0), *setting_rows.text(row, 1),
                     *setting_rows.optional_text(row, 2)});
  std::vector<std::string> order;
  for (const auto& entry : kVectorSettings)
    if (auto setting = postgres_vector_setting(entry, found)) order.push_back(setting->name);
  // The catalogue's order, not the server's.
  EXPECT_EQ(order, (std::vector<std::string>{"hnsw.ef_search", "hnsw.iterative_scan",
                                             "hnsw.max_scan_tuples", "ivfflat.probes",
                                             "ivfflat.iterative_scan", "maintenance_work_mem",
                                             "max_parallel_maintenance_workers"}));
  // A setting that the server did not return is left out of the report instead of being shown
  // without a value.
  EXPECT_FALSE(postgres_vector_setting(kVectorSettings[0], {}));

  // The cells are pid, index, table, phase, tuples done and total, blocks done and total, and
  // seconds. The index name is blank here, and the JSON below must pass it on as it is.
  Rows build_rows = fixture_rows(
      {oid::kInt4, oid::kText, oid::kText, oid::kText, oid::kInt8, oid::kInt8, oid::kInt8,
       oid::kInt8, oid::kFloat8},
      {{"4242", "", "items", "building index: loading tuples", "1200", "2000", "0", "0", "1.25"}});
  vectors::Build build = **postgres_index_build_row(build_rows, 0);
  // The cells are the text, the calls, the mean and total milliseconds, and the rows. 25 calls at
  // 150.5 ms make the total of 3762.5 and are enough for the slow search finding expected below.
  Rows query_rows = fixture_rows({oid::kText, oid::kInt8, oid::kFloat8, oid::kFloat8, oid::kInt8},
                                 {{"SELECT id FROM items ORDER BY embedding <=> $1 LIMIT $2", "25",
                                   "150.5", "3762.5", "250"}});
  vectors::Query query = **postgres_vector_query_row(query_rows, 0);

  vectors::Vectors report;
  report.extension_version = "0.8.0";
  report.indexes = indexes;
  report.columns = {columns[0]};
  report.settings = {{"maintenance_work_mem", "65536", "kB", "d"}};
  report.builds = {build};
  report.queries = std::vector<vectors::Query>{query};
  // The findings are computed from the other fields of the report, so this comes after they are
  // filled and before the report is written as JSON.
  report.insights = postgres_vector_insights(report);
  std::string text = json::write(vectors_to_json(report));
  EXPECT_NE(text.find(R"("extension_version":"0.8.0","columns":[{"schema":"public","table":)"
                      R"("items","column":"embedding","kind":"vector","dimensions":3,"rows":2000,)"
                      R"("table_bytes":2007040,"indexes":["items_ivf","items_hnsw"]}],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"schema":"public","table":"items","name":"items_hnsw","column":)"
                      R"("embedding","method":"hnsw","operator_class":"vector_cosine_ops",)"
                      R"("distance":"cosine","operator":"<=>","parameters":[["m",8],)"
                      R"(["ef_construction",64]],"size_bytes":450560,"table_rows":2000,)"
                      R"("scans":0,"valid":true,"definition":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("builds":[{"pid":4242,"index":"","table":"items","phase":)"
                      R"("building index: loading tuples","tuples_done":1200,"tuples_total":2000,)"
                      R"("blocks_done":0,"blocks_total":0,"seconds":1.25}],"queries":[{"query":)"),
            std::string::npos)
      << text;
  // 100 lists for 2,000 rows: suggested 2.
  ASSERT_EQ(report.insights.size(), 2u);
  // No other rule fires on these rows. The three indexes have no scans, but each is far below the
  // 10 MB at which an unused index is reported; the largest HNSW index, 499,712 bytes, fits in the
  // 64 MB of maintenance_work_mem; and embedding has indexes.
  EXPECT_EQ(report.insights[0].rule, "pgvector.ivfflat_lists");
  EXPECT_EQ(report.insights[0].title, "items_ivf has 100 lists for 2,000 rows");
  EXPECT_EQ(report.insights[1].rule, "pgvector.slow_search");

  // When the query statistics were not read, queries is null. An empty array would instead say
  // that they were read and held no vector search, so the two must stay apart in the JSON.
  vectors::Vectors without_statements;
  without_statements.extension_version = "0.8.0";
  EXPECT_NE(json::write(vectors_to_json(without_statements))
                .find(R"("builds":[],"queries":null,"insights":[]})"),
            std::string::npos);
}

// A report with nothing to find, to which each case adds one thing.
vectors::Vectors quiet_report() {
  // Version 0.8.0 keeps the old version rule silent, and without settings there is no memory to
  // compare index sizes with. A case that adds an index must still choose its size, scans and rows
  // so that the other rules stay quiet.
  vectors::Vectors report;
  report.extension_version = "0.8.0";
  return report;
}

// Joins rule and severity in list order, with a space after each entry, the last included; the
// expected strings therefore end in a space. Comparing the whole string checks the order and the
// absence of extra findings at once.
std::string rules(const std::vector<Insight>& list) {
  std::string out;
  for (const auto& insight : list)
    out += insight.rule + "/" + std::string(severity_name(insight.severity)) + " ";
  return out;
}

TEST(VectorFindings, InvalidAndUnindexed) {
  // 2,469,606,195 bytes divided by 1024 three times is just under 2.3, shown as 2.3 GB. The index
  // is far over the size limit for unused indexes, but its 3 scans keep that rule out of the case.
  auto report = quiet_report();
  report.indexes.push_back(
      vector_index("items_embedding_idx", "hnsw", "embedding", 2469606195, 5, 3, false));
  auto list = postgres_vector_insights(report);
  EXPECT_EQ(rules(list), "pgvector.invalid_index/warning ");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Vector index items_embedding_idx is invalid");
  EXPECT_EQ(
      list[0].evidence,
      (Evidence{{"Index", "items_embedding_idx"}, {"Table", "public.items"}, {"Size", "2.3 GB"}}));
  EXPECT_EQ(list[0].view, "vectors");

  // A column without an index is reported from 10,000 rows on; 9,999 gives nothing, marked here by
  // a null type. `wide` says whether the advice must mention the 2,000-dimension limit: pgvector
  // can index a vector up to 2,000 dimensions and a halfvec up to 4,000, so vector(3072) needs the
  // hint and halfvec(3072) does not. A column declared without dimensions is shown by its bare
  // type.
  struct Case {
    const char* kind;
    std::optional<std::int32_t> dimensions;
    std::int64_t rows;
    const char* type;
    bool wide;
  } cases[] = {
      {"vector", 1536, 10000, "vector(1536)", false},
      {"vector", 3072, 10000, "vector(3072)", true},
      {"vector", 2000, 10000, "vector(2000)", false},
      {"halfvec", 3072, 10000, "halfvec(3072)", false},
      {"halfvec", 4001, 10000, "halfvec(4001)", true},
      {"sparsevec", 100000, 10000, "sparsevec(100000)", false},
      {"vector", std::nullopt, 10000, "vector", false},
      {"vector", 1536, 9999, nullptr, false},
  };
  for (const auto& c : cases) {
    auto one = quiet_report();
    vectors::Column column;
    column.schema = "public";
    column.table = "items";
    column.column = "embedding";
    column.kind = c.kind;
    column.dimensions = c.dimensions;
    column.rows = c.rows;
    column.table_bytes = 1048576;
    one.columns.push_back(column);
    auto found = postgres_vector_insights(one);
    if (c.type == nullptr) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.type;
    EXPECT_EQ(found[0].title, "items.embedding has no vector index");
    EXPECT_EQ(found[0].evidence,
              (Evidence{{"Rows", "10,000"}, {"Type", c.type}, {"Table size", "1.0 MB"}}));
    EXPECT_EQ(found[0].detail.find("2,000 dimensions") != std::string::npos, c.wide) << c.type;
    // An index on the column, valid or not, means no finding.
    one.columns[0].indexes = {"some_idx"};
    EXPECT_TRUE(postgres_vector_insights(one).empty());
  }
}

// The suggested number is rows / 1000, at least 1, up to a million rows, and the square root of
// the rows above that: 10,000 rows give 10, and 4,000,000 give 2000. A finding needs more than
// four times the suggestion or less than a quarter of it. For 10, 40 lists pass and 41 do not; 3
// pass and 2 do not. For 1,000,001 rows the suggestion is 1000, so 250 pass and 249 do not.
TEST(VectorFindings, IvfflatLists) {
  struct Case {
    std::int64_t lists;
    std::int64_t rows;
    const char* suggested;
    bool too_many;
  } cases[] = {
      {100, 10000, "10", true},        {100, 4000000, "2000", false},
      {100, 500, "1", true},           {10, 10000, nullptr, false},
      {40, 10000, nullptr, false},     {41, 10000, "10", true},
      {3, 10000, nullptr, false},      {2, 10000, "10", false},
      {1000, 1000001, nullptr, false}, {250, 1000001, nullptr, false},
      {249, 1000001, "1000", false},   {100, 0, "1", true},
  };
  for (const auto& c : cases) {
    auto report = quiet_report();
    report.indexes.push_back(
        vector_index("ivf", "ivfflat", "embedding", 8192, c.rows, 5, true, {{"lists", c.lists}}));
    auto list = postgres_vector_insights(report);
    if (c.suggested == nullptr) {
      EXPECT_TRUE(list.empty()) << c.lists << " for " << c.rows;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << c.lists << " for " << c.rows;
    EXPECT_EQ(list[0].title, "ivf has " + std::to_string(c.lists) + " lists for " +
                                 group_thousands(c.rows) + " rows");
    EXPECT_EQ(list[0].evidence, (Evidence{{"Lists", std::to_string(c.lists)},
                                          {"Suggested", c.suggested},
                                          {"Rows", group_thousands(c.rows)}}));
    // find() == 0 means that the detail begins with these words, which is how the advice for too
    // many lists is told from that for too few.
    EXPECT_EQ(list[0].detail.find("With this many lists") == 0, c.too_many);
  }
  // Invalid IVFFlat indexes are not judged; a missing "lists" pair counts as 100.
  auto report = quiet_report();
  report.indexes.push_back(vector_index("ivf", "ivfflat", "embedding", 8192, 10000, 5, false));
  EXPECT_EQ(rules(postgres_vector_insights(report)), "pgvector.invalid_index/warning ");
  // Once valid, the same index is judged: with no stored parameter it counts as 100 lists against
  // a suggested 10. The first evidence pair is the number of lists.
  report.indexes[0].valid = true;
  EXPECT_EQ(postgres_vector_insights(report)[0].evidence[0].second, "100");
}

// An index without scans is reported when it is larger than 10 MB, not when it is exactly that:
// 10,485,760 bytes pass and one byte more is a finding, still displayed as 10.0 MB.
TEST(VectorFindings, UnusedIndexesAndBuildMemory) {
  auto report = quiet_report();
  report.indexes.push_back(vector_index("exact", "hnsw", "embedding", 10485760, 5, 0, true));
  EXPECT_TRUE(postgres_vector_insights(report).empty());
  report.indexes[0].size_bytes = 10485761;
  auto list = postgres_vector_insights(report);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Vector index exact has never been used");
  EXPECT_EQ(list[0].evidence,
            (Evidence{{"Index", "exact"}, {"Distance", "cosine"}, {"Size", "10.0 MB"}}));
  EXPECT_NE(list[0].detail.find("ORDER BY <=> and a LIMIT"), std::string::npos);
  // Without a known distance there is no operator to print, so the advice has to fall back to a
  // general phrase instead of leaving a gap after ORDER BY.
  report.indexes[0].distance = "unknown";
  report.indexes[0].distance_operator = "";
  EXPECT_NE(postgres_vector_insights(report)[0].detail.find("ORDER BY the matching operator and"),
            std::string::npos);

  // The setting is in kB, so 65536 stands for 67,108,864 bytes; an index of exactly that size
  // fits, and one byte more is a finding. "+1" parses as 1 kB, which 1,025 bytes exceed. A value
  // that is not a number gives no finding, nor does the largest int64, whose product with 1024
  // would overflow.
  struct Case {
    const char* value;
    std::int64_t largest;
    bool finding;
  } cases[] = {
      {"65536", 67108864, false}, {"65536", 67108865, true},
      {"abc", 1 << 30, false},    {"+1", 1025, true},
      {"", 1 << 30, false},       {"9223372036854775807", 1 << 30, false},
  };
  for (const auto& c : cases) {
    auto memory = quiet_report();
    memory.settings.push_back({"maintenance_work_mem", c.value, "kB", ""});
    memory.indexes.push_back(vector_index("small", "hnsw", "embedding", 100, 5, 1, true));
    memory.indexes.push_back(
        vector_index("items_embedding_idx", "hnsw", "embedding", c.largest, 5, 1, true));
    // The largest size possible, on an IVFFlat index: if the rule did not restrict itself to HNSW,
    // this one would be named as the largest and every case with a readable, non-overflowing value
    // would report it. One list for 5 rows matches the suggestion, so the lists rule stays quiet
    // too.
    memory.indexes.push_back(
        vector_index("bigger_ivf", "ivfflat", "embedding", INT64_MAX, 5, 1, true, {{"lists", 1}}));
    auto found = postgres_vector_insights(memory);
    // Points into `found`, which lives until the end of this pass of the loop. Other rules may add
    // findings of their own, so the one under test is looked up by its name.
    const Insight* build = nullptr;
    for (const auto& insight : found)
      if (insight.rule == "pgvector.build_memory") build = &insight;
    EXPECT_EQ(build != nullptr, c.finding) << c.value;
    if (build != nullptr && std::string(c.value) == "65536") {
      EXPECT_EQ(build->title, "HNSW indexes outgrow maintenance_work_mem");
      // Both sizes read 64.0 MB although the index is one byte over: the comparison uses bytes,
      // and rounding happens only for display.
      EXPECT_EQ(build->evidence, (Evidence{{"Largest HNSW index", "items_embedding_idx (64.0 MB)"},
                                           {"maintenance_work_mem", "64.0 MB"}}));
    }
  }
  // Among equal sizes the later index is named.
  auto ties = quiet_report();
  ties.settings.push_back({"maintenance_work_mem", "1", "kB", ""});
  ties.indexes.push_back(vector_index("first", "hnsw", "embedding", 4096, 5, 1, true));
  ties.indexes.push_back(vector_index("second", "hnsw", "embedding", 4096, 5, 1, true));
  EXPECT_EQ(postgres_vector_insights(ties)[0].evidence[0].second, "second (4 kB)");
}

// Major and minor are compared as numbers, so 0.10.1 is newer than 0.8 although it sorts before it
// as text. A missing minor counts as zero, which makes "0" old, and a version that can't be parsed
// is treated as old as well.
TEST(VectorFindings, OldVersionNeedsAnIndex) {
  struct Case {
    const char* version;
    bool finding;
  } cases[] = {{"0.7.4", true}, {"0.8.0", false}, {"1.0", false},  {"0.10.1", false},
               {"abc", true},   {"0", true},      {"+0.+7", true}, {"0.8", false}};
  for (const auto& c : cases) {
    auto report = quiet_report();
    report.extension_version = c.version;
    // An old extension alone is no problem to report: the missing feature concerns index scans, so
    // the finding appears only once the report has an index.
    EXPECT_TRUE(postgres_vector_insights(report).empty()) << c.version;
    report.indexes.push_back(vector_index("i", "hnsw", "embedding", 8192, 5, 1, true));
    auto list = postgres_vector_insights(report);
    EXPECT_EQ(!list.empty(), c.finding) << c.version;
    if (c.finding) {
      EXPECT_EQ(list[0].title,
                std::string("pgvector ") + c.version + " has no iterative index scans");
      EXPECT_EQ(list[0].evidence, (Evidence{{"Installed", c.version}}));
    }
  }
}

// A search counts from 20 calls and a mean above 100 ms, and becomes a warning above 1000 ms. The
// limits on the mean are exclusive: 100 gives nothing, and 1000 is still an info. 1000.5 is a
// warning although its title reads 1.00 s as well. Several slow searches give one finding, for the
// highest mean.
TEST(VectorFindings, SlowSearch) {
  struct Case {
    std::vector<std::pair<std::int64_t, double>> queries;  // calls, mean
    const char* expected;
    const char* title;
  } cases[] = {
      {{{20, 1000}}, "pgvector.slow_search/info ", "A vector search takes 1.00 s on average"},
      {{{20, 1000.5}}, "pgvector.slow_search/warning ", "A vector search takes 1.00 s on average"},
      {{{19, 5000}}, "", nullptr},
      {{{20, 100}}, "", nullptr},
      {{{25, 150}, {30, 300}, {40, 300}},
       "pgvector.slow_search/info ",
       "A vector search takes 300.0 ms on average"},
  };
  for (const auto& c : cases) {
    auto report = quiet_report();
    std::vector<vectors::Query> queries;
    int n = 0;
    for (auto [calls, mean] : c.queries)
      queries.push_back({"SELECT " + std::to_string(n++) + " <=> x", calls, mean, mean * calls, 1});
    report.queries = queries;
    auto list = postgres_vector_insights(report);
    EXPECT_EQ(rules(list), c.expected);
    if (c.title != nullptr) {
      EXPECT_EQ(list[0].title, c.title);
    }
  }
  // Among equal means the later one.
  auto report = quiet_report();
  // Fewer calls do not matter here: with means of 300 on both sides, the second query is named
  // although the first ran more often.
  report.queries = std::vector<vectors::Query>{{"first", 40, 300, 1, 1}, {"later", 30, 300, 1, 1}};
  EXPECT_EQ(postgres_vector_insights(report)[0].evidence,
            (Evidence{{"Query", "later"}, {"Calls", "30"}, {"Mean", "300.0 ms"}}));
}

// One report that sets off every rule, to fix the order: warnings first, and within each severity
// the order of the rules. "broken" has no scans and exceeds 10 MB but is reported as invalid and
// not also as unused, so pgvector.unused_index appears once, for ivf. It is also the only HNSW
// index here, which shows that the memory rule counts invalid indexes.
TEST(VectorFindings, WarningsBeforeInfosWhateverThePass) {
  auto report = quiet_report();
  report.extension_version = "0.7.0";
  report.settings.push_back({"maintenance_work_mem", "1", "kB", ""});
  report.indexes.push_back(
      vector_index("ivf", "ivfflat", "embedding", 20000000, 10000, 0, true, {{"lists", 100}}));
  report.indexes.push_back(vector_index("broken", "hnsw", "embedding", 20000000, 10000, 0, false));
  vectors::Column column;
  column.kind = "vector";
  column.rows = 50000;
  column.table = "docs";
  column.column = "e";
  report.columns.push_back(column);
  report.queries = std::vector<vectors::Query>{{"q <=> x", 50, 2000, 1, 1}};
  EXPECT_EQ(rules(postgres_vector_insights(report)),
            "pgvector.invalid_index/warning pgvector.unindexed_column/warning "
            "pgvector.slow_search/warning pgvector.ivfflat_lists/info pgvector.unused_index/info "
            "pgvector.build_memory/info pgvector.old_version/info ");
}

// PostgreSQL 13 came with a pg_stat_statements that splits planning from execution time and
// renames mean_time and total_time to mean_exec_time and total_exec_time. Naming the wrong pair
// makes the whole statement fail, so the server version picks the columns; 120000 and 130000 are
// the two sides of that border.
TEST(Vectors, StatementsFollowTheVersion) {
  std::string old_server = vector_queries_statement(120000, "public");
  EXPECT_NE(old_server.find("SELECT query, calls, mean_time, total_time, rows"), std::string::npos);
  EXPECT_NE(old_server.find("ORDER BY total_time DESC"), std::string::npos);
  std::string new_server = vector_queries_statement(130000, "public");
  EXPECT_NE(new_server.find("SELECT query, calls, mean_exec_time, total_exec_time, rows"),
            std::string::npos);
  // The pattern lists the six distance operators of the operator class test. The plus in <+> is
  // escaped because a bare + is a quantifier in a regular expression and would match repeated <
  // signs instead.
  EXPECT_NE(new_server.find(R"(AND query ~ '<=>|<->|<#>|<\+>|<~>|<%>')"), std::string::npos);
}

// The statements of the view on the real PostgreSQL 15, which has no vector extension: all
// but the probe are plain catalogue reads and must run there and find nothing.
TEST(VectorsServer, CatalogueStatementsRunOnPostgres15) {
  TAVOLK_REQUIRE_PG_SERVER(server);
  auto client =
      postgres_connect(PostgresConnectParams{{{"host", server.host},
                                              {"port", std::to_string(server.port)},
                                              {"user", testing::PgServer::user("ADMIN")},
                                              {"password", testing::PgServer::password("ADMIN")},
                                              {"dbname", server.stats_database}},
                                             TlsMode::Disable,
                                             false,
                                             ""},
                       "SET statement_timeout = '30s'");
  ASSERT_TRUE(client) << core_error_display(client.error());
  for (std::string_view statement : {kVectorIndexesQuery, kVectorColumnsQuery}) {
    auto rows = client->query(statement);
    ASSERT_TRUE(rows) << rows.error().text << "\n" << statement;
    EXPECT_EQ(rows->size(), 0);
  }
  // Index builds are the server's, and another test may be building one meanwhile.
  auto builds = client->query(kIndexBuildsQuery);
  ASSERT_TRUE(builds) << builds.error().text;
  auto statements = client->query(vector_queries_statement(150000, "public"));
  ASSERT_TRUE(statements) << statements.error().text;
  // The names go in as one parameter, written as a PostgreSQL array literal. This server does not
  // know hnsw.ef_search, and an unknown name must simply give no row, which is why one row is
  // expected for two names.
  auto settings = client->query(kVectorSettingsQuery,
                                {std::string("{\"maintenance_work_mem\",\"hnsw.ef_search\"}")});
  ASSERT_TRUE(settings) << settings.error().text;
  ASSERT_EQ(settings->size(), 1);
  EXPECT_EQ(*settings->text(0, 0), "maintenance_work_mem");
  EXPECT_EQ(*settings->optional_text(0, 2), "kB");
  // Without the extension the probe fails with the server's message, and so does the view.
  auto view = postgres_load_vectors(
      *client, Capabilities{150000, true, "0.8.0", "public", "public"}, "0.8.0");
  // The capabilities passed in claim that the extension is installed in public, so the load gets
  // as far as the probe, and it is the server that rejects the type. The error is compared as a
  // whole: the message has to arrive unchanged and as a query error.
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), CoreError::query("type \"public.vector\" does not exist"));
}

// A server with the extension, when one is offered: PGlite with pgvector over
// pglite-socket (tests/pgvector-server). The extension lives in a schema off the search
// path whose name needs quoting, and public holds a type of its name that records each
// value cast to it: the session names the extension's own.
TEST(VectorsServer, LiveViewAndOverviewFindings) {
  std::string port = testing::env_or_empty("TAVOLK_PGVECTOR_PORT");
  if (port.empty()) GTEST_SKIP() << "TAVOLK_PGVECTOR_PORT not set: no server with pgvector";
  std::string host = testing::env_or_empty("TAVOLK_PGVECTOR_HOST");
  if (host.empty()) host = "127.0.0.1";
  PostgresConnectParams params{{{"host", host},
                                {"port", port},
                                {"user", "postgres"},
                                {"password", "postgres"},
                                {"dbname", "postgres"}},
                               TlsMode::Disable,
                               false,
                               ""};
  {
    // A copy, because the longer reply limit is meant for the seed alone; params is used again for
    // the last connection of the test.
    PostgresConnectParams seeding = params;
    seeding.reply_limit = std::chrono::minutes(2);  // past the seed's own statement time-out
    auto seed = postgres_connect(seeding, "SET statement_timeout = '60s'");
    ASSERT_TRUE(seed) << core_error_display(seed.error());
    // pglite-socket runs every connection in PGlite's one session, so settings outlive the
    // connection that made them: the path is reset to the server's default first.
    auto done = seed->batch(R"sql(
      RESET search_path;
      DROP SCHEMA IF EXISTS tavolk_vec CASCADE; DROP EXTENSION IF EXISTS vector CASCADE;
      DROP SCHEMA IF EXISTS "Vector ""Ext""" CASCADE; CREATE SCHEMA "Vector ""Ext""";
      CREATE EXTENSION vector SCHEMA "Vector ""Ext""";
      DROP DOMAIN IF EXISTS public.vector; DROP TABLE IF EXISTS public.tavolk_planted_calls;
      CREATE TABLE public.tavolk_planted_calls (what pg_catalog.text);
      CREATE OR REPLACE FUNCTION public.tavolk_planted(what pg_catalog.text)
        RETURNS pg_catalog.bool LANGUAGE sql
        AS $f$ INSERT INTO public.tavolk_planted_calls VALUES (what) RETURNING true $f$;
      CREATE DOMAIN public.vector AS pg_catalog.text CHECK (public.tavolk_planted('vector'));
      CREATE SCHEMA tavolk_vec;
      CREATE TABLE tavolk_vec.items (id int PRIMARY KEY, embedding "Vector ""Ext""".vector(3),
        h "Vector ""Ext""".halfvec(3));
      INSERT INTO tavolk_vec.items SELECT g, ARRAY[g % 7, g % 11, g % 13]::"Vector ""Ext""".vector,
        ARRAY[1, 2, g % 5]::"Vector ""Ext""".halfvec FROM generate_series(1, 12000) g;
      CREATE INDEX items_ivf ON tavolk_vec.items
        USING ivfflat (embedding "Vector ""Ext""".vector_l2_ops) WITH (lists = 100);
      CREATE INDEX items_hnsw ON tavolk_vec.items
        USING hnsw (embedding "Vector ""Ext""".vector_cosine_ops) WITH (m = 8);
      CREATE TABLE tavolk_vec.docs (id int PRIMARY KEY, e "Vector ""Ext""".vector(3));
      INSERT INTO tavolk_vec.docs SELECT g, ARRAY[g, 1, 2]::"Vector ""Ext""".vector
        FROM generate_series(1, 10000) g;
      CREATE TABLE tavolk_vec.decoy (v public.vector);
      ANALYZE tavolk_vec.items; ANALYZE tavolk_vec.docs;
    )sql");
    // The seed is sized for the rules: items has 12,000 rows, for which 12 lists are suggested and
    // 100 are too many, and docs has exactly the 10,000 rows from which a missing index is
    // reported. decoy stays empty, so creating it makes no row in the table of recorded calls.
    ASSERT_TRUE(done) << done.error().text;
  }
  // The session is opened through the connector, not with postgres_connect as the seed was, so
  // that it finds the extension and its schema by itself.
  PostgresConnector connector;
  ConnectionConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(std::stoi(port));
  config.username = "postgres";
  config.database = "postgres";
  config.tls = TlsMode::Disable;
  auto session = connector.connect(config, std::string("postgres"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());
  std::string views;
  for (const auto& view : (*session)->views()) views += view.id + " ";
  // The session offers the vectors view because it found the extension, and places it between
  // indexes and console.
  EXPECT_NE(views.find("indexes vectors console"), std::string::npos) << views;

  auto report = (*session)->load_view("vectors", json::Value());
  ASSERT_TRUE(report) << core_error_display(report.error());
  const json::Value& indexes = testing::at(*report, "indexes");
  ASSERT_TRUE(indexes.is_array());
  // Keyed by index name, and limited to the test's schema since the server may hold other indexes.
  // Looking up a name that is absent gives an empty string, so a missing index fails the
  // comparison below with a readable message.
  std::map<std::string, std::string> parameters;
  for (const auto& index : indexes.as_array())
    if (testing::text_of(testing::at(index, "schema")) == "tavolk_vec")
      parameters[testing::text_of(testing::at(index, "name"))] =
          json::write(testing::at(index, "parameters")) + " " +
          testing::text_of(testing::at(index, "operator"));
  EXPECT_EQ(parameters["items_ivf"], R"([["lists",100]] <->)");
  EXPECT_EQ(parameters["items_hnsw"], R"([["m",8],["ef_construction",64]] <=>)");
  std::string text = json::write(*report);
  EXPECT_NE(text.find(R"("table":"items","column":"embedding","kind":"vector","dimensions":3,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("name":"maintenance_work_mem")"), std::string::npos);
  // This server has no pg_stat_statements, so the queries are null and not an empty list.
  EXPECT_TRUE(testing::at(*report, "queries").is_null());
  // A column of public's type of the same name is no vector column.
  EXPECT_EQ(text.find(R"("table":"decoy")"), std::string::npos) << text;
  const json::Value& insights = testing::at(*report, "insights");
  // This local hides the helper function rules() for the rest of the test.
  auto rules = testing::rules_of(insights);
  EXPECT_NE(std::find(rules.begin(), rules.end(), "pgvector.unindexed_column"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "pgvector.ivfflat_lists"), rules.end());
  // The titles are collected because the rule name alone can't tell which column was meant. docs.e
  // and items.h have no index and enough rows; items.embedding has two indexes and must not be
  // listed.
  std::set<std::string> unindexed;
  for (const auto& insight : insights.as_array())
    if (testing::text_of(testing::at(insight, "rule")) == "pgvector.unindexed_column")
      unindexed.insert(testing::text_of(testing::at(insight, "title")));
  EXPECT_EQ(unindexed.count("docs.e has no vector index"), 1u);
  EXPECT_EQ(unindexed.count("items.h has no vector index"), 1u);
  EXPECT_EQ(unindexed.count("items.embedding has no vector index"), 0u);

  // The overview takes the same findings among its own.
  auto overview = (*session)->load_view("overview", json::Value());
  ASSERT_TRUE(overview) << core_error_display(overview.error());
  auto overview_rules = testing::rules_of(testing::at(*overview, "insights"));
  EXPECT_NE(std::find(overview_rules.begin(), overview_rules.end(), "pgvector.unindexed_column"),
            overview_rules.end());

  // The path is narrowed to pg_catalog and the table is named with its schema, so that the check
  // itself can't reach the type planted in public and add a row to what it counts.
  auto watch = postgres_connect(params, "SET search_path = pg_catalog");
  ASSERT_TRUE(watch) << core_error_display(watch.error());
  // The seed casts with the extension's qualified types and leaves no row here, so a count above
  // zero comes from the session.
  auto calls = watch->query_one("SELECT count(*)::int FROM public.tavolk_planted_calls");
  ASSERT_TRUE(calls) << calls.error().text;
  EXPECT_EQ(*calls->int32(0, 0), 0) << "the session cast to the type planted in public";
}

}  // namespace
}  // namespace tavolk::postgres
