/*
 * Serves the MongoDB wire protocol on a loopback port from scripted state, with one thread running
 * the asio loop. Each connection reads a header and a body, decodes them into a command, records
 * it, has the server object choose an answer, and reads again only after the reply is written.
 * Handshake commands come first, then the sign-in check, scripted handlers and the built-in
 * answers. The public setters may run on other threads and share collections, cursors, handlers
 * and the command log with the loop under one mutex. Pending operations keep connections alive, so
 * shutdown closes the sockets and drains the loop.
 */
#include "tavolk/testing/fake_mongodb.hpp"

#include <zlib.h>
#include <asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "scram.hpp"

namespace tavolk::testing {

namespace {

// Opcodes of the wire protocol. A request in OP_QUERY is answered with OP_REPLY and one in OP_MSG
// with OP_MSG; either reply may be wrapped in OP_COMPRESSED.
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::int32_t kOpCompressed = 2012;
constexpr std::uint8_t kZlibCompressor = 2;
// Four little-endian int32 values: total length, request id, the id being answered and the opcode.
constexpr std::size_t kHeaderSize = 16;
// The largest command read; what hello declares is an option.
constexpr std::int32_t kMaxMessageSize = 48000000;
// Used when a command names no batchSize, and by cursor_reply() also for a size of zero or less.
constexpr std::int32_t kDefaultBatch = 101;

// Takes over the bson_t, which the caller must not destroy afterwards.
Document owned(bson_t* document) {
  return Document(document);
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 10 01
// 00 00 in hex is 272. Widening to unsigned first keeps the shift of the top byte out of the sign
// bit.
std::int32_t read_i32(const std::uint8_t* p) {
  std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                    (std::uint32_t{p[3]} << 24);
  return static_cast<std::int32_t>(v);
}

void write_i32(std::string& out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void write_i64(std::string& out, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A missing field, a field of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string utf8_of(const bson_t* document, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, document, key) && BSON_ITER_HOLDS_UTF8(&it))
    return bson_iter_utf8(&it, nullptr);
  return "";
}

// Accepts int32, int64 and double, since drivers differ in the type they send for numbers such as
// batchSize.
std::int64_t integer_of(const bson_t* document, const char* key, std::int64_t fallback) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, document, key) && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return fallback;
}

// The binary case is built from pointer and length because the data may contain zero bytes. A
// plain string is accepted as a payload too.
std::string binary_of(const bson_t* document, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, document, key)) return "";
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t subtype;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &length, &data);
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return "";
}

Document ok_document() {
  bson_t* d = bson_new();
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return owned(d);
}

// An empty `type` is left out of listCollections, and an empty `indexes` makes listIndexes report
// just the _id index.
struct Collection {
  std::string type = "collection";
  std::vector<Document> documents;
  std::vector<Document> indexes;
};

// A stored cursor has documents left: cursor_reply() stores one only when something remains, and
// get_more() erases it with the last document.
struct Cursor {
  std::string ns;
  std::deque<Document> remaining;
};

// Declared early because the server keeps weak pointers to connections, while the connection's own
// code needs the complete server class.
struct Connection;

}  // namespace

// The one owner of a bson_t. It cannot be copied, so bson_destroy runs once, after the last
// Document sharing it is gone.
struct Document::Holder {
  explicit Holder(bson_t* owned) : document(owned) {}
  Holder(const Holder&) = delete;
  bson_t* document;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { bson_destroy(document); }
};

// Copies of a Document share the same bson_t. That makes copying lists of them cheap, and it also
// means a change through one copy would show in all the others.
Document::Document(bson_t* document) : holder_(std::make_shared<Holder>(document)) {}

bson_t* Document::get() const {
  return holder_ ? holder_->document : nullptr;
}

// Malformed JSON ends the process with a message, so callers need no error path and a broken
// script is noticed at once. The length is passed along because a string_view need not end in a
// zero.
Document document_from_json(std::string_view json) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error);
  if (document == nullptr) {
    std::fprintf(stderr, "document_from_json: %s in %.*s\n", error.message,
                 static_cast<int>(json.size()), json.data());
    std::abort();
  }
  return owned(document);
}

Document document_copy(const bson_t* document) {
  return owned(bson_copy(document));
}

// The JSON writer returns null for a document it cannot read, hence the placeholder text;
// bson_free accepts null.
std::string document_to_json(const bson_t* document) {
  char* text = bson_as_canonical_extended_json(document, nullptr);
  std::string out = text != nullptr ? text : "<invalid BSON>";
  bson_free(text);
  return out;
}

// Copies the other fields in their order, so the command name stays first. The closing nullptr
// ends the variable argument list and must stay last.
Document command_without_driver_fields(const MongoCommand& command) {
  bson_t* out = bson_new();
  bson_copy_to_excluding_noinit(command.body.get(), out, "$db", "lsid", "$clusterTime",
                                "$readPreference", nullptr);
  return owned(out);
}

