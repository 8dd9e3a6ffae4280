// The pure parts of the sessions, locks, queries, tables and indexes views: row readers on
// captured rows, the derived lists (blocking, lock tree, index issues), the statements
// chosen by version and sort key, and the JSON forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "indexes.hpp"
#include "locks.hpp"
#include "overview.hpp"
#include "queries.hpp"
#include "sessions.hpp"
#include "tables.hpp"
#include "tavolk/core/json/write.hpp"
#include "vectors.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::Cell;
using testing::fixture_rows;
namespace oid = testing;

TEST(RowReaders, ArraysNullsAndWrongTypes) {
  // Row 0 holds well-formed values, row 1 empty, bounds-prefixed and NULL cells, and row 2
  // malformed ones. Each column is read with the reader for its type, and the last checks cross
  // types on purpose.
  Rows rows = fixture_rows({oid::kInt4Array, oid::kTextArray, oid::kInt2Array, oid::kInt4},
                           {{"{12,34}", R"({lists=50,"a b","q\"x",back\\slash})", "{1,-3}", "7"},
                            {"{}", "{}", "[0:1]={5,6}", std::nullopt},
                            {"{1,NULL}", "{NULL}", "{1,", "x"}});
  EXPECT_EQ(*rows.int32_array(0, 0), (std::vector<std::int32_t>{12, 34}));
  EXPECT_EQ(*rows.text_array(0, 1),
            (std::vector<std::string>{"lists=50", "a b", "q\"x", "back\\\\slash"}));
  // The minus sign matters because key column numbers are signed: PostgreSQL numbers system
  // columns below zero.
  EXPECT_EQ(*rows.int16_array(0, 2), (std::vector<std::int16_t>{1, -3}));
  EXPECT_TRUE(rows.int32_array(1, 0)->empty());
  EXPECT_TRUE(rows.text_array(1, 1)->empty());
  // PostgreSQL writes the bounds in front of an array whose lower bound is not 1. The reader must
  // skip "[0:1]=" and return just 5 and 6.
  EXPECT_EQ(*rows.int16_array(1, 2), (std::vector<std::int16_t>{5, 6}));
  // There are two layers here. The outer one says the read worked, the inner one holds the value
  // or nothing for NULL. The same cell read with the plain int32 reader further down is an error
  // instead.
  EXPECT_EQ(*rows.optional_int32(1, 3), std::nullopt);
  EXPECT_EQ(*rows.optional_int32(0, 3), 7);
  EXPECT_TRUE(rows.is_null(1, 3));
  // A NULL element, a cut array, a non-number and a column of another type are errors,
  // never a crash.
  EXPECT_FALSE(rows.int32_array(2, 0));
  EXPECT_FALSE(rows.text_array(2, 1));
  EXPECT_FALSE(rows.int16_array(2, 2));
  EXPECT_FALSE(rows.int32(2, 3));
  // The cell "{12,34}" would parse as text elements too, so this failure comes from the column's
  // type, not from its content.
  EXPECT_FALSE(rows.text_array(0, 0));
  EXPECT_FALSE(rows.int32(1, 3));
}

// A sessions row: pid, blocked_by and the optional columns as the statement returns them.
std::vector<Cell> session_cells(const char* pid, const char* blocked_by,
                                Cell state = std::nullopt) {
  // Cells are positional: index 9 is the connected time, 13 is blocked_by and 14 the query text.
  // Adding or moving a column means changing this list, the type list in the test and the expected
  // JSON together.
  return {pid,          "alice",      "shop",       "app",  std::nullopt, "client backend",
          state,        std::nullopt, std::nullopt, "10.5", std::nullopt, std::nullopt,
          std::nullopt, blocked_by,   std::nullopt};
}

