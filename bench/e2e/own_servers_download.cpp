// A large download with curl from a loopback nginx through pairs of the
// core's own adapter and listener in one process: snell (version 4, with
// reuse), mieru (TCP), anytls (TLS) and the trojan pair over TLS (the
// stream-relay anchor). Each path has its own mixed port whose traffic the
// adapter carries to the matching listener, whose flows go direct. Prints
// the best of a few downloads per path, its ratio to the direct one, and
// the process's CPU seconds in it (adapter and listener together).
//
//   build/bench/e2e/krav_e2e_own_servers [size in MiB, default 1024] [runs, default 3]
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/log/log.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "downloads.hpp"
#include "e2e.hpp"
#include "listener/anytls/anytls.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/snell/snell.hpp"
#include "listener/trojan/trojan.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <fmt/format.h>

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

// Builds an adapter from a JSON object written the way a proxy entry of the config is. An entry
// that ParseProxy rejects is printed and comes back as null, which main looks for once the whole
// table is filled.
ProxyPtr ownAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  if (!p.ok()) {
    std::fprintf(stderr, "adapter: %s\n", p.error().Message().c_str());
    return nullptr;
  }
  return *p;
}

// Pins what a server listener accepts to the table's DIRECT entry, so a flow leaves for nginx
// instead of entering an adapter again.
adapter::inbound::Additions serverAdditions(const char* name) {
  return {adapter::inbound::WithInName(name), adapter::inbound::WithSpecialProxy("DIRECT")};
}

