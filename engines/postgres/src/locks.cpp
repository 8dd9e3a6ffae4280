/*
 * Two statements are combined here: the lock list from pg_locks, and for each backend the pids
 * that block it. The blocker lists are turned round into waiter lists, from which roots are chosen
 * and a forest of waits is built, where a pid appears once even if several backends block it. The
 * lock list must be read first, because the tree's nodes take what they wait for from it. The
 * statements run one after the other and may see different moments, so a pid known to only one of
 * them is tolerated. Trees are walked with explicit stacks, so a long chain of waits does not
 * deepen the call stack.
 */
#include "locks.hpp"

#include <algorithm>
#include <set>

#include "view_support.hpp"

namespace tavolk::postgres {

namespace {

// pg_locks.waitstart exists from 14 on.
constexpr std::int32_t kWaitStartVersion = 140000;

// The head gives columns 0 to 13, the wait expression is column 14 and the tail adds 15 and 16;
// postgres_lock_row reads them by these positions. A relation's name can be looked up only in the
// current database, so a lock elsewhere shows its number, as in "relation 16384".
constexpr std::string_view kLocksQueryHead =
    "SELECT l.pid, coalesce(a.application_name, ''), a.usename::text, a.state,\n"
    "       l.locktype, l.mode, l.granted,\n"
    "       CASE WHEN l.relation IS NULL THEN NULL\n"
    "            WHEN l.database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database())\n"
    "            THEN l.relation::regclass::text\n"
    "            ELSE 'relation ' || l.relation END,\n"
    "       l.page, l.tuple::int, l.transactionid::text, l.virtualxid,\n"
    "       l.classid::text, l.objid::text,\n"
    "       ";
// IS DISTINCT FROM keeps locks whose pid is NULL, such as those of prepared transactions, which a
// plain <> would drop. False sorts before true, so waiting locks come first, then those of the
// oldest transactions.
constexpr std::string_view kLocksQueryTail =
    ",\n"
    "       extract(epoch FROM now() - a.xact_start)::float8,\n"
    "       left(a.query, 4000)\n"
    "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid\n"
    "WHERE l.pid IS DISTINCT FROM pg_backend_pid()\n"
    "ORDER BY l.granted, a.xact_start NULLS LAST, l.pid";
constexpr std::string_view kWaitSince = "extract(epoch FROM now() - l.waitstart)::float8";
// Without waitstart the start of the query stands in. The query began no later than its wait, so
// this figure can be longer than the true wait.
constexpr std::string_view kWaitSinceQuery =
    "CASE WHEN NOT l.granted THEN extract(epoch FROM now() - a.query_start)::float8 END";

}  // namespace

// Backends that wait for nothing are read too, since a blocker at the top of a tree needs its
// application, state and query as well.
const std::string_view kLockGraphQuery =
    "SELECT pid, coalesce(application_name, ''), state,\n"
    "       extract(epoch FROM now() - xact_start)::float8, left(query, 4000),\n"
    "       pg_blocking_pids(pid)\n"
    "FROM pg_stat_activity\n"
    "WHERE pid <> pg_backend_pid()";

// For example, 130012 takes the estimate from the query's start, and 140000 takes waitstart.
std::string locks_query(std::int32_t server_version_num) {
  std::string text(kLocksQueryHead);
  text += server_version_num >= kWaitStartVersion ? kWaitSince : kWaitSinceQuery;
  text += kLocksQueryTail;
  return text;
}

// Builds the readable name of what is locked: a "tuple" lock on public.orders with page 12 and
// tuple 3 gives "public.orders row (12,3)". Missing parts become "?", 0 or empty text rather than
// an error, and a type without a rule here is shown by its own name.
std::string lock_target(std::string_view lock_type, const std::optional<std::string>& relation,
                        std::optional<std::int32_t> page, std::optional<std::int32_t> tuple,
                        const std::optional<std::string>& transaction_id,
                        const std::optional<std::string>& virtual_transaction_id,
                        const std::optional<std::string>& class_id,
                        const std::optional<std::string>& object_id) {
  const std::string rel = relation.value_or("?");
  const std::string page_text = std::to_string(page.value_or(0));
  if (lock_type == "relation") return rel;
  if (lock_type == "extend") return rel + " (extending)";
  if (lock_type == "page") return rel + " page " + page_text;
  if (lock_type == "tuple")
    return rel + " row (" + page_text + "," + std::to_string(tuple.value_or(0)) + ")";
  if (lock_type == "transactionid") return "transaction " + transaction_id.value_or("");
  if (lock_type == "virtualxid")
    return "virtual transaction " + virtual_transaction_id.value_or("");
  if (lock_type == "object")
    return "object " + object_id.value_or("") + " of class " + class_id.value_or("");
  if (lock_type == "advisory")
    return "advisory lock " + class_id.value_or("") + ":" + object_id.value_or("");
  return std::string(lock_type);
}

Expected<void, ClientError> postgres_lock_row(const Rows& rows, int row, bool all, Locks& out) {
  // Columns 0 to 16 of the statement, in its order.
  std::string lock_type = TAVOLK_TRY(rows.text(row, 4));
  std::string mode = TAVOLK_TRY(rows.text(row, 5));
  bool granted = TAVOLK_TRY(rows.boolean(row, 6));
  // A transaction holds locks on its own ids as a matter of course, so these are only counted
  // unless `all` is set. One not granted is kept: it shows a backend waiting for another
  // transaction to end.
  if (!all && granted && (lock_type == "transactionid" || lock_type == "virtualxid")) {
    ++out.summary.hidden;
    return {};
  }
  Lock lock;
  lock.relation = TAVOLK_TRY(rows.optional_text(row, 7));
  auto page = TAVOLK_TRY(rows.optional_int32(row, 8));
  auto tuple = TAVOLK_TRY(rows.optional_int32(row, 9));
  auto transaction_id = TAVOLK_TRY(rows.optional_text(row, 10));
  auto virtual_transaction_id = TAVOLK_TRY(rows.optional_text(row, 11));
  auto class_id = TAVOLK_TRY(rows.optional_text(row, 12));
  auto object_id = TAVOLK_TRY(rows.optional_text(row, 13));
  lock.target = lock_target(lock_type, lock.relation, page, tuple, transaction_id,
                            virtual_transaction_id, class_id, object_id);
  lock.pid = TAVOLK_TRY(rows.optional_int32(row, 0));
  lock.application = TAVOLK_TRY(rows.text(row, 1));
  lock.user = TAVOLK_TRY(rows.optional_text(row, 2));
  lock.state = TAVOLK_TRY(rows.optional_text(row, 3));
  // The type is moved only now because lock_target above still needed its text.
  lock.lock_type = std::move(lock_type);
  lock.mode = std::move(mode);
  lock.granted = granted;
  auto wait = TAVOLK_TRY(rows.optional_float8(row, 14));
  // The wait is stored for waiting locks only, whichever expression filled column 14.
  if (!granted) lock.wait_seconds = wait;
  lock.transaction_seconds = TAVOLK_TRY(rows.optional_float8(row, 15));
  lock.query = TAVOLK_TRY(rows.optional_text(row, 16));
  out.locks.push_back(std::move(lock));
  return {};
}

Expected<void, ClientError> postgres_lock_graph_row(const Rows& rows, int row,
                                                    std::map<std::int32_t, LockGraphRow>& out) {
  std::int32_t pid = TAVOLK_TRY(rows.int32(row, 0));
  LockGraphRow entry;
  entry.application = TAVOLK_TRY(rows.text(row, 1));
  entry.state = TAVOLK_TRY(rows.optional_text(row, 2));
  entry.transaction_seconds = TAVOLK_TRY(rows.optional_float8(row, 3));
  entry.query = TAVOLK_TRY(rows.optional_text(row, 4));
  entry.blockers = TAVOLK_TRY(rows.int32_array(row, 5));
  // std::unique removes only neighbours that are equal, so the sort must come first: {7,5,7}
  // becomes {5,7}. This keeps a waiter from being listed twice under the same blocker.
  std::sort(entry.blockers.begin(), entry.blockers.end());
  entry.blockers.erase(std::unique(entry.blockers.begin(), entry.blockers.end()),
                       entry.blockers.end());
  out.insert_or_assign(pid, std::move(entry));
  return {};
}

// `total` counts the locks that are listed. `hidden` is left alone, as postgres_lock_row has
// already counted it, and resetting it here would lose that number.
void count_lock_summary(Locks& out) {
  out.summary.total = out.locks.size();
  out.summary.waiting = 0;
  out.summary.access_exclusive = 0;
  for (const auto& lock : out.locks) {
    if (!lock.granted) ++out.summary.waiting;
    if (lock.granted && lock.mode == "AccessExclusiveLock") ++out.summary.access_exclusive;
  }
}

namespace {

using WaiterLists = std::map<std::int32_t, std::vector<std::int32_t>>;

// The backends that the roots reach through the waiter lists, the roots included. Roots
// only ever get added, so the set grows with each new root instead of being walked again
// for every pid, which keeps a long chain linear.
class Reached {
 public:
  // Only a reference is kept, so the waiter lists must outlive this object.
  explicit Reached(const WaiterLists& waiters) : waiters_(waiters) {}

