// A stand-in for a PostgreSQL server, for what the test server never sends: it speaks the
// protocol's start-up (no TLS, no password asked), simple and extended queries, and answers each
// statement the engine sends outside Safe Mode with rows of that statement's own column types,
// made of one shape's cells: as many rows as fill the answer's size, or, where the statement
// names a LIMIT, that many rows with texts as wide as fill it. The connect probe is answered as
// PostgreSQL 15 with pg_stat_statements and pgvector, so that every view is offered. It listens
// on 127.0.0.1 and on a Unix-domain socket in a folder of its own (the socket directory of the
// same port). Its protocol code follows the protocol's description and shares nothing with the
// engine's client.
//
// Thread safety: each connection is served on a thread of its own; the shape is fixed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavolk/testing/loopback_listener.hpp"

namespace tavolk::postgres::testing {

namespace fake_pg {

// The type oids of the columns the engine reads (pg_type.dat).
inline constexpr std::uint32_t kBool = 16;
inline constexpr std::uint32_t kInt8 = 20;
inline constexpr std::uint32_t kInt4 = 23;
inline constexpr std::uint32_t kText = 25;
inline constexpr std::uint32_t kOid = 26;
inline constexpr std::uint32_t kFloat8 = 701;
inline constexpr std::uint32_t kInt2Array = 1005;
inline constexpr std::uint32_t kInt4Array = 1007;
inline constexpr std::uint32_t kTextArray = 1009;

// How the fake answers a statement: the types of its columns, found by a piece of its text.
struct Statement {
  std::string_view key;
  std::vector<std::uint32_t> columns;
  // A statement the engine reads as exactly one row.
  bool one_row = false;
  // The one row's cells when the answer is fixed (the probe), whatever the shape.
  std::vector<std::string> fixed;
};

// Every statement the engine sends outside Safe Mode, and "SELECT * FROM fake_rows" for the
// console.
inline const std::vector<Statement>& statements() {
  using V = std::vector<std::uint32_t>;
  static const std::vector<Statement> all = {
      // The connect probe: PostgreSQL 15 with pg_stat_statements and pgvector, so that every
      // view is offered.
      {"current_setting('server_version')",
       V{kText, kInt4, kBool, kText, kText, kText},
       true,
       {"15.4", "150004", "t", "0.7.4", "public", "public"}},
      {"pg_catalog.pg_my_temp_schema() = 0", V{kBool}, true, {"t"}},
      {"SELECT '[0]'::", V{kText}, true, {"[0]"}},
      // The metric sample, answered with rows up to the read limit where the engine reads one.
      {"d.xact_commit, d.xact_rollback", V{kInt8, kInt8, kInt8, kInt8, kFloat8, kInt8, kInt8, kInt8,
                                           kInt8, kInt8, kInt8, kInt8, kInt8, kInt8, kInt8}},
      // The overview and its checks.
      {"pg_database_size(current_database())",
       V{kText, kInt8, kFloat8, kInt4, kInt8, kInt8, kInt8, kInt8, kInt8, kInt8}, true},
      {"count(*) FILTER (WHERE cardinality", V{kInt8, kInt8, kInt8, kInt8, kInt8, kInt8, kFloat8},
       true},
      {"ORDER BY query_start LIMIT 5", V{kInt4, kInt4Array, kText, kFloat8}},
      {"interval '1 minute'", V{kInt4, kText, kFloat8}},
      {"ORDER BY seq_tup_read DESC", V{kText, kInt8, kInt8, kInt8, kInt8}},
      {"ORDER BY n_dead_tup DESC", V{kText, kInt8, kInt8, kText}},
      {"ORDER BY pg_relation_size(s.indexrelid) DESC", V{kText, kText, kInt8}},
      {"WHERE c.contype = 'f'", V{kText, kText, kText, kTextArray, kInt8}},
      {"WHERE NOT indisvalid", V{kText}},
      {"ORDER BY s.n_live_tup DESC", V{kText}},
      {"SELECT age(datfrozenxid)", V{kInt4}, true},
      {"(SELECT 'slow', query", V{kText, kText, kInt8, kFloat8, kFloat8, kFloat8}},
      // Sessions, locks and the wait graph.
      {"AND ($1 OR backend_type", V{kInt4, kText, kText, kText, kText, kText, kText, kText, kText,
                                    kFloat8, kFloat8, kFloat8, kFloat8, kInt4Array, kText}},
      {"FROM pg_locks l LEFT JOIN", V{kInt4, kText, kText, kText, kText, kText, kBool, kText, kInt4,
                                      kInt4, kText, kText, kText, kText, kFloat8, kFloat8, kText}},
      {"left(query, 4000),\n       pg_blocking_pids(pid)",
       V{kInt4, kText, kText, kFloat8, kText, kInt4Array}},
      // Queries, tables, indexes.
      {"count(*) OVER () AS tracked",
       V{kInt8, kText, kText, kInt8, kInt8, kFloat8, kFloat8, kFloat8, kFloat8, kFloat8, kFloat8,
         kFloat8, kInt8, kInt8, kInt8, kInt8, kFloat8}},
      {"pg_stat_statements_info", V{kFloat8}, true},
      {"FROM pg_stat_user_tables s JOIN pg_class c",
       V{kText, kText, kInt8, kInt8, kInt8,   kInt8,   kInt8, kInt8, kInt8, kInt8, kInt8,
         kInt8, kInt8, kInt8, kInt8, kFloat8, kFloat8, kInt8, kInt8, kInt4, kBool}},
      {"pg_get_indexdef(s.indexrelid)",
       V{kText, kText, kText, kText, kText, kInt8, kInt8, kInt8, kInt8, kBool, kBool, kBool, kOid,
         kInt2Array, kTextArray, kBool}},
      // The vectors view.
      {"WHERE am.amname IN ('hnsw', 'ivfflat')\nORDER BY",
       V{kText, kText, kText, kText, kText, kText, kTextArray, kInt8, kInt8, kInt8, kBool, kText}},
      {"WHERE t.typname IN ('vector'", V{kText, kText, kText, kText, kInt4, kInt8, kInt8}},
      {"FROM pg_settings WHERE name = ANY($1)", V{kText, kText, kText}},
      {"FROM pg_stat_progress_create_index",
       V{kInt4, kText, kText, kText, kInt8, kInt8, kInt8, kInt8, kFloat8}},
      {"AND query ~ '<=>", V{kText, kInt8, kFloat8, kFloat8, kInt8}},
      // The console inputs.
      {"FROM fake_rows", V{kText, kText, kInt8, kFloat8, kInt4Array, kTextArray}},
  };
  return all;
}

}  // namespace fake_pg

// What the fake's answers are made of: the cell of each type and the columns' names. Text cells
// grow to fill a statement that its LIMIT would stop short of the answer's size, unless the
// shape is about small cells.
struct FakeShape {
  std::string name;
  std::string text;
  std::string int4 = "1";
  std::string int8 = "1";
  std::string float8 = "1.5";
  std::string boolean = "t";
  std::string int_array = "{1}";
  std::string text_array = "{a}";
  bool grow_text = true;
  std::string column_name = "c";  // followed by the column's number
};

// A text list of `element`s, "{a,a,...}", of about `bytes`.
inline std::string repeated_list(std::string_view element, std::size_t bytes) {
  std::string list = "{";
  while (list.size() + element.size() + 2 < bytes) {
    if (list.size() > 1) list += ',';
    list += element;
  }
  return list + "}";
}

namespace fake_pg {

inline void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

inline void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

inline std::uint32_t get32(const char* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

inline std::string message(char type, std::string_view body) {
  std::string out(1, type);
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out += body;
  return out;
}

inline std::string row_description(const std::vector<std::uint32_t>& columns,
                                   std::string_view name) {
  std::string body;
  put16(body, static_cast<std::uint16_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    body += name;
    body += std::to_string(i);
    body += '\0';
    put32(body, 0);  // no table
    put16(body, 0);
    put32(body, columns[i]);
    put16(body, 0xffff);  // variable length
    put32(body, 0xffffffff);
    put16(body, 0);  // text format
  }
  return message('T', body);
}

inline std::string data_row(const std::vector<std::string>& cells) {
  std::string body;
  put16(body, static_cast<std::uint16_t>(cells.size()));
  for (const std::string& cell : cells) {
    put32(body, static_cast<std::uint32_t>(cell.size()));
    body += cell;
  }
  return message('D', body);
}

inline std::string tagged(char type, std::string_view text) {
  std::string body(text);
  body += '\0';
  return message(type, body);
}

inline std::string error_response(std::string_view text) {
  std::string body;
  for (auto [field, value] : {std::pair<char, std::string_view>{'S', "ERROR"},
                              {'V', "ERROR"},
                              {'C', "XX000"},
                              {'M', text}}) {
    body += field;
    body += value;
    body += '\0';
  }
  body += '\0';
  return message('E', body);
}

inline const std::string kReady = message('Z', "I");

// The rows a statement's LIMITs allow (their sum, for a UNION of limited parts), none when it
// names none; `first_parameter` is the value bound to $1.
inline std::optional<std::size_t> row_limit(std::string_view sql,
                                            std::string_view first_parameter) {
  std::optional<std::size_t> limit;
  for (std::size_t at = sql.find("LIMIT "); at != std::string_view::npos;
       at = sql.find("LIMIT ", at + 6)) {
    std::string_view rest = sql.substr(at + 6);
    if (rest.starts_with("$1")) rest = first_parameter;
    const std::size_t n = std::strtoul(std::string(rest.substr(0, 20)).c_str(), nullptr, 10);
    limit = limit.value_or(0) + n;
  }
  return limit;
}

// One connection's side of the fake.
class Connection {
 public:
  Connection(int fd, const FakeShape& shape, std::size_t answer_bytes)
      : fd_(fd), shape_(shape), answer_bytes_(answer_bytes) {}

  void serve() {
    if (!start_up()) return;
    std::string query;  // the extended protocol's statement, parsed but not yet run
    std::string parameter;
    bool failed = false;  // an error in the extended protocol: skip to Sync
    for (;;) {
      char type = 0;
      std::string body;
      if (!read_message(type, body)) return;
      if (failed && type != 'S') continue;
      switch (type) {
        case 'Q': simple(body.substr(0, body.find('\0'))); break;
        case 'P': {
          const std::size_t name_end = body.find('\0');
          query = body.substr(name_end + 1, body.find('\0', name_end + 1) - name_end - 1);
          if (find(query) == nullptr) {
            failed = true;
            if (!send(error_response("the fake server has no answer for: " + query.substr(0, 80))))
              return;
            break;
          }
          if (!send(message('1', ""))) return;
          break;
        }
        case 'B':
          parameter = first_parameter(body);
          if (!send(message('2', ""))) return;
          break;
        case 'D':
          if (!send(row_description(find(query)->columns, shape_.column_name))) return;
          break;
        case 'E':
          if (!answer(*find(query), query, parameter)) return;
          break;
        case 'S':
          failed = false;
          if (!send(kReady)) return;
          break;
        case 'C':
          if (!send(message('3', ""))) return;
          break;
        case 'H': break;
        default: return;  // 'X' and anything this fake does not speak
      }
    }
  }

 private:
  static const Statement* find(std::string_view sql) {
    for (const Statement& statement : statements())
      if (sql.find(statement.key) != std::string_view::npos) return &statement;
    return nullptr;
  }

  static std::string first_parameter(const std::string& bind) {
    std::size_t at = bind.find('\0');
    at = bind.find('\0', at + 1) + 1;  // past the portal's and the statement's names
    const std::size_t formats =
        static_cast<unsigned char>(bind[at]) << 8 | static_cast<unsigned char>(bind[at + 1]);
    at += 2 + 2 * formats;
    const std::size_t count =
        static_cast<unsigned char>(bind[at]) << 8 | static_cast<unsigned char>(bind[at + 1]);
    at += 2;
    if (count == 0) return {};
    const std::uint32_t length = get32(bind.data() + at);
    if (length == 0xffffffff) return {};
    return bind.substr(at + 4, length);
  }

  bool start_up() {
    for (;;) {
      char head[4];
      if (!read_exact(head, 4)) return false;
      const std::uint32_t length = get32(head);
      if (length < 8 || length > 10000) return false;
      std::string body(length - 4, '\0');
      if (!read_exact(body.data(), body.size())) return false;
      const std::uint32_t code = get32(body.data());
      if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest: neither here
        if (!send("N")) return false;
        continue;
      }
      if (code != 196608) return false;  // a cancel request, or another protocol
      std::string out = message('R', std::string("\0\0\0\0", 4));
      for (auto [name, value] : {std::pair<const char*, const char*>{"server_version", "15.4"},
                                 {"server_encoding", "UTF8"},
                                 {"client_encoding", "UTF8"},
                                 {"DateStyle", "ISO, MDY"},
                                 {"integer_datetimes", "on"},
                                 {"standard_conforming_strings", "on"},
                                 {"TimeZone", "UTC"}}) {
        std::string status(name);
        status += '\0';
        status += value;
        status += '\0';
        out += message('S', status);
      }
      std::string key;
      put32(key, 4242);
      put32(key, 777);
      out += message('K', key);
      out += kReady;
      return send(out);
    }
  }

  // A simple query: each statement of the text in turn.
  void simple(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      std::string sql = text.substr(start, end - start);
      sql.erase(0, sql.find_first_not_of(" \t\r\n"));
      start = end + 1;
      if (sql.empty()) continue;
      if (const Statement* found = find(sql)) {
        if (!send(row_description(found->columns, shape_.column_name)) || !answer(*found, sql, {}))
          return;
      } else if (sql.starts_with("SET ") || sql.starts_with("RESET ")) {
        if (!send(tagged('C', sql.starts_with("SET") ? "SET" : "RESET"))) return;
      } else {
        if (!send(error_response("the fake server has no answer for: " + sql.substr(0, 80))))
          return;
        break;
      }
    }
    (void)send(kReady);
  }

