// The DHCP name server client against dnsmasq as the network's DHCP
// server, over veth pairs into a server namespace made by the test.
#include "component/iface/iface.hpp"
#include "dns/dhcp_client.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::RunCommand;
using testsupport::Sh;

// Before main: the whole process lives in a namespace of its own.
const bool kOwnNetns = testsupport::EnterOwnNetns();

// The prefix is common to all runs, so Build can find namespaces left behind by earlier ones. It
// has to stay above kSrv, which is built from it during static initialisation.
const std::string kPrefix = "krav-dhcp-srv-";
// The process id makes the name this run's own.
const std::string kSrv = kPrefix + std::to_string(::getpid());
std::string InSrv(const std::string& cmd) { return "ip netns exec " + kSrv + " " + cmd; }

// Takes no arguments and returns nothing, as std::atexit requires. Build, the teardown and process
// exit all call it, so it may run when the namespace is not there.
void RemoveServerNamespace() { testsupport::RemoveNamespace(kSrv); }

// Three links into the server namespace: "kd-cli" has a DHCP server that
// names itself as name server, "kd-nodns" one that names none, "kd-mute"
// none at all.
class DhcpNetns : public ::testing::Test {
 public:
  // Without a namespace of its own the process builds nothing. The outcome is kept in ready_ for
  // SetUp to judge before each test.
  static void SetUpTestSuite() {
    if (!kOwnNetns) return;
    std::atexit(RemoveServerNamespace);
    ready_ = Build();
  }
  static void TearDownTestSuite() {
    // The server goes first: a process still running inside would keep the namespace alive after
    // its name is removed. The veth pairs disappear with the namespace, which makes cached
    // interface data stale.
    dnsmasq_.reset();
    RemoveServerNamespace();
    component::iface::FlushCache();
  }

