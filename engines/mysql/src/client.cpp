#include "client.hpp"

#include <errmsg.h>
#include <fcntl.h>
#include <ma_pvio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "sign_in.hpp"
#include "tavolk/core/request_budget.hpp"
#include "tavolk/core/text.hpp"
#include "tavolk/mysql/mysql.hpp"

// libmariadb calls this hook for every read and write of every connection, with what was read
// after TLS; exported by the library, declared by none of its installed headers.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback_function)(int mode, MYSQL* mysql,
                                                                   const unsigned char* buffer,
                                                                   size_t length));

namespace tavolk::mysql {

namespace {

// The connection whose operation runs on this thread (the client runs it on the caller's
// thread, switching stacks), so that the read hook charges its meter.
struct ReadHook {
  MYSQL* mysql;
  PacketMeter* meter;
  bool* cut;
  bool* failed;  // the meter could not count what arrived
};
thread_local ReadHook* t_read_hook = nullptr;

// Cuts the stream, so that the client's next read fails at once.
void cut_stream(MYSQL* mysql, bool& cut) noexcept {
  if (cut) return;
  cut = true;
  int fd = mysql_get_socket(mysql);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Called by the client from inside its own frames: nothing may be thrown through them.
void on_client_io(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length) noexcept {
  ReadHook* hook = t_read_hook;
  constexpr int kRead = 0;
  if (mode != kRead || hook == nullptr || hook->mysql != mysql) return;
  auto size = static_cast<ssize_t>(length);  // -1 for a failed read, 0 at the stream's end
  if (size <= 0) {
    hook->meter->take_failed_read();
    return;
  }
  try {
    // The meter keeps a few bytes a packet; the request's own code refuses what passes its
    // budget once the client has returned.
    RequestBudget::Soft soft;
    hook->meter->take(buffer, static_cast<std::size_t>(size));
  } catch (...) {
    // Without its count the meter cannot bound the reply: it ends here.
    hook->meter->take_failed_read();
    *hook->failed = true;
    cut_stream(mysql, *hook->cut);
    return;
  }
  // The client would go on reading for as long as the server sends.
  if (hook->meter->over_limit()) cut_stream(mysql, *hook->cut);
}

// The system trust store as one file per certificate, named by subject hash (kept so by
// update-ca-certificates beside its bundle).
constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

// What the client reports when a sign-in reply breaks the protocol, among other things: a
// lost connection, an unknown error, a handshake or packet error, a method it may not use
// (an empty name from a greeting cut short). Its TLS errors and what a method refused keep
// their own words.
bool garbled_sign_in_code(unsigned code) {
  switch (code) {
    case CR_UNKNOWN_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_VERSION_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_MALFORMED_PACKET:
    case CR_PLUGIN_NOT_ALLOWED: return true;
    default: return false;
  }
}

// libmariadb's own error numbers: 2000-2999 (CR_*) and 5000-5999 (its connector errors).
bool is_client_code(unsigned code) {
  return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
}

// The library's refusal, when its version lies outside the supported range; nothing once it
// is set up.
const std::optional<std::string>& initialise_library() {
  // mysql_init initialises the library on first use, which is not safe from two threads.
  static std::once_flag once;
  static std::optional<std::string> refusal;
  std::call_once(once, [] {
    // Nothing of the library's internals is touched (the hook, the plugin structs) before
    // its version is known to have them as this build expects.
    refusal = client_library_refusal(mysql_get_client_version());
    if (refusal) return;
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, on_client_io);
    install_sign_in_methods();
  });
  return refusal;
}

std::string version_text(unsigned long version) {
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
         std::to_string(version % 100);
}

// A local-file request from the server is refused whatever the option says: a hostile
// server could otherwise read any file of the user.
int refuse_local_infile_init(void**, const char*, void*) {
  return 1;
}
int refuse_local_infile_read(void*, char*, unsigned int) {
  return -1;
}
void refuse_local_infile_end(void*) {}
int refuse_local_infile_error(void*, char* message, unsigned int length) {
  std::snprintf(message, length, "%s", "LOAD DATA LOCAL INFILE is disabled");
  return 2068;  // CR_LOAD_DATA_LOCAL_INFILE_REJECTED
}

// Stops a sign-in when its deadline passes first, from a thread of its own: the client may
// be waiting on its socket by itself, where only a shutdown of the socket reaches it.
class DeadlineWatch {
 public:
  DeadlineWatch(SignInStop& stop, Deadline deadline)
      : thread_([this, &stop, deadline, budget = RequestBudget::current()] {
          // It works for the sign-in's request, and must not fail at what it takes.
          RequestBudget::Scope scope(budget);
          RequestBudget::Soft soft;
          std::unique_lock lock(mutex_);
          auto ended = [this] { return done_; };
          if (deadline == kNoDeadline) {
            ended_.wait(lock, ended);
            return;
          }
          if (ended_.wait_until(lock, deadline, ended)) return;
          expired_ = true;
          lock.unlock();
          stop.stop();
        }) {}
  ~DeadlineWatch() { finish(); }

