/*
 * Turns the JSON text of the app's channel into records and records back into JSON. A record lists
 * its fields through describe(), which the reader walks once to collect the keys and again for
 * each usable member, to send the value to the Read overload of the field's type. Two records made
 * of strings take a simpler path through a table of texts. Failures travel up as a Status or
 * Result, and the first one ends the read. TUN settings are kept as raw members and are converted
 * when ApplyTo lays them over a listener configuration.
 */
#include "bridge/records.hpp"

#include "bridge/records_json.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/words.hpp"
#include "listener/config/tun.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace krav::bridge {

namespace bj = boost::json;

namespace {

// Gives the word used in error texts; the three numeric kinds share one, because the sender sees a
// single JSON number type.
std::string_view JsonKindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// Where a value goes: the record and key, for the error text.
struct Place {
  // Both members are views, so the text they point to must outlive the read.
  std::string_view record;
  std::string_view key;
};

// For example, true given for key "k" of record "R" that wants a string reads "cannot unmarshal
// bool into R.k of type string".
Error TypeError(const bj::value& v, Place at, std::string_view want) {
  return errorf("cannot unmarshal {} into {}.{} of type {}", JsonKindName(v), at.record, at.key, want);
}

// On a wrong kind the target is left untouched. Null counts as wrong here, but the record reader
// skips null members before they get this far.
Status Read(const bj::value& v, Place at, std::string& out) {
  auto* s = v.if_string();
  if (s == nullptr) return TypeError(v, at, "string");
  out.assign(s->data(), s->size());
  return {};
}

Status Read(const bj::value& v, Place at, bool& out) {
  auto* b = v.if_bool();
  if (b == nullptr) return TypeError(v, at, "bool");
  out = *b;
  return {};
}

// Range-checks against the target type before the cast, so a number is refused rather than cut.
// For int32, 2147483648 arrives as an int64, exceeds the maximum 2147483647 and gives the error.
template <class Int>
Status ReadInt(const bj::value& v, Place at, Int& out, std::string_view want) {
  using L = std::numeric_limits<Int>;
  if (auto* i = v.if_int64()) {
    if (*i < static_cast<int64_t>(L::min()) || *i > static_cast<int64_t>(L::max()))
      return errorf("cannot unmarshal number {} into {}.{} of type {}", *i, at.record, at.key, want);
    out = static_cast<Int>(*i);
    return {};
  }
  // This kind holds positive numbers too big for int64, such as 9223372036854775808. An unsigned
  // value cannot be below the minimum, so the upper bound is the one test needed.
  if (auto* u = v.if_uint64()) {
    if (*u > static_cast<uint64_t>(L::max()))
      return errorf("cannot unmarshal number {} into {}.{} of type {}", *u, at.record, at.key, want);
    out = static_cast<Int>(*u);
    return {};
  }
  // Any double is refused, even one with a whole value such as 1.0, and the error shows the number
  // itself.
  if (v.is_double())
    return errorf("cannot unmarshal number {} into {}.{} of type {}", json::Write(v), at.record, at.key, want);
  return TypeError(v, at, want);
}

Status Read(const bj::value& v, Place at, int64_t& out) { return ReadInt(v, at, out, "int64"); }
Status Read(const bj::value& v, Place at, int32_t& out) { return ReadInt(v, at, out, "int32"); }

// Adds to the map and does not clear it first. A null value is stored as an empty string, and a
// failure partway leaves the earlier entries in place.
Status Read(const bj::value& v, Place at, std::map<std::string, std::string>& out) {
  auto* o = v.if_object();
  if (o == nullptr) return TypeError(v, at, "map[string]string");
  for (const auto& member : *o) {
    std::string text;
    if (!member.value().is_null())
      if (auto st = Read(member.value(), at, text); !st.ok()) return st;
    out[std::string(member.key())] = std::move(text);
  }
  return {};
}

// Enumeration words: the word's own error text on an unknown one.
template <class E>
Status ReadWord(const bj::value& v, Place at, E& out, Result<E> (*parse)(std::string_view)) {
  std::string text;
  if (auto st = Read(v, at, text); !st.ok()) return st;
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  out = *parsed;
  return {};
}

// These overloads tie an enumeration to its parser, so a field of that type needs nothing more
// than its entry in describe().
Status Read(const bj::value& v, Place at, TunnelMode& out) { return ReadWord(v, at, out, &ParseTunnelMode); }
Status Read(const bj::value& v, Place at, FindProcessMode& out) {
  return ReadWord(v, at, out, &ParseFindProcessMode);
}
Status Read(const bj::value& v, Place at, log::LogLevel& out) { return ReadWord(v, at, out, &log::Parse); }

// The tun member: an object kept as given, checked against the TUN record
// by the caller.
Status Read(const bj::value& v, Place at, TunSchema& out) {
  if (!v.is_object()) return TypeError(v, at, "tunSchema");
  out.Members = structure::FromJSON(v).AsMap();
  return {};
}

// A type counts as a record when it has kRecord, the name shown in error texts. This keeps the
// record reader apart from the overloads for plain values.
template <class R>
concept ChannelRecord = requires { R::kRecord; };

// Declared ahead of its body because a record may hold another one, perhaps inside an optional, so
// the readers below call back into it.
template <ChannelRecord R>
Status Read(const bj::value& v, Place at, R& out);

// A present member replaces the optional; null leaves it absent.
template <class T>
Status Read(const bj::value& v, Place at, std::optional<T>& out) {
  // Starts from the current value, so a nested record keeps the fields its JSON omits. Working on
  // a copy also means that a failed read leaves the optional as it was.
  T value{};
  if (out) value = *out;
  if (auto st = Read(v, at, value); !st.ok()) return st;
  out = std::move(value);
  return {};
}

// The key is the part before the first comma: "name,required" gives "name". Without a comma, find
// returns npos and the whole tag is the key.
std::string_view KeyOf(std::string_view tag) { return tag.substr(0, tag.find(',')); }
// The comma is part of the search, so a key that is itself called "required" does not count as the
// option.
bool Required(std::string_view tag) { return tag.find(",required") != std::string_view::npos; }

// The keys a record describes, in order.
struct KeyList {
  // Both vectors grow together, so one index serves both. It is the field's position in
  // describe(), which MemberReader counts in the same way.
  std::vector<std::string_view> keys;
  std::vector<bool> required;
  template <class T>
  void operator()(std::string_view tag, T&) {
    keys.push_back(KeyOf(tag));
    required.push_back(Required(tag));
  }
};

// Reads one member into the field at `index`.
struct MemberReader {
  size_t index;
  const bj::value& value;
  std::string_view record;
  Status status{};
  // Counts the fields visited so far. describe() calls the reader for each field, and the one
  // whose position equals index is read; the type of that field then picks the Read overload.
  size_t at = 0;
  template <class T>
  void operator()(std::string_view tag, T& field) {
    if (at++ == index) status = Read(value, Place{record, KeyOf(tag)}, field);
  }
};

// Fills the fields from an object member by member: exact key first, else
// one that differs only in case; unknown keys and null values are skipped,
// and a later member for the same field wins. A null record leaves
// everything as it is.
template <ChannelRecord R>
Status Read(const bj::value& v, Place, R& out) {
  KeyList fields;
  out.describe(fields);
  const std::string_view record = R::kRecord;
  // Names the first required key, in describe() order, that no member matched.
  const auto missingRequired = [&](const std::vector<bool>& seen) -> Status {
    for (size_t i = 0; i < fields.keys.size(); ++i)
      if (fields.required[i] && !seen[i]) return errorf("{}: missing required key {}", record, fields.keys[i]);
    return {};
  };
  std::vector<bool> seen(fields.keys.size(), false);
  // A null record has no members, so it passes only if none of its keys is required.
  if (v.is_null()) return missingRequired(seen);
  auto* obj = v.if_object();
  if (obj == nullptr) return errorf("cannot unmarshal {} into {}", JsonKindName(v), record);
  for (const auto& member : *obj) {
    const std::string_view key = member.key();
    auto it = std::find(fields.keys.begin(), fields.keys.end(), key);
    if (it == fields.keys.end())
      it = std::find_if(fields.keys.begin(), fields.keys.end(),
                        [&](std::string_view k) { return EqualFoldASCII(k, key); });
    if (it == fields.keys.end()) continue;
    // If the key is third in describe(), index is 2: the reader lets positions 0 and 1 pass, reads
    // at 2 and ignores the rest.
    const auto index = static_cast<size_t>(it - fields.keys.begin());
    // Marked before the null test, so a required key that is present with a null value satisfies
    // the requirement and its field keeps the old value.
    seen[index] = true;
    if (member.value().is_null()) continue;
    MemberReader reader{index, member.value(), record};
    out.describe(reader);
    // Members read before the failing one have already changed the record, so a caller that needs
    // all or nothing must pass a copy, as ReadText does.
    if (!reader.status.ok()) return reader.status;
  }
  return missingRequired(seen);
}

template <ChannelRecord R>
Result<R> ReadText(std::string_view text, R record = {}) {
  // The record is a by-value parameter: it may start with the caller's values, and on failure the
  // caller's own object is unchanged.
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  if (auto st = Read(*parsed, Place{R::kRecord, ""}, record); !st.ok()) return st.error();
  return record;
}

// Fills each described field from a table of texts by its exact key.
struct TableReader {
  // Held by reference, so the table must outlive the reader. The call operator takes std::string
  // fields, so a described field of another type does not compile.
  const std::map<std::string, std::string>& table;
  void operator()(std::string_view tag, std::string& field) {
    auto it = table.find(std::string(KeyOf(tag)));
    field = it == table.end() ? std::string() : it->second;
  }
};

// A JSON object whose values are all strings, keys kept exactly.
template <ChannelRecord R>
Result<R> ReadTable(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  std::map<std::string, std::string> table;
  // A null text leaves the table empty and so all fields empty. Otherwise each value must be a
  // string or null, even under a key the record does not know. One place serves the whole map, so
  // the error shows "*" and not the key at fault. Required options are not checked on this path.
  if (!parsed->is_null())
    if (auto st = Read(*parsed, Place{R::kRecord, "*"}, table); !st.ok()) return st.error();
  R record;
  TableReader reader{table};
  record.describe(reader);
  return record;
}

// The channel's value of a described record.
template <class T>
bj::value Channel(const T& v) {
  // Goes through the structure library's own value, picking the fields by their "json" tags, and
  // then to Boost's value.
  return structure::ToJSON(structure::Encode(v, "json"));
}

// The TUN keys of updateConfig: the document's key names, matched like the
// channel's other keys, converted as the document's section is.
const structure::Decoder& TunPatchDecoder() {
  // Built on the first call and shared by later ones; the language makes that first construction
  // safe between threads.
  static const structure::Decoder d(structure::DecodeSettings{"channel", true, nullptr, false, true});
  return d;
}

}  // namespace

