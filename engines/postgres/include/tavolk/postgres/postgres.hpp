// The PostgreSQL engine: the connector that the session registry keeps under
// EngineKind::Postgres, and through it the sessions it opens (views, metric sample, console
// with Safe Mode, console cancel). Everything goes over libpq, except the console's cancel
// request, which the engine sends itself so that it travels inside TLS when the session
// does and gives up after a bounded time.
//
// Thread safety: the connector holds only its trust store and may connect from several
// threads at once. A session's operations may be called from several threads at once, as
// the engine contract allows; `cancel_console` reaches a running `run_console`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::postgres {

// Where TLS certificates of PostgreSQL servers are checked against. The system store in
// production; tests hand in their own CA.
struct TrustStore {
  static constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string ca_file = kSystemCaFile;
};

// The limits of the console that the client keeps itself; tests shorten them.
struct ConsoleLimits {
  // Sending one input: the server's statement timeout cannot end a run whose input never
  // reached the server (a connection or tunnel that stopped taking data), so the client
  // gives up after the same two minutes.
  std::chrono::milliseconds send{120'000};
  // Waiting for a statement's answer: the server ends a console statement at its own
  // two-minute time-out, but cannot help when its answer is lost on the way, nor when the
  // user has lifted the time-out; past this the console cancels the statement as the user
  // would, and the grace below follows. Each statement of an input has its own.
  std::chrono::milliseconds run{120'000};
  // How much longer than `run` the console waits before that cancel: the server's own
  // time-out starts once the input has reached it, a little after the console's clock, and
  // its error, sent where the server is there to send it, comes first and is shown as it is.
  std::chrono::milliseconds run_margin{1'000};
  // Waiting for a statement to end after a cancel: a server (or a tunnel) that drops the
  // cancel request would leave the run waiting for as long as the statement takes, so past
  // this the console closes its connection. Longer than a cancel request may take itself.
  std::chrono::milliseconds cancel_grace{20'000};
  // A cancel request as a whole: connecting, the TLS handshake, sending it and the server's
  // closing of the connection, which says it was passed on.
  std::chrono::milliseconds cancel{10'000};
};

// How long the client waits for the answer to one statement of a probe or a connection's
// setup, and for a view or a metric sample as a whole (waiting behind an earlier request on
// the main connection and reopening it included). The server ends such a statement at its
// own 30-second time-out; this ends the wait on a server or a tunnel that stopped answering
// altogether.
struct ReplyLimits {
  std::chrono::milliseconds reply{45'000};
};

class PostgresConnector final : public EngineConnector {
 public:
  // Also removes every PG* variable from the process environment, so that no PGSERVICE,
  // PGHOSTADDR, PGOPTIONS or PGPASSWORD of the user's shell can steer a connection. Build
  // the connector during start-up, before other threads read the environment.
  explicit PostgresConnector(TrustStore trust = {}, ConsoleLimits console = {},
                             ReplyLimits replies = {});

  EngineKind kind() const override { return EngineKind::Postgres; }

  // Opens the session's main connection (TLS verified against the configured host when the
  // configuration asks for it, also through a tunnel address), probes the server and
  // returns the session. Fails with Connection when the server cannot be reached, opened or
  // logged in to, and with Query when the session setup or the probe fails.
  Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                 std::optional<std::string> password,
                                                 std::optional<TunnelAddress> tunnel) override;

 private:
  TrustStore trust_;
  ConsoleLimits console_;
  ReplyLimits replies_;
};

}  // namespace tavolk::postgres
