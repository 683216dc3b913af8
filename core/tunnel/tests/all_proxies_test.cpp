/*
 * Checks that the merged proxy table lets provider entries win over configured ones of the same
 * name, and that it is reused until something changes. The test publishes a configuration and a
 * provider through UpdateProxies, then compares the shared pointers AllProxies returns: an equal
 * pointer means the cached map, a different one a rebuild. A higher provider version and a second
 * UpdateProxies are the two triggers it exercises.
 */
#include "tunnel/tests/tunnel_testing.hpp"

#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace krav::tunnel {
namespace {

using namespace testing;

class Provider final : public ProxyProvider {
 public:
  Provider(std::string name, std::vector<ProxyPtr> proxies) : name_(std::move(name)), proxies_(std::move(proxies)) {}
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  uint32_t Version() const override { return version.load(); }
  // Raised by the test while the proxy list stays the same, so the version alone has to cause the
  // rebuild.
  std::atomic<uint32_t> version{1};

 private:
  std::string name_;
  std::vector<ProxyPtr> proxies_;
};

TEST(AllProxies, ProvidersHideConfiguredProxiesAndTheMapIsRebuiltOnlyOnChange) {
  ProxyTable configured = BuiltIns();
  auto mine = std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "mine");
  configured["mine"] = mine;
  auto hider = std::make_shared<TestProxy>(adapter::outbound::NewReject(), "mine");
  auto extra = std::make_shared<TestProxy>(adapter::outbound::NewReject(), "extra");
  auto provider = std::make_shared<Provider>("p", std::vector<ProxyPtr>{hider, extra});
  UpdateProxies(configured, {{"p", provider}});

  auto first = AllProxies();
  EXPECT_EQ(first->at("mine"), hider);
  EXPECT_EQ(first->at("extra"), extra);
  EXPECT_TRUE(first->count("DIRECT"));
  // Nothing changed: the same map.
  EXPECT_EQ(AllProxies(), first);
  EXPECT_EQ(ProxiesWithProviders(), first);
  // A provider update: a new map.
  provider->version = 2;
  auto second = AllProxies();
  EXPECT_NE(second, first);
  EXPECT_EQ(AllProxies(), second);
  // A configuration swap drops the cache.
  UpdateProxies(configured, {});
  auto third = AllProxies();
  EXPECT_NE(third, second);
  EXPECT_EQ(third->at("mine"), mine);
  EXPECT_FALSE(third->count("extra"));
  // The tables outlive the test, so it leaves them empty.
  UpdateProxies({}, {});
}

}  // namespace
}  // namespace krav::tunnel