// The TUN settings updateConfig replaces; the configuration's others stay
// whatever else the member holds.
constexpr std::string_view kTunSchemaKeys[] = {"enable", "device", "stack", "dns-hijack", "auto-route", "route-address"};

// Filters the members down to the listed keys, decodes them over a copy of the configuration and
// stores the copy last, so an error leaves tun as it was.
Status TunSchema::ApplyTo(listener::config::Tun& tun) const {
  structure::Map edited;
  for (const auto& member : Members) {
    // A key that is not a string gives null here and its member is dropped.
    const std::string* key = member.key.IfString();
    if (key && std::any_of(std::begin(kTunSchemaKeys), std::end(kTunSchemaKeys),
                           [&](std::string_view k) { return EqualFoldASCII(k, *key); }))
      edited.Append(member.key, member.value);
  }
  listener::config::Tun next = tun;
  // Cleared before decoding, so a patch without "enable" turns TUN off instead of keeping the
  // present state. The other fields start from the configuration's values.
  next.Enable = false;
  if (Error e = TunPatchDecoder().Decode(edited, &next)) {
    // A word or address that does not parse answers with the parser's own
    // text ("invalid tun stack"), as the channel's other records do.
    while (e.Causes().size() == 1) e = e.Causes().front();
    // With no cause or several, the loop stops and the error is returned as it stands at that
    // level.
    return e;
  }
  // An empty list means "keep": a patch with an empty "route-address" over a configuration with
  // two routes leaves those two.
  if (next.RouteAddress.empty()) next.RouteAddress = tun.RouteAddress;
  tun = std::move(next);
  return {};
}

