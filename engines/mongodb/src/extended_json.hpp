// MongoDB Extended JSON (version 2) in both directions, written here rather than taken from
// libbson 1.23: its writer prints doubles with 20 significant digits, and its reader turns
// integers past 2^63 into 0 without a word.
//
// Writing is canonical mode: every number keeps its BSON type in a wrapper
// ({"$numberInt": "5"}), doubles are the shortest decimal that reads back to the same value
// in plain notation with ".0" on whole values, a subnormal double is a plain JSON number,
// dates are {"$date": {"$numberLong": ...}} and regular expression options are sorted.
// Reading accepts canonical and relaxed forms, and the {"$uuid": "8-4-4-4-12"} form of a
// UUID (binary subtype 4). A value no BSON value can hold (a day its month lacks, a leap
// second, a malformed UUID) is refused with its field named.
//
// Thread safety: pure functions.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "bson.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::mongodb {

// Documents from the server nested deeper than this are refused before the writer's
// recursion could exhaust the stack; the server itself keeps stored documents far shallower.
inline constexpr int kMaxDocumentDepth = 200;

// The document in canonical Extended JSON, keys in document order. Fails only on a document
// that cannot be walked (corrupt or nested past kMaxDocumentDepth), with a readable text.
Expected<json::Value, std::string> canonical_document(const bson_t* document);

// A finite, non-subnormal double as the canonical writer puts it inside $numberDouble.
std::string canonical_double_text(double value);

// What reading a JSON value under the Extended JSON rules gave.
enum class ReadFault {
  NotDocument,  // the value is valid but is no BSON document (a scalar, an array, a wrapper)
  Invalid,      // a type wrapper or key that cannot be read; the text says which
};
struct ExtendedJsonError {
  ReadFault fault;
  std::string message;
};

// Reads `value` (as the JSON reader parsed it, at most its nesting limit deep) as a BSON
// document.
Expected<Bson, ExtendedJsonError> read_extended_document(const json::Value& value);

// Appends `value` read under the Extended JSON rules to `parent` under `key`.
Expected<void, ExtendedJsonError> append_extended_value(bson_t* parent, std::string_view key,
                                                        const json::Value& value);

}  // namespace tavolk::mongodb
