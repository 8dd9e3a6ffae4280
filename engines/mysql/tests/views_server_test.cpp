// The views against the real server, on databases the tests seed: a real row-lock wait and a
// metadata-lock wait between two connections, a table near its auto-increment limit, one
// without a primary key, a covered index, an account without PROCESS, a database whose name
// holds a quote and a backquote, and the overview compared with its golden report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mysql_test_support.hpp"
#include "session.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/results.hpp"

#ifndef TAVOLK_MYSQL_GOLDEN_DIR
// A build that defines no directory leaves the golden test looking for its file in the working
// directory.
#define TAVOLK_MYSQL_GOLDEN_DIR "."
#endif

namespace tavolk::mysql {
namespace {

using testing::Admin;
using testing::MariadbServer;

using testing::ServerStateLock;

// Every test opens its own session on the server that SetUp finds. The tests use `found_` without
// checking it, because a fatal failure or a skip in SetUp keeps the test body from running.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    found_ = MariadbServer::from_environment();
    if (!found_) {
      // When the services directory is named, the services are expected to be up, so missing
      // server variables count as a failure. Skipping would let a broken setup pass unnoticed.
      if (!testing::env_or_empty("TAVOLK_TEST_SERVICES_DIR").empty())
        FAIL() << "TAVOLK_MARIADB_* not set although the test services run";
      GTEST_SKIP() << "TAVOLK_MARIADB_* not set";
    }
  }

  // Returns null after recording a non-fatal failure, since ASSERT cannot be used in a function
  // that returns a value. Callers therefore assert on the pointer before they use it.
  std::unique_ptr<EngineSession> open(const std::string& role, std::optional<std::string> db) {
    ConnectionConfig config = found_->config(role, TlsMode::Disable, db);
    // Clears whatever database the configuration may carry, so that a caller who passes none gets
    // a session without one.
    if (!db) config.database = std::nullopt;
    auto session = found_->connector().connect(config, MariadbServer::password(role), std::nullopt);
    EXPECT_TRUE(session) << core_error_display(session.error());
    return session ? std::move(*session) : nullptr;
  }

  // Loads a view that is expected to succeed. A failure is recorded and comes back as JSON null,
  // so tests that expect a refusal call load_view themselves.
  static json::Value view(EngineSession& session, const std::string& id) {
    auto report = session.load_view(id, json::Value(nullptr));
    EXPECT_TRUE(report) << id << ": " << core_error_display(report.error());
    return report ? std::move(*report) : json::Value(nullptr);
  }

  std::optional<MariadbServer> found_;
};

// Gives the first item whose `key` is a string equal to `name`, passing over items that lack the
// key or hold another type there. The pointer leads into `list`, so the report must outlive it.
const json::Value* find_named(const json::Value& list, const std::string& key,
                              const std::string& name) {
  for (const json::Value& item : list.as_array())
    if (item.find(key) != nullptr && item.find(key)->is_string() &&
        item.find(key)->as_string() == name)
      return &item;
  return nullptr;
}

// One table for each condition the views report. The insert into near_limit takes id 120, which
// leaves 121 as the next of at most 127 for a TINYINT. In covered, idx_a (a) is a leading part of
// idx_ab (a, b), while idx_b (b) is not. The text drops the database first, so the test can be
// repeated.
constexpr const char* kSeed =
    "DROP DATABASE IF EXISTS tv_views; CREATE DATABASE tv_views; USE tv_views; "
    "CREATE TABLE near_limit (id TINYINT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT) "
    "ENGINE=InnoDB AUTO_INCREMENT=120; INSERT INTO near_limit (v) VALUES (1); "
    "CREATE TABLE no_pk (a INT, b INT) ENGINE=InnoDB; INSERT INTO no_pk VALUES (1, 2), (3, 4); "
    "CREATE TABLE covered (id INT PRIMARY KEY, a INT, b INT, KEY idx_a (a), KEY idx_ab (a, b), "
    "KEY idx_b (b)) ENGINE=InnoDB; INSERT INTO covered VALUES (1, 1, 1), (2, 2, 2); "
    "ANALYZE TABLE near_limit, no_pk, covered";

