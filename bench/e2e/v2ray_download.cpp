// A large download with curl from a loopback nginx through VMess and VLESS:
// the core's vmess adapter (aes-128-gcm over TCP, WebSocket and TLS) and
// vless adapter (over TLS and WebSocket over TLS), each behind the core's
// mixed port, against v2ray 4.34
// as the client with the same settings, all to one v2ray 4.34 server, and
// the direct download, in one run. Prints the best of a few downloads per
// path, its ratio to the direct one, and the CPU seconds the client side
// spent on it (this whole process for the core; v2ray's process group).
// Then an https download (TLS 1.3, AES-128-GCM) through the core's vless
// adapter over TLS with flow none and with XTLS Vision, both to the Vision
// server half of the tests in this process (no Debian server speaks
// Vision), so their CPU seconds hold both halves.
//
//   build/bench/e2e/krav_e2e_v2ray [size in MiB, default 1024] [runs, default 3] [only the paths naming this]
#include "adapter/outbound/vless.hpp"
#include "adapter/outbound/vmess.hpp"
#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "e2e.hpp"
#include "testing/stream_peers.hpp"
#include "testing/vision_peers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace krav;
using namespace krav::testsupport;

// The v2ray server's inbounds, the v2ray client's outbounds and the core's entries below are
// formatted with this one id, so both clients log in as the same user.
const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One row of the table. The name is also data: a leading "core " or "v2ray " decides how the row
// is paired for the ratios, a leading "v2ray" drops it when that client is not up, and "direct"
// escapes the name filter.
struct Path {
  std::string name;
  ProxyPtr core;  // null: not through the core
  std::string proxyArgs;
  // A running counter of CPU seconds, read before and after a download. Null for the direct rows,
  // which print "-" instead.
  std::function<double()> cpu;
  std::string url;  // empty: the plain http download
};