  bool contains(std::int32_t pid) const { return reached_.count(pid) != 0; }

  void add_root(std::int32_t root) {
    std::vector<std::int32_t> stack = {root};
    while (!stack.empty()) {
      std::int32_t pid = stack.back();
      stack.pop_back();
      // A pid already in the set has had its waiters pushed, so it is skipped. This also ends the
      // walk in a ring of waits.
      if (!reached_.insert(pid).second) continue;
      auto list = waiters_.find(pid);
      if (list != waiters_.end())
        stack.insert(stack.end(), list->second.begin(), list->second.end());
    }
  }

 private:
  const WaiterLists& waiters_;
  std::set<std::int32_t> reached_;
};

// Builds the nodes for one root after another. The visited set is shared by these calls, so the
// order of the roots decides where a pid with several blockers appears. The rows are owned and
// used up, while the waiter lists and locks are borrowed and must outlive the builder.
class TreeBuilder {
 public:
  TreeBuilder(std::map<std::int32_t, LockGraphRow> rows, const WaiterLists& waiters,
              const std::vector<Lock>& locks)
      : rows_(std::move(rows)), waiters_(waiters), locks_(locks) {}

  // The node of `root` with everything below it that is not shown elsewhere yet, built
  // depth first with an explicit stack in the order a recursive walk would visit.
  std::optional<LockNode> build(std::int32_t root) {
    // A root already placed below an earlier one gives no second tree.
    if (!visited_.insert(root).second) return std::nullopt;
    std::vector<Frame> stack;
    stack.push_back(enter(root));
    while (true) {
      // Pushing a frame may move the vector's storage and leave `top` dangling, so the loop starts
      // again after each push and fetches it anew. `next` is advanced before the push for the same
      // reason.
      Frame& top = stack.back();
      if (top.waiters != nullptr && top.next < top.waiters->size()) {
        std::int32_t waiter = (*top.waiters)[top.next++];
        if (visited_.insert(waiter).second) stack.push_back(enter(waiter));
        continue;
      }
      // The node is taken out before its frame is popped, then handed to the parent, which is the
      // new top. A node therefore joins its parent only when everything below it is complete.
      LockNode done = std::move(top.node);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().node.waiters.push_back(std::move(done));
    }
  }

