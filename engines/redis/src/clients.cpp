/*
 * Turns the server's CLIENT LIST text into the JSON answer of the clients view. Each line is split
 * into key=value fields, made into a Client row, and rows are put in the view's order before they
 * are written. redis_clients_answer drives this: it asks for its own connection id, the list and
 * INFO, then lets first_clients parse and select in one pass, so that a long list never becomes
 * rows all at once. The field values are views into the reply's text, which must therefore outlive
 * the parsing. redis_client_list and order_clients do the same work in two steps and without a
 * limit.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "answer.hpp"
#include "tavolk/core/json/write.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tavolk::redis {
namespace {

// The keys of a CLIENT LIST line that a row reads; a key given twice counts by its later
// value, every other key is left alone.
constexpr std::array<std::string_view, 19> kFieldNames = {
    "id",    "addr", "name", "user", "lib-name", "lib-ver", "db",   "age",   "idle",     "cmd",
    "flags", "sub",  "psub", "ssub", "tot-mem",  "omem",    "qbuf", "multi", "tot-cmds",
};

// One of those keys, found among them when the program is compiled.
struct Field {
  // A misspelt key does not compile: at() would throw past the last name, which a constant
  // expression may not do.
  consteval Field(const char* name) : index(0) {
    while (kFieldNames.at(index) != std::string_view(name)) ++index;
  }
  std::size_t index;
};

// One slot for each name in kFieldNames, at the same index. The slots hold views, so the line's
// text must outlive the object.
class Fields {
 public:
  // Null means the key was not on the line; a key given as "name=" yields a pointer to an empty
  // view instead. The pointer is into this object.
  const std::string_view* find(Field field) const {
    return values_[field.index] ? &*values_[field.index] : nullptr;
  }
  void set(std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (kFieldNames[i] == key) values_[i] = value;
  }

 private:
  std::array<std::optional<std::string_view>, kFieldNames.size()> values_;
};

// Splits at runs of Unicode white space.
Fields line_fields(std::string_view line) {
  Fields fields;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = i, next = i;
    // Skip white space.
    while (i < line.size()) {
      // next_code_point moves `next` past the character it reads, so `i` moves on only once the
      // character is known to belong to the run being scanned.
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
    // Empty only when white space ran to the end of the line; `i` is then at the end and the outer
    // loop stops.
    if (token.empty()) continue;
    // The first '=' divides the token, so a value may hold more of them: "name=a=b" sets name to
    // "a=b". A token without one is passed over.
    std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) continue;
    fields.set(token.substr(0, equals), token.substr(equals + 1));
  }
  return fields;
}

// An empty value counts as absent, so "name=" gives nothing, just as a line without the key does.
std::optional<std::string> field_text(const Fields& fields, Field key) {
  const std::string_view* found = fields.find(key);
  if (!found || found->empty()) return std::nullopt;
  return std::string(*found);
}

std::optional<std::int64_t> field_int(const Fields& fields, Field key) {
  const std::string_view* found = fields.find(key);
  if (!found) return std::nullopt;
  return parse_int(*found);
}

std::optional<Client> client_from_line(std::string_view line) {
  Fields fields = line_fields(line);
  Client client;
  client.flags = field_text(fields, "flags").value_or("");
  client.subscriptions = saturating_add(
      saturating_add(field_int(fields, "sub").value_or(0), field_int(fields, "psub").value_or(0)),
      field_int(fields, "ssub").value_or(0));
  // The first match wins, so the order of the tests matters: flags "Sb" make a replica, and flags
  // "b" with sub=2 make pubsub, not blocked.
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
  // A version without a library name is dropped; "lib-name=abc lib-ver=1.2" becomes "abc 1.2".
  if (auto name = field_text(fields, "lib-name")) {
    auto version = field_text(fields, "lib-ver");
    client.library = version ? *name + " " + *version : *name;
  }
  // The id is the one field a row must have. An empty line, or one whose id is not a number, makes
  // no row.
  auto id = field_int(fields, "id");
  if (!id) return std::nullopt;
  client.id = *id;
  client.addr = field_text(fields, "addr").value_or("");
  client.name = field_text(fields, "name");
  // A name that merely repeats the id's text is treated as no name. find("id") cannot be null
  // here, because the id was just read from that field.
  if (client.name && *client.name == *fields.find("id")) client.name.reset();
  client.user = field_text(fields, "user");
  client.db = field_int(fields, "db");
  client.age_seconds = field_int(fields, "age");
  client.idle_seconds = field_int(fields, "idle");
  client.command = field_text(fields, "cmd");
  if (client.command && *client.command == "NULL") client.command.reset();
  client.memory_bytes = field_int(fields, "tot-mem");
  client.output_buffer_bytes = field_int(fields, "omem");
  client.query_buffer_bytes = field_int(fields, "qbuf");
  // Zero counts as in a transaction: it is one opened with nothing queued yet. A negative number
  // or a missing key means none.
  auto multi = field_int(fields, "multi");
  client.in_transaction = multi && *multi >= 0;
  client.commands = field_int(fields, "tot-cmds");
  return client;
}

}  // namespace

namespace {

// Calls visit(client) for each line of `text` that makes a row, in line order.
template <class Visit>
void for_each_client(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto client = client_from_line(line)) visit(std::move(*client));
  }
}

// The view's order: others first by idle time (longest first, unknown last) and id, the own
// connection last.
bool listed_before(const Client& a, const Client& b) {
  if (a.is_self != b.is_self) return !a.is_self;
  if (a.idle_seconds.has_value() != b.idle_seconds.has_value()) return a.idle_seconds.has_value();
  // The line above has settled the case where just one idle time is known, so testing a's alone is
  // enough to read both.
  if (a.idle_seconds && *a.idle_seconds != *b.idle_seconds)
    return *a.idle_seconds > *b.idle_seconds;
  return a.id < b.id;
}

}  // namespace

// Leaves is_self unset and the rows in line order; order_clients does the rest.
std::vector<Client> redis_client_list(std::string_view text) {
  std::vector<Client> clients;
  for_each_client(text, [&](Client client) { clients.push_back(std::move(client)); });
  return clients;
}

void order_clients(std::vector<Client>& clients, std::optional<std::int64_t> own_id) {
  for (auto& client : clients) client.is_self = own_id && client.id == *own_id;
  std::stable_sort(clients.begin(), clients.end(), listed_before);
}

FirstClients first_clients(std::string_view text, std::optional<std::int64_t> own_id,
                           std::size_t limit) {
  // Rows with their line's place, so that equal rows keep the order of their lines as a stable
  // sort of all of them would. Never more than twice `limit` are held: past that the first
  // `limit` are kept and the rest let go.
  struct Placed {
    Client client;
    std::size_t line = 0;
  };
  // Line places differ, so no two rows compare equal. That makes the outcome of nth_element and
  // sort, neither of which is stable, fully determined.
  auto before = [](const Placed& a, const Placed& b) {
    if (listed_before(a.client, b.client)) return true;
    if (listed_before(b.client, a.client)) return false;
    return a.line < b.line;
  };
  std::vector<Placed> kept;
  FirstClients out;
  for_each_client(text, [&](Client client) {
    client.is_self = own_id && client.id == *own_id;
    // `listed` serves both as the row's place and as the count of all rows, including those let go
    // later.
    kept.push_back({std::move(client), out.listed++});
    if (kept.size() >= 2 * limit) {
      // Moves the first `limit` rows to the front, in no order among themselves. A row let go has
      // `limit` rows before it already, so no later line could bring it back. With a limit of 100,
      // the cut comes at 200 rows held.
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(),
                       before);
      kept.resize(limit);
    }
  });
  std::sort(kept.begin(), kept.end(), before);
  // Up to 2 * limit - 1 rows can be left from the last round.
  if (kept.size() > limit) kept.resize(limit);
  out.clients.reserve(kept.size());
  for (auto& placed : kept) out.clients.push_back(std::move(placed.client));
  return out;
}

namespace {

void write_client(json::Writer& out, const Client& c) {
  // A text or a number, null when absent.
  auto optional = [&](std::string_view name, const auto& value) {
    out.key(name);
    if (!value)
      out.null();
    else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
      out.string(*value);
    else
      out.signed_integer(*value);
  };
  auto number = [&](std::string_view name, std::int64_t value) {
    out.key(name);
    out.signed_integer(value);
  };
  out.begin_object();
  number("id", c.id);
  out.member("addr", c.addr);
  optional("name", c.name);
  optional("user", c.user);
  optional("library", c.library);
  optional("db", c.db);
  optional("age_seconds", c.age_seconds);
  optional("idle_seconds", c.idle_seconds);
  optional("command", c.command);
  out.member("flags", c.flags);
  out.member("kind", c.kind);
  optional("memory_bytes", c.memory_bytes);
  optional("output_buffer_bytes", c.output_buffer_bytes);
  optional("query_buffer_bytes", c.query_buffer_bytes);
  number("subscriptions", c.subscriptions);
  out.key("in_transaction");
  out.boolean(c.in_transaction);
  optional("commands", c.commands);
  out.key("is_self");
  out.boolean(c.is_self);
  out.end_object();
}

}  // namespace

Result<std::string> redis_clients_answer(RedisSessionState& session) {
  auto connection = session.connection;
  std::optional<std::int64_t> own_id;
  // Without an own id the view still works; no row is marked as the own connection.
  if (auto reply = connection->command({"CLIENT", "ID"})) {
    if (auto id = reply_as_int(*reply)) own_id = *id;
  }
  // A list longer than the view reads is read by its first lines, and the answer says so.
  ReadLimits limits;
  limits.keep_bulk_bytes = kClientListBytes;
  limits.keep_line_bytes = kClientListBytes;
  limits.keep_total_bytes = kClientListBytes + 4096;
  limits.truncate = true;
  auto list = connection->command({"CLIENT", "LIST"}, limits);
  if (!list) return fail(query_error(list.error()));
  bool truncated = false;
  std::string copied;
  std::string_view text;
  // A valid bulk reply is read in place, without a copy, so `text` points into *list; in the other
  // branch it points into `copied`.
  if (list->kind == RespValue::Kind::Bulk && list->utf8_valid) {
    text = list->text;
    if (list->cut) {
      // Drops the last, partly received line: "id=1\nid=2 ad" keeps "id=1\n". With no line break
      // at all, rfind gives npos, npos + 1 wraps to 0 and the text becomes empty.
      text = text.substr(0, text.rfind('\n') + 1);
      truncated = true;
    }
  } else {
    auto read = reply_as_text(*list);
    if (!read) return fail(query_error(read.error()));
    copied = std::move(*read);
    text = copied;
  }
  auto info = redis_info(*connection);
  if (!info) return fail(std::move(info).error());
  // The rows own their strings, so the reply and its copy can be released right after this, before
  // the answer is built. `text` dangles from then on. As the own connection sorts last, it is
  // among the first rows to go when the limit is passed.
  FirstClients first = first_clients(text, own_id, kMaxClientRows);
  truncated = truncated || first.clients.size() < first.listed;
  *list = RespValue();
  std::string().swap(copied);

  AnswerText answer(kViewAnswerBytes);
  auto figure = [&](std::string_view head, const std::optional<std::int64_t>& value) {
    answer.append(head);
    if (value)
      answer.integer(*value);
    else
      answer.append("null");
  };
  figure(R"({"connected":)", info_int(*info, "connected_clients"));
  auto max_clients = info_int(*info, "maxclients");
  if (!max_clients) max_clients = info_int(*info, "max_clients");
  figure(R"(,"max_clients":)", max_clients);
  figure(R"(,"blocked":)", info_int(*info, "blocked_clients"));
  answer.append(R"(,"clients":[)");
  // Room kept for the closing text, which takes at most 20 bytes.
  constexpr std::size_t kEnd = 32;
  std::string row;
  for (std::size_t i = 0; i < first.clients.size(); ++i) {
    // The row's buffer goes into the writer and comes back through take(), so its allocation can
    // serve the next row.
    json::Writer out(json::Style::Compact, std::move(row));
    write_client(out, first.clients[i]);
    row = out.take();
    // The comma goes in only if the whole row and the closing text fit after it, so the array
    // never ends in a stray comma. The first row that does not fit ends the list, which keeps what
    // is shown a start of the view's order.
    if (!answer.append(i == 0 ? "" : ",", kEnd + row.size()) || !answer.append(row, kEnd)) {
      truncated = true;
      break;
    }
    row.clear();
  }
  answer.append(truncated ? R"(],"truncated":true})" : R"(],"truncated":false})");
  return std::move(answer).take();
}

}  // namespace tavolk::redis
