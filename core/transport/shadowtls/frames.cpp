/*
 * Builds, checks and parses the bytes ShadowTLS puts on the wire, and wraps a connection in the
 * client's v2 or v3 inner stream. HMAC is the base of the v3 parts: it tags the session id, and
 * the running copies in V3Keys tag records, so records must be handled once each and in order.
 * RecordReader cuts a byte stream into records and hands out views into its buffer, which the
 * inner streams copy out or hold in pending_ before they ask for the next record. Writes go
 * through FrameRecords for v2 and SealV3 for v3.
 */
#include "transport/shadowtls/frames.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::shadowtls {

// ---- HMAC-SHA1 ----

namespace {

// TLS 1.3 gives a HelloRetryRequest the same message type as a ServerHello, so ParseServerHello
// tells them apart by comparing the random with this fixed value.
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

// The low-level SHA-1 calls are deprecated, but their states copy as plain
// structs, which a running HMAC verified at every record needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

HMAC::HMAC(std::span<const uint8_t> key) {
  // The HMAC key block: a key over 64 bytes is replaced by its 20-byte SHA-1, and whatever is left
  // of the block stays zero.
  uint8_t k[64] = {};
  if (key.size() > sizeof k)
    ::SHA1(key.data(), key.size(), k);
  else if (!key.empty())
    std::memcpy(k, key.data(), key.size());
  uint8_t pad[64];
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, pad, sizeof pad);
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad, sizeof pad);
}

void HMAC::Update(std::span<const uint8_t> b) {
  if (!b.empty()) SHA1_Update(&inner_, b.data(), b.size());
}

std::array<uint8_t, 20> HMAC::Sum() const {
  std::array<uint8_t, 20> out{};
  // SHA1_Final ends a state, so it runs on copies; inner_ can then take more data and Sum can be
  // called after each record.
  SHA_CTX i = inner_, o = outer_;
  uint8_t d[20];
  SHA1_Final(d, &i);
  SHA1_Update(&o, d, sizeof d);
  SHA1_Final(out.data(), &o);
  return out;
}

#pragma GCC diagnostic pop

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- v3 session id ----

namespace {

// Offset of the 32-byte session id in a ClientHello message, or 0.
size_t sessionIDOffset(std::span<const uint8_t> hello) {
  // Works out to 38 for the length byte, so the id starts at 39 and the hello needs at least 71
  // bytes. 0 can stand for "none" because a real offset is never 0.
  constexpr size_t at = 4 + 2 + 32;  // header, legacy version, random
  if (hello.size() < at + 1 + kSessionIDLen || hello[0] != 1 || hello[at] != kSessionIDLen) return 0;
  return at + 1;
}

// Hashes the message as if the four tag bytes were zero, since the signer cannot know them yet:
// with sid 39 that is bytes 0 to 66, four zeros, then 71 to the end.
std::array<uint8_t, 20> helloTag(std::string_view password, std::span<const uint8_t> hello, size_t sid) {
  HMAC h(AsBytes(password));
  h.Update(hello.subspan(0, sid + 28));
  static constexpr uint8_t zero[4] = {};
  h.Update(zero);
  h.Update(hello.subspan(sid + kSessionIDLen));
  return h.Sum();
}

}  // namespace

Status SignSessionID(std::string_view password, std::span<uint8_t> hello, std::span<const uint8_t, 28> random28) {
  size_t sid = sessionIDOffset(hello);
  if (sid == 0) return Error::New("shadow-tls: the ClientHello has no 32-byte session id");
  // Must come before helloTag, which covers these 28 bytes.
  std::memcpy(hello.data() + sid, random28.data(), 28);
  auto tag = helloTag(password, hello, sid);
  std::memcpy(hello.data() + sid + 28, tag.data(), kTagLen);
  return {};
}

