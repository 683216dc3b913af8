// The records inside the data of the app channel's requests and replies.
//
// Each record lists its keys once, in wire order, in a `describe` template:
// the same list serves the option encoder (structure::Fields: ToJSON and
// ToValue) and the channel reader (records.cpp). Tag texts are the key, then
// options: "omitempty" (an absent optional is left out when writing),
// "required" (the reader refuses a record without the key).
//
// Requests carry most records as JSON text; Read* decodes such a text the way
// the app's encoder expects: unknown keys are ignored, a missing key or null
// leaves the field at its default, a key matches case-insensitively when no
// field has it exactly, and of two members for one field the later wins. A
// wrong JSON type fails the whole record. ToJSON writes the channel's form
// (compact, <>& escaped, fields in order, map keys sorted). Boost.JSON values
// of these records are in records_json.hpp.
#pragma once

#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/structure/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::listener::config {
struct Tun;
}

namespace krav::bridge {

// The built-in connectivity check: the default of test-url and the initial
// default test URL of the groups.
inline constexpr std::string_view kConnectivityCheckURL = "https://www.gstatic.com/generate_204";

// initVorta.
struct InitParams {
  static constexpr std::string_view kRecord = "InitParams";
  std::string HomeDir;
  int64_t Version = 0;
  std::string Key;  // the device key as 64 hex digits

  template <class V>
  void describe(V& v) {
    v("home-dir", HomeDir);
    v("version", Version);
    v("key", Key);
  }
};

// setupConfig.
struct SetupParams {
  static constexpr std::string_view kRecord = "SetupParams";
  std::map<std::string, std::string> SelectedMap;
  std::string TestURL{kConnectivityCheckURL};

  template <class V>
  void describe(V& v) {
    v("selected-map", SelectedMap);
    v("test-url", TestURL);
  }
};

// The tun member of updateConfig as the app sent it. Its enable, device,
// stack, dns-hijack, auto-route and route-address are decoded as the TUN
// settings record (listener::config::Tun, the document's tun section) reads
// those keys, and replace those settings; other members are ignored. A key
// the request leaves out stays as the configuration has it; enable alone
// defaults to off, and an empty route-address keeps the configured one.
struct TunSchema {
  structure::Map Members;

  // Puts the members in force on a copy of the settings; a member that does
  // not fit its key fails without changing anything.
  Status ApplyTo(listener::config::Tun& tun) const;
  structure::Value ToValue() const { return structure::Value(Members); }
  Error ReadValue(const structure::Value& v);
};

// updateConfig: every member is optional; absent or null changes nothing.
struct UpdateParams {
  static constexpr std::string_view kRecord = "UpdateParams";
  std::optional<TunSchema> Tun;
  std::optional<bool> AllowLan;
  std::optional<int64_t> MixedPort;
  std::optional<::krav::FindProcessMode> FindProcessMode;
  std::optional<TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6;
  std::optional<bool> Sniffing;
  std::optional<bool> TCPConcurrent;
  std::optional<std::string> ExternalController;
  std::optional<std::string> Interface;
  std::optional<bool> UnifiedDelay;

  template <class V>
  void describe(V& v) {
    v("tun,omitempty", Tun);
    v("allow-lan,omitempty", AllowLan);
    v("mixed-port,omitempty", MixedPort);
    v("find-process-mode,omitempty", FindProcessMode);
    v("mode,omitempty", Mode);
    v("log-level,omitempty", LogLevel);
    v("ipv6,omitempty", IPv6);
    v("sniffing,omitempty", Sniffing);
    v("tcp-concurrent,omitempty", TCPConcurrent);
    v("external-controller,omitempty", ExternalController);
    v("interface-name,omitempty", Interface);
    v("unified-delay,omitempty", UnifiedDelay);
  }
};

// changeProxy: both keys are required.
struct ChangeProxyParams {
  static constexpr std::string_view kRecord = "ChangeProxyParams";
  std::string GroupName;
  std::string ProxyName;

  template <class V>
  void describe(V& v) {
    v("group-name,required", GroupName);
    v("proxy-name,required", ProxyName);
  }
};

// asyncTestDelay and getProxyExitCountry.
struct TestDelayParams {
  static constexpr std::string_view kRecord = "TestDelayParams";
  std::string ProxyName;
  std::string TestURL;
  int64_t Timeout = 0;  // milliseconds

