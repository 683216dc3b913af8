// A large download with curl from a loopback nginx through ss (aes-128-gcm)
// behind shadow-tls v3, against plain ss to the same ss-server, in one run.
// The ShadowTLS test server (threads of this process) borrows the handshake
// of a loopback nginx TLS 1.3 site; its CPU time is taken off the core's and
// printed apart. Then the time to the first byte of a small file: plain ss,
// ss behind shadow-tls v3, and one TLS 1.3 handshake with the site alone
// (the median of many).
//
//   build/bench/e2e/krav_e2e_shadowtls [MiB, default 1024] [runs, default 3] [first-byte samples, default 40]
#include "adapter/outbound/shadowsocks.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "testing/shadowtls_server.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;

std::shared_ptr<adapter::outbound::ShadowSocks> MakeAdapter(const std::string& json) {
  auto entry = structure::ParseJSON(json);
  adapter::outbound::ShadowSocksOption option;
  if (Error e = structure::ProxyDecoder().Decode(*entry->IfMap(), &option)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return nullptr;
  }
  auto ss = adapter::outbound::NewShadowSocks(option);
  if (!ss.ok()) {
    std::fprintf(stderr, "%s\n", ss.error().Message().c_str());
    return nullptr;
  }
  return *ss;
}

void Use(const std::shared_ptr<adapter::outbound::ShadowSocks>& ss) {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["GLOBAL"] = adapter::NewProxy(ss);
  tunnel::UpdateProxies(table, {});
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl's timings (seconds) of n requests: the field named, or b - a for "b-a".
std::vector<double> CurlTimes(const std::string& args, const std::string& fields, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto r = RunCommand("curl -s -o /dev/null -w '" + fields + "' " + args, 20);
    double a = 0, b = 0;
    int got = std::sscanf(r.out.c_str(), "%lf %lf", &a, &b);
    if (r.exitCode != 0 || got < 1) continue;
    out.push_back(got == 2 ? b - a : a);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 40;
  const size_t size = mib << 20;
  if (const char* t = std::getenv("KRAV_E2E_THREADS")) runtime::Start(static_cast<unsigned>(std::atoi(t)));
  for (const char* p : {"/usr/bin/curl", "/usr/sbin/nginx", kSsServerBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  TempDir dir("krav-e2e-stls");
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  {
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  WriteFile(dir / "www" / "small", "first byte\n");
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // The borrowed site: TLS 1.3 with HTTP/2, the test CA trusted by the core.
  TestPKI pki(dir.path());
  component::ca::ResetCertificate();
  if (auto s = component::ca::AddCertificate(pki.ca.certPem); !s) return 1;
  NginxPeer site;
  const uint16_t sitePort = FreeLoopbackPort();
  if (!site.Start(fmt::format("  server {{ listen 127.0.0.1:{} ssl http2; ssl_protocols TLSv1.3; ssl_certificate {}; "
                              "ssl_certificate_key {}; root {}; }}\n",
                              sitePort, pki.certFile, pki.keyFile, (dir / "www").string()),
                  sitePort)) {
    std::fprintf(stderr, "the TLS site did not start\n%s", site.Log().c_str());
    return 1;
  }
  const std::string password = "bench-password", stlsPassword = "bench-stls";
  SsServer ss;
  if (!ss.Start("aes-128-gcm", password)) {
    std::fprintf(stderr, "ss-server did not start\n%s", ss.Log().c_str());
    return 1;
  }
  shadowtls::Server stls(3, stlsPassword, sitePort, ss.port);
  auto plain = MakeAdapter(fmt::format(
      R"({{"name":"ss","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm"}})", ss.port, password));
  auto behind = MakeAdapter(fmt::format(
      R"({{"name":"stls","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm","plugin":"shadow-tls",)"
      R"("plugin-opts":{{"host":"localhost","password":"{}","version":3}}}})",
      stls.Port(), password, stlsPassword));
  if (!plain || !behind) return 1;

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string socks = "--socks5 " + mixed->Address();
  tunnel::SetMode(TunnelMode::Global);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";

  std::printf("%zu MiB from nginx on loopback with curl, ss aes-128-gcm to ss-server, best of %d\n", mib, runs);
  std::printf("%-32s %10s %10s %14s %10s %16s\n", "path", "MB/s", "of ss", "core CPU s/GiB", "of ss",
              "test server s/GiB");
  double plainRate = 0, plainCpu = 0;
  auto measure = [&](const char* name, bool viaServer) {
    std::optional<double> best;
    const double cpuBefore = e2e::SelfCpu().Total(), serverBefore = stls.CpuSeconds();
    const int endedBefore = stls.Snapshot().ended;
    int done = 0;
    for (int i = 0; i < runs; ++i) {
      auto s = e2e::CurlDownload(url, socks, size);
      if (s) ++done;
      if (s && (!best || *s < *best)) best = s;
    }
    if (viaServer) stls.WaitFor([&](const shadowtls::Seen& s) { return s.ended >= endedBefore + runs; });
    const double server = stls.CpuSeconds() - serverBefore;
    const double gib = static_cast<double>(done) * static_cast<double>(size) / (1 << 30);
    if (!best) {
      std::printf("%-32s %10s\n", name, "failed");
      return;
    }
    const double rate = static_cast<double>(size) / *best / 1e6;
    const double cpu = (e2e::SelfCpu().Total() - cpuBefore - server) / gib;
    if (plainRate == 0) {
      plainRate = rate;
      plainCpu = cpu;
    }
    std::printf("%-32s %10.0f %10.2f %14.2f %10.2f %16.2f\n", name, rate, rate / plainRate, cpu, cpu / plainCpu,
                server / gib);
    std::fflush(stdout);
  };
  Use(plain);
  measure("plain ss", false);
  Use(behind);
  measure("ss + shadow-tls v3", true);

  const std::string small = "http://127.0.0.1:" + std::to_string(nginx.port) + "/small";
  Use(plain);
  const double plainFirst = Median(CurlTimes(socks + " " + small, "%{time_starttransfer}", samples));
  Use(behind);
  const double stlsFirst = Median(CurlTimes(socks + " " + small, "%{time_starttransfer}", samples));
  const double handshake =
      Median(CurlTimes(fmt::format("--cacert {} --resolve localhost:{}:127.0.0.1 https://localhost:{}/small",
                                   pki.caFile, sitePort, sitePort),
                       "%{time_connect} %{time_appconnect}", samples));
  std::printf("\ntime to the first byte of a small file, median of %d (ms)\n", samples);
  std::printf("%-40s %8.2f\n", "plain ss", plainFirst * 1e3);
  std::printf("%-40s %8.2f\n", "one TLS 1.3 handshake with the site", handshake * 1e3);
  std::printf("%-40s %8.2f  (%.2f of the two above)\n", "ss + shadow-tls v3", stlsFirst * 1e3,
              stlsFirst / (plainFirst + handshake));
  (void)mixed->Close();
  tunnel::OnSuspend();
  component::ca::ResetCertificate();
  return 0;
}
