/*
 * Turns console text into a search request that is bounded before it is sent. The text is parsed,
 * the index is taken out and checked by itself, and every remaining member must be on a short list
 * of accepted ones. Missing size, from and query get defaults, which pass the same checks as typed
 * values. The query tree is walked by two functions that call each other, sharing one clause count
 * and passing the depth down. The first broken rule ends the check with an error, and the
 * server-side limits are added only at the end.
 */
#include "console.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tavolk/core/json/read.hpp"

namespace tavolk::opensearch {
namespace {

constexpr std::string_view kLevelsText = "Query exceeds 8 levels or 100 clauses";
constexpr std::string_view kOneOperatorText = "Each query clause must have one operator";
constexpr std::string_view kOperatorsText =
    "Use match_all, match_none, match, match_phrase, term, terms, range, exists, ids or bool. "
    "Scripts, lookups and inference are unavailable.";

Failure<CoreError> invalid(std::string_view text) {
  return fail(CoreError::invalid_input(std::string(text)));
}

// Null is not a scalar here, so a null field value, list item or range bound is refused.
bool is_scalar(const json::Value& value) {
  return value.is_string() || value.is_number() || value.is_bool();
}

// A whole number the way the server's own size and from parameters read it: no sign, no
// fraction, no exponent beyond what the parser turned into an unsigned integer.
std::optional<std::uint64_t> whole_number(const json::Value& value) {
  if (!value.is_number() || value.as_number().kind() != json::Number::Kind::Unsigned) {
    return std::nullopt;
  }
  return value.as_number().as_unsigned();
}

// The one member of a one-member object, or null.
const json::Member* only_member(const json::Value& value) {
  if (!value.is_object() || value.as_object().size() != 1) return nullptr;
  return &value.as_object().at(0);
}

// Accepts only the short form, such as {"status": "open"}. The long form, with an object of
// options under the field, is refused.
bool scalar_field(const json::Value& body) {
  const json::Member* field = only_member(body);
  return field != nullptr && is_scalar(field->second);
}

// An empty list is refused, and exactly kMaxClauseValues entries still pass.
bool value_list(const json::Value& list, bool strings_only) {
  if (!list.is_array()) return false;
  const json::Array& values = list.as_array();
  if (values.empty() || values.size() > kMaxClauseValues) return false;
  for (const json::Value& value : values) {
    if (strings_only ? !value.is_string() : !is_scalar(value)) return false;
  }
  return true;
}

// Accepts one field with an object of plain members, for example {"age": {"gte": 18, "lt": 65}}.
// Any other member name refuses the whole clause.
bool range_body(const json::Value& body) {
  const json::Member* field = only_member(body);
  if (field == nullptr || !field->second.is_object() || field->second.as_object().empty()) {
    return false;
  }
  for (const auto& [name, value] : field->second.as_object()) {
    if (name != "gt" && name != "gte" && name != "lt" && name != "lte" && name != "format" &&
        name != "time_zone") {
      return false;
    }
    if (!is_scalar(value)) return false;
  }
  return true;
}

// An operator without a branch here falls through to false. A new one therefore needs both a check
// of its body here and a mention in kOperatorsText.
bool leaf_body(std::string_view op, const json::Value& body) {
  if (op == "match_all" || op == "match_none") return body.is_object() && body.as_object().empty();
  if (op == "match" || op == "match_phrase" || op == "term") return scalar_field(body);
  if (op == "terms") {
    // The list must be written out, as in {"tag": ["a", "b"]}. A lookup that fetches terms from
    // another document has an object there and fails.
    const json::Member* field = only_member(body);
    return field != nullptr && value_list(field->second, false);
  }
  if (op == "range") return range_body(body);
  if (op == "exists") {
    const json::Member* field = only_member(body);
    return field != nullptr && field->first == "field" && field->second.is_string();
  }
  if (op == "ids") {
    const json::Member* field = only_member(body);
    return field != nullptr && field->first == "values" && value_list(field->second, true);
  }
  return false;
}

// Each section may hold one clause or an array of them. Children are one level deeper, while
// `clauses` is a reference and so counts across the whole tree, not per branch.
Result<void> check_bool(const json::Value& body, int level, int& clauses) {
  if (!body.is_object()) return invalid("bool must be an object");
  for (const auto& [name, value] : body.as_object()) {
    if (name == "must" || name == "filter" || name == "should" || name == "must_not") {
      if (value.is_array()) {
        for (const json::Value& clause : value.as_array()) {
          TAVOLK_CHECK(opensearch_check_query(clause, level + 1, clauses));
        }
      } else {
        TAVOLK_CHECK(opensearch_check_query(value, level + 1, clauses));
      }
    } else if (name == "minimum_should_match") {
      std::optional<std::uint64_t> count = whole_number(value);
      // Only a whole number up to 100 passes; percentages such as "75%" are strings and are
      // refused.
      if (!count || *count > 100) return invalid("Unsupported bool option");
    } else {
      return invalid("Unsupported bool option");
    }
  }
  return {};
}

// The empty test must come before front(). Names with a leading underscore are refused, apart from
// the two listed, so "_id" and "_script" cannot be sorted on.
bool sort_field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldNameBytes) return false;
  return name.front() != '_' || name == "_score" || name == "_doc";
}

