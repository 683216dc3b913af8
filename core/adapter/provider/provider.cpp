/*
 * Runs the provider kinds on one shared base that holds the proxy list, its version and the health
 * check. In a proxy-set provider, content goes from the vehicle through the fetcher to the parser,
 * and the finished list returns through a callback into setProxies, which swaps it under the lock
 * and raises the version. Inline and compatible providers get their list when built, and their
 * Update loads nothing. The factory functions parse or check the input first, so an error leaves
 * no provider behind. Initial has to be awaited before the periodic health check or a proxy-set
 * provider's first load happens.
 */
#include "adapter/provider/provider.hpp"

#include "common/constant.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "component/cachefile/cachefile.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace krav::adapter::provider {

namespace resource = component::resource;

namespace {

// The JSON form of a time; the zero time (nothing loaded yet, or a
// compatible provider) as the year-one instant.
std::string TimeText(std::chrono::system_clock::time_point t) {
  // A default time_point is the clock's epoch and would otherwise print as a date in 1970.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t);
}

}  // namespace

// ---------------------------------------------------------------------------
// baseProvider

baseProvider::baseProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(healthCheck)) {}

// Covers providers dropped without Close. The pointer is used untested here and throughout, so a
// provider must be built with a health check.
baseProvider::~baseProvider() { healthCheck_->close(); }

size_t baseProvider::Count() const {
  std::shared_lock l(mutex_);
  return proxies_.size();
}

awaitable<void> baseProvider::HealthCheck() { return healthCheck_->check(); }

// The copy is made under the shared lock, so callers walk their own vector while setProxies swaps
// the list.
std::vector<ProxyPtr> baseProvider::Proxies() const {
  std::shared_lock l(mutex_);
  return proxies_;
}

// Version and list are read under separate locks, so a swap can fall between the two calls. A
// caller that reads the version first at worst holds a newer list under an older number and
// refreshes once more.
uint32_t baseProvider::Version() const {
  std::shared_lock l(mutex_);
  return version_;
}

void baseProvider::RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                           uint32_t interval) {
  healthCheck_->registerHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval);
}

// Initial may run again, so the flag keeps it to one loop per provider. Auto is tested before the
// flag, so a call made while it is false does not use up the single start.
void baseProvider::startHealthCheck() {
  if (!healthCheck_->Auto()) return;
  std::call_once(started_, [this] { Spawn(healthCheck_->process(), "health check " + name_); });
}

awaitable<::krav::Status> baseProvider::Initial() {
  startHealthCheck();
  co_return ::krav::Status();
}

::krav::Status baseProvider::Close() {
  healthCheck_->close();
  return {};
}

// The health check gets its copy before the list is moved; the other order would hand it an
// emptied vector. Both health-check calls run under the exclusive lock, so they must not read this
// provider's list back on the same thread.
void baseProvider::setProxies(ProxyList proxies) {
  std::unique_lock l(mutex_);
  healthCheck_->setProxies(proxies);
  proxies_ = std::move(proxies);
  ++version_;
  if (healthCheck_->Auto()) healthCheck_->checkSoon();
}

std::string baseProvider::jsonView(std::chrono::system_clock::time_point updatedAt,
                                   const std::optional<SubscriptionInfo>& info) const {
  boost::json::object o;
  o["name"] = name_;
  o["type"] = resource::String(Type());
  o["vehicleType"] = resource::String(VehicleType());
  boost::json::array list;
  // Proxies() gives a private copy, so no lock is held while each proxy is marshalled.
  for (const auto& p : Proxies()) {
    auto text = p->MarshalJSON();
    boost::system::error_code ec;
    // A proxy that fails to marshal leaves ec clear and v null, and one whose text does not parse
    // sets ec. Either way a null goes into the array, which keeps its length and order.
    boost::json::value v = text.ok() ? boost::json::parse(*text, ec) : boost::json::value();
    list.push_back(ec ? boost::json::value() : std::move(v));
  }
  o["proxies"] = std::move(list);
  o["testUrl"] = healthCheck_->url();
  o["expectedStatus"] = healthCheck_->expectedStatus().String();
  o["updatedAt"] = TimeText(updatedAt);
  if (info) o["subscriptionInfo"] = info->ToJSON();
  json::SortKeys(o);
  return json::Write(o);
}

// ---------------------------------------------------------------------------
// ProxySetProvider

ProxySetProvider::ProxySetProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : baseProvider(std::move(name), std::move(proxies), std::move(healthCheck)) {}

// Runs while the fetcher member still exists. The base destructor then closes the health check
// again, so that close has to bear repetition.
ProxySetProvider::~ProxySetProvider() { (void)Close(); }

::krav::Status ProxySetProvider::Close() {
  (void)baseProvider::Close();
  // The fetcher is attached after construction, so it is still null if the object dies before
  // that.
  if (fetcher_) (void)fetcher_->Close();
  return {};
}

// An HTTP vehicle brings its own cache; other vehicles use the shared one. Callers test the result
// for null.
std::shared_ptr<component::cachefile::CacheFile> ProxySetProvider::cacheFile() const {
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(fetcher_->Vehicle())) return http->Cache();
  return component::cachefile::sharedCacheFile();
}

void ProxySetProvider::setSubscriptionInfo(std::string_view header) {
  auto info = NewSubscriptionInfo(header);
  std::lock_guard l(infoMu_);
  subscriptionInfo_ = info;
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard l(infoMu_);
  return subscriptionInfo_;
}

