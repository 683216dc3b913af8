// The TUN inbound end to end, in namespaces this test makes: the test
// process moves into a network namespace of its own before anything runs
// (the core, curl, dig and ping live there), joined by veth pairs to a
// server namespace with nginx, a UDP echo and dnsmasq on addresses only
// the server has. Every listener routes the client's traffic into the
// adapter while the core's own dials leave by the veth.
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/facade.hpp"
#include "dns/resolver.hpp"
#include "listener/listener.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/device.hpp"
#include "listener/tun/lwip_stack.hpp"
#include "listener/tun/stack.hpp"
#include "listener/tun/tun.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/netns.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

namespace krav::listener::tun {
namespace {

using testsupport::RemoveNamespace;
using testsupport::RemoveStaleNamespaces;
using testsupport::RunCommand;
using testsupport::Sh;

// Before main: the whole process lives in a namespace of its own.
const bool kOwnNetns = testsupport::EnterOwnNetns();

const std::string kSrvPrefix = "krav-tun-srv-";
const std::string kSrv = kSrvPrefix + std::to_string(::getpid());
std::string InSrv(const std::string& cmd) { return "ip netns exec " + kSrv + " " + cmd; }

void RemoveServerNamespace() { RemoveNamespace(kSrv); }

// The tunnel's view: every stream and datagram it was handed, then the
// real tunnel carries it.
class RecordingTunnel final : public Tunnel {
 public:
  explicit RecordingTunnel(TunnelPtr inner) : inner_(std::move(inner)) {}
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    record(metadata);
    auto op = inner_->HandleTCPConn(std::move(conn), std::move(metadata));
    co_await std::move(op);
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    record(metadata);
    {
      // A session of a packet connection carries an id of its own; a
      // single datagram its client's address.
      std::lock_guard l(mu_);
      auto local = packet->LocalAddr();
      udpKinds_.push_back(local && local->Network() == "udp" ? "datagram" : "session");
      udpKeys_.push_back(local ? local->String() : "");
    }
    inner_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  ::krav::NatTable& NatTable() override { return inner_->NatTable(); }

  std::vector<Metadata> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t CountTo(const std::string& dst, uint16_t port) {
    size_t n = 0;
    for (const auto& m : Seen()) n += m.DstIP.String() == dst && m.DstPort == port;
    return n;
  }
  void Clear() {
    std::lock_guard l(mu_);
    seen_.clear();
    udpKinds_.clear();
    udpKeys_.clear();
  }
  std::vector<std::string> UdpKeys() {
    std::lock_guard l(mu_);
    return udpKeys_;
  }
  std::vector<std::string> UdpKinds() {
    std::lock_guard l(mu_);
    return udpKinds_;
  }

 private:
  void record(const Metadata& m) {
    std::lock_guard l(mu_);
    seen_.push_back(m);
  }
  TunnelPtr inner_;
  std::mutex mu_;
  std::vector<Metadata> seen_;
  std::vector<std::string> udpKinds_;
  std::vector<std::string> udpKeys_;
};

// The core's DNS service over dnsmasq in the server namespace; names under
// fail.example fail to be served.
class TestService final : public dns::Service {
 public:
  explicit TestService(dns::MessageResolverPtr r) : resolver_(std::move(r)) {}
  awaitable<Result<dns::Msg>> ServeMsg(ContextPtr ctx, const dns::Msg& query) override {
    if (query.FirstQuestion().Name.ends_with("fail.example.")) co_return Result<dns::Msg>(errorf("refused here"));
    auto op = resolver_->ExchangeContext(std::move(ctx), query);
    co_return co_await std::move(op);
  }

