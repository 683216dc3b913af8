// Option records and the option decoder.
//
// An option record is a plain struct that lists its fields once, in
// declaration order, in a `describe` member:
//
//   struct TLSOptions {
//     std::string SNI;
//     bool SkipCertVerify = false;
//     std::vector<std::string> ALPN;
//     void describe(structure::Fields& v) {
//       v("sni,omitempty", SNI);
//       v("skip-cert-verify,omitempty", SkipCertVerify);
//       v("alpn,omitempty", ALPN).as("json", "ALPN,omitempty");
//     }
//   };
//
// The first argument is the field's tag text for every tag name: the key,
// then options, separated by commas. Options are "omitempty" (the key may be
// missing), "squash" (the field's own fields are matched at this level) and
// "remain" (the field receives every key nothing else used); a key of "-"
// hides the field. `.as(tag, text)` gives another tag text under one tag name
// (a key of its own, other options, or "-"); `.named(name)` sets the
// declared name that an empty key stands for (by default the key of the
// first tag text). `v.embed(base)` lists an unnamed base record: its fields
// are matched at this level.
//
// Field types: bool, the signed and unsigned integers of 8 to 64 bits,
// float, double, std::string, std::vector, std::map and std::unordered_map,
// records, std::optional (created when first filled), Value (kept as given),
// Map (a mapping kept as given), types that read themselves from text (a
// TextCodec for the type, or `static Result<T> Parse(std::string_view)`
// with `String() const`), and types that read themselves from a whole value
// (`Error ReadValue(const Value&)`) or write themselves as one
// (`Value ToValue() const`); a record may have either hook and be described
// for the other direction.
//
// A Decoder fills a record from a mapping of the document: keys are matched
// under its tag name, values converted (weakly in loose mode), and every
// problem of a record is reported at once with the path of its key. Fields
// that the source does not mention keep their values, so defaults are filled
// in before decoding. Encode turns a record back into a Value under a tag
// name (for the JSON and YAML forms).
#pragma once

#include "common/error.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/structure/value.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::structure {

class Decoder;
class Fields;

// ---------------------------------------------------------------------------
// Customisation points

// Types that read themselves from text may provide a TextCodec:
//   static constexpr std::string_view Name = "TUNStack";   // for messages
//   static Result<T> Parse(std::string_view text);
//   static std::string String(const T& value);
template <class T>
struct TextCodec;

