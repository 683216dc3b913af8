/*
 * Answers DNS questions from a cache or from upstream name servers, and builds the set of
 * resolvers for a configuration. ExchangeContext tries CachedReply first; a miss goes through
 * ExchangeMissed to exchangeWithoutCache, where callers with the same question share one run of
 * ExchangeFn in the singleflight group. ExchangeFn picks the servers, races them with
 * batchExchange and fills the cache. It runs under a time limit of its own, so a caller that gives
 * up does not end an exchange others wait for. Background tasks hold the resolver through
 * shared_from_this, so a Resolver must be owned by a shared_ptr.
 */
#include "dns/resolver.hpp"

#include "common/log/log.hpp"
#include "component/trie/domain.hpp"
#include "dns/race.hpp"
#include "dns/transform.hpp"
#include "tunnel/services.hpp"

#include <fmt/chrono.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

namespace krav::dns {

namespace {

using component::dialer::IpList;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(component::trie::DomainTrie<ClientList> t) : trie(std::move(t)) {}
  // A domain the trie does not hold gives an empty list, which matchPolicy takes as "go on to the
  // next policy".
  ClientList Match(const std::string& domain) const override {
    auto* n = trie.Search(domain);
    return n ? n->data : ClientList{};
  }
  component::trie::DomainTrie<ClientList> trie;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, ClientList c) : matcher(std::move(m)), clients(std::move(c)) {}
  ClientList Match(const std::string& domain) const override {
    return matcher && matcher->MatchDomain(domain) ? clients : ClientList{};
  }
  DomainMatcherPtr matcher;
  ClientList clients;
};

// The clients made during one NewResolver, shared by equal records.
struct ClientTable {
  std::vector<std::pair<NameServer, ClientPtr>> entries;
  component::dialer::ResolverPtr resolver;

  // Returns one client per server, in the order given. The scan is linear and compares with
  // NameServer::Equal, so a server named in several lists, or twice in one, gets the same client
  // each time.
  ClientList reuseClients(const std::vector<NameServer>& servers) {
    ClientList out;
    for (const auto& s : servers) {
      ClientPtr found;
      for (const auto& [ns, c] : entries) {
        if (ns.Equal(s)) {
          found = c;
          break;
        }
      }
      if (!found) {
        auto made = transform({s}, resolver);
        // A server that yields no client is left out of the list and not recorded, so the result
        // can be shorter than the input, or empty.
        if (made.empty()) continue;
        found = made.front();
        entries.emplace_back(s, found);
      }
      out.push_back(found);
    }
    return out;
  }
};

// Turns the configured entries into policies without changing their precedence. Neighbouring
// domain entries are gathered in one trie, and a matcher entry ends that trie. For example a.com,
// b.com, a matcher, c.com become three policies: a trie of two names, the matcher, a trie of one.
std::vector<PolicyPtr> buildPolicies(const std::vector<Policy>& policies, ClientTable& table) {
  std::vector<PolicyPtr> out;
  std::optional<component::trie::DomainTrie<ClientList>> open;
  auto close = [&] {
    if (!open) return;
    open->Optimize();
    out.push_back(std::make_shared<domainTriePolicy>(std::move(*open)));
    // Moving the trie out leaves the optional engaged, so it has to be reset; otherwise the next
    // domain entry would be inserted into the moved-from trie.
    open.reset();
  };
  for (const auto& p : policies) {
    if (p.Matcher) {
      // The trie gathered so far must be pushed before the matcher, or the matcher would come
      // ahead of domains listed earlier.
      close();
      out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, table.reuseClients(p.NameServers)));
      continue;
    }
    if (!open) open.emplace();
    // A domain the trie refuses is logged and skipped; the remaining entries still apply.
    if (Status st = open->Insert(p.Domain, table.reuseClients(p.NameServers)); !st.ok())
      log::Warnln("[DNS] policy {}: {}", p.Domain, st.error());
  }
  close();
  return out;
}

