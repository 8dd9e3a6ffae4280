// The Redis engine's cases: a fake server that answers every command the views, the connect
// probe and the console send, each reply dense in one shape and as large as the engine reads.
// The session's first INFO (the connect's) is a plain one, so that every case connects; every
// later INFO is the case's.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sweep.hpp"
#include "tavolk/redis/redis.hpp"
#include "tavolk/testing/fake_resp_server.hpp"

namespace tavolk::bench::sweep {
namespace {

namespace resp = tavolk::testing::resp;

// What the engine reads of a reply, at most: a whole reply in a view, an INFO reply, a console
// reply, a string and an aggregate shown in the console.
constexpr std::size_t kViewReplyBytes = 60u << 20;
constexpr std::size_t kInfoBytes = (1u << 20) - 1024;
constexpr std::size_t kConsoleReplyBytes = 31u << 20;
constexpr std::size_t kConsoleStringBytes = 64u << 10;
constexpr std::size_t kConsoleItems = 1000;
// Values nest this deep at most: an array there can hold nothing.
constexpr std::size_t kMaxDepth = 32;

const char* const kPlainInfo =
    "# Server\r\nredis_version:7.2.4\r\nredis_mode:standalone\r\nrun_id:sweep\r\n"
    "uptime_in_seconds:86400\r\n# Clients\r\nconnected_clients:3\r\nmaxclients:10000\r\n"
    "blocked_clients:0\r\n# Memory\r\nused_memory:1048576\r\nmaxmemory:0\r\n"
    "# Keyspace\r\ndb0:keys=600,expires=0,avg_ttl=0\r\n";

// The case's replies; a command with no reply of its own gets a plain one.
struct Answers {
  std::string info;                          // every INFO after the connect's
  std::string client_list;                   // a bulk string
  std::string slowlog;                       // SLOWLOG GET
  std::string memory_stats;                  // MEMORY STATS
  std::string keys;                          // every SCAN: cursor 0 and these keys
  std::string index_info;                    // FT.INFO of the one search index
  std::map<std::string, std::string> lists;  // LRANGE key 0 -1
};

// A COMMAND INFO entry that Safe Mode takes as a plain read.
std::string read_command_entry(const std::string& name) {
  return resp::array({resp::bulk(name), resp::integer(-2), resp::texts({"readonly"}),
                      resp::integer(1), resp::integer(1), resp::integer(1),
                      resp::texts({"@read"})});
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

class RespSweepServer final : public Server {
 public:
  explicit RespSweepServer(Answers answers)
      : answers_(std::move(answers)),
        server_([this](const std::vector<std::string>& command, int connection) {
          return answer(command, connection);
        }) {}
  std::string where() const override { return std::to_string(server_.port()); }

 private:
  std::optional<std::string> answer(const std::vector<std::string>& command, int connection) {
    const std::string name = command.empty() ? "" : lower(command[0]);
    const std::string sub = command.size() > 1 ? lower(command[1]) : "";
    if (name == "info") {
      if (command.size() > 1) return resp::bulk(kPlainInfo);
      std::lock_guard lock(mutex_);
      return first_info_.emplace(connection, true).second ? resp::bulk(kPlainInfo) : answers_.info;
    }
    if (name == "client") {
      if (sub == "id") return resp::integer(7);
      if (sub == "list") return answers_.client_list;
      return resp::simple("OK");
    }
    if (name == "command" && sub == "info") {
      if (command.size() == 3 && lower(command[2]) == "vadd") return resp::array({"*-1\r\n"});
      std::vector<std::string> entries;
      for (std::size_t i = 2; i < command.size(); ++i)
        entries.push_back(read_command_entry(lower(command[i])));
      return resp::array(entries);
    }
    if (name == "slowlog") return sub == "len" ? resp::integer(128) : answers_.slowlog;
    if (name == "config") return resp::texts({command.size() > 2 ? command[2] : "", "10000"});
    if (name == "time") return resp::texts({"1700000000", "0"});
    if (name == "memory") return sub == "stats" ? answers_.memory_stats : resp::integer(1024);
    if (name == "scan") return answers_.keys;
    if (name == "type") return resp::simple("string");
    if (name == "pttl") return resp::integer(-1);
    if (name == "echo") return resp::bulk(command.size() > 1 ? command[1] : "");
    if (name == "ft._list") return resp::texts({"idx"});
    if (name == "ft.info") return answers_.index_info;
    if (name == "vinfo") return resp::array({resp::bulk("size"), resp::integer(10)});
    if (name == "lrange" && command.size() > 1) {
      auto found = answers_.lists.find(command[1]);
      if (found != answers_.lists.end()) return found->second;
      return resp::array({});
    }
    if (name == "ping") return resp::simple("PONG");
    if (name == "exists") return resp::integer(0);
    return resp::simple("OK");
  }

  const Answers answers_;
  std::mutex mutex_;
  std::map<int, bool> first_info_;
  testing::FakeRespServer server_;
};

// A SCAN reply that ends the iteration with `keys`.
std::string scan_reply(const std::vector<std::string>& keys) {
  std::vector<std::string> frames;
  frames.reserve(keys.size());
  for (const auto& key : keys) frames.push_back(resp::bulk(key));
  return resp::array({resp::bulk("0"), resp::array(frames)});
}

// `count` keys of `bytes` bytes of `fill`, each made distinct by its number at the end.
std::vector<std::string> numbered_keys(std::size_t count, std::size_t bytes, char fill) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    keys.push_back(std::string(bytes - number.size(), fill) + number);
  }
  return keys;
}

// CLIENT LIST lines made from `line(i)` up to `bytes` in all.
template <class Line>
std::string client_list(std::size_t bytes, Line line) {
  std::string text;
  text.reserve(bytes + 4096);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += line(i);
  return resp::bulk(text);
}

// SLOWLOG GET rows of 32 arguments of `argument` each, 128 of them or up to `bytes`.
std::string slowlog_reply(const std::string& argument, std::size_t bytes) {
  std::vector<std::string> rows;
  std::size_t size = 0;
  for (int i = 0; i < 128 && size < bytes; ++i) {
    std::vector<std::string> args(32, resp::bulk(argument));
    std::string row =
        resp::array({resp::integer(i), resp::integer(1699999990), resp::integer(1000 + i),
                     resp::array(args), resp::bulk("127.0.0.1:5000"), resp::bulk("worker")});
    size += row.size();
    rows.push_back(std::move(row));
  }
  return resp::array(rows);
}

// A console list of `items` elements made by `element`, up to `bytes` of the console's reply.
template <class Element>
std::string console_list(std::size_t items, Element element) {
  std::vector<std::string> frames;
  frames.reserve(items);
  for (std::size_t i = 0; i < items; ++i) frames.push_back(element(i));
  return resp::array(frames);
}

// `depth` arrays nested around one integer, which is one level deeper than the last.
std::string nested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "*1\r\n";
  return out + resp::integer(1);
}