// A failed command is still an ordinary reply document, with ok 0, the text and the code.
MongoReply MongoReply::error(int code, std::string_view message) {
  bson_t* d = bson_new();
  BSON_APPEND_DOUBLE(d, "ok", 0.0);
  bson_append_utf8(d, "errmsg", -1, message.data(), static_cast<int>(message.size()));
  BSON_APPEND_INT32(d, "code", code);
  return MongoReply{owned(d)};
}

class FakeMongoServer::Impl : public std::enable_shared_from_this<FakeMongoServer::Impl> {
 public:
  // Port 0 lets the system pick a free port. This acceptor constructor opens, binds and listens at
  // once, so port() is valid before start(). The salt is fixed, and sasl_start() and
  // sasl_continue() must use the same one.
  explicit Impl(Options options)
      : options_(std::move(options)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        salt_("tavolk-fake-salt-28-bytes-ok") {}

  // Kept out of the constructor because shared_from_this() needs an owning shared_ptr to exist
  // already. The accept is queued before the thread starts; otherwise run() could find no work and
  // return at once.
  void start() {
    accept();
    thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
  }
  // Stops the thread, closes every connection so that clients see the server go away at
  // once, and lets the aborted operations finish so no connection outlives the server.
  void stop();
  // Weak, so that the list does not keep finished connections alive; their expired entries stay
  // until stop() clears it.
  std::vector<std::weak_ptr<Connection>> connections_;  // touched on the server's thread only

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // --- scripting, under mutex_ -------------------------------------------------------
  mutable std::mutex mutex_;
  // mutex_ is not recursive. Release it before cursor_reply(), which locks it again, and before
  // running a handler, which may call the public setters.
  std::map<std::string, std::map<std::string, Collection>> databases_;
  std::vector<Document> current_operations_;
  std::map<std::string, Document> replies_;
  std::map<std::string, MongoHandler> handlers_;
  // Once set, this applies to each later getMore, whichever cursor it names.
  std::optional<std::pair<int, std::string>> get_more_failure_;
  std::vector<MongoCommand> commands_;
  std::map<std::int64_t, Cursor> cursors_;
  // Must not start at 0, because a cursor id of 0 tells clients that the result is complete.
  std::int64_t next_cursor_ = 1000;
  // Atomic because the public getters read these two counters from other threads without taking
  // mutex_.
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};

  const Options options_;

  void accept();
  // Declared before acceptor_ so that it is constructed first and destroyed last; the acceptor
  // depends on it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  const std::string salt_;

  // Answers one command; runs on the server's thread. `authenticated` and `exchange` are
  // the connection's sign-in state.
  MongoReply answer(const MongoCommand& command, bool& authenticated,
                    std::optional<scram::Exchange>& exchange);

 private:
  MongoReply hello(const MongoCommand& command);
  MongoReply sasl_start(const MongoCommand& command, std::optional<scram::Exchange>& exchange);
  MongoReply sasl_continue(const MongoCommand& command, bool& authenticated,
                           std::optional<scram::Exchange>& exchange);
  MongoReply cursor_reply(const std::string& ns, std::vector<Document> documents,
                          std::int64_t batch_size);
  MongoReply find(const MongoCommand& command);
  MongoReply aggregate(const MongoCommand& command);
  MongoReply get_more(const MongoCommand& command);
  MongoReply kill_cursors(const MongoCommand& command);
  MongoReply list_collections(const MongoCommand& command);
  MongoReply list_indexes(const MongoCommand& command);
  MongoReply coll_stats(const MongoCommand& command);
  MongoReply count(const MongoCommand& command);
  MongoReply builtin(const MongoCommand& command);
  // Counts hello replies, not sockets, so a connection that says hello twice sees two ids. Used on
  // the server's thread only, hence no lock.
  std::int32_t connection_ids_ = 0;
};