 private:
  dns::MessageResolverPtr resolver_;
};

// One UDP exchange from the client namespace; the reply or "".
std::string UdpExchange(const std::string& ip, uint16_t port, const std::string& payload, int waitMs = 5000,
                        uint16_t fromPort = 0) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  if (fromPort) {
    sockaddr_storage local{};
    local.ss_family = v6 ? AF_INET6 : AF_INET;
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(fromPort);  // same offset in both
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
      ::close(fd);
      return "";
    }
  }
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    sl = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    sl = sizeof(*a);
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0 && ::send(fd, payload.data(), payload.size(), 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) == 1) {
      std::vector<char> b(65536);
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) out.assign(b.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Asks the echo for a burst of n datagrams of size bytes and gives those
// that came (within waitMs of the last), in the order they came.
std::vector<std::string> UdpBurst(const std::string& ip, int n, int size, int waitMs = 3000) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<std::string> got;
  if (fd < 0) return got;
  int rcv = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(7777);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    sl = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(7777);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    sl = sizeof(*a);
  }
  const std::string ask = fmt::format("burst:{}:{}", n, size);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0 && ::send(fd, ask.data(), ask.size(), 0) > 0) {
    std::vector<char> b(65536);
    pollfd p{fd, POLLIN, 0};
    while (static_cast<int>(got.size()) < n && ::poll(&p, 1, waitMs) == 1) {
      ssize_t r = ::recv(fd, b.data(), b.size(), 0);
      if (r <= 0) break;
      got.emplace_back(b.data(), static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return got;
}

// Sends n bytes to the sink at ip:7778 and gives its answer ("<bytes>
// <sha256>"), or "" on a failure; at most 30 s.
std::string Upload(const std::string& ip, size_t n, std::string* digest = nullptr) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(7778);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    sl = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(7778);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    sl = sizeof(*a);
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0) {
    std::vector<uint8_t> data(n);
    uint32_t x = 2463534242u;  // xorshift: the same bytes for the digest below
    for (auto& b : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    size_t sent = 0;
    while (sent < n) {
      ssize_t w = ::send(fd, data.data() + sent, n - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    char b[256];
    for (ssize_t r; sent == n && (r = ::recv(fd, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(r));
    if (digest) {
      testsupport::TempDir tmp{"krav-tun-upload"};
      testsupport::WriteFile(tmp.path() / "d", std::string(data.begin(), data.end()));
      *digest = RunCommand("sha256sum " + (tmp.path() / "d").string() + " | cut -d' ' -f1", 10).out;
      while (!digest->empty() && digest->back() == '\n') digest->pop_back();
    }
  }
  ::close(fd);
  return out;
}

// Connects and waits (bounded) for the peer to end the stream; the seconds
// it took, or -1 when it did not end within limit.
int SecondsUntilClosed(const std::string& ip, uint16_t port, int limitSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int result = -1;
  auto start = std::chrono::steady_clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitSeconds * 1000) == 1) {
      char c;
      if (::recv(fd, &c, 1, 0) <= 0)
        result = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  ::close(fd);
  return result;
}

class TunNetns : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!kOwnNetns) return;
    std::atexit(RemoveServerNamespace);
    ready_ = Build();
  }
  static void TearDownTestSuite() {
    peers_.clear();
    RemoveServerNamespace();
    tunnel::UpdateProxies({}, {});
  }

 protected:
  void SetUp() override {
    if (!kOwnNetns) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(ready_) << "the server namespace could not be set up";
    recorder_->Clear();
  }

  static config::Tun Settings(TUNStack stack = TUNStack::System) {
    config::Tun t;
    t.Enable = true;
    t.Stack = stack;
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    t.GSO = true;
    t.DNSHijack = {"0.0.0.0:53"};
    t.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
    t.Inet6Address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")};
    return t;
  }
  static Result<ListenerPtr> Start(config::Tun t) { return Listener::New(std::move(t), recorder_, {}); }
  void CarryOnEveryStack(bool gso = true);

  static std::string Curl(const std::string& url, const std::string& prefix = "") {
    return RunCommand(prefix + "/usr/bin/curl -sS -g --max-time 10 " + url + " 2>&1", 15).out;
  }

  static bool Build() {
    RemoveStaleNamespaces(kSrvPrefix);
    RemoveServerNamespace();
    bool ok = Sh("ip netns add " + kSrv) && Sh("ip link add kv-cli type veth peer name kv-srv") &&
              Sh("ip link set kv-srv netns " + kSrv) && Sh("ip link add kv-cli2 type veth peer name kv-srv2") &&
              Sh("ip link set kv-srv2 netns " + kSrv) && Sh("ip addr add 10.231.0.1/24 dev kv-cli") &&
              Sh("ip -6 addr add fd31::1/64 dev kv-cli nodad") && Sh("ip link set kv-cli up") &&
              Sh("ip addr add 10.233.0.1/24 dev kv-cli2") && Sh("ip link set kv-cli2 up") &&
              Sh("ip route add default via 10.231.0.2") && Sh("ip -6 route add default via fd31::2") &&
              Sh(InSrv("ip link set lo up")) && Sh(InSrv("ip addr add 10.231.0.2/24 dev kv-srv")) &&
              Sh(InSrv("ip -6 addr add fd31::2/64 dev kv-srv nodad")) && Sh(InSrv("ip link set kv-srv up")) &&
              Sh(InSrv("ip addr add 10.233.0.2/24 dev kv-srv2")) && Sh(InSrv("ip link set kv-srv2 up")) &&
              Sh(InSrv("ip addr add 10.232.0.1/32 dev lo")) && Sh(InSrv("ip -6 addr add fd32::1/128 dev lo nodad"));
    if (!ok) return false;
    const std::string d = dir_.path().string();
    std::filesystem::create_directories(dir_.path() / "www");
    testsupport::WriteFile(dir_.path() / "www" / "hello.txt", "hello through the adapter\n");
    // Bulk both ways, in super-packets where the device takes them: a file
    // to fetch, and a sink that answers with the digest of what it read.
    if (!Sh("head -c 6000000 /dev/urandom > " + (dir_.path() / "www" / "big.bin").string())) return false;
    testsupport::WriteNginxConf(dir_.path(), fmt::format("  access_log {0}/access.log;\n"
                                                         "  server {{ listen 10.232.0.1:8080; listen [fd32::1]:8080; "
                                                         "root {0}/www; }}",
                                                         d));
    // "late:N" is answered after N seconds, "who" with the sender's address,
    // "burst:N:S" with N datagrams of S bytes at once (the last shorter),
    // each starting with its number.
    testsupport::WriteFile(dir_.path() / "echo.py", R"(import select, socket, threading
socks = []
for fam, addr in ((socket.AF_INET, '10.232.0.1'), (socket.AF_INET6, 'fd32::1')):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((addr, 7777))
    socks.append(s)
while True:
    for s in select.select(socks, [], [])[0]:
        data, peer = s.recvfrom(65535)
        if data.startswith(b'burst:'):
            n, size = (int(x) for x in data[6:].split(b':'))
            for i in range(n):
                d = (b'%05d' % i).ljust(size if i < n - 1 else size // 2, b'r')
                s.sendto(d, peer)
            continue
        delay = float(data[5:]) if data.startswith(b'late:') else 0
        reply = peer[0].encode() if data == b'who' else b'echo:' + data
        if delay:
            threading.Timer(delay, s.sendto, (reply, peer)).start()
        else:
            s.sendto(reply, peer)
)");
    testsupport::WriteFile(dir_.path() / "sink.py", R"(import hashlib, socket, threading
def serve(c):
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        h.update(b)
        n += len(b)
    c.sendall(('%d %s' % (n, h.hexdigest())).encode())
    c.close()
def listen(fam, addr):
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 7778))
    s.listen(16)
    while True:
        threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
threading.Thread(target=listen, args=(socket.AF_INET6, 'fd32::1'), daemon=True).start()
listen(socket.AF_INET, '10.232.0.1')
)");
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kSrv};
      full.insert(full.end(), argv.begin(), argv.end());
      peers_.push_back(std::make_unique<testsupport::PeerProcess>());
      return peers_.back()->Start(full, d + "/" + log);
    };
    ok = start(testsupport::NginxCommand(dir_.path()), "nginx.out") &&
         start({"/usr/bin/python3", d + "/echo.py"}, "echo.out") &&
         start({"/usr/bin/python3", d + "/sink.py"}, "sink.out") &&
         start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--bind-interfaces", "--listen-address=10.231.0.2", "--port=53", "--user=root",
                "--pid-file=" + d + "/dnsmasq.pid", "--address=/tun.example/10.232.0.1",
                "--address=/tun.example/fd32::1"},
               "dnsmasq.out");
    if (!ok) return false;
    // The peers answer directly first, within 30 s: a loaded machine
    // starts four of them slowly. The one that did not is named.
    const char* silent = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (Curl("http://10.232.0.1:8080/hello.txt").find("hello") == std::string::npos) silent = "nginx";
      else if (UdpExchange("10.232.0.1", 7777, "x", 200) != "echo:x") silent = "the UDP echo server";
      else if (!Upload("10.232.0.1", 1).starts_with("1 ")) silent = "the TCP sink";
      else if (RunCommand("dig +short +time=1 +tries=1 @10.231.0.2 tun.example A", 5).out.find("10.232.0.1") ==
               std::string::npos)
        silent = "dnsmasq";
      else silent = nullptr;
      if (!silent || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (silent) {
      std::fprintf(stderr, "TUN netns set-up: %s did not answer\n", silent);
      return false;
    }

    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(table, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::SetMode(TunnelMode::Rule);
    tunnel::OnRunning();
    recorder_ = std::make_shared<RecordingTunnel>(tunnel::Tunnel());
    dns::Config dc;
    dc.NameServer = {dns::NameServer{"udp", "10.231.0.2:53"}};
    component::resolver::SetDefaultService(std::make_shared<TestService>(dns::NewResolver(dc)));
    component::resolver::SetDisableIPv6(false);
    return true;
  }

  static inline bool ready_ = false;
  static inline testsupport::TempDir dir_{"krav-tun-netns"};
  static inline std::vector<std::unique_ptr<testsupport::PeerProcess>> peers_;
  static inline std::shared_ptr<RecordingTunnel> recorder_;
};

