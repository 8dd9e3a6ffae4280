#include <algorithm>
#include <unordered_map>

#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

using Fields = std::unordered_map<std::string_view, std::string_view>;

// Splits at runs of Unicode white space.
Fields line_fields(std::string_view line) {
  Fields fields;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = i, next = i;
    // Skip white space.
    while (i < line.size()) {
      next = i;
      if (!is_unicode_whitespace(next_code_point(line, next))) break;
      i = next;
    }
    start = i;
    while (i < line.size()) {
      next = i;
      if (is_unicode_whitespace(next_code_point(line, next))) break;
      i = next;
    }
    std::string_view token = line.substr(start, i - start);
    if (token.empty()) continue;
    std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) continue;
    fields[token.substr(0, equals)] = token.substr(equals + 1);
  }
  return fields;
}

std::optional<std::string> field_text(const Fields& fields, std::string_view key) {
  auto found = fields.find(key);
  if (found == fields.end() || found->second.empty()) return std::nullopt;
  return std::string(found->second);
}

std::optional<std::int64_t> field_int(const Fields& fields, std::string_view key) {
  auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  return parse_int(found->second);
}

std::optional<Client> client_from_line(std::string_view line) {
  Fields fields = line_fields(line);
  Client client;
  client.flags = field_text(fields, "flags").value_or("");
  client.subscriptions = saturating_add(
      saturating_add(field_int(fields, "sub").value_or(0), field_int(fields, "psub").value_or(0)),
      field_int(fields, "ssub").value_or(0));
  const std::string& flags = client.flags;
  auto has = [&](char c) { return flags.find(c) != std::string::npos; };
  if (has('S'))
    client.kind = "replica";
  else if (has('M'))
    client.kind = "primary";
  else if (has('O'))
    client.kind = "monitor";
  else if (client.subscriptions > 0 || has('P'))
    client.kind = "pubsub";
  else if (has('b'))
    client.kind = "blocked";
  else
    client.kind = "normal";
  if (auto name = field_text(fields, "lib-name")) {
    auto version = field_text(fields, "lib-ver");
    client.library = version ? *name + " " + *version : *name;
  }
  auto id = field_int(fields, "id");
  if (!id) return std::nullopt;
  client.id = *id;
  client.addr = field_text(fields, "addr").value_or("");
  client.name = field_text(fields, "name");
  if (client.name && *client.name == fields.find("id")->second) client.name.reset();
  client.user = field_text(fields, "user");
  client.db = field_int(fields, "db");
  client.age_seconds = field_int(fields, "age");
  client.idle_seconds = field_int(fields, "idle");
  client.command = field_text(fields, "cmd");
  if (client.command && *client.command == "NULL") client.command.reset();
  client.memory_bytes = field_int(fields, "tot-mem");
  client.output_buffer_bytes = field_int(fields, "omem");
  client.query_buffer_bytes = field_int(fields, "qbuf");
  auto multi = field_int(fields, "multi");
  client.in_transaction = multi && *multi >= 0;
  client.commands = field_int(fields, "tot-cmds");
  return client;
}

}  // namespace

std::vector<Client> redis_client_list(std::string_view text) {
  std::vector<Client> clients;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto client = client_from_line(line)) clients.push_back(std::move(*client));
  }
  return clients;
}

void order_clients(std::vector<Client>& clients, std::optional<std::int64_t> own_id) {
  for (auto& client : clients) client.is_self = own_id && client.id == *own_id;
  std::stable_sort(clients.begin(), clients.end(), [](const Client& a, const Client& b) {
    if (a.is_self != b.is_self) return !a.is_self;
    if (a.idle_seconds.has_value() != b.idle_seconds.has_value()) return a.idle_seconds.has_value();
    if (a.idle_seconds && *a.idle_seconds != *b.idle_seconds)
      return *a.idle_seconds > *b.idle_seconds;
    return a.id < b.id;
  });
}

json::Value client_to_value(const Client& c) {
  json::Object out;
  out.set("id", c.id);
  out.set("addr", c.addr);
  out.set("name", optional_value(c.name));
  out.set("user", optional_value(c.user));
  out.set("library", optional_value(c.library));
  out.set("db", optional_value(c.db));
  out.set("age_seconds", optional_value(c.age_seconds));
  out.set("idle_seconds", optional_value(c.idle_seconds));
  out.set("command", optional_value(c.command));
  out.set("flags", c.flags);
  out.set("kind", c.kind);
  out.set("memory_bytes", optional_value(c.memory_bytes));
  out.set("output_buffer_bytes", optional_value(c.output_buffer_bytes));
  out.set("query_buffer_bytes", optional_value(c.query_buffer_bytes));
  out.set("subscriptions", c.subscriptions);
  out.set("in_transaction", c.in_transaction);
  out.set("commands", optional_value(c.commands));
  out.set("is_self", c.is_self);
  return out;
}

Result<json::Value> redis_clients_view(RedisSessionState& session) {
  auto connection = session.connection;
  std::optional<std::int64_t> own_id;
  if (auto reply = connection->command({"CLIENT", "ID"})) {
    if (auto id = reply_as_int(*reply)) own_id = *id;
  }
  auto list = connection->command({"CLIENT", "LIST"});
  if (!list) return fail(query_error(list.error()));
  auto text = reply_as_text(*list);
  if (!text) return fail(query_error(text.error()));
  auto info = redis_info(*connection);
  if (!info) return fail(std::move(info).error());
  std::vector<Client> clients = redis_client_list(*text);
  order_clients(clients, own_id);

  json::Object out;
  out.set("connected", optional_value(info_int(*info, "connected_clients")));
  auto max_clients = info_int(*info, "maxclients");
  if (!max_clients) max_clients = info_int(*info, "max_clients");
  out.set("max_clients", optional_value(max_clients));
  out.set("blocked", optional_value(info_int(*info, "blocked_clients")));
  json::Array rows;
  rows.reserve(clients.size());
  for (const auto& client : clients) rows.push_back(client_to_value(client));
  out.set("clients", std::move(rows));
  return out;
}

}  // namespace tavolk::redis
