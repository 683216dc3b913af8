/*
 * Carries IP packets over a byte stream by wrapping each in a capsule. On the way in, fill appends
 * stream bytes to one buffer and nextPacket cuts whole capsules from its front; the two read
 * methods alternate them until a packet turns up. On the way out, packets are framed, their IP
 * headers rewritten in the framed copy, and the result is written in one call. The reader owns
 * in_, start_ and end_, the writer owns out_, and closed_ is the state both sides share.
 */
#include "transport/masque/capsule_conn.hpp"

#include "common/log/log.hpp"
#include "transport/masque/wire.hpp"

#include <cstring>

namespace krav::transport::masque {

namespace {

// Several DATA frames' worth per read of the stream.
constexpr size_t kCapsuleReadChunk = 64 * 1024;

}  // namespace

// A read that fails or brings zero bytes closes the channel, so there is no retry after an error.
// Moving and growing the buffer invalidates views handed out earlier.
awaitable<Error> CapsuleIpConn::fill() {
  // What is left of the buffer's bytes (a capsule's first part) moves to
  // the front; the buffer keeps its size, so a read neither clears nor
  // reallocates it.
  if (start_ > 0) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (in_.size() - end_ < kCapsuleReadChunk) in_.resize(end_ + kCapsuleReadChunk);
  auto n = co_await body_->Read(std::span(in_).subspan(end_));
  if (!n || *n == 0) {
    // Read before Close sets the flag: a break of the stream reports its own error once, while a
    // channel closed earlier reports ErrClosed.
    const bool wasClosed = closed_.load();
    Close();
    if (wasClosed) co_return ErrClosed();
    co_return n ? ErrEof() : n.error();
  }
  end_ += *n;
  co_return Error{};
}

Result<bool> CapsuleIpConn::nextPacket(std::span<const uint8_t>& packet) {
  for (;;) {
    WireFrame f;
    auto used = ReadCapsule(std::span(in_).subspan(start_, end_ - start_), f);
    if (!used) {
      // A length past the bound: no buffer of that size, the tunnel ends.
      Close();
      return used.error();
    }
    if (*used == 0) return false;
    // Taken before the checks below, so that a skipped capsule or a dropped packet is not parsed
    // again on the next turn.
    start_ += *used;
    if (f.type != kCapsuleDatagram) continue;
    if (Error e = CheckIncomingPacket(f.value)) {
      log::Debugln("dropping proxied packet: {}", e.Message());
      continue;
    }
    packet = f.value;
    return true;
  }
}

awaitable<Result<std::vector<uint8_t>>> CapsuleIpConn::ReadPacket() {
  for (;;) {
    std::span<const uint8_t> packet;
    auto got = nextPacket(packet);
    if (!got) co_return got.error();
    // Copied out, because the next fill may move the bytes under the view.
    if (*got) co_return std::vector<uint8_t>(packet.begin(), packet.end());
    if (Error e = co_await fill()) co_return e;
  }
}

awaitable<Error> CapsuleIpConn::ReadPackets(std::vector<std::span<const uint8_t>>& out) {
  out.clear();
  for (;;) {
    for (;;) {
      std::span<const uint8_t> packet;
      auto got = nextPacket(packet);
      if (!got) co_return got.error();
      if (!*got) break;
      out.push_back(packet);
    }
    if (!out.empty()) co_return Error{};
    // Nothing handed out points into the buffer now.
    if (Error e = co_await fill()) co_return e;
  }
}

awaitable<Error> CapsuleIpConn::WritePacket(std::span<const uint8_t> packet) {
  std::vector<uint8_t> capsule = DatagramCapsule(packet);
  // The packet is the tail of the capsule, so the header is rewritten there, past the type and
  // length.
  if (Error e = ComposeDatagram(std::span(capsule).subspan(capsule.size() - packet.size()))) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
    co_return Error{};
  }
  if (closed_.load()) co_return ErrClosed();
  auto n = co_await body_->Write(capsule);
  if (!n) {
    if (closed_.load()) co_return ErrClosed();
    co_return wrapf(n.error(), "connect-ip: failed to send datagram capsule: {}", n.error().Message());
  }
  co_return Error{};
}

void CapsuleIpConn::AppendCapsule(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  const size_t at = out.size();
  AppendVarint(out, kCapsuleDatagram);
  AppendVarint(out, packet.size());
  out.insert(out.end(), packet.begin(), packet.end());
  if (Error e = ComposeDatagram(std::span(out).subspan(out.size() - packet.size()))) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
    // Cuts off the type and length as well; what out held before stays intact.
    out.resize(at);
  }
}

awaitable<Error> CapsuleIpConn::WriteRaw(std::span<const uint8_t> capsules) {
  if (closed_.load()) co_return ErrClosed();
  // Happens when each packet of a batch was dropped, and counts as success.
  if (capsules.empty()) co_return Error{};
  auto n = co_await body_->Write(capsules);
  if (!n) {
    if (closed_.load()) co_return ErrClosed();
    co_return wrapf(n.error(), "connect-ip: failed to send datagram capsule: {}", n.error().Message());
  }
  co_return Error{};
}

awaitable<Error> CapsuleIpConn::WritePackets(std::span<const std::vector<uint8_t>> packets) {
  out_.clear();
  for (const auto& packet : packets) AppendCapsule(out_, packet);
  co_return co_await WriteRaw(out_);
}

Error CapsuleIpConn::Close() {
  // Set before the stream closes, so that a read or write which fails because of it finds the flag
  // and reports ErrClosed.
  closed_.store(true);
  return body_->Close();
}

}  // namespace krav::transport::masque
