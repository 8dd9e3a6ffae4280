#include "console.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "answer.hpp"
#include "client.hpp"
#include "info.hpp"
#include "tavolk/core/json/write.hpp"
#include "text.hpp"

namespace tavolk::redis {
namespace {

// More lines than this in one run are refused before anything is sent.
constexpr std::size_t kMaxCommands = 100;
// The renderer shows this much of a reply; the console connection keeps no more of it.
constexpr std::size_t kMaxItems = 1000;
constexpr std::size_t kMaxStringBytes = 65536;
// The most a run's answer holds, its replies as they are shown and the lines as typed: as
// much as the console reads of one reply.
constexpr std::size_t kConsoleAnswerBytes = 32u << 20;

struct Denied {
  std::string_view name;
  std::string_view reason;
};
constexpr std::array<Denied, 10> denied_commands{{
    {"SUBSCRIBE", "subscribes and never returns"},
    {"PSUBSCRIBE", "subscribes and never returns"},
    {"SSUBSCRIBE", "subscribes and never returns"},
    {"MONITOR", "streams every command and never returns"},
    {"SYNC", "starts replication"},
    {"PSYNC", "starts replication"},
    {"SELECT", "changes the database; edit the connection to use another one"},
    {"QUIT", "closes the connection"},
    {"RESET", "resets the connection"},
    {"HELLO", "changes the protocol"},
}};

// Read commands Safe Mode lets through whatever the server's flags say: an entry without a
// subcommand covers every use of the command, one with a subcommand only that pair. Matched
// on the name the server reports for the typed one, as (name, subcommand), never as a joined
// text, so a token "CONFIG GET" is no entry.
struct SafeRead {
  std::string_view name;
  std::string_view sub;
};
constexpr std::array<SafeRead, 23> safe_read_commands{{
    {"PING", ""},        {"ECHO", ""},          {"INFO", ""},           {"TIME", ""},
    {"ROLE", ""},        {"DBSIZE", ""},        {"LASTSAVE", ""},       {"COMMAND", ""},
    {"CLIENT", "ID"},    {"CLIENT", "LIST"},    {"CLIENT", "INFO"},     {"CLIENT", "GETNAME"},
    {"CONFIG", "GET"},   {"SLOWLOG", "GET"},    {"SLOWLOG", "LEN"},     {"MEMORY", "USAGE"},
    {"MEMORY", "STATS"}, {"MEMORY", "DOCTOR"},  {"COMMAND", "INFO"},    {"COMMAND", "COUNT"},
    {"COMMAND", "DOCS"}, {"LATENCY", "LATEST"}, {"LATENCY", "HISTORY"},
}};

bool is_space(char32_t c) {
  return is_unicode_whitespace(c);
}

// Skips white space from `i`; returns the index of the next non-space character.
std::size_t skip_space(std::string_view line, std::size_t i) {
  while (i < line.size()) {
    std::size_t next = i;
    if (!is_space(next_code_point(line, next))) break;
    i = next;
  }
  return i;
}

bool at_space_or_end(std::string_view line, std::size_t i) {
  if (i >= line.size()) return true;
  std::size_t next = i;
  return is_space(next_code_point(line, next));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReconnects = ". The console reconnects on the next run.";

// After a time-out: when a script or function keeps the server busy (it answers every other
// client BUSY until the script ends), ends it from a connection of its own: the console
// connection waits behind it, and while a script runs the server still takes SCRIPT KILL and
// FUNCTION KILL from other clients. Those stop only scripts that have not written, so nothing
// the user ran is left half done. Database 0, because the server refuses SELECT while it is
// busy. A full server (maxclients) refuses the connection until another client leaves, and a
// PING that fails otherwise proves nothing, so it keeps trying until the console's limit has
// passed once more. Answers the sentence for the run's error, empty when the server is not
// busy.
std::string free_busy_server(const RedisSessionState& session) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + session.options.console_reply_limit;
  RespSettings settings = session.client;
  settings.database = 0;
  std::shared_ptr<RespConnection> side;
  std::optional<std::vector<std::string>> sent;  // the kill, once the server took it
  // Why the server could not be asked: its own answer (a full server says so) is kept over a
  // connection's failure, which may be no more than the close that came after that answer.
  std::string last_error;
  bool server_said = false;
  auto note = [&](const RespError& error) {
    if (error.kind == RespError::Kind::Server || !server_said) last_error = error.text;
    server_said = server_said || error.kind == RespError::Kind::Server;
  };
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!side || side->broken()) {
      side.reset();
      auto opened = RespConnection::open(settings, {std::min(session.options.connect_limit, left),
                                                    std::min(session.options.reply_limit, left)});
      if (opened)
        side = std::move(*opened);
      else
        note(opened.error());
    }
    if (side) {
      auto ping = side->command({"PING"}, deadline);
      if (ping) {
        if (!sent) return {};
        const std::string what = (*sent)[0] == "FUNCTION" ? "function" : "script";
        return ". The console ended the " + what + " with " + (*sent)[0] + " " + (*sent)[1];
      }
      if (auto kill = busy_kill_command(ping.error()); kill && !sent) {
        auto answer = side->command(*kill, deadline);
        if (answer) {
          sent = std::move(kill);
        } else if (answer.error().kind == RespError::Kind::Server &&
                   !answer.error().text.starts_with("NOTBUSY")) {
          // The script has written (UNKILLABLE): only the server's operator can end it.
          const std::string what = (*kill)[0] == "FUNCTION" ? "function" : "script";
          return ". A " + what + " keeps the server busy; " + (*kill)[0] + " " + (*kill)[1] +
                 " did not end it: " + answer.error().text;
        }
      } else if (!kill) {
        note(ping.error());
        if (ping.error().kind == RespError::Kind::Server) side.reset();
      }
    }
    // The script stops at its next instruction check, a client slot frees when another
    // client leaves: the server is asked again soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(sent ? 10 : 50));
  }
  if (sent)
    return ". The console sent " + (*sent)[0] + " " + (*sent)[1] + ", but the server is still busy";
  return ". A script or function may still be running on the server: the console could not "
         "ask it on a connection of its own (" +
         last_error +
         "). End it with SCRIPT KILL or FUNCTION KILL, or with SHUTDOWN NOSAVE if it has written";
}

