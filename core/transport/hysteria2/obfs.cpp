/*
 * Turns outgoing packets into salted, XORed datagrams and incoming ones back into packets. On
 * sending, Encode masks a packet whole or cuts it into padded chunks, each masked on its own. On
 * receipt DecodeFrom unmasks first, reads the top bit of the first byte to tell a chunk from a
 * plain packet, and gives chunks to Accept, which holds them by source and id until the set is
 * complete. The reassembly tables are shared under mu_, while the random pool, the fast generator
 * and the scratch buffers belong to one thread and need no lock.
 */
#include "transport/hysteria2/obfs.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace krav::transport::hysteria2 {

namespace {

// The unused bytes are the last `left` ones of buf, so 0 means a refill is due.
struct RandomPool {
  uint8_t buf[4096];
  size_t left = 0;
};

// Chunk counts and padding lengths need no secrecy.
std::minstd_rand& Fast() {
  thread_local std::minstd_rand r(randombytes_random());
  return r;
}
// Needs lo <= hi: the modulus is the count of values, 7 for [2, 8].
size_t Uniform(size_t lo, size_t hi) {  // [lo, hi]
  return lo + size_t(Fast()() % (hi - lo + 1));
}

// The key repeats every 32 bytes. Each block is read whole into w before it is written, which is
// what lets out lie a few bytes below in within the same buffer.
void Xor(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  uint64_t k[4];
  std::memcpy(k, key, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, in + i, 32);
    w[0] ^= k[0];
    w[1] ^= k[1];
    w[2] ^= k[2];
    w[3] ^= k[3];
    std::memcpy(out + i, w, 32);
  }
  // i is a multiple of 32 here, so the mask carries on from the start of the key.
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 31];
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  thread_local RandomPool pool;
  // Requests above 1024 bytes go to the system directly, since they would drain the pool too
  // quickly to gain from it.
  if (out.size() > sizeof pool.buf / 4) {
    randombytes_buf(out.data(), out.size());
    return;
  }
  while (!out.empty()) {
    if (pool.left == 0) {
      randombytes_buf(pool.buf, sizeof pool.buf);
      pool.left = sizeof pool.buf;
    }
    // A request may straddle a refill: with 100 bytes left, one for 150 takes those 100, refills,
    // takes 50 more and leaves 4046.
    size_t n = std::min(out.size(), pool.left);
    uint8_t* from = pool.buf + sizeof pool.buf - pool.left;
    std::memcpy(out.data(), from, n);
    sodium_memzero(from, n);  // handed out once only
    pool.left -= n;
    out = out.subspan(n);
  }
}

Salamander::Salamander(std::string_view password) {
  crypto_generichash_init(&base_, nullptr, 0, 32);
  crypto_generichash_update(&base_, reinterpret_cast<const uint8_t*>(password.data()), password.size());
}

void Salamander::Key(const uint8_t* salt, uint8_t key[32]) const {
  // Works on a copy because finishing a hash spends its state; base_ stays at "password absorbed"
  // for the next datagram, and const calls can run side by side.
  crypto_generichash_state st = base_;
  crypto_generichash_update(&st, salt, kSaltSize);
  crypto_generichash_final(&st, key, 32);
}

size_t Salamander::ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltSize> salt,
                                     std::span<uint8_t> out) const {
  uint8_t key[32];
  Key(salt.data(), key);
  std::memcpy(out.data(), salt.data(), kSaltSize);
  Xor(in.data(), out.data() + kSaltSize, in.size(), key);
  return in.size() + kSaltSize;
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  uint8_t salt[kSaltSize];
  RandomBytes(salt);
  return ObfuscateWithSalt(in, std::span<const uint8_t, kSaltSize>(salt, kSaltSize), out);
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltSize) return 0;
  uint8_t key[32];
  Key(in.data(), key);
  size_t n = in.size() - kSaltSize;
  // In place the payload moves down by the salt: front to back is safe.
  Xor(in.data() + kSaltSize, out.data(), n, key);
  return n;
}

Result<GeckoSizes> CheckGeckoSizes(int min, int max) {
  // Defaults go in before the check, so a single given bound can clash with the other's default:
  // (0, 300) becomes 512 to 300 and is refused.
  GeckoSizes s{min == 0 ? 512 : min, max == 0 ? 1200 : max};
  if (s.Min <= 0 || s.Min > s.Max || s.Max > 2048) return errorf("gecko: invalid packet size range");
  return s;
}

Gecko::Gecko(std::string_view password, GeckoSizes sizes, Clock clock)
    : salamander_(password), sizes_(sizes), clock_(std::move(clock)) {
  lastSweep_ = Now();
}