TEST(Sessions, BlockingFollowsTheListAndDropsUnlistedBlockers) {
  // One type per cell of session_cells, in the same order. The readers check the type, so a
  // shifted entry makes a read fail, and the unchecked dereference in the loop below relies on
  // each read succeeding.
  std::vector<Oid> types = {oid::kInt4,   oid::kText,   oid::kText,   oid::kText,      oid::kText,
                            oid::kText,   oid::kText,   oid::kText,   oid::kText,      oid::kFloat8,
                            oid::kFloat8, oid::kFloat8, oid::kFloat8, oid::kInt4Array, oid::kText};
  // The pids are deliberately out of numeric order, so that list order and pid order give
  // different results. Pids 10 and 99 are named as blockers but have no row of their own.
  Rows rows = fixture_rows(types, {session_cells("40", "{}"), session_cells("30", "{40,10}"),
                                   session_cells("20", "{40}"), session_cells("50", "{99,40}"),
                                   session_cells("60", "{20,30}")});
  std::vector<Session> sessions;
  for (int i = 0; i < rows.size(); ++i) sessions.push_back(*postgres_session_row(rows, i));
  // This turns blocked_by around: each session gets the pids whose blocked_by names it. It has to
  // run after all rows are read, because 40 comes first while the sessions it blocks, 30, 20 and
  // 50, come later.
  derive_blocking(sessions);
  EXPECT_EQ(sessions[0].blocking, (std::vector<std::int32_t>{30, 20, 50}));  // list order
  EXPECT_EQ(sessions[1].blocking, (std::vector<std::int32_t>{60}));
  EXPECT_EQ(sessions[2].blocking, (std::vector<std::int32_t>{60}));
  EXPECT_TRUE(sessions[3].blocking.empty());
  EXPECT_EQ(sessions[3].blocked_by, (std::vector<std::int32_t>{99, 40}));  // 99 is not listed
  // Pid 30 shows both directions. Its blocked_by still carries the unlisted 10, since only the
  // derived blocking list is limited to listed sessions, and absent optional columns are written
  // as null rather than omitted.
  EXPECT_EQ(json::write(sessions_to_json({sessions[1]})),
            R"({"sessions":[{"pid":30,"user":"alice","database":"shop","application":"app",)"
            R"("client":null,"backend_type":"client backend","state":null,)"
            R"("wait_event_type":null,"wait_event":null,"connected_seconds":10.5,)"
            R"("transaction_seconds":null,"query_seconds":null,"state_seconds":null,)"
            R"("blocked_by":[40,10],"blocking":[60],"query":null}]})");
  // No sessions must still give an empty array, not null or a missing key.
  EXPECT_EQ(json::write(sessions_to_json({})), R"({"sessions":[]})");
}

TEST(Locks, TargetsByLockType) {
  // An empty optional stands for a relation name that could not be supplied.
  std::optional<std::string> t = "t", none;
  struct Case {
    const char* type;
    std::optional<std::string> relation;
    std::optional<std::int32_t> page, tuple;
    const char* text;
  } cases[] = {
      {"relation", t, {}, {}, "t"},
      {"relation", "relation 16384", {}, {}, "relation 16384"},
      {"extend", t, {}, {}, "t (extending)"},
      {"page", t, 12, {}, "t page 12"},
      {"tuple", t, 12, 3, "t row (12,3)"},
      {"tuple", none, {}, {}, "? row (0,0)"},
      {"transactionid", none, {}, {}, "transaction 745"},
      {"virtualxid", none, {}, {}, "virtual transaction 3/17"},
      {"object", none, {}, {}, "object 99 of class 1259"},
      {"advisory", none, {}, {}, "advisory lock 1259:99"},
      {"spectoken", none, {}, {}, "spectoken"},
  };
  // Every case gets the same transaction, virtual transaction, class and object ids, so the lock
  // type alone decides which of them appear. A missing relation prints as "?", a missing page or
  // tuple as 0, and an unhandled type such as spectoken prints its own name.
  for (const auto& c : cases)
    EXPECT_EQ(lock_target(c.type, c.relation, c.page, c.tuple, "745", "3/17", "1259", "99"), c.text)
        << c.type;
  // Without a transaction id the text keeps its prefix and trailing space; the absent value is
  // printed as empty and does not fail.
  EXPECT_EQ(lock_target("transactionid", none, {}, {}, none, none, none, none), "transaction ");
}

TEST(Locks, StatementChoosesTheWaitByVersion) {
  // pg_locks has a waitstart column from PostgreSQL 14 on. Below that the statement must not name
  // it, or the server would reject the whole query, so the wait is measured from the start of the
  // query and only for locks not granted.
  EXPECT_NE(locks_query(130000).find("CASE WHEN NOT l.granted THEN extract(epoch FROM now() - "
                                     "a.query_start)::float8 END"),
            std::string::npos);
  EXPECT_EQ(locks_query(130000).find("waitstart"), std::string::npos);
  EXPECT_NE(locks_query(140000).find("extract(epoch FROM now() - l.waitstart)::float8"),
            std::string::npos);
}