  std::string cell(std::uint32_t type) const {
    switch (type) {
      case kBool: return shape_.boolean;
      case kInt8: return shape_.int8;
      case kInt4: return shape_.int4;
      case kOid: return "16384";
      case kFloat8: return shape_.float8;
      case kInt2Array:
      case kInt4Array: return shape_.int_array;
      case kTextArray: return shape_.text_array;
      default: return shape_.text;
    }
  }

  // The rows of a statement's answer and its completion.
  bool answer(const Statement& statement, std::string_view sql, std::string_view parameter) {
    std::vector<std::string> cells;
    std::size_t texts = 0;
    for (std::uint32_t type : statement.columns) {
      cells.push_back(cell(type));
      texts += type == kText;
    }
    std::size_t rows = 1;
    if (!statement.fixed.empty()) {
      cells = statement.fixed;
    } else if (!statement.one_row) {
      std::string row = data_row(cells);
      rows = std::max<std::size_t>(1, answer_bytes_ / row.size());
      const std::optional<std::size_t> limit = row_limit(sql, parameter);
      if (limit && rows > *limit) {
        rows = std::max<std::size_t>(1, *limit);
        const std::size_t others = row.size() - texts * shape_.text.size();
        if (shape_.grow_text && texts > 0 && !shape_.text.empty() &&
            answer_bytes_ / rows > others) {
          const std::size_t wide = (answer_bytes_ / rows - others) / texts;
          for (std::size_t i = 0; i < cells.size(); ++i)
            if (statement.columns[i] == kText) cells[i] = std::string(wide, shape_.text.back());
        }
      }
    }
    const std::string row = data_row(cells);
    // Sent a megabyte at a time.
    std::string chunk;
    std::size_t sent = 0;
    while (sent < rows) {
      chunk.clear();
      while (sent < rows && (chunk.empty() || chunk.size() + row.size() <= (1u << 20))) {
        chunk += row;
        ++sent;
      }
      if (!send(chunk)) return false;
    }
    return send(tagged('C', "SELECT " + std::to_string(rows)));
  }

