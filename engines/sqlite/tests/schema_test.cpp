// The schema analysis: tables, primary keys, row counts, statistics estimates, indexes with
// their issues and the foreign keys no index supports.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

#include "deadline.hpp"
#include "schema.hpp"
#include "sizes.hpp"
#include "tavolk/core/json/write.hpp"
#include "test_files.hpp"

namespace tavolk::sqlite {
namespace {

using testing::RawDatabase;
using testing::TempFolder;
namespace fs = std::filesystem;

// A full minute, far more than counting a handful of rows takes, so time does not decide the
// outcome where it is used. Tests about a spent budget pass zero milliseconds instead.
constexpr std::chrono::milliseconds kGenerousBudget{60000};

// The default table "t" puts indexes of one case on the same table, which coverage requires; a
// case about foreign tables passes another name. The unique and partial flags stay at their
// defaults, and the two helpers below each set one of them on top of this.
Index plain(std::string name, std::vector<std::string> columns, std::string table = "t") {
  Index index;
  index.name = std::move(name);
  index.table = std::move(table);
  index.columns = std::move(columns);
  index.origin = "index";
  return index;
}

Index unique(std::string name, std::vector<std::string> columns) {
  Index index = plain(std::move(name), std::move(columns));
  index.unique = true;
  return index;
}

Index partial(std::string name, std::vector<std::string> columns) {
  Index index = plain(std::move(name), std::move(columns));
  index.partial = true;
  return index;
}

// "name:issue:covered_by" for each flagged index, in list order.
std::vector<std::string> flags(std::vector<Index> indexes) {
  // Marking writes issue and covered_by into the elements themselves, so it runs on the by-value
  // parameter and leaves the caller's case table as it was.
  sqlite_mark_index_issues(indexes);
  std::vector<std::string> out;
  for (const Index& index : indexes) {
    if (index.issue) out.push_back(index.name + ":" + *index.issue + ":" + *index.covered_by);
    EXPECT_EQ(index.issue.has_value(), index.covered_by.has_value()) << index.name;
  }
  return out;
}

// An index is flagged when another one on the same table makes it unnecessary: "redundant" if the
// other has the same leading columns and more, "duplicate" if the columns are identical. Of two
// identical plain indexes only the later is flagged, since flagging both would suggest dropping
// both; a unique twin covers a plain one from either position, because it also enforces a
// constraint.
TEST(SqliteIndexIssues, CasesOfCoverage) {
  // The placeholder that stands in an index's column list for an expression. Two different
  // expressions share it, so equal lists with this entry do not prove equal indexes.
  const std::string e(kExpressionColumn);
  struct Case {
    const char* what;
    std::vector<Index> indexes;
    // Expected output of flags(). For p(a), q(a, b), r(a) in that order, p passes to q, which is
    // wider, and becomes redundant. r meets p first, an identical earlier index, and becomes its
    // duplicate even though q would cover it too. An empty list means that nothing is flagged.
    std::vector<std::string> flagged;
  } cases[] = {
      {"identical plain indexes: the later one is the duplicate",
       {plain("p1", {"a", "b"}), plain("p2", {"a", "b"})},
       {"p2:duplicate:p1"}},
      {"plain index before a unique one on the same column",
       {plain("p", {"a"}), unique("u", {"a"})},
       {"p:duplicate:u"}},
      {"plain index after a unique one on the same column",
       {unique("u", {"a"}), plain("p", {"a"})},
       {"p:duplicate:u"}},
      {"a prefix of another index is redundant",
       {plain("p", {"a"}), plain("q", {"a", "b"})},
       {"p:redundant:q"}},
      {"only leading columns count", {plain("p", {"a"}), plain("q", {"b", "a"})}, {}},
      {"unique indexes are never flagged",
       {unique("u1", {"a"}), unique("u2", {"a"}), unique("u3", {"a"}), plain("q", {"a", "b"})},
       {}},
      {"a partial index is never flagged and never covers",
       {partial("p", {"a"}), plain("q", {"a"}), plain("r", {"b"}), partial("s", {"b", "c"})},
       {}},
      {"expression indexes are never flagged and never cover",
       {plain("p", {e}), plain("q", {e}), plain("r", {"a"}), plain("s", {"a", e})},
       {}},
      {"the first qualifying index in list order decides",
       {plain("p", {"a"}), plain("q", {"a", "b"}), plain("r", {"a"})},
       {"p:redundant:q", "r:duplicate:p"}},
      {"a later identical non-unique index does not qualify; the search goes on",
       {plain("p", {"a"}), plain("q", {"a"}), plain("r", {"a", "b"})},
       {"p:redundant:r", "q:duplicate:p"}},
      {"other tables never cover", {plain("p", {"a"}), plain("q", {"a", "b"}, "other")}, {}},
      {"columns compare exactly, letter case included",
       {plain("p", {"a"}), plain("q", {"A", "b"})},
       {}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the description
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(flags(c.indexes), c.flagged) << c.what;
}

TEST(SqliteForeignKeys, CasesOfSupport) {
  // Both tables have the primary key column a, but only this one has it as an alias of the rowid.
  // The rowid's own b-tree then finds rows by a without an index, which is why the first case
  // passes with an empty index list.
  TableInfo rowid_table{"child", "table", {"a"}, std::string("a"), 3, false, false};
  TableInfo without_rowid{"child", "table", {"a"}, std::nullopt, 3, true, false};
  // Places the index on "child", the table of the candidate key. The case about another table's
  // index calls plain() directly to get around that.
  auto index = [](std::vector<std::string> columns, bool is_partial = false) {
    Index made = plain("i", std::move(columns), "child");
    made.partial = is_partial;
    return made;
  };
  auto key = [](std::vector<std::string> columns) {
    return ForeignKeyCandidate{"child", std::move(columns), "parent"};
  };
  struct Case {
    const char* what;
    TableInfo table;
    std::vector<Index> indexes;
    ForeignKeyCandidate candidate;
    // The expected answer. A key is supported when its columns, in whatever order, are exactly the
    // leading columns of a full index on its table. For key (a, b), the first two columns of (a,
    // b, c) are a and b, which fits; those of (a, c, b) are a and c, so b is missing. A key
    // without columns asks for zero leading columns, which a full index satisfies.
    bool supported;
  } cases[] = {
      {"the rowid alias supports a key on it", rowid_table, {}, key({"a"}), true},
      {"a WITHOUT ROWID table needs an index", without_rowid, {}, key({"a"}), false},
      {"the rowid alias does not support another column", rowid_table, {}, key({"b"}), false},
      {"the rowid alias does not support two columns", rowid_table, {}, key({"a", "b"}), false},
      {"same columns in another order", rowid_table, {index({"b", "a"})}, key({"a", "b"}), true},
      {"leading columns of a wider index",
       rowid_table,
       {index({"a", "b", "c"})},
       key({"a", "b"}),
       true},
      {"a column not among the leading ones",
       rowid_table,
       {index({"a", "c", "b"})},
       key({"a", "b"}),
       false},
      {"an index narrower than the key", rowid_table, {index({"a"})}, key({"a", "b"}), false},
      {"a partial index never supports",
       rowid_table,
       {index({"a", "b"}, true)},
       key({"a", "b"}),
       false},
      {"an index of another table", rowid_table, {plain("i", {"b"}, "other")}, key({"b"}), false},
      {"a key without columns takes any full index", without_rowid, {index({"z"})}, key({}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlite_foreign_key_indexed(c.candidate, {c.table}, c.indexes), c.supported) << c.what;
  }
}

// Covers the filtering and the choice of row count together. The key a(y) drops out because
// covers_a_y supports it, while the three keys on x stay in candidate order.
TEST(SqliteForeignKeys, UnindexedKeysCarryTheBestRowCount) {
  std::vector<TableInfo> tables = {{"a", "table", {}, std::nullopt, 1, false, false},
                                   {"b", "table", {}, std::nullopt, 1, false, false},
                                   {"c", "table", {}, std::nullopt, 1, false, false}};
  std::vector<ForeignKeyCandidate> candidates = {
      {"a", {"x"}, "p"}, {"b", {"x"}, "p(id)"}, {"c", {"x"}, "p"}, {"a", {"y"}, "q"}};
  std::vector<Index> indexes = {plain("covers_a_y", {"y"}, "a")};
  // Table a is in both maps with different numbers so the result shows which one wins: the exact 6
  // replaces the estimate 5. Table b has only the estimate 7, and c is in neither map, so its
  // count stays empty instead of becoming zero.
  RowCounts estimates = {{"a", 5}, {"b", 7}};
  RowCounts exact = {{"a", 6}};
  std::vector<ForeignKey> expected = {
      {"a", {"x"}, "p", 6}, {"b", {"x"}, "p(id)", 7}, {"c", {"x"}, "p", std::nullopt}};
  EXPECT_EQ(sqlite_unindexed_foreign_keys(candidates, tables, indexes, estimates, exact), expected);
}

TEST(SqliteSchema, IndexesAndForeignKeysOfARealFile) {
  TempFolder folder;
  // Each declaration stands for one way an index can arise or fail to help: UNIQUE and the WITHOUT
  // ROWID key bring indexes of their own, an INTEGER PRIMARY KEY brings none, and the three
  // explicit indexes on child are plain, over an expression, and partial.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE parent(id INTEGER PRIMARY KEY, a, b, UNIQUE(a, b));
    CREATE TABLE child(
      id INTEGER PRIMARY KEY, p INT REFERENCES parent, x, y, z,
      FOREIGN KEY (x, y) REFERENCES parent(a, b),
      FOREIGN KEY (z) REFERENCES parent(id));
    CREATE INDEX child_x ON child(x);
    CREATE INDEX child_expr ON child(lower(z), id);
    CREATE INDEX child_part ON child(p) WHERE p > 0;
    CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
    CREATE TABLE ref(id INTEGER PRIMARY KEY REFERENCES parent);
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);

  // The null argument means that no object sizes are known, which is why bytes is expected to be
  // empty further down.
  auto child = sqlite_collect_indexes(*connection, "child", nullptr);
  ASSERT_TRUE(child) << child.error().text();
  std::map<std::string, Index> by_name;
  for (const Index& index : *child) by_name[index.name] = index;
  // Checked before the lookups because operator[] on the map would quietly create an empty Index
  // for a missing name. Going through the map also keeps the test independent of the order in
  // which indexes are listed.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["child_x"].columns, (std::vector<std::string>{"x"}));
  EXPECT_EQ(by_name["child_x"].origin, "index");
  EXPECT_EQ(by_name["child_x"].sql, "CREATE INDEX child_x ON child(x)");
  // lower(z) has no column name to report and appears as the placeholder, while the ordinary
  // column beside it keeps its name and position.
  EXPECT_EQ(by_name["child_expr"].columns, (std::vector<std::string>{"<expression>", "id"}));
  EXPECT_TRUE(by_name["child_part"].partial);
  EXPECT_EQ(by_name["child_part"].bytes, std::nullopt);

  auto parent = sqlite_collect_indexes(*connection, "parent", nullptr);
  ASSERT_TRUE(parent);
  ASSERT_EQ(parent->size(), 1u);
  // SQLite makes this index itself to enforce UNIQUE(a, b) and stores no CREATE INDEX text for it,
  // hence the empty sql below.
  EXPECT_EQ((*parent)[0].name, "sqlite_autoindex_parent_1");
  EXPECT_EQ((*parent)[0].origin, "unique");
  EXPECT_TRUE((*parent)[0].unique);
  EXPECT_EQ((*parent)[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*parent)[0].sql, std::nullopt);

  auto kv = sqlite_collect_indexes(*connection, "kv", nullptr);
  ASSERT_TRUE(kv);
  ASSERT_EQ(kv->size(), 1u);
  // A WITHOUT ROWID table is stored in its primary key's b-tree, and SQLite lists that key as an
  // index. The id of parent, a rowid alias, has no such entry.
  EXPECT_EQ((*kv)[0].origin, "primary key");

  // The parent text carries columns only where the declaration names them: REFERENCES parent(id)
  // gives "parent(id)", while the bare REFERENCES parent on p gives "parent".
  auto keys = sqlite_collect_foreign_keys(*connection, "child");
  ASSERT_TRUE(keys);
  // Constraint ids count from the last declared one.
  std::vector<ForeignKeyCandidate> expected = {
      {"child", {"z"}, "parent(id)"},
      {"child", {"x", "y"}, "parent(a, b)"},
      {"child", {"p"}, "parent"},
  };
  EXPECT_EQ(*keys, expected);

  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis) << analysis.error().text();
  // child(z) has no index; child(x, y) only has child_x on (x); child(p) only a partial
  // index; ref(id) is the rowid.
  std::vector<ForeignKey> unindexed = {
      {"child", {"z"}, "parent(id)", 0},
      {"child", {"x", "y"}, "parent(a, b)", 0},
      {"child", {"p"}, "parent", 0},
  };
  // The tables are empty, so each key carries an exact count of 0. That differs from an empty
  // optional, which means the count is unknown.
  EXPECT_EQ(analysis->unindexed_foreign_keys, unindexed);
  std::map<std::string, Table> tables;
  for (const Table& table : analysis->tables) tables[table.name] = table;
  EXPECT_EQ(tables["child"].foreign_keys, 3u);
  EXPECT_EQ(tables["child"].indexes, 3u);
  // This counts the keys a table declares, supported or not: ref has one here although its key is
  // absent from the unindexed list above.
  EXPECT_EQ(tables["ref"].foreign_keys, 1u);
  EXPECT_EQ(tables["kv"].primary_key, (std::vector<std::string>{"k"}));
  EXPECT_TRUE(tables["kv"].without_rowid);
}

// Each view's analysis keeps what that view shows of the whole one, and nothing the view
// does not show.
TEST(SqliteSchema, EachUseKeepsWhatItsViewShows) {
  TempFolder folder;
  // The schema gives each view something to lose. child_x and child_x_again are both covered by
  // other indexes, child_xy supports the key (x, y), and the key on p has no index.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE parent(id INTEGER PRIMARY KEY, a, b, UNIQUE(a, b));
    CREATE TABLE child(id INTEGER PRIMARY KEY, p INT REFERENCES parent, x, y,
                       FOREIGN KEY (x, y) REFERENCES parent(a, b));
    CREATE INDEX child_x ON child(x);
    CREATE INDEX child_xy ON child(x, y);
    CREATE INDEX child_x_again ON child(x);
    INSERT INTO parent VALUES (1, 1, 1), (2, 2, 2);
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto sizes = sqlite_read_sizes(*connection, kGenerousBudget);
  // Two separate checks: the call succeeded, and it delivered sizes. A successful call without
  // sizes would let the comparisons below run on unknown sizes.
  ASSERT_TRUE(sizes && *sizes);
  // ASSERT macros return void and cannot be used in a lambda that returns a value. A failed
  // analysis is therefore recorded with EXPECT and an empty one returned, so that the dereference
  // happens only on success.
  auto collect = [&](SchemaUse use) {
    auto analysis = sqlite_collect_schema(*connection, *sizes, kGenerousBudget, use);
    EXPECT_TRUE(analysis) << analysis.error().text();
    return analysis ? std::move(*analysis) : SchemaAnalysis{};
  };
  // The yardstick for the narrower uses below. The two size checks after it pin down that there
  // are indexes and an unsupported key to compare, since otherwise equal results could just be
  // equally empty.
  const SchemaAnalysis whole = collect(SchemaUse::Everything);
  ASSERT_EQ(whole.unindexed_foreign_keys.size(), 1u);  // child(p)
  ASSERT_EQ(whole.indexes.size(), 4u);

  const SchemaAnalysis tables = collect(SchemaUse::Tables);
  // The table entries must match in full, including their numbers of indexes and foreign keys,
  // even though this use returns neither the index list nor the unindexed keys.
  EXPECT_EQ(tables.tables, whole.tables);
  EXPECT_TRUE(tables.indexes.empty());
  EXPECT_TRUE(tables.unindexed_foreign_keys.empty());
  // Comparing the written JSON also covers fields outside the table list, such as analyzed and
  // sizes_known, so the view reads the same from the reduced analysis.
  EXPECT_EQ(json::write(sqlite_tables_to_value(tables)),
            json::write(sqlite_tables_to_value(whole)));

  const SchemaAnalysis indexes = collect(SchemaUse::Indexes);
  EXPECT_TRUE(indexes.tables.empty());
  // The output of this view holds the unindexed foreign keys and sizes_known beside the indexes,
  // so equality here shows that those survive without the tables.
  EXPECT_EQ(json::write(sqlite_indexes_to_value(indexes)),
            json::write(sqlite_indexes_to_value(whole)));

  const SchemaAnalysis overview = collect(SchemaUse::Overview);
  EXPECT_EQ(overview.tables, whole.tables);
  EXPECT_EQ(overview.unindexed_foreign_keys, whole.unindexed_foreign_keys);
  // The loop uses one position for both lists, so a difference in length has to end the test here.
  ASSERT_EQ(overview.indexes.size(), whole.indexes.size());
  for (std::size_t i = 0; i < whole.indexes.size(); ++i) {
    SCOPED_TRACE(whole.indexes[i].name);
    EXPECT_EQ(overview.indexes[i].name, whole.indexes[i].name);
    EXPECT_EQ(overview.indexes[i].issue, whole.indexes[i].issue);
    EXPECT_EQ(overview.indexes[i].covered_by, whole.indexes[i].covered_by);
    // Issues are worked out from the column lists, so an overview may drop the columns only after
    // the marking is done. The two expectations on issue and covered_by above would fail if they
    // were dropped earlier.
    EXPECT_TRUE(overview.indexes[i].columns.empty());
    EXPECT_EQ(overview.indexes[i].sql, std::nullopt);
  }
  EXPECT_EQ(overview.analyzed, whole.analyzed);
  EXPECT_EQ(overview.views, whole.views);
  EXPECT_EQ(overview.triggers, whole.triggers);
}

TEST(SqliteSchema, ForeignKeysInAnyWritingOfTheirTableText) {
  TempFolder folder;
  // The stored table text differs in letter case, in column or table constraint form, and in
  // having been extended by ALTER TABLE, which adds the new column to that text. The last table
  // has the keyword as its name but declares no key, so finding the word in the text is not enough
  // to count one.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE parent(id INTEGER PRIMARY KEY);
    CREATE TABLE lower_case(p INT references parent);
    CREATE TABLE mixed_case(p INT, FOREIGN KEY (p) ReFeReNcEs parent(id));
    CREATE TABLE altered(x);
    ALTER TABLE altered ADD COLUMN p INT REFERENCES parent;
    CREATE TABLE "references"(x);
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis) << analysis.error().text();
  std::map<std::string, std::uint64_t> keys;
  for (const Table& table : analysis->tables) keys[table.name] = table.foreign_keys;
  EXPECT_EQ(
      keys,
      (std::map<std::string, std::uint64_t>{
          {"altered", 1}, {"lower_case", 1}, {"mixed_case", 1}, {"parent", 0}, {"references", 0}}));
  // The three keys on p, none of which has an index; parent and "references" add nothing.
  EXPECT_EQ(analysis->unindexed_foreign_keys.size(), 3u);
}

TEST(SqliteSchema, TablesOfTheMainDatabaseOnly) {
  TempFolder folder;
  // AUTOINCREMENT makes SQLite create sqlite_sequence, and fts5 creates shadow tables, so there
  // are internal tables to leave out. sqliteish starts like an internal name but lacks the
  // underscore of the reserved prefix "sqlite_", so it must stay. The name with an apostrophe and
  // double quotes breaks any statement that inserts it without proper quoting.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v);
    INSERT INTO seq(v) VALUES (1), (2);
    CREATE TABLE sqliteish(a);
    CREATE TABLE strict_one(a INT, b TEXT, PRIMARY KEY (b, a)) STRICT;
    CREATE TABLE "it's ""quoted""" (id INT PRIMARY KEY, parent REFERENCES seq);
    CREATE INDEX "it's index" ON "it's ""quoted"""(parent);
    INSERT INTO "it's ""quoted""" VALUES (1, 1), (2, 2), (3, 1);
    CREATE TABLE bigint_key(id BIGINT PRIMARY KEY);
    CREATE TABLE lower_key(id integer PRIMARY KEY);
    CREATE VIEW v AS SELECT * FROM seq;
    CREATE TRIGGER tr AFTER INSERT ON seq BEGIN SELECT 1; END;
    CREATE VIRTUAL TABLE docs USING fts5(body);
    INSERT INTO docs VALUES ('one'), ('two');
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis) << analysis.error().text();