TEST(Locks, RowsHiddenAndSummary) {
  std::vector<Oid> types = {oid::kInt4,   oid::kText, oid::kText, oid::kText, oid::kText,
                            oid::kText,   oid::kBool, oid::kText, oid::kInt4, oid::kInt4,
                            oid::kText,   oid::kText, oid::kText, oid::kText, oid::kFloat8,
                            oid::kFloat8, oid::kText};
  // Every row carries a wait of 2.5 seconds, even a granted one. That way a null wait in the
  // result can only come from the reader looking at the granted flag.
  auto row = [](Cell pid, const char* type, const char* mode, const char* granted, Cell relation) {
    return std::vector<Cell>{pid,   "app",     "bob",        "active",     type,
                             mode,  granted,   relation,     std::nullopt, std::nullopt,
                             "745", "3/17",    std::nullopt, std::nullopt, "2.5",
                             "9.5", "SELECT 1"};
  };
  // Two rows can be hidden: pid 12's granted transactionid and virtualxid locks. Pid 11's
  // transactionid lock stays because it is waiting. The last row has no pid, as pg_locks reports
  // for a prepared transaction, and must still be read.
  Rows rows = fixture_rows(types, {row("10", "relation", "AccessExclusiveLock", "f", "t"),
                                   row("11", "transactionid", "ExclusiveLock", "f", std::nullopt),
                                   row("12", "relation", "AccessExclusiveLock", "t", "t"),
                                   row("12", "transactionid", "ExclusiveLock", "t", std::nullopt),
                                   row("12", "virtualxid", "ExclusiveLock", "t", std::nullopt),
                                   row(std::nullopt, "relation", "RowShareLock", "t", "u")});
  // The hidden rows sit at positions 3 and 4, so indexes 0 to 2 mean the same locks whether all is
  // set or not.
  for (bool all : {false, true}) {
    Locks locks;
    // The row reader either appends the lock or counts it as hidden. The hidden count has to be
    // taken here, since a skipped row leaves nothing in the list for the summary step to find.
    for (int i = 0; i < rows.size(); ++i) ASSERT_TRUE(postgres_lock_row(rows, i, all, locks));
    count_lock_summary(locks);
    // The total covers the listed locks only: 4 listed plus 2 hidden gives the 6 rows read.
    EXPECT_EQ(locks.summary.total, all ? 6u : 4u);
    EXPECT_EQ(locks.summary.waiting, 2u);
    EXPECT_EQ(locks.summary.access_exclusive, 1u);  // the waiting one does not count
    EXPECT_EQ(locks.summary.hidden, all ? 0u : 2u);
    EXPECT_EQ(locks.locks[0].wait_seconds, 2.5);
    EXPECT_EQ(locks.locks[2].wait_seconds, std::nullopt);  // granted
    EXPECT_EQ(locks.locks[1].target, "transaction 745");
  }
  Locks locks;
  for (int i = 0; i < rows.size(); ++i) ASSERT_TRUE(postgres_lock_row(rows, i, false, locks));
  count_lock_summary(locks);
  // Cutting the list after counting keeps the expected text short. The summary below still says 4
  // locks, which shows that the JSON step writes the stored counts and does not recount.
  locks.locks.resize(1);
  EXPECT_EQ(json::write(locks_to_json(locks)),
            R"({"tree":[],"locks":[{"pid":10,"application":"app","user":"bob","state":"active",)"
            R"("lock_type":"relation","mode":"AccessExclusiveLock","granted":false,)"
            R"("relation":"t","target":"t","wait_seconds":2.5,"transaction_seconds":9.5,)"
            R"("query":"SELECT 1"}],"summary":{"total":4,"waiting":2,"access_exclusive":1,)"
            R"("hidden":2}})");
}

// A wait graph: pid -> blockers.
std::map<std::int32_t, LockGraphRow> graph(
    std::initializer_list<std::pair<std::int32_t, std::vector<std::int32_t>>> rows) {
  // The map orders rows by pid whatever order the caller lists them in, and a pid given twice
  // keeps its last row.
  std::map<std::int32_t, LockGraphRow> out;
  for (const auto& [pid, blockers] : rows) {
    LockGraphRow row;
    row.application = "app" + std::to_string(pid);
    row.blockers = blockers;
    out[pid] = row;
  }
  return out;
}

// The tree as text: "10(20(30)) 40".
std::string shape(const std::vector<LockNode>& nodes) {
  // This recurses once per level, so it suits only the small trees here; the long chain test walks
  // its tree in a loop instead.
  std::string out;
  for (const auto& node : nodes) {
    // The space goes between siblings only: out is empty before the first node of each level.
    if (!out.empty()) out += ' ';
    out += std::to_string(node.pid);
    if (!node.waiters.empty()) out += "(" + shape(node.waiters) + ")";
  }
  return out;
}