TEST_F(ViewsTest, TablesAndIndexesOnASeededDatabase) {
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  ASSERT_TRUE(admin.run(kSeed)) << admin.error();
  auto session = open("ADMIN", "tv_views");
  ASSERT_TRUE(session);

  json::Value tables = view(*session, "tables");
  const json::Value& list = *tables.find("tables");
  // Exactly the three seeded tables: one from another database would raise the count.
  ASSERT_EQ(list.as_array().size(), 3u) << serialize_command_value(tables);
  const json::Value* near = find_named(list, "name", "near_limit");
  ASSERT_NE(near, nullptr);
  // The seeded row used 120, so the next value is 121 and the fraction is 121/127, about 0.953.
  // The expected fraction goes through the same serializer as the report, so both sides round and
  // print it alike. The two limits are strings in the report, not numbers.
  EXPECT_EQ(serialize_command_value(*near->find("auto_increment")),
            "{\"column\":\"id\",\"column_type\":\"tinyint(4)\",\"next\":\"121\",\"max\":\"127\","
            "\"used_fraction\":" +
                serialize_command_value(json::Value(121.0 / 127.0)) + "}");
  EXPECT_TRUE(near->find("has_primary_key")->as_bool());
  const json::Value* no_pk = find_named(list, "name", "no_pk");
  ASSERT_NE(no_pk, nullptr);
  EXPECT_FALSE(no_pk->find("has_primary_key")->as_bool());
  // A table without an auto-increment column has null here, not an object with empty members.
  EXPECT_TRUE(no_pk->find("auto_increment")->is_null());
  EXPECT_EQ(no_pk->find("engine")->as_string(), "InnoDB");
  EXPECT_EQ(no_pk->find("schema")->as_string(), "tv_views");

  json::Value indexes = view(*session, "indexes");
  EXPECT_TRUE(indexes.find("usage_available")->as_bool());
  const json::Value& index_list = *indexes.find("indexes");
  const json::Value* idx_a = find_named(index_list, "name", "idx_a");
  ASSERT_NE(idx_a, nullptr);
  // Any lookup by `a` alone can use idx_ab, whose first column is `a`, so idx_a is the redundant
  // one. The reverse does not hold, and idx_ab must stay uncovered.
  EXPECT_EQ(idx_a->find("covered_by")->as_string(), "idx_ab");
  // Each column arrives quoted as an identifier, so the backquotes are part of the string.
  EXPECT_EQ(serialize_command_value(*idx_a->find("columns")), "[\"`a`\"]");
  EXPECT_TRUE(find_named(index_list, "name", "idx_ab")->find("covered_by")->is_null());
  // Column `b` is only the second column of idx_ab, and an index covers another only from its
  // first column on.
  EXPECT_TRUE(find_named(index_list, "name", "idx_b")->find("covered_by")->is_null());
  EXPECT_TRUE(find_named(index_list, "name", "PRIMARY")->find("unique")->as_bool());
  // Only the session's database is listed.
  for (const json::Value& index : index_list.as_array())
    EXPECT_EQ(index.find("schema")->as_string(), "tv_views");
}