  std::vector<std::string> names;
  for (const Table& table : analysis->tables) names.push_back(table.name);
  // By name; fts5's shadow tables, sqlite_sequence and the view are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"bigint_key", "docs", "it's \"quoted\"", "lower_key",
                                             "seq", "sqliteish", "strict_one"}));
  EXPECT_EQ(analysis->views, 1);
  EXPECT_EQ(analysis->triggers, 1);
  // ANALYZE has not run and the sizes argument was null, so both flags are off.
  EXPECT_FALSE(analysis->analyzed);
  EXPECT_FALSE(analysis->sizes_known);

  // Position 2 in the name order checked above. Its two indexes are "it's index" and the automatic
  // one for id: INT is not INTEGER, so that primary key is no rowid alias and needs an index of
  // its own.
  EXPECT_EQ(testing::compact(sqlite_table_to_value(analysis->tables[2])),
            R"({"name":"it's \"quoted\"","kind":"table","without_rowid":false,"strict":false,)"
            R"("columns":2,"primary_key":["id"],"rows":3,"rows_estimated":false,"bytes":null,)"
            R"("index_bytes":null,"unused_bytes":null,"indexes":2,"foreign_keys":1})");
  // fts5 counts its hidden columns too.
  EXPECT_EQ(testing::compact(sqlite_table_to_value(analysis->tables[1])),
            R"({"name":"docs","kind":"virtual","without_rowid":false,"strict":false,)"
            R"("columns":3,"primary_key":[],"rows":2,"rows_estimated":false,"bytes":null,)"
            R"("index_bytes":null,"unused_bytes":null,"indexes":0,"foreign_keys":0})");
  // The columns come in the order of the PRIMARY KEY clause, b before a, not in the order in which
  // the table declares them.
  EXPECT_EQ(analysis->tables[6].primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(analysis->tables[6].strict);

  // Only a single column declared exactly INTEGER aliases the rowid: a key on the BIGINT
  // one needs an index.
  auto keys = sqlite_collect_foreign_keys(*connection, "it's \"quoted\"");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // The key on parent is supported by "it's index", which also shows that the quoted table name
  // matches between the table, its index and its key.
  EXPECT_TRUE(analysis->unindexed_foreign_keys.empty());
}

