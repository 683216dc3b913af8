// The core's QUIC listeners against its own adapters, all in this process:
// 1 GiB from a loopback nginx with curl through a mixed port whose traffic
// the tuic (v5), hysteria2 or trusttunnel (HTTP/3) adapter carries to the
// matching listener, whose flows go direct; beside ngtcp2's examples
// (gtlsclient fetching the same file from gtlsserver, the bare QUIC
// ceiling), in one run. Then datagrams per second through the tuic and
// hysteria2 pairs to a loopback UDP echo, beside the echo reached directly.
//
//   build-rel/bench/e2e/krav_e2e_quic_servers [MiB, default 1024] [runs, default 3]
//       [datagram seconds per path, default 3]
//
// The CPU column of the pairs is this whole process (adapter, listener,
// mixed port), that of the examples client and server together.
// KRAV_E2E_DEBUG_LOG=1 turns the core's debug log on.
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "listener/hysteria2/hysteria2.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/trusttunnel/trusttunnel.hpp"
#include "listener/tuic/tuic.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace krav;
using namespace krav::testsupport;
using namespace krav::e2e;

namespace {

// Both ends of a pair are fed from these constants, the listener through its Users and the adapter
// through its JSON, so an edit here keeps the two in step. The uuid goes to the tuic pair alone,
// the password to all three.
const char* kQsUuid = "4b3f1a52-6c1d-4e7f-8a90-b1c2d3e4f567";
const char* kQsPassword = "bench-quic-servers-pw";

// Takes the JSON text of one proxy, which has to be an object, through the core's own proxy
// parser. A proxy the parser refuses is printed and comes back as null, which main checks before
// it fills the proxy table.
ProxyPtr qsAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  if (!p.ok()) {
    std::fprintf(stderr, "adapter: %s\n", p.error().Message().c_str());
    return nullptr;
  }
  return *p;
}

// What a listener attaches to its incoming flows: its own name, and DIRECT as their proxy. The
// second sends a flow that has left the QUIC connection on to nginx or the echo and not into a
// pair again.
adapter::inbound::Additions qsAdditions(const char* name) {
  return {adapter::inbound::WithInName(name), adapter::inbound::WithSpecialProxy("DIRECT")};
}

// The listeners bind port 0, so the port in use is known only from the bound address. An empty
// list throws from at().
uint16_t qsPort(const std::vector<AddrPtr>& addrs) { return addrs.at(0)->GetAddrPort()->port; }

// Datagrams of `size` bytes to the echo through a proxy's UDP flow, in
// rounds of `window` sent and then read back (a round ends early after
// 200 ms without an answer: the rest count as lost), for `seconds`.
struct EchoRate {
  // Counts answers read back, not datagrams sent, over the measured time.
  double perSecond = 0;
  double lostPercent = 0;
};

