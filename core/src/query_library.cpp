/*
 * Turns the query library, which is a history list and a saved list, into JSON and back, and keeps
 * an in-memory copy in step with its file. Loading goes through a size-bounded read, then the
 * readers driven by the field tables, and ends in plain structs; the serializers run the other
 * way. Changes to the store go to the writer first, and library_ is touched only after that write
 * succeeds. Edits to saved queries and removals work on a copy of the library passed to
 * save_query_library, while record_history has its own route that avoids copying the history. Both
 * routes refuse text above the limit the loader reads with.
 */
#include "tavolk/core/query_library.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "tavolk/core/text.hpp"

namespace tavolk {
namespace {

using json::FieldSpec;
using json::Presence;
using json::Read;
using json::RecordSpec;
using json::Source;

// A field's position here is the index that read_saved_query switches on, so reorder the table and
// the switch together. The names must also match the keys that serialize_saved_query writes.
constexpr FieldSpec kSavedQueryFields[] = {
    {"id", Presence::Defaulted},           {"name", Presence::Required},
    {"input", Presence::Required},         {"engine", Presence::Required},
    {"connection_id", Presence::Optional},
};
constexpr RecordSpec kSavedQuerySpec{"struct SavedQuery", kSavedQueryFields};

// Same pairing as above, with read_query_history and serialize_query_history: position selects the
// case and the name must equal the written key.
constexpr FieldSpec kQueryHistoryFields[] = {
    {"id", Presence::Required},         {"connection_id", Presence::Required},
    {"engine", Presence::Required},     {"input", Presence::Required},
    {"started_at", Presence::Required}, {"duration_ms", Presence::Required},
    {"success", Presence::Required},    {"rows", Presence::Required},
    {"error", Presence::Optional},
};
constexpr RecordSpec kQueryHistorySpec{"struct QueryHistory", kQueryHistoryFields};

// Index 0 must stay "history", because read_query_library treats every other index as the saved
// list.
constexpr FieldSpec kQueryLibraryFields[] = {
    {"history", Presence::Required},
    {"saved", Presence::Required},
};
constexpr RecordSpec kQueryLibrarySpec{"struct QueryLibrary", kQueryLibraryFields};

// An absent value is written as an explicit null, so the key appears in the output either way.
void optional_member(json::Writer& out, std::string_view key,
                     const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

// The size of `entry` as written in queries.json, within a byte or two per line: the pretty
// form on its own, plus the indentation its lines get inside the history array.
std::size_t written_size(const QueryHistory& entry) {
  json::Writer out(json::Style::Pretty);
  serialize_query_history(out, entry);
  const std::string& text = out.text();
  // Line breaks inside strings are escaped in JSON, so the newlines counted here are the layout's
  // own. The added 4 per line stands for the deeper nesting, and the 2 for the separator between
  // entries: an entry printed on 11 lines is charged 11 * 4 + 2 = 46 bytes beyond its own text.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return text.size() + lines * 4 + 2;
}

// One message covers an empty name, an overlong name and blank query text, since save_query_entry
// tests them together.
CoreError refuse_query() {
  return CoreError::invalid_input("A name (up to 200 characters) and query text are required");
}

}  // namespace

void serialize_saved_query(json::Writer& out, const SavedQuery& query) {
  out.begin_object();
  out.member("id", query.id);
  out.member("name", query.name);
  out.member("input", query.input);
  out.member("engine", engine_kind_name(query.engine));
  optional_member(out, "connection_id", query.connection_id);
  out.end_object();
}

void serialize_query_history(json::Writer& out, const QueryHistory& entry) {
  out.begin_object();
  out.member("id", entry.id);
  out.member("connection_id", entry.connection_id);
  out.member("engine", engine_kind_name(entry.engine));
  out.member("input", entry.input);
  out.key("started_at");
  out.unsigned_integer(entry.started_at);
  out.key("duration_ms");
  out.floating(entry.duration_ms);
  out.key("success");
  out.boolean(entry.success);
  out.key("rows");
  out.unsigned_integer(entry.rows);
  optional_member(out, "error", entry.error);
  out.end_object();
}

namespace {

// The library whose history is `fresh` followed by `kept`, written without gathering the two.
void serialize_library_parts(json::Writer& out, std::span<const QueryHistory> fresh,
                             std::span<const QueryHistory> kept,
                             std::span<const SavedQuery> saved) {
  out.begin_object();
  out.key("history");
  out.begin_array();
  for (const QueryHistory& entry : fresh) serialize_query_history(out, entry);
  for (const QueryHistory& entry : kept) serialize_query_history(out, entry);
  out.end_array();
  out.key("saved");
  out.begin_array();
  for (const SavedQuery& query : saved) serialize_saved_query(out, query);
  out.end_array();
  out.end_object();
}

}  // namespace

void serialize_query_library(json::Writer& out, const QueryLibrary& library) {
  // The whole history passes as the first part and the second is empty, so full saves and
  // record_history share one layout.
  serialize_library_parts(out, library.history, {}, library.saved);
}

json::Read<SavedQuery> read_saved_query(Source& in) {
  SavedQuery query;
  // The callback receives the field's index in the table and a source placed at its value. A
  // failed read returns from the lambda, and the outer check then passes that error on, so no
  // half-filled query is returned.
  TAVOLK_CHECK(in.record(kSavedQuerySpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: query.id = TAVOLK_TRY(field.string()); break;
      case 1: query.name = TAVOLK_TRY(field.string()); break;
      case 2: query.input = TAVOLK_TRY(field.string()); break;
      case 3: query.engine = TAVOLK_TRY(read_engine_kind(field)); break;
      case 4: query.connection_id = TAVOLK_TRY(field.optional_string()); break;
    }
    return {};
  }));
  return query;
}

