// One request's memory: a view load, a console run or a connect probe carries one budget, and
// what the request holds at once counts against it — the replies its readers keep (an answer's
// body, the tree parsed from it) and the answer its builders write. A charge that does not fit
// is refused and takes nothing; what the refusal means (a failed result with the engine's own
// message, or a table cut short and marked truncated) is the caller's choice.
//
// The budget travels with the request's thread: the command layer opens a `RequestBudget::Scope`
// around the engine call, and a reader finds it through `RequestBudget::current()`. Work handed
// to another thread carries it there by opening a scope of the same budget. Code running for no
// request (the metric sampler, a test calling an engine directly) finds none and is bounded only
// by each reader's own limits.
//
// Thread safety: a budget and its holds may be used from several threads at once. A hold is used
// by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace tavolk {

struct BudgetState;

// The largest answer a view or a console run gives, the cap the engines' own messages name.
inline constexpr std::size_t kAnswerCapBytes = 8u << 20;
// What a request may hold at once, in answers of its cap: a reply of the cap, the tree read from
// it (a dense text's tree takes up to ten times its bytes, json::tree_budget_for) and the answer
// written from that tree, with room for a second reply held beside them.
inline constexpr std::size_t kRequestBudgetCaps = 12;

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

  // Makes `budget` the calling thread's until the scope ends, when the one before comes back.
  class Scope {
   public:
    explicit Scope(const RequestBudget& budget) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<BudgetState> previous_;
  };

  bool active() const noexcept { return state_ != nullptr; }
  // Bytes held now, the most held at once so far, and the limit; 0 for no budget.
  std::size_t held() const noexcept;
  std::size_t peak() const noexcept;
  std::size_t limit() const noexcept;
  // Whether `bytes` more would fit now; always true for no budget.
  bool fits(std::size_t bytes) const noexcept;

  // The refusal's text, naming the limit: "the request would hold more than 96 MiB at once".
  std::string refusal() const;

 private:
  friend class BudgetHold;
  explicit RequestBudget(std::shared_ptr<BudgetState> state) noexcept;
  std::shared_ptr<BudgetState> state_;
};

// Bytes held against a budget, given back when the hold ends or is reset. A hold outliving its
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