 private:
  struct Frame {
    LockNode node;
    const std::vector<std::int32_t>* waiters = nullptr;
    std::size_t next = 0;
  };

  Frame enter(std::int32_t pid) {
    Frame frame;
    frame.node.pid = pid;
    // Taking the row out of the map lets its texts be moved, which is sound because the visited
    // set admits a pid once. A blocker without a row, for instance one that has since ended, still
    // gets a node with its pid.
    if (auto row = rows_.extract(pid)) {
      LockGraphRow& entry = row.mapped();
      frame.node.application = std::move(entry.application);
      frame.node.state = std::move(entry.state);
      frame.node.transaction_seconds = entry.transaction_seconds;
      frame.node.query = std::move(entry.query);
    }
    for (const auto& lock : locks_) {
      // The first waiting lock of this pid supplies the text, such as "ShareLock on transaction
      // 742". A lock without a pid matches no backend.
      if (lock.pid == pid && !lock.granted) {
        frame.node.wait_seconds = lock.wait_seconds;
        frame.node.waiting_for = lock.mode + " on " + lock.target;
        break;
      }
    }
    auto list = waiters_.find(pid);
    // The pointer stays valid because the waiter map is not changed while the builder runs.
    if (list != waiters_.end()) frame.waiters = &list->second;
    return frame;
  }