 protected:
  void SetUp() override {
    // A machine without the needed rights skips the tests, while a setup that was tried and failed
    // makes them fail and shows dnsmasq's output.
    if (!kOwnNetns) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ready_) << "the server namespace could not be set up: " << testsupport::ReadFile(dir_.path() / "dnsmasq.out");
  }

  // Counts the DISCOVER lines in dnsmasq's log for one link. dnsmasq logs its own end of the pair,
  // so the argument is "kd-srv" and not "kd-cli".
  static size_t Discovers(const std::string& link) {
    std::string log = testsupport::ReadFile(dir_.path() / "dnsmasq.log"), needle = "DHCPDISCOVER(" + link + ")";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  static bool Link(const std::string& cli, const std::string& srv, const std::string& net) {
    return Sh("ip link add " + cli + " type veth peer name " + srv) && Sh("ip link set " + srv + " netns " + kSrv) &&
           Sh("ip addr add " + net + ".2/24 dev " + cli) && Sh("ip link set " + cli + " up") &&
           Sh(InSrv("ip addr add " + net + ".1/24 dev " + srv)) && Sh(InSrv("ip link set " + srv + " up"));
  }

  static bool Build() {
    testsupport::RemoveStaleNamespaces(kPrefix);
    RemoveServerNamespace();
    if (!Sh("ip netns add " + kSrv) || !Sh(InSrv("ip link set lo up"))) return false;
    // The links and their addresses come before dnsmasq, which is told to bind to its interfaces.
    // It is not told of kd-mutep, so nobody answers on that link.
    if (!Link("kd-cli", "kd-srv", "10.77.0") || !Link("kd-nodns", "kd-nodnsp", "10.78.0") ||
        !Link("kd-mute", "kd-mutep", "10.79.0"))
      return false;
    const std::string d = dir_.path().string();
    dnsmasq_ = std::make_unique<testsupport::PeerProcess>();
    // dnsmasq names itself as name server unless told otherwise; option 6 given without a value
    // for the "unnamed" range keeps it out of those offers.
    bool started = dnsmasq_->Start(
        {"/usr/sbin/ip", "netns", "exec", kSrv, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
         "--no-resolv", "--no-hosts", "--bind-interfaces", "--interface=kd-srv", "--interface=kd-nodnsp",
         "--except-interface=lo", "--port=53", "--user=root", "--pid-file=" + d + "/dnsmasq.pid",
         "--dhcp-leasefile=" + d + "/leases", "--no-ping", "--log-dhcp", "--log-queries",
         "--log-facility=" + d + "/dnsmasq.log", "--dhcp-range=set:named,10.77.0.50,10.77.0.99,255.255.255.0,1h",
         "--dhcp-range=set:unnamed,10.78.0.50,10.78.0.99,255.255.255.0,1h", "--dhcp-option=tag:unnamed,6",
         "--address=/dhcp.example/192.0.2.77"},
        d + "/dnsmasq.out");
    if (!started) return false;
    bool up = false;
    // A started process may not be listening yet, so its DNS side is asked up to 100 times, with
    // 100 ms between tries, until the fixed address comes back.
    for (int i = 0; i < 100 && !up; ++i) {
      up = RunCommand("dig +short +time=1 +tries=1 @10.77.0.1 dhcp.example A", 5).out.find("192.0.2.77") !=
           std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The links were made by outside commands, so interface data cached earlier would not contain
    // them.
    component::iface::FlushCache();
    return up;
  }

  static inline bool ready_ = false;
  static inline testsupport::TempDir dir_{"krav-dhcp-netns"};
  static inline std::unique_ptr<testsupport::PeerProcess> dnsmasq_;
};

awaitable<Result<std::vector<IpAddr>>> Discover(std::string link, std::chrono::milliseconds limit) {
  // The limit covers the whole discovery; the context is cancelled once the result is in.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto r = co_await ResolveDNSFromDHCP(ctx, link);
  cancel(Error());
  co_return r;
}

TEST_F(DhcpNetns, DiscoversTheServerAndAnswersThroughIt) {
  auto ips = Await(Discover("kd-cli", std::chrono::seconds(10)));
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->front().String(), "10.77.0.1");

  // The direct discovery above is already in the log, so only the difference from here on belongs
  // to the client.
  const size_t before = Discovers("kd-srv");
  auto list = transform({NameServer{"dhcp", "kd-cli"}}, nullptr);
  ASSERT_EQ(list.size(), 1u);
  ClientPtr c = list.front();
  // Two first queries start one discovery and both get the answer.
  auto one = testsupport::Start(Exchange(c, Query("dhcp.example.", TypeA)));
  auto two = testsupport::Start(Exchange(c, Query("dhcp.example.", TypeA)));
  EXPECT_EQ(First(testsupport::Get(one)), "192.0.2.77");
  EXPECT_EQ(First(testsupport::Get(two)), "192.0.2.77");
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
  // A third exchange uses the list already found, so the count below is still one.
  EXPECT_EQ(First(Await(Exchange(c, Query("dhcp.example.", TypeA)))), "192.0.2.77");
  // dnsmasq writes its log line before it answers.
  EXPECT_EQ(Discovers("kd-srv") - before, 1u);
}

TEST_F(DhcpNetns, OfferWithoutNameServers) {
  auto ips = Await(Discover("kd-nodns", std::chrono::seconds(10)));
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.error().Message(), "DNS option not found");
  // The DISCOVER left through its own link only.
  EXPECT_GE(Discovers("kd-nodnsp"), 1u);

  // The same failure through the client: the discovery's error comes back as the exchange's error.
  auto list = transform({NameServer{"dhcp", "kd-nodns"}}, nullptr);
  auto r = Await(Exchange(list.front(), Query("dhcp.example.", TypeA)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "DNS option not found");
}

TEST_F(DhcpNetns, NoServerWithinTheLimit) {
  auto ips = Await(Discover("kd-mute", std::chrono::milliseconds(500)));
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.error().Message(), "DHCP not responding");

  // The limit is shortened through the hooks, so the client is made directly and not by transform.
  dhcpClientHooks hooks;
  hooks.discoveryLimit = std::chrono::milliseconds(500);
  auto c = newDHCPClient("kd-mute", hooks);
  auto r = Await(Exchange(c, Query("dhcp.example.", TypeA)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "DHCP not responding");
  EXPECT_EQ(c->Address(), "");
}

}  // namespace
}  // namespace krav::dns