// Uses localtime_r, which fills the caller's own tm, because look-ups on several threads may log
// at once.
std::string LocalTime(WallTime t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

// Tells a failure caused by the end of ctx from one of the exchange itself. Equal message text
// counts too, for an error that reports the same cause but is not recognised by Is.
bool IsContextError(const ContextPtr& ctx, const Error& err) {
  return err && ctx->Done() && (err.Is(ctx->Err()) || err.Message() == ctx->Err().Message());
}

// A one-slot hand-over of a background look-up's addresses.
struct Handover {
  std::mutex mu;
  std::optional<IpList> ips;
  // Set when the look-up has ended, with or without addresses. It lets the reader tell "failed"
  // from "still running", since ips is unset in both cases.
  bool closed = false;
  AsyncSemaphore wake{0};
};

// Runs under its own time limit rather than the caller's, so that an AAAA answer too late for
// LookupIP can still reach the cache. The shared Handover stays valid after LookupIP has returned.
awaitable<void> LookupAAAA(std::shared_ptr<Resolver> r, std::string host, std::shared_ptr<Handover> h) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), QueryTimeout);
  auto ips = co_await r->lookupIP(ctx, host, TypeAAAA);
  cancel(Error());
  {
    std::lock_guard l(h->mu);
    if (ips.ok()) h->ips = std::move(*ips);
    h->closed = true;
  }
  // Released after the lock is dropped, so the woken waiter does not run into a held mutex. A
  // release that comes before the wait is kept as a permit and not lost.
  h->wake.Release();
}

// The exchange function the coalescing group runs.
awaitable<Result<Resolver::Exchanged>> ExchangeFn(std::shared_ptr<Resolver> r, std::shared_ptr<const Msg> query,
                                                  std::shared_ptr<std::atomic<int>> attempts);

// Picks the servers for an address question in a fixed order: a matching policy decides alone,
// then a domain reserved for the fallback servers, then the main servers. The fallback servers are
// asked after the main ones only when the main reply fails, holds no address or is filtered.
awaitable<Result<Msg>> ipExchange(std::shared_ptr<Resolver> r, ContextPtr ctx, const Msg& query) {
  if (auto clients = r->matchPolicy(query); !clients.empty()) {
    auto res = co_await batchExchange(ctx, clients, query);
    if (!res.ok()) co_return res.error();
    co_return std::move(res->reply);
  }
  if (r->shouldOnlyQueryFallback(query)) {
    auto res = co_await batchExchange(ctx, r->fallback, query);
    if (!res.ok()) co_return res.error();
    co_return std::move(res->reply);
  }
  auto res = co_await batchExchange(ctx, r->main, query);
  // Without fallback servers the main result stands as it is, even when it holds no address.
  if (r->fallback.empty()) {
    if (!res.ok()) co_return res.error();
    co_return std::move(res->reply);
  }
  if (res.ok()) {
    auto ips = msgToIP(res->reply);
    bool filtered = false;
    for (const auto& ip : ips) {
      // One matching address rejects the whole reply: if a reply holds two addresses and a filter
      // matches the second, neither is used and the fallback servers are asked.
      for (const auto& f : r->fallbackIPFilters)
        if (f && f->MatchIp(ip)) filtered = true;
    }
    if (!ips.empty() && !filtered) co_return std::move(res->reply);
  }
  auto fb = co_await batchExchange(ctx, r->fallback, query);
  // From here the fallback decides alone: its error is returned even if the main servers gave a
  // reply that was filtered out.
  if (!fb.ok()) co_return fb.error();
  co_return std::move(fb->reply);
}

awaitable<Result<Resolver::Exchanged>> ExchangeFn(std::shared_ptr<Resolver> r, std::shared_ptr<const Msg> query,
                                                  std::shared_ptr<std::atomic<int>> attempts) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), QueryTimeout);
  Question q = query->FirstQuestion();
  Result<Msg> reply = Error::New("no reply");
  bool cacheable = true;
  if (isIPRequest(q)) {
    reply = co_await ipExchange(r, ctx, *query);
  } else {
    auto clients = r->matchPolicy(*query);
    // Questions that are not address requests go to the policy's clients or the main ones; the
    // fallback servers are not used for them.
    auto res = co_await batchExchange(ctx, clients.empty() ? r->main : clients, *query);
    if (res.ok()) {
      cacheable = res->cacheable;
      reply = std::move(res->reply);
    } else {
      reply = res.error();
    }
  }
  cancel(Error());
  Resolver::Exchanged out;
  if (!reply.ok()) {
    // fetch_add gives the count before the increment, so the first failure carries attempt 0, the
    // next one 1.
    out.attempt = attempts->fetch_add(1);
    out.err = reply.error();
    co_return out;
  }
  // The cache is filled before the reply is moved into the result, because the move empties it.
  if (cacheable) putMsgToCache(*r->cache, q, *reply, r->now);
  out.reply.emplace(std::move(*reply));
  co_return out;
}

