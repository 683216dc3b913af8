#include "transport/tuic/v5.hpp"

#include "net/conn/io.hpp"
#include "transport/tuic/wire.hpp"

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

size_t PacketCmd::Decode(std::span<const uint8_t> b, PacketCmd& out, Error& err) {
  size_t need = 0;
  if (!Head(b, Packet, need, err)) return need;
  if (b.size() < 10) return 10;
  out.ASSOC_ID = Get16(b.data() + 2);
  out.PKT_ID = Get16(b.data() + 4);
  out.FRAG_TOTAL = b[6];
  out.FRAG_ID = b[7];
  out.SIZE = Get16(b.data() + 8);
  size_t at = 10 + DecodeAddress(b.subspan(10), true, out.ADDR);
  if (at > b.size()) return at;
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
Result<PacketCmd> ReadPacket(std::span<const uint8_t> b) { return readAll<PacketCmd>(b); }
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

Error FragWriteNative(const PacketCmd& tpl, size_t frag, std::vector<uint8_t>& buf,
                      const std::function<Error(std::span<const uint8_t>)>& send) {
  if (frag == 0) return Error::New("tuic: fragment size of 0");
  const size_t total = tpl.DATA.size();
  const size_t n = (total + frag - 1) / frag;
  if (n > 255) return errorf("tuic: {} bytes need {} fragments of {}, more than 255", total, n, frag);
  PacketCmd f = tpl;
  f.FRAG_TOTAL = uint8_t(n);
  for (size_t i = 0; i < n; ++i) {
    size_t from = i * frag;
    f.DATA = tpl.DATA.subspan(from, std::min(frag, total - from));
    f.FRAG_ID = uint8_t(i);
    f.SIZE = uint16_t(f.DATA.size());
    if (i == 1) f.ADDR = Address::None();
    // One buffer for all: grown once, never zeroed again.
    size_t len = f.WireLen();
    if (buf.size() < len) buf.resize(len);
    f.Put(buf.data());
    if (Error e = send(std::span<const uint8_t>(buf.data(), len))) return e;
  }
  return Error();
}

namespace {
// The bags' ages are whole seconds: the coarse clock is enough, and cheaper.
lru::WallClock::time_point coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return lru::WallClock::time_point(std::chrono::seconds(ts.tv_sec));
}
}  // namespace

deFragger::deFragger(lru::NowFunc now) : now_(now ? std::move(now) : lru::NowFunc(coarseNow)) {}

bool deFragger::Feed(const PacketCmd& p, Assembled& out) {
  if (p.FRAG_TOTAL <= 1) {
    out.packet = p;
    out.data.reset();
    return true;
  }
  if (p.FRAG_ID >= p.FRAG_TOTAL) return false;
  std::call_once(made_, [this] {
    if (now_)
      cache_ = std::make_unique<lru::LruCache<uint16_t, std::shared_ptr<Bag>>>(lru::WithAge(10),
                                                                               lru::WithUpdateAgeOnGet(),
                                                                               lru::WithClock(now_));
    else
      cache_ = std::make_unique<lru::LruCache<uint16_t, std::shared_ptr<Bag>>>(lru::WithAge(10),
                                                                               lru::WithUpdateAgeOnGet());
  });
  auto bag = cache_->GetOrStore(p.PKT_ID, [this] { return newBag(); }).first;
  std::unique_lock l(bag->mu);
  auto keep = [&](buf::GrowBufferPtr& slot) {
    slot = buf::GetBuffer();
    slot->Write(p.DATA);
    if (p.FRAG_ID == 0) {
      bag->first = p;
      bag->first.DATA = {};
    }
  };
  if (bag->slots.size() != p.FRAG_TOTAL) {
    // A new packet, or one that reuses the identifier: what came before goes.
    bag->slots.clear();
    bag->slots.resize(p.FRAG_TOTAL);
    keep(bag->slots[p.FRAG_ID]);
    bag->count = 1;
    return false;
  }
  auto& slot = bag->slots[p.FRAG_ID];
  if (slot) return false;
  keep(slot);
  if (++bag->count < p.FRAG_TOTAL) return false;
  // The first fragment's buffer takes the others.
  out.data = std::move(bag->slots[0]);
  for (size_t i = 1; i < bag->slots.size(); ++i) out.data->Write(bag->slots[i]->Bytes());
  out.packet = bag->first;
  out.packet.DATA = out.data->Bytes();
  out.packet.SIZE = uint16_t(out.packet.DATA.size());
  out.packet.FRAG_TOTAL = 1;
  out.packet.FRAG_ID = 0;
  bag->slots.clear();
  bag->count = 0;
  cache_->Delete(p.PKT_ID);
  l.unlock();
  recycle(std::move(bag));
  return true;
}

std::shared_ptr<deFragger::Bag> deFragger::newBag() {
  std::lock_guard l(spareMu_);
  if (spare_.empty()) return std::make_shared<Bag>();
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void deFragger::recycle(std::shared_ptr<Bag> bag) {
  // Only a bag no one else holds (a fragment of the same ID may be at it).
  if (bag.use_count() != 1) return;
  std::lock_guard l(spareMu_);
  if (spare_.size() < 16) spare_.push_back(std::move(bag));
}

}  // namespace krav::transport::tuic::v5
