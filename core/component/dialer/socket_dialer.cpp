/*
 * Opens TCP and UDP sockets to literal IP addresses, binds UDP listeners, and wraps the
 * descriptors as connections. A dial parses its target, prepares a socket with all options set,
 * starts the connection and hands the descriptor to asio through Adopt, waiting for writability if
 * the handshake is still under way. Names are refused, so they have to be resolved beforehand. An
 * FdGuard owns the descriptor until Adopt takes it over, so each early return in between leaves
 * nothing open. DialFastOpen follows the same path but tries to send the first bytes along with
 * the connection request.
 */
#include "component/dialer/socket_dialer.hpp"

#include "common/lanes.hpp"
#include "component/dialer/udp_stream.hpp"
#include "net/socket/fd_guard.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/socket_core.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPPROTO_MPTCP
// Older system headers lack the name although the running kernel may know the protocol; OpenSocket
// copes with kernels that do not.
#define IPPROTO_MPTCP 262
#endif

namespace krav::component::dialer {

namespace ip = boost::asio::ip;
using net::socket::SysError;

namespace {

// Lets a plain function serve as a NetDialer. DialContext is no coroutine itself and returns the
// function's awaitable directly, so when fn_ is a coroutine lambda with captures, this object must
// outlive the dial.
class FuncDialer final : public NetDialer {
 public:
  explicit FuncDialer(NetDialerFunc fn) : fn_(std::move(fn)) {}
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  NetDialerFunc fn_;
};

using net::socket::FdGuard;

// Where one dial goes.
struct Target {
  AddrPort to;
  bool tcp = true;
  // The family of the socket, which is also IPv6 when an IPv4 address is dialled over "tcp6" or
  // "udp6".
  bool v6 = false;
  std::string familyNetwork;  // "tcp4", "udp6" ...
};

// Derives the socket's kind and family from the network and the address together. For example
// "tcp" with an IPv4 literal gives v6 = false and "tcp4", while "tcp6" with the same literal gives
// v6 = true and "tcp6".
Result<Target> ParseTarget(const std::string& network, const std::string& address) {
  Target t;
  if (network.rfind("tcp", 0) == 0) {
    t.tcp = true;
  } else if (network.rfind("udp", 0) == 0) {
    t.tcp = false;
  } else {
    return errorf("dial {}: unknown network {}", network, network);
  }
  const std::string suffix = network.substr(3);
  if (suffix != "" && suffix != "4" && suffix != "6") return errorf("dial {}: unknown network {}", network, network);
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return wrapf(hp.error(), "dial {} {}: {}", network, address, hp.error());
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) return errorf("dial {} {}: not an IP address", network, address);
  auto port = ParsePort(hp->second);
  if (!port) return errorf("dial {} {}: invalid port", network, address);
  // Unmapping first makes a mapped IPv4 address count as IPv4: "tcp4" accepts it, and plain "tcp"
  // opens an IPv4 socket for it.
  IpAddr addr = ip->Unmap();
  if (suffix == "4" && !addr.Is4()) return errorf("dial {} {}: no suitable address", network, address);
  if (suffix == "6" && !addr.Is6()) {
    // An IPv4 address reaches an IPv6 socket in its mapped form.
    addr = IpAddr::V6(addr.As16());
  }
  t.v6 = addr.Is6();
  t.to = AddrPort{addr, *port};
  t.familyNetwork = std::string(t.tcp ? "tcp" : "udp") + (t.v6 ? "6" : "4");
  return t;
}

Result<int> OpenSocket(bool v6, bool tcp, bool mptcp) {
  const int family = v6 ? AF_INET6 : AF_INET;
  // Non-blocking from birth, since StartConnect and the fast open send expect EINPROGRESS instead
  // of a stalled thread; close-on-exec keeps the descriptor out of child processes.
  const int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (tcp && mptcp) {
    int fd = ::socket(family, type, IPPROTO_MPTCP);
    // Failures other than the four below, such as running out of descriptors, are returned without
    // a second try.
    if (fd >= 0) return fd;
    // Kernels without multipath TCP: plain TCP, as the option only asks.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT)
      return SysError(errno);
  }
  int fd = ::socket(family, type, 0);
  if (fd < 0) return SysError(errno);
  return fd;
}

Error Bind(int fd, const AddrPort& local, bool v6) {
  sockaddr_storage ss{};
  socklen_t len = net::socket::ToSockaddr(local, v6, ss);
  // A length of zero means the address cannot be expressed in the socket's family.
  if (len == 0) return errorf("local address {} does not fit the socket's family", local.String());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return SysError(errno);
  return Error();
}

// A new socket for the dial with every setting applied, not yet connected.
Result<int> PrepareDial(const ContextPtr& ctx, const net::sockopt::DialerConfig& config,
                        const std::string& network, const std::string& address, const Target& t) {
  auto opened = OpenSocket(t.v6, t.tcp, config.MultipathTCP);
  if (!opened.ok()) return wrapf(opened.error(), "dial {} {}: socket: {}", network, address, opened.error());
  FdGuard fd(*opened);
  // The control hook runs before bind and connect, because some socket options have no effect on
  // them when set later.
  if (Error e = net::sockopt::RunControl(config, ctx, t.familyNetwork, t.to.String(), fd.get()))
    return wrapf(e, "dial {} {}: {}", network, address, e);
  if (t.tcp) {
    if (Error e = net::sockopt::ApplyKeepAlive(fd.get(), config))
      return wrapf(e, "dial {} {}: keep-alive: {}", network, address, e);
  }
  if (config.LocalAddr) {
    AddrPort local = *config.LocalAddr;
    // A local address may carry a port alone; the unset IP then becomes the wildcard of the
    // socket's own family, as bind needs one that matches.
    if (!local.addr.IsValid()) local.addr = t.v6 ? IpAddr::V6({}) : IpAddr::V4(0, 0, 0, 0);
    if (Error e = Bind(fd.get(), local, t.v6)) return wrapf(e, "dial {} {}: bind: {}", network, address, e);
  }
  // Ownership passes to the caller as a bare int, so it has to go into a new FdGuard at once.
  return fd.release();
}

sockaddr_storage SockaddrOf(const Target& t, socklen_t& len) {
  sockaddr_storage ss{};
  len = net::socket::ToSockaddr(t.to, t.v6, ss);
  return ss;
}

// Waits for a connect in progress to end. Writability marks the end but not the outcome, since a
// refused connection becomes writable as well; SO_ERROR tells the two apart. The socket is taken
// by reference and must stay in the caller's frame until this returns.
awaitable<Result<bool>> AwaitConnect(ip::tcp::socket& s) {
  auto [ec] = co_await s.async_wait(ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SysError(ec);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return SysError(errno);
  if (err != 0) co_return SysError(err);
  co_return true;
}

// Starts the connection: true when it is made already. A loopback peer
// answers within connect(2), so one poll then spares the registration for
// writing and a turn of the reactor before the stream is used.
Result<bool> StartConnect(int fd, const Target& t) {
  socklen_t len = 0;
  auto ss = SockaddrOf(t, len);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return true;
  // After EINTR the kernel carries on connecting in the background, so it is treated like
  // EINPROGRESS; calling connect again would be wrong.
  if (errno != EINPROGRESS && errno != EINTR) return SysError(errno);
  pollfd ready{fd, POLLOUT, 0};
  // A timeout of zero never blocks. Anything but one ready descriptor, a failed poll included,
  // leaves the waiting to AwaitConnect.
  if (::poll(&ready, 1, 0) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return SysError(errno);
  // A connection refused at once, as on loopback with no listener, is reported here.
  if (err != 0) return SysError(err);
  return true;
}

// Keeps the cause wrapped and names the failed step, giving texts of the form "dial tcp ADDRESS:
// connect: REASON".
Error DialFailed(const std::string& network, const std::string& address, const char* op, const Error& e) {
  return wrapf(e, "dial {} {}: {}: {}", network, address, op, e);
}

// The socket takes the descriptor, or closes it.
// A socket opened from a lane (a connection's dial, a UDP flow's socket)
// stays on that lane.
template <class Socket, class Protocol>
Result<Socket> Adopt(int fd, Protocol protocol) {
  Socket s(runtime::LocalContext());
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  // On failure asio has not taken the descriptor and the caller has already released its guard, so
  // it is closed here or leaks.
  if (ec) {
    ::close(fd);
    return SysError(ec);
  }
  return s;
}

awaitable<Result<StreamConnPtr>> DialUDP(const ContextPtr& ctx, const net::sockopt::DialerConfig& config,
                                         const std::string& network, const std::string& address,
                                         const Target& t) {
  auto prepared = PrepareDial(ctx, config, network, address, t);
  if (!prepared.ok()) co_return prepared.error();
  FdGuard fd(*prepared);
  socklen_t len = 0;
  auto ss = SockaddrOf(t, len);
  // Connecting a UDP socket just fixes its peer and sends nothing, so there is no handshake to
  // await and the context is not needed further.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    co_return DialFailed(network, address, "connect", SysError(errno));
  auto s = Adopt<ip::udp::socket>(fd.release(), t.v6 ? ip::udp::v6() : ip::udp::v4());
  if (!s.ok()) co_return DialFailed(network, address, "socket", s.error());
  co_return StreamConnPtr(std::make_shared<UDPStreamConn>(net::socket::UdpConn::New(std::move(*s))));
}

}  // namespace

NetDialerPtr NewNetDialerFunc(NetDialerFunc fn) { return std::make_shared<FuncDialer>(std::move(fn)); }

awaitable<Result<StreamConnPtr>> SocketDialer::DialContext(ContextPtr ctx, std::string network,
                                                            std::string address) {
  // Config is copied into the coroutine's own parameters, so later changes to it do not touch a
  // dial already started.
  return DialSocket(std::move(ctx), Config, std::move(network), std::move(address));
}

awaitable<Result<StreamConnPtr>> DialSocket(ContextPtr ctx, net::sockopt::DialerConfig config,
                                            std::string network, std::string address) {
  auto target = ParseTarget(network, address);
  if (!target.ok()) co_return target.error();
  // Checked before any socket is opened, so an ended context costs no system call.
  if (ctx->Done()) co_return DialFailed(network, address, "connect", ctx->Err());
  if (!target->tcp) co_return co_await DialUDP(ctx, config, network, address, *target);

  auto prepared = PrepareDial(ctx, config, network, address, *target);
  if (!prepared.ok()) co_return prepared.error();
  FdGuard fd(*prepared);
  auto started = StartConnect(fd.get(), *target);
  if (!started.ok()) co_return DialFailed(network, address, "connect", started.error());
  auto s = Adopt<ip::tcp::socket>(fd.release(), target->v6 ? ip::tcp::v6() : ip::tcp::v4());
  if (!s.ok()) co_return DialFailed(network, address, "socket", s.error());
  if (!*started) {
    // The socket lives in this frame, so when the wait fails or the context ends, returning
    // destroys it and closes the descriptor.
    auto connected = co_await WithContext(ctx, AwaitConnect(*s));
    if (!connected.ok()) co_return DialFailed(network, address, "connect", connected.error());
  }
  // The peer is the address dialled; only the local one is asked for.
  const auto remote = net::socket::ToTcpEndpoint(target->to);
  boost::system::error_code ec;
  auto local = s->local_endpoint(ec);
  // Failing to read the local address does not fail the dial; the connection then carries a null
  // one.
  co_return StreamConnPtr(std::make_shared<net::socket::TcpConn>(
      std::move(*s), ec ? nullptr : net::socket::TcpAddrOf(local), net::socket::TcpAddrOf(remote), false));
}

awaitable<Result<StreamConnPtr>> DialFastOpen(ContextPtr ctx, net::sockopt::DialerConfig config,
                                              std::string network, std::string address,
                                              std::vector<uint8_t> early) {
  auto target = ParseTarget(network, address);
  if (!target.ok()) co_return target.error();
  if (!target->tcp) co_return errorf("dial {} {}: fast open needs TCP", network, address);
  if (ctx->Done()) co_return DialFailed(network, address, "connect", ctx->Err());
  auto prepared = PrepareDial(ctx, config, network, address, *target);
  if (!prepared.ok()) co_return prepared.error();
  FdGuard fd(*prepared);

  // The bytes of early that the kernel took with the connection request; the rest is written once
  // the connection stands.
  size_t sent = 0;
  bool plain = early.empty();
  if (!plain) {
    socklen_t len = 0;
    auto ss = SockaddrOf(*target, len);
    // With MSG_FASTOPEN this call connects and sends in one step, so it replaces connect and must
    // not follow one on the same socket.
    ssize_t n = ::sendto(fd.get(), early.data(), early.size(), MSG_FASTOPEN | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
    } else if (errno == EOPNOTSUPP) {
      plain = true;  // fast open switched off for clients
    } else if (errno != EINPROGRESS) {
      co_return DialFailed(network, address, "connect", SysError(errno));
    }
  }
  bool madeAlready = false;
  if (plain) {
    auto started = StartConnect(fd.get(), *target);
    if (!started.ok()) co_return DialFailed(network, address, "connect", started.error());
    madeAlready = *started;
  }
  auto s = Adopt<ip::tcp::socket>(fd.release(), target->v6 ? ip::tcp::v6() : ip::tcp::v4());
  if (!s.ok()) co_return DialFailed(network, address, "socket", s.error());
  // Data accepted by sendto does not prove that the peer answered, so the fast open path waits for
  // the handshake as well.
  if (!madeAlready) {
    auto connected = co_await WithContext(ctx, AwaitConnect(*s));
    if (!connected.ok()) co_return DialFailed(network, address, "connect", connected.error());
  }
  auto conn = net::socket::TcpConn::New(std::move(*s));
  // If sendto took 300 of 500 bytes, subspan(300) leaves 200 to write; after EINPROGRESS or a
  // plain connect all 500 remain.
  if (sent < early.size()) {
    auto w = co_await conn->Write(std::span<const uint8_t>(early).subspan(sent));
    if (!w.ok()) {
      // Part of the early data may be out already, so the connection is closed instead of being
      // handed back half used.
      conn->Close();
      co_return w.error();
    }
  }
  co_return StreamConnPtr(conn);
}

// Binds a UDP socket to a literal address. An empty address means every interface and port 0,
// where the kernel picks the port; an empty host with a port gives the wildcard on that port.
Result<std::shared_ptr<net::socket::UdpConn>> ListenUDP(const net::sockopt::ListenConfig& config,
                                                        const std::string& network,
                                                        const std::string& address) {
  if (network != "udp" && network != "udp4" && network != "udp6")
    return errorf("listen {}: unknown network {}", network, network);
  std::string host;
  uint16_t port = 0;
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) return wrapf(hp.error(), "listen {} {}: {}", network, address, hp.error());
    host = hp->first;
    auto p = ParsePort(hp->second);
    if (!p) return errorf("listen {} {}: invalid port", network, address);
    port = *p;
  }
  IpAddr local;
  if (!host.empty()) {
    auto parsed = IpAddr::Parse(host);
    if (!parsed.ok()) return errorf("listen {} {}: not an IP address", network, address);
    local = parsed->Unmap();
  }
  bool v6;
  if (network == "udp4") {
    if (local.IsValid() && !local.Is4()) return errorf("listen {} {}: no suitable address", network, address);
    v6 = false;
  } else if (network == "udp6") {
    v6 = true;
  } else {
    // Plain "udp" takes an IPv4 socket just for an IPv4 host. With no host it opens an IPv6
    // socket, which also receives IPv4 since IPV6_V6ONLY is cleared below.
    v6 = !(local.IsValid() && local.Is4());
  }
  if (!local.IsValid()) local = v6 ? IpAddr::V6({}) : IpAddr::V4(0, 0, 0, 0);
  const std::string familyNetwork = v6 ? "udp6" : "udp4";