  // Ends the watch; true when the deadline had passed before.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;     // REQUIRES: mutex_
  bool expired_ = false;  // written by the thread, read after it ended
  std::thread thread_;    // last: it uses the members above
};

// Whether two descriptors stand for one socket.
bool same_socket(int a, int b) {
  struct stat x = {};
  struct stat y = {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

SignInStop::~SignInStop() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

void SignInStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  shut_down();
  if (wake_) wake_();
}

bool SignInStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void SignInStop::shut_down() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SignInStop::watch(int fd) {
  std::lock_guard lock(mutex_);
  if (fd >= 0 && fd_ >= 0 && same_socket(fd, fd_)) return;
  if (fd_ >= 0) ::close(fd_);
  // A duplicate of its own: the client may close its descriptor, whose number could then be
  // handed to another socket, while this one still stands for the socket it watches.
  fd_ = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (stopped_) shut_down();
}

void SignInStop::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<std::string> client_library_refusal(unsigned long version) {
  if (version >= TAVOLK_MARIADB_SUPPORTED_FROM_ID && version < TAVOLK_MARIADB_SUPPORTED_BELOW_ID)
    return std::nullopt;
  return "The MySQL client library on this system is libmariadb " + version_text(version) +
         ", but this build of Tavolk works only with libmariadb " +
         version_text(TAVOLK_MARIADB_SUPPORTED_FROM_ID) + " up to, not including, " +
         version_text(TAVOLK_MARIADB_SUPPORTED_BELOW_ID) +
         " (it relies on that series' internals); install a libmariadb in that range.";
}

std::string mysql_error_text(const ClientError& error) {
  return error.message;
}

ClientError ClientError::beyond(std::size_t limit) {
  ClientError error = client("The result exceeds " + std::to_string(limit >> 20) + " MiB");
  error.over_limit = true;
  return error;
}

std::string mysql_error_description(const ClientError& error) {
  if (!error.from_server) return error.message;
  return "ERROR " + std::to_string(error.code) + " (" + error.sqlstate + "): " + error.message;
}

struct Connection::StatementColumns {
  std::vector<MYSQL_BIND> binds;
  std::vector<enum_field_types> types;
  std::vector<bool> is_unsigned;
  // The digits a ZEROFILL integer (a YEAR among them) is padded to, as the text protocol
  // sends it; 0 for any other column.
  std::vector<unsigned long> zero_fill;
  std::vector<std::int64_t> integers;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<BinaryCell> wire;  // how each column arrives, to check a row against its packet
  // The current row's cells as text, one after another, and where each lies in it
  // (kNullCell for NULL): kept between rows so that a result reuses one buffer.
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  static constexpr std::size_t kNullCell = static_cast<std::size_t>(-1);
};

Connection::Connection() = default;

Connection::~Connection() {
  if (mysql_ != nullptr) abandon();
}

Expected<std::unique_ptr<Connection>, ClientError> Connection::open(const ConnectOptions& options,
                                                                    Deadline deadline,
                                                                    SignInStop* stop) {
  if (const std::optional<std::string>& refusal = initialise_library())
    return fail(ClientError::client(*refusal));
  std::unique_ptr<Connection> connection(new Connection());
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail(ClientError::client("out of memory"));
  connection->mysql_ = m;

  unsigned int protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the socket
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_set_local_infile_handler(m, refuse_local_infile_init, refuse_local_infile_read,
                                 refuse_local_infile_end, refuse_local_infile_error, nullptr);
  unsigned long max_packet = kMaxPacketBytes;
  mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_CONNECT_ATTR_RESET, nullptr);
  mysql_options4(m, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "Tavolk");
  const bool tls = options.tls_fingerprint.has_value();
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowed_sign_in_methods(tls));
  if (options.tls_fingerprint) {
    my_bool on = 1, off = 0;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    // The chain and the configured name were checked before sign-in (tls_check); the
    // client pins that very certificate, which also holds behind a tunnel.
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    mysql_options(m, MARIADB_OPT_TLS_PEER_FP, options.tls_fingerprint->c_str());
    // Without a CA option the client parses the whole system bundle (about 140
    // certificates, most of a connect's CPU time) on every connection, console and cancel
    // ones included. The system store is handed over as its hashed folder instead, which
    // OpenSSL reads one issuer at a time as the chain needs it; any other store as its file.
    if (options.tls_ca_file == TrustStore::kSystemCaFile)
      mysql_options(m, MYSQL_OPT_SSL_CAPATH, kSystemCaFolder);
    else if (!options.tls_ca_file.empty())
      mysql_options(m, MYSQL_OPT_SSL_CA, options.tls_ca_file.c_str());
  }
  // No timeout of the client's own: 3.3 hands MYSQL_OPT_CONNECT_TIMEOUT's seconds to its TLS
  // handshake's wait as milliseconds (a limit of 10 ends a handshake after 10 ms), and its
  // retries of a name lookup as seconds. Its waits are ours (Connection::wait) but for that
  // handshake, which the sign-in's DeadlineWatch ends at the deadline.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);

  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (options.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  // No password sends none; a null password would let the client read MYSQL_PWD.
  const char* password = options.password ? options.password->c_str() : "";
  const char* database = options.database ? options.database->c_str() : nullptr;
  Connection* c = connection.get();
  c->set_reply_limit(kSignInReplyBytes);
  SignInStop own_stop;
  SignInStop& stopper = stop != nullptr ? *stop : own_stop;
  // While the sign-in runs, the stop learns before each step the socket the client uses (on
  // which it may be left waiting by itself) and can wake the connection's waits; neither
  // outlives the sign-in, however it ends.
  struct Watched {
    SignInStop& stopper;
    Connection* c;
    Watched(SignInStop& stopper, Connection* c) : stopper(stopper), c(c) {
      stopper.set_wake([c] { asio::post(c->reactor_, [] {}); });
      c->signing_in_ = &stopper;
    }
    ~Watched() {
      stopper.set_wake(nullptr);
      stopper.watch(-1);
      c->signing_in_ = nullptr;
    }
  };
  std::optional<Watched> watched(std::in_place, stopper, c);
  DeadlineWatch watch(stopper, deadline);
  auto opened = connection->drive(
      [&] {
        return mysql_real_connect_start(&c->op_mysql_, m, options.host.c_str(),
                                        options.user.c_str(), password, database, options.port,
                                        nullptr, flags);
      },
      // Also run by abandon() when the sign-in was stopped halfway, after it has ended.
      [c, m](int ready) {
        if (c->signing_in_ != nullptr) c->signing_in_->watch(mysql_get_socket(m));
        return mysql_real_connect_cont(&c->op_mysql_, m, ready);
      },
      deadline);
  const bool expired = watch.finish();
  watched.reset();
  // A sign-in stopped from outside fails however the client words it; so does one that ended
  // just as it was stopped, whose socket is shut down.
  if (expired || stopper.stopped()) {
    ClientError why =
        expired ? ClientError::timeout()
                : ClientError{0, "", "cancelled while signing in", false, false, false, true};
    c->mark_broken(why);
    return fail(std::move(why));
  }
  constexpr std::string_view kBroke = "The server broke the sign-in protocol: ";
  // A sign-in reads little; what made it read more (or give up on a packet announced longer)
  // is what the server did wrong, whatever the client or a method made of the cut.
  std::optional<std::string> excess = c->meter_.sign_in_excess(kSignInReplyBytes);
  if (!opened) {
    ClientError error = std::move(opened).error();
    if (error.over_limit && excess) error.message = std::string(kBroke) + *excess + ".";
    return fail(std::move(error));
  }
  if (c->op_mysql_ == nullptr) {
    ClientError error = c->client_error();
    // The client reads a reply that breaks the protocol as a lost connection or worse; the
    // meter saw what the server sent.
    std::optional<std::string> fault = c->meter_.sign_in_fault();
    if (excess)
      error.message = std::string(kBroke) + *excess + ".";
    else if (fault && garbled_sign_in_code(error.code))
      error.message = std::string(kBroke) + *fault + ".";
    // The client's own text names the method wrongly; the meter saw what the server asked.
    else if (error.code == CR_PLUGIN_NOT_ALLOWED)
      error.message = sign_in_refusal_message(c->meter_.requested_method(), tls);
    return fail(c->noted(std::move(error)));
  }
  if (!c->meter_.saw_greeting_of(static_cast<std::uint32_t>(mysql_thread_id(m)),
                                 mysql_get_server_info(m)))
    return fail(ClientError::client(std::string(kReadHookRefusal)));
  c->meter_.end_sign_in();
  c->set_reply_limit(kDefaultReplyBytes);
  // The pin alone makes the client insist on TLS; checked once more here, so that no
  // version of the client can fall back to clear text unnoticed.
  if (options.tls_fingerprint && !connection->uses_tls())
    return fail(ClientError::client("TLS is required, but the server did not use it"));
  return connection;
}

std::uint32_t Connection::thread_id() const {
  return static_cast<std::uint32_t>(mysql_thread_id(mysql_));
}

bool Connection::uses_tls() const {
  return mysql_get_ssl_cipher(mysql_) != nullptr;
}

ClientError Connection::client_error() const {
  ClientError error;
  error.code = mysql_errno(mysql_);
  error.sqlstate = mysql_sqlstate(mysql_);
  error.message = mysql_error(mysql_);
  return error;
}

ClientError Connection::last_error() {
  return noted(client_error());
}

ClientError Connection::statement_error() {
  // Errors met while rows are fetched (a server error inside the result, a lost
  // connection) are recorded on the connection, not on the statement.
  if (mysql_stmt_errno(statement_) == 0) return last_error();
  ClientError error;
  error.code = mysql_stmt_errno(statement_);
  error.sqlstate = mysql_stmt_sqlstate(statement_);
  error.message = mysql_stmt_error(statement_);
  return noted(std::move(error));
}

ClientError Connection::noted(ClientError error) {
  // The client reads any packet starting with 0xff as the server's error, and words one that
  // is malformed as a code and a message of whatever bytes follow ("c", "Unknown or undefined
  // error code (2000)"): the meter saw what the server sent.
  if (!meter_.signing_in() && (!is_client_code(error.code) || error.code == CR_UNKNOWN_ERROR ||
                               error.code == CR_MALFORMED_PACKET)) {
    std::optional<std::uint64_t> at = read_to();
    if (std::optional<std::string> fault = at ? meter_.error_packet_fault_at(*at) : std::nullopt) {
      error = ClientError::client("The server sent a malformed reply: " + *fault + ".");
      error.code = CR_MALFORMED_PACKET;
    }
  }
  error.from_server = error.code != 0 && !is_client_code(error.code);
  if (error.message.empty()) error.message = "unknown MySQL client error";
  // The client's own errors (lost connection, server gone, protocol out of step) leave a
  // connection that cannot be trusted with another statement.
  if (error.code >= 2000 && error.code < 3000) {
    lost_ = true;
    mark_broken(error);
  }
  return error;
}

void Connection::mark_broken(const ClientError& why) {
  if (!broken_) broken_by_ = why;
  broken_ = true;
}

class Connection::BrokenIfThrown {
 public:
  explicit BrokenIfThrown(Connection& connection) : connection_(connection) {}
  ~BrokenIfThrown() {
    if (std::uncaught_exceptions() > exceptions_) connection_.mark_broken(halfway());
  }
  BrokenIfThrown(const BrokenIfThrown&) = delete;
  BrokenIfThrown& operator=(const BrokenIfThrown&) = delete;

