// The views against the real PostgreSQL 15 server, each in a database of its own seeded with
// real situations: a blocked session, a deadlock, tables needing vacuum and read by
// sequential scans, duplicate, redundant, unused and invalid indexes, foreign keys without
// an index, lock chains and a wait ring, statements recorded by pg_stat_statements, and a
// role without pg_monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include "session.hpp"
#include "tavolk/core/findings.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"
#include "view_support.hpp"
#include "view_test_support.hpp"

namespace tavolk::postgres {
namespace {

using testing::at;
using testing::Backend;
using testing::evidence_of;
using testing::finding;
using testing::int_of;
using testing::Observer;
using testing::PgServer;
using testing::rules_of;
using testing::ServerStateLock;
using testing::TestDatabase;
using testing::text_of;
using Evidence = std::vector<std::pair<std::string, std::string>>;

// Fixture of the tests against a live server. SetUp fills `server_` or skips the test. `open`
// gives a session on a chosen database under a chosen role, and `load` runs one view on it. Both
// record a failure without ending the test, because a helper that returns a value cannot use
// ASSERT, so callers check the session `open` hands back before they use it.
class ViewsServer : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may dereference `server_`
  // without a check of their own.
  void SetUp() override {
    server_ = PgServer::from_environment();
    if (!server_) GTEST_SKIP() << "TAVOLK_PG_* not set: no PostgreSQL test server";
  }