size_t LwipInterfacesForTests() { return LwipStack::Interfaces(); }

// What the kernel has of the adapter right now.
bool AdapterPresent() { return Sh("ip link show Yuld"); }
bool RulesPresent() {
  auto r = RunCommand("ip rule; ip -6 rule", 5).out;
  return r.find("9000:") != std::string::npos || r.find("9001:") != std::string::npos;
}

// Every stack carries TCP (a little, and megabytes both ways) and UDP over
// both families, hijacks DNS and cleans up after itself.
void TunNetns::CarryOnEveryStack(bool gso) {
  const std::string bigDigest = RunCommand("sha256sum " + (dir_.path() / "www" / "big.bin").string() + " | cut -d' ' -f1", 10).out;
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor, TUNStack::Mixed}) {
    SCOPED_TRACE(std::string(String(stack)));
    recorder_->Clear();
    auto settings = Settings(stack);
    settings.GSO = gso;
    auto l = Start(settings);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ((*l)->Address(),
              fmt::format("Yuld([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, auto redir: "
                          "false, ip stack: {}",
                          String(stack)));
    EXPECT_NE(component::dialer::defaultInterfaceFinder.Load(), nullptr);
    EXPECT_TRUE(dns::IsSystemDnsBlacklisted({"198.18.0.1"}));
    EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
    EXPECT_EQ(Curl("http://[fd32::1]:8080/hello.txt"), "hello through the adapter\n");
    for (const char* host : {"10.232.0.1", "[fd32::1]"}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(RunCommand(fmt::format("/usr/bin/curl -sS -g --max-time 30 http://{}:8080/big.bin | sha256sum | cut -d' ' -f1", host), 40).out,
                bigDigest);
    }
    for (const char* host : {"10.232.0.1", "fd32::1"}) {
      SCOPED_TRACE(host);
      std::string digest;
      const std::string answer = Upload(host, 5000000, &digest);
      EXPECT_EQ(answer, "5000000 " + digest);
    }
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "four"), "echo:four");
    EXPECT_EQ(UdpExchange("fd32::1", 7777, "six"), "echo:six");
    // Datagrams near the adapter's MTU pass whole, both ways.
    const std::string big(8000, 'b');
    EXPECT_TRUE(UdpExchange("10.232.0.1", 7777, big) == "echo:" + big);
    EXPECT_TRUE(UdpExchange("fd32::1", 7777, big) == "echo:" + big);
    // Every stack carries UDP as a packet connection per flow (a session
    // of its own in the tunnel): fed by lwIP's sockets in "gvisor" and
    // "mixed", by the reader in "system".
    for (const auto& k : recorder_->UdpKinds()) EXPECT_EQ(k, "session");
    // The core's own datagrams left by the veth.
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "who"), "10.231.0.1");
    EXPECT_EQ(UdpExchange("fd32::1", 7777, "who"), "fd31::1");
    // Hijacked DNS over each stack's UDP and TCP.
    EXPECT_NE(RunCommand("dig +short +time=3 +tries=1 @192.0.2.53 tun.example A", 10).out.find("10.232.0.1"),
              std::string::npos);
    EXPECT_NE(RunCommand("dig +tcp +short +time=3 +tries=1 @2001:db8::53 tun.example A", 10).out.find("10.232.0.1"),
              std::string::npos);
    EXPECT_GE(recorder_->CountTo("10.232.0.1", 8080), 1u);
    EXPECT_GE(recorder_->CountTo("fd32::1", 8080), 1u);
    EXPECT_GE(recorder_->CountTo("10.232.0.1", 7777), 1u);
    EXPECT_GE(recorder_->CountTo("fd32::1", 7777), 1u);
    for (const auto& m : recorder_->Seen()) {
      EXPECT_EQ(m.InName, "DEFAULT-TUN");
      EXPECT_EQ(m.Type, Type::TUN);
    }
    // The core's own dials left by the veth: nginx saw the veth address.
    auto log = testsupport::ReadFile(dir_.path() / "access.log");
    EXPECT_NE(log.find("10.231.0.1 "), std::string::npos);
    EXPECT_EQ(log.find("198.18.0."), std::string::npos);

    EXPECT_TRUE(RulesPresent());
    EXPECT_FALSE((*l)->Close());
    EXPECT_FALSE(AdapterPresent());
    EXPECT_FALSE(RulesPresent());
    EXPECT_EQ(component::dialer::defaultInterfaceFinder.Load(), nullptr);
    EXPECT_FALSE(dns::IsSystemDnsBlacklisted({"198.18.0.1"}));
  }
}

