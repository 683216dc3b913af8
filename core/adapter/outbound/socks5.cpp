/*
 * Carries connections and datagrams through a SOCKS5 server. A TCP dial opens a connection to the
 * server, runs TLS when configured and then the SOCKS handshake under one deadline, and hands the
 * resulting stream on for relaying. A UDP flow runs the same handshake with UDP ASSOCIATE, takes
 * the relay's address from the reply and only then opens its datagram socket. Control connection
 * and socket end together: closing the packet connection closes both, and so does a background
 * watcher when the control connection fails.
 */
#include "adapter/outbound/socks5.hpp"

#include "adapter/outbound/proxy_handshake.hpp"
#include "adapter/outbound/util.hpp"

#include <array>
#include <cstring>

namespace krav::adapter::outbound {

namespace socks5 = transport::socks5;
namespace tls = component::tls;

namespace {

// One UDP association: datagrams go to the relay the server named; the
// association lives as long as its TCP control connection.
class socksPacketConn final : public DatagramConn {
 public:
  socksPacketConn(DatagramConnPtr udp, std::shared_ptr<UdpAddr> relay, StreamConnPtr control)
      : udp_(std::move(udp)), relay_(std::move(relay)), control_(std::move(control)) {}

  // The SOCKS5 header in front of the payload names the target; the datagram itself goes to the
  // relay.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto target = socks5::ParseAddrToSocksAddr(to);
    if (!target) co_return errorf("invalid target address: {}", to ? to->String() : "<nil>");
    auto packet = socks5::EncodeUDPPacket(*target, b);
    if (!packet.ok()) co_return packet.error();
    co_return co_await udp_->WriteTo(*packet, relay_);
  }

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    // Only the relay the server named may answer; anything else on the
    // socket is dropped.
    std::pair<size_t, AddrPtr> got;
    for (;;) {
      auto r = co_await udp_->ReadFrom(b);
      if (!r.ok()) co_return r.error();
      auto sender = r->second ? r->second->GetAddrPort() : std::nullopt;
      // Both IPs are unmapped because a dual-stack socket reports an IPv4 sender as an IPv4-mapped
      // IPv6 address, which would not equal the relay's plain IPv4 one. IP and port must both
      // match, and a sender without an address is dropped too.
      if (sender && sender->addr.Unmap() == relay_->GetAddrPort()->addr.Unmap() &&
          sender->port == relay_->GetAddrPort()->port) {
        got = std::move(*r);
        break;
      }
    }
    auto packet = socks5::DecodeUDPPacket(b.first(got.first));
    if (!packet.ok()) co_return packet.error();
    auto addr = packet->addr;
    // The sender is returned as an IP and port, so a header that names a domain is an error.
    if (addr.empty() || (addr[0] != socks5::AtypIPv4 && addr[0] != socks5::AtypIPv6))
      co_return Error::New("parse udp addr error");
    size_t ipLen = addr[0] == socks5::AtypIPv4 ? 4 : 16;
    IpAddr ip = IpAddr::FromBytes(addr.data() + 1, ipLen);
    // The port follows the type byte and the IP, high byte first. For IPv4 it sits at offsets 5
    // and 6: bytes 0x01 and 0xBB give 443.
    uint16_t port = uint16_t(addr[1 + ipLen] << 8 | addr[2 + ipLen]);
    auto from = std::make_shared<UdpAddr>(ip.Unmap(), port);
    size_t n = packet->payload.size();
    // The payload moves to the front of the caller's buffer. It may still lie in b behind the
    // header, so the ranges can overlap and memcpy would not do.
    std::memmove(b.data(), packet->payload.data(), n);
    co_return std::pair<size_t, AddrPtr>{n, std::move(from)};
  }

  // The control connection is closed as well, since the server keeps the association while it is
  // open. Its error is dropped and the socket's is returned.
  Error Close() override {
    (void)control_->Close();
    return udp_->Close();
  }

  AddrPtr LocalAddr() const override { return udp_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return udp_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return udp_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return udp_->SetWriteDeadline(t); }

 private:
  DatagramConnPtr udp_;
  std::shared_ptr<UdpAddr> relay_;
  StreamConnPtr control_;
};

// Whatever the server sends on the control connection is of no use; its end
// ends the association.
awaitable<void> WatchControl(StreamConnPtr control, DatagramConnPtr udp) {
  // The bytes read are never looked at; only a failed read leaves the loop. The coroutine holds
  // its own references, so both connections stay valid even after the packet connection is gone.
  std::array<uint8_t, 512> b{};
  for (;;) {
    auto n = co_await control->Read(b);
    if (!n.ok()) break;
  }
  (void)control->Close();
  (void)udp->Close();
}

}  // namespace