  static ClientError halfway() {
    return ClientError::client("The previous request on this connection was stopped halfway");
  }

 private:
  Connection& connection_;
  int exceptions_ = std::uncaught_exceptions();
};

std::optional<std::uint64_t> Connection::read_to() const {
  // The client has read up to what its read-ahead cache still holds, and the packet it stands
  // on ends there.
  std::uint64_t ahead = 0;
  const MARIADB_PVIO* pvio = mysql_->net.pvio;
  if (pvio != nullptr && pvio->cache != nullptr && pvio->cache_pos >= pvio->cache &&
      pvio->cache_pos < pvio->cache + pvio->cache_size)
    ahead = static_cast<std::uint64_t>(pvio->cache + pvio->cache_size - pvio->cache_pos);
  if (ahead > meter_.total()) return std::nullopt;
  return meter_.total() - ahead;
}

const unsigned char* Connection::packet_end() const {
  // The client keeps no packet's length; the meter knows the length of the one it stands on.
  std::optional<std::uint64_t> at = read_to();
  std::optional<std::size_t> length = at ? meter_.length_of_packet_ending_at(*at) : std::nullopt;
  if (!length) return nullptr;
  return mysql_->net.read_pos + *length;
}

std::size_t Connection::read_buffer_bytes() const {
  return mysql_ != nullptr ? mysql_->net.max_packet : 0;
}

int Connection::wait(int status, Deadline deadline) {
  constexpr int kSocketBits = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;
  Deadline until = deadline;
  bool client_timeout = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    Deadline own = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
    if (own < until) {
      until = own;
      client_timeout = true;
    }
  }
  auto woken = [this, status] {
    return ((status & MYSQL_WAIT_WRITE) != 0 && woken_.load()) ||
           (signing_in_ != nullptr && signing_in_->stopped());
  };
  if (woken()) return 0;
  // The reactor's few bytes of bookkeeping are not what a request is refused for: a wait
  // stopped halfway would leave the client suspended in its operation.
  RequestBudget::Soft soft;
  int ready = 0;
  int fd = mysql_get_socket(mysql_);
  if ((status & kSocketBits) != 0 && fd >= 0) {
    // A descriptor of our own for this wait only: the client may replace its socket while it
    // connects (one address after another), and the reactor must never watch a stale one.
    asio::posix::stream_descriptor socket(reactor_);
    asio::error_code assigned;
    socket.assign(fd, assigned);
    if (assigned) return status & kSocketBits;  // let the client meet the fault itself
    // The socket is the client's: it is let go, never closed, however the wait ends.
    struct Released {
      asio::posix::stream_descriptor& socket;
      ~Released() {
        asio::error_code ignored;
        socket.cancel(ignored);
        socket.release();
      }
    } released{socket};
    auto on = [&ready](int bit) {
      return [&ready, bit](const asio::error_code& ec) {
        if (ec != asio::error::operation_aborted) ready |= bit;
      };
    };
    reactor_.restart();
    if (status & MYSQL_WAIT_READ)
      socket.async_wait(asio::posix::descriptor_base::wait_read, on(MYSQL_WAIT_READ));
    if (status & MYSQL_WAIT_WRITE)
      socket.async_wait(asio::posix::descriptor_base::wait_write, on(MYSQL_WAIT_WRITE));
    if (status & MYSQL_WAIT_EXCEPT)
      socket.async_wait(asio::posix::descriptor_base::wait_error, on(MYSQL_WAIT_EXCEPT));
    reactor_.run_one_until(until);
    asio::error_code ignored;
    socket.cancel(ignored);
    reactor_.restart();
    reactor_.run();
  } else if ((status & kSocketBits) != 0) {
    return status & kSocketBits;
  } else {
    std::this_thread::sleep_until(until);
  }
  if (woken()) return 0;
  if (ready != 0) return ready;
  if (Clock::now() < until) return status & kSocketBits;  // woken early: let the client look
  if (client_timeout) return MYSQL_WAIT_TIMEOUT;
  return 0;  // the caller's deadline passed
}

Expected<void, ClientError> Connection::drive(const std::function<int()>& start,
                                              const std::function<int(int)>& resume,
                                              Deadline deadline, PacketCharge charge) {
  // Nothing more is sent on a connection that may hold unread replies: the server would
  // answer out of step. Callers see what broke it.
  if (broken_) return fail(broken_by_);
  meter_.start_count(reply_limit_, charge);
  ReadHook hook{mysql_, &meter_, &cut_, &meter_failed_};
  // The hook is this operation's while it runs, and the outer one's again however it ends.
  struct Hooked {
    ReadHook* outer = t_read_hook;
    explicit Hooked(ReadHook* hook) { t_read_hook = hook; }
    ~Hooked() { t_read_hook = outer; }
  } hooked(&hook);
  int status = 0;
  try {
    status = start();
    while (status != 0) {
      int ready = wait(status, deadline);
      if (ready == 0) {
        interrupted_ = resume;
        ClientError why = ClientError::timeout();
        if ((status & MYSQL_WAIT_WRITE) != 0 && woken_.load())
          why = ClientError{0, "", "cancelled while sending", false, false, false, true};
        mark_broken(why);
        return fail(std::move(why));
      }
      status = resume(ready);
    }
  } catch (...) {
    // An operation left halfway (the client suspended inside it, its reply partly read) is
    // only good for abandon(), which runs it to its end.
    RequestBudget::Soft soft;
    if (status != 0) interrupted_ = resume;
    mark_broken(BrokenIfThrown::halfway());
    throw;
  }
  if (meter_failed_) {
    ClientError failed = ClientError::client("Out of memory while reading the server's reply");
    mark_broken(failed);
    return fail(std::move(failed));
  }
  if (cut_) {
    // Whatever the operation made of the rest, the reply passed its limit.
    ClientError over = ClientError::beyond(reply_limit_);
    mark_broken(over);
    return fail(std::move(over));
  }
  return {};
}

Expected<void, ClientError> Connection::execute(std::string_view sql, Deadline deadline) {
  BrokenIfThrown guard(*this);
  TAVOLK_CHECK(send(sql, deadline));
  while (true) {
    if (field_count() > 0) {
      begin_rows();
      while (true) {
        auto row = TAVOLK_TRY(next_row(deadline));
        if (!row) break;
      }
    }
    bool more = TAVOLK_TRY(next_result(deadline));
    if (!more) return {};
  }
}

namespace {

// What a kept row holds on the heap, allocator overhead included: its cells, the texts that
// do not fit inside a cell, and its share of the growing list of rows. A reply of many empty
// cells costs the cells themselves.
std::size_t held_bytes(const Row& row) {
  constexpr std::size_t kBlockOverhead = 16;
  constexpr std::size_t kInlineText = 15;  // what a std::string holds without a block
  std::size_t bytes = 2 * sizeof(Row) + kBlockOverhead + row.capacity() * sizeof(MysqlValue);
  for (const MysqlValue& cell : row)
    if (auto* text = std::get_if<std::string>(&cell); text && text->size() > kInlineText)
      bytes += text->capacity() + 1 + kBlockOverhead;
  return bytes;
}

}  // namespace

Expected<QueryResult, ClientError> Connection::query(std::string_view sql, Deadline deadline,
                                                     std::size_t byte_limit) {
  // The limit is this query's: what runs on the connection next has its own.
  struct RestoreLimit {
    Connection& connection;
    std::size_t limit;
    ~RestoreLimit() { connection.set_reply_limit(limit); }
  } restore{*this, reply_limit_};
  set_reply_limit(byte_limit);
  BrokenIfThrown guard(*this);
  TAVOLK_CHECK(send(sql, deadline));
  QueryResult result;
  bool first = true;
  std::size_t bytes = 0;
  while (true) {
    if (field_count() > 0) {
      if (first) result.columns = column_names();
      begin_rows();
      while (true) {
        auto row = TAVOLK_TRY(next_row(deadline));
        if (!row) break;
        if (!first) continue;
        bytes += held_bytes(*row);
        if (bytes > byte_limit) {
          ClientError over = ClientError::beyond(byte_limit);
          mark_broken(over);  // unread rows stay on the wire
          return fail(std::move(over));
        }
        result.rows.push_back(std::move(*row));
      }
      first = false;
    }
    bool more = TAVOLK_TRY(next_result(deadline));
    if (!more) return result;
  }
}

Expected<void, ClientError> Connection::send(std::string_view sql, Deadline deadline) {
  TAVOLK_CHECK(
      drive([&] { return mysql_real_query_start(&op_int_, mysql_, sql.data(), sql.size()); },
            [this](int ready) { return mysql_real_query_cont(&op_int_, mysql_, ready); }, deadline,
            kHeldHeaderCharge));
  if (op_int_ != 0) return fail(last_error());
  return {};
}

unsigned Connection::field_count() const {
  return mysql_field_count(mysql_);
}

bool Connection::more_results() const {
  return mysql_more_results(mysql_);
}

std::uint64_t Connection::affected_rows() const {
  my_ulonglong rows = mysql_affected_rows(mysql_);
  return rows == static_cast<my_ulonglong>(-1) ? 0 : rows;
}

std::vector<std::string> Connection::column_names() {
  std::vector<std::string> names;
  if (result_ == nullptr) begin_rows();
  if (result_ == nullptr) return names;
  unsigned count = mysql_num_fields(result_);
  MYSQL_FIELD* fields = mysql_fetch_fields(result_);
  for (unsigned i = 0; i < count; ++i)
    names.push_back(to_valid_utf8(std::string_view(fields[i].name, fields[i].name_length)));
  return names;
}

void Connection::begin_rows() {
  if (result_ == nullptr) result_ = mysql_use_result(mysql_);
}

Expected<bool, ClientError> Connection::next_row_cells(
    Deadline deadline, std::vector<std::optional<std::string_view>>& cells) {
  cells.clear();
  begin_rows();
  if (result_ == nullptr) return false;
  TAVOLK_CHECK(drive([this] { return mysql_fetch_row_start(&op_row_, result_); },
                     [this](int ready) { return mysql_fetch_row_cont(&op_row_, result_, ready); },
                     deadline, kStreamedCharge));
  MYSQL_ROW row = op_row_;
  if (row == nullptr) {
    if (mysql_errno(mysql_) != 0) {
      ClientError error = client_error();
      // The client's only complaint about a row is a cell longer than what is left of it.
      // Named before it is noted, so that what the connection fails with later says the same.
      if (error.code == CR_UNKNOWN_ERROR) error.message = std::string(kMalformedReplyMessage);
      release_result();
      return fail(noted(std::move(error)));
    }
    release_result();
    return false;
  }
  unsigned count = mysql_num_fields(result_);
  unsigned long* lengths = mysql_fetch_lengths(result_);
  if (!text_row_lengths_hold(mysql_->net.read_pos, row, lengths, count)) {
    ClientError malformed = ClientError::client(std::string(kMalformedReplyMessage));
    mark_broken(malformed);
    return fail(std::move(malformed));
  }
  for (unsigned i = 0; i < count; ++i) {
    if (row[i] == nullptr)
      cells.emplace_back(std::nullopt);
    else
      cells.emplace_back(std::string_view(row[i], lengths[i]));
  }
  return true;
}

Expected<std::optional<Row>, ClientError> Connection::next_row(Deadline deadline) {
  std::vector<std::optional<std::string_view>> views;
  if (!TAVOLK_TRY(next_row_cells(deadline, views))) return std::optional<Row>();
  Row cells;
  cells.reserve(views.size());
  for (const auto& view : views) {
    if (view)
      cells.emplace_back(std::string(*view));
    else
      cells.emplace_back(std::monostate());
  }
  return std::optional<Row>(std::move(cells));
}

void Connection::release_result() {
  if (result_ != nullptr) {
    // Only reached at the end of the rows, so freeing reads nothing more.
    mysql_free_result(result_);
    result_ = nullptr;
  }
}

Expected<bool, ClientError> Connection::next_result(Deadline deadline) {
  BrokenIfThrown guard(*this);
  if (result_ != nullptr) {
    // Rows left unread: read them off (bounded by the deadline) before moving on.
    while (true) {
      auto row = TAVOLK_TRY(next_row(deadline));
      if (!row) break;
    }
  }
  if (!mysql_more_results(mysql_)) return false;
  TAVOLK_CHECK(drive([this] { return mysql_next_result_start(&op_int_, mysql_); },
                     [this](int ready) { return mysql_next_result_cont(&op_int_, mysql_, ready); },
                     deadline, kHeldHeaderCharge));
  if (op_int_ > 0) return fail(last_error());
  return op_int_ == 0;
}

Expected<void, ClientError> Connection::prepare(std::string_view sql, Deadline deadline) {
  statement_ = mysql_stmt_init(mysql_);
  if (statement_ == nullptr) return fail(last_error());
  TAVOLK_CHECK(
      drive([&] { return mysql_stmt_prepare_start(&op_int_, statement_, sql.data(), sql.size()); },
            [this](int ready) { return mysql_stmt_prepare_cont(&op_int_, statement_, ready); },
            deadline, kHeldHeaderCharge));
  if (op_int_ != 0) return fail(statement_error());
  return {};
}

Expected<void, ClientError> Connection::execute_prepared(Deadline deadline) {
  TAVOLK_CHECK(
      drive([this] { return mysql_stmt_execute_start(&op_int_, statement_); },
            [this](int ready) { return mysql_stmt_execute_cont(&op_int_, statement_, ready); },
            deadline, kHeldHeaderCharge));
  if (op_int_ != 0) return fail(statement_error());
  statement_columns_.reset();
  return {};
}

unsigned Connection::statement_field_count() const {
  return mysql_stmt_field_count(statement_);
}

std::uint64_t Connection::statement_affected_rows() const {
  my_ulonglong rows = mysql_stmt_affected_rows(statement_);
  return rows == static_cast<my_ulonglong>(-1) ? 0 : rows;
}

std::vector<std::string> Connection::statement_column_names() {
  std::vector<std::string> names;
  MYSQL_RES* meta = mysql_stmt_result_metadata(statement_);
  if (meta == nullptr) return names;
  unsigned count = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < count; ++i)
    names.push_back(to_valid_utf8(std::string_view(fields[i].name, fields[i].name_length)));
  mysql_free_result(meta);
  return names;
}

