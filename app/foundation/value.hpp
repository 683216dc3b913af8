// Value semantics shared by every record: deep equality, hashing and the
// text form of field values, and the insertion-ordered map and set that
// records hold.
//
// Scalars, optionals, lists and durations are handled here; every other
// value type (records, maps, sets, JSON data, dates, secrets) supplies the
// ADL-found hidden friends operator==, hashValue and appendText.
#pragma once

#include "foundation/enum.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvix::foundation {

constexpr std::size_t hashMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

constexpr std::size_t hashCombine(std::size_t seed, std::size_t h) {
  return hashMix(seed * 31 + h);
}

// The text of a real in text forms: the shortest text that reads back, with ".0"
// for integral values ("1.0", "0.1", "NaN", "Infinity").
std::string realText(double d);
// The text of a duration in text forms: "H:MM:SS.ffffff".
std::string durationText(std::chrono::microseconds d);

namespace detail {
template <class>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class X>
inline constexpr bool isOptional = detail::IsOptional<X>::value;
template <class X>
inline constexpr bool isVector = detail::IsVector<X>::value;

// Deep equality: lists element by element, reals with NaN equal to NaN.
template <class X>
bool deepEqual(const X& a, const X& b) {
  if constexpr (std::is_floating_point_v<X>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (isOptional<X>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || deepEqual(*a, *b);
  } else if constexpr (isVector<X>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!deepEqual(a[i], b[i])) return false;
    return true;
  } else {
    return a == b;
  }
}

// A hash that agrees with deepEqual.
template <class X>
std::size_t deepHash(const X& x) {
  if constexpr (std::is_same_v<X, bool>) {
    return x ? 1231 : 1237;
  } else if constexpr (std::is_enum_v<X>) {
    return hashMix(static_cast<std::uint64_t>(x));
  } else if constexpr (std::is_integral_v<X>) {
    return hashMix(static_cast<std::uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<X>) {
    if (std::isnan(x)) return 0x7ff8;
    if (x == 0) return 0;  // 0.0 and -0.0 are equal
    return std::hash<double>{}(static_cast<double>(x));
  } else if constexpr (std::is_same_v<X, std::string>) {
    return std::hash<std::string>{}(x);
  } else if constexpr (isOptional<X>) {
    return x ? hashCombine(1, deepHash(*x)) : 0x6e6f6e65;
  } else if constexpr (isVector<X>) {
    std::size_t h = 0x6c697374;
    for (const auto& e : x) h = hashCombine(h, deepHash(e));
    return h;
  } else if constexpr (detail::IsDuration<X>::value) {
    return hashMix(static_cast<std::uint64_t>(x.count()));
  } else {
    return hashValue(x);
  }
}

// Appends the text form of a value: texts as they are, lists bracketed,
// enumerations as "Mode.rule", absent values as null.
template <class X>
void appendValueText(std::string& out, const X& x) {
  if constexpr (std::is_same_v<X, bool>) {
    out += x ? "true" : "false";
  } else if constexpr (DescribedEnum<X>) {
    out += enumText(x);
  } else if constexpr (std::is_integral_v<X>) {
    out += std::to_string(x);
  } else if constexpr (std::is_floating_point_v<X>) {
    out += realText(static_cast<double>(x));
  } else if constexpr (std::is_same_v<X, std::string>) {
    out += x;
  } else if constexpr (isOptional<X>) {
    if (x) appendValueText(out, *x);
    else out += "null";
  } else if constexpr (isVector<X>) {
    out += '[';
    bool first = true;
    for (const auto& e : x) {
      if (!first) out += ", ";
      first = false;
      appendValueText(out, e);
    }
    out += ']';
  } else if constexpr (detail::IsDuration<X>::value) {
    out += durationText(std::chrono::duration_cast<std::chrono::microseconds>(x));
  } else {
    appendText(out, x);
  }
}

template <class X>
std::string textOf(const X& x) {
  std::string s;
  appendValueText(s, x);
  return s;
}

// A map that keeps its keys in the order they were first inserted (that is
// how it is written to JSON); equality ignores the order.
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
  }

  // Inserts a new key at the end, or replaces the value of a present one
  // in place.
  void set(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
  }
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    return true;
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items_) {
      const V* other = b.find(k);
      if (!other || !deepEqual(v, *other)) return false;
    }
    return true;
  }
  friend std::size_t hashValue(const OrderedMap& m) {
    std::size_t sum = 0;  // order-independent
    for (const auto& [k, v] : m.items_) sum += hashCombine(deepHash(k), deepHash(v));
    return hashCombine(0x6d6170, sum);
  }
  friend void appendText(std::string& out, const OrderedMap& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m.items_) {
      if (!first) out += ", ";
      first = false;
      appendValueText(out, k);
      out += ": ";
      appendValueText(out, v);
    }
    out += '}';
  }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, std::size_t> index_;
};

// A set that keeps its first-insertion order; duplicates are dropped and
// equality ignores the order.
template <class T>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> items) {
    for (const auto& e : items) insert(e);
  }

  bool insert(T item) {
    if (contains(item)) return false;
    items_.push_back(std::move(item));
    return true;
  }
  bool contains(const T& item) const {
    for (const auto& e : items_)
      if (deepEqual(e, item)) return true;
    return false;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& e : a.items_)
      if (!b.contains(e)) return false;
    return true;
  }
  friend std::size_t hashValue(const OrderedSet& s) {
    std::size_t sum = 0;
    for (const auto& e : s.items_) sum += hashMix(deepHash(e));
    return hashCombine(0x736574, sum);
  }
  friend void appendText(std::string& out, const OrderedSet& s) {
    out += '{';
    bool first = true;
    for (const auto& e : s.items_) {
      if (!first) out += ", ";
      first = false;
      appendValueText(out, e);
    }
    out += '}';
  }

 private:
  std::vector<T> items_;
};

// A function held by a record (a page's search handler, a field's
// validator). It compares by identity, as closures do: two callbacks are
// equal only when they are copies of one and the same function object.
template <class Sig>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Callback> && std::is_invocable_r_v<R, F&, Args...>)
  Callback(F f) : fn_(std::make_shared<std::function<R(Args...)>>(std::move(f))) {}

  explicit operator bool() const { return fn_ != nullptr; }
  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }

  friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }
  friend std::size_t hashValue(const Callback& c) {
    return hashMix(reinterpret_cast<std::uintptr_t>(c.fn_.get()));
  }
  friend void appendText(std::string& out, const Callback& c) { out += c.fn_ ? "Closure" : "null"; }

 private:
  std::shared_ptr<std::function<R(Args...)>> fn_;
};

}  // namespace tarvix::foundation
