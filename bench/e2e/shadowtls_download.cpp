// A large download with curl from a loopback nginx through ss (aes-128-gcm)
// behind shadow-tls v3, against plain ss to the same ss-server, in one run.
// The ShadowTLS test server (a child process of this one) borrows the
// handshake of a loopback nginx TLS 1.3 site; its CPU time is printed apart. Then the time to the first byte of a small file: plain ss,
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
#include <signal.h>
#include <sys/wait.h>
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

// User and system CPU seconds of a process (its ended threads included).
double ProcessCpu(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state, then 10 more before utime (field 14).
  if (std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The ShadowTLS test server in a child process (forked before the core's
// threads exist): its port, and its pid. It ends when the pipe closes.
std::pair<uint16_t, pid_t> StartServerProcess(const std::string& password, uint16_t site, uint16_t data, int& keep) {
  int port[2], hold[2];
  if (::pipe(port) != 0 || ::pipe(hold) != 0) return {0, 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port[0]);
    ::close(hold[1]);
    {
      shadowtls::Server server(3, password, site, data);
      uint16_t p = server.Port();
      (void)!::write(port[1], &p, sizeof p);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(port[1]);
  ::close(hold[0]);
  uint16_t p = 0;
  if (::read(port[0], &p, sizeof p) != sizeof p) p = 0;
  ::close(port[0]);
  keep = hold[1];
  return {p, pid};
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
  int keep = -1;
  auto [stlsPort, stlsPid] = StartServerProcess(stlsPassword, sitePort, ss.port, keep);
  if (stlsPort == 0) {
    std::fprintf(stderr, "the ShadowTLS test server did not start\n");
    return 1;
  }
  auto plain = MakeAdapter(fmt::format(
      R"({{"name":"ss","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm"}})", ss.port, password));
  auto behind = MakeAdapter(fmt::format(
      R"({{"name":"stls","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm","plugin":"shadow-tls",)"
      R"("plugin-opts":{{"host":"localhost","password":"{}","version":3}}}})",
      stlsPort, password, stlsPassword));
  if (!plain || !behind) return 1;

  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  const std::string socks = "--socks5 " + mixed->Address();
  tunnel::SetMode(TunnelMode::Global);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";

  std::printf("%zu MiB from nginx on loopback with curl, ss aes-128-gcm to ss-server, best of %d "
              "(the two paths in turn)\n",
              mib, runs);
  std::printf("%-32s %10s %10s %14s %10s %16s\n", "path", "MB/s", "of ss", "core CPU s/GiB", "of ss",
              "test server s/GiB");
  // The paths take turns, so that the machine's other load falls on both.
  struct Tally {
    const char* name;
    std::shared_ptr<adapter::outbound::ShadowSocks> adapter;
    std::optional<double> best;
    double cpu = 0, server = 0;
    int done = 0;
  } paths[] = {{"plain ss", plain, std::nullopt}, {"ss + shadow-tls v3", behind, std::nullopt}};
  for (int i = 0; i < runs; ++i) {
    for (auto& p : paths) {
      Use(p.adapter);
      const double cpuBefore = e2e::SelfCpu().Total(), serverBefore = ProcessCpu(stlsPid);
      auto s = e2e::CurlDownload(url, socks, size);
      p.cpu += e2e::SelfCpu().Total() - cpuBefore;
      p.server += ProcessCpu(stlsPid) - serverBefore;
      if (!s) continue;
      ++p.done;
      if (!p.best || *s < *p.best) p.best = s;
    }
  }
  double plainRate = 0, plainCpu = 0;
  for (const auto& p : paths) {
    if (!p.best) {
      std::printf("%-32s %10s\n", p.name, "failed");
      continue;
    }
    const double gib = static_cast<double>(p.done) * static_cast<double>(size) / (1 << 30);
    const double rate = static_cast<double>(size) / *p.best / 1e6;
    const double cpu = p.cpu / gib;
    if (plainRate == 0) {
      plainRate = rate;
      plainCpu = cpu;
    }
    std::printf("%-32s %10.0f %10.2f %14.2f %10.2f %16.2f\n", p.name, rate, rate / plainRate, cpu, cpu / plainCpu,
                p.server / gib);
  }
  std::fflush(stdout);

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
  ::close(keep);
  ::waitpid(stlsPid, nullptr, 0);
  return 0;
}
