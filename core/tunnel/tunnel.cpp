#include "tunnel/tunnel.hpp"

#include "common/atomic/shared_ptr.hpp"
#include "common/defer.hpp"
#include "common/log/log.hpp"
#include "common/strings.hpp"
#include "component/destpolicy/destpolicy.hpp"
#include "component/dialer/resolver.hpp"
#include "component/loopback/loopback.hpp"
#include "component/resolver/resolver.hpp"
#include "net/conn/conn_context.hpp"
#include "net/conn/layers.hpp"
#include "net/relay/relay.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/udp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <random>

namespace krav::tunnel {

namespace {

// The records a configuration apply installs.
struct Records {
  std::shared_ptr<const ProxyTable> proxies = std::make_shared<const ProxyTable>();
  std::shared_ptr<const ProviderTable> providers = std::make_shared<const ProviderTable>();
  std::shared_ptr<const RuleList> rules = std::make_shared<const RuleList>();
  std::shared_ptr<const SubRuleTable> subRules = std::make_shared<const SubRuleTable>();
  std::shared_ptr<const RuleProviderTable> ruleProviders = std::make_shared<const RuleProviderTable>();
  SnifferDispatcherPtr sniffer;
};

std::atomic<int32_t> tunnelStatus{static_cast<int32_t>(TunnelStatus::Suspend)};
std::atomic<int32_t> tunnelMode{static_cast<int32_t>(TunnelMode::Rule)};
std::atomic<int32_t> tunnelFindProcessMode{static_cast<int32_t>(::krav::FindProcessMode::Strict)};
std::atomic<bool> tunnelSniffing{false};

using RecordsPtr = std::shared_ptr<const Records>;

struct ReaderSlot;

// The records in force, replaced whole by an update (one at a time). A
// connection reads them through its thread's slot: one shared_ptr whose
// control block belongs to that thread, refreshed when the version moved,
// so the connection path neither takes a process-wide lock nor touches a
// reference count that the other lanes write.
struct RecordsCell {
  std::mutex updateMu;
  atomic::SharedPtr<const Records> current{std::make_shared<const Records>()};
  std::atomic<uint64_t> version{1};
  std::mutex slotsMu;  // taken after updateMu
  std::vector<ReaderSlot*> slots;
};

RecordsCell& recordsCell() {
  static RecordsCell& c = *new RecordsCell();  // outlives every thread's slot
  return c;
}

// One thread's view of the records. An update empties every slot, so a
// thread gone quiet keeps no replaced proxy alive.
struct ReaderSlot {
  std::mutex mu;  // this thread's, and an update's emptying it
  uint64_t version = 0;
  RecordsPtr local;

