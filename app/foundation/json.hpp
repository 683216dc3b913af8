// The JSON form of records: the one app-side header that includes
// Boost.JSON.
//
// Reading starts from the record's default value and reads the keys of its
// fields in declaration order. A missing key or JSON null keeps the default
// (or fails for a required field); a value of the wrong JSON type, an
// unknown enumeration text or a missing required value fails the read of the
// record and of every record that contains it. Writing gives every field,
// none as null, in declaration order.
//
// Secrets are written as the empty text unless the writer is asked to
// include them (`kWithSecrets`): the settings and backups kept in the clear
// never hold them, the core channel and the protected storage do.
#pragma once

#include "common/result.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/json_value.hpp"
#include "foundation/record.hpp"
#include "foundation/secret.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvix::foundation {

namespace json {

namespace bj = boost::json;

// The name of a JSON value's kind as errors print it: Null, bool, int,
// double, String, List, Map.
std::string_view kindName(const bj::value& v);

// `key`: expected bool, got string
krav::Error typeError(std::string_view key, std::string_view expected, const bj::value& got);
// missing required key "key"
krav::Error missingKeyError(std::string_view key);
// "`x` is not one of the supported values: a, b"
krav::Error unsupportedValueError(const bj::value& got, std::string_view supported);
// "A value must be provided. Supported values: a, b"
krav::Error valueRequiredError(std::string_view supported);

// A string as it stands, any other value as its JSON text (the panel's
// fields that may come as a string or a number).
std::string textForm(const bj::value& v);

// Any JSON number, truncated toward zero and clamped to 64 bits.
std::optional<std::int64_t> numberAsInt(const bj::value& v);

template <class X>
struct Codec;

template <>
struct Codec<bool> {
  static krav::Status read(const bj::value& v, bool& out, std::string_view key) {
    if (!v.is_bool()) return typeError(key, "bool", v);
    out = v.get_bool();
    return {};
  }
  static bj::value write(bool b, const JsonWriteOptions&) { return b; }
};

template <class X>
  requires(std::is_integral_v<X> && !std::is_same_v<X, bool>)
struct Codec<X> {
  static krav::Status read(const bj::value& v, X& out, std::string_view key) {
    auto n = numberAsInt(v);
    if (!n) return typeError(key, "int", v);
    std::int64_t x = *n;
    if constexpr (sizeof(X) < sizeof(std::int64_t) || std::is_unsigned_v<X>) {
      constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<X>::min());
      constexpr auto hi = static_cast<std::int64_t>(
          std::min<std::uint64_t>(std::numeric_limits<X>::max(), std::numeric_limits<std::int64_t>::max()));
      x = x < lo ? lo : (x > hi ? hi : x);
    }
    out = static_cast<X>(x);
    return {};
  }
  static bj::value write(X x, const JsonWriteOptions&) { return static_cast<std::int64_t>(x); }
};

template <>
struct Codec<double> {
  static krav::Status read(const bj::value& v, double& out, std::string_view key) {
    if (!v.is_number()) return typeError(key, "double", v);
    out = v.to_number<double>();
    return {};
  }
  static bj::value write(double d, const JsonWriteOptions&) { return d; }
};

template <>
struct Codec<std::string> {
  static krav::Status read(const bj::value& v, std::string& out, std::string_view key) {
    if (!v.is_string()) return typeError(key, "String", v);
    out = std::string(v.get_string());
    return {};
  }
  static bj::value write(const std::string& s, const JsonWriteOptions&) { return bj::string(s); }
};

template <>
struct Codec<Secret> {
  static krav::Status read(const bj::value& v, Secret& out, std::string_view key) {
    if (!v.is_string()) return typeError(key, "String", v);
    out = Secret(std::string(v.get_string()));
    return {};
  }
  static bj::value write(const Secret& s, const JsonWriteOptions& o) {
    return bj::string(o.includeSecrets ? s.reveal() : std::string());
  }
};

template <>
struct Codec<Json> {
  static krav::Status read(const bj::value& v, Json& out, std::string_view) {
    out = Json(v);
    return {};
  }
  static bj::value write(const Json& j, const JsonWriteOptions&) { return j.value(); }
};

template <>
struct Codec<DateTime> {
  static krav::Status read(const bj::value& v, DateTime& out, std::string_view key);
  static bj::value write(const DateTime& t, const JsonWriteOptions&) {
    return bj::string(t.toIso8601());
  }
};

// A duration as a whole number of microseconds.
template <>
struct Codec<std::chrono::microseconds> {
  static krav::Status read(const bj::value& v, std::chrono::microseconds& out, std::string_view key) {
    auto n = numberAsInt(v);
    if (!n) return typeError(key, "int", v);
    out = std::chrono::microseconds(*n);
    return {};
  }
  static bj::value write(std::chrono::microseconds d, const JsonWriteOptions&) {
    return static_cast<std::int64_t>(d.count());
  }
};