TEST_F(TunNetns, TcpAndUdpOverBothFamiliesForEveryStack) { CarryOnEveryStack(); }

// The sockets the kernel's TCP accepts for the adapter's clients send with
// a congestion control that does not pace (CUBIC, Reno without it), on a
// host whose default paces (BBR) too.
TEST_F(TunNetns, AcceptedSocketsSendUnpaced) {
  // This namespace's default, made BBR where the kernel has it.
  const std::filesystem::path knob = "/proc/sys/net/ipv4/tcp_congestion_control";
  const std::string before = testsupport::ReadFile(knob);
  const bool bbr = testsupport::ReadFile("/proc/sys/net/ipv4/tcp_available_congestion_control").find("bbr") !=
                   std::string::npos;
  if (bbr) testsupport::WriteFile(knob, "bbr\n");
  struct Restore {
    const std::filesystem::path& knob;
    const std::string& before;
    ~Restore() { testsupport::WriteFile(knob, before); }
  } restore{knob, before};
  for (TUNStack stack : {TUNStack::System, TUNStack::Mixed}) {
    SCOPED_TRACE(String(stack));
    auto l = Start(Settings(stack));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    ::inet_pton(AF_INET, "10.232.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // The stack's end of the client's stream: its peer is the stack's own
    // peer address.
    const std::string info = RunCommand("ss -tinH state established dst 198.18.0.2", 10).out;
    ::close(fd);
    EXPECT_TRUE(info.find("cubic") != std::string::npos || info.find("reno") != std::string::npos) << info;
    EXPECT_EQ(info.find("bbr"), std::string::npos) << info;
    EXPECT_FALSE((*l)->Close());
  }
}

// Replies that come in a burst (joined into super-packets on their way
// into the device where it takes them) reach the client whole and in
// order, with and without offloads, on the kernel's UDP and on lwIP's.
TEST_F(TunNetns, ReplyBurstsArriveWholeAndInOrder) {
  for (auto [stack, gso] : {std::pair{TUNStack::System, true}, std::pair{TUNStack::System, false},
                            std::pair{TUNStack::Mixed, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", String(stack), gso ? "gso" : "no gso"));
    auto settings = Settings(stack);
    settings.GSO = gso;
    auto l = Start(settings);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    for (const char* host : {"10.232.0.1", "fd32::1"}) {
      SCOPED_TRACE(host);
      for (int size : {1200, 100}) {
        constexpr int kBurst = 40;
        auto got = UdpBurst(host, kBurst, size);
        ASSERT_EQ(got.size(), static_cast<size_t>(kBurst)) << size;
        for (int i = 0; i < kBurst; ++i) {
          const size_t want = i < kBurst - 1 ? static_cast<size_t>(size) : static_cast<size_t>(size / 2);
          EXPECT_EQ(got[static_cast<size_t>(i)], fmt::format("{:05d}", i) + std::string(want - 5, 'r')) << i;
        }
      }
    }
    EXPECT_FALSE((*l)->Close());
  }
}

// A client's datagrams sent in bursts reach the server in their order on
// every stack: the reader hands each flow's datagrams to the flow's queue
// and the flow's task to the tunnel, neither of which may reorder them. A
// datagram may be lost on a loaded machine, never overtaken.
TEST_F(TunNetns, UploadBurstsKeepTheirOrder) {
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor, TUNStack::Mixed}) {
    SCOPED_TRACE(std::string(String(stack)));
    auto l = Start(Settings(stack));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rcv = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7777);
    ::inet_pton(AF_INET, "10.232.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    constexpr int kBursts = 6, kPerBurst = 50;
    for (int i = 0; i < kBursts * kPerBurst; ++i) {
      const std::string text = fmt::format("{:05d}", i) + std::string(1000, 'u');
      ASSERT_GT(::send(fd, text.data(), text.size(), 0), 0);
      if (i % kPerBurst == kPerBurst - 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<int> seen;
    std::vector<char> b(65536);
    pollfd p{fd, POLLIN, 0};
    while (static_cast<int>(seen.size()) < kBursts * kPerBurst && ::poll(&p, 1, 2000) == 1) {
      ssize_t r = ::recv(fd, b.data(), b.size(), 0);
      if (r < 10) break;
      seen.push_back(std::stoi(std::string(b.data() + 5, 5)));  // after "echo:"
    }
    ::close(fd);
    // Under a loaded run the echo server's socket drops some; what came
    // must still be enough to show the order.
    EXPECT_GE(seen.size(), static_cast<size_t>(kPerBurst)) << "received " << seen.size();
    std::string order;
    for (int n : seen) order += std::to_string(n) + " ";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                std::adjacent_find(seen.begin(), seen.end()) == seen.end())
        << order;
    EXPECT_FALSE((*l)->Close());
  }
}

// Downloads at once through lwIP over both families: their writes come
// from threads of their own, each run of joined segments flushed by its
// writer or by the reader, and each download arrives whole.
class TunNetnsStress : public TunNetns {};

TEST_F(TunNetnsStress, ParallelDownloadsThroughLwipArriveWhole) {
  std::string bigDigest = RunCommand("sha256sum " + (dir_.path() / "www" / "big.bin").string() + " | cut -d' ' -f1", 10).out;
  while (!bigDigest.empty() && bigDigest.back() == '\n') bigDigest.pop_back();
  ASSERT_FALSE(bigDigest.empty());
  auto l = Start(Settings(TUNStack::GVisor));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::string got = RunCommand(
      "bash -c 'for h in 10.232.0.1 [fd32::1] 10.232.0.1 [fd32::1]; do "
      "(/usr/bin/curl -sS -g --max-time 60 http://$h:8080/big.bin | sha256sum | cut -d\" \" -f1) & done; wait'",
      90).out;
  std::istringstream in(got);
  std::vector<std::string> digests;
  for (std::string line; std::getline(in, line);) digests.push_back(line);
  EXPECT_EQ(digests, std::vector<std::string>(4, bigDigest)) << got;
  EXPECT_FALSE((*l)->Close());
}

// More downloads at once through the kernel's TCP than the reader keeps
// ACKs of (it sends only the latest of each flow's pure ACKs in a batch of
// reads): each arrives whole, on both stacks that carry TCP so.
TEST_F(TunNetnsStress, ManyParallelDownloadsThroughTheKernelsTcpArriveWhole) {
  std::string bigDigest = RunCommand("sha256sum " + (dir_.path() / "www" / "big.bin").string() + " | cut -d' ' -f1", 10).out;
  while (!bigDigest.empty() && bigDigest.back() == '\n') bigDigest.pop_back();
  ASSERT_FALSE(bigDigest.empty());
  for (TUNStack stack : {TUNStack::System, TUNStack::Mixed}) {
    SCOPED_TRACE(std::string(String(stack)));
    auto l = Start(Settings(stack));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const std::string got = RunCommand(
        "bash -c 'for i in 1 2 3 4 5 6; do for h in 10.232.0.1 [fd32::1]; do "
        "(/usr/bin/curl -sS -g --max-time 60 http://$h:8080/big.bin | sha256sum | cut -d\" \" -f1) & done; done; wait'",
        90).out;
    std::istringstream in(got);
    std::vector<std::string> digests;
    for (std::string line; std::getline(in, line);) digests.push_back(line);
    EXPECT_EQ(digests, std::vector<std::string>(12, bigDigest)) << got;
    EXPECT_FALSE((*l)->Close());
  }
}

// A kernel that refuses the offloads: the device is made again without
// them and every stack carries what it did, one packet per read and
// write; the refusal is logged once.
TEST_F(TunNetns, WithoutOffloadsEveryStackCarriesTheSame) {
  testsupport::LogCapture logs;
  RefuseOffloadsForTests(true);
  CarryOnEveryStack();
  RefuseOffloadsForTests(false);
  EXPECT_EQ(logs.Count("segmentation offload off (TUNSETOFFLOAD: refused)", log::LogLevel::WARNING), 1);
}

// gso off (the setting's default): the device is made without the
// offloads, as chosen, so nothing is logged about a refusal.
TEST_F(TunNetns, GsoOffCarriesOnePacketPerReadAndWrite) {
  testsupport::LogCapture logs;
  CarryOnEveryStack(false);
  EXPECT_EQ(logs.Count("segmentation offload off", log::LogLevel::WARNING), 0);
}

TEST_F(TunNetns, DeviceTakesOffloadsUnlessRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    RefuseOffloadsForTests(refused);
    DeviceOptions d;
    d.Name = "Yuld4";
    d.Inet4Address = {*IpPrefix::Parse("198.21.0.1/30")};
    auto device = Device::Open(d);
    RefuseOffloadsForTests(false);
    ASSERT_TRUE(device.ok()) << device.error().Message();
    EXPECT_EQ((*device)->Offload(), !refused);
    EXPECT_EQ((*device)->Name(), "Yuld4");
    EXPECT_TRUE(Sh("ip addr show Yuld4 | grep -q 198.21.0.1/30"));
    EXPECT_FALSE((*device)->Close());
  }
  // Asked for none, it has none.
  DeviceOptions d;
  d.Name = "Yuld4";
  d.Offload = false;
  auto device = Device::Open(d);
  ASSERT_TRUE(device.ok()) << device.error().Message();
  EXPECT_FALSE((*device)->Offload());
}

TEST_F(TunNetns, ExcludedRoutesAndUidsBypassTheAdapter) {
  auto t = Settings();
  t.RouteExcludeAddress = {*IpPrefix::Parse("10.232.0.1/32")};
  t.ExcludeUID = {4321};
  auto l = Start(t);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), 0u);
  // IPv6 is not excluded; as user 4321 it bypasses all the same.
  const std::string asUser = "/usr/bin/setpriv --reuid=4321 --regid=4321 --clear-groups ";
  EXPECT_EQ(Curl("http://[fd32::1]:8080/hello.txt", asUser), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("fd32::1", 8080), 0u);
  EXPECT_EQ(Curl("http://[fd32::1]:8080/hello.txt"), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("fd32::1", 8080), 1u);
  EXPECT_FALSE((*l)->Close());
}

