/*
 * Keeps the latest trouble and the oldest unanswered open request of one tunnel, and turns them
 * into a sentence for an error message. Writers overwrite the stored values and describe() reads
 * them under the same mutex, so a trouble is shown with its own time.
 */
#include "tunnel_report.hpp"

namespace tavolk::ssh {

namespace {

// A note may be older than the failure it is shown with: its age lets the reader judge.
std::string age_text(std::chrono::steady_clock::duration age) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (seconds < 1) return "just before";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " before";
}

}  // namespace

std::string SshTunnelReport::describe() const {
  std::string text =
      "The connection went through the SSH tunnel via " + destination_ + " to " + target_ + "; ";
  // Taken before the lock: a note stored while this call waits for the mutex gives a negative age,
  // which age_text shows as "just before".
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  if (!trouble_ && !open_waiting_since_) return text + "the SSH side saw nothing go wrong.";
  if (open_waiting_since_) {
    text += "a request to open a connection to " + target_ + ", made " +
            age_text(now - *open_waiting_since_) + ", has no answer from the SSH server yet";
    if (trouble_) text += "; ";
  }
  if (trouble_) text += age_text(now - seen_at_) + ", " + *trouble_;
  return text + ".";
}

void SshTunnelReport::note(std::string what) {
  std::lock_guard lock(mutex_);
  trouble_ = std::move(what);
  seen_at_ = Clock::now();
}

void SshTunnelReport::note(std::string what, std::optional<Clock::time_point> waiting_since) {
  // One lock covers all three fields, so describe() cannot pair the new trouble with the previous
  // waiting time.
  std::lock_guard lock(mutex_);
  trouble_ = std::move(what);
  seen_at_ = Clock::now();
  open_waiting_since_ = waiting_since;
}

void SshTunnelReport::set_open_waiting_since(std::optional<Clock::time_point> since) {
  std::lock_guard lock(mutex_);
  open_waiting_since_ = since;
}

}  // namespace tavolk::ssh
