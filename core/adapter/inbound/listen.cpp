/*
 * Opens the sockets that inbound listeners use, with settings kept in one process-wide
 * ListenState. Stream requests meet in ListenTcp, which normalizes the address, picks the address
 * family and opens either one socket or one per lane; datagram requests pass the same config to
 * the dialer's ListenUDP. Setters lock the state exclusively, while TCP and UDP opening holds it
 * shared. A change therefore waits for openings in progress, and the Fast Open and multipath
 * switches affect only sockets opened later.
 */
#include "adapter/inbound/listen.hpp"

#include "common/lanes.hpp"
#include "common/runtime.hpp"
#include "component/dialer/socket_dialer.hpp"
#include "component/keepalive/keepalive.hpp"
#include "net/socket/fd_guard.hpp"
#include "net/socket/socket_core.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "net/sockopt/socket_config.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <shared_mutex>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPPROTO_MPTCP
// Lets the code build with headers that lack the name. A kernel without multipath support refuses
// the protocol at run time, and OpenListenFd then falls back to plain TCP.
#define IPPROTO_MPTCP 262
#endif

namespace krav::adapter::inbound {

namespace {

namespace ip = boost::asio::ip;

// mu guards disableTfo, mptcp and config. keepAliveWatch holds the callback registration and is
// written once, while the state is being built.
struct ListenState {
  std::shared_mutex mu;
  bool disableTfo = true;
  std::optional<bool> mptcp;
  net::sockopt::ListenConfig config;
  utils::Callback<bool>::Closer keepAliveWatch;
};

// Runs when the keep-alive switch changes. The exclusive lock keeps the rewrite of config apart
// from listen calls that are reading it.
void RefreshKeepAlive(ListenState& s) {
  std::unique_lock l(s.mu);
  component::keepalive::SetNetListenConfig(s.config);
}

// Built on first use, once even when several threads call together, and never deleted. The
// callback keeps the raw pointer s, so the state has to outlive the registration.
ListenState& State() {
  static ListenState* state = [] {
    auto* s = new ListenState;
    component::keepalive::SetNetListenConfig(s->config);
    s->keepAliveWatch = component::keepalive::disableKeepAliveCallback().Register(
        [s](bool) { RefreshKeepAlive(*s); });
    return s;
  }();
  return *state;
}

// Networks whose address is checked as host and port. Others, such as "unix", pass through
// NormalizeListenAddress untouched.
bool IsIpNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6" || n == "ip" ||
         n == "ip4" || n == "ip6";
}

using net::socket::FdGuard;

Error SysErr(int err) { return net::socket::SysError(err); }

}  // namespace

void SetTfo(bool open) {
  auto& s = State();
  std::unique_lock l(s.mu);
  s.disableTfo = !open;
}

bool Tfo() {
  auto& s = State();
  std::shared_lock l(s.mu);
  return !s.disableTfo;
}

void SetMPTCP(bool open) {
  auto& s = State();
  std::unique_lock l(s.mu);
  s.mptcp = open;
}

bool MPTCP() {
  auto& s = State();
  std::shared_lock l(s.mu);
  return s.mptcp.value_or(false);
}

Result<std::string> NormalizeListenAddress(std::string_view network, std::string_view address) {
  if (!IsIpNetwork(network)) return std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp.ok() || hp->first.empty()) return std::string(address);
  if (hp->first == "localhost") {
    bool v6 = network == "tcp6" || network == "udp6" || network == "ip6";
    return JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->second);
  }
  if (!IpAddr::Parse(hp->first).ok()) return errorf("invalid network address: {}", address);
  return std::string(address);
}

