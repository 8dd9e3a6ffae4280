#include "sizes.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

#include "rows.hpp"
#include "session.hpp"

namespace tavolk::sqlite {

namespace {

// GROUP BY over the page rows, not dbstat's aggregate form: the aggregate sums a whole
// b-tree inside one instruction, where the progress handler is never called, so a large
// file could hold the view connection far past the deadline.
constexpr std::string_view kSizesSql =
    "SELECT name, sum(pgsize), sum(unused) FROM dbstat GROUP BY name";
// The deadline is looked at this often (virtual-machine instructions).
constexpr int kSizeScanCheckInstructions = 10000;

// Installs the scan's progress handler for its lifetime. The handler points at this
// object, so it is removed on every way out, an exception included.
class ScanDeadline {
 public:
  ScanDeadline(sqlite3* db, std::chrono::milliseconds budget)
      : db_(db), deadline_(std::chrono::steady_clock::now() + budget) {
    sqlite3_progress_handler(db_, kSizeScanCheckInstructions, &ScanDeadline::past, this);
  }
  ScanDeadline(const ScanDeadline&) = delete;
  ScanDeadline& operator=(const ScanDeadline&) = delete;
  ~ScanDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  static int past(void* context) noexcept {
    const auto* scan = static_cast<const ScanDeadline*>(context);
    return std::chrono::steady_clock::now() > scan->deadline_ ? 1 : 0;
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
};

// Reads every row of the scan into `sizes`; the failure code tells a deadline from an error.
Result<void> read_size_rows(Query& query, SqliteObjectSizes& sizes) {
  while (TAVOLK_TRY(query.next())) {
    std::string name = TAVOLK_TRY(query.text(0));
    ObjectSize size{TAVOLK_TRY(query.integer(1)), TAVOLK_TRY(query.integer(2))};
    sizes.insert_or_assign(std::move(name), size);
  }
  return {};
}

}  // namespace

FileFacts sqlite_file_facts(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  return {static_cast<std::uint64_t>(status.st_size),
          std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

SqliteFileStamp sqlite_file_stamp(const std::filesystem::path& database) {
  FileFacts file = sqlite_file_facts(database);
  FileFacts wal = sqlite_file_facts(sqlite_wal_path(database));
  return {file.length.value_or(0), file.modified, wal.length.value_or(0)};
}

Result<SharedObjectSizes> sqlite_read_sizes(Connection& connection,
                                            std::chrono::milliseconds budget) {
  sqlite3* db = connection.handle();
  auto sizes = std::make_shared<SqliteObjectSizes>();
  int failure_code = 0;
  Result<void> read = [&]() -> Result<void> {
    // Started with the connection already held: waiting for it does not count.
    ScanDeadline deadline(db, budget);
    Query query = TAVOLK_TRY(Query::prepare(db, kSizesSql));
    Result<void> rows = read_size_rows(query, *sizes);
    failure_code = query.failure_code();
    return rows;
  }();
  if (!read) {
    if ((failure_code & 0xff) == SQLITE_INTERRUPT) return SharedObjectSizes();
    return fail(std::move(read).error());
  }
  return SharedObjectSizes(std::move(sizes));
}

Result<SharedObjectSizes> sqlite_object_sizes(SqliteSession& session) {
  SqliteFileStamp stamp = sqlite_file_stamp(session.path());
  SizesCache& cache = session.sizes_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.entry && cache.entry->stamp == stamp) return cache.entry->sizes;
  }
  std::chrono::milliseconds budget = session.limits().size_scan_budget;
  // The sizes are the session's, kept for its later requests.
  RequestBudget::Scope session_state(RequestBudget::none());
  SharedObjectSizes sizes = TAVOLK_TRY(session.with_view_connection(
      [&](Connection& connection) { return sqlite_read_sizes(connection, budget); }));
  {
    std::lock_guard lock(cache.mutex);
    // The stamp read before the scan: a file that changed during it scans again next time.
    cache.entry = SizesCache::Entry{stamp, sizes};
    ++cache.scans;
  }
  return sizes;
}

Result<SchemaAnalysis> sqlite_schema_view(SqliteSession& session, SchemaUse use) {
  SharedObjectSizes sizes = TAVOLK_TRY(sqlite_object_sizes(session));
  std::chrono::milliseconds budget = session.limits().row_count_budget;
  return session.with_view_connection([&](Connection& connection) {
    return sqlite_collect_schema(connection, std::move(sizes), budget, use);
  });
}

}  // namespace tavolk::sqlite