  ReaderSlot() {
    auto& c = recordsCell();
    std::lock_guard l(c.slotsMu);
    c.slots.push_back(this);
  }
  ~ReaderSlot() {
    auto& c = recordsCell();
    std::lock_guard l(c.slotsMu);
    std::erase(c.slots, this);
  }
};

// The records a route decision works on, so that no lock is held while it
// waits for a name lookup.
RecordsPtr Snapshot() {
  thread_local ReaderSlot slot;
  auto& c = recordsCell();
  const uint64_t version = c.version.load(std::memory_order_acquire);
  RecordsPtr replaced;  // released after the slot's lock
  std::lock_guard l(slot.mu);
  if (slot.version != version || !slot.local) {
    // The update stores the records before it moves the version, so these
    // are at least as new as the version read.
    auto held = std::make_shared<RecordsPtr>(c.current.load());
    replaced = std::exchange(slot.local, RecordsPtr(held, held->get()));
    slot.version = version;
  }
  return slot.local;
}

// Applies change to a copy of the records in force and installs the copy.
template <class F>
void UpdateRecords(F&& change) {
  auto& c = recordsCell();
  std::vector<RecordsPtr> replaced;  // released after the locks
  RecordsPtr previous;
  std::lock_guard u(c.updateMu);
  previous = c.current.load();
  auto next = std::make_shared<Records>(*previous);
  std::forward<F>(change)(*next);
  c.current.store(std::move(next));
  c.version.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard s(c.slotsMu);
  for (ReaderSlot* slot : c.slots) {
    std::lock_guard l(slot->mu);
    replaced.push_back(std::move(slot->local));
    slot->version = 0;
  }
}

std::mutex sleeperMu;
component::slowdown::Sleeper retrySleeper;


std::string NetworkTag(const Metadata& m) { return ToUpper(String(m.NetWork)); }

// The proxy and every member it selects for this flow, outermost first.
template <class F>
bool AnyInSelection(const ProxyPtr& proxy, const Metadata& metadata, F&& pred) {
  ProxyPtr p = proxy;
  for (int depth = 0; p && depth < 64; ++depth) {  // groups never nest that deep
    if (pred(*p)) return true;
    p = p->Unwrap(metadata, false);
  }
  return false;
}

ProxyPtr Lookup(const ProxyTable& table, std::string_view name) {
  auto it = table.find(std::string(name));
  return it == table.end() ? nullptr : it->second;
}

// A random address of the host's hosts entry, when it has addresses.
std::optional<IpAddr> HostsAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto hosts = DefaultHosts();
  if (!hosts) return std::nullopt;
  auto v = hosts->Search(host, false);
  if (!v || v->IsDomain) return std::nullopt;
  auto ip = v->RandIP();
  if (!ip.ok()) return std::nullopt;
  return *ip;
}

}  // namespace

awaitable<Result<IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host,
                                                component::dialer::ResolverPtr resolver) {
  auto ips = co_await component::dialer::LookupIPWithResolver(ctx, host, std::move(resolver));
  if (!ips.ok()) co_return ips.error();
  std::vector<IpAddr> v4, v6;
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap());
  auto& pool = v4.empty() ? v6 : v4;
  if (pool.empty()) co_return wrapf(ErrIPNotFound(), "{}: {}", ErrIPNotFound(), host);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  co_return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

