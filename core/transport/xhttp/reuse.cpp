/*
 * Lends shared HTTP transports to callers and retires them once their limits are reached.
 * GetTransport drops finished entries, then picks or makes one and returns a ReuseTransport that
 * counts as one user until released. The last release closes an exhausted entry, and the next
 * cleanup takes it off the list. The manager's lock guards the list, while the entry counters are
 * atomic because releases happen outside that lock.
 */
#include "transport/xhttp/reuse.hpp"

namespace krav::transport::xhttp {

namespace {

constexpr int32_t kMaxLends = 1073741823;

Result<Range> Field(std::string_view text, std::string_view name) {
  auto r = ParseRange(text, "0");
  if (!r) return wrapf(r.error(), "invalid {}: {}", name, r.error());
  return r;
}

}  // namespace

// Draws both values once, so they stay fixed for the manager's life; the entry ranges are kept
// whole and drawn anew for each transport.
Result<ReuseManagerConfig> ResolveManagerConfig(const ReuseConfig& c) {
  auto conc = Field(c.MaxConcurrency, "max-concurrency");
  if (!conc) return conc.error();
  auto conns = Field(c.MaxConnections, "max-connections");
  if (!conns) return conns.error();
  return ReuseManagerConfig{conc->Rand(), conns->Rand()};
}

Result<ReuseEntryConfig> ResolveEntryConfig(const ReuseConfig& c) {
  auto reuse = Field(c.CMaxReuseTimes, "c-max-reuse-times");
  if (!reuse) return reuse.error();
  auto lends = Field(c.HMaxRequestTimes, "h-max-request-times");
  if (!lends) return lends.error();
  auto secs = Field(c.HMaxReusableSecs, "h-max-reusable-secs");
  if (!secs) return secs.error();
  return ReuseEntryConfig{*reuse, *lends, *secs};
}

void reuseEntry::Close() {
  if (closed.exchange(true)) return;
  if (transport) transport->CloseTransport();
}

// A zero maxReuseTimes or an unset unreusableAt means no such limit, but leftRequests has no such
// value: zero is exhausted.
bool reuseEntry::Exhausted(TimePoint now) const {
  if (leftRequests.load() <= 0) return true;
  if (maxReuseTimes > 0 && reuseCount.load() >= maxReuseTimes) return true;
  return unreusableAt && now >= *unreusableAt;
}

ReuseTransport::~ReuseTransport() { Release(); }

awaitable<Result<Response>> ReuseTransport::RoundTrip(ContextPtr ctx, Request req, StreamConnPtr body) {
  co_return co_await entry_->transport->RoundTrip(std::move(ctx), std::move(req), std::move(body));
}

void ReuseTransport::Release() {
  // Both CloseTransport and the destructor come here; the flag lets one lend be counted down just
  // once.
  if (removed_.exchange(true)) return;
  int32_t left = entry_->openUsage.fetch_sub(1) - 1;
  if (left < 0) {
    entry_->openUsage.store(0);
    left = 0;
  }
  if (left > 0) return;
  if (entry_->Exhausted(now_())) entry_->Close();
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& c, TransportMaker maker,
                                                        std::function<TimePoint()> now) {
  if (!c) return std::shared_ptr<ReuseManager>();
  auto mc = ResolveManagerConfig(*c);
  if (!mc) return mc.error();
  auto ec = ResolveEntryConfig(*c);
  if (!ec) return ec.error();
  std::shared_ptr<ReuseManager> m(new ReuseManager());
  m->maxUsers_ = mc->MaxConcurrency;
  m->maxTransports_ = mc->MaxConnections;
  m->entryCfg_ = *ec;
  m->maker_ = std::move(maker);
  m->now_ = now ? std::move(now) : [] { return Clock::now(); };
  return m;
}

// Entries still in use stay listed even when spent, so they go on counting toward maxTransports_.
void ReuseManager::CleanupLocked(TimePoint now) {
  std::vector<std::shared_ptr<reuseEntry>> kept;
  kept.reserve(entries_.size());
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    const int32_t users = e->openUsage.load();
    if (users == 0 && (e->leftRequests.load() <= 0 || (e->unreusableAt && now >= *e->unreusableAt))) {
      e->Close();
      continue;
    }
    kept.push_back(e);
  }
  entries_.swap(kept);
}

std::shared_ptr<reuseEntry> ReuseManager::PickLocked() {
  std::shared_ptr<reuseEntry> best;
  for (auto& e : entries_) {
    if (e->closed.load() || e->leftRequests.load() <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) continue;
    if (maxUsers_ > 0 && e->openUsage.load() >= maxUsers_) continue;
    // The strict comparison gives ties to the entry listed first.
    if (!best || e->openUsage.load() < best->openUsage.load()) best = e;
  }
  return best;
}

RoundTripperPtr ReuseManager::GetTransport() {
  std::lock_guard lk(mu_);
  const TimePoint now = now_();
  CleanupLocked(now);
  std::shared_ptr<reuseEntry> e;
  // With maxTransports_ at 4, new transports are made until four entries exist, and only then are
  // they shared. At zero, sharing starts with the first entry. If no entry can take another user,
  // a new one is made even at the limit.
  if (!entries_.empty() && (maxTransports_ <= 0 || int64_t(entries_.size()) >= maxTransports_)) e = PickLocked();
  if (e) {
    // The first lend is not counted as a reuse, so a maxReuseTimes of 3 allows four lends in all.
    e->reuseCount.fetch_add(1);
  } else {
    e = std::make_shared<reuseEntry>();
    e->transport = maker_();
    // No limit is stored as a very large count, because every lend counts leftRequests down.
    const int64_t lends = entryCfg_.HMaxRequestTimes.Max < 1 ? kMaxLends : entryCfg_.HMaxRequestTimes.Rand();
    e->leftRequests.store(static_cast<int32_t>(std::min<int64_t>(lends, kMaxLends)));
    if (entryCfg_.CMaxReuseTimes.Max > 0)
      e->maxReuseTimes = static_cast<int32_t>(std::min<int64_t>(entryCfg_.CMaxReuseTimes.Rand(), kMaxLends));
    if (entryCfg_.HMaxReusableSecs.Max > 0)
      e->unreusableAt = now + std::chrono::seconds(entryCfg_.HMaxReusableSecs.Rand());
    entries_.push_back(e);
  }
  e->openUsage.fetch_add(1);
  if (int32_t left = e->leftRequests.load(); left > 0) e->leftRequests.store(left - 1);
  return std::make_shared<ReuseTransport>(e, now_);
}

Error ReuseManager::Close() {
  std::lock_guard lk(mu_);
  // Closes transports even while they are lent out; their later releases find the entry already
  // closed.
  for (auto& e : entries_) e->Close();
  entries_.clear();
  return {};
}

size_t ReuseManager::Entries() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace krav::transport::xhttp