namespace {

// One client connection: reads messages one after another and writes each reply in turn.
struct Connection : std::enable_shared_from_this<Connection> {
  // The timer takes its executor from the member, because the parameter of the same name has been
  // moved from by then.
  Connection(std::shared_ptr<FakeMongoServer::Impl> server, asio::ip::tcp::socket socket)
      : server(std::move(server)), socket(std::move(socket)), timer(this->socket.get_executor()) {
    // Paired with the destructor, so open_ counts living Connection objects. One lives as long as
    // a pending read, write or timer holds it.
    ++this->server->open_;
  }
  ~Connection() { --server->open_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<FakeMongoServer::Impl> server;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::uint8_t header[kHeaderSize];
  std::vector<std::uint8_t> body;
  bool authenticated = false;
  std::optional<scram::Exchange> exchange;

  void read_header() {
    // Completes only when all 16 bytes are in. If the client closes, the handler does nothing, the
    // last reference goes and the socket closes with the object.
    asio::async_read(socket, asio::buffer(header),
                     [self = shared_from_this()](std::error_code error, std::size_t) {
                       if (!error) self->read_body();
                     });
  }

  void read_body() {
    const std::int32_t length = read_i32(header);
    // The length includes the header, so it must be at least 16 before the subtraction below.
    // Returning without starting another operation releases the connection.
    if (length < static_cast<std::int32_t>(kHeaderSize) || length > kMaxMessageSize) return;
    body.resize(static_cast<std::size_t>(length) - kHeaderSize);
    asio::async_read(socket, asio::buffer(body),
                     [self = shared_from_this()](std::error_code error, std::size_t) {
                       if (!error) self->handle();
                     });
  }

  void handle() {
    // Sent back in the reply, where the client uses it to match the answer to its request.
    const std::int32_t request_id = read_i32(header + 4);
    const std::int32_t op = read_i32(header + 12);
    MongoCommand command;
    bool legacy = false;
    if (op == kOpQuery) {
      legacy = true;
      // flags, full collection name, skip, return, query
      std::size_t at = 4;
      const char* ns = reinterpret_cast<const char*>(body.data() + at);
      std::size_t ns_length = strnlen(ns, body.size() - at);
      std::string full(ns, ns_length);
      // The part before the first dot is the database: "admin.$cmd" gives "admin".
      command.database = full.substr(0, full.find('.'));
      // Steps over the name, its terminator and the two int32 counts. For "admin.$cmd", 4 + 10 + 1
      // + 8 puts the query document at offset 23.
      at += ns_length + 1 + 8;
      if (at + 4 > body.size()) return;
      bson_t view;
      const std::int32_t size = read_i32(body.data() + at);
      // Five bytes is the smallest BSON document: an int32 length and the closing zero.
      if (size < 5 || at + static_cast<std::size_t>(size) > body.size() ||
          !bson_init_static(&view, body.data() + at, static_cast<std::size_t>(size)))
        return;
      // A deep copy, because the view points into `body`, which the next message overwrites, while
      // the command stays in the log.
      command.body = document_copy(&view);
    } else if (op == kOpMsg) {
      std::size_t at = 4;  // flag bits
      // Walks the sections of an OP_MSG. Kind 0 holds the command document; a document sequence,
      // kind 1, also begins with a size that counts itself, so the same step passes over it and
      // its contents are not kept.
      while (at < body.size()) {
        const std::uint8_t kind = body[at++];
        if (at + 4 > body.size()) return;
        const std::int32_t size = read_i32(body.data() + at);
        if (size < 5 || at + static_cast<std::size_t>(size) > body.size()) return;
        if (kind == 0) {
          bson_t view;
          if (!bson_init_static(&view, body.data() + at, static_cast<std::size_t>(size))) return;
          command.body = document_copy(&view);
        }
        at += static_cast<std::size_t>(size);
      }
      if (!command.body) return;
      command.database = utf8_of(command.body.get(), "$db");
    } else {
      return;  // not spoken here: the connection stalls, as a confused server would
    }
    bson_iter_t it;
    // MongoDB commands carry their name as the first key, so field order matters here.
    if (bson_iter_init(&it, command.body.get()) && bson_iter_next(&it))
      command.name = bson_iter_key(&it);
    {
      // Logged before any answer is chosen, so commands that are refused, ignored or delayed can
      // be seen through commands() as well.
      std::lock_guard lock(server->mutex_);
      server->commands_.push_back(command);
    }
    if (server->options_.silent) {
      read_header();
      return;
    }
    MongoReply reply = server->answer(command, authenticated, exchange);
    if (!reply.document) {
      read_header();  // never answered; keep reading so the client sees an open connection
      return;
    }
    // The protocol does not allow compression for handshake and sign-in commands, so the option is
    // not consulted for them.
    const bool handshake = command.name == "hello" || command.name == "isMaster" ||
                           command.name == "ismaster" || command.name == "saslStart" ||
                           command.name == "saslContinue";
    // A size that the reply already carries wins over the one from the options.
    if (!reply.compressed_size && !handshake && server->options_.compress)
      reply.compressed_size = server->options_.compress(command);
    std::string message = encode(request_id, legacy, reply.document.get());
    if (reply.compressed_size) message = compress(message, *reply.compressed_size);
    if (reply.delay.count() > 0) {
      // Waits without blocking the thread, so other connections are still served. This one reads
      // nothing more until the delayed reply is sent, and a cancelled timer sends nothing.
      timer.expires_after(reply.delay);
      timer.async_wait(
          [self = shared_from_this(), message = std::move(message)](std::error_code error) mutable {
            if (!error) self->send(std::move(message));
          });
    } else {
      send(std::move(message));
    }
  }

  // Builds the message with a length of 0 in front and patches it once the size is known. A reply
  // {ok: 1.0} is 17 bytes of BSON: as OP_MSG it makes 16 + 4 + 1 + 17 = 38 bytes, as OP_REPLY 16 +
  // 20 + 17 = 53.
  static std::string encode(std::int32_t request_id, bool legacy, const bson_t* document) {
    std::string out;
    // Static, so all servers in the process share it, and atomic because each of them runs its own
    // thread.
    static std::atomic<std::int32_t> next_id{1};
    write_i32(out, 0);
    write_i32(out, next_id++);
    write_i32(out, request_id);
    if (legacy) {
      write_i32(out, kOpReply);
      write_i32(out, 8);  // AwaitCapable
      // Cursor id 0, starting position 0 and one returned document complete the fixed part of
      // OP_REPLY.
      write_i64(out, 0);
      write_i32(out, 0);
      write_i32(out, 1);
    } else {
      write_i32(out, kOpMsg);
      // No flag bits; the zero byte after them marks a kind 0 section, a single document.
      write_i32(out, 0);
      out.push_back('\0');
    }
    out.append(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
    const auto size = static_cast<std::int32_t>(out.size());
    std::string length;
    write_i32(length, size);
    out.replace(0, 4, length);
    return out;
  }

  // `message` as OP_COMPRESSED: its header's opcode, the declared size and zlib's bytes of
  // everything after the header.
  static std::string compress(const std::string& message, std::int32_t declared_size) {
    const auto* body = reinterpret_cast<const Bytef*>(message.data() + kHeaderSize);
    const auto body_size = static_cast<uLong>(message.size() - kHeaderSize);
    // compressBound gives the worst case, so compress2 cannot run out of room; the string is cut
    // to the real size afterwards.
    std::string packed(compressBound(body_size), '\0');
    uLongf packed_size = packed.size();
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, body, body_size,
                  Z_BEST_SPEED) != Z_OK)
      std::abort();
    packed.resize(packed_size);
    // Keeps the length and both ids. The length is still that of the plain message and is replaced
    // at the end, when the 25 bytes before the zlib data and the packed size are known.
    std::string out = message.substr(0, 12);
    write_i32(out, kOpCompressed);
    out.append(message, 12, 4);  // the original opcode
    // Written as given, not measured here, so a script decides what size the client is told to
    // expect.
    write_i32(out, declared_size);
    out.push_back(static_cast<char>(kZlibCompressor));
    out += packed;
    std::string length;
    write_i32(length, static_cast<std::int32_t>(out.size()));
    out.replace(0, 4, length);
    return out;
  }