// Either "price" or {"price": "desc"}. The form with an options object is refused because the
// value must be a string.
bool sort_entry(const json::Value& entry) {
  if (entry.is_string()) return sort_field_name(entry.as_string());
  const json::Member* field = only_member(entry);
  if (field == nullptr || !sort_field_name(field->first) || !field->second.is_string()) {
    return false;
  }
  return field->second.as_string() == "asc" || field->second.as_string() == "desc";
}

// An empty array passes, and each name may have up to 255 bytes. The object form with includes and
// excludes is refused.
bool source_value(const json::Value& value) {
  if (value.is_bool()) return true;
  if (!value.is_array() || value.as_array().size() > kMaxSourceFields) return false;
  for (const json::Value& name : value.as_array()) {
    if (!name.is_string() || name.as_string().size() >= 256) return false;
  }
  return true;
}

// The object without `key`: the last member moves into its place, as a swap-remove does,
// so the body keeps the input's order apart from that one move.
json::Value take_member(json::Object& object, std::string_view key, bool& found) {
  // Stays null when the key is absent, so the caller tells a missing member from a null one by
  // `found`. Taking "index" from index, query, size leaves size, query.
  json::Value taken;
  found = false;
  std::vector<json::Member> members(object.begin(), object.end());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    found = true;
    taken = std::move(members[i].second);
    // When the key is the last member there is nothing to move into its place, and the guard
    // avoids moving an element onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    break;
  }
  if (!found) return taken;
  json::Object rest;
  for (json::Member& member : members) rest.set(std::move(member.first), std::move(member.second));
  object = std::move(rest);
  return taken;
}

}  // namespace

// Accepts a single literal name: the refused commas and asterisks would let one name address
// several indices.
Result<void> opensearch_check_index(std::string_view name) {
  if (name.empty() || name.size() > kMaxIndexNameBytes) return invalid(kIndexRuleText);
  char first = name.front();
  if (first == '+' || first == '-' || first == '.' || first == '_') return invalid(kIndexRuleText);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Decodes one character and moves `i` past it, so the loop needs no increment of its own.
    U8_NEXT(bytes, i, length, c);
    // Bytes that are not UTF-8 cannot be a name the server would report back.
    if (c < 0) return invalid(kIndexRuleText);
    if (c <= 31 || (c >= 127 && c <= 159)) return invalid(kIndexRuleText);
    // Uses the Unicode properties, so a capital such as É is refused as well as the ASCII ones.
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(c, UCHAR_UPPERCASE)) {
      return invalid(kIndexRuleText);
    }
    // The range test must come before the cast, which keeps only the low byte: U+012F would turn
    // into 0x2F and be mistaken for a slash.
    if (c < 128 &&
        std::string_view("/\\?#%*:, \"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return invalid(kIndexRuleText);
    }
  }
  return {};
}

