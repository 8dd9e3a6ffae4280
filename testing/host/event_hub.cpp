#include "event_hub.hpp"

#include <algorithm>

#include "tavolk/core/json/write.hpp"

namespace tavolk::testing::host {

std::string EventHub::Subscriber::take(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, patience, [this] { return !queue_.empty(); });
  std::string out;
  for (const std::string& event : queue_) out += event;
  queue_.clear();
  return out;
}

void EventHub::emit(const std::string& event, const json::Value& payload) {
  // Our event names never hold a line break, and compact JSON never does either, so each
  // event is exactly one "event:" and one "data:" line.
  const std::string text = "event: " + event + "\ndata: " + json::write(payload) + "\n\n";
  std::lock_guard lock(mutex_);
  for (const auto& subscriber : subscribers_) {
    std::lock_guard queue_lock(subscriber->mutex_);
    subscriber->queue_.push_back(text);
    subscriber->arrived_.notify_all();
  }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber),
                     subscribers_.end());
}

}  // namespace tavolk::testing::host