namespace {

// One listening socket of the listen settings s; reusePort joins it to a
// group of sockets on one port (the lanes' acceptors). The first socket of
// a group binds and listens without it, so a port that anyone holds still
// fails here; it opens the group once it listens.
Result<int> OpenListenFd(const ListenState& s, const std::string& network, const std::string& address,
                         IpAddr local, uint16_t port, bool& v6, bool firstOfGroup, bool reusePort) {
  bool mptcp = s.mptcp.value_or(false);
  int fd = -1;
  // The second attempt runs only when the first got no socket. v6 is both input and output: it
  // brings the wanted family in and tells the caller which family was opened.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    bool ipv6 = v6;
    // A system without IPv6 still serves "tcp" on every IPv4 address.
    if (attempt == 1) {
      // Falls back only for "tcp" without a host. A given IPv6 address or "tcp6" cannot be served
      // by an IPv4 socket, so those end with the socket error.
      if (!(network == "tcp" && !local.IsValid() && v6)) break;
      ipv6 = false;
    }
    int proto = mptcp ? IPPROTO_MPTCP : 0;
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    // A refused multipath socket is tried again as plain TCP in the same family, so the multipath
    // setting is a wish and not a condition.
    if (fd < 0 && mptcp) fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) v6 = ipv6;
  }
  if (fd < 0) {
    Error e = SysErr(errno);
    return wrapf(e, "listen {} {}: socket: {}", network, address, e);
  }
  // From here on each error return closes fd through the guard; release at the end hands the
  // descriptor to the caller.
  FdGuard guard(fd);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A joining socket needs the option before bind, since the first socket already holds the port
  // and bind would otherwise fail.
  if (reusePort && !firstOfGroup) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (v6) {
    // Set explicitly because the default is a system setting. With 0, the one IPv6 socket of "tcp"
    // also takes IPv4 clients; with 1, "tcp6" takes IPv6 only.
    int only = network == "tcp6" ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // Linux copies these from the listening socket to every socket it
  // accepts: set here once, they cost an accepted connection no system
  // call (the keep-alive settings are those of the moment it opened).
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)net::sockopt::ApplyKeepAlive(fd, s.config);
  const std::string familyNetwork = v6 ? "tcp6" : "tcp4";
  // The control hook runs before bind, so options it sets are in place when the address is taken.
  // It is told the family really opened, "tcp6" or "tcp4", even when the caller asked for "tcp".
  if (Error e = net::sockopt::RunControl(s.config, familyNetwork, address, fd))
    return wrapf(e, "listen {} {}: {}", network, address, e);
  if (!s.disableTfo) {
    // The length of the queue for Fast Open connections whose handshake is not finished. The
    // result is ignored: where the option is refused, the socket still listens as ordinary TCP.
    int qlen = 256;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }

  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // Without a valid local address the zeroed field stays as it is, which is the wildcard
    // address; the IPv4 branch relies on the same.
    if (local.IsValid()) {
      auto b = local.As16();
      std::memcpy(&a.sin6_addr, b.data(), 16);
    }
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (local.IsValid()) {
      auto b = local.As4();
      std::memcpy(&a.sin_addr, b.data(), 4);
    }
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    Error e = SysErr(errno);
    return wrapf(e, "listen {} {}: bind: {}", network, address, e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error e = SysErr(errno);
    return wrapf(e, "listen {} {}: listen: {}", network, address, e);
  }
  // Only once it listens: listen checks the port, and with the option set
  // it would share a port held by another group of ours.
  if (reusePort && firstOfGroup && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    Error e = SysErr(errno);
    return wrapf(e, "listen {} {}: setsockopt: {}", network, address, e);
  }
  guard.release();
  return fd;
}