std::vector<std::string> text_list(const RespValue& value) {
  std::vector<std::string> out;
  if (!value.is_list()) return out;
  for (const auto& item : value.items)
    if (auto text = reply_text(item)) out.push_back(unicode_lower(*text));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// True when a key spec of the COMMAND INFO entry (its ninth item: maps, or flat lists in
// RESP2) says the command may write a key it names. PFCOUNT is marked read-only but stores
// the count it computed inside the value, which dirties the key for WATCH and replicas.
bool key_specs_write(const RespValue& entry) {
  if (!entry.is_list() || entry.items.size() < 9 || !entry.items[8].is_list()) return false;
  for (const auto& spec : entry.items[8].items) {
    if (!spec.is_list() && spec.kind != RespValue::Kind::Map) continue;
    for (std::size_t i = 0; i + 1 < spec.items.size(); i += 2) {
      if (unicode_lower(reply_text(spec.items[i]).value_or("")) != "flags") continue;
      for (const auto& flag : text_list(spec.items[i + 1]))
        if (flag == "rw" || flag == "ow" || flag == "rm" || flag == "insert" || flag == "update" ||
            flag == "delete")
          return true;
    }
  }
  return false;
}

// True when the server's command `name` (upper case) with `sub` is one of the safe reads.
// The upper-cased name a COMMAND INFO entry gives the command it describes.
std::optional<std::string> reported_name(const RespValue& entry) {
  if (!entry.is_list() || entry.items.empty()) return std::nullopt;
  auto text = reply_text(entry.items[0]);
  if (!text) return std::nullopt;
  return unicode_upper(*text);
}

// A look-up the server turned down for now (a script keeps it busy, it is loading its data,
// its primary is away): another moment may answer, so such a refusal is not remembered.
bool refused_for_now(const RespError& error) {
  if (error.kind != RespError::Kind::Server) return false;
  const std::string_view code = std::string_view(error.text).substr(0, error.text.find(' '));
  return code == "BUSY" || code == "LOADING" || code == "MASTERDOWN" || code == "TRYAGAIN" ||
         code == "CLUSTERDOWN";
}

// The server's run_id, which changes with every start. Asked only of a name that the
// server's own table, in `entry`, reports as INFO: under other renames the probe could run
// anything. Nothing when it cannot be read; fails only when INFO got no answer.
RespResult<std::optional<std::string>> read_run_id(RespConnection& connection,
                                                   const RespValue& entry) {
  if (reported_name(entry) != "INFO") return std::nullopt;
  auto reply = connection.command({"INFO", "server"}, ReadLimits::console());
  if (!reply) {
    if (reply.error().transport()) return fail(std::move(reply).error());
    return std::nullopt;
  }
  auto text = reply_as_text(*reply);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("run_id:") && line.size() > 7)
      return std::optional<std::string>(line.substr(7));
  }
  return std::nullopt;
}

