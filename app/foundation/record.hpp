// Records: immutable value structs that list their fields once.
//
//   struct TextScale final : Record<TextScale> {
//     bool enable = false;
//     double scale = 1.0;
//     static constexpr auto describe() {
//       return record("TextScale", field("enable", &TextScale::enable),
//                     field("scale", &TextScale::scale));
//     }
//   };
//
// From that list a record gets equality (field by field, collections deep),
// a hash that agrees with it, its text form "TextScale(enable: false, scale:
// 1.0)", copy-with (`t.with(&TextScale::scale, 1.5)`, also nested:
// `vc.with(&VortaConfig::tun, &Tun::enable, true)`) and, through
// foundation/json.hpp, its JSON form. The default member initializers are
// the values that a missing JSON key gives.
//
// Field options for the JSON form: `.key("mixed-port")` when the JSON key is
// not the field name, `.alsoKey("Upload")` for a second key accepted when
// reading, `.required()` when a missing key fails the read,
// `.noneWhenAbsent()` for an optional field whose missing key gives none
// even though the default record holds a value, and `.via<Codec>()` for a
// reader/writer of its own (tolerant readers, lenient enumerations).
//
// A record may define `appendTextForm(std::string&) const` or
// `hashCode() const` where its text form or hash differs from the pattern.
//
// The code behind these operations lives in RecordImpl<T>. A record family
// compiles it once in its own .cpp file (`template struct
// RecordImpl<Tun>;`) and declares that in its header (`extern template
// struct RecordImpl<Tun>;`), so the many files that use the records do not
// compile it again.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "foundation/value.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tarvix::foundation {

template <class C, class M, class Codec = void>
struct FieldInfo {
  using Class = C;
  using Member = M;
  using CodecType = Codec;

  std::string_view name;
  std::string_view jsonKey;
  std::string_view altKey;
  M C::*member;
  bool isRequired = false;
  bool absentIsNone = false;

  constexpr FieldInfo key(std::string_view k) const {
    FieldInfo f = *this;
    f.jsonKey = k;
    return f;
  }
  constexpr FieldInfo alsoKey(std::string_view k) const {
    FieldInfo f = *this;
    f.altKey = k;
    return f;
  }
  constexpr FieldInfo required() const {
    FieldInfo f = *this;
    f.isRequired = true;
    return f;
  }
  constexpr FieldInfo noneWhenAbsent() const {
    static_assert(isOptional<M>, "only an optional field can be none");
    FieldInfo f = *this;
    f.absentIsNone = true;
    return f;
  }
  template <class K>
  constexpr FieldInfo<C, M, K> via() const {
    return {name, jsonKey, altKey, member, isRequired, absentIsNone};
  }
};

template <class C, class M>
constexpr FieldInfo<C, M> field(std::string_view name, M C::*member) {
  return {name, name, {}, member};
}

namespace detail {
// A plain aggregate of the field descriptors. Every file that includes a
// record's header compiles its describe(), and std::tuple's constructor
// constraints for thirty-odd descriptors cost seconds of compile time per
// file; this pack costs next to nothing.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... Fs>
struct FieldPack;
template <std::size_t... I, class... Fs>
struct FieldPack<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  template <class G>
  constexpr void each(G&& g) const {
    (g(static_cast<const FieldSlot<I, Fs>&>(*this).field), ...);
  }
};
}  // namespace detail

template <class... Fs>
struct RecordInfo {
  std::string_view name;
  detail::FieldPack<std::index_sequence_for<Fs...>, Fs...> fields;
};

template <class... Fs>
constexpr RecordInfo<Fs...> record(std::string_view name, Fs... fs) {
  return {name, {{fs}...}};
}

template <class T>
concept Described = requires { T::describe(); };

// Calls f with each field descriptor of T, in declaration order.
template <Described T, class F>
constexpr void forEachField(F&& f) {
  constexpr auto info = T::describe();
  info.fields.each(f);
}