namespace {

// What the helper of one connection has done and still must do.
struct MatchState {
  bool resolved = false;
  bool processAllowed = true;
  bool resolvePending = false;  // a rule asked for the address: look it up, then ask the rule again
};

void FindProcess(Metadata& metadata, MatchState& st) {
  if (!st.processAllowed) return;
  st.processAllowed = false;
  auto finder = DefaultProcessFinder();
  Result<ProcessInfo> found = finder ? finder->FindProcessName(String(metadata.NetWork), metadata.SrcIP,
                                                               metadata.SrcPort, metadata.InIP, metadata.InPort)
                                     : Result<ProcessInfo>(ErrProcessNotSupported());
  if (!found.ok()) {
    log::Debugln("[Process] find process error for {}: {}", metadata.String(), found.error());
    return;
  }
  const std::string& path = found->Path;
  auto slash = path.find_last_of("/\\");
  metadata.Process = slash == std::string::npos ? path : path.substr(slash + 1);
  metadata.ProcessPath = path;
  metadata.Uid = found->Uid;
  auto pkg = finder->FindPackageName(metadata);
  if (pkg.ok()) metadata.Process = *pkg;
}

const RuleList& getRules(const Records& recs, const Metadata& metadata) {
  if (!metadata.SpecialRules.empty()) {
    auto it = recs.subRules->find(metadata.SpecialRules);
    if (it != recs.subRules->end()) {
      log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
      return it->second;
    }
  }
  log::Debugln("[Rule] use default rules");
  return *recs.rules;
}

struct MatchOutcome {
  Route route;
  bool decided = false;  // false: stopped at index for a name lookup
  size_t index = 0;
};

// Evaluates rules from index on; stops before deciding when a rule asked
// for the destination address that is not looked up yet.
MatchOutcome MatchFrom(const Records& recs, const RuleList& rules, size_t index, Metadata& metadata,
                       const RuleMatchHelper& helper, MatchState& st) {
  for (size_t i = index; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule) continue;
    auto [matched, target] = rule->Match(metadata, helper);
    if (st.resolvePending) return {{}, false, i};
    if (!matched) continue;
    auto proxy = Lookup(*recs.proxies, target);
    if (!proxy) continue;
    bool pass = AnyInSelection(proxy, metadata, [](const ProxyAdapter& p) { return p.Type() == AdapterType::Pass; });
    if (pass) {
      log::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    if (metadata.NetWork == NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    return {{proxy, rule}, true, i};
  }
  return {{Lookup(*recs.proxies, "DIRECT"), nullptr}, true, rules.size()};
}

awaitable<void> LookupDestination(Metadata& metadata) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  component::dialer::ResolverPtr resolver = component::resolver::DefaultResolver();
  auto ip = co_await ResolveIPWithResolver(ctx, metadata.Host, std::move(resolver));
  cancel(Error());
  if (!ip.ok()) {
    log::Debugln("[DNS] resolve {} error: {}", metadata.Host, ip.error());
  } else {
    log::Debugln("[DNS] {} --> {}", metadata.Host, ip->String());
    metadata.DstIP = *ip;
  }
}

RuleMatchHelper MakeHelper(const RecordsPtr& recs, Metadata& metadata, MatchState& st) {
  RuleMatchHelper helper;
  Metadata* m = &metadata;
  MatchState* s = &st;
  helper.ResolveIP = [m, s] {
    if (!s->resolved && !m->Host.empty() && !m->DstIP.IsValid()) s->resolvePending = true;
  };
  helper.FindProcess = [m, s] { FindProcess(*m, *s); };
  helper.CheckPassRule = [m, recs](std::string_view name) {
    auto p = Lookup(*recs->proxies, name);
    if (!p) return false;
    return AnyInSelection(p, *m, [](const ProxyAdapter& a) { return a.Type() == AdapterType::PassRule; });
  };
  return helper;
}

// The rules of recs against metadata; a rule that asks for the address
// has it looked up (once) and is asked again.
awaitable<Route> MatchRules(RecordsPtr recs, Metadata& metadata, RuleMatchHelper helper, MatchState& st) {
  const RuleList& rules = getRules(*recs, metadata);
  size_t index = 0;
  for (;;) {
    auto out = MatchFrom(*recs, rules, index, metadata, helper, st);
    if (out.decided) co_return out.route;
    st.resolvePending = false;
    st.resolved = true;
    co_await LookupDestination(metadata);
    index = out.index;
  }
}

// What a dial whose first write carries the protocol's handshake sends
// with it: the early bytes of the inbound stream.
struct PeekState {
  net::BufferedConnPtr conn;
  // Until when such a dial waits for the client's first bytes: 200 ms from
  // the stream's hand-over, as long as a peek beside the dial would have.
  // TimePoint{}: the bytes were peeked already, or waited for once.
  TimePoint waitUntil{};
  int64_t peekLen = 0;
};

inline constexpr auto kEarlyBytesWait = std::chrono::milliseconds(200);
// A dial that outlasted the wait still takes what came meanwhile. The read
// gives up once its deadline has passed without trying the socket, so the
// pick-up leaves room for a thread preempted on a loaded host: at 1 ms
// bytes already there were now and then missed.
inline constexpr auto kEarlyBytesPickUp = std::chrono::milliseconds(10);

// Waits once for the first byte. Only a dial that needs the bytes runs it,
// after the dial: a DIRECT stream starts no peek task and sets no deadline
// whose wake-up its lane would serve.
awaitable<void> AwaitEarlyBytes(PeekState& st) {
  const TimePoint until = std::exchange(st.waitUntil, TimePoint{});
  if (until == TimePoint{} || st.conn->Buffered() > 0) co_return;
  (void)st.conn->SetReadDeadline(std::max(until, Clock::now() + kEarlyBytesPickUp));
  (void)co_await st.conn->Peek(1);
  (void)st.conn->SetReadDeadline(TimePoint{});
}

// One dial of the TCP path, with the early bytes for protocols that send
// their header with the first write.
// Without st (an inbound that writes to the remote itself) its first write
// carries the handshake.
awaitable<Result<ConnPtr>> DialStep(ProxyPtr proxy, std::shared_ptr<Metadata> dialMetadata,
                                    std::shared_ptr<PeekState> st, ContextPtr ctx) {
  auto dialed = co_await proxy->DialContext(ctx, *dialMetadata);
  if (!dialed.ok()) co_return dialed.error();
  ConnPtr remote = *dialed;
  if (!st || !net::NeedHandshake(*remote)) co_return remote;
  co_await AwaitEarlyBytes(*st);
  size_t buffered = st->conn->Buffered();
  auto peeked = co_await st->conn->Peek(buffered);
  std::vector<uint8_t> early(peeked.data.begin(), peeked.data.end());
  auto written = co_await remote->Write(early);
  if (!written.ok()) {
    remote->Close();
    auto chain = remote->Chains();
    if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return remote;
    co_return written.error();
  }
  st->peekLen = static_cast<int64_t>(early.size());
  (void)co_await st->conn->Discard(early.size());
  co_return remote;
}

struct DialedRemote {
  ConnPtr conn;
  RulePtr rule;
};

// The proxy for the flow and the dial through it, under the dial limit
// with the bounded retry; logged either way. st: the early bytes' peek,
// null when the inbound writes to the remote itself.
awaitable<Result<DialedRemote>> RouteAndDial(std::shared_ptr<Metadata> metadata, std::shared_ptr<PeekState> st) {
  auto route = co_await resolveMetadata(*metadata);
  if (!route.ok()) {
    log::Warnln("[Metadata] parse failed: {}", route.error());
    co_return route.error();
  }
  ProxyPtr proxy = route->proxy;
  RulePtr rule = route->rule;

  auto dialMetadata = metadata;
  if (auto ip = HostsAddress(metadata->Host)) {
    auto enhancer = DefaultResolverEnhancer();
    if (!(enhancer && enhancer->IsFakeIP(*ip))) {
      metadata->DstIP = *ip;
      metadata->DNSMode = DNSMode::Hosts;
      if (ip->IsValid()) {
        dialMetadata = std::make_shared<Metadata>(metadata->Clone());
        dialMetadata->Host.clear();
      }
    }
  }

  auto [dialCtx, cancelDial] = Context::WithTimeout(Context::Background(), kDialTimeout);
  Defer endDial{[cancelDial] { cancelDial(Error()); }};
  std::function<awaitable<Result<ConnPtr>>(ContextPtr)> step = [proxy, dialMetadata, st](ContextPtr ctx) {
    return DialStep(proxy, dialMetadata, st, std::move(ctx));
  };
  std::function<void(const Error&)> onFail = [metadata, rule, proxy](const Error& err) {
    logMetadataErr(*metadata, rule, proxy, err);
  };
  auto remote = co_await retry<ConnPtr>(dialCtx, step, onFail);
  if (!remote.ok()) co_return remote.error();
  logMetadata(*metadata, rule, **remote);
  co_return DialedRemote{*remote, rule};
}

awaitable<void> handleTCPConn(net::ConnContextPtr connCtx) {
  auto conn = connCtx->Conn();
  auto metadata = connCtx->Metadata();
  if (!isHandle(metadata->Type)) {
    conn->Close();
    co_return;
  }
  Defer closeInbound{[conn] { conn->Close(); }};

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataFieldsText(*metadata));
    co_return;
  }
  fixMetadata(*metadata);
  bool preHandleFailed = false;
  if (Error err = preHandleMetadata(*metadata)) {
    log::Debugln("[Metadata PreHandle] error: {}", err);
    preHandleFailed = true;
  }
  conn->ResetPeeked();

  SnifferDispatcherPtr sniffer = CurrentSniffer();
  if (tunnelSniffing.load() && sniffer && sniffer->Enable()) {
    SniffResult sniffed = co_await sniffer->TCPSniff(conn, *metadata);
    // A stream the dispatcher gave up on is neither dialled nor tracked.
    if (sniffed == SniffResult::Closed) co_return;
    if (sniffed == SniffResult::Found) preHandleFailed = false;
  }
  if (preHandleFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  auto st = std::make_shared<PeekState>();
  st->conn = conn;
  if (!conn->Peeked()) st->waitUntil = Clock::now() + kEarlyBytesWait;

  auto remote = co_await RouteAndDial(metadata, st);
  if (!remote.ok()) co_return;

  auto tracked = statistic::NewTCPTracker(remote->conn, statistic::statisticManager(), metadata, remote->rule,
                                          st->peekLen, 0, true);
  Defer closeTracker{[tracked] {
    tracked->SetOnCut(nullptr);
    tracked->Close();
  }};
  // Cut from outside (the connections list): the inbound side is reset at
  // once rather than handed what still waits for it.
  tracked->SetOnCut([weak = std::weak_ptr(conn)] {
    if (auto c = weak.lock()) net::CloseAborting(*c);
  });

  co_await net::Relay(conn, tracked);
}

}  // namespace

