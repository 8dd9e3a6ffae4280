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
  // Read through const access only: the answer's tree is looked at where it lies, never
  // copied level by level, and only the names shown are copied out of it.
  const json::Value result =
      TAVOLK_TRY(qdrant_request(client, {"collections"}, nullptr, true, control));
  const json::Value* list = result.find("collections");
  if (list == nullptr || !list->is_array())
    return fail(CoreError::query(std::string(kUnexpectedStructure)));
  // The first names in byte order, one more than are shown to know the list is cut: a heap of
  // them whose top is the last, however many names the server lists.
  std::vector<std::string_view> first;
  first.reserve(kMaxListedCollections + 1);
  std::size_t usable = 0;
  std::vector<NameFault> faults;
  for (const json::Value& entry : list->as_array()) {
    const json::Value* name = entry.is_object() ? entry.find("name") : nullptr;
    if (name == nullptr || !name->is_string())
      return fail(CoreError::query(std::string(kUnexpectedStructure)));
    const std::string_view text = name->as_string();
    const NameFault fault = qdrant_name_fault(text);
    if (fault.kind != NameFault::Kind::None) {
      faults.push_back(fault);
      continue;
    }
    ++usable;
    // string_view compares bytes as unsigned char, the order the list is shown in.
    if (first.size() == kMaxListedCollections + 1) {
      if (text >= first.front()) continue;
      std::pop_heap(first.begin(), first.end());
      first.back() = text;
    } else {
      first.push_back(text);
    }
    std::push_heap(first.begin(), first.end());
  }
  std::sort_heap(first.begin(), first.end());
  out.truncated = usable > kMaxListedCollections;
  if (out.truncated) first.pop_back();
  out.names.assign(first.begin(), first.end());
  out.left_out = faults.size();
  if (!faults.empty()) out.left_out_warning = qdrant_left_out_warning(faults);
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
  // Each group of reasons with how many names it holds and the names' faults in it.
  struct Group {
    std::size_t names = 0;
    std::set<char32_t> characters;
    std::set<Kind> kinds;
  };
  Group characters, empty, dots, too_long;
  for (const NameFault& fault : faults) {
    Group& group = fault.kind == Kind::Character ? characters
                   : fault.kind == Kind::Empty   ? empty
                   : fault.kind == Kind::TooLong ? too_long
                                                 : dots;
    ++group.names;
    group.kinds.insert(fault.kind);
    if (fault.kind == Kind::Character) group.characters.insert(fault.character);
  }
  // What a group's names are, in the singular (`one`) or the plural.
  auto reason = [&](const Group& group, bool one) -> std::string {
    if (&group == &characters) {
      std::vector<std::string> shown;
      for (char32_t c : group.characters) shown.push_back(character_text(c));
      return (one ? "holds " : "hold ") + either(shown);
    }
    const std::string is = one ? "is " : "are ";
    if (&group == &empty) return is + "empty";
    if (&group == &too_long) return is + "longer than " + std::to_string(kMaxNameBytes) + " bytes";
    std::vector<std::string> shown;
    if (group.kinds.contains(Kind::Dot)) shown.emplace_back("\".\"");
    if (group.kinds.contains(Kind::DotDot)) shown.emplace_back("\"..\"");
    return is + either(shown);
  };
  const Group* groups[] = {&characters, &empty, &dots, &too_long};
  constexpr std::string_view kUnusable = " cannot be used in a request";
  if (faults.size() == 1)
    for (const Group* group : groups)
      if (group->names == 1)
        return "1 collection is not shown: its name " + reason(*group, true) + " and" +
               std::string(kUnusable);
  const std::string count = std::to_string(faults.size()) + " collections are not shown: ";
  // One reason for every name: it holds for each of them.
  for (const Group* group : groups)
    if (group->names == faults.size() && group->characters.size() <= 1 && group->kinds.size() == 1)
      return count + "each name " + reason(*group, true) + " and" + std::string(kUnusable);
  // Reasons that differ between names: how many names each one covers.
  std::string out = count + "their names" + std::string(kUnusable) + " (";
  bool first = true;
  for (const Group* group : groups) {
    if (group->names == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += std::to_string(group->names) + " " + reason(*group, group->names == 1);
  }
  return out + ")";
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
