// The views' rules on rows made in memory: statement choice per flavour and version (the
// MySQL 8 and Percona statements cannot run here), the schema predicate, row mapping,
// coverage, auto-increment headroom, the overview's findings and the metric sample.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "status.hpp"
#include "tavolk/core/results.hpp"
#include "views.hpp"

namespace tavolk::mysql {
namespace {

// Wrapping the characters in std::string first makes the cell hold text, not whatever a bare
// pointer might convert to.
MysqlValue text(const char* s) {
  return MysqlValue{std::string(s)};
}
// A default-made cell stands for SQL NULL.
const MysqlValue kNull{};

ServerInfo server(const char* flavor, const char* version) {
  return ServerInfo{EngineKind::Mysql, flavor, version};
}

// The probe is decisive: when it says readable, the performance schema statement is chosen for
// either flavour. When it does not, MySQL and Percona from major version 8 are refused, while
// MariaDB and 5.7 fall back to the information schema. "+9.1.0" still reads as major 9; "x.1" and
// an empty version have no major number and take the fallback.
TEST(StatementChoice, RowWaitsByFlavourVersionAndProbe) {
  // In these cases a statement and a refusal exclude each other: each refused row expects nullopt
  // as its statement.
  struct Case {
    bool readable;
    ServerInfo server;
    std::optional<std::string_view> statement;
    bool refused;
  } cases[] = {
      {true, server("MySQL", "8.0.36"), kRowWaitsPerformanceSchemaStatement, false},
      {true, server("MariaDB", "10.11.6"), kRowWaitsPerformanceSchemaStatement, false},
      {false, server("MySQL", "8.0.36"), std::nullopt, true},
      {false, server("Percona Server", "8.0.36"), std::nullopt, true},
      {false, server("MySQL", "+9.1.0"), std::nullopt, true},
      {false, server("MySQL", "5.7.44"), kRowWaitsInformationSchemaStatement, false},
      {false, server("MariaDB", "10.11.6"), kRowWaitsInformationSchemaStatement, false},
      {false, server("MariaDB", "11.4.2"), kRowWaitsInformationSchemaStatement, false},
      {false, server("MySQL", "x.1"), kRowWaitsInformationSchemaStatement, false},
      {false, server("MySQL", ""), kRowWaitsInformationSchemaStatement, false},
  };
  for (const Case& c : cases) {
    RowWaitChoice choice = mysql_row_wait_choice(c.readable, c.server);
    EXPECT_EQ(choice.statement, c.statement) << c.server.flavor << " " << c.server.version;
    EXPECT_EQ(choice.refusal.has_value(), c.refused);
    // The refusal text is compared only where one is expected, since the optional is empty in the
    // other cases.
    if (c.refused) {
      EXPECT_EQ(*choice.refusal, kMysql8LockMessage);
    }
  }
}

// Flavour decides both statements here. MariaDB gets its own replication command, and its digest
// query selects NULL where the others select QUERY_SAMPLE_TEXT, so the columns after it keep their
// positions for the row mapper.
TEST(StatementChoice, ReplicationAndDigestSample) {
  EXPECT_EQ(mysql_replication_statement(server("MariaDB", "10.11.6")), "SHOW ALL SLAVES STATUS");
  EXPECT_EQ(mysql_replication_statement(server("MySQL", "8.4.0")), "SHOW REPLICA STATUS");
  EXPECT_EQ(mysql_replication_statement(server("Percona Server", "8.0.36")), "SHOW REPLICA STATUS");
  // rfind with position 0 can match only at the very start, so a result of 0 means the statement
  // begins with this text.
  EXPECT_EQ(mysql_queries_statement(server("MariaDB", "10.11.6"))
                .rfind("SELECT SCHEMA_NAME, DIGEST_TEXT, NULL, COUNT_STAR", 0),
            0u);
  EXPECT_EQ(mysql_queries_statement(server("Percona Server", "8.0.36"))
                .rfind("SELECT SCHEMA_NAME, DIGEST_TEXT, QUERY_SAMPLE_TEXT, COUNT_STAR", 0),
            0u);
}

// A chosen schema name reaches the SQL only as the hex of its bytes: "shop" is 73 68 6f 70, and
// the quote and backtick in the third case become 27 and 60. No quoting rule or SQL mode can then
// change where the name ends. Without a name, the predicate leaves out the four system schemas
// instead.
TEST(SchemaFilter, NamesOnlyInHexadecimal) {
  EXPECT_EQ(mysql_schema_filter(std::nullopt, "t.TABLE_SCHEMA"),
            "t.TABLE_SCHEMA NOT IN ('mysql', 'sys', 'performance_schema', 'information_schema')");
  EXPECT_EQ(mysql_schema_filter(std::string("shop"), "OBJECT_SCHEMA"),
            "OBJECT_SCHEMA = CONVERT(0x73686f70 USING utf8mb4)");
  EXPECT_EQ(mysql_schema_filter(std::string("a'`b"), "TABLE_SCHEMA"),
            "TABLE_SCHEMA = CONVERT(0x61276062 USING utf8mb4)");
  EXPECT_EQ(mysql_schema_filter(std::string("\xc3\xa9"), "X"), "X = CONVERT(0xc3a9 USING utf8mb4)");
}

// When a name repeats, the later row wins, so A ends as "2". A NULL or missing value is kept as an
// empty string, while a row with a NULL name, or with no cells, is dropped. That leaves A, B and C
// from six rows.
TEST(StatusReaders, NameValuesAndVariablesStatement) {
  StatusMap map = mysql_name_values_from_rows({{text("A"), text("1")},
                                               {text("A"), text("2")},
                                               {text("B"), kNull},
                                               {kNull, text("x")},
                                               {},
                                               {text("C")}});
  EXPECT_EQ(map.at("A"), "2");
  EXPECT_EQ(map.at("B"), "");
  EXPECT_EQ(map.at("C"), "");
  EXPECT_EQ(map.size(), 3u);
  // The names are put into the list in the order given, each in single quotes.
  EXPECT_EQ(mysql_global_variables_statement({"max_connections", "innodb_buffer_pool_size"}),
            "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('max_connections', "
            "'innodb_buffer_pool_size')");
}

// Session 5 has three waits, on 12, 7 and 12 again. Its blockers come out sorted and without the
// repeat, and the wait of session 6 does not leak in.
TEST(Sessions, RowMappingAndBlockers) {
  std::vector<RowWait> waits;
  for (auto [waiting, blocking] : {std::pair{5, 12}, {5, 7}, {5, 12}, {6, 1}}) {
    RowWait wait;
    wait.waiting_id = waiting;
    wait.blocking_id = blocking;
    waits.push_back(wait);
  }
  // Cells are read by position: id, user, host, database, command, seconds, state, query,
  // transaction seconds, rows locked and rows modified. Changing the select list means changing
  // this order too.
  Row row{text("5"), text("app"),   text("10.0.0.1:5000"),
          kNull,     text("Sleep"), text("3"),
          text(""),  kNull,         text("40"),
          text("2"), text("1")};
  SessionRow session = mysql_session_from_row(row, waits);
  EXPECT_EQ(session.blocked_by, (std::vector<std::uint64_t>{7, 12}));
  EXPECT_TRUE(session.idle_in_transaction);
  // An empty state reads as absent, just as the NULL database does.
  EXPECT_EQ(session.state, std::nullopt);
  EXPECT_EQ(session.db, std::nullopt);
  EXPECT_EQ(session.transaction_seconds, 40);

  // Idle in transaction needs two things at once: the command exactly "Sleep", matched by case,
  // and a transaction age. This step breaks the first.
  row[4] = text("sleep");
  EXPECT_FALSE(mysql_session_from_row(row, waits).idle_in_transaction);
  row[4] = text("Sleep");
  // Cell 8 is the transaction age. With it NULL the session is merely asleep, with no transaction
  // to hold locks.
  row[8] = kNull;
  EXPECT_FALSE(mysql_session_from_row(row, waits).idle_in_transaction);
  // Short rows read as absent.
  SessionRow short_row = mysql_session_from_row(Row{text("9")}, {});
  EXPECT_EQ(short_row.id, 9u);
  EXPECT_EQ(short_row.user, "");
  EXPECT_EQ(short_row.seconds, std::nullopt);

  // Absent user, host and command are written as empty strings, the other absent fields as null.
  // The two error keys stand beside the sessions, so a failed lock or transaction read can be
  // reported without losing the list.
  EXPECT_EQ(serialize_command_value(sessions_to_json({short_row}, std::string("x"), std::nullopt)),
            "{\"sessions\":[{\"id\":9,\"user\":\"\",\"host\":\"\",\"db\":null,\"command\":\"\","
            "\"seconds\":null,\"state\":null,\"query\":null,\"transaction_seconds\":null,"
            "\"rows_locked\":null,\"rows_modified\":null,\"idle_in_transaction\":false,"
            "\"blocked_by\":[]}],\"locks_error\":\"x\",\"transactions_error\":null}");
}

// Holder lists are cut at commas and spaces around a piece are ignored. A piece that is no
// unsigned number is dropped without spoiling the rest, so "+4,-1," leaves just 4.
TEST(Locks, HoldersAndMetadataRows) {
  EXPECT_EQ(parse_holders(std::string("3,5, 9")), (std::vector<std::uint64_t>{3, 5, 9}));
  EXPECT_EQ(parse_holders(std::string("3,x")), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(parse_holders(std::string("+4,-1,")), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(parse_holders(std::nullopt), (std::vector<std::uint64_t>{}));
  // The NULL object and lock type become empty strings, and the last cell goes through the same
  // holder parsing as above.
  MetadataWait wait = mysql_metadata_wait_from_row(
      Row{text("12"), text("ALTER TABLE t ADD c INT"), kNull, kNull, text("4"), text("3,5")});
  EXPECT_EQ(wait.waiting_id, 12u);
  EXPECT_EQ(wait.object, "");
  EXPECT_EQ(wait.lock_type, "");
  EXPECT_EQ(wait.holders, (std::vector<std::uint64_t>{3, 5}));
  // This row has a NULL id and stops after two cells; both ids fall back to 0, so 0 means that no
  // id was given.
  RowWait row_wait = mysql_row_wait_from_row(Row{kNull, text("UPDATE t SET a = 1")});
  EXPECT_EQ(row_wait.waiting_id, 0u);
  EXPECT_EQ(row_wait.blocking_id, 0u);
  EXPECT_EQ(
      serialize_command_value(locks_to_json({}, {wait}, true, std::nullopt)),
      "{\"row_waits\":[],\"metadata_waits\":[{\"waiting_id\":12,\"waiting_query\":\"ALTER "
      "TABLE t ADD c INT\",\"object\":\"\",\"lock_type\":\"\",\"wait_seconds\":4,\"holders\":["
      "3,5]}],\"metadata_available\":true,\"row_error\":null}");
}

// Timer cells are in picoseconds and are reported in milliseconds: 1500000000000 / 1e9 = 1500.0,
// and "2e9" gives 2.0. A NULL timer reads as 0.0, as the mean does here.
TEST(Queries, DigestRowsAndTotals) {
  Row row{kNull,     text("SELECT ?"), kNull,     text("3"), text("1500000000000"),
          kNull,     text("2e9"),      text("9"), text("3"), text("0"),
          text("1"), text("0"),        text("0"), text("0"), text("2024-05-01 10:00:00")};
  // A row with no cells still makes a statement, with zero counts and an empty query. The totals
  // add up the listed statements, here 3 + 0 calls.
  json::Value report = queries_from_rows({row, Row{}});
  EXPECT_EQ(
      serialize_command_value(report),
      "{\"statements\":[{\"schema\":null,\"query\":\"SELECT ?\",\"sample\":null,\"calls\":3,"
      "\"total_ms\":1500.0,\"mean_ms\":0.0,\"max_ms\":2.0,\"rows_examined\":9,\"rows_sent\":3,"
      "\"rows_affected\":0,\"no_index\":1,\"tmp_disk_tables\":0,\"sort_merge_passes\":0,"
      "\"errors\":0,\"last_seen\":\"2024-05-01 10:00:00\"},{\"schema\":null,\"query\":\"\","
      "\"sample\":null,\"calls\":0,\"total_ms\":0.0,\"mean_ms\":0.0,\"max_ms\":0.0,"
      "\"rows_examined\":0,\"rows_sent\":0,\"rows_affected\":0,\"no_index\":0,"
      "\"tmp_disk_tables\":0,\"sort_merge_passes\":0,\"errors\":0,\"last_seen\":null}],"
      "\"total_calls\":3,\"total_ms\":1500.0}");
  // No rows still give the full report shape, with an empty list and zero totals.
  EXPECT_EQ(serialize_command_value(queries_from_rows({})),
            "{\"statements\":[],\"total_calls\":0,\"total_ms\":0.0}");
}

// The limit follows from integer width and sign: tinyint stops at 2^7 - 1 = 127, unsigned
// mediumint at 2^24 - 1 = 16777215. Letter case and the display width in brackets play no part. A
// type that is not an integer has no limit, so no headroom can be worked out.
TEST(Tables, AutoIncrementHeadroom) {
  struct Case {
    const char* type;
    std::optional<std::uint64_t> max;
  } cases[] = {
      {"tinyint(4)", 127},
      {"TINYINT(3) UNSIGNED", 255},
      {"smallint", 32767},
      {"mediumint(8) unsigned", 16777215},
      {"int(11)", 2147483647},
      {"integer unsigned", 4294967295u},
      {"bigint(20)", 9223372036854775807u},
      {"bigint(20) unsigned", 18446744073709551615u},
      {"decimal(20,0)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_increment_type_max(c.type), c.max) << c.type;

  // Only the next value, at cell 7, and the column descriptor, at cell 10, vary between the cases;
  // the rest is a plain InnoDB table.
  auto row_with = [](MysqlValue next, MysqlValue descriptor) {
    return Row{text("s"), text("t"), text("InnoDB"), text("5"), text("16384"), text("0"),
               text("0"), next,      kNull,          text("1"), descriptor};
  };
  // The descriptor is split at its first space, into the column name and the type. The type in
  // turn gives the limit, so the used share is 120 / 127, about 0.945.
  Table near = mysql_table_from_row(row_with(text("120"), text("id tinyint(4)")));
  ASSERT_TRUE(near.auto_increment);
  EXPECT_EQ(near.auto_increment->column, "id");
  EXPECT_EQ(near.auto_increment->column_type, "tinyint(4)");
  EXPECT_EQ(near.auto_increment->next, 120u);
  EXPECT_EQ(near.auto_increment->max, 127u);
  EXPECT_DOUBLE_EQ(near.auto_increment->used_fraction, 120.0 / 127.0);
  EXPECT_TRUE(near.has_primary_key);
  // With no space there is nothing to split, so the table carries no auto-increment data at all.
  EXPECT_FALSE(mysql_table_from_row(row_with(text("120"), text("idtinyint"))).auto_increment);
  // The next value must be an unsigned 64-bit number through its last character. A minus sign, a
  // trailing space and 2^64, one above the maximum, each leave the field unset.
  EXPECT_FALSE(mysql_table_from_row(row_with(text("-1"), text("id int"))).auto_increment);
  EXPECT_FALSE(mysql_table_from_row(row_with(text("1 "), text("id int"))).auto_increment);
  EXPECT_FALSE(
      mysql_table_from_row(row_with(text("18446744073709551616"), text("id bigint unsigned")))
          .auto_increment);
  // Both cells are needed: a next value without a descriptor is not enough.
  EXPECT_FALSE(mysql_table_from_row(row_with(kNull, kNull)).auto_increment);
  EXPECT_FALSE(mysql_table_from_row(row_with(text("5"), kNull)).auto_increment);
  // A leading plus is accepted, and the type keeps its "unsigned" because only the first space
  // splits.
  Table unsigned_big = mysql_table_from_row(row_with(text("+7"), text("id bigint(20) unsigned")));
  ASSERT_TRUE(unsigned_big.auto_increment);
  // Both numbers are written as JSON strings. The unsigned bigint limit is beyond int64, and a
  // reader that holds numbers as doubles would round it.
  EXPECT_NE(serialize_command_value(tables_to_json({unsigned_big}))
                .find("\"next\":\"7\",\"max\":\"18446744073709551615\""),
            std::string::npos);
}

// Counts are matched on schema and name together, with case. The rows for "zzz" and for schema "S"
// find no table and are passed over, so table a keeps its reads absent, which is different from 0.
TEST(Tables, IoRowsGoToTheFirstMatchingTable) {
  std::vector<Table> tables(2);
  tables[0].schema = "s";
  tables[0].name = "a";
  tables[1].schema = "s";
  tables[1].name = "b";
  apply_table_io(tables, {{text("s"), text("b"), text("10"), text("3")},
                          {text("s"), text("zzz"), text("1"), text("1")},
                          {text("S"), text("a"), text("1"), text("1")}});
  EXPECT_EQ(tables[0].reads, std::nullopt);
  EXPECT_EQ(tables[1].reads, 10);
  EXPECT_EQ(tables[1].writes, 3);

  // A name listed twice: the first table of it takes the counts.
  tables.push_back(tables[1]);
  // Clearing the copied count makes any value found here later the work of the next call.
  tables[2].reads.reset();
  // A second call replaces the counts and does not add to them: reads go from 10 to 11, not 21.
  apply_table_io(tables, {{text("s"), text("b"), text("11"), text("4")}});
  EXPECT_EQ(tables[1].reads, 11);
  EXPECT_EQ(tables[2].reads, std::nullopt);
}

// Builds an index in schema "s" with BTREE and table "t" as defaults, so each case spells out only
// what matters to it.
Index index_of(const char* name, bool unique, std::vector<std::string> columns,
               const char* kind = "BTREE", const char* table = "t") {
  Index index;
  index.schema = "s";
  index.table = table;
  index.name = name;
  index.unique = unique;
  index.kind = kind;
  index.columns = std::move(columns);
  return index;
}

// An index is covered when its key parts are the start of another BTREE index's parts on the same
// table. A unique index is not covered, as it also enforces a rule, and neither is one without
// parts. A prefix length must match exactly, and expression parts do not count as equal even when
// their labels agree. Of two equal plain indexes only the one with the later name is covered, so
// idx_b yields to idx_a and both are never reported together.
TEST(Indexes, CoveredTable) {
  struct Case {
    Index a, b;
    bool covered;
  } cases[] = {
      {index_of("idx_b", false, {"`a`"}), index_of("idx_a", false, {"`a`"}), true},
      {index_of("idx_a", false, {"`a`"}), index_of("idx_b", false, {"`a`"}), false},
      {index_of("i", false, {"`a`"}), index_of("u", true, {"`a`", "`b`"}), true},
      {index_of("u", true, {"`a`"}), index_of("i", false, {"`a`", "`b`"}), false},
      {index_of("i", false, {"`a`(10)"}), index_of("j", false, {"`a`"}), false},
      {index_of("i", false, {"`a`"}), index_of("j", false, {"`a`(10)"}), false},
      {index_of("i", false, {"`a` DESC"}), index_of("j", false, {"`a` DESC", "`b`"}), true},
      {index_of("i", false, {"<expression in i>"}),
       index_of("j", false, {"<expression in i>", "`b`"}), false},
      {index_of("i", false, {"`a`"}, "HASH"), index_of("j", false, {"`a`", "`b`"}), false},
      {index_of("i", false, {"`a`"}), index_of("j", false, {"`a`", "`b`"}, "FULLTEXT"), false},
      {index_of("i", false, {"`a`"}), index_of("j", false, {"`a`", "`b`"}, "BTREE", "other"),
       false},
      {index_of("i", false, {}), index_of("j", true, {"`a`"}), false},
      {index_of("i", false, {"`a`"}), index_of("i", true, {"`a`", "`b`"}), false},
      {index_of("ab", false, {"`a`"}), index_of("a", false, {"`a`"}), true},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(mysql_index_covered(c.a, c.b), c.covered) << "case " << i++;
}

TEST(Indexes, RowsToIndexesWithColumnsAndCoverage) {
  // Each row is one key part of an index, so an index over two columns needs two rows, in key
  // order.
  auto row = [](const char* index, const char* non_unique, MysqlValue column, MysqlValue sub,
                MysqlValue collation, MysqlValue cardinality, const char* kind = "BTREE") {
    return Row{text("s"), text("t"), text(index), text(non_unique), text(kind),
               column,    sub,       collation,   cardinality};
  };
  std::vector<Row> rows = {
      row("PRIMARY", "0", text("id"), kNull, text("A"), text("10")),
      row("by_email", "1", text("em`ail"), text("20"), text("D"), text("4")),
      row("by_expr", "1", kNull, kNull, kNull, kNull),
      row("idx_a", "1", text("a"), kNull, text("A"), text("3")),
      row("idx_ab", "1", text("a"), kNull, text("A"), text("3")),
      row("idx_ab", "1", text("b"), kNull, text("A"), kNull),
  };
  // Six rows make five indexes, because the two rows of idx_ab are gathered under one key.
  auto indexes = indexes_from_rows(rows);
  // Usage for "gone" matches no index and is ignored; it does not create an entry.
  apply_index_usage(indexes, {{text("s"), text("t"), text("idx_a"), text("5")},
                              {text("s"), text("t"), text("gone"), text("5")}});
  std::vector<Index> list = indexes_with_coverage(indexes);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "PRIMARY");
  EXPECT_EQ(list[1].name, "by_email");
  // One part shows the three spellings together: the backtick in the name is doubled, the prefix
  // length follows in brackets, and collation "D" adds DESC.
  EXPECT_EQ(list[1].columns, (std::vector<std::string>{"`em``ail`(20) DESC"}));
  // A NULL column marks an expression part. The label can name only the index, which is why such
  // labels are not compared for coverage.
  EXPECT_EQ(list[2].columns, (std::vector<std::string>{"<expression in by_expr>"}));
  EXPECT_EQ(list[2].cardinality, std::nullopt);
  EXPECT_EQ(list[3].name, "idx_a");
  // The single part of idx_a is the start of idx_ab, so the longer index can serve the same
  // lookups.
  EXPECT_EQ(list[3].covered_by, "idx_ab");
  EXPECT_EQ(list[3].reads, 5);
  EXPECT_EQ(list[4].cardinality, std::nullopt);  // the last key part's
  EXPECT_EQ(list[4].covered_by, std::nullopt);
  // The cell says non-unique, so the sense is turned round: "0" means unique.
  EXPECT_TRUE(list[0].unique);
  EXPECT_FALSE(list[1].unique);
}

// Each index covered by the first of the whole list that covers it, as the pairwise rule
// reads: the answer the faster search must give.
TEST(Indexes, CoverageIsThePairwiseRuleOverTheWholeList) {
  std::map<IndexKey, Index> indexes;
  // Three tables; names, kinds, uniqueness and columns from a few choices, so that many
  // indexes share starts, equal each other or differ only in a prefix length.
  const std::vector<std::string> columns = {"`a`", "`b`", "`a`(10)", "<expression in x>"};
  // BTREE is listed twice, so about two draws in three give a kind that can take part in coverage.
  const char* kinds[] = {"BTREE", "BTREE", "HASH"};
  unsigned seed = 7;
  // A small generator with a fixed seed lets a failing run be repeated. The draw uses the upper
  // bits because the low bits of such a generator repeat after short cycles; the unsigned
  // arithmetic wraps by definition.
  auto next = [&seed](unsigned range) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % range;
  };
  for (int i = 0; i < 300; ++i) {
    Index index = index_of("", next(5) == 0, {}, kinds[next(3)], i % 3 == 0 ? "t" : "u");
    index.schema = i % 7 == 0 ? "other" : "s";
    index.name = "i" + std::to_string(next(60));
    // The number of parts is drawn once, before the loop, and may be 0, which brings in indexes
    // that cannot be covered.
    for (unsigned c = 0, n = next(4); c < n; ++c) index.columns.push_back(columns[next(4)]);
    // With 60 names for 300 draws many keys repeat, and try_emplace keeps the first index of each.
    // The key is complete before the index is emptied, because std::move is only a cast and the
    // move itself happens inside the call.
    indexes.try_emplace(IndexKey{index.schema, index.table, index.name}, std::move(index));
  }
  std::vector<Index> list = indexes_with_coverage(indexes);
  // The size is compared with the map, not with 300, since repeated keys were dropped.
  ASSERT_EQ(list.size(), indexes.size());
  std::size_t covered = 0;
  for (const Index& a : list) {
    std::optional<std::string> expected;
    // The plain search goes through the whole list in order and stops at the first match, so when
    // several indexes cover one, the earliest must be named. An index meets itself here too, but
    // the same name never covers.
    for (const Index& b : list) {
      if (mysql_index_covered(a, b)) {
        expected = b.name;
        break;
      }
    }
    EXPECT_EQ(a.covered_by, expected) << a.schema << "." << a.table << "." << a.name;
    covered += expected.has_value();
  }
  // These two limits keep the comparison from passing emptily: the draws must give both covered
  // and uncovered indexes.
  EXPECT_GT(covered, 10u);
  EXPECT_LT(covered, list.size());
}

// The room a report's text is written into: never less than the text, and no more for texts
// without escapes.
TEST(Reports, TextBoundHoldsTheWrittenText) {
  const std::string escapes(1000, '\x01');
  // Where exact is false only the lower limit is checked; the bound may be larger there but need
  // not be.
  struct Case {
    json::Value value;
    bool exact;
  } cases[] = {
      {json::Value(nullptr), true},
      {json::Value(false), false},
      {json::Value("plain text with \xe2\x82\xac and \xf0\x9f\x98\x80"), true},
      {json::Value(escapes), true},
      {json::Value("quote \" backslash \\ line\nend\t"), false},
      {json::Value("ill-formed \xff\xfe\xc3 and cut \xe2\x82"), false},
      {json::Value(std::numeric_limits<std::int64_t>::min()), false},
      {json::Value(-1.2345678901234567e-308), false},
      {json::Value(json::Array{}), true},
      {json::Value(json::Object{}), true},
      {json::Object{{"k\x01y", json::Array{1, "a", nullptr, json::Object{{"x", true}}}},
                    {"", json::Array{json::Array{}}},
                    {"escapes", escapes}},
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The real serializer gives the length to compare with, so a change in how it escapes or
    // writes numbers shows up here.
    const std::size_t written = serialize_command_value(c.value).size();
    EXPECT_GE(compact_text_bound(c.value), written) << "case " << i;
    if (c.exact) {
      EXPECT_EQ(compact_text_bound(c.value), written) << "case " << i;
    }
    ++i;
  }
}

// The prefix "Innodb_" is matched by case, which leaves out "innodb_lower", while the bare prefix
// itself counts as a name. It sorts first because a string comes before its own extensions.
TEST(Innodb, MetricsSortedByName) {
  StatusMap status{{"Innodb_rows_read", "1"},
                   {"Innodb_buffer_pool_reads", "2"},
                   {"innodb_lower", "3"},
                   {"Uptime", "4"},
                   {"Innodb_", "5"}};
  auto metrics = innodb_metrics(status);
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0].first, "Innodb_");
  EXPECT_EQ(metrics[1].first, "Innodb_buffer_pool_reads");
  EXPECT_EQ(metrics[2].first, "Innodb_rows_read");
  EXPECT_TRUE(innodb_metrics({{"Uptime", "1"}}).empty());
}

// Column names are paired with cells by position. A NULL cell is left out but an empty one stays,
// so absent and empty remain distinct. The repeated Master_Port takes the later 3307, and
// Connection_name lies past the end of the row and gets no key.
TEST(Replication, ChannelObject) {
  json::Value channel = mysql_channel_from_row(
      {"Slave_IO_State", "Master_Port", "Empty", "Gone", "Master_Port", "Connection_name"},
      Row{text("Waiting"), text("3306"), text(""), kNull, text("3307")});
  EXPECT_EQ(serialize_command_value(channel),
            "{\"Empty\":\"\",\"Master_Port\":\"3307\",\"Slave_IO_State\":\"Waiting\"}");
}

// A null engine leaves the field unset, and a fraction of 0 leaves out the auto-increment data.
// The sizes are fixed at 100 + 10 bytes, which gives the database total checked later.
Table table_of(const char* name, const char* engine, bool primary, double fraction = 0,
               std::int64_t rows = 0) {
  Table table;
  table.schema = "s";
  table.name = name;
  if (engine != nullptr) table.engine = engine;
  table.has_primary_key = primary;
  table.rows = rows;
  table.data_bytes = 100;
  table.index_bytes = 10;
  // The next value is worked back from the fraction against a limit of 10000000, so 0.95 gives
  // about 9500000.
  if (fraction > 0)
    table.auto_increment =
        AutoIncrement{"id", "int", static_cast<std::uint64_t>(fraction * 1e7), 10000000, fraction};
  return table;
}

// Keeps the findings' order, so comparing the result checks both which rules fired and in what
// sequence.
std::vector<std::string> rules(const Overview& overview) {
  std::vector<std::string> out;
  for (const Insight& insight : overview.insights) out.push_back(insight.rule);
  return out;
}

TEST(Overview, FindingRules) {
  StatusMap variables{{"max_connections", "100"}, {"innodb_buffer_pool_size", "134217728"}};
  // The shared variables set a limit of 100 connections; each run changes only the status, the
  // tables and whether digests are available.
  auto run = [&](StatusMap status, std::vector<Table> tables, bool digests) {
    return mysql_overview_from(status, variables, tables, std::nullopt, digests);
  };
  // The connection rule includes its edge: 80 of 100 raises it and 79 does not.
  EXPECT_EQ(rules(run({{"Threads_connected", "80"}}, {}, true)),
            (std::vector<std::string>{"mysql.connections"}));
  EXPECT_TRUE(rules(run({{"Threads_connected", "79"}}, {}, true)).empty());
  // A limit of 0 gives no share to compare with, so no finding is made.
  EXPECT_TRUE(mysql_overview_from({{"Threads_connected", "80"}}, {{"max_connections", "0"}}, {},
                                  std::nullopt, true)
                  .insights.empty());
  // A count of 0 waits is an ordinary reading; a single wait is enough for the finding below.
  EXPECT_TRUE(rules(run({{"Innodb_row_lock_current_waits", "0"}}, {}, true)).empty());
  Overview waits = run({{"Innodb_row_lock_current_waits", "1"}}, {}, true);
  ASSERT_EQ(waits.insights.size(), 1u);
  EXPECT_EQ(waits.insights[0].evidence,
            (std::vector<std::pair<std::string, std::string>>{{"Waiting", "1"}}));
  EXPECT_EQ(waits.insights[0].view, "locks");

  // Each table tests one edge. "innodb" in lower case and a missing engine escape the primary key
  // rule, which wants exactly "InnoDB". A used share of 0.9 is still quiet, while 0.9000001 is
  // reported, on MyISAM too, since the ID rule does not look at the engine. Passing false for
  // digests adds the last finding.
  Overview tables =
      run({},
          {table_of("lower", "innodb", false), table_of("none", nullptr, false),
           table_of("nopk", "InnoDB", false, 0.95, 42), table_of("exact", "InnoDB", true, 0.9),
           table_of("over", "MyISAM", true, 0.9000001)},
          false);
  EXPECT_EQ(rules(tables),
            (std::vector<std::string>{"mysql.no_primary_key", "mysql.auto_increment",
                                      "mysql.auto_increment", "mysql.statement_statistics"}));
  EXPECT_EQ(tables.insights[0].title, "s.nopk has no primary key");
  EXPECT_EQ(tables.insights[0].evidence,
            (std::vector<std::pair<std::string, std::string>>{{"Rows (estimated)", "42"}}));
  EXPECT_EQ(tables.insights[1].title, "s.nopk is near its ID limit");
  EXPECT_EQ(tables.insights[2].title, "s.over is near its ID limit");
  EXPECT_EQ(tables.insights[3].severity, Severity::Info);
  // The statistics finding has no view to open, as the one it concerns is the one lacking data.
  EXPECT_EQ(tables.insights[3].view, std::nullopt);
  // Tables without findings count as well: 5 * 110 = 550 bytes.
  EXPECT_EQ(tables.tables, 5u);
  EXPECT_EQ(tables.database_bytes, 550);

  // Without status or tables, only the missing digests remain to report, so the finding is at
  // index 0.
  Overview info_only = run({}, {}, false);
  EXPECT_EQ(serialize_command_value(insight_to_value(info_only.insights.at(0))),
            "{\"rule\":\"mysql.statement_statistics\",\"severity\":\"info\",\"title\":\"Statement "
            "statistics unavailable\",\"detail\":\"Enable performance_schema and grant access to "
            "statement digests to use the Queries view.\",\"evidence\":[],\"view\":null}");
}

// The hit ratio is 1 - reads / requests. With 5 reads for 4 requests that is -0.25, which is
// raised to 0.0 so that the figure stays a valid share.
TEST(Overview, FiguresAndCacheRatio) {
  StatusMap status{{"Uptime", "12.7"},
                   {"Threads_running", "ON"},
                   {"Innodb_buffer_pool_reads", "5"},
                   {"Innodb_buffer_pool_read_requests", "4"}};
  Overview overview = mysql_overview_from(status, {}, {}, std::string("shop"), true);
  EXPECT_EQ(overview.uptime_seconds, 12);
  // "ON" is no number, so the figure is absent rather than 0.
  EXPECT_EQ(overview.running, std::nullopt);
  EXPECT_EQ(overview.cache_hit_ratio, 0.0);
  // With no requests there is nothing to divide by, and the ratio is absent, not 0.
  status["Innodb_buffer_pool_read_requests"] = "0";
  EXPECT_EQ(mysql_overview_from(status, {}, {}, std::nullopt, true).cache_hit_ratio, std::nullopt);
  // Here the ratio is 1 - 5 / 100 = 0.95.
  status["Innodb_buffer_pool_read_requests"] = "100";
  EXPECT_DOUBLE_EQ(*mysql_overview_from(status, {}, {}, std::nullopt, true).cache_hit_ratio, 0.95);
  // This overview was made before the status was changed, so it still shows the ratio of 0.0.
  // Figures without a source are written as null, while the table count and byte total are 0.
  EXPECT_EQ(serialize_command_value(overview_to_json(overview)),
            "{\"database\":\"shop\",\"uptime_seconds\":12,\"connections\":null,\"running\":null,"
            "\"max_connections\":null,\"questions\":null,\"slow_queries\":null,\"row_lock_waits\":"
            "null,\"buffer_pool_bytes\":null,\"cache_hit_ratio\":0.0,\"database_bytes\":0,"
            "\"tables\":0,\"insights\":[]}");
}

// A status value that is no number, such as "" or "OFF", gives no entry, so a chart has a gap
// instead of a false zero. "1.5e3" is read as 1500, and the lower-case threads_connected does not
// replace the real one.
TEST(Series, SampleFromStatus) {
  SeriesSample sample = mysql_series_from_status({{"Threads_connected", "12345"},
                                                  {"Threads_running", "1.5e3"},
                                                  {"Innodb_buffer_pool_pages_dirty", ""},
                                                  {"Innodb_row_lock_current_waits", "OFF"},
                                                  {"Questions", " 7"},
                                                  {"threads_connected", "1"},
                                                  {"Bytes_sent", "9"},
                                                  {"Com_commit", "2"}});
  EXPECT_EQ(sample.gauges, (std::vector<std::pair<std::string, double>>{
                               {"connections.connected", 12345}, {"connections.running", 1500}}));
  // Commits come before net.sent although the map above lists Bytes_sent first.
  EXPECT_EQ(sample.counters,
            (std::vector<std::pair<std::string, double>>{{"commits", 2}, {"net.sent", 9}}));
  // An empty status gives empty lists, not entries filled with zeros.
  SeriesSample empty = mysql_series_from_status({});
  EXPECT_TRUE(empty.gauges.empty());
  EXPECT_TRUE(empty.counters.empty());
}

}  // namespace
}  // namespace tavolk::mysql