std::string_view String(TunnelStatus s) noexcept {
  switch (s) {
    case TunnelStatus::Suspend: return "suspend";
    case TunnelStatus::Inner: return "inner";
    case TunnelStatus::Running: return "running";
  }
  return "unknown";
}

void OnSuspend() { tunnelStatus.store(static_cast<int32_t>(TunnelStatus::Suspend)); }
void OnInnerLoading() { tunnelStatus.store(static_cast<int32_t>(TunnelStatus::Inner)); }
void OnRunning() { tunnelStatus.store(static_cast<int32_t>(TunnelStatus::Running)); }
TunnelStatus Status() { return static_cast<TunnelStatus>(tunnelStatus.load()); }

void SetMode(TunnelMode mode) { tunnelMode.store(static_cast<int32_t>(mode), std::memory_order_relaxed); }
TunnelMode Mode() { return static_cast<TunnelMode>(tunnelMode.load(std::memory_order_relaxed)); }

void SetFindProcessMode(::krav::FindProcessMode mode) { tunnelFindProcessMode.store(static_cast<int32_t>(mode)); }
::krav::FindProcessMode FindProcessMode() {
  return static_cast<::krav::FindProcessMode>(tunnelFindProcessMode.load());
}

void UpdateProxies(ProxyTable proxies, ProviderTable providers) {
  auto p = std::make_shared<const ProxyTable>(std::move(proxies));
  auto v = std::make_shared<const ProviderTable>(std::move(providers));
  UpdateRecords([&](Records& r) {
    r.proxies = std::move(p);
    r.providers = std::move(v);
  });
  invalidateAllProxies();
}