// An INFO text of fields as short as they come, up to `bytes`.
std::string info_of_fields(std::size_t bytes) {
  std::string info;
  info.reserve(bytes + 64);
  for (std::size_t i = 0; info.size() < bytes; ++i) info += "f" + std::to_string(i) + ":1\r\n";
  return info;
}

// MEMORY STATS of `count` names, each with `value`.
std::string stats_pairs(std::size_t count, const std::string& value) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(resp::bulk("s" + std::to_string(i)));
    frames.push_back(value);
  }
  return resp::array(frames);
}

std::string repeated(std::string_view what, std::size_t times) {
  std::string out;
  out.reserve(what.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += what;
  return out;
}

Result<std::unique_ptr<EngineSession>> open_server(const std::string& where, bool safe_mode) {
  ConnectionConfig config = loopback_config(EngineKind::Redis, where);
  config.read_only = safe_mode;
  return redis::RedisConnector().connect(config, std::nullopt, std::nullopt);
}

Case redis_case(const char* shape, bool safe_mode, std::function<Answers()> answers,
                std::vector<std::string> console) {
  Case c;
  c.engine = "redis";
  c.shape = shape;
  c.serve = [answers] { return std::make_unique<RespSweepServer>(answers()); };
  c.open = [safe_mode](const std::string& where) { return open_server(where, safe_mode); };
  c.console = std::move(console);
  return c;
}

std::string plain_info() {
  return resp::bulk(kPlainInfo);
}

std::string small_stats() {
  return resp::array({resp::bulk("total.allocated"), resp::integer(1048576),
                      resp::bulk("dataset.bytes"), resp::integer(524288)});
}

std::string small_index() {
  return resp::array(
      {resp::bulk("index_name"), resp::bulk("idx"), resp::bulk("num_docs"), resp::integer(10)});
}

std::vector<Case> redis_cases() {
  // Bytes that write as six: 600 keys of 100 KiB, CLIENT LIST names and slow-log arguments of
  // them, and the console's list of 480 strings of 64 KiB read in Safe Mode once, three and
  // ten times in one run.
  Case escapes = redis_case(
      kEscapes, true,
      [] {
        Answers a;
        a.info = plain_info();
        a.keys = scan_reply(numbered_keys(600, 100 << 10, '\x01'));
        const std::string name(4096, '\x01');
        a.client_list = client_list(kViewReplyBytes, [&](std::size_t i) {
          return "id=" + std::to_string(i + 1) + " addr=127.0.0.1:1 name=" + name +
                 " idle=1 flags=N\n";
        });
        a.slowlog = slowlog_reply(std::string(15 << 10, '\x01'), kViewReplyBytes);
        a.memory_stats = small_stats();
        a.index_info = small_index();
        a.lists["ctl"] = console_list(
            480, [](std::size_t) { return resp::bulk(std::string(kConsoleStringBytes, '\x01')); });
        return a;
      },
      {"LRANGE ctl 0 -1", repeated("LRANGE ctl 0 -1\n", 3), repeated("LRANGE ctl 0 -1\n", 10)});
  escapes.quick = true;

  // A long name in every row: 60 keys of 1 MiB, client names of 64 KiB, and console lines of
  // the user's own: 100 names of 640 KiB.
  Case long_names =
      redis_case(kLongNames, false,
                 [] {
                   Answers a;
                   a.info = plain_info();
                   a.keys = scan_reply(numbered_keys(60, 1 << 20, 'k'));
                   const std::string name(64 << 10, 'n');
                   a.client_list = client_list(kViewReplyBytes, [&](std::size_t i) {
                     return "id=" + std::to_string(i + 1) + " addr=127.0.0.1:1 name=" + name +
                            " user=" + name + " idle=1 flags=N cmd=" + name + "\n";
                   });
                   a.slowlog = slowlog_reply(std::string(15 << 10, 'a'), kViewReplyBytes);
                   a.memory_stats = small_stats();
                   a.index_info = small_index();
                   return a;
                 },
                 {repeated("EXISTS " + std::string(640 << 10, 'k') + "\n", 100)});

  // The most values per byte: an INFO of the shortest fields, a CLIENT LIST of 60 MiB of the
  // shortest lines that make a row, a SCAN of the most short keys a view keeps, MEMORY STATS of
  // the most pairs the view reads, and a console list of lists of integers up to what the
  // console keeps.
  Case objects = redis_case(
      kDenseObjects, false,
      [] {
        Answers a;
        a.info = resp::bulk(info_of_fields(kInfoBytes));
        a.keys = scan_reply(numbered_keys(380000, 8, 'k'));
        a.client_list = client_list(
            kViewReplyBytes, [](std::size_t i) { return "id=" + std::to_string(i % 10) + "\n"; });
        a.slowlog = slowlog_reply("a", kViewReplyBytes);
        a.memory_stats = stats_pairs(3000, resp::integer(1));
        a.index_info = small_index();
        const std::string integers =
            console_list(kConsoleItems, [](std::size_t) { return resp::integer(1); });
        a.lists["objs"] = console_list(kConsoleReplyBytes / (kConsoleItems * 160),
                                       [&](std::size_t) { return integers; });
        return a;
      },
      {"LRANGE objs 0 -1", repeated("LRANGE objs 0 -1\n", 4)});

  // Replies past what the engine reads: an INFO of 60 MiB of 5 million fields, MEMORY STATS of
  // 400,000 pairs and a SCAN of a million keys, each refused or left out as it is read.
  Case past = redis_case("past-limits", false,
                         [] {
                           Answers a;
                           a.info = resp::bulk(info_of_fields(kViewReplyBytes));
                           a.keys = scan_reply(numbered_keys(1000000, 8, 'k'));
                           a.client_list = client_list(1 << 10, [](std::size_t i) {
                             return "id=" + std::to_string(i + 1) + "\n";
                           });
                           a.slowlog = slowlog_reply("a", 1 << 10);
                           a.memory_stats = stats_pairs(400000, resp::integer(1));
                           a.index_info = small_index();
                           return a;
                         },
                         {"PING"});

  // Arrays nested as deep as the reader follows, in the console's reply, the slow log and
  // MEMORY STATS, as many as the reader keeps.
  Case deep = redis_case(
      kDeep, false,
      [] {
        Answers a;
        a.info = plain_info();
        a.keys = scan_reply(numbered_keys(600, 64, 'd'));
        a.client_list = client_list(
            1 << 20, [](std::size_t i) { return "id=" + std::to_string(i + 1) + " idle=1\n"; });
        // The reply, a row and its arguments are the first three levels.
        const std::string chain = nested(kMaxDepth - 4);
        std::vector<std::string> rows;
        for (int i = 0; i < 128; ++i) {
          std::vector<std::string> args(100, chain);
          rows.push_back(resp::array({resp::integer(i), resp::integer(1699999990),
                                      resp::integer(1000), resp::array(args)}));
        }
        a.slowlog = resp::array(rows);
        a.memory_stats = stats_pairs(200, nested(kMaxDepth - 2));
        a.index_info = small_index();
        // The reply and each of its elements are the first two levels.
        const std::string deep_chain = nested(kMaxDepth - 3);
        a.lists["deep"] = console_list(kConsoleItems, [&](std::size_t) {
          return resp::array(std::vector<std::string>(7, deep_chain));
        });
        return a;
      },
      {"LRANGE deep 0 -1", repeated("LRANGE deep 0 -1\n", 4)});

  // Numbers that keep their text: 20-digit big numbers and doubles that underflow, where the
  // console renders them and where the views read figures.
  Case numbers =
      redis_case(kKeptNumbers, false,
                 [] {
                   Answers a;
                   std::string info = kPlainInfo;
                   for (std::size_t i = 0; info.size() < kInfoBytes; ++i)
                     info += "n" + std::to_string(i) + ":12345678901234567890\r\n";
                   a.info = resp::bulk(info);
                   a.keys = scan_reply(numbered_keys(2000, 20, '9'));
                   a.client_list = client_list(kViewReplyBytes, [](std::size_t i) {
                     return "id=" + std::to_string(i + 1) +
                            " age=12345678901234567890 idle=1e-400 tot-mem=99999999999999999999\n";
                   });
                   a.slowlog = slowlog_reply("12345678901234567890", kViewReplyBytes);
                   a.memory_stats = small_stats();
                   a.index_info = small_index();
                   const std::string big = console_list(kConsoleItems, [](std::size_t i) {
                     return i % 2 == 0 ? "(12345678901234567890\r\n" : ",1e-400\r\n";
                   });
                   a.lists["nums"] = console_list(kConsoleReplyBytes / (kConsoleItems * 180),
                                                  [&](std::size_t) { return big; });
                   return a;
                 },
                 {"LRANGE nums 0 -1", repeated("LRANGE nums 0 -1\n", 4)});

  return {escapes, long_names, objects, deep, numbers, past};
}

}  // namespace

TAVOLK_SWEEP_CASES(redis_cases);

}  // namespace tavolk::bench::sweep
