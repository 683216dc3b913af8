/*
 * Runs a TLS client handshake over an existing connection and then hands that same connection on
 * as the inner stream, in one of three versions. For versions 2 and 3 a wrapper sits under the TLS
 * client, reads whole records and gathers what the later stream depends on: a running HMAC, or
 * keys taken from the ServerHello together with a verdict on the server. Once the handshake
 * returns, the wrapper's record reader and that state move into the new stream, so reading goes on
 * from the same reader. Writes pass through both wrappers unchanged.
 */
#include "transport/shadowtls/protocol.hpp"

#include "component/utls/record.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::shadowtls {

namespace {

// Bytes held back from a record the caller's buffer could not take.
struct HeldRecord {
  Bytes buf;
  size_t off = 0;
  bool Has() const { return off < buf.size(); }
  // Copies what fits and advances off; draining the buffer resets both fields, so Has turns false
  // and the next record can be loaded. With 100 bytes held and a 60-byte span, two calls return 60
  // and then 40.
  size_t Take(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf.size() - off);
    std::memcpy(b.data(), buf.data() + off, n);
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    return n;
  }
  void Set(std::span<const uint8_t> b) {
    buf.assign(b.begin(), b.end());
    off = 0;
  }
};

// Under the TLS client during a v2 handshake: hands out whole records and
// feeds every byte into the HMAC, so what it covers is always a prefix of
// whole records (the server checks at record boundaries).
class v2HandshakeConn final : public StreamConn {
 public:
  // rr is built from *c_, so c_ has to stay declared ahead of rr: members are initialised in
  // declaration order, whatever order this list has.
  v2HandshakeConn(StreamConnPtr c, std::string_view password) : c_(std::move(c)), rr(*c_), mac(AsBytes(password)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!pending_.Has()) {
      auto r = co_await rr.Next();
      if (!r.ok()) co_return r.error();
      Bytes rec;
      PutRecordHeader(rec, r->first, r->second.size());
      rec.insert(rec.end(), r->second.begin(), r->second.end());
      // The HMAC takes header and payload when the record is fetched, before any of it is
      // delivered, so a small caller buffer cannot leave the sum in the middle of a record.
      mac.Update(rec);
      pending_.buf = std::move(rec);
      pending_.off = 0;
    }
    co_return pending_.Take(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await c_->Write(b); }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

  StreamConnPtr c_;
  RecordReader rr;
  HMAC mac;

 private:
  HeldRecord pending_;
};

// Under the TLS client during a v3 handshake: finds the ServerRandom and
// gives the site's application data back as it sent it while the tags
// verify; from the first one that does not, everything passes untouched.
class v3HandshakeConn final : public StreamConn {
 public:
  v3HandshakeConn(StreamConnPtr c, std::string password) : c_(std::move(c)), rr(*c_), password_(std::move(password)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!pending_.Has()) {
      auto r = co_await rr.Next();
      if (!r.ok()) co_return r.error();
      auto [type, payload] = *r;
      Bytes rec;
      // A ServerHello may be split over several records, so handshake payloads collect in hs_
      // until it parses. Once keys exist or parsing has failed, handshake records are only copied,
      // by the last block.
      if (type == kHandshake && !keys && !failed) {
        hs_.insert(hs_.end(), payload.begin(), payload.end());
        for (;;) {
          auto sh = ParseServerHello(hs_);
          if (!sh.ok()) {
            failed = true;  // not for us to judge: the TLS client will
            break;
          }
          if (!*sh) break;
          // Four header bytes plus the 24-bit length behind the type byte: 00 00 7A gives 4 + 122
          // = 126. A HelloRetryRequest is cut off by that amount and the loop goes on with the
          // rest, since the keys need the random of the real ServerHello.
          const size_t used = 4 + (size_t(hs_[1]) << 16 | size_t(hs_[2]) << 8 | hs_[3]);
          if ((*sh)->HelloRetryRequest) {
            hs_.erase(hs_.begin(), hs_.begin() + long(used));
            continue;
          }
          tls13 = (*sh)->TLS13;
          keys.emplace(password_, std::span<const uint8_t, 32>((*sh)->Random));
          break;
        }
        PutRecordHeader(rec, type, payload.size());
        rec.insert(rec.end(), payload.begin(), payload.end());
      } else if (type == kApplicationData && keys && !failed) {
        // Restoring can change the payload's length, so the header is written from the restored
        // size. A tag that does not verify leaves rec empty, and the block below then copies the
        // record as it came.
        auto restored = RestoreHandshakePayload(*keys, payload);
        if (restored) {
          authenticated = true;
          PutRecordHeader(rec, type, restored->size());
          rec.insert(rec.end(), restored->begin(), restored->end());
        } else {
          failed = true;
        }
      }
      // Application data that gets here was not verified, for instance because it came before a
      // ServerHello, and it marks the handshake as failed for good. Other record types are copied
      // without touching the verdict.
      if (rec.empty()) {
        if (type == kApplicationData) failed = true;
        PutRecordHeader(rec, type, payload.size());
        rec.insert(rec.end(), payload.begin(), payload.end());
      }
      pending_.buf = std::move(rec);
      pending_.off = 0;
    }
    co_return pending_.Take(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await c_->Write(b); }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