bool VerifySessionID(std::string_view password, std::span<const uint8_t> hello) {
  size_t sid = sessionIDOffset(hello);
  if (sid == 0) return false;
  auto tag = helloTag(password, hello, sid);
  return std::equal(tag.begin(), tag.begin() + kTagLen, hello.begin() + long(sid + 28));
}

// ---- ServerHello ----

Result<std::optional<ServerHelloInfo>> ParseServerHello(std::span<const uint8_t> hs) {
  if (hs.size() < 4) return std::optional<ServerHelloInfo>();
  if (hs[0] != 2) return Error::New("shadow-tls: the server's first handshake message is not a ServerHello");
  const size_t len = size_t(hs[1]) << 16 | size_t(hs[2]) << 8 | hs[3];
  // The 24-bit length is capped so that a bogus one fails at once instead of leaving the caller
  // waiting for up to 16 MB.
  if (len > 0xFFFF) return Error::New("shadow-tls: malformed ServerHello");
  if (hs.size() < 4 + len) return std::optional<ServerHelloInfo>();
  auto m = hs.subspan(4, len);
  auto bad = [] { return Error::New("shadow-tls: malformed ServerHello"); };
  size_t p = 0;
  if (m.size() < 2 + 32 + 1) return bad();
  ServerHelloInfo info;
  std::memcpy(info.Random.data(), m.data() + 2, 32);
  info.HelloRetryRequest = info.Random == kHelloRetryRandom;
  p = 34;
  const size_t sidLen = m[p++];
  if (sidLen > 32 || m.size() < p + sidLen + 3) return bad();
  p += sidLen + 3;  // session id, suite, compression
  if (p == m.size()) return std::optional(info);
  if (m.size() < p + 2) return bad();
  const size_t extLen = size_t(m[p]) << 8 | m[p + 1];
  p += 2;
  if (m.size() != p + extLen) return bad();
  while (p < m.size()) {
    if (m.size() < p + 4) return bad();
    const uint16_t type = uint16_t(m[p] << 8 | m[p + 1]);
    const size_t l = size_t(m[p + 2]) << 8 | m[p + 3];
    p += 4;
    if (m.size() < p + l) return bad();
    // In a ServerHello, supported_versions (43) carries the one chosen version, hence exactly two
    // bytes; any other length leaves TLS13 as it was.
    if (type == 43 && l == 2) info.TLS13 = m[p] == 0x03 && m[p + 1] == 0x04;
    p += l;
  }
  return std::optional(info);
}

// ---- v3 keys and framing ----

V3Keys::V3Keys(std::string_view password, std::span<const uint8_t, 32> serverRandom)
    : SR(AsBytes(password)), SRC(AsBytes(password)), SRS(AsBytes(password)) {
  // SR takes the server random first, and the copies made from it then differ by one letter: SRC
  // tags what the client sends, SRS what it receives. SR itself gets no letter and serves the
  // handshake records.
  SR.Update(serverRandom);
  SRC = SR;
  SRC.Update(AsBytes("C"));
  SRS = SR;
  SRS.Update(AsBytes("S"));
  Bytes in(password.begin(), password.end());
  in.insert(in.end(), serverRandom.begin(), serverRandom.end());
  SHA256(in.data(), in.size(), XorKey.data());
}

void ApplyXor(std::span<uint8_t> payload, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 32];
}

Bytes RewriteHandshakePayload(V3Keys& k, std::span<const uint8_t> payload) {
  Bytes out(kTagLen + payload.size());
  std::memcpy(out.data() + kTagLen, payload.data(), payload.size());
  // XOR comes before the tag: the tag covers the bytes as sent, so the receiver can verify them
  // before undoing anything.
  ApplyXor(std::span<uint8_t>(out).subspan(kTagLen), k.XorKey);
  k.SR.Update(std::span<const uint8_t>(out).subspan(kTagLen));
  auto tag = k.SR.Sum();
  std::memcpy(out.data(), tag.data(), kTagLen);
  return out;
}

