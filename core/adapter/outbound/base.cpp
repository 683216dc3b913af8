/*
 * Gives outbound adapters their default behaviour and wraps the connections they hand out. An
 * adapter's settings enter through ServerBaseOption and the Base constructor, then leave as dialer
 * options from DialOptions and as the ProxyInfo record. A connected stream goes through NewConn
 * and a packet socket through newPacketConn; both add deadlines where the inner object needs them
 * and write the first chain entry. Name lookups for UDP use a process-wide pair of resolvers,
 * which SetAdapterResolvers replaces while adapters are running.
 */
#include "adapter/outbound/base.hpp"

#include "common/atomic/atomic.hpp"
#include "common/buf/buffer.hpp"
#include "common/json.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "net/conn/deadline_conn.hpp"
#include "net/conn/custom_addr.hpp"
#include "net/conn/ref_conn.hpp"
#include "net/deadline/packet.hpp"
#include "net/packet/packet.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <boost/json.hpp>

#include <random>

namespace krav::adapter::outbound {

namespace dialer = component::dialer;

namespace {

// Kept as one value so that a single Store swaps both: no Load returns the main resolver of one
// apply with the direct-target resolver of another.
struct Resolvers {
  dialer::ResolverPtr main;
  dialer::ResolverPtr directTarget;
};

// A function-local static is built on first use, so this works even when called while other files'
// globals are still being initialised.
atomic::TypedValue<Resolvers>& resolvers() {
  static atomic::TypedValue<Resolvers> r;
  return r;
}

// Picks at random among the addresses that pass the family test; a null family accepts all of
// them. With two IPv4 addresses and one IPv6 and Is4, match holds two entries and the index is 0
// or 1. The result points into ips, so the list must outlive it; no match gives null.
const IpAddr* Pick(const dialer::IpList& ips, bool (IpAddr::*family)() const noexcept) {
  std::vector<const IpAddr*> match;
  for (const auto& ip : ips) {
    if (family == nullptr || (ip.*family)()) match.push_back(&ip);
  }
  if (match.empty()) return nullptr;
  // One generator per thread, seeded on that thread's first use, so concurrent lookups need no
  // lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return match[std::uniform_int_distribution<size_t>(0, match.size() - 1)(rng)];
}

Error NoSupport() { return ErrNoSupport(); }

std::string HostOf(const std::string& hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return "";
  return hp->first;
}

}  // namespace

dialer::ResolverPtr mainResolver() { return resolvers().Load().main; }
dialer::ResolverPtr directTargetResolver() { return resolvers().Load().directTarget; }
void SetAdapterResolvers(dialer::ResolverPtr main, dialer::ResolverPtr directTarget) {
  resolvers().Store(Resolvers{std::move(main), std::move(directTarget)});
}

awaitable<Result<IpAddr>> resolveIPWithResolver(ContextPtr ctx, std::string host, DNSPrefer prefer,
                                                dialer::ResolverPtr resolver) {
  Result<dialer::IpList> ips = Error();
  // This is the family tried first, not a filter. It stays Is4 for IPv6Only as well: a list of
  // IPv6 addresses has no match in the first Pick, and the second then chooses from the whole
  // list.
  bool (IpAddr::*first)() const noexcept = &IpAddr::Is4;
  switch (prefer) {
    case DNSPrefer::IPv4Only:
      ips = co_await dialer::LookupIPv4WithResolver(ctx, host, resolver);
      break;
    case DNSPrefer::IPv6Only:
      ips = co_await dialer::LookupIPv6WithResolver(ctx, host, resolver);
      break;
    case DNSPrefer::IPv6Prefer:
      first = &IpAddr::Is6;
      ips = co_await dialer::LookupIPWithResolver(ctx, host, resolver);
      break;
    default:
      ips = co_await dialer::LookupIPWithResolver(ctx, host, resolver);
      break;
  }
  if (!ips.ok()) co_return ips.error();
  const IpAddr* ip = Pick(*ips, first);
  // The preference gives way here: under IPv6Prefer, a host with only IPv4 addresses still gets
  // one of them. With a null family, Pick returns null only for an empty list, which is the case
  // the next line reports.
  if (ip == nullptr) ip = Pick(*ips, nullptr);
  if (ip == nullptr) co_return errorf("couldn't find ip: {}", host);
  co_return *ip;
}

// BasicOption

std::shared_ptr<::krav::Dialer> BasicOption::NewDialer(dialer::Options options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return component::proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return dialer::NewDialer(std::move(options));
}

// Base

Base::Base(BaseOption option)
    : name(std::move(option.Name)),
      addr(std::move(option.Addr)),
      tp(option.Type),
      pdName(std::move(option.ProviderName)),
      udp(option.UDP),
      xudp(option.XUDP),
      tfo(option.TFO),
      mpTcp(option.MPTCP),
      iface(std::move(option.Interface)),
      rmark(option.RoutingMark),
      prefer(option.Prefer),
      id(utils::NewUUIDV4()) {}

std::shared_ptr<Base> NewBase(BaseOption option) { return std::make_shared<Base>(std::move(option)); }

// The ip-version key arrives here as Prefer. XUDP is not among the arguments and stays false, so
// an adapter that supports it must set it on the result before constructing its Base.
BaseOption ServerBaseOption(std::string name, std::string_view server, int port, AdapterType type,
                            std::string providerName, bool udp, const BasicOption& basic) {
  BaseOption base;
  base.Name = std::move(name);
  base.Addr = JoinHostPort(server, std::to_string(port));
  base.Type = type;
  base.ProviderName = std::move(providerName);
  base.UDP = udp;
  base.TFO = basic.TFO;
  base.MPTCP = basic.MPTCP;
  base.Interface = basic.Interface;
  base.RoutingMark = basic.RoutingMark;
  base.Prefer = basic.IPVersion;
  return base;
}

bool Base::IsL3Protocol(const Metadata&) const { return false; }

ProxyPtr Base::Unwrap(const Metadata&, bool) { return nullptr; }

awaitable<Result<ConnPtr>> Base::DialContext(ContextPtr, const Metadata&) { co_return NoSupport(); }

awaitable<Result<PacketConnPtr>> Base::ListenPacketContext(ContextPtr, const Metadata&) {
  co_return NoSupport();
}

::krav::ProxyInfo Base::ProxyInfo() const {
  ::krav::ProxyInfo info;
  info.XUDP = xudp;
  info.TFO = tfo;
  info.MPTCP = mpTcp;
  // Base has no field for this, so an adapter that multiplexes has to override ProxyInfo to report
  // it.
  info.SMUX = false;
  info.Interface = iface;
  info.RoutingMark = rmark;
  info.ProviderName = pdName;
  return info;
}

Result<std::string> Base::MarshalJSON() const {
  // boost::json::object keeps insertion order, so the order of these two assignments is the order
  // of the keys in the output.
  boost::json::object o;
  o["id"] = id.String();
  o["type"] = String(tp);
  return json::Write(o);
}

awaitable<Status> Base::ResolveUDP(ContextPtr ctx, Metadata& metadata) const {
  if (metadata.Resolved()) co_return Status();
  // The resolver is read at each call, so a newly installed one counts from the next lookup.
  // metadata is a reference held across the wait; the caller must keep it alive until the task
  // ends.
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, mainResolver());
  if (!ip.ok()) co_return wrapf(ip.error(), "can't resolve ip: {}", ip.error());
  metadata.DstIP = *ip;
  co_return Status();
}

