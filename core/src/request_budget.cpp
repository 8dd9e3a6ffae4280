#include "tavolk/core/request_budget.hpp"

#include <algorithm>
#include <utility>

#include "tavolk/core/text.hpp"

namespace tavolk {

struct BudgetState {
  explicit BudgetState(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};

  bool take(std::size_t bytes) noexcept {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
      if (bytes > limit - now) return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    std::size_t top = peak.load(std::memory_order_relaxed);
    while (now + bytes > top &&
           !peak.compare_exchange_weak(top, now + bytes, std::memory_order_relaxed)) {
    }
    return true;
  }
  void give(std::size_t bytes) noexcept { held.fetch_sub(bytes, std::memory_order_relaxed); }
};

namespace {

// A raw pointer would dangle once the request's own handle ended while a hold taken on this
// thread still counts against it; the thread keeps a share instead.
thread_local std::shared_ptr<BudgetState> current_state;

}  // namespace

RequestBudget::RequestBudget(std::size_t limit) : state_(std::make_shared<BudgetState>(limit)) {}

RequestBudget::RequestBudget(std::shared_ptr<BudgetState> state) noexcept
    : state_(std::move(state)) {}

RequestBudget RequestBudget::for_cap(std::size_t cap) {
  return RequestBudget(cap * kRequestBudgetCaps);
}

RequestBudget RequestBudget::current() noexcept {
  return RequestBudget(current_state);
}

RequestBudget RequestBudget::current_or_for_cap(std::size_t cap) {
  return current_state ? RequestBudget(current_state) : for_cap(cap);
}

RequestBudget::Scope::Scope(const RequestBudget& budget) noexcept
    : previous_(std::exchange(current_state, budget.state_)) {}

RequestBudget::Scope::~Scope() {
  current_state = std::move(previous_);
}

std::size_t RequestBudget::held() const noexcept {
  return state_ ? state_->held.load(std::memory_order_relaxed) : 0;
}

std::size_t RequestBudget::peak() const noexcept {
  return state_ ? state_->peak.load(std::memory_order_relaxed) : 0;
}

std::size_t RequestBudget::limit() const noexcept {
  return state_ ? state_->limit : 0;
}

bool RequestBudget::fits(std::size_t bytes) const noexcept {
  return !state_ || bytes <= state_->limit - state_->held.load(std::memory_order_relaxed);
}

std::string RequestBudget::refusal() const {
  return "the request would hold more than " + size_text(limit()) + " at once";
}

BudgetHold::BudgetHold(const RequestBudget& budget) noexcept : state_(budget.state_) {}

BudgetHold::~BudgetHold() {
  reset();
}

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BudgetHold::add(std::size_t bytes) noexcept {
  if (state_ && !state_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

std::size_t BudgetHold::add_up_to(std::size_t bytes) noexcept {
  if (!state_) {
    bytes_ += bytes;
    return bytes;
  }
  std::size_t now = state_->held.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t room = state_->limit - std::min(now, state_->limit);
    const std::size_t taken = std::min(bytes, room);
    if (state_->take(taken)) {
      bytes_ += taken;
      return taken;
    }
    now = state_->held.load(std::memory_order_relaxed);
  }
}

bool BudgetHold::resize(std::size_t bytes) noexcept {
  if (bytes >= bytes_) return add(bytes - bytes_);
  if (state_) state_->give(bytes_ - bytes);
  bytes_ = bytes;
  return true;
}

void BudgetHold::reset() noexcept {
  if (state_ && bytes_ != 0) state_->give(bytes_);
  bytes_ = 0;
}

}  // namespace tavolk