using Chan = std::shared_ptr<singleflight::Chan<Resolver::Exchanged>>;

// Starts the exchange once more when a failure was this caller's alone and
// the attempts are not used up; the new result is not awaited.
bool RetryWanted(const singleflight::Result<Resolver::Exchanged>& res) {
  return (res.Val.err || res.Err) && !res.Shared && res.Val.attempt < 3;
}

void MaybeRetry(const singleflight::Result<Resolver::Exchanged>& res, const singleflight::Group<Resolver::Exchanged>::Func& fn,
                Resolver& r, const std::string& key) {
  if (RetryWanted(res)) r.group.DoChan(key, fn);
}

// Takes over the channel of a caller that has given up, so that a failed exchange can still be
// retried. The wait needs no context, as ExchangeFn has its own time limit.
awaitable<void> AwaitLate(std::shared_ptr<Resolver> r, Chan ch, singleflight::Group<Resolver::Exchanged>::Func fn,
                          std::string key) {
  auto res = co_await ch->Receive();
  MaybeRetry(res, fn, *r, key);
}

// Goes past the cache on purpose: ExchangeContext would find the expired entry again and ask
// nothing. The query is taken by value because the caller's message may be gone before this task
// ends.
awaitable<void> Refresh(std::shared_ptr<Resolver> r, Msg query) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), QueryTimeout);
  (void)co_await r->exchangeWithoutCache(ctx, std::move(query));
  cancel(Error());
}

}  // namespace

// Decides when two records share one client. A new field that changes how a client behaves must be
// compared here, or records that differ only in that field would share a client.
bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         Params == o.Params && PreferH3 == o.PreferH3;
}

// The first policy with a non-empty list wins, so one that matches but has no usable client is
// passed over. The root name "." is trimmed to an empty string and matches no policy.
ClientList Resolver::matchPolicy(const Msg& query) const {
  if (policy.empty()) return {};
  std::string domain = TrimDots(query.FirstQuestion().Name);
  if (domain.empty()) return {};
  for (const auto& p : policy) {
    auto clients = p->Match(domain);
    if (!clients.empty()) return clients;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& query) const {
  if (fallback.empty() || fallbackDomainFilters.empty()) return false;
  std::string domain = TrimDots(query.FirstQuestion().Name);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters)
    if (f && f->MatchDomain(domain)) return true;
  return false;
}

std::optional<Msg> Resolver::CachedReply(const Msg& query) {
  if (query.QuestionCount() == 0) return std::nullopt;
  Question q = query.FirstQuestion();
  auto [cached, expires, found] = getMsgFromCache(*cache, q);
  if (!found) return std::nullopt;
  if (log::detail::Wanted(log::LogLevel::DEBUG))  // the texts cost more than the hit
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", TrimDots(q.Name), msgToLogString(cached),
                 LocalTime(expires));
  WallTime now = Now();
  // An expired entry is still served, with TTL 1 so the client asks again soon, while a background
  // task fetches a new reply.
  if (expires < now) {
    setMsgTTL(cached, 1);
    Spawn(Refresh(shared_from_this(), query), "dns-refresh");
  } else {
    // Whole seconds left, rounded down: with 2.7 s to go the reply says 2, so a client does not
    // keep it longer than this cache does. The check above keeps the value from being negative
    // before the cast to unsigned.
    auto left = std::chrono::floor<std::chrono::seconds>(expires - now).count();
    updateMsgTTL(cached, uint32_t(left));
  }
  return std::move(cached);
}

awaitable<Result<Msg>> Resolver::ExchangeContext(ContextPtr ctx, const Msg& query) {
  if (query.QuestionCount() == 0) co_return Error::New("should have one question at least");
  if (auto hit = CachedReply(query)) co_return std::move(*hit);
  co_return co_await ExchangeMissed(std::move(ctx), query);
}