// The quote would end a string literal and the backquote an identifier, so a view that put the raw
// name into its SQL would break on one or the other. In the SQL below the backquote is doubled
// inside the quoted name; the connection and the reports use the plain name with a single one.
TEST_F(ViewsTest, DatabaseNamesWithQuotesReachTheServerIntact) {
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  ASSERT_TRUE(
      admin.run("DROP DATABASE IF EXISTS `tv_q'u``ote`; CREATE DATABASE `tv_q'u``ote`; "
                "CREATE TABLE `tv_q'u``ote`.x (id INT PRIMARY KEY, KEY k (id))"))
      << admin.error();
  auto session = open("ADMIN", "tv_q'u`ote");
  ASSERT_TRUE(session);
  json::Value tables = view(*session, "tables");
  ASSERT_EQ(tables.find("tables")->as_array().size(), 1u) << serialize_command_value(tables);
  EXPECT_EQ(tables.find("tables")->as_array()[0].find("schema")->as_string(), "tv_q'u`ote");
  json::Value indexes = view(*session, "indexes");
  // The primary key and `k`, both on the table's only column.
  EXPECT_EQ(indexes.find("indexes")->as_array().size(), 2u) << serialize_command_value(indexes);
  EXPECT_EQ(view(*session, "overview").find("database")->as_string(), "tv_q'u`ote");
}