// Each pid appears once. With 30 blocked by 10 and 20, it goes under 10, and 20 remains as a root
// without waiters. A pid that neither waits nor blocks is left out, and a blocker with no row
// still becomes a root.
TEST(Locks, TreeShapes) {
  struct Case {
    const char* name;
    std::map<std::int32_t, LockGraphRow> rows;
    const char* tree;
  } cases[] = {
      {"nobody waits", graph({{10, {}}, {20, {}}}), ""},
      {"chain", graph({{10, {}}, {20, {10}}, {30, {20}}}), "10(20(30))"},
      {"shown under the first root built", graph({{10, {}}, {20, {}}, {30, {10, 20}}}),
       "10(30) 20"},
      {"ring of two", graph({{10, {20}}, {20, {10}}}), "10(20)"},
      {"ring with a tail", graph({{5, {7}}, {7, {5}}, {3, {5}}}), "5(7) 3"},
      {"blocker without a row", graph({{30, {8}}}), "8(30)"},
      {"ties by pid", graph({{40, {}}, {41, {40}}, {10, {}}, {11, {10}}}), "10(11) 40(41)"},
      {"bigger tree first", graph({{10, {}}, {11, {10}}, {90, {}}, {91, {90}}, {92, {91}}}),
       "90(91(92)) 10(11)"},
      {"ring of three", graph({{1, {3}}, {2, {1}}, {3, {2}}}), "1(2(3))"},
  };
  // A ring has no natural root, so it is opened at its lowest pid and the closing edge is dropped:
  // 1, 2 and 3 give "1(2(3))". In the tail case 3 stands as its own root although 5 blocks it.
  // Roots with more waiters come first, which puts 5(7) ahead of 3 and 90 ahead of 10; equal trees
  // go by pid.
  for (auto& c : cases) EXPECT_EQ(shape(build_lock_tree(c.rows, {})), c.tree) << c.name;
}

TEST(Locks, TreeNodesCarryTheirRowAndWaitingLock) {
  Lock waiting;
  waiting.pid = 20;
  waiting.granted = false;
  waiting.mode = "ShareLock";
  waiting.target = "transaction 745";
  waiting.wait_seconds = 4.25;
  // Same pid and target as the waiting lock, differing in mode and granted flag. It is passed
  // first below, so taking just any lock of pid 20 would yield "ExclusiveLock".
  Lock granted = waiting;
  granted.granted = true;
  granted.mode = "ExclusiveLock";
  auto rows = graph({{10, {}}, {20, {10}}});
  rows[20].state = "active";
  rows[20].query = "UPDATE t SET a = 1";
  std::vector<LockNode> tree = build_lock_tree(rows, {granted, waiting});
  ASSERT_EQ(tree.size(), 1u);
  const LockNode& waiter = tree[0].waiters[0];
  EXPECT_EQ(waiter.waiting_for, "ShareLock on transaction 745");
  EXPECT_EQ(waiter.wait_seconds, 4.25);
  EXPECT_EQ(waiter.application, "app20");
  // The root waits for nothing, so the field stays unset instead of becoming an empty string.
  EXPECT_FALSE(tree[0].waiting_for);
  // The count covers the sessions below a node and leaves out the node itself.
  EXPECT_EQ(waiter_count(tree[0]), 1u);

  // A blocker without a row is shown with empty fields.
  std::vector<LockNode> orphan = build_lock_tree(graph({{30, {8}}}), {});
  // Pid 8 is known only from the blocker list of 30. Its application is an empty string, while the
  // other unknown fields are null.
  Locks report;
  report.tree = std::move(orphan);
  EXPECT_EQ(json::write(locks_to_json(report)),
            R"({"tree":[{"pid":8,"application":"","state":null,"transaction_seconds":null,)"
            R"("wait_seconds":null,"waiting_for":null,"query":null,"waiters":[{"pid":30,)"
            R"("application":"app30","state":null,"transaction_seconds":null,)"
            R"("wait_seconds":null,"waiting_for":null,"query":null,"waiters":[]}]}],)"
            R"("locks":[],"summary":{"total":0,"waiting":0,"access_exclusive":0,"hidden":0}})");
}

