// Reading a large configuration document: 5,000 proxies, 50 groups and
// 50,000 rules (about 5 MB), into the raw record, against yaml-cpp's bare
// YAML::Load of the same text (node tree only, no conversion).
#include "common/structure/yaml.hpp"
#include "config/config.hpp"
#include "config/raw_config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace {

// Builds two synthetic YAML documents and times how long the project's readers take on them, with
// yaml-cpp's plain load of the same text beside them. The first document feeds ReadRawConfig and
// ReadYAML; the second, and a small literal one, go through the full Parse by way of RunParse.
// Each generated text is made once, on first use, and shared by its benchmarks, which fetch it
// before their timed loops. The proxy and rule counts written by the generators are checked again
// by the benchmarks, so the two must change together.
const std::string& LargeDocument() {
  static const std::string doc = [] {
    std::string out;
    // Reserves 6 MiB at once to spare the repeated regrowth of a text of about 5 MB.
    out.reserve(6 << 20);
    out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: true\n";
    out += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n    - https://doh.example/dns-query\n";
    out += "  nameserver-policy:\n";
    for (int i = 0; i < 200; ++i) out += fmt::format("    \"+.site{}.example\": 10.0.{}.1\n", i, i % 250);
    out += "proxies:\n";
    for (int i = 0; i < 5000; ++i) {
      // Doubled braces are fmt's escape for literal ones, so plugin-opts comes out as a YAML flow
      // map. The password factors are unsigned, so products wrap at 32 bits and fit the eight hex
      // digits: i = 1 gives 9e3779b1 and 00009e37.
      out += fmt::format(
          "  - name: \"proxy-{:05d} | region {}\"\n"
          "    type: ss\n"
          "    server: node{:05d}.provider.example.com\n"
          "    port: {}\n"
          "    cipher: chacha20-ietf-poly1305\n"
          "    password: \"p@ss-{:08x}-{:08x}\"\n"
          "    udp: true\n"
          "    client-fingerprint: chrome\n"
          "    plugin: obfs\n"
          "    plugin-opts: {{mode: tls, host: cdn{}.example.net}}\n",
          i, i % 40, i, 10000 + i, i * 2654435761u, i * 40503u, i % 97);
    }
    out += "proxy-groups:\n";
    for (int g = 0; g < 50; ++g) {
      out += fmt::format("  - name: group-{}\n    type: url-test\n    url: https://check.example/generate_204\n"
                         "    interval: 300\n    proxies:\n",
                         g);
      // Rebuilds the proxy names exactly as written above, region included: group 1 with k = 5
      // gives index 105 and "proxy-00105 | region 25". Fifty groups of 100 cover all 5,000 proxies
      // once, so a change to the name format must be made in both places.
      for (int k = 0; k < 100; ++k) out += fmt::format("      - \"proxy-{:05d} | region {}\"\n", g * 100 + k, (g * 100 + k) % 40);
    }
    out += "rules:\n";
    static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
    for (int i = 0; i < 50000; ++i) {
      if (i % 4 == 3)
        out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,group-{},no-resolve\n", (i >> 8) & 255, i & 255, i % 50);
      else
        out += fmt::format("  - {},ads-and-tracking-{:06d}.blocklist.example-cdn.org,group-{}\n", kinds[i % 4], i, i % 50);
    }
    // The closing catch-all brings the total to 50,001, the number BM_ReadRawConfig checks for.
    out += "  - MATCH,DIRECT\n";
    return out;
  }();
  return doc;
}

