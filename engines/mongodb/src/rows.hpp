// Collecting the documents of a cursor under a count limit and the engine's 8 MiB result
// cap, and reading numbers out of command replies.
//
// Thread safety: pure functions over the arguments; a cursor is used by one thread.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::mongodb {

// Collected documents are bounded by the size of their JSON text as the interface receives
// it, so a result never grows past what the window can take.
inline constexpr std::size_t kResultCapBytes = 8388608;
inline constexpr std::string_view kResultCapMessage =
    "Results exceed 8 MiB; use a projection or a smaller limit.";

// Every cursor command of the engine asks for batches of this many documents.
inline constexpr std::int32_t kBatchSize = 50;

struct DocumentList {
  json::Array documents;       // canonical Extended JSON, in cursor order
  bool truncated = false;      // the cursor had a document after the list was full
  std::size_t read_bytes = 0;  // of the documents the driver handed over
};

// Reads the cursor until its end, a failure, `limit` documents plus one more (which only
// sets `truncated` and is never converted), or more than kResultCapBytes of compact JSON text.
// A failure drops what was collected; `read_bytes`, when given, still counts the bytes of the
// documents the driver handed over.
Result<DocumentList> find_rows(mongoc_cursor_t* cursor, std::uint64_t limit,
                               std::size_t* read_bytes = nullptr);

// The number at a dotted path ("connections.current") of `document`: a double, a 32-bit or
// a 64-bit integer as a double; nothing for a missing member, a non-document on the way or
// any other type at the end.
std::optional<double> number_at(const bson_t* document, std::string_view path);

}  // namespace tavolk::mongodb