TEST(Locks, VeryLongChainNeedsNoDeepStack) {
  // A single chain in which each pid waits for the one before it, so the tree is 20000 levels
  // deep. Building, counting, converting to JSON and finally destroying it all have to cope with
  // that depth.
  constexpr int kLength = 20000;
  std::map<std::int32_t, LockGraphRow> rows;
  // Pid 1 gets a row with no blockers, which makes it the one root.
  rows[1] = LockGraphRow{};
  for (int pid = 2; pid <= kLength; ++pid) rows[pid].blockers = {pid - 1};
  std::vector<LockNode> tree = build_lock_tree(std::move(rows), {});
  ASSERT_EQ(tree.size(), 1u);
  // Waiters are counted at every depth, not just the direct ones: 20000 sessions less the root
  // give 19999.
  EXPECT_EQ(waiter_count(tree[0]), static_cast<std::size_t>(kLength - 1));
  Locks report;
  report.tree = std::move(tree);
  json::Value value = locks_to_json(report);
  // The walk follows the first waiter with a pointer, so the check adds no recursion of its own.
  // Depth starts at 1 because the root is already a level.
  const json::Value* node = &value.find("tree")->as_array()[0];
  int depth = 1;
  while (!node->find("waiters")->as_array().empty()) {
    node = &node->find("waiters")->as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kLength);
}

// An index and its shape in one line of a table.
struct Ix {
  // The cases fill these fields by position, so their order must not change. With the defaults, a
  // short entry such as {"a", 1, {1}} is a valid, non-unique btree index that was never scanned.
  const char* name;
  std::uint32_t table;
  std::vector<std::int16_t> keys;
  const char* method = "btree";
  bool unique = false;
  bool primary = false;
  bool valid = true;
  std::int64_t scans = 0;
  // False stands for a partial or expression index, whose key columns alone do not describe what
  // it covers.
  bool plain = true;
  // Left empty, this is filled with the same class for each key column, so that indexes differ by
  // operator class only where a case says so.
  std::vector<std::string> classes = {};
};

std::string issues(const std::vector<Ix>& list) {
  // The two lists are parallel: the shape at a position belongs to the index at the same position,
  // so both get one entry per turn of the loop.
  std::vector<Index> indexes;
  std::vector<IndexShape> shapes;
  for (const auto& ix : list) {
    Index index;
    index.name = ix.name;
    index.method = ix.method;
    index.unique = ix.unique;
    index.primary = ix.primary;
    index.valid = ix.valid;
    index.scans = ix.scans;
    indexes.push_back(index);
    IndexShape shape;
    shape.table_oid = ix.table;
    shape.key_columns = ix.keys;
    shape.operator_classes = ix.classes;
    if (shape.operator_classes.empty())
      for (std::size_t i = 0; i < ix.keys.size(); ++i) shape.operator_classes.push_back("1978");
    shape.plain = ix.plain;
    shapes.push_back(shape);
  }
  // The verdicts are written into indexes, which is why the text is built from that list
  // afterwards.
  postgres_index_issues(indexes, shapes);
  std::string out;
  for (const auto& index : indexes) {
    out += index.name;
    out += "=";
    // Each index prints as name, "=", then the issue or "-", then ":" and the covering index if
    // there is one. A space follows each entry, including the last, so the expected strings end
    // with one.
    out += index.issue ? std::string(index_issue_name(*index.issue)) : "-";
    if (index.covered_by) out += ":" + *index.covered_by;
    out += " ";
  }
  return out;
}

