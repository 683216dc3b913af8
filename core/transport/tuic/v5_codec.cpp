#include "transport/tuic/v5.hpp"

#include "net/conn/io.hpp"
#include "transport/tuic/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace krav::transport::tuic::v5 {

using namespace wire;

void CommandHead::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(VER);
  out.push_back(TYPE);
}

size_t DecodeHead(std::span<const uint8_t> b, CommandHead& out) {
  if (b.size() < 2) return 2;
  out.VER = b[0];
  out.TYPE = b[1];
  return 2;
}

void AuthenticateCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Authenticate}.WriteTo(out);
  out.insert(out.end(), UUID.begin(), UUID.end());
  out.insert(out.end(), TOKEN.begin(), TOKEN.end());
}

size_t AuthenticateCmd::Decode(std::span<const uint8_t> b, AuthenticateCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Authenticate, need, err)) return need;
  if (b.size() < 50) return 50;
  std::memcpy(out.UUID.data(), b.data() + 2, 16);
  std::memcpy(out.TOKEN.data(), b.data() + 18, 32);
  return 50;
}

void ConnectCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Connect}.WriteTo(out);
  ADDR.WriteTo(out);
}

size_t ConnectCmd::Decode(std::span<const uint8_t> b, ConnectCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Connect, need, err)) return need;
  return 2 + DecodeAddress(b.subspan(2), true, out.ADDR);
}

void PacketCmd::WriteTo(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + WireLen());
  Put(out.data() + at);
}

uint8_t* PacketCmd::Put(uint8_t* p) const {
  p[0] = kVersion;
  p[1] = Packet;
  p[2] = uint8_t(ASSOC_ID >> 8);
  p[3] = uint8_t(ASSOC_ID);
  p[4] = uint8_t(PKT_ID >> 8);
  p[5] = uint8_t(PKT_ID);
  p[6] = FRAG_TOTAL;
  p[7] = FRAG_ID;
  p[8] = uint8_t(SIZE >> 8);
  p[9] = uint8_t(SIZE);
  p = ADDR.Put(p + 10);
  if (!DATA.empty()) std::memcpy(p, DATA.data(), DATA.size());
  return p + DATA.size();
}

namespace {
// Everything of a packet before its DATA: where DATA starts, or more than
// b holds when b is short.
size_t decodePacketHead(std::span<const uint8_t> b, PacketCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Packet, need, err)) return need;
  if (b.size() < 10) return 10;
  out.ASSOC_ID = Get16(b.data() + 2);
  out.PKT_ID = Get16(b.data() + 4);
  out.FRAG_TOTAL = b[6];
  out.FRAG_ID = b[7];
  out.SIZE = Get16(b.data() + 8);
  size_t at;
  if (b.size() > 10 && b[10] == kAddrNone) {
    // Every fragment after the first: no address, no port.
    out.ADDR.Type = kAddrNone;
    out.ADDR.Len = 0;
    out.ADDR.HasPort = false;
    at = 11;
  } else {
    at = 10 + DecodeAddress(b.subspan(10), true, out.ADDR);
  }
  return at;
}
}  // namespace

size_t PacketCmd::Decode(std::span<const uint8_t> b, PacketCmd& out, Error& err) {
  size_t at = decodePacketHead(b, out, err);
  if (err || at > b.size()) return at;
  size_t total = at + out.SIZE;
  if (total > b.size()) return total;
  out.DATA = b.subspan(at, out.SIZE);
  return total;
}

void DissociateCmd::WriteTo(std::vector<uint8_t>& out) const {
  CommandHead{kVersion, Dissociate}.WriteTo(out);
  Put16(out, ASSOC_ID);
}

size_t DissociateCmd::Decode(std::span<const uint8_t> b, DissociateCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Dissociate, need, err)) return need;
  if (b.size() < 4) return 4;
  out.ASSOC_ID = Get16(b.data() + 2);
  return 4;
}

namespace {

template <class T>
Result<T> readAll(std::span<const uint8_t> b) {
  T out;
  Error err;
  size_t n = T::Decode(b, out, err);
  if (err) return err;
  if (n > b.size()) return b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  return out;
}

}  // namespace