std::optional<Bytes> RestoreHandshakePayload(V3Keys& k, std::span<const uint8_t> payload) {
  if (payload.size() < kTagLen) return std::nullopt;
  // The trial runs on a copy so that a mismatch leaves k.SR, and with it the check of later
  // records, untouched.
  HMAC t = k.SR;
  t.Update(payload.subspan(kTagLen));
  auto tag = t.Sum();
  if (!std::equal(tag.begin(), tag.begin() + kTagLen, payload.begin())) return std::nullopt;
  k.SR = std::move(t);
  Bytes out(payload.begin() + kTagLen, payload.end());
  ApplyXor(out, k.XorKey);
  return out;
}

// Cuts data into pieces of 16380 bytes so that tag and piece fit one record: 20000 bytes become
// payloads of 16384 and 3624. Empty data appends nothing and leaves mac alone.
void SealV3(HMAC& mac, std::span<const uint8_t> data, Bytes& out) {
  constexpr size_t chunk = kMaxPayload - kTagLen;
  out.reserve(out.size() + data.size() + (data.size() / chunk + 1) * (kHeaderLen + kTagLen));
  for (size_t off = 0; off < data.size(); off += chunk) {
    auto part = data.subspan(off, std::min(chunk, data.size() - off));
    mac.Update(part);
    auto tag = mac.Sum();
    // Feeding the tag back chains the records, so a dropped, repeated or swapped one fails at the
    // receiver. OpenV3 must take data and tag in this same order.
    mac.Update(std::span<const uint8_t>(tag.data(), kTagLen));
    PutRecordHeader(out, kApplicationData, kTagLen + part.size());
    out.insert(out.end(), tag.begin(), tag.begin() + kTagLen);
    out.insert(out.end(), part.begin(), part.end());
  }
}

bool OpenV3(HMAC& mac, std::span<const uint8_t> payload) {
  if (payload.size() < kTagLen) return false;
  HMAC t = mac;
  t.Update(payload.subspan(kTagLen));
  auto tag = t.Sum();
  if (!std::equal(tag.begin(), tag.begin() + kTagLen, payload.begin())) return false;
  t.Update(payload.subspan(0, kTagLen));
  mac = std::move(t);
  return true;
}

void PutRecordHeader(Bytes& out, uint8_t type, size_t len) {
  out.insert(out.end(), {type, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)});
}

void FrameRecords(std::span<const uint8_t> data, Bytes& out) {
  out.reserve(out.size() + data.size() + (data.size() / kMaxPayload + 1) * kHeaderLen);
  for (size_t off = 0; off < data.size(); off += kMaxPayload) {
    auto part = data.subspan(off, std::min(kMaxPayload, data.size() - off));
    PutRecordHeader(out, kApplicationData, part.size());
    out.insert(out.end(), part.begin(), part.end());
  }
}

// ---- records off a stream ----

awaitable<Status> RecordReader::fill(size_t n) {
  if (end_ - start_ >= n) co_return Status{};
  // The n bytes would run past the end of buf_, so the unread ones move to the front: with start_
  // at 60000, end_ at 60100 and n at 18441, 100 bytes move. This invalidates spans handed out
  // earlier. The largest n Next asks for is 18441, well within the 65536 bytes.
  if (start_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto r = co_await c_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!r.ok()) {
      // Only an end between records is a clean EOF. Next has not moved start_ past the header when
      // it asks for the payload, so an end right after a header counts as cut short too.
      if (end_ > start_ && r.error() == ErrEof()) co_return Error::New("unexpected EOF");
      co_return r.error();
    }
    end_ += *r;
  }
  co_return Status{};
}