namespace {

BinaryCell binary_cell_of(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_NULL: return BinaryCell::Empty;
    case MYSQL_TYPE_TINY: return BinaryCell::Fixed1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: return BinaryCell::Fixed2;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT: return BinaryCell::Fixed4;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DOUBLE: return BinaryCell::Fixed8;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return BinaryCell::Date;
    case MYSQL_TYPE_TIME: return BinaryCell::Time;
    default: return BinaryCell::Counted;
  }
}

}  // namespace

void Connection::bind_statement_columns() {
  auto columns = std::make_unique<StatementColumns>();
  MYSQL_RES* meta = mysql_stmt_result_metadata(statement_);
  unsigned count = meta != nullptr ? mysql_num_fields(meta) : 0;
  MYSQL_FIELD* fields = meta != nullptr ? mysql_fetch_fields(meta) : nullptr;
  columns->binds.assign(count, MYSQL_BIND{});
  columns->types.resize(count);
  columns->is_unsigned.resize(count);
  columns->zero_fill.assign(count, 0);
  columns->integers.assign(count, 0);
  columns->doubles.assign(count, 0);
  columns->floats.assign(count, 0);
  columns->times.assign(count, MYSQL_TIME{});
  columns->lengths.assign(count, 0);
  columns->nulls.assign(count, 0);
  columns->errors.assign(count, 0);
  columns->wire.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    MYSQL_BIND& bind = columns->binds[i];
    enum_field_types type = fields[i].type;
    columns->wire[i] = binary_cell_of(type);
    columns->is_unsigned[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
    bind.length = &columns->lengths[i];
    bind.is_null = &columns->nulls[i];
    bind.error = &columns->errors[i];
    switch (type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        columns->types[i] = MYSQL_TYPE_LONGLONG;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &columns->integers[i];
        bind.is_unsigned = columns->is_unsigned[i];
        // No integer column is wider than 255 digits, whatever a server claims.
        if ((fields[i].flags & ZEROFILL_FLAG) != 0)
          columns->zero_fill[i] = std::min<unsigned long>(fields[i].length, 255);
        break;
      case MYSQL_TYPE_FLOAT:
        columns->types[i] = MYSQL_TYPE_FLOAT;
        bind.buffer_type = MYSQL_TYPE_FLOAT;
        bind.buffer = &columns->floats[i];
        break;
      case MYSQL_TYPE_DOUBLE:
        columns->types[i] = MYSQL_TYPE_DOUBLE;
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &columns->doubles[i];
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        columns->types[i] = type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
        bind.buffer_type = type;
        bind.buffer = &columns->times[i];
        bind.buffer_length = sizeof(MYSQL_TIME);
        break;
      default:
        // Everything else arrives as bytes, fetched column by column once its length is
        // known (a zero-length buffer reports the length without copying).
        columns->types[i] = MYSQL_TYPE_STRING;
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = nullptr;
        bind.buffer_length = 0;
        break;
    }
  }
  if (meta != nullptr) mysql_free_result(meta);
  if (count > 0) mysql_stmt_bind_result(statement_, columns->binds.data());
  statement_columns_ = std::move(columns);
}

