// The query library: the queries the user saved under a name and the history of console
// runs, kept together in memory and in queries.json.
//
// Every changing operation builds the changed library as a copy, writes the whole file
// through the atomic writer, and only then installs the copy, so memory and file never
// disagree after a failed save. No operation fails for an id that matches nothing.
//
// Thread safety: the records and their readers and writers are plain values. A QueryStore
// takes no lock of its own:
// REQUIRES: the caller holds the store's lock (after the profile lock and the connection
// store's lock where it takes those) for every call on a QueryStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/profile_files.hpp"

namespace tavolk {

// The history is one list for all connections; 500 runs bound the copy made by every
// change when runs are small.
inline constexpr std::size_t kQueryHistoryLimit = 500;
// Runs can be large (a pasted script, a bulk insert), and every run rewrites queries.json,
// so the history is bounded in bytes too: an entry whose written form is over 1 MiB is not
// kept at all, and the oldest entries go once the history's entries together would be over
// 16 MiB. The rest of the 64 MiB that the reader accepts is left to the saved queries.
inline constexpr std::size_t kHistoryEntryByteLimit = 1'048'576;
inline constexpr std::size_t kHistoryByteLimit = 16'777'216;

// The refusal of a history entry over kHistoryEntryByteLimit; the run itself still answers.
inline constexpr std::string_view kHistoryEntryTooLargeMessage =
    "The console input is too large to keep in the query history (over 1 MiB)";
// The refusal of a change that would make queries.json larger than its reader accepts.
inline constexpr std::string_view kQueryLibraryTooLargeMessage =
    "The query library would exceed its size limit of 64 MiB; nothing was saved";
// Saved-query names are shown in one line of the library list.
inline constexpr std::size_t kSavedQueryNameLimit = 200;

struct SavedQuery {
  std::string id;  // a lower-case UUID once saved; may arrive empty
  std::string name;
  std::string input;
  EngineKind engine = EngineKind::Postgres;
  std::optional<std::string> connection_id;  // none: shared by every connection of the engine
  bool operator==(const SavedQuery&) const = default;
};

// One console run.
struct QueryHistory {
  std::string id;
  std::string connection_id;
  EngineKind engine = EngineKind::Postgres;
  std::string input;
  std::uint64_t started_at = 0;  // Unix milliseconds
  double duration_ms = 0.0;
  bool success = false;
  std::uint64_t rows = 0;
  std::optional<std::string> error;
  bool operator==(const QueryHistory&) const = default;
};

struct QueryLibrary {
  std::vector<QueryHistory> history;  // newest first, at most kQueryHistoryLimit
  std::vector<SavedQuery> saved;      // in the order of first saving
  bool operator==(const QueryLibrary&) const = default;
};

// Writers: the writer's style picks the file (pretty) or interface (compact) form. Keys in
// field order; absent optional texts as null.
void serialize_saved_query(json::Writer& out, const SavedQuery& query);
void serialize_query_history(json::Writer& out, const QueryHistory& entry);
// {"history": [...], "saved": [...]}.
void serialize_query_library(json::Writer& out, const QueryLibrary& library);

// Readers, in file mode and argument mode. Keys in any order, unknown keys skipped, a
// repeated key refused, an array of the values in field order accepted.
// SavedQuery: "name", "input", "engine" required; a missing "id" is empty text;
// "connection_id" missing or null is none.
json::Read<SavedQuery> read_saved_query(json::Source& in);
// QueryHistory: every key required but "error" (missing or null is none).
json::Read<QueryHistory> read_query_history(json::Source& in);
// QueryLibrary: "history" and "saved" required, both arrays.
json::Read<QueryLibrary> read_query_library(json::Source& in);
// The whole text of queries.json.
json::Read<QueryLibrary> parse_query_library(std::string_view text);

// Reads queries.json with the data-file limit. A missing file is an empty library; a link,
// a non-regular or an oversized file is refused with the bounded read's InvalidInput; another
// read failure is Storage; invalid content is Json.
Result<QueryLibrary> load_query_library(const std::filesystem::path& path);

// The library and the file it lives in.
class QueryStore {
 public:
  // An empty store that is not loaded yet (empty path).
  QueryStore() = default;
  // A loaded store. `writer` replaces the atomic write, for tests that need a failing one.
  QueryStore(std::filesystem::path path, QueryLibrary library,
             AtomicWriter writer = default_atomic_writer());

  const std::filesystem::path& path() const { return path_; }
  const QueryLibrary& library() const { return library_; }

  // Gives the entry a new_uuid() whatever id it had, puts it at the front of the history,
  // keeps the newest kQueryHistoryLimit entries (of all connections) within
  // kHistoryByteLimit, and saves; older entries also go while queries.json would be over
  // kSettingsDataLimit (saved queries never go). An entry over kHistoryEntryByteLimit is
  // refused with InvalidInput kHistoryEntryTooLargeMessage, and one that finds no room
  // beside the saved queries with kQueryLibraryTooLargeMessage; nothing changes then.
  Result<void> record_history(QueryHistory entry);
  // record_history for several entries at once, `entries` newest first: all are kept, or
  // none (the same refusals) and nothing changes.
  Result<void> record_history(std::vector<QueryHistory> entries);

  // Stores the query with its name trimmed of Unicode white space (the input untrimmed),
  // giving an empty id a new_uuid(); replaces the saved query with that id in its place or
  // appends it. Refuses a trimmed name that is empty or over 200 characters, or a blank
  // input, with InvalidInput "A name (up to 200 characters) and query text are required".
  // Returns the query as stored. Does not look the connection up.
  Result<SavedQuery> save_query_entry(SavedQuery query);

  // Removes every saved query with `id` and saves (also when nothing matched).
  Result<void> delete_query_entry(std::string_view id);
  // Removes the history of `connection_id` and saves; saved queries stay.
  Result<void> clear_history(std::string_view connection_id);
  // Removes the history and the saved queries of `connection_id` and saves; shared queries
  // (no connection) stay.
  Result<void> forget_connection_queries(std::string_view connection_id);

  // Writes `library` as queries.json (pretty, no final line break) and only then makes it
  // the library in memory. A text over kSettingsDataLimit, which the reader would refuse,
  // is not written: InvalidInput kQueryLibraryTooLargeMessage. Failure: that, Json or
  // Storage; memory and file stay as they were.
  Result<void> save_query_library(QueryLibrary library);

 private:
  std::filesystem::path path_;
  QueryLibrary library_;
  AtomicWriter writer_ = default_atomic_writer();
};

}  // namespace tavolk
