// The WireGuard adapter against Debian's wireguard-go in namespaces the test
// makes: nginx and dnsmasq sit behind the peer's tunnel address, reachable
// only through the tunnel, and curl goes through the core's mixed port.
#include "adapter/outbound/wireguard.hpp"
#include "adapter/proxy.hpp"
#include "component/dialer/resolver.hpp"
#include "config/dns.hpp"
#include "dns/name_server_parser.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "transport/wireguard/device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using testsupport::RunCommand;
using testsupport::Sh;
using testsupport::Step;

// This is initialized before main, and so before gtest runs a test or the tests start threads.
// Prepare checks the result and touches no links or namespaces when it is false.
const bool kOwnNetns = testsupport::EnterOwnNetns();
const std::string kPrefix = "kvwg";
// Constants in one file are initialized from top to bottom, so the prefix must stay above the name
// built from it. The process id keeps parallel runs apart, while the fixed prefix lets Prepare
// find namespaces left by earlier runs.
const std::string kSrv = kPrefix + std::to_string(::getpid());
const std::string kPrefix2 = "kvwh";
const std::string kSrv2 = kPrefix2 + std::to_string(::getpid());

std::string In(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

// Strips trailing newlines and spaces only. The keys that wg prints end in a newline, which would
// split the commands they are pasted into.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Keys {
  std::string priv, pub;
};
// The public key is derived from the private one by piping it into wg pubkey; the pipe is why that
// command is wrapped in sh -c.
Keys NewKeys() {
  Keys k;
  k.priv = Trim(RunCommand("wg genkey", 5).out);
  k.pub = Trim(RunCommand("sh -c 'echo " + k.priv + " | wg pubkey'", 5).out);
  return k;
}

// One wireguard-go peer in a namespace: tunnel address 10.8.N.1 / fd08:N::1,
// nginx and dnsmasq on it.
class WgPeer {
 public:
  WgPeer(std::string ns, int n, std::filesystem::path dir) : ns_(std::move(ns)), n_(n), dir_(std::move(dir)) {}

