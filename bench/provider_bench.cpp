// Proxy provider content of 10k proxies: the provider's content parser on a
// YAML document and on a Base64 share-link subscription, against yaml-cpp's
// bare load of the same YAML text (the floor of any YAML-based parse).
#include "adapter/provider/parser.hpp"
#include "adapter/tests/provider_fakes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace {

using namespace krav;
using namespace krav::adapter::provider;

constexpr int kProxies = 10000;

std::string YamlContent() {
  std::string s = "proxies:\n";
  for (int i = 0; i < kProxies; ++i)
    s += fmt::format("  - {{name: \"node {}\", type: ss, server: 192.0.2.{}, port: {}, cipher: aes-128-gcm, "
                     "password: pw{}, udp: true}}\n",
                     i, i % 250 + 1, 10000 + i % 50000, i);
  return s;
}

std::string LinkContent() {
  std::string links;
  for (int i = 0; i < kProxies; ++i)
    links += fmt::format("socks5://user{}:pw{}@192.0.2.{}:{}#node%20{}\n", i, i, i % 250 + 1, 10000 + i % 50000, i);
  std::string out(4 * ((links.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(links.data()), static_cast<int>(links.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

ProxiesParserPtr Parser() {
  auto counters = std::make_shared<testsupport::TestCounters>();
  ProxiesParserOptions o;
  o.builder = [counters](const structure::Map& m, const std::string&) -> Result<ProxyPtr> {
    return ProxyPtr(std::make_shared<testsupport::FakeProxy>(m.Find("name")->AsString(), counters,
                                                             std::chrono::milliseconds(0)));
  };
  o.override = overrideSchema{};
  o.override->AdditionalPrefix = "[sub] ";
  return *NewProxiesParser("bench", nullptr, "node", "", o);
}

void BM_ProviderParseYaml10k(benchmark::State& state) {
  const std::string content = YamlContent();
  auto parser = Parser();
  for (auto _ : state) {
    auto r = parser->Parse(content);
    if (!r.ok() || r->size() != kProxies) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_ProviderParseYaml10k)->Unit(benchmark::kMillisecond);

void BM_ProviderParseBase64Links10k(benchmark::State& state) {
  const std::string content = LinkContent();
  auto parser = Parser();
  for (auto _ : state) {
    auto r = parser->Parse(content);
    if (!r.ok() || r->size() != kProxies) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_ProviderParseBase64Links10k)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoad10k(benchmark::State& state) {
  const std::string content = YamlContent();
  for (auto _ : state) {
    YAML::Node n = YAML::Load(content);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_YamlCppLoad10k)->Unit(benchmark::kMillisecond);

}  // namespace
