// Small routines the adapters share: the SOCKS5 form of a flow's target,
// server addresses resolved for UDP, and the adapter that closes itself
// once nothing refers to it.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/tls/config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::netstack {
class Device;
}

namespace krav::adapter::outbound {

// The target in SOCKS5 form: the host when set (type 3), else the IPv4
// (type 1) or IPv6 (type 4) destination, else an empty name.
std::vector<uint8_t> serializesSocksAddr(const Metadata& metadata);

// An adapter's "host:port" split (brackets off an IPv6 host); the whole
// text as the host when it has no port.
std::pair<std::string, std::string> hostAndPort(const std::string& addr);

// A carrier from carrier, then the protocol's layers from layer on it;
// either failure reads "<address> connect error: <cause>", and a carrier
// that the layers failed on is closed.
using LayerFunc = std::function<awaitable<Result<StreamConnPtr>>(StreamConnPtr)>;
awaitable<Result<StreamConnPtr>> dialLayered(std::string address, awaitable<Result<StreamConnPtr>> carrier,
                                             LayerFunc layer);

// "host:port" with the host resolved through the proxy-server resolver by
// the preference and the IP4P conversion applied.
awaitable<Result<std::shared_ptr<UdpAddr>>> resolveUDPAddr(ContextPtr ctx, std::string network,
                                                           std::string address, DNSPrefer prefer);

// The layer-3 adapters' net dialer: "ip:port" dialled over TCP on their
// stack device (gone: the closed-connection error).
awaitable<Result<StreamConnPtr>> dialOnStackDevice(std::weak_ptr<netstack::Device> dev, ContextPtr ctx,
                                                   std::string network, std::string address);

// The layer-3 adapters' UDP destination: its host, when not yet resolved or
// whenever the tunnel has its own resolver, resolved through that resolver
// (else the main one) by the preference.
awaitable<Status> resolveUDPOnTunnel(ContextPtr ctx, Metadata& metadata, DNSPrefer prefer,
                                     component::dialer::ResolverPtr tunnelResolver);

// Passes everything to the inner adapter and closes it exactly once: on
// Close, or when the last reference goes. Every connection it hands out
// holds a reference, so an adapter replaced by a new configuration stays
// open until its last connection ends.
class autoCloseProxyAdapter final : public ProxyAdapter,
                                    public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner) : inner_(std::move(inner)) {}
  ~autoCloseProxyAdapter() override { (void)Close(); }

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override;
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  bool IsL3Protocol(const Metadata& metadata) const override { return inner_->IsL3Protocol(metadata); }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  ::krav::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  AdapterType Type() const override { return inner_->Type(); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override { return inner_->Unwrap(metadata, touch); }

  const std::shared_ptr<ProxyAdapter>& Inner() const { return inner_; }

 private:
  const std::shared_ptr<ProxyAdapter> inner_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner);

// The client TLS settings of an adapter that wraps its proxy connection in
// TLS: verification, pinned fingerprint and client certificate completed by
// the certificate component.
struct ProxyTLSOption {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
Result<component::tls::ConfigPtr> proxyTLSConfig(const ProxyTLSOption& option);

}  // namespace krav::adapter::outbound
