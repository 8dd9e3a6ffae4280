// FakeMongoServer: a MongoDB server on a loopback port for tests, speaking the real wire
// protocol (OP_QUERY hello answered with OP_REPLY, then OP_MSG commands), with scripted data
// and replies: collections served through find, aggregate, count and cursors with getMore
// and killCursors; listCollections, listIndexes, collStats, dbStats, serverStatus,
// buildInfo, explain and the current-operations aggregate; SCRAM-SHA-256 sign-in for one
// user. A test can make any command fail, wait, or never be answered, make getMore fail,
// keep the whole server silent, and read back every command received.
//
// Thread safety: the server runs on a thread of its own; every public member may be called
// from any thread while it runs. Handlers run on the server's thread.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolk::testing {

// An owned BSON document, shared by copies.
class Document {
 public:
  Document() = default;
  // Takes over `document`, made by bson_new, bson_copy or bson_new_from_json.
  explicit Document(bson_t* document);
  bson_t* get() const;
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};
// libbson's JSON reading, for small fixtures (aborts the test on invalid text).
Document document_from_json(std::string_view json);
Document document_copy(const bson_t* document);
// libbson's canonical Extended JSON of the document, for test messages.
std::string document_to_json(const bson_t* document);

struct MongoCommand {
  std::string database;  // the command's $db (or the OP_QUERY namespace's database)
  std::string name;      // the first key of the command document
  Document body;         // the whole command document as received
};

// The command without the fields the driver adds on its own ($db, lsid, $clusterTime,
// $readPreference), to compare with what the engine built.
Document command_without_driver_fields(const MongoCommand& command);

struct MongoReply {
  Document document;  // nullptr: never answer
  std::chrono::milliseconds delay{0};
  // Sent as OP_COMPRESSED (zlib) declaring this uncompressed size, whatever the client asked
  // for: a hostile server's reply, small on the wire, that would inflate to the size declared.
  std::optional<std::int32_t> compressed_size;

  static MongoReply ok(Document document) { return MongoReply{std::move(document)}; }
  static MongoReply error(int code, std::string_view message);
  static MongoReply never() { return MongoReply{}; }
  MongoReply after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  MongoReply compressed_declaring(std::int32_t size) && {
    compressed_size = size;
    return std::move(*this);
  }
};

// A handler answers a command, or nothing to leave it to the server's own behaviour.
using MongoHandler = std::function<std::optional<MongoReply>(const MongoCommand&)>;

class FakeMongoServer {
 public:
  struct User {
    std::string name;
    std::string password;
    std::string source = "admin";
  };
  struct Options {
    std::optional<User> user;  // when set, every connection must sign in as this user
    bool silent = false;       // accept connections, read them, never answer anything
    bool sessions = true;      // advertise logical sessions in hello
    // The message size limit hello declares; replies are sent whatever their size.
    std::int32_t max_message_bytes = 48000000;
    std::size_t hello_padding_bytes = 0;  // a string of this size in every hello reply
    // The replies sent compressed (MongoReply::compressed_size) whatever their command's
    // handler said: the size to declare for a reply to this command, or none to send it as
    // the handler or the server made it. Hello and sign-in are always answered plainly.
    std::function<std::optional<std::int32_t>(const MongoCommand&)> compress;
  };

  FakeMongoServer();
  explicit FakeMongoServer(Options options);
  // Stops the server and closes every connection.
  ~FakeMongoServer();
  FakeMongoServer(const FakeMongoServer&) = delete;
  FakeMongoServer& operator=(const FakeMongoServer&) = delete;

  std::uint16_t port() const;

  // Data: documents of a collection (type "collection", "view", "timeseries", or "" for an
  // entry without a type), its index definitions, and the current operations.
  void add_collection(const std::string& database, const std::string& name,
                      std::vector<Document> documents, std::string type = "collection");
  void set_indexes(const std::string& database, const std::string& name,
                   std::vector<Document> indexes);
  void set_current_operations(std::vector<Document> operations);
  // The reply of a command without data of its own (buildInfo, serverStatus, dbStats, ...).
  void set_reply(const std::string& command, Document reply);
  // Answers `command` with `handler` before the server's own behaviour; a later handler
  // for the same command replaces the earlier one.
  void on(const std::string& command, MongoHandler handler);
  // Every getMore from now on fails with this code and message.
  void fail_get_more(int code, std::string message);

  // Every command received, in arrival order (hello and sign-in included).
  std::vector<MongoCommand> commands() const;
  // The commands named `name`.
  std::vector<MongoCommand> commands_named(std::string_view name) const;
  // Connections accepted so far, and those of them the client has not closed yet.
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;

  class Impl;  // the server's state, on its own thread

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavolk::testing
