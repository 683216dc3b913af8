// Proxy groups from `proxy-groups` entries.
#pragma once

#include "adapter/group/groupbase.hpp"
#include "common/structure/value.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace krav::adapter::group {

using ProxyMap = std::unordered_map<std::string, ProxyPtr>;
using ProviderMap = std::unordered_map<std::string, provider::ProxyProviderPtr>;

// Error values whose texts the parse errors carry (test with Is).
const Error& errFormat();               // "format error"
const Error& errType();                 // "unsupported type"
const Error& errMissProxy();            // "`use` or `proxies` missing"
const Error& errDuplicateProvider();    // "duplicate provider name"

// One group from its entry. A group that lists proxies of its own registers
// them in providers as a compatible provider under the group's name.
// allProxies and allProviders are the sorted names of the `proxies` and
// `proxy-providers` sections.
Result<std::shared_ptr<ProxyAdapter>> ParseProxyGroup(const structure::Map& config, const ProxyMap& proxyMap,
                                                      ProviderMap& providersMap,
                                                      const std::vector<std::string>& allProxies,
                                                      const std::vector<std::string>& allProviders);

Result<ProxyList> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list);
Result<ProviderList> getProviders(const ProviderMap& mapping, const std::vector<std::string>& list);
void addTestUrlToProviders(const ProviderList& providers, const std::string& url, const StatusRanges& expected,
                           const std::string& filter, uint32_t interval);

}  // namespace krav::adapter::group