Result<AuthenticateCmd> ReadAuthenticate(std::span<const uint8_t> b) { return readAll<AuthenticateCmd>(b); }
Result<ConnectCmd> ReadConnect(std::span<const uint8_t> b) { return readAll<ConnectCmd>(b); }
Result<PacketCmd> ReadPacket(std::span<const uint8_t> b) {
  // Decoded in place: a copy made right after the decoder's narrow stores
  // would stall on them (every datagram goes through here).
  PacketCmd blank;
  Result<PacketCmd> r(blank);
  Error err;
  size_t n = PacketCmd::Decode(b, *r, err);
  if (!err && n > b.size()) err = b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  if (err) r = Result<PacketCmd>(std::move(err));
  return r;
}
Result<PacketCmd> ReadPacket(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  PacketCmd blank;
  Result<PacketCmd> r(blank);
  Error err;
  size_t at = decodePacketHead(head, *r, err);
  if (!err && at > head.size()) err = head.empty() ? ErrEof() : net::ErrUnexpectedEof();
  if (!err && (at != head.size() || r->SIZE != payload.size()))
    err = errorf("tuic: a packet head of {} bytes for {} bytes of data, read {} and {}", at, r->SIZE, head.size(),
                 payload.size());
  if (err)
    r = Result<PacketCmd>(std::move(err));
  else
    r->DATA = payload;
  return r;
}
Result<DissociateCmd> ReadDissociate(std::span<const uint8_t> b) { return readAll<DissociateCmd>(b); }
Result<CommandHead> ReadCommandHead(std::span<const uint8_t> b) {
  CommandHead h;
  if (DecodeHead(b, h) > b.size()) return b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  return h;
}

const size_t PacketOverheadEstimate = [] {
  PacketCmd p;
  p.ADDR = NewAddressAddrPort(AddrPort{IpAddr::V6({}), 0});
  return p.BytesLen();
}();
const size_t MaxFragmentPayload = 1197 - PacketOverheadEstimate;

Error FragWriteNative(const PacketCmd& tpl, size_t frag, std::vector<uint8_t>& buf, const FragmentSend& send) {
  if (frag == 0) return Error::New("tuic: fragment size of 0");
  const size_t total = tpl.DATA.size();
  const size_t n = (total + frag - 1) / frag;
  if (n > 255) return errorf("tuic: {} bytes need {} fragments of {}, more than 255", total, n, frag);
  // Only the heads are written here: each fragment's share of the payload
  // is handed out as a view, and the datagram queue that takes both copies
  // them once, together.
  const size_t addrLen = tpl.ADDR.WireLen();
  const size_t most = 10 + std::max<size_t>(addrLen, 1);
  if (buf.size() < most) buf.resize(most);
  uint8_t* const out = buf.data();
  out[0] = kVersion;
  out[1] = Packet;
  out[2] = uint8_t(tpl.ASSOC_ID >> 8);
  out[3] = uint8_t(tpl.ASSOC_ID);
  out[4] = uint8_t(tpl.PKT_ID >> 8);
  out[5] = uint8_t(tpl.PKT_ID);
  out[6] = uint8_t(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * frag, len = std::min(frag, total - from);
    out[7] = uint8_t(i);
    out[8] = uint8_t(len >> 8);
    out[9] = uint8_t(len);
    uint8_t* p = i == 0 ? tpl.ADDR.Put(out + 10) : out + 10;
    if (i != 0) *p++ = kAddrNone;
    if (Error e = send(std::span<const uint8_t>(out, size_t(p - out)), tpl.DATA.subspan(from, len))) return e;
  }
  return Error();
}

namespace {
// The bags' ages are whole seconds: time() is enough, and the cheapest
// clock there is (one read of the kernel's seconds).
int64_t wallSeconds(const lru::NowFunc& now) {
  if (now) return std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  return int64_t(::time(nullptr));
}
}  // namespace

deFragger::deFragger(lru::NowFunc now) : now_(std::move(now)) {}

namespace {
constexpr int64_t kBagAge = 10;
// What a bag reserves for its packet at most: more comes by growing.
constexpr size_t kMostReserved = 64 << 10;
inline size_t pktIdSlot(uint16_t id, size_t mask) { return (size_t(id) * 40503u >> 4) & mask; }
}  // namespace

