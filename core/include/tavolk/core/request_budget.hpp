// One request's memory: a view load, a console run or a connect probe carries one budget, and
// everything the request holds at once counts against it.
//
// The budget is charged where memory is taken. The process's operator new charges every block
// allocated on a thread that works for a request (one inside a `RequestBudget::Scope`) to that
// request's budget, and gives it back when the block is freed, on whatever thread and however
// late; so no builder of an answer can grow past the budget uncounted. A block that would pass
// the budget is refused: operator new throws `BudgetExceeded` (a std::bad_alloc), which the
// request's entry point turns into the engine's "too large" failure (engine.hpp,
// `within_request_budget`). Memory taken another way — pages mapped by a reader, a C library's
// malloc — is held against the budget explicitly with a `BudgetHold`.
//
// A thread that works for a request on another's behalf (a reader thread, a pool task) opens a
// scope of the same budget while it does. Code running for no request (a test calling an
// engine directly) finds none and is bounded only by each reader's own limits.
//
// Where a refusal cannot be thrown — a function that must not fail, a callback inside a C
// library — a `RequestBudget::Soft` scope makes charges that do not fit go through anyway and
// marks the budget overrun(), which the caller looks at once it is back in code that can fail.
// Destructors that allocate while an exception unwinds are charged softly too.
//
// Thread safety: a budget and its holds may be used from several threads at once. A hold is used
// by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace tavolk {

struct BudgetState;

// The largest answer a view or a console run gives, the cap the engines' own messages name.
inline constexpr std::size_t kAnswerCapBytes = 8u << 20;
// What a request may hold at once, in answers of its cap: a reply of the cap, the tree read from
// it (a dense text's tree takes up to ten times its bytes, json::tree_budget_for) and the answer
// written from that tree, with room for a second reply held beside them.
inline constexpr std::size_t kRequestBudgetCaps = 12;

// Thrown by operator new for a block that would pass the budget of the calling thread's request.
// Its text is the budget's refusal(); building it allocates nothing.
class BudgetExceeded : public std::bad_alloc {
 public:
  explicit BudgetExceeded(std::size_t limit) noexcept;
  const char* what() const noexcept override;
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
  char text_[72];
};

class RequestBudget {
 public:
  // A budget of `limit` bytes held at once.
  explicit RequestBudget(std::size_t limit);
  // The budget of a request whose answer is capped at `cap` bytes.
  static RequestBudget for_cap(std::size_t cap = kAnswerCapBytes);

  // The budget of the request the calling thread works for; none (`active()` false) outside a
  // scope.
  static RequestBudget current() noexcept;
  // current(), or a new budget of the cap's for a caller that works for no request: for an
  // answer builder that must stop somewhere whoever calls it.
  static RequestBudget current_or_for_cap(std::size_t cap = kAnswerCapBytes);
  // No budget (`active()` false): a scope of it makes the thread work for no request, for what
  // a session keeps for every later request and bounds otherwise (by its files, say), rather
  // than charging it to the one request that happens to make it.
  static RequestBudget none() noexcept { return RequestBudget(std::shared_ptr<BudgetState>()); }

  // Makes `budget` the calling thread's until the scope ends, when the one before comes back:
  // what the thread allocates meanwhile is charged to it. A scope of no budget (`active()`
  // false) makes the thread work for no request.
  class Scope {
   public:
    explicit Scope(const RequestBudget& budget) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<BudgetState> previous_;
  };

  // While it lasts, a charge of the calling thread's request that does not fit is taken all the
  // same and marks the budget overrun(), instead of being refused with BudgetExceeded. For code
  // that cannot fail at an allocation: a callback of a C library, a function that must not throw.
  class Soft {
   public:
    Soft() noexcept;
    ~Soft();
    Soft(const Soft&) = delete;
    Soft& operator=(const Soft&) = delete;

   private:
    bool previous_;
  };

  bool active() const noexcept { return state_ != nullptr; }
  // Bytes held now, the most held at once so far, and the limit; 0 for no budget. What the
  // request's threads hold is counted in steps of kChargeStep, so held() may run ahead of the
  // blocks in use by up to that much a thread while they work.
  std::size_t held() const noexcept;
  std::size_t peak() const noexcept;
  std::size_t limit() const noexcept;
  // Whether `bytes` more would fit now; always true for no budget.
  bool fits(std::size_t bytes) const noexcept;
  // Whether a charge taken softly has passed the limit.
  bool overrun() const noexcept;

  // The refusal's text, naming the limit: "the request would hold more than 96 MiB at once".
  std::string refusal() const;

  // The step in which a thread takes its allocations' charges from the budget, so that most
  // blocks cost no atomic operation.
  static constexpr std::size_t kChargeStep = 64 * 1024;

 private:
  friend class BudgetHold;
  explicit RequestBudget(std::shared_ptr<BudgetState> state) noexcept;
  std::shared_ptr<BudgetState> state_;
};

// Bytes held against a budget, given back when the hold ends or is reset: for memory that
// operator new does not give out (mapped pages, a C library's blocks). A hold outliving its
// request (a tree kept in a connection's cache) keeps the budget's count alive, nothing more.
class BudgetHold {
 public:
  // Holds against no budget: every add() fits.
  BudgetHold() noexcept = default;
  // Holds against `budget` (RequestBudget::current() for the calling thread's), empty.
  explicit BudgetHold(const RequestBudget& budget) noexcept;
  ~BudgetHold();
  BudgetHold(BudgetHold&& other) noexcept;
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Takes `bytes` more; false, taking nothing, when they do not fit. Always true without a
  // budget.
  bool add(std::size_t bytes) noexcept;
  // Takes as much of `bytes` as fits (all of it without a budget) and says how much.
  std::size_t add_up_to(std::size_t bytes) noexcept;
  // Holds exactly `bytes`: more is taken as add() takes it (false, unchanged, when it does not
  // fit), less is given back.
  bool resize(std::size_t bytes) noexcept;
  // Gives everything back; the hold stays tied to its budget.
  void reset() noexcept;

  std::size_t bytes() const noexcept { return bytes_; }
  RequestBudget budget() const noexcept { return RequestBudget(state_); }

 private:
  std::shared_ptr<BudgetState> state_;
  std::size_t bytes_ = 0;
};

}  // namespace tavolk
