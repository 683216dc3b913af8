// Proxy providers against Debian peers on free loopback ports: an HTTP
// provider downloading from nginx (entity tags, 304, subscription-userinfo,
// also on 404), and a health check whose URL tests go through microsocks,
// dante and tinyproxy by the SOCKS5 and HTTP adapters.
#include "adapter/outbound/http.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/provider/parser.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/tests/provider_fakes.hpp"
#include "common/path.hpp"
#include "common/structure/yaml.hpp"
#include "common/utils/hash.hpp"
#include "component/cachefile/cachefile.hpp"
#include "testing/nginx.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/proxy_peers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace krav::adapter::provider {
namespace {

using namespace krav::testsupport;
using namespace std::chrono_literals;

const char* kUserInfo = "upload=1; download=2; total=3000; expire=4";

// nginx with the subscription header on every answer and a 204 page.
struct Nginx {
  TempDir dir{"krav-nginx"};
  testsupport::Nginx server;

  bool Start() {
    return server.Start(dir.path(), std::string("server {{ listen 127.0.0.1:{port}; root {root}; "
                                                "location / {{ add_header subscription-userinfo \"") +
                                        kUserInfo + "\" always; }} location = /generate_204 {{ return 204; }} }}");
  }
  // path begins with "/".
  std::string URL(std::string_view path) const { return server.Url(path.substr(1)); }
  std::string AccessLog() const { return server.AccessLog(); }
  void Serve(std::string_view name, std::string_view body) { server.Serve(name, body); }
};

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

ProxyBuilder FakeBuilder(std::shared_ptr<TestCounters> c) {
  return [c](const structure::Map& m, const std::string&) -> Result<ProxyPtr> {
    return ProxyPtr(std::make_shared<FakeProxy>(m.Find("name")->AsString(), c, 0ms));
  };
}

class ProviderInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(testsupport::kNginx)) GTEST_SKIP() << testsupport::kNginx << " missing (apt-get install nginx-light)";
    saved_ = homePaths().HomeDir();
    homePaths().SetHomeDir(home.path().string());
    ASSERT_TRUE(nginx.Start()) << ReadFile(nginx.dir / "error.log");
    auto c = component::cachefile::CacheFile::Open((home / "cache.db").string());
    ASSERT_TRUE(c) << "cache file";
    cache = c;
  }
  void TearDown() override {
    nginx.server.Stop();
    if (!saved_.empty()) homePaths().SetHomeDir(saved_);
  }

  std::shared_ptr<ProxySetProvider> HTTPProvider(const std::string& url) {
    auto doc = structure::ReadYAML("type: http\nurl: '" + url + "'\ninterval: 3600\n");
    auto r = ParseProxyProvider("subs", doc->AsMap(), nullptr, FakeBuilder(counters));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    auto p = std::dynamic_pointer_cast<ProxySetProvider>(*r);
    std::dynamic_pointer_cast<component::resource::HTTPVehicle>(p->Vehicle())->SetCacheFile(cache);
    return p;
  }

  TempDir home{"krav-prov-interop"};
  Nginx nginx;
  std::shared_ptr<component::cachefile::CacheFile> cache;
  std::shared_ptr<TestCounters> counters = std::make_shared<TestCounters>();
  std::string saved_;
};