// The same rule as the Read overload for this type, for values that come through the structure
// library: a map is kept as given and anything else is refused.
Error TunSchema::ReadValue(const structure::Value& v) {
  if (!v.IsMap()) return errorf("cannot unmarshal {} into tunSchema", structure::TypeName(v.type()));
  Members = v.AsMap();
  return {};
}

Result<InitParams> ReadInitParams(std::string_view json) { return ReadText<InitParams>(json); }

// Reads over a copy of the current parameters, so keys missing from the text keep their values.
// The result is stored only once the whole text has been read.
Status ReadSetupParams(std::string_view json, SetupParams& params) {
  auto read = ReadText(json, params);
  if (!read.ok()) return read.error();
  params = std::move(*read);
  return {};
}

Result<UpdateParams> ReadUpdateParams(std::string_view json) {
  auto p = ReadText<UpdateParams>(json);
  if (p.ok() && p->Tun) {
    // A trial run on a default configuration that is then thrown away. It brings out bad TUN
    // values while the text is being read; the returned record still holds the raw members, to be
    // applied to the real configuration later.
    listener::config::Tun probe;
    if (auto st = p->Tun->ApplyTo(probe); !st.ok()) return st.error();
  }
  return p;
}

Result<ChangeProxyParams> ReadChangeProxyParams(std::string_view json) { return ReadText<ChangeProxyParams>(json); }
Result<TestDelayParams> ReadTestDelayParams(std::string_view json) { return ReadText<TestDelayParams>(json); }
// The two readers built on ReadTable match keys exactly, while the ReadText ones also accept a
// difference in case.
Result<SideLoadParams> ReadSideLoadParams(std::string_view json) { return ReadTable<SideLoadParams>(json); }
Result<GeoDataParams> ReadGeoDataParams(std::string_view json) { return ReadTable<GeoDataParams>(json); }
Result<Delay> ReadDelay(std::string_view json) { return ReadText<Delay>(json); }
Result<Traffic> ReadTraffic(std::string_view json) { return ReadText<Traffic>(json); }
Result<ExternalProvider> ReadExternalProvider(std::string_view json) { return ReadText<ExternalProvider>(json); }

