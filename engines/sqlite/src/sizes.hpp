// How much of the database file each table and index occupies: one bounded pass over
// SQLite's `dbstat` table, cached per session under a stamp of the database file and its
// write-ahead log, and the loader of the tables view, the indexes view and the overview,
// which hands those sizes to the schema analysis.
//
// Thread safety: the cache has a mutex of its own, held only to compare or store an entry,
// never while a scan runs or while waiting for the view connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "connection.hpp"
#include "schema.hpp"

namespace tavolk::sqlite {

class SqliteSession;

// What the file system says about one file; empty fields when it cannot be read.
struct FileFacts {
  std::optional<std::uint64_t> length;
  std::optional<std::chrono::system_clock::time_point> modified;
};
// Reads `path`'s metadata (following links, like SQLite's own open). Never fails.
FileFacts sqlite_file_facts(const std::filesystem::path& path);

// The state of the database file and its WAL file when sizes are asked for. Any change of
// the file's length or last-write time or of the log's length makes a new scan.
struct SqliteFileStamp {
  std::uint64_t file_length = 0;  // 0 when unreadable
  std::optional<std::chrono::system_clock::time_point> modified;
  std::uint64_t wal_length = 0;  // 0 when the log is missing or unreadable
  bool operator==(const SqliteFileStamp&) const = default;
};
SqliteFileStamp sqlite_file_stamp(const std::filesystem::path& database);

// The session's one cached scan: the stamp it was started at and its sizes (null when the
// scan ran out of time, which is cached too).
struct SizesCache {
  struct Entry {
    SqliteFileStamp stamp;
    SharedObjectSizes sizes;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
  std::uint64_t scans = 0;  // scans stored so far; lets tests see that a load was served
};

// One pass over `dbstat` on the held view connection: every b-tree of the main database
// with the bytes of its pages and their unused bytes. A scan still running when `budget`
// has passed is stopped and yields null (sizes unknown), which is no error. Fails with
// SQLite's message otherwise ("no such table: dbstat" on a library without it).
Result<SharedObjectSizes> sqlite_read_sizes(Connection& connection,
                                            std::chrono::milliseconds budget);
// The session's sizes: the cached ones when the file's stamp is unchanged, else a new scan
// whose result (known or unknown) replaces the cache entry. A failed scan leaves the cache
// as it was.
Result<SharedObjectSizes> sqlite_object_sizes(SqliteSession& session);
// The schema analysis with the sizes merged, kept as far as `use` shows it: the loader of the
// tables and indexes views and of the overview. The scan and the analysis take the view
// connection one after the other.
Result<SchemaAnalysis> sqlite_schema_view(SqliteSession& session, SchemaUse use);

}  // namespace tavolk::sqlite
