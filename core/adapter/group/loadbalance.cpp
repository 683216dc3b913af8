/*
 * Spreads connections over a group's members by one of three strategies, chosen by name when the
 * group is built. Each strategy is a function that gets the current member list and the
 * connection's metadata, and keeps any state it needs, such as a turn index or a cache, in its own
 * closure. DialContext and the other per-connection methods go through pick, which fetches the
 * list and calls the strategy. Strategies index the list without checking for empty, relying on
 * GetProxies never to return an empty one.
 */
#include "adapter/group/loadbalance.hpp"

#include "common/json.hpp"
#include "common/utils/hash.hpp"

#include <libpsl.h>

#include <chrono>
#include <limits>

namespace krav::adapter::group {

namespace {

const psl_ctx_t* Psl() {
  // The built-in list when the library has one, else the system's file.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_builtin();
    // This can also give null, in which case Registrable returns an empty text and getKey turns to
    // the destination address.
    if (c == nullptr) c = psl_latest(nullptr);
    return c;
  }();
  return ctx;
}

std::string Registrable(const std::string& host) {
  const psl_ctx_t* ctx = Psl();
  if (ctx == nullptr) return {};
  std::string lower = host;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  // The result points into lower, so it is copied before lower goes away. It is null when the host
  // is itself a public suffix.
  const char* d = psl_registrable_domain(ctx, lower.c_str());
  return d ? std::string(d) : std::string();
}

uint64_t WallNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

awaitable<void> BaseHealthCheck(std::shared_ptr<GroupBase> g) { co_await g->healthCheck(); }

}  // namespace

const Error& errStrategy() {
  static const Error& e = *new Error(Error::New("unsupported strategy"));
  return e;
}

std::string getKey(const Metadata* metadata) {
  if (metadata == nullptr) return {};
  if (!metadata->Host.empty()) {
    // An address has no registrable domain, so it is used whole. For names, a.example.com and
    // b.example.com both give example.com and so share a member under consistent hashing.
    if (IpAddr::Parse(metadata->Host).ok()) return metadata->Host;
    auto d = Registrable(metadata->Host);
    if (!d.empty()) return d;
  }
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const Metadata* metadata) {
  if (metadata == nullptr) return {};
  std::string src = metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : std::string("invalid IP");
  return src + getKey(metadata);
}

// Jump consistent hashing: maps key to 0 up to buckets - 1, and growing from n to n + 1 buckets
// moves only about one key in n + 1. The divisor is at most 2^31, so j always exceeds b and the
// loop ends. For key 0 the first step makes key 1, the divisor 1 and j 2^31, beyond any bucket
// count, so the result is 0.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t(1) << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

strategyFn strategyConsistentHashing(std::string url) {
  constexpr int kMaxRetry = 5;
  return [url](const ProxyList& proxies, const Metadata& metadata, bool) -> ProxyPtr {
    uint64_t key = utils::MapHash(getKey(&metadata));
    const auto n = static_cast<int32_t>(proxies.size());
    // Adding 1 to the hash gives another repeatable choice, so a key whose member is dead keeps
    // landing on the same substitute while the list and liveness stay the same. After five tries
    // the first live member in list order is taken.
    for (int i = 0; i < kMaxRetry; ++i, ++key) {
      const auto& p = proxies[jumpHash(key, n)];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : proxies)
      if (p->AliveForTestUrl(url)) return p;
    return proxies.front();
  };
}

strategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    int64_t idx = 0;
  };
  // Shared, because copying the returned function must not give each copy its own turn.
  auto st = std::make_shared<State>();
  return [url, st](const ProxyList& proxies, const Metadata&, bool touch) -> ProxyPtr {
    std::lock_guard l(st->mu);
    const auto n = static_cast<int64_t>(proxies.size());
    ProxyPtr chosen;
    int64_t steps = n;
    for (int64_t i = 0; i < n; ++i) {
      // With three members, idx 1 and member 1 dead, i = 1 reaches member 2, so steps is 2 and idx
      // becomes (1 + 2) % 3 = 0. If none is alive, steps stays n and idx keeps its place.
      const auto& p = proxies[(st->idx + i) % n];
      if (p->AliveForTestUrl(url)) {
        chosen = p;
        steps = i + 1;
        break;
      }
    }
    if (!chosen) chosen = proxies.front();
    // Lookups without touch, such as Now, do not use up a turn.
    if (touch) st->idx = (st->idx + steps) % n;
    return chosen;
  };
}

