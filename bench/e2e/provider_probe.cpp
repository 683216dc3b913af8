// Provider downloads of the real KravCore (started by its caller, as the app
// starts it) from a loopback server of this process.
//
//   build/bench/e2e/krav_e2e_provider_probe endless [seconds, default 10]
//     A proxy provider of direct proxies loads, then its URL serves an
//     endless chunked body at full loopback speed and the provider is
//     updated: the core's peak resident memory while the body comes, the
//     update's answer, the bytes the server got rid of, and whether the
//     proxies loaded before still serve through the mixed port.
//   build/bench/e2e/krav_e2e_provider_probe large [proxies, default 100000]
//     A provider of that many proxies: the time from setup to the listed
//     count, the count, and the core's resident memory then.
//
// KRAV_CORE_UNDER_TEST runs another build of the core (an older one, to
// compare).
#include "../core_start.hpp"
#include "bridge/tests/download_peers.hpp"
#include "caller/caller.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace krav;
using namespace std::chrono_literals;

long RssKb(pid_t pid) {
  std::string status = testsupport::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

boost::json::value Json(const boost::json::value& v) { return boost::json::value(boost::json::serialize(v)); }

struct Core {
  testsupport::TempDir home{"krav-provider-probe-home"};
  testsupport::TempDir out{"krav-provider-probe-out"};
  std::unique_ptr<caller::Caller> caller;
  uint16_t mixedPort = testsupport::FreeLoopbackPort();

  bool Start() {
    caller = bench::StartInitialisedCore(testsupport::CoreUnderTest(), home.path().string(),
                                         (out / "core.log").string());
    return caller != nullptr;
  }
  // Applies a provider "subs" at url behind the select group Sub that
  // takes every connection.
  bool Setup(const std::string& url) {
    testsupport::WriteFile(home / "config.yaml", "mixed-port: " + std::to_string(mixedPort) +
                                                     "\nlog-level: warning\n"
                                                     "proxy-providers:\n"
                                                     "  subs:\n"
                                                     "    type: http\n"
                                                     "    url: " + url + "\n"
                                                     "    path: ./providers/subs.yaml\n"
                                                     "    health-check: {enable: false}\n"
                                                     "proxy-groups:\n"
                                                     "  - {name: Sub, type: select, use: [subs]}\n"
                                                     "rules:\n"
                                                     "  - MATCH,Sub\n");
    auto applied = caller->Call("setupConfig", Json(boost::json::object{}), 120s);
    auto listening = caller->Call("startListener");
    return applied.ok() && listening.ok();
  }
  int64_t Count() {
    if (!caller->Call("getExternalProviders", nullptr, 60s).ok()) return -1;
    auto r = caller->Call("getExternalProvider", boost::json::value("subs"), 60s);
    if (!r.ok() || r->Text().empty()) return -1;
    return boost::json::parse(r->Text()).as_object().at("count").to_number<int64_t>();
  }
};

std::string Proxies(int n) {
  std::string doc = "proxies:\n";
  doc.reserve(static_cast<size_t>(n) * 72);
  for (int i = 0; i < n; ++i)
    doc += i == 0 ? fmt::format("  - {{name: d{:06d}, type: direct}}\n", i)
                  : fmt::format("  - {{name: p{:06d}, type: socks5, server: 127.0.0.1, port: {}}}\n", i, 1024 + i % 60000);
  return doc;
}

// Whether a request through the mixed port reaches the server's /hello.
bool Served(uint16_t mixedPort, uint16_t serverPort) {
  std::string host = "127.0.0.1:" + std::to_string(serverPort);
  int fd = testsupport::ConnectLoopbackFd(mixedPort);
  testsupport::SendAllFd(fd, "GET http://" + host + "/hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.find("hello from loopback") != std::string::npos;
}

int Endless(int seconds) {
  testsupport::DownloadServer server;
  server.Serve("/hello", "hello from loopback");
  server.Serve("/subs", Proxies(3));
  Core core;
  if (!core.Start() || !core.Setup(server.Url("/subs"))) return 1;
  const pid_t pid = core.caller->Pid();
  if (core.Count() != 3 || !Served(core.mixedPort, server.Port())) {
    std::fprintf(stderr, "the provider did not load\n");
    return 1;
  }
  const long before = RssKb(pid);
  server.ServeEndless("/subs");
  auto sent = core.caller->Send("updateExternalProvider", boost::json::value("subs"));
  if (!sent.ok()) return 1;
  long peak = before;
  std::optional<caller::Reply> reply;
  const auto start = std::chrono::steady_clock::now();
  double answeredAfter = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    peak = std::max(peak, RssKb(pid));
    if (!reply)
      if (auto r = core.caller->WaitReply(*sent, 20ms); r.ok()) {
        reply = *r;
        answeredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    if (reply) std::this_thread::sleep_for(20ms);  // sampling pace, not synchronisation
  }
  server.EndStreams();
  fmt::print("endless body for {} s at full loopback speed ({} MB sent to the core)\n", seconds,
             server.StreamedBytes() / 1000000);
  fmt::print("core RSS: {} kB before, {} kB peak\n", before, peak);
  if (reply) fmt::print("update answered after {:.2f} s: \"{}\"\n", answeredAfter, reply->Text());
  else fmt::print("update not answered within {} s\n", seconds);
  fmt::print("provider count after: {}; old proxies serve: {}\n", core.Count(),
             Served(core.mixedPort, server.Port()) ? "yes" : "NO");
  core.caller->Stop(10s);
  return 0;
}

int Large(int n) {
  testsupport::DownloadServer server;
  server.Serve("/subs", Proxies(n));
  Core core;
  if (!core.Start()) return 1;
  const auto start = std::chrono::steady_clock::now();
  bool applied = core.Setup(server.Url("/subs"));
  int64_t count = core.Count();
  while (applied && count != n && std::chrono::steady_clock::now() - start < 120s) {
    std::this_thread::sleep_for(100ms);  // polling pace
    count = core.Count();
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("provider of {} proxies ({} MB): setup {}, count {} after {:.2f} s, core RSS {} kB\n", n,
             Proxies(n).size() / 1000000, applied ? "ok" : "FAILED", count, took, RssKb(core.caller->Pid()));
  core.caller->Stop(10s);
  return count == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "endless";
  if (mode == "endless") return Endless(argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "large") return Large(argc > 2 ? std::atoi(argv[2]) : 100000);
  std::fprintf(stderr, "usage: %s endless [seconds] | large [proxies]\n", argv[0]);
  return 2;
}
