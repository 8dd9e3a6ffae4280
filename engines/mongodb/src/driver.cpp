#include "driver.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "job.hpp"
#include "rows.hpp"
#include "tavolk/core/heap.hpp"

namespace tavolk::mongodb {

namespace {

std::atomic<std::size_t> g_running_jobs{0};

// The driver's default handler prints every debug line to standard output. Only errors that
// no caller will see are worth a line on standard error; everything the user should read
// comes back from the calls themselves.
void log_handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_ERROR) return;
  std::fprintf(stderr, "MongoDB driver (%s): %s\n", domain != nullptr ? domain : "",
               message != nullptr ? message : "");
}

constexpr std::string_view kNoPooledConnection =
    "No MongoDB connection became free in time; try again.";

// The driver only takes hosts inside its connection-string syntax, where characters such
// as '/', '?', '@', ',' or '%' would change what the string says. Host names are therefore
// limited to the characters DNS names use, and IPv6 addresses are bracketed here.
std::optional<std::string> uri_host(const std::string& host) {
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
  if (host.empty() || host.size() > 253) return std::nullopt;
  bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  return host;
}

// A driver failure as the user reads it: Query with the driver's own text.
Failure<CoreError> mongodb_query_error(const bson_error_t& error) {
  return fail(CoreError::query(error.message));
}

}  // namespace

std::size_t running_jobs() {
  return g_running_jobs.load();
}
void job_started() {
  ++g_running_jobs;
}
void job_finished() {
  --g_running_jobs;
}

void initialize_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(log_handler, nullptr);
    mongoc_init();
  });
}

// One pool of the driver, destroyed with the last call that holds one of its connections.
class MongoClient::Pool {
 public:
  static std::shared_ptr<Pool> open(const mongoc_uri_t* uri, std::string& failure) {
    bson_error_t error;
    mongoc_client_t* stream_settings = mongoc_client_new_from_uri_with_error(uri, &error);
    if (stream_settings == nullptr) {
      failure = error.message;
      return nullptr;
    }
    auto bound = std::make_unique<ReplyBound>(stream_settings);
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
    if (pool == nullptr) {
      failure = error.message;
      return nullptr;
    }
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    bound->install(pool);
    return std::make_shared<Pool>(pool, std::move(bound));
  }
  Pool(mongoc_client_pool_t* pool, std::unique_ptr<ReplyBound> bound)
      : bound_(std::move(bound)), pool_(pool) {}
  ~Pool() {
    mongoc_client_pool_destroy(pool_);
    // The grown read buffers of its connections are free now; their pages go back.
    if (retired_) give_back_free_heap();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  mongoc_client_pool_t* get() const { return pool_; }
  const ReplyBound& bound() const { return *bound_; }
  void retire() { retired_ = true; }

 private:
  // Declared first, so destroyed after the pool, whose monitors make streams to the end.
  std::unique_ptr<ReplyBound> bound_;
  mongoc_client_pool_t* pool_;
  std::atomic<bool> retired_{false};
};

Expected<std::shared_ptr<MongoClient>, std::string> MongoClient::create(
    const ClientOptions& options) {
  initialize_driver();
  auto host = uri_host(options.host);
  if (!host)
    return fail(std::string(
        "MongoDB host names may contain only letters, digits, dots, hyphens and underscores."));
  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(host->c_str(), options.port);
  if (uri == nullptr) return fail(std::string("MongoDB could not use the host ") + options.host);
  struct UriOwner {
    mongoc_uri_t* uri;
    ~UriOwner() {
      if (uri != nullptr) mongoc_uri_destroy(uri);
    }
  } owner{uri};

  bool ok =
      mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true) &&
      mongoc_uri_set_appname(uri, options.app_name.c_str()) &&
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                     options.connect_timeout_ms) &&
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                     options.server_selection_timeout_ms) &&
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, options.max_pool_size) &&
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, options.socket_timeout_ms) &&
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS,
                                     options.wait_queue_timeout_ms);
  if (!ok) return fail(std::string("MongoDB rejected the client options."));
  if (options.username) {
    if (!mongoc_uri_set_username(uri, options.username->c_str()))
      return fail(std::string("The MongoDB user name is not valid UTF-8."));
    if (options.password && !mongoc_uri_set_password(uri, options.password->c_str()))
      return fail(std::string("The MongoDB password is not valid UTF-8."));
    if (!mongoc_uri_set_auth_source(uri, options.auth_source.c_str()))
      return fail(std::string("The MongoDB authentication database is not valid UTF-8."));
  }
  if (options.tls) {
    if (!mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, true))
      return fail(std::string("MongoDB rejected the TLS option."));
    if (options.ca_file &&
        !mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, options.ca_file->c_str()))
      return fail(std::string("MongoDB rejected the CA file path."));
  }

  std::string failure;
  auto pool = Pool::open(uri, failure);
  if (!pool) return fail(std::move(failure));
  owner.uri = nullptr;  // kept by the client, to open later pools
  return std::shared_ptr<MongoClient>(new MongoClient(uri, std::move(pool), options));
}

