#include "catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "tavolk/core/text.hpp"

namespace tavolk::qdrant {

namespace {
constexpr std::size_t kMaxNameBytes = 255;
}

NameFault qdrant_name_fault(std::string_view name) {
  using Kind = NameFault::Kind;
  if (name.empty()) return {Kind::Empty};
  if (name == ".") return {Kind::Dot};
  if (name == "..") return {Kind::DotDot};
  if (name.size() > kMaxNameBytes) return {Kind::TooLong};
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '?' || c == '#' ||
        c == '%')
      return {Kind::Character, c};
  }
  return {};
}

Result<void> qdrant_check_collection(std::string_view name) {
  if (qdrant_name_fault(name).kind != NameFault::Kind::None)
    return fail(CoreError::invalid_input(std::string(kBadCollectionName)));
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
  std::vector<NameFault> faults;
  for (json::Value& entry : result.as_object().find("collections")->as_array()) {
    json::Value* name = entry.is_object() ? entry.as_object().find("name") : nullptr;
    if (name == nullptr || !name->is_string())
      return fail(CoreError::query(std::string(kUnexpectedStructure)));
    const NameFault fault = qdrant_name_fault(name->as_string());
    if (fault.kind == NameFault::Kind::None)
      out.names.emplace_back(name->as_string());
    else
      faults.push_back(fault);
  }
  out.left_out = faults.size();
  if (!faults.empty()) out.left_out_warning = qdrant_left_out_warning(faults);
  std::sort(out.names.begin(), out.names.end());  // std::string compares bytes as unsigned char
  out.truncated = out.names.size() > kMaxListedCollections;
  if (out.truncated) out.names.resize(kMaxListedCollections);
  return out;
}

namespace {

// A refused character as the user can read it: printable ones quoted, the others by number.
std::string character_text(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return std::string("\"") + static_cast<char>(c) + "\"";
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return code;
}

// "a", "a or b", "a, b or c".
std::string either(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string qdrant_left_out_warning(const std::vector<NameFault>& faults) {
  using Kind = NameFault::Kind;
  std::set<char32_t> characters;
  std::set<Kind> kinds;
  for (const NameFault& fault : faults) {
    kinds.insert(fault.kind);
    if (fault.kind == Kind::Character) characters.insert(fault.character);
  }
  std::vector<std::string> reasons;
  if (!characters.empty()) {
    std::vector<std::string> shown;
    for (char32_t c : characters) shown.push_back(character_text(c));
    reasons.push_back("holds " + either(shown));
  }
  if (kinds.contains(Kind::Empty)) reasons.emplace_back("is empty");
  std::vector<std::string> dots;
  if (kinds.contains(Kind::Dot)) dots.emplace_back("\".\"");
  if (kinds.contains(Kind::DotDot)) dots.emplace_back("\"..\"");
  if (!dots.empty()) reasons.push_back("is " + either(dots));
  if (kinds.contains(Kind::TooLong))
    reasons.push_back("is longer than " + std::to_string(kMaxNameBytes) + " bytes");
  const std::string why = either(reasons) + " and cannot be used in a request";
  if (faults.size() == 1) return "1 collection is not shown: its name " + why;
  return std::to_string(faults.size()) + " collections are not shown: each name " + why;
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
  report.set("left_out", static_cast<std::uint64_t>(listed.left_out));
  json::Array warnings;
  if (listed.left_out_warning) warnings.emplace_back(std::move(*listed.left_out_warning));
  report.set("warnings", std::move(warnings));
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