void BM_ReadRawConfig(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  for (auto _ : state) {
    auto raw = krav::config::ReadRawConfig(doc);
    // The test for a failed read comes first, so raw is dereferenced only when it holds a record.
    if (!raw || raw->Proxy.size() != 5000 || raw->Rule.size() != 50001) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  // Decimal megabytes, not MiB.
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ReadRawConfig)->Unit(benchmark::kMillisecond);

void BM_ReadYAMLValue(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  for (auto _ : state) {
    // Stops at the generic value, without asking for a raw record, which places this case between
    // the bare load and BM_ReadRawConfig.
    auto v = krav::structure::ReadYAML(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadYAMLValue)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoad(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  for (auto _ : state) {
    // The node is local to the round, so tearing down the tree counts in the time as well.
    YAML::Node n = YAML::Load(doc);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_YamlCppLoad)->Unit(benchmark::kMillisecond);

// The whole parsing pipeline on a large document: 3,000 proxies (socks5,
// http, direct), 200 groups of every kind over them and 50,000 rules, against
// yaml-cpp's bare YAML::Load of the same text; and on a small document.
const std::string& PipelineDocument() {
  static const std::string doc = [] {
    std::string out;
    out.reserve(4 << 20);
    out += "mixed-port: 7890\nmode: rule\nlog-level: error\nipv6: false\n";
    out += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [1.1.1.1, 8.8.8.8]\n";
    out += "proxies:\n";
    for (int i = 0; i < 3000; ++i) {
      // The remainder spreads the proxies evenly, 1,000 of each type.
      switch (i % 3) {
        case 0:
          out += fmt::format("  - {{name: p{:04d}, type: socks5, server: 10.1.{}.{}, port: {}, udp: true}}\n", i,
                             (i >> 8) & 255, i & 255, 1080 + i % 100);
          break;
        case 1:
          out += fmt::format("  - {{name: p{:04d}, type: http, server: proxy{}.example.net, port: {}}}\n", i, i,
                             3128 + i % 100);
          break;
        default:
          out += fmt::format("  - {{name: p{:04d}, type: direct}}\n", i);
      }
    }
    static const char* groupTypes[] = {"select", "url-test", "fallback", "load-balance"};
    out += "proxy-groups:\n";
    for (int g = 0; g < 200; ++g) {
      out += fmt::format("  - name: g{:03d}\n    type: {}\n", g, groupTypes[g % 4]);
      // The select groups, every fourth one from g000, have no url or interval.
      if (g % 4 != 0) out += "    url: https://check.example/generate_204\n    interval: 300\n";
      out += "    proxies:\n";
      // Groups start 15 proxies apart but list 30, so neighbours share half: g000 has p0000 to
      // p0029 and g001 p0015 to p0044. The modulo matters only for g199, which runs past p2999 and
      // wraps round to p0014.
      for (int k = 0; k < 30; ++k) out += fmt::format("      - p{:04d}\n", (g * 15 + k) % 3000);
    }
    out += "rules:\n";
    for (int i = 0; i < 50000; ++i) {
      // The group and proxy numbers are taken modulo 200 and 3,000, so those targets always name
      // an entry generated above. Raising the modulus without adding entries would leave rules
      // pointing at nothing.
      switch (i % 4) {
        case 0:
          out += fmt::format("  - DOMAIN-SUFFIX,site{:05d}.example.org,g{:03d}\n", i, i % 200);
          break;
        case 1:
          out += fmt::format("  - DOMAIN,www.host{:05d}.example.com,p{:04d}\n", i, i % 3000);
          break;
        case 2:
          out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,g{:03d},no-resolve\n", (i >> 8) & 255, i & 255, i % 200);
          break;
        default:
          // The ports run from 1003 to 50999, within the 16-bit range.
          out += fmt::format("  - DST-PORT,{},DIRECT\n", 1000 + i % 60000);
      }
    }
    out += "  - MATCH,g000\n";
    return out;
  }();
  return doc;
}

// Its three rules are the count BM_ParseSmallConfig passes to RunParse, so adding a rule here
// means changing that number.
constexpr std::string_view kSmallDocument = R"(mixed-port: 7890
mode: rule
log-level: error
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: b, type: http, server: 127.0.0.1, port: 3128}
proxy-groups:
  - {name: auto, type: url-test, proxies: [a, b], url: "https://check.example/generate_204", interval: 300}
rules:
  - DOMAIN-SUFFIX,example.com,auto
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,auto
)";

// Parses doc once per round and compares the rule count with wantRules, so that a result with
// rules missing is not reported as a fast parse. The log level is set to ERROR before the loop,
// and a parse error is reported and ends the run.
void RunParse(benchmark::State& state, std::string_view doc, size_t wantRules) {
  krav::log::SetLevel(krav::log::LogLevel::ERROR);
  for (auto _ : state) {
    auto cfg = krav::config::Parse(doc);
    if (!cfg) {
      state.SkipWithError(cfg.error().Message().c_str());
      break;
    }
    if (cfg->Rules.size() != wantRules) state.SkipWithError("wrong rule count");
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseLargeConfig(benchmark::State& state) {
  const std::string& doc = PipelineDocument();
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  // 50,000 generated rules plus the final MATCH.
  RunParse(state, doc, 50001);
}
BENCHMARK(BM_ParseLargeConfig)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoadLargeConfig(benchmark::State& state) {
  const std::string& doc = PipelineDocument();
  for (auto _ : state) {
    YAML::Node n = YAML::Load(doc);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_YamlCppLoadLargeConfig)->Unit(benchmark::kMillisecond);

void BM_ParseSmallConfig(benchmark::State& state) { RunParse(state, kSmallDocument, 3); }
// Reported in microseconds, where the large documents use milliseconds.
BENCHMARK(BM_ParseSmallConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
