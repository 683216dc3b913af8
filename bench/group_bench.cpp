// Proxy groups on the dial path: the member a url-test group of 1,000
// members picks for each dial (the choice reused within its window, and with
// a fresh walk every 10,000 dials), and the load-balance key of a dial
// (public-suffix look-up, hash, jump hash) with the whole consistent-hashing
// pick beside it.
#include "adapter/group/loadbalance.hpp"
#include "adapter/group/urltest.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy.hpp"
#include "common/utils/hash.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace krav;
using namespace krav::adapter;

constexpr int kMembers = 1000;
constexpr int kDialsPerWalk = 10000;

group::ProviderList Members() {
  std::vector<ProxyPtr> proxies;
  for (int i = 0; i < kMembers; ++i) {
    outbound::DirectOption o;
    o.Name = fmt::format("node-{:04}", i);
    proxies.push_back(NewProxy(outbound::NewDirectWithOption(o)));
  }
  auto hc = provider::NewHealthCheck(proxies, "http://127.0.0.1:9/", 0, 0, true, {});
  return {*provider::NewCompatibleProvider("bench", proxies, hc)};
}

group::GroupCommonOption Option(std::string name) {
  group::GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "http://127.0.0.1:9/";
  o.ExpectedStatus = "*";
  return o;
}

void BM_URLTestChoiceWithinWindow(benchmark::State& state) {
  auto g = *group::NewURLTest(Option("auto"), NewProxy(outbound::NewCompatible()), Members());
  Metadata m;
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
}
BENCHMARK(BM_URLTestChoiceWithinWindow);

// One member walk over the 1,000 members per 10,000 dials.
void BM_URLTestChoiceWalkPer10kDials(benchmark::State& state) {
  auto g = *group::NewURLTest(Option("auto"), NewProxy(outbound::NewCompatible()), Members());
  Metadata m;
  int n = 0;
  for (auto _ : state) {
    if (++n == kDialsPerWalk) {
      n = 0;
      g->ForceSet("");
    }
    benchmark::DoNotOptimize(g->Unwrap(m, true));
  }
}
BENCHMARK(BM_URLTestChoiceWalkPer10kDials);

std::vector<Metadata> Hosts() {
  std::vector<Metadata> out;
  for (int i = 0; i < 256; ++i) {
    Metadata m;
    m.Host = fmt::format("img{}.cdn{}.example.co.uk", i % 7, i);
    out.push_back(m);
  }
  return out;
}

void BM_LoadBalanceKey(benchmark::State& state) {
  auto hosts = Hosts();
  size_t i = 0;
  for (auto _ : state) {
    const auto& m = hosts[i++ & 255];
    uint64_t key = utils::MapHash(group::getKey(&m));
    benchmark::DoNotOptimize(group::jumpHash(key, kMembers));
  }
}
BENCHMARK(BM_LoadBalanceKey);

void BM_LoadBalanceConsistentPick(benchmark::State& state) {
  auto g = *group::NewLoadBalance(Option("lb"), NewProxy(outbound::NewCompatible()), Members(),
                                  "consistent-hashing");
  auto hosts = Hosts();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(hosts[i++ & 255], true));
}
BENCHMARK(BM_LoadBalanceConsistentPick);

}  // namespace
