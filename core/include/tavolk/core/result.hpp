// Expected<T, E>: the value of an operation that can fail, carrying either its result or
// the error the caller should see. Errors are values in this codebase: no exception crosses
// a module boundary. `Result<T>` (error.hpp) is the form almost every operation returns.
//
// Thread safety: a plain value type; const access from several threads is safe.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavolk {

// The failed side of an Expected, built by `fail(error)` and converted into any
// Expected<T, E> whose E can be made from it.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::decay_t<U>, Expected>)Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Failure<G>&& failure)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Failure<G>& failure)
      : state_(std::in_place_index<1>, failure.error) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Failure<G>&& failure)
      : error_(std::move(failure.error)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Failure<G>& failure)
      : error_(failure.error) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(error_);
    return *error_;
  }
  const E& error() const& {
    assert(error_);
    return *error_;
  }
  E&& error() && {
    assert(error_);
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace tavolk

// TAVOLK_TRY(expr): evaluates an Expected; on failure returns its error from the enclosing
// function (converted to that function's error type), otherwise yields the value.
// TAVOLK_CHECK(expr) is the same for Expected<void, E>.
#define TAVOLK_TRY(expr)                                                                   \
  ({                                                                                       \
    auto&& tavolk_try_result_ = (expr);                                                    \
    if (!tavolk_try_result_) return ::tavolk::fail(std::move(tavolk_try_result_).error()); \
    std::move(*tavolk_try_result_);                                                        \
  })

#define TAVOLK_CHECK(expr)                                                                     \
  do {                                                                                         \
    auto&& tavolk_check_result_ = (expr);                                                      \
    if (!tavolk_check_result_) return ::tavolk::fail(std::move(tavolk_check_result_).error()); \
  } while (false)