MongoClient::MongoClient(mongoc_uri_t* uri, std::shared_ptr<Pool> pool,
                         const ClientOptions& options)
    : uri_(uri),
      max_leases_(std::max(options.max_pool_size, 1)),
      wait_(options.wait_queue_timeout_ms),
      pool_(std::move(pool)) {}

MongoClient::~MongoClient() {
  // Every call holds a share of the client, so none is left: the pools go with the last share.
  pool_.reset();
  mongoc_uri_destroy(uri_);
}

MongoClient::Lease MongoClient::lease() {
  std::shared_ptr<Pool> pool;
  {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait_, [this] { return leases_ < max_leases_; }))
      return Lease(this, nullptr, nullptr);
    ++leases_;
    pool = pool_;
  }
  // Within the bound above, the pool has a client free or may make one.
  mongoc_client_t* client = mongoc_client_pool_pop(pool->get());
  if (client == nullptr) {
    give_back(nullptr, false);
    return Lease(this, nullptr, nullptr);
  }
  return Lease(this, std::move(pool), client);
}

MongoClient::Lease::Lease(MongoClient* owner, std::shared_ptr<Pool> pool, mongoc_client_t* client)
    : owner_(owner), pool_(std::move(pool)), client_(client) {}

ReplyWatch MongoClient::Lease::watch_replies() const {
  return ReplyWatch(pool_->bound());
}

MongoClient::Lease::~Lease() {
  if (client_ == nullptr) return;
  mongoc_client_pool_push(pool_->get(), client_);
  owner_->give_back(pool_, largest_reply_ >= kRetireAfterReplyBytes);
  // With a retired pool this may be its last share: its connections close here.
  pool_.reset();
}

void MongoClient::give_back(const std::shared_ptr<Pool>& pool, bool retire) {
  std::shared_ptr<Pool> fresh;
  if (retire) {
    std::string failure;
    fresh = Pool::open(uri_, failure);  // outside the lock: it starts nothing yet
  }
  {
    std::lock_guard lock(mutex_);
    --leases_;
    // A pool already replaced by another call stays replaced; one that cannot be made keeps
    // the old pool in use.
    if (fresh && pool == pool_) {
      pool_->retire();
      pool_ = std::move(fresh);
      ++retired_;
    }
  }
  freed_.notify_one();
}

std::size_t MongoClient::retired_pools() const {
  std::lock_guard lock(mutex_);
  return retired_;
}

Result<Bson> run_command(const MongoDatabase& database, const bson_t* command) {
  const ReplyCharge charge;
  MongoClient::Lease lease = database.client->lease();
  if (lease.get() == nullptr) return fail(CoreError::query(std::string(kNoPooledConnection)));
  bson_t reply;
  bson_error_t error;
  const ReplyWatch watch = lease.watch_replies();
  bool ok = mongoc_client_command_with_opts(lease.get(), database.name.c_str(), command, nullptr,
                                            nullptr, &reply, &error);
  lease.read_reply(reply.len);
  Bson owned = Bson::adopt(&reply);
  if (!ok && watch.refusal() != Refusal::kNone)
    return fail(CoreError::query(std::string(watch.message())));
  if (!ok) return mongodb_query_error(error);
  return owned;
}

namespace {

// An explicit session, so that the getMore and killCursors of a cursor travel in the
// session that opened it (an implicit one would be a different session per call). Servers
// without sessions get none.
class SessionScope {
 public:
  explicit SessionScope(mongoc_client_t* client) {
    bson_error_t error;
    session_ = mongoc_client_start_session(client, nullptr, &error);
  }
  ~SessionScope() {
    if (session_ != nullptr) mongoc_client_session_destroy(session_);
  }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  void append_to(bson_t* opts) const {
    bson_error_t error;
    if (session_ != nullptr) mongoc_client_session_append(session_, opts, &error);
  }