// Directly attached networks stay on their interfaces (their routes in
// the main table win); with strict-route they enter the adapter too.
TEST_F(TunNetns, AttachedNetworksBypassUnlessStrict) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    auto t = Settings();
    t.StrictRoute = strict;
    auto l = Start(t);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    recorder_->Clear();
    (void)UdpExchange("10.231.0.2", 9, "x", 300);
    (void)UdpExchange("fd31::2", 9, "x", 300);
    EXPECT_EQ(recorder_->CountTo("10.231.0.2", 9), strict ? 1u : 0u);
    EXPECT_EQ(recorder_->CountTo("fd31::2", 9), strict ? 1u : 0u);
    // The server's own addresses are reached by the default route: inside.
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "in"), "echo:in");
    EXPECT_EQ(recorder_->CountTo("10.232.0.1", 7777), 1u);
    EXPECT_FALSE((*l)->Close());
  }
}

// Rules left by a process that died with its listener do not stop the
// next one, and are gone with it.
TEST_F(TunNetns, StaleRulesAreReplaced) {
  ASSERT_TRUE(Sh("ip rule add priority 9001 lookup 2022") &&
              Sh("ip -6 rule add priority 9000 lookup main suppress_prefixlength 0"));
  auto l = Start(Settings());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), 1u);
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(RulesPresent());
}

