// MASQUE throughput, one run (root): iperf3 TCP through a forward of this
// core to its masque adapter, over HTTP/3 and over HTTP/2, to our
// CONNECT-IP test server in a process of its own whose far side is a TUN
// device in a namespace running iperf3 -s; beside each transport its
// ceiling between the same two processes: a bulk transfer on one plain QUIC
// stream and on one plain TLS stream. Prints each path's rate, its ratio to
// the plain stream of its transport (goal >= 0.6) and the CPU seconds per
// GiB of this process (the core) and of the server process.
//
//   build-rel/bench/e2e/krav_e2e_masque [seconds per run, default 5] [runs, default 1]
//   (MQ_CC=bbr: the HTTP/3 tunnel with that congestion controller; MQ_ONLY=h3
//   or h2: one transport's rows; MQ_DIR=down or up: one direction's
//   tunnel rows and no plain streams, for a profile; MQ_TUN_MTU=1280: the
//   far side's MTU, so its TCP offers segments that fit the tunnel;
//   "UDP drops": datagrams the namespace's
//   sockets dropped for a full buffer during the row)
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/masque.hpp"
#include "adapter/proxy.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/client.hpp"
#include "e2e.hpp"
#include "iperf.hpp"
#include "listener/tunnel/tunnel.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/masque_server.hpp"
#include "testing/peer.hpp"
#include "testing/server_netns.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tls/tls.hpp"
#include "tunnel/tunnel.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

namespace {

using namespace krav;
using namespace krav::testsupport;
namespace quic = krav::transport::quic;

const std::string kMqBenchNs = "kvmqb" + std::to_string(::getpid());
const std::string kMqBenchTun = "mqb" + std::to_string(::getpid());

std::string mqbIn(const std::string& cmd) { return "ip netns exec " + kMqBenchNs + " " + cmd; }

bool mqbStep(const std::string& cmd) {
  if (Sh(cmd)) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

std::string mqbBase64(const std::vector<unsigned char>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()))));
  return out;
}

// The plain QUIC stream's windows: those of krav_e2e_quic.
quic::Config mqbQuicConfig() {
  quic::Config cfg;
  cfg.InitialStreamWindow = 6 << 20;
  cfg.InitialConnWindow = 15 << 20;
  cfg.MaxStreamWindow = 16 << 20;
  cfg.MaxConnWindow = 24 << 20;
  return cfg;
}

awaitable<void> mqbWriteZeros(StreamConn& s, size_t n) {
  std::vector<uint8_t> b(64 * 1024, 0);
  while (n > 0) {
    size_t k = std::min(n, b.size());
    if (!(co_await s.Write(std::span<const uint8_t>(b.data(), k))).ok()) co_return;
    n -= k;
  }
}

// Datagrams the namespace's UDP sockets dropped for a full buffer so far
// (both processes share the namespace): a lost datagram is a lost segment
// of the tunnelled TCP.
uint64_t mqbUdpDrops() {
  const std::string text = ReadFile("/proc/self/net/snmp");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Udp: ", 0) != 0 || lines[i + 1].rfind("Udp: ", 0) != 0) continue;
    std::vector<std::string> names, values;
    for (auto* v : {&names, &values}) {
      const std::string& l = v == &names ? lines[i] : lines[i + 1];
      size_t p = 5;
      while (p < l.size()) {
        size_t q = l.find(' ', p);
        if (q == std::string::npos) q = l.size();
        v->push_back(l.substr(p, q - p));
        p = q + 1;
      }
    }
    for (size_t k = 0; k < names.size() && k < values.size(); ++k)
      if (names[k] == "RcvbufErrors") return std::strtoull(values[k].c_str(), nullptr, 10);
  }
  return 0;
}

// ---- the server process ----

awaitable<void> mqbTlsConn(StreamConnPtr raw, component::tls::ConfigPtr tls, size_t size) {
  auto t = component::tls::Server(raw, tls);
  if (!t.ok()) co_return;
  if (!(co_await (*t)->Handshake(Context::Background())).ok()) co_return;
  co_await mqbWriteZeros(**t, size);
  (void)(*t)->Close();
}

awaitable<void> mqbTlsAccept(std::shared_ptr<net::socket::TcpListener> l, component::tls::ConfigPtr tls, size_t size) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(mqbTlsConn(*c, tls, size), "bench plain tls");
  }
}