// The proxy is taken by value, so the coroutine holds its own reference across every suspension. A
// failed open or write ends the measurement with that error, while a failed read ends just the
// current round.
awaitable<Result<EchoRate>> qsEchoRounds(ProxyPtr proxy, uint16_t echoPort, int seconds) {
  constexpr size_t kSize = 1000;
  constexpr int kWindow = 32;
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echoPort;
  auto pc = co_await proxy->ListenPacketContext(Context::Background(), m);
  if (!pc.ok()) co_return pc.error();
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), echoPort);
  // The read buffer holds the largest possible UDP payload, so an answer is not cut short.
  std::vector<uint8_t> out(kSize, 0x5a), in(65535);
  uint64_t sent = 0, got = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // The clock is looked at between rounds only, so the last round can run past the end. That is
  // why the rate is divided by the time really spent and not by the seconds asked for.
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < kWindow; ++i) {
      auto w = co_await (*pc)->WriteTo(out, to);
      if (!w.ok()) co_return w.error();
      ++sent;
    }
    // The deadline is set anew for each read, so the 200 ms bound one wait and not the whole
    // round. With 30 of 32 answered, the 31st read times out and the next round begins; an answer
    // that arrives later is read there and still counts.
    for (int i = 0; i < kWindow; ++i) {
      (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
      auto r = co_await (*pc)->ReadFrom(in);
      if (!r.ok()) break;
      ++got;
    }
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*pc)->Close();
  // With 3200 sent and 3168 read back in 3 s this gives 1056 per second and 1 % lost. With 0
  // seconds no round runs, and the test on sent avoids dividing zero by zero.
  co_return EchoRate{double(got) / spent, sent ? 100.0 * double(sent - got) / double(sent) : 0};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int echoSeconds = argc > 3 ? std::atoi(argv[3]) : 3;
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, "/usr/sbin/gtlsserver", "/usr/bin/gtlsclient"})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir{"krav-quic-servers"};
  std::filesystem::create_directories(dir / "www");
  {
    // A sparse file: nginx and gtlsserver send it from the page cache.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";
  TestPKI pki{dir.path()};
  // The reset comes before the add, so that the store holds the test CA when the adapters check
  // the listeners' certificates against it.
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  log::SetLevel(std::getenv("KRAV_E2E_DEBUG_LOG") ? log::LogLevel::DEBUG : log::LogLevel::SILENT);
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  auto tunnel = tunnel::Tunnel();
  // The leaf stands first because TLS expects the server's own certificate ahead of its issuer's.
  const std::string cert = pki.leaf.certPem + pki.ca.certPem;

  listener::config::TuicServer tu;
  tu.Enable = true;
  tu.Listen = "127.0.0.1:0";
  tu.Users = {{kQsUuid, kQsPassword}};
  tu.Certificate = cert;
  tu.PrivateKey = pki.leaf.keyPem;
  auto tuic = listener::tuic::Listener::New(tunnel, qsAdditions("tu"), tu, {true, "tu"});
  listener::config::Hysteria2Server hy;
  hy.Enable = true;
  hy.Listen = "127.0.0.1:0";
  hy.Users = {{"bench", kQsPassword}};
  hy.Certificate = cert;
  hy.PrivateKey = pki.leaf.keyPem;
  auto hysteria2 = listener::hysteria2::Listener::New(tunnel, qsAdditions("hy"), hy, {true, "hy"});
  listener::config::TrustTunnelServer tt;
  tt.Enable = true;
  tt.Listen = "127.0.0.1:0";
  tt.Users = {{"bench", kQsPassword}};
  tt.Certificate = cert;
  tt.PrivateKey = pki.leaf.keyPem;
  // Matches "quic":true in the adapter's JSON: this pair is to run over HTTP/3, which needs UDP.
  tt.Network = {"udp"};
  auto trusttunnel = listener::trusttunnel::Listener::New(tunnel, qsAdditions("tt"), tt, {true, "tt"});
  if (!tuic.ok() || !hysteria2.ok() || !trusttunnel.ok()) {
    // Each error is read only where its listener failed, and all three are tried before this
    // point, so one run reports every listener that did not start.
    for (const Error* e : {tuic.ok() ? nullptr : &tuic.error(), hysteria2.ok() ? nullptr : &hysteria2.error(),
                           trusttunnel.ok() ? nullptr : &trusttunnel.error()})
      if (e) std::fprintf(stderr, "listener: %s\n", e->Message().c_str());
    return 1;
  }

  // The name is at once the key in the proxy table, the special proxy of the pair's mixed port and
  // the label of its row, so it has to be unique. The datagrams flag picks the pairs for the UDP
  // part.
  struct Pair {
    const char* name;
    ProxyPtr adapter;
    bool datagrams;
  };
  // Built after the listeners, since each JSON carries its listener's bound port. The doubled
  // braces are fmt's escape for single ones.
  std::vector<Pair> pairs = {
      {"tuic v5 pair", qsAdapter(fmt::format(
                           R"({{"name":"tu","type":"tuic","server":"127.0.0.1","port":{},"sni":"localhost",)"
                           R"("uuid":"{}","password":"{}","udp":true}})",
                           qsPort((*tuic)->AddrList()), kQsUuid, kQsPassword)),
       true},
      {"hysteria2 pair", qsAdapter(fmt::format(
                             R"({{"name":"hy","type":"hysteria2","server":"127.0.0.1","port":{},"sni":"localhost",)"
                             R"("password":"{}","udp":true}})",
                             qsPort((*hysteria2)->AddrList()), kQsPassword)),
       true},
      {"trusttunnel h3 pair", qsAdapter(fmt::format(
                                  R"({{"name":"tt","type":"trusttunnel","server":"127.0.0.1","port":{},)"
                                  R"("sni":"localhost","username":"bench","password":"{}","quic":true}})",
                                  qsPort((*trusttunnel)->AddrList()), kQsPassword)),
       false},
  };
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  for (const auto& p : pairs) {
    if (!p.adapter) return 1;
    table[p.name] = p.adapter;
  }
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  // Direct mode needs no rules. A download still takes its pair because its mixed port names that
  // pair as special proxy.
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // Entry i serves pairs[i]. A port that fails to open ends the program, so the indexes cannot
  // drift apart.
  std::vector<listener::mixed::ListenerPtr> ports;
  for (const auto& p : pairs) {
    auto m = listener::mixed::New("127.0.0.1:0", tunnel, {adapter::inbound::WithSpecialProxy(p.name)});
    if (!m.ok()) return 1;
    ports.push_back(*m);
  }

  // Each round: the examples, then every pair, in an order turned by one
  // each round; the best of the rounds per path.
  const size_t kPaths = pairs.size() + 1;
  // The 1e18 marks a path without a finished run, and the tests against 1e17 below recognise it.
  std::vector<double> best(kPaths, 1e18), cpu(kPaths, 0), spreadLow(kPaths, 1e18), spreadHigh(kPaths, 0);
  double exClient = 0, exServer = 0;
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < kPaths; ++k) {
      // With four paths, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so no path keeps the
      // same place in consecutive rounds. Index 0 is the examples, and index i is pairs[i - 1].
      const size_t which = (k + size_t(r)) % kPaths;
      double seconds = 0, spent = 0;
      if (which == 0) {
        auto ex = RunGtlsPair(dir, dir / "www", "big");
        if (!ex) continue;
        seconds = ex->seconds;
        spent = ex->clientCpu + ex->serverCpu;
        // Has to compare before best[0] is overwritten further down, so that the client and server
        // split belongs to the run that is kept.
        if (seconds < best[0]) exClient = ex->clientCpu, exServer = ex->serverCpu;
      } else {
        // CpuSeconds is a running total, so the cost of one download is the difference around it.
        const double before = CpuSeconds();
        auto s = CurlDownload(url, "--socks5 " + ports[which - 1]->Address(), size, 600);
        spent = CpuSeconds() - before;
        if (!s) {
          std::fprintf(stderr, "%s: the download failed\n", pairs[which - 1].name);
          continue;
        }
        seconds = *s;
      }
      const double rate = double(size) / seconds / 1e6;
      spreadLow[which] = std::min(spreadLow[which], rate);
      spreadHigh[which] = std::max(spreadHigh[which], rate);
      // The CPU time kept is that of the fastest run, not the lowest one seen.
      if (seconds < best[which]) {
        best[which] = seconds;
        cpu[which] = spent;
      }
    }
  }
  // CPU is given per binary GiB but rates in decimal MB. For 256 MiB gib is 0.25, so 0.5 s of CPU
  // shows as 2.00 s/GiB.
  const double gib = double(size) / double(1ull << 30);
  std::printf("%zu MiB on loopback, best of %d (each row's range of MB/s beside it)\n", mib, runs);
  std::printf("  %-26s %8s %15s %12s %14s\n", "path", "MB/s", "range", "of ngtcp2", "CPU s/GiB");
  for (size_t k = 0; k < kPaths; ++k) {
    const char* name = k == 0 ? "gtlsclient <- gtlsserver" : pairs[k - 1].name;
    if (best[k] > 1e17) {
      std::printf("  %-26s %8s\n", name, "failed");
      continue;
    }
    // Every path moves the same number of bytes, so the inverse ratio of the times is the ratio of
    // the rates: 1.2 s for ngtcp2 against 2.0 s for a pair gives 0.60. Without a finished ngtcp2
    // run the column shows 0.00.
    std::printf("  %-26s %8.0f %7.0f-%-7.0f %12.2f %14.2f\n", name, double(size) / best[k] / 1e6, spreadLow[k],
                spreadHigh[k], best[k] < 1e17 && best[0] < 1e17 ? best[0] / best[k] : 0.0, cpu[k] / gib);
  }
  if (best[0] < 1e17)
    std::printf("  (ngtcp2's CPU: client %.2f + server %.2f s/GiB)\n", exClient / gib, exServer / gib);
  std::printf("  goal: each pair >= 0.6 x the ngtcp2 pair\n");
  // Puts the download table out before the UDP part, which prints nothing while a path is being
  // measured, even when stdout is a buffered pipe.
  std::fflush(stdout);

  // Datagrams: 1000-byte payloads, 32 per round.
  UdpEcho echo;
  std::printf("\nUDP echo, 1000-byte datagrams in rounds of 32, %d s per path\n", echoSeconds);
  std::vector<std::pair<std::string, ProxyPtr>> udpPaths = {{"direct to the echo", table["DIRECT"]}};
  for (const auto& p : pairs)
    if (p.datagrams) udpPaths.push_back({p.name, p.adapter});
  double directRate = 0;
  for (const auto& [name, proxy] : udpPaths) {
    auto f = Start(qsEchoRounds(proxy, echo.port, echoSeconds));
    // The 30 s on top leave room for opening the flow and for the last round.
    auto r = Get(f, std::chrono::seconds(echoSeconds + 30));
    if (!r.ok()) {
      std::printf("  %-26s failed: %s\n", name.c_str(), r.error().Message().c_str());
      continue;
    }
    if (directRate == 0) directRate = r->perSecond;
    std::printf("  %-26s %10.0f datagrams/s %6.2f%% lost %6.2f of direct\n", name.c_str(), r->perSecond,
                r->lostPercent, r->perSecond / directRate);
  }

  // The entry ports close first, so no new download can enter a pair while the table is emptied
  // and the listeners go down.
  for (auto& m : ports) (void)m->Close();
  tunnel::UpdateProxies({}, {});
  (void)(*tuic)->Close();
  (void)(*hysteria2)->Close();
  (void)(*trusttunnel)->Close();
  tunnel::OnSuspend();
  return 0;
}