awaitable<Result<Msg>> Resolver::ExchangeMissed(ContextPtr ctx, const Msg& query) {
  if (query.QuestionCount() == 0) co_return Error::New("should have one question at least");
  auto reply = co_await exchangeWithoutCache(ctx, query);
  // When the caller ran out of time, the question is taken up in the background. Refresh uses the
  // same key, so it joins an exchange still in flight or starts a new one, and the reply can be
  // cached for the next caller.
  if (!reply.ok() && IsContextError(ctx, reply.error())) Spawn(Refresh(shared_from_this(), query), "dns-refresh");
  co_return reply;
}

awaitable<Result<Msg>> Resolver::exchangeWithoutCache(ContextPtr ctx, const Msg& query) {
  Question q = query.FirstQuestion();
  // Only the first question makes the key, so messages that differ elsewhere share one exchange,
  // run with the message of whoever started it.
  std::string key = q.String();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto self = shared_from_this();
  if (ctx == Context::Background()) {
    // A caller that never gives up waits for the exchange anyway: the
    // first one runs it in its own task (on its lane, with the upstream
    // socket of that lane) instead of starting one on the shared pool.
    // The call ends before this caller goes on, so it reads the caller's
    // query in place; a retry, which may outlive it, gets a copy.
    std::shared_ptr<const Msg> borrowed(std::shared_ptr<const Msg>(), &query);
    singleflight::Group<Exchanged>::Func fn = [self, borrowed, attempts] { return ExchangeFn(self, borrowed, attempts); };
    auto call = group.Do(key, fn);
    auto done = co_await std::move(call);
    if (RetryWanted(done)) {
      auto owned = std::make_shared<const Msg>(query);
      singleflight::Group<Exchanged>::Func again = [self, owned, attempts] { return ExchangeFn(self, owned, attempts); };
      group.DoChan(key, std::move(again));
    }
    if (done.Err) co_return done.Err;
    if (done.Val.err) co_return done.Val.err;
    if (!done.Val.reply) co_return Error::New("no reply");
    co_return std::move(*done.Val.reply);
  }
  // An owned copy, because this caller's context can end while the exchange still reads the query.
  auto shared = std::make_shared<const Msg>(query);
  singleflight::Group<Exchanged>::Func fn = [self, shared, attempts] { return ExchangeFn(self, shared, attempts); };
  Chan ch = group.DoChan(key, fn);
  auto got = co_await ch->Receive(ctx);
  // Only this caller's wait has ended here; the exchange goes on, and AwaitLate receives its
  // result.
  if (!got.ok()) {
    Spawn(AwaitLate(self, ch, fn, key), "dns-late");
    co_return got.error();
  }
  MaybeRetry(*got, fn, *this, key);
  if (got->Err) co_return got->Err;  // the exchange ended by an exception
  if (got->Val.err) co_return got->Val.err;
  if (!got->Val.reply) co_return Error::New("no reply");
  co_return std::move(*got->Val.reply);
}

awaitable<Result<IpList>> Resolver::lookupIP(ContextPtr ctx, std::string host, uint16_t qtype) {
  if (auto ip = IpAddr::Parse(host); ip.ok()) {
    IpAddr u = ip->Unmap();
    if (qtype == TypeA && u.Is4()) co_return IpList{u};
    if (qtype == TypeAAAA && u.Is6()) co_return IpList{u};
    co_return component::dialer::ErrIPVersion();
  }
  auto query = Msg::NewQuery(host, qtype);
  if (!query.ok()) co_return query.error();
  auto reply = co_await ExchangeContext(ctx, *query);
  if (!reply.ok()) co_return reply.error();
  auto ips = msgToIP(*reply);
  if (ips.empty()) co_return tunnel::ErrIPNotFound();
  co_return ips;
}

awaitable<Result<IpList>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), TypeA);
}

awaitable<Result<IpList>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), TypeAAAA);
}

