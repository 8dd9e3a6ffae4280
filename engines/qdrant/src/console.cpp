/*
 * Parses console text as one JSON object and checks it down to a request of collection, operation
 * and body. The collection and operation are taken out of the member list first, so what stays is
 * compared with the operation's own list of parameters and then becomes the body. Defaults are
 * added before the values are checked, so later steps can rely on a present limit or flag. The
 * first failed check ends the work with the message the user reads, and the order of the checks
 * decides which message that is.
 */
#include "console.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "catalogue.hpp"
#include "http.hpp"
#include "tavolk/core/json/read.hpp"

namespace tavolk::qdrant {

namespace {

// The error texts below spell out this limit and those for offset, hnsw_ef and ids as literals, so
// a changed constant needs its message changed too.
constexpr std::size_t kMaxLimit = 1000;
constexpr std::size_t kMaxVectorEntries = 65536;
constexpr std::uint64_t kMaxQueryOffset = 10000;
constexpr std::uint64_t kMaxHnswEf = 10000;
constexpr std::size_t kMaxIds = 1000;

constexpr std::string_view kQueryShape =
    "query must be a finite vector, {indices, values}, or a point ID. Inference and arbitrary "
    "query objects are not supported.";

CoreError invalid(std::string_view text) {
  return CoreError::invalid_input(std::string(text));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

// Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits.
bool hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The length picks the form: 32 plain digits, 36 hyphenated, 38 in braces, or 45 with the
// nine-character urn prefix. The prefix is compared case-sensitively, so "URN:UUID:" falls through
// to the last line and fails there on its length.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn)
    return hyphenated_uuid(text.substr(kUrn.size()));
  return hyphenated_uuid(text);
}

// Both bounds are inclusive. The kind is tested first, so as_unsigned is read just from a number
// stored as unsigned; -1 fails before any comparison.
bool unsigned_at_most(const json::Value& value, std::uint64_t low, std::uint64_t high) {
  if (!is_unsigned_integer(value)) return false;
  const std::uint64_t n = value.as_number().as_unsigned();
  return n >= low && n <= high;
}

bool finite_numbers(const json::Value& value, std::size_t max_entries) {
  if (!value.is_array() || value.as_array().empty() || value.as_array().size() > max_entries)
    return false;
  for (const json::Value& entry : value.as_array())
    if (!entry.is_number() || !std::isfinite(entry.as_number().as_double())) return false;
  return true;
}

// Exactly two members are required, so finding both names also rules out any other. The values are
// checked before the lengths are compared, because that comparison reads them as an array. Each
// index must fit in 32 bits, up to 4294967295.
bool is_sparse_vector(const json::Value& value) {
  if (!value.is_object() || value.as_object().size() != 2) return false;
  const json::Value* indices = value.find("indices");
  const json::Value* values = value.find("values");
  if (indices == nullptr || values == nullptr) return false;
  if (!finite_numbers(*values, kMaxVectorEntries) || !indices->is_array() ||
      indices->as_array().size() != values->as_array().size())
    return false;
  for (const json::Value& index : indices->as_array())
    if (!unsigned_at_most(index, 0, 0xFFFF'FFFFull)) return false;
  return true;
}

bool is_bool(const json::Value* value) {
  return value != nullptr && value->is_bool();
}

// Takes `key` out of `members` as a swap-remove does: the last member moves into its place.
std::optional<json::Value> take_member(std::vector<json::Member>& members, std::string_view key) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    json::Value value = std::move(members[i].second);
    // A match in the last place is simply popped, which avoids moving the member onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return value;
  }
  return std::nullopt;
}

// The spans point into static arrays and so outlive the call. Any other operation name gets the
// retrieve list, so the caller must have checked the name first.
std::span<const std::string_view> allowed_members(std::string_view operation) {
  static constexpr std::array<std::string_view, 9> kQuery = {
      "query",        "using",       "filter", "limit",          "offset",
      "with_payload", "with_vector", "params", "score_threshold"};
  static constexpr std::array<std::string_view, 5> kScroll = {"filter", "limit", "offset",
                                                              "with_payload", "with_vector"};
  static constexpr std::array<std::string_view, 2> kCount = {"filter", "exact"};
  static constexpr std::array<std::string_view, 3> kRetrieve = {"ids", "with_payload",
                                                                "with_vector"};
  if (operation == "query") return kQuery;
  if (operation == "scroll") return kScroll;
  if (operation == "count") return kCount;
  return kRetrieve;
}

}  // namespace

bool is_point_id(const json::Value& value) {
  if (is_unsigned_integer(value)) return true;
  return value.is_string() && is_uuid_text(value.as_string());
}

Result<QdrantConsoleRequest> qdrant_check_console(std::string_view input,
                                                  const std::optional<std::string>& scope) {
  if (input.size() > kMaxConsoleInputBytes)
    return fail(invalid("Qdrant JSON input exceeds 64 KiB"));
  auto document = json::parse(input, json::kRecordDepth);
  if (!document)
    return fail(CoreError::invalid_input("Invalid JSON: " + document.error().to_string()));
  if (!document->is_object()) return fail(invalid("Enter a JSON object"));
  // Copied into a vector because take_member shortens and reorders the list.
  std::vector<json::Member> members(document->as_object().begin(), document->as_object().end());

  QdrantConsoleRequest request;
  std::optional<json::Value> collection = take_member(members, "collection");
  // A collection that is not a string counts as absent: with scope "docs", {"collection": 5} reads
  // from "docs". It has already been taken out, so it is not reported as an unsupported field.
  if (collection && collection->is_string()) {
    request.collection = collection->as_string();
  } else if (scope) {
    request.collection = *scope;
  } else {
    return fail(invalid("Specify collection"));
  }
  // This also covers a name that came from the scope, and it runs before the scope comparison, so
  // a malformed name gets its own message.
  TAVOLK_CHECK(qdrant_check_collection(request.collection));
  if (scope && request.collection != *scope)
    return fail(invalid("This connection is scoped to a different collection"));

  std::optional<json::Value> operation = take_member(members, "operation");
  if (!operation || !operation->is_string())
    return fail(invalid("Specify operation: query, scroll, count or retrieve"));
  request.operation = operation->as_string();
  const std::string& op = request.operation;
  if (op != "query" && op != "scroll" && op != "count" && op != "retrieve")
    return fail(invalid("Qdrant is read-only: use query, scroll, count or retrieve"));

  const auto allowed = allowed_members(op);
  // The swap-removes decide which field is named first: members held as collection, operation, x,
  // y become y, operation, x and then y, x, so y is reported.
  for (const json::Member& member : members)
    if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end())
      return fail(CoreError::invalid_input("Unsupported field: " + member.first));