TEST_F(ProviderInterop, HTTPProviderHonoursETagAndReadsSubscriptionInfo) {
  nginx.Serve("sub.yaml", "proxies:\n  - {name: n1, type: ss}\n  - {name: n2, type: ss}\n");
  const std::string url = nginx.URL("/sub.yaml");
  auto p = HTTPProvider(url);
  ASSERT_TRUE(Await(p->Initial()).ok());
  EXPECT_EQ(p->Version(), 1u);
  EXPECT_EQ(p->Count(), 2u);
  // The local copy: home/proxies/<md5 of the URL>.
  const auto local = home / "proxies" / utils::MakeHash(url).String();
  EXPECT_EQ(ReadFile(local), "proxies:\n  - {name: n1, type: ss}\n  - {name: n2, type: ss}\n");
  ASSERT_TRUE(p->GetSubscriptionInfo());
  EXPECT_EQ(*p->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 3000, 4}));
  EXPECT_EQ(cache->GetSubscriptionInfo("subs"), kUserInfo);
  EXPECT_NE(p->MarshalJSON().find(R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":3000,"Expire":4})"),
            std::string::npos);

  // Unchanged on the server: a conditional request answered with 304.
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(p->Version(), 1u);
  // nginx logs a request after its reply went out.
  EXPECT_TRUE(WaitFor([&] { return Count(nginx.AccessLog(), "\" 304 ") == 1; })) << nginx.AccessLog();

  nginx.Serve("sub.yaml", "proxies:\n  - {name: n3, type: ss}\n");
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_EQ(p->Proxies()[0]->Name(), "n3");
  // The same bytes again: nothing changes.
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_TRUE(p->Close().ok());
}

TEST_F(ProviderInterop, ErrorStatusStillCarriesSubscriptionInfo) {
  auto p = HTTPProvider(nginx.URL("/missing.yaml"));
  auto r = Await(p->Initial());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("404"), std::string::npos) << r.error().Message();
  EXPECT_EQ(p->Version(), 0u);
  ASSERT_TRUE(p->GetSubscriptionInfo());
  EXPECT_EQ(p->GetSubscriptionInfo()->Total, 3000);
  EXPECT_EQ(cache->GetSubscriptionInfo("subs"), kUserInfo);
  (void)p->Close();
}

// ---------------------------------------------------------------------------
// Health checks through real proxies

// A proxy whose URL test sends a GET through its adapter to a loopback URL
// and compares the status with the expected ranges.
class AdapterTestProxy final : public Proxy {
 public:
  AdapterTestProxy(std::string name, std::shared_ptr<ProxyAdapter> adapter, std::shared_ptr<TestCounters> counters)
      : name_(std::move(name)), adapter_(std::move(adapter)), counters_(std::move(counters)) {}

  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return {}; }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& m) override {
    return adapter_->DialContext(std::move(ctx), m);
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& m) override {
    return adapter_->ListenPacketContext(std::move(ctx), m);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  ::krav::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  std::shared_ptr<ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard l(mu_);
    auto it = alive_.find(std::string(url));
    return it != alive_.end() && it->second;
  }
  std::vector<::krav::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view url) const override { return AliveForTestUrl(url) ? 1 : 65535; }

  awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                      const utils::IntRanges<uint16_t>& expected) override {
    const int now = ++counters_->inFlight;
    int peak = counters_->peak.load();
    while (now > peak && !counters_->peak.compare_exchange_weak(peak, now)) {
    }
    auto status = co_await Get(ctx, url);
    const bool ok = status.ok() && expected.Check(static_cast<uint16_t>(*status));
    {
      std::lock_guard l(mu_);
      alive_[url] = ok;
    }
    {
      std::lock_guard l(counters_->mu);
      counters_->testedByURL[url].push_back(name_);
    }
    ++counters_->total;
    --counters_->inFlight;
    if (!ok) co_return Result<uint16_t>(status.ok() ? errorf("status {}", *status) : status.error());
    co_return uint16_t{1};
  }

 private:
  awaitable<Result<int>> Get(ContextPtr ctx, std::string url) {
    // http://127.0.0.1:PORT/path
    const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
    const size_t slash = rest.find('/');
    Metadata m;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = static_cast<uint16_t>(std::stoi(rest.substr(0, slash)));
    auto c = co_await adapter_->DialContext(ctx, m);
    if (!c.ok()) co_return c.error();
    ConnPtr conn = *c;
    (void)conn->SetReadDeadline(Clock::now() + 10s);
    const std::string req = "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto w = co_await conn->Write(Bytes(req));
    if (!w.ok()) co_return w.error();
    std::string head;
    std::vector<uint8_t> b(1024);
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
      auto n = co_await conn->Read(b);
      if (!n.ok()) break;
      head.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)conn->Close();
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) co_return errorf("bad reply");
    co_return std::stoi(head.substr(9, 3));
  }

  std::string name_;
  std::shared_ptr<ProxyAdapter> adapter_;
  std::shared_ptr<TestCounters> counters_;
  mutable std::mutex mu_;
  std::map<std::string, bool> alive_;
};

