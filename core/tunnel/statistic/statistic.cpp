/*
 * Counts the bytes of outbound connections and lists the live ones. The functions at the end wrap
 * a connection in a tracker and join it to a manager; from then on reads and writes add to the
 * tracker's own totals and, with pushToManager set, to one of the manager's shards. A
 * once-a-second task empties the shards' temporary counters and publishes their sums as the
 * current speed, while totals are summed over the shards on request. Closing a tracker takes it
 * off the list before the wrapped connection closes, so one that is never closed stays listed.
 */
#include "tunnel/statistic/statistic.hpp"

#include "common/adapter.hpp"
#include "common/buf/buffer.hpp"
#include "common/json.hpp"
#include "common/lanes.hpp"
#include "component/memory/memory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <ctime>

namespace krav::tunnel::statistic {

namespace {

// A chain counts as proxy traffic unless it begins with DIRECT.
bool IsProxyChain(const ::krav::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

boost::json::value ChainJSON(const ::krav::Chain& chain) {
  if (chain.empty()) return nullptr;
  boost::json::array a;
  a.reserve(chain.size());
  for (const auto& name : chain) a.emplace_back(name);
  return a;
}

// Copies the chains that conn has at this moment; hops added later reach the info through
// AppendToChains. The metadata object is changed in place, so whoever shares it sees RemoteDst
// too.
TrackerInfoPtr NewInfo(const Connection& conn, std::shared_ptr<::krav::Metadata> metadata,
                       const RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal) {
  if (!metadata) metadata = std::make_shared<::krav::Metadata>();
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Metadata = std::move(metadata);
  info->Start = std::chrono::system_clock::now();
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  info->UploadTotal.Store(uploadTotal);
  info->DownloadTotal.Store(downloadTotal);
  if (rule) {
    info->Rule = std::string(String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// The early bytes of a new connection count into the manager at once.
void PushInitial(Manager& manager, const TrackerInfo& info, int64_t uploadTotal, int64_t downloadTotal) {
  // Chain is read without its mutex because the info has not been given to a tracker yet, so
  // nobody else can append to it.
  bool proxy = IsProxyChain(info.Chain);
  if (uploadTotal > 0) manager.PushUploaded(uploadTotal, proxy);
  if (downloadTotal > 0) manager.PushDownloaded(downloadTotal, proxy);
}

}  // namespace

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // floor keeps the fraction non-negative for times before 1970 as well: -0.25 s splits into
  // second -1 and 750000000 ns, where a plain cast would round towards zero.
  auto secs = floor<seconds>(ns);
  int64_t frac = (ns - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns gives "050000000", trimmed to
    // "05". The loop ends because a fraction above 0 has at least one non-zero digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that both fields print as positive numbers: -12600 s gives
    // '-', 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so "-03:30".
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  }
  return out;
}

// TrackerInfo

::krav::Chain TrackerInfo::Chains() const {
  std::lock_guard lock(mu);
  return Chain;
}

::krav::Chain TrackerInfo::ProviderChains() const {
  std::lock_guard lock(mu);
  return ProviderChain;
}

// Both lists grow under one lock, so ToJSON, which holds it for both, never sees a name without
// its provider entry. Chains and ProviderChains lock separately, and an append can fall between
// two such calls.
void TrackerInfo::AppendToChains(std::string name, std::string providerName) {
  std::lock_guard lock(mu);
  Chain.push_back(std::move(name));
  ProviderChain.push_back(std::move(providerName));
}

boost::json::object TrackerInfo::ToJSON() const {
  boost::json::object o;
  o["id"] = UUID.String();
  if (Metadata) {
    o["metadata"] = Metadata->ToJSON();
  } else {
    o["metadata"] = nullptr;
  }
  // The two counters are loaded one after the other while traffic may still flow, so they need not
  // belong to the same instant.
  o["upload"] = UploadTotal.Load();
  o["download"] = DownloadTotal.Load();
  o["start"] = FormatRFC3339NanoLocal(Start);
  {
    std::lock_guard lock(mu);
    o["chains"] = ChainJSON(Chain);
    o["providerChains"] = ChainJSON(ProviderChain);
  }
  o["rule"] = Rule;
  o["rulePayload"] = RulePayload;
  return o;
}

std::string TrackerInfo::MarshalJSON() const { return json::Write(ToJSON()); }

// Snapshot

boost::json::object Snapshot::ToJSON() const {
  boost::json::object o;
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::json::array a;
    a.reserve(Connections.size());
    for (const auto& info : Connections) a.emplace_back(info->ToJSON());
    o["connections"] = std::move(a);
  }
  o["memory"] = Memory;
  return o;
}

std::string Snapshot::MarshalJSON() const { return json::Write(ToJSON()); }

// Manager

atomic::TypedValue<ConnectionJoinHook> connectionJoinHook;

Manager::Manager() : pid(static_cast<uint32_t>(::getpid())) {}

void Manager::Join(TrackerPtr tracker) {
  // The hook runs before the tracker is stored, so Get and Range do not find it yet at that point.
  if (auto hook = connectionJoinHook.Load()) hook(tracker);
  // Taken in a statement of its own because the tracker is moved in the next one.
  std::string id = tracker->ID();
  connections.Store(id, std::move(tracker));
}

// Removal goes by the ID string alone, so a tracker must give the same ID here as in Join; the
// trackers below take it from the UUID that NewInfo sets.
void Manager::Leave(const Tracker& tracker) { connections.LoadAndDelete(tracker.ID()); }

TrackerPtr Manager::Get(std::string_view id) const { return connections.Load(std::string(id)).first; }

void Manager::Range(const std::function<bool(const TrackerPtr&)>& f) const {
  connections.Range([&f](const std::string&, const TrackerPtr& t) { return f(t); });
}

// Lanes use shards 0 to 15 and all other threads share shard 16: lane 3 gives 3, lane 16 would
// wrap to 0. Sharing a shard costs only contention, not accuracy, since the counters are atomic.
Manager::Shard& Manager::LocalShard() {
  const unsigned lane = runtime::LaneIndex();
  return shards_[runtime::OnLane() ? lane % (kShards - 1) : kShards - 1];
}

// field must return a reference to the counter, which is why the lambdas passed in spell out their
// return type: a deduced one would be a copy. Shards are loaded in turn, so bytes pushed during
// the walk may or may not be included.
template <class F>
int64_t Manager::Sum(F&& field) const {
  int64_t sum = 0;
  for (const auto& shard : shards_) sum += field(shard).Load();
  return sum;
}

// The temp counter feeds the per-second figure and is emptied by Tick; the total is kept until
// ResetStatistic. Proxy bytes go into both sets, so the proxy figures are a part of the overall
// ones, not an addition to them.
void Manager::PushUploaded(int64_t n, bool proxy) {
  Shard& s = LocalShard();
  s.uploadTemp.Add(n);
  s.uploadTotal.Add(n);
  if (proxy) {
    s.proxyUploadTemp.Add(n);
    s.proxyUploadTotal.Add(n);
  }
}

void Manager::PushDownloaded(int64_t n, bool proxy) {
  Shard& s = LocalShard();
  s.downloadTemp.Add(n);
  s.downloadTotal.Add(n);
  if (proxy) {
    s.proxyDownloadTemp.Add(n);
    s.proxyDownloadTotal.Add(n);
  }
}

std::pair<int64_t, int64_t> Manager::Now() const { return NowTraffic(false); }

// Gives what the last Tick stored, not the bytes gathered since.
std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip.Load(), proxyDownloadBlip.Load()};
  return {uploadBlip.Load(), downloadBlip.Load()};
}

std::pair<int64_t, int64_t> Manager::Total() const { return TotalTraffic(false); }

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy)
    return {Sum([](const Shard& s) -> const atomic::Int64& { return s.proxyUploadTotal; }),
            Sum([](const Shard& s) -> const atomic::Int64& { return s.proxyDownloadTotal; })};
  return {Sum([](const Shard& s) -> const atomic::Int64& { return s.uploadTotal; }),
          Sum([](const Shard& s) -> const atomic::Int64& { return s.downloadTotal; })};
}

