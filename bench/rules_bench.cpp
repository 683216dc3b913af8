// One connection routed through a 10k-rule list: the worst case of a
// subscription's rules, where the flow falls through to MATCH.
#include "rules/common/base.hpp"
#include "rules/parser.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

namespace {

std::vector<krav::RulePtr> TenThousandRules() {
  std::vector<krav::RulePtr> rules;
  for (int i = 0; i < 10000; ++i) {
    std::string line;
    switch (i % 5) {
      case 0: line = fmt::format("DOMAIN-SUFFIX,site{}.example,Proxy", i); break;
      case 1: line = fmt::format("DOMAIN,host{}.example.org,Proxy", i); break;
      case 2: line = fmt::format("DOMAIN-KEYWORD,kw{}x,Proxy", i); break;
      case 3: line = fmt::format("IP-CIDR,10.{}.{}.0/24,Proxy,no-resolve", (i / 256) % 256, i % 256); break;
      default: line = fmt::format("AND,((DST-PORT,{}),(NETWORK,udp)),Proxy", 1000 + i % 50000); break;
    }
    auto l = krav::rules::common::ParseRulePayload(line, true);
    rules.push_back(*krav::rules::ParseRule(l.type, l.payload, l.target, l.params, nullptr));
  }
  rules.push_back(*krav::rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
  return rules;
}

void BM_RuleListFallThrough(benchmark::State& state) {
  const auto rules = TenThousandRules();
  krav::Metadata base;
  base.Host = "www.unmatched-host.net";
  base.DstIP = krav::IpAddr::V4(93, 184, 216, 34);
  base.DstPort = 443;
  const krav::RuleMatchHelper helper;
  for (auto _ : state) {
    krav::Metadata m = base;
    std::string target;
    for (const auto& r : rules) {
      auto [ok, t] = r->Match(m, helper);
      if (ok) {
        target = std::move(t);
        break;
      }
    }
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
}
BENCHMARK(BM_RuleListFallThrough);

}  // namespace
