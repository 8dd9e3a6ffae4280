#include "tunnel_report.hpp"

namespace tavolk::ssh {

std::string SshTunnelReport::describe() const {
  std::string text =
      "The connection went through the SSH tunnel via " + destination_ + " to " + target_ + "; ";
  std::lock_guard lock(mutex_);
  if (!trouble_) return text + "the SSH side saw nothing go wrong.";
  // A note may be older than the failure it is shown with: its age lets the reader judge.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - seen_at_).count();
  if (seconds < 1) return text + "just before, " + *trouble_ + ".";
  return text + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " before, " +
         *trouble_ + ".";
}

void SshTunnelReport::note(std::string what) {
  std::lock_guard lock(mutex_);
  trouble_ = std::move(what);
  seen_at_ = Clock::now();
}

}  // namespace tavolk::ssh