TEST(SqliteSchema, RowidAliasNeedsOneIntegerColumn) {
  TempFolder folder;
  // The letter prefixes make the name order equal to the order written here, so the aliases can be
  // compared by position. The type name matches in any letter case, but INT and BIGINT do not
  // count, nor do a key of two columns, a WITHOUT ROWID table, which has no rowid to alias, or an
  // INTEGER column that is no key.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE a_integer(id INTEGER PRIMARY KEY);
    CREATE TABLE b_mixed_case(id InTeGeR PRIMARY KEY);
    CREATE TABLE c_int(id INT PRIMARY KEY);
    CREATE TABLE d_bigint(id BIGINT PRIMARY KEY);
    CREATE TABLE e_pair(id INTEGER, b INTEGER, PRIMARY KEY (id, b));
    CREATE TABLE f_without_rowid(id INTEGER PRIMARY KEY) WITHOUT ROWID;
    CREATE TABLE g_no_key(id INTEGER);
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto tables = sqlite_list_tables(*connection);
  ASSERT_TRUE(tables) << tables.error().text();
  std::vector<std::optional<std::string>> aliases;
  for (const TableInfo& table : *tables) aliases.push_back(table.rowid_alias);
  std::vector<std::optional<std::string>> expected = {
      "id", "id", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(aliases, expected);
  // e_pair and g_no_key both lack an alias, for different reasons: the first has a key of two
  // columns, the second has no key at all.
  EXPECT_EQ((*tables)[4].primary_key, (std::vector<std::string>{"id", "b"}));
  EXPECT_TRUE((*tables)[6].primary_key.empty());
}

TEST(SqliteSchema, EmptyDatabase) {
  TempFolder folder;
  // Setting the version makes SQLite write the database header, which gives a valid file that
  // still has no tables.
  testing::make_database(folder / "empty.db", "PRAGMA user_version = 1;");
  auto connection = sqlite_open(folder / "empty.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->tables.empty());
  // Empty lists are written as empty arrays, so a reader of the JSON finds the same fields as for
  // a filled database.
  EXPECT_EQ(testing::compact(sqlite_tables_to_value(*analysis)),
            R"({"tables":[],"analyzed":false,"sizes_known":false})");
  EXPECT_EQ(testing::compact(sqlite_indexes_to_value(*analysis)),
            R"({"indexes":[],"unindexed_foreign_keys":[],"sizes_known":false})");
  EXPECT_EQ(analysis->views, 0);
  EXPECT_EQ(analysis->triggers, 0);
}

TEST(SqliteStatistics, FirstWordOfTheStatText) {
  // A stat text starts with the table's row count, followed by figures about the index. Only the
  // first word is read, after skipping white space, Unicode spaces included. The byte 0xff is a
  // literal of its own because a hex escape takes in every hex digit that follows, here the 12.
  struct Case {
    std::string stat;
    // Empty when the first word as a whole is not a signed 64-bit integer. "12x 3" yields nothing
    // rather than 12, and one past either limit yields nothing rather than a clamped or wrapped
    // value.
    std::optional<std::int64_t> rows;
  } cases[] = {
      {"12345 1 1", 12345},
      {"7", 7},
      {"+5 2", 5},
      {"-5", -5},
      {"\t\n 42 1", 42},
      {"\u00a012\u2003"
       "3",
       12},  // no-break space before, em space after
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x12", std::nullopt},
      {"12x 3", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlite_stat1_rows(c.stat), c.rows) << c.stat;
}

TEST(SqliteStatistics, EstimatesReplaceCountsForAnalyzedTables) {
  TempFolder folder;
  // ANALYZE is what creates sqlite_stat1, since names with the prefix sqlite_ are reserved; its
  // rows are then replaced by chosen ones. The estimates differ from the real contents on purpose:
  // big holds 50 rows but claims 12345, so the result reveals which source was used.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE big(a, b); CREATE INDEX big_a ON big(a);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
      INSERT INTO big SELECT i, i FROM n;
    CREATE TABLE twice(a); CREATE TABLE unusable(a); CREATE TABLE empty_stat(a);
    INSERT INTO twice VALUES (1); INSERT INTO unusable VALUES (1), (2);
    ANALYZE;
    DELETE FROM sqlite_stat1;
    INSERT INTO sqlite_stat1 VALUES ('big', 'big_a', '12345 1');
    INSERT INTO sqlite_stat1 VALUES ('twice', NULL, NULL), ('twice', NULL, 'x12'),
      ('twice', 'i', '500 1'), ('twice', 'j', '600');
    INSERT INTO sqlite_stat1 VALUES ('unusable', NULL, 'x12'), ('empty_stat', NULL, '');
    CREATE TABLE added_later(a); INSERT INTO added_later VALUES (1), (2), (3);
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto estimates = sqlite_read_stat1(*connection);
  ASSERT_TRUE(estimates) << estimates.error().text();
  // For twice, the NULL and the "x12" are passed over and 500 is taken, not 600. unusable and
  // empty_stat have rows in the statistics but no readable number, so they get no entry and are
  // left to be counted.
  EXPECT_EQ(*estimates, (RowCounts{{"big", 12345}, {"twice", 500}}));

  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis);
  // The flag speaks for the database, not for each table: three of the five tables below still
  // have counted rows.
  EXPECT_TRUE(analysis->analyzed);
  std::map<std::string, std::pair<std::optional<std::int64_t>, bool>> rows;
  for (const Table& table : analysis->tables) rows[table.name] = {table.rows, table.rows_estimated};
  using Rows = std::pair<std::optional<std::int64_t>, bool>;
  EXPECT_EQ(rows["big"], Rows(12345, true));
  EXPECT_EQ(rows["twice"], Rows(500, true));
  EXPECT_EQ(rows["unusable"], Rows(2, false));
  // This zero comes from counting an empty table, not from reading the empty stat text as a
  // number, as the false flag shows.
  EXPECT_EQ(rows["empty_stat"], Rows(0, false));
  EXPECT_EQ(rows["added_later"], Rows(3, false));
}

TEST(SqliteStatistics, AStatThatIsNoTextFailsTheAnalysis) {
  TempFolder folder;
  // The columns of sqlite_stat1 have no declared type, so the 5 stays an integer. Text that holds
  // no number and NULL are merely passed over, but a value of another type ends the whole analysis
  // with an error.
  testing::make_database(
      folder / "app.db",
      "CREATE TABLE t(a); ANALYZE; INSERT INTO sqlite_stat1 VALUES ('t', NULL, 5);");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(analysis.error().text(), "The column stat holds an integer where text was expected");
}

TEST(SqliteRowCounts, SmallestFirstUnknownSizesLast) {
  auto table = [](std::string name) {
    return TableInfo{std::move(name), "table", {}, std::nullopt, 1, false, false};
  };
  std::vector<TableInfo> tables = {table("a"), table("b"), table("c"), table("d"), table("e")};
  RowCounts estimates = {{"c", 10}};
  SqliteObjectSizes sizes = {{"a", {8192, 0}}, {"b", {4096, 0}}, {"e", {4096, 0}}};
  // c has an estimate and needs no count. b and e tie at 4096 bytes and keep their list order, a
  // follows with 8192, and d, without a size, goes last. Small tables first means that a limited
  // budget yields as many counts as possible.
  EXPECT_EQ(sqlite_count_order(tables, estimates, &sizes),
            (std::vector<std::string_view>{"b", "e", "a", "d"}));
  // Without sizes the tables that need counting simply keep their list order.
  EXPECT_EQ(sqlite_count_order(tables, estimates, nullptr),
            (std::vector<std::string_view>{"a", "b", "d", "e"}));
  EXPECT_EQ(sqlite_count_order(tables, estimates, &sizes),
            sqlite_count_order(tables, estimates, &sizes));
}

// A virtual table whose module this library lacks: its count fails, counting stops there,
// and the analysis still succeeds.
TEST(SqliteRowCounts, AFailedCountEndsCounting) {
  TempFolder folder;
  // CREATE VIRTUAL TABLE would fail for an unknown module, so the entry is written straight into
  // the schema table. The names place it between the two ordinary tables, and with no sizes given
  // that is also the counting order.
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE a_first(x); INSERT INTO a_first VALUES (1);
    CREATE TABLE z_last(x); INSERT INTO z_last VALUES (1);
    PRAGMA writable_schema = ON;
    INSERT INTO sqlite_schema VALUES
      ('table', 'm_missing', 'm_missing', 0, 'CREATE VIRTUAL TABLE m_missing USING nowhere(x)');
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  auto analysis = sqlite_collect_schema(*connection, nullptr, kGenerousBudget);
  ASSERT_TRUE(analysis) << analysis.error().text();
  std::map<std::string, std::optional<std::int64_t>> rows;
  for (const Table& table : analysis->tables) rows[table.name] = table.rows;
  EXPECT_EQ(rows["a_first"], 1);
  EXPECT_EQ(rows["m_missing"], std::nullopt);
  // z_last could be counted but comes after the failure, so its count stays unknown; a_first was
  // counted before it and keeps its number.
  EXPECT_EQ(rows["z_last"], std::nullopt);
  EXPECT_EQ(analysis->tables[1].kind, "virtual");

  auto tables = sqlite_list_tables(*connection);
  ASSERT_TRUE(tables);
  // Calls the counting step directly, with no estimates, to see the reason it ended along with the
  // counts it had gathered.
  auto counted = sqlite_count_rows(*connection, *tables, {}, nullptr, kGenerousBudget);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->end, CountingEnd::CountFailed);
  EXPECT_EQ(counted->exact, (ExactCounts{{"a_first", 1}}));
  // An estimate for m_missing takes it out of the counting order. The broken table is not touched,
  // and counting reaches z_last.
  counted = sqlite_count_rows(*connection, *tables, {{"m_missing", 5}}, nullptr, kGenerousBudget);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->end, CountingEnd::AllCounted);
  EXPECT_EQ(counted->exact, (ExactCounts{{"a_first", 1}, {"z_last", 1}}));
}