// Waits until the admin connection sees `sql` answer "1" (at most 30 seconds).
bool wait_for(Admin& admin, const std::string& sql,
              std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // The answer is compared as exact text, so a count of 2 goes on waiting just as 0 does. A
    // query passed here must select one single thing.
    if (admin.value(sql) == "1") return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

// The holder locks a row in an open transaction and the waiter tries to update it. While that wait
// lasts, three views are loaded, and each must tell of the same two connections in its own way.
TEST_F(ViewsTest, RowLockWaitBetweenTwoConnections) {
  ServerStateLock state;
  Admin setup;
  ASSERT_TRUE(setup.ok()) << setup.error();
  ASSERT_TRUE(
      setup.run("CREATE DATABASE IF NOT EXISTS tv_locks; "
                "CREATE TABLE IF NOT EXISTS tv_locks.r (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; "
                "REPLACE INTO tv_locks.r VALUES (1, 0)"));
  Admin holder, waiter;
  // FOR UPDATE takes an exclusive lock on the row and keeps it until the transaction ends, so this
  // connection blocks the waiter while sitting idle.
  ASSERT_TRUE(holder.run("START TRANSACTION; SELECT * FROM tv_locks.r WHERE id = 1 FOR UPDATE"));
  // Bounds the wait: if the holder never lets go, the UPDATE gives up after 30 seconds.
  ASSERT_TRUE(waiter.run("SET SESSION innodb_lock_wait_timeout = 30"));
  // Sent without waiting for the answer. A blocking call would stall here, because the ROLLBACK
  // that frees the row comes later on this same thread.
  ASSERT_TRUE(waiter.send("UPDATE tv_locks.r SET v = v + 1 WHERE id = 1"));
  // The server refreshes its InnoDB transaction tables only after 100 ms without readers,
  // so this poll is slower than the others, and it waits for this waiter's own wait: a run
  // just before may have left its wait in the tables the server still shows.
  ASSERT_TRUE(wait_for(setup,
                       "SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS w JOIN "
                       "information_schema.INNODB_TRX t ON t.trx_id = w.requesting_trx_id "
                       "WHERE t.trx_mysql_thread_id = " +
                           std::to_string(waiter.thread_id()),
                       std::chrono::milliseconds(250)));

  auto session = open("ADMIN", "tv_locks");
  ASSERT_TRUE(session);
  // All three reports are taken before the release, and their contents are checked after it, so a
  // failed check does not leave the UPDATE waiting.
  json::Value locks = view(*session, "locks");
  json::Value sessions = view(*session, "sessions");
  json::Value overview = view(*session, "overview");
  // The rollback must come before finish(), which would otherwise wait for an UPDATE that is still
  // blocked.
  ASSERT_TRUE(holder.run("ROLLBACK"));
  EXPECT_TRUE(waiter.finish());

  ASSERT_TRUE(locks.find("row_error")->is_null()) << serialize_command_value(locks);
  const json::Array& waits = locks.find("row_waits")->as_array();
  ASSERT_EQ(waits.size(), 1u) << serialize_command_value(locks);
  // The ids are those of connections, as in the process list, not InnoDB transaction ids.
  EXPECT_EQ(waits[0].find("waiting_id")->as_number().as_unsigned(), waiter.thread_id());
  EXPECT_EQ(waits[0].find("blocking_id")->as_number().as_unsigned(), holder.thread_id());
  EXPECT_EQ(waits[0].find("waiting_query")->as_string(),
            "UPDATE tv_locks.r SET v = v + 1 WHERE id = 1");
  EXPECT_EQ(waits[0].find("table")->as_string(), "`tv_locks`.`r`");
  // An UPDATE needs the row exclusively, so the requested mode is X.
  EXPECT_EQ(waits[0].find("lock_mode")->as_string(), "X");

  ASSERT_TRUE(sessions.find("locks_error")->is_null()) << serialize_command_value(sessions);
  ASSERT_TRUE(sessions.find("transactions_error")->is_null());
  // The list can hold other connections too, so both are picked out by id. The flags make the test
  // fail if either is absent, when the checks inside the loop would never run.
  bool seen_waiter = false, seen_holder = false;
  for (const json::Value& s : sessions.find("sessions")->as_array()) {
    std::uint64_t id = s.find("id")->as_number().as_unsigned();
    if (id == waiter.thread_id()) {
      seen_waiter = true;
      // The blockers form an array of ids: a holder with id 41 would give "[41]".
      EXPECT_EQ(serialize_command_value(*s.find("blocked_by")),
                "[" + std::to_string(holder.thread_id()) + "]");
    }
    if (id == holder.thread_id()) {
      seen_holder = true;
      // The holder has finished its SELECT but not its transaction, which is the state this flag
      // marks.
      EXPECT_TRUE(s.find("idle_in_transaction")->as_bool());
      // The lookup by the full primary key locks just the record with id 1.
      EXPECT_EQ(s.find("rows_locked")->as_number().as_unsigned(), 1u);
    }
  }
  EXPECT_TRUE(seen_waiter);
  EXPECT_TRUE(seen_holder);

  // The overview must raise the same wait as an insight that points the reader to the locks view.
  const json::Value* finding = find_named(*overview.find("insights"), "rule", "mysql.lock_waits");
  ASSERT_NE(finding, nullptr) << serialize_command_value(overview);
  EXPECT_EQ(finding->find("view")->as_string(), "locks");
}

// Even a plain SELECT keeps a shared metadata lock on its table until the transaction ends. ALTER
// TABLE needs that lock exclusively, so it waits for the holder although no row is locked.
TEST_F(ViewsTest, MetadataLockWaitBetweenTwoConnections) {
  ServerStateLock state;
  Admin setup;
  ASSERT_TRUE(setup.ok()) << setup.error();
  // The table is made anew each time because the ALTER succeeds in the end; on a kept table a
  // second run would fail on the duplicate column `c`.
  ASSERT_TRUE(setup.run(
      "CREATE DATABASE IF NOT EXISTS tv_mdl; "
      "DROP TABLE IF EXISTS tv_mdl.m; CREATE TABLE tv_mdl.m (id INT PRIMARY KEY) ENGINE=InnoDB"));
  Admin holder, waiter;
  ASSERT_TRUE(holder.run("START TRANSACTION; SELECT * FROM tv_mdl.m"));
  // Metadata locks have a timeout of their own, separate from innodb_lock_wait_timeout, and this
  // bounds the ALTER to 30 seconds.
  ASSERT_TRUE(waiter.run("SET SESSION lock_wait_timeout = 30"));
  ASSERT_TRUE(waiter.send("ALTER TABLE tv_mdl.m ADD COLUMN c INT"));
  // The waiter's own request: the server's background threads may wait on the new table
  // for a moment too.
  ASSERT_TRUE(wait_for(setup,
                       "SELECT COUNT(*) FROM performance_schema.metadata_locks m JOIN "
                       "performance_schema.threads t ON t.THREAD_ID = m.OWNER_THREAD_ID WHERE "
                       "m.LOCK_STATUS = 'PENDING' AND m.OBJECT_TYPE = 'TABLE' AND m.OBJECT_SCHEMA "
                       "= 'tv_mdl' AND t.PROCESSLIST_ID = " +
                           std::to_string(waiter.thread_id())));

  auto session = open("ADMIN", "tv_mdl");
  ASSERT_TRUE(session);
  json::Value locks = view(*session, "locks");
  // Ending the transaction releases the metadata lock, so the ALTER can complete before finish()
  // collects its result.
  ASSERT_TRUE(holder.run("COMMIT"));
  EXPECT_TRUE(waiter.finish());

  EXPECT_TRUE(locks.find("metadata_available")->as_bool()) << serialize_command_value(locks);
  // Other tests' statements may wait on their own tables meanwhile, and the server's own
  // threads (without a connection id): find ours.
  const json::Value* ours = nullptr;
  for (const json::Value& wait : locks.find("metadata_waits")->as_array()) {
    const json::Value* id = wait.find("waiting_id");
    // The type is tested first, since a wait without a connection id has no number to read. `ours`
    // points into `locks`, which stays alive and unchanged to the end of the test.
    if (id->is_number() && id->as_number().as_unsigned() == waiter.thread_id()) ours = &wait;
  }
  ASSERT_NE(ours, nullptr) << serialize_command_value(locks);
  const json::Value& wait = *ours;
  EXPECT_EQ(wait.find("object")->as_string(), "tv_mdl.m");
  EXPECT_EQ(wait.find("lock_type")->as_string(), "EXCLUSIVE");
  EXPECT_EQ(wait.find("waiting_query")->as_string(), "ALTER TABLE tv_mdl.m ADD COLUMN c INT");
  // Every connection granted a lock on the table: the holder, and the ALTER itself with its
  // upgradable lock.
  std::vector<std::uint64_t> holders;
  for (const json::Value& id : wait.find("holders")->as_array())
    holders.push_back(id.as_number().as_unsigned());
  EXPECT_NE(std::find(holders.begin(), holders.end(), holder.thread_id()), holders.end())
      << serialize_command_value(locks);
}

// A missing privilege must not fail a whole view. The view() helper would record a failed load, so
// each report has to arrive with the readable parts filled and a text in place of the rest.
TEST_F(ViewsTest, AccountWithoutProcessGetsTheTextsInsideTheReports) {
  auto session = open("NOPROCESS", std::nullopt);
  ASSERT_TRUE(session);
  json::Value sessions = view(*session, "sessions");
  const json::Value* transactions_error = sessions.find("transactions_error");
  ASSERT_TRUE(transactions_error->is_string()) << serialize_command_value(sessions);
  // rfind with position 0 returns 0 only when the text starts with the prefix. The remainder is
  // the server's own wording and is left open.
  EXPECT_EQ(
      transactions_error->as_string().rfind("Transaction details unavailable (PROCESS privilege "
                                            "may be required): ERROR 1227 (42000): ",
                                            0),
      0u)
      << transactions_error->as_string();
  ASSERT_TRUE(sessions.find("locks_error")->is_string());
  EXPECT_EQ(
      sessions.find("locks_error")->as_string().rfind("Blockers unavailable: Access denied", 0), 0u)
      << sessions.find("locks_error")->as_string();
  // Null stands for "not known", which a zero would confuse with a transaction that has just
  // begun.
  for (const json::Value& s : sessions.find("sessions")->as_array())
    EXPECT_TRUE(s.find("transaction_seconds")->is_null());

  json::Value locks = view(*session, "locks");
  EXPECT_EQ(locks.find("row_error")
                ->as_string()
                .rfind("Row lock information unavailable: Access denied", 0),
            0u)
      << serialize_command_value(locks);
  // The list stays an array even when it could not be read, so a reader needs row_error to tell
  // this from a server without waits.
  EXPECT_TRUE(locks.find("row_waits")->as_array().empty());

  json::Value innodb = view(*session, "innodb");
  // This report fails in part only: the metrics are there, while the status is null with its
  // reason beside it.
  EXPECT_FALSE(innodb.find("metrics")->as_array().empty());
  EXPECT_TRUE(innodb.find("status")->is_null());
  EXPECT_TRUE(innodb.find("status_error")->is_string());

  json::Value replication = view(*session, "replication");
  // An unreadable state and an absence of replication both give empty channels; `available` tells
  // them apart. The test with the ADMIN account expects it true with no channels.
  EXPECT_FALSE(replication.find("available")->as_bool());
  EXPECT_TRUE(replication.find("error")->is_string());
  EXPECT_TRUE(replication.find("channels")->as_array().empty());
}

// The second server reads text as gbk whatever a client names at sign-in; names made in
// utf8mb4 must come back exactly in every view, in which neither 表 nor € would survive gbk.
TEST_F(ViewsTest, NamesShowExactlyOnAServerWhoseCharacterSetIsNotUtf8mb4) {
  const std::string socket = testing::env_or_empty("TAVOLK_MARIADB_NOSSL_SOCKET");
  ASSERT_FALSE(socket.empty()) << "TAVOLK_MARIADB_NOSSL_SOCKET not set";
  Admin admin("", socket);
  ASSERT_TRUE(admin.ok()) << admin.error();
  // Checks the precondition: on a server already set to utf8mb4 the names would come back intact
  // anyway and the test would prove nothing.
  ASSERT_EQ(admin.value("SELECT @@character_set_client"), "gbk");
  // SET NAMES runs first, so that the server reads the names in the statements after it as
  // utf8mb4.
  ASSERT_TRUE(
      admin.run("SET NAMES utf8mb4; DROP DATABASE IF EXISTS tv_gbk; CREATE DATABASE "
                "tv_gbk; CREATE TABLE tv_gbk.`表_é` (id INT PRIMARY KEY, KEY `k_表` (id)); "
                "CREATE TABLE tv_gbk.`€uro` (id INT PRIMARY KEY, KEY `k_€` (id))"))
      << admin.error();
  ConnectionConfig config = found_->config("ADMIN", TlsMode::Disable, "tv_gbk");
  // Only the port leads to the second server; the account, the password and the other settings are
  // those of the first.
  config.port = found_->nossl_port;
  auto session =
      found_->connector().connect(config, MariadbServer::password("ADMIN"), std::nullopt);
  ASSERT_TRUE(session) << core_error_display(session.error());

  json::Value tables = view(**session, "tables");
  EXPECT_NE(find_named(*tables.find("tables"), "name", "表_é"), nullptr)
      << serialize_command_value(tables);
  EXPECT_NE(find_named(*tables.find("tables"), "name", "€uro"), nullptr)
      << serialize_command_value(tables);
  json::Value indexes = view(**session, "indexes");
  const json::Value& index_list = *indexes.find("indexes");
  const json::Value* han = find_named(index_list, "name", "k_表");
  const json::Value* euro = find_named(index_list, "name", "k_€");
  // Both pointers are checked before they are dereferenced, and a failure prints the whole report.
  ASSERT_TRUE(han && euro) << serialize_command_value(indexes);
  EXPECT_EQ(han->find("table")->as_string(), "表_é");
  EXPECT_EQ(euro->find("table")->as_string(), "€uro");

  // A statement in flight whose text holds both names.
  Admin busy("", socket);
  ASSERT_TRUE(busy.ok()) << busy.error();
  ASSERT_TRUE(busy.run("SET NAMES utf8mb4")) << busy.error();
  const std::string text = "SELECT SLEEP(60) FROM tv_gbk.`表_é`, tv_gbk.`€uro`";
  // SLEEP is evaluated once for each joined row. Without rows the SELECT would end at once; one
  // row in each table gives a single row and one sleep.
  ASSERT_TRUE(
      busy.run("INSERT INTO tv_gbk.`表_é` VALUES (1); INSERT INTO tv_gbk.`€uro` VALUES (1)"))
      << busy.error();
  ASSERT_TRUE(busy.send(text));
  // The state is checked as well as the id, so the report is taken only once the statement is
  // really inside its sleep.
  ASSERT_TRUE(wait_for(admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                  std::to_string(busy.thread_id()) + " AND STATE = 'User sleep'"));
  json::Value sessions = view(**session, "sessions");
  // Ends the statement but keeps the connection, which spares up to 60 seconds of sleep. The
  // result of finish() is ignored because the statement was interrupted on purpose.
  admin.run("KILL QUERY " + std::to_string(busy.thread_id()));
  busy.finish();
  const json::Value* running = nullptr;
  for (const json::Value& s : sessions.find("sessions")->as_array())
    if (serialize_command_value(*s.find("id")) == std::to_string(busy.thread_id())) running = &s;
  ASSERT_NE(running, nullptr) << serialize_command_value(sessions);
  EXPECT_EQ(running->find("query")->as_string(), text);
}

// The counterpart of the test without PROCESS: the fields that held error texts there must be null
// here, with the data present.
TEST_F(ViewsTest, AdminReadsInnodbReplicationQueriesAndSeries) {
  auto session = open("ADMIN", std::nullopt);
  ASSERT_TRUE(session);
  json::Value innodb = view(*session, "innodb");
  EXPECT_TRUE(innodb.find("status")->is_string());
  EXPECT_TRUE(innodb.find("status_error")->is_null());
  // Compared as whole text, which also fixes the order of the members.
  EXPECT_EQ(serialize_command_value(view(*session, "replication")),
            "{\"channels\":[],\"available\":true,\"error\":null}");
  json::Value queries = view(*session, "queries");
  EXPECT_FALSE(queries.find("statements")->as_array().empty());
  for (const json::Value& statement : queries.find("statements")->as_array())
    EXPECT_TRUE(statement.find("sample")->is_null());
  auto sample = session->load_series();
  ASSERT_TRUE(sample) << core_error_display(sample.error());
  ASSERT_GE(sample->gauges.size(), 2u);
  // The first gauge and the first counter are checked by position, so reordering the series breaks
  // this test even if the names stay.
  EXPECT_EQ(sample->gauges[0].first, "connections.connected");
  ASSERT_FALSE(sample->counters.empty());
  EXPECT_EQ(sample->counters[0].first, "queries");
  // View ids are case-sensitive: "overview" loads, "Overview" is unknown.
  auto unknown = session->load_view("Overview", json::Value(nullptr));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core_error_display(unknown.error()), "unknown view: Overview");
  EXPECT_FALSE(session->load_view("console", json::Value(nullptr)));
}

