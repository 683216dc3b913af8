// The 2022 edition's streams: the client's request and reply headers, the
// server's acceptance, and the chunks both ways.
#include "net/conn/io.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/shadowsocks/shadowaead_2022_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace krav::transport::shadowsocks::shadowaead2022 {

namespace {

constexpr size_t kNonce = 12;
// A whole largest chunk and a few typical ones behind it.
constexpr size_t kWriteBatch = 2 * kMaxPayload;
constexpr size_t kReadAhead = 2 + kTag + kMaxPayload + kTag + 0x8000;

void increment(uint8_t nonce[kNonce]) {
  for (size_t i = 0; i < kNonce; ++i)
    if (++nonce[i] != 0) return;
}

size_t paddingLength() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 1 + rng() % kMaxPadding;
}

// Either side of a stream once its headers are known: sealed 2-byte
// lengths and payloads on counting nonces.
class conn final : public StreamConn {
 public:
  enum class Role { Client, Server };

  conn(StreamConnPtr c, CipherPtr cipher, Role role) : c_(std::move(c)), cipher_(std::move(cipher)), role_(role) {}

  // The client's request target, or the server's state after the request.
  void SetTarget(std::vector<uint8_t> target) { target_ = std::move(target); }
  void SetAccepted(std::unique_ptr<AEAD> reader, const uint8_t nonce[kNonce], Bytes requestSalt, Bytes userKey,
                   std::span<const uint8_t> first) {
    rAead_ = std::move(reader);
    std::memcpy(rNonce_, nonce, kNonce);
    requestSalt_ = std::move(requestSalt);
    userKey_ = std::move(userKey);
    // The first payload is plaintext already: pending at the buffer's start.
    rbuf_.resize(kReadAhead);
    std::memcpy(rbuf_.data(), first.data(), first.size());
    pEnd_ = rawOff_ = rawEnd_ = first.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!rAead_) {
      if (role_ == Role::Client && !wAead_)
        if (auto st = co_await writeRequest({}); !st.ok()) co_return st.error();
      if (auto st = co_await readReply(); !st.ok()) co_return st.error();
    }
    while (pOff_ == pEnd_) {
      if (rErr_) co_return std::exchange(rErr_, Error());
      if (auto st = co_await readChunk(); !st.ok()) co_return st.error();
    }
    size_t n = 0;
    for (;;) {
      size_t step = std::min(b.size() - n, pEnd_ - pOff_);
      std::memcpy(b.data() + n, rbuf_.data() + pOff_, step);
      pOff_ += step;
      n += step;
      // Chunks already read whole follow while there is room: one write
      // downstream instead of several.
      if (n == b.size() || pOff_ != pEnd_) break;
      auto more = bufferedChunk();
      if (!more.ok()) {
        rErr_ = more.error();
        break;
      }
      if (!*more) break;
    }
    co_return n;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    if (!wAead_) {
      auto first = role_ == Role::Client ? co_await writeRequest(b) : co_await writeReply(b);
      if (!first.ok()) co_return first.error();
      done = *first;
    }
    // Chunks go out together, up to about two largest chunks a write.
    while (done < b.size()) {
      wbuf_.clear();
      while (done < b.size() && wbuf_.size() < kWriteBatch) {
        size_t n = std::min(kMaxPayload, b.size() - done);
        appendChunk(b.subspan(done, n));
        done += n;
      }
      auto w = co_await c_->Write(wbuf_);
      if (!w.ok()) co_return w.error();
    }
    co_return done;
  }

  std::optional<bool> NeedHandshake() const override {
    if (role_ == Role::Client) return !wAead_;
    return std::nullopt;
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  // Seals p (its length first) onto wbuf_.
  void appendChunk(std::span<const uint8_t> p) {
    uint8_t len[2] = {uint8_t(p.size() >> 8), uint8_t(p.size())};
    appendSealed(len);
    appendSealed(p);
  }
  void appendSealed(std::span<const uint8_t> p) {
    size_t at = wbuf_.size();
    wbuf_.resize(at + p.size() + kTag);
    std::memcpy(wbuf_.data() + at, p.data(), p.size());
    wAead_->Seal(wNonce_, std::span<const uint8_t>(wbuf_.data() + at, p.size()), wbuf_.data() + at);
    increment(wNonce_);
  }

  // Salt, identity headers, fixed and variable header with as much of
  // payload as fits; returns how much of it went.
  awaitable<Result<size_t>> writeRequest(std::span<const uint8_t> payload) {
    const Cipher& c = *cipher_;
    size_t ks = c.KeySize();
    requestSalt_.resize(ks);
    if (!RandomFill(requestSalt_)) co_return Error::New("random source failed");
    wbuf_.assign(requestSalt_.begin(), requestSalt_.end());
    auto ids = c.IdentityKeys();
    for (size_t i = 0; i < ids.size(); ++i) {
      Bytes sub = IdentitySubkey(ids[i], requestSalt_);
      auto block = NewAesBlock(sub);
      OPENSSL_cleanse(sub.data(), sub.size());
      if (!block.ok()) co_return block.error();
      auto hash = KeyHash16(i + 1 < ids.size() ? std::span<const uint8_t>(ids[i + 1]) : c.UserKey());
      size_t at = wbuf_.size();
      wbuf_.resize(at + kIdentityHeader);
      (*block)->Encrypt(hash.data(), wbuf_.data() + at);
    }
    auto aead = c.SessionAEAD(c.UserKey(), requestSalt_);
    if (!aead.ok()) co_return aead.error();
    wAead_ = std::move(*aead);

    size_t pad = payload.empty() ? paddingLength() : 0;
    size_t room = kMaxPayload - target_.size() - 2 - pad;
    size_t first = std::min(room, payload.size());
    Bytes var(target_);
    var.push_back(uint8_t(pad >> 8));
    var.push_back(uint8_t(pad));
    size_t padAt = var.size();
    var.resize(padAt + pad);
    if (pad && !RandomFill(std::span<uint8_t>(var).subspan(padAt))) co_return Error::New("random source failed");
    var.insert(var.end(), payload.begin(), payload.begin() + long(first));

    uint8_t fixed[1 + 8 + 2];
    fixed[0] = kClientType;
    Put64(fixed + 1, UnixSeconds(c.Now()));
    fixed[9] = uint8_t(var.size() >> 8);
    fixed[10] = uint8_t(var.size());
    appendSealed(fixed);
    appendSealed(var);
    auto w = co_await c_->Write(wbuf_);
    if (!w.ok()) co_return w.error();
    co_return first;
  }

  // Salt, the fixed header naming the request's salt, and the first chunk.
  awaitable<Result<size_t>> writeReply(std::span<const uint8_t> payload) {
    const Cipher& c = *cipher_;
    Bytes salt(c.KeySize());
    if (!RandomFill(salt)) co_return Error::New("random source failed");
    auto aead = c.SessionAEAD(userKey_, salt);
    if (!aead.ok()) co_return aead.error();
    wAead_ = std::move(*aead);
    size_t first = std::min(kMaxPayload, payload.size());
    wbuf_ = salt;
    Bytes fixed(1 + 8 + requestSalt_.size() + 2);
    fixed[0] = kServerType;
    Put64(fixed.data() + 1, UnixSeconds(c.Now()));
    std::memcpy(fixed.data() + 9, requestSalt_.data(), requestSalt_.size());
    fixed[9 + requestSalt_.size()] = uint8_t(first >> 8);
    fixed[10 + requestSalt_.size()] = uint8_t(first);
    appendSealed(fixed);
    appendSealed(payload.first(first));
    auto w = co_await c_->Write(wbuf_);
    if (!w.ok()) co_return w.error();
    co_return first;
  }

  awaitable<Status> readReply() {
    const Cipher& c = *cipher_;
    const size_t ss = c.KeySize();
    if (auto st = co_await fill(ss, false); !st.ok()) co_return st.error();
    std::span<const uint8_t> salt(rbuf_.data() + rawOff_, ss);
    auto aead = c.SessionAEAD(c.UserKey(), salt);
    if (!aead.ok()) co_return aead.error();
    const size_t fixedLen = 1 + 8 + ss + 2 + kTag;
    if (auto st = co_await fill(ss + fixedLen, false); !st.ok()) co_return st.error();
    salt = std::span<const uint8_t>(rbuf_.data() + rawOff_, ss);  // the fill may have moved it
    uint8_t* fixed = rbuf_.data() + rawOff_ + ss;
    if (!(*aead)->Open(rNonce_, std::span<const uint8_t>(fixed, fixedLen), fixed)) co_return shadowaead::ErrOpen();
    increment(rNonce_);
    if (fixed[0] != kServerType) co_return ErrBadHeaderType();
    if (!InWindow(Get64(fixed + 1), c.Now())) co_return ErrBadTimestamp();
    if (CRYPTO_memcmp(fixed + 9, requestSalt_.data(), requestSalt_.size()) != 0) co_return ErrBadRequestSalt();
    if (!c.Salts().Check(salt, c.Now())) co_return ErrSaltNotUnique();
    bodyLen_ = size_t(fixed[9 + ss]) << 8 | fixed[10 + ss];
    rawOff_ += ss + fixedLen;
    rAead_ = std::move(*aead);
    // The first chunk may be empty: then Read goes on to the next.
    if (bodyLen_ == 0) co_return Status();
    co_return co_await readChunk();
  }

  // At least n unparsed bytes in rbuf_; inChunk makes an end there
  // unexpected. Only unparsed bytes may be moved: no plaintext is pending.
  awaitable<Status> fill(size_t n, bool inChunk) {
    if (rbuf_.empty()) rbuf_.resize(kReadAhead);
    while (rawEnd_ - rawOff_ < n) {
      if (rawOff_ + n > rbuf_.size()) {
        std::memmove(rbuf_.data(), rbuf_.data() + rawOff_, rawEnd_ - rawOff_);
        rawEnd_ -= rawOff_;
        rawOff_ = 0;
      }
      auto r = co_await c_->Read(std::span<uint8_t>(rbuf_.data() + rawEnd_, rbuf_.size() - rawEnd_));
      if (!r.ok()) {
        if (r.error() == ErrEof() && (inChunk || rawEnd_ > rawOff_)) co_return net::ErrUnexpectedEof();
        co_return r.error();
      }
      rawEnd_ += *r;
    }
    co_return Status();
  }

  // Opens the next chunk if it is all buffered and makes its plaintext the
  // pending part; false when more bytes are needed.
  Result<bool> bufferedChunk() {
    if (bodyLen_ == 0) {
      if (rawEnd_ - rawOff_ < 2 + kTag) return false;
      uint8_t* head = rbuf_.data() + rawOff_;
      if (!rAead_->Open(rNonce_, std::span<const uint8_t>(head, 2 + kTag), head)) return shadowaead::ErrOpen();
      increment(rNonce_);
      rawOff_ += 2 + kTag;
      size_t n = size_t(head[0]) << 8 | head[1];
      if (n == 0) return shadowaead::ErrZeroChunk();
      bodyLen_ = n;
    }
    if (rawEnd_ - rawOff_ < bodyLen_ + kTag) return false;
    uint8_t* body = rbuf_.data() + rawOff_;
    if (!rAead_->Open(rNonce_, std::span<const uint8_t>(body, bodyLen_ + kTag), body)) return shadowaead::ErrOpen();
    increment(rNonce_);
    pOff_ = rawOff_;
    pEnd_ = rawOff_ + bodyLen_;
    rawOff_ += bodyLen_ + kTag;
    bodyLen_ = 0;
    return true;
  }

  awaitable<Status> readChunk() {
    for (;;) {
      auto got = bufferedChunk();
      if (!got.ok()) co_return got.error();
      if (*got) co_return Status();
      // A clean end is one before a chunk's header.
      size_t need = bodyLen_ ? bodyLen_ + kTag : 2 + kTag;
      if (auto st = co_await fill(need, bodyLen_ != 0); !st.ok()) co_return st.error();
    }
  }

  StreamConnPtr c_;
  CipherPtr cipher_;
  Role role_;
  std::vector<uint8_t> target_;
  Bytes requestSalt_, userKey_;
  std::unique_ptr<AEAD> rAead_, wAead_;
  uint8_t rNonce_[kNonce] = {}, wNonce_[kNonce] = {};
  Bytes wbuf_;
  // What the connection gave, read ahead in large reads: the unparsed
  // bytes are rbuf_[rawOff_, rawEnd_), pending plaintext rbuf_[pOff_, pEnd_).
  Bytes rbuf_;
  size_t rawOff_ = 0, rawEnd_ = 0;
  size_t pOff_ = 0, pEnd_ = 0;
  size_t bodyLen_ = 0;  // of the chunk whose length is open, else 0
  Error rErr_;          // met after bytes that the last read handed out
};

}  // namespace

