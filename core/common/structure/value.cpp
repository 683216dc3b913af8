/*
 * Does the work behind the document value tree: lookup and insertion in ordered mappings, key
 * texts, key sorting and conversion to and from JSON. A Map is a plain vector of entries searched
 * from the front, so document order survives and a lookup takes linear time. Set and MapBuilder
 * look for an equal key first, while Append relies on its caller. KeyText, SortedKeys, ToJSON and
 * FromJSON recurse through the tree, so their stack depth follows its nesting.
 */
#include "common/structure/value.hpp"

#include "common/structure/text.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace krav::structure {

// Matches text keys only: "1" does not find the integer key 1. The pointer leads into entries_ and
// dangles once an insertion makes the vector reallocate.
const Value* Map::Find(std::string_view key) const noexcept {
  for (const auto& e : entries_)
    if (const std::string* s = e.key.IfString(); s && *s == key) return &e.value;
  return nullptr;
}

Value* Map::Find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Map*>(this)->Find(key));
}

// Equality includes the held type, so a signed 1 and an unsigned 1 are different keys.
const Value* Map::FindKey(const Value& key) const noexcept {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Value& Map::Set(Value key, Value value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return e.value;
    }
  }
  return Append(std::move(key), std::move(value));
}

Value& Map::Append(Value key, Value value) {
  entries_.push_back({std::move(key), std::move(value)});
  return entries_.back().value;
}

Map MapBuilder::Build() && {
  Map out;
  out.reserve(entries_.size());
  // With at most eight entries the pairwise search in Set stays cheap, and no index is needed.
  if (entries_.size() <= 8) {
    for (auto& e : entries_) out.Set(std::move(e.key), std::move(e.value));
    return out;
  }
  // Text keys through an index; other keys (rare) by comparison.
  std::unordered_map<std::string, size_t> index;
  index.reserve(entries_.size());
  std::vector<size_t> others;
  std::vector<MapEntry> kept;
  kept.reserve(entries_.size());
  for (auto& e : entries_) {
    if (const std::string* s = e.key.IfString()) {
      // index maps a key's text to its position in kept. The text is copied because e.key is still
      // moved into kept below. Among a=1, b=2 and a=3, the second a only replaces the value at the
      // first one's position, leaving a=3, b=2.
      auto [it, fresh] = index.try_emplace(*s, kept.size());
      if (!fresh) {
        kept[it->second].value = std::move(e.value);
        continue;
      }
    } else {
      bool found = false;
      for (size_t i : others) {
        if (kept[i].key == e.key) {
          kept[i].value = std::move(e.value);
          found = true;
          break;
        }
      }
      if (found) continue;
      others.push_back(kept.size());
    }
    kept.push_back(std::move(e));
  }
  // Repeated keys were merged above, so Append can skip the search that Set would do.
  for (auto& e : kept) out.Append(std::move(e.key), std::move(e.value));
  return out;
}

std::string_view TypeName(Type t) noexcept {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Uint: return "uint";
    case Type::Float: return "float";
    case Type::String: return "string";
    case Type::List: return "list";
    case Type::Map: return "map";
  }
  return "unknown";
}

// Different keys may share a text: the integer 1 and the string "1" both give "1". A list of 1 and
// 2 gives "[1 2]", and a mapping gives a form like "map[a:1 b:2]".
std::string KeyText(const Value& key) {
  switch (key.type()) {
    case Type::Null: return "null";
    case Type::Bool: return key.AsBool() ? "true" : "false";
    case Type::Int: return fmt::format("{}", key.AsInt());
    case Type::Uint: return fmt::format("{}", key.AsUint());
    case Type::Float: return text::FormatReal(key.AsFloat());
    case Type::String: return key.AsString();
    case Type::List: {
      std::string out = "[";
      for (size_t i = 0; i < key.AsList().size(); ++i) {
        if (i) out += ' ';
        out += KeyText(key.AsList()[i]);
      }
      return out + "]";
    }
    case Type::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& e : key.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += KeyText(e.key) + ":" + KeyText(e.value);
      }
      return out + "]";
    }
  }
  return {};
}

Value SortedKeys(const Value& v) {
  if (const List* l = v.IfList()) {
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(SortedKeys(e));
    return Value(std::move(out));
  }
  if (const Map* m = v.IfMap()) {
    // Each key's text is built once, not anew in every comparison, and the pointers stay valid
    // because v is not changed meanwhile. Numbers sort as text too, so 10 comes before 2. The
    // stable sort keeps document order among keys with equal text.
    std::vector<std::pair<std::string, const MapEntry*>> order;
    order.reserve(m->size());
    for (const auto& e : *m) order.emplace_back(KeyText(e.key), &e);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Map out;
    out.reserve(m->size());
    for (const auto& [text, e] : order) out.Append(e->key, SortedKeys(e->value));
    return Value(std::move(out));
  }
  return v;
}

boost::json::value ToJSON(const Value& v) {
  switch (v.type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.AsBool();
    case Type::Int: return v.AsInt();
    case Type::Uint: return v.AsUint();
    case Type::Float:
      // JSON numbers have no form for infinity or NaN.
      if (!std::isfinite(v.AsFloat())) return nullptr;
      return v.AsFloat();
    case Type::String: return boost::json::string(v.AsString());
    case Type::List: {
      boost::json::array a;
      a.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) a.push_back(ToJSON(e));
      return a;
    }
    case Type::Map: {
      boost::json::object o;
      o.reserve(v.AsMap().size());
      for (const auto& e : v.AsMap()) {
        const std::string* s = e.key.IfString();
        // Where two keys share a text, the later value replaces the earlier one.
        o.insert_or_assign(s ? *s : KeyText(e.key), ToJSON(e.value));
      }
      return o;
    }
  }
  return nullptr;
}

Value FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: return Value(v.get_uint64());
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      List out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(FromJSON(e));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Map out;
      out.reserve(v.get_object().size());
      // A JSON object already holds each key once, so Append needs no search.
      for (const auto& m : v.get_object()) out.Append(Value(std::string(m.key())), FromJSON(m.value()));
      return Value(std::move(out));
    }
  }
  return Value();
}

Result<Value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed input through ec instead of throwing.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  return FromJSON(v);
}

}  // namespace krav::structure