strategyFn strategyStickySessions(std::string url, lru::NowFunc now) {
  constexpr int kMaxRetry = 4;
  std::shared_ptr<lru::LruCache<uint64_t, int>> cache =
      now ? lru::New<uint64_t, int>(lru::WithAge(600), lru::WithSize(1000), lru::WithClock(now))
          : lru::New<uint64_t, int>(lru::WithAge(600), lru::WithSize(1000));
  return [url, cache](const ProxyList& proxies, const Metadata& metadata, bool) -> ProxyPtr {
    const uint64_t key = utils::MapHash(getKeyWithSrcAndDst(&metadata));
    const auto n = static_cast<int32_t>(proxies.size());
    auto [cached, found] = cache->Get(key);
    int nowIdx = cached;
    // A cached index can lie beyond a list that has since shrunk, so it is checked before use.
    // Adding the clock makes a fresh draw vary in time instead of following from the key alone.
    if (!found || cached >= n || cached < 0) nowIdx = jumpHash(key + WallNanos(), n);
    const int start = nowIdx;
    // The first round tests the starting index, and the later ones test up to three new draws.
    for (int i = 0; i < kMaxRetry; ++i) {
      const auto& p = proxies[nowIdx];
      if (p->AliveForTestUrl(url)) {
        if (!found || nowIdx != start) cache->Set(key, nowIdx);
        return p;
      }
      nowIdx = jumpHash(key + WallNanos(), n);
    }
    cache->Set(key, 0);
    return proxies.front();
  };
}

LoadBalance::LoadBalance(const GroupCommonOption& option, GroupBaseOption base, CompiledFilters filters,
                         strategyFn strategy)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(option.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    ProviderList providers, std::string_view strategy) {
  // An unknown strategy is refused before the providers are moved into the base settings.
  strategyFn fn;
  if (strategy == "consistent-hashing")
    fn = strategyConsistentHashing(option.URL);
  else if (strategy == "round-robin")
    fn = strategyRoundRobin(option.URL);
  else if (strategy == "sticky-sessions")
    fn = strategyStickySessions(option.URL);
  else
    return wrapf(errStrategy(), "{}: {}", errStrategy(), strategy);
  auto base = baseOption(option, AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(base);
  if (!filters.ok()) return filters.error();
  return std::make_shared<LoadBalance>(option, std::move(base), std::move(*filters), std::move(fn));
}

ProxyPtr LoadBalance::pick(const Metadata& metadata, bool touch) const {
  auto members = GetProxies(touch);
  return strategyFn_(*members, metadata, touch);
}

// The choice depends on the connection, so this shows the pick for blank metadata.
std::string LoadBalance::Now() { return pick(Metadata{}, false)->Name(); }

ProxyPtr LoadBalance::Unwrap(const Metadata& metadata, bool touch) { return pick(metadata, touch); }

bool LoadBalance::IsL3Protocol(const Metadata& metadata) const { return pick(metadata, false)->IsL3Protocol(metadata); }

awaitable<Result<ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = pick(metadata, true);
  auto me = self();
  // The action holds the group itself, so a check started by a late failure still finds it alive.
  HealthCheckAction action = [me] { return BaseHealthCheck(me); };
  co_return co_await dialThrough(me, member, ctx, metadata, std::move(action));
}

awaitable<Result<PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  auto member = pick(metadata, true);
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  co_return appendPacketChain(std::move(pc), *this);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  boost::json::array all;
  for (const auto& n : memberNames()) all.emplace_back(n);
  // There is no sorting step here, so a new key has to be inserted at its alphabetical place.
  // "now" is left out, as no single member is current.
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["testUrl"] = testUrl_;
  o["type"] = std::string(String(Type()));
  return json::Write(o);
}

}  // namespace krav::adapter::group
