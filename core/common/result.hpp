// Result<T>: a value or an Error.
//
// Our own small type, since g++ 12's std::expected lacks the monadic helpers
// and clang 14 with libstdc++ 12 has none. Result<void> carries only the error.
#pragma once

#include "common/error.hpp"

#include <cassert>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>  // not used here; files that use std::variant have long found it here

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

// The value and the error share one union with a flag rather than a
// std::variant: Result is instantiated for hundreds of types, and variant's
// visitation machinery was a large share of the compiler's time.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");
  static_assert(!std::is_reference_v<T>, "Result holds values");

 public:
  using value_type = T;

  // A result made with neither a value nor an error is the error
  // ErrNoResult(), never a success: coroutine plumbing default-constructs
  // results when a task ends without returning (an escaped exception).
  Result() { setError(ErrNoResult()); }
  Result(const T& v) { setValue(v); }
  Result(T&& v) { setValue(std::move(v)); }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !detail::is_result<std::decay_t<U>>::value)
  Result(U&& v) { setValue(std::forward<U>(v)); }
  // An error result; the error must not be empty.
  Result(Error e) {
    setError(std::move(e));
    assert(e_);
  }

  Result(const Result& o) noexcept(std::is_nothrow_copy_constructible_v<T>)
    requires std::is_copy_constructible_v<T>
  {
    if (o.ok_) setValue(o.v_); else setError(o.e_);
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
    requires std::is_move_constructible_v<T>
  {
    if (o.ok_) setValue(std::move(o.v_)); else setError(std::move(o.e_));
  }
  Result& operator=(const Result& o) noexcept(std::is_nothrow_copy_constructible_v<T> &&
                                              std::is_nothrow_copy_assignable_v<T>)
    requires(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>)
  {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      v_ = o.v_;
    } else if (!ok_ && !o.ok_) {
      e_ = o.e_;
    } else if (o.ok_) {
      // The copy is made before the error goes, so a throwing copy leaves
      // this result as it was.
      T copy(o.v_);
      e_.~Error();
      setValueAfterReset(std::move(copy));
    } else {
      v_.~T();
      setError(o.e_);
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                         std::is_nothrow_move_assignable_v<T>)
    requires(std::is_move_constructible_v<T> && std::is_move_assignable_v<T>)
  {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      v_ = std::move(o.v_);
    } else if (!ok_ && !o.ok_) {
      e_ = std::move(o.e_);
    } else if (o.ok_) {
      e_.~Error();
      setValueAfterReset(std::move(o.v_));
    } else {
      v_.~T();
      setError(std::move(o.e_));
    }
    return *this;
  }
  ~Result() {
    if (ok_) v_.~T(); else e_.~Error();
  }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return v_; }
  const T& value() const& { assert(ok()); return v_; }
  T&& value() && { assert(ok()); return std::move(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or an empty Error for a value.
  const Error& error() const noexcept {
    static const Error none;
    return ok() ? none : e_;
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? v_ : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U>; errors pass through.
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    static_assert(detail::is_result<R>::value, "and_then needs a function returning Result");
    if (!ok()) return R(std::move(e_));
    return std::forward<F>(f)(std::move(v_));
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(detail::is_result<R>::value, "and_then needs a function returning Result");
    if (!ok()) return R(e_);
    return std::forward<F>(f)(v_);
  }

  // f(T) -> U; gives Result<U>.
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    if constexpr (std::is_void_v<U>) {
      if (!ok()) return Result<void>(std::move(e_));
      std::forward<F>(f)(std::move(v_));
      return Result<void>();
    } else {
      if (!ok()) return Result<U>(std::move(e_));
      return Result<U>(std::forward<F>(f)(std::move(v_)));
    }
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::invoke_result_t<F, const T&>;
    if (!ok()) return Result<U>(e_);
    return Result<U>(std::forward<F>(f)(v_));
  }

  // f(Error) -> Error; rewrites the error (for example to wrap it).
  template <class F>
  Result transform_error(F&& f) && {
    if (ok()) return std::move(*this);
    return Result(std::forward<F>(f)(std::move(e_)));
  }

 private:
  // Constructors only: the union holds nothing yet.
  template <class... A>
  void setValue(A&&... a) {
    ::new (static_cast<void*>(std::addressof(v_))) T(std::forward<A>(a)...);
    ok_ = true;
  }
  void setError(Error e) noexcept {
    ::new (static_cast<void*>(std::addressof(e_))) Error(std::move(e));
    ok_ = false;
  }
  // Assignment, after the error has been destroyed: a throwing move leaves
  // the no-result error rather than a destroyed member.
  void setValueAfterReset(T&& v) {
    try {
      setValue(std::move(v));
    } catch (...) {
      setError(ErrNoResult());
      throw;
    }
  }

  union {
    T v_;
    Error e_;
  };
  bool ok_ = false;
};

using Status = Result<void>;

}  // namespace krav
