// Test support: dnsmasq on a free loopback port, answering from its
// command line only (no resolv.conf, no hosts file), with every query it
// receives logged to a file of its own so tests can count arrivals.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

class Dnsmasq {
 public:
  TempDir dir{"krav-dnsmasq"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  // extra: more options ("--address=/a.example/192.0.2.1",
  // "--txt-record=...", "--server=/x.example/127.0.0.1#5300"). ttl is the
  // TTL of its own answers (without it they carry 0).
  bool Run(std::vector<std::string> extra, int ttl = 60) {
    std::vector<std::string> argv = {kDnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port),
                                     "--user=root",
                                     "--pid-file=" + (dir / "dnsmasq.pid").string(),
                                     "--cache-size=0",
                                     "--local-ttl=" + std::to_string(ttl),
                                     "--log-queries",
                                     "--log-facility=" + (dir / "queries.log").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.Start(argv, (dir / "dnsmasq.out").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Log() const { return ReadFile(dir / "queries.log"); }
  // How many queries for name (without the final dot) arrived, any type.
  size_t Arrivals(const std::string& name) const {
    std::string log = Log(), needle = "] " + name + " from ";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits (bounded) until the log shows n arrivals for name.
  bool WaitArrivals(const std::string& name, size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (Arrivals(name) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace krav::testsupport