  // The order matters: wireguard-go creates the device, wg gives it key and peer, then it gets
  // addresses, goes up and receives routes. The chain stops at the first failing step.
  bool Start(const Keys& self, const std::string& clientPub, const std::string& clientIps) {
    std::filesystem::create_directories(dir_);
    // wg set reads the private key from a file, so the key is written out before the command runs.
    testsupport::WriteFile(dir_ / "key", self.priv + "\n");
    wg_ = std::make_unique<testsupport::PeerProcess>();
    if (!testsupport::StartWireGuardGo(*wg_, ns_, Dev(), (dir_ / "wg.out").string())) return false;
    // One comma-separated list serves both as the peer's allowed-ips and as the routes added at
    // the end. With nodad the IPv6 address skips duplicate address detection, so nginx can bind it
    // without waiting.
    return Step(In(ns_, "wg set " + Dev() + " private-key " + (dir_ / "key").string() + " listen-port 51820 peer " +
                          clientPub + " allowed-ips " + clientIps)) &&
           Step(In(ns_, "ip addr add " + Addr4() + "/24 dev " + Dev())) &&
           Step(In(ns_, "ip -6 addr add " + Addr6() + "/64 dev " + Dev() + " nodad")) &&
           Step(In(ns_, "ip link set " + Dev() + " up")) && routeTo(clientIps);
  }
  // Call this after Start has succeeded: nginx and dnsmasq both listen on the tunnel addresses
  // that Start assigns.
  bool StartServices() {
    std::filesystem::create_directories(dir_ / "www");
    testsupport::WriteFile(dir_ / "www" / "hello.txt", "hello from peer " + std::to_string(n_) + "\n");
    testsupport::WriteNginxConf(dir_, fmt::format("  access_log {0}/access.log;\n"
                                                  "  server {{ listen {1}:8080; listen [{2}]:8080; root {0}/www; }}",
                                                  dir_.string(), Addr4(), Addr6()));
    // Runs a program inside the peer's namespace by putting ip netns exec in front. The process
    // object is stored in procs_, so it lives as long as the peer.
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns_};
      full.insert(full.end(), argv.begin(), argv.end());
      procs_.push_back(std::make_unique<testsupport::PeerProcess>());
      return procs_.back()->Start(full, (dir_ / log).string());
    };
    // With no config file, hosts file or upstream, dnsmasq's only configured name is wg.example,
    // which it resolves to this peer's tunnel address. The query log is read later by the remote
    // DNS test.
    return start(testsupport::NginxCommand(dir_), "nginx.out") &&
           start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--bind-interfaces", "--listen-address=" + Addr4(), "--port=53", "--user=root", "--log-queries",
                  "--log-facility=" + (dir_ / "dnsmasq.log").string(), "--pid-file=" + (dir_ / "dnsmasq.pid").string(),
                  "--address=/wg.example/" + Addr4()},
                 "dnsmasq.out");
  }
  // wireguard-go gone and back with the same keys: its sessions are lost.
  bool Restart(const Keys& self, const std::string& clientPub, const std::string& clientIps) {
    // Only wireguard-go stops; nginx and dnsmasq keep running with their sockets, which can be
    // reached again once Start has put the same addresses back.
    wg_->Stop();
    // Waits for the old device to vanish, since the new one takes the same name. The sleeps add up
    // to at most 200 * 20 ms = 4 s.
    for (int i = 0; i < 200 && Sh(In(ns_, "ip link show " + Dev())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Start(self, clientPub, clientIps);
  }
  // The client's tunnel addresses are reached by the tunnel device.
  bool routeTo(const std::string& clientIps) {
    std::stringstream in(clientIps);
    std::string ip;
    while (std::getline(in, ip, ','))
      if (!Step(In(ns_, std::string(ip.find(':') == std::string::npos ? "ip" : "ip -6") + " route replace " + ip +
                          " dev " + Dev())))
        return false;
    return true;
  }
  // The tests search this text for the "transfer:" and "latest handshake" parts.
  std::string Show() { return RunCommand(In(ns_, "wg show " + Dev()), 5).out; }
  std::string Addr4() const { return "10.8." + std::to_string(n_) + ".1"; }
  std::string Addr6() const { return "fd08:" + std::to_string(n_) + "::1"; }
  // wireguard-go's control socket is /var/run/wireguard/<device>.sock,
  // shared by every namespace: the name carries this process's id, so
  // tests running side by side never take each other's socket.
  std::string Dev() const { return "wg" + std::to_string(::getpid()) + "_" + std::to_string(n_); }
  std::filesystem::path Dir() const { return dir_; }

 private:
  std::string ns_;
  int n_;
  std::filesystem::path dir_;
  // Declared before procs_, so on destruction the services go first and the tunnel process after
  // them.
  std::unique_ptr<testsupport::PeerProcess> wg_;
  std::vector<std::unique_ptr<testsupport::PeerProcess>> procs_;
};

// Namespaces, keys and both peers are made once and shared by the suite, while each test builds
// its own client. The clients use the same key and tunnel address, so each test closes its client
// before the next begins, and a test that changes a peer or link has to put it back.
class WireGuardNetns : public ::testing::Test {
 protected:
  static bool Prepare() {
    if (!kOwnNetns) return false;
    testsupport::RemoveStaleNamespaces(kPrefix);
    testsupport::RemoveStaleNamespaces(kPrefix2);
    // The dns code gets its server parser through this hook, so it is set before a test builds an
    // adapter with Dns addresses.
    dns::SetNameServerParser(
        [](const std::vector<std::string>& s) { return config::parseNameServer(s, false, false); });
    bool ok = Step("ip netns add " + kSrv) && Step("ip link add kv-wgc type veth peer name kv-wgs") &&
              Step("ip link set kv-wgs netns " + kSrv) && Step("ip addr add 10.241.0.1/24 dev kv-wgc") &&
              Step("ip link set kv-wgc up") && Step(In(kSrv, "ip link set lo up")) &&
              Step(In(kSrv, "ip addr add 10.241.0.2/24 dev kv-wgs")) &&
              Step(In(kSrv, "ip addr add 10.241.0.3/24 dev kv-wgs")) && Step(In(kSrv, "ip link set kv-wgs up")) &&
              Step("ip netns add " + kSrv2) && Step("ip link add kv-wgc2 type veth peer name kv-wgs2") &&
              Step("ip link set kv-wgs2 netns " + kSrv2) && Step("ip addr add 10.242.0.1/24 dev kv-wgc2") &&
              Step("ip link set kv-wgc2 up") && Step(In(kSrv2, "ip link set lo up")) &&
              Step(In(kSrv2, "ip addr add 10.242.0.2/24 dev kv-wgs2")) && Step(In(kSrv2, "ip link set kv-wgs2 up"));
    if (!ok) return false;
    client_ = NewKeys();
    server_ = NewKeys();
    server2_ = NewKeys();
    peer_ = std::make_unique<WgPeer>(kSrv, 1, dir_.path() / "p1");
    peer2_ = std::make_unique<WgPeer>(kSrv2, 2, dir_.path() / "p2");
    return peer_->Start(server_, client_.pub, "10.8.1.2/32,fd08:1::2/128") && peer_->StartServices() &&
           peer2_->Start(server2_, client_.pub, "10.8.1.2/32") && peer2_->StartServices();
  }
  // The result is kept and not asserted here, so that SetUp can report it in each test.
  static void SetUpTestSuite() { ready_ = Prepare(); }
  static void TearDownTestSuite() {
    // The peers' processes run inside the namespaces, so they are dropped before the namespaces
    // are removed.
    peer_.reset();
    peer2_.reset();
    testsupport::RemoveNamespace(kSrv);
    testsupport::RemoveNamespace(kSrv2);
  }
  void SetUp() override {
    // Checked before ready_, because without root the preparation cannot succeed and the test
    // should count as skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ready_) << "namespaces and wireguard-go peers";
  }

  // A client for the first peer. It reads the keys Prepare generated, so it is useful only after
  // that has run; server may be a host name instead of an address.
  static WireGuardOption Option(std::string server = "10.241.0.2") {
    WireGuardOption o;
    o.Name = "wg";
    o.Peer.Server = std::move(server);
    o.Peer.Port = 51820;
    o.Peer.PublicKey = server_.pub;
    o.Ip = "10.8.1.2";
    o.Ipv6 = "fd08:1::2";
    o.PrivateKey = client_.priv;
    o.UDP = true;
    return o;
  }
  // Returns null after recording the failure, so callers must check the pointer with ASSERT_TRUE
  // before using it.
  static std::shared_ptr<WireGuard> Make(const WireGuardOption& o) {
    auto w = NewWireGuard(o);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? *w : nullptr;
  }
  // Polls curl through the core until want shows (bounded).
  static bool CurlShows(testsupport::MixedCore& core, const std::string& url, const std::string& want,
                        int tries = 20) {
    // There is no pause between tries, so the bound is a number of curl runs and not a time.
    // Failed runs are simply repeated, which leaves room for a handshake or an endpoint change to
    // finish.
    for (int i = 0; i < tries; ++i) {
      if (core.Curl(url).out.find(want) != std::string::npos) return true;
    }
    return false;
  }

  static inline testsupport::TempDir dir_{"krav-wg"};
  static inline Keys client_, server_, server2_;
  static inline std::unique_ptr<WgPeer> peer_, peer2_;
  static inline bool ready_ = false;
};

// A DNS query for wg.example (A), id 0x1234.
std::vector<uint8_t> Query() {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // DNS writes a name as labels, each a length byte and its letters: 2 "wg", 7 "example".
  for (std::string_view label : {"wg", "example"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The first zero ends the name; type A and class IN follow, two bytes each.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST_F(WireGuardNetns, CurlOverIPv4AndIPv6InsideTheTunnel) {
  auto w = Make(Option());
  ASSERT_TRUE(w);
  testsupport::MixedCore core(adapter::NewProxy(w));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  EXPECT_TRUE(CurlShows(core, "http://[fd08:1::1]:8080/hello.txt", "hello from peer 1"));
  // Only the tunnel reaches the peer's tunnel address.
  EXPECT_FALSE(Sh("/usr/bin/curl -s --max-time 2 http://10.8.1.1:8080/hello.txt"));
  auto big = core.Curl("-o /dev/null -w '%{size_download}' http://10.8.1.1:8080/hello.txt");
  EXPECT_EQ(big.exitCode, 0);
  (void)w->Close();
}

TEST_F(WireGuardNetns, UdpFlowAsksDnsmasqInside) {
  auto w = Make(Option());
  ASSERT_TRUE(w);
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = *IpAddr::Parse("10.8.1.1");
  m.DstPort = 53;
  auto pc = testsupport::Await(w->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  auto to = std::make_shared<UdpAddr>(m.DstIP, 53);
  bool answered = false;
  // A datagram may be lost, so the question is sent again on each round, with up to one second to
  // wait for its answer.
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_TRUE(testsupport::Await((*pc)->WriteTo(Query(), to)).ok());
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    std::vector<uint8_t> b(1500);
    auto r = testsupport::Await((*pc)->ReadFrom(b));
    if (!r.ok()) continue;
    // A DNS header is 12 bytes, so a real answer is longer, and its first two bytes repeat the id
    // that Query set.
    answered = r->first > 12 && b[0] == 0x12 && b[1] == 0x34;
    // The answer's address is the last four bytes.
    size_t n = r->first;
    // dnsmasq was told to answer wg.example with the peer's own tunnel address.
    EXPECT_EQ(IpAddr::FromBytes(b.data() + n - 4, 4).String(), "10.8.1.1");
  }
  EXPECT_TRUE(answered);
  (void)(*pc)->Close();
  (void)w->Close();
}

TEST_F(WireGuardNetns, RemoteDnsResolvesThroughTheTunnel) {
  auto o = Option();
  o.RemoteDnsResolve = true;
  // The name server is itself a tunnel address, so the lookup needs the tunnel before the HTTP
  // request can start.
  o.Dns = {"10.8.1.1"};
  auto w = Make(o);
  ASSERT_TRUE(w);
  testsupport::MixedCore core(adapter::NewProxy(w));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://wg.example:8080/hello.txt", "hello from peer 1"));
  // The source in the log is the client's tunnel address, which shows that the question came
  // through the tunnel and not from the host.
  EXPECT_NE(testsupport::ReadFile(peer_->Dir() / "dnsmasq.log").find("wg.example from 10.8.1.2"), std::string::npos);
  (void)w->Close();
}

TEST_F(WireGuardNetns, KeepaliveAndAPeerThatLostItsState) {
  auto o = Option();
  o.PersistentKeepalive = 1;
  auto w = Make(o);
  ASSERT_TRUE(w);
  testsupport::MixedCore core(adapter::NewProxy(w));
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  // The keep-alives arrive without any flow: the peer's received bytes grow.
  auto received = [] {
    // The line is compared as text and not parsed; it is empty as long as wg shows no transfer for
    // the peer.
    std::string s = peer_->Show();
    auto at = s.find("transfer:");
    return at == std::string::npos ? std::string() : s.substr(at, s.find('\n', at) - at);
  };
  std::string before = received();
  bool grew = false;
  // Waits up to about 100 * 100 ms = 10 s, ample for a keep-alive interval of one second.
  for (int i = 0; i < 100 && !grew; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grew = received() != before;
  }
  EXPECT_TRUE(grew) << peer_->Show();
  // The client is not rebuilt: it still holds a session the new wireguard-go process knows nothing
  // of, and has to shake hands again by itself.
  ASSERT_TRUE(peer_->Restart(server_, client_.pub, "10.8.1.2/32,fd08:1::2/128"));
  EXPECT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  // The restarted process began without a handshake, so this line can only come from a new one.
  EXPECT_NE(peer_->Show().find("latest handshake"), std::string::npos);
  (void)w->Close();
}

TEST_F(WireGuardNetns, TwoPeersByAllowedIPs) {
  auto o = Option();
  // Both AllowedIPs ranges below are IPv4, so the client drops its IPv6 address.
  o.Ipv6.clear();
  WireGuardPeerOption a, b;
  a.Server = "10.241.0.2";
  a.Port = 51820;
  a.PublicKey = server_.pub;
  a.AllowedIPs = {"10.8.1.0/24"};
  b.Server = "10.242.0.2";
  b.Port = 51820;
  b.PublicKey = server2_.pub;
  b.AllowedIPs = {"10.8.2.0/24"};
  o.Peers = {a, b};
  auto w = Make(o);
  ASSERT_TRUE(w);
  testsupport::MixedCore core(adapter::NewProxy(w));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  EXPECT_TRUE(CurlShows(core, "http://10.8.2.1:8080/hello.txt", "hello from peer 2"));
  auto s = w->Engine()->Peers();
  ASSERT_EQ(s.size(), 2u);
  (void)w->Close();
}

// Names the test repoints, for the endpoint refresh.
class Names final : public component::dialer::HostLookup {
 public:
  // Adds a name or repoints an existing one. The lock is needed because lookups may run on other
  // threads while the test changes the map.
  void Set(const std::string& host, const std::string& ip) {
    std::lock_guard l(mu_);
    map_[host] = ip;
  }
  awaitable<Result<component::dialer::IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                                     component::dialer::ResolverPtr r) override {
    // Both family lookups share one table and do not filter, so an IPv6 lookup also returns the
    // IPv4 address stored for the name.
    co_return co_await LookupIPWithResolver(ctx, host, r);
  }
  awaitable<Result<component::dialer::IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                                     component::dialer::ResolverPtr r) override {
    co_return co_await LookupIPWithResolver(ctx, host, r);
  }
  awaitable<Result<component::dialer::IpList>> LookupIPWithResolver(ContextPtr, std::string host,
                                                                   component::dialer::ResolverPtr) override {
    // The coroutine does not suspend while it holds the lock, so the mutex is released on the
    // thread that took it.
    std::lock_guard l(mu_);
    // Address literals stand for themselves; an unknown name is an error and is not passed on to a
    // real resolver.
    if (auto ip = IpAddr::Parse(host); ip.ok()) co_return component::dialer::IpList{*ip};
    auto it = map_.find(host);
    if (it == map_.end()) co_return Result<component::dialer::IpList>(errorf("no such host {}", host));
    // The result of Parse is used unchecked, so Set must be given valid addresses.
    co_return component::dialer::IpList{*IpAddr::Parse(it->second)};
  }
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override { return {ip, port}; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

TEST_F(WireGuardNetns, ServerNameRepointedIsFollowed) {
  auto names = std::make_shared<Names>();
  names->Set("peer.wg.test", "10.241.0.3");
  // The lookup is global, so it is installed before the adapter is built and taken out again at
  // the end of the test.
  component::dialer::SetHostLookup(names);
  auto o = Option("peer.wg.test");
  o.RefreshServerIPInterval = 1;
  auto w = Make(o);
  ASSERT_TRUE(w);
  testsupport::MixedCore core(adapter::NewProxy(w));
  ASSERT_TRUE(core.ok());
  EXPECT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  // Fixes the starting point: without it, the later check could pass on an endpoint that had never
  // been .3.
  EXPECT_EQ(w->Engine()->Peers()[0].endpoint.String(), "10.241.0.3:51820");
  // The name moves and the old address goes away: only a moved tunnel works.
  names->Set("peer.wg.test", "10.241.0.2");
  ASSERT_TRUE(Sh(In(kSrv, "ip addr del 10.241.0.3/24 dev kv-wgs")));
  // The tries also cover the time until the next refresh notices the new address.
  EXPECT_TRUE(CurlShows(core, "http://10.8.1.1:8080/hello.txt", "hello from peer 1"));
  EXPECT_EQ(w->Engine()->Peers()[0].endpoint.String(), "10.241.0.2:51820");
  // Restores the address Prepare assigned, since the link is shared with the rest of the suite.
  EXPECT_TRUE(Sh(In(kSrv, "ip addr add 10.241.0.3/24 dev kv-wgs")));
  (void)w->Close();
  component::dialer::SetHostLookup(nullptr);
}

}  // namespace
}  // namespace krav::adapter::outbound
