// The adapter base every outbound adapter and group derives from, the option
// block every `proxies` entry starts with, and the wrappers around every
// connection an adapter hands out.
//
// A Base is immutable once its adapter's constructor has set the dialer;
// many tasks read it at once.
#pragma once

#include "common/adapter.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/constant.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "common/tunnel.hpp"
#include "common/utils/uuid.hpp"
#include "component/dialer/dialer.hpp"
#include "component/dialer/resolver.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace krav::structure {
// ip-version: read without regard to case; an unknown text is dual stack.
template <>
struct TextCodec<DNSPrefer> {
  static constexpr std::string_view Name = "DNSPrefer";
  static Result<DNSPrefer> Parse(std::string_view text) { return ParseDNSPrefer(text); }
  static std::string String(const DNSPrefer& value) { return std::string(::krav::String(value)); }
};
}  // namespace krav::structure

namespace krav::adapter::outbound {

// The arguments of NewBase, copied one to one.
struct BaseOption {
  std::string Name;
  std::string Addr;
  AdapterType Type = AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  DNSPrefer Prefer = DNSPrefer::DualStack;
};

// The keys every `proxies` entry may carry, before its own.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  DNSPrefer IPVersion = DNSPrefer::DualStack;
  std::string DialerProxy;
  // Handed in by the code that makes the adapter; never read from a file.
  std::shared_ptr<::krav::Dialer> DialerForAPI;
  // The tunnel whose proxy table resolves dialer-proxy.
  TunnelPtr TunnelForAPI;

  void describe(structure::Fields& v) {
    v("tfo,omitempty", TFO);
    v("mptcp,omitempty", MPTCP);
    v("interface-name,omitempty", Interface);
    v("routing-mark,omitempty", RoutingMark);
    v("ip-version,omitempty", IPVersion);
    v("dialer-proxy,omitempty", DialerProxy);
  }

  // DialerForAPI when set; else a by-name proxy dialer for dialer-proxy
  // (the options are then ignored); else a plain dialer with the options.
  std::shared_ptr<::krav::Dialer> NewDialer(component::dialer::Options options) const;
  TunnelPtr NewTunnel() const { return TunnelForAPI; }
};

// The base of an adapter that reaches a server: its name, "server:port",
// type, provider and UDP switch, and the shared keys of its entry.
BaseOption ServerBaseOption(std::string name, std::string_view server, int port, AdapterType type,
                            std::string providerName, bool udp, const BasicOption& basic);

// The resolvers of the core's DNS as the adapters use them; both null while
// the core's DNS is off (the system resolver stands in). The DNS subsystem
// installs them at start and on every apply.
component::dialer::ResolverPtr mainResolver();
component::dialer::ResolverPtr directTargetResolver();
void SetAdapterResolvers(component::dialer::ResolverPtr main, component::dialer::ResolverPtr directTarget);

// One IP address of host through resolver by the preference: IPv4 only, IPv6
// only, IPv6 first, else IPv4 first.
awaitable<Result<IpAddr>> resolveIPWithResolver(ContextPtr ctx, std::string host, DNSPrefer prefer,
                                                component::dialer::ResolverPtr resolver);

// The default answers of the adapter interface. Adapters are held by
// shared_ptr (their packet connections keep them alive).
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption option);

  std::string Name() const override { return name; }
  AdapterType Type() const override { return tp; }
  std::string Addr() const override { return addr; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata& metadata) const override;
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override;
  Error Close() override { return Error(); }
  // "no support".
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;
  // {"id","type"} in that order.
  Result<std::string> MarshalJSON() const override;

  // An unset destination IP is resolved from the host through mainResolver
  // ("can't resolve ip: ..." on failure, the metadata unchanged); a set one
  // is kept.
  virtual awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const;

  // The dialer options of the base's settings: interface, routing mark,
  // IP-version preference, fast open, multipath.
  component::dialer::Options DialOptions() const;

  const utils::UUID& Id() const { return id; }
  const std::shared_ptr<::krav::Dialer>& GetDialer() const { return dialer; }
  // Set by the adapter's constructor right after the base, never later.
  void SetDialer(std::shared_ptr<::krav::Dialer> d) { dialer = std::move(d); }

 protected:
  std::string name;
  std::string addr;
  AdapterType tp;
  std::string pdName;
  bool udp;
  bool xudp;
  bool tfo;
  bool mpTcp;
  std::string iface;
  int32_t rmark;
  DNSPrefer prefer;
  std::shared_ptr<::krav::Dialer> dialer;
  utils::UUID id;
};

std::shared_ptr<Base> NewBase(BaseOption option);

// The stream wrapper: the chain of adapters the connection went through and
// the destination it reached. Reads and writes may bypass it.
class conn final : public Conn {
 public:
  conn(StreamConnPtr inner, std::string adapterAddr);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  Error Close() override;

  StreamConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }

  void AppendToChains(const ProxyAdapter& adapter) override;
  Chain Chains() const override { return chain_; }
  Chain ProviderChains() const override { return pdChain_; }
  // The host or IP of the inner stream's remote address, else the host part
  // of the adapter's server address ("" when it has none).
  std::string RemoteDestination() const override;

  // Holds ref as long as the connection lives. Only before the connection
  // is handed on.
  void AddRef(std::shared_ptr<void> ref);

 private:
  StreamConnPtr inner_;
  Chain chain_;
  Chain pdChain_;
  std::string adapterAddr_;
};

// The packet wrapper: chains, the adapter's UDP resolution and a local
// address of its own ({adapter name, connection id} over the real one).
class packetConn final : public PacketConn {
 public:
  packetConn(DatagramConnPtr inner, std::shared_ptr<const Base> adapter);

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override {
    return inner_->WriteToBatch(batch);
  }
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  Error Close() override;
  // Network: the adapter's name; text: the connection id; RawAddr: the
  // socket's own local address.
  AddrPtr LocalAddr() const override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) override;

  DatagramConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const ProxyAdapter& adapter) override;
  Chain Chains() const override { return chain_; }
  Chain ProviderChains() const override { return pdChain_; }
  // The host part of the adapter's server address.
  std::string RemoteDestination() const override;

  void AddRef(std::shared_ptr<void> ref);
  const std::string& ConnID() const { return connID_; }

 private:
  DatagramConnPtr inner_;
  std::shared_ptr<const Base> adapter_;
  Chain chain_;
  Chain pdChain_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
};

// A system socket as it is, anything else in deadline form; wrapped with
// the adapter's chain entry.
std::shared_ptr<conn> NewConn(StreamConnPtr c, const ProxyAdapter& adapter);
// The pooled-read form of pc (with read deadlines unless it is a system
// socket or keeps them itself: ownDeadlines), wrapped with the adapter's
// chain entry and UDP resolution.
std::shared_ptr<packetConn> newPacketConn(DatagramConnPtr pc, std::shared_ptr<const Base> adapter,
                                          bool ownDeadlines = false);

}  // namespace krav::adapter::outbound