  void send(std::string message) {
    // The write finishes after this function has returned, so the bytes live in a shared string
    // that the handler holds until then.
    auto buffer = std::make_shared<std::string>(std::move(message));
    asio::async_write(socket, asio::buffer(*buffer),
                      [self = shared_from_this(), buffer](std::error_code error, std::size_t) {
                        // Reading resumes only now, so a connection has one request in progress
                        // and its replies keep the order of the requests.
                        if (!error) self->read_header();
                      });
  }
};

}  // namespace

void FakeMongoServer::Impl::accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
        // Closing the acceptor in stop() completes the pending accept with an error, and returning
        // here without a new one ends the chain.
        if (error) return;
        ++self->accepted_;
        // Sends small replies at once instead of letting the system hold them back to merge them.
        socket.set_option(asio::ip::tcp::no_delay(true));
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        self->connections_.push_back(connection);
        connection->read_header();
        self->accept();
      });
}

// The order matters. Handshake and sign-in come before the authentication check, or no client
// could ever sign in; they also come before the handlers, so a script cannot replace them with
// on().
MongoReply FakeMongoServer::Impl::answer(const MongoCommand& command, bool& authenticated,
                                         std::optional<scram::Exchange>& exchange) {
  const std::string& name = command.name;
  if (name == "hello" || name == "isMaster" || name == "ismaster") return hello(command);
  if (name == "saslStart") return sasl_start(command, exchange);
  if (name == "saslContinue") return sasl_continue(command, authenticated, exchange);
  if (options_.user && !authenticated)
    return MongoReply::error(13, "command " + name + " requires authentication");
  MongoHandler handler;
  {
    // The handler is copied under the lock and called outside it, so it can use the server's
    // public methods without a deadlock, and replacing it meanwhile does no harm to this call.
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(name); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    // A handler that returns no value declines the command, and the built-in answer follows. This
    // lets a script treat only some collections or filters itself.
    if (auto reply = handler(command)) return std::move(*reply);
  }
  if (name == "find") return find(command);
  if (name == "aggregate") return aggregate(command);
  if (name == "getMore") return get_more(command);
  if (name == "killCursors") return kill_cursors(command);
  if (name == "listCollections") return list_collections(command);
  if (name == "listIndexes") return list_indexes(command);
  if (name == "collStats") return coll_stats(command);
  if (name == "count") return count(command);
  return builtin(command);
}