json::Read<QueryHistory> read_query_history(Source& in) {
  QueryHistory entry;
  TAVOLK_CHECK(in.record(kQueryHistorySpec, [&](std::size_t i, Source& field) -> Read<void> {
    switch (i) {
      case 0: entry.id = TAVOLK_TRY(field.string()); break;
      case 1: entry.connection_id = TAVOLK_TRY(field.string()); break;
      case 2: entry.engine = TAVOLK_TRY(read_engine_kind(field)); break;
      case 3: entry.input = TAVOLK_TRY(field.string()); break;
      case 4: entry.started_at = TAVOLK_TRY(field.u64()); break;
      case 5: entry.duration_ms = TAVOLK_TRY(field.floating()); break;
      case 6: entry.success = TAVOLK_TRY(field.boolean()); break;
      case 7: entry.rows = TAVOLK_TRY(field.u64()); break;
      case 8: entry.error = TAVOLK_TRY(field.optional_string()); break;
    }
    return {};
  }));
  return entry;
}

json::Read<QueryLibrary> read_query_library(Source& in) {
  QueryLibrary library;
  TAVOLK_CHECK(in.record(kQueryLibrarySpec, [&](std::size_t i, Source& field) -> Read<void> {
    if (i == 0) {
      // Clearing first means the list holds just the elements of this array, even if the callback
      // were to run again for the same key.
      library.history.clear();
      return field.sequence("a sequence", [&](Source& element) -> Read<void> {
        library.history.push_back(TAVOLK_TRY(read_query_history(element)));
        return {};
      });
    }
    library.saved.clear();
    return field.sequence("a sequence", [&](Source& element) -> Read<void> {
      library.saved.push_back(TAVOLK_TRY(read_saved_query(element)));
      return {};
    });
  }));
  return library;
}

json::Read<QueryLibrary> parse_query_library(std::string_view text) {
  return json::read_document<QueryLibrary>(text, [](Source& in) { return read_query_library(in); });
}

Result<QueryLibrary> load_query_library(const std::filesystem::path& path) {
  std::optional<std::string> bytes = TAVOLK_TRY(read_settings_file(path, kSettingsDataLimit));
  // No file yields an empty library rather than an error, so a first start needs no special
  // handling.
  if (!bytes) return QueryLibrary{};
  json::Read<QueryLibrary> library = parse_query_library(*bytes);
  // Text that does not parse is reported as corrupt under the bare file name, without its folder.
  // It is not replaced by an empty library, which a later save would write over the user's file.
  if (!library)
    return fail(CoreError::corrupt(std::move(library).error()).in_file(path.filename().string()));
  return std::move(*library);
}

QueryStore::QueryStore(std::filesystem::path path, QueryLibrary library, AtomicWriter writer)
    : path_(std::move(path)), library_(std::move(library)), writer_(std::move(writer)) {}

// Replaces the whole library, on disk and then in memory. Nothing is trimmed to fit: an oversized
// library is refused, and both the file and library_ stay as they were.
Result<void> QueryStore::save_query_library(QueryLibrary library) {
  json::Writer out(json::Style::Pretty);
  serialize_query_library(out, library);
  // Writing into memory cannot fail with this writer, so the Json case never arises here.
  if (out.text().size() > kSettingsDataLimit) {
    return fail(CoreError::invalid_input(std::string(kQueryLibraryTooLargeMessage)));
  }
  TAVOLK_CHECK(writer_(path_, out.text()));
  // Must follow the write: a failed write returns above, leaving memory equal to what was last
  // stored.
  library_ = std::move(library);
  return {};
}

Result<void> QueryStore::record_history(QueryHistory entry) {
  std::vector<QueryHistory> entries;
  entries.push_back(std::move(entry));
  return record_history(std::move(entries));
}

