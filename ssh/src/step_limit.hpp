// The time one step of opening a tunnel may take (sign-in, the test channel), shared by the
// libssh calls and the agent connection that the step makes.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace tavolk::ssh {

struct StepLimit {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds length;  // for the message that names the step

  static StepLimit from_now(std::chrono::milliseconds length) {
    return {std::chrono::steady_clock::now() + length, length};
  }
};

// Whole milliseconds until `deadline` (rounded up, as a poll timeout), 0 once it has passed.
inline int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 1LL << 30));
}

// "10 seconds", "1 second", or "300 ms" for a length that is not whole seconds.
inline std::string limit_text(std::chrono::milliseconds length) {
  auto ms = length.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

}  // namespace tavolk::ssh