// Port lists as rules: excluded destination and source ports bypass the
// adapter; an include-uid list lets only those users' traffic in.
TEST_F(TunNetns, PortAndUserListsSelectTraffic) {
  {
    auto t = Settings();
    t.ExcludeDstPort = {8080};
    t.ExcludeSrcPortRange = {"45000:45010"};
    auto l = Start(t);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
    EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), 0u);
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "in"), "echo:in");
    EXPECT_EQ(recorder_->CountTo("10.232.0.1", 7777), 1u);
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "out", 5000, 45005), "echo:out");
    EXPECT_EQ(UdpExchange("fd32::1", 7777, "out", 5000, 45010), "echo:out");
    EXPECT_EQ(recorder_->CountTo("10.232.0.1", 7777), 1u);
    EXPECT_EQ(recorder_->CountTo("fd32::1", 7777), 0u);
    EXPECT_FALSE((*l)->Close());
  }
  recorder_->Clear();
  auto t = Settings();
  t.IncludeUID = {4321};
  auto l = Start(t);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::string asUser = "/usr/bin/setpriv --reuid=4321 --regid=4321 --clear-groups ";
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), 0u);
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt", asUser), "hello through the adapter\n");
  EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), 1u);
  EXPECT_FALSE((*l)->Close());
}

TEST_F(TunNetns, DnsIsAnsweredByTheCore) {
 for (TUNStack stack : {TUNStack::System, TUNStack::GVisor}) {
  SCOPED_TRACE(std::string(String(stack)));
  auto l = Start(Settings(stack));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto dig = [](const std::string& args) {
    return RunCommand("dig +time=3 +tries=1 " + args + " 2>&1", 10).out;
  };
  // Any address on port 53, over UDP and TCP, both families.
  for (const std::string& server : {"192.0.2.53", "10.232.0.1", "2001:db8::53"}) {
    SCOPED_TRACE(server);
    EXPECT_NE(dig("+short @" + server + " tun.example A").find("10.232.0.1"), std::string::npos);
    EXPECT_NE(dig("+tcp +short @" + server + " tun.example AAAA").find("fd32::1"), std::string::npos);
  }
  // The adapter's own address, which the kernel keeps for itself.
  EXPECT_NE(dig("+short @198.18.0.1 tun.example A").find("10.232.0.1"), std::string::npos);
  EXPECT_NE(dig("+tcp +short @198.18.0.1 tun.example A").find("10.232.0.1"), std::string::npos);
  // Other ports are not hijacked: nothing answers there.
  EXPECT_EQ(dig("+short -p 5353 @192.0.2.53 tun.example A").find("10.232.0.1"), std::string::npos);
  EXPECT_EQ(dig("+short -p 853 @192.0.2.53 tun.example A").find("10.232.0.1"), std::string::npos);
  // A failing service: SERVFAIL (dig checks the id itself).
  EXPECT_NE(dig("@192.0.2.53 x.fail.example A").find("status: SERVFAIL"), std::string::npos);
  // Not a DNS message: no answer at all.
  EXPECT_EQ(UdpExchange("192.0.2.53", 53, "not a dns message", 1500), "");
  // Over lwIP a hijacked UDP flow is a connection of its own.
  if (stack == TUNStack::GVisor) EXPECT_GE((*l)->UdpFlows(), 3u);
  // A silent hijacked stream ends after its 10 s.
  int secs = SecondsUntilClosed("192.0.2.53", 53, 25);
  EXPECT_GE(secs, 9);
  EXPECT_LE(secs, 20);
  // So do the hijacked UDP flows, all silent by now; the two to ports 5353
  // and 853 are not hijacked and live their UDP time-out.
  if (stack == TUNStack::GVisor) {
    for (int i = 0; i < 50 && (*l)->UdpFlows() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((*l)->UdpFlows(), 2u);
  }
  EXPECT_FALSE((*l)->Close());
 }
}

TEST_F(TunNetns, PingsForwardedOrAnsweredLocally) {
  auto ping = [](const std::string& args) {
    return RunCommand("/usr/bin/ping -c 1 -W 3 " + args + " >/dev/null 2>&1; echo $?", 10).out == "0\n";
  };
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor}) {
    SCOPED_TRACE(std::string(String(stack)));
    auto l = Start(Settings(stack));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    testsupport::LogCapture logs;
    EXPECT_TRUE(ping("10.232.0.1"));
    EXPECT_TRUE(ping("-6 fd32::1"));
    EXPECT_TRUE(logs.Has("using DIRECT"));
    // Nobody has 10.232.0.99: a forwarded ping goes unanswered.
    EXPECT_FALSE(ping("10.232.0.99"));
    // Inside the adapter's prefix: answered by the stack.
    logs.Clear();
    EXPECT_TRUE(ping("198.18.0.2"));
    EXPECT_TRUE(ping("-6 fdfe:dcba:9876::2"));
    EXPECT_TRUE(logs.Has("using fake ping echo"));
    EXPECT_FALSE((*l)->Close());
  }
  auto t = Settings();
  t.DisableICMPForwarding = true;
  auto l = Start(t);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(ping("10.232.0.99"));
  EXPECT_FALSE((*l)->Close());
}