// Twelve loads run at once, three for each of four views. That is more than the pool has
// connections, so the surplus has to wait its turn and not be refused.
TEST_F(ViewsTest, ManyViewsAtOnceShareTheFourPooledConnections) {
  auto session = open("ADMIN", std::nullopt);
  ASSERT_TRUE(session);
  // Declared after `session`, so it is destroyed first. A future from std::async waits for its
  // task on destruction, which keeps the session alive while any task uses it.
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      // The index is captured by value because the loop goes on changing `i`; task 5, for example,
      // loads ids[1], "sessions".
      const char* ids[] = {"overview", "sessions", "tables", "indexes"};
      return static_cast<bool>(session->load_view(ids[i % 4], json::Value(nullptr)));
    }));
  for (auto& run : runs) EXPECT_TRUE(run.get());
}

// The overview on a seeded database, with the figures that move between runs replaced.
TEST_F(ViewsTest, OverviewMatchesTheGoldenReport) {
  // Held to the end of the test. The insights can include lock waits, as the row-lock test shows,
  // so a wait elsewhere on the server could alter this report.
  ServerStateLock state;
  Admin admin;
  ASSERT_TRUE(admin.ok()) << admin.error();
  // Unlike in kSeed, nothing is inserted into near_limit, so its next id is 120 and not 121. The
  // table no_pk has an index but still no primary key.
  ASSERT_TRUE(admin.run(
      "DROP DATABASE IF EXISTS tv_golden; CREATE DATABASE tv_golden; USE tv_golden; "
      "CREATE TABLE near_limit (id TINYINT NOT NULL AUTO_INCREMENT PRIMARY KEY) "
      "ENGINE=InnoDB AUTO_INCREMENT=120; "
      "CREATE TABLE no_pk (a INT, KEY (a)) ENGINE=InnoDB; INSERT INTO no_pk VALUES (1), (2); "
      "ANALYZE TABLE near_limit, no_pk"))
      << admin.error();
  auto session = open("ADMIN", "tv_golden");
  ASSERT_TRUE(session);
  json::Value overview = view(*session, "overview");
  // A reference into `overview`, so the replacements below change the report that is compared at
  // the end.
  json::Object& fields = overview.as_object();
  for (const char* volatile_field :
       {"uptime_seconds", "connections", "running", "max_connections", "questions", "slow_queries",
        "row_lock_waits", "buffer_pool_bytes", "cache_hit_ratio", "database_bytes"}) {
    // Each field must exist and hold a number before it is masked. The golden text therefore still
    // pins its presence, place and type, and only the figure is free.
    json::Value* value = fields.find(volatile_field);
    ASSERT_NE(value, nullptr) << volatile_field;
    EXPECT_TRUE(value->is_number()) << volatile_field;
    *value = json::Value("<number>");
  }
  std::ifstream file(std::string(TAVOLK_MYSQL_GOLDEN_DIR) + "/overview_seeded.json");
  ASSERT_TRUE(file) << "golden file missing";
  std::stringstream golden;
  golden << file.rdbuf();
  std::string expected = golden.str();
  // A file often ends with a newline that the serialized report does not have, so trailing blanks
  // are cut before the comparison.
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' '))
    expected.pop_back();
  // The whole text is compared, so a new, renamed or moved field needs a change in the golden file
  // too.
  EXPECT_EQ(serialize_command_value(overview), expected);
}

