/*
 * Resolves names for the dialer and relays raw DNS queries to the installed service. A lookup
 * tries the hosts table, address literals, the resolver passed in and the system resolver, and the
 * Resolve functions then pick one address from the list. Relayed queries, from a packet or a
 * stream, meet in relayDnsPacket, which unpacks the query, asks the service and packs the reply.
 * Install must have run before lookups can reach the system resolver, and Start runs it once per
 * process. The blacklist is shared by the whole process under its own mutex.
 */
#include "dns/facade.hpp"
#include "dns/stream_frames.hpp"
#include "common/buf/buffer.hpp"


#include "component/resolver/resolver.hpp"
#include "dns/transform.hpp"
#include "tunnel/services.hpp"

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

namespace krav::dns {

namespace {

namespace resolver = component::resolver;
namespace dialer = component::dialer;

bool Usable(const dialer::ResolverPtr& r) { return r && r->Invalid(); }

dialer::ResolverPtr System() { return resolver::SystemResolver(); }

// An entry that points to another domain rather than to addresses counts as no entry here, so the
// lookup goes on to the next source.
std::optional<tunnel::HostValue> HostsEntry(const std::string& host) {
  auto hosts = tunnel::DefaultHosts();
  if (!hosts) return std::nullopt;
  auto v = hosts->Search(host, false);
  if (!v || v->IsDomain) return std::nullopt;
  return v;
}

// An IPv4-mapped IPv6 literal comes back as plain IPv4. A host that is no literal gives the unset
// address, which callers test with IsValid().
IpAddr Literal(const std::string& host) {
  auto ip = IpAddr::Parse(host);
  return ip.ok() ? ip->Unmap() : IpAddr();
}

// A family other than TypeA and TypeAAAA, such as the 0 that LookupIPWithResolver passes, asks for
// both families. Without a system resolver the result is ErrIPNotFound.
awaitable<Result<IpList>> ViaSystem(ContextPtr ctx, std::string host, uint16_t family) {
  auto sys = System();
  if (!sys) co_return tunnel::ErrIPNotFound();
  if (family == TypeA) co_return co_await sys->LookupIPv4(std::move(ctx), std::move(host));
  if (family == TypeAAAA) co_return co_await sys->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await sys->LookupIP(std::move(ctx), std::move(host));
}

struct Blacklist {
  std::mutex mu;
  std::set<std::string> addrs;
};

Blacklist& blacklist() {
  // Allocated once and never destroyed, so code still running during process exit can't touch a
  // dead mutex or set.
  static Blacklist& b = *new Blacklist();
  return b;
}

// The pool must not be empty: size() - 1 would wrap around and the index would be out of range.
// The generator is per thread, so it needs no lock. The result refers into pool and must be copied
// before pool goes away.
const IpAddr& Pick(const std::vector<IpAddr>& pool) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

Error NotFound(const std::string& host) {
  return wrapf(tunnel::ErrIPNotFound(), "{}: {}", tunnel::ErrIPNotFound(), host);
}

// A random address of the preferred family, else of the other one.
Result<IpAddr> Choose(const Result<IpList>& ips, const std::string& host, bool prefer6) {
  if (!ips.ok()) return ips.error();
  std::vector<IpAddr> v4, v6;
  // Sorted after unmapping, so an IPv4-mapped address lands in v4 and is returned as IPv4.
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap());
  const auto& first = prefer6 ? v6 : v4;
  const auto& second = prefer6 ? v4 : v6;
  if (!first.empty()) return Pick(first);
  if (!second.empty()) return Pick(second);
  return NotFound(host);
}

}  // namespace

namespace {

// One family: the hosts entry's addresses of that family, a literal of that
// family, the resolver when usable, else the system resolver.
awaitable<Result<IpList>> LookupFamily(ContextPtr ctx, std::string host, dialer::ResolverPtr r, bool v6) {
  // True for an address of the requested family: with v6 false, Is4() must be true, and with v6
  // true it must be false.
  auto wanted = [v6](const IpAddr& ip) { return ip.Unmap().Is4() != v6; };
  if (auto v = HostsEntry(host)) {
    IpList found;
    for (const auto& ip : v->IPs)
      if (wanted(ip)) found.push_back(v6 ? ip : ip.Unmap());
    // A hosts entry that has only addresses of the other family doesn't end the lookup; the name
    // still goes to the steps below.
    if (!found.empty()) co_return found;
  }
  if (auto ip = Literal(host); ip.IsValid()) {
    // A literal of the wrong family is an error at once, since asking a resolver for it could not
    // change its family.
    if (!wanted(ip)) co_return dialer::ErrIPVersion();
    co_return IpList{ip};
  }
  if (Usable(r)) {
    if (v6) co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
    co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
  }
  co_return co_await ViaSystem(std::move(ctx), std::move(host), v6 ? TypeAAAA : TypeA);
}

}  // namespace

