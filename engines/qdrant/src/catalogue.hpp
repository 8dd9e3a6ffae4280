// The collection catalogue: the name check every collection name passes before it reaches a
// request path or becomes a scope, the collection list and one collection's information.
//
// Thread safety: pure functions and requests on a shared client; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

namespace tavolk::qdrant {

inline constexpr std::string_view kBadCollectionName =
    "Choose a collection name without path separators";
// The picker shows this many names; the rest sets "truncated".
inline constexpr std::size_t kMaxListedCollections = 200;

// Why a collection name cannot be used in a request path: it is empty, "." or "..", longer
// than 255 bytes, or holds a control character or one of "/", "\", "?", "#", "%" (the
// first such character).
struct NameFault {
  enum class Kind : std::uint8_t { None, Empty, Dot, DotDot, TooLong, Character };
  Kind kind = Kind::None;
  char32_t character = 0;
};
NameFault qdrant_name_fault(std::string_view name);

// InvalidInput "Choose a collection name without path separators" unless the name has no
// fault.
Result<void> qdrant_check_collection(std::string_view name);

// The collection names a session may show: the scope alone without a request, else the
// server's names in byte order, the first 200. A name the check refuses is left out and
// counted (a server may hold collections made by other tools under any name; one of them
// must not make the whole server unreachable); those left out neither take one of the 200
// places nor set `truncated`.
struct CollectionNames {
  std::vector<std::string> names;
  bool truncated = false;
  bool scoped = false;
  std::size_t left_out = 0;  // names the check refused
  // With names left out: how many, and why (qdrant_left_out_warning).
  std::optional<std::string> left_out_warning;
};
Result<CollectionNames> qdrant_collection_names(const QdrantClient& client,
                                                const std::optional<std::string>& scope,
                                                RequestControl* control = nullptr);

// The warning for the names left out: how many, and the reasons their faults give.
std::string qdrant_left_out_warning(const std::vector<NameFault>& faults);

// {"collections": [{"name"}...], "truncated", "scoped", "left_out", "warnings"} of
// qdrant_collection_names: the count and warning of the names left out, as the overview has
// them.
Result<json::Value> qdrant_list_collections(const QdrantClient& client,
                                            const std::optional<std::string>& scope,
                                            RequestControl* control = nullptr);

// The "result" of GET collections/<name>, whose config.params must be an object.
Result<json::Value> qdrant_collection_config(const QdrantClient& client, const std::string& name,
                                             RequestControl* control = nullptr);

}  // namespace tavolk::qdrant