TEST_F(TunNetns, SecondAutoDetectListenerIsRefused) {
  auto first = Start(Settings());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto t = Settings();
  t.Device = "Yuld2";
  t.Inet4Address = {*IpPrefix::Parse("198.19.0.1/30")};
  t.Inet6Address = {};
  auto second = Start(t);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_FALSE(Sh("ip link show Yuld2"));
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  EXPECT_FALSE((*first)->Close());
}

TEST_F(TunNetns, MonitorReportsTheMovedDefaultRoute) {
  auto l = Start(Settings());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  testsupport::LogCapture logs;
  ASSERT_TRUE(Sh("ip route replace default via 10.233.0.2 dev kv-cli2"));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = logs.Has("[TUN] default interface changed by monitor, => kv-cli2");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
  // The core's dials follow: through kv-cli2 the server still answers.
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  logs.Clear();
  ASSERT_TRUE(Sh("ip route replace default via 10.231.0.2 dev kv-cli"));
  seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    for (const auto& e : logs.Events())
      seen = seen || e.Payload == "[TUN] default interface changed by monitor, => kv-cli";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE((*l)->Close());
}

// The manager: reordered lists reload the running listener, a change
// restarts it, Cleanup and StopListener close it.
TEST_F(TunNetns, ManagerReloadsRestartsAndCloses) {
  testsupport::LogCapture logs;
  auto t = Settings();
  t.RouteExcludeAddress = {*IpPrefix::Parse("10.9.0.0/16"), *IpPrefix::Parse("10.8.0.0/16")};
  ReCreateTun(t, recorder_);
  EXPECT_EQ(logs.Count("[TUN] Tun adapter listening at: Yuld(", log::LogLevel::INFO), 1);
  std::reverse(t.RouteExcludeAddress.begin(), t.RouteExcludeAddress.end());
  ReCreateTun(t, recorder_);
  EXPECT_EQ(logs.Count("[TUN] Tun adapter listening at: ", log::LogLevel::INFO), 1);
  EXPECT_TRUE(GetTunConf().Enable);
  t.MTU = 1500;
  ReCreateTun(t, recorder_);
  EXPECT_EQ(logs.Count("[TUN] Tun adapter listening at: ", log::LogLevel::INFO), 2);
  EXPECT_NE(logs.Events().back().Payload.find("mtu: 1500"), std::string::npos);
  EXPECT_EQ(Curl("http://10.232.0.1:8080/hello.txt"), "hello through the adapter\n");
  Cleanup();
  EXPECT_FALSE(AdapterPresent());
  ReCreateTun(t, recorder_);
  EXPECT_TRUE(AdapterPresent());
  StopListener();
  EXPECT_FALSE(AdapterPresent());
  EXPECT_FALSE(RulesPresent());
  ReCreateTun(config::Tun{}, recorder_);
}

// udp-timeout: a flow with no datagram either way for that long ends, and
// a reply that comes later is dropped; within it the reply arrives.
TEST_F(TunNetns, UdpFlowsIdleOutAfterTheUdpTimeout) {
  for (TUNStack stack : {TUNStack::System, TUNStack::GVisor}) {
    SCOPED_TRACE(std::string(String(stack)));
    auto t = Settings(stack);
    t.UDPTimeout = 1;
    auto l = Start(t);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "late:0.2"), "echo:late:0.2");
    EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "late:2.5", 3500), "");
    EXPECT_EQ(UdpExchange("fd32::1", 7777, "late:2.5", 3500), "");
    EXPECT_EQ((*l)->UdpFlows(), 0u);
    EXPECT_FALSE((*l)->Close());
  }
  // The default (300 s) keeps the flow.
  auto l = Start(Settings(TUNStack::GVisor));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(UdpExchange("10.232.0.1", 7777, "late:2", 5000), "echo:late:2");
  EXPECT_FALSE((*l)->Close());
}

// lwIP is one stack per process: two listeners on it at once, even on one
// prefix, each answer their own flows (each has an interface of its own
// there, its sockets bound to it), and closing one leaves the other
// working.
TEST_F(TunNetns, TwoUserspaceListenersAtOnce) {
  const size_t before = LwipInterfacesForTests();
  auto a = Settings(TUNStack::GVisor);
  a.AutoRoute = a.AutoDetectInterface = false;
  a.Inet6Address = {};
  auto b = a;
  b.Device = "Yuld2";
  // The same prefix as the first (the default of every listener).
  auto la = Start(a);
  ASSERT_TRUE(la.ok()) << la.error().Message();
  auto lb = Start(b);
  ASSERT_TRUE(lb.ok()) << lb.error().Message();
  EXPECT_EQ(LwipInterfacesForTests(), before + 2);
  ASSERT_TRUE(Sh("ip route add 192.0.2.98/32 dev Yuld") && Sh("ip route add 192.0.2.99/32 dev Yuld2"));
  auto answered = [](const std::string& args) {
    return RunCommand("dig +short +time=3 +tries=1 " + args + " tun.example A", 10).out.find("10.232.0.1") !=
           std::string::npos;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(answered("@192.0.2.98"));
    EXPECT_TRUE(answered("@192.0.2.99"));
    EXPECT_TRUE(answered("+tcp @192.0.2.98"));
    EXPECT_TRUE(answered("+tcp @192.0.2.99"));
  }
  EXPECT_FALSE((*la)->Close());
  EXPECT_EQ(LwipInterfacesForTests(), before + 1);
  EXPECT_TRUE(answered("@192.0.2.99"));
  EXPECT_FALSE((*lb)->Close());
  EXPECT_EQ(LwipInterfacesForTests(), before);
}

