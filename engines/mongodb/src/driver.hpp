// The libmongoc side of the engine: one client pool per session and the blocking calls the
// engine makes on it (run a command, run a cursor command and collect its documents). Every
// call here blocks its thread for as long as the driver takes; callers that have a deadline
// run them as a Job (job.hpp).
//
// Thread safety: MongoClient may be used from any number of threads at once; each call
// takes one pooled connection for its duration (at most four exist, further callers wait
// inside the driver). MongoDatabase is an immutable value.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bson.hpp"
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

// The driver's client pool. Destroyed when the session and every call it started are gone.
class MongoClient {
 public:
  // Fails with the driver's text (or ours, for a host the driver's URI cannot take).
  static Expected<std::shared_ptr<MongoClient>, std::string> create(const ClientOptions& options);
  ~MongoClient();
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  // Pops a pooled client for one call and pushes it back afterwards; nullptr when the pool
  // gave none within its wait-queue time-out.
  class Lease {
   public:
    Lease(mongoc_client_pool_t* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
    }
    mongoc_client_t* get() const { return client_; }

   private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
  };
  Lease lease() { return Lease(pool_, mongoc_client_pool_pop(pool_)); }

 private:
  explicit MongoClient(mongoc_client_pool_t* pool) : pool_(pool) {}
  mongoc_client_pool_t* pool_;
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
