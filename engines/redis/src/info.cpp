/*
 * Turns the text of a server's INFO reply into keyspace rows and a map of named fields, and reads
 * numbers and text out of single replies. redis_info fetches the text over the connection and
 * hands it to parse_info, which sorts its lines into rows and fields. The info_ lookups and
 * detect_flavor then work on that parsed result, while the reply_ functions work directly on a
 * RespValue. Apart from the connection no state is shared, and absent or unreadable values mostly
 * come back as nullopt rather than as errors.
 */
#include "info.hpp"

#include "tavolk/core/text.hpp"
#include "text.hpp"

namespace tavolk::redis {

json::Value keyspace_to_value(const Keyspace& row) {
  json::Object object;
  object.set("db", row.db);
  object.set("keys", row.keys);
  object.set("expires", row.expires);
  return object;
}

// Finds one number in a comma-separated list: for "keys=12,expires=3" and "expires", the first
// part fails the name test, start moves to 8, and the second part gives 3. An absent item or an
// unreadable number gives 0.
std::int64_t keyspace_field(std::string_view value, std::string_view item) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view part = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The strict size test keeps part[item.size()] in range, and the "=" test stops a longer name
    // that merely begins with item from matching.
    if (part.size() > item.size() && part.substr(0, item.size()) == item &&
        part[item.size()] == '=') {
      if (auto number = parse_int(part.substr(item.size() + 1))) return *number;
    }
    if (comma == std::string_view::npos) return 0;
    start = comma + 1;
  }
}

InfoReply parse_info(std::string_view text) {
  InfoReply info;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moved on before any continue below, so a skipped line cannot stall the loop.
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    std::size_t colon = line.find(':');
    // Blank lines and section headings such as "# Server" have no colon and are dropped here.
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // "db0" becomes a keyspace row; a name like "dbx" has no number after "db" and falls through
    // to the plain fields.
    if (name.size() >= 3 && name.substr(0, 2) == "db") {
      if (auto db = parse_int(name.substr(2))) {
        info.keyspace.push_back(
            {*db, keyspace_field(value, "keys"), keyspace_field(value, "expires")});
        continue;
      }
    }
    // Only the first colon splits the line, so a value may hold colons itself. A repeated name
    // keeps its last value.
    info.fields[std::string(name)] = std::string(value);
  }
  return info;
}

Result<InfoReply> redis_info(RespConnection& connection) {
  ReadLimits limits = ReadLimits::whole();
  limits.keep_bulk_bytes = kInfoReplyBytes;
  limits.keep_total_bytes = kInfoReplyBytes + 4096;
  auto reply = connection.command({"INFO"}, limits);
  if (!reply) {
    const RespError& error = reply.error();
    // The text alone is not enough: the kind must be Reply too before the error is reworded as a
    // size limit.
    if (error.kind == RespError::Kind::Reply &&
        (error.text == kStringTooLong || error.text == kReplyTooLarge))
      return fail(CoreError::query("the server's INFO reply is larger than the " +
                                   size_text(kInfoReplyBytes) + " this client reads"));
    return fail(query_error(error));
  }
  // Read where it lies: a copy would hold the reply twice.
  if (reply->kind == RespValue::Kind::Bulk && reply->utf8_valid) return parse_info(reply->text);
  auto text = reply_as_text(*reply);
  if (!text) return fail(query_error(text.error()));
  return parse_info(*text);
}

std::optional<std::string> info_text(const InfoReply& info, const std::string& name) {
  auto found = info.fields.find(name);
  if (found == info.fields.end()) return std::nullopt;
  return found->second;
}

// nullopt covers both a missing field and one that is not an integer.
std::optional<std::int64_t> info_int(const InfoReply& info, const std::string& name) {
  auto found = info.fields.find(name);
  if (found == info.fields.end()) return std::nullopt;
  return parse_int(found->second);
}