template <class T>
concept HasTextCodec = requires(std::string_view s, const T& v) {
  { TextCodec<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextCodec<T>::String(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept SelfParsing = requires(std::string_view s, const T& v) {
  { T::Parse(s) } -> std::same_as<Result<T>>;
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept TextType = HasTextCodec<T> || SelfParsing<T>;

template <class T>
concept ReadsValue = requires(T& t, const Value& v) {
  { t.ReadValue(v) } -> std::same_as<Error>;
};

template <class T>
concept WritesValue = requires(const T& t) {
  { t.ToValue() } -> std::same_as<Value>;
};

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, Fields& f) { t.describe(f); };

template <>
struct TextCodec<IpAddr> {
  static constexpr std::string_view Name = "IpAddr";
  static Result<IpAddr> Parse(std::string_view s) { return IpAddr::Parse(s); }
  static std::string String(const IpAddr& a) { return a.String(); }
};

template <>
struct TextCodec<IpPrefix> {
  static constexpr std::string_view Name = "IpPrefix";
  static Result<IpPrefix> Parse(std::string_view s) { return IpPrefix::Parse(s); }
  static std::string String(const IpPrefix& p) { return p.String(); }
};

// ---------------------------------------------------------------------------
// Paths of keys, rendered only when an error names them: "" at the top,
// "dns.fallback-filter", "alpn[1]", "headers[Host]".

class Path {
 public:
  Path() = default;
  static Path Field(const Path& parent, std::string_view key) { return Path(&parent, Step::Field, key, 0, nullptr); }
  static Path Index(const Path& parent, size_t i) { return Path(&parent, Step::Index, {}, i, nullptr); }
  static Path Key(const Path& parent, const Value& key) { return Path(&parent, Step::Key, {}, 0, &key); }

  std::string String() const;

 private:
  enum class Step : uint8_t { Root, Field, Index, Key };
  Path(const Path* parent, Step step, std::string_view field, size_t index, const Value* key)
      : parent_(parent), step_(step), field_(field), index_(index), key_(key) {}
  void AppendTo(std::string& out) const;

  const Path* parent_ = nullptr;
  Step step_ = Step::Root;
  std::string_view field_;
  size_t index_ = 0;
  const Value* key_ = nullptr;
};

// ---------------------------------------------------------------------------
// Field lists

// What the decoder and encoder need of one field's type.
struct FieldOps {
  Error (*decode)(const Decoder&, const Path&, const Value&, void*);
  Value (*encode)(std::string_view tag, const void*);
  bool (*empty)(const void*);
  // The record to squash into (the field itself, or the record behind a set
  // optional), or nullptr when the field is no record now.
  void* (*record)(void*);
  // Describes what record() gave.
  void (*describe)(void*, Fields&);
  std::string_view kind;
};

class FieldInfo {
 public:
  // Another tag text under one tag name.
  FieldInfo& as(std::string_view tagName, std::string_view tag);
  // The name an empty key stands for.
  FieldInfo& named(std::string_view name) {
    name_ = name;
    return *this;
  }

  // The tag text under a tag name.
  std::string_view TagFor(std::string_view tagName) const noexcept;
  std::string_view Name() const noexcept { return name_; }
  bool Embedded() const noexcept { return embedded_; }
  void* Target() const noexcept { return target_; }
  const FieldOps& Ops() const noexcept { return *ops_; }

 private:
  friend class Fields;
  Fields* owner_ = nullptr;
  size_t index_ = 0;
  std::string_view tag_;
  std::string_view name_;
  bool embedded_ = false;
  void* target_ = nullptr;
  const FieldOps* ops_ = nullptr;
};

class Fields {
 public:
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  Fields(Fields&&) = delete;

  template <class T>
  FieldInfo& operator()(std::string_view tag, T& field);
  template <Record T>
  FieldInfo& embed(T& base);

  const std::vector<FieldInfo>& Items() const noexcept { return items_; }

 private:
  friend class FieldInfo;
  struct Override {
    size_t field;
    std::string_view tagName;
    std::string_view tag;
  };
  FieldInfo& Add(std::string_view tag, bool embedded, void* target, const FieldOps* ops);

  std::vector<FieldInfo> items_;
  std::vector<Override> overrides_;
};

// ---------------------------------------------------------------------------
// The decoder

// A text replacer for keys: each pair's first text becomes the second.
class KeyReplacer {
 public:
  explicit KeyReplacer(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}
  std::string Replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Every "_" becomes "-".
const KeyReplacer& dashKeyRewrite();

struct DecodeSettings {
  std::string tag;
  bool looseTypes = false;
  const KeyReplacer* keyRewrite = nullptr;
  // Documents: keys match exactly (no letter-case folding) and none is
  // required.
  bool exactKeys = false;
  bool optionalKeys = false;
};

class Decoder {
 public:
  explicit Decoder(DecodeSettings settings) : settings_(std::move(settings)) {}

  const DecodeSettings& Settings() const noexcept { return settings_; }

  // Decodes the whole source into *target with the empty path. A null
  // target fails with "decode must recive a ptr struct".
  template <class T>
  Error Decode(const Map& source, T* target) const;
  template <class T>
  Error Decode(const Value& source, T* target) const;

  // Building blocks of the field templates below.
  Result<bool> ToBool(const Path& path, const Value& src) const;
  Result<int64_t> ToSigned(const Path& path, const Value& src, std::string_view type, int bits) const;
  Result<uint64_t> ToUnsigned(const Path& path, const Value& src, std::string_view type, int bits) const;
  Result<double> ToReal(const Path& path, const Value& src, std::string_view type, int bits) const;
  Result<std::string> ToText(const Path& path, const Value& src) const;
  Result<std::vector<uint8_t>> ToBytes(const Path& path, const std::string& base64) const;
  Error ParseFailed(const Path& path, std::string_view type, const Error& why) const;
  Error NotAMap(const Path& path, const Value& src) const;
  Error NotAList(const Path& path) const;
  Error NullElement(const Path& path) const;
  Error NullEntry(const Path& path) const;
  Error DecodeRecord(const Path& path, const Value& src, void* record,
                     void (*describe)(void*, Fields&)) const;
  Error DecodeRecordMap(const Path& path, const Map& src, void* record,
                        void (*describe)(void*, Fields&)) const;

 private:
  DecodeSettings settings_;
};

// The decoders of the core: "proxy" and "inbound" rewrite "_" to "-" in
// keys; all five convert weakly.
const Decoder& ProxyDecoder();
const Decoder& GroupDecoder();
const Decoder& ProviderDecoder();
const Decoder& InboundDecoder();
const Decoder& ObfsDecoder();

// Texts joined by "," (no blank), as one error.
Error JoinErrors(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------
// Templates

namespace detail {

template <class>
inline constexpr bool kDependentFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMapping : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapping<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapping<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsUnordered : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnordered<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct Text {
  static constexpr std::string_view Name() {
    if constexpr (HasTextCodec<T>) return TextCodec<T>::Name;
    else if constexpr (requires { T::TypeName; }) return T::TypeName;
    else return "value";
  }
  static Result<T> Parse(std::string_view s) {
    if constexpr (HasTextCodec<T>) return TextCodec<T>::Parse(s);
    else return T::Parse(s);
  }
  static std::string String(const T& v) {
    if constexpr (HasTextCodec<T>) return std::string(TextCodec<T>::String(v));
    else return std::string(v.String());
  }
};

template <class T>
constexpr std::string_view NumberName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

template <class T>
constexpr std::string_view KindName() {
  if constexpr (IsOptional<T>::value) return "ptr";
  else if constexpr (std::is_arithmetic_v<T>) return NumberName<T>();
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsVector<T>::value) return "slice";
  else if constexpr (IsMapping<T>::value || std::is_same_v<T, Map>) return "map";
  else if constexpr (std::is_same_v<T, Value>) return "interface";
  else if constexpr (Record<T>) return "struct";
  else return "value";
}

// double to a real of T's width; values beyond float's range become
// infinities rather than undefined.
template <class T>
T NarrowReal(double d) {
  if constexpr (std::is_same_v<T, float>) {
    constexpr double kMax = 3.4028234663852886e38;
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
  }
  return static_cast<T>(d);
}

template <Record T>
void DescribeThunk(void* p, Fields& f) {
  static_cast<T*>(p)->describe(f);
}

}  // namespace detail

template <class T>
Error DecodeInto(const Decoder& d, const Path& path, const Value& src, T& out);
template <class T>
Value EncodeValue(std::string_view tag, const T& v);
template <class T>
bool IsEmptyValue(const T& v);

// Records: in the library, over the field list.
Value EncodeBase64(const uint8_t* data, size_t size);
Value EncodeRecord(std::string_view tag, void* record, void (*describe)(void*, Fields&));

namespace detail {

template <class E, class A>
Error DecodeList(const Decoder& d, const Path& path, const Value& src, std::vector<E, A>& out) {
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (const std::string* s = src.IfString()) {
      auto bytes = d.ToBytes(path, *s);
      if (!bytes) return bytes.error();
      out.assign(bytes->begin(), bytes->end());
      return {};
    }
  }
  const List* list = src.IfList();
  if (!list) return d.NotAList(path);
  constexpr bool kNullable = IsVector<E>::value || IsMapping<E>::value ||
                             std::is_same_v<E, Map> || std::is_same_v<E, List>;
  std::vector<E, A> fresh(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Value& el = (*list)[i];
    const Path at = Path::Index(path, i);
    if (el.IsNull()) {
      if (!d.Settings().looseTypes && !kNullable) return d.NullElement(at);
      continue;
    }
    if constexpr (std::is_same_v<E, bool>) {
      bool b = false;
      if (Error e = DecodeInto(d, at, el, b)) return e;
      fresh[i] = b;
    } else {
      if (Error e = DecodeInto(d, at, el, fresh[i])) return e;
    }
  }
  out = std::move(fresh);
  return {};
}

template <class M>
Error DecodeMapping(const Decoder& d, const Path& path, const Value& src, M& out) {
  const Map* m = src.IfMap();
  if (!m) return d.NotAMap(path, src);
  std::vector<std::string> problems;
  for (const MapEntry& e : *m) {
    const Path at = Path::Key(path, e.key);
    typename M::key_type key{};
    if (Error err = DecodeInto(d, at, e.key, key)) {
      problems.push_back(err.Message());
      continue;
    }
    if (e.value.IsNull()) {
      problems.push_back(d.NullEntry(at).Message());
      continue;
    }
    typename M::mapped_type value{};
    if (Error err = DecodeInto(d, at, e.value, value)) {
      problems.push_back(err.Message());
      continue;
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
  if (!problems.empty()) return JoinErrors(problems);
  return {};
}

template <class T>
Error DecodeThunk(const Decoder& d, const Path& path, const Value& src, void* p) {
  return DecodeInto(d, path, src, *static_cast<T*>(p));
}

template <class T>
Value EncodeThunk(std::string_view tag, const void* p) {
  return EncodeValue(tag, *static_cast<const T*>(p));
}

template <class T>
bool EmptyThunk(const void* p) {
  return IsEmptyValue(*static_cast<const T*>(p));
}

template <class T>
void* RecordThunk(void* p) {
  if constexpr (Record<T>) {
    return p;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (Record<typename T::value_type>) {
      auto& o = *static_cast<T*>(p);
      return o ? static_cast<void*>(&*o) : nullptr;
    }
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class T>
constexpr auto RecordDescribe() -> void (*)(void*, Fields&) {
  if constexpr (Record<T>) return &DescribeThunk<T>;
  else if constexpr (IsOptional<T>::value) {
    if constexpr (Record<typename T::value_type>) return &DescribeThunk<typename T::value_type>;
    else return nullptr;
  } else {
    return nullptr;
  }
}

template <class T>
inline constexpr FieldOps kFieldOps = {
    &DecodeThunk<T>, &EncodeThunk<T>, &EmptyThunk<T>, &RecordThunk<T>, RecordDescribe<T>(), KindName<T>(),
};

}  // namespace detail

template <class T>
Error DecodeInto(const Decoder& d, const Path& path, const Value& src, T& out) {
  if (src.IsNull()) return {};
  if constexpr (detail::IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeInto(d, path, src, *out);
  } else if constexpr (ReadsValue<T>) {
    return out.ReadValue(src);
  } else if constexpr (TextType<T>) {
    auto text = d.ToText(path, src);
    if (!text) return text.error();
    auto parsed = detail::Text<T>::Parse(*text);
    if (!parsed) return d.ParseFailed(path, detail::Text<T>::Name(), parsed.error());
    out = std::move(*parsed);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = d.ToBool(path, src);
    if (!b) return b.error();
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = d.ToSigned(path, src, detail::NumberName<T>(), static_cast<int>(sizeof(T) * 8));
    if (!n) return n.error();
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = d.ToUnsigned(path, src, detail::NumberName<T>(), static_cast<int>(sizeof(T) * 8));
    if (!n) return n.error();
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = d.ToReal(path, src, detail::NumberName<T>(), static_cast<int>(sizeof(T) * 8));
    if (!r) return r.error();
    out = detail::NarrowReal<T>(*r);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = d.ToText(path, src);
    if (!s) return s.error();
    out = std::move(*s);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = src;
    return {};
  } else if constexpr (std::is_same_v<T, Map>) {
    const Map* m = src.IfMap();
    if (!m) return d.NotAMap(path, src);
    out = *m;
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::DecodeList(d, path, src, out);
  } else if constexpr (detail::IsMapping<T>::value) {
    return detail::DecodeMapping(d, path, src, out);
  } else if constexpr (Record<T>) {
    return d.DecodeRecord(path, src, &out, &detail::DescribeThunk<T>);
  } else {
    static_assert(detail::kDependentFalse<T>, "type not supported by the option decoder");
  }
}

template <class T>
Error Decoder::Decode(const Map& source, T* target) const {
  if (!target) return Error::New("decode must recive a ptr struct");
  if constexpr (Record<T> && !ReadsValue<T> && !TextType<T>) {
    return DecodeRecordMap(Path(), source, target, &detail::DescribeThunk<T>);
  } else {
    return DecodeInto(*this, Path(), Value(source), *target);
  }
}

template <class T>
Error Decoder::Decode(const Value& source, T* target) const {
  if (!target) return Error::New("decode must recive a ptr struct");
  return DecodeInto(*this, Path(), source, *target);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_enum_v<T>) return v == T{};
  else return false;
}

template <class T>
Value EncodeValue(std::string_view tag, const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return v ? EncodeValue(tag, *v) : Value();
  } else if constexpr (WritesValue<T>) {
    return v.ToValue();
  } else if constexpr (TextType<T>) {
    return Value(detail::Text<T>::String(v));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return SortedKeys(v);
  } else if constexpr (std::is_same_v<T, Map>) {
    return SortedKeys(Value(v));
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, uint8_t>) {
      return EncodeBase64(v.data(), v.size());
    } else {
      List out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(EncodeValue(tag, static_cast<const E&>(e)));
      return Value(std::move(out));
    }
  } else if constexpr (detail::IsMapping<T>::value) {
    Map out;
    out.reserve(v.size());
    for (const auto& [key, value] : v) out.Append(EncodeValue(tag, key), EncodeValue(tag, value));
    if constexpr (detail::IsUnordered<T>::value) return SortedKeys(Value(std::move(out)));
    return Value(std::move(out));
  } else if constexpr (Record<T>) {
    return EncodeRecord(tag, const_cast<T*>(&v), &detail::DescribeThunk<T>);
  } else {
    static_assert(detail::kDependentFalse<T>, "type not supported by the option encoder");
  }
}

// A record (or any supported value) as a Value under a tag name: records
// become mappings in field order, unordered tables mappings sorted by key.
template <class T>
Value Encode(const T& v, std::string_view tag) {
  return EncodeValue(tag, v);
}

template <class T>
FieldInfo& Fields::operator()(std::string_view tag, T& field) {
  return Add(tag, false, &field, &detail::kFieldOps<T>);
}

template <Record T>
FieldInfo& Fields::embed(T& base) {
  return Add({}, true, &base, &detail::kFieldOps<T>);
}

}  // namespace krav::structure
