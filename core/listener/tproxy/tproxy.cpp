/*
 * Opens a real TCP or UDP socket on the requested address and then reports that transparent
 * proxying is unavailable. New and NewUDP share one path: fill in default additions, parse the
 * address, bind, wrap the socket in a local listener object, return the error. The wrapper's
 * destructor closes the socket on the way out, so a bad or occupied address is still reported as
 * its own error.
 */
#include "listener/tproxy/tproxy.hpp"

#include "listener/redir/redir.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"

namespace krav::listener::tproxy {

// The object is allocated once and never deleted, so the reference stays valid even while other
// statics are being destroyed at exit.
const Error& ErrNotSupported() {
  static const Error& e = *new Error(Error::New("not supported on current platform"));
  return e;
}

namespace {

// All or nothing: a caller that passes even one addition gets neither default.
adapter::inbound::Additions Defaults(adapter::inbound::Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TPROXY"), adapter::inbound::WithSpecialRules("")};
  }
  return additions;
}

}  // namespace

// The socket must not be null, because Address, Close and the destructor use it unchecked.
Listener::Listener(StreamListenerPtr listener, std::string addr)
    : listener(std::move(listener)), addr(std::move(addr)) {}
Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = listener->Addr();
  return a ? a->String() : "";
}

Error Listener::Close() {
  closed.store(true);
  return listener->Close();
}

UDPListener::UDPListener(DatagramConnPtr packetConn, std::string addr)
    : packetConn(std::move(packetConn)), addr(std::move(addr)) {}
UDPListener::~UDPListener() { (void)Close(); }

std::string UDPListener::Address() const {
  auto a = packetConn->LocalAddr();
  return a ? a->String() : "";
}

Error UDPListener::Close() {
  closed.store(true);
  return packetConn->Close();
}

Result<ListenerPtr> New(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions) {
  (void)tunnel;
  additions = Defaults(std::move(additions));
  auto local = redir::ListenAddrPort(addr);
  if (!local.ok()) return local.error();
  // The plain listener has no multipath to turn off.
  auto l = net::socket::TcpListener::Listen(*local);
  if (!l.ok()) return l.error();
  // The address text may be moved here because parsing it is already done.
  Listener listener(*l, std::move(addr));
  // The transparent option would be set here; the destructor frees the port.
  return ErrNotSupported();
}

Result<UDPListenerPtr> NewUDP(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions) {
  (void)tunnel;
  additions = Defaults(std::move(additions));
  auto local = redir::ListenAddrPort(addr);
  if (!local.ok()) return local.error();
  auto pc = net::socket::UdpConn::Listen(*local);
  if (!pc.ok()) return pc.error();
  UDPListener listener(*pc, std::move(addr));
  return ErrNotSupported();
}

}  // namespace krav::listener::tproxy