int mqbServe(const std::filesystem::path& dir, const std::string& tunName, size_t size) {
  log::SetLevel(log::LogLevel::SILENT);
  int fd = OpenTun(tunName);
  if (fd < 0) return 1;
  MasqueH3Server h3(fd);
  MasqueH2Server h2(fd, h3.Cert());
  TunReader reader(
      fd,
      [&](std::span<const uint8_t> p) {
        h3.Gather(p);
        h2.Gather(p);
      },
      [&] {
        h3.DeliverGathered();
        h2.DeliverGathered();
      });
  if (!h3.ok() || !h2.ok()) return 1;
  // The plain TLS stream: every connection gets size zero bytes.
  auto pair = component::tls::X509KeyPair(h3.Cert().certPem, h3.Cert().keyPem);
  if (!pair.ok()) return 1;
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  auto tl = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  if (!tl.ok()) return 1;
  const uint16_t tlsPort = (*tl)->Addr()->GetAddrPort()->port;
  Spawn(mqbTlsAccept(*tl, tls, size), "bench plain tls accept");
  // The plain QUIC stream: every stream, once its request ended, gets size
  // zero bytes.
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!u.ok()) return 1;
  const uint16_t quicPort = (*u)->LocalAddr()->GetAddrPort()->port;
  quic::Listener::Options o;
  o.CertificatePEM = h3.Cert().certPem;
  o.KeyPEM = h3.Cert().keyPem;
  o.ALPN = {"krav-bench"};
  o.Transport = mqbQuicConfig();
  auto ql = quic::Listener::Listen(*u, o, [size](quic::StreamPtr s) -> awaitable<void> {
    std::vector<uint8_t> b(256);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n.ok()) break;
    }
    co_await mqbWriteZeros(*s, size);
    (void)s->CloseWrite();
  });
  if (!ql.ok()) return 1;
  WriteFile(dir / "server.pem", h3.Cert().certPem);
  std::vector<unsigned char> spki(static_cast<size_t>(i2d_PUBKEY(h3.Cert().key.get(), nullptr)));
  unsigned char* p = spki.data();
  i2d_PUBKEY(h3.Cert().key.get(), &p);
  WriteFile(dir / "server.pub", mqbBase64(spki));
  WriteFile(dir / "ports.tmp", fmt::format("{} {} {} {}", h3.Port(), h2.Port(), quicPort, tlsPort));
  std::filesystem::rename(dir / "ports.tmp", dir / "ports");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- the core's side ----

template <class T>
T mqbOnLane(awaitable<T> op) {
  auto pr = std::make_shared<std::promise<T>>();
  auto f = pr->get_future();
  SpawnOn(runtime::NextLane().get_executor(), Deliver(std::move(op), pr), "bench");
  return f.get();
}

awaitable<Result<size_t>> mqbReadAll(StreamConn& s, size_t want) {
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < want) {
    auto n = co_await s.Read(b);
    if (!n.ok()) break;
    got += *n;
  }
  co_return got;
}

awaitable<Result<size_t>> mqbTlsDownload(uint16_t port, size_t size) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::socket::TcpConn::Connect(to);
  if (!raw.ok()) co_return raw.error();
  transport::tls::TLSConfig cfg;
  cfg.Host = "masque.test";
  cfg.SkipCertVerify = true;  // a ceiling, not a check
  auto t = co_await transport::tls::StreamTLSConn(Context::Background(), *raw, cfg);
  if (!t.ok()) co_return t.error();
  auto got = co_await mqbReadAll(**t, size);
  (void)(*t)->Close();
  co_return got;
}