  bool read_exact(char* out, std::size_t length) {
    while (length > 0) {
      const ssize_t got = ::recv(fd_, out, length, 0);
      if (got <= 0) return false;
      out += got;
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool read_message(char& type, std::string& body) {
    char head[5];
    if (!read_exact(head, 5)) return false;
    type = head[0];
    const std::uint32_t length = get32(head + 1);
    if (length < 4 || length > (512u << 20)) return false;
    body.assign(length - 4, '\0');
    return read_exact(body.data(), body.size());
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  int fd_;
  const FakeShape& shape_;
  std::size_t answer_bytes_;
};

// Accepts on a Unix-domain socket in a folder of its own, as a server's socket directory, and
// serves each connection on a thread of its own until it is dropped.
class UnixListener {
 public:
  UnixListener(std::uint16_t port, std::function<void(int)> serve) : serve_(std::move(serve)) {
    char folder[] = "/tmp/tavolk-fake-pg-XXXXXX";
    folder_ = ::mkdtemp(folder) != nullptr ? folder : "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/.s.PGSQL." + std::to_string(port);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~UnixListener() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    for (int fd : open_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string& folder() const { return folder_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  std::function<void(int)> serve_;
  std::string folder_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace fake_pg

class FakePostgres {
 public:
  // Every answer at about `answer_bytes`.
  FakePostgres(FakeShape shape, std::size_t answer_bytes)
      : shape_(std::move(shape)),
        answer_bytes_(answer_bytes),
        tcp_([this](int fd, int) { serve(fd); }),
        socket_(tcp_.port(), [this](int fd) { serve(fd); }) {}

  std::uint16_t port() const { return tcp_.port(); }
  // The folder of its Unix-domain socket (the host libpq reads as one); empty when it could not
  // listen there.
  std::string socket_folder() const { return socket_.listening() ? socket_.folder() : ""; }
  // Connections accepted so far, over either way in.
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd) {
    ++connections_;
    fake_pg::Connection(fd, shape_, answer_bytes_).serve();
  }
  const FakeShape shape_;
  const std::size_t answer_bytes_;
  std::atomic<int> connections_{0};
  ::tavolk::testing::LoopbackListener tcp_;
  fake_pg::UnixListener socket_;
};

}  // namespace tavolk::postgres::testing
