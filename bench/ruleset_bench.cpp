// Rule-set content: loading a 200k-domain MRS set and matching against it,
// and loading the same list as text (which builds the trie first).
#include "rules/provider/strategy.hpp"
#include "rules/tests/mrs_writer.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using krav::rules::provider::domainStrategy;
using krav::rules::provider::RuleFormat;

std::vector<std::string> Domains(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: out.push_back(fmt::format("host{}.example{}.com", i, i % 97)); break;
      case 1: out.push_back(fmt::format("+.site{}.net", i)); break;
      default: out.push_back(fmt::format("cdn{}.edge{}.org", i, i % 13)); break;
    }
  }
  return out;
}

const std::string& LargeMrs() {
  static const std::string content = krav::rules::testing::DomainMrs(Domains(200000));
  return content;
}

void BM_MrsDomainLoad200k(benchmark::State& state) {
  const std::string& content = LargeMrs();
  for (auto _ : state) {
    domainStrategy s;
    auto st = krav::rules::provider::rulesParse(content, s, RuleFormat::MrsRule);
    if (!st.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_MrsDomainLoad200k)->Unit(benchmark::kMillisecond);

void BM_TextDomainLoad200k(benchmark::State& state) {
  std::string text;
  for (const auto& d : Domains(200000)) text += d + "\n";
  for (auto _ : state) {
    domainStrategy s;
    (void)krav::rules::provider::rulesParse(text, s, RuleFormat::TextRule);
    benchmark::DoNotOptimize(s.Count());
  }
}
BENCHMARK(BM_TextDomainLoad200k)->Unit(benchmark::kMillisecond);

void BM_MrsDomainMatch200k(benchmark::State& state) {
  domainStrategy s;
  if (!krav::rules::provider::rulesParse(LargeMrs(), s, RuleFormat::MrsRule).ok()) {
    state.SkipWithError("load failed");
    return;
  }
  const std::vector<std::string> hosts = {"host300.example9.com", "a.b.site100.net", "cdn5.edge5.org",
                                          "miss.example.com", "www.unknown-host.io"};
  const krav::RuleMatchHelper helper;
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    krav::Metadata m;
    m.Host = hosts[i++ % hosts.size()];
    hits += s.Match(m, helper) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MrsDomainMatch200k);

}  // namespace
