// The MASQUE adapter: TCP connections and UDP flows through a CONNECT-IP
// tunnel (core/transport/masque) over HTTP/3, or over HTTP/2 with network
// "h2", on a userspace stack device. Built without touching the network;
// the first dial brings the tunnel up, a tunnel whose stream or connection
// broke is torn down by its pumps and the next dial brings a new one up on
// the same stack device. Close is final.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/async.hpp"
#include "common/netip.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::netstack {
class Device;
}
namespace krav::dns {
class Resolvers;
}
namespace krav::component::tls {
struct Config;
}
namespace krav::transport::openvpn {
class PacketQueue;
}

namespace krav::adapter::outbound {

// A `proxies` entry of type masque.
struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("private-key", PrivateKey);
    v("public-key", PublicKey);
    v("ip,omitempty", Ip);
    v("ipv6,omitempty", Ipv6);
    v("uri,omitempty", URI);
    v("sni,omitempty", SNI);
    v("mtu,omitempty", MTU);
    v("udp,omitempty", UDP);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("network,omitempty", Network);
    v("congestion-controller,omitempty", CongestionController);
    v("cwnd,omitempty", CWND);
    v("bbr-profile,omitempty", BBRProfile);
    v("remote-dns-resolve,omitempty", RemoteDnsResolve);
    v("dns,omitempty", Dns);
  }

  // ip with "/32" and ipv6 with "/128" when they hold no "/", IPv4 first.
  Result<std::vector<IpPrefix>> Prefixes() const;
};

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option);
  ~Masque() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;
  ::krav::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Error Close() override;

  // Tests: tunnel instances brought up, whether one runs.
  uint64_t Instances() const { return instances_.load(); }
  bool Running() const { return running_.load(); }
  const std::shared_ptr<dns::Resolvers>& Resolver() const { return resolver_; }
  const std::shared_ptr<component::tls::Config>& TlsConfig() const { return tlsConfig_; }

  struct Instance;

 private:
  friend Result<std::shared_ptr<ProxyAdapter>> NewMasque(const MasqueOption& option, std::string providerName);
  awaitable<Status> run(ContextPtr ctx);
  awaitable<Status> bringUp(ContextPtr ctx);
  awaitable<Status> resolveUDP(ContextPtr ctx, Metadata& metadata) const;

  MasqueOption option_;
  std::shared_ptr<component::tls::Config> tlsConfig_;
  std::shared_ptr<netstack::Device> tunDevice_;
  std::shared_ptr<dns::Resolvers> resolver_;
  std::shared_ptr<transport::openvpn::PacketQueue> uplink_;
  ContextPtr runCtx_;
  CancelFunc runCancel_;
  AsyncSemaphore runLock_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> runDevice_{false};
  std::atomic<uint64_t> instances_{0};
};

// The construction checks, then the adapter (nothing started).
Result<std::shared_ptr<ProxyAdapter>> NewMasque(const MasqueOption& option, std::string providerName);

}  // namespace krav::adapter::outbound