  // Null after a failed connection, with the reason already recorded. The EXPECT message is
  // evaluated only when the check fails, so `session.error()` is not touched on success.
  std::unique_ptr<EngineSession> open(const std::string& role, const std::string& database) {
    auto session = server_->connector().connect(server_->config(role, TlsMode::Disable, database),
                                                PgServer::password(role), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  // `params` is JSON text and its parse result is dereferenced unchecked, so pass well-formed
  // JSON; the default is the JSON null. A failed view is recorded and answered with a default
  // Value, so the test goes on to its later checks. Tests that expect an error call `load_view`
  // themselves.
  json::Value load(EngineSession& session, const std::string& view, const char* params = "null") {
    auto report = session.load_view(view, *json::parse(params));
    EXPECT_TRUE(report) << view << ": " << core_error_display(report.error());
    return report ? std::move(*report) : json::Value();
  }

  // The backend serving the session's main connection, after `statement` ran on it there.
  static std::string backend(PostgresSession& session, const std::string& statement = "") {
    // The statement and the pid query run inside one callback, hence on the same connection. The
    // pid is therefore that of the backend that served `statement`, even if the connection is
    // replaced afterwards. Errors come back as text starting with "ERROR: ", so one string
    // comparison tells the same backend, another backend and a failure apart.
    auto pid = session.with_main_client([&](PgClient& client) -> Result<std::string> {
      if (!statement.empty()) TAVOLK_PG_TRY(client.query(statement));
      Rows rows = TAVOLK_PG_TRY(client.query_one("SELECT pg_backend_pid()::text"));
      return TAVOLK_PG_TRY(rows.text(0, 0));
    });
    return pid ? *pid : "ERROR: " + core_error_display(pid.error());
  }

  // Makes the backend's pending statistics visible to other backends at once.
  static void flush_statistics(Backend& backend) {
    // PostgreSQL reports a backend's counters when it goes idle outside a transaction block, and
    // otherwise holds them back for a while. Call this after COMMIT or ROLLBACK: inside an open
    // transaction nothing would be reported. Once the second statement is answered, the flush
    // asked for by the first has been made.
    backend.exec("SELECT pg_stat_force_next_flush()");
    backend.exec("SELECT 1");
  }

  // Engaged for the whole test body once SetUp has passed. TestObject keeps a reference to the
  // value inside, so it must not be reset or replaced while a TestDatabase is alive.
  std::optional<PgServer> server_;
};

// The entries of a list whose field `key` is one of `values`.
std::vector<const json::Value*> entries_with(const json::Value& list, std::string_view key,
                                             const std::set<std::int64_t>& values) {
  // The pointers lead into `list`, so the report must outlive them, and they keep its order.
  // `int_of` answers -1 for a field that is missing or not a number, so -1 must not be among
  // `values`.
  std::vector<const json::Value*> out;
  for (const auto& entry : list.as_array())
    if (values.count(int_of(at(entry, key))) != 0) out.push_back(&entry);
  return out;
}

// Seeds one database with a cause for each expected finding, makes the server's statistics
// visible, leaves one session blocked, and then compares the overview's findings one by one. The
// order of the steps matters: the statistics are waited for before the lock is taken, and the
// blocked session has to be in place when the view is loaded.
TEST_F(ViewsServer, OverviewOfASeededDatabaseGivesItsFindingsInOrder) {
  // Declared first so that it is released last: the backends close and the database is dropped
  // while this process still holds the lock.
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "overview");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  ASSERT_TRUE(seed.ok());
  // A table larger than shared_buffers read by 51 sequential scans: most of its blocks come
  // from disk each time, so the cache hit ratio falls as well.
  for (const char* sql : {
           "CREATE TABLE orders (id int, pad text) WITH (autovacuum_enabled = off)",
           "INSERT INTO orders SELECT g, repeat('x', 100) FROM generate_series(1, 400000) g",
           "CREATE TABLE events (id int PRIMARY KEY, note text) WITH (autovacuum_enabled = off)",
           "INSERT INTO events SELECT g, 'note ' || g FROM generate_series(1, 50000) g",
           "CREATE INDEX events_note_idx ON events (note)",
           "DELETE FROM events WHERE id <= 30000",
           "CREATE TABLE parent (id int PRIMARY KEY)",
           "INSERT INTO parent SELECT generate_series(1, 100)",
           "CREATE TABLE child (id int PRIMARY KEY, parent_id int REFERENCES parent)",
           "INSERT INTO child SELECT g, g % 100 + 1 FROM generate_series(1, 20000) g",
           "CREATE TABLE audit (id int, at int)",
           "INSERT INTO audit SELECT g, g FROM generate_series(1, 10) g",
           "CREATE INDEX audit_at_idx ON audit (at)",
           "CREATE TABLE people (id int, email text)",
           "INSERT INTO people VALUES (1, 'a@x'), (2, 'a@x'), (3, 'b@x')",
           "CREATE TABLE lockme (a int)",
           "CREATE TABLE pairs (id int PRIMARY KEY, v int)",
           "INSERT INTO pairs VALUES (1, 0), (2, 0)",
       })
    ASSERT_EQ(seed.exec(sql), "") << sql;
  // A failed CREATE INDEX CONCURRENTLY leaves its index behind, invalid.
  ASSERT_NE(seed.exec("CREATE UNIQUE INDEX CONCURRENTLY people_email_idx ON people (email)")
                .find("ERROR"),
            std::string::npos);
  // The scans run in one session, whose counters reach other backends only with the flush of
  // `seed` below; the wait on `seq_scan >= 51` relies on that.
  for (int i = 0; i < 51; ++i) ASSERT_NE(seed.exec("SELECT count(*) FROM orders"), "");

  // A real deadlock: the server cancels one of the two transactions.
  {
    // Each transaction locks one row of `pairs` and then asks for the other's: a holds row 1 and
    // wants 2, b holds row 2 and wants 1.
    Backend a(*server_, database.name()), b(*server_, database.name());
    a.exec("BEGIN");
    a.exec("UPDATE pairs SET v = 1 WHERE id = 1");
    b.exec("BEGIN");
    b.exec("UPDATE pairs SET v = 1 WHERE id = 2");
    // Sent without waiting, because this one thread drives both sessions: an `exec` here would
    // block on b's row and b's second update would never be issued.
    ASSERT_TRUE(a.send("UPDATE pairs SET v = 1 WHERE id = 2"));
    // This may block, but not for good: after deadlock_timeout the server cancels one transaction,
    // whose end frees its row for the other.
    std::string b_result = b.exec("UPDATE pairs SET v = 1 WHERE id = 1");
    std::string a_result = a.finish();
    // Either side can be the one cancelled, so the two answers are searched together.
    EXPECT_NE((a_result + b_result).find("deadlock detected"), std::string::npos)
        << a_result << b_result;
    // Both transactions must end here, the survivor's as well as the failed one's, since the flush
    // that follows works only outside a transaction block.
    a.exec("ROLLBACK");
    b.exec("ROLLBACK");
    // The deadlock is counted by the backend that detected it, and the test cannot know which one
    // that was, so both flush.
    flush_statistics(a);
    flush_statistics(b);
  }
  flush_statistics(seed);
  Observer observer(*server_, database.name());
  // An exact count is possible because the database is new: its deadlock counter starts at 0 and
  // the block above adds one.
  ASSERT_TRUE(observer.wait_for("SELECT deadlocks = 1 FROM pg_stat_database WHERE datname = '" +
                                database.name() + "'"));
  // The DELETE took ids 1 to 30,000 of 50,000, which leaves 30,000 dead and 20,000 live rows.
  // Autovacuum is off for this table, so the dead rows are not cleaned up in the meantime.
  ASSERT_TRUE(observer.wait_for(
      "SELECT s.n_dead_tup = 30000 AND o.seq_scan >= 51 FROM pg_stat_user_tables s, "
      "(SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'orders') o "
      "WHERE s.relname = 'events'"));

  // A session waiting for a lock that another holds.
  Backend holder(*server_, database.name(), "tavolk-holder");
  Backend waiter(*server_, database.name(), "tavolk-waiter");
  // The lock lasts as long as this transaction. Should an ASSERT below leave the test early, the
  // destructors close the connections, which ends the transaction and releases the lock.
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE lockme IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(waiter.send("SELECT * FROM lockme"));
  // `send` returns before the server has even looked at the statement. Without this wait the view
  // could be loaded before the session is blocked, and the first expected finding would be
  // missing.
  ASSERT_TRUE(observer.wait_for("SELECT cardinality(pg_blocking_pids(" +
                                std::to_string(waiter.pid()) + ")) = 1"));

  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  json::Value overview = load(*session, "overview");
  const json::Value& insights = at(overview, "insights");
  // Compares the whole list, so both an extra finding and a changed order fail. This database gets
  // no CREATE EXTENSION pg_stat_statements, unlike the one of the queries test, which accounts for
  // the last rule.
  EXPECT_EQ(rules_of(insights),
            (std::vector<std::string>{"postgres.blocked_sessions", "postgres.cache_hit_ratio",
                                      "postgres.seq_scans_on_large_table", "postgres.dead_tuples",
                                      "postgres.unindexed_foreign_keys", "postgres.invalid_indexes",
                                      "postgres.unused_indexes", "postgres.no_primary_key",
                                      "postgres.deadlocks", "postgres.no_pg_stat_statements"}))
      << json::write(insights);

  const json::Value& blocked = finding(insights, "postgres.blocked_sessions");
  EXPECT_EQ(text_of(at(blocked, "title")), "1 session waiting on locks held by others");
  Evidence blocked_evidence = evidence_of(blocked);
  // An ASSERT, since the checks below index entries 1 to 3.
  ASSERT_EQ(blocked_evidence.size(), 4u);
  EXPECT_EQ(blocked_evidence[1],
            (std::pair<std::string, std::string>{"Blocked process", std::to_string(waiter.pid())}));
  EXPECT_EQ(blocked_evidence[2].second, "tavolk-waiter");
  EXPECT_EQ(blocked_evidence[3].second, std::to_string(holder.pid()));
  EXPECT_EQ(text_of(at(blocked, "view")), "locks");

  // The ratio depends on what the server has cached, so the title is checked against the report's
  // own number: 0.873 has to read "87.3%".
  double ratio = at(overview, "cache_hit_ratio").as_number().as_double();
  EXPECT_EQ(text_of(at(finding(insights, "postgres.cache_hit_ratio"), "title")),
            "Only " + format_fixed(ratio * 100, 1) + "% of reads are served from memory");

  Evidence scans = evidence_of(finding(insights, "postgres.seq_scans_on_large_table"));
  EXPECT_EQ(scans[0], (std::pair<std::string, std::string>{"Table", "orders"}));
  EXPECT_EQ(scans[1].second, "400,000");
  // The expected number is read from the server instead of being written as 51, so the check holds
  // however many scans of `orders` have been counted by now.
  EXPECT_EQ(scans[2].second,
            group_thousands(std::stoll(observer.value(
                "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'orders'"))));

  // The percentage is dead rows against live rows, not against the whole table: 30,000 / 20,000
  // gives 150%, where a share of all 50,000 rows would give 60%.
  const json::Value& dead = finding(insights, "postgres.dead_tuples");
  EXPECT_EQ(text_of(at(dead, "title")), "events has 150% dead rows");
  EXPECT_EQ(evidence_of(dead),
            (Evidence{{"Dead rows", "30,000"}, {"Live rows", "20,000"}, {"Last vacuum", "never"}}));

  // `child.parent_id` is the one foreign key here, and the only index on `child` is that of its
  // primary key on `id`, which does not help a lookup by parent.
  const json::Value& keys = finding(insights, "postgres.unindexed_foreign_keys");
  EXPECT_EQ(text_of(at(keys, "title")), "1 foreign key without an index");
  EXPECT_EQ(text_of(at(keys, "severity")), "warning");  // child has 20,000 rows
  // The main connection's search_path holds only pg_catalog: other relations print with
  // their schema.
  EXPECT_EQ(evidence_of(keys),
            (Evidence{{"Foreign key", "public.child (parent_id) \xE2\x86\x92 public.parent"}}));

  EXPECT_EQ(evidence_of(finding(insights, "postgres.invalid_indexes")),
            (Evidence{{"Index", "public.people_email_idx"}}));

  // Only plain indexes count. `child_pkey` has not been scanned either, but it enforces a key and
  // is not expected here, and the invalid `people_email_idx` comes under its own rule.
  const json::Value& unused = finding(insights, "postgres.unused_indexes");
  EXPECT_EQ(text_of(at(unused, "title")), "2 indexes never used since statistics were reset");
  // The first piece of evidence is the size of both indexes together. They follow with the larger
  // first: `events_note_idx` was built over 50,000 rows, `audit_at_idx` over 10.
  std::int64_t unused_bytes = std::stoll(observer.value(
      "SELECT pg_relation_size('events_note_idx') + pg_relation_size('audit_at_idx')"));
  EXPECT_EQ(evidence_of(unused), (Evidence{{"Size", format_size(unused_bytes)},
                                           {"Index", "events_note_idx on events"},
                                           {"Index", "audit_at_idx on audit"}}));

  // Of the eight tables `events`, `parent`, `child` and `pairs` have a primary key, and the other
  // four are expected in the order they were created, not by name.
  const json::Value& no_key = finding(insights, "postgres.no_primary_key");
  EXPECT_EQ(text_of(at(no_key, "title")), "4 tables without a primary key");
  EXPECT_EQ(evidence_of(no_key), (Evidence{{"Table", "public.orders"},
                                           {"Table", "public.audit"},
                                           {"Table", "public.people"},
                                           {"Table", "public.lockme"}}));

  EXPECT_EQ(text_of(at(finding(insights, "postgres.deadlocks"), "title")),
            "1 deadlock since statistics were reset");

  // The connection counts are lower bounds, as sessions of other databases may add to them, while
  // the deadlock count belongs to this database and is exact. The value 100 requires a test server
  // whose `max_connections` is 100.
  const json::Value& connections = at(overview, "connections");
  EXPECT_GE(int_of(at(connections, "blocked")), 1);
  EXPECT_GE(int_of(at(connections, "waiting_on_locks")), 1);
  EXPECT_EQ(int_of(at(connections, "max")), 100);
  EXPECT_EQ(text_of(at(overview, "database")), database.name());
  EXPECT_EQ(int_of(at(overview, "deadlocks")), 1);

  // The rollback has to come first: `finish` reads until the waiter's SELECT is done, and that
  // SELECT cannot proceed while the holder keeps its lock.
  holder.exec("ROLLBACK");
  waiter.finish();
}

// Builds a queue on one table: `holder` has the lock, `first` waits for it and `second` waits
// behind both. It then checks the two directions of the relation, `blocked_by` and `blocking`,
// along with the order of the list, the cut of long texts and the `all` parameter.
TEST_F(ViewsServer, SessionsListBackendsWithWhoBlocksWhom) {
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "sessions");
  ASSERT_TRUE(database.ok());
  Backend setup(*server_, database.name());
  ASSERT_EQ(setup.exec("CREATE TABLE t (a int)"), "");
  Backend holder(*server_, database.name(), "tavolk-holder");
  Backend first(*server_, database.name(), "tavolk-first");
  Backend second(*server_, database.name(), "tavolk-second");
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  // A statement text longer than the 4000 characters the view shows.
  std::string long_comment(5000, 'c');
  // first asks for the whole table, so second's read queues behind it too.
  first.exec("BEGIN");
  ASSERT_TRUE(first.send("LOCK TABLE t IN ACCESS EXCLUSIVE MODE /* " + long_comment + " */"));
  Observer observer(*server_);
  // `first` must be in the queue before `second` asks. The other way round `second` would wait for
  // `holder` alone, and `first` would wait for two sessions.
  ASSERT_TRUE(observer.wait_for("SELECT cardinality(pg_blocking_pids(" +
                                std::to_string(first.pid()) + ")) = 1"));
  ASSERT_TRUE(second.send("SELECT * FROM t"));
  // Two blockers, although only `holder` has the lock: `pg_blocking_pids` also counts a
  // conflicting request that is ahead in the queue, here the one of `first`.
  ASSERT_TRUE(observer.wait_for("SELECT cardinality(pg_blocking_pids(" +
                                std::to_string(second.pid()) + ")) = 2"));

  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  json::Value report = load(*session, "sessions");
  const json::Value& list = at(report, "sessions");
  // The pointers lead into `report`, which therefore has to stay unchanged to the end of the test;
  // the later loads go into values of their own.
  std::map<std::int64_t, const json::Value*> by_pid;
  for (const auto& entry : list.as_array()) {
    by_pid[int_of(at(entry, "pid"))] = &entry;
    EXPECT_EQ(text_of(at(entry, "backend_type")), "client backend");
    // The engine's own backend, running this very statement, is never listed. Only this
    // database is looked at: a test running beside this one may have read its own sessions
    // last, and its idle backend shows that text.
    if (at(entry, "database").is_string() && text_of(at(entry, "database")) == database.name()) {
      EXPECT_EQ(text_of(at(entry, "query")).find("pg_blocking_pids(pid), left(query, 4000)"),
                std::string::npos);
    }
  }
  // Needed before the lookups below: `operator[]` on a pid that is not in the map would insert a
  // null pointer, and the next line would dereference it.
  ASSERT_TRUE(by_pid.count(holder.pid()) && by_pid.count(first.pid()) &&
              by_pid.count(second.pid()));
  const json::Value& h = *by_pid[holder.pid()];
  // In list order: first's transaction started before second's.
  EXPECT_EQ(json::write(at(h, "blocking")),
            "[" + std::to_string(first.pid()) + "," + std::to_string(second.pid()) + "]");
  EXPECT_EQ(text_of(at(h, "state")), "idle in transaction");
  EXPECT_EQ(text_of(at(h, "application")), "tavolk-holder");
  EXPECT_TRUE(at(h, "transaction_seconds").is_number());
  const json::Value& f = *by_pid[first.pid()];
  EXPECT_EQ(json::write(at(f, "blocked_by")), "[" + std::to_string(holder.pid()) + "]");
  EXPECT_EQ(text_of(at(f, "wait_event_type")), "Lock");
  // The server keeps track_activity_query_size - 1 bytes of a text; the view cuts at 4000.
  std::size_t kept =
      std::stoul(observer.value(
          "SELECT setting FROM pg_settings WHERE name = 'track_activity_query_size'")) -
      1;
  // With a setting of 1024 the server keeps 1023 bytes, so min(4000, 1023) = 1023 characters are
  // expected; with 8192 the view's own cut at 4000 decides. The statement is longer than 5000
  // characters and plain ASCII, so bytes and characters count the same.
  EXPECT_EQ(character_count(text_of(at(f, "query"))), std::min<std::size_t>(4000, kept));
  EXPECT_EQ(json::write(at(f, "blocking")), "[" + std::to_string(second.pid()) + "]");
  // second waits behind holder and, in the lock queue, behind first.
  EXPECT_EQ(at(*by_pid[second.pid()], "blocked_by").as_array().size(), 2u);
  // Active backends come first.
  bool seen_other = false;
  // Once an entry that is not active has been seen, no active one may follow: active, active, idle
  // passes, while active, idle, active fails at the third entry.
  for (const auto& entry : list.as_array()) {
    bool active = text_of(at(entry, "state")) == "active";
    EXPECT_FALSE(active && seen_other) << json::write(entry);
    seen_other = seen_other || !active;
  }

