// The socket layer under the dialer: opening one socket with the settings of
// a net::sockopt configuration, and the raw dialer interface that may
// replace it for a single attempt.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "net/sockopt/socket_config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::net::socket {
class UdpConn;
}  // namespace krav::net::socket

namespace krav::component::dialer {

// A dialer of single connections: the platform's socket dialer, or one that
// a protocol plugs in (a QUIC engine opening its own connection).
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  // network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address: "ip:port".
  virtual awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                        std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A plain function of the NetDialer shape.
using NetDialerFunc =
    std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;
NetDialerPtr NewNetDialerFunc(NetDialerFunc fn);

// The platform's socket dialer with its configuration. Given as a raw
// dialer, the dialer takes its configuration as the start of each attempt's.
//
// TCP gives a net::socket::TcpConn. UDP gives a connected
// net::socket::UdpConn seen as a stream: each write is one datagram to the
// peer, each read one datagram from it.
class SocketDialer final : public NetDialer {
 public:
  SocketDialer() = default;
  explicit SocketDialer(net::sockopt::DialerConfig config) : Config(std::move(config)) {}

  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override;

  net::sockopt::DialerConfig Config;
};

// One TCP or UDP socket connected to address ("ip:port") under ctx.
awaitable<Result<StreamConnPtr>> DialSocket(ContextPtr ctx, net::sockopt::DialerConfig config,
                                            std::string network, std::string address);

// A TCP Fast Open connect: the connection request carries early (which may
// be empty) and the rest of it follows once connected. Where the system
// refuses fast open, a plain connect followed by the write. Gives the
// net::socket::TcpConn.
awaitable<Result<StreamConnPtr>> DialFastOpen(ContextPtr ctx, net::sockopt::DialerConfig config,
                                              std::string network, std::string address,
                                              std::vector<uint8_t> early);

// A UDP socket bound to address ("ip:port", ":port" or "" for any). "udp"
// without an IPv4 address is a dual-stack IPv6 socket.
Result<std::shared_ptr<net::socket::UdpConn>> ListenUDP(const net::sockopt::ListenConfig& config,
                                                        const std::string& network,
                                                        const std::string& address);

// Whether the system can send data with the connection request.
bool FastOpenSupported();

}  // namespace krav::component::dialer
