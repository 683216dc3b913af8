/*
 * Keeps string keys and structure values in insertion order, and reads and writes them as YAML and
 * JSON. A list holds the pairs and fixes the order, while a hash index maps each key to its list
 * node; additions go through Set, which keeps the two in step. Both readers merge into what the
 * map already holds, and after an error the members read so far remain. A null list marks the nil
 * map, written as null, where an empty map is written as an empty mapping or object.
 */
#include "config/ordered_map.hpp"

#include "common/json.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace krav::config {

using structure::Value;

namespace {

// A nil map takes both begin and end from this one list, since iterators of two different lists
// must not be compared.
const OrderedMap::List& EmptyList() {
  static const OrderedMap::List empty;
  return empty;
}

// Returns s.size() when only blanks remain, so a caller has to test the bound before it reads
// s[i].
size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Reads one JSON value at s[i]; i moves past it.
Result<boost::json::value> ReadJSONValue(std::string_view s, size_t& i) {
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops at the end of the value and reports what it used.
  const size_t used = p.write_some(s.data() + i, s.size() - i, ec);
  if (ec) return Error::New(ec.message());
  // In {"a":1} the value starts at index 5 and i becomes 6, the closing brace.
  i += used;
  return p.release();
}

std::string_view JSONTypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array:
    case boost::json::kind::object: return "delimiter";
  }
  return "unknown";
}

}  // namespace

OrderedMap OrderedMap::New() {
  OrderedMap m;
  m.Init();
  return m;
}

void OrderedMap::Init() {
  if (!list_) list_ = std::make_unique<List>();
}

// Inserts the pairs anew because the index holds iterators: a copied index would point into the
// other map's list. A nil map copies as nil.
OrderedMap::OrderedMap(const OrderedMap& other) {
  if (!other.list_) return;
  Init();
  for (const auto& p : *other.list_) Set(p.Key, p.Value);
}

// The copy is finished before this map changes, so an exception while copying leaves it as it was.
// The move takes the list and its index together, which keeps the iterators valid.
OrderedMap& OrderedMap::operator=(const OrderedMap& other) {
  if (this == &other) return *this;
  OrderedMap copy(other);
  *this = std::move(copy);
  return *this;
}

std::pair<Value, bool> OrderedMap::Set(std::string key, Value value) {
  Init();
  // An existing key keeps its position: setting a, b and then a again leaves a in front with the
  // new value.
  if (auto it = pairs_.find(key); it != pairs_.end()) {
    Value old = std::exchange(it->second->Value, std::move(value));
    return {std::move(old), true};
  }
  // The pair goes into the list first because the index stores its iterator. List iterators
  // survive later appends, so index entries need no update.
  list_->push_back(Pair{key, std::move(value)});
  pairs_.emplace(std::move(key), std::prev(list_->end()));
  return {Value(), false};
}

// The pointer leads into a list node. It outlasts later calls of Set, but not the map's
// destruction or an assignment to it.
const Value* OrderedMap::Get(std::string_view key) const {
  auto it = pairs_.find(std::string(key));
  return it == pairs_.end() ? nullptr : &it->second->Value;
}

OrderedMap::List::const_iterator OrderedMap::begin() const {
  return list_ ? list_->cbegin() : EmptyList().cbegin();
}

OrderedMap::List::const_iterator OrderedMap::end() const {
  return list_ ? list_->cend() : EmptyList().cend();
}

Error OrderedMap::UnmarshalYAML(const Value& node) {
  const structure::Map* m = node.IfMap();
  if (!m) return errorf("pipeline must contain YAML mapping, has {}", node.IsList() ? "sequence" : "scalar");
  Init();
  for (const auto& e : *m) {
    std::string key;
    if (e.key.IsList() || e.key.IsMap())
      return errorf("yaml: cannot decode a {} as a text key", structure::TypeName(e.key.type()));
    // A null key becomes the empty string. Keys that end up with the same text share one entry, at
    // the first one's place with the last one's value.
    if (!e.key.IsNull()) key = structure::KeyText(e.key);
    Set(std::move(key), e.value);
  }
  return {};
}

Value OrderedMap::MarshalYAML() const {
  if (!list_) return Value();
  structure::Map m;
  m.reserve(list_->size());
  for (const auto& p : *list_) m.Append(Value(p.Key), p.Value);
  return Value(std::move(m));
}

Error OrderedMap::UnmarshalJSON(std::string_view s) {
  Init();
  size_t i = SkipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return Error::New("expect JSON object open with '{'");
  ++i;
  bool first = true;
  while (true) {
    i = SkipBlanks(s, i);
    // End of input and a stray ']' leave the loop too; the check after it turns both into the
    // missing '}' error.
    if (i >= s.size() || s[i] == '}' || s[i] == ']') break;
    if (!first) {
      if (s[i] != ',') return errorf("invalid character '{}' after object key:value pair", s[i]);
      i = SkipBlanks(s, i + 1);
    }
    first = false;
    auto key = ReadJSONValue(s, i);
    if (!key) return key.error();
    if (!key->is_string()) return errorf("key must be a string, got {}\n", JSONTypeName(*key));
    i = SkipBlanks(s, i);
    if (i >= s.size() || s[i] != ':') return Error::New("invalid character after object key");
    ++i;
    auto value = ReadJSONValue(s, i);
    if (!value) return value.error();
    // The value decoded replaces whatever the key held.
    Set(std::string(key->get_string()), structure::FromJSON(*value));
  }
  // Reading ends at the closing brace, and text after it is not looked at.
  if (i >= s.size() || s[i] != '}') return Error::New("expect JSON object close with '}'");
  return {};
}

// A map holding a = 1 gives {"a", a line feed, :1, a line feed and }.
std::string OrderedMap::MarshalJSON() const {
  if (!list_) return "null";
  std::string out = "{";
  bool first = true;
  for (const auto& p : *list_) {
    if (!first) out += ',';
    first = false;
    json::WriteString(out, p.Key);
    out += "\n:";
    json::WriteTo(out, structure::ToJSON(structure::SortedKeys(p.Value)));
    out += '\n';
  }
  out += '}';
  return out;
}

boost::json::value OrderedMap::ToJSON() const {
  if (!list_) return nullptr;
  boost::json::object o;
  o.reserve(list_->size());
  for (const auto& p : *list_) o.insert_or_assign(p.Key, structure::ToJSON(structure::SortedKeys(p.Value)));
  return o;
}

// Order counts: a, b differs from b, a, and a nil map differs from an empty one. The lengths are
// compared first, so ia cannot run past its end.
bool operator==(const OrderedMap& a, const OrderedMap& b) {
  if (a.IsNil() != b.IsNil() || a.Len() != b.Len()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
    if (ia->Key != ib->Key || !(ia->Value == ib->Value)) return false;
  return true;
}

}  // namespace krav::config