namespace {

// Built from one set of records: a table built from records since replaced
// is not handed out again.
struct AllProxiesCache {
  std::mutex mu;  // allProxiesLock
  std::shared_ptr<const AllProxyTable> table;
  std::shared_ptr<const ProxyTable> proxies;
  std::shared_ptr<const ProviderTable> providers;
  std::optional<std::unordered_map<std::string, uint32_t>> versions;
};

AllProxiesCache& allProxiesCache() {
  static AllProxiesCache& c = *new AllProxiesCache();
  return c;
}

}  // namespace

std::shared_ptr<const AllProxyTable> AllProxies() {
  RecordsPtr recs = Snapshot();
  auto& c = allProxiesCache();
  std::lock_guard l(c.mu);
  const auto& providers = *recs->providers;
  if (c.table && c.versions && c.proxies == recs->proxies && c.providers == recs->providers &&
      c.versions->size() == providers.size()) {
    bool fresh = true;
    for (const auto& [name, provider] : providers) {
      auto it = c.versions->find(name);
      if (it == c.versions->end() || !provider || it->second != provider->Version()) {
        fresh = false;
        break;
      }
    }
    if (fresh) return c.table;
  }
  auto table = std::make_shared<AllProxyTable>();
  std::unordered_map<std::string, uint32_t> versions;
  for (const auto& [name, proxy] : *recs->proxies) table->insert_or_assign(name, proxy);
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    versions[name] = provider->Version();
    for (const auto& proxy : provider->Proxies())
      if (proxy) table->insert_or_assign(proxy->Name(), proxy);
  }
  c.table = table;
  c.proxies = recs->proxies;
  c.providers = recs->providers;
  c.versions = std::move(versions);
  return c.table;
}