// Unset values add nothing: an empty interface, mark 0 and dual stack leave the matching dialer
// defaults alone. With IPv6Prefer and tfo as the only settings, the list is WithPreferIPv6, then
// WithTFO.
dialer::Options Base::DialOptions() const {
  dialer::Options opts;
  if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
  if (rmark != 0) opts.push_back(dialer::WithRoutingMark(rmark));
  switch (prefer) {
    case DNSPrefer::IPv4Only:
      // The argument chooses the family and is not an on/off switch: true is IPv4, false is IPv6.
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    default:
      break;
  }
  if (tfo) opts.push_back(dialer::WithTFO(true));
  if (mpTcp) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

// conn

conn::conn(StreamConnPtr inner, std::string adapterAddr)
    : inner_(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}

// Handed straight down, without a coroutine frame of their own per call.
awaitable<Result<size_t>> conn::Read(std::span<uint8_t> b) { return inner_->Read(b); }
awaitable<Result<size_t>> conn::Write(std::span<const uint8_t> b) { return inner_->Write(b); }
awaitable<Status> conn::ReadBuffer(buf::Buffer& b) { co_return co_await inner_->ReadBuffer(b); }
// The coroutine stores b as a reference, so the caller's buffer has to live until the write has
// been awaited.
awaitable<Status> conn::WriteBuffer(buf::Buffer&& b) { co_return co_await inner_->WriteBuffer(std::move(b)); }
Error conn::Close() { return inner_->Close(); }

// Both chains grow by one entry per call, so an index names the same hop in each. The provider
// entry may be empty, but it is still pushed to keep them aligned.
void conn::AppendToChains(const ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  pdChain_.push_back(adapter.ProxyInfo().ProviderName);
}

std::string conn::RemoteDestination() const {
  if (auto remote = inner_->RemoteAddr()) {
    Metadata m;
    // An Error that tests false means success. A failed conversion, or one that yields neither
    // host nor IP, falls through to the server address.
    if (!m.SetRemoteAddr(remote)) {
      if (!m.Host.empty()) return m.Host;
      if (m.DstIP.IsValid()) return m.DstIP.String();
    }
  }
  return HostOf(adapterAddr_);
}

// The reference sits in a layer around inner_ and not in a field here, so code that goes on with
// Upstream() alone still holds it.
void conn::AddRef(std::shared_ptr<void> ref) { inner_ = net::NewRefConn(std::move(inner_), std::move(ref)); }

std::shared_ptr<conn> NewConn(StreamConnPtr c, const ProxyAdapter& adapter) {
  // The type test has to see the bare socket, so it comes before NewExtendedConn, which may put
  // another object in front.
  if (dynamic_cast<net::socket::TcpConn*>(c.get()) == nullptr) c = net::NewDeadlineConn(std::move(c));
  c = net::NewExtendedConn(std::move(c));
  auto wrapped = std::make_shared<conn>(std::move(c), adapter.Addr());
  wrapped->AppendToChains(adapter);
  return wrapped;
}

// packetConn

packetConn::packetConn(DatagramConnPtr inner, std::shared_ptr<const Base> adapter)
    : inner_(std::move(inner)),
      adapter_(std::move(adapter)),
      adapterName_(adapter_->Name()),
      connID_(utils::NewUUIDV4().String()),
      adapterAddr_(adapter_->Addr()) {}

awaitable<Result<std::pair<size_t, AddrPtr>>> packetConn::ReadFrom(std::span<uint8_t> b) {
  co_return co_await inner_->ReadFrom(b);
}

awaitable<Result<size_t>> packetConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  co_return co_await inner_->WriteTo(b, std::move(to));
}

