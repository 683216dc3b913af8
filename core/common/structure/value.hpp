// Generic document values: what the YAML and JSON readers yield, what option
// records are decoded from and encoded to.
//
// A Value is null, a boolean, a signed or unsigned 64-bit integer, a 64-bit
// real, a text, a list or a mapping. Mappings keep their keys in document
// order and hold every key once; keys are values too (almost always texts).
// References of the document (anchors and aliases) are resolved by the
// reader, so a Value is a plain tree that owns everything it holds.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace krav::structure {

class Value;
struct MapEntry;

using List = std::vector<Value>;

// A mapping in document order.
class Map {
 public:
  using const_iterator = std::vector<MapEntry>::const_iterator;
  using iterator = std::vector<MapEntry>::iterator;

  Map() = default;

  size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(size_t n);
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const MapEntry& operator[](size_t i) const;
  const std::vector<MapEntry>& Entries() const noexcept { return entries_; }

  // The value under a text key; nullptr when absent.
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key) noexcept;
  // The value under a key of any kind; nullptr when absent.
  const Value* FindKey(const Value& key) const noexcept;

  // Stores value under key: an existing key keeps its position and takes the
  // new value, a new key goes to the back. Linear in the size; readers that
  // build large mappings use MapBuilder.
  Value& Set(Value key, Value value);
  // Appends without looking for an equal key; the caller knows it is new.
  Value& Append(Value key, Value value);

  friend bool operator==(const Map& a, const Map& b) noexcept;

 private:
  std::vector<MapEntry> entries_;
};

enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

// "null", "bool", "int", "uint", "float", "string", "list", "map": the words
// error texts use for the kind of a source value.
std::string_view TypeName(Type t) noexcept;

class Value {
 public:
  // Constructors are defined below, once every member type is complete.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i);
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  Value(U u);
  Value(double d);
  Value(float f);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(List l);
  Value(Map m);

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool IsNull() const noexcept { return type() == Type::Null; }
  bool IsBool() const noexcept { return type() == Type::Bool; }
  bool IsInt() const noexcept { return type() == Type::Int; }
  bool IsUint() const noexcept { return type() == Type::Uint; }
  bool IsFloat() const noexcept { return type() == Type::Float; }
  bool IsString() const noexcept { return type() == Type::String; }
  bool IsList() const noexcept { return type() == Type::List; }
  bool IsMap() const noexcept { return type() == Type::Map; }
  // Null, boolean, number or text.
  bool IsScalar() const noexcept { return type() < Type::List; }

  // The held value; the type must match.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The held value or nullptr.
  const std::string* IfString() const noexcept { return std::get_if<std::string>(&v_); }
  const List* IfList() const noexcept { return std::get_if<List>(&v_); }
  const Map* IfMap() const noexcept { return std::get_if<Map>(&v_); }

  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct MapEntry {
  Value key;
  Value value;

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Value::Value(I i) : v_(static_cast<int64_t>(i)) {}
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>)
Value::Value(U u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(float f) : v_(static_cast<double>(f)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}

inline size_t Map::size() const noexcept { return entries_.size(); }
inline bool Map::empty() const noexcept { return entries_.empty(); }
inline void Map::reserve(size_t n) { entries_.reserve(n); }
inline Map::const_iterator Map::begin() const noexcept { return entries_.begin(); }
inline Map::const_iterator Map::end() const noexcept { return entries_.end(); }
inline Map::iterator Map::begin() noexcept { return entries_.begin(); }
inline Map::iterator Map::end() noexcept { return entries_.end(); }
inline const MapEntry& Map::operator[](size_t i) const { return entries_[i]; }
inline bool operator==(const Map& a, const Map& b) noexcept { return a.entries_ == b.entries_; }

// The text a key prints as in paths: a text as it is, numbers in decimal,
// booleans as true/false, null as "null", containers in a short form.
std::string KeyText(const Value& key);

// The same value with the keys of every mapping inside sorted by their text
// (the order unordered tables are written in).
Value SortedKeys(const Value& v);

// Builds a mapping from entries in document order: a repeated key keeps its
// first position and takes the last value. Linear time for text keys.
class MapBuilder {
 public:
  MapBuilder() = default;
  void reserve(size_t n) { entries_.reserve(n); }
  void Add(Value key, Value value) { entries_.push_back({std::move(key), std::move(value)}); }
  size_t size() const noexcept { return entries_.size(); }
  Map Build() &&;

 private:
  std::vector<MapEntry> entries_;
};

// JSON. Mappings become objects in entry order (non-text keys by KeyText),
// reals that are not finite become null.
boost::json::value ToJSON(const Value& v);
// Objects become mappings in member order.
Value FromJSON(const boost::json::value& v);
// Parses one JSON text; the error carries the parser's message.
Result<Value> ParseJSON(std::string_view text);

}  // namespace krav::structure