::krav::tunnel::statistic::Snapshot Manager::Snapshot() const {
  ::krav::tunnel::statistic::Snapshot s;
  // Info hands over the shared info, not a copy: its byte counts and chains can still change after
  // the snapshot is taken, and it outlives a tracker that leaves meanwhile.
  Range([&s](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  // The totals include closed connections and leave out trackers made without pushToManager, so
  // they need not match the sum over the list.
  auto [up, down] = Total();
  s.UploadTotal = up;
  s.DownloadTotal = down;
  s.Memory = memory.load(std::memory_order_relaxed);
  return s;
}

// Clears the manager's figures only; each listed connection keeps its own totals. The counters are
// cleared one by one, so bytes pushed meanwhile may remain in a shard already passed.
void Manager::ResetStatistic() {
  for (auto& shard : shards_) {
    for (auto* c : {&shard.uploadTemp, &shard.uploadTotal, &shard.downloadTemp, &shard.downloadTotal,
                    &shard.proxyUploadTemp, &shard.proxyUploadTotal, &shard.proxyDownloadTemp,
                    &shard.proxyDownloadTotal})
      c->Store(0);
  }
  uploadBlip.Store(0);
  downloadBlip.Store(0);
  proxyUploadBlip.Store(0);
  proxyDownloadBlip.Store(0);
}

uint64_t Manager::Memory() {
  auto stat = component::memory::GetMemoryInfo(static_cast<int32_t>(pid));
  // Relaxed order is enough because the figure stands alone and no other data is published through
  // it.
  if (stat.ok()) memory.store(stat->RSS, std::memory_order_relaxed);
  return memory.load(std::memory_order_relaxed);
}

void Manager::Tick() {
  int64_t up = 0, down = 0, proxyUp = 0, proxyDown = 0;
  for (auto& shard : shards_) {
    // Swap reads and clears in one step, so a concurrent push lands in this turn or the next; a
    // separate load and store could lose it. Shards holding 300 and 200 bytes give a speed of 500
    // and start again from 0.
    up += shard.uploadTemp.Swap(0);
    down += shard.downloadTemp.Swap(0);
    proxyUp += shard.proxyUploadTemp.Swap(0);
    proxyDown += shard.proxyDownloadTemp.Swap(0);
  }
  uploadBlip.Store(up);
  downloadBlip.Store(down);
  proxyUploadBlip.Store(proxyUp);
  proxyDownloadBlip.Store(proxyDown);
}

ConnPtr Manager::NewTCPTracker(ConnPtr conn, ::krav::Metadata metadata, RulePtr rule, int64_t uploadTotal,
                               int64_t downloadTotal, bool pushToManager) {
  // shared_from_this needs a manager already owned by a shared_ptr, as DefaultManager makes it; on
  // any other it throws std::bad_weak_ptr.
  return statistic::NewTCPTracker(std::move(conn), shared_from_this(),
                                  std::make_shared<::krav::Metadata>(std::move(metadata)), std::move(rule),
                                  uploadTotal, downloadTotal, pushToManager);
}

PacketConnPtr Manager::NewUDPTracker(PacketConnPtr conn, ::krav::Metadata metadata, RulePtr rule,
                                     int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  return statistic::NewUDPTracker(std::move(conn), shared_from_this(),
                                  std::make_shared<::krav::Metadata>(std::move(metadata)), std::move(rule),
                                  uploadTotal, downloadTotal, pushToManager);
}

namespace {

// A fixed-rate ticker: a late turn does not shift the ones after it.
awaitable<void> TickLoop(std::weak_ptr<Manager> weak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines build on the previous deadline, not on the current time. After a stall of several
    // seconds the passed ones complete at once, so the missed turns run back to back until next
    // lies in the future.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    // as_tuple delivers a cancelled wait as an error value instead of an exception, and the loop
    // then ends quietly.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The strong reference lasts for one turn only, so the loop does not keep the manager alive
    // while it waits and ends at the first turn after the last owner has gone.
    auto manager = weak.lock();
    if (!manager) co_return;
    manager->Tick();
  }
}

}  // namespace

ManagerPtr DefaultManager() {
  // The language runs this initialiser once even when several threads arrive together. Nothing
  // called inside it may call DefaultManager again, as re-entering it is undefined behaviour.
  static const ManagerPtr manager = [] {
    auto m = std::make_shared<Manager>();
    component::proxydialer::SetStatisticManager(m);
    Spawn(TickLoop(m), "statistic tick");
    return m;
  }();
  return manager;
}

// tcpTracker

tcpTracker::tcpTracker(ConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager)
    : conn_(std::move(conn)),
      manager_(std::move(manager)),
      info_(std::move(info)),
      pushToManager_(pushToManager),
      proxy_(IsProxyChain(info_->Chain)) {}

void tcpTracker::countUpload(int64_t n) {
  if (n <= 0) return;
  // proxy_ caches the chain's kind because asking info_->Chains() would lock and copy the list for
  // each read or write. Bytes counted before the kind changes stay where they were put.
  if (pushToManager_) manager_->PushUploaded(n, proxy_.load(std::memory_order_relaxed));
  info_->UploadTotal.Add(n);
}

void tcpTracker::countDownload(int64_t n) {
  if (n <= 0) return;
  if (pushToManager_) manager_->PushDownloaded(n, proxy_.load(std::memory_order_relaxed));
  info_->DownloadTotal.Add(n);
}

awaitable<Result<size_t>> tcpTracker::Read(std::span<uint8_t> b) {
  auto n = co_await conn_->Read(b);
  if (n.ok()) countDownload(static_cast<int64_t>(*n));
  co_return n;
}

awaitable<Result<size_t>> tcpTracker::Write(std::span<const uint8_t> b) {
  auto n = co_await conn_->Write(b);
  // A failed write of a stream moved an unknown part; Write reports all or
  // nothing, so only a success counts.
  if (n.ok()) countUpload(static_cast<int64_t>(*n));
  co_return n;
}

awaitable<::krav::Status> tcpTracker::ReadBuffer(buf::Buffer& b) {
  size_t before = b.Len();
  auto st = co_await conn_->ReadBuffer(b);
  // The status does not tell how much arrived, so the growth of the buffer is counted, even when
  // an error follows some bytes: 100 before and 1500 after count as 1400.
  if (b.Len() > before) countDownload(static_cast<int64_t>(b.Len() - before));
  co_return st;
}

awaitable<::krav::Status> tcpTracker::WriteBuffer(buf::Buffer&& b) {
  // Counted first because the buffer is moved into the call below and its length cannot be relied
  // on afterwards. Unlike in Write, the count does not depend on the outcome.
  countUpload(static_cast<int64_t>(b.Len()));
  co_return co_await conn_->WriteBuffer(std::move(b));
}

Error tcpTracker::Close() {
  // The caller must hold a reference of its own: this drops the manager's, and if that were the
  // last one, conn_ would be destroyed before the next statement uses it.
  manager_->Leave(*this);
  return conn_->Close();
}

Error tcpTracker::Cut() {
  std::function<void()> hook;
  {
    std::lock_guard l(onCutMu_);
    // Taking the hook out under the lock lets only one of two concurrent Cuts have it. It is
    // called after the lock is released, so it may itself call SetOnCut without a deadlock. A
    // plain Close does not run it.
    hook = std::exchange(onCut_, nullptr);
  }
  Error e = Close();
  if (hook) hook();
  return e;
}

// Setting null cannot recall a hook that a concurrent Cut has already taken, so what the hook
// captures must stay valid by its own ownership.
void tcpTracker::SetOnCut(std::function<void()> f) {
  std::lock_guard l(onCutMu_);
  onCut_ = std::move(f);
}

StreamConnPtr tcpTracker::UnwrapReader(std::vector<CountFunc>& counters) {
  // The copier reads from conn_ directly and so passes Read by; this function is then the only
  // place where those bytes are counted. Holding self keeps the tracker alive as long as the
  // counter exists.
  counters.emplace_back([self = shared_from_this()](int64_t n) { self->countDownload(n); });
  return conn_;
}

StreamConnPtr tcpTracker::UnwrapWriter(std::vector<CountFunc>& counters) {
  counters.emplace_back([self = shared_from_this()](int64_t n) { self->countUpload(n); });
  return conn_;
}

bool tcpTracker::ReadCached(buf::Buffer& out) { return conn_->ReadCached(out); }

void tcpTracker::AppendToChains(const ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  // The info has its own copy of the chain, taken in NewInfo, so the hop must be added here as
  // well as on the wrapped connection.
  info_->AppendToChains(adapter.Name(), adapter.ProxyInfo().ProviderName);
  // Must follow the append, since it reads the new chain. An empty chain counts as proxy traffic;
  // once "DIRECT" is its first name the flag turns false, and names added later do not change it.
  proxy_.store(IsProxyChain(info_->Chains()), std::memory_order_relaxed);
}

::krav::Chain tcpTracker::Chains() const { return info_->Chains(); }
::krav::Chain tcpTracker::ProviderChains() const { return info_->ProviderChains(); }
std::string tcpTracker::RemoteDestination() const { return conn_->RemoteDestination(); }
std::string tcpTracker::ID() const { return info_->UUID.String(); }

// udpTracker

udpTracker::udpTracker(PacketConnPtr conn, ManagerPtr manager, TrackerInfoPtr info, bool pushToManager)
    : conn_(std::move(conn)),
      manager_(std::move(manager)),
      info_(std::move(info)),
      pushToManager_(pushToManager),
      proxy_(IsProxyChain(info_->Chain)) {}

void udpTracker::countUpload(int64_t n) {
  // An empty datagram is still passed on by the callers but adds nothing to the counters.
  if (n <= 0) return;
  if (pushToManager_) manager_->PushUploaded(n, proxy_.load(std::memory_order_relaxed));
  info_->UploadTotal.Add(n);
}

void udpTracker::countDownload(int64_t n) {
  if (n <= 0) return;
  if (pushToManager_) manager_->PushDownloaded(n, proxy_.load(std::memory_order_relaxed));
  info_->DownloadTotal.Add(n);
}

awaitable<Result<std::pair<size_t, AddrPtr>>> udpTracker::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (r.ok()) countDownload(static_cast<int64_t>(r->first));
  co_return r;
}