  // With `all` the server's own processes are listed too; the checkpointer stands for them, as a
  // running primary server has exactly one.
  json::Value all = load(*session, "sessions", R"({"all":true})");
  std::set<std::string> types;
  for (const auto& entry : at(all, "sessions").as_array())
    types.insert(text_of(at(entry, "backend_type")));
  EXPECT_EQ(types.count("checkpointer"), 1u);
  // The string "true" is not the boolean true: the view must not fail on it, but it lists client
  // backends only, as it does without the parameter.
  json::Value text_true = load(*session, "sessions", R"({"all":"true"})");
  for (const auto& entry : at(text_true, "sessions").as_array())
    EXPECT_EQ(text_of(at(entry, "backend_type")), "client backend");

  // The order follows the queue. The holder's rollback lets the LOCK of `first` through, and
  // `first` then owns the table until its own rollback; only after that can the read of `second`
  // end. Calling `second.finish()` any earlier would block the test for good.
  holder.exec("ROLLBACK");
  first.finish();
  first.exec("ROLLBACK");
  second.finish();
}

// The lock tree of chains of 3, 5 and 7 sessions and of a wait ring: session i holds table
// t<i> and waits for t<i-1>, the first holds t0 and waits for nothing.
TEST_F(ViewsServer, LockTreeOfChainsAndARing) {
  // The counts below are taken from server-wide lists, so no other test may build chains or lock
  // waits while this one runs.
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "locks");
  ASSERT_TRUE(database.ok());
  Backend setup(*server_, database.name());
  // Seven tables serve the longest chain; the shorter ones use the first three or five of them.
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(setup.exec("CREATE TABLE t" + std::to_string(i) + " (a int)"), "");
  ASSERT_EQ(setup.exec("CREATE TABLE ring_a (a int); CREATE TABLE ring_b (a int)"), "");
  Observer observer(*server_);
  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);

  for (int length : {3, 5, 7}) {
    // The backends of the previous round were only told to terminate and may still be on their way
    // out. Left in, they would spoil the count of blocked `tavolk-chain-` sessions that this round
    // waits for.
    ASSERT_TRUE(
        observer.wait_for("SELECT count(*) = 0 FROM pg_stat_activity WHERE "
                          "application_name LIKE 'tavolk-chain-%'"));
    std::vector<std::unique_ptr<Backend>> chain;
    // Every session locks a table of its own, so none of these `exec` calls has to wait.
    for (int i = 0; i < length; ++i) {
      chain.push_back(std::make_unique<Backend>(*server_, database.name(),
                                                "tavolk-chain-" + std::to_string(i)));
      chain.back()->exec("BEGIN");
      chain.back()->exec("LOCK TABLE t" + std::to_string(i) + " IN ACCESS EXCLUSIVE MODE");
    }
    // Starts at 1, so session 0 waits for nothing and becomes the root. With length 3, session 1
    // waits for t0 and session 2 for t1.
    for (int i = 1; i < length; ++i)
      ASSERT_TRUE(chain[static_cast<std::size_t>(i)]->send("LOCK TABLE t" + std::to_string(i - 1) +
                                                           " IN ACCESS EXCLUSIVE MODE"));
    // All but the root must be waiting before the view is read: 4 blocked sessions for a chain of
    // 5.
    ASSERT_TRUE(observer.wait_for("SELECT count(*) = " + std::to_string(length - 1) +
                                  " FROM pg_stat_activity WHERE application_name LIKE "
                                  "'tavolk-chain-%' AND cardinality(pg_blocking_pids(pid)) > 0"));

    json::Value report = load(*session, "locks");
    const json::Value* node = nullptr;
    // The tree may have other roots, so the chain's own is found by pid. `node` points into
    // `report` and moves down inside it.
    for (const auto& root : at(report, "tree").as_array())
      if (int_of(at(root, "pid")) == chain[0]->pid()) node = &root;
    ASSERT_NE(node, nullptr) << json::write(report);
    // Walks one level per session. Each node but the last has exactly one waiter, which becomes
    // the next node; the last has none and ends the walk. For length 3 the levels are pid 0
    // without a wait, pid 1 on `public.t0` and pid 2 on `public.t1`, counting the pids as
    // positions in `chain`.
    for (int i = 0; i < length; ++i) {
      ASSERT_EQ(int_of(at(*node, "pid")), chain[static_cast<std::size_t>(i)]->pid());
      EXPECT_EQ(text_of(at(*node, "application")), "tavolk-chain-" + std::to_string(i));
      if (i == 0) {
        EXPECT_TRUE(at(*node, "waiting_for").is_null());
      } else {
        EXPECT_EQ(text_of(at(*node, "waiting_for")),
                  "AccessExclusiveLock on public.t" + std::to_string(i - 1));
        EXPECT_TRUE(at(*node, "wait_seconds").is_number());
      }
      const auto& waiters = at(*node, "waiters").as_array();
      if (i + 1 == length) {
        EXPECT_TRUE(waiters.empty());
        break;
      }
      ASSERT_EQ(waiters.size(), 1u);
      node = &waiters[0];
    }
    // The waiting locks are listed first, with the table's name.
    const json::Value& first_lock = at(report, "locks").as_array()[0];
    EXPECT_FALSE(at(first_lock, "granted").as_bool());
    EXPECT_EQ(text_of(at(first_lock, "lock_type")), "relation");
    // Lower bounds, since the summary covers the whole server and the chain adds at least this
    // much: for length 5, 4 waiting requests and 5 exclusive locks held.
    EXPECT_GE(int_of(at(at(report, "summary"), "waiting")), length - 1);
    EXPECT_GE(int_of(at(at(report, "summary"), "access_exclusive")), length);
    EXPECT_GT(int_of(at(at(report, "summary"), "hidden")), 0);
    json::Value all = load(*session, "locks", R"({"all":true})");
    EXPECT_EQ(int_of(at(at(all, "summary"), "hidden")), 0);
    // Counted over the chain's own backends: other tests' locks come and go between the loads.
    auto chain_locks = [&](const json::Value& loaded) {
      // Each lock is counted at most once, because the backends of the chain have different pids.
      // A lock without a pid belongs to no backend and is left out.
      std::size_t count = 0;
      for (const auto& lock : at(loaded, "locks").as_array())
        for (const auto& backend : chain)
          if (!at(lock, "pid").is_null() && int_of(at(lock, "pid")) == backend->pid()) ++count;
      return count;
    };
    EXPECT_GT(chain_locks(all), chain_locks(report));

    // Terminating the backends clears the chain without caring who waits for whom; rolling back
    // would have to go from the root downwards, reading each waiter's answer in turn.
    for (auto& backend : chain)
      observer.value("SELECT pg_terminate_backend(" + std::to_string(backend->pid()) + ")");
  }

  // Two sessions waiting for each other stay in their ring while the deadlock check waits.
  Backend a(*server_, database.name(), "tavolk-ring-a"),
      b(*server_, database.name(), "tavolk-ring-b");
  // With the usual deadlock_timeout of one second the server would break the ring before the view
  // could be read. The setting is restricted, so this needs the admin role that Backend uses by
  // default.
  for (Backend* backend : {&a, &b}) backend->exec("SET deadlock_timeout = '5min'");
  a.exec("BEGIN");
  a.exec("LOCK TABLE ring_a IN ACCESS EXCLUSIVE MODE");
  b.exec("BEGIN");
  b.exec("LOCK TABLE ring_b IN ACCESS EXCLUSIVE MODE");
  // Both requests are sent without waiting, because neither can be granted while the ring stands.
  ASSERT_TRUE(a.send("LOCK TABLE ring_b IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(b.send("LOCK TABLE ring_a IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(observer.wait_for("SELECT cardinality(pg_blocking_pids(" + std::to_string(a.pid()) +
                                ")) = 1 AND cardinality(pg_blocking_pids(" +
                                std::to_string(b.pid()) + ")) = 1"));
  json::Value report = load(*session, "locks");
  // A ring has no natural root, so the lower pid is expected at the top. With pids 812 and 815 the
  // tree shows 812 with 815 as its waiter, and nothing below 815: the walk must stop there instead
  // of coming round to 812 again.
  int low = std::min(a.pid(), b.pid()), high = std::max(a.pid(), b.pid());
  auto ring = entries_with(at(report, "tree"), "pid", {low, high});
  ASSERT_EQ(ring.size(), 1u) << json::write(at(report, "tree"));
  EXPECT_EQ(int_of(at(*ring[0], "pid")), low);
  const auto& waiters = at(*ring[0], "waiters").as_array();
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_EQ(int_of(at(waiters[0], "pid")), high);
  EXPECT_TRUE(at(waiters[0], "waiters").as_array().empty());
  // Ends the ring at once; otherwise the two sessions would wait for their five-minute deadlock
  // check.
  for (Backend* backend : {&a, &b})
    observer.value("SELECT pg_terminate_backend(" + std::to_string(backend->pid()) + ")");
}

// Statements recorded by pg_stat_statements: each sort key puts its own statement first and
// keeps its column in descending order; the overview finds the slow one; a server that
// cannot read its stored texts answers NULL for them and neither view fails.
TEST_F(ViewsServer, QueriesBySortKeyAndTheSlowQuery) {
  // The reset below clears the statement statistics of the whole server, which would disturb
  // another test that reads them at the same time.
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "queries");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  for (const char* sql : {
           "CREATE EXTENSION pg_stat_statements",
           "CREATE TABLE wide (id int, pad text)",
           "INSERT INTO wide SELECT g, repeat('y', 300) FROM generate_series(1, 120000) g",
       })
    ASSERT_EQ(seed.exec(sql), "") << sql;
  // The setup's statements are no part of what is measured: the 120,000-row insert can take
  // longer than the slow query's half second on a busy machine and then sort first by mean.
  // All of them go, not only this database's: the server keeps 5,000 statements in all, and
  // one evicted while its first calls run comes back with its constants in place of $1.
  ASSERT_EQ(seed.exec("SELECT pg_stat_statements_reset()"), "");
  // Fifty calls put this statement first by `calls`; the slow one comes to 20.
  for (int i = 0; i < 50; ++i) seed.exec("SELECT 1 AS many_calls");
  // Returns 300,000 rows in one call, while the counting statements return one row each, so it
  // leads by `rows`.
  seed.exec("SELECT generate_series(1, 300000) AS many_rows");
  // Reads about 36 MB of text, 120,000 rows of 300 characters. Only blocks not found in shared
  // buffers count as read, so the `io` case depends on part of the table being out of the cache.
  seed.exec("SELECT count(*) AS many_reads FROM wide");
  // Makes the sort of 300,000 rows spill to temporary files, which the `temp` case needs. The
  // setting holds for this connection alone, and the slow calls below use connections of their
  // own.
  seed.exec("SET work_mem = '64kB'");
  seed.exec(
      "SELECT count(*) AS many_temp FROM (SELECT g FROM generate_series(1, 300000) g "
      "ORDER BY g DESC) s");
  // 20 calls of half a second from four connections at once.
  {
    // 4 connections times 5 calls give the 20 calls checked below: 10 seconds of execution time in
    // total, spent in about 2.5 seconds. Each thread opens its own Backend, because a libpq
    // connection must not be used by two threads at once.
    std::vector<std::future<void>> runs;
    for (int c = 0; c < 4; ++c)
      runs.push_back(std::async(std::launch::async, [&] {
        Backend slow(*server_, database.name());
        for (int i = 0; i < 5; ++i) slow.exec("SELECT pg_sleep(0.5) AS slow_one");
      }));
    // Waits for every call to end, so that all 20 are recorded before the views are read; `get`
    // also passes on an exception from the thread.
    for (auto& run : runs) run.get();
  }

  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  // For each sort key, the column it orders by and the alias that marks the statement expected
  // first. The aliases survive in the recorded texts, where constants are replaced by parameters.
  struct Case {
    const char* sort;
    const char* column;
    const char* first;
  } cases[] = {
      {"total", "total_ms", "slow_one"},  {"mean", "mean_ms", "slow_one"},
      {"calls", "calls", "many_calls"},   {"rows", "rows", "many_rows"},
      {"io", "read_bytes", "many_reads"}, {"temp", "temp_bytes", "many_temp"},
  };
  for (const auto& c : cases) {
    json::Value report =
        load(*session, "queries", (std::string(R"({"sort":")") + c.sort + "\"}").c_str());
    EXPECT_EQ(text_of(at(report, "sort")), c.sort);
    const auto& statements = at(report, "statements").as_array();
    ASSERT_FALSE(statements.empty());
    EXPECT_NE(text_of(at(statements[0], "query")).find(c.first), std::string::npos)
        << c.sort << ": " << json::write(statements[0]);
    // Compares neighbours with >=, so statements with equal values may come in either order.
    for (std::size_t i = 1; i < statements.size(); ++i)
      EXPECT_GE(at(statements[i - 1], c.column).as_number().as_double(),
                at(statements[i], c.column).as_number().as_double())
          << c.sort << " at " << i;
    EXPECT_GE(int_of(at(report, "tracked")), static_cast<std::int64_t>(statements.size()));
    // The 50 short calls and the 20 slow ones; the other statements come on top, hence a lower
    // bound.
    EXPECT_GE(int_of(at(report, "total_calls")), 50 + 20);
    EXPECT_TRUE(at(report, "stats_reset_seconds").is_number());
  }
  json::Value two = load(*session, "queries", R"({"sort":"calls","limit":2})");
  EXPECT_EQ(at(two, "statements").as_array().size(), 2u);
  EXPECT_GT(int_of(at(two, "tracked")), 2);
  json::Value slow = load(*session, "queries", R"({"sort":"mean","limit":1})");
  const json::Value& top = at(slow, "statements").as_array()[0];
  // The calls of four connections add up in one entry, because user, database and normalised
  // statement are the same.
  EXPECT_EQ(int_of(at(top, "calls")), 20);
  EXPECT_TRUE(at(top, "queryid").is_number());
  EXPECT_EQ(text_of(at(top, "user")), PgServer::user("ADMIN"));

  json::Value overview = load(*session, "overview");
  const json::Value& slow_query = finding(at(overview, "insights"), "postgres.slow_query");
  ASSERT_TRUE(slow_query.is_object()) << json::write(at(overview, "insights"));
  EXPECT_EQ(text_of(at(slow_query, "severity")), "info");
  EXPECT_EQ(text_of(at(slow_query, "title")),
            "A frequent query takes " +
                format_mean_time(at(top, "mean_ms").as_number().as_double()) + " on average");
  Evidence evidence = evidence_of(slow_query);
  // The server stores the text with its constant replaced, so 0.5 appears as $1.
  EXPECT_EQ(evidence[0].second, "SELECT pg_sleep($1) AS slow_one");
  EXPECT_EQ(evidence[1].second, "20");

  // The stored texts made unreadable for the server (it runs as another user).
  std::string texts =
      Observer(*server_).value("SHOW data_directory") + "/pg_stat_tmp/pgss_query_texts.stat";
  // Only the file's owner or root may change its mode. Elsewhere the test ends here as skipped,
  // after the checks above have already run.
  if (::chmod(texts.c_str(), 0) != 0) {
    GTEST_SKIP() << "cannot change " << texts << "; the NULL query text case is not run";
  }
  // Both views are loaded while the file is unreadable, and nothing is asserted until its mode is
  // back. An ASSERT in between could return early and leave the server without its stored texts
  // for the tests that follow.
  json::Value unreadable = load(*session, "overview");
  json::Value queries = load(*session, "queries", R"({"sort":"mean"})");
  ::chmod(texts.c_str(), 0600);
  const json::Value& hidden = finding(at(unreadable, "insights"), "postgres.slow_query");
  ASSERT_TRUE(hidden.is_object()) << json::write(at(unreadable, "insights"));
  EXPECT_EQ(evidence_of(hidden)[0].second, "(query text not available)");
  ASSERT_FALSE(at(queries, "statements").as_array().empty());
  // `text_of` turns a null into "", so this accepts a null text in the report; what matters is
  // that the statements are still listed.
  EXPECT_EQ(text_of(at(at(queries, "statements").as_array()[0], "query")), "");
}

