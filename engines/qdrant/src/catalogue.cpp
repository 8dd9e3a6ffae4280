#include "catalogue.hpp"

#include <algorithm>

#include "tavolk/core/text.hpp"

namespace tavolk::qdrant {

namespace {
constexpr std::size_t kMaxNameBytes = 255;
}

Result<void> qdrant_check_collection(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != "..";
  for (std::size_t i = 0; ok && i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '?' || c == '#' ||
        c == '%')
      ok = false;
  }
  if (!ok) return fail(CoreError::invalid_input(std::string(kBadCollectionName)));
  return {};
}

Result<json::Value> qdrant_list_collections(const QdrantClient& client,
                                            const std::optional<std::string>& scope,
                                            RequestControl* control) {
  std::vector<std::string> names;
  bool truncated = false;
  if (scope) {
    names.push_back(*scope);
  } else {
    json::Value result =
        TAVOLK_TRY(qdrant_request(client, {"collections"}, nullptr, true, control));
    const json::Value* list = result.find("collections");
    if (list == nullptr || !list->is_array())
      return fail(CoreError::query(std::string(kUnexpectedStructure)));
    for (const json::Value& entry : list->as_array()) {
      const json::Value* name = entry.find("name");
      if (name == nullptr || !name->is_string())
        return fail(CoreError::query(std::string(kUnexpectedStructure)));
      if (qdrant_check_collection(name->as_string())) names.push_back(name->as_string());
    }
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    truncated = names.size() > kMaxListedCollections;
    if (truncated) names.resize(kMaxListedCollections);
  }
  json::Array collections;
  collections.reserve(names.size());
  for (std::string& name : names) collections.emplace_back(json::Object{{"name", std::move(name)}});
  json::Object report;
  report.set("collections", std::move(collections));
  report.set("truncated", truncated);
  report.set("scoped", scope.has_value());
  return report;
}

Result<json::Value> qdrant_collection_config(const QdrantClient& client, const std::string& name,
                                             RequestControl* control) {
  TAVOLK_CHECK(qdrant_check_collection(name));
  json::Value info =
      TAVOLK_TRY(qdrant_request(client, {"collections", name}, nullptr, true, control));
  const json::Value* config = info.find("config");
  const json::Value* params = config ? config->find("params") : nullptr;
  if (params == nullptr || !params->is_object())
    return fail(CoreError::query(std::string(kUnexpectedStructure)));
  return info;
}

}  // namespace tavolk::qdrant