std::shared_ptr<const AllProxyTable> ProxiesWithProviders() { return AllProxies(); }

void invalidateAllProxies() {
  auto& c = allProxiesCache();
  std::lock_guard l(c.mu);
  c.table.reset();
  c.proxies.reset();
  c.providers.reset();
  c.versions.reset();
}

void UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders) {
  auto r = std::make_shared<const RuleList>(std::move(rules));
  auto s = std::make_shared<const SubRuleTable>(std::move(subRules));
  auto p = std::make_shared<const RuleProviderTable>(std::move(ruleProviders));
  UpdateRecords([&](Records& recs) {
    recs.rules = std::move(r);
    recs.subRules = std::move(s);
    recs.ruleProviders = std::move(p);
  });
}

void UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  UpdateRecords([&](Records& r) {
    tunnelSniffing.store(dispatcher && dispatcher->Enable());
    r.sniffer = std::move(dispatcher);
  });
}

void SetSniffing(bool on) {
  UpdateRecords([on](Records& r) {
    if (r.sniffer && r.sniffer->Enable()) tunnelSniffing.store(on);
  });
}

bool IsSniffing() { return tunnelSniffing.load(); }

SnifferDispatcherPtr CurrentSniffer() { return Snapshot()->sniffer; }

std::shared_ptr<const ProxyTable> Proxies() { return Snapshot()->proxies; }
std::shared_ptr<const ProviderTable> Providers() { return Snapshot()->providers; }
std::shared_ptr<const RuleList> Rules() { return Snapshot()->rules; }
std::shared_ptr<const RuleProviderTable> RuleProviders() { return Snapshot()->ruleProviders; }
utils::Callback<RuleProviderPtr>& RuleUpdateCallback() {
  static utils::Callback<RuleProviderPtr> callbacks;
  return callbacks;
}

void SetRetrySleeper(component::slowdown::Sleeper sleeper) {
  std::lock_guard l(sleeperMu);
  retrySleeper = std::move(sleeper);
}

component::slowdown::Sleeper RetrySleeper() {
  std::lock_guard l(sleeperMu);
  return retrySleeper ? retrySleeper : component::slowdown::Sleeper(component::slowdown::SleepContext);
}

bool isHandle(Type t) {
  auto status = Status();
  return status == TunnelStatus::Running || (status == TunnelStatus::Inner && t == Type::INNER);
}

bool needsFix(const Metadata& metadata) {
  return metadata.DstIP.Is4In6() || (!metadata.Host.empty() && IpAddr::Parse(metadata.Host).ok());
}

void fixMetadata(Metadata& metadata) {
  metadata.DstIP = metadata.DstIP.Unmap();
  if (!metadata.Host.empty()) {
    auto ip = IpAddr::Parse(metadata.Host);
    if (ip.ok()) {
      metadata.DstIP = ip->Unmap();
      metadata.Host.clear();
    }
  }
}