// Reads only tables of its own database and so takes no server-wide lock.
TEST_F(ViewsServer, TablesLargestFirstWithVacuumHistory) {
  TestDatabase database(*server_, "tables");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  for (const char* sql : {
           "CREATE TABLE big (id int PRIMARY KEY, pad text)",
           "INSERT INTO big SELECT g, repeat('z', 3000) FROM generate_series(1, 200) g",
           "CREATE TABLE b_tie (a int)",
           "CREATE TABLE a_tie (a int)",
           "CREATE TABLE uniq (a int UNIQUE)",
           "VACUUM uniq",
       })
    ASSERT_EQ(seed.exec(sql), "") << sql;
  flush_statistics(seed);
  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  json::Value report = load(*session, "tables");
  std::vector<std::string> names;
  std::map<std::string, const json::Value*> by_name;
  for (const auto& table : at(report, "tables").as_array()) {
    names.push_back(text_of(at(table, "name")));
    by_name[names.back()] = &table;
  }
  // `uniq` is empty, but its index already occupies space, so it comes before the two tables
  // without any. Those tie at the same size and are ordered by name, although `b_tie` was created
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"big", "uniq", "a_tie", "b_tie"}));
  const json::Value& big = *by_name["big"];
  EXPECT_TRUE(at(big, "has_primary_key").as_bool());
  EXPECT_GT(int_of(at(big, "toast_bytes")), 0);  // 3000-byte texts are compressed or moved out
  // Table, index and toast sizes must not overlap or leave a part out: together they make exactly
  // the total.
  EXPECT_EQ(int_of(at(big, "total_bytes")), int_of(at(big, "table_bytes")) +
                                                int_of(at(big, "index_bytes")) +
                                                int_of(at(big, "toast_bytes")));
  EXPECT_EQ(int_of(at(big, "inserts")), 200);
  EXPECT_TRUE(at(big, "last_vacuum_seconds").is_null());
  EXPECT_FALSE(at(*by_name["uniq"], "has_primary_key").as_bool());  // a unique index is no key
  EXPECT_TRUE(at(*by_name["uniq"], "last_vacuum_seconds").is_number());
  EXPECT_TRUE(at(*by_name["a_tie"], "index_scans").is_null());  // no index at all
  // Zero and null differ here: no scan so far is 0, while the index scans of a table without an
  // index are null. As `int_of` gives -1 for a missing number, this also shows that the field is
  // there.
  EXPECT_EQ(int_of(at(*by_name["a_tie"], "seq_scans")), 0);
  EXPECT_GT(int_of(at(big, "xid_age")), 0);
}

