// Cells for settings, flags and counters shared between tasks: lock-free
// for plain values, a short mutex for TypedValue (see shared_ptr.hpp).
//
// Every operation is sequentially consistent. The cells are not copyable:
// each one is a single shared location. JSON and YAML forms live in
// atomic_json.hpp and atomic_yaml.hpp so that this header stays light.
#pragma once

#include "common/atomic/shared_ptr.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace krav::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) noexcept : value_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const noexcept { return value_.load(); }
  void Store(bool v) noexcept { value_.store(v); }
  bool Swap(bool v) noexcept { return value_.exchange(v); }
  std::string String() const { return Load() ? "true" : "false"; }

 private:
  std::atomic<bool> value_{false};
};

class Int32 {
 public:
  Int32() = default;
  explicit Int32(int32_t v) noexcept : value_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const noexcept { return value_.load(); }
  void Store(int32_t v) noexcept { value_.store(v); }
  bool CompareAndSwap(int32_t old, int32_t desired) noexcept {
    return value_.compare_exchange_strong(old, desired);
  }

 private:
  std::atomic<int32_t> value_{0};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) noexcept : value_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const noexcept { return value_.load(); }
  void Store(int64_t v) noexcept { value_.store(v); }
  int64_t Swap(int64_t v) noexcept { return value_.exchange(v); }
  // The new value. Wraps around on overflow, as two's complement does.
  int64_t Add(int64_t delta) noexcept {
    return static_cast<int64_t>(
        static_cast<uint64_t>(value_.fetch_add(delta)) + static_cast<uint64_t>(delta));
  }
  bool CompareAndSwap(int64_t old, int64_t desired) noexcept {
    return value_.compare_exchange_strong(old, desired);
  }
  std::string String() const { return std::to_string(Load()); }

 private:
  std::atomic<int64_t> value_{0};
};

// An enumeration whose values fit in 32 bits, kept as a signed 32-bit cell.
template <class T>
class Int32Enum {
  static_assert(std::is_enum_v<T>, "Int32Enum holds enumerations");
  static_assert(sizeof(std::underlying_type_t<T>) <= sizeof(int32_t),
                "Int32Enum needs an enumeration that fits in 32 bits");

 public:
  Int32Enum() = default;
  explicit Int32Enum(T v) noexcept : value_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  T Load() const noexcept { return static_cast<T>(value_.load()); }
  void Store(T v) noexcept { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_{0};
};

// A replaceable value: every store publishes a new immutable copy, so a
// reader always sees one whole value. T must be default-constructible (its
// zero value is what an empty cell reads as).
//
// CompareAndSwap compares with T's operator==. For object references
// (std::shared_ptr<Iface>) that is identity: the cell matches only when it
// refers to the very same object.
template <class T>
class TypedValue {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_constructible_v<T>,
                "TypedValue holds copyable values with a zero value");

 public:
  TypedValue() = default;  // empty: nothing stored
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const {
    auto p = value_.load();
    return p ? *p : T{};
  }
  std::pair<T, bool> LoadOk() const {
    auto p = value_.load();
    if (!p) return {T{}, false};
    return {*p, true};
  }
  void Store(T v) { value_.store(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    auto old = value_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  bool CompareAndSwap(const T& old, T desired)
    requires std::equality_comparable<T>
  {
    auto fresh = std::make_shared<const T>(std::move(desired));
    auto current = value_.load();
    for (;;) {
      const bool equal = current ? (*current == old) : (T{} == old);
      if (!equal) return false;
      // On failure current is reloaded with the value another writer stored.
      if (value_.compare_exchange_weak(current, fresh)) return true;
    }
  }

 private:
  SharedPtr<const T> value_;
};

inline Bool NewBool(bool v) { return Bool(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }
template <class T>
Int32Enum<T> NewInt32Enum(T v) {
  return Int32Enum<T>(v);
}
// The cell counts as stored even when v is T's zero value.
template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace krav::atomic
