#include "listener/tun/nat.hpp"

#include <algorithm>

namespace krav::listener::tun {

TcpNat::TcpNat(Limits limits) : limits_(limits), next_(limits.firstPort) {}

bool TcpNat::expired(const Entry& e, Clock::time_point now) const {
  return now - e.lastSeen > (e.active ? limits_.activeIdle : limits_.pendingIdle);
}

void TcpNat::eraseLocked(uint16_t port) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  byFlow_.erase(Key{it->second.flow.source, it->second.flow.destination});
  byPort_.erase(it);
}

void TcpNat::sweepLocked(Clock::time_point now) {
  lastSweep_ = now;
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    if (expired(it->second, now)) {
      byFlow_.erase(Key{it->second.flow.source, it->second.flow.destination});
      it = byPort_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<uint16_t> TcpNat::Lookup(const AddrPort& source, const AddrPort& destination,
                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  Key key{source, destination};
  if (auto it = byFlow_.find(key); it != byFlow_.end()) {
    Entry& e = byPort_[it->second];
    if (!expired(e, now)) {
      e.lastSeen = now;
      return it->second;
    }
    byPort_.erase(it->second);
    byFlow_.erase(it);
  }
  if (now - lastSweep_ > std::chrono::seconds(10) || byPort_.size() >= limits_.maxEntries) sweepLocked(now);
  const size_t span = static_cast<size_t>(limits_.lastPort - limits_.firstPort) + 1;
  const size_t bound = std::min(limits_.maxEntries, span);
  if (byPort_.size() >= bound) {
    if (!limits_.evictOldest || byPort_.empty()) return std::nullopt;
    auto oldest = byPort_.begin();
    for (auto it = byPort_.begin(); it != byPort_.end(); ++it)
      if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    eraseLocked(oldest->first);
  }
  // Ports go round, so a port comes back only after all others were used:
  // late packets of an ended flow do not land in a new one.
  for (;;) {
    uint16_t port = next_;
    next_ = next_ == limits_.lastPort ? limits_.firstPort : static_cast<uint16_t>(next_ + 1);
    if (byPort_.count(port)) continue;
    byPort_[port] = Entry{Flow{source, destination}, now, false};
    byFlow_[key] = port;
    return port;
  }
}

std::optional<TcpNat::Flow> TcpNat::Reverse(uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end() || expired(it->second, now)) return std::nullopt;
  it->second.lastSeen = now;
  return it->second.flow;
}

std::optional<TcpNat::Flow> TcpNat::Peek(uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  return it->second.flow;
}

void TcpNat::Accepted(uint16_t port) {
  std::lock_guard lock(mu_);
  if (auto it = byPort_.find(port); it != byPort_.end()) it->second.active = true;
}

void TcpNat::Ended(uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = byPort_.find(port); it != byPort_.end()) {
    it->second.active = false;
    it->second.lastSeen = now;
  }
}

void TcpNat::Sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  sweepLocked(now);
}

size_t TcpNat::Size() const {
  std::lock_guard lock(mu_);
  return byPort_.size();
}

}  // namespace krav::listener::tun