// Each index stands for one case of the `issue` mark, and the three tables that refer to `p` stand
// for the cases of a foreign key with or without a usable index. The statistics must show the one
// scan of `t_c_d` before the view is loaded.
TEST_F(ViewsServer, IndexesWithTheirIssuesAndUnindexedForeignKeys) {
  TestDatabase database(*server_, "indexes");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  for (const char* sql : {
           "CREATE TABLE t (a int, b int, c int, d int)",
           "INSERT INTO t SELECT g, g, g, g % 3 FROM generate_series(1, 1000) g",
           "CREATE INDEX t_a ON t (a)",
           "CREATE INDEX t_a_copy ON t (a)",
           "CREATE UNIQUE INDEX t_b_unique ON t (b)",
           "CREATE INDEX t_b ON t (b)",
           "CREATE INDEX t_c ON t (c)",
           "CREATE INDEX t_c_d ON t (c, d)",
           "CREATE INDEX t_partial ON t (d) WHERE d > 0",
           "CREATE TABLE dups (x int)",
           "INSERT INTO dups VALUES (1), (1)",
           "CREATE TABLE p (a int, b int, PRIMARY KEY (a, b))",
           "CREATE TABLE covered (a int, b int, c int, FOREIGN KEY (a, b) REFERENCES p)",
           "CREATE INDEX covered_bac ON covered (b, a, c)",
           "CREATE TABLE uncovered (a int, b int, c int, FOREIGN KEY (a, b) REFERENCES p)",
           "CREATE INDEX uncovered_cab ON uncovered (c, a, b)",
           "CREATE TABLE partly (a int, b int, FOREIGN KEY (a, b) REFERENCES p)",
           "CREATE INDEX partly_ab ON partly (a, b) WHERE a > 0",
       })
    ASSERT_EQ(seed.exec(sql), "") << sql;
  // `dups` holds the value 1 twice, so the unique build fails and leaves `dups_x` invalid; that
  // failure is the point of this statement.
  ASSERT_NE(seed.exec("CREATE UNIQUE INDEX CONCURRENTLY dups_x ON dups (x)").find("ERROR"),
            std::string::npos);
  // One scan for t_c_d, so that only t_c is marked, and as redundant rather than unused.
  ASSERT_EQ(seed.exec("SET enable_seqscan = off; SET enable_bitmapscan = off"), "");
  // With sequential and bitmap scans off, the planner is steered to a plain index scan, and
  // `t_c_d` covers both conditions. The wait below would fail if it had chosen `t_c` instead.
  ASSERT_NE(seed.exec("SELECT count(*) FROM t WHERE c = 5 AND d = 2"), "");
  flush_statistics(seed);
  Observer observer(*server_, database.name());
  ASSERT_TRUE(observer.wait_for(
      "SELECT idx_scan > 0 FROM pg_stat_user_indexes WHERE indexrelname = 't_c_d'"));

  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  json::Value report = load(*session, "indexes");
  // Folds two fields into one string, so a single comparison covers all indexes: "-" without an
  // issue, "unused" for an issue alone, "duplicate:t_a" where another index covers it.
  std::map<std::string, std::string> issues;
  for (const auto& index : at(report, "indexes").as_array()) {
    std::string mark = at(index, "issue").is_null() ? "-" : text_of(at(index, "issue"));
    if (!at(index, "covered_by").is_null()) mark += ":" + text_of(at(index, "covered_by"));
    issues[text_of(at(index, "name"))] = mark;
  }
  // Of two equal indexes only one is marked: `t_a_copy` gives way to `t_a`, and the plain `t_b` to
  // the unique one. `t_c` is redundant because (c) is the beginning of (c, d). `t_b_unique` and
  // `p_pkey` have no issue even without a scan, since they enforce a constraint.
  EXPECT_EQ(issues, (std::map<std::string, std::string>{
                        {"t_a", "unused"},
                        {"t_a_copy", "duplicate:t_a"},
                        {"t_b_unique", "-"},
                        {"t_b", "duplicate:t_b_unique"},
                        {"t_c", "redundant:t_c_d"},
                        {"t_c_d", "-"},
                        {"t_partial", "unused"},
                        {"dups_x", "invalid"},
                        {"p_pkey", "-"},
                        {"covered_bac", "unused"},
                        {"uncovered_cab", "unused"},
                        {"partly_ab", "unused"},
                    }))
      << json::write(report);
  // `covered` is absent because its index (b, a, c) begins with both key columns, in whichever
  // order. In `uncovered` the index begins with c, and in `partly` it holds only the rows with a >
  // 0, so neither serves every lookup of the key.
  std::vector<std::string> keys;
  for (const auto& key : at(report, "unindexed_foreign_keys").as_array())
    keys.push_back(text_of(at(key, "table")) + "(" + json::write(at(key, "columns")) + ")->" +
                   text_of(at(key, "references")));
  EXPECT_EQ(keys, (std::vector<std::string>{R"(public.partly(["a","b"])->public.p)",
                                            R"(public.uncovered(["a","b"])->public.p)"}));
  // The largest index first.
  const auto& indexes = at(report, "indexes").as_array();
  for (std::size_t i = 1; i < indexes.size(); ++i)
    EXPECT_GE(int_of(at(indexes[i - 1], "size_bytes")), int_of(at(indexes[i], "size_bytes")));
}