TEST(SqliteRowCounts, ASpentBudgetCountsNothingAndLeavesTheConnectionUsable) {
  TempFolder folder;
  testing::make_database(folder / "app.db", R"(
    CREATE TABLE t(x); INSERT INTO t VALUES (1);
    CREATE TABLE u(x REFERENCES t); CREATE VIEW v AS SELECT 1;
  )");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  // With zero milliseconds the deadline has passed as soon as counting starts. This is not an
  // error: the analysis succeeds and leaves the row counts unknown.
  auto analysis = sqlite_collect_schema(*connection, nullptr, std::chrono::milliseconds(0));
  ASSERT_TRUE(analysis) << analysis.error().text();
  for (const Table& table : analysis->tables) {
    EXPECT_EQ(table.rows, std::nullopt) << table.name;
    EXPECT_FALSE(table.rows_estimated);
  }
  auto tables = sqlite_list_tables(*connection);
  ASSERT_TRUE(tables);
  auto counted = sqlite_count_rows(*connection, *tables, {}, nullptr, std::chrono::milliseconds(0));
  ASSERT_TRUE(counted);
  // Distinguishes running out of time from a count that failed, which ends counting as well.
  EXPECT_EQ(counted->end, CountingEnd::BudgetSpent);
  // The steps after counting ran untouched by the watchdog.
  EXPECT_EQ(analysis->tables[1].foreign_keys, 1u);
  EXPECT_EQ(analysis->views, 1);
  // A new statement on the same connection must run to its end, which it would not if an interrupt
  // from the deadline were still in effect. The view is not among the two tables.
  EXPECT_EQ(sqlite_count_objects(*connection, "table").value(), 2);
}

