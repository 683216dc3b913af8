/*
 * Thins outgoing TCP ACKs by holding back one per flow and direction until something newer decides
 * its fate. Write looks up the held ACK by addresses and ports, then discards it when the new one
 * covers it, or sends it first. Flush must end each batch, or the last ACKs stay held.
 */
#include "listener/tun/ack_merge.hpp"

#include <algorithm>
#include <cstring>

namespace krav::listener::tun {

namespace {

// Options of no consequence when an ACK is left out: padding and timestamps.
bool OnlyTimestamps(std::span<const uint8_t> packet, const PacketView& v) {
  size_t at = v.transportOffset + 20;
  const size_t end = v.payloadOffset;
  while (at < end) {
    const uint8_t kind = packet[at];
    if (kind == 0) return true;
    if (kind == 1) {
      ++at;
      continue;
    }
    // Kind 8 is the timestamp option, 10 bytes long; another kind, a wrong length or a cut-off
    // option makes the packet go out unmerged.
    if (kind != 8 || at + 1 >= end || packet[at + 1] != 10 || at + 10 > end) return false;
    at += 10;
  }
  return true;
}

}  // namespace

void AckMerger::send(Slot& s) { out_({s.bytes.data(), s.len}, s.hasHeader ? &s.header : nullptr); }

void AckMerger::drop(size_t i) {
  for (size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
  --count_;
}

void AckMerger::Write(std::span<const uint8_t> packet, const PacketView& v, const VnetHeader* header) {
  packet = packet.first(std::min(v.length, packet.size()));
  if (v.proto != kProtoTCP || packet.size() < v.payloadOffset) return out_(packet, header);
  // The flow and direction as the packet now names them.
  std::array<uint8_t, 36> key{};
  uint8_t keyLen = 0;
  if (v.version == 4) {
    std::memcpy(key.data(), packet.data() + 12, 8);
    keyLen = 8;
  } else {
    std::memcpy(key.data(), packet.data() + 8, 32);
    keyLen = 32;
  }
  std::memcpy(key.data() + keyLen, packet.data() + v.transportOffset, 4);
  keyLen = static_cast<uint8_t>(keyLen + 4);
  // count_ stands for "none held".
  size_t held = count_;
  for (size_t i = 0; i < count_; ++i)
    if (slots_[i].keyLen == keyLen && std::memcmp(slots_[i].key.data(), key.data(), keyLen) == 0) held = i;

  const uint8_t* t = packet.data() + v.transportOffset;
  const bool pure = v.tcpFlags == kTcpAck && v.payloadLength == 0 && packet.size() <= kLargestHeld &&
                    (!header || !header->Gso()) && OnlyTimestamps(packet, v);
  const uint32_t seq = LoadBe32(t + 4), ack = LoadBe32(t + 8);
  if (held < count_) {
    Slot& s = slots_[held];
    // The signed difference survives wraparound: from 0xFFFFFFF0 to 0x10 it is 32, so the new ACK
    // counts as later.
    const bool supersedes = pure && s.seq == seq && static_cast<int32_t>(ack - s.ack) > 0;
    if (!supersedes) send(s);
    // Removed even when replaced: the new ACK is appended at the end, which keeps slot 0 the
    // oldest.
    drop(held);
  }
  if (!pure) return out_(packet, header);
  if (count_ == kSlots) {
    send(slots_[0]);
    drop(0);
  }
  Slot& s = slots_[count_++];
  s.key = key;
  s.keyLen = keyLen;
  s.seq = seq;
  s.ack = ack;
  std::memcpy(s.bytes.data(), packet.data(), packet.size());
  // Fits a byte, since a pure ACK is at most kLargestHeld, 128.
  s.len = static_cast<uint8_t>(packet.size());
  s.hasHeader = header != nullptr;
  if (header) s.header = *header;
}

void AckMerger::Flush() {
  for (size_t i = 0; i < count_; ++i) send(slots_[i]);
  count_ = 0;
}

}  // namespace krav::listener::tun
