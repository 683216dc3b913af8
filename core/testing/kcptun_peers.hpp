// Test support: Debian's kcptun-server and kcptun-client on loopback, with
// the settings given as their flags. UDP gives no sign of readiness: the
// client's first segments are resent until the server reads them.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kKcptunServerBin = "/usr/bin/kcptun-server";
inline constexpr const char* kKcptunClientBin = "/usr/bin/kcptun-client";

// kcptun-server on a UDP port of the test's block, towards target.
class KcptunServerPeer {
 public:
  TempDir dir{"krav-kcptun-server"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  bool Start(uint16_t target, const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {kKcptunServerBin, "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                     "127.0.0.1:" + std::to_string(target)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return process.Start(argv, (dir / "kcptun-server.log").string());
  }
  std::string Log() const { return ReadFile(dir / "kcptun-server.log"); }
};

// kcptun-client: a TCP port on loopback carried to a kcp server.
class KcptunClientPeer {
 public:
  TempDir dir{"krav-kcptun-client"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();
  bool Start(uint16_t server, const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {kKcptunClientBin, "-l", "127.0.0.1:" + std::to_string(port), "-r",
                                     "127.0.0.1:" + std::to_string(server)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!process.Start(argv, (dir / "kcptun-client.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "kcptun-client.log"); }
};

}  // namespace krav::testsupport
