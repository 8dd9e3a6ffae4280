/*
 * Drains a driver cursor into a bounded list of converted documents and looks up numbers in BSON
 * replies by dotted path.
 */
#include "rows.hpp"

#include <string>

#include "extended_json.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk::mongodb {

Result<DocumentList> find_rows(mongoc_cursor_t* cursor, std::uint64_t limit,
                               std::size_t* read_bytes) {
  DocumentList list;
  std::size_t total = 0;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    list.read_bytes += document->len;
    if (read_bytes != nullptr) *read_bytes = list.read_bytes;
    if (list.documents.size() >= limit) {
      list.truncated = true;
      return list;
    }
    auto value = canonical_document(document);
    if (!value) return fail(CoreError::query(std::move(value).error()));
    // The cap is checked before the document is stored and counts each document's own text,
    // without the brackets and commas of a list around them.
    total += json::write(*value).size();
    if (total > kResultCapBytes) return fail(CoreError::query(std::string(kResultCapMessage)));
    list.documents.push_back(std::move(*value));
  }
  // mongoc_cursor_next returns false both at the end and on failure, so without this check a
  // broken read would pass for a complete list.
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return fail(CoreError::query(error.message));
  return list;
}

std::optional<double> number_at(const bson_t* document, std::string_view path) {
  bson_iter_t it;
  if (!bson_iter_init(&it, document)) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    // For "connections.current" the first pass finds the dot at 11 and takes "connections"; then
    // start becomes 12 and the second pass takes "current".
    std::string part(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (!bson_iter_find_w_len(&it, part.data(), static_cast<int>(part.size()))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
    bson_iter_t child;
    if (!bson_iter_recurse(&it, &child)) return std::nullopt;
    it = child;
    start = dot + 1;
  }
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
    case BSON_TYPE_INT32: return static_cast<double>(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(&it));
    default: return std::nullopt;
  }
}

}  // namespace tavolk::mongodb