bool safe_read(std::string_view name, const std::optional<std::string>& sub) {
  return std::any_of(
      safe_read_commands.begin(), safe_read_commands.end(), [&](const SafeRead& entry) {
        return entry.name == name && (entry.sub.empty() || (sub && entry.sub == *sub));
      });
}

}  // namespace

std::vector<std::string_view> redis_console_lines(std::string_view input) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    std::string_view line =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? input.size() : end + 1;
    line = trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

Tokens split_command_line(std::string_view raw) {
  std::string_view line = trim_unicode_whitespace(raw);
  Tokens result;
  std::size_t i = 0;
  while (i < line.size()) {
    std::string token;
    char first = line[i];
    if (first == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          if (i + 1 >= line.size()) break;
          char e = line[i + 1];
          i += 2;
          switch (e) {
            case 'a': token += '\x07'; break;
            case 'b': token += '\x08'; break;
            case 'n': token += '\n'; break;
            case 'r': token += '\r'; break;
            case 't': token += '\t'; break;
            case 'x': {
              // Two characters, whole: a multi-byte one is quoted whole in the error.
              std::size_t end = i;
              for (int n = 0; n < 2 && end < line.size(); ++n) next_code_point(line, end);
              std::string_view taken = line.substr(i, end - i);
              if (taken.size() != 2 || hex_value(taken[0]) < 0 || hex_value(taken[1]) < 0) {
                result.error = "bad escape \\x" + std::string(taken);
                return result;
              }
              token += static_cast<char>(hex_value(taken[0]) * 16 + hex_value(taken[1]));
              i = end;
              break;
            }
            default:
              // Any other escaped character stands for itself, whole when it takes more
              // than one byte.
              {
                std::size_t at = i - 1, next = at;
                next_code_point(line, next);
                token.append(line.substr(at, next - at));
                i = next;
              }
          }
          continue;
        }
        token += c;
        ++i;
      }
      if (!closed) {
        result.error = "unbalanced double quotes";
        return result;
      }
      if (!at_space_or_end(line, i)) {
        result.error = "a closing quote must be followed by a space";
        return result;
      }
    } else if (first == '\'') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
          token += '\'';
          i += 2;
          continue;
        }
        if (c == '\'') {
          closed = true;
          ++i;
          break;
        }
        token += c;
        ++i;
      }
      if (!closed) {
        result.error = "unbalanced single quotes";
        return result;
      }
      if (!at_space_or_end(line, i)) {
        result.error = "a closing quote must be followed by a space";
        return result;
      }
    } else {
      std::size_t start = i;
      while (i < line.size() && !at_space_or_end(line, i)) {
        next_code_point(line, i);
      }
      token = std::string(line.substr(start, i - start));
    }
    result.tokens.push_back(std::move(token));
    i = skip_space(line, i);
  }
  if (result.tokens.empty()) result.error = "nothing to run";
  return result;
}

std::optional<std::string> denied_command(std::string_view name) {
  for (const auto& row : denied_commands) {
    if (row.name == name)
      return std::string(name) + " " + std::string(row.reason) +
             ", so the console does not run it.";
  }
  return std::nullopt;
}

