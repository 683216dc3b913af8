/*
 * Gives the adapters their common steps for addresses, dialing and closing. The resolving helpers
 * turn a host into an IP through a chosen resolver, and the dialing helpers return either a ready
 * connection or an error that says what failed. autoCloseProxyAdapter forwards dials to an inner
 * adapter and ties its own lifetime to the connections it returns, so the inner adapter is closed
 * once, after the last of them or on an explicit Close.
 */
#include "adapter/outbound/util.hpp"

#include "common/log/log.hpp"
#include "component/ca/ca.hpp"
#include "component/dialer/resolver.hpp"
#include "net/stack/lwip_stack.hpp"

#include <charconv>

namespace krav::adapter::outbound {

namespace dialer = component::dialer;

// The layout is a type byte, the address and two port bytes. A host takes precedence over an IP,
// even when both are set.
std::vector<uint8_t> serializesSocksAddr(const Metadata& metadata) {
  std::vector<uint8_t> out;
  auto port = [&out, &metadata] {
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    out.push_back(uint8_t(metadata.DstPort >> 8));
    out.push_back(uint8_t(metadata.DstPort));
  };
  if (!metadata.Host.empty()) {
    // A name longer than a length byte can say cannot be sent; the dial
    // fails at the server instead of carrying a wrong length.
    size_t n = std::min<size_t>(metadata.Host.size(), 255);
    // The four extra bytes are the type, the length and the two port bytes.
    out.reserve(n + 4);
    out.push_back(3);
    out.push_back(uint8_t(n));
    out.insert(out.end(), metadata.Host.begin(), metadata.Host.begin() + n);
  } else if (metadata.DstIP.IsValid() && (metadata.DstIP.Is4() || metadata.DstIP.Is4In6())) {
    out.push_back(1);
    // Unmap reduces an IPv4-mapped IPv6 address to its four bytes, so it goes out as plain IPv4.
    auto b = metadata.DstIP.Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (metadata.DstIP.IsValid()) {
    out.push_back(4);
    auto b = metadata.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // With no target at all, a name of length zero keeps the layout intact for the port that
    // follows.
    out.push_back(3);
    out.push_back(0);
  }
  port();
  return out;
}

awaitable<Result<std::shared_ptr<UdpAddr>>> resolveUDPAddr(ContextPtr ctx, std::string network,
                                                           std::string address, DNSPrefer prefer) {
  (void)network;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  auto [host, portText] = std::move(*hp);
  auto ip = co_await resolveIPWithResolver(std::move(ctx), host, prefer, dialer::ProxyServerHostResolver());
  if (!ip.ok()) co_return ip.error();
  // The conversion can replace the port as well as the address, so the port text is parsed only
  // afterwards.
  auto [mapped, mappedPort] = dialer::LookupIP4P(*ip, portText);
  unsigned port = 0;
  // from_chars stops at the first character that is not a digit, so the check on p rejects "443x".
  // "-1" fails for an unsigned value, and 65536 fails the range test.
  auto [p, ec] = std::from_chars(mappedPort.data(), mappedPort.data() + mappedPort.size(), port);
  if (mappedPort.empty() || ec != std::errc() || p != mappedPort.data() + mappedPort.size() || port > 65535)
    co_return errorf("invalid port: {}", mappedPort);
  co_return std::make_shared<UdpAddr>(mapped, uint16_t(port));
}

Error autoCloseProxyAdapter::Close() {
  // An explicit Close and the destructor may both come here. call_once lets one of them close the
  // inner adapter and makes concurrent callers wait, so closeErr_ is set before it is read.
  std::call_once(closeOnce_, [this] {
    log::Debugln("Closing outdated proxy [{}]", inner_->Name());
    closeErr_ = inner_->Close();
  });
  return closeErr_;
}

awaitable<Result<ConnPtr>> autoCloseProxyAdapter::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto r = co_await inner_->DialContext(std::move(ctx), metadata);
  if (r.ok()) {
    // AddRef belongs to conn and not to the interface, hence the cast. The reference keeps this
    // wrapper, and so the inner adapter, from being closed while the connection lives.
    if (auto* c = dynamic_cast<conn*>(r->get())) c->AddRef(shared_from_this());
  }
  co_return r;
}

awaitable<Result<PacketConnPtr>> autoCloseProxyAdapter::ListenPacketContext(ContextPtr ctx,
                                                                           const Metadata& metadata) {
  auto r = co_await inner_->ListenPacketContext(std::move(ctx), metadata);
  if (r.ok()) {
    // Same hold as for streams, through the packet connection's own AddRef.
    if (auto* c = dynamic_cast<packetConn*>(r->get())) c->AddRef(shared_from_this());
  }
  co_return r;
}

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner) {
  // The wrapper must be owned by a shared_ptr, because the dial methods call shared_from_this.
  return std::make_shared<autoCloseProxyAdapter>(std::move(inner));
}

