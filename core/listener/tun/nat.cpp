#include "listener/tun/nat.hpp"

#include <algorithm>
#include <vector>

namespace krav::listener::tun {

namespace {
// A refresh within this of the last one is skipped: every packet of a
// flow reads the time, few write it (the limits are seconds and more).
constexpr TcpNat::Clock::rep kTouchStep =
    std::chrono::duration_cast<TcpNat::Clock::duration>(std::chrono::milliseconds(1)).count();
}  // namespace

TcpNat::TcpNat(Limits limits) : limits_(limits), next_(limits.firstPort) {}

bool TcpNat::expired(const Entry& e, Clock::time_point now) const {
  const Clock::time_point seen{Clock::duration{e.lastSeen.load(std::memory_order_relaxed)}};
  return now - seen > (e.active.load(std::memory_order_relaxed) ? limits_.activeIdle : limits_.pendingIdle);
}

void TcpNat::touch(Entry& e, Clock::time_point now) {
  const Clock::rep t = now.time_since_epoch().count();
  if (t - e.lastSeen.load(std::memory_order_relaxed) >= kTouchStep) e.lastSeen.store(t, std::memory_order_relaxed);
}

void TcpNat::eraseLocked(const Entry& e) {
  if (auto [f, ok] = byFlow_.Load(e.flow); ok && f.get() == &e) byFlow_.LoadAndDelete(e.flow);
  if (auto [p, ok] = byPort_.LoadAndDelete(e.port); ok) --size_;
}

void TcpNat::sweepLocked(Clock::time_point now) {
  lastSweep_ = now;
  std::vector<EntryPtr> ended;
  byPort_.Range([&](uint16_t, const EntryPtr& e) {
    if (expired(*e, now)) ended.push_back(e);
    return true;
  });
  for (const auto& e : ended) eraseLocked(*e);
}

std::optional<uint16_t> TcpNat::Lookup(const AddrPort& source, const AddrPort& destination,
                                       Clock::time_point now) {
  const Flow key{source, destination};
  if (auto [e, ok] = byFlow_.Load(key); ok && !expired(*e, now)) {
    touch(*e, now);
    return e->port;
  }
  std::lock_guard lock(mu_);
  return makeLocked(key, now);
}

std::optional<uint16_t> TcpNat::makeLocked(const Flow& key, Clock::time_point now) {
  // Another packet of the flow may have made it meanwhile.
  if (auto [e, ok] = byFlow_.Load(key); ok) {
    if (!expired(*e, now)) {
      touch(*e, now);
      return e->port;
    }
    eraseLocked(*e);
  }
  if (now - lastSweep_ > std::chrono::seconds(10) || size_ >= limits_.maxEntries) sweepLocked(now);
  const size_t span = static_cast<size_t>(limits_.lastPort - limits_.firstPort) + 1;
  const size_t bound = std::min(limits_.maxEntries, span);
  if (size_ >= bound) {
    if (!limits_.evictOldest || size_ == 0) return std::nullopt;
    EntryPtr oldest;
    byPort_.Range([&](uint16_t, const EntryPtr& e) {
      if (!oldest || e->lastSeen.load(std::memory_order_relaxed) < oldest->lastSeen.load(std::memory_order_relaxed))
        oldest = e;
      return true;
    });
    if (oldest) eraseLocked(*oldest);
  }
  // Ports go round, so a port comes back only after all others were used:
  // late packets of an ended flow do not land in a new one.
  for (;;) {
    uint16_t port = next_;
    next_ = next_ == limits_.lastPort ? limits_.firstPort : static_cast<uint16_t>(next_ + 1);
    if (byPort_.Load(port).second) continue;
    auto e = std::make_shared<Entry>(key, port, now);
    // By port first: a packet that finds the flow by its ends finds the
    // way back too.
    byPort_.Store(port, e);
    byFlow_.Store(key, std::move(e));
    ++size_;
    return port;
  }
}

std::optional<TcpNat::Flow> TcpNat::Reverse(uint16_t port, Clock::time_point now) {
  auto [e, ok] = byPort_.Load(port);
  if (!ok || expired(*e, now)) return std::nullopt;
  touch(*e, now);
  return e->flow;
}

std::optional<TcpNat::Flow> TcpNat::Peek(uint16_t port) {
  auto [e, ok] = byPort_.Load(port);
  if (!ok) return std::nullopt;
  return e->flow;
}

void TcpNat::Accepted(uint16_t port) {
  if (auto [e, ok] = byPort_.Load(port); ok) e->active.store(true, std::memory_order_relaxed);
}

void TcpNat::Ended(uint16_t port, Clock::time_point now) {
  if (auto [e, ok] = byPort_.Load(port); ok) {
    e->active.store(false, std::memory_order_relaxed);
    e->lastSeen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void TcpNat::Sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
}

size_t TcpNat::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace krav::listener::tun
