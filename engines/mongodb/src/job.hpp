// Blocking driver calls that a caller can stop waiting for. libmongoc 1.23 has no
// per-operation time limit, no asynchronous API and no cancel, so each call that has to end
// at a deadline runs on a thread of its own; the caller waits until the call is done, the
// deadline passes or a cancel arrives, and in the last two cases walks away. The abandoned
// call finishes in the background (the server ends it by the command's maxTimeMS, the
// driver by its socket time-out) and its result is dropped; everything it touches is kept
// alive by the shared handles it captured.
//
// An exception the work throws (BudgetExceeded, when what it builds passes its request's
// budget) never leaves the job's thread: it is kept with the job and thrown again by take(), on
// the waiter's thread, where the request's entry point answers it; an abandoned job drops it.
//
// Thread safety: a Job's state is shared between its thread, its waiter and any canceller;
// every member takes the state's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tavolk/core/request_budget.hpp"

namespace tavolk::mongodb {

using Clock = std::chrono::steady_clock;

// The number of job threads still running, abandoned ones included (tests wait for zero
// before they end, so no driver call outlives the process's globals).
std::size_t running_jobs();
void job_started();
void job_finished();

enum class JobEnd { Done, DeadlinePassed, Cancelled };

template <class T>
class Job {
 public:
  // Runs `work()` on a new thread. When no thread can be started, runs it on the caller's.
  template <class F>
  static Job start(F work) {
    Job job;
    auto shared_work = std::make_shared<F>(std::move(work));
    job_started();
    try {
      // The work is the caller's request's, and counts against its budget.
      std::thread([state = job.state_, shared_work, budget = RequestBudget::current()]() mutable {
        {
          RequestBudget::Scope scope(budget);
          state->run(*shared_work);
          // The work's captures (a client pool among them) are released before the job counts
          // as finished, so nothing of it is still running once running_jobs() reads zero.
          shared_work.reset();
        }
        job_finished();
      }).detach();
    } catch (const std::system_error&) {
      job.state_->run(*shared_work);
      job_finished();
    } catch (...) {
      // The thread's own record did not fit the budget: no work started.
      job_finished();
      throw;
    }
    return job;
  }

  // Waits until the work is done, `deadline` passes or `cancel` was called. A result that
  // arrived after the deadline counts as late: the deadline is what the caller promised.
  JobEnd wait_until(Clock::time_point deadline) { return state_->wait_until(deadline); }
  // Wakes the waiter with JobEnd::Cancelled unless its work is already done.
  void cancel() { state_->cancel(); }
  // The work's result, or what it threw thrown again. REQUIRES: wait_until answered Done.
  T take() { return state_->take(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    std::exception_ptr thrown;
    Clock::time_point done_at;
    bool cancelled = false;

    template <class F>
    void run(F& work) noexcept {
      try {
        T v = work();
        std::lock_guard lock(mutex);
        value.emplace(std::move(v));
        done_at = Clock::now();
      } catch (...) {
        std::lock_guard lock(mutex);
        thrown = std::current_exception();
        done_at = Clock::now();
      }
      changed.notify_all();
    }
    void cancel() {
      {
        std::lock_guard lock(mutex);
        cancelled = true;
      }
      changed.notify_all();
    }
    JobEnd wait_until(Clock::time_point deadline) {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, deadline, [&] { return done() || cancelled; });
      if (done() && done_at <= deadline) return JobEnd::Done;
      return cancelled ? JobEnd::Cancelled : JobEnd::DeadlinePassed;
    }
    bool done() const { return value.has_value() || thrown != nullptr; }
    T take() {
      std::unique_lock lock(mutex);
      if (thrown != nullptr) {
        std::exception_ptr rethrown = std::move(thrown);
        lock.unlock();
        std::rethrow_exception(rethrown);
      }
      return std::move(*value);
    }
  };

  Job() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavolk::mongodb
