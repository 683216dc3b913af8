// Result<T>: a value or an Error.
//
// Our own small type, since g++ 12's std::expected lacks the monadic helpers
// and clang 14 with libstdc++ 12 has none. Result<void> carries only the error.
#pragma once

#include "common/error.hpp"

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace krav {

template <class T>
class [[nodiscard]] Result;

namespace detail {
template <class>
struct is_result : std::false_type {};
template <class U>
struct is_result<Result<U>> : std::true_type {};
}  // namespace detail

// Defined first: the primary template's helpers name Result<void>.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  // An empty Error is a success, so a plain Error converts without a check.
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const noexcept { return !e_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return e_; }

  template <class F>
  auto and_then(F&& f) const {
    using R = std::invoke_result_t<F>;
    if (!ok()) return R(e_);
    return std::forward<F>(f)();
  }

 private:
  Error e_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");
  static_assert(!std::is_reference_v<T>, "Result holds values");

 public:
  using value_type = T;

  // A result made with neither a value nor an error is the error
  // ErrNoResult(), never a success: coroutine plumbing default-constructs
  // results when a task ends without returning (an escaped exception).
  Result() : v_(std::in_place_index<1>, ErrNoResult()) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !detail::is_result<std::decay_t<U>>::value)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // An error result; the error must not be empty.
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) { assert(std::get<1>(v_)); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or an empty Error for a value.
  const Error& error() const noexcept {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U>; errors pass through.
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    static_assert(detail::is_result<R>::value, "and_then needs a function returning Result");
    if (!ok()) return R(std::get<1>(std::move(v_)));
    return std::forward<F>(f)(std::get<0>(std::move(v_)));
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(detail::is_result<R>::value, "and_then needs a function returning Result");
    if (!ok()) return R(std::get<1>(v_));
    return std::forward<F>(f)(std::get<0>(v_));
  }

  // f(T) -> U; gives Result<U>.
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    if constexpr (std::is_void_v<U>) {
      if (!ok()) return Result<void>(std::get<1>(std::move(v_)));
      std::forward<F>(f)(std::get<0>(std::move(v_)));
      return Result<void>();
    } else {
      if (!ok()) return Result<U>(std::get<1>(std::move(v_)));
      return Result<U>(std::forward<F>(f)(std::get<0>(std::move(v_))));
    }
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::invoke_result_t<F, const T&>;
    if (!ok()) return Result<U>(std::get<1>(v_));
    return Result<U>(std::forward<F>(f)(std::get<0>(v_)));
  }

  // f(Error) -> Error; rewrites the error (for example to wrap it).
  template <class F>
  Result transform_error(F&& f) && {
    if (ok()) return std::move(*this);
    return Result(std::forward<F>(f)(std::get<1>(std::move(v_))));
  }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<void>;

}  // namespace krav