// A role outside pg_monitor sees other users' backends without their details and the
// statements of others without their text; no view fails for it.
TEST_F(ViewsServer, RoleWithoutPgMonitorGetsTheReducedRows) {
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "roles");
  ASSERT_TRUE(database.ok());
  Backend admin(*server_, database.name(), "tavolk-admin-busy");
  ASSERT_EQ(admin.exec("CREATE EXTENSION pg_stat_statements"), "");
  admin.exec("SELECT 42 AS admin_statement");
  // Stays open to the end of the test, so this backend has a transaction age and an idle state
  // that one role may see and the other may not.
  admin.exec("BEGIN");
  admin.exec("SELECT 'admin inside a transaction'");

  for (const char* role : {"PLAIN", "MONITOR"}) {
    bool monitor = std::string(role) == "MONITOR";
    auto session = open(role, database.name());
    ASSERT_TRUE(session);
    // Without pg_monitor the server hides another user's backend type too, so only "all"
    // lists it, and without its details.
    json::Value sessions = load(*session, "sessions");
    // The default list keeps client backends only, and for the plain role this backend's type is
    // hidden, so the filter drops it: 1 entry for MONITOR, 0 for PLAIN.
    EXPECT_EQ(entries_with(at(sessions, "sessions"), "pid", {admin.pid()}).size(),
              monitor ? 1u : 0u)
        << role;
    json::Value all = load(*session, "sessions", R"({"all":true})");
    auto busy = entries_with(at(all, "sessions"), "pid", {admin.pid()});
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(text_of(at(*busy[0], "query")),
              monitor ? "SELECT 'admin inside a transaction'" : "<insufficient privilege>")
        << role;
    EXPECT_EQ(text_of(at(*busy[0], "backend_type")), monitor ? "client backend" : "") << role;
    EXPECT_EQ(at(*busy[0], "state").is_null(), !monitor) << role;
    EXPECT_EQ(at(*busy[0], "transaction_seconds").is_null(), !monitor) << role;
    EXPECT_EQ(text_of(at(*busy[0], "user")), PgServer::user("ADMIN")) << role;

    // The admin's statement ran just once and sorts low by `calls`, so a high limit is needed to
    // reach it.
    json::Value queries = load(*session, "queries", R"({"sort":"calls","limit":500})");
    bool found = false;
    for (const auto& statement : at(queries, "statements").as_array()) {
      // Only the admin's statements are looked at, because a role can read its own texts without
      // pg_monitor.
      if (text_of(at(statement, "user")) != PgServer::user("ADMIN")) continue;
      if (!monitor) {
        EXPECT_TRUE(at(statement, "queryid").is_null());
        EXPECT_EQ(text_of(at(statement, "query")), "<insufficient privilege>");
      }
      found = found || text_of(at(statement, "query")) == "SELECT $1 AS admin_statement";
    }
    EXPECT_EQ(found, monitor) << role;

    // The reports are not examined; `load` records a failure if any of these views cannot cope
    // with the hidden fields.
    for (const char* view : {"overview", "locks", "tables", "indexes"}) load(*session, view);
  }
  admin.exec("ROLLBACK");
}

