#include "adapter/outbound/direct.hpp"

#include "component/dialer/dialer.hpp"

namespace krav::adapter::outbound {

namespace dialer = component::dialer;

Direct::Direct(BaseOption option, component::loopback::Detector loopBack)
    : Base(std::move(option)), loopBack(std::move(loopBack)) {}

awaitable<Result<ConnPtr>> Direct::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (auto err = loopBack.CheckConn(metadata)) co_return err;
  auto opts = DialOptions();
  if (auto resolver = directTargetResolver()) opts.push_back(dialer::WithResolver(std::move(resolver)));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", metadata.RemoteAddress(), std::move(opts));
  if (!c.ok()) co_return c.error();
  ConnPtr wrapped = NewConn(std::move(*c), *this);
  co_return loopBack.NewConn(std::move(wrapped));
}

awaitable<Result<PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  if (auto err = loopBack.CheckPacketConn(metadata)) co_return err;
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  AddrPort remote{m.DstIP.Unmap(), m.DstPort};
  auto pc = co_await dialer::ListenPacket(std::move(ctx), "udp", "", remote, DialOptions());
  if (!pc.ok()) co_return pc.error();
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  PacketConnPtr wrapped = newPacketConn(std::move(*pc), std::move(self));
  co_return loopBack.NewPacketConn(std::move(wrapped));
}

awaitable<Status> Direct::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  auto direct = directTargetResolver();
  if (metadata.Host.empty() || (metadata.Resolved() && direct == mainResolver())) co_return Status();
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, direct);
  if (!ip.ok()) co_return wrapf(ip.error(), "can't resolve ip: {}", ip.error());
  metadata.DstIP = *ip;
  co_return Status();
}

bool Direct::IsL3Protocol(const Metadata&) const { return true; }

namespace {

std::shared_ptr<Direct> NewBuiltinDirect(std::string name, AdapterType type) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = type;
  opt.UDP = true;
  return std::make_shared<Direct>(std::move(opt), component::loopback::NewDetector());
}

}  // namespace

std::shared_ptr<Direct> NewDirect() { return NewBuiltinDirect("DIRECT", AdapterType::Direct); }
std::shared_ptr<Direct> NewCompatible() { return NewBuiltinDirect("COMPATIBLE", AdapterType::Compatible); }

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option, std::string providerName) {
  BaseOption opt;
  opt.Name = option.Name;
  opt.Type = AdapterType::Direct;
  opt.ProviderName = std::move(providerName);
  opt.UDP = true;
  opt.TFO = option.Basic.TFO;
  opt.MPTCP = option.Basic.MPTCP;
  opt.Interface = option.Basic.Interface;
  opt.RoutingMark = option.Basic.RoutingMark;
  opt.Prefer = option.Basic.IPVersion;
  return std::make_shared<Direct>(std::move(opt), component::loopback::NewDetector());
}

}  // namespace krav::adapter::outbound