// Among equal indexes the one to keep is chosen by primary, then unique, then more scans, then the
// smaller name. Duplicate wins over unused: b_idx is reported against a_idx, and only a_idx, which
// stays, is called unused. Unique and primary indexes are not called unused even with zero scans.
TEST(Indexes, IssueRules) {
  struct Case {
    const char* name;
    std::vector<Ix> list;
    const char* expected;
  } cases[] = {
      {"invalid twin",
       {{"a", 1, {1}, "btree", false, false, false, 3},
        {"b", 1, {1}, "btree", false, false, true, 3}},
       "a=invalid b=- "},
      {"unique outranks",
       {{"plain", 1, {1}, "btree", false, false, true, 9}, {"uniq", 1, {1}, "btree", true}},
       "plain=duplicate:uniq uniq=- "},
      {"primary outranks unique",
       {{"u", 1, {1}, "btree", true}, {"pk", 1, {1}, "btree", true, true}},
       "u=duplicate:pk pk=- "},
      {"equal scans: the smaller name stays",
       {{"b_idx", 1, {1}}, {"a_idx", 1, {1}}},
       "b_idx=duplicate:a_idx a_idx=unused "},
      {"name as prefix",
       {{"ab", 1, {1}, "btree", false, false, true, 2},
        {"a", 1, {1}, "btree", false, false, true, 2}},
       "ab=duplicate:a a=- "},
      {"three by scans",
       {{"s0", 1, {1}, "btree", false, false, true, 0},
        {"s5", 1, {1}, "btree", false, false, true, 5},
        {"s10", 1, {1}, "btree", false, false, true, 10}},
       "s0=duplicate:s5 s5=duplicate:s10 s10=- "},
      {"redundant prefix",
       {{"a", 1, {1}, "btree", false, false, true, 4},
        {"ab", 1, {1, 2}, "btree", false, false, true, 4}},
       "a=redundant:ab ab=- "},
      {"unique is never redundant",
       {{"a", 1, {1}, "btree", true}, {"ab", 1, {1, 2}, "btree", false, false, true, 4}},
       "a=- ab=- "},
      {"hash is never redundant",
       {{"a", 1, {1}, "hash", false, false, true, 4},
        {"ab", 1, {1, 2}, "hash", false, false, true, 4}},
       "a=- ab=- "},
      {"other method",
       {{"a", 1, {1}, "btree", false, false, true, 4},
        {"ab", 1, {1, 2}, "gist", false, false, true, 4}},
       "a=- ab=- "},
      {"other order",
       {{"ab", 1, {1, 2}, "btree", false, false, true, 4},
        {"ba", 1, {2, 1}, "btree", false, false, true, 4}},
       "ab=- ba=- "},
      {"other table", {{"a", 1, {1}}, {"a2", 2, {1}}}, "a=unused a2=unused "},
      {"partial or expression",
       {{"p", 1, {1}, "btree", false, false, true, 0, false},
        {"q", 1, {1}, "btree", false, false, true, 7}},
       "p=unused q=- "},
      {"primary with no scans", {{"pk", 1, {1}, "btree", true, true}}, "pk=- "},
      {"other operator class",
       {{"a", 1, {1}, "btree", false, false, true, 1, true, {"3126"}},
        {"b", 1, {1}, "btree", false, false, true, 1, true, {"1978"}}},
       "a=- b=- "},
      {"redundant to a longer index marked duplicate",
       {{"a", 1, {1}, "btree", false, false, true, 1},
        {"ab1", 1, {1, 2}, "btree", false, false, true, 0},
        {"ab2", 1, {1, 2}, "btree", false, false, true, 5}},
       "a=redundant:ab1 ab1=duplicate:ab2 ab2=- "},
  };
  // A duplicate points to the next better index, not the best: s0 names s5, and s5 names s10. An
  // invalid index covers nothing, so b stays clean beside its invalid twin. Redundant needs a
  // btree whose keys begin a longer one, {1} before {1,2}, and the longer index may itself be a
  // duplicate, as ab1 is.
  for (const auto& c : cases) EXPECT_EQ(issues(c.list), c.expected) << c.name;
}

TEST(Indexes, RowsAndJson) {
  std::vector<Oid> types = {oid::kText, oid::kText,      oid::kText,      oid::kText,
                            oid::kText, oid::kInt8,      oid::kInt8,      oid::kInt8,
                            oid::kInt8, oid::kBool,      oid::kBool,      oid::kBool,
                            oid::kOid,  oid::kInt2Array, oid::kTextArray, oid::kBool};
  // The rows differ in which numbers are NULL: the first has a size but no counters, the second
  // has counters but no size.
  Rows rows = fixture_rows(
      types,
      {{"public", "t", "t_a", "CREATE INDEX t_a ON public.t USING btree (a)", "btree", "8192",
        std::nullopt, std::nullopt, std::nullopt, "f", "f", "t", "16384", "{1}", "{1978}", "t"},
       {"public", "t", "gone", "x", "btree", std::nullopt, "0", "0", "0", "f", "f", "t", "16384",
        "{1}", "{1978}", "t"}});
  // Three outcomes are possible: an error, a row to leave out, or a pair of the index and its
  // shape. Both layers must be checked before the pair is touched.
  auto read = postgres_index_row(rows, 0);
  ASSERT_TRUE(read && *read);
  // NULL counters are read as zero, which is also why this index is reported as unused in the JSON
  // below.
  EXPECT_EQ((*read)->first.scans, 0);
  EXPECT_EQ((*read)->second.table_oid, 16384u);
  EXPECT_EQ((*read)->second.operator_classes, (std::vector<std::string>{"1978"}));
  // The size functions return NULL for a relation that no longer exists, so a NULL size marks the
  // drop. It counts as a successful read without a result, not as an error.
  auto dropped = postgres_index_row(rows, 1);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);  // dropped while the statement ran: left out

  Indexes report;
  report.indexes.push_back((*read)->first);
  postgres_index_issues(report.indexes, {(*read)->second});
  report.unindexed_foreign_keys.push_back(
      ForeignKey{"child", "child_p_fkey", {"p", "q"}, "parent", 0});
  EXPECT_EQ(
      json::write(indexes_to_json(report)),
      R"({"indexes":[{"schema":"public","table":"t","name":"t_a","definition":)"
      R"x("CREATE INDEX t_a ON public.t USING btree (a)","method":"btree","size_bytes":8192,)x"
      R"("scans":0,"tuples_read":0,"tuples_fetched":0,"unique":false,"primary":false,)"
      R"("valid":true,"issue":"unused","covered_by":null}],"unindexed_foreign_keys":)"
      R"([{"table":"child","constraint":"child_p_fkey","columns":["p","q"],)"
      R"("references":"parent","table_rows":0}],"truncated":false})");
}