// Interface lists as policy rules: traffic forwarded from a LAN namespace
// enters the adapter unless its interface is excluded; with an include
// list only the listed interfaces' traffic does (not the machine's own).
TEST_F(TunNetns, InterfaceListsSelectForwardedTraffic) {
  const std::string lan = "krav-tun-lan-" + std::to_string(::getpid());
  auto inLan = [&](const std::string& cmd) { return "ip netns exec " + lan + " " + cmd; };
  RemoveNamespace(lan);
  ASSERT_TRUE(Sh("ip netns add " + lan) && Sh("ip link add kv-lan type veth peer name kv-lanp") &&
              Sh("ip link set kv-lanp netns " + lan) && Sh("ip addr add 10.234.0.1/24 dev kv-lan") &&
              Sh("ip link set kv-lan up") && Sh("sysctl -qw net.ipv4.ip_forward=1") &&
              Sh(inLan("ip link set lo up")) && Sh(inLan("ip addr add 10.234.0.2/24 dev kv-lanp")) &&
              Sh(inLan("ip link set kv-lanp up")) && Sh(inLan("ip route add default via 10.234.0.1")) &&
              Sh(InSrv("ip route replace 10.234.0.0/24 via 10.231.0.1")));
  const std::string url = "http://10.232.0.1:8080/hello.txt";
  const std::string want = "hello through the adapter\n";
  struct Case {
    const char* name;
    std::vector<std::string> include, exclude;
    bool lanThroughAdapter, ownThroughAdapter;
  };
  const Case cases[] = {
      {"no lists", {}, {}, true, true},
      {"lan excluded", {}, {"kv-lan"}, false, true},
      {"lan included", {"kv-lan"}, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (TUNStack stack : {TUNStack::System, TUNStack::GVisor}) {
      SCOPED_TRACE(std::string(String(stack)));
      auto t = Settings(stack);
      t.IncludeInterface = c.include;
      t.ExcludeInterface = c.exclude;
      auto l = Start(t);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      recorder_->Clear();
      EXPECT_EQ(Curl(url, "ip netns exec " + lan + " "), want);
      EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), c.lanThroughAdapter ? 1u : 0u);
      recorder_->Clear();
      EXPECT_EQ(Curl(url), want);
      EXPECT_EQ(recorder_->CountTo("10.232.0.1", 8080), c.ownThroughAdapter ? 1u : 0u);
      EXPECT_FALSE((*l)->Close());
    }
  }
  Sh(InSrv("ip route del 10.234.0.0/24"));
  Sh("sysctl -qw net.ipv4.ip_forward=0");
  RemoveNamespace(lan);
}

// endpoint-independent-nat: one flow (one tunnel session) carries all of
// a client end's destinations; without it each destination has its own.
TEST_F(TunNetns, EndpointIndependentMappingSharesOneFlow) {
  for (bool independent : {false, true}) {
    SCOPED_TRACE(independent ? "independent" : "per destination");
    auto t = Settings(TUNStack::GVisor);
    t.EndpointIndependentNat = independent;
    auto l = Start(t);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    recorder_->Clear();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto sendTo = [fd](uint16_t port, const std::string& text) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, "10.232.0.1", &a.sin_addr);
      return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0;
    };
    EXPECT_TRUE(sendTo(7777, "a") && sendTo(7778, "b") && sendTo(7777, "c"));
    // Both echoes, in either order: the two datagrams may cross on the
    // way out of the tunnel on a loaded machine.
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      char b[64];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) replies.emplace_back(b, static_cast<size_t>(n));
    }
    ::close(fd);
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"echo:a", "echo:c"}));
    // The flows' datagrams reach the tunnel in any order between flows, and
    // the one to 7778 (no echo) may still be on its way on another lane.
    auto keys = recorder_->UdpKeys();
    for (int w = 0; w < 300 && keys.size() < 3; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      keys = recorder_->UdpKeys();
    }
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), independent ? 1u : 2u);
    EXPECT_EQ((*l)->UdpFlows(), independent ? 1u : 2u);
    EXPECT_FALSE((*l)->Close());
  }
}

// Takes every packet and carries none (no dial that could loop back).
class SinkTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata) override {
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata) override { packet->Drop(); }
  ::krav::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
};

// The UDP flow table is bounded: past its size a new flow ends the one
// idle longest (a stack of its own with a table of four).
TEST_F(TunNetns, UdpFlowTableIsBounded) {
  for (const char* name : {"System", "gVisor"}) {
    SCOPED_TRACE(name);
    DeviceOptions d;
    d.Name = "Yuld3";
    d.Inet4Address = {*IpPrefix::Parse("198.20.0.1/30")};
    d.MTU = 1500;
    auto device = Device::Open(d);
    ASSERT_TRUE(device.ok()) << device.error().Message();
    ListenerHandler::Options o;
    auto handler =
        std::make_shared<ListenerHandler>(sing::ListenerConfig{std::make_shared<SinkTunnel>(), Type::TUN, {}}, std::move(o));
    StackOptions so;
    so.Name = name;
    so.MTU = 1500;
    so.Nat.maxEntries = 4;
    auto stack = Stack::Start(**device, handler, so, d.Inet4Address.front(), IpPrefix());
    ASSERT_TRUE(stack.ok()) << stack.error().Message();
    ASSERT_TRUE(Sh("ip route add 192.0.2.0/24 dev Yuld3"));
    for (int i = 0; i < 7; ++i) {
      UdpExchange("192.0.2." + std::to_string(10 + i), 9, "x", 1);
      size_t n = 0;
      for (int w = 0; w < 100 && (n = (*stack)->UdpFlows()) < std::min(i + 1, 4); ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(n, static_cast<size_t>(std::min(i + 1, 4))) << i;
    }
    EXPECT_FALSE((*stack)->Close());
    EXPECT_FALSE((*device)->Close());
    Sh("ip route del 192.0.2.0/24");
  }
}

}  // namespace
}  // namespace krav::listener::tun