bool deFragger::Feed(const PacketCmd& p, Assembled& out) {
  if (p.FRAG_TOTAL <= 1) {
    out.packet = p;
    out.data.reset();
    return true;
  }
  if (p.FRAG_ID >= p.FRAG_TOTAL) return false;
  const int64_t now = wallSeconds(now_);
  std::lock_guard l(mu_);
  // Fragments mostly come one packet after another: the bag fed last first.
  int32_t i = newest_ >= 0 && bags_[newest_].id == p.PKT_ID ? newest_ : find(p.PKT_ID);
  if (i >= 0 && now >= bags_[i].expires) {
    drop(i);
    purge(now);
    i = -1;
  }
  if (i >= 0) {
    bags_[i].expires = now + kBagAge;
    if (newest_ != i) {
      unlink(i);
      linkLast(i);
    }
  } else {
    i = make(p.PKT_ID, now + kBagAge);
    purge(now);
  }
  Bag& bag = bags_[i];
  if (bag.total != p.FRAG_TOTAL) {
    // A new packet, or one that reuses the identifier: what came before goes.
    bag.total = p.FRAG_TOTAL;
    bag.slots.assign(p.FRAG_TOTAL, Slot{});
    bag.count = 0;
    bag.inOrder = true;
    if (!bag.data) bag.data = reuse_ ? std::move(reuse_) : buf::GetBuffer();
    bag.data->Reset();
    // Every fragment but the last is as long as a full one.
    size_t guess = size_t(p.FRAG_TOTAL) * std::max<size_t>(p.DATA.size(), MaxFragmentPayload);
    bag.data->Grow(std::min(guess, kMostReserved));
  }
  Slot& slot = bag.slots[p.FRAG_ID];
  if (slot.filled) return false;
  slot.filled = true;
  slot.off = uint32_t(bag.data->Len());
  slot.len = uint16_t(p.DATA.size());
  bag.data->Write(p.DATA);
  if (p.FRAG_ID != bag.count) bag.inOrder = false;
  if (p.FRAG_ID == 0) {
    bag.first = p;
    bag.first.DATA = {};
  }
  if (++bag.count < bag.total) return false;
  // What out held before is replaced: its buffer serves the next bag.
  keep(out.data);
  if (bag.inOrder) {
    out.data = std::move(bag.data);
  } else {
    out.data = reuse_ ? std::move(reuse_) : buf::GetBuffer();
    out.data->Reset();
    auto bytes = bag.data->Bytes();
    out.data->Grow(bytes.size());
    for (const Slot& s : bag.slots) out.data->Write(bytes.subspan(s.off, s.len));
  }
  out.packet = bag.first;
  out.packet.DATA = out.data->Bytes();
  out.packet.SIZE = uint16_t(out.packet.DATA.size());
  out.packet.FRAG_TOTAL = 1;
  out.packet.FRAG_ID = 0;
  drop(i);
  return true;
}

void deFragger::keep(buf::GrowBufferPtr& b) {
  // One at most, and none grown past what the pool itself keeps.
  if (b && !reuse_ && b->Cap() <= kMostReserved) reuse_ = std::move(b);
}

int32_t deFragger::find(uint16_t id) const {
  if (index_.empty()) return -1;
  const size_t mask = index_.size() - 1;
  for (size_t at = pktIdSlot(id, mask);; at = (at + 1) & mask) {
    int32_t b = index_[at];
    if (b < 0) return -1;
    if (bags_[b].id == id) return b;
  }
}

int32_t deFragger::make(uint16_t id, int64_t expires) {
  int32_t i;
  if (!spare_.empty()) {
    i = spare_.back();
    spare_.pop_back();
  } else {
    i = int32_t(bags_.size());
    bags_.emplace_back();
    spare_.reserve(bags_.capacity());
  }
  Bag& bag = bags_[i];
  bag.id = id;
  bag.expires = expires;
  bag.total = 0;
  bag.count = 0;
  linkLast(i);
  indexInsert(id, i);
  ++live_;
  return i;
}

void deFragger::drop(int32_t i) {
  Bag& bag = bags_[i];
  indexErase(bag.id);
  unlink(i);
  bag.total = 0;
  // A spare bag holds no bytes: kept for the next bag, or back to the pool.
  keep(bag.data);
  bag.data.reset();
  spare_.push_back(i);
  --live_;
}

void deFragger::unlink(int32_t i) {
  Bag& bag = bags_[i];
  (bag.prev >= 0 ? bags_[bag.prev].next : oldest_) = bag.next;
  (bag.next >= 0 ? bags_[bag.next].prev : newest_) = bag.prev;
  bag.prev = bag.next = -1;
}

void deFragger::linkLast(int32_t i) {
  Bag& bag = bags_[i];
  bag.prev = newest_;
  bag.next = -1;
  (newest_ >= 0 ? bags_[newest_].next : oldest_) = i;
  newest_ = i;
}

void deFragger::indexInsert(uint16_t id, int32_t bag) {
  // At most half full, so a probe always meets a hole.
  if ((live_ + 1) * 2 > index_.size()) {
    std::vector<int32_t> old = std::move(index_);
    index_.assign(std::max<size_t>(16, old.size() * 2), -1);
    for (int32_t b : old)
      if (b >= 0) indexInsert(bags_[b].id, b);
  }
  const size_t mask = index_.size() - 1;
  size_t at = pktIdSlot(id, mask);
  while (index_[at] >= 0) at = (at + 1) & mask;
  index_[at] = bag;
}

void deFragger::indexErase(uint16_t id) {
  const size_t mask = index_.size() - 1;
  size_t at = pktIdSlot(id, mask);
  while (bags_[index_[at]].id != id) at = (at + 1) & mask;
  // Linear probing: pull back the entries after the hole that would no
  // longer be found past it.
  for (size_t next = (at + 1) & mask; index_[next] >= 0; next = (next + 1) & mask) {
    size_t home = pktIdSlot(bags_[index_[next]].id, mask);
    bool between = at <= next ? (home > at && home <= next) : (home > at || home <= next);
    if (between) continue;
    index_[at] = index_[next];
    at = next;
  }
  index_[at] = -1;
}

void deFragger::purge(int64_t now) {
  while (oldest_ >= 0 && now >= bags_[oldest_].expires) drop(oldest_);
}

}  // namespace krav::transport::tuic::v5