Result<component::tls::ConfigPtr> proxyTLSConfig(const ProxyTLSOption& option) {
  auto base = std::make_shared<component::tls::Config>();
  base->ServerName = option.ServerName;
  base->InsecureSkipVerify = option.SkipCertVerify;
  component::ca::Option co;
  co.TLSConfig = std::move(base);
  co.Fingerprint = option.Fingerprint;
  co.Certificate = option.Certificate;
  co.PrivateKey = option.PrivateKey;
  return component::ca::GetTLSConfig(std::move(co));
}

awaitable<Result<StreamConnPtr>> dialLayered(std::string address, awaitable<Result<StreamConnPtr>> carrier,
                                             LayerFunc layer) {
  auto c = co_await std::move(carrier);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", address, c.error());
  // layer receives its own copy of the pointer, so the carrier can still be closed here when
  // layering fails.
  auto s = co_await layer(*c);
  if (!s.ok()) {
    (void)(*c)->Close();
    co_return wrapf(s.error(), "{} connect error: {}", address, s.error());
  }
  co_return *s;
}

std::pair<std::string, std::string> hostAndPort(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return {addr, ""};
  return *hp;
}

awaitable<Result<StreamConnPtr>> dialOnStackDevice(std::weak_ptr<netstack::Device> dev, ContextPtr ctx,
                                                   std::string network, std::string address) {
  // The locked pointer stays in the coroutine and keeps the device alive until the dial has
  // finished.
  auto d = dev.lock();
  if (!d) co_return Result<StreamConnPtr>(ErrClosed());
  // A prefix test, so "tcp4" and "tcp6" pass as well as "tcp".
  if (network.rfind("tcp", 0) != 0) co_return Result<StreamConnPtr>(errorf("unsupported network {}", network));
  // The last colon is the one before the port, as an IPv6 host contains colons itself. Its
  // brackets are removed before parsing.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return Result<StreamConnPtr>(errorf("missing port in address {}", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // The host must be an IP literal; no name lookup takes place here.
  auto ip = IpAddr::Parse(host);
  if (!ip) co_return Result<StreamConnPtr>(ip.error());
  const AddrPort target{ip->Unmap(), static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1))};
  auto conn = co_await d->DialTcp(ctx, target);
  co_return conn;
}

awaitable<Status> resolveUDPOnTunnel(ContextPtr ctx, Metadata& metadata, DNSPrefer prefer,
                                     component::dialer::ResolverPtr tunnelResolver) {
  // With a tunnel resolver the host is looked up again even when an address is known, and DstIP is
  // overwritten. A flow without a host keeps its DstIP and succeeds.
  if ((!metadata.Resolved() || tunnelResolver) && !metadata.Host.empty()) {
    component::dialer::ResolverPtr r = tunnelResolver ? std::move(tunnelResolver) : mainResolver();
    auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, std::move(r));
    if (!ip.ok()) co_return wrapf(ip.error(), "can't resolve ip: {}", ip.error());
    metadata.DstIP = *ip;
  }
  co_return Status();
}

}  // namespace krav::adapter::outbound
