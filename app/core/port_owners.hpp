// Who holds a local TCP port, and who owns a loopback peer: the readers of
// the system's socket tables. On Linux they read /proc; the Windows layer
// reads `netstat -ano` and a PowerShell process listing, whose parsers live
// here too so they are tested on recorded text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::core {

// A process with a listening TCP socket on the port.
struct PortOwner {
  std::int64_t pid = 0;
  std::optional<std::string> path;

  // "pid=<pid> exe=<path>", "?" for a missing path.
  std::string text() const;
  friend bool operator==(const PortOwner&, const PortOwner&) = default;
};

// ---- The Windows layer's readers ----

// The pids of the LISTENING TCP lines of `netstat -ano` whose local address
// ends in ":<port>", in order of first appearance.
std::vector<std::int64_t> listeningPidsOnPort(std::string_view netstatText, int port);
// "<pid>\t<path>" lines; later lines for a pid win.
std::map<std::int64_t, std::string> parsePidPaths(std::string_view text);
// The PowerShell command that prints "<pid>\t<path>" per process.
std::string pidPathsCommand(const std::vector<std::int64_t>& pids);

// ---- /proc ----

// One row of /proc/net/tcp or tcp6.
struct TcpSocketRow {
  std::string localAddress;  // hexadecimal as the table writes it
  int localPort = 0;
  std::string remoteAddress;
  int remotePort = 0;
  int state = 0;  // 0x0A: listening
  std::int64_t uid = -1;
  std::uint64_t inode = 0;
};
std::vector<TcpSocketRow> parseProcNetTcp(std::string_view text);

// The owners of listening TCP sockets (IPv4 and IPv6) on the port, from
// /proc/net/tcp{,6} and the fd links of /proc/<pid>; processes we may not
// look into are missing.
std::vector<PortOwner> listPortOwnersFromProc(int port);

// The uid that owns the IPv4 loopback connection whose local end is
// peerPort and whose remote end is serverPort (the peer's side of a
// connection we accepted); none when the table has no such row.
std::optional<std::int64_t> loopbackPeerUid(int peerPort, int serverPort);
std::optional<std::int64_t> loopbackPeerUid(std::string_view procNetTcp, int peerPort, int serverPort);

}  // namespace tarvix::core