std::optional<double> info_float(const InfoReply& info, const std::string& name) {
  auto found = info.fields.find(name);
  if (found == info.fields.end()) return std::nullopt;
  return parse_float(found->second);
}

// The order matters: Valkey and Dragonfly also report a redis_version for compatibility, so
// testing that first would name them Redis.
std::pair<std::string, std::string> detect_flavor(const InfoReply& info) {
  if (auto valkey = info_text(info, "valkey_version")) return {"Valkey", *valkey};
  if (auto dragonfly = info_text(info, "dragonfly_version")) {
    std::string_view version = *dragonfly;
    while (version.substr(0, 4) == "df-v") version.remove_prefix(4);
    return {"Dragonfly", std::string(version)};
  }
  return {"Redis", info_text(info, "redis_version").value_or("unknown")};
}

std::optional<std::int64_t> reply_int(const RespValue& value) {
  switch (value.kind) {
    case RespValue::Kind::Integer: return value.integer;
    case RespValue::Kind::Bulk:
      // A cut text could still parse, but wrongly: "12345" kept as "123" would read as 123.
      if (!value.utf8_valid || value.cut) return std::nullopt;
      return parse_int(trim_unicode_whitespace(value.text));
    case RespValue::Kind::Simple:
      if (value.cut) return std::nullopt;
      return parse_int(trim_unicode_whitespace(value.text));
    case RespValue::Kind::Double: return saturate_to_int(value.number);
    default: return std::nullopt;
  }
}

// Unlike reply_int this accepts cut text, and repairs invalid UTF-8 in a Bulk. Nulls, lists and
// maps give nullopt.
std::optional<std::string> reply_text(const RespValue& value) {
  switch (value.kind) {
    case RespValue::Kind::Integer: return std::to_string(value.integer);
    case RespValue::Kind::Bulk: return to_valid_utf8(value.text);
    case RespValue::Kind::Simple:
    case RespValue::Kind::Verbatim: return value.text;
    case RespValue::Kind::Double: return double_text(value.number);
    default: return std::nullopt;
  }
}

std::optional<double> reply_float(const RespValue& value) {
  if (value.kind == RespValue::Kind::Integer) return static_cast<double>(value.integer);
  if (value.kind == RespValue::Kind::Double) return value.number;
  auto text = reply_text(value);
  if (!text) return std::nullopt;
  return parse_float(trim_unicode_whitespace(*text));
}

namespace {

// Calls visit(name, value) for each pair of a list read two at a time or of a map.
template <class Visit>
void for_each_pair(const RespValue& value, Visit&& visit) {
  if (value.is_list() || value.kind == RespValue::Kind::Map) {
    // The bound i + 1 leaves out an unpaired last item: five items give the pairs (0,1) and (2,3).
    for (std::size_t i = 0; i + 1 < value.items.size(); i += 2) {
      if (!visit(value.items[i], value.items[i + 1])) return;
    }
  }
}

}  // namespace

// The result points into value, so it must not outlive it. The first matching name wins, and
// nullptr means none matched or value holds no pairs.
const RespValue* reply_field(const RespValue& value, std::string_view name) {
  const RespValue* found = nullptr;
  for_each_pair(value, [&](const RespValue& key, const RespValue& item) {
    auto text = reply_text(key);
    if (text && *text == name) {
      found = &item;
      return false;
    }
    return true;
  });
  return found;
}

std::unordered_map<std::string, std::int64_t> reply_int_map(const RespValue& value) {
  std::unordered_map<std::string, std::int64_t> map;
  for_each_pair(value, [&](const RespValue& key, const RespValue& item) {
    auto name = reply_text(key);
    auto number = reply_int(item);
    // Pairs without a readable name or integer are skipped, and a repeated name keeps its last
    // number, whereas reply_field takes the first.
    if (name && number) map[*name] = *number;
    return true;
  });
  return map;
}

}  // namespace tavolk::redis
