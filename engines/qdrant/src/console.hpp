// The console's input checker: one JSON object naming a collection, one of the four read
// operations and that operation's parameters, checked strictly so that only bounded reads
// reach the server. The points view runs its own scroll request through it too.
//
// Thread safety: pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::qdrant {

// Console input is refused above this size before it is parsed.
inline constexpr std::size_t kMaxConsoleInputBytes = 64 * 1024;

struct QdrantConsoleRequest {
  std::string collection;
  std::string operation;  // "query", "scroll", "count" or "retrieve"
  json::Value body;       // an object: the parameters with their defaults added
};

// Checks console input against the connection's collection scope. Every failure is
// InvalidInput with the text the user reads.
Result<QdrantConsoleRequest> qdrant_check_console(std::string_view input,
                                                  const std::optional<std::string>& scope);

// A point ID: an unsigned 64-bit integer or a UUID string in one of its textual forms.
bool is_point_id(const json::Value& value);

}  // namespace tavolk::qdrant
