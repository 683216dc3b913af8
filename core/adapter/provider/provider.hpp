// Proxy providers: named, changing lists of proxies for the proxy groups,
// the tunnel, the controller and the app.
//
// A proxy-set provider keeps its list current from a local file or a URL
// through the resource fetcher; an inline provider holds a list written in
// the configuration; a compatible provider wraps the proxies a group names
// directly. Lists are replaced as a whole and never changed in place, so a
// list a caller obtained stays valid after a later update. Every provider
// owns a health check; closing the provider (or dropping its last holder)
// ends the health-check loop and the fetcher's refreshing.
#pragma once

#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/subscription_info.hpp"
#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "common/structure/value.hpp"
#include "component/resource/fetcher.hpp"
#include "component/resource/vehicle.hpp"
#include "tunnel/services.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace krav::adapter::provider {

using component::resource::ProviderType;
using component::resource::VehicleType;
using ProxyList = std::vector<ProxyPtr>;

class ProxyProvider : public tunnel::ProxyProvider {
 public:
  // Number of proxies now held.
  virtual size_t Count() const = 0;
  // Runs one health check of all proxies now (coalesced).
  virtual awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The first load; an error leaves the provider usable without content.
  virtual awaitable<::krav::Status> Initial() = 0;
  std::string Name() const override = 0;
  // The current list, in provider order; the caller must not change it.
  std::vector<ProxyPtr> Proxies() const override = 0;
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                       uint32_t interval) = 0;
  // The proxies were just used: a lazy health check runs again.
  virtual void Touch() = 0;
  ProviderType Type() const { return ProviderType::Proxy; }
  // Refresh now; ok when reloaded or found unchanged.
  virtual awaitable<::krav::Status> Update() = 0;
  virtual ::krav::adapter::provider::VehicleType VehicleType() const = 0;
  uint32_t Version() const override = 0;
  virtual std::string MarshalJSON() const = 0;
  // Always succeeds; may be called more than once.
  virtual ::krav::Status Close() = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// What every kind shares: the list, its version and the health check.
class baseProvider : public ProxyProvider {
 public:
  baseProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);
  ~baseProvider() override;

  size_t Count() const override;
  awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  // Starts the periodic health check when it has an interval.
  awaitable<::krav::Status> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                               uint32_t interval) override;
  void Touch() override { healthCheck_->touch(); }
  uint32_t Version() const override;
  ::krav::Status Close() override;

  // Replaces the list, raises the version and, for a health check with an
  // interval, tests the new proxies at once.
  void setProxies(ProxyList proxies);
  const HealthCheckPtr& healthCheck() const { return healthCheck_; }

 protected:
  // The providerForApi view (keys sorted).
  std::string jsonView(std::chrono::system_clock::time_point updatedAt,
                       const std::optional<SubscriptionInfo>& info) const;
  void startHealthCheck();

 private:
  const std::string name_;
  mutable std::shared_mutex mutex_;
  ProxyList proxies_;
  uint32_t version_ = 0;
  HealthCheckPtr healthCheck_;
  std::once_flag started_;
};

// The content parser: bytes (a YAML document with `proxies`, share links,
// plain or Base64, or age-armoured either) to proxies, or a payload list.
class ProxiesParser {
 public:
  virtual ~ProxiesParser() = default;
  virtual Result<ProxyList> Parse(std::string_view content) const = 0;
  virtual Result<ProxyList> ParseList(const structure::List& mappings) const = 0;
};
using ProxiesParserPtr = std::shared_ptr<const ProxiesParser>;

class ProxySetProvider final : public baseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  using ProxyFetcher = component::resource::Fetcher<ProxyList>;

  ProxySetProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);
  ~ProxySetProvider() override;

  awaitable<::krav::Status> Initial() override;
  awaitable<::krav::Status> Update() override;
  ::krav::adapter::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  std::string MarshalJSON() const override;
  ::krav::Status Close() override;

  // Content handed over from outside, loaded as if fetched.
  awaitable<::krav::Status> SideUpdate(std::string content);
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const component::resource::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, std::chrono::nanoseconds,
                                                                      const structure::List&, ProxiesParserPtr,
                                                                      component::resource::VehiclePtr,
                                                                      HealthCheckPtr);
  void setSubscriptionInfo(std::string_view header);
  std::shared_ptr<component::cachefile::CacheFile> cacheFile() const;

  std::unique_ptr<ProxyFetcher> fetcher_;
  mutable std::mutex infoMu_;
  std::optional<SubscriptionInfo> subscriptionInfo_;
};

class InlineProvider final : public baseProvider {
 public:
  InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);
  ~InlineProvider() override;

  // Renews only the update time.
  awaitable<::krav::Status> Update() override;
  ::krav::adapter::provider::VehicleType VehicleType() const override { return VehicleType::Inline; }
  std::string MarshalJSON() const override;
  std::chrono::system_clock::time_point UpdatedAt() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point updateAt_;
};

class CompatibleProvider final : public baseProvider {
 public:
  CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck);
  ~CompatibleProvider() override;

  awaitable<::krav::Status> Update() override;
  ::krav::adapter::provider::VehicleType VehicleType() const override { return VehicleType::Compatible; }
  std::string MarshalJSON() const override;
};

// The payload (may be empty) answers until content first loads, at version 0.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                             const structure::List& payload,
                                                             ProxiesParserPtr parser,
                                                             component::resource::VehiclePtr vehicle,
                                                             HealthCheckPtr healthCheck);
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                         ProxiesParserPtr parser, HealthCheckPtr healthCheck);
// "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                 HealthCheckPtr healthCheck);

}  // namespace krav::adapter::provider