std::optional<std::string> safe_mode_check(const std::string& name,
                                           const std::optional<std::string>& sub,
                                           const RespValue& reply) {
  if (!reply.is_list() || reply.items.empty() || reply.items[0].kind == RespValue::Kind::Null)
    return name + " is not a command this server knows.";
  const RespValue& entry = reply.items[0];
  // The command is judged by the name the server gives it, never by the typed one: a server
  // may run CONFIG under the name TIME (rename-command), and then TIME SET is CONFIG SET.
  std::optional<std::string> known = reported_name(entry);
  if (known) {
    if (auto denied = denied_command(*known)) return denied;
    if (safe_read(*known, sub)) return std::nullopt;
  }
  const std::string& judged = known ? *known : name;
  std::vector<std::string> flags, categories;
  const RespValue* judged_entry = &entry;
  if (entry.is_list() && entry.items.size() >= 3) {
    flags = text_list(entry.items[2]);
    if (entry.items.size() >= 7) categories = text_list(entry.items[6]);
  }
  if (entry.is_list() && entry.items.size() >= 10 && entry.items[9].is_list() &&
      !entry.items[9].items.empty()) {
    std::string wanted = unicode_lower(judged) + "|" + (sub ? unicode_lower(*sub) : std::string());
    const RespValue* match = nullptr;
    for (const auto& candidate : entry.items[9].items) {
      if (!candidate.is_list() || candidate.items.empty()) continue;
      auto text = reply_text(candidate.items[0]);
      if (!text) continue;
      if (unicode_lower(*text) == wanted) {
        match = &candidate;
        break;
      }
    }
    if (!match) return name + " needs a subcommand Safe Mode can check.";
    judged_entry = match;
    flags = match->items.size() >= 3 ? text_list(match->items[2]) : std::vector<std::string>{};
    categories = match->items.size() >= 7 ? text_list(match->items[6]) : std::vector<std::string>{};
  } else if (judged == "MEMORY") {
    // A table without subcommands (Redis 6) marks all of MEMORY read-only, MEMORY PURGE
    // too; its reads are among the known ones above.
    return name + " needs a subcommand Safe Mode can check.";
  }
  bool dangerous = contains(categories, "@dangerous") || contains(flags, "dangerous");
  // A table without key specs (Redis 6) cannot say so of PFCOUNT; 6.2 may still flag it
  // may_replicate.
  const bool no_key_specs = !entry.is_list() || entry.items.size() < 9;
  if (!contains(flags, "readonly") || contains(flags, "may_replicate") ||
      key_specs_write(*judged_entry) || (no_key_specs && judged == "PFCOUNT"))
    return name + " can change data or the server. Safe Mode runs read commands only.";
  // A read-only script may still call what the server lets scripts call without the write
  // flag (SLOWLOG RESET, MEMORY PURGE), which no look-up here can see, and EVAL_RO keeps its
  // script in the server's script cache.
  if (contains(categories, "@scripting"))
    return name +
           " runs a script, which may call commands Safe Mode cannot check; Safe Mode "
           "does not run scripts.";
  if (!dangerous) return std::nullopt;
  if (judged == "KEYS")
    return std::string(
        "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does.");
  return name + " is marked dangerous; Safe Mode does not run it.";
}

std::optional<std::string> safe_mode_gate(RedisSessionState& session, SafeModeRun& run,
                                          RespConnection& connection, const std::string& name,
                                          const std::optional<std::string>& sub) {
  // The server never runs a command whose name holds "|" (its table answers for container
  // subcommands under such names), so the answer would describe another command than the one
  // sent.
  if (name.find('|') != std::string::npos) return name + " is not a command this server knows.";
  VerdictCache::Key key{name, sub.value_or("")};
  // No verdict is used before the run knows which server it talks to.
  const bool first = !run.server_read;
  if (!first)
    if (auto known = session.verdict_cache.find(key)) return *known;
  // Every name is looked up, the safe reads' too: only the server knows which command a
  // name runs on it. The run's first look-up also asks what INFO runs, for the run_id.
  std::vector<std::string> ask{"COMMAND", "INFO", name};
  if (first) ask.emplace_back("INFO");
  auto reply = connection.command(ask);
  auto could_not = [&](const RespError& error) {
    // The server's own words follow (a NOPERM from its ACL says what the user lacks).
    std::string refusal =
        "Could not look up " + name + "; Safe Mode only runs commands it can check. " + error.text;
    // No answer in time, or none at all, says nothing about the command: like a command's
    // time-out it ends the run (closed here, the connection makes the caller stop), and
    // nothing is remembered, so the next run asks again on a new connection.
    if (error.transport()) connection.close();
    return refusal;
  };
  if (!reply) {
    std::string refusal = could_not(reply.error());
    if (reply.error().transport()) return refusal;
    if (first) {
      run.server_read = true;
      session.verdict_cache.keep_for(std::nullopt);
    }
    if (!refused_for_now(reply.error())) session.verdict_cache.store(key, refusal);
    return refusal;
  }
  if (first) {
    run.server_read = true;
    const RespValue none;
    auto run_id = read_run_id(connection,
                              reply->is_list() && reply->items.size() > 1 ? reply->items[1] : none);
    if (!run_id) return could_not(run_id.error());
    session.verdict_cache.keep_for(*run_id);
  }
  std::optional<std::string> verdict = safe_mode_check(name, sub, *reply);
  session.verdict_cache.store(key, verdict);
  return verdict;
}