// Kills every connection of the session's pool and then expects one failed load followed by good
// ones.
TEST_F(ViewsTest, AKilledPooledConnectionLeavesThePool) {
  // The name must stay unique to this test, since the loop below kills every other connection that
  // stands in this database.
  const std::string db = "tvk_pool_drop";
  Admin admin;
  ASSERT_TRUE(admin.run("CREATE DATABASE IF NOT EXISTS " + db)) << admin.error();
  auto session = open("ADMIN", db);
  ASSERT_TRUE(session);
  // Makes the session use its pool before the kill, so that it holds a connection that can go
  // stale.
  view(*session, "sessions");
  // The session's pooled connections are the ones standing in that database.
  std::string ids;
  // A killed connection takes a moment to leave the process list, so the list is read again until
  // it is empty. With 500 rounds of 10 ms the pauses add up to about five seconds at most.
  for (int i = 0; i < 500; ++i) {
    ids = admin.value("SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE DB = '" +
                      db + "' AND ID <> CONNECTION_ID()");
    if (ids.empty()) break;
    std::stringstream list(ids);
    // Splits an answer such as "12,15" and kills each id. The result is ignored because a
    // connection may have gone since the list was read.
    for (std::string id; std::getline(list, id, ',');) (void)admin.run("KILL CONNECTION " + id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ids.empty());
  // The first view meets the dead connection; it leaves the pool with its idle peers.
  auto failed = session->load_view("sessions", json::Value(nullptr));
  // The loss is reported to the caller and not hidden by a silent retry.
  EXPECT_FALSE(failed);
  // Two loads, so that a second dead connection left in the pool would have another chance to show
  // itself.
  for (int i = 0; i < 2; ++i) {
    auto loaded = session->load_view("sessions", json::Value(nullptr));
    EXPECT_TRUE(loaded) << core_error_display(loaded.error());
  }
}

}  // namespace
}  // namespace tavolk::mysql