std::shared_ptr<StreamConn> NewClientConn(StreamConnPtr c, CipherPtr cipher, std::vector<uint8_t> target) {
  auto s = std::make_shared<conn>(std::move(c), std::move(cipher), conn::Role::Client);
  s->SetTarget(std::move(target));
  return s;
}

awaitable<Result<StreamConnPtr>> DialConn(StreamConnPtr c, CipherPtr cipher, std::vector<uint8_t> target) {
  auto s = NewClientConn(std::move(c), std::move(cipher), std::move(target));
  auto w = co_await s->Write({});
  if (!w.ok()) co_return w.error();
  co_return StreamConnPtr(s);
}

awaitable<Result<Service::Accepted>> Service::Accept(StreamConnPtr c) const {
  const Cipher& ci = *cipher_;
  size_t ks = ci.KeySize();
  Bytes salt(ks);
  if (auto st = co_await net::ReadFull(*c, salt); !st.ok()) co_return st.error();
  Bytes userKey = ci.UserKey();
  std::string user;
  if (!users_.empty()) {
    uint8_t eih[kIdentityHeader];
    if (auto st = co_await net::ReadFull(*c, eih); !st.ok()) co_return st.error();
    Bytes sub = IdentitySubkey(ci.UserKey(), salt);
    auto block = NewAesBlock(sub);
    OPENSSL_cleanse(sub.data(), sub.size());
    if (!block.ok()) co_return block.error();
    uint8_t hash[16];
    (*block)->Decrypt(eih, hash);
    const User* u = findUser(hash);
    if (!u) co_return ErrUnknownUser();
    userKey = u->key;
    user = u->name;
  }
  auto aead = ci.SessionAEAD(userKey, salt);
  if (!aead.ok()) co_return aead.error();
  uint8_t nonce[kNonce] = {};
  uint8_t fixed[1 + 8 + 2 + kTag];
  if (auto st = co_await net::ReadFull(*c, fixed); !st.ok()) co_return st.error();
  if (!(*aead)->Open(nonce, fixed, fixed)) co_return shadowaead::ErrOpen();
  increment(nonce);
  if (fixed[0] != kClientType) co_return ErrBadHeaderType();
  if (!InWindow(Get64(fixed + 1), ci.Now())) co_return ErrBadTimestamp();
  size_t n = size_t(fixed[9]) << 8 | fixed[10];
  Bytes var(n + kTag);
  if (auto st = co_await net::ReadFull(*c, var); !st.ok()) {
    if (st.error() == ErrEof()) co_return net::ErrUnexpectedEof();
    co_return st.error();
  }
  if (!(*aead)->Open(nonce, var, var.data())) co_return shadowaead::ErrOpen();
  increment(nonce);
  // The salt counts as used only once the header proved genuine.
  if (!ci.Salts().Check(salt, ci.Now())) co_return ErrSaltNotUnique();
  std::span<uint8_t> rest(var.data(), n);
  size_t al = SocksAddrLen(rest);
  if (al == 0) co_return errorf("invalid request: bad target address");
  std::vector<uint8_t> target(rest.begin(), rest.begin() + long(al));
  rest = rest.subspan(al);
  if (rest.size() < 2) co_return ErrBadPadding();
  size_t pad = size_t(rest[0]) << 8 | rest[1];
  if (pad > kMaxPadding || rest.size() < 2 + pad) co_return ErrBadPadding();
  rest = rest.subspan(2 + pad);
  // A request carries padding or payload: both empty is no request of ours.
  if (pad == 0 && rest.empty()) co_return ErrBadPadding();

  auto s = std::make_shared<conn>(std::move(c), cipher_, conn::Role::Server);
  // The reader's nonce goes on from where the header left it.
  s->SetAccepted(std::move(*aead), nonce, salt, userKey, rest);
  co_return Accepted{s, std::move(target), std::move(user)};
}

}  // namespace krav::transport::shadowsocks::shadowaead2022