TEST(Tables, ToastNeverNegativeAndNullHandling) {
  // TOAST size is what remains of the total after table and indexes: 100 - 40 - 30 = 30. The third
  // call would give 100 - 80 - 40 = -20 and is held at 0.
  EXPECT_EQ(toast_bytes(100, 40, 30), 30);
  EXPECT_EQ(toast_bytes(100, 60, 40), 0);
  EXPECT_EQ(toast_bytes(100, 80, 40), 0);
  std::vector<Oid> types = {
      oid::kText, oid::kText,   oid::kInt8,   oid::kInt8, oid::kInt8, oid::kInt8, oid::kInt8,
      oid::kInt8, oid::kInt8,   oid::kInt8,   oid::kInt8, oid::kInt8, oid::kInt8, oid::kInt8,
      oid::kInt8, oid::kFloat8, oid::kFloat8, oid::kInt8, oid::kInt8, oid::kInt4, oid::kBool};
  // Both rows have table and index sizes, but the second lacks the total. The first has NULL for
  // all three scan columns: the JSON shows the sequential ones as 0 and keeps index_scans null.
  Rows rows = fixture_rows(
      types, {{"public",     "t",          "5",          "0", "100", "80",  "40",
               std::nullopt, std::nullopt, std::nullopt, "5", "0",   "0",   "0",
               "5",          std::nullopt, "3.5",        "0", "1",   "740", "f"},
              {"public", "gone", "5", "0", std::nullopt, "80",         "40", "1", "1",   "1", "5",
               "0",      "0",    "0", "5", std::nullopt, std::nullopt, "0",  "1", "740", "f"}});
  auto table = postgres_table_row(rows, 0);
  ASSERT_TRUE(table && *table);
  // A missing total size alone is enough to leave the table out.
  EXPECT_FALSE(*postgres_table_row(rows, 1));
  EXPECT_EQ(json::write(tables_to_json({**table})),
            R"({"tables":[{"schema":"public","name":"t","rows":5,"dead_rows":0,"total_bytes":100,)"
            R"("table_bytes":80,"index_bytes":40,"toast_bytes":0,"seq_scans":0,"seq_rows_read":0,)"
            R"("index_scans":null,"inserts":5,"updates":0,"hot_updates":0,"deletes":0,)"
            R"("modified_since_analyze":5,"last_vacuum_seconds":null,"last_analyze_seconds":3.5,)"
            R"("vacuum_count":0,"autovacuum_count":1,"xid_age":740,"has_primary_key":false}],)"
            R"("truncated":false})");
  // The flag is off when the argument is omitted, as in the call above.
  EXPECT_EQ(json::write(*tables_to_json({}, true).find("truncated")), "true");
}

TEST(Queries, StatementBySortKeyAndVersion) {
  struct Case {
    const char* sort;
    std::int32_t version;
    const char* order;
  } cases[] = {
      {"total", 130000, "ORDER BY total_exec_time DESC"},
      {"mean", 130000, "ORDER BY mean_exec_time DESC"},
      {"calls", 130000, "ORDER BY calls DESC"},
      {"rows", 130000, "ORDER BY rows DESC"},
      {"io", 130000, "ORDER BY shared_blks_read DESC"},
      {"temp", 130000, "ORDER BY temp_blks_written DESC"},
      {"total", 129999, "ORDER BY total_time DESC"},
      {"mean", 120000, "ORDER BY mean_time DESC"},
  };
  // The boundary is exactly 130000: 129999 still gets total_time, because the timing columns of
  // pg_stat_statements were renamed with PostgreSQL 13. A wrong name would make the statement fail
  // on that server.
  for (const auto& c : cases) {
    auto text = queries_statement_text(c.version, "public", c.sort);
    ASSERT_TRUE(text) << c.sort;
    // NULLS LAST is needed because PostgreSQL puts NULLs first in a descending sort. The limit is
    // a bound parameter, but a column name cannot be bound, so the sort key has to be picked from
    // a fixed list.
    EXPECT_NE(text->find(std::string("FROM s ") + c.order + " NULLS LAST LIMIT $1\n"),
              std::string::npos)
        << *text;
  }
  std::string old_server = *queries_statement_text(120000, "public", "calls");
  EXPECT_NE(old_server.find("total_time, mean_time, min_time, max_time, stddev_time,\n"),
            std::string::npos);
  // No new-style name may be left anywhere in the text for an old server, not even in a part the
  // sort key does not touch.
  EXPECT_EQ(old_server.find("exec"), std::string::npos);
  EXPECT_NE(queries_statement_text(130000, "public", "calls")
                ->find("total_exec_time, mean_exec_time, min_exec_time, max_exec_time, "
                       "stddev_exec_time,\n"),
            std::string::npos);
  // Nothing outside the fixed list reaches the statement.
  for (const char* sort : {"Total", "", "calls; DROP TABLE t", "shared_blks_read"})
    EXPECT_FALSE(queries_statement_text(150000, "public", sort)) << sort;
}