 private:
  mongoc_client_session_t* session_ = nullptr;
};

// Why a cursor call failed when the bound refused a reply: its own batch, beyond what any
// server sends, is to the user a result beyond the cap; a refusal elsewhere on the pool (a
// monitor's) is the server's oversized reply; a compressed reply anywhere is said as such.
std::optional<CoreError> refusal_error(const ReplyWatch& watch) {
  switch (watch.refusal()) {
    case Refusal::kThisCall:
      if (!watch.compressed() && !watch.over_budget())
        return CoreError::query(std::string(kResultCapMessage));
      [[fallthrough]];
    case Refusal::kElsewhere: return CoreError::query(std::string(watch.message()));
    case Refusal::kNone: break;
  }
  return std::nullopt;
}

struct CursorOwner {
  mongoc_cursor_t* cursor;
  ~CursorOwner() { mongoc_cursor_destroy(cursor); }
};

template <class Collect>
auto with_cursor(const MongoDatabase& database, const bson_t* command, Collect collect)
    -> decltype(collect(static_cast<mongoc_cursor_t*>(nullptr), nullptr)) {
  // Declared first, so that what the driver holds (the cursor, the lease's connection) goes
  // before the charge does.
  const ReplyCharge charge;
  MongoClient::Lease lease = database.client->lease();
  if (lease.get() == nullptr) return fail(CoreError::query(std::string(kNoPooledConnection)));
  // The cursor must know its server: one built from a reply without it cannot send its
  // killCursors when it is dropped before fetching a second batch.
  bson_error_t error;
  mongoc_server_description_t* server =
      mongoc_client_select_server(lease.get(), false, nullptr, &error);
  if (server == nullptr) return mongodb_query_error(error);
  const auto server_id = static_cast<std::int32_t>(mongoc_server_description_id(server));
  mongoc_server_description_destroy(server);
  SessionScope session(lease.get());
  Bson command_opts;
  session.append_to(command_opts.get());
  BSON_APPEND_INT32(command_opts.get(), "serverId", server_id);
  bson_t reply;
  const ReplyWatch watch = lease.watch_replies();
  bool ok = mongoc_client_command_with_opts(lease.get(), database.name.c_str(), command, nullptr,
                                            command_opts.get(), &reply, &error);
  if (!ok) {
    bson_destroy(&reply);
    if (auto refused = refusal_error(watch)) return fail(std::move(*refused));
    return mongodb_query_error(error);
  }
  Bson cursor_opts;
  session.append_to(cursor_opts.get());
  BSON_APPEND_INT32(cursor_opts.get(), "serverId", server_id);
  BSON_APPEND_INT32(cursor_opts.get(), "batchSize", kBatchSize);
  const std::size_t first_batch_bytes = reply.len;
  lease.read_reply(first_batch_bytes);
  // Later batches are counted by the documents read from them.
  std::size_t read_bytes = 0;
  auto collected = [&] {
    // Takes over (and destroys) the reply.
    CursorOwner owner{
        mongoc_cursor_new_from_command_reply_with_opts(lease.get(), &reply, cursor_opts.get())};
    return collect(owner.cursor, &read_bytes);
  }();
  lease.read_reply(read_bytes);
  // A later batch refused the same way (a getMore's reply).
  if (!collected) {
    if (auto refused = refusal_error(watch)) return fail(std::move(*refused));
  }
  // The driver's buffers are freed with the cursor; a large batch's pages go back to the
  // system rather than staying with the heap.
  if (first_batch_bytes >= kTrimAfterAnswerBytes) give_back_free_heap();
  return collected;
}

}  // namespace

Result<void> open_and_drop_cursor(const MongoDatabase& database, const bson_t* command) {
  return with_cursor(database, command,
                     [](mongoc_cursor_t*, std::size_t*) -> Result<void> { return {}; });
}

Result<DocumentList> cursor_rows(const MongoDatabase& database, const bson_t* command,
                                 std::uint64_t limit) {
  Result<DocumentList> list =
      with_cursor(database, command, [limit](mongoc_cursor_t* cursor, std::size_t* read_bytes) {
        return find_rows(cursor, limit, read_bytes);
      });
  // Later batches, as large as the first may be, were freed with the cursor too.
  if (list && list->read_bytes >= kTrimAfterAnswerBytes) give_back_free_heap();
  return list;
}

}  // namespace tavolk::mongodb
