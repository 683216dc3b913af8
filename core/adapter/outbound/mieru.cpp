/*
 * Carries TCP connections and UDP flows through a mieru client, built from one proxy entry.
 * Construction checks the options, translates them into a client config and stores it, but does
 * not start the client. Each dial or packet listen first makes sure the client runs, and the one
 * that finds it stopped adds the dialing and resolving callbacks to the stored config and starts
 * it. Starting and closing take the same mutex, so simultaneous first dials start the client once.
 */
#include "adapter/outbound/mieru.hpp"

#include "common/structure/text.hpp"
#include "transport/mieru/mieru.hpp"

#include <cstdio>

namespace krav::adapter::outbound {

namespace mieru = transport::mieru;

namespace {

// A decimal integer with an optional sign at s[at]; advances at.
bool readInt(std::string_view s, size_t& at, long long& out) {
  size_t i = at;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t digits = i;
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Stops accumulating once v reaches 10^12, so long input cannot overflow. Twenty nines leave v
    // at 9999999999999, and the remaining digits are consumed but not counted; the result is still
    // far above any port.
    if (v < 1'000'000'000'000LL) v = v * 10 + (s[i] - '0');
    ++i;
  }
  // No digits, or a lone sign, fails with at and out untouched.
  if (i == digits) return false;
  out = neg ? -v : v;
  at = i;
  return true;
}

}  // namespace

// Splits "begin-end" without judging the values: for "2000-3000" the first read stops at index 4
// on the '-', and the second starts at 5, giving {2000, 3000}. Signs are accepted, so "-5-10"
// yields {-5, 10}; port limits and order are left to validateMieruOption.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view range) {
  size_t at = 0;
  long long begin = 0, end = 0;
  if (!readInt(range, at, begin) || at >= range.size() || range[at] != '-') return Error::New("invalid port-range format");
  ++at;
  if (!readInt(range, at, end)) return Error::New("invalid port-range format");
  // Limits to 2^30 either way before narrowing, so a huge number cannot wrap into a valid-looking
  // port when cast to int.
  auto clamp = [](long long v) { return int(std::max<long long>(std::min<long long>(v, 1 << 30), -(1 << 30))); };
  return std::pair<int, int>{clamp(begin), clamp(end)};
}

// Returns the first failure, or an empty Error when the options are usable. Exactly one of port
// and port-range must be set, with 0 and the empty string meaning unset. Later code dereferences
// parse results unchecked on the strength of these checks.
Error validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Error::New("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) return Error::New("port and port-range cannot be set at the same time");
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return Error::New("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r.ok()) return r.error();
    auto [begin, end] = *r;
    if (begin < 1 || begin > 65535) return Error::New("begin port must be between 1 and 65535");
    if (end < 1 || end > 65535) return Error::New("end port must be between 1 and 65535");
    if (begin > end) return Error::New("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  // An unknown name maps to a negative level; an empty one is allowed and leaves the choice to the
  // config's default.
  if (!o.Multiplexing.empty() && mieru::MultiplexingLevel(o.Multiplexing) < 0)
    return errorf("invalid multiplexing level: {}", o.Multiplexing);
  if (!o.HandshakeMode.empty() && mieru::HandshakeMode(o.HandshakeMode) < 0)
    return errorf("invalid handshake mode: {}", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p.ok()) return wrapf(p.error(), "failed to decode traffic pattern {}: {}", structure::text::Quote(o.TrafficPattern), p.error());
    if (Error e = mieru::ValidateTrafficPattern(*p))
      return wrapf(e, "invalid traffic pattern {}: {}", structure::text::Quote(o.TrafficPattern), e);
  }
  return Error();
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (Error e = validateMieruOption(o)) return wrapf(e, "failed to validate mieru option: {}", e);
  mieru::ClientConfig c;
  c.ProfileName = o.Name;
  c.User = o.UserName;
  c.Password = o.Password;
  // A server that parses as an address literal is used as is; anything else is treated as a domain
  // name.
  if (auto ip = IpAddr::Parse(o.Server); ip.ok())
    c.ServerIP = *ip;
  else
    c.ServerDomain = o.Server;
  if (!o.PortRange.empty())
    c.Binding.PortRange = o.PortRange;
  else
    c.Binding.Port = o.Port;
  c.Binding.TCP = o.Transport == "TCP";
  // After validation, a negative value here can only come from an empty name, and the config then
  // keeps its default.
  if (int m = mieru::MultiplexingLevel(o.Multiplexing); m >= 0) c.Multiplexing = m;
  if (int h = mieru::HandshakeMode(o.HandshakeMode); h >= 0) c.Handshake = h;
  // Dereferenced unchecked because validation has already decoded this same string.
  if (!o.TrafficPattern.empty()) c.TrafficPattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  c.BypassDialerDNS = true;
  return c;
}

mieru::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& m) {
  mieru::NetAddrSpec spec;
  switch (m.NetWork) {
    case NetWork::TCP: spec.Network = "tcp"; break;
    case NetWork::UDP: spec.Network = "udp"; break;
    case NetWork::ALLNet: spec.Network = "all"; break;
    default: spec.Network = "invalid";
  }
  if (!m.Host.empty())
    spec.Host = m.Host;
  else if (m.DstIP.IsValid())
    spec.IP = m.DstIP.Unmap();
  spec.Port = m.DstPort;
  return spec;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::shared_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

Error Mieru::ensureClientIsRunning() {
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return Error();
  auto config = client_->Load();
  if (!config.ok()) return config.error();
  // The adapter owns the client and the client's config holds these callbacks, so a shared pointer
  // would form a cycle and keep both alive forever. A callback that outlives the adapter reports
  // closed.
  std::weak_ptr<Base> weak = shared_from_this();
  config->Dial = [weak](ContextPtr ctx, IpAddr ip, uint16_t port) -> awaitable<Result<StreamConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return ErrClosed();
    co_return co_await self->GetDialer()->DialContext(ctx, "tcp", JoinHostPort(ip.String(), port));
  };
  config->ListenPacket = [weak](ContextPtr ctx, IpAddr ip, uint16_t port) -> awaitable<Result<DatagramConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return ErrClosed();
    AddrPort remote{ip, port};
    co_return co_await self->GetDialer()->ListenPacket(ctx, "udp", "", remote);
  };
  DNSPrefer preference = prefer;
  config->Resolve = [preference](ContextPtr ctx, std::string host) -> awaitable<Result<IpAddr>> {
    auto ip = co_await resolveIPWithResolver(ctx, host, preference, component::dialer::ProxyServerHostResolver());
    if (!ip.ok()) co_return wrapf(ip.error(), "can't resolve ip: {}", ip.error());
    co_return *ip;
  };
  // The callbacks must be in the stored config before Start.
  if (Error e = client_->Store(*config)) return e;
  if (Error e = client_->Start()) return wrapf(e, "failed to start mieru client: {}", e);
  return Error();
}