awaitable<Result<size_t>> mqbQuicDownload(uint16_t port, size_t size) {
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
  if (!u.ok()) co_return u.error();
  auto base = std::make_shared<component::tls::Config>();
  base->ServerName = "masque.test";
  base->NextProtos = {"krav-bench"};
  base->InsecureSkipVerify = true;  // a ceiling, not a check
  auto tls = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = base});
  if (!tls.ok()) co_return tls.error();
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  auto c = co_await quic::Conn::Dial(Context::Background(), *u, remote, *tls, mqbQuicConfig());
  if (!c.ok()) co_return c.error();
  auto s = co_await (*c)->OpenStream(Context::Background());
  if (!s.ok()) co_return s.error();
  (void)co_await (*s)->Write(Bytes("go"));
  (void)(*s)->CloseWrite();
  auto got = co_await mqbReadAll(**s, size);
  (void)(*c)->CloseWithError(0, "");
  co_return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve")
    return mqbServe(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  const size_t bulk = size_t{1} << 30;
  if (!HaveProgram("/usr/bin/iperf3")) {
    std::fprintf(stderr, "/usr/bin/iperf3 is missing (scripts/setup.sh installs it)\n");
    return 1;
  }
  if (!EnterOwnNetns()) {
    std::fprintf(stderr, "needs root and network namespaces\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::SILENT);
  TempDir dir("krav-e2e-masque");
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  PeerProcess server;
  if (!server.Start({self, "serve", dir.path().string(), kMqBenchTun, std::to_string(bulk)},
                    (dir / "server.log").string())) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  unsigned h3Port = 0, h2Port = 0, quicPort = 0, tlsPort = 0;
  if (std::sscanf(ReadFile(dir / "ports").c_str(), "%u %u %u %u", &h3Port, &h2Port, &quicPort, &tlsPort) != 4) {
    std::fprintf(stderr, "the server gave no ports (see %s)\n", (dir / "server.log").c_str());
    return 1;
  }
  // The far side: the server's TUN device in a namespace with iperf3 -s.
  PeerProcess iperf;
  bool ok = mqbStep("ip netns add " + kMqBenchNs) && mqbStep("ip link set " + kMqBenchTun + " netns " + kMqBenchNs) &&
            mqbStep(mqbIn("ip link set lo up")) && mqbStep(mqbIn("ip addr add 10.9.0.1/24 dev " + kMqBenchTun)) &&
            mqbStep(mqbIn("ip link set " + kMqBenchTun + " up")) &&
            // MQ_TUN_MTU: the far side's MTU (its TCP's segment size offer).
            (!std::getenv("MQ_TUN_MTU") ||
             mqbStep(mqbIn("ip link set " + kMqBenchTun + " mtu " + std::to_string(std::atoi(std::getenv("MQ_TUN_MTU")))))) &&
            iperf.Start({"/usr/sbin/ip", "netns", "exec", kMqBenchNs, "/usr/bin/iperf3", "-s"});
  if (!ok) {
    RemoveNamespace(kMqBenchNs);
    return 1;
  }
  for (int i = 0; i < 250 && !Sh(mqbIn("ss -ltn | grep -q :5201")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EVP_PKEY* client = EVP_EC_gen("P-256");
  std::vector<unsigned char> der(static_cast<size_t>(i2d_PrivateKey(client, nullptr)));
  unsigned char* dp = der.data();
  i2d_PrivateKey(client, &dp);
  EVP_PKEY_free(client);
  auto make = [&](const std::string& network, unsigned port) -> ProxyPtr {
    adapter::outbound::MasqueOption o;
    o.Name = "mq-" + network;
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Network = network;
    o.PrivateKey = mqbBase64(der);
    o.PublicKey = ReadFile(dir / "server.pub");
    o.Ip = "10.9.0.2";
    o.URI = "https://masque.test/";
    o.SNI = "masque.test";
    // MQ_CC: a congestion controller for the HTTP/3 tunnel ("bbr", ...).
    if (const char* cc = std::getenv("MQ_CC")) o.CongestionController = cc;
    auto m = adapter::outbound::NewMasque(o, "");
    if (!m.ok()) {
      std::fprintf(stderr, "adapter: %s\n", m.error().Message().c_str());
      return nullptr;
    }
    return adapter::NewProxy(*m);
  };
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Global);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  const uint16_t corePort = FreeLoopbackPort();
  auto fwd = listener::tunnel::New(fmt::format("127.0.0.1:{}", corePort), "10.9.0.1:5201", "", tunnel::Tunnel(), {});
  if (!fwd.ok()) {
    std::fprintf(stderr, "forward: %s\n", fwd.error().Message().c_str());
    return 1;
  }
  auto use = [&](const ProxyPtr& p) {
    tunnel::ProxyTable table;
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    if (p) table["GLOBAL"] = p;
    tunnel::UpdateProxies(table, {});
  };
  const double gib = double(bulk) / double(1 << 30);
  struct Row {
    double bps = 0, cpu = 0, peerCpu = 0;  // CPU seconds per GiB
    uint64_t drops = 0;                    // UDP datagrams dropped for full buffers
  };
  auto bulkRow = [&](auto download) -> std::optional<Row> {
    auto before = e2e::SelfCpu();
    auto peerBefore = e2e::GroupCpu(server.Pid());
    const uint64_t dropsBefore = mqbUdpDrops();
    auto start = std::chrono::steady_clock::now();
    auto got = download();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got.ok() || *got != bulk) return std::nullopt;
    return Row{double(bulk) * 8 / secs, (e2e::SelfCpu().Total() - before.Total()) / gib,
               (e2e::GroupCpu(server.Pid()).Total() - peerBefore.Total()) / gib, mqbUdpDrops() - dropsBefore};
  };
  auto iperfRow = [&](const ProxyPtr& p, const std::string& extra) -> std::optional<Row> {
    use(p);
    (void)e2e::Iperf("127.0.0.1", corePort, 1, false, 0, "", extra);  // the tunnel comes up
    auto before = e2e::SelfCpu();
    auto peerBefore = e2e::GroupCpu(server.Pid());
    const uint64_t dropsBefore = mqbUdpDrops();
    auto r = e2e::Iperf("127.0.0.1", corePort, seconds, false, 0, "", extra);
    if (!r) return std::nullopt;
    const double g = r->bitsPerSecond / 8 * seconds / double(1 << 30);
    if (g <= 0) return std::nullopt;
    return Row{r->bitsPerSecond, (e2e::SelfCpu().Total() - before.Total()) / g,
               (e2e::GroupCpu(server.Pid()).Total() - peerBefore.Total()) / g, mqbUdpDrops() - dropsBefore};
  };
  // MQ_ONLY=h3 or h2: that transport's rows alone.
  const std::string only = std::getenv("MQ_ONLY") ? std::getenv("MQ_ONLY") : "";
  // MQ_DIR=down or up: that direction's rows alone (a profile of one).
  const std::string dir1 = std::getenv("MQ_DIR") ? std::getenv("MQ_DIR") : "";
  const bool wantDown = dir1 != "up", wantUp = dir1 != "down";
  for (int run = 0; run < runs; ++run) {
    // One tunnel at a time: the server hands the far side's packets to the
    // latest tunnel of each transport, and a second stack with the same
    // address would answer the other's segments with resets.
    std::optional<Row> h3Down, h3Up, h2Down, h2Up;
    if (only != "h2") {
      ProxyPtr overH3 = make("h3", h3Port);
      if (!overH3) return 1;
      if (wantDown) h3Down = iperfRow(overH3, " -R");
      if (wantUp) h3Up = iperfRow(overH3, "");
      use(nullptr);
      (void)overH3->Close();
    }
    if (only != "h3") {
      ProxyPtr overH2 = make("h2", h2Port);
      if (!overH2) return 1;
      if (wantDown) h2Down = iperfRow(overH2, " -R");
      if (wantUp) h2Up = iperfRow(overH2, "");
      use(nullptr);
      (void)overH2->Close();
    }
    std::optional<Row> quicRow, tlsRow;
    // A one-direction profile leaves the plain streams out.
    if (only != "h2" && dir1.empty()) quicRow = bulkRow([&] { return mqbOnLane(mqbQuicDownload(uint16_t(quicPort), bulk)); });
    if (only != "h3" && dir1.empty()) tlsRow = bulkRow([&] { return mqbOnLane(mqbTlsDownload(uint16_t(tlsPort), bulk)); });
    std::printf("run %d: iperf3 TCP %d s per path; plain streams 1 GiB\n", run + 1, seconds);
    std::printf("  %-34s %9s %8s %13s %15s %10s\n", "path", "Gbit/s", "ratio", "core CPU/GiB", "server CPU/GiB",
                "UDP drops");
    auto line = [&only, &dir1](const char* name, const std::optional<Row>& r, const std::optional<Row>& ref) {
      if (!r && (!only.empty() || !dir1.empty())) return;  // left out
      if (!r) {
        std::printf("  %-34s failed\n", name);
        return;
      }
      std::printf("  %-34s %9.3f %8.2f %13.2f %15.2f %10llu\n", name, r->bps / 1e9, ref ? r->bps / ref->bps : 0.0,
                  r->cpu, r->peerCpu, static_cast<unsigned long long>(r->drops));
    };
    line("plain QUIC stream (download)", quicRow, quicRow);
    line("masque HTTP/3, server to core", h3Down, quicRow);
    line("masque HTTP/3, core to server", h3Up, quicRow);
    line("plain TLS stream (download)", tlsRow, tlsRow);
    line("masque HTTP/2, server to core", h2Down, tlsRow);
    line("masque HTTP/2, core to server", h2Up, tlsRow);
  }
  (void)(*fwd)->Close();
  tunnel::UpdateProxies({}, {});
  iperf.Stop();
  server.Stop();
  RemoveNamespace(kMqBenchNs);
  return 0;
}