// Puts a batch at the front of the history in the order given and drops entries from the tail to
// make room. New entries are never dropped to fit: if they break a limit by themselves, the whole
// batch is refused and nothing changes.
Result<void> QueryStore::record_history(std::vector<QueryHistory> entries) {
  if (entries.size() > kQueryHistoryLimit) {
    return fail(CoreError::invalid_input(std::string(kQueryLibraryTooLargeMessage)));
  }
  std::size_t bytes = 0;
  for (QueryHistory& entry : entries) {
    // Any id the caller set is replaced. It is assigned before measuring because the id is part of
    // the written text.
    entry.id = new_uuid();
    const std::size_t size = written_size(entry);
    if (size > kHistoryEntryByteLimit) {
      return fail(CoreError::invalid_input(std::string(kHistoryEntryTooLargeMessage)));
    }
    bytes += size;
  }
  if (bytes > kHistoryByteLimit) {
    return fail(CoreError::invalid_input(std::string(kQueryLibraryTooLargeMessage)));
  }
  // The file is written from the new entries and the leading old ones where they stand, and
  // the library changed only once it is written: a run costs its text, not a copy of the history.
  std::vector<QueryHistory>& history = library_.history;
  // `kept` is how many leading old entries survive. It stops at the count limit or at the first
  // entry that would pass the byte limit; later, smaller entries are not tried, so the survivors
  // are an unbroken run from the front.
  std::size_t kept = 0;
  for (; kept < history.size() && entries.size() + kept < kQueryHistoryLimit; ++kept) {
    const std::size_t size = written_size(history[kept]);
    if (bytes + size > kHistoryByteLimit) break;
    bytes += size;
  }
  // Large saved queries leave less room: the oldest entries go until the whole file fits
  // what its reader accepts. The sizes above are close but not exact, so the text decides.
  for (;;) {
    std::string text;
    // The estimate plus an eighth and 4096 leaves slack for saved queries and rounding, so the
    // text seldom has to regrow. For 80000 bytes it reserves 94096, capped at one byte above the
    // file limit.
    text.reserve(std::min(bytes + bytes / 8 + 4096, kSettingsDataLimit + 1));
    json::Writer out(json::Style::Pretty, std::move(text));
    serialize_library_parts(out, entries, std::span(history).first(kept), library_.saved);
    if (out.text().size() <= kSettingsDataLimit) {
      TAVOLK_CHECK(writer_(path_, out.text()));
      // Trim before inserting: `kept` counts positions in the old vector, and they would shift
      // once the new entries stood in front. The entries can be moved now because their text is
      // already written.
      history.erase(history.begin() + static_cast<std::ptrdiff_t>(kept), history.end());
      history.insert(history.begin(), std::make_move_iterator(entries.begin()),
                     std::make_move_iterator(entries.end()));
      return {};
    }
    // With no old entry left to drop, the new entries and saved queries alone exceed the limit, so
    // the batch is refused and the stored history is untouched.
    if (kept == 0) return fail(CoreError::invalid_input(std::string(kQueryLibraryTooLargeMessage)));
    std::size_t excess = out.text().size() - kSettingsDataLimit;
    // Drops entries from the tail until their estimated sizes cover the excess. If the text is
    // 1000 bytes over and the last two measure 600 and 700, the first leaves 400 to find and the
    // second covers it, so `kept` falls by 2. At least one entry goes per pass, so the outer loop
    // ends.
    while (kept > 0) {
      const std::size_t size = written_size(history[--kept]);
      if (size >= excess) break;
      excess -= size;
    }
  }
}

// Adds or updates one saved query and returns it as stored, with the trimmed name and its final
// id. The input is tested for being blank but kept exactly as given.
Result<SavedQuery> QueryStore::save_query_entry(SavedQuery query) {
  // Trimming comes before the checks, so a name of spaces alone counts as empty and outer spaces
  // do not use up the length limit.
  query.name = std::string(trim_unicode_whitespace(query.name));
  if (query.name.empty() || character_count(query.name) > kSavedQueryNameLimit ||
      is_blank(query.input)) {
    return fail(refuse_query());
  }
  if (query.id.empty()) query.id = new_uuid();
  QueryLibrary library = library_;
  bool replaced = false;
  // A match is overwritten in place and keeps its position in the list. An id that matches nothing
  // is not an error: the query is appended under that id.
  for (SavedQuery& saved : library.saved) {
    if (saved.id == query.id) {
      saved = query;
      replaced = true;
      break;
    }
  }
  if (!replaced) library.saved.push_back(query);
  TAVOLK_CHECK(save_query_library(std::move(library)));
  return query;
}

// An unknown id removes nothing and still succeeds, after rewriting the file with the same
// content.
Result<void> QueryStore::delete_query_entry(std::string_view id) {
  QueryLibrary library = library_;
  std::erase_if(library.saved, [&](const SavedQuery& q) { return q.id == id; });
  return save_query_library(std::move(library));
}

// Affects history alone; saved queries tied to the connection stay, unlike in
// forget_connection_queries.
Result<void> QueryStore::clear_history(std::string_view connection_id) {
  QueryLibrary library = library_;
  std::erase_if(library.history,
                [&](const QueryHistory& h) { return h.connection_id == connection_id; });
  return save_query_library(std::move(library));
}

// Removes the connection's history and its saved queries in a single save, so the file never holds
// one change without the other.
Result<void> QueryStore::forget_connection_queries(std::string_view connection_id) {
  QueryLibrary library = library_;
  std::erase_if(library.history,
                [&](const QueryHistory& h) { return h.connection_id == connection_id; });
  std::erase_if(library.saved,
                [&](const SavedQuery& q) { return q.connection_id == connection_id; });
  return save_query_library(std::move(library));
}

}  // namespace tavolk