awaitable<Result<IpList>> FacadeLookup::LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                               dialer::ResolverPtr r) {
  co_return co_await LookupFamily(std::move(ctx), std::move(host), std::move(r), false);
}

awaitable<Result<IpList>> FacadeLookup::LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                               dialer::ResolverPtr r) {
  if (resolver::DisableIPv6()) co_return dialer::ErrIPv6Disabled();
  co_return co_await LookupFamily(std::move(ctx), std::move(host), std::move(r), true);
}

awaitable<Result<IpList>> FacadeLookup::LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                             dialer::ResolverPtr r) {
  // The entry's addresses are returned as they are, both families together, even when IPv6 is
  // disabled.
  if (auto v = HostsEntry(host); v && !v->IPs.empty()) co_return v->IPs;
  // Here the resolver comes before the literal check, so a literal host is passed to it as well.
  if (Usable(r)) {
    if (resolver::DisableIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // With IPv6 off the call goes through the IPv4 path, so an IPv6 literal ends in ErrIPVersion
  // instead of being returned by the literal check below.
  if (resolver::DisableIPv6()) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), r);
  if (auto ip = Literal(host); ip.IsValid()) co_return IpList{ip};
  co_return co_await ViaSystem(std::move(ctx), std::move(host), 0);
}

std::pair<IpAddr, std::string> FacadeLookup::LookupIP4P(IpAddr ip, std::string port) {
  // One conversion for the dialer and the facade: the dialer's own.
  return dialer::SystemHostLookup().LookupIP4P(std::move(ip), std::move(port));
}

std::shared_ptr<Resolvers> NewSystemResolver(SystemServersPtr servers, ResolverOptions options, std::string port) {
  auto set = NewResolver(Config{}, options);
  std::vector<NameServer> defaults = {
      {"udp", "114.114.114.114:53", nullptr, "", {}, false},
      {"udp", "8.8.8.8:53", nullptr, "", {}, false},
  };
  // Replaces the main list of the empty configuration. The client shares options.now with the
  // resolver, so both work from the same time source.
  set->Main->main = {std::make_shared<systemClient>(std::move(servers), transform(defaults, nullptr), options.now,
                                                      std::move(port))};
  return set;
}

namespace {
struct FacadeRelay final : resolver::DnsRelay {
  awaitable<Status> RelayConn(ContextPtr ctx, StreamConnPtr conn) override {
    co_return co_await RelayDnsConn(std::move(ctx), std::move(conn), std::chrono::milliseconds(0));
  }
  awaitable<Result<std::vector<uint8_t>>> RelayPacket(ContextPtr ctx, std::span<const uint8_t> query,
                                                      size_t maxSize) override {
    // With maxSize 0 the reply isn't truncated; 2048 is then only the first buffer size, and a
    // larger reply goes to spill.
    auto room = buf::Buffer::NewSize(maxSize > 0 ? maxSize : 2048);
    std::span<uint8_t> target = room.FreeBytes();
    std::vector<uint8_t> spill;
    auto r = co_await relayDnsPacket(std::move(ctx), query, target, maxSize, spill);
    if (!r) co_return r.error();
    // Copied out because the span points into room or spill, which both end with this coroutine.
    co_return std::vector<uint8_t>(r->begin(), r->end());
  }
};
}  // namespace

void Install(std::shared_ptr<MessageResolver> systemResolver) {
  // This call takes a copy of the pointer and the next one moves it away, so their order matters.
  resolver::SetSystemECHConfigLookup(systemResolver);
  resolver::SetSystemResolver(std::move(systemResolver));
  resolver::SetDnsRelay(std::make_shared<FacadeRelay>());
  dialer::SetHostLookup(std::make_shared<FacadeLookup>());
}

void Start(const std::string& resolvConf) {
  static std::once_flag once;
  // The path of the first call wins; a later call with another path has no effect.
  std::call_once(once, [&] { Install(NewSystemResolver(std::make_shared<ResolvConf>(resolvConf))); });
}

awaitable<Result<IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, dialer::ResolverPtr r) {
  // The host is copied into the lookup, not moved, because Choose needs it afterwards for its
  // error text.
  auto ips = co_await dialer::LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return Choose(ips, host, false);
}

awaitable<Result<IpAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, dialer::ResolverPtr r) {
  auto ips = co_await dialer::LookupIPWithResolver(std::move(ctx), host, std::move(r));
  co_return Choose(ips, host, true);
}

awaitable<Result<IpAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, dialer::ResolverPtr r) {
  auto ips = co_await dialer::LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  co_return Choose(ips, host, false);
}

awaitable<Result<IpAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, dialer::ResolverPtr r) {
  auto ips = co_await dialer::LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  co_return Choose(ips, host, true);
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard l(b.mu);
  // The addresses form a set without counts: one added twice is gone after a single removal.
  b.addrs.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard l(b.mu);
  for (const auto& a : addrs) b.addrs.erase(a);
}

