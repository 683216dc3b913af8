// The rule steps of a configuration parse: 50,000 rule lines of the usual
// kinds checked against 50 groups and built into wrapped rules.
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "config/rules.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace krav;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(50001);
    static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
    for (int i = 0; i < 50000; ++i) {
      if (i % 4 == 3)
        out.push_back(fmt::format("IP-CIDR,10.{}.{}.0/24,group-{},no-resolve", (i >> 8) & 255, i & 255, i % 50));
      else
        out.push_back(fmt::format("{},ads-and-tracking-{:06d}.blocklist.example-cdn.org,group-{}", kinds[i % 4], i,
                                  i % 50));
    }
    out.push_back("MATCH,DIRECT");
    return out;
  }();
  return lines;
}

const config::ProxyTable& Proxies() {
  static const config::ProxyTable table = [] {
    config::ProxyTable t;
    t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    for (int g = 0; g < 50; ++g) t[fmt::format("group-{}", g)] = adapter::NewProxy(adapter::outbound::NewCompatible());
    return t;
  }();
  return table;
}

void BM_ParseRules50k(benchmark::State& state) {
  const auto& lines = Lines();
  const auto& proxies = Proxies();
  const config::RuleProviders providers;
  const auto subRules = std::make_shared<rules::common::SubRules>();
  for (auto _ : state) {
    auto rules = config::parseRules(lines, proxies, providers, subRules, config::kMainRuleList);
    if (!rules) state.SkipWithError(rules.error().Message().c_str());
    benchmark::DoNotOptimize(rules);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParseRules50k)->Unit(benchmark::kMillisecond);

}  // namespace