// Asks the kernel for the port in host byte order. The other lanes need it when the requested port
// was 0 and the kernel picked one.
uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Does the work of ListenContext and ListenLanes, which differ only in the lanes flag. The context
// is checked on entry only, as nothing below waits on it.
Result<StreamListenerPtr> ListenTcp(ContextPtr ctx, const std::string& network, const std::string& rawAddress,
                                    bool lanes) {
  if (ctx && ctx->Done()) return ctx->Err();
  // Must come before the port parsing, because a socket path has no port. The lanes flag has no
  // effect here: a Unix listener is one socket.
  if (network == "unix") return ListenUnix(rawAddress, 0600);
  auto normalized = NormalizeListenAddress(network, rawAddress);
  if (!normalized.ok()) return normalized.error();
  const std::string& address = *normalized;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return errorf("listen {}: unknown network {}", network, network);

  IpAddr local;
  uint16_t port = 0;
  // An empty address keeps local invalid and port 0, which means the wildcard address and a port
  // chosen by the kernel.
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) return wrapf(hp.error(), "listen {} {}: {}", network, address, hp.error());
    auto p = ParsePort(hp->second);
    if (!p) return errorf("listen {} {}: invalid port", network, address);
    port = *p;
    if (!hp->first.empty()) {
      auto parsed = IpAddr::Parse(hp->first);
      if (!parsed.ok()) return errorf("invalid network address: {}", address);
      local = *parsed;
    }
  }
  if (local.Is4In6()) local = local.Unmap();
  if (network == "tcp4" && local.IsValid() && !local.Is4())
    return errorf("listen {} {}: no suitable address", network, address);
  if (network == "tcp6" && local.Is4()) return errorf("listen {} {}: no suitable address", network, address);
  bool v6 = network == "tcp6" || (network == "tcp" && !local.Is4());

  auto& s = State();
  // Held until return, so the sockets of one lane group are all opened with the same settings.
  std::shared_lock l(s.mu);
  // A count of 0 selects the single acceptor on the shared context. With one lane no port sharing
  // is requested, as there is no second socket to join.
  const unsigned laneCount = lanes ? runtime::LaneCount() : 0;
  auto first = OpenListenFd(s, network, address, local, port, v6, true, laneCount > 1);
  if (!first.ok()) return first.error();
  // Wraps a raw descriptor in an acceptor on the given context. The guard closes it when assign
  // fails; after success the acceptor owns it, hence the release.
  auto made = [&](int fd, asio::io_context& io) -> Result<ip::tcp::acceptor> {
    FdGuard guard(fd);
    ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(v6 ? ip::tcp::v6() : ip::tcp::v4(), fd, ec);
    if (ec) {
      Error e = net::socket::SysError(ec);
      return wrapf(e, "listen {} {}: {}", network, address, e);
    }
    guard.release();
    return acceptor;
  };
  if (laneCount == 0) {
    auto acceptor = made(*first, runtime::IoContext());
    if (!acceptor.ok()) return acceptor.error();
    return StreamListenerPtr(std::make_shared<net::socket::TcpListener>(std::move(*acceptor)));
  }
  // One socket per lane on the port the first one got; the kernel spreads
  // new connections over them and each lane accepts its own.
  std::vector<ip::tcp::acceptor> acceptors;
  auto acceptor = made(*first, runtime::LaneContext(0));
  if (!acceptor.ok()) return acceptor.error();
  acceptors.push_back(std::move(*acceptor));
  const uint16_t bound = BoundPort(acceptors.front().native_handle());
  for (unsigned i = 1; i < laneCount; ++i) {
    bool sameFamily = v6;
    // Uses the port the first socket got, not the requested one: with port 0 each bind would get a
    // port of its own. On an error the acceptors gathered so far close as the vector is destroyed.
    auto fd = OpenListenFd(s, network, address, local, bound, sameFamily, false, true);
    if (!fd.ok()) return fd.error();
    auto a = made(*fd, runtime::LaneContext(i));
    if (!a.ok()) return a.error();
    acceptors.push_back(std::move(*a));
  }
  return StreamListenerPtr(std::make_shared<net::socket::TcpListener>(std::move(acceptors)));
}

}  // namespace

Result<StreamListenerPtr> ListenContext(ContextPtr ctx, const std::string& network, const std::string& rawAddress) {
  return ListenTcp(std::move(ctx), network, rawAddress, false);
}

Result<StreamListenerPtr> ListenLanes(ContextPtr ctx, const std::string& network, const std::string& address) {
  return ListenTcp(std::move(ctx), network, address, true);
}

Result<StreamListenerPtr> Listen(const std::string& network, const std::string& address) {
  return ListenContext(Context::Background(), network, address);
}

// The UDP counterpart of ListenTcp: the config is read under the shared lock for the whole
// ListenUDP call, so a keep-alive refresh cannot change it midway.
Result<DatagramConnPtr> ListenPacketContext(ContextPtr ctx, const std::string& network, const std::string& rawAddress) {
  if (ctx && ctx->Done()) return ctx->Err();
  auto normalized = NormalizeListenAddress(network, rawAddress);
  if (!normalized.ok()) return normalized.error();
  auto& s = State();
  std::shared_lock l(s.mu);
  auto conn = component::dialer::ListenUDP(s.config, network, *normalized);
  if (!conn.ok()) return conn.error();
  return DatagramConnPtr(std::move(*conn));
}

Result<DatagramConnPtr> ListenPacket(const std::string& network, const std::string& address) {
  return ListenPacketContext(Context::Background(), network, address);
}

}  // namespace krav::adapter::inbound