Error preHandleMetadata(Metadata& metadata) {
  auto enhancer = DefaultResolverEnhancer();
  bool needLookupIP = enhancer && enhancer->MappingEnabled() && metadata.Host.empty() && metadata.DstIP.IsValid();
  auto hosts = DefaultHosts();
  if (needLookupIP) {
    auto host = enhancer->FindHostByIP(metadata.DstIP);
    if (host) {
      metadata.Host = *host;
      metadata.DNSMode = DNSMode::RedirHost;
      if (enhancer->IsFakeIP(metadata.DstIP)) {
        metadata.DstIP = IpAddr();
        metadata.DNSMode = DNSMode::FakeIP;
      } else if (hosts) {
        if (auto v = hosts->Search(metadata.Host, false)) {
          if (!v->IsDomain) {
            if (auto ip = v->RandIP(); ip.ok()) metadata.DstIP = *ip;
          } else {
            metadata.Host = v->Domain;
          }
        }
      }
    } else if (enhancer->IsFakeIP(metadata.DstIP)) {
      return errorf("fake DNS record {} missing", metadata.DstIP.String());
    }
  } else if (hosts && !metadata.Host.empty()) {
    if (auto v = hosts->Search(metadata.Host, true); v && v->IsDomain) metadata.Host = v->Domain;
  }
  return {};
}

Error preHandleRefusal(const Metadata& metadata) {
  // preHandleMetadata fails in one case only: a fake IP without its record.
  auto enhancer = DefaultResolverEnhancer();
  if (!enhancer || !enhancer->MappingEnabled() || !metadata.Host.empty() || !metadata.DstIP.IsValid()) return {};
  if (enhancer->FindHostByIP(metadata.DstIP) || !enhancer->IsFakeIP(metadata.DstIP)) return {};
  return errorf("fake DNS record {} missing", metadata.DstIP.String());
}

awaitable<Route> match(Metadata& metadata, const RuleMatchHelper& helper) {
  MatchState st;
  st.resolved = true;  // the caller's helper does its own look-ups
  RecordsPtr recs = Snapshot();
  Route route = co_await MatchRules(std::move(recs), metadata, helper, st);
  co_return route;
}

awaitable<Result<Route>> resolveMetadata(Metadata& metadata) {
  RecordsPtr recs = Snapshot();
  if (!metadata.SpecialProxy.empty()) {
    auto p = Lookup(*recs->proxies, metadata.SpecialProxy);
    if (!p) co_return errorf("proxy {} not found", metadata.SpecialProxy);
    co_return Route{p, nullptr};
  }
  MatchState st;
  st.processAllowed = metadata.Type != Type::INNER;
  if (auto ip = HostsAddress(metadata.Host)) {
    metadata.DstIP = *ip;
    st.resolved = true;
  }
  RuleMatchHelper helper = MakeHelper(recs, metadata, st);
  switch (FindProcessMode()) {
    case ::krav::FindProcessMode::Always:
      FindProcess(metadata, st);
      helper.FindProcess = nullptr;
      break;
    case ::krav::FindProcessMode::Off:
      helper.FindProcess = nullptr;
      break;
    default:
      break;
  }
  Route route;
  switch (Mode()) {
    case TunnelMode::Direct:
      route = Route{Lookup(*recs->proxies, "DIRECT"), nullptr};
      if (!route.proxy) co_return errorf("proxy {} not found", "DIRECT");
      co_return route;
    case TunnelMode::Global:
      route = Route{Lookup(*recs->proxies, "GLOBAL"), nullptr};
      if (!route.proxy) co_return errorf("proxy {} not found", "GLOBAL");
      co_return route;
    default:
      break;
  }
  route = co_await MatchRules(recs, metadata, helper, st);
  // Without a configuration loaded there may be no DIRECT to fall back to.
  if (!route.proxy) co_return errorf("proxy {} not found", "DIRECT");
  co_return route;
}

void logMetadata(const Metadata& metadata, const RulePtr& rule, const Connection& conn) {
  // Every connection passes here: its texts are made only for a reader.
  if (!log::detail::Wanted(log::LogLevel::INFO)) return;
  auto net = NetworkTag(metadata);
  auto src = metadata.SourceDetail();
  auto dst = metadata.RemoteAddress();
  auto chain = conn.Chains().String();
  if (!metadata.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, chain);
  } else if (rule) {
    auto payload = rule->Payload();
    std::string what = payload.empty() ? std::string(String(rule->RuleType()))
                                       : fmt::format("{}({})", String(rule->RuleType()), payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, what, chain);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, chain);
  }
}

