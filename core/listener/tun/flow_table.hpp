// The UDP flows of a stack by their key. Every datagram of the device and
// every reply lwIP hands over looks its flow up: that lookup takes no lock
// (xsync::Map, whose removed entries are freed once no reader can hold
// them). Making, replacing, evicting and expiring flows are serialised by
// one mutex, so the bound holds exactly and the flow idle longest is the
// one evicted. A flow is ended (closed) outside that mutex.
//
// F: a flow with Closed(), Close(), Touch(now), IdleSince(t) and
// ActiveBefore(other).
#pragma once

#include "common/xsync/map.hpp"
#include "listener/tun/nat.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace krav::listener::tun {

template <class F>
class FlowTable {
 public:
  using Key = TcpNat::Flow;
  using Clock = TcpNat::Clock;
  using Ptr = std::shared_ptr<F>;

  // The live flow of key, refreshed; none when there is none or it ended.
  Ptr Find(const Key& key, Clock::time_point now) {
    auto [flow, ok] = flows_.Load(key);
    if (!ok || flow->Closed()) return nullptr;
    flow->Touch(now);
    return flow;
  }
  // The live flow of key without refreshing it.
  Ptr Peek(const Key& key) {
    auto [flow, ok] = flows_.Load(key);
    return ok && !flow->Closed() ? flow : nullptr;
  }

  // The live flow of key, made by make() when there is none (or it ended);
  // made tells which. With maxEntries flows held, the one idle longest
  // ends for the new one.
  Ptr FindOrMake(const Key& key, Clock::time_point now, size_t maxEntries, const std::function<Ptr()>& make,
                 bool& made) {
    made = false;
    if (auto flow = Find(key, now)) return flow;
    Ptr evicted, flow;
    {
      std::lock_guard l(writeMu_);
      auto [old, present] = flows_.Load(key);
      if (present && !old->Closed()) {
        old->Touch(now);
        return old;
      }
      if (!present && static_cast<size_t>(flows_.Size()) >= maxEntries) evicted = evictOldestLocked();
      flow = make();
      flows_.Store(key, flow);
      made = true;
    }
    if (evicted) (void)evicted->Close();
    return flow;
  }

  // Drops the flows ended or idle since before limit, and ends them.
  void Sweep(Clock::time_point limit) {
    std::vector<Ptr> ended;
    {
      std::lock_guard l(writeMu_);
      std::vector<Key> keys;
      flows_.Range([&](const Key& k, const Ptr& f) {
        if (f->Closed() || f->IdleSince(limit)) keys.push_back(k);
        return true;
      });
      for (const auto& k : keys)
        if (auto [f, ok] = flows_.LoadAndDelete(k); ok) ended.push_back(std::move(f));
    }
    for (auto& f : ended) (void)f->Close();
  }

  // Drops and ends every flow.
  void CloseAll() {
    std::vector<Ptr> ended;
    {
      std::lock_guard l(writeMu_);
      std::vector<Key> keys;
      flows_.Range([&](const Key& k, const Ptr&) {
        keys.push_back(k);
        return true;
      });
      for (const auto& k : keys)
        if (auto [f, ok] = flows_.LoadAndDelete(k); ok) ended.push_back(std::move(f));
    }
    for (auto& f : ended) (void)f->Close();
  }

  // The flows held, ended ones included (what the bound counts).
  size_t Held() {
    std::lock_guard l(writeMu_);
    return static_cast<size_t>(flows_.Size());
  }
  // The flows held that have not ended (a walk, not a snapshot, while
  // writers run).
  size_t Live() {
    size_t n = 0;
    flows_.Range([&](const Key&, const Ptr& f) {
      n += !f->Closed();
      return true;
    });
    return n;
  }

 private:
  Ptr evictOldestLocked() {
    Key oldestKey{};
    Ptr oldest;
    flows_.Range([&](const Key& k, const Ptr& f) {
      if (!oldest || f->ActiveBefore(*oldest)) {
        oldestKey = k;
        oldest = f;
      }
      return true;
    });
    if (!oldest) return nullptr;
    flows_.LoadAndDelete(oldestKey);
    return oldest;
  }

  std::mutex writeMu_;
  xsync::Map<Key, Ptr, TcpNat::FlowHasher> flows_;
};

}  // namespace krav::listener::tun