  auto opened = OpenSocket(v6, false, false);
  if (!opened.ok()) return wrapf(opened.error(), "listen {} {}: socket: {}", network, address, opened.error());
  FdGuard fd(*opened);
  if (v6) {
    // Set explicitly because the default is a system setting, and before bind because Linux
    // refuses the change afterwards.
    int only = network == "udp6" ? 1 : 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // The hook receives the address as the caller wrote it, possibly empty, whereas a dial passes
  // the parsed target.
  if (Error e = net::sockopt::RunControl(config, familyNetwork, address, fd.get()))
    return wrapf(e, "listen {} {}: {}", network, address, e);
  if (Error e = Bind(fd.get(), AddrPort{local, port}, v6)) return wrapf(e, "listen {} {}: bind: {}", network, address, e);
  auto s = Adopt<ip::udp::socket>(fd.release(), v6 ? ip::udp::v6() : ip::udp::v4());
  if (!s.ok()) return wrapf(s.error(), "listen {} {}: socket: {}", network, address, s.error());
  return net::socket::UdpConn::New(std::move(*s));
}

// The setting is a bit mask: 3 & 1 is 1 and gives true, while 2 & 1 is 0 and gives false. A
// missing or unreadable file counts as unsupported. The file is read at each call, so a changed
// setting is noticed.
bool FastOpenSupported() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_fastopen");
  int flags = 0;
  if (!(in >> flags)) return false;
  return (flags & 1) != 0;  // the client bit
}

}  // namespace krav::component::dialer