// One listed address is enough for true; an empty list gives false.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard l(b.mu);
  for (const auto& a : addrs)
    if (b.addrs.count(a)) return true;
  return false;
}

bool ParseBoolEnv(const char* value) {
  if (!value) return false;
  std::string v(value);
  // Other spellings, such as "yes" or "tRUE", count as false, as does an unset variable.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool SystemHostsDisabled() {
  // Read at the first call and kept, so later changes of the environment are not seen.
  static const bool disabled = ParseBoolEnv(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return disabled;
}

awaitable<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& query) {
  // The slot holds the base service type, which has no ServeMsg; an empty slot or a service of
  // another type ends in the not-found error.
  auto service = std::dynamic_pointer_cast<Service>(resolver::DefaultService());
  if (!service) co_return tunnel::ErrIPNotFound();
  co_return co_await service->ServeMsg(std::move(ctx), query);
}

// The returned span lies in target or in spill, so the caller must keep both alive while using it.
// A failing service still yields a reply; only a query that doesn't unpack or a reply that doesn't
// pack is an error.
awaitable<Result<std::span<const uint8_t>>> relayDnsPacket(ContextPtr ctx, std::span<const uint8_t> wire,
                                                          std::span<uint8_t> target, size_t maxSize,
                                                          std::vector<uint8_t>& spill) {
  auto query = Msg::Unpack(wire);
  if (!query) co_return query.error();
  auto served = co_await ServeMsg(std::move(ctx), *query);
  Msg reply;
  if (!served) {
    reply.SetReply(*query);
    reply.SetRcode(RcodeServerFailure);
  } else {
    reply = std::move(*served);
    // Saved before SetReply and put back after it, so that turning the message into a reply to
    // this query keeps the service's code, for example NXDOMAIN.
    const int rcode = reply.Rcode();
    reply.SetReply(*query);
    reply.SetRcode(rcode);
    if (maxSize > 0) reply.Truncate(maxSize);
  }
  auto packed = reply.Pack();
  if (!packed) co_return packed.error();
  if (packed->size() <= target.size()) {
    std::copy(packed->begin(), packed->end(), target.begin());
    co_return std::span<const uint8_t>(target.data(), packed->size());
  }
  spill = std::move(*packed);
  co_return std::span<const uint8_t>(spill);
}

awaitable<Status> RelayDnsConn(ContextPtr ctx, StreamConnPtr conn, std::chrono::milliseconds readTimeout) {
  // Both buffers come from the pool: a hijacked client opens many of these.
  auto in = buf::Buffer::NewSize(StreamFrameReader::kStorageSize);
  auto outBuffer = buf::Buffer::NewSize(StreamFrameReader::kStorageSize);
  StreamFrameReader reader(in.FreeBytes());
  std::span<uint8_t> out = outBuffer.FreeBytes();
  Status result;
  // The time limit covers each query from the end of the one before.
  bool armed = false;
  for (;;) {
    auto frame = reader.Next();
    if (!frame) {
      if (reader.Ended()) break;
      // Armed once per query, so a client that sends its query byte by byte doesn't gain time with
      // each read. With a timeout of 0 no deadline is set.
      if (readTimeout.count() > 0 && !armed) {
        (void)conn->SetReadDeadline(Clock::now() + readTimeout);
        armed = true;
      }
      auto n = co_await conn->Read(reader.Space());
      // A read error, a passed deadline and the end of the stream all end the loop with result
      // still ok.
      if (!n.ok() || *n == 0) break;
      reader.Commit(*n);
      continue;
    }
    armed = false;
    // Each query gets its own five seconds, derived from ctx, so a slow one doesn't use up the
    // time of the next.
    auto [qctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
    std::vector<uint8_t> query(frame->begin(), frame->end());
    std::vector<uint8_t> spill;
    // The reply is packed two bytes into the buffer, which leaves room for the length in front.
    // For a reply of 100 bytes, bytes 0 and 1 hold the length, bytes 2 to 101 the message, and 102
    // bytes are written.
    auto reply = co_await relayDnsPacket(qctx, query, std::span(out.data() + 2, out.size() - 2), 0, spill);
    cancel(Error());
    if (!reply) {
      result = reply.error();
      break;
    }
    const size_t size = reply->size();
    Result<size_t> wrote = size_t(0);
    // An empty spill means that the reply was packed into out, since a packed message has at least
    // its header.
    if (spill.empty()) {
      PutFrameLength(out.data(), size);
      wrote = co_await conn->Write(std::span<const uint8_t>(out.data(), size + 2));
    } else {
      // Prefix and message in one write.
      std::vector<uint8_t> whole(size + 2);
      PutFrameLength(whole.data(), size);
      std::copy(spill.begin(), spill.end(), whole.begin() + 2);
      wrote = co_await conn->Write(whole);
    }
    if (!wrote) {
      result = wrote.error();
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

void ClearCache() { resolver::ClearCache(); }
void ResetConnection() { resolver::ResetConnection(); }

}  // namespace krav::dns
