// The core's local DNS server through the real core: dig over UDP and TCP
// gets hosts answers, fake addresses and the upstream dnsmasq's answers;
// curl reaches a loopback server through the fake address of its name.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/peer_programs.hpp"
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "dns/msg.hpp"
#include "testing/async.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/http_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;


class DnsServerThroughCore : public CoreSession {
 protected:
  void SetUp() override {
    for (const char* p : {kDig, kCurl, testsupport::kDnsmasq})
      if (!testsupport::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    ASSERT_TRUE(dnsmasq_.Run({"--address=/real.test/192.0.2.7", "--address=/loop.test/127.0.0.1",
                              "--address=/target.test/192.0.2.9"}));
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    mixed_ = testsupport::FreeLoopbackPort();
    dnsPort_ = testsupport::FreeLoopbackPort();
  }

  void Apply(const std::string& mode, const std::string& extra = {}, const std::string& range = "198.18.0.1/16") {
    std::string yaml = fmt::format(
        "mixed-port: {}\nmode: rule\nlog-level: debug\n"
        "hosts:\n  fixed.test: 10.1.2.3\n  alias.test: target.test\n"
        "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  use-hosts: true\n  enhanced-mode: {}\n"
        "  fake-ip-range: {}\n  fake-ip-filter: ['+.real.test']\n"
        "  default-nameserver: ['{}']\n  nameserver: ['{}']\n"
        "proxies:\n  - {{name: dns-out, type: dns}}\n{}rules:\n  - DST-PORT,53,dns-out\n  - MATCH,DIRECT\n",
        mixed_, dnsPort_, mode, range, dnsmasq_.Addr(), dnsmasq_.Addr(), extra);
    ASSERT_EQ(Setup(yaml), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  // dig's answer lines (name ttl class type data) and its flags line.
  testsupport::CommandResult Dig(const std::string& name, const std::string& type, bool tcp,
                                 const std::string& extra = "+noall +answer") {
    return testsupport::RunCommand(fmt::format("{} @127.0.0.1 -p {} {} {} {} +tries=1 +time=5 {}", kDig, dnsPort_,
                                               tcp ? "+tcp" : "+notcp", name, type, extra),
                                   20);
  }
  std::string Short(const std::string& name, const std::string& type, bool tcp) {
    auto r = Dig(name, type, tcp, "+short");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Waits (bounded) for the server to answer at all.
  bool WaitServing() {
    for (int i = 0; i < 100; ++i) {
      if (Dig("fixed.test", "A", false, "+short").out.find("10.1.2.3") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  testsupport::Dnsmasq dnsmasq_;
  uint16_t mixed_ = 0;
  uint16_t dnsPort_ = 0;
};

TEST_F(DnsServerThroughCore, FakeIpModeOverUdpAndTcp) {
  Apply("fake-ip");
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // Hosts: TTL 10, authoritative.
    auto fixed = Dig("fixed.test", "A", tcp, "+noall +answer +comments");
    EXPECT_NE(fixed.out.find("fixed.test.\t\t10\tIN\tA\t10.1.2.3"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find(" aa"), std::string::npos) << fixed.out;
    // A domain value: a CNAME question gets the CNAME.
    EXPECT_EQ(Short("alias.test", "CNAME", tcp), "target.test.");
    // Names the filter leaves alone get dnsmasq's answer.
    EXPECT_EQ(Short("x.real.test", "A", tcp), "192.0.2.7");
  }
  // The first fake name gets the pool's first address; asking again, over
  // TCP and in other letters, gives the same.
  EXPECT_EQ(Short("first.fake.test", "A", false), "198.18.0.4");
  EXPECT_EQ(Short("First.Fake.Test", "A", true), "198.18.0.4");
  EXPECT_EQ(Short("second.fake.test", "A", true), "198.18.0.5");
  // HTTPS questions of fake names get an empty answer; MX goes upstream.
  EXPECT_EQ(Short("first.fake.test", "HTTPS", false), "");
  // The pool's state names never become entries.
  EXPECT_EQ(Short("key-offset-fake-ip", "A", false), "");

  // curl to the fake address of loop.test reaches the loopback server the
  // name stands for.
  testsupport::TinyHttpServer http;
  std::string fake = Short("loop.test", "A", false);
  ASSERT_EQ(fake.rfind("198.18.0.", 0), 0u) << fake;
  auto r = testsupport::RunCommand(fmt::format("{} -sS --max-time 10 --local-port 20000-32000 --socks5 127.0.0.1:{} "
                                               "http://{}:{}/",
                                               kCurl, mixed_, fake, http.Port()),
                                   20);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(testsupport::TinyHttpServer::kBody), std::string::npos) << r.out;
}

TEST_F(DnsServerThroughCore, RedirHostAnswersThroughTheUpstreamAndHosts) {
  Apply("redir-host");
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  EXPECT_EQ(Short("loop.test", "A", false), "127.0.0.1");
  EXPECT_EQ(Short("loop.test", "A", true), "127.0.0.1");
  // An address question for a name whose entry is a domain without entry
  // is asked for that domain, with a CNAME first.
  EXPECT_EQ(Short("alias.test", "A", false), "target.test.\n192.0.2.9");
}

// A SOCKS5 UDP query through the mixed port to any address on port 53 is
// routed to the `dns` proxy and answered by the core itself.
TEST_F(DnsServerThroughCore, DnsProxyAnswersSocksUdpQueries) {
  Apply("redir-host");
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  auto entry = structure::ParseJSON(
      fmt::format(R"({{"name":"s","type":"socks5","server":"127.0.0.1","port":{},"udp":true}})", mixed_));
  ASSERT_TRUE(entry.ok());
  auto socks = adapter::ParseProxy(*entry->IfMap());
  ASSERT_TRUE(socks.ok());
  Metadata md;
  md.NetWork = NetWork::UDP;
  md.DstIP = IpAddr::V4(192, 0, 2, 53);
  md.DstPort = 53;
  auto pc = testsupport::Await((*socks)->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  auto to = std::make_shared<UdpAddr>(IpAddr::V4(192, 0, 2, 53), 53);
  for (auto [name, want] : {std::pair{"fixed.test.", "10.1.2.3"}, std::pair{"x.real.test.", "192.0.2.7"}}) {
    auto q = *dns::Msg::NewQuery(name, dns::TypeA);
    auto wire = *q.Pack();
    ASSERT_TRUE(testsupport::Await((*pc)->WriteTo(wire, to)).ok());
    std::vector<uint8_t> buf(4096);
    auto got = testsupport::Await((*pc)->ReadFrom(buf));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto reply = dns::Msg::Unpack(std::span(buf.data(), got->first));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->Id(), q.Id());
    auto ips = dns::msgToIP(*reply);
    ASSERT_EQ(ips.size(), 1u) << name;
    EXPECT_EQ(ips[0].String(), want);
  }
  (void)(*pc)->Close();
}

// With store-fake-ip on, the mappings and the pool's position survive a
// restart of the core; a changed range drops them.
TEST_F(DnsServerThroughCore, StoredFakeAddressesSurviveARestart) {
  const std::string store = "profile:\n  store-fake-ip: true\n";
  Apply("fake-ip", store);
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  EXPECT_EQ(Short("one.keep.test", "A", false), "198.18.0.4");
  EXPECT_EQ(Short("two.keep.test", "A", false), "198.18.0.5");

  auto restart = [this] {
    ASSERT_EQ(core_->Stop(std::chrono::seconds(10)), 0);
    core_.reset();
    CoreSession::SetUp();
  };
  restart();
  if (HasFatalFailure()) return;
  Apply("fake-ip", store);
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  EXPECT_EQ(Short("two.keep.test", "A", true), "198.18.0.5");
  EXPECT_EQ(Short("one.keep.test", "A", false), "198.18.0.4");
  EXPECT_EQ(Short("three.keep.test", "A", false), "198.18.0.6");

  // Another range: nothing of the old pool is kept.
  restart();
  if (HasFatalFailure()) return;
  Apply("fake-ip", store, "198.19.0.1/16");
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  EXPECT_EQ(Short("two.keep.test", "A", false), "198.19.0.4");
}

}  // namespace
}  // namespace krav::bridge