Expected<bool, ClientError> Connection::next_statement_row_cells(
    Deadline deadline, std::vector<std::optional<std::string_view>>& cells) {
  cells.clear();
  if (!statement_columns_) bind_statement_columns();
  TAVOLK_CHECK(
      drive([this] { return mysql_stmt_fetch_start(&op_int_, statement_); },
            [this](int ready) { return mysql_stmt_fetch_cont(&op_int_, statement_, ready); },
            deadline, kStreamedCharge));
  int ret = op_int_;
  if (ret == MYSQL_NO_DATA) return false;
  if (ret == 1) return fail(statement_error());
  if (ret == MYSQL_DATA_MALFORMED) {
    ClientError malformed = ClientError::client(std::string(kMalformedReplyMessage));
    mark_broken(malformed);
    return fail(std::move(malformed));
  }
  StatementColumns& c = *statement_columns_;
  // The row is parsed where it arrived, the client's read position, up to its packet's end.
  const unsigned char* end = packet_end();
  if (end == nullptr ||
      !binary_row_lengths_hold(mysql_->net.read_pos, end, c.wire.data(), c.lengths.data(),
                               static_cast<unsigned>(c.binds.size()))) {
    ClientError malformed = ClientError::client(std::string(kMalformedReplyMessage));
    mark_broken(malformed);
    return fail(std::move(malformed));
  }
  c.text.clear();
  c.spans.clear();
  for (unsigned i = 0; i < c.binds.size(); ++i) {
    if (c.nulls[i]) {
      c.spans.emplace_back(StatementColumns::kNullCell, 0);
      continue;
    }
    const std::size_t start = c.text.size();
    switch (c.types[i]) {
      case MYSQL_TYPE_LONGLONG:
        if (c.is_unsigned[i])
          append_cell_text(c.text, static_cast<std::uint64_t>(c.integers[i]));
        else
          append_cell_text(c.text, c.integers[i]);
        if (c.text.size() - start < c.zero_fill[i])
          c.text.insert(start, c.zero_fill[i] - (c.text.size() - start), '0');
        break;
      case MYSQL_TYPE_FLOAT: append_cell_text(c.text, c.floats[i]); break;
      case MYSQL_TYPE_DOUBLE: append_cell_text(c.text, c.doubles[i]); break;
      case MYSQL_TYPE_DATETIME: {
        const MYSQL_TIME& t = c.times[i];
        append_cell_text(
            c.text,
            DateTimeValue{static_cast<std::uint16_t>(t.year), static_cast<std::uint8_t>(t.month),
                          static_cast<std::uint8_t>(t.day), static_cast<std::uint8_t>(t.hour),
                          static_cast<std::uint8_t>(t.minute), static_cast<std::uint8_t>(t.second),
                          static_cast<std::uint32_t>(t.second_part)});
        break;
      }
      case MYSQL_TYPE_TIME: {
        const MYSQL_TIME& t = c.times[i];
        // The client folds days into hours; split them back.
        append_cell_text(
            c.text,
            TimeValue{t.neg != 0, t.hour / 24, static_cast<std::uint8_t>(t.hour % 24),
                      static_cast<std::uint8_t>(t.minute), static_cast<std::uint8_t>(t.second),
                      static_cast<std::uint32_t>(t.second_part)});
        break;
      }
      default: {
        // Bytes are fetched straight into the row's text.
        if (c.lengths[i] > 0) {
          c.text.resize(start + c.lengths[i]);
          MYSQL_BIND bind{};
          unsigned long length = 0;
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = c.text.data() + start;
          bind.buffer_length = c.lengths[i];
          bind.length = &length;
          if (mysql_stmt_fetch_column(statement_, &bind, i, 0) != 0) return fail(statement_error());
        }
        break;
      }
    }
    c.spans.emplace_back(start, c.text.size() - start);
  }
  // Views are taken once the text has stopped growing.
  for (const auto& [start, size] : c.spans)
    cells.push_back(
        start == StatementColumns::kNullCell
            ? std::nullopt
            : std::optional<std::string_view>(std::string_view(c.text).substr(start, size)));
  return true;
}