Socks5::Socks5(BaseOption base, Socks5Option option, tls::ConfigPtr tlsConfig)
    : Base(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}

std::optional<socks5::User> Socks5::user() const {
  // The user name alone decides: a password without one is ignored and the handshake runs with no
  // credentials.
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::User{option_.UserName, option_.Password};
}

awaitable<Result<Socks5::Handshaken>> Socks5::socksHandshake(StreamConnPtr stream, socks5::Addr target,
                                                             uint8_t command) {
  auto bound = co_await socks5::ClientHandshake(*stream, target, command, user());
  if (!bound.ok()) {
    if (command == socks5::CmdUDPAssociate) co_return wrapf(bound.error(), "client hanshake error: {}", bound.error());
    co_return bound.error();
  }
  co_return Handshaken{std::move(stream), std::move(*bound)};
}

awaitable<Result<Socks5::Handshaken>> Socks5::handshake(ContextPtr ctx, StreamConnPtr c, socks5::Addr target,
                                                        uint8_t command) {
  // The step owns the target, and socksHandshake takes its arguments by value, so the coroutine
  // does not refer back to the lambda's captures. It does use this, so the adapter must outlive
  // the handshake.
  ProtocolHandshake<Handshaken> step = [this, target = std::move(target), command](StreamConnPtr stream) {
    return socksHandshake(std::move(stream), target, command);
  };
  co_return co_await handshakeUnderDeadline(std::move(ctx), std::move(c), tlsConfig_, handshakeTimeout_, addr,
                                            std::move(step));
}

awaitable<Result<StreamConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, StreamConnPtr c,
                                                           const Metadata& metadata) {
  socks5::Addr target(serializesSocksAddr(metadata));
  auto r = co_await handshake(std::move(ctx), std::move(c), std::move(target), socks5::CmdConnect);
  if (!r.ok()) co_return r.error();
  co_return std::move(r->conn);
}

awaitable<Result<ConnPtr>> Socks5::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  auto s = co_await StreamConnContext(std::move(ctx), *c, metadata);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();

  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  StreamConnPtr raw = *c;
  // After the dial each error return goes through fail, so that the control connection is not left
  // open.
  auto fail = [raw](Error err) -> Result<PacketConnPtr> {
    (void)raw->Close();
    return err;
  };

  // The all-zero address and port tell the server that the client does not yet know where its
  // datagrams will come from.
  socks5::Addr any = socks5::AddrFromStdAddrPort(AddrPort{IpAddr::V4(0, 0, 0, 0), 0});
  auto hs = co_await handshake(ctx, raw, std::move(any), socks5::CmdUDPAssociate);
  if (!hs.ok()) co_return fail(hs.error());

  auto bound = hs->bound.Bytes();
  if (bound.empty() || (bound[0] != socks5::AtypIPv4 && bound[0] != socks5::AtypIPv6))
    co_return fail(Error::New("invalid UDP bind address"));
  auto boundIP = IpAddr::Parse(hs->bound.Host());
  if (!boundIP.ok()) co_return fail(Error::New("invalid UDP bind address"));
  uint16_t boundPort = hs->bound.Port();

  std::shared_ptr<UdpAddr> relay;
  if (boundIP->IsUnspecified()) {
    auto server = co_await resolveUDPAddr(ctx, "udp", addr, DNSPrefer::IPv4Prefer);
    if (!server.ok()) co_return fail(server.error());
    relay = std::make_shared<UdpAddr>((*server)->GetAddrPort()->addr, boundPort);
  } else {
    relay = std::make_shared<UdpAddr>(boundIP->Unmap(), boundPort);
  }

  AddrPort relayAP = *relay->GetAddrPort();
  auto udp = co_await dialer->ListenPacket(ctx, "udp", "", relayAP);
  if (!udp.ok()) co_return fail(udp.error());

  StreamConnPtr control = hs->conn;
  Spawn(WatchControl(control, *udp), "socks5 udp control");
  auto pc = std::make_shared<socksPacketConn>(*udp, std::move(relay), std::move(control));
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  co_return newPacketConn(std::move(pc), std::move(self));
}

::krav::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option, std::string providerName) {
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    // There is no separate SNI key: the server name is the server, also an IP.
    auto completed = proxyTLSConfig({option.Server, option.SkipCertVerify, option.Fingerprint,
                                      option.Certificate, option.PrivateKey});
    if (!completed.ok()) return completed.error();
    tlsConfig = std::move(*completed);
  }

  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::Socks5,
                                     std::move(providerName), option.UDP, option.Basic);
  auto s = std::make_shared<Socks5>(std::move(base), option, std::move(tlsConfig));
  // The dialer is set after construction because it is built from the adapter's own DialOptions.
  s->SetDialer(option.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace krav::adapter::outbound
