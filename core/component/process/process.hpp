// Process lookup: which local program owns the socket at the source end of
// a connection that reached the core.
//
// On Linux the socket comes from the kernel's socket tables (sock_diag, with
// the /proc/net tables as fallback), its owner from the /proc/PID/fd links
// and the program from /proc/PID/exe; the user ID is the socket owner's. The
// Windows connection tables are read by Search, a pure function over the
// table bytes, so it is tested without Windows.
#pragma once

#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::process {

const Error& ErrInvalidNetwork();   // "invalid network"
const Error& ErrNotFound();         // "process not found"
const Error& ErrNotSupported();     // "not support on this platform"

struct Owner {
  uint32_t Uid = 0;  // the socket owner's user ID
  std::string Path;  // the executable's full path
};

// The far end a socket must show, when known: the core's own address that
// the client reached. Sockets of other programs may share a local port with
// the client's when their remote ends differ, so TCP rows must name it; UDP
// rows may also be unconnected. An unspecified address stands for any.
struct Peer {
  IpAddr IP;
  uint16_t Port = 0;
};

// network: "tcp" or "udp"; ip and port: the source end of the flow.
Result<Owner> FindProcessName(std::string_view network, const IpAddr& ip, uint16_t port,
                              std::optional<Peer> peer = std::nullopt);
// No package-name resolver on this platform: always "not support on this platform".
Result<std::string> FindPackageName(const Metadata& metadata);

// One row of a socket table.
struct Socket {
  IpAddr LocalIP;
  uint16_t LocalPort = 0;
  uint32_t Uid = 0;
  uint64_t Inode = 0;
};

// Where sockets are looked up.
enum class Source { SockDiag, ProcNet };

// The socket bound at ip:port: for tcp an established connection with that
// local end; for udp a socket with that port and that local address or an
// unspecified one. family: 4 or 6.
Result<Socket> FindSocket(Source source, bool tcp, int family, const IpAddr& ip, uint16_t port,
                          std::optional<Peer> peer = std::nullopt);

// The first matching row of a /proc/net/{tcp,udp,tcp6,udp6} text.
std::optional<Socket> SearchProcNet(std::string_view table, bool tcp, const IpAddr& ip, uint16_t port,
                                    std::optional<Peer> peer = std::nullopt);

// The process holding the socket inode (from the /proc/PID/fd links).
Result<int> FindPidOfInode(uint64_t inode);
// /proc/PID/exe.
Result<std::string> ExecPathOfPid(int pid);

// Where a row of a Windows connection table holds its fields.
struct Searcher {
  size_t itemSize;
  size_t port;
  size_t ip;
  size_t ipSize;
  size_t pid;
  int tcpState;  // -1: rows carry no state
};
inline constexpr Searcher kTCP4Searcher{24, 8, 4, 4, 20, 0};
inline constexpr Searcher kUDP4Searcher{12, 4, 0, 4, 8, -1};
inline constexpr Searcher kTCP6Searcher{56, 20, 0, 16, 52, 48};
inline constexpr Searcher kUDP6Searcher{28, 20, 0, 16, 24, -1};

// The process ID of the first matching row of the table (a little-endian
// row count, then the rows): "process not found" when none matches. Rows
// beyond the table's bytes are not read.
Result<uint32_t> Search(const Searcher& s, std::span<const uint8_t> table, const IpAddr& ip, uint16_t port);

// A table request: fills buf (size bytes) and gives 0, or gives 122 with
// size set to what the table needs now, or another error code.
using TableCall = std::function<uint32_t(uint8_t* buf, uint32_t* size)>;
inline constexpr int kTableAttempts = 8;
// Asks until the table fits; a table that keeps outgrowing the buffer is
// given up after kTableAttempts requests ("syscall error: 122").
Result<std::vector<uint8_t>> GetTransportTable(const TableCall& call);

}  // namespace krav::component::process