awaitable<Result<size_t>> udpTracker::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto n = co_await conn_->WriteTo(b, std::move(to));
  if (n.ok()) countUpload(static_cast<int64_t>(*n));
  co_return n;
}

awaitable<Result<size_t>> udpTracker::WriteToBatch(std::span<const OutDatagram> batch) {
  auto n = co_await conn_->WriteToBatch(batch);
  if (n.ok()) {
    int64_t bytes = 0;
    // The result is a number of datagrams, not bytes, and may cover just the front of the batch:
    // for sizes 100, 200 and 300 with *n = 2, 300 bytes count. The second bound keeps the index
    // inside the span whatever number is reported.
    for (size_t i = 0; i < *n && i < batch.size(); ++i) bytes += static_cast<int64_t>(batch[i].data.size());
    countUpload(bytes);
  }
  co_return n;
}

awaitable<Result<PacketRead>> udpTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r.ok()) countDownload(static_cast<int64_t>(r->data.size()));
  co_return r;
}

awaitable<::krav::Status> udpTracker::ResolveUDP(ContextPtr ctx, ::krav::Metadata& metadata) {
  co_return co_await conn_->ResolveUDP(std::move(ctx), metadata);
}

Error udpTracker::Close() {
  // As with streams, the caller needs its own reference here, because the manager's is dropped
  // before conn_ is used.
  manager_->Leave(*this);
  return conn_->Close();
}

