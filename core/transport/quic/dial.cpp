/*
 * Runs a QUIC dial inside a dialer that deals in stream connections. DialQuic appends a hook to
 * the options; the dialer calls it with an address, and the hook parses that, gets a socket, dials
 * QUIC and wraps both in a quicNetConn. DialQuic then casts the dialer's result back and unpacks
 * it, so the wrapper's stream calls abort if reached.
 */
#include "transport/quic/dial.hpp"

#include "common/netip.hpp"

#include <cstdio>
#include <cstdlib>

namespace krav::transport::quic {

namespace {

// A programming error: only DialQuic and the dialer ever hold the carrier.
[[noreturn]] void Misuse(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

Result<AddrPort> ParseAddrPort(const std::string& text) {
  auto hp = SplitHostPort(text);
  if (!hp.ok()) return hp.error();
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) return ip.error();
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->second.c_str(), &end, 10);
  // strtoul stops at the first non-digit, so "443x" leaves end on the x and is refused. The range
  // check comes before the cast below, which would turn 65536 into port 0.
  if (hp->second.empty() || *end != '\0' || port > 65535) return errorf("invalid port {:?}", hp->second);
  return AddrPort{ip->Unmap(), uint16_t(port)};
}

}  // namespace

awaitable<Result<size_t>> quicNetConn::Read(std::span<uint8_t>) { Misuse("should not call Read on quicNetConn"); }
awaitable<Result<size_t>> quicNetConn::Write(std::span<const uint8_t>) {
  Misuse("should not call Write on quicNetConn");
}
Error quicNetConn::SetDeadline(TimePoint) { Misuse("should not call SetDeadline on quicNetConn"); }
Error quicNetConn::SetReadDeadline(TimePoint) { Misuse("should not call SetReadDeadline on quicNetConn"); }
Error quicNetConn::SetWriteDeadline(TimePoint) { Misuse("should not call SetWriteDeadline on quicNetConn"); }

Error quicNetConn::Close() {
  // The connection goes first, while its socket is still open; its error is the one returned.
  Error e = conn_->CloseWithError(0, "");
  pc_->Close();
  return e;
}

AddrPtr quicNetConn::LocalAddr() const { return conn_->LocalAddr(); }
AddrPtr quicNetConn::RemoteAddr() const { return conn_->RemoteAddr(); }

awaitable<Result<Dialed>> DialQuic(ContextPtr ctx, std::string address, component::dialer::Options options,
                                   PacketDialerPtr packetDialer, component::tls::ConfigPtr tls, Config cfg,
                                   bool early) {
  // Must precede the hook, whose capture copies cfg. When early is false, the caller's EarlyData
  // stays as given.
  if (early) cfg.EarlyData = true;
  auto hook = component::dialer::NewNetDialerFunc(
      [packetDialer, tls, cfg](ContextPtr ctx, std::string network, std::string addr)
          -> awaitable<Result<StreamConnPtr>> {
        (void)network;
        auto ap = ParseAddrPort(addr);
        if (!ap.ok()) co_return ap.error();
        // This ctx is the hook's own parameter, handed over by the dialer, and hides DialQuic's.
        auto pc = co_await packetDialer->ListenPacket(ctx, "udp", "", *ap);
        if (!pc.ok()) co_return pc.error();
        DatagramConnPtr sock = *pc;
        AddrPtr remote = std::make_shared<UdpAddr>(ap->addr, ap->port);
        // Dial closes the socket when it fails.
        auto conn = co_await Conn::Dial(ctx, sock, remote, tls, cfg);
        if (!conn.ok()) {
          sock->Close();
          co_return conn.error();
        }
        co_return StreamConnPtr(std::make_shared<quicNetConn>(*conn, sock));
      });
  options.push_back(component::dialer::WithNetDialer(hook));
  auto c = co_await component::dialer::DialContext(ctx, "udp", address, options);
  if (!c.ok()) co_return c.error();
  // quicNetConn declares no closing destructor, so dropping the carrier after copying out its two
  // pointers does not itself call Close.
  auto carrier = std::dynamic_pointer_cast<quicNetConn>(*c);
  if (!carrier) Misuse("quic: the dialer returned something other than a quicNetConn");
  co_return Dialed{carrier->Packet(), carrier->Quic()};
}

}  // namespace krav::transport::quic