// Six threads share one session, whose views have to take turns or otherwise keep their answers
// apart. The overview is asked for twice, so two loads of the same view can overlap as well.
TEST_F(ViewsServer, ConcurrentLoadsOnOneSessionEachAnswerWhole) {
  auto session = open("ADMIN", server_->stats_database);
  ASSERT_TRUE(session);
  std::vector<std::future<Result<json::Value>>> loads;
  for (const char* view : {"overview", "sessions", "locks", "tables", "indexes", "overview"})
    loads.push_back(std::async(
        std::launch::async, [&session, view] { return session->load_view(view, json::Value()); }));
  // `get` waits for each load in turn. Should an ASSERT return early, the futures are destroyed
  // before the session, and the destructor of a future from `std::async` waits for its thread, so
  // no thread is left with a dangling reference.
  for (auto& load : loads) {
    auto report = load.get();
    ASSERT_TRUE(report) << core_error_display(report.error());
    EXPECT_TRUE(report->is_object());
  }
}

TEST_F(ViewsServer, AServerThatStopsAnsweringFailsTheViewAndTheNextOneReconnects) {
  // Stands between the session and the server: the connector is given the proxy's port as its
  // tunnel address. While stalled, the connection stays open but no answer arrives, which is how a
  // silent server looks to the client.
  testing::CancelDroppingProxy proxy(server_->port);
  PostgresConnector connector(TrustStore{server_->ca_file}, ConsoleLimits{},
                              ReplyLimits{std::chrono::milliseconds(300)});
  auto opened =
      connector.connect(server_->config("ADMIN", TlsMode::Disable), PgServer::password("ADMIN"),
                        TunnelAddress{"127.0.0.1", proxy.port()});
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EngineSession& session = **opened;
  // Shows that the route through the proxy works within 300 ms, so the failure that follows comes
  // from the stall.
  EXPECT_TRUE(session.load_view("sessions", json::Value()));
  proxy.stall(true);
  auto stalled = session.load_view("sessions", json::Value());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), CoreError::query("The server did not answer within 300 ms; the "
                                              "connection was closed and the next request "
                                              "reconnects."));
  // The sampler shares the main connection, which the next request opens anew.
  proxy.stall(false);
  EXPECT_TRUE(session.load_view("sessions", json::Value()));
  EXPECT_TRUE(session.load_series());
}

