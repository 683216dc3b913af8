// The system stack's pure ACKs, thinned within one batch of the reader's
// reads: of the ACKs one side of a flow sent while the batch lasted, only
// the latest goes on. A receiver that drains its socket at once (a
// download) answers every super-packet with an ACK, and each costs the
// core a read, a write and the sender's TCP input; the latest carries all
// the earlier ones said (cumulative ACK, newest window and timestamps).
//
// Held are ACKs alone: no payload, no flag but ACK (so no ECN echo), no
// option but timestamps, and an acknowledgment number past the one held
// (a duplicate ACK is news to the sender and goes). Any other packet of
// the same flow and direction sends what is held of it first, so each
// direction keeps its order; the other direction passes untouched.
#pragma once

#include "listener/tun/offload.hpp"
#include "listener/tun/packet.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace krav::listener::tun {

class AckMerger {
 public:
  using Out = std::function<void(std::span<const uint8_t> packet, const VnetHeader* header)>;
  explicit AckMerger(Out out) : out_(std::move(out)) {}

  // A packet on its way out (ends already rewritten; v: its view, whose
  // offsets still hold): held when it is a pure ACK, else sent after the
  // ACK held of its flow and direction.
  void Write(std::span<const uint8_t> packet, const PacketView& v, const VnetHeader* header);
  // Sends every ACK held (the batch ended).
  void Flush();
  size_t Held() const { return count_; }

  // Flows with an ACK held at once; one more sends the oldest.
  static constexpr size_t kSlots = 8;
  // An ACK's IP and TCP headers with options fit.
  static constexpr size_t kLargestHeld = 128;

 private:
  struct Slot {
    // Addresses and ports as written: the flow and direction.
    std::array<uint8_t, 36> key{};
    uint8_t keyLen = 0;
    uint32_t seq = 0, ack = 0;
    std::array<uint8_t, kLargestHeld> bytes{};
    uint8_t len = 0;
    bool hasHeader = false;
    VnetHeader header;
  };
  void send(Slot& s);
  void drop(size_t i);

  Out out_;
  std::array<Slot, kSlots> slots_;
  size_t count_ = 0;  // slots_[0, count_) held, oldest first
};

}  // namespace krav::listener::tun
