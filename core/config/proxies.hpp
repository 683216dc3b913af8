// The outbounds of a configuration: the built-ins, the `proxies` entries,
// the `proxy-providers` and the `proxy-groups`, built into one table by name
// together with the provider table the groups draw from. Groups are built
// after every group they list, so a document may name them in any order;
// loops through groups or through dialer-proxy are refused here rather than
// found while traffic flows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/group/parser.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "config/raw_config.hpp"

namespace krav::config {

// Proxies and groups by name, with the built-ins.
using ProxyMap = adapter::group::ProxyMap;
// Proxy providers by name: the document's, the ones groups made of their own
// proxies, and "default".
using ProviderMap = adapter::group::ProviderMap;

// The provider name this parse reserves for the provider of every outbound.
inline constexpr std::string_view kDefaultProviderName = "default";

struct ParsedProxies {
  ProxyMap Proxies;
  ProviderMap Providers;
};

// Builds the table; the first error ends the parse. tunnel resolves the
// proxies' API dialers and the providers' loads.
Result<ParsedProxies> parseProxies(const RawConfig& raw, TunnelPtr tunnel);
// The same with the process-wide tunnel.
Result<ParsedProxies> parseProxies(const RawConfig& raw);

// The outbound names in document order: "DIRECT", "REJECT", the proxies,
// then the groups. Replaced by every successful parse. The list handed out
// never changes; a later parse publishes a new one.
using ProxyNameList = std::shared_ptr<const std::vector<std::string>>;
ProxyNameList GetProxyNameList();
void SetProxyNameList(std::vector<std::string> names);

}  // namespace krav::config
