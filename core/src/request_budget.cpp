#include "tavolk/core/request_budget.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "tavolk/core/text.hpp"

namespace tavolk {

// A budget's count lives as long as anything is charged to it: its handles (RequestBudget,
// BudgetHold, a thread's scope) and every block operator new charged to it, which may be freed
// long after the request ended, on another thread. Both are one word, so that the last of them
// to go, whichever it is, sees it and frees the state.
struct BudgetState {
  explicit BudgetState(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  // The bytes held, shifted left by one, with the lowest bit set while a handle remains.
  std::atomic<std::size_t> word{kHandles};
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> overrun{false};

  static constexpr std::size_t kHandles = 1;

  std::size_t held() const noexcept { return word.load(std::memory_order_relaxed) >> 1; }

  bool take(std::size_t bytes) noexcept {
    std::size_t now = word.load(std::memory_order_relaxed);
    do {
      const std::size_t held_now = now >> 1;
      if (held_now > limit || bytes > limit - held_now) return false;
    } while (!word.compare_exchange_weak(now, now + (bytes << 1), std::memory_order_relaxed));
    raise_peak((now >> 1) + bytes);
    return true;
  }
  // Takes `bytes` whether they fit or not.
  void force(std::size_t bytes) noexcept {
    const std::size_t now = word.fetch_add(bytes << 1, std::memory_order_relaxed);
    raise_peak((now >> 1) + bytes);
    if ((now >> 1) + bytes > limit) overrun.store(true, std::memory_order_relaxed);
  }
  void raise_peak(std::size_t now) noexcept {
    std::size_t top = peak.load(std::memory_order_relaxed);
    while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
  }
  // Gives `bytes` back; the state is freed when they were the last thing keeping it.
  static void give(BudgetState* state, std::size_t bytes) noexcept {
    if (bytes == 0) return;
    if (state->word.fetch_sub(bytes << 1, std::memory_order_acq_rel) == bytes << 1) delete state;
  }
  // The last handle went: the state goes now, or with the last block still charged to it.
  static void release(BudgetState* state) noexcept {
    if (state->word.fetch_and(~kHandles, std::memory_order_acq_rel) == kHandles) delete state;
  }
};

namespace {

std::shared_ptr<BudgetState> new_state(std::size_t limit) {
  return std::shared_ptr<BudgetState>(new BudgetState(limit), &BudgetState::release);
}

// A raw pointer would dangle once the request's own handle ended while a hold taken on this
// thread still counts against it; the thread keeps a share instead.
thread_local std::shared_ptr<BudgetState> current_state;

// What operator new reads on every allocation: the thread's budget (that of current_state, kept
// alive by it), the charge the thread has taken from it but not yet given out to blocks, and
// whether charges are soft. Trivial, so that reading it never runs a thread_local's set-up.
struct ThreadCharge {
  BudgetState* state = nullptr;
  std::size_t credit = 0;
  bool soft = false;
};
constinit thread_local ThreadCharge charge;

// Hands the thread's unused charge back to its budget.
void settle_credit() noexcept {
  if (charge.state != nullptr && charge.credit != 0) {
    BudgetState::give(charge.state, charge.credit);
  }
  charge.credit = 0;
}

void follow_current() noexcept {
  settle_credit();
  charge.state = current_state.get();
}

// Charges `bytes` for a block of the calling thread's request; false when they do not fit and
// the charge may be refused.
bool charge_block(std::size_t bytes) noexcept {
  ThreadCharge& t = charge;
  if (bytes <= t.credit) {
    t.credit -= bytes;
    return true;
  }
  const std::size_t need = bytes - t.credit;
  const std::size_t step = std::max(need, RequestBudget::kChargeStep);
  std::size_t taken = step;
  if (!t.state->take(step)) {
    taken = need;
    if (step == need || !t.state->take(need)) {
      // An allocation while an exception unwinds comes from a destructor, which must not throw.
      if (!t.soft && std::uncaught_exceptions() == 0) return false;
      t.state->force(need);
    }
  }
  t.credit = t.credit + taken - bytes;
  return true;
}

// A block freed on a thread of the request it was charged to goes back to that thread's charge;
// any other goes straight back to its budget.
void give_block(BudgetState* owner, std::size_t bytes) noexcept {
  ThreadCharge& t = charge;
  if (owner != t.state) {
    BudgetState::give(owner, bytes);
    return;
  }
  t.credit += bytes;
  if (t.credit > 2 * RequestBudget::kChargeStep) {
    BudgetState::give(owner, t.credit - RequestBudget::kChargeStep);
    t.credit = RequestBudget::kChargeStep;
  }
}

// Every block operator new gives out starts with this, so that delete knows which budget, if
// any, the block was charged to and how much. Its size keeps the block's own alignment.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) BlockHeader {
  BudgetState* owner;
  std::size_t charged;
};
constexpr std::size_t kHeader = sizeof(BlockHeader);

enum class OnRefusal { Throw, Null };

// A block of `bytes` for the caller whose memory starts `offset` bytes into what malloc (or
// aligned_alloc, for `align` above the default) gives, the header just before it.
void* allocate(std::size_t bytes, std::size_t align, OnRefusal refusal) {
  const std::size_t offset = std::max(kHeader, align);
  if (bytes > SIZE_MAX / 2 - offset) {
    if (refusal == OnRefusal::Null) return nullptr;
    throw std::bad_alloc();
  }
  std::size_t total = offset + bytes;
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) total = (total + align - 1) / align * align;
  BudgetState* owner = charge.state;
  if (owner != nullptr && !charge_block(total)) {
    if (refusal == OnRefusal::Null) return nullptr;
    throw BudgetExceeded(owner->limit);
  }
  void* base = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? std::aligned_alloc(align, total)
                                                        : std::malloc(total);
  if (base == nullptr) {
    if (owner != nullptr) give_block(owner, total);
    if (refusal == OnRefusal::Null) return nullptr;
    throw std::bad_alloc();
  }
  char* block = static_cast<char*>(base) + offset;
  auto* header = reinterpret_cast<BlockHeader*>(block - kHeader);
  header->owner = owner;
  header->charged = owner != nullptr ? total : 0;
  return block;
}

void deallocate(void* block, std::size_t align) noexcept {
  if (block == nullptr) return;
  const auto* header = reinterpret_cast<const BlockHeader*>(static_cast<char*>(block) - kHeader);
  if (header->owner != nullptr) give_block(header->owner, header->charged);
  std::free(static_cast<char*>(block) - std::max(kHeader, align));
}

}  // namespace