awaitable<Result<std::pair<uint8_t, std::span<const uint8_t>>>> RecordReader::Next() {
  if (auto s = co_await fill(kHeaderLen); !s) co_return s.error();
  const uint8_t* h = buf_.data() + start_;
  const uint8_t type = h[0];
  const size_t len = size_t(h[3]) << 8 | h[4];
  // A ciphertext record may exceed the plaintext limit by 2048 (TLS 1.2),
  // and a v3 tag adds 4.
  if (len > kMaxPayload + 2048 + kTagLen) co_return Error::New("shadow-tls: record too long");
  if (type < kChangeCipherSpec || type > kApplicationData || h[1] != 0x03)
    co_return Error::New("shadow-tls: not a TLS record");
  if (auto s = co_await fill(kHeaderLen + len); !s) co_return s.error();
  // Worked out from start_ again, not from h, because the second fill may have moved the buffer.
  std::span<const uint8_t> payload(buf_.data() + start_ + kHeaderLen, len);
  start_ += kHeaderLen + len;
  co_return std::make_pair(type, payload);
}

// Never fills the buffer, so nothing moves and a span from an earlier Next stays readable.
std::optional<std::pair<uint8_t, std::span<const uint8_t>>> RecordReader::TryNext() {
  if (end_ - start_ < kHeaderLen) return std::nullopt;
  const uint8_t* h = buf_.data() + start_;
  const size_t len = size_t(h[3]) << 8 | h[4];
  if (len > kMaxPayload + 2048 + kTagLen || h[0] < kChangeCipherSpec || h[0] > kApplicationData || h[1] != 0x03 ||
      end_ - start_ < kHeaderLen + len)
    return std::nullopt;
  std::span<const uint8_t> payload(h + kHeaderLen, len);
  start_ += kHeaderLen + len;
  return std::make_pair(h[0], payload);
}

Bytes RecordReader::TakeBuffered() {
  Bytes out(buf_.begin() + long(start_), buf_.begin() + long(end_));
  start_ = end_ = 0;
  return out;
}

// ---- the client's streams ----

namespace {

// The rest of a record the caller's buffer could not take: a view into
// the record reader's buffer, which stays put until the next record.
struct RecordRest {
  std::span<const uint8_t> rest;
  bool Has() const { return !rest.empty(); }
  size_t Take(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), rest.size());
    std::memcpy(b.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  }
  void Set(std::span<const uint8_t> b) { rest = b; }
};

// Reads the payloads of application data records; what the record reader
// had read ahead is kept.
class recordStream : public StreamConn {
 public:
  // The reader holds a raw pointer; after Rebind it points at the stream this object keeps alive.
  recordStream(StreamConnPtr c, RecordReader rr) : c_(std::move(c)), rr_(std::move(rr)) { rr_.Rebind(*c_); }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 protected:
  StreamConnPtr c_;
  RecordReader rr_;
  RecordRest pending_;
};

class v2Conn final : public recordStream {
 public:
  v2Conn(StreamConnPtr c, RecordReader rr, std::array<uint8_t, 20> hmac,
         std::function<bool(std::span<const uint8_t>)> site)
      : recordStream(std::move(c), std::move(rr)), site_(std::move(site)) {
    std::memcpy(first_.data(), hmac.data(), kV2HMACLen);
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    if (!wrote_) {
      wrote_ = true;
      Bytes first(first_.begin(), first_.end());
      // The 8-byte prefix shares the first record: of 20000 bytes 16376 go with it and the other
      // 3624 follow in a second record. An empty first write still sends the prefix alone.
      const size_t n = std::min(b.size(), kMaxPayload - kV2HMACLen);
      first.insert(first.end(), b.begin(), b.begin() + long(n));
      FrameRecords(first, out);
      FrameRecords(b.subspan(n), out);
    } else {
      FrameRecords(b, out);
    }
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (!pending_.Has()) {
      auto r = co_await rr_.Next();
      if (!r.ok()) co_return r.error();
      if (r->first == kAlert) co_return ErrEof();
      if (r->first != kApplicationData) co_return Error::New("shadow-tls: unexpected record from the server");
      // Until the first record of ours, the site's own late records (its
      // session tickets, a first HTTP/2 frame) that the server relayed
      // before it switched: they open with the TLS session's keys.
      if (site_) {
        if (site_(r->second)) continue;
        // The refused record is itself the first of our data, so it falls through to be copied;
        // clearing site_ keeps the test from running on later ones.
        site_ = nullptr;
      }
      if (r->second.size() <= b.size()) {
        std::memcpy(b.data(), r->second.data(), r->second.size());
        if (!r->second.empty()) co_return r->second.size();
        continue;
      }
      pending_.Set(r->second);
    }
    co_return pending_.Take(b);
  }

