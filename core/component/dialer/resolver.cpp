/*
 * Answers the dialer's host lookups by passing each one to the installed HostLookup, or to a
 * shared SystemHostLookup while none is installed. The system lookup chooses between an IP
 * literal, a usable resolver and getaddrinfo, in an order that differs between the single-family
 * and the dual lookup. getaddrinfo blocks, so SystemLookup runs it on the blocking pool and
 * collects the result through a LookupSlot, which the finished look-up or the ended context can
 * signal. The installed pointers share one mutex and the two switches are atomics, so they can
 * change while lookups run.
 */
#include "component/dialer/resolver.hpp"

#include "common/log/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace krav::component::dialer {

namespace {

std::atomic<bool> g_ipv6{false};
std::atomic<bool> g_ip4p{false};

struct Installed {
  std::mutex mu;
  HostLookupPtr lookup;
  ResolverPtr proxyServer;
};

// Built at first use, so a setter called during static initialisation still finds a constructed
// mutex.
Installed& installedResolver() {
  static Installed s;
  return s;
}

// The pointer is copied under the lock and the callers keep it for their whole lookup, so
// SetHostLookup can swap the installed object without destroying it under a running coroutine.
HostLookupPtr CurrentLookup() {
  static const HostLookupPtr system = std::make_shared<SystemHostLookup>();
  auto& s = installedResolver();
  std::lock_guard l(s.mu);
  return s.lookup ? s.lookup : system;
}

// Invalid() answers true for a resolver that has name servers, so the test must not be negated
// here.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// A literal address, IPv4-mapped ones unmapped; unset for a name.
IpAddr Literal(const std::string& host) {
  auto ip = IpAddr::Parse(host);
  return ip.ok() ? ip->Unmap() : IpAddr();
}

// One look-up on the blocking pool, handed back through a shared slot so
// that a caller whose context ended need not wait for getaddrinfo.
struct LookupSlot {
  std::mutex mu;
  bool ready = false;  // the look-up finished or the context ended
  std::optional<Result<IpList>> result;
  std::function<void()> wake;

  void Signal() {
    std::function<void()> w;
    {
      std::lock_guard l(mu);
      ready = true;
      // Taking wake out under the lock lets the handler be posted at most once, although the pool
      // thread and the context may both signal.
      w = std::exchange(wake, nullptr);
    }
    if (w) w();
  }
};

Result<IpList> Getaddrinfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo may list an address once per type; the check for seen
  // addresses below drops repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return errorf("lookup {}: {}", host, why);
  }
  IpList out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    }
    if (!ip.IsValid()) continue;
    bool seen = false;
    for (auto& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return errorf("lookup {}: no such host", host);
  return out;
}

// Resumes once the slot is ready. The initiation captures only a plain
// pointer: g++ 12 destroys the captures of a lambda written inside a
// co_await expression twice. The caller holds the slot.
awaitable<void> WaitSlot(std::shared_ptr<LookupSlot> slot) {
  LookupSlot* raw = slot.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [raw](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        // std::function needs a copyable callable while the handler may be move-only, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock l(raw->mu);
        // Testing ready and storing wake under one lock means a signal cannot slip in between and
        // leave the coroutine waiting.
        if (raw->ready) {
          l.unlock();
          asio::post(ex, std::move(*h));
          return;
        }
        raw->wake = [h, ex] { asio::post(ex, std::move(*h)); };
      },
      asio::use_awaitable);
}

}  // namespace

const Error& ErrIPVersion() {
  // The object is never freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const Error& e = *new Error(Error::New("ip version error"));
  return e;
}

const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::New("ipv6 disabled"));
  return e;
}

void SetHostLookup(HostLookupPtr lookup) {
  auto& s = installedResolver();
  std::lock_guard l(s.mu);
  s.lookup = std::move(lookup);
}

ResolverPtr ProxyServerHostResolver() {
  auto& s = installedResolver();
  std::lock_guard l(s.mu);
  return s.proxyServer;
}

void SetProxyServerHostResolver(ResolverPtr resolver) {
  auto& s = installedResolver();
  std::lock_guard l(s.mu);
  s.proxyServer = std::move(resolver);
}

awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver) {
  auto lookup = CurrentLookup();
  co_return co_await lookup->LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(resolver));
}

awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver) {
  auto lookup = CurrentLookup();
  co_return co_await lookup->LookupIPv6WithResolver(std::move(ctx), std::move(host), std::move(resolver));
}

awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr resolver) {
  auto lookup = CurrentLookup();
  co_return co_await lookup->LookupIPWithResolver(std::move(ctx), std::move(host), std::move(resolver));
}

std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) {
  return CurrentLookup()->LookupIP4P(std::move(ip), std::move(port));
}

void SetIPv6(bool enabled) { g_ipv6.store(enabled); }
bool IPv6Enabled() { return g_ipv6.load(); }
void SetIP4PConvert(bool enabled) { g_ip4p.store(enabled); }

awaitable<Result<IpList>> SystemLookup(ContextPtr ctx, std::string host, int family) {
  if (ctx->Done()) co_return ctx->Err();
  auto slot = std::make_shared<LookupSlot>();
  // The job holds its own reference to the slot, as it may finish after the coroutine has returned
  // on an ended context.
  runtime::PostBlocking([slot, host, family] {
    auto r = Getaddrinfo(host, family);
    {
      std::lock_guard l(slot->mu);
      slot->result = std::move(r);
    }
    // Signal locks mu itself, so it runs after the scope above. The result has to be stored first,
    // or the woken waiter would find none and return the context's error.
    slot->Signal();
  });
  auto id = ctx->OnDone([slot] { slot->Signal(); });
  co_await WaitSlot(slot);
  ctx->RemoveCallback(id);
  std::lock_guard l(slot->mu);
  // A result that has arrived wins even if the context ended too; with none, the context caused
  // the wake-up.
  if (slot->result) co_return std::move(*slot->result);
  co_return ctx->Err();
}

awaitable<Result<IpList>> SystemHostLookup::LookupIPv4WithResolver(ContextPtr ctx, std::string host,
                                                                   ResolverPtr resolver) {
  if (auto ip = Literal(host); ip.IsValid()) {
    if (!ip.Is4()) co_return ErrIPVersion();
    co_return IpList{ip};
  }
  if (Usable(resolver)) co_return co_await resolver->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await SystemLookup(std::move(ctx), std::move(host), AF_INET);
}

awaitable<Result<IpList>> SystemHostLookup::LookupIPv6WithResolver(ContextPtr ctx, std::string host,
                                                                   ResolverPtr resolver) {
  if (!IPv6Enabled()) co_return ErrIPv6Disabled();
  if (auto ip = Literal(host); ip.IsValid()) {
    // Literal unmaps, so an IPv4-mapped literal counts as IPv4 and is refused here.
    if (!ip.Is6()) co_return ErrIPVersion();
    co_return IpList{ip};
  }
  if (Usable(resolver)) co_return co_await resolver->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await SystemLookup(std::move(ctx), std::move(host), AF_INET6);
}

awaitable<Result<IpList>> SystemHostLookup::LookupIPWithResolver(ContextPtr ctx, std::string host,
                                                                 ResolverPtr resolver) {
  // Unlike the single-family lookups, a usable resolver is asked before the host is tested for a
  // literal, so it receives literals too.
  if (Usable(resolver)) {
    if (!IPv6Enabled()) co_return co_await resolver->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await resolver->LookupIP(std::move(ctx), std::move(host));
  }
  if (!IPv6Enabled()) {
    // This calls the member, not the free function, so the installed lookup is not consulted
    // again. An IPv6 literal ends in ErrIPVersion on this path.
    co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(resolver));
  }
  if (auto ip = Literal(host); ip.IsValid()) co_return IpList{ip};
  co_return co_await SystemLookup(std::move(ctx), std::move(host), AF_UNSPEC);
}

std::pair<IpAddr, std::string> SystemHostLookup::LookupIP4P(IpAddr ip, std::string port) {
  if (!g_ip4p.load() || !ip.Is6()) return {std::move(ip), std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {std::move(ip), std::move(port)};
  IpAddr v4 = IpAddr::V4(b[12], b[13], b[14], b[15]);
  // The port sits in bytes 10 and 11, high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  // It replaces the port passed in.
  std::string p = std::to_string((unsigned(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), JoinHostPort(v4.String(), p));
  return {v4, p};
}

}  // namespace krav::component::dialer