namespace {

constexpr std::int64_t kLargestExactInteger = (std::int64_t{1} << 53) - 1;

// Writes replies as the console shows them, each into what is left of the answer. An aggregate
// shows its elements in order as long as each fits whole, and its "total" tells how many it
// has; once one does not fit, nothing more of the reply is written, so what is shown is always
// a start of it.
class ReplyWriter {
 public:
  explicit ReplyWriter(AnswerText& out) : out_(out) {}

  // Writes the reply while `keep` bytes stay free; false, writing nothing, when not even a
  // start of it fits.
  bool write(const RespValue& start, std::size_t keep) {
    const RespValue* reply = &start;
    while (reply->kind == RespValue::Kind::Attribute && reply->annotated)
      reply = reply->annotated.get();
    const std::size_t mark = out_.size();
    if (!write_value(*reply, keep)) {
      out_.cut_to(mark);
      full_ = true;
      return false;
    }
    return true;
  }

  // Whether something was left out for want of room.
  bool full() const { return full_; }

 private:
  bool write_value(const RespValue& reply, std::size_t keep) {
    switch (reply.kind) {
      case RespValue::Kind::Null:
      case RespValue::Kind::Error:
      case RespValue::Kind::Attribute: return out_.append(R"({"type":"nil"})", keep);
      case RespValue::Kind::Integer:
        // The interface reads JSON numbers as doubles, which hold integers exactly only up to
        // 2^53 - 1 in size; a larger one goes as its digits, as a big number does.
        if (reply.integer >= -kLargestExactInteger && reply.integer <= kLargestExactInteger)
          return out_.append(R"({"type":"integer","value":)", keep + 1) &&
                 out_.integer(reply.integer, keep + 1) && out_.append("}", keep);
        return text_value("integer", std::to_string(reply.integer), keep);
      case RespValue::Kind::BigNumber: return text_value("integer", reply.text, keep);
      case RespValue::Kind::Double:
        return out_.append(R"({"type":"double","value":)", keep + 1) &&
               out_.append(std::isfinite(reply.number) ? json::format_double(reply.number)
                                                       : std::string("null"),
                           keep + 1) &&
               out_.append("}", keep);
      case RespValue::Kind::Boolean:
        return out_.append(reply.boolean ? R"({"type":"boolean","value":true})"
                                         : R"({"type":"boolean","value":false})",
                           keep);
      case RespValue::Kind::Simple:
      case RespValue::Kind::Ok: return text_value("status", reply.text, keep);
      case RespValue::Kind::Bulk: {
        std::string_view shown(reply.text);
        if (shown.size() > kMaxStringBytes) shown = shown.substr(0, kMaxStringBytes);
        return string_value(shown, !reply.utf8_valid, reply.total, keep);
      }
      case RespValue::Kind::Verbatim:
        return string_value(reply.text, false, reply.text.size(), keep);
      case RespValue::Kind::Array:
      case RespValue::Kind::Push: return list("array", reply, keep);
      case RespValue::Kind::Set: return list("set", reply, keep);
      case RespValue::Kind::Map: return map(reply, keep);
    }
    return false;
  }

  // {"type":label,"value":"text"}
  bool text_value(std::string_view label, std::string_view text, std::size_t keep) {
    return out_.append(R"({"type":")", keep) && out_.append(label, keep) &&
           out_.append(R"(","value":)", keep) && out_.quoted(text, keep + 1) &&
           out_.append("}", keep);
  }

  bool string_value(std::string_view text, bool binary, std::uint64_t bytes, std::size_t keep) {
    std::string tail = binary ? R"(,"binary":true,"bytes":)" : R"(,"binary":false,"bytes":)";
    tail += std::to_string(bytes);
    tail += '}';
    return out_.append(R"({"type":"string","value":)", keep) &&
           out_.quoted(text, keep + tail.size()) && out_.append(tail, keep);
  }

