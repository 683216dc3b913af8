// Test support: shadowsocks-libev's ss-server on a free loopback port (TCP
// and UDP), optionally with a plug-in (obfs-server, ss-v2ray-plugin), and
// ss-local as a reference client. Stopped by its id when the value goes.
#pragma once

#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <string>
#include <vector>

namespace krav::testsupport {

inline constexpr const char* kSsServerBin = "/usr/bin/ss-server";
inline constexpr const char* kSsLocalBin = "/usr/bin/ss-local";
inline constexpr const char* kObfsServerBin = "/usr/bin/obfs-server";
inline constexpr const char* kObfsLocalBin = "/usr/bin/obfs-local";
inline constexpr const char* kV2rayPluginBin = "/usr/bin/ss-v2ray-plugin";

class SsServer {
 public:
  TempDir dir{"krav-ss-server"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  // plugin and its options as ss-server's --plugin and --plugin-opts.
  bool Start(const std::string& method, const std::string& password, const std::string& plugin = "",
             const std::string& pluginOpts = "") {
    std::vector<std::string> argv = {kSsServerBin, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                     "-m", method, "-u", "-v"};
    if (!plugin.empty()) {
      argv.insert(argv.end(), {"--plugin", plugin});
      if (!pluginOpts.empty()) argv.insert(argv.end(), {"--plugin-opts", pluginOpts});
    }
    if (!process.Start(argv, (dir / "ss-server.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "ss-server.log"); }
};

// ss-local: a SOCKS5 port on loopback that relays through an ss-server.
class SsLocal {
 public:
  TempDir dir{"krav-ss-local"};
  PeerProcess process;
  uint16_t port = FreeLoopbackPort();

  // extra: more flags ("-u", "--plugin", ...).
  bool Start(const std::string& method, const std::string& password, uint16_t serverPort,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kSsLocalBin, "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b",
                                     "127.0.0.1", "-l", std::to_string(port), "-k", password, "-m", method};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.Start(argv, (dir / "ss-local.log").string())) return false;
    return process.WaitForPort(port);
  }
  std::string Log() const { return ReadFile(dir / "ss-local.log"); }
};

}  // namespace krav::testsupport