  std::map<std::int32_t, LockGraphRow> rows_;
  const WaiterLists& waiters_;
  const std::vector<Lock>& locks_;
  std::set<std::int32_t> visited_;
};

}  // namespace

// Counts the nodes below this one at any depth, without the node itself: with waiters B and C, and
// D behind B, the count is 2 + 1 = 3.
std::size_t waiter_count(const LockNode& node) {
  std::size_t count = 0;
  std::vector<const LockNode*> stack = {&node};
  while (!stack.empty()) {
    const LockNode* current = stack.back();
    stack.pop_back();
    count += current->waiters.size();
    for (const auto& waiter : current->waiters) stack.push_back(&waiter);
  }
  return count;
}

std::vector<LockNode> build_lock_tree(std::map<std::int32_t, LockGraphRow> rows_by_pid,
                                      const std::vector<Lock>& locks) {
  // Turns blockers into waiters. If 20 is blocked by 10, and 30 by 10 and 20, the lists are 10:
  // {20,30} and 20: {30}. Starting at 10, the depth-first walk places 20 below it and 30 below 20;
  // back at 10, pid 30 is already visited and is not repeated.
  WaiterLists waiters;
  for (const auto& [pid, row] : rows_by_pid)
    for (std::int32_t blocker : row.blockers) waiters[blocker].push_back(pid);
  for (auto& [blocker, list] : waiters) std::sort(list.begin(), list.end());

  // Backends that neither block nor wait stay out of the tree. The set is ordered, so the loops
  // below meet the pids from the lowest up.
  std::set<std::int32_t> involved;
  for (const auto& [blocker, list] : waiters) {
    involved.insert(blocker);
    involved.insert(list.begin(), list.end());
  }

  std::vector<std::int32_t> roots;
  Reached reached(waiters);
  for (std::int32_t pid : involved) {
    auto row = rows_by_pid.find(pid);
    // A pid without a row can have come only from a blocker list. Nothing is known to block it, so
    // it is a root like a backend with no blockers.
    if (row == rows_by_pid.end() || row->second.blockers.empty()) roots.push_back(pid);
  }
  // The ordinary roots must be followed first; otherwise each backend waiting behind them would
  // look unreached below and become a root too.
  for (std::int32_t root : roots) reached.add_root(root);
  // Members of a wait ring that no root reaches: the lowest pid of each such ring (in pid
  // order) becomes a root.
  for (std::int32_t pid : involved) {
    // If 5 waits for 8 and 8 for 5, neither is an ordinary root. Pid 5 comes first and becomes
    // one, which reaches 8, so 8 does not.
    if (reached.contains(pid)) continue;
    roots.push_back(pid);
    reached.add_root(pid);
  }

  // The rows are given away here, so the search for roots, which reads them, has to be finished.
  TreeBuilder builder(std::move(rows_by_pid), waiters, locks);
  std::vector<std::pair<std::size_t, LockNode>> built;
  for (std::int32_t root : roots) {
    if (auto node = builder.build(root)) {
      // Counted before the node is moved into the list, since the moved node no longer has its
      // waiters.
      std::size_t below = waiter_count(*node);
      built.emplace_back(below, std::move(*node));
    }
  }
  // The root with the most backends behind it comes first, and equal counts go by the lower pid.
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.pid < b.second.pid;
  });
  std::vector<LockNode> tree;
  tree.reserve(built.size());
  for (auto& [below, node] : built) tree.push_back(std::move(node));
  return tree;
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value();
}

