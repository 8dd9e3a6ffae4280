// The host events of the test host as server-sent events: every GET /__events connection is
// one subscriber with its own queue; an event is queued for every subscriber present when it
// is emitted.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_bridge.hpp"

namespace tavolk::testing::host {

class EventHub final : public app::EventEmitter {
 public:
  class Subscriber {
   public:
    // The queued event texts ("event: NAME\ndata: JSON\n\n"), waiting up to `patience` for
    // the first; empty when none came.
    std::string take(std::chrono::milliseconds patience);

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> queue_;
  };

  // Queues `payload` as the event `event` for every subscriber.
  void emit(const std::string& event, const json::Value& payload) override;

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace tavolk::testing::host