awaitable<void> CheckOf(ProxyProviderPtr p) { co_await p->HealthCheck(); }

TEST_F(ProviderInterop, HealthCheckThroughMicrosocksDanteAndTinyproxy) {
  for (const char* bin : {kMicrosocks, kDanted, kTinyproxy})
    if (!HaveProgram(bin)) GTEST_SKIP() << bin << " missing (apt-get install microsocks dante-server tinyproxy)";
  if (::geteuid() != 0) GTEST_SKIP() << "dante's configuration here needs root";

  ProxyPeer microsocks, dante, tinyproxy;
  ASSERT_TRUE(microsocks.RunMicrosocks());
  ASSERT_TRUE(dante.RunDante()) << dante.Log();
  ASSERT_TRUE(tinyproxy.RunTinyproxy()) << tinyproxy.Log();
  const uint16_t msPort = microsocks.port;

  ProxyList proxies;
  for (int i = 0; i < 8; ++i) {
    outbound::Socks5Option s;
    s.Server = "127.0.0.1";
    s.Name = "ms " + std::to_string(i);
    s.Port = msPort;
    proxies.push_back(std::make_shared<AdapterTestProxy>(s.Name, *outbound::NewSocks5(s), counters));
    s.Name = "dante " + std::to_string(i);
    s.Port = dante.port;
    proxies.push_back(std::make_shared<AdapterTestProxy>(s.Name, *outbound::NewSocks5(s), counters));
    outbound::HttpOption h;
    h.Name = "tiny " + std::to_string(i);
    h.Server = "127.0.0.1";
    h.Port = tinyproxy.port;
    proxies.push_back(std::make_shared<AdapterTestProxy>(h.Name, *outbound::NewHttp(h), counters));
  }
  const std::string own = nginx.URL("/generate_204");
  auto expected = utils::NewUnsignedRanges<uint16_t>("204");
  auto hc = NewHealthCheck(proxies, own, 10000, 0, true, *expected);
  auto p = NewCompatibleProvider("group", proxies, hc);
  ASSERT_TRUE(p.ok());
  nginx.Serve("a", "a");
  // Groups on other URLs: one for the SOCKS proxies only, one for all.
  (*p)->RegisterHealthCheckTask(nginx.URL("/a"), {}, "^ms`^dante", 60);
  (*p)->RegisterHealthCheckTask(nginx.URL("/missing"), *utils::NewUnsignedRanges<uint16_t>("200"), "", 60);
  Await(CheckOf(*p));

  EXPECT_EQ(counters->total.load(), 24 + 16 + 24);
  EXPECT_LE(counters->peak.load(), 10);
  EXPECT_EQ(counters->Tested(nginx.URL("/a")).size(), 16u);
  for (const auto& proxy : proxies) {
    EXPECT_TRUE(proxy->AliveForTestUrl(own)) << proxy->Name();
    EXPECT_FALSE(proxy->AliveForTestUrl(nginx.URL("/missing"))) << proxy->Name();  // 404 is not 200
    if (proxy->Name().rfind("tiny", 0) != 0) {
      EXPECT_TRUE(proxy->AliveForTestUrl(nginx.URL("/a"))) << proxy->Name();
    }
  }
  EXPECT_TRUE(WaitFor([&] { return Count(nginx.AccessLog(), "GET /generate_204 ") == 24; })) << nginx.AccessLog();
  microsocks.process.Stop();
}

}  // namespace
}  // namespace krav::adapter::provider