MongoReply FakeMongoServer::Impl::hello(const MongoCommand& command) {
  bson_t* d = bson_new();
  BSON_APPEND_BOOL(d, "helloOk", true);
  BSON_APPEND_BOOL(d, "ismaster", true);
  BSON_APPEND_BOOL(d, "isWritablePrimary", true);
  BSON_APPEND_INT32(d, "maxBsonObjectSize", 16777216);
  BSON_APPEND_INT32(d, "maxMessageSizeBytes", options_.max_message_bytes);
  BSON_APPEND_INT32(d, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(d, "localTime", 1700000000000);
  // Drivers take a missing session timeout as a sign that the server has no session support, and
  // send no lsid.
  if (options_.sessions) BSON_APPEND_INT32(d, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(d, "connectionId", ++connection_ids_);
  BSON_APPEND_INT32(d, "minWireVersion", 0);
  BSON_APPEND_INT32(d, "maxWireVersion", 17);
  BSON_APPEND_BOOL(d, "readOnly", false);
  // Makes the hello reply larger by the requested amount; the field itself means nothing to
  // clients.
  if (options_.hello_padding_bytes > 0) {
    const std::string padding(options_.hello_padding_bytes, 'p');
    bson_append_utf8(d, "padding", 7, padding.data(), static_cast<int>(padding.size()));
  }
  bson_iter_t it;
  // Mechanisms are listed only when the client asked for them, and only if the server has a user
  // to sign in.
  if (options_.user && bson_iter_init_find(&it, command.body.get(), "saslSupportedMechs")) {
    bson_t mechanisms;
    BSON_APPEND_ARRAY_BEGIN(d, "saslSupportedMechs", &mechanisms);
    BSON_APPEND_UTF8(&mechanisms, "0", "SCRAM-SHA-256");
    bson_append_array_end(d, &mechanisms);
  }
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::sasl_start(const MongoCommand& command,
                                             std::optional<scram::Exchange>& exchange) {
  if (utf8_of(command.body.get(), "mechanism") != "SCRAM-SHA-256")
    return MongoReply::error(2, "Unsupported mechanism");
  // Replaces any exchange still open on this connection, so a client may start over at any time.
  // The result is empty when the first message cannot be used.
  exchange = scram::start(binary_of(command.body.get(), "payload"), salt_);
  if (!exchange) return MongoReply::error(18, "Authentication failed.");
  bson_iter_t it;
  // Remembered in the exchange because it decides in sasl_continue() whether one more round trip
  // is expected.
  if (bson_iter_init_find(&it, command.body.get(), "options") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t option;
    if (bson_iter_recurse(&it, &option) && bson_iter_find(&option, "skipEmptyExchange"))
      exchange->skip_empty_exchange = bson_iter_as_bool(&option);
  }
  bson_t* d = bson_new();
  BSON_APPEND_INT32(d, "conversationId", 1);
  BSON_APPEND_BOOL(d, "done", false);
  bson_append_binary(d, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(exchange->server_first.data()),
                     static_cast<std::uint32_t>(exchange->server_first.size()));
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::sasl_continue(const MongoCommand& command, bool& authenticated,
                                                std::optional<scram::Exchange>& exchange) {
  auto reply = [](bool done, std::string_view payload) {
    bson_t* d = bson_new();
    BSON_APPEND_INT32(d, "conversationId", 1);
    BSON_APPEND_BOOL(d, "done", done);
    bson_append_binary(d, "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const std::uint8_t*>(payload.data()),
                       static_cast<std::uint32_t>(payload.size()));
    BSON_APPEND_DOUBLE(d, "ok", 1.0);
    return MongoReply::ok(owned(d));
  };
  // Reached by clients that did not skip the empty exchange: the step before had signed them in
  // but answered with done false.
  if (authenticated) return reply(true, "");  // the empty closing exchange
  const User* user = options_.user ? &*options_.user : nullptr;
  std::optional<std::string> server_final;
  // Read before the reset below, which destroys the exchange that holds it.
  const bool skip_empty_exchange = exchange && exchange->skip_empty_exchange;
  // A wrong user or database leaves server_final empty, just as a failed finish() does, so the
  // client gets the same error in each case.
  if (exchange && user != nullptr && exchange->user == user->name &&
      command.database == user->source)
    server_final =
        scram::finish(*exchange, binary_of(command.body.get(), "payload"), user->password, salt_);
  // An exchange is good for one attempt; after a failure the client has to begin again with
  // saslStart.
  exchange.reset();
  if (!server_final) {
    // Built by hand because MongoReply::error() adds no codeName. MongoReply::ok() only wraps the
    // document here; its ok field is 0.
    bson_t* d = bson_new();
    BSON_APPEND_DOUBLE(d, "ok", 0.0);
    BSON_APPEND_UTF8(d, "errmsg", "Authentication failed.");
    BSON_APPEND_INT32(d, "code", 18);
    BSON_APPEND_UTF8(d, "codeName", "AuthenticationFailed");
    return MongoReply::ok(owned(d));
  }
  authenticated = true;
  // Clients that asked to skip the empty closing exchange are done at once.
  return reply(skip_empty_exchange, *server_final);
}

// Turns a result list into the first reply and keeps the rest for get_more(). With 120 documents
// and the default size, 101 go out, 19 are stored and the reply carries their cursor id; the next
// getMore returns the 19 and id 0.
MongoReply FakeMongoServer::Impl::cursor_reply(const std::string& ns,
                                               std::vector<Document> documents,
                                               std::int64_t batch_size) {
  if (batch_size <= 0) batch_size = kDefaultBatch;
  std::deque<Document> remaining(documents.begin(), documents.end());
  bson_t* d = bson_new();
  bson_t cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(d, "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
  std::int64_t taken = 0;
  while (!remaining.empty() && taken < batch_size) {
    const std::string key = std::to_string(taken++);
    BSON_APPEND_DOCUMENT(&batch, key.c_str(), remaining.front().get());
    remaining.pop_front();
  }
  bson_append_array_end(&cursor, &batch);
  std::int64_t id = 0;
  // A result that fits into one batch stores nothing and keeps id 0. The lock is taken here, so
  // callers must have released theirs.
  if (!remaining.empty()) {
    std::lock_guard lock(mutex_);
    id = next_cursor_++;
    cursors_[id] = Cursor{ns, std::move(remaining)};
  }
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(d, &cursor);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::find(const MongoCommand& command) {
  const std::string collection = utf8_of(command.body.get(), "find");
  std::vector<Document> documents;
  {
    std::lock_guard lock(mutex_);
    // The brackets create an empty entry for an unknown database, which is a write even in a read
    // command and so needs the lock. An unknown collection gives an empty result, not an error.
    auto& database = databases_[command.database];
    if (auto it = database.find(collection); it != database.end()) documents = it->second.documents;
  }
  const std::int64_t skip = integer_of(command.body.get(), "skip", 0);
  const std::int64_t limit = integer_of(command.body.get(), "limit", 0);
  // Skip comes before limit, whatever their order in the command. It is capped at the list's size,
  // since an iterator past the end would be undefined: skip 200 on 120 documents leaves none.
  if (skip > 0) {
    documents.erase(documents.begin(),
                    documents.begin() +
                        std::min<std::int64_t>(skip, static_cast<std::int64_t>(documents.size())));
  }
  if (limit > 0 && static_cast<std::int64_t>(documents.size()) > limit)
    documents.resize(static_cast<std::size_t>(limit));
  return cursor_reply(command.database + "." + collection, std::move(documents),
                      integer_of(command.body.get(), "batchSize", kDefaultBatch));
}

MongoReply FakeMongoServer::Impl::aggregate(const MongoCommand& command) {
  std::vector<Document> documents;
  std::string ns;
  bson_iter_t it;
  std::int64_t batch_size = kDefaultBatch;
  if (bson_iter_init_find(&it, command.body.get(), "cursor") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t inner;
    if (bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "batchSize"))
      batch_size = bson_iter_as_int64(&inner);
  }
  // A string names a collection. Any other value, usually the number 1, means an aggregate on the
  // database itself and is answered with the scripted current operations.
  bson_iter_init_find(&it, command.body.get(), "aggregate");
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    const std::string collection = bson_iter_utf8(&it, nullptr);
    ns = command.database + "." + collection;
    std::lock_guard lock(mutex_);
    auto& database = databases_[command.database];
    if (auto found = database.find(collection); found != database.end())
      documents = found->second.documents;
  } else {
    ns = command.database + ".$cmd.aggregate";
    std::lock_guard lock(mutex_);
    documents = current_operations_;
  }
  // $skip and $limit stages apply in order; other stages pass documents through.
  bson_iter_t pipeline;
  if (bson_iter_init_find(&pipeline, command.body.get(), "pipeline") &&
      bson_iter_recurse(&pipeline, &pipeline)) {
    while (bson_iter_next(&pipeline)) {
      bson_iter_t stage;
      // Elements that are not documents, and empty stages, are ignored.
      if (!BSON_ITER_HOLDS_DOCUMENT(&pipeline) || !bson_iter_recurse(&pipeline, &stage) ||
          !bson_iter_next(&stage))
        continue;
      const std::string key = bson_iter_key(&stage);
      const std::int64_t n = BSON_ITER_HOLDS_NUMBER(&stage) ? bson_iter_as_int64(&stage) : 0;
      // Order changes the outcome: on 120 documents, $skip 100 then $limit 50 leaves 20, while
      // $limit 50 then $skip 100 leaves none.
      if (key == "$limit" && n >= 0 && static_cast<std::int64_t>(documents.size()) > n)
        documents.resize(static_cast<std::size_t>(n));
      if (key == "$skip" && n > 0)
        documents.erase(documents.begin(),
                        documents.begin() +
                            std::min<std::int64_t>(n, static_cast<std::int64_t>(documents.size())));
    }
  }
  return cursor_reply(ns, std::move(documents), batch_size);
}

MongoReply FakeMongoServer::Impl::get_more(const MongoCommand& command) {
  const std::int64_t id = integer_of(command.body.get(), "getMore", 0);
  const std::int64_t batch_size = integer_of(command.body.get(), "batchSize", kDefaultBatch);
  // Held to the end, because `it` points into cursors_ and the documents are taken out of the
  // stored cursor directly.
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so a scripted failure applies to unknown ids too and takes nothing
  // from the cursor.
  if (get_more_failure_)
    return MongoReply::error(get_more_failure_->first, get_more_failure_->second);
  auto it = cursors_.find(id);
  if (it == cursors_.end())
    return MongoReply::error(43, "cursor id " + std::to_string(id) + " not found");
  bson_t* d = bson_new();
  bson_t cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(d, "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "nextBatch", &batch);
  std::int64_t taken = 0;
  while (!it->second.remaining.empty() && taken < batch_size) {
    const std::string key = std::to_string(taken++);
    BSON_APPEND_DOCUMENT(&batch, key.c_str(), it->second.remaining.front().get());
    it->second.remaining.pop_front();
  }
  bson_append_array_end(&cursor, &batch);
  // Both values are copied out before the erase, which makes `it` invalid.
  const std::string ns = it->second.ns;
  const bool exhausted = it->second.remaining.empty();
  if (exhausted) cursors_.erase(it);
  BSON_APPEND_INT64(&cursor, "id", exhausted ? 0 : id);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(d, &cursor);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::kill_cursors(const MongoCommand& command) {
  bson_t* d = bson_new();
  bson_t killed;
  BSON_APPEND_ARRAY_BEGIN(d, "cursorsKilled", &killed);
  bson_iter_t it;
  if (bson_iter_init_find(&it, command.body.get(), "cursors") && bson_iter_recurse(&it, &it)) {
    std::lock_guard lock(mutex_);
    int index = 0;
    while (bson_iter_next(&it)) {
      const std::int64_t id = bson_iter_as_int64(&it);
      // Erasing an id that is no longer held, such as one already read to its end, is not an
      // error.
      cursors_.erase(id);
      const std::string key = std::to_string(index++);
      BSON_APPEND_INT64(&killed, key.c_str(), id);
    }
  }
  bson_append_array_end(d, &killed);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::list_collections(const MongoCommand& command) {
  std::vector<Document> entries;
  {
    std::lock_guard lock(mutex_);
    // The map is sorted, so collections are listed by name, whatever order they were added in.
    for (const auto& [name, collection] : databases_[command.database]) {
      bson_t* e = bson_new();
      BSON_APPEND_UTF8(e, "name", name.c_str());
      if (!collection.type.empty()) BSON_APPEND_UTF8(e, "type", collection.type.c_str());
      entries.push_back(owned(e));
    }
  }
  std::int64_t batch_size = kDefaultBatch;
  bson_iter_t it;
  // Here batchSize sits inside the "cursor" document instead of at the top level as in find; if
  // either is missing, the default stays.
  if (bson_iter_init_find(&it, command.body.get(), "cursor") && bson_iter_recurse(&it, &it) &&
      bson_iter_find(&it, "batchSize"))
    batch_size = bson_iter_as_int64(&it);
  return cursor_reply(command.database + ".$cmd.listCollections", std::move(entries), batch_size);
}

MongoReply FakeMongoServer::Impl::list_indexes(const MongoCommand& command) {
  const std::string collection = utf8_of(command.body.get(), "listIndexes");
  std::vector<Document> indexes;
  {
    std::lock_guard lock(mutex_);
    auto& database = databases_[command.database];
    auto found = database.find(collection);
    // Unlike find, which treats a missing collection as empty, this answers with code 26,
    // NamespaceNotFound.
    if (found == database.end())
      return MongoReply::error(26, "ns does not exist: " + command.database + "." + collection);
    indexes = found->second.indexes;
  }
  // A real collection has an index on _id, so one that was added without set_indexes() still
  // reports it.
  if (indexes.empty())
    indexes.push_back(document_from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
  std::int64_t batch_size = kDefaultBatch;
  bson_iter_t it;
  if (bson_iter_init_find(&it, command.body.get(), "cursor") && bson_iter_recurse(&it, &it) &&
      bson_iter_find(&it, "batchSize"))
    batch_size = bson_iter_as_int64(&it);
  return cursor_reply(command.database + "." + collection, std::move(indexes), batch_size);
}

MongoReply FakeMongoServer::Impl::coll_stats(const MongoCommand& command) {
  const std::string collection = utf8_of(command.body.get(), "collStats");
  std::size_t documents = 0;
  {
    std::lock_guard lock(mutex_);
    auto& database = databases_[command.database];
    auto found = database.find(collection);
    if (found == database.end())
      return MongoReply::error(26, "ns not found: " + command.database + "." + collection);
    documents = found->second.documents.size();
  }
  bson_t* d = bson_new();
  BSON_APPEND_UTF8(d, "ns", (command.database + "." + collection).c_str());
  // The count follows the stored documents, while the sizes and the number of indexes are
  // constants. A script that needs other figures registers a handler for collStats.
  BSON_APPEND_INT32(d, "count", static_cast<std::int32_t>(documents));
  BSON_APPEND_INT32(d, "storageSize", 4096);
  BSON_APPEND_INT32(d, "totalIndexSize", 4096);
  BSON_APPEND_INT32(d, "nindexes", 1);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::count(const MongoCommand& command) {
  const std::string collection = utf8_of(command.body.get(), "count");
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    auto& database = databases_[command.database];
    // Counts the whole collection without looking at a query; a missing collection counts 0.
    if (auto found = database.find(collection); found != database.end())
      n = found->second.documents.size();
  }
  bson_t* d = bson_new();
  BSON_APPEND_INT32(d, "n", static_cast<std::int32_t>(n));
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return MongoReply::ok(owned(d));
}

MongoReply FakeMongoServer::Impl::builtin(const MongoCommand& command) {
  {
    std::lock_guard lock(mutex_);
    // Scripted replies win over the fixed ones below, but only for commands that get this far. For
    // find, aggregate, count and the others that answer() sends elsewhere, use on() instead.
    if (auto it = replies_.find(command.name); it != replies_.end())
      return MongoReply::ok(it->second);
  }
  const std::string& name = command.name;
  if (name == "ping" || name == "endSessions") return MongoReply::ok(ok_document());
  if (name == "buildInfo" || name == "buildinfo")
    return MongoReply::ok(document_from_json(R"({"version": "7.0.2", "ok": 1.0})"));
  if (name == "serverStatus")
    return MongoReply::ok(document_from_json(
        R"({"uptime": 3600.0, "connections": {"current": 5, "available": 795},
            "mem": {"resident": 512}, "opcounters": {"insert": 1, "query": 2, "update": 3,
            "delete": 4, "getmore": 5, "command": 6}, "network": {"bytesIn": 1000,
            "bytesOut": 2000}, "ok": 1.0})"));
  if (name == "dbStats")
    return MongoReply::ok(document_from_json(
        R"({"db": "test", "collections": 3, "objects": 120, "dataSize": 4096.0,
            "storageSize": 8192.0, "indexSize": 2048.0, "ok": 1.0})"));
  if (name == "explain") {
    bson_t* d = bson_new();
    bson_t planner;
    BSON_APPEND_DOCUMENT_BEGIN(d, "queryPlanner", &planner);
    BSON_APPEND_UTF8(&planner, "namespace", command.database.c_str());
    bson_append_document_end(d, &planner);
    BSON_APPEND_DOUBLE(d, "ok", 1.0);
    return MongoReply::ok(owned(d));
  }
  // Code 59 is CommandNotFound, which clients can tell apart from other failures.
  return MongoReply::error(59, "no such command: '" + name + "'");
}

FakeMongoServer::FakeMongoServer() : FakeMongoServer(Options{}) {}

FakeMongoServer::FakeMongoServer(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  // Called once the shared_ptr exists, as start() requires. When the constructor returns, the port
  // already accepts connections, even if nothing has been scripted yet.
  impl_->start();
}

void FakeMongoServer::Impl::stop() {
  // Ends run() after the handler in progress. Only after the join may this thread touch the
  // connections, which until then belong to the server's thread.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  std::error_code ignored;
  // Closing the acceptor and the sockets and cancelling the timers makes the waiting operations
  // complete with an error. They still sit in the loop until it runs again.
  acceptor_.close(ignored);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) {
      connection->socket.close(ignored);
      connection->timer.cancel();
    }
  }
  connections_.clear();
  // A stopped loop returns from run() at once unless it is restarted. This last run calls the
  // aborted handlers on the present thread and so frees the references they hold to connections
  // and to this object; left in the queue inside io_, they would keep each other alive.
  io_.restart();
  io_.run();
}

FakeMongoServer::~FakeMongoServer() {
  // Must not happen inside a handler: those run on the very thread that stop() waits for.
  impl_->stop();
}

std::uint16_t FakeMongoServer::port() const {
  return impl_->port();
}

void FakeMongoServer::add_collection(const std::string& database, const std::string& name,
                                     std::vector<Document> documents, std::string type) {
  std::lock_guard lock(impl_->mutex_);
  // Adding a name again replaces its documents and type but keeps indexes set before. Cursors
  // already open go on with their own copy of the list.
  Collection& collection = impl_->databases_[database][name];
  collection.documents = std::move(documents);
  collection.type = std::move(type);
}

void FakeMongoServer::set_indexes(const std::string& database, const std::string& name,
                                  std::vector<Document> indexes) {
  std::lock_guard lock(impl_->mutex_);
  // Creates the collection if it does not exist, so it may be called before add_collection().
  impl_->databases_[database][name].indexes = std::move(indexes);
}

void FakeMongoServer::set_current_operations(std::vector<Document> operations) {
  std::lock_guard lock(impl_->mutex_);
  impl_->current_operations_ = std::move(operations);
}

void FakeMongoServer::set_reply(const std::string& command, Document reply) {
  std::lock_guard lock(impl_->mutex_);
  impl_->replies_[command] = std::move(reply);
}

void FakeMongoServer::on(const std::string& command, MongoHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  // One handler per command name; a later call replaces the earlier one, from the next command on.
  impl_->handlers_[command] = std::move(handler);
}

void FakeMongoServer::fail_get_more(int code, std::string message) {
  std::lock_guard lock(impl_->mutex_);
  impl_->get_more_failure_ = std::make_pair(code, std::move(message));
}

std::vector<MongoCommand> FakeMongoServer::commands() const {
  std::lock_guard lock(impl_->mutex_);
  // Returns a copy, so the caller can go through it while the server's thread records more.
  return impl_->commands_;
}

std::vector<MongoCommand> FakeMongoServer::commands_named(std::string_view name) const {
  std::vector<MongoCommand> out;
  std::lock_guard lock(impl_->mutex_);
  for (const MongoCommand& command : impl_->commands_) {
    if (command.name == name) out.push_back(command);
  }
  return out;
}

std::size_t FakeMongoServer::connections_accepted() const {
  return impl_->accepted_.load();
}

std::size_t FakeMongoServer::connections_open() const {
  // Falls only when the server's thread has noticed a closed socket and let the connection go, so
  // the number can lag behind a client that has just disconnected.
  return impl_->open_.load();
}

}  // namespace tavolk::testing