  json::Object body;
  for (json::Member& member : members) body.set(std::move(member.first), std::move(member.second));

  if (const json::Value* filter = body.find("filter"); filter && !filter->is_object())
    return fail(invalid("filter must be a JSON object"));
  if (op == "query" || op == "scroll") {
    // Setting the default first means the lookup below cannot return null. A limit given as JSON
    // null is present, gets no default and is refused.
    if (!body.contains("limit")) body.set("limit", std::uint64_t{100});
    if (!unsigned_at_most(*body.find("limit"), 1, kMaxLimit))
      return fail(invalid("limit must be between 1 and 1000"));
  }
  // Count returns no points, so it takes exact in place of the payload and vector flags. Here
  // with_vector must be a boolean, while with_payload is passed on as given.
  if (op != "count") {
    if (!body.contains("with_payload")) body.set("with_payload", true);
    if (!body.contains("with_vector")) body.set("with_vector", false);
    if (!is_bool(body.find("with_vector")))
      return fail(invalid("with_vector must be true or false"));
  } else {
    if (!body.contains("exact")) body.set("exact", false);
    if (!is_bool(body.find("exact"))) return fail(invalid("exact must be true or false"));
  }
  if (op == "query") {
    const json::Value* query = body.find("query");
    if (query == nullptr)
      return fail(invalid(
          "query requires a vector, sparse vector or existing point ID; use scroll to browse"));
    // Accepted shapes are, for example, {"indices": [3, 7], "values": [0.5, 0.25]}, [0.1, 0.2], 42
    // or a UUID string. Other text is refused.
    if (!is_sparse_vector(*query) && !finite_numbers(*query, kMaxVectorEntries) &&
        !is_point_id(*query))
      return fail(invalid(kQueryShape));
    // For a query the offset is a number of points to skip; for a scroll, below, it is a point ID.
    if (const json::Value* offset = body.find("offset");
        offset && !unsigned_at_most(*offset, 0, kMaxQueryOffset))
      return fail(invalid("query offset must be between 0 and 10000"));
    if (const json::Value* params = body.find("params")) {
      if (!params->is_object()) return fail(invalid("params must be an object"));
      constexpr std::string_view kParams = "Supported params: exact (boolean), hnsw_ef (1–10000)";
      for (const json::Member& member : params->as_object()) {
        // An unknown name and a wrong value fail alike: hnsw_ef 10000 passes, 0 and 10001 do not.
        const bool ok =
            (member.first == "exact" && member.second.is_bool()) ||
            (member.first == "hnsw_ef" && unsigned_at_most(member.second, 1, kMaxHnswEf));
        if (!ok) return fail(invalid(kParams));
      }
    }
  }
  if (op == "scroll")
    if (const json::Value* offset = body.find("offset"); offset && !is_point_id(*offset))
      return fail(invalid("scroll offset must be a point ID returned by the server"));
  if (op == "retrieve") {
    const json::Value* ids = body.find("ids");
    // The order of the tests matters: as_array is reached just when ids is known to be an array,
    // and the loop below depends on the same result.
    bool ok = ids != nullptr && ids->is_array() && !ids->as_array().empty() &&
              ids->as_array().size() <= kMaxIds;
    if (ok)
      for (const json::Value& id : ids->as_array()) ok = ok && is_point_id(id);
    if (!ok) return fail(invalid("ids must contain 1–1000 numeric or UUID point IDs"));
  }
  request.body = std::move(body);
  return request;
}

}  // namespace tavolk::qdrant
