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

// InvalidInput "Choose a collection name without path separators" unless the name is 1 to
// 255 bytes, not "." or "..", free of control characters and of "/", "\", "?", "#", "%".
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
};
Result<CollectionNames> qdrant_collection_names(const QdrantClient& client,
                                                const std::optional<std::string>& scope,
                                                RequestControl* control = nullptr);

// The overview's warning for names left out: how many, and why.
std::string qdrant_left_out_warning(std::size_t left_out);

// {"collections": [{"name"}...], "truncated", "scoped"} of qdrant_collection_names.
Result<json::Value> qdrant_list_collections(const QdrantClient& client,
                                            const std::optional<std::string>& scope,
                                            RequestControl* control = nullptr);

// The "result" of GET collections/<name>, whose config.params must be an object.
Result<json::Value> qdrant_collection_config(const QdrantClient& client, const std::string& name,
                                             RequestControl* control = nullptr);

}  // namespace tavolk::qdrant