// The waiters arrive already converted, because a node's JSON is made only after that of its
// children.
json::Value node_object(const LockNode& node, json::Array waiters) {
  json::Object out;
  out.set("pid", node.pid);
  out.set("application", node.application);
  out.set("state", optional_text(node.state));
  out.set("transaction_seconds", optional_number(node.transaction_seconds));
  out.set("wait_seconds", optional_number(node.wait_seconds));
  out.set("waiting_for", optional_text(node.waiting_for));
  out.set("query", optional_text(node.query));
  out.set("waiters", std::move(waiters));
  return json::Value(std::move(out));
}

// Post-order with an explicit stack, like the builder.
json::Value lock_node_to_json(const LockNode& root) {
  struct Frame {
    const LockNode* node;
    json::Array waiters;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&root, {}, 0});
  while (true) {
    // As in the builder, `top` must not be used after a push. The node pointers stay valid, since
    // the tree itself is only read.
    Frame& top = stack.back();
    if (top.next < top.node->waiters.size()) {
      const LockNode* waiter = &top.node->waiters[top.next++];
      stack.push_back(Frame{waiter, {}, 0});
      continue;
    }
    json::Value done = node_object(*top.node, std::move(top.waiters));
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().waiters.push_back(std::move(done));
  }
}

// Values that are absent, such as the pid of a prepared transaction's lock, become JSON null
// rather than a missing key.
json::Value lock_to_json(const Lock& lock) {
  json::Object out;
  out.set("pid", lock.pid ? json::Value(*lock.pid) : json::Value());
  out.set("application", lock.application);
  out.set("user", optional_text(lock.user));
  out.set("state", optional_text(lock.state));
  out.set("lock_type", lock.lock_type);
  out.set("mode", lock.mode);
  out.set("granted", lock.granted);
  out.set("relation", optional_text(lock.relation));
  out.set("target", lock.target);
  out.set("wait_seconds", optional_number(lock.wait_seconds));
  out.set("transaction_seconds", optional_number(lock.transaction_seconds));
  out.set("query", optional_text(lock.query));
  return json::Value(std::move(out));
}

}  // namespace

json::Value locks_to_json(const Locks& report) {
  json::Array tree;
  tree.reserve(report.tree.size());
  for (const auto& node : report.tree) tree.push_back(lock_node_to_json(node));
  json::Array locks;
  locks.reserve(report.locks.size());
  for (const auto& lock : report.locks) locks.push_back(lock_to_json(lock));
  json::Object summary;
  summary.set("total", report.summary.total);
  summary.set("waiting", report.summary.waiting);
  summary.set("access_exclusive", report.summary.access_exclusive);
  summary.set("hidden", report.summary.hidden);
  json::Object out;
  out.set("tree", std::move(tree));
  out.set("locks", std::move(locks));
  out.set("summary", std::move(summary));
  return json::Value(std::move(out));
}

// Locks are read and counted first, then the graph. Leaving out the hidden locks does not alter
// the tree, which looks only at waiting locks, and those are never hidden.
Result<json::Value> postgres_load_locks(PgClient& client, std::int32_t server_version_num,
                                        bool all) {
  Locks report;
  {
    // The block ends the life of this result before the second statement runs, so the two are not
    // held at once.
    Rows rows = TAVOLK_PG_TRY(client.query(locks_query(server_version_num)));
    report.locks.reserve(static_cast<std::size_t>(rows.size()));
    for (int row = 0; row < rows.size(); ++row)
      TAVOLK_PG_CHECK(postgres_lock_row(rows, row, all, report));
  }
  count_lock_summary(report);
  std::map<std::int32_t, LockGraphRow> rows_by_pid;
  {
    Rows rows = TAVOLK_PG_TRY(client.query(kLockGraphQuery));
    for (int row = 0; row < rows.size(); ++row)
      TAVOLK_PG_CHECK(postgres_lock_graph_row(rows, row, rows_by_pid));
  }
  report.tree = build_lock_tree(std::move(rows_by_pid), report.locks);
  return locks_to_json(report);
}

}  // namespace tavolk::postgres