 private:
  std::array<uint8_t, kV2HMACLen> first_{};
  bool wrote_ = false;
  std::function<bool(std::span<const uint8_t>)> site_;
};

class v3Conn final : public recordStream {
 public:
  v3Conn(StreamConnPtr c, RecordReader rr, V3Keys keys)
      : recordStream(std::move(c), std::move(rr)), keys_(std::move(keys)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    SealV3(keys_.SRC, b, out);
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  // Takes as many whole records as are already read and fit.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.Has()) co_return pending_.Take(b);
    if (failed_) co_return co_await fail();
    size_t n = 0;
    for (;;) {
      std::optional<std::pair<uint8_t, std::span<const uint8_t>>> r;
      // Waits only while there is nothing to return; once n is above 0, TryNext takes what is
      // buffered and the loop ends when no whole record is left.
      if (n == 0) {
        auto next = co_await rr_.Next();
        if (!next.ok()) co_return next.error();
        r = *next;
      } else if (!(r = rr_.TryNext())) {
        break;
      }
      auto [type, payload] = *r;
      // Tried first for application data; a failure leaves SRS untouched, so the same record can
      // then be tested as one of the site's with SR.
      if (type == kApplicationData && OpenV3(keys_.SRS, payload)) {
        // The first record that verifies shows the server has switched; from here on one that
        // fails is an error, not a leftover.
        residual_ = false;
        auto data = payload.subspan(kTagLen);
        const size_t k = std::min(data.size(), b.size() - n);
        std::memcpy(b.data() + n, data.data(), k);
        n += k;
        if (k < data.size()) {
          pending_.Set(data.subspan(k));
          break;
        }
        if (n == b.size()) break;
        continue;
      }
      // The site's last handshake-phase records (session tickets) may
      // still come before the server switched.
      if (residual_ && type == kApplicationData && RestoreHandshakePayload(keys_, payload)) continue;
      if (residual_ && type == kChangeCipherSpec) continue;
      // The error is held over: this call returns the n bytes, and the next one sends the alert
      // and closes.
      if (n > 0) {
        failed_ = true;  // what came before it is still good
        break;
      }
      co_return co_await fail();
    }
    co_return n;
  }

 private:
  awaitable<Error> fail() {
    // A fatal (2) bad_record_mac (20) alert, which is how TLS reports a record that fails its
    // check. The results of the write and the close are ignored, since the authentication error is
    // what the caller gets.
    static constexpr uint8_t alert[] = {kAlert, 0x03, 0x03, 0x00, 0x02, 0x02, 20};
    (void)co_await c_->Write(alert);
    (void)c_->Close();
    co_return Error::New("shadow-tls: a record from the server failed authentication");
  }

  V3Keys keys_;
  bool residual_ = true, failed_ = false;
};

}  // namespace

StreamConnPtr NewV2Stream(StreamConnPtr c, RecordReader rr, std::array<uint8_t, 20> hmac,
                          std::function<bool(std::span<const uint8_t> payload)> siteRecord) {
  return std::make_shared<v2Conn>(std::move(c), std::move(rr), hmac, std::move(siteRecord));
}

StreamConnPtr NewV3Stream(StreamConnPtr c, RecordReader rr, V3Keys keys) {
  return std::make_shared<v3Conn>(std::move(c), std::move(rr), std::move(keys));
}

}  // namespace krav::transport::shadowtls
