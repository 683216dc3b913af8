// The system stack's TCP port table: each flow (client end, original
// destination) gets a port of its own, under which the kernel's connection
// to the stack's listening socket is known. The table is bounded in size
// and in idle time: a flow that is never accepted or whose connection has
// ended lives a short time, an accepted one until it has been idle long.
// The UDP flows use a table of their own with one idle limit for both
// states (the listener's UDP time-out).
//
// Every packet looks its flow up, by its ends or by its port: those
// lookups take no lock (two xsync::Maps, entries refreshed through
// atomics). Making a port, ending one and the sweep are serialised by one
// mutex, so the bound is exact and ports still go round in order.
#pragma once

#include "common/netip.hpp"
#include "common/xsync/map.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace krav::listener::tun {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t maxEntries = 16384;
    Clock::duration pendingIdle = std::chrono::seconds(30);   // not accepted yet, or ended
    Clock::duration activeIdle = std::chrono::hours(2);        // accepted and running
    uint16_t firstPort = 10000;
    uint16_t lastPort = 65000;
    // Full of live flows: drop the new one (TCP), or make room by ending
    // the one idle longest (UDP, where a flow has no end of its own).
    bool evictOldest = false;
  };
  struct Flow {
    AddrPort source;
    AddrPort destination;
    friend bool operator==(const Flow&, const Flow&) = default;
  };
  // A flow's hash for the xsync maps keyed by it.
  struct FlowHasher {
    uint64_t operator()(const Flow& f, uint64_t seed) const noexcept {
      std::hash<AddrPort> h;
      return xsync::detail::hashInt(static_cast<uint64_t>(h(f.source)) * 1000003u ^ h(f.destination), seed);
    }
  };

  TcpNat() : TcpNat(Limits{}) {}
  explicit TcpNat(Limits limits);

  // The port of the flow, made on its first packet; none when the table is
  // full of live flows (the packet is dropped) and evictOldest is off.
  std::optional<uint16_t> Lookup(const AddrPort& source, const AddrPort& destination, Clock::time_point now);
  // The flow behind a port, refreshing it.
  std::optional<Flow> Reverse(uint16_t port, Clock::time_point now);
  // The flow behind a port, as it is (no refresh).
  std::optional<Flow> Peek(uint16_t port);
  // The stack accepted the flow's connection / the connection ended.
  void Accepted(uint16_t port);
  void Ended(uint16_t port, Clock::time_point now);
  // Drops the flows idle beyond their limit.
  void Sweep(Clock::time_point now);
  size_t Size();

 private:
  struct Entry {
    Entry(const Flow& f, uint16_t p, Clock::time_point now) : flow(f), port(p), lastSeen(now.time_since_epoch().count()) {}
    const Flow flow;
    const uint16_t port;
    std::atomic<Clock::rep> lastSeen;
    std::atomic<bool> active{false};
  };
  using EntryPtr = std::shared_ptr<Entry>;
  bool expired(const Entry& e, Clock::time_point now) const;
  static void touch(Entry& e, Clock::time_point now);
  std::optional<uint16_t> makeLocked(const Flow& key, Clock::time_point now);
  void sweepLocked(Clock::time_point now);
  void eraseLocked(const Entry& e);

  const Limits limits_;
  xsync::Map<Flow, EntryPtr, FlowHasher> byFlow_;
  xsync::Map<uint16_t, EntryPtr> byPort_;
  std::mutex mu_;  // every change of the maps
  size_t size_ = 0;  // under mu_
  uint16_t next_;  // under mu_
  Clock::time_point lastSweep_{};  // under mu_
};

}  // namespace krav::listener::tun