template <DescribedEnum E>
struct Codec<E> {
  static krav::Status read(const bj::value& v, E& out, std::string_view) {
    if (v.is_null()) return valueRequiredError(supportedWireNames<E>());
    if (v.is_string()) {
      if (auto e = enumFromWire<E>(v.get_string())) {
        out = *e;
        return {};
      }
    }
    return unsupportedValueError(v, supportedWireNames<E>());
  }
  static bj::value write(E e, const JsonWriteOptions&) { return bj::string(wireName(e)); }
  static krav::Error missing(std::string_view) { return valueRequiredError(supportedWireNames<E>()); }
};

template <class X>
struct Codec<std::optional<X>> {
  static krav::Status read(const bj::value& v, std::optional<X>& out, std::string_view key) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    X x{};
    if (auto st = Codec<X>::read(v, x, key); !st) return st;
    out = std::move(x);
    return {};
  }
  static bj::value write(const std::optional<X>& x, const JsonWriteOptions& o) {
    if (!x) return nullptr;
    return Codec<X>::write(*x, o);
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static krav::Status read(const bj::value& v, std::vector<X>& out, std::string_view key) {
    if (!v.is_array()) return typeError(key, "List", v);
    std::vector<X> items;
    items.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      X x{};
      if (auto st = Codec<X>::read(e, x, key); !st) return st;
      items.push_back(std::move(x));
    }
    out = std::move(items);
    return {};
  }
  static bj::value write(const std::vector<X>& xs, const JsonWriteOptions& o) {
    bj::array a;
    a.reserve(xs.size());
    for (const auto& x : xs) a.push_back(Codec<X>::write(x, o));
    return a;
  }
};

template <class X>
struct Codec<OrderedSet<X>> {
  static krav::Status read(const bj::value& v, OrderedSet<X>& out, std::string_view key) {
    std::vector<X> items;
    if (auto st = Codec<std::vector<X>>::read(v, items, key); !st) return st;
    OrderedSet<X> s;
    for (auto& x : items) s.insert(std::move(x));
    out = std::move(s);
    return {};
  }
  static bj::value write(const OrderedSet<X>& xs, const JsonWriteOptions& o) {
    bj::array a;
    for (const auto& x : xs) a.push_back(Codec<X>::write(x, o));
    return a;
  }
};

template <class V>
struct Codec<OrderedMap<std::string, V>> {
  static krav::Status read(const bj::value& v, OrderedMap<std::string, V>& out, std::string_view key) {
    if (!v.is_object()) return typeError(key, "Map", v);
    OrderedMap<std::string, V> m;
    for (const auto& kv : v.get_object()) {
      V x{};
      if (auto st = Codec<V>::read(kv.value(), x, key); !st) return st;
      m.set(std::string(kv.key()), std::move(x));
    }
    out = std::move(m);
    return {};
  }
  static bj::value write(const OrderedMap<std::string, V>& m, const JsonWriteOptions& o) {
    bj::object obj;
    for (const auto& [k, x] : m) obj.emplace(k, Codec<V>::write(x, o));
    return obj;
  }
};

template <class F>
using FieldCodec = std::conditional_t<std::is_void_v<typename F::CodecType>,
                                      Codec<typename F::Member>, typename F::CodecType>;

template <RecordType T>
struct Codec<T> {
  static krav::Status read(const bj::value& v, T& out, std::string_view key) {
    auto r = RecordImpl<T>::read(v, key);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  }
  static bj::value write(const T& x, const JsonWriteOptions& o) { return RecordImpl<T>::write(x, o); }
};

// Tolerant reader of a nested record: an object whose content cannot be
// read gives the default record; a value that is not an object fails.
template <RecordType R>
struct OrDefault {
  static krav::Status read(const bj::value& v, R& out, std::string_view key) {
    if (!v.is_object()) return typeError(key, "Map", v);
    auto r = RecordImpl<R>::read(v, key);
    out = r ? std::move(*r) : R{};
    return {};
  }
  static bj::value write(const R& x, const JsonWriteOptions& o) { return RecordImpl<R>::write(x, o); }
};

// Tolerant reader that never fails: anything unreadable gives the default.
template <RecordType R>
struct AlwaysOrDefault {
  static krav::Status read(const bj::value& v, R& out, std::string_view key) {
    auto r = RecordImpl<R>::read(v, key);
    out = r ? std::move(*r) : R{};
    return {};
  }
  static bj::value write(const R& x, const JsonWriteOptions& o) { return RecordImpl<R>::write(x, o); }
};

// An enumeration whose unknown texts (and values of other types) read as
// one fallback value.
template <DescribedEnum E, E Fallback>
struct Lenient {
  static krav::Status read(const bj::value& v, E& out, std::string_view) {
    std::optional<E> e;
    if (v.is_string()) e = enumFromWire<E>(v.get_string());
    out = e.value_or(Fallback);
    return {};
  }
  static bj::value write(E e, const JsonWriteOptions&) { return bj::string(wireName(e)); }
};

// A field that is written but never read (it keeps its default).
template <class X>
struct WriteOnly {
  static krav::Status read(const bj::value&, X&, std::string_view) { return {}; }
  static bj::value write(const X& x, const JsonWriteOptions& o) { return Codec<X>::write(x, o); }
};