  template <class V>
  void describe(V& v) {
    v("proxy-name", ProxyName);
    v("test-url", TestURL);
    v("timeout", Timeout);
  }
};

// The reply of asyncTestDelay and the data of the "delay" event.
struct Delay {
  static constexpr std::string_view kRecord = "Delay";
  std::string Url;
  std::string Name;
  int32_t Value = 0;  // milliseconds, -1 when the test failed

  template <class V>
  void describe(V& v) {
    v("url", Url);
    v("name", Name);
    v("value", Value);
  }
};

// The "subscription-info" of a proxy provider.
struct SubscriptionInfo {
  static constexpr std::string_view kRecord = "SubscriptionInfo";
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;

  template <class V>
  void describe(V& v) {
    v("Upload", Upload);
    v("Download", Download);
    v("Total", Total);
    v("Expire", Expire);
  }
};

// One entry of getExternalProviders.
struct ExternalProvider {
  static constexpr std::string_view kRecord = "ExternalProvider";
  std::string Name;
  std::string Type;  // "Proxy" or "Rule"
  std::string VehicleType;
  int64_t Count = 0;
  std::string Path;
  std::string UpdateAt;
  std::optional<::krav::bridge::SubscriptionInfo> SubscriptionInfo;  // null when none

  template <class V>
  void describe(V& v) {
    v("name", Name);
    v("type", Type);
    v("vehicle-type", VehicleType);
    v("count", Count);
    v("path", Path);
    v("update-at", UpdateAt);
    v("subscription-info", SubscriptionInfo);
  }
};

// getTraffic and getTotalTraffic.
struct Traffic {
  static constexpr std::string_view kRecord = "Traffic";
  int64_t Down = 0;
  int64_t Up = 0;

  template <class V>
  void describe(V& v) {
    v("down", Down);
    v("up", Up);
  }
};

// sideLoadExternalProvider: a table, every value must be a string and keys
// match exactly; written with sorted keys.
struct SideLoadParams {
  static constexpr std::string_view kRecord = "SideLoadParams";
  std::string ProviderName;
  std::string Data;

  template <class V>
  void describe(V& v) {
    v("data", Data);
    v("providerName", ProviderName);
  }
};

// updateGeoData: a table like SideLoadParams.
struct GeoDataParams {
  static constexpr std::string_view kRecord = "GeoDataParams";
  std::string GeoType;
  std::string GeoName;

  template <class V>
  void describe(V& v) {
    v("geo-name", GeoName);
    v("geo-type", GeoType);
  }
};

Result<InitParams> ReadInitParams(std::string_view json);
// Decodes onto the defaults given (the handler starts from SetupParams{}).
Status ReadSetupParams(std::string_view json, SetupParams& params);
// An unknown enumeration word fails with that enumeration's error text.
Result<UpdateParams> ReadUpdateParams(std::string_view json);
Result<ChangeProxyParams> ReadChangeProxyParams(std::string_view json);
Result<TestDelayParams> ReadTestDelayParams(std::string_view json);
Result<SideLoadParams> ReadSideLoadParams(std::string_view json);
Result<GeoDataParams> ReadGeoDataParams(std::string_view json);
Result<Delay> ReadDelay(std::string_view json);
Result<Traffic> ReadTraffic(std::string_view json);
Result<ExternalProvider> ReadExternalProvider(std::string_view json);

std::string ToJSON(const InitParams& v);
std::string ToJSON(const SetupParams& v);
std::string ToJSON(const TunSchema& v);
std::string ToJSON(const UpdateParams& v);
std::string ToJSON(const ChangeProxyParams& v);
std::string ToJSON(const TestDelayParams& v);
std::string ToJSON(const Delay& v);
std::string ToJSON(const SubscriptionInfo& v);
std::string ToJSON(const ExternalProvider& v);
std::string ToJSON(const std::vector<ExternalProvider>& v);
std::string ToJSON(const Traffic& v);
std::string ToJSON(const SideLoadParams& v);
std::string ToJSON(const GeoDataParams& v);

}  // namespace krav::bridge