std::chrono::steady_clock::time_point Gecko::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Gecko::Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) {
  buf.clear();
  lens.clear();
  if (packet.empty()) return;
  // The top bit of the first byte marks a QUIC long header; without it the packet becomes one
  // datagram.
  if ((packet[0] & 0x80) == 0) {
    buf.resize(packet.size() + Salamander::kSaltSize);
    lens.push_back(salamander_.Obfuscate(packet, buf));
    return;
  }
  size_t total = Uniform(2, 8);
  // The last chunk takes the remainder: 1200 bytes in 7 chunks give six of 171 and one of 174.
  // With fewer bytes than chunks, part is 0 and all but the last are empty.
  size_t part = packet.size() / total;
  // Wraps after 256 split packets; the receiver needs ids to differ only among the packets it is
  // still assembling.
  uint8_t id = uint8_t(counter_.fetch_add(1, std::memory_order_relaxed) + 1);
  thread_local std::vector<uint8_t> chunk;
  for (size_t i = 0; i < total; ++i) {
    size_t from = part * i, to = i + 1 == total ? packet.size() : part * (i + 1);
    size_t n = to - from;
    // The datagram size is drawn between least and Max and the padding fills the gap. For n = 171
    // and sizes 512 to 1200, least is 512; a draw of 100 gives a 612-byte datagram with 428 bytes
    // of padding. If n + 13 exceeds Max, there is no padding and the datagram is larger than Max.
    size_t least = std::max(size_t(sizes_.Min), n + kChunkOverhead);
    size_t pad = 0;
    if (size_t(sizes_.Max) >= least) pad = least + Uniform(0, size_t(sizes_.Max) - least) - n - kChunkOverhead;
    pad = std::min<size_t>(pad, 0xffff);
    chunk.resize(5 + pad + n);
    chunk[0] = 0x80;
    chunk[1] = id;
    // Index in the high four bits, count in the low four: the third chunk of five is 0x25.
    chunk[2] = uint8_t(i << 4 | total);
    chunk[3] = uint8_t(pad >> 8);
    chunk[4] = uint8_t(pad);
    RandomBytes({chunk.data() + 5, pad});
    if (n) std::memcpy(chunk.data() + 5 + pad, packet.data() + from, n);
    size_t at = buf.size();
    buf.resize(at + chunk.size() + Salamander::kSaltSize);
    lens.push_back(salamander_.Obfuscate(chunk, {buf.data() + at, chunk.size() + Salamander::kSaltSize}));
  }
}

size_t Gecko::Decode(std::span<const uint8_t> datagram, std::string_view source, std::span<uint8_t> out) {
  return DecodeFrom(datagram, [source] { return std::string(source); }, out);
}

size_t Gecko::Decode(std::span<const uint8_t> datagram, const AddrPort& source, std::span<uint8_t> out) {
  return DecodeFrom(datagram, [&source] { return source.String(); }, out);
}

size_t Gecko::DecodeFrom(std::span<const uint8_t> datagram, const std::function<std::string()>& source,
                         std::span<uint8_t> out) {
  if (datagram.size() <= Salamander::kSaltSize) return 0;
  const size_t n = datagram.size() - Salamander::kSaltSize;
  // Salamander first: straight into out when it has room and does not
  // start inside the datagram's payload (in place moves the bytes down),
  // else in a buffer of its own.
  thread_local std::vector<uint8_t> plain;
  const bool direct = out.size() >= n && (out.data() <= datagram.data() + Salamander::kSaltSize ||
                                          out.data() >= datagram.data() + datagram.size());
  std::span<uint8_t> into = out;
  if (!direct) {
    plain.resize(n);
    into = plain;
  }
  if (salamander_.Deobfuscate(datagram, into) == 0) return 0;
  std::span<const uint8_t> b(into.data(), n);
  if ((b[0] & 0x80) == 0) {
    if (direct) return n;
    size_t m = std::min(n, out.size());
    std::memcpy(out.data(), b.data(), m);
    return m;
  }
  if (n < 5) return 0;
  size_t total = b[2] & 0x0f, index = b[2] >> 4;
  // The same 2 to 8 that Encode draws from; the index must fall inside it.
  if (total < 2 || total > 8 || index >= total) return 0;
  size_t pad = size_t(b[3]) << 8 | b[4];
  // Equality passes: a chunk with no data still counts towards its packet.
  if (n < 5 + pad) return 0;
  auto msg = Accept(source(), b[1], index, total, b.subspan(5 + pad));
  if (msg.empty()) return 0;
  size_t m = std::min(msg.size(), out.size());
  std::memcpy(out.data(), msg.data(), m);
  return m;
}

// Call with mu_ held. The source's count goes first, because erasing the entry frees the key it is
// looked up by.
void Gecko::Remove(std::map<Key, Entry>::iterator it) {
  auto s = perSource_.find(it->first.first);
  if (s != perSource_.end() && --s->second < 1) perSource_.erase(s);
  table_.erase(it);
}

std::vector<uint8_t> Gecko::Accept(std::string_view source, uint8_t id, size_t index, size_t total,
                                   std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  auto now = Now();
  if (now - lastSweep_ >= kSweepEvery) {
    for (auto it = table_.begin(); it != table_.end();) {
      // Taken before Remove, which invalidates it.
      auto next = std::next(it);
      if (it->second.deadline <= now) Remove(it);
      it = next;
    }
    lastSweep_ = now;
  }
  Key key(std::string(source), id);
  auto it = table_.find(key);
  if (it != table_.end()) {
    if (it->second.total != total) return {};
  } else {
    auto s = perSource_.find(key.first);
    // Tested before the eviction below, so a source at its limit cannot push out another's
    // message.
    if (s != perSource_.end() && s->second >= kMaxPerSource) return {};
    if (table_.size() >= kMaxMessages) {
      // Deadlines are all creation time plus kExpiry, so the earliest one belongs to the oldest
      // message.
      auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
      });
      Remove(oldest);
    }
    Entry e;
    e.slots.resize(total);
    e.got.assign(total, false);
    e.total = total;
    e.deadline = now + kExpiry;
    // Must precede the emplace, which moves the key away.
    ++perSource_[key.first];
    it = table_.emplace(std::move(key), std::move(e)).first;
  }
  Entry& e = it->second;
  if (index >= e.slots.size() || e.got[index]) return {};
  e.got[index] = true;
  e.slots[index].assign(data.begin(), data.end());
  if (++e.filled < e.total) return {};
  std::vector<uint8_t> msg;
  // Joined by index, so the order of arrival does not matter.
  for (auto& s : e.slots) msg.insert(msg.end(), s.begin(), s.end());
  Remove(it);
  return msg;
}

size_t Gecko::Pending() const {
  // Expired messages count until a sweep removes them.
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace krav::transport::hysteria2