template <Described T>
std::string recordName() {
  if constexpr (requires { T::typeName(); }) return std::string(T::typeName());
  else return std::string(T::describe().name);
}

// The name of a value's type as text forms print it ("int", "String",
// "List<int>", "Tun"; a type may give its own with a static typeName()).
template <class X>
std::string typeNameOf() {
  if constexpr (std::is_same_v<X, bool>) return "bool";
  else if constexpr (DescribedEnum<X>) return std::string(enumInfo<X>().typeName);
  else if constexpr (std::is_integral_v<X>) return "int";
  else if constexpr (std::is_floating_point_v<X>) return "double";
  else if constexpr (std::is_same_v<X, std::string>) return "String";
  else if constexpr (isOptional<X>) return typeNameOf<typename X::value_type>() + "?";
  else if constexpr (isVector<X>) return "List<" + typeNameOf<typename X::value_type>() + ">";
  else if constexpr (requires { X::typeName(); }) return std::string(X::typeName());
  else if constexpr (Described<X>) return std::string(X::describe().name);
  else return "Object";
}

struct JsonWriteOptions {
  bool includeSecrets = false;
};
// For the core channel and the protected storage: secrets are written.
inline constexpr JsonWriteOptions kWithSecrets{true};

template <class T>
struct RecordImpl {
  static bool equal(const T& a, const T& b);
  static std::size_t hash(const T& x);
  static void text(std::string& out, const T& x);
  // The JSON form, defined in foundation/json.hpp.
  static krav::Result<T> read(const boost::json::value& v, std::string_view key = {});
  static boost::json::value write(const T& x, const JsonWriteOptions& o);
};

template <class T>
class Record {
 public:
  // A copy with one field replaced; `std::nullopt` empties an optional.
  template <class M, class V>
  [[nodiscard]] T with(M T::*member, V&& value) const {
    T copy = self();
    copy.*member = std::forward<V>(value);
    return copy;
  }
  // A copy whose record field has one of its own fields replaced.
  template <class M, class N, class... Rest>
    requires(sizeof...(Rest) >= 1)
  [[nodiscard]] T with(M T::*member, N M::*inner, Rest&&... rest) const {
    T copy = self();
    copy.*member = (copy.*member).with(inner, std::forward<Rest>(rest)...);
    return copy;
  }

  friend bool operator==(const T& a, const T& b) { return &a == &b || RecordImpl<T>::equal(a, b); }
  friend std::size_t hashValue(const T& x) { return RecordImpl<T>::hash(x); }
  friend void appendText(std::string& out, const T& x) { RecordImpl<T>::text(out, x); }
  friend std::ostream& operator<<(std::ostream& os, const T& x) { return os << textOf(x); }

 private:
  const T& self() const { return static_cast<const T&>(*this); }
};

template <class T>
bool RecordImpl<T>::equal(const T& a, const T& b) {
  bool same = true;
  forEachField<T>([&](const auto& f) {
    if (same && !deepEqual(a.*(f.member), b.*(f.member))) same = false;
  });
  return same;
}

template <class T>
std::size_t RecordImpl<T>::hash(const T& x) {
  if constexpr (requires { x.hashCode(); }) {
    return x.hashCode();
  } else {
    std::size_t h = std::hash<std::string_view>{}(T::describe().name);
    forEachField<T>([&](const auto& f) { h = hashCombine(h, deepHash(x.*(f.member))); });
    return h;
  }
}

template <class T>
void RecordImpl<T>::text(std::string& out, const T& x) {
  if constexpr (requires { x.appendTextForm(out); }) {
    x.appendTextForm(out);
  } else {
    out += recordName<T>();
    out += '(';
    bool first = true;
    forEachField<T>([&](const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      appendValueText(out, x.*(f.member));
    });
    out += ')';
  }
}

template <class T>
concept RecordType = Described<T> && std::is_base_of_v<Record<T>, T>;

}  // namespace tarvix::foundation

template <tarvix::foundation::RecordType T>
struct std::hash<T> {
  std::size_t operator()(const T& x) const { return hashValue(x); }
};
