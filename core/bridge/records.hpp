// The records inside the data of the app channel's requests and replies.
//
// Requests carry most of them as JSON text; Read* decodes such a text the way
// the app's encoder expects: unknown keys are ignored, a missing key or null
// leaves the field at its default, and a key matches case-insensitively when
// no field has it exactly. A wrong JSON type fails the whole record. ToJSON
// writes the channel's form (compact, <>& escaped, fields in order, map keys
// sorted). Boost.JSON values of these records are in records_json.hpp.
#pragma once

#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::bridge {

// The built-in connectivity check: the default of test-url and the initial
// default test URL of the groups.
inline constexpr std::string_view kConnectivityCheckURL = "https://www.gstatic.com/generate_204";

// initVorta.
struct InitParams {
  std::string HomeDir;  // "home-dir"
  int64_t Version = 0;  // "version"
  std::string Key;      // "key": the device key as 64 hex digits
};

// setupConfig.
struct SetupParams {
  std::map<std::string, std::string> SelectedMap;     // "selected-map"
  std::string TestURL{kConnectivityCheckURL};          // "test-url"
};

// The tun member of updateConfig. A member the request leaves out stays as
// the configuration has it; enable alone defaults to off.
struct TunSchema {
  bool Enable = false;
  std::optional<std::string> Device;
  std::optional<TUNStack> Stack;
  std::optional<std::vector<std::string>> DNSHijack;
  std::optional<bool> AutoRoute;
  std::optional<std::vector<IpPrefix>> RouteAddress;
};

// updateConfig: every member is optional; absent or null changes nothing.
struct UpdateParams {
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
};

// changeProxy: both keys are required.
struct ChangeProxyParams {
  std::string GroupName;  // "group-name"
  std::string ProxyName;  // "proxy-name"
};

// asyncTestDelay and getProxyExitCountry.
struct TestDelayParams {
  std::string ProxyName;  // "proxy-name"
  std::string TestURL;    // "test-url"
  int64_t Timeout = 0;    // "timeout", milliseconds
};

// The reply of asyncTestDelay and the data of the "delay" event.
struct Delay {
  std::string Url;    // "url"
  std::string Name;   // "name"
  int32_t Value = 0;  // "value": milliseconds, -1 when the test failed
};

// The "subscription-info" of a proxy provider.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
};

// One entry of getExternalProviders.
struct ExternalProvider {
  std::string Name;         // "name"
  std::string Type;         // "type": "Proxy" or "Rule"
  std::string VehicleType;  // "vehicle-type"
  int64_t Count = 0;        // "count"
  std::string Path;         // "path"
  std::string UpdateAt;     // "update-at"
  std::optional<::krav::bridge::SubscriptionInfo> SubscriptionInfo;  // null when none
};

// getTraffic and getTotalTraffic.
struct Traffic {
  int64_t Down = 0;
  int64_t Up = 0;
};

// sideLoadExternalProvider: every value must be a string.
struct SideLoadParams {
  std::string ProviderName;  // "providerName"
  std::string Data;          // "data"
};

// updateGeoData: every value must be a string.
struct GeoDataParams {
  std::string GeoType;  // "geo-type"
  std::string GeoName;  // "geo-name"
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