// Builds a proxy from one JSON entry through the config parser. The text must hold an object at
// its top level, as its map is taken without a check. Bad JSON and a refused entry both give null;
// the second also prints its reason.
ProxyPtr parse(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return nullptr;
  auto p = adapter::ParseProxy(*v->IfMap());
  if (!p.ok()) std::fprintf(stderr, "%s\n", p.error().Message().c_str());
  return p.ok() ? *p : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A substring of the row names: "vmess ws" keeps the core's and v2ray's row of that name. Empty
  // keeps the whole list.
  const std::string only = argc > 3 ? argv[3] : "";
  const size_t size = mib << 20;
  for (const char* p : {"/usr/bin/curl", kNginxBin, kV2rayBin})
    if (!HaveProgram(p)) {
      std::fprintf(stderr, "%s is missing (scripts/setup.sh installs it)\n", p);
      return 1;
    }
  // Declared before the servers that read from it, so it is destroyed after them.
  TempDir dir("krav-e2e-v2ray");
  TestPKI pki(dir.path());
  std::filesystem::create_directories(dir / "www");
  {
    // Extending an empty file with ftruncate gives zeros without writing the data, so even a large
    // size is ready at once. The length must be exactly size, since CurlDownload is given that
    // number and the rates are computed from it.
    int fd = ::open((dir / "www" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big";

  // The ports are chosen before the server starts because its config text has to name them, and
  // the client's outbounds and the core's entries have to repeat them.
  uint16_t vmTcp = FreeLoopbackPort(), vmTls = FreeLoopbackPort(), vlTls = FreeLoopbackPort();
  uint16_t vmWs = FreeLoopbackPort(), vlWsTls = FreeLoopbackPort();
  // A fragment to paste into the inbounds' streamSettings. Its doubled braces become single ones
  // here; it later goes into the server config as an argument, whose braces fmt does not read
  // again.
  std::string tls = fmt::format(R"("security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                                pki.certFile, pki.keyFile);
  V2rayPeer server;
  // The placeholders fill by position: port, id, then the TLS fragment where the inbound has one,
  // so a change to an inbound must be matched in the argument list. Start is handed the first port
  // alone, hence the separate waits for the other four before anything connects.
  if (!server.Start(fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[
      {{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}},
      {{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{{}}}}},
      {{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},"streamSettings":{{{}}}}},
      {{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}},
      {{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/vl"}},{}}}}}],
    "outbounds":[{{"protocol":"freedom"}}]}})",
                                vmTcp, kUUID, vmTls, kUUID, tls, vlTls, kUUID, tls, vmWs, kUUID, vlWsTls, kUUID, tls),
                    vmTcp) ||
      !server.process.WaitForPort(vmTls) || !server.process.WaitForPort(vlTls) || !server.process.WaitForPort(vmWs) ||
      !server.process.WaitForPort(vlWsTls)) {
    std::fprintf(stderr, "v2ray server did not start\n%s", server.Log().c_str());
    return 1;
  }

  // v2ray as the client: one SOCKS inbound per path, routed to its outbound.
  uint16_t sTcp = FreeLoopbackPort(), sTls = FreeLoopbackPort(), sVl = FreeLoopbackPort();
  uint16_t sWs = FreeLoopbackPort(), sVlWs = FreeLoopbackPort();
  // Not passed through fmt as a format string, so its braces are single. With allowInsecure
  // v2ray's client takes the test certificate without knowing its CA.
  std::string clientTls = R"("security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})";
  V2rayPeer client;
  // The SOCKS port curl is pointed at selects the protocol: sWs is inbound "d", whose rule leads
  // to outbound "od", which speaks VMess over WebSocket to vmWs with path /vm. A client that fails
  // to start does not end the run; its rows are left out and the core is still measured.
  bool haveClient = client.Start(
      fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[
      {{"tag":"a","listen":"127.0.0.1","port":{},"protocol":"socks"}},
      {{"tag":"b","listen":"127.0.0.1","port":{},"protocol":"socks"}},
      {{"tag":"c","listen":"127.0.0.1","port":{},"protocol":"socks"}},
      {{"tag":"d","listen":"127.0.0.1","port":{},"protocol":"socks"}},
      {{"tag":"e","listen":"127.0.0.1","port":{},"protocol":"socks"}}],
    "outbounds":[
      {{"tag":"oa","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}}}},
      {{"tag":"ob","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{{}}}}},
      {{"tag":"oc","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{{}}}}},
      {{"tag":"od","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}},
      {{"tag":"oe","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/vl"}},{}}}}}],
    "routing":{{"rules":[{{"type":"field","inboundTag":["a"],"outboundTag":"oa"}},{{"type":"field","inboundTag":["b"],"outboundTag":"ob"}},{{"type":"field","inboundTag":["c"],"outboundTag":"oc"}},{{"type":"field","inboundTag":["d"],"outboundTag":"od"}},{{"type":"field","inboundTag":["e"],"outboundTag":"oe"}}]}}}})",
                  sTcp, sTls, sVl, sWs, sVlWs, vmTcp, kUUID, vmTls, kUUID, clientTls, vlTls, kUUID, clientTls, vmWs, kUUID,
                  vlWsTls, kUUID, clientTls),
      sTcp);
  haveClient = haveClient && client.process.WaitForPort(sTls) && client.process.WaitForPort(sVl) &&
               client.process.WaitForPort(sWs) && client.process.WaitForPort(sVlWs);

  // One port serves the core's rows in turn; what changes between them is the proxy behind it,
  // swapped in the loop below.
  auto mixed = e2e::StartCoreMixedPort();
  if (!mixed) return 1;
  // The core's TLS entries name localhost and do not turn verification off, so the test CA has to
  // be added before the first of them runs.
  component::ca::ResetCertificate();
  (void)component::ca::AddCertificate(pki.ca.certPem);
  // In global mode connections go to the table's GLOBAL entry without any rules, which lets the
  // loop choose the path by replacing that entry.
  tunnel::SetMode(TunnelMode::Global);
  std::string socks = "--socks5 " + mixed->Address();
  // The extra text is pasted right before the closing brace, so it must be empty or start with a
  // comma. As an argument it keeps its braces single, as in the ws-opts of the WebSocket row.
  auto vmessEntry = [&](uint16_t port, const char* extra) {
    return parse(fmt::format(R"({{"name":"b","type":"vmess","server":"127.0.0.1","port":{},"uuid":"{}","alterId":0,"cipher":"aes-128-gcm"{}}})",
                             port, kUUID, extra));
  };
  // Used when a v2ray row runs, and those rows are skipped if the client did not come up.
  pid_t group = client.process.Pid();
  auto v2cpu = [group] { return e2e::GroupCpuSeconds(group); };
  // The https server and the Vision server half.
  uint16_t httpsPort = FreeLoopbackPort();
  NginxPeer https;
  // Serves the same www directory, so the https rows fetch the same file and size. Protocol and
  // cipher are pinned so that the rows with flow none and with Vision carry the same inner TLS.
  if (!https.Start(fmt::format("  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; "
                               "ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256; "
                               "root {}; }}\n",
                               httpsPort, pki.certFile, pki.keyFile, (dir / "www").string()),
                   httpsPort)) {
    std::fprintf(stderr, "nginx with TLS did not start\n%s", https.Log().c_str());
    return 1;
  }
  const std::string httpsURL = "https://127.0.0.1:" + std::to_string(httpsPort) + "/big";
  // Put in front of the proxy arguments, hence the space at its end.
  const std::string cacert = "--cacert " + pki.caFile + " ";
  VisionServer::Options vo;
  // The leaf comes first and its issuer after it, the order TLS expects of a chain.
  vo.certPem = pki.leaf.certPem + pki.ca.certPem;
  vo.keyPem = pki.leaf.keyPem;
  VisionServer visionServer(vo);
  // Like vmessEntry, but aimed at the Vision server in this process; the extra text is empty for
  // flow none.
  auto vlessToHalf = [&](const char* extra) {
    return parse(fmt::format(R"({{"name":"b","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","tls":true,)"
                             R"("servername":"localhost"{}}})",
                             visionServer.Port(), kUUID, extra));
  };
  // The order counts. "direct" comes first to set the base rate, "direct https" precedes the rows
  // measured against it, and a core row stands before the v2ray row that looks it up. Rows that
  // give no url leave it empty and fetch over plain http.
  std::vector<Path> paths = {
      {"direct", nullptr, "--noproxy '*'", nullptr},
      {"core vmess tcp", vmessEntry(vmTcp, ""), socks, e2e::CpuSeconds},
      {"v2ray vmess tcp", nullptr, "--socks5 127.0.0.1:" + std::to_string(sTcp), v2cpu},
      {"core vmess tls", vmessEntry(vmTls, R"(,"tls":true,"servername":"localhost")"), socks, e2e::CpuSeconds},
      {"v2ray vmess tls", nullptr, "--socks5 127.0.0.1:" + std::to_string(sTls), v2cpu},
      {"core vless tls",
       parse(fmt::format(R"({{"name":"b","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","tls":true,"servername":"localhost"}})",
                         vlTls, kUUID)),
       socks, e2e::CpuSeconds},
      {"v2ray vless tls", nullptr, "--socks5 127.0.0.1:" + std::to_string(sVl), v2cpu},
      {"core vmess ws", vmessEntry(vmWs, R"(,"network":"ws","ws-opts":{"path":"/vm"})"), socks, e2e::CpuSeconds},
      {"v2ray vmess ws", nullptr, "--socks5 127.0.0.1:" + std::to_string(sWs), v2cpu},
      {"core vless ws tls",
       parse(fmt::format(R"({{"name":"b","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","tls":true,"servername":"localhost",)"
                         R"("network":"ws","ws-opts":{{"path":"/vl"}}}})",
                         vlWsTls, kUUID)),
       socks, e2e::CpuSeconds},
      {"v2ray vless ws tls", nullptr, "--socks5 127.0.0.1:" + std::to_string(sVlWs), v2cpu},
      {"direct https", nullptr, cacert + "--noproxy '*'", nullptr, httpsURL},
      {"core vless https", vlessToHalf(""), cacert + socks, e2e::CpuSeconds, httpsURL},
      {"core vision https", vlessToHalf(R"(,"flow":"xtls-rprx-vision")"), cacert + socks, e2e::CpuSeconds, httpsURL},
  };

  std::printf("%zu MiB from nginx on loopback with curl through a v2ray 4.34 server, best of %d\n", mib, runs);
  std::printf("%-18s %10s %10s %14s\n", "path", "MB/s", "of direct", "client CPU s");
  std::printf("(the https rows: of direct https; their CPU seconds hold the server half too)\n");
  double directRate = 0;
  // The core's last row per protocol, for its ratio to v2ray's row after it.
  std::map<std::string, std::pair<double, double>> coreRows;
  std::vector<std::string> ratios;
  for (const auto& path : paths) {
    if (!haveClient && path.name.rfind("v2ray", 0) == 0) continue;
    // The plain direct row passes any filter, so the ratios keep a base.
    if (!only.empty() && path.name.find(only) == std::string::npos && path.name != "direct") continue;
    // A fresh table with this row's proxy as GLOBAL replaces the last one before the first
    // download. Rows without a proxy leave the table alone, as their curl arguments do not lead to
    // the mixed port.
    if (path.core) {
      tunnel::ProxyTable table;
      table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
      table["GLOBAL"] = path.core;
      tunnel::UpdateProxies(table, {});
    }
    // Stays empty until a download succeeds, so a failed one is passed over while others remain.
    std::optional<double> best;
    double cpu = 0;
    for (int i = 0; i < runs; ++i) {
      double before = path.cpu ? path.cpu() : 0;
      auto s = e2e::CurlDownload(path.url.empty() ? url : path.url, path.proxyArgs, size);
      double spent = path.cpu ? path.cpu() - before : 0;
      // The CPU figure belongs to the fastest run and is not a minimum of its own: runs of 1.0 s
      // with 2.1 CPU s and 0.9 s with 2.3 CPU s give 0.9 and 2.3.
      if (s && (!best || *s < *best)) {
        best = s;
        cpu = spent;
      }
    }
    if (!best) {
      std::printf("%-18s %10s\n", path.name.c_str(), "failed");
      continue;
    }
    // Decimal megabytes, though the size was given in MiB: 1024 MiB in 0.5 s is 1073741824 / 0.5 /
    // 1e6, printed as 2147.
    double rate = static_cast<double>(size) / *best / 1e6;
    // Zero means no base yet, so the first row that succeeds sets it; "direct https" then replaces
    // it for the rows after it.
    if (directRate == 0 || path.name == "direct https") directRate = rate;
    if (path.cpu)
      std::printf("%-18s %10.0f %10.2f %14.2f\n", path.name.c_str(), rate, rate / directRate, cpu);
    else
      std::printf("%-18s %10.0f %10.2f %14s\n", path.name.c_str(), rate, rate / directRate, "-");
    // Cutting off the 5 characters of "core ", and below the 6 of "v2ray ", leaves the shared key:
    // "core vmess tls" and "v2ray vmess tls" both become "vmess tls".
    if (path.name.rfind("core ", 0) == 0) coreRows[path.name.substr(5)] = {rate, cpu};
    // Core over v2ray in both columns: 1500 MB/s with 1.2 CPU s against 1000 MB/s with 2.4 gives
    // 1.50 and 0.50. The test on cpu keeps a zero out of the division. The core's https rows have
    // no v2ray partner and add no line.
    if (path.name.rfind("v2ray ", 0) == 0)
      if (auto it = coreRows.find(path.name.substr(6)); it != coreRows.end() && cpu > 0)
        ratios.push_back(fmt::format("{:<14} {:>8.2f} {:>10.2f}", it->first, it->second.first / rate,
                                     it->second.second / cpu));
  }
  // The lines were held back so that they follow the finished table. There are none when the v2ray
  // client is not up or the filter left no pair.
  if (!ratios.empty()) {
    std::printf("\ncore / v2ray client %8s %10s\n", "MB/s", "CPU s");
    for (const auto& line : ratios) std::printf("     %s\n", line.c_str());
  }
  (void)mixed->Close();
  // Follows the closing of the mixed port, so the tunnel stops after its inbound does.
  tunnel::OnSuspend();
  return 0;
}
