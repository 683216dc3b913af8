/*
 * Decodes a JSON body into a ConfigPatch without touching any running state. A small reader for
 * each value type finds its key through one common lookup, fills an optional and answers whether
 * the value was acceptable; the list and enumeration readers build on the string ones.
 * DecodeConfigPatch chains the readers for the top-level keys, then does the same for the nested
 * tun object. The first refusal ends the decoding with no result, so a caller does not see half a
 * patch.
 */
#include "hub/patch.hpp"

#include "common/json.hpp"
#include "common/strings.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>

namespace krav::hub::route {

namespace {

namespace bj = boost::json;

// The result points into o and is good only while the parsed body lives.
const bj::value* field(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// False means a wrong type, not a missing key: a missing one returns true and leaves out unset, so
// the caller can tell "not given" from an explicit false.
bool readBool(const bj::object& o, std::string_view key, std::optional<bool>& out) {
  auto* v = field(o, key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

bool readString(const bj::object& o, std::string_view key, std::optional<std::string>& out) {
  auto* v = field(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool readInt(const bj::object& o, std::string_view key, std::optional<int>& out) {
  auto* v = field(o, key);
  if (!v) return true;
  // The range is checked before the cast, as 3000000000 would not fit an int; a number held as a
  // double is refused.
  if (v->is_int64() && v->as_int64() >= INT32_MIN && v->as_int64() <= INT32_MAX) {
    out = static_cast<int>(v->as_int64());
    return true;
  }
  if (v->is_uint64() && v->as_uint64() <= INT32_MAX) {
    out = static_cast<int>(v->as_uint64());
    return true;
  }
  return false;
}

// A listener port: 0 closes the listener, above 65535 there is none. A
// number out of that range names the key in why.
bool readPort(const bj::object& o, std::string_view key, std::optional<int>& out, std::string* why) {
  auto* v = field(o, key);
  if (!v) return true;
  if (!v->is_int64() && !v->is_uint64()) return false;
  // Each kind is compared in its own type, so -1 fails the lower bound instead of turning into a
  // large unsigned number.
  const bool inRange = v->is_int64() ? v->as_int64() >= 0 && v->as_int64() <= 65535 : v->as_uint64() <= 65535;
  if (!inRange) {
    if (why) *why = fmt::format("{} {} is not a port (0 to 65535)", key, json::Write(*v));
    return false;
  }
  out = static_cast<int>(v->is_int64() ? v->as_int64() : static_cast<int64_t>(v->as_uint64()));
  return true;
}

bool readStrings(const bj::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto* v = field(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  // Collected aside: for ["a", 1] the second element refuses the list and out stays unset. An
  // empty array does set out, which keeps it apart from a missing key.
  std::vector<std::string> list;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return true;
}

bool readPrefixes(const bj::object& o, std::string_view key, std::optional<std::vector<IpPrefix>>& out) {
  std::optional<std::vector<std::string>> texts;
  if (!readStrings(o, key, texts)) return false;
  if (!texts) return true;
  std::vector<IpPrefix> list;
  for (const auto& t : *texts) {
    auto p = IpPrefix::Parse(t);
    if (!p.ok()) return false;
    list.push_back(*p);
  }
  out = std::move(list);
  return true;
}

template <class T, class F>
bool readEnum(const bj::object& o, std::string_view key, std::optional<T>& out, F parse) {
  std::optional<std::string> text;
  if (!readString(o, key, text)) return false;
  if (!text) return true;
  // parse gets lower-case text, so the names it knows have to be lower case too.
  auto r = parse(ToLower(*text));
  if (!r.ok()) return false;
  out = *r;
  return true;
}

}  // namespace

std::optional<ConfigPatch> DecodeConfigPatch(std::string_view body, std::string* why) {
  auto parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->as_object();
  ConfigPatch p;
  // The chain stops at the first refusal, so why describes at most one port and stays untouched
  // when an earlier key has already failed.
  bool ok = readBool(o, "allow-lan", p.allowLan) && readPrefixes(o, "skip-auth-prefixes", p.skipAuth) &&
            readPrefixes(o, "lan-allowed-ips", p.lanAllowed) &&
            readPrefixes(o, "lan-disallowed-ips", p.lanDisallowed) && readString(o, "bind-address", p.bindAddress) &&
            readBool(o, "sniffing", p.sniffing) && readBool(o, "tcp-concurrent", p.tcpConcurrent) &&
            readString(o, "interface-name", p.interfaceName) && readPort(o, "port", p.port, why) &&
            readPort(o, "socks-port", p.socksPort, why) && readPort(o, "redir-port", p.redirPort, why) &&
            readPort(o, "tproxy-port", p.tproxyPort, why) && readPort(o, "mixed-port", p.mixedPort, why) &&
            readString(o, "ss-config", p.ssConfig) && readString(o, "vmess-config", p.vmessConfig) &&
            readEnum(o, "mode", p.mode, [](std::string_view t) { return ParseTunnelMode(t); }) &&
            readEnum(o, "find-process-mode", p.findProcessMode,
                     [](std::string_view t) { return ParseFindProcessMode(t); }) &&
            readEnum(o, "log-level", p.logLevel, [](std::string_view t) { return log::Parse(t); }) &&
            readBool(o, "ipv6", p.ipv6);
  if (!ok) return std::nullopt;
  if (auto* t = field(o, "tun")) {
    if (!t->is_object()) return std::nullopt;
    const auto& to = t->as_object();
    ConfigPatch::Tun tun;
    std::optional<bool> enable;
    if (!readBool(to, "enable", enable) || !readString(to, "device", tun.device) ||
        !readEnum(to, "stack", tun.stack, [](std::string_view s) { return ParseTUNStack(s); }) ||
        !readStrings(to, "dns-hijack", tun.dnsHijack) || !readBool(to, "auto-route", tun.autoRoute) ||
        !readBool(to, "auto-detect-interface", tun.autoDetectInterface) ||
        !readBool(to, "strict-route", tun.strictRoute) || !readInt(to, "mtu", tun.mtu))
      return std::nullopt;
    // A tun object of {"mtu": 1500} therefore yields enable false with mtu 1500, not an enable
    // left open.
    tun.enable = enable.value_or(false);
    p.tun = std::move(tun);
  }
  return p;
}

}  // namespace krav::hub::route