void logMetadataErr(const Metadata& metadata, const RulePtr& rule, const ProxyPtr& proxy, const Error& err) {
  auto net = NetworkTag(metadata);
  std::string name = proxy ? proxy->Name() : std::string("<nil>");
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, name, String(rule->RuleType()),
                rule->Payload(), metadata.SourceDetail(), metadata.RemoteAddress(), err);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, name, metadata.SourceDetail(), metadata.RemoteAddress(),
                err);
  }
}

std::string MetadataFieldsText(const Metadata& m) {
  auto ip = [](const IpAddr& a) { return a.IsValid() ? a.String() : std::string("invalid IP"); };
  return fmt::format(
      "&Metadata{{NetWork:{} Type:{} SrcIP:{} DstIP:{} SrcPort:{} DstPort:{} InIP:{} InPort:{} InName:{:?} "
      "InUser:{:?} Host:{:?} DNSMode:{} Uid:{} Process:{:?} ProcessPath:{:?} SpecialProxy:{:?} "
      "SpecialRules:{:?} RemoteDst:{:?} DSCP:{} SniffHost:{:?}}}",
      String(m.NetWork), String(m.Type), ip(m.SrcIP), ip(m.DstIP), m.SrcPort, m.DstPort, ip(m.InIP), m.InPort,
      m.InName, m.InUser, m.Host, String(m.DNSMode), m.Uid, m.Process, m.ProcessPath, m.SpecialProxy,
      m.SpecialRules, m.RemoteDst, m.DSCP, m.SniffHost);
}

bool shouldStopRetry(const Error& err) {
  return err.Is(ErrIPNotFound()) || err.Is(component::dialer::ErrIPVersion()) ||
         err.Is(component::dialer::ErrIPv6Disabled()) || err.Is(component::loopback::ErrReject()) ||
         err.Is(component::destpolicy::ErrRefused());
}

// Not a coroutine: the connection's task keeps no frame of its own here
// (nor a second copy of the metadata) for the life of the relay.
awaitable<void> tunnel::HandleTCPConn(StreamConnPtr conn, Metadata metadata) {
  auto ctx = net::NewConnContext(std::move(conn), std::make_shared<Metadata>(std::move(metadata)));
  return handleTCPConn(std::move(ctx));
}

awaitable<Result<StreamConnPtr>> tunnel::DialTCPConn(Metadata metadata, StreamConnPtr inbound) {
  // A sniffer reads the stream itself.
  if (tunnelSniffing.load()) {
    SnifferDispatcherPtr sniffer = CurrentSniffer();
    if (sniffer && sniffer->Enable()) co_return ErrDialNeedsStream();
  }
  if (!isHandle(metadata.Type)) co_return errorf("tunnel: {} connections do not pass now", String(metadata.Type));
  auto m = std::make_shared<Metadata>(std::move(metadata));
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataFieldsText(*m));
    co_return errorf("tunnel: metadata not valid");
  }
  fixMetadata(*m);
  if (Error err = preHandleMetadata(*m)) {
    log::Debugln("[Metadata PreHandle] error: {}", err);
    co_return err;
  }
  auto remote = co_await RouteAndDial(m, nullptr);
  if (!remote.ok()) co_return remote.error();
  auto tracked = statistic::NewTCPTracker(remote->conn, statistic::statisticManager(), m, remote->rule, 0, 0, true);
  // Cut from outside (the connections list): the inbound side is reset at
  // once, as a relayed stream's would be.
  tracked->SetOnCut([weak = std::weak_ptr(inbound)] {
    if (auto c = weak.lock()) net::CloseAborting(*c);
  });
  co_return StreamConnPtr(tracked);
}

::krav::NatTable& tunnel::NatTable() { return tunnelNatTable(); }

std::shared_ptr<tunnel> Tunnel() {
  static const auto t = std::make_shared<tunnel>();
  return t;
}

}  // namespace krav::tunnel
