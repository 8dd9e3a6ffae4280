// The INFO reply: sent as plain INFO, parsed into fields and keyspace rows; the server
// flavour rule; and the forgiving readers of single values in replies.
//
// Thread safety: pure functions, except redis_info, which sends on a connection that
// several threads may share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client.hpp"
#include "resp.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::redis {

struct Keyspace {
  std::int64_t db = 0;
  std::int64_t keys = 0;
  std::int64_t expires = 0;
  bool operator==(const Keyspace&) const = default;
};
json::Value keyspace_to_value(const Keyspace& row);

struct InfoReply {
  std::vector<Keyspace> keyspace;
  std::unordered_map<std::string, std::string> fields;
};

InfoReply parse_info(std::string_view text);
// What redis_info reads of an INFO reply: a server's is a few kilobytes, one line a database.
inline constexpr std::uint64_t kInfoReplyBytes = 1u << 20;
// Sends INFO (no section) and parses it; Query with the client's text on failure, and with a
// text that says so for a reply past kInfoReplyBytes (read past, never kept).
Result<InfoReply> redis_info(RespConnection& connection);

std::optional<std::string> info_text(const InfoReply& info, const std::string& name);
std::optional<std::int64_t> info_int(const InfoReply& info, const std::string& name);
std::optional<double> info_float(const InfoReply& info, const std::string& name);
// (flavor, version): Valkey, Dragonfly or Redis.
std::pair<std::string, std::string> detect_flavor(const InfoReply& info);
std::int64_t keyspace_field(std::string_view value, std::string_view item);

std::optional<std::int64_t> reply_int(const RespValue& value);
std::optional<std::string> reply_text(const RespValue& value);
std::optional<double> reply_float(const RespValue& value);
const RespValue* reply_field(const RespValue& value, std::string_view name);
std::unordered_map<std::string, std::int64_t> reply_int_map(const RespValue& value);

// The Query error that carries the client's text unchanged.
inline CoreError query_error(const RespError& error) {
  return CoreError::query(error.text);
}

}  // namespace tavolk::redis