  // Writes the elements that fit, `width` values to an element, each element opened and
  // closed by `open` and `close`; false when there are some and none fits.
  bool elements(const RespValue& reply, std::size_t width, std::string_view open,
                std::string_view close, std::size_t keep) {
    const std::size_t count = std::min(reply.items.size() / width, kMaxItems);
    std::size_t shown = 0;
    for (; shown < count && !full_; ++shown) {
      const std::size_t before = out_.size();
      bool written = (shown == 0 || out_.append(",", keep)) && out_.append(open, keep);
      for (std::size_t k = 0; written && k < width; ++k)
        written = (k == 0 || out_.append(",", keep)) &&
                  write(reply.items[shown * width + k], keep + close.size());
      if (!written || !out_.append(close, keep)) {
        out_.cut_to(before);
        full_ = true;
        break;
      }
    }
    return shown > 0 || count == 0;
  }

  bool list(std::string_view label, const RespValue& reply, std::size_t keep) {
    const std::string tail = R"(],"total":)" + std::to_string(reply.total) + "}";
    return out_.append(R"({"type":")", keep) && out_.append(label, keep) &&
           out_.append(R"(","items":[)", keep + tail.size()) &&
           elements(reply, 1, "", "", keep + tail.size()) && out_.append(tail, keep);
  }

  bool map(const RespValue& reply, std::size_t keep) {
    const std::string tail = R"(],"total":)" + std::to_string(reply.total) + "}";
    return out_.append(R"({"type":"map","entries":[)", keep + tail.size()) &&
           elements(reply, 2, "[", "]", keep + tail.size()) && out_.append(tail, keep);
  }

  AnswerText& out_;
  bool full_ = false;
};

}  // namespace

std::string render_reply(const RespValue& reply) {
  AnswerText out(std::numeric_limits<std::size_t>::max() / 2, false);
  ReplyWriter(out).write(reply, 0);
  return std::move(out).take();
}

std::optional<std::vector<std::string>> busy_kill_command(const RespError& answer) {
  const std::string_view text = answer.text;
  if (answer.kind != RespError::Kind::Server || !text.starts_with("BUSY") ||
      (text.size() > 4 && text[4] != ' '))
    return std::nullopt;
  if (text.find("FUNCTION KILL") != std::string_view::npos)
    return std::vector<std::string>{"FUNCTION", "KILL"};
  return std::vector<std::string>{"SCRIPT", "KILL"};
}

namespace {

// What a line's result needs when its command and reply are shown only by their stand-ins:
// two texts cut to kCutBytes (escaped, six bytes a byte at most) and the result's own keys.
constexpr std::size_t kCutBytes = 200;
constexpr std::size_t kLineRoom = 4096;
// What closes the answer.
constexpr std::size_t kEndRoom = 64;

// The run's answer, written as the lines end. Every line processed keeps room for a result of
// stand-ins: a reply that does not fit what is left of the answer is an error that says so,
// and a command or an error's text that does not fit is shown by its start.
class RunAnswer {
 public:
  explicit RunAnswer(std::size_t lines) : out_(kConsoleAnswerBytes), lines_left_(lines) {
    out_.append(R"({"results":[)");
  }

  void begin(std::string_view command) {
    out_.append(first_ ? R"({"command":)" : R"(,{"command":)", stand_in_keep());
    first_ = false;
    if (!out_.quoted(command, keep())) out_.quoted(cut_text(command, kCutBytes), stand_in_keep());
    out_.append(R"(,"reply":)", stand_in_keep());
  }

  void reply(const RespValue& value) {
    if (!ReplyWriter(out_).write(value, keep()))
      text_reply("error", "The reply is too large to show: the replies of one run may take up to " +
                              size_text(kConsoleAnswerBytes) + ".");
  }
  void refused(std::string_view text) { text_reply("refused", text); }
  void error(std::string_view text) { text_reply("error", text); }

  void end(double duration_ms) {
    std::string tail = R"(,"duration_ms":)";
    json::append_double(tail, duration_ms);
    tail += '}';
    out_.append(tail, stand_in_keep());
    --lines_left_;
  }

  ConsoleAnswer finish(bool read_only) && {
    out_.append(read_only ? R"(],"read_only":true})" : R"(],"read_only":false})");
    ConsoleAnswer answer;
    answer.error = std::move(failure_);
    answer.text = std::move(out_).take();
    return answer;
  }

 private:
  // Room kept for what comes after a line's own command and reply, and for the stand-ins.
  std::size_t keep() const { return lines_left_ * kLineRoom + kEndRoom; }
  std::size_t stand_in_keep() const { return (lines_left_ - 1) * kLineRoom + kEndRoom; }

