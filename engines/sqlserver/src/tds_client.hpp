// Our TDS 7.4 client: pre-login with encryption negotiated (TLS records carried inside
// pre-login packets during the handshake, then either the whole session or only the Login7
// packet encrypted), Login7 with a SQL login, SQL batches with ALL_HEADERS, the token
// stream of one batch as result items, and the Attention exchange.
//
// Every socket operation blocks its calling thread until it completes, its deadline passes
// or `interrupt` is called from another thread; the socket is read only through the
// counting reader, so every received byte (TLS overhead included) is charged against the
// wire limit while it is read. The connection's io runs on that calling thread, so what it
// allocates while it reads a reply is charged to the caller's request (request_budget.hpp).
//
// Thread safety: one TdsConnection is used by one thread at a time, except `interrupt`,
// which any thread may call at any time.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavolk/core/result.hpp"
#include "tavolk/core/tls.hpp"
#include "values.hpp"

namespace tavolk::sqlserver {

// The most bytes one connection may receive between two resets of its counter. A server
// (or anything pretending to be one) cannot make a request hold more than this in memory.
inline constexpr std::uint64_t kWireLimitBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kWireLimitText =
    "SQL Server response exceeded the wire byte limit";

// A failure of the client. `text` is the display text with its fixed prefix ("Token
// error: ...", "Protocol error: ...", "An error occurred during the attempt of performing
// I/O: ...").
struct TdsError {
  enum class Kind : std::uint8_t {
    Io,
    Protocol,
    Encoding,
    Server,
    Tls,
    Routing,
    TimedOut,     // the operation's deadline passed
    Interrupted,  // `interrupt` was called
  };
  Kind kind = Kind::Protocol;
  std::string text;
};

template <class T>
using TdsResult = Expected<T, TdsError>;

TdsError io_error(std::string_view detail);
TdsError protocol_error(std::string_view detail);

enum class EncryptionLevel : std::uint8_t { Off, Required };

// Where the server certificate's chain must lead: the system store, or one CA file that is
// read at each handshake (".pem"/".crt" as PEM holding exactly one certificate, ".der" as
// one DER certificate).
struct TrustSetting {
  std::optional<std::string> ca_file;  // home-expanded path
};

struct TdsConfig {
  std::string host;  // the TLS server name and the Login7 server name
  std::string database;
  std::string user;
  std::string password;
  std::string application = "Tavolk Varnel";
  EncryptionLevel encryption = EncryptionLevel::Off;
  TrustSetting trust;
};

// The items of one batch's result stream.
struct ColumnInfo {
  std::string name;
};
struct ResultMetadata {
  std::size_t index = 0;  // the result set's place within the batch, from 0
  std::vector<ColumnInfo> columns;
};
// A row ended: its cells went to the RowSink the stream is read with.
struct ResultRow {};
struct EndOfStream {};
using ResultItem = std::variant<ResultMetadata, ResultRow, EndOfStream>;

// Takes the cells of a batch's rows as the stream decodes them, in column order after each
// begin_row: each as its cell text (sqlserver_cell_text's), none for NULL. The text is a
// view of the received bytes when they are already UTF-8, else of one buffer the stream
// reuses; it lives until the call returns. A row stopped by a deadline or an interrupt is
// begun again when the read is taken up.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin_row() = 0;
  virtual void cell(std::optional<std::string_view> text) = 0;
};

// Keeps nothing: for replies read only to their end.
class DroppedRows final : public RowSink {
 public:
  void begin_row() override {}
  void cell(std::optional<std::string_view>) override {}
};

// The error text of a CA file failure, shown after the engine's sign-in prefix.
inline constexpr std::string_view kCaUnreadable = "Could not read provided CA certificate!";
inline constexpr std::string_view kCaExtension =
    "Provided CA certificate with unsupported file-extension! Supported types are pem, crt "
    "and der.";

// Reads a CA file under the rules above: its one certificate as a bundle, or the client's
// error text.
TdsResult<tls::CaBundle> read_trust_file(const std::string& path);

class TdsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  TdsConnection();
  ~TdsConnection();
  TdsConnection(const TdsConnection&) = delete;
  TdsConnection& operator=(const TdsConnection&) = delete;

  // The operations below stop at this time (TimedOut); none by default.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void clear_deadline() { deadline_.reset(); }
  // Makes the operation in progress, and every later one until `clear_interrupt`, fail
  // with Interrupted. Safe from any thread.
  void interrupt();
  void clear_interrupt();

  // Resolves `host` and connects to each address in turn; switches Nagle off. Failures:
  // Io "reach" (no address accepted) or Io "nodelay".
  enum class ConnectFailure : std::uint8_t { Unreachable, NoDelay, TimedOut, Interrupted };
  Expected<void, ConnectFailure> connect(const std::string& host, std::uint16_t port);

  // Pre-login, TLS as the encryption table demands, Login7; reads the login answer.
  TdsResult<void> sign_in(const TdsConfig& config);

  // Sends `sql` as one SQLBatch, after reading what is left of the reply before it. Then
  // `next_item` yields the result stream; an error the server reports is returned (Server)
  // at once, the rest of its reply left for the next batch to read past (a connection that
  // is closed next reads nothing more). After any other failure, except a deadline or an
  // interrupt, the connection is unusable.
  TdsResult<void> send_batch(std::string_view sql);
  TdsResult<ResultItem> next_item(RowSink& rows);
  // Reads the rest of the current stream and drops it; an error in it is returned.
  TdsResult<void> drain();
  // The last reply was read to its end (after a server's error it may not have been, and
  // its rest may never come): a connection for which this is false is not reused.
  bool reply_ended() const;

  // Sends an Attention; then reads on from where a stopped read left off, dropping
  // everything, until a DONE, DONEPROC or DONEINPROC with the attention bit. An error the
  // server reports on the way fails the wait with that error.
  TdsResult<void> send_attention();
  TdsResult<void> await_attention_ack();

  // Received bytes of this connection; the holder may store 0 into it.
  std::shared_ptr<std::atomic<std::uint64_t>> wire_bytes() const { return wire_bytes_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<std::uint64_t>> wire_bytes_;
};

}  // namespace tavolk::sqlserver
