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

Result<CollectionNames> qdrant_collection_names(const QdrantClient& client,
                                                const std::optional<std::string>& scope,
                                                RequestControl* control) {
  CollectionNames out;
  if (scope) {
    out.names.push_back(*scope);
    out.scoped = true;
    return out;
  }
  json::Value result = TAVOLK_TRY(qdrant_request(client, {"collections"}, nullptr, true, control));
  const json::Value* list = result.find("collections");
  if (list == nullptr || !list->is_array())
    return fail(CoreError::query(std::string(kUnexpectedStructure)));
  for (json::Value& entry : result.as_object().find("collections")->as_array()) {
    json::Value* name = entry.is_object() ? entry.as_object().find("name") : nullptr;
    if (name == nullptr || !name->is_string())
      return fail(CoreError::query(std::string(kUnexpectedStructure)));
    if (qdrant_check_collection(name->as_string()))
      out.names.emplace_back(name->as_string());
    else
      ++out.left_out;
  }
  std::sort(out.names.begin(), out.names.end());  // std::string compares bytes as unsigned char
  out.truncated = out.names.size() > kMaxListedCollections;
  if (out.truncated) out.names.resize(kMaxListedCollections);
  return out;
}

std::string qdrant_left_out_warning(std::size_t left_out) {
  if (left_out == 1)
    return "1 collection is not shown: its name holds a path separator, \"%\" or a control "
           "character and cannot be used in a request";
  return std::to_string(left_out) +
         " collections are not shown: their names hold a path separator, \"%\" or a control "
         "character and cannot be used in a request";
}

Result<json::Value> qdrant_list_collections(const QdrantClient& client,
                                            const std::optional<std::string>& scope,
                                            RequestControl* control) {
  CollectionNames listed = TAVOLK_TRY(qdrant_collection_names(client, scope, control));
  json::Array collections;
  collections.reserve(listed.names.size());
  for (std::string& name : listed.names)
    collections.emplace_back(json::Object{{"name", std::move(name)}});
  json::Object report;
  report.set("collections", std::move(collections));
  report.set("truncated", listed.truncated);
  report.set("scoped", listed.scoped);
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
