// A fake SSH tunnel opener for tests of the session registry: it opens nothing, answers a
// local address on 127.0.0.1 with a fresh port, records every call, and counts the tunnels
// whose handle is still held, so a test can see that a tunnel was stopped.
//
// Thread safety: all operations may be called from any thread at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavolk/core/engine.hpp"

namespace tavolk::testing {

// A tunnel's report whose text a test sets; every tunnel of one opener shares it.
class FakeTunnelReport final : public TunnelReport {
 public:
  std::string describe() const override;
  void set_text(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

struct FakeTunnelCall {
  SshConfig ssh;
  std::optional<std::string> secret;
  std::string target_host;
  std::uint16_t target_port = 0;
};

class FakeTunnelOpener final : public TunnelOpener {
 public:
  FakeTunnelOpener();

  Result<Opened> open(const SshConfig& ssh, std::optional<std::string> secret,
                      const std::string& target_host, std::uint16_t target_port) override;

  // The next open fails with `error` (queued: one failure per call), e.g. UnknownHostKey.
  void fail_next(CoreError error);
  // Runs at the start of every open, after the call was recorded: sleeps, gates.
  void set_before_open(std::function<void()> hook);

  // From now on, tunnels report `text` (their handles share one report, so a later call
  // changes what tunnels already open say); without a call they have no report.
  void set_report(std::string text);

  std::vector<FakeTunnelCall> calls() const;
  // Tunnels opened and not yet stopped (their handle not yet released).
  std::size_t open_tunnels() const;
  // Tunnels stopped so far.
  std::size_t stopped_tunnels() const;

  // The first local port answered; later opens count up from it.
  static constexpr std::uint16_t kFirstPort = 40000;

 private:
  struct Counters {
    std::mutex mutex;
    std::size_t open = 0;
    std::size_t stopped = 0;
  };
  class Handle;

  mutable std::mutex mutex_;
  std::deque<CoreError> failures_;
  std::function<void()> before_open_;
  std::vector<FakeTunnelCall> calls_;
  std::uint16_t next_port_ = kFirstPort;
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<FakeTunnelReport> report_;
};

}  // namespace tavolk::testing