// The health check starts before the load, so proxies from the payload are checked even when
// loading fails. A failed load returns early: stored subscription info is not restored and
// existing connections are not cut.
awaitable<::krav::Status> ProxySetProvider::Initial() {
  startHealthCheck();
  if (auto st = co_await fetcher_->InitialStatus(); !st.ok()) co_return st;
  if (auto cache = cacheFile()) {
    std::string stored = cache->GetSubscriptionInfo(Name());
    if (!stored.empty()) setSubscriptionInfo(stored);
  }
  // Connections made through an earlier provider of this name end now.
  const std::string name = Name();
  // Matches are gathered first and cut after the walk, so Cut never runs inside Range.
  std::vector<tunnel::statistic::TrackerPtr> stale;
  tunnel::statistic::DefaultManager()->Range([&](const tunnel::statistic::TrackerPtr& t) {
    auto chains = t->ProviderChains();
    if (std::find(chains.begin(), chains.end(), name) != chains.end()) stale.push_back(t);
    return true;
  });
  for (auto& t : stale) (void)t->Cut();
  co_return ::krav::Status();
}

// Only the status comes back here; a new list arrives through the onUpdate callback given to the
// fetcher.
awaitable<::krav::Status> ProxySetProvider::Update() { co_return co_await fetcher_->UpdateStatus(); }

awaitable<::krav::Status> ProxySetProvider::SideUpdate(std::string content) {
  co_return co_await fetcher_->SideUpdateStatus(std::move(content));
}

std::string ProxySetProvider::MarshalJSON() const { return jsonView(UpdatedAt(), GetSubscriptionInfo()); }

// A payload that does not parse fails the whole creation. The name is copied into the provider
// because the fetcher takes it later.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                             const structure::List& payload,
                                                             ProxiesParserPtr parser, resource::VehiclePtr vehicle,
                                                             HealthCheckPtr healthCheck) {
  ProxyList initial;
  if (!payload.empty()) {
    auto r = parser->ParseList(payload);
    if (!r.ok()) return r.error();
    initial = std::move(*r);
    // Goes straight to the health check rather than through the provider's setProxies, so the
    // version stays 0 until content loads.
    healthCheck->setProxies(initial);
  }
  auto p = std::make_shared<ProxySetProvider>(name, std::move(initial), std::move(healthCheck));
  // The provider owns the fetcher, which holds these callbacks; a strong pointer in them would
  // form a cycle and the provider would never be destroyed.
  std::weak_ptr<ProxySetProvider> weak = p;
  ProxySetProvider::ProxyFetcher::Parser parse = [parser](std::string_view content) {
    return parser->Parse(content);
  };
  ProxySetProvider::ProxyFetcher::OnUpdate onUpdate = [weak](const ProxyList& list) {
    if (auto self = weak.lock()) self->setProxies(list);
  };
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    http->SetInRead([weak](const component::http::Response& resp) {
      // Only the header's first value counts. When it is absent or empty, the earlier subscription
      // info stays.
      auto it = resp.Header.find("Subscription-Userinfo");
      if (it == resp.Header.end() || it->second.empty() || it->second.front().empty()) return;
      auto self = weak.lock();
      if (!self) return;
      const std::string& text = it->second.front();
      // The raw header text is stored, and Initial parses it again after a restart.
      if (auto cache = self->cacheFile()) cache->SetSubscriptionInfo(self->Name(), text);
      self->setSubscriptionInfo(text);
    });
  }
  // Comes last because it moves the name and the vehicle away. Until it is set, VehicleType,
  // UpdatedAt and cacheFile would dereference a null fetcher.
  p->fetcher_ = resource::NewFetcher<ProxyList>(std::move(name), interval, std::move(vehicle), nullptr,
                                                std::move(parse), std::move(onUpdate));
  return p;
}

// ---------------------------------------------------------------------------
// InlineProvider

InlineProvider::InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : baseProvider(std::move(name), std::move(proxies), std::move(healthCheck)),
      updateAt_(std::chrono::system_clock::now()) {}

InlineProvider::~InlineProvider() = default;

awaitable<::krav::Status> InlineProvider::Update() {
  {
    std::lock_guard l(mu_);
    updateAt_ = std::chrono::system_clock::now();
  }
  co_return ::krav::Status();
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  std::lock_guard l(mu_);
  return updateAt_;
}

std::string InlineProvider::MarshalJSON() const { return jsonView(UpdatedAt(), std::nullopt); }

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                         ProxiesParserPtr parser, HealthCheckPtr healthCheck) {
  auto r = parser->ParseList(payload);
  if (!r.ok()) return r.error();
  // Copies the list before the next line moves both it and the health check.
  healthCheck->setProxies(*r);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*r), std::move(healthCheck));
}

// ---------------------------------------------------------------------------
// CompatibleProvider

CompatibleProvider::CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr healthCheck)
    : baseProvider(std::move(name), std::move(proxies), std::move(healthCheck)) {}

CompatibleProvider::~CompatibleProvider() = default;

awaitable<::krav::Status> CompatibleProvider::Update() { co_return ::krav::Status(); }

// The zero time makes updatedAt read 0001-01-01T00:00:00Z.
std::string CompatibleProvider::MarshalJSON() const {
  return jsonView(std::chrono::system_clock::time_point{}, std::nullopt);
}

// Unlike NewInlineProvider, this does not pass the list to the health check, so a caller who wants
// these proxies checked gives them to it beforehand.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                 HealthCheckPtr healthCheck) {
  if (proxies.empty()) return errorf("provider need one proxy at least");
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(healthCheck));
}

}  // namespace krav::adapter::provider