// The main connection's search_path holds only pg_catalog, so every object of an extension
// is named with the schema connect found, quoted whatever the schema is called.
TEST(ExtensionObjects, NamedWithTheirSchemaQuoted) {
  // Quoting wraps the name and doubles each inner quote, so Stat "Views" becomes "Stat ""Views""".
  // A semicolon or comment marker then stays part of the name and cannot end the statement.
  struct Case {
    const char* schema;
    const char* qualified;
  } cases[] = {
      {"public", R"("public".)"},
      {"Stat \"Views\"", R"("Stat ""Views""".)"},
      {"a.b; DROP TABLE t; --", R"("a.b; DROP TABLE t; --".)"},
      {"\"", R"("""".)"},
  };
  for (const auto& c : cases) {
    std::string statements = std::string(c.qualified) + "pg_stat_statements";
    std::vector<std::string> texts = {*queries_statement_text(150000, c.schema, "total"),
                                      top_queries_statement(150000, c.schema),
                                      vector_queries_statement(150000, c.schema)};
    for (const auto& text : texts) {
      EXPECT_NE(text.find("FROM " + statements), std::string::npos) << text;
      // The first check would pass if one reference were qualified and another were not; this one
      // catches the bare name.
      EXPECT_EQ(text.find("FROM pg_stat_statements"), std::string::npos) << text;
    }
    EXPECT_EQ(
        stats_reset_statement(c.schema),
        "SELECT extract(epoch FROM now() - stats_reset)::float8 FROM " + statements + "_info");
    // The type in a cast is looked up through search_path just like a table, so it needs the
    // schema too.
    EXPECT_EQ(vector_probe_statement(c.schema),
              std::string("SELECT '[0]'::") + c.qualified + "vector");
  }
}

TEST(Queries, RowsWithNullTextOrIdsAndJson) {
  // Most of the 17 columns are float8, so the list starts that way and only the exceptions are
  // overwritten. The cells below must follow the same positions.
  std::vector<Oid> types(17, oid::kFloat8);
  types[0] = oid::kInt8;
  types[1] = oid::kText;
  types[2] = oid::kText;
  for (int i : {3, 4, 12, 13, 14, 15}) types[static_cast<std::size_t>(i)] = oid::kInt8;
  Rows rows =
      fixture_rows(types, {{std::nullopt, std::nullopt, std::nullopt, "3", "3", "1.5", "0.5", "0.1",
                            "1", "0.2", "0", std::nullopt, "0", "0", "9", "30", "4.5"}});
  // NULL is treated differently by column: the query text becomes an empty string, while the id,
  // the user and the cache hit ratio stay null.
  auto statement = postgres_statement_row(rows, 0);
  ASSERT_TRUE(statement && *statement);
  queries::Queries report;
  report.sort = "total";
  report.statements.push_back(**statement);
  // The last three cells, 9, 30 and 4.5, do not show up in the statement's JSON. The report's own
  // totals are zero because this test never sets them.
  EXPECT_EQ(json::write(queries_to_json(report)),
            R"({"sort":"total","tracked":0,"total_calls":0,"total_ms":0.0,)"
            R"("stats_reset_seconds":null,"statements":[{"queryid":null,"user":null,"query":"",)"
            R"("calls":3,"rows":3,"total_ms":1.5,"mean_ms":0.5,"min_ms":0.1,"max_ms":1.0,)"
            R"("stddev_ms":0.2,"share":0.0,"cache_hit_ratio":null,"read_bytes":0,)"
            R"("temp_bytes":0}]})");
}

}  // namespace
}  // namespace tavolk::postgres