bool Connection::statement_more_results() const {
  return mysql_stmt_more_results(statement_);
}

Expected<bool, ClientError> Connection::next_statement_result(Deadline deadline) {
  if (!mysql_stmt_more_results(statement_)) return false;
  TAVOLK_CHECK(
      drive([this] { return mysql_stmt_next_result_start(&op_int_, statement_); },
            [this](int ready) { return mysql_stmt_next_result_cont(&op_int_, statement_, ready); },
            deadline, kHeldHeaderCharge));
  if (op_int_ > 0) return fail(statement_error());
  statement_columns_.reset();
  return op_int_ == 0;
}

void Connection::close(Deadline deadline) {
  if (mysql_ == nullptr) return;
  if (broken_ || result_ != nullptr) {
    abandon();
    return;
  }
  if (statement_ != nullptr) {
    auto closed =
        drive([this] { return mysql_stmt_close_start(&op_bool_, statement_); },
              [this](int ready) { return mysql_stmt_close_cont(&op_bool_, statement_, ready); },
              deadline);
    if (!closed) {
      abandon();
      return;
    }
    statement_ = nullptr;
  }
  int fd = mysql_get_socket(mysql_);
  auto closed = drive([this] { return mysql_close_start(mysql_); },
                      [this](int ready) { return mysql_close_cont(mysql_, ready); }, deadline);
  if (!closed) {
    // The close itself is under way inside the client, which frees the connection when it
    // ends: cut the stream so that it ends now.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (int i = 0; interrupted_ && i < 1000; ++i)
      if (interrupted_(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT |
                       MYSQL_WAIT_TIMEOUT) == 0)
        break;
    interrupted_ = nullptr;
  }
  mysql_ = nullptr;  // mysql_close_cont freed it
}

void Connection::wake_sending() {
  woken_ = true;
  // Ends a wait in progress; the waiting thread then sees the flag.
  asio::post(reactor_, [] {});
}

void Connection::abandon() {
  if (mysql_ == nullptr) return;
  int fd = mysql_get_socket(mysql_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // An operation stopped at its deadline is still suspended inside the client: let it run
  // to its (now immediate) failure so that its state is released.
  for (int i = 0; interrupted_ && i < 1000; ++i) {
    if (interrupted_(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT) ==
        0)
      break;
  }
  interrupted_ = nullptr;
  if (result_ != nullptr) {
    mysql_free_result(result_);
    result_ = nullptr;
  }
  if (statement_ != nullptr) {
    mysql_stmt_close(statement_);
    statement_ = nullptr;
  }
  mysql_close(mysql_);
  mysql_ = nullptr;
}

}  // namespace tavolk::mysql
