// Building proxies from their option maps.
#pragma once

#include "adapter/proxy.hpp"
#include "common/adapter.hpp"
#include "common/result.hpp"
#include "common/structure/value.hpp"
#include "common/tunnel.hpp"

#include <functional>
#include <string>
#include <vector>

namespace krav::adapter {

struct proxyOption {
  TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOptionFn = std::function<void(proxyOption&)>;

ProxyOptionFn WithTunnelForAPI(TunnelPtr tunnel);
ProxyOptionFn WithProviderName(std::string name);

// Decodes the mapping by its "type" and wraps the adapter with NewProxy.
Result<ProxyPtr> ParseProxy(const structure::Map& mapping, const std::vector<ProxyOptionFn>& options = {});

}  // namespace krav::adapter