TEST(SqliteDeadline, DisarmedInTimeNeverFires) {
  TempFolder folder;
  testing::make_database(folder / "app.db", "CREATE TABLE t(x);");
  auto connection = sqlite_open(folder / "app.db", true, testing::quick_limits());
  ASSERT_TRUE(connection);
  {
    // The deadline is an hour away, so the test disarms it long before it could fire. The block
    // ends this watchdog before the next one is set on the same connection.
    DeadlineWatchdog watchdog(connection->handle(),
                              DeadlineWatchdog::Clock::now() + std::chrono::hours(1));
    watchdog.disarm();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_FALSE(watchdog.expired());
    watchdog.disarm();  // idempotent
  }
  {
    // Fired and disarmed: an interrupt left over from it does not reach the next statement.
    DeadlineWatchdog watchdog(connection->handle(), DeadlineWatchdog::Clock::now());
    while (!watchdog.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watchdog.disarm();
    // Disarming does not erase the outcome: a caller can stop the watchdog first and ask
    // afterwards whether time ran out.
    EXPECT_TRUE(watchdog.expired());
  }
  // Would report an interruption instead of the one table if the fired watchdog still affected the
  // connection.
  EXPECT_EQ(sqlite_count_objects(*connection, "table").value(), 1);
}

}  // namespace
}  // namespace tavolk::sqlite