bj::value ToValue(const Delay& v) { return Channel(v); }
bj::value ToValue(const SubscriptionInfo& v) { return Channel(v); }
bj::value ToValue(const ExternalProvider& v) { return Channel(v); }
bj::value ToValue(const Traffic& v) { return Channel(v); }
bj::value ToValue(const TunSchema& v) { return Channel(v); }
bj::value ToValue(const UpdateParams& v) { return Channel(v); }

// Built by hand because the proxies are already a JSON object. It is copied first, so sorting does
// not reorder the caller's data. The result has the same two members, in the same order, as the
// text ProxiesText writes.
bj::value ToValue(const ProxiesData& v) {
  bj::object proxies = v.Proxies;
  json::SortKeys(proxies);
  bj::object o;
  o.emplace("proxies", std::move(proxies));
  bj::array all;
  for (const auto& s : v.All) all.emplace_back(s);
  o.emplace("all", std::move(all));
  return o;
}

// Channel is local to this file, so a new record needs an overload here before other files can
// write it.
std::string ToJSON(const InitParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const SetupParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const TunSchema& v) { return json::Write(Channel(v)); }
std::string ToJSON(const UpdateParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const ChangeProxyParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const TestDelayParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const Delay& v) { return json::Write(Channel(v)); }
std::string ToJSON(const SubscriptionInfo& v) { return json::Write(Channel(v)); }
std::string ToJSON(const ExternalProvider& v) { return json::Write(Channel(v)); }
std::string ToJSON(const std::vector<ExternalProvider>& v) { return json::Write(Channel(v)); }
std::string ToJSON(const Traffic& v) { return json::Write(Channel(v)); }
std::string ToJSON(const SideLoadParams& v) { return json::Write(Channel(v)); }
std::string ToJSON(const GeoDataParams& v) { return json::Write(Channel(v)); }

}  // namespace krav::bridge