// The proxy-group type by the core configuration's names ("select",
// "url-test", ...).
struct GroupTypeConfigName {
  static krav::Status read(const bj::value& v, GroupType& out, std::string_view key);
  static bj::value write(GroupType t, const JsonWriteOptions&) {
    return bj::string(groupTypeConfigName(t));
  }
};

// A reply's result code: the number 0 (success) or -1 (error).
struct ResultCode {
  static krav::Status read(const bj::value& v, ResultType& out, std::string_view key);
  static bj::value write(ResultType t, const JsonWriteOptions&) { return resultCode(t); }
};

// Any number; written as an integer when it is a whole one.
struct WholeNumber {
  static krav::Status read(const bj::value& v, double& out, std::string_view key) {
    return Codec<double>::read(v, out, key);
  }
  static bj::value write(double d, const JsonWriteOptions&);
};

// The dashboard's cards: a list with any unknown card falls back to the
// default cards; a value that is not a list fails.
struct DashboardWidgets {
  static krav::Status read(const bj::value& v, std::vector<DashboardWidget>& out, std::string_view key);
  static bj::value write(const std::vector<DashboardWidget>& w, const JsonWriteOptions& o) {
    return Codec<std::vector<DashboardWidget>>::write(w, o);
  }
};

// A text with its secrets redacted (log texts from the core).
struct RedactedText {
  static krav::Status read(const bj::value& v, std::string& out, std::string_view key);
  static bj::value write(const std::string& s, const JsonWriteOptions&) { return bj::string(s); }
};

// Lenient readers that take any JSON value.
struct AnyText {  // texts as they are, other values as their text; none as ""
  static krav::Status read(const bj::value& v, std::string& out, std::string_view key);
  static bj::value write(const std::string& s, const JsonWriteOptions&) { return bj::string(s); }
};
struct AnySecretText {
  static krav::Status read(const bj::value& v, Secret& out, std::string_view key);
  static bj::value write(const Secret& s, const JsonWriteOptions& o) {
    return Codec<Secret>::write(s, o);
  }
};
struct AnyIntText {  // the value's text parsed as an integer; 0 otherwise
  static krav::Status read(const bj::value& v, std::int64_t& out, std::string_view key);
  static bj::value write(std::int64_t n, const JsonWriteOptions&) { return n; }
};
struct LandingType {  // "http", else socks5
  static krav::Status read(const bj::value& v, LandingProxyType& out, std::string_view key);
  static bj::value write(LandingProxyType t, const JsonWriteOptions&) { return bj::string(wireName(t)); }
};

}  // namespace json

template <class T>
krav::Result<T> RecordImpl<T>::read(const boost::json::value& v, std::string_view key) {
  namespace bj = boost::json;
  if (!v.is_object()) return json::typeError(key.empty() ? recordName<T>() : key, "Map", v);
  const bj::object& obj = v.get_object();
  T out{};
  krav::Error err;
  forEachField<T>([&](const auto& f) {
    if (err) return;
    using F = std::decay_t<decltype(f)>;
    using K = json::FieldCodec<F>;
    const bj::value* fv = obj.if_contains(f.jsonKey);
    if (!fv && !f.altKey.empty()) fv = obj.if_contains(f.altKey);
    if (!fv || fv->is_null()) {
      if (f.isRequired) {
        if constexpr (requires { K::missing(f.jsonKey); }) err = K::missing(f.jsonKey);
        else err = json::missingKeyError(f.jsonKey);
      } else if (f.absentIsNone) {
        out.*(f.member) = typename F::Member{};
      }
      return;
    }
    if (auto st = K::read(*fv, out.*(f.member), f.jsonKey); !st) err = st.error();
  });
  if (err) return err;
  return out;
}

template <class T>
boost::json::value RecordImpl<T>::write(const T& x, const JsonWriteOptions& o) {
  boost::json::object obj;
  forEachField<T>([&](const auto& f) {
    using K = json::FieldCodec<std::decay_t<decltype(f)>>;
    obj.emplace(f.jsonKey, K::write(x.*(f.member), o));
  });
  return obj;
}

template <RecordType T>
krav::Result<T> fromJson(const boost::json::value& v) {
  return RecordImpl<T>::read(v);
}

// Any failure gives the default record.
template <RecordType T>
T fromJsonOrDefault(const boost::json::value& v) {
  auto r = RecordImpl<T>::read(v);
  return r ? std::move(*r) : T{};
}

template <class T>
boost::json::value toJson(const T& x, JsonWriteOptions o = {}) {
  return json::Codec<T>::write(x, o);
}

// JSON text, compact, as the core's writer produces it.
std::string jsonText(const boost::json::value& v);
krav::Result<boost::json::value> parseJson(std::string_view text);

template <RecordType T>
krav::Result<T> fromJsonText(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return v.error();
  return fromJson<T>(*v);
}

template <class T>
std::string toJsonText(const T& x, JsonWriteOptions o = {}) {
  return jsonText(toJson(x, o));
}

}  // namespace tarvix::foundation
