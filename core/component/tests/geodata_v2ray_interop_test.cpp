// v2ray (Debian's 4.34) reads the same GeoSite and GeoIP files: over a table
// of domains and addresses its geosite:/geoip: routing decisions equal ours.
// v2ray's matched route redirects to one loopback nginx port, its default
// route to another; curl asks v2ray's HTTP inbound and the body tells which
// route was taken.
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "testing/files.hpp"
#include "testing/geodata_files.hpp"
#include "testing/http_server.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace krav::component::geodata {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;
using D = testsupport::router::Domain;

constexpr const char* kV2ray = "/usr/bin/v2ray";

TEST(GeodataV2ray, SameDecisionsOverATable) {
  if (!testsupport::HaveProgram(testsupport::kNginx) || !testsupport::HaveProgram(kV2ray))
    GTEST_SKIP() << "nginx or v2ray is not installed";
  testsupport::TempDir dir("krav-geo-v2ray");
  const fs::path d = dir.path();
  fs::create_directories(d / "hit");
  fs::create_directories(d / "miss");
  WriteFile(d / "hit" / "index.html", "hit");
  WriteFile(d / "miss" / "index.html", "miss");
  // The port given is the hit route's; the miss route's is one more.
  testsupport::Nginx nginx;
  const uint16_t missPort = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(d, fmt::format("server {{{{ listen 127.0.0.1:{{port}}; root {0}/hit; }}}} "
                                         "server {{{{ listen 127.0.0.1:{1}; root {0}/miss; }}}}",
                                         d.string(), missPort)));
  const uint16_t hit = nginx.Port(), miss = missPort;
  ASSERT_TRUE(testsupport::LoopbackPortOpen(miss));  // nginx opens all its ports before it serves

  const std::string site = testsupport::GeoSiteBytes(
      {{"other", {{D::Full, "other.example", {}}}},
       {"test",
        {{D::RootDomain, "site.cn", {}},
         {D::Full, "full.example", {}},
         {D::Plain, "kwmark", {}},
         {D::Regex, "^re[0-9]+\\.example$", {}}}}});
  const std::string ip = testsupport::GeoIPBytes(
      {{"other", {"9.9.9.0/24"}}, {"test", {"1.0.0.0/24", "8.8.8.8/32", "10.1.0.0/16", "2001:db8::/32"}}});
  testsupport::WriteBytes((d / "geosite.dat").string(), site);
  testsupport::WriteBytes((d / "geoip.dat").string(), ip);
  testsupport::WriteBytes((d / "GeoSite.dat").string(), site);
  testsupport::WriteBytes((d / "GeoIP.dat").string(), ip);

  const uint16_t inbound = testsupport::FreeLoopbackPort();
  WriteFile(d / "v2ray.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {0}, "protocol": "http"}}],
  "outbounds": [
    {{"tag": "miss", "protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{2}"}}}},
    {{"tag": "hit", "protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{1}"}}}}
  ],
  "routing": {{"domainStrategy": "AsIs", "rules": [
    {{"type": "field", "domain": ["geosite:test"], "outboundTag": "hit"}},
    {{"type": "field", "ip": ["geoip:test"], "outboundTag": "hit"}}
  ]}}
}}
)",
                                          inbound, hit, miss));
  ::setenv("V2RAY_LOCATION_ASSET", d.string().c_str(), 1);
  testsupport::PeerProcess v2ray;
  ASSERT_TRUE(v2ray.Start({kV2ray, "-config", (d / "v2ray.json").string()}, (d / "v2ray.log").string()));
  ASSERT_TRUE(v2ray.WaitForPort(inbound)) << testsupport::ReadFile(d / "v2ray.log");

  auto viaV2ray = [&](const std::string& host) {
    auto r = testsupport::RunCommand(
        fmt::format("curl -s -m 10 -x http://127.0.0.1:{} http://{}/index.html", inbound, host), 20);
    return r.out;
  };

  const std::string saved = homePaths().HomeDir();
  homePaths().SetHomeDir(d.string());
  for (const char* matcher : {"succinct", "mph"}) {
    SetSiteMatcher(matcher);
    ClearGeoSiteCache();
    auto sites = LoadGeoSiteMatcher("test");
    ASSERT_TRUE(sites.ok()) << sites.error().Message();
    for (const char* domain : {"site.cn", "www.site.cn", "a.b.site.cn", "xsite.cn", "site.cn.org", "full.example",
                               "a.full.example", "xkwmarkx.org", "re12.example", "re.example", "other.example"}) {
      const bool ours = (*sites)->ApplyDomain(domain);
      EXPECT_EQ(viaV2ray(domain), ours ? "hit" : "miss") << matcher << " " << domain;
    }
  }
  auto ips = LoadGeoIPMatcher("test");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  for (const char* addr : {"1.0.0.1", "1.0.0.255", "1.0.1.1", "8.8.8.8", "8.8.8.9", "10.1.255.1", "10.2.0.1",
                           "9.9.9.9", "2001:db8::1", "2001:db9::1"}) {
    const IpAddr a = IpAddr::Parse(addr).value();
    const bool ours = (*ips)->Match(a);
    const std::string host = a.Is6() ? "[" + std::string(addr) + "]" : std::string(addr);
    EXPECT_EQ(viaV2ray(host), ours ? "hit" : "miss") << addr;
  }
  SetSiteMatcher("succinct");
  ClearGeoSiteCache();
  ClearGeoIPCache();
  homePaths().SetHomeDir(saved);
}

}  // namespace
}  // namespace krav::component::geodata