Result<void> opensearch_check_query(const json::Value& clause, int level, int& clauses) {
  // Every clause counts, including each bool itself: a bool with two terms makes three. The limits
  // are tested before going deeper, which also bounds the recursion.
  ++clauses;
  if (level > kMaxQueryLevel || clauses > kMaxQueryClauses) return invalid(kLevelsText);
  const json::Member* op = only_member(clause);
  if (op == nullptr) return invalid(kOneOperatorText);
  if (op->first == "bool") return check_bool(op->second, level, clauses);
  if (!leaf_body(op->first, op->second)) return invalid(kOperatorsText);
  return {};
}

Result<SearchRequest> opensearch_check_search(std::string_view input,
                                              const std::optional<std::string>& index_scope) {
  // Measured before parsing, so oversized text costs no parse.
  if (input.size() > kMaxConsoleInputBytes) return invalid("OpenSearch JSON input exceeds 64 KiB");
  json::Read<json::Value> parsed = json::parse(input, json::kDataDepth);
  if (!parsed) return invalid("Enter valid OpenSearch JSON");
  if (!parsed->is_object()) return invalid("Enter a JSON object");

  SearchRequest request;
  request.body = std::move(parsed->as_object());
  json::Object& body = request.body;
  bool has_index = false;
  // Taken out before the member check below, which would refuse it; the index travels in the
  // request and not in the body.
  json::Value index = take_member(body, "index", has_index);
  if (has_index) {
    if (!index.is_string()) return invalid("index must be a string");
    request.index = std::move(index.as_string());
  } else if (index_scope) {
    request.index = *index_scope;
  } else {
    return invalid("Specify an index");
  }
  TAVOLK_CHECK(opensearch_check_index(request.index));
  // An exact comparison of names, so an alias of the scoped index is refused as well.
  if (index_scope && request.index != *index_scope) {
    return invalid("This connection is scoped to a different index");
  }

  // The limits set at the end are not on this list, so input that tries to bring its own timeout
  // is refused.
  for (const auto& [name, value] : body) {
    if (name != "query" && name != "size" && name != "from" && name != "sort" &&
        name != "_source") {
      return invalid("Unsupported field: " + name +
                     ". Use query, size, from, sort or _source; this console only searches.");
    }
  }

  if (!body.contains("size")) body.set("size", json::Value(kDefaultSearchSize));
  std::optional<std::uint64_t> size = whole_number(*body.find("size"));
  if (!size || *size < 1 || *size > kMaxSearchSize)
    return invalid("size must be between 1 and 1000");

  if (!body.contains("from")) body.set("from", json::Value(std::uint64_t{0}));
  std::optional<std::uint64_t> from = whole_number(*body.find("from"));
  // Written as a subtraction because from + size could wrap for a huge `from`. The size was
  // bounded just above; with 1000, `from` may reach 9000.
  if (!from || *from > kMaxSearchWindow - *size) {
    return invalid("from + size must not exceed 10000");
  }

  if (!body.contains("query")) {
    body.set("query", json::Value(json::Object{{"match_all", json::Value(json::Object{})}}));
  }
  // The count starts anew for each search, and the top clause is level 0.
  int clauses = 0;
  TAVOLK_CHECK(opensearch_check_query(*body.find("query"), 0, clauses));

  if (const json::Value* sort = body.find("sort")) {
    if (!sort->is_array()) {
      return invalid("sort must be an array of field names or {field: asc/desc}");
    }
    if (sort->as_array().size() > kMaxSortFields) return invalid("Use at most 8 sort fields");
    for (const json::Value& entry : sort->as_array()) {
      if (!sort_entry(entry)) {
        return invalid("Sort accepts field names and asc/desc only; scripts are unavailable");
      }
    }
  }

  if (const json::Value* source = body.find("_source"); source && !source_value(*source)) {
    return invalid("_source must be true, false, or up to 100 field names");
  }

  // The server stops the search on its own side too, whatever happens to our connection.
  body.set("timeout", json::Value("5s"));
  // Ends collection at 10,000 documents on each shard, while the next line has hits counted
  // exactly only up to 10,000.
  body.set("terminate_after", json::Value(std::uint64_t{10'000}));
  body.set("track_total_hits", json::Value(std::uint64_t{10'000}));
  return request;
}

}  // namespace tavolk::opensearch