  StreamConnPtr c_;
  RecordReader rr;
  std::optional<V3Keys> keys;
  bool tls13 = false, authenticated = false, failed = false;

 private:
  std::string password_;
  Bytes hs_;
  HeldRecord pending_;
};

// Both ends are included: uniform(16, 256) takes the remainder modulo 241 and returns 16 to 256.
// hi must be at least lo, as hi equal to lo - 1 would divide by zero.
int uniform(int lo, int hi) {
  uint32_t r = 0;
  shadowsocks::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return lo + int(r % uint32_t(hi - lo + 1));
}

// What a v3 client does when the handshake was not the server's: looks
// like a browser that asked for a page and left.
awaitable<void> plainRequest(component::utls::UConn& tls, const std::string& host) {
  std::string pad(size_t(uniform(16, 256)), 'a');
  for (char& ch : pad) ch = char('a' + uniform(0, 25));
  std::string req = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nX-Request-Id: {}\r\n"
      "Connection: close\r\n\r\n",
      host, pad);
  if (!(co_await tls.Write(AsBytes(req))).ok()) co_return;
  (void)tls.SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  Bytes b(4096);
  (void)co_await tls.Read(b);
}

}  // namespace

awaitable<Result<StreamConnPtr>> Client::DialContextConn(ContextPtr ctx, StreamConnPtr conn) const {
  if (cfg_.Version == 1) {
    auto t = co_await cfg_.Handshake(ctx, conn, nullptr);
    if (!t.ok()) co_return t.error();
    // Whatever the TLS client read past its handshake is the site's.
    (void)(*t)->TakeRawInput();
    co_return conn;
  }
  if (cfg_.Version == 2) {
    auto hc = std::make_shared<v2HandshakeConn>(conn, cfg_.Password);
    auto t = co_await cfg_.Handshake(ctx, hc, nullptr);
    if (!t.ok()) co_return t.error();
    (void)(*t)->TakeRawInput();
    // Held by shared_ptr because std::function needs a copyable callable, and because the cipher
    // has to live on in the stream after this coroutine ends. Without a read cipher, opens stays
    // empty.
    std::shared_ptr<component::utls::RecordCipher> site = (*t)->TakeReadCipher();
    std::function<bool(std::span<const uint8_t>)> opens;
    if (site)
      opens = [site](std::span<const uint8_t> payload) {
        // TLS authenticates a record's type, version and length along with its data, so the header
        // is rebuilt from the payload before the site's cipher can be tried on it.
        component::utls::RecordHeader h;
        h.Type = component::utls::ContentType::ApplicationData;
        h.Version = 0x0303;
        h.Length = uint16_t(payload.size());
        return site->Open(h, payload).ok();
      };
    co_return NewV2Stream(conn, std::move(hc->rr), hc->mac.Sum(), std::move(opens));
  }
  auto hc = std::make_shared<v3HandshakeConn>(conn, cfg_.Password);
  std::string password = cfg_.Password;
  SessionIDGenerator gen = [password](std::vector<uint8_t>& hello) -> Status {
    std::array<uint8_t, 28> r{};
    shadowsocks::RandomFill(r);
    return SignSessionID(password, hello, r);
  };
  auto t = co_await cfg_.Handshake(ctx, hc, gen);
  if (!t.ok()) co_return t.error();
  // authenticated stays true once a single record has verified, so failed has to be checked too:
  // one good record followed by a bad one is still refused. The plain request goes out before conn
  // is closed, and the error then tells a TLS 1.2 answer from a missing proof.
  if (!hc->keys || !hc->tls13 || !hc->authenticated || hc->failed) {
    co_await plainRequest(**t, cfg_.Host);
    (void)conn->Close();
    if (hc->keys && !hc->tls13)
      co_return Error::New("shadow-tls: the handshake server answered TLS 1.2; version 3 needs TLS 1.3");
    co_return Error::New("shadow-tls: the server's handshake was not authenticated (not this ShadowTLS server)");
  }
  (void)(*t)->TakeRawInput();
  co_return NewV3Stream(conn, std::move(hc->rr), std::move(*hc->keys));
}

Result<ClientPtr> NewClient(ClientConfig cfg) {
  // DialContextConn treats whatever is not 1 or 2 as version 3, so the range has to be settled
  // here.
  if (cfg.Version < 1 || cfg.Version > 3) return errorf("shadow-tls: unknown version {}", cfg.Version);
  if (!cfg.Handshake) return Error::New("shadow-tls: no handshake");
  return ClientPtr(std::make_shared<const Client>(std::move(cfg)));
}

}  // namespace krav::transport::shadowtls
