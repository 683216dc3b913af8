/*
 * Turns the core's enumerations into text, reads configuration text back into them, and writes
 * delay and health records as JSON. Most String overloads index a table through Lookup with the
 * enumerator's integer, so a table must keep the order of its enum in the header. ParseDNSPrefer
 * and ParseFilterMode search those same tables the other way; the other parsers compare with
 * literals of their own. Parsers lower-case their input first. A ProxyState nests the JSON of its
 * DelayHistory entries, whose times go through FormatRFC3339Nano.
 */
#include "common/constant.hpp"
#include "common/strings.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

namespace krav {

namespace {

// N is deduced from the table, so the bound follows the array. The tables and fallbacks passed
// here are string literals, so the returned view stays valid for the life of the program.
template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& table, int32_t v,
                        std::string_view fallback) noexcept {
  // With the five entries of kDNSPrefer, 4 gives "ipv6-prefer", while 5 and -1 give the fallback.
  if (v < 0 || static_cast<size_t>(v) >= N) return fallback;
  return table[static_cast<size_t>(v)];
}

// ASCII lower case; configuration texts are compared case-insensitively.

constexpr std::array<std::string_view, 33> kAdapterTypes = {
    "Direct",      "Reject",    "RejectDrop", "Compatible",   "Pass",     "PassRule",
    "Dns",         "Relay",     "Selector",   "Fallback",     "URLTest",  "LoadBalance",
    "Shadowsocks", "ShadowsocksR", "Snell",   "Socks5",       "Http",     "Vmess",
    "Vless",       "Trojan",    "Hysteria",   "Hysteria2",    "WireGuard", "Tuic",
    "Ssh",         "Mieru",     "AnyTLS",     "Sudoku",       "Masque",   "TrustTunnel",
    "OpenVPN",     "Tailscale", "GostRelay",
};

// A new rule type must take the same position here and in the enum: Domain is 0 and NOT is 34. A
// name left out in the middle would shift the later ones, and the array would fill its free end
// with an empty text instead of failing to compile.
constexpr std::array<std::string_view, 35> kRuleTypes = {
    "Domain",           "DomainSuffix",        "DomainKeyword",      "DomainRegex",
    "DomainWildcard",   "GeoSite",             "GeoIP",              "SrcGeoIP",
    "IPASN",            "SrcIPASN",            "IPCIDR",             "SrcIPCIDR",
    "IPSuffix",         "SrcIPSuffix",         "SrcPort",            "DstPort",
    "InPort",           "DSCP",                "InUser",             "InName",
    "InType",           "ProcessName",         "ProcessPath",        "ProcessNameRegex",
    "ProcessPathRegex", "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",
    "Network",          "Uid",                 "SubRules",           "Match",
    "AND",              "OR",                  "NOT",
};

// These entries must stay lower case, because ParseDNSPrefer compares them with lower-cased input;
// an entry with a capital could not match.
constexpr std::array<std::string_view, 5> kDNSPrefer = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                        "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModes = {"blacklist", "whitelist", "rule"};
// Display spellings. The capitals keep ParseTUNStack from searching this table, so a new stack
// needs a line there too.
constexpr std::array<std::string_view, 3> kTUNStacks = {"gVisor", "System", "Mixed"};

}  // namespace

std::string_view String(AdapterType t) noexcept {
  return Lookup(kAdapterTypes, static_cast<int32_t>(t), "Unknown");
}

std::string_view String(RuleType t) noexcept {
  return Lookup(kRuleTypes, static_cast<int32_t>(t), "Unknown");
}

// The fallback is also the text of DualStack, so what is written for an unknown value reads back
// as the default.
std::string_view String(DNSPrefer p) noexcept {
  return Lookup(kDNSPrefer, static_cast<int32_t>(p), "dual");
}

// The index of the matching entry becomes the enumerator: "IPv4-Prefer" is lower-cased, matches
// entry 3 and gives IPv4Prefer.
DNSPrefer ParseDNSPrefer(std::string_view text) {
  std::string s = ToLower(text);
  for (size_t i = 0; i < kDNSPrefer.size(); ++i)
    if (s == kDNSPrefer[i]) return static_cast<DNSPrefer>(i);
  return DNSPrefer::DualStack;
}

std::string_view String(FilterMode m) noexcept {
  return Lookup(kFilterModes, static_cast<int32_t>(m), "unknown");
}

// Searches the table that String writes from, so a mode's text parses back to the same mode:
// "WhiteList" matches entry 1.
Result<FilterMode> ParseFilterMode(std::string_view text) {
  std::string s = ToLower(text);
  for (size_t i = 0; i < kFilterModes.size(); ++i)
    if (s == kFilterModes[i]) return static_cast<FilterMode>(i);
  return Error::New("invalid mode");
}

std::string_view String(TUNStack s) noexcept {
  return Lookup(kTUNStacks, static_cast<int32_t>(s), "unknown");
}

Result<TUNStack> ParseTUNStack(std::string_view text) {
  std::string s = ToLower(text);
  if (s == "gvisor") return TUNStack::GVisor;
  if (s == "system") return TUNStack::System;
  if (s == "mixed") return TUNStack::Mixed;
  return Error::New("invalid tun stack");
}

// The switch has no default, so a compiler can warn about an enumerator without a case; values
// outside the enum reach the last return.
std::string_view String(TunnelMode m) noexcept {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string s = ToLower(text);
  if (s == "global") return TunnelMode::Global;
  if (s == "rule") return TunnelMode::Rule;
  if (s == "direct") return TunnelMode::Direct;
  return Error::New("invalid mode");
}

// Whatever the value, the text is one that ParseFindProcessMode accepts.
std::string_view String(FindProcessMode m) noexcept {
  switch (m) {
    case FindProcessMode::Always: return "always";
    case FindProcessMode::Off: return "off";
    default: return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string s = ToLower(text);
  if (s == "strict") return FindProcessMode::Strict;
  if (s == "always") return FindProcessMode::Always;
  if (s == "off") return FindProcessMode::Off;
  return Error::New("invalid find process mode");
}

// The outermost name is at the back and the carrier at the front: {"HK-1", "Auto", "Proxy"} gives
// "Proxy[HK-1]", and the names between are dropped.
std::string Chain::String() const {
  if (empty()) return {};
  if (size() == 1) return front();
  return fmt::format("{}[{}]", back(), front());
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

// Splits t into a UTC day and the time since its midnight, then takes off hours, minutes and
// seconds until only nanoseconds remain.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // One second before the epoch must be 23:59:59 on 1969-12-31; a plain cast would round to
  // 1970-01-01 and leave a negative time of day.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto tod = ns - day;  // non-negative: floor rounds towards the past
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto frac = (tod - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  // A whole second gets neither point nor digits. The padding keeps the place value: 5000000 ns
  // becomes "005000000" and is trimmed to "005", where unpadded digits would read as half a
  // second.
  if (frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

boost::json::object DelayHistory::ToJSON() const {
  boost::json::object o;
  o["time"] = FormatRFC3339Nano(Time);
  o["delay"] = Delay;
  return o;
}

// The "history" key is written even without results, then as an empty array; entries keep the
// order of History.
boost::json::object ProxyState::ToJSON() const {
  boost::json::object o;
  o["alive"] = Alive;
  boost::json::array history;
  history.reserve(History.size());
  for (const auto& h : History) history.emplace_back(h.ToJSON());
  o["history"] = std::move(history);
  return o;
}

}  // namespace krav
