// The libmongoc side of the engine: one client pool per session and the blocking calls the
// engine makes on it (run a command, run a cursor command and collect its documents). Every
// call here blocks its thread for as long as the driver takes; callers that have a deadline
// run them as a Job (job.hpp).
//
// Thread safety: MongoClient may be used from any number of threads at once; each call
// takes one pooled connection for its duration (at most four at a time, further callers
// wait). MongoDatabase is an immutable value.
#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bson.hpp"
#include "reply_bound.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::mongodb {

// Everything the client is built from; set one by one on the driver's URI, never written
// into a connection string.
struct ClientOptions {
  std::string host;  // a name or an IP address, as dialled
  std::uint16_t port = 0;
  std::string app_name;
  std::int32_t connect_timeout_ms = 10000;
  std::int32_t server_selection_timeout_ms = 10000;
  // Above the engine's own 15-second limits, so an abandoned command gives its pooled
  // connection back after a bounded time and the engine's own message still wins.
  std::int32_t socket_timeout_ms = 20000;
  std::int32_t wait_queue_timeout_ms = 20000;
  std::int32_t max_pool_size = 4;
  std::optional<std::string> username;  // credentials only when set
  std::optional<std::string> password;
  std::string auth_source;
  bool tls = false;
  std::optional<std::string> ca_file;
};

// A pooled connection whose largest reply reached this many bytes does not go back to the
// pool: the driver's read buffer of a connection grows to its largest reply and stays that
// large for as long as the connection lives.
inline constexpr std::size_t kRetireAfterReplyBytes = 1024 * 1024;

// The driver's client pool. Destroyed when the session and every call it started are gone.
//
// libmongoc 1.23 offers no way to close one pooled connection, so a connection that read a
// large reply takes its whole pool with it: new calls get a fresh pool at once, and the old
// one is destroyed (its connections closed, their buffers freed) when its last call gives its
// connection back. At most max_pool_size calls hold a connection at a time, across pools.
class MongoClient {
 public:
  // Fails with the driver's text (or ours, for a host the driver's URI cannot take).
  static Expected<std::shared_ptr<MongoClient>, std::string> create(const ClientOptions& options);
  ~MongoClient();
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  class Pool;

  // A pooled client for one call, pushed back afterwards; get() is nullptr when none became
  // free within the wait-queue time-out.
  class Lease {
   public:
    Lease(MongoClient* owner, std::shared_ptr<Pool> pool, mongoc_client_t* client);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    mongoc_client_t* get() const { return client_; }
    // Made before a driver call, tells afterwards whether the reply bound refused a reply.
    ReplyWatch watch_replies() const;
    // A reply of `bytes` was read on this connection.
    void read_reply(std::size_t bytes) { largest_reply_ = std::max(largest_reply_, bytes); }

   private:
    MongoClient* owner_;
    std::shared_ptr<Pool> pool_;
    mongoc_client_t* client_;
    std::size_t largest_reply_ = 0;
  };
  Lease lease();

  // Pools replaced so far, for tests.
  std::size_t retired_pools() const;

 private:
  MongoClient(mongoc_uri_t* uri, std::shared_ptr<Pool> pool, const ClientOptions& options);
  void give_back(const std::shared_ptr<Pool>& pool, bool retire);

  mongoc_uri_t* uri_;
  const std::int32_t max_leases_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::shared_ptr<Pool> pool_;  // the pool new calls use
  std::int32_t leases_ = 0;     // connections held by calls, across pools
  std::size_t retired_ = 0;
};

// One database of a client: a name and a share of the client.
struct MongoDatabase {
  std::shared_ptr<MongoClient> client;
  std::string name;
};

// Installs the engine's log handler and initializes the driver; idempotent.
void initialize_driver();

// Runs `command` on `database` and answers the server's reply. A reply with ok 0, a
// network or authentication problem or a selection time-out is Query with the driver's text.
Result<Bson> run_command(const MongoDatabase& database, const bson_t* command);

// Runs a command that opens a cursor and drops the cursor unread; succeeds when the server
// accepted the command.
Result<void> open_and_drop_cursor(const MongoDatabase& database, const bson_t* command);

// Forward declaration of the collector (rows.hpp).
struct DocumentList;

// Runs a cursor command on `database` and collects at most `limit` documents of it with
// find_rows (rows.hpp).
Result<DocumentList> cursor_rows(const MongoDatabase& database, const bson_t* command,
                                 std::uint64_t limit);

}  // namespace tavolk::mongodb
