// A mapping that remembers the order in which its keys were first inserted,
// read and written in that order in YAML and JSON. The name-server policies
// of the DNS section use it, since their entries match in document order.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "common/structure/value.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace krav::config {

class OrderedMap {
 public:
  struct Pair {
    std::string Key;
    structure::Value Value;
  };
  using List = std::list<Pair>;

  // The nil map: no entries, written as null.
  OrderedMap() = default;
  // An empty map that is not nil.
  static OrderedMap New();

  OrderedMap(const OrderedMap& other);
  OrderedMap& operator=(const OrderedMap& other);
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // Replaces the value of an existing key in place and returns the old one
  // with true; otherwise appends the pair and returns (null, false). A nil
  // map becomes an empty one first.
  std::pair<structure::Value, bool> Set(std::string key, structure::Value value);
  // The value of key; nullptr when absent.
  const structure::Value* Get(std::string_view key) const;
  size_t Len() const noexcept { return list_ ? list_->size() : 0; }
  bool IsNil() const noexcept { return list_ == nullptr; }
  bool empty() const noexcept { return Len() == 0; }

  // Front to back, in insertion order.
  List::const_iterator begin() const;
  List::const_iterator end() const;

  // From a parsed YAML mapping; anything else fails with
  // "pipeline must contain YAML mapping, has <kind>".
  Error UnmarshalYAML(const structure::Value& node);
  // The mapping in list order; null for the nil map.
  structure::Value MarshalYAML() const;
  // Reads one JSON object member by member; see the errors in the .cpp.
  Error UnmarshalJSON(std::string_view bytes);
  // "null" for the nil map; otherwise the members in list order, each key
  // and value followed by a line feed as a streaming encoder writes them.
  std::string MarshalJSON() const;
  // The object in list order (null for the nil map), for record writers.
  boost::json::value ToJSON() const;

  // As an option field: reads a mapping, writes the list order.
  Error ReadValue(const structure::Value& v) { return UnmarshalYAML(v); }
  structure::Value ToValue() const { return MarshalYAML(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b);

 private:
  void Init();

  std::unique_ptr<List> list_;
  std::unordered_map<std::string, List::iterator> pairs_;
};

}  // namespace krav::config
