// A scripted MySQL server on 127.0.0.1, for what a real server never does: it greets with the
// protocol's version 10 handshake naming the sign-in method of the script's choice, reads the
// client's handshake response, and then hands the connection to the script, which reads the
// client's packets and writes raw replies: a switch to a method that sends the password in
// clear, a result announcing four billion columns, a cell whose length runs past its packet.
// Every byte a client sent is kept, so a test can prove that a secret never arrived.
//
// Its packet code follows the protocol's description and shares nothing with the engine's
// client. TLS is offered only when the script names a certificate; a client that asks for it
// then signs in over TLS.
//
// Thread safety: all operations may be called from any thread at once. Each connection is
// served on its own thread, where the script runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/testing/loopback_listener.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tavolk::testing {

// Encoders of server packets' payloads, for scripts.
namespace mysql_wire {
std::string lenenc_int(std::uint64_t value);
std::string lenenc_text(std::string_view text);
std::string ok(std::uint64_t affected_rows = 0, std::uint16_t status = 0x0002);
// The end of column definitions or rows (the client is not offered CLIENT_DEPRECATE_EOF).
// Status 0x0008 (more results exist) announces a further result.
std::string eof(std::uint16_t status = 0x0002);
std::string error(std::uint16_t code, std::string_view sqlstate, std::string_view message);
// The first packet of a result: its column count.
std::string column_count(std::uint64_t count);
// A column named `name`, of the protocol's type number `type` (VAR_STRING, utf8mb4, unless
// told; 0x08 is LONGLONG).
std::string column(std::string_view name, std::uint8_t type = 0xfd);
// A text-protocol row; nullopt is NULL.
std::string row(const std::vector<std::optional<std::string>>& cells);
// A request to sign in with another method, with that method's first data.
std::string auth_switch(std::string_view method, std::string_view data);
}  // namespace mysql_wire

// One client's connection as the script sees it.
class FakeMysqlConnection {
 public:
  FakeMysqlConnection(int fd, std::function<void(std::string_view)> record)
      : fd_(fd), record_(std::move(record)) {}
  ~FakeMysqlConnection();
  FakeMysqlConnection(const FakeMysqlConnection&) = delete;
  FakeMysqlConnection& operator=(const FakeMysqlConnection&) = delete;

  // The next packet's payload; nullopt once the client closed or sent something malformed.
  std::optional<std::string> read_packet();
  // Writes one packet with the next sequence number (several, as the protocol splits a
  // payload of 16 MiB or more); false once the client is gone.
  bool write_packet(std::string_view payload);
  // Writes several packets in one send: a reply the client reads at once.
  bool write_packets(const std::vector<std::string>& payloads);
  // Writes bytes as they are, no framing (a header claiming more than follows, say).
  bool write_raw(std::string_view bytes);
  // A result with text columns and rows, ending with EOF packets.
  bool write_result(const std::vector<std::string>& columns,
                    const std::vector<std::vector<std::optional<std::string>>>& rows);
  // True once the client asked for TLS and the handshake completed.
  bool uses_tls() const { return ssl_ != nullptr; }

 private:
  friend class FakeMysqlServer;
  bool start_tls(SSL_CTX* context);
  long receive(char* into, std::size_t size);
  bool send_all(std::string_view bytes);
  std::string frame(std::string_view payload);

  int fd_;
  SSL* ssl_ = nullptr;
  std::function<void(std::string_view)> record_;
  std::uint8_t sequence_ = 0;
  std::string buffer_;
};

struct FakeMysqlScript {
  // With a certificate and key (PEM files), the greeting offers TLS.
  std::string tls_cert_file;
  std::string tls_key_file;
  // The sign-in method the greeting names, and its 20 bytes of challenge.
  std::string greeting_method = "mysql_native_password";
  // When set, the first packet as it is instead of the greeting (one cut short, say).
  std::optional<std::string> greeting;
  // When it answers true for a connection's number (0 for the first accepted), that
  // connection's TLS handshake stalls: the server takes what the client sends and never
  // answers, until the client goes or the server stops.
  std::function<bool(int number)> stall_tls;
  // Runs after the client's handshake response (its payload is the argument) and finishes the
  // sign-in; false ends the connection. The default accepts anyone with an OK packet.
  std::function<bool(FakeMysqlConnection&, const std::string& response)> sign_in;
  // Each command after sign-in: its first byte (0x03 is a text query) and the rest. False
  // ends the connection. The default answers every query with an OK packet.
  std::function<bool(FakeMysqlConnection&, std::uint8_t command, const std::string& body)> command;
};

class FakeMysqlServer {
 public:
  static constexpr std::string_view kChallenge = "0123456789abcdefghij";

  explicit FakeMysqlServer(FakeMysqlScript script);
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Every byte every client sent so far (after TLS was taken off), in arrival order.
  std::string received() const;
  int connections() const { return listener_.connections(); }

 private:
  void serve(int fd, std::uint32_t id);

  struct FreeTls {
    void operator()(SSL_CTX* context) const;
  };
  static std::unique_ptr<SSL_CTX, FreeTls> load_tls(const FakeMysqlScript& script);

  FakeMysqlScript script_;
  std::unique_ptr<SSL_CTX, FreeTls> tls_;
  mutable std::mutex mutex_;
  std::string received_;
  // Last, so that its connections end before the TLS context goes.
  LoopbackListener listener_;
};

}  // namespace tavolk::testing
