// The system stack's TCP port table: each flow (client end, original
// destination) gets a port of its own, under which the kernel's connection
// to the stack's listening socket is known. The table is bounded in size
// and in idle time: a flow that is never accepted or whose connection has
// ended lives a short time, an accepted one until it has been idle long.
// The UDP flows use a table of their own with one idle limit for both
// states (the listener's UDP time-out).
#pragma once

#include "common/netip.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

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

  TcpNat() : TcpNat(Limits{}) {}
  explicit TcpNat(Limits limits);

  // The port of the flow, made on its first packet; none when the table is
  // full of live flows (the packet is dropped) and evictOldest is off.
  std::optional<uint16_t> Lookup(const AddrPort& source, const AddrPort& destination, Clock::time_point now);
  // The flow behind a port, refreshing it.
  std::optional<Flow> Reverse(uint16_t port, Clock::time_point now);
  // The flow behind a port, as it is (no refresh).
  std::optional<Flow> Peek(uint16_t port) const;
  // The stack accepted the flow's connection / the connection ended.
  void Accepted(uint16_t port);
  void Ended(uint16_t port, Clock::time_point now);
  // Drops the flows idle beyond their limit.
  void Sweep(Clock::time_point now);
  size_t Size() const;

 private:
  struct Entry {
    Flow flow;
    Clock::time_point lastSeen;
    bool active = false;
  };
  struct Key {
    AddrPort source, destination;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<AddrPort>()(k.source) * 31 + std::hash<AddrPort>()(k.destination);
    }
  };
  bool expired(const Entry& e, Clock::time_point now) const;
  void sweepLocked(Clock::time_point now);
  void eraseLocked(uint16_t port);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Key, uint16_t, KeyHash> byFlow_;
  std::unordered_map<uint16_t, Entry> byPort_;
  uint16_t next_;
  Clock::time_point lastSweep_{};
};

}  // namespace krav::listener::tun
