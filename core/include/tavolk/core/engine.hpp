// The engine contract. Every engine implements EngineConnector (one stateless object per
// engine, registered once) and EngineSession (one object per open connection). The command
// layer and the session registry see only these operations; they never look inside an
// engine, and engines share no code with one another.
//
// Threads: every operation blocks its calling thread until it is done; the command layer
// calls them from its blocking pool. A session is shared between the registry, its metric
// sampler and the commands running on it, so all its operations may be called from several
// threads at once; `cancel_console` in particular is called while `run_console` blocks on
// another thread. The command layer adds no time limit: each engine bounds its own work and
// reports its own limit's message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavolk/core/connection.hpp"
#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk {

// What a connect probe found.
struct ServerInfo {
  EngineKind engine = EngineKind::Postgres;
  std::string flavor;
  std::string version;
  bool operator==(const ServerInfo&) const = default;
};

// One view (tab) of a session: "overview", "sessions", ..., "console".
struct ViewDescriptor {
  std::string id;
  std::string title;
  bool operator==(const ViewDescriptor&) const = default;
};

// Builds a ViewDescriptor from copies of both texts, exactly as given.
ViewDescriptor view_descriptor(std::string_view id, std::string_view title);

// One metric sample: gauges (levels shown as they are) and counters (running totals shown
// as per-second rates), each a list of (fixed metric key, number) in the engine's order.
struct SeriesSample {
  std::vector<std::pair<std::string, double>> gauges;
  std::vector<std::pair<std::string, double>> counters;
};

// A local address on 127.0.0.1 that an SSH tunnel forwards to the database server.
struct TunnelAddress {
  std::string host;  // always "127.0.0.1"
  std::uint16_t port = 0;
  bool operator==(const TunnelAddress&) const = default;
};

class EngineSession {
 public:
  virtual ~EngineSession() = default;

  // The probe's findings; the same for the session's whole life.
  virtual const ServerInfo& server() const = 0;
  // The session's views in display order, the console last when the engine has one.
  virtual std::vector<ViewDescriptor> views() const = 0;
  // The report of one view. `params` is null when the view takes none. Fails with
  // UnknownView for a view the engine lacks, or the engine's own Query/Connection error.
  virtual Result<json::Value> load_view(const std::string& view, const json::Value& params) = 0;
  // One metric sample; the sampler drops a failed one.
  virtual Result<SeriesSample> load_series() = 0;
  // Runs console input and answers the engine's console output. By default the engine has
  // no console: InvalidInput "this server has no console".
  virtual Result<json::Value> run_console(const std::string& input);
  // Asks the running console request to stop. By default succeeds at once.
  virtual Result<void> cancel_console();
  // Called once when the registry drops the session (disconnect, its connection saved or
  // deleted) while requests may still hold it: the session stops the work that would
  // otherwise outlive it, such as a console run, and releases what it can once that work
  // has returned. It may be called under the registry's lock, so it must not block. By
  // default does nothing.
  virtual void dropped() {}
};

class EngineConnector {
 public:
  virtual ~EngineConnector() = default;

  virtual EngineKind kind() const = 0;
  // Opens a session. With `tunnel`, the engine reaches its server through that local
  // address instead of the configured host and port (TLS names are still checked against
  // the configured host).
  virtual Result<std::unique_ptr<EngineSession>> connect(const ConnectionConfig& config,
                                                         std::optional<std::string> password,
                                                         std::optional<TunnelAddress> tunnel) = 0;
};

// Keeps an SSH tunnel open; releasing it stops the tunnel and closes its local port.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
};

// The SSH tunnel service as the session registry sees it. Usable from any thread and by
// several connects at once.
class TunnelOpener {
 public:
  virtual ~TunnelOpener() = default;

  struct Opened {
    TunnelAddress address;
    std::unique_ptr<TunnelHandle> handle;
  };
  // Opens a tunnel to target_host:target_port through the SSH server of `ssh`. Fails with
  // Connection (the tunnel's own message), UnknownHostKey or HostKeyChanged.
  virtual Result<Opened> open(const SshConfig& ssh, std::optional<std::string> secret,
                              const std::string& target_host, std::uint16_t target_port) = 0;
};

}  // namespace tavolk
