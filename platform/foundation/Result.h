#pragma once

#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace oxmere::platform::foundation {

// The error side of a Result, so that `return Failure{e}` and `return value` read
// apart even when the two types could convert into each other.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

// The outcome of an operation whose failure is an ordinary outcome (a register that
// cannot be read, a write the device refuses): either a value or an error, never
// both. Asking for the side that is not there is a programming fault and throws
// std::logic_error rather than reading garbage.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(checked(true)); }
  const T& value() const& { return std::get<0>(checked(true)); }
  T&& value() && { return std::get<0>(std::move(checked(true))); }
  const E& error() const { return std::get<1>(checked(false)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T valueOr(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E>& checked(bool wantValue) {
    if (ok() != wantValue)
      throw std::logic_error(wantValue ? "no value in a failed result" : "no error in a result");
    return state_;
  }
  const std::variant<T, E>& checked(bool wantValue) const {
    return const_cast<Result*>(this)->checked(wantValue);
  }

  std::variant<T, E> state_;
};

// A Result that carries no value: success, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : error_(std::move(failure.error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const {
    if (!error_) throw std::logic_error("no error in a result");
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace oxmere::platform::foundation