void udpTracker::AppendToChains(const ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  info_->AppendToChains(adapter.Name(), adapter.ProxyInfo().ProviderName);
  proxy_.store(IsProxyChain(info_->Chains()), std::memory_order_relaxed);
}

::krav::Chain udpTracker::Chains() const { return info_->Chains(); }
::krav::Chain udpTracker::ProviderChains() const { return info_->ProviderChains(); }
std::string udpTracker::RemoteDestination() const { return conn_->RemoteDestination(); }
std::string udpTracker::ID() const { return info_->UUID.String(); }

// Constructors

std::shared_ptr<tcpTracker> NewTCPTracker(ConnPtr conn, ManagerPtr manager,
                                          std::shared_ptr<::krav::Metadata> metadata, RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  // Has to come before conn is moved into the tracker, as it reads the destination and chains from
  // it.
  auto info = NewInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  // The info already holds the early bytes, so only the manager is told: with uploadTotal 517 and
  // pushToManager false, the connection shows 517 and the manager's totals stay as they were.
  if (pushToManager) PushInitial(*manager, *info, uploadTotal, downloadTotal);
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  // From here the manager and the tracker hold each other; Leave, called by Close, breaks the
  // cycle.
  manager->Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(PacketConnPtr conn, ManagerPtr manager,
                                          std::shared_ptr<::krav::Metadata> metadata, RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  auto info = NewInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  if (pushToManager) PushInitial(*manager, *info, uploadTotal, downloadTotal);
  // manager is copied rather than moved because Join still needs it afterwards.
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  manager->Join(t);
  return t;
}

}  // namespace krav::tunnel::statistic
