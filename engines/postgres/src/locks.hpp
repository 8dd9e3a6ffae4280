// The locks view: every lock pg_locks reports outside the engine's own backend with the
// activity of its backend and a readable name of what it locks, a summary of counts, and the
// tree of who waits for whom, with the backends that block others at the top.
//
// Thread safety: the fetching function uses the connection it is given, which the caller
// holds; the rest are pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

struct Lock {
  std::optional<std::int32_t> pid;  // absent for a lock no backend holds (a prepared transaction)
  std::string application;
  std::optional<std::string> user;
  std::optional<std::string> state;
  std::string lock_type;
  std::string mode;
  bool granted = false;
  std::optional<std::string> relation;
  std::string target;
  std::optional<double> wait_seconds;  // absent for a granted lock
  std::optional<double> transaction_seconds;
  std::optional<std::string> query;
};

struct LockSummary {
  std::uint64_t total = 0;
  std::uint64_t waiting = 0;
  std::uint64_t access_exclusive = 0;  // granted AccessExclusiveLock entries
  std::uint64_t hidden = 0;            // granted transaction-id locks left out without "all"
};

struct LockNode {
  std::int32_t pid = 0;
  std::string application;
  std::optional<std::string> state;
  std::optional<double> transaction_seconds;
  std::optional<double> wait_seconds;
  std::optional<std::string> waiting_for;  // "{mode} on {target}" of the lock it waits for
  std::optional<std::string> query;
  std::vector<LockNode> waiters;
};

// One row of the wait-graph statement, by pid.
struct LockGraphRow {
  std::string application;
  std::optional<std::string> state;
  std::optional<double> transaction_seconds;
  std::optional<std::string> query;
  std::vector<std::int32_t> blockers;  // ascending, each pid once
};

struct Locks {
  std::vector<LockNode> tree;
  std::vector<Lock> locks;
  LockSummary summary;
};

// The statement of the lock list; the wait is measured from the lock's wait start from
// 140000 on, from the waiting backend's query start before.
std::string locks_query(std::int32_t server_version_num);
extern const std::string_view kLockGraphQuery;

// A readable name of what a lock locks ("t page 12", "t row (12,3)", "transaction 745").
std::string lock_target(std::string_view lock_type, const std::optional<std::string>& relation,
                        std::optional<std::int32_t> page, std::optional<std::int32_t> tuple,
                        const std::optional<std::string>& transaction_id,
                        const std::optional<std::string>& virtual_transaction_id,
                        const std::optional<std::string>& class_id,
                        const std::optional<std::string>& object_id);

// Reads one row of the lock statement into `out`: appended to `out.locks`, or counted in
// `out.summary.hidden` when `all` is false and the row is a granted transaction-id lock.
Expected<void, ClientError> postgres_lock_row(const Rows& rows, int row, bool all, Locks& out);
// Reads one row of the wait-graph statement into `rows_by_pid`; a later row of the same pid
// replaces an earlier one.
Expected<void, ClientError> postgres_lock_graph_row(const Rows& rows, int row,
                                                    std::map<std::int32_t, LockGraphRow>& out);

// Counts the summary over `out.locks` (keeping `hidden`).
void count_lock_summary(Locks& out);

// The wait tree: roots are the involved backends nobody blocks (or that have no row), then
// the members of wait rings no root reaches; each backend shows once, under the first
// blocker through which the build reaches it; roots with more nodes below come first,
// then the lower pid. Works without recursion, so a chain of any length is fine.
std::vector<LockNode> build_lock_tree(std::map<std::int32_t, LockGraphRow> rows_by_pid,
                                      const std::vector<Lock>& locks);
// The number of nodes at every depth below `node`.
std::size_t waiter_count(const LockNode& node);

// {"tree", "locks", "summary"}.
json::Value locks_to_json(const Locks& report);

// The report of the "locks" view.
Result<json::Value> postgres_load_locks(PgClient& client, std::int32_t server_version_num,
                                        bool all);

}  // namespace tavolk::postgres
