// What one tunnel tells about itself when a failure behind it is reported: the SSH server,
// the host it forwards to, and the latest trouble its thread saw on the SSH side (a forward
// the server would not open or closed, data it stopped taking, the SSH connection's end).
//
// Thread safety: the tunnel's thread notes, any thread describes; a mutex guards the note.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "tavolk/core/engine.hpp"

namespace tavolk::ssh {

class SshTunnelReport final : public TunnelReport {
 public:
  // `destination` as ssh_destination writes it, `target` as "host:port".
  SshTunnelReport(std::string destination, std::string target)
      : destination_(std::move(destination)), target_(std::move(target)) {}

  // "The connection went through the SSH tunnel via {destination} to {target}; ", then a
  // request to open a forwarded connection that still waits for the server's answer, and the
  // latest trouble, each with how long before it was seen; or "the SSH side saw nothing go
  // wrong".
  std::string describe() const override;

  // Keeps `what` (a clause such as "the SSH server closed a forwarded connection") as the
  // latest trouble, seen now.
  void note(std::string what);
  // The same, and the oldest request still waiting (as set_open_waiting_since) with it.
  void note(std::string what, std::optional<std::chrono::steady_clock::time_point> waiting_since);
  // Since when the oldest request to open a forwarded connection has waited for the server's
  // answer; none when no request waits.
  void set_open_waiting_since(std::optional<std::chrono::steady_clock::time_point> since);

  const std::string& target() const { return target_; }

 private:
  using Clock = std::chrono::steady_clock;
  const std::string destination_;
  const std::string target_;
  mutable std::mutex mutex_;
  std::optional<std::string> trouble_;                   // REQUIRES: mutex_
  Clock::time_point seen_at_;                            // REQUIRES: mutex_
  std::optional<Clock::time_point> open_waiting_since_;  // REQUIRES: mutex_
};

}  // namespace tavolk::ssh
