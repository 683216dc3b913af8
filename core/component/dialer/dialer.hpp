// The dialer: every outbound socket of the core is opened here.
//
// DialContext resolves the host, races the addresses (serially, in parallel,
// or family against family with a 300 ms pace for the fallback), sets up
// each socket (keep-alive, multipath TCP, interface, routing mark, fast open)
// and gives the first connection that succeeds or one error naming every
// failed attempt. ListenPacket opens UDP sockets under the same interface
// rules.
#pragma once

#include "common/async.hpp"
#include "common/atomic/atomic.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "component/dialer/resolver.hpp"
#include "component/dialer/socket_dialer.hpp"
#include "component/iface/interface_finder.hpp"
#include "net/sockopt/socket_config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::dialer {

// The option set of one call; every field starts zero or empty.
struct option {
  std::string interfaceName;  // empty: the process-wide choice
  bool fallbackBind = false;  // bind by an address of the interface
  bool addrReuse = false;     // ListenPacket only
  int64_t routingMark = 0;    // 0: defaultRoutingMark
  int64_t network = 0;        // 0: both families; 4 or 6: that family only
  int64_t prefer = 0;         // 4 or 6: prefer that family
  bool tfo = false;
  bool mpTcp = false;
  ResolverPtr resolver;       // null: the proxy-server host resolver
  NetDialerPtr netDialer;     // replaces the socket dialer of each attempt
};

using Option = std::function<void(option&)>;
using Options = std::vector<Option>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool fallback);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int64_t mark);
Option WithResolver(ResolverPtr resolver);
Option WithNetDialer(NetDialerPtr netDialer);
// network = 4 when isIPv4, else 6.
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
// Copies a whole option set over the current one.
Option WithOption(option o);
Option WithOptions(Options options);
// A zeroed set with the options applied in order.
option applyOptions(const Options& options);

// Picks an interface per destination (installed by the TUN inbound).
using InterfaceFinder = iface::InterfaceFinder;
using InterfaceFinderPtr = iface::InterfaceFinderPtr;

// Process-wide settings, read anew by every call.
extern atomic::TypedValue<std::string> defaultInterfaceName;
extern atomic::Int32 defaultRoutingMark;
extern atomic::TypedValue<InterfaceFinderPtr> defaultInterfaceFinder;
// TCP Fast Open is not available on this system (set once at start).
extern atomic::Bool disableTFO;

bool GetTcpConcurrent();
void SetTcpConcurrent(bool concurrent);

// network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address:
// "host:port". A UDP result is a connected socket seen as a stream.
awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                             Options options = {});
// address: the local address ("" or ":0" for any); rAddrPort: the peer, used
// only to choose and bind the interface. Gives a net::socket::UdpConn.
awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                std::string address, AddrPort rAddrPort,
                                                Options options = {});

// A dialer with a fixed option set.
class Dialer final : public ::krav::Dialer {
 public:
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override;
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                  std::string address, AddrPort rAddrPort) override;

  const option Opt;
};
using DialerPtr = std::shared_ptr<Dialer>;

DialerPtr NewDialer(Options options = {});

// The steps of a dial, for the dialer's own use and its tests.

// One attempt's outcome as racing tasks hand it to the waiting caller.
struct dialResult {
  IpAddr ip;
  StreamConnPtr conn;
  Error error;
  bool isPrimary = false;
};

// A strategy over a list of addresses.
using dialFunc = std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, std::string network,
                                                                IpList ips, std::string port, option opt)>;

// Splits address and resolves its host for the network's family; IPv4-mapped
// results are unmapped.
awaitable<Result<std::pair<IpList, std::string>>> parseAddr(ContextPtr ctx, std::string network,
                                                            std::string address, ResolverPtr resolver);
// One attempt to one address.
awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx, std::string network, IpAddr destination,
                                             std::string port, option opt);
// One address after the other; the joined error of every attempt.
awaitable<Result<StreamConnPtr>> serialDialContext(ContextPtr ctx, std::string network, IpList ips,
                                                   std::string port, option opt);
// Every address at once (one task each; a single address needs none); the
// first success wins, the others close their connections themselves.
awaitable<Result<StreamConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, IpList ips,
                                                     std::string port, option opt);
// IPv4 against IPv6, each family with dialFn. Without a preference the first
// family to connect wins; with one, the other family's connection is taken
// at the next 300-ms tick or once the preferred family has failed.
awaitable<Result<StreamConnPtr>> dualStackDialContext(dialFunc dialFn, ContextPtr ctx, std::string network,
                                                      IpList ips, std::string port, option opt);
// A fast-open connection that connects with its first write, within 5 s of
// its creation. Never fails.
StreamConnPtr dialTFO(net::sockopt::DialerConfig config, std::string network, std::string address);

// A control step for the TUN inbound's ICMP echo sockets: binds the socket to
// defaultInterfaceName, else to defaultInterfaceFinder's choice for
// destination, and sets defaultRoutingMark; does nothing without them.
net::sockopt::Control ICMPControl(IpAddr destination);

// The routing mark of a socket: SO_MARK on Linux; elsewhere only the
// one-time warning (printMarkWarn).
void bindMarkToDialer(int64_t mark, net::sockopt::DialerConfig& config, const std::string& network,
                      const IpAddr& destination);
void bindMarkToListenConfig(int64_t mark, net::sockopt::ListenConfig& config, const std::string& network,
                            const std::string& address);
// Logs "Routing mark on socket is not supported on current platform" on the
// first call of the process only.
void printMarkWarn();

}  // namespace krav::component::dialer
