// Metadata JSON encoding: the connection listing writes one object per open
// connection on every snapshot.
#include "common/metadata.hpp"

#include <benchmark/benchmark.h>

namespace {

// Builds a connection record with many fields set, whose encoding is timed against that of a
// default-constructed one; a separate benchmark times the text form of an IPv6 address alone.
krav::Metadata Filled() {
  krav::Metadata m;
  m.NetWork = krav::NetWork::TCP;
  m.Type = krav::Type::SOCKS5;
  m.SrcIP = krav::IpAddr::V4(192, 168, 1, 20);
  m.DstIP = krav::IpAddr::Parse("2001:db8::1").value();
  m.SrcGeoIP = std::vector<std::string>{"LAN"};
  m.DstGeoIP = std::vector<std::string>{"US"};
  m.SrcPort = 52344;
  m.DstPort = 443;
  m.InIP = krav::IpAddr::V4(127, 0, 0, 1);
  m.InPort = 7890;
  m.InName = "mixed";
  m.Host = "www.example.com";
  m.DNSMode = krav::DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "firefox";
  m.ProcessPath = "/usr/lib/firefox/firefox";
  m.RemoteDst = "203.0.113.7";
  m.SniffHost = "www.example.com";
  return m;
}

void BM_MetadataMarshalJSON(benchmark::State& state) {
  auto m = Filled();
  for (auto _ : state) {
    // The result is created and destroyed on each pass, so releasing it is timed as well.
    auto s = m.MarshalJSON();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetadataMarshalJSON);

void BM_MetadataMarshalJSONEmpty(benchmark::State& state) {
  krav::Metadata m;
  for (auto _ : state) {
    auto s = m.MarshalJSON();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetadataMarshalJSONEmpty);

void BM_IpAddrString6(benchmark::State& state) {
  // Has two zero runs of equal length, the tie case of address shortening: RFC 5952 shortens the
  // first, giving 2001:db8::1:0:0:1.
  auto ip = krav::IpAddr::Parse("2001:db8:0:0:1:0:0:1").value();
  for (auto _ : state) {
    auto s = ip.String();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_IpAddrString6);

}  // namespace