BudgetExceeded::BudgetExceeded(std::size_t limit) noexcept : limit_(limit) {
  // As size_text writes it, without allocating: this is thrown where memory ran out.
  const char* unit = "bytes";
  std::size_t amount = limit;
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) {
    amount = limit >> 20;
    unit = "MiB";
  } else if (limit >= (1u << 10) && limit % (1u << 10) == 0) {
    amount = limit >> 10;
    unit = "KiB";
  }
  std::snprintf(text_, sizeof text_, "the request would hold more than %zu %s at once", amount,
                unit);
}

const char* BudgetExceeded::what() const noexcept {
  return text_;
}

RequestBudget::RequestBudget(std::size_t limit) : state_(new_state(limit)) {}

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
    : previous_(std::exchange(current_state, budget.state_)) {
  follow_current();
}

RequestBudget::Scope::~Scope() {
  // The scope's share goes only after the thread's charge is settled with its budget.
  std::shared_ptr<BudgetState> ending = std::exchange(current_state, std::move(previous_));
  follow_current();
}

RequestBudget::Soft::Soft() noexcept : previous_(std::exchange(charge.soft, true)) {}

RequestBudget::Soft::~Soft() {
  charge.soft = previous_;
}

std::size_t RequestBudget::held() const noexcept {
  return state_ ? state_->held() : 0;
}

std::size_t RequestBudget::peak() const noexcept {
  return state_ ? state_->peak.load(std::memory_order_relaxed) : 0;
}

std::size_t RequestBudget::limit() const noexcept {
  return state_ ? state_->limit : 0;
}

bool RequestBudget::fits(std::size_t bytes) const noexcept {
  if (!state_) return true;
  const std::size_t held = state_->held();
  return held <= state_->limit && bytes <= state_->limit - held;
}

bool RequestBudget::overrun() const noexcept {
  return state_ && state_->overrun.load(std::memory_order_relaxed);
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
  for (;;) {
    const std::size_t held = state_->held();
    const std::size_t room = state_->limit - std::min(held, state_->limit);
    const std::size_t taken = std::min(bytes, room);
    if (state_->take(taken)) {
      bytes_ += taken;
      return taken;
    }
  }
}

bool BudgetHold::resize(std::size_t bytes) noexcept {
  if (bytes >= bytes_) return add(bytes - bytes_);
  // A handle is held, so the state stays.
  if (state_) BudgetState::give(state_.get(), bytes_ - bytes);
  bytes_ = bytes;
  return true;
}

void BudgetHold::reset() noexcept {
  if (state_ && bytes_ != 0) BudgetState::give(state_.get(), bytes_);
  bytes_ = 0;
}

}  // namespace tavolk

// The process's allocation functions: every form goes through allocate/deallocate above, so that
// a block is charged to the request of the thread that took it and given back when freed.

void* operator new(std::size_t bytes) {
  return tavolk::allocate(bytes, 0, tavolk::OnRefusal::Throw);
}
void* operator new[](std::size_t bytes) {
  return tavolk::allocate(bytes, 0, tavolk::OnRefusal::Throw);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return tavolk::allocate(bytes, 0, tavolk::OnRefusal::Null);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return tavolk::allocate(bytes, 0, tavolk::OnRefusal::Null);
}
void* operator new(std::size_t bytes, std::align_val_t align) {
  return tavolk::allocate(bytes, static_cast<std::size_t>(align), tavolk::OnRefusal::Throw);
}
void* operator new[](std::size_t bytes, std::align_val_t align) {
  return tavolk::allocate(bytes, static_cast<std::size_t>(align), tavolk::OnRefusal::Throw);
}
void* operator new(std::size_t bytes, std::align_val_t align, const std::nothrow_t&) noexcept {
  return tavolk::allocate(bytes, static_cast<std::size_t>(align), tavolk::OnRefusal::Null);
}
void* operator new[](std::size_t bytes, std::align_val_t align, const std::nothrow_t&) noexcept {
  return tavolk::allocate(bytes, static_cast<std::size_t>(align), tavolk::OnRefusal::Null);
}

void operator delete(void* block) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete[](void* block) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete(void* block, std::size_t) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete[](void* block, std::size_t) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  tavolk::deallocate(block, 0);
}
void operator delete(void* block, std::align_val_t align) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::size_t, std::align_val_t align) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::size_t, std::align_val_t align) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
void operator delete(void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
void operator delete[](void* block, std::align_val_t align, const std::nothrow_t&) noexcept {
  tavolk::deallocate(block, static_cast<std::size_t>(align));
}
