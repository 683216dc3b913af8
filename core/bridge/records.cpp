#include "bridge/records.hpp"

#include "bridge/records_json.hpp"
#include "common/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>

namespace krav::bridge {

namespace bj = boost::json;

namespace {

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
  std::string_view record;
  std::string_view key;
};

Error TypeError(const bj::value& v, Place at, std::string_view want) {
  return errorf("cannot unmarshal {} into {}.{} of type {}", JsonKindName(v), at.record, at.key, want);
}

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

template <class Int>
Status ReadInt(const bj::value& v, Place at, Int& out, std::string_view want) {
  using L = std::numeric_limits<Int>;
  if (auto* i = v.if_int64()) {
    if (*i < static_cast<int64_t>(L::min()) || *i > static_cast<int64_t>(L::max()))
      return errorf("cannot unmarshal number {} into {}.{} of type {}", *i, at.record, at.key, want);
    out = static_cast<Int>(*i);
    return {};
  }
  if (auto* u = v.if_uint64()) {
    if (*u > static_cast<uint64_t>(L::max()))
      return errorf("cannot unmarshal number {} into {}.{} of type {}", *u, at.record, at.key, want);
    out = static_cast<Int>(*u);
    return {};
  }
  if (v.is_double())
    return errorf("cannot unmarshal number {} into {}.{} of type {}", json::Write(v), at.record, at.key, want);
  return TypeError(v, at, want);
}

Status Read(const bj::value& v, Place at, int64_t& out) { return ReadInt(v, at, out, "int64"); }
Status Read(const bj::value& v, Place at, int32_t& out) { return ReadInt(v, at, out, "int32"); }

Status Read(const bj::value& v, Place at, std::vector<std::string>& out) {
  auto* a = v.if_array();
  if (a == nullptr) return TypeError(v, at, "[]string");
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const auto& item : *a) {
    std::string text;
    if (!item.is_null())
      if (auto st = Read(item, at, text); !st.ok()) return st;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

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

Status Read(const bj::value& v, Place at, std::vector<IpPrefix>& out) {
  std::vector<std::string> texts;
  if (auto st = Read(v, at, texts); !st.ok()) return st;
  std::vector<IpPrefix> list;
  for (const auto& text : texts) {
    auto prefix = IpPrefix::Parse(text);
    if (!prefix.ok()) return prefix.error();
    list.push_back(*prefix);
  }
  out = std::move(list);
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

Status Read(const bj::value& v, Place at, TunnelMode& out) { return ReadWord(v, at, out, &ParseTunnelMode); }
Status Read(const bj::value& v, Place at, FindProcessMode& out) {
  return ReadWord(v, at, out, &ParseFindProcessMode);
}
Status Read(const bj::value& v, Place at, TUNStack& out) { return ReadWord(v, at, out, &ParseTUNStack); }
Status Read(const bj::value& v, Place at, log::LogLevel& out) { return ReadWord(v, at, out, &log::Parse); }

Status ReadRecord(const bj::value& v, Place at, TunSchema& out);

// A present member replaces the optional; null leaves it absent.
template <class T>
Status Read(const bj::value& v, Place at, std::optional<T>& out) {
  T value{};
  if (out) value = *out;
  if (auto st = [&] {
        if constexpr (std::is_same_v<T, TunSchema>)
          return ReadRecord(v, at, value);
        else
          return Read(v, at, value);
      }();
      !st.ok())
    return st;
  out = std::move(value);
  return {};
}

// One key of a record and how its value is read.
struct Field {
  std::string_view key;
  std::function<Status(const bj::value&, Place)> read;
  bool required = false;
};

template <class T>
Field F(std::string_view key, T& target, bool required = false) {
  return Field{key, [&target](const bj::value& v, Place at) { return Read(v, at, target); }, required};
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Fills the fields from an object: exact key first, else one that differs
// only in case; unknown keys and null values are skipped. A null record
// leaves everything as it is.
Status DecodeFields(const bj::value& v, std::string_view record, std::span<Field> fields) {
  if (v.is_null()) {
    for (const auto& f : fields)
      if (f.required) return errorf("{}: missing required key {}", record, f.key);
    return {};
  }
  auto* obj = v.if_object();
  if (obj == nullptr) return errorf("cannot unmarshal {} into {}", JsonKindName(v), record);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : *obj) {
    std::string_view key = member.key();
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (it == fields.end())
      it = std::find_if(fields.begin(), fields.end(),
                        [&](const Field& f) { return SameIgnoringCase(f.key, key); });
    if (it == fields.end()) continue;
    seen[static_cast<size_t>(it - fields.begin())] = true;
    if (member.value().is_null()) continue;
    if (auto st = it->read(member.value(), Place{record, it->key}); !st.ok()) return st;
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return errorf("{}: missing required key {}", record, fields[i].key);
  return {};
}

Status ReadRecord(const bj::value& v, Place, TunSchema& out) {
  Field fields[] = {
      F("enable", out.Enable),       F("device", out.Device),         F("stack", out.Stack),
      F("dns-hijack", out.DNSHijack), F("auto-route", out.AutoRoute), F("route-address", out.RouteAddress),
  };
  return DecodeFields(v, "tunSchema", fields);
}

Result<bj::value> ParseText(std::string_view text) { return json::Parse(text); }

// A JSON object whose values are all strings, keys kept exactly.
Result<std::map<std::string, std::string>> ReadStringTable(std::string_view text, std::string_view record) {
  auto parsed = ParseText(text);
  if (!parsed.ok()) return parsed.error();
  std::map<std::string, std::string> table;
  if (parsed->is_null()) return table;
  if (auto st = Read(*parsed, Place{record, "*"}, table); !st.ok()) return st.error();
  return table;
}

std::string Lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

bj::array StringArray(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

Result<InitParams> ReadInitParams(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  InitParams p;
  Field fields[] = {F("home-dir", p.HomeDir), F("version", p.Version), F("key", p.Key)};
  if (auto st = DecodeFields(*parsed, "InitParams", fields); !st.ok()) return st.error();
  return p;
}

Status ReadSetupParams(std::string_view json, SetupParams& params) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  Field fields[] = {F("selected-map", params.SelectedMap), F("test-url", params.TestURL)};
  return DecodeFields(*parsed, "SetupParams", fields);
}

Result<UpdateParams> ReadUpdateParams(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  UpdateParams p;
  Field fields[] = {
      F("tun", p.Tun),
      F("allow-lan", p.AllowLan),
      F("mixed-port", p.MixedPort),
      F("find-process-mode", p.FindProcessMode),
      F("mode", p.Mode),
      F("log-level", p.LogLevel),
      F("ipv6", p.IPv6),
      F("sniffing", p.Sniffing),
      F("tcp-concurrent", p.TCPConcurrent),
      F("external-controller", p.ExternalController),
      F("interface-name", p.Interface),
      F("unified-delay", p.UnifiedDelay),
  };
  if (auto st = DecodeFields(*parsed, "UpdateParams", fields); !st.ok()) return st.error();
  return p;
}

Result<ChangeProxyParams> ReadChangeProxyParams(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  ChangeProxyParams p;
  Field fields[] = {F("group-name", p.GroupName, true), F("proxy-name", p.ProxyName, true)};
  if (auto st = DecodeFields(*parsed, "ChangeProxyParams", fields); !st.ok()) return st.error();
  return p;
}

Result<TestDelayParams> ReadTestDelayParams(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  TestDelayParams p;
  Field fields[] = {F("proxy-name", p.ProxyName), F("test-url", p.TestURL), F("timeout", p.Timeout)};
  if (auto st = DecodeFields(*parsed, "TestDelayParams", fields); !st.ok()) return st.error();
  return p;
}

Result<SideLoadParams> ReadSideLoadParams(std::string_view json) {
  auto table = ReadStringTable(json, "SideLoadParams");
  if (!table.ok()) return table.error();
  return SideLoadParams{Lookup(*table, "providerName"), Lookup(*table, "data")};
}

Result<GeoDataParams> ReadGeoDataParams(std::string_view json) {
  auto table = ReadStringTable(json, "GeoDataParams");
  if (!table.ok()) return table.error();
  return GeoDataParams{Lookup(*table, "geo-type"), Lookup(*table, "geo-name")};
}

Result<Delay> ReadDelay(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  Delay d;
  Field fields[] = {F("url", d.Url), F("name", d.Name), F("value", d.Value)};
  if (auto st = DecodeFields(*parsed, "Delay", fields); !st.ok()) return st.error();
  return d;
}

Result<Traffic> ReadTraffic(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  Traffic t;
  Field fields[] = {F("down", t.Down), F("up", t.Up)};
  if (auto st = DecodeFields(*parsed, "Traffic", fields); !st.ok()) return st.error();
  return t;
}

Result<ExternalProvider> ReadExternalProvider(std::string_view json) {
  auto parsed = ParseText(json);
  if (!parsed.ok()) return parsed.error();
  ExternalProvider p;
  std::optional<bj::value> info;
  Field fields[] = {
      F("name", p.Name),
      F("type", p.Type),
      F("vehicle-type", p.VehicleType),
      F("count", p.Count),
      F("path", p.Path),
      F("update-at", p.UpdateAt),
      Field{"subscription-info", [&info](const bj::value& v, Place) {
              info = v;
              return ::krav::Status{};
            }},
  };
  if (auto st = DecodeFields(*parsed, "ExternalProvider", fields); !st.ok()) return st.error();
  if (info) {
    SubscriptionInfo s;
    Field sub[] = {F("Upload", s.Upload), F("Download", s.Download), F("Total", s.Total), F("Expire", s.Expire)};
    if (auto st = DecodeFields(*info, "SubscriptionInfo", sub); !st.ok()) return st.error();
    p.SubscriptionInfo = s;
  }
  return p;
}

bj::value ToValue(const Delay& v) {
  bj::object o;
  o.emplace("url", v.Url);
  o.emplace("name", v.Name);
  o.emplace("value", v.Value);
  return o;
}

bj::value ToValue(const SubscriptionInfo& v) {
  bj::object o;
  o.emplace("Upload", v.Upload);
  o.emplace("Download", v.Download);
  o.emplace("Total", v.Total);
  o.emplace("Expire", v.Expire);
  return o;
}

bj::value ToValue(const ExternalProvider& v) {
  bj::object o;
  o.emplace("name", v.Name);
  o.emplace("type", v.Type);
  o.emplace("vehicle-type", v.VehicleType);
  o.emplace("count", v.Count);
  o.emplace("path", v.Path);
  o.emplace("update-at", v.UpdateAt);
  o.emplace("subscription-info", v.SubscriptionInfo ? ToValue(*v.SubscriptionInfo) : bj::value(nullptr));
  return o;
}

bj::value ToValue(const Traffic& v) {
  bj::object o;
  o.emplace("down", v.Down);
  o.emplace("up", v.Up);
  return o;
}

bj::value ToValue(const TunSchema& v) {
  bj::object o;
  o.emplace("enable", v.Enable);
  if (v.Device) o.emplace("device", *v.Device);
  if (v.Stack) o.emplace("stack", String(*v.Stack));
  if (v.DNSHijack) o.emplace("dns-hijack", StringArray(*v.DNSHijack));
  if (v.AutoRoute) o.emplace("auto-route", *v.AutoRoute);
  if (v.RouteAddress && !v.RouteAddress->empty()) {
    bj::array a;
    for (const auto& p : *v.RouteAddress) a.emplace_back(p.String());
    o.emplace("route-address", std::move(a));
  }
  return o;
}

bj::value ToValue(const UpdateParams& v) {
  bj::object o;
  if (v.Tun) o.emplace("tun", ToValue(*v.Tun));
  if (v.AllowLan) o.emplace("allow-lan", *v.AllowLan);
  if (v.MixedPort) o.emplace("mixed-port", *v.MixedPort);
  if (v.FindProcessMode) o.emplace("find-process-mode", String(*v.FindProcessMode));
  if (v.Mode) o.emplace("mode", String(*v.Mode));
  if (v.LogLevel) o.emplace("log-level", log::String(*v.LogLevel));
  if (v.IPv6) o.emplace("ipv6", *v.IPv6);
  if (v.Sniffing) o.emplace("sniffing", *v.Sniffing);
  if (v.TCPConcurrent) o.emplace("tcp-concurrent", *v.TCPConcurrent);
  if (v.ExternalController) o.emplace("external-controller", *v.ExternalController);
  if (v.Interface) o.emplace("interface-name", *v.Interface);
  if (v.UnifiedDelay) o.emplace("unified-delay", *v.UnifiedDelay);
  return o;
}

bj::value ToValue(const ProxiesData& v) {
  bj::object proxies = v.Proxies;
  json::SortKeys(proxies);
  bj::object o;
  o.emplace("proxies", std::move(proxies));
  o.emplace("all", StringArray(v.All));
  return o;
}

std::string ToJSON(const InitParams& v) {
  bj::object o;
  o.emplace("home-dir", v.HomeDir);
  o.emplace("version", v.Version);
  o.emplace("key", v.Key);
  return json::Write(o);
}

std::string ToJSON(const SetupParams& v) {
  bj::object selected;
  for (const auto& [group, proxy] : v.SelectedMap) selected.emplace(group, proxy);  // std::map: sorted
  bj::object o;
  o.emplace("selected-map", std::move(selected));
  o.emplace("test-url", v.TestURL);
  return json::Write(o);
}

std::string ToJSON(const TunSchema& v) { return json::Write(ToValue(v)); }
std::string ToJSON(const UpdateParams& v) { return json::Write(ToValue(v)); }

std::string ToJSON(const ChangeProxyParams& v) {
  bj::object o;
  o.emplace("group-name", v.GroupName);
  o.emplace("proxy-name", v.ProxyName);
  return json::Write(o);
}

std::string ToJSON(const TestDelayParams& v) {
  bj::object o;
  o.emplace("proxy-name", v.ProxyName);
  o.emplace("test-url", v.TestURL);
  o.emplace("timeout", v.Timeout);
  return json::Write(o);
}

std::string ToJSON(const Delay& v) { return json::Write(ToValue(v)); }
std::string ToJSON(const SubscriptionInfo& v) { return json::Write(ToValue(v)); }
std::string ToJSON(const ExternalProvider& v) { return json::Write(ToValue(v)); }

std::string ToJSON(const std::vector<ExternalProvider>& v) {
  bj::array a;
  for (const auto& p : v) a.push_back(ToValue(p));
  return json::Write(a);
}

std::string ToJSON(const Traffic& v) { return json::Write(ToValue(v)); }

std::string ToJSON(const SideLoadParams& v) {
  bj::object o;  // a table: keys sorted
  o.emplace("data", v.Data);
  o.emplace("providerName", v.ProviderName);
  return json::Write(o);
}

std::string ToJSON(const GeoDataParams& v) {
  bj::object o;
  o.emplace("geo-name", v.GeoName);
  o.emplace("geo-type", v.GeoType);
  return json::Write(o);
}

}  // namespace krav::bridge