// A view behind a silent server keeps its one limit, the wait behind an earlier request and
// the reopening of the connection included, and says which it met.
TEST_F(ViewsServer, AViewBehindASilentServerKeepsItsOneLimit) {
  testing::CancelDroppingProxy proxy(server_->port);
  const std::chrono::milliseconds limit(300);
  PostgresConnector connector(TrustStore{server_->ca_file}, ConsoleLimits{}, ReplyLimits{limit});
  auto opened =
      connector.connect(server_->config("ADMIN", TlsMode::Disable), PgServer::password("ADMIN"),
                        TunnelAddress{"127.0.0.1", proxy.port()});
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  EngineSession& session = **opened;
  const CoreError unanswered = CoreError::query(
      "The server did not answer within 300 ms; the connection was closed and the next request "
      "reconnects.");
  proxy.stall(true);
  // Two at once: the first that gets the connection waits for its answer, the other behind it
  // and then for the connection's reopening, each within its own limit.
  auto first = std::async(std::launch::async, [&] { return session.load_view("sessions", {}); });
  auto second = std::async(std::launch::async, [&] { return session.load_series(); });
  std::vector<CoreError> errors;
  auto view = first.get();
  auto sample = second.get();
  ASSERT_FALSE(view);
  ASSERT_FALSE(sample);
  errors = {view.error(), sample.error()};
  // Which thread gets the connection first is left open, so the errors are counted instead of
  // assigned: exactly one request waited for the server itself.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), unanswered), 1)
      << core_error_display(errors[0]) << " / " << core_error_display(errors[1]);
  for (const CoreError& other : errors) {
    if (other == unanswered) continue;
    // The other request met its limit either in the queue for the connection or while reopening
    // it, depending on how the two overlapped, and each case has its own message.
    EXPECT_TRUE(other == main_queue_timeout(limit) || other == reopen_timeout(limit))
        << core_error_display(other);
  }
  // Alone, reopening a connection to the silent server ends at the same limit.
  auto reopening = session.load_view("sessions", json::Value());
  ASSERT_FALSE(reopening);
  // The connection was closed by the failures above, so a lone request has no queue to wait in and
  // can only run out of time while reopening.
  EXPECT_EQ(reopening.error(), reopen_timeout(limit));
  proxy.stall(false);
  EXPECT_TRUE(session.load_view("sessions", json::Value()));
}

// libpq keeps its input buffer at the largest message the connection took: after a large
// answer the main connection is opened anew by the next request, after a small one it stays.
TEST_F(ViewsServer, TheMainConnectionIsOpenedAnewAfterALargeAnswer) {
  // The cast gives access to the main connection, which the general session interface used by the
  // other tests does not offer here; being a cast to a reference, it throws if the session is of
  // another type.
  auto opened = server_->connector().connect(server_->config("ADMIN", TlsMode::Require),
                                             PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  auto& session = dynamic_cast<PostgresSession&>(**opened);
  const std::string before = backend(session);
  EXPECT_EQ(backend(session, "SELECT repeat('x', 1000)"), before);
  // Still the old pid, because the pid is asked for in the same callback as the 2 MiB answer. The
  // replacement shows only with the next request.
  EXPECT_EQ(backend(session, "SELECT repeat('x', 2 * 1024 * 1024)"), before);
  const std::string after = backend(session);
  EXPECT_FALSE(after.starts_with("ERROR")) << after;
  EXPECT_NE(after, before);
  EXPECT_TRUE(session.load_view("sessions", json::Value()));
}

// The rows of an answer are copied out as they arrive and charged to the request; an answer
// past the request's budget closes the connection with the rest of it unread, and so does an
// exception that ends a request in the middle of an answer: the next request opens it anew.
TEST_F(ViewsServer, AnAnswerPastTheBudgetOrLeftHalfReadClosesTheMainConnection) {
  auto opened = server_->connector().connect(server_->config("ADMIN", TlsMode::Disable),
                                             PgServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(opened) << core_error_display(opened.error());
  auto& session = dynamic_cast<PostgresSession&>(**opened);
  const std::string first = backend(session);
  {
    // 16 MiB, or 16,777,216 bytes: enough for the first answer of 4,000 texts of 1,000 characters,
    // too little for the second with 40,000 of them, about 40 MB.
    const RequestBudget budget(16u << 20);
    RequestBudget::Scope scope(budget);
    auto rows = session.with_main_client([](PgClient& client) -> Result<std::size_t> {
      Rows kept =
          TAVOLK_PG_TRY(client.query("SELECT repeat('x', 1000) FROM generate_series(1, 4000)"));
      return static_cast<std::size_t>(kept.size());
    });
    ASSERT_TRUE(rows) << core_error_display(rows.error());
    EXPECT_EQ(*rows, 4000u);
    // About the 4 MB of texts, once each.
    EXPECT_GE(budget.peak(), 4'000'000u);
    // The upper bound catches a second copy of the answer, which would bring the peak to about 8
    // MB.
    EXPECT_LT(budget.peak(), 6'000'000u);
    auto refused = session.with_main_client([](PgClient& client) -> Result<int> {
      TAVOLK_PG_TRY(client.query("SELECT repeat('x', 1000) FROM generate_series(1, 40000)"));
      return 0;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The answer does not fit: " + budget.refusal() +
                                          "; the connection was closed and the next request "
                                          "reconnects.");
  }
  const std::string second = backend(session);
  EXPECT_FALSE(second.starts_with("ERROR")) << second;
  EXPECT_NE(second, first);
  // A statement that fails after some rows fails whole, and the connection goes on.
  EXPECT_EQ(backend(session, "SELECT 10 / (3 - g) FROM generate_series(1, 5) g"),
            "ERROR: division by zero");
  // The division fails at g = 3, after the rows for 1 and 2. That answer was read to its end, so
  // the same backend keeps serving, unlike after the refused answer above.
  EXPECT_EQ(backend(session), second);
  // The query goes out through the raw connection and the callback throws before reading any
  // result. Reused in that state, the connection would give the next request the rows left over
  // from this one.
  EXPECT_THROW(session.with_main_client([](PgClient& client) -> Result<int> {
    PQsendQuery(client.raw(), "SELECT generate_series(1, 100000)");
    throw std::runtime_error("the work stopped in the middle of the answer");
  }),
               std::runtime_error);
  const std::string third = backend(session);
  EXPECT_FALSE(third.starts_with("ERROR")) << third;
  EXPECT_NE(third, second);
}

// One statement of the view runs into a lock that another session holds. The view then fails as a
// whole with the server's own message, and the session can be used again once the lock is gone.
TEST_F(ViewsServer, AFailingStatementFailsTheViewWithTheServersMessage) {
  ServerStateLock state(*server_);
  TestDatabase database(*server_, "failing");
  ASSERT_TRUE(database.ok());
  Backend seed(*server_, database.name());
  ASSERT_EQ(seed.exec("CREATE TABLE t (a int)"), "");
  Backend holder(*server_, database.name());
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  auto session = open("ADMIN", database.name());
  ASSERT_TRUE(session);
  // pg_total_relation_size waits for the lock and gives up after the session's 3 seconds.
  auto tables = session->load_view("tables", json::Value());
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error(), CoreError::query("canceling statement due to lock timeout"));
  // Frees the table, so the load below shows that the lock timeout has not left the session
  // unusable.
  holder.exec("ROLLBACK");
  EXPECT_TRUE(session->load_view("tables", json::Value()));
}

}  // namespace
}  // namespace tavolk::postgres