  // {"type":type,"value":text}; the first such failure is the run's, as the history keeps it.
  void text_reply(std::string_view type, std::string_view text) {
    const std::string head = R"({"type":")" + std::string(type) + R"(","value":)";
    out_.append(head, stand_in_keep());
    std::string shown;
    if (!out_.quoted(text, keep() + 1)) {
      shown = cut_text(text, kCutBytes);
      out_.quoted(shown, stand_in_keep() + 1);
      text = shown;
    }
    out_.append("}", stand_in_keep());
    if (!failure_) failure_ = to_valid_utf8(text);
  }

  AnswerText out_;
  std::size_t lines_left_;
  bool first_ = true;
  std::optional<std::string> failure_;
};

}  // namespace

Result<ConsoleAnswer> redis_console_answer(RedisSessionState& session, const std::string& input) {
  auto lines = redis_console_lines(input);
  if (lines.empty()) return fail(CoreError::invalid_input("nothing to run"));
  if (lines.size() > kMaxCommands)
    return fail(CoreError::invalid_input("the console runs up to " + std::to_string(kMaxCommands) +
                                         " commands at a time"));

  std::lock_guard turn(session.console_turn);
  // A connection that broke in an earlier run (a malformed reply breaks it without a
  // transport error) is no use: it would fail the next command without sending it.
  if (session.console_connection && session.console_connection->broken())
    session.console_connection.reset();
  if (!session.console_connection) {
    RespTimeouts timeouts{session.options.connect_limit, session.options.console_reply_limit};
    auto opened = RespConnection::open(session.client, timeouts);
    if (!opened) return fail(CoreError::connection(opened.error().text));
    {
      std::lock_guard lock(session.drop_mutex);
      if (session.dropped) {
        (*opened)->close();
        return fail(CoreError::connection("the session is closed"));
      }
      session.console_live = *opened;
    }
    (void)(*opened)->command({"CLIENT", "SETNAME", "Tavolk-console"});
    session.console_connection = std::move(*opened);
    // Verdicts describe the server behind the connection they were asked on: after a
    // reconnect it may be another one (restarted with other rename-command lines).
    session.verdict_cache.clear();
  }
  std::shared_ptr<RespConnection> connection = session.console_connection;

  ReadLimits limits = ReadLimits::console();
  SafeModeRun safe_mode;
  RunAnswer answer(lines.size());
  for (std::string_view line : lines) {
    auto started = std::chrono::steady_clock::now();
    bool stop = false;
    answer.begin(line);
    Tokens parsed = split_command_line(line);
    if (parsed.error) {
      answer.refused(*parsed.error);
    } else {
      std::string name = unicode_upper(parsed.tokens[0]);
      std::optional<std::string> sub;
      if (parsed.tokens.size() > 1) sub = unicode_upper(parsed.tokens[1]);
      if (auto denied = denied_command(name)) {
        answer.refused(*denied);
      } else if (auto refusal = session.read_only
                                    ? safe_mode_gate(session, safe_mode, *connection, name, sub)
                                    : std::nullopt) {
        // Safe Mode's look-up may have broken the connection (a malformed reply).
        stop = connection->broken();
        answer.refused(stop ? *refusal + std::string(kReconnects) : *refusal);
      } else {
        std::vector<std::string> args = std::move(parsed.tokens);
        args[0] = name;
        auto reply = connection->command(args, limits);
        if (reply) {
          answer.reply(*reply);
        } else {
          std::string text = reply.error().text;
          // Whatever the line was (EVAL, FCALL, or EXEC of a transaction that runs one), a
          // script the console gave up on must not keep the server from its other clients.
          // Safe Mode runs no script, so a script keeping the server busy then is another
          // client's, and not the console's to end.
          if (reply.error().kind == RespError::Kind::Timeout && !session.read_only)
            text += free_busy_server(session);
          // A transport failure, or a malformed reply that broke the connection: either
          // way the connection is no use any more.
          stop = reply.error().transport() || connection->broken();
          if (stop) text += kReconnects;
          answer.error(text);
        }
      }
    }
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    answer.end(elapsed.count());
    if (stop) {
      connection->close();
      session.console_connection.reset();
      break;
    }
  }
  return std::move(answer).finish(session.read_only);
}

Result<json::Value> redis_run_console(RedisSessionState& session, const std::string& input) {
  return console_value_of(redis_console_answer(session, input));
}

}  // namespace tavolk::redis