// Asks for both families at once but lets the IPv4 answer set the pace: IPv6 gets only a short
// extra wait after it. The result lists IPv4 addresses first, then IPv6.
awaitable<Result<IpList>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  auto h = std::make_shared<Handover>();
  Spawn(LookupAAAA(shared_from_this(), host, h), "dns-aaaa");
  auto v4 = co_await lookupIP(ctx, host, TypeA);
  // The wait starts once the A look-up has ended. With ipv6Timeout at 0 it is 100 ms, so an A
  // answer after 30 ms means a return after about 130 ms at the latest.
  auto wait = ipv6Timeout.count() > 0 ? Clock::duration(ipv6Timeout) : Clock::duration(std::chrono::milliseconds(100));
  auto [wctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  // The AAAA answer, the end of the wait and a cancellation all go on with
  // what has come.
  Status waited = co_await h->wake.Acquire(wctx);
  (void)waited;
  cancel(Error());
  IpList out = v4.ok() ? *v4 : IpList{};
  {
    std::lock_guard l(h->mu);
    // If the AAAA look-up is still running, its result is left alone and the IPv4 addresses go out
    // by themselves.
    if (h->closed) {
      if (!h->ips && !v4.ok()) co_return tunnel::ErrIPNotFound();
      if (h->ips) out.insert(out.end(), h->ips->begin(), h->ips->end());
    }
  }
  // No address at all is a failure, never an empty success.
  if (out.empty()) co_return tunnel::ErrIPNotFound();
  co_return out;
}

awaitable<Result<std::vector<uint8_t>>> MessageResolver::ResolveECH(ContextPtr ctx, std::string host) {
  if (host.empty() || host.back() != '.') host.push_back('.');
  auto q = Msg::NewQuery(host, TypeHTTPS);
  if (!q.ok()) co_return q.error();
  auto reply = co_await ExchangeContext(std::move(ctx), *q);
  if (!reply.ok()) co_return reply.error();
  if (auto list = msgToECHConfigList(*reply)) co_return std::move(*list);
  co_return component::resolver::ErrNoECHConfig();
}

void Resolver::ClearCache() {
  if (cache) cache->Clear();
}

// A client may be in more than one list, as NewResolver shares them, and is then reset once for
// each place it appears.
void Resolver::ResetConnection() {
  for (const auto& c : main) c->ResetConnection();
  for (const auto& c : fallback) c->ResetConnection();
  if (defaultResolver) defaultResolver->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver})
    if (r) r->ClearCache();
}

void Resolvers::ResetConnection() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver})
    if (r) r->ResetConnection();
}

std::shared_ptr<Resolvers> NewResolver(Config config, ResolverOptions options) {
  // Gives each resolver a cache of its own with the same algorithm, size and clock, so an answer
  // from one set of servers is not served by another resolver.
  auto make = [&] {
    auto r = std::make_shared<Resolver>();
    r->cache = newCache(config.CacheAlgorithm, config.CacheMaxSize, options.now);
    r->ipv6Timeout = std::chrono::milliseconds(config.IPv6Timeout);
    r->now = options.now;
    return r;
  };
  auto def = make();
  // The default servers get no resolver, as they are the ones that look up the host names of all
  // the others. They are also made outside the client table, so their clients are not shared.
  def->main = transform(config.DefaultNameserver, nullptr);

  ClientTable table;
  table.resolver = def;
  auto set = std::make_shared<Resolvers>();
  auto main = make();
  main->ipv6 = config.IPv6;
  main->main = table.reuseClients(config.NameServer);
  main->policy = buildPolicies(config.NameServerPolicy, table);
  main->defaultResolver = def;
  set->Main = main;
  if (!config.ProxyServerNameserver.empty()) {
    auto p = make();
    p->ipv6 = config.IPv6;
    p->main = table.reuseClients(config.ProxyServerNameserver);
    p->policy = buildPolicies(config.ProxyServerPolicy, table);
    set->ProxyResolver = p;
  }
  if (!config.DirectNameServer.empty()) {
    auto d = make();
    d->ipv6 = config.IPv6;
    d->main = table.reuseClients(config.DirectNameServer);
    // Shares the policy objects already built for the main resolver, so this must come after
    // buildPolicies has filled main->policy.
    if (config.DirectFollowPolicy) d->policy = main->policy;
    set->DirectResolver = d;
  }
  if (!config.Fallback.empty()) {
    main->fallback = table.reuseClients(config.Fallback);
    main->fallbackIPFilters = config.FallbackIPFilter;
    main->fallbackDomainFilters = config.FallbackDomainFilter;
  }
  return set;
}

}  // namespace krav::dns