// The port a listener really got, since one configured with port 0 learns it only on binding. The
// list must hold an address: at() throws on an empty one.
uint16_t portOf(const std::vector<AddrPtr>& addrs) { return addrs.at(0)->GetAddrPort()->port; }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A shift by 20 turns MiB into bytes: 1024 gives 1073741824.
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  NginxPeer nginx;
  uint16_t httpPort = FreeLoopbackPort();
  // Doubled braces come out of fmt as single ones, so {{dir}} reaches NginxPeer as the literal
  // text {dir}, while the lone {} takes the port.
  if (!nginx.Start(fmt::format("  sendfile on;\n  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n", httpPort),
                   httpPort)) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.Log().c_str());
    return 1;
  }
  {
    // ftruncate sets the length without writing data, so a large size needs hardly any disk space.
    // The file may follow the start of nginx, which opens it by name on each request.
    int fd = ::open((nginx.Www() / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/big";
  TempDir dir{"krav-own-servers"};
  TestPKI pki{dir.path()};
  // The trojan and anytls adapters have to accept the leaf certificate made here, so the CA that
  // signed it is added to the core's own set.
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);

  log::SetLevel(log::LogLevel::SILENT);
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  auto tunnel = tunnel::Tunnel();

  listener::config::TrojanServer ts;
  ts.Enable = true;
  ts.Listen = "127.0.0.1:0";
  ts.Users = {{"bench", "pw"}};
  // The leaf comes first and its issuer after it, the order TLS expects of a chain.
  ts.Certificate = pki.leaf.certPem + pki.ca.certPem;
  ts.PrivateKey = pki.leaf.keyPem;
  auto trojan = listener::trojan::Listener::New(tunnel, serverAdditions("tj"), ts, {true, "tj"});
  listener::config::SnellConfig ss;
  ss.Listen = "127.0.0.1:0";
  ss.Psk = "bench-psk";
  // Version and psk must equal those in the snell-out entry below.
  ss.Version = 4;
  ss.UDP = true;
  auto snell = listener::snell::Listener::New(tunnel, serverAdditions("sn"), ss, {true, "sn"});
  listener::config::AnyTLSServer as;
  as.Enable = true;
  as.Listen = "127.0.0.1:0";
  as.Users = {{"bench", "pw"}};
  as.Certificate = ts.Certificate;
  as.PrivateKey = ts.PrivateKey;
  auto anytls = listener::anytls::Listener::New(tunnel, serverAdditions("at"), as, {true, "at"});
  // Mieru gets its port as config text and the adapter entry repeats it, so a free one is picked
  // beforehand instead of listening on port 0.
  uint16_t mieruPort = FreeLoopbackPort();
  auto mieruEntry = structure::ParseJSON(fmt::format(
      R"({{"name": "mi", "listen": "127.0.0.1", "port": "{}", "proxy": "DIRECT", "transport": "TCP",
          "users": {{"bench": "pw"}}, "allow-private-destinations": true}})",
      mieruPort));
  auto mieru = listener::inbound::Parse("mieru", *mieruEntry->IfMap());
  if (!trojan.ok() || !snell.ok() || !anytls.ok() || !mieru.ok()) {
    std::fprintf(stderr, "a listener did not start\n");
    return 1;
  }
  // Parse only builds the mieru listener; it needs this separate call to listen, unlike the other
  // three, which come from New. An Error converts to true when it holds a failure.
  if (Error e = (*mieru)->Listen(tunnel)) {
    std::fprintf(stderr, "mieru: %s\n", e.Message().c_str());
    return 1;
  }

  // The keys are what WithSpecialProxy refers to, so they must match the names given to the
  // listeners and mixed ports. A download goes from curl to a mixed port, its "-out" adapter, the
  // matching listener, DIRECT and then nginx.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["trojan-out"] = ownAdapter(fmt::format(
      R"({{"name": "trojan-out", "type": "trojan", "server": "127.0.0.1", "port": {}, "password": "pw",
          "sni": "localhost"}})",
      portOf((*trojan)->AddrList())));
  table["snell-out"] = ownAdapter(fmt::format(
      R"({{"name": "snell-out", "type": "snell", "server": "127.0.0.1", "port": {}, "psk": "bench-psk",
          "version": 4, "reuse": true}})",
      portOf((*snell)->AddrList())));
  table["mieru-out"] = ownAdapter(fmt::format(
      R"({{"name": "mieru-out", "type": "mieru", "server": "127.0.0.1", "port": {}, "transport": "TCP",
          "username": "bench", "password": "pw"}})",
      mieruPort));
  table["anytls-out"] = ownAdapter(fmt::format(
      R"({{"name": "anytls-out", "type": "anytls", "server": "127.0.0.1", "port": {}, "password": "pw",
          "sni": "localhost"}})",
      portOf((*anytls)->AddrList())));
  for (const auto& [name, p] : table)
    if (!p) return 1;
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  // The mixed ports' special proxy has to win over this mode, or the pair rows would measure plain
  // direct connections.
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();

  // One mixed port per adapter.
  std::vector<listener::mixed::ListenerPtr> ports;
  // The direct row has no CPU function, as its bytes never pass through this process.
  std::vector<Path> paths = {{"direct", "--noproxy '*'", nullptr}};
  for (const char* name : {"trojan-out", "snell-out", "mieru-out", "anytls-out"}) {
    auto m = listener::mixed::New("127.0.0.1:0", tunnel, {adapter::inbound::WithSpecialProxy(name)});
    if (!m.ok()) return 1;
    ports.push_back(*m);
    // Keeps the part before the dash: "trojan-out" has it at index 6, which gives "trojan pair".
    // Each name in the loop needs a dash.
    std::string label = std::string(name, std::string_view(name).find('-')) + " pair";
    paths.push_back({label, "--socks5-hostname " + (*m)->Address(), [] { return CpuSeconds(); }});
  }
  std::printf("%zu MiB from nginx on loopback with curl through the core's own adapter and listener, best of %d\n",
              mib, runs);
  // The divisor is the size of one download in GiB: 1.00 for 1024 MiB, 0.50 for 512.
  std::printf("(the CPU column is the core's whole process; per GiB: divide by %.2f)\n",
              double(size) / double(1 << 30));
  CompareDownloads(paths, url, size, runs);
  // The entry ports close first, so no new download can come in while the mieru listener and the
  // tunnel behind them stop.
  for (auto& m : ports) (void)m->Close();
  (void)(*mieru)->Close();
  tunnel::OnSuspend();
  return 0;
}