// Handed through without a frame of its own: the caller holds this
// connection, and so inner_, until the read completes.
awaitable<Result<PacketRead>> packetConn::WaitReadFrom() { return inner_->WaitReadFrom(); }

Error packetConn::Close() { return inner_->Close(); }

// Each call builds a new address object, but connID_ is fixed at construction, so its text stays
// the same for this connection.
AddrPtr packetConn::LocalAddr() const {
  return net::NewCustomAddr(adapterName_, connID_, inner_->LocalAddr());
}

// A virtual call, so the adapter's own rule applies: Direct looks a host up again even when an IP
// is set, if its resolver differs from the main one.
awaitable<Status> packetConn::ResolveUDP(ContextPtr ctx, Metadata& metadata) {
  co_return co_await adapter_->ResolveUDP(std::move(ctx), metadata);
}

void packetConn::AppendToChains(const ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  pdChain_.push_back(adapter.ProxyInfo().ProviderName);
}

// Unlike conn, this does not ask the socket. An adapter without a server address, such as the
// built-in Direct, gives "".
std::string packetConn::RemoteDestination() const { return HostOf(adapterAddr_); }

void packetConn::AddRef(std::shared_ptr<void> ref) {
  inner_ = net::packet::NewRefPacketConn(std::move(inner_), std::move(ref));
}

std::shared_ptr<packetConn> newPacketConn(DatagramConnPtr pc, std::shared_ptr<const Base> adapter,
                                          bool ownDeadlines) {
  // Must run before pc is moved from on the next line. The cast sees only the outermost object, so
  // a caller whose socket is hidden under another wrapper, as Direct's guarded one is, passes
  // ownDeadlines.
  bool system = ownDeadlines || dynamic_cast<net::socket::UdpConn*>(pc.get()) != nullptr;
  DatagramConnPtr enhanced = net::packet::NewEnhancePacketConn(std::move(pc));
  if (!system) enhanced = net::deadline::NewEnhancePacketConn(std::move(enhanced));
  // adapter is copied, not moved, because the next line still reads it.
  auto wrapped = std::make_shared<packetConn>(std::move(enhanced), adapter);
  wrapped->AppendToChains(*adapter);
  return wrapped;
}

}  // namespace krav::adapter::outbound