awaitable<Result<ConnPtr>> Mieru::DialContext(ContextPtr ctx, const Metadata& metadata) {
  if (Error e = ensureClientIsRunning()) co_return e;
  auto spec = metadataToMieruNetAddrSpec(metadata);
  auto s = co_await client_->DialContext(ctx, spec);
  if (!s.ok()) co_return wrapf(s.error(), "dial to {} failed: {}", metadata.RemoteAddress(), s.error());
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Mieru::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // ResolveUDP writes the resolved address into the metadata, so it works on a copy. It also runs
  // before the client is started, so a failed lookup starts nothing.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  if (Error e = ensureClientIsRunning()) co_return e;
  mieru::NetAddrSpec spec;
  spec.Network = "udp";
  // UDP names its destination by the resolved address only, unlike the TCP path, which prefers the
  // host.
  spec.IP = m.DstIP.Unmap();
  spec.Port = m.DstPort;
  auto pc = co_await client_->DialPacket(ctx, spec);
  if (!pc.ok()) co_return wrapf(pc.error(), "dial to {} failed: {}", m.UDPAddr()->String(), pc.error());
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  co_return newPacketConn(std::move(*pc), std::move(self));
}

::krav::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Mieru::Close() {
  // Keeps a stop from interleaving with a start in ensureClientIsRunning. A client that is not
  // running counts as closed successfully.
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return Error();
}

bool Mieru::ClientRunning() const { return client_->IsRunning(); }

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option, std::string providerName) {
  auto config = buildMieruClientConfig(option);
  if (!config.ok()) return wrapf(config.error(), "failed to build mieru client config: {}", config.error());
  auto client = std::make_shared<mieru::Client>();
  if (Error e = client->Store(*config)) return wrapf(e, "failed to store mieru client config: {}", e);
  int port = option.Port;
  // The adapter's own address needs a single port, so a range contributes its first: "2000-3000"
  // gives 2000, while the client config keeps the whole range. The parse cannot fail here, as
  // building the config validated it.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  BaseOption base = ServerBaseOption(option.Name, option.Server, port, AdapterType::Mieru, std::move(providerName),
                                     option.UDP, option.Basic);
  auto m = std::make_shared<Mieru>(std::move(base), option, std::move(client));
  // Set after construction because the dialer is built from the adapter's own dial options.
  m->SetDialer(option.Basic.NewDialer(m->DialOptions()));
  return m;
}

}  // namespace krav::adapter::outbound
