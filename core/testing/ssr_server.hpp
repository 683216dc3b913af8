// Test support: a ShadowsocksR server half on 127.0.0.1 (TCP and UDP on one
// port), the inverse of the client's framing: each obfs plug-in's server
// side (the HTTP answer, random_head's answer, tls1.2_ticket_auth's hello
// answer with valid tags), the stream cipher, and each protocol's server
// codec, which checks every tag and checksum of the client's packets and
// builds its own packets with the server's hashes and generator. Then the
// SOCKS5 destination, dialled on loopback, and the relay; datagrams go to
// their destination from one socket per association.
#pragma once

#include "common/async.hpp"
#include "net/conn/io.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/shadowsocks/shadowstream.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/ssr/obfs.hpp"
#include "transport/ssr/protocol.hpp"
#include "transport/ssr/tools.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

namespace ssrsrv {

using Bytes = std::vector<uint8_t>;
namespace tools = transport::ssr::tools;
namespace sp = transport::ssr::protocol;
namespace ss = transport::shadowsocks;

// Plays the server end of a layered protocol so that a client's framing can be tested against
// checks made apart from it. For a connection, serve stacks the layers from the wire inwards: an
// obfs wrapper, the stream cipher, then a CodecConn that drives one Codec; the destination address
// is read through the whole stack before the relay starts. The cipher's IV has to be read before
// the codec is built, since the codecs key their first check with it. Datagrams take a shorter
// path, from the cipher to PacketCodec and on to a socket kept for that client, with relayBack
// sealing the replies. The coroutines share one State, whose mutex guards the records a test reads
// back.
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes o(a.begin(), a.end());
  o.insert(o.end(), b.begin(), b.end());
  return o;
}
// The key for one packet's hash: the base key with the packet number behind it as four
// little-endian bytes, so number 1 appends 01 00 00 00. Both sides must count alike or the next
// check fails.
inline Bytes counterKey(std::span<const uint8_t> key, uint32_t n) {
  Bytes k(key.begin(), key.end());
  putLE32(k, n);
  return k;
}
// A value from 0 to n - 1, and 0 when n is 0. The generator is one per thread, so coroutines on
// different threads need no lock.
inline uint64_t rnd(uint64_t n) {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return n ? g() % n : 0;
}
inline void fill(uint8_t* p, size_t n) { ss::RandomFill(std::span<uint8_t>(p, n)); }

// The settings both halves share.
struct Settings {
  std::string cipher = "aes-256-cfb";
  std::string password = "ssr-test-pw";
  // serve compares obfs and protocol with the names it knows; a name that matches none adds no
  // layer, which is how "plain" and "origin" work.
  std::string obfs = "plain";
  std::string protocol = "origin";
  std::string protocolParam;  // "uid:password" as the client has it
  // Server side of the split-answer case: the HTTP answer head goes out in
  // two writes.
  bool splitAnswer = false;
};

struct Keys {
  ss::CipherPtr cipher;
  Bytes key;
  size_t ivSize = 0;
};

// Throws when the cipher can't be made, so a mistyped method fails the test at construction
// instead of at the first connection.
inline Keys MakeKeys(const Settings& s) {
  Keys k;
  std::string name = s.cipher == "none" ? "dummy" : s.cipher;
  auto c = ss::PickCipher(name, {}, s.password);
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  k.cipher = *c;
  if (auto st = k.cipher->StreamCipher()) {
    k.key = st->Key();
    k.ivSize = st->IVSize();
  } else {
    // A cipher without a stream part has no key to lend, yet the protocol codecs still hash with
    // one, so 16 bytes are derived from the password.
    k.key = ss::Kdf(s.password, 16);
  }
  return k;
}

// Pending bytes handed out across reads.
struct Pending {
  Bytes buf;
  size_t off = 0;
  bool Has() const { return off < buf.size(); }
  // Hands out what fits and keeps the rest: with 10 bytes held, a read of 4 leaves off at 4, and a
  // read of 8 then gets the last 6. Once drained, buf and off start afresh, so a decoder can
  // append to buf directly. Returns 0 when nothing is held, so callers that must not report an
  // empty read test Has first.
  size_t Take(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), buf.size() - off);
    if (n) std::memcpy(b.data(), buf.data() + off, n);
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    return n;
  }
};

// http_simple / http_post: the head travels %-encoded in the path.
class HttpServerConn final : public StreamConn {
 public:
  HttpServerConn(StreamConnPtr c, bool split) : c_(std::move(c)), split_(split) {}
  // Gathers the request until its blank line, turns it into payload once, and from then on passes
  // reads straight through as soon as the held bytes are gone.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.Has()) co_return pending_.Take(b);
    if (got_) co_return co_await c_->Read(b);
    Bytes head;
    uint8_t tmp[4096];
    for (;;) {
      auto n = co_await c_->Read(tmp);
      if (!n.ok()) co_return n.error();
      head.insert(head.end(), tmp, tmp + *n);
      static constexpr std::string_view end = "\r\n\r\n";
      auto it = std::search(head.begin(), head.end(), end.begin(), end.end());
      if (it == head.end()) {
        if (head.size() > 65536) co_return Error::New("request head too long");
        continue;
      }
      std::string text(head.begin(), it);
      bool get = text.rfind("GET /", 0) == 0, post = text.rfind("POST /", 0) == 0;
      if (!get && !post) co_return Error::New("not an obfs request");
      size_t from = text.find('/') + 1, to = text.find(" HTTP/1.1");
      if (to == std::string::npos) co_return Error::New("not an obfs request");
      Bytes decoded;
      // Three characters give one byte. In "GET /%05%01 HTTP/1.1" from is 5 and to is 11, so i
      // takes 5 and 8 and yields 05 01.
      for (size_t i = from; i + 2 < to + 1; i += 3) {
        if (text[i] != '%') co_return Error::New("bad path");
        decoded.push_back(uint8_t(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      }
      request = text;
      // What follows the blank line (4 bytes long) is already plain payload and comes after the
      // bytes from the path; dropping it would lose the part of the stream read along with the
      // head.
      decoded.insert(decoded.end(), it + 4, head.end());
      pending_.buf = std::move(decoded);
      got_ = true;
      co_return pending_.Take(b);
    }
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (answered_) co_return co_await c_->Write(b);
    // Set before the first await, so the answer head goes out once, in front of the first data.
    // The returned count covers the caller's bytes only, not the head.
    answered_ = true;
    std::string head =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
        "Server: nginx\r\nVary: Accept-Encoding\r\n\r\n";
    if (split_) {
      // The head in two writes: the client gathers it across reads.
      std::string first = head.substr(0, 20);
      // The cut after 20 bytes falls inside a header name: the status line and its line end take
      // 17, so the first write ends in "Con".
      if (auto w = co_await c_->Write(tools::AsBytes(first)); !w.ok()) co_return w.error();
      head = head.substr(20);
    }
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), b.begin(), b.end());
    if (auto w = co_await c_->Write(out); !w.ok()) co_return w.error();
    co_return b.size();
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }
  std::string request;

 private:
  StreamConnPtr c_;
  bool split_, got_ = false, answered_ = false;
  Pending pending_;
};

// random_head: the head is checked and answered before any data flows.
class RandomHeadServerConn final : public StreamConn {
 public:
  explicit RandomHeadServerConn(StreamConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!got_) {
      // The head has to arrive whole and alone in one read. Nothing is gathered across reads, and
      // bytes behind it would count as part of it and spoil the length or the checksum.
      Bytes head(2048);
      auto n = co_await c_->Read(head);
      if (!n.ok()) co_return n.error();
      head.resize(*n);
      if (head.size() < 8 || head.size() > 103) co_return Error::New("random head length");
      // The last four bytes hold the complement of the CRC-32 of all bytes before them,
      // little-endian.
      uint32_t crc = ~uint32_t(crc32(0, head.data(), uInt(head.size() - 4)));
      if (crc != le32(head.data() + head.size() - 4)) co_return Error::New("random head crc");
      got_ = true;
      // Between 16 and 79 random bytes; nothing in them has a meaning to this side.
      Bytes answer(16 + rnd(64));
      fill(answer.data(), answer.size());
      if (auto w = co_await c_->Write(answer); !w.ok()) co_return w.error();
    }
    co_return co_await c_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  bool got_ = false;
};

// tls1.2_ticket_auth: the hello checked and answered with valid tags, the
// client Finished checked, then application-data records both ways.
class TicketServerConn final : public StreamConn {
 public:
  TicketServerConn(StreamConnPtr c, Bytes key) : c_(std::move(c)), key_(std::move(key)) {}
  // The first Read runs the handshake, and Write does not, so a Read has to come before any Write.
  // serve keeps to this by reading the IV or the destination first.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!shook_) {
      if (auto st = co_await handshake(); !st.ok()) co_return st.error();
      shook_ = true;
    }
    while (!decoded_.Has()) {
      // Whole records out of what has come, then more.
      size_t off = 0;
      // A record is a 5-byte header (type, version, big-endian length) and its body. With 12 bytes
      // held and a first length of 4, one record takes 9 and the other 3 wait in under_ for the
      // next read.
      while (under_.size() - off >= 5) {
        const uint8_t* p = under_.data() + off;
        if (p[0] != 0x17 || p[1] != 3 || p[2] != 3) co_return Error::New("record magic");
        size_t n = be16(p + 3);
        if (under_.size() - off < 5 + n) break;
        decoded_.buf.insert(decoded_.buf.end(), p + 5, p + 5 + n);
        off += 5 + n;
      }
      under_.erase(under_.begin(), under_.begin() + long(off));
      // An empty record adds nothing to decoded_, so the loop reads on instead of returning a zero
      // count, which a caller could take for the end.
      if (decoded_.Has()) break;
      uint8_t tmp[32768];
      auto r = co_await c_->Read(tmp);
      if (!r.ok()) co_return r.error();
      under_.insert(under_.end(), tmp, tmp + *r);
    }
    co_return decoded_.Take(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    for (size_t off = 0; off < b.size();) {
      // Records carry 100 to 4195 bytes, the last one whatever is left, so the client has to find
      // the record borders itself and can't rely on one record a write.
      size_t n = std::min<size_t>(b.size() - off, 100 + rnd(4096));
      out.insert(out.end(), {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), b.begin() + long(off), b.begin() + long(off + n));
      off += n;
    }
    if (auto w = co_await c_->Write(out); !w.ok()) co_return w.error();
    co_return b.size();
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }
  std::string serverName;

 private:
  // Order matters: the hello's tag is checked before anything is sent, and the client's closing
  // message is read only after the answer. Any mismatch returns an error, which Read hands up.
  awaitable<Status> handshake() {
    uint8_t h[5];
    if (auto st = co_await net::ReadFull(*c_, h); !st.ok()) co_return st;
    if (h[0] != 0x16) co_return Error::New("not a hello");
    Bytes hello(be16(h + 3));
    if (auto st = co_await net::ReadFull(*c_, hello); !st.ok()) co_return st;
    // hello: type, length(3), version(2), random(32) at 6, session id at 38.
    if (hello.size() < 71 || hello[38] != 32) co_return Error::New("hello shape");
    std::span<const uint8_t> id(hello.data() + 39, 32);
    // The 32-byte random is 22 free bytes at offset 6 and a 10-byte tag at 28. The tag is made
    // from the key, the session id and those 22 bytes, so a client with another password is turned
    // away here.
    auto tag = transport::ssr::obfs::TicketTag(key_, id, std::span<const uint8_t>(hello.data() + 6, 22));
    if (std::memcmp(tag.data(), hello.data() + 28, 10) != 0) co_return Error::New("hello tag");
    clientID_.assign(id.begin(), id.end());
    serverNameFrom(hello);
    // The lengths are fixed and must match what is appended below. The message body is 2 + 32 + 1
    // + 32 + 10 = 77 bytes (0x4d), and 4 bytes of message header make the record 81 (0x51).
    // Changing the tail means changing both.
    Bytes a = {0x16, 0x03, 0x03, 0x00, 0x51, 0x02, 0x00, 0x00, 0x4d, 0x03, 0x03};
    size_t at = a.size();
    a.resize(at + 22);
    fill(a.data() + at, 22);
    auto t1 = transport::ssr::obfs::TicketTag(key_, clientID_, std::span<const uint8_t>(a.data() + at, 22));
    a.insert(a.end(), t1.begin(), t1.end());
    a.push_back(0x20);
    a.insert(a.end(), clientID_.begin(), clientID_.end());
    a.insert(a.end(), {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00});
    // A change-cipher-spec record, then the header of a 32-byte (0x20) record that the next lines
    // fill with 22 random bytes and a 10-byte tag.
    a.insert(a.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    at = a.size();
    a.resize(at + 22);
    fill(a.data() + at, 22);
    // This tag covers the whole answer so far, both the hello and the random bytes just filled in,
    // so it can only be made once all of them stand.
    auto t2 = transport::ssr::obfs::TicketTag(key_, clientID_, a);
    a.insert(a.end(), t2.begin(), t2.end());
    if (auto w = co_await c_->Write(a); !w.ok()) co_return w.error();
    // Exactly 43 bytes: 11 of fixed headers, 22 random and a 10-byte tag over the first 33.
    // Reading no further leaves the application records that follow on the connection for Read.
    uint8_t fin[43];
    if (auto st = co_await net::ReadFull(*c_, fin); !st.ok()) co_return st;
    static constexpr uint8_t start[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    if (std::memcmp(fin, start, sizeof start) != 0) co_return Error::New("finished shape");
    auto t3 = transport::ssr::obfs::TicketTag(key_, clientID_, std::span<const uint8_t>(fin, 33));
    if (std::memcmp(t3.data(), fin + 33, 10) != 0) co_return Error::New("finished tag");
    co_return Status();
  }
  // Walks by fixed offsets, not by parsing extensions, so it suits only a hello laid out like the
  // client's. The extensions start at 105 and the first takes 5, so server_name starts at 110; its
  // type, two lengths and name type take 7, which puts the name's length at 117 and the name at
  // 119.
  void serverNameFrom(const Bytes& hello) {
    // After the session id: suites (2 + 28), compression (2), extensions length (2).
    size_t p = 39 + 32 + 30 + 2 + 2;
    p += 5;  // renegotiation info
    if (p + 9 > hello.size()) return;
    size_t n = be16(hello.data() + p + 7);
    serverName.assign(hello.begin() + long(p + 9), hello.begin() + long(p + 9 + n));
  }

  StreamConnPtr c_;
  Bytes key_, clientID_, under_;
  bool shook_ = false;
  Pending decoded_;
};

// A protocol's server codec: the client's packets in, the server's out.
class Codec {
 public:
  virtual ~Codec() = default;
  // Takes whole packets off the front of in, appends their payload to out and leaves an unfinished
  // packet for the next call. Success with nothing added means more bytes are needed. An error is
  // final for the stream, since the packet borders are lost.
  virtual Status Decode(Bytes& out, Bytes& in) = 0;
  // Appends one or more packets to out. Codecs may count or chain their packets, so calls have to
  // be made in the order the bytes are sent.
  virtual void Encode(Bytes& out, std::span<const uint8_t> data) = 0;
};

struct User {
  Bytes key;
  std::array<uint8_t, 4> id{};
  bool fixed = false;  // from protocol-param, else any id with Key
};

// Works out the key that signs a user's packets. "1024:pw" gives the id bytes 00 04 00 00
// (little-endian) and a key from "pw": the raw text for the chain protocols, otherwise its SHA-1
// or MD5 digest. Without a colon the cipher's key is used and fixed stays false, so any id is let
// in.
inline User ParseUser(const Settings& s, const Bytes& key, bool chain, bool sha1) {
  User u;
  size_t colon = s.protocolParam.find(':');
  if (colon != std::string::npos) {
    uint32_t id = uint32_t(std::stoul(s.protocolParam.substr(0, colon)));
    std::string pw = s.protocolParam.substr(colon + 1);
    for (int i = 0; i < 4; ++i) u.id[size_t(i)] = uint8_t(id >> (8 * i));
    if (chain) {
      u.key.assign(pw.begin(), pw.end());
    } else if (sha1) {
      auto d = tools::SHA1Sum(tools::AsBytes(pw));
      u.key.assign(d.begin(), d.end());
    } else {
      auto d = tools::MD5Sum(tools::AsBytes(pw));
      u.key.assign(d.begin(), d.end());
    }
    u.fixed = true;
  } else {
    u.key = key;
  }
  return u;
}

// The 16-byte identity block opened: time, client id, connection id, a, b.
inline Bytes OpenIdentity(std::span<const uint8_t> userKey, std::string_view salt, const uint8_t* block) {
  // The AES key comes from both the user key and the protocol's name as salt, so each protocol
  // opens the block differently. The numbers inside are little-endian.
  auto aes = ss::NewAesBlock(sp::EncryptedDataKey(userKey, salt));
  Bytes out(16);
  (*aes)->Decrypt(block, out.data());
  return out;
}

// Has one opening packet, keyed with the IV and checked by HMAC, then data packets that carry only
// checksums: a CRC on the length and an Adler-32 on the whole. Lengths are big-endian here, unlike
// in the codecs below.
class Sha1V4 final : public Codec {
 public:
  Sha1V4(Bytes key, Bytes iv) : key_(std::move(key)), iv_(std::move(iv)) {}
  Status Decode(Bytes& out, Bytes& in) override {
    size_t off = 0;
    for (;;) {
      const uint8_t* p = in.data() + off;
      size_t have = in.size() - off;
      if (!authed_) {
        if (have < 2) break;
        size_t L = be16(p);
        if (have < L) break;
        // The CRC covers the length, the protocol's name and the key, so it fails for a wrong key
        // even before the HMAC is tried.
        Bytes check = {p[0], p[1]};
        check.insert(check.end(), {'a', 'u', 't', 'h', '_', 's', 'h', 'a', '1', '_', 'v', '4'});
        check.insert(check.end(), key_.begin(), key_.end());
        if (uint32_t(crc32(0, check.data(), uInt(check.size()))) != le32(p + 2)) return Error::New("sha1 auth crc");
        // Keyed with IV then key, over all but its own last 10 bytes; this ties the packet to this
        // very connection.
        auto tag = tools::HmacSHA1(cat(iv_, key_), std::span<const uint8_t>(p, L - 10));
        if (std::memcmp(tag.data(), p + L - 10, 10) != 0) return Error::New("sha1 auth tag");
        // The padding length counts its own field. A first byte below 255 is the length itself;
        // 255 says that the next two bytes hold it. With 5 there, the payload starts at 6 + 5 + 12
        // = 23, the 12 being the identity fields, which are skipped.
        size_t pad = p[6] < 255 ? p[6] : be16(p + 7);
        size_t start = 6 + pad + 12;
        out.insert(out.end(), p + start, p + L - 10);
        authed_ = true;
        off += L;
        continue;
      }
      if (have < 4) break;
      // Only the low 16 bits of the CRC travel, little-endian. They vouch for the length before
      // the code waits for that many bytes.
      if ((crc32(0, p, 2) & 0xffff) != le16(p + 2)) return Error::New("sha1 data crc");
      size_t L = be16(p);
      if (have < L) break;
      if (uint32_t(adler32(1, p, uInt(L - 4))) != le32(p + L - 4)) return Error::New("sha1 data adler");
      // The padding field counts itself again, so a 1 means no padding and the payload starts at
      // 5.
      size_t start = 4 + (p[4] < 255 ? p[4] : be16(p + 5));
      out.insert(out.end(), p + start, p + L - 4);
      off += L;
    }
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }
  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(8100, data.size() - off);
      // Up to 299 bytes of padding on small pieces and none above 1200, so that both the short and
      // the long padding form reach the client.
      size_t p = n > 1200 ? 0 : rnd(300);
      // The length counts the whole packet: 2 for itself, 2 of CRC, 1 or 3 for the padding field,
      // and 4 of Adler-32. With n = 100, p = 50 gives 159 and p = 200 gives 311.
      size_t L = p < 128 ? n + p + 9 : n + p + 11;
      size_t s = out.size();
      out.insert(out.end(), {uint8_t(L >> 8), uint8_t(L)});
      uint32_t crc = crc32(0, out.data() + s, 2);
      out.insert(out.end(), {uint8_t(crc), uint8_t(crc >> 8)});
      if (p < 128)
        out.push_back(uint8_t(p + 1));
      else
        out.insert(out.end(), {0xff, uint8_t((p + 3) >> 8), uint8_t(p + 3)});
      out.resize(out.size() + p);
      out.insert(out.end(), data.begin() + long(off), data.begin() + long(off + n));
      putLE32(out, uint32_t(adler32(1, out.data() + s, uInt(out.size() - s))));
      off += n;
    }
  }

 private:
  Bytes key_, iv_;
  bool authed_ = false;
};

// Opens with a packet that names the user, then numbers each data packet and mixes the number into
// its HMAC key, so a lost, repeated or reordered packet fails its check. Each direction has a
// counter of its own.
class AES128 final : public Codec {
 public:
  AES128(Bytes key, Bytes iv, User u, bool sha1) : key_(std::move(key)), iv_(std::move(iv)), u_(std::move(u)), sha1_(sha1) {}
  Status Decode(Bytes& out, Bytes& in) override {
    size_t off = 0;
    for (;;) {
      const uint8_t* p = in.data() + off;
      size_t have = in.size() - off;
      if (!authed_) {
        // The fixed front: 1 byte with its 6-byte hash, the 4-byte user id, the 16-byte identity
        // block and a 4-byte tag over the last two.
        if (have < 31) break;
        Bytes mk = cat(iv_, key_);
        if (!eq(mac(mk, std::span<const uint8_t>(p, 1)), p + 1, 6)) return Error::New("aes128 check head");
        if (!eq(mac(mk, std::span<const uint8_t>(p + 7, 20)), p + 27, 4)) return Error::New("aes128 identity tag");
        if (u_.fixed && std::memcmp(p + 7, u_.id.data(), 4) != 0) return Error::New("aes128 unknown user");
        Bytes id = OpenIdentity(u_.key, sha1_ ? "auth_aes128_sha1" : "auth_aes128_md5", p + 11);
        size_t total = le16(id.data() + 12), pad = le16(id.data() + 14);
        // 31 bytes of front and 4 of closing tag must fit beside the padding; a smaller total
        // would make the payload range below run backwards.
        if (total < 35 + pad) return Error::New("aes128 identity lengths");
        // Nothing has been recorded yet, so the next call repeats the checks above on the same
        // bytes and gets the same result.
        if (have < total) break;
        if (!eq(mac(u_.key, std::span<const uint8_t>(p, total - 4)), p + total - 4, 4)) return Error::New("aes128 auth tag");
        out.insert(out.end(), p + 31 + pad, p + total - 4);
        authed_ = true;
        off += total;
        continue;
      }
      if (have < 4) break;
      // One key serves both hashes of the packet, the 2-byte one on the length and the 4-byte one
      // on the rest.
      Bytes k = counterKey(u_.key, recv_);
      if (!eq(mac(k, std::span<const uint8_t>(p, 2)), p + 2, 2)) return Error::New("aes128 data mac");
      size_t L = le16(p);
      if (have < L) break;
      if (!eq(mac(k, std::span<const uint8_t>(p, L - 4)), p + L - 4, 4)) return Error::New("aes128 data tag");
      // Counted only after the whole packet has passed. Were it counted before the wait for more
      // bytes, the retry would check the same packet under the wrong number.
      ++recv_;
      size_t start = 4 + (p[4] < 255 ? p[4] : le16(p + 5));
      out.insert(out.end(), p + start, p + L - 4);
      off += L;
    }
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }
  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(8100, data.size() - off);
      size_t p = n > 1200 ? 0 : rnd(300);
      // Taken once a piece, not once a call: a write of 10000 bytes becomes pieces of 8100 and
      // 1900 with two numbers.
      Bytes k = counterKey(u_.key, pack_++);
      size_t L = p < 128 ? n + p + 9 : n + p + 11;
      size_t s = out.size();
      out.insert(out.end(), {uint8_t(L), uint8_t(L >> 8)});
      auto t = mac(k, std::span<const uint8_t>(out.data() + s, 2));
      out.insert(out.end(), t.begin(), t.begin() + 2);
      if (p < 128)
        out.push_back(uint8_t(p + 1));
      else
        out.insert(out.end(), {0xff, uint8_t(p + 3), uint8_t((p + 3) >> 8)});
      out.resize(out.size() + p);
      out.insert(out.end(), data.begin() + long(off), data.begin() + long(off + n));
      // Covers everything in the packet so far, the length's own hash included, so it has to come
      // last.
      auto t2 = mac(k, std::span<const uint8_t>(out.data() + s, out.size() - s));
      out.insert(out.end(), t2.begin(), t2.begin() + 4);
      off += n;
    }
  }

 private:
  // Gives 16 or 20 bytes; callers compare or send only the first few, so either hash fits the same
  // layout.
  Bytes mac(std::span<const uint8_t> k, std::span<const uint8_t> d) const {
    if (sha1_) {
      auto h = tools::HmacSHA1(k, d);
      return Bytes(h.begin(), h.end());
    }
    auto h = tools::HmacMD5(k, d);
    return Bytes(h.begin(), h.end());
  }
  static bool eq(const Bytes& a, const uint8_t* b, size_t n) { return std::memcmp(a.data(), b, n) == 0; }

  Bytes key_, iv_;
  User u_;
  bool sha1_;
  bool authed_ = false;
  uint32_t recv_ = 1, pack_ = 1;
};

// Links packets into two chains of hashes. ch_ holds the hash of the client's latest packet and
// sh_ that of the server's; each one masks the next length in its direction and feeds the next
// padding size. One missed or extra packet therefore garbles everything after it.
class Chain final : public Codec {
 public:
  using Hash = std::array<uint8_t, 16>;
  Chain(Bytes key, Bytes iv, User u, bool b) : key_(std::move(key)), iv_(std::move(iv)), u_(std::move(u)), b_(b) {
    if (b_) lists_ = sp::ChainBSizeLists(key_);
    packKey_ = counterKey(u_.key, 0);
  }
  Status Decode(Bytes& out, Bytes& in) override {
    size_t off = 0;
    for (;;) {
      const uint8_t* p = in.data() + off;
      size_t have = in.size() - off;
      if (!authed_) {
        // 4 random bytes, 8 of their hash, 4 of masked user id, the 16-byte identity block and a
        // 4-byte tag.
        if (have < 36) break;
        ch_ = tools::HmacMD5(cat(iv_, key_), std::span<const uint8_t>(p, 4));
        if (std::memcmp(ch_.data(), p + 4, 8) != 0) return Error::New("chain auth hash");
        // The two hashes of this packet begin the two chains: ch_ the client's, sh_ the server's.
        // All 16 bytes are kept, though only 8 and 4 of them travelled.
        sh_ = tools::HmacMD5(u_.key, std::span<const uint8_t>(p + 12, 20));
        if (std::memcmp(sh_.data(), p + 32, 4) != 0) return Error::New("chain identity tag");
        uint32_t uid = le32(p + 12) ^ le32(ch_.data() + 8);
        if (u_.fixed && uid != le32(u_.id.data())) return Error::New("chain unknown user");
        Bytes id = OpenIdentity(u_.key, b_ ? "auth_chain_b" : "auth_chain_a", p + 16);
        overhead_ = le16(id.data() + 12);
        // Needs ch_ as the opening packet left it; the first data packet replaces it. Both
        // directions use this key but keep separate RC4 states, since each advances with its own
        // bytes.
        auto k = ss::Kdf(sp::Base64(u_.key) + sp::Base64(ch_), 16);
        dec_ = std::make_unique<ss::Rc4>(k);
        enc_ = std::make_unique<ss::Rc4>(k);
        authed_ = true;
        off += 36;
        continue;
      }
      if (have < 4) break;
      // The length is masked with the last two bytes of the previous hash. For a packet still
      // incomplete, ch_ and recv_ stay as they are, so the next call unmasks the same value.
      size_t d = le16(p) ^ le16(ch_.data() + 14);
      uint64_t r = padding(d, ch_, cg_);
      size_t L = d + r;
      // A mask or chain out of step gives a random length; the limit turns that into an error
      // instead of a long wait for bytes that won't come.
      if (L >= 4096) return Error::New("chain data length");
      if (have < L + 4) break;
      auto h = tools::HmacMD5(counterKey(u_.key, recv_), std::span<const uint8_t>(p, L + 2));
      if (std::memcmp(h.data(), p + L + 2, 2) != 0) return Error::New("chain data hash");
      ch_ = h;
      // Padding may stand on both sides of the payload. ChainStart draws from the generator that
      // padding has just used, so the order of the two calls is part of the format.
      size_t start = 2 + (d > 0 && r > 0 ? sp::ChainStart(r, cg_) : 0);
      size_t at = out.size();
      out.insert(out.end(), p + start, p + start + d);
      // Only payload goes through RC4, never the padding; running it over other bytes would put
      // the key stream out of step. With d = 100 and r = 40 the packet takes 144 bytes but the
      // cipher advances by 100.
      dec_->XOR(out.data() + at, d);
      ++recv_;
      off += L + 4;
    }
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }
  void Encode(Bytes& out, std::span<const uint8_t> data) override {
    Bytes first;
    std::span<const uint8_t> payload = data;
    if (first_) {
      // The client drops the first two bytes of the first packet.
      first = {uint8_t(rnd(256)), uint8_t(rnd(256))};
      first.insert(first.end(), data.begin(), data.end());
      payload = first;
      first_ = false;
    }
    out.reserve(out.size() + payload.size() + payload.size() / 2 + 64);
    for (size_t off = 0; off < payload.size();) {
      size_t n = std::min<size_t>(2800, payload.size() - off);
      size_t s = out.size();
      // The old sh_ is needed for both the mask and the padding size, so it may be replaced only
      // at the end of the piece.
      uint16_t len = uint16_t(n) ^ le16(sh_.data() + 14);
      out.insert(out.end(), {uint8_t(len), uint8_t(len >> 8)});
      uint64_t r = padding(n, sh_, sg_);
      uint64_t st = r == 0 ? 0 : sp::ChainStart(r, sg_);
      out.resize(out.size() + st);
      size_t at = out.size();
      out.insert(out.end(), payload.begin() + long(off), payload.begin() + long(off + n));
      enc_->XOR(out.data() + at, n);
      // The rest of the padding goes behind the payload, so both parts together come to r, the
      // size the client works out for itself.
      out.resize(out.size() + (r - st));
      setCounter(pack_++);
      // The full hash is kept for the next piece though 2 bytes are sent; the client computes the
      // same 16 bytes from the packet.
      sh_ = tools::HmacMD5(packKey_, std::span<const uint8_t>(out.data() + s, out.size() - s));
      out.insert(out.end(), sh_.begin(), sh_.begin() + 2);
      off += n;
    }
  }

 private:
  // The b variant picks from size lists made from the key and takes the overhead the client
  // declared in its identity block; the a variant needs neither.
  uint64_t padding(size_t n, const Hash& h, tools::XorShift128Plus& g) const {
    if (b_) return sp::ChainBPadding(n, h, g, lists_, overhead_);
    return sp::ChainAPadding(n, h, g);
  }
  // Overwrites the four bytes that the constructor reserved behind the user key, which saves
  // building a new key for each packet.
  void setCounter(uint32_t n) {
    uint8_t* p = packKey_.data() + packKey_.size() - 4;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(n >> (8 * i));
  }

  Bytes key_, iv_, packKey_;
  User u_;
  bool b_;
  bool authed_ = false, first_ = true;
  int overhead_ = 0;
  uint32_t recv_ = 1, pack_ = 1;
  Hash ch_{}, sh_{};
  std::unique_ptr<ss::Rc4> enc_, dec_;
  tools::XorShift128Plus cg_, sg_;
  sp::ChainBLists lists_;
};

class CodecConn final : public StreamConn {
 public:
  CodecConn(StreamConnPtr c, std::unique_ptr<Codec> codec) : c_(std::move(c)), codec_(std::move(codec)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Loops until there is payload, because a read may bring only part of a packet or an opening
    // packet with none. pending_ is empty and reset whenever Decode appends to it.
    while (!pending_.Has()) {
      uint8_t tmp[16384];
      auto n = co_await c_->Read(tmp);
      if (!n.ok()) co_return n.error();
      under_.insert(under_.end(), tmp, tmp + *n);
      if (auto st = codec_->Decode(pending_.buf, under_); !st.ok()) co_return st.error();
    }
    co_return pending_.Take(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    codec_->Encode(out, b);
    if (auto w = co_await c_->Write(out); !w.ok()) co_return w.error();
    // Reports the caller's byte count; the framed packets are longer, and a caller would take
    // their size for a wrong count.
    co_return b.size();
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::unique_ptr<Codec> codec_;
  Bytes under_;
  Pending pending_;
};

// Datagram wrapping, server side: the client's datagram opened, replies made.
struct PacketCodec {
  Settings s;
  Keys k;
  User u;

  // The SOCKS5 address and payload, or an error.
  Result<Bytes> Open(std::span<uint8_t> d) const {
    // The tag is the last 4 bytes, keyed with the user key, and the 4 before it are cut off with
    // it: a 50-byte datagram leaves 42.
    if (s.protocol.rfind("auth_aes128", 0) == 0) {
      if (d.size() < 8) return Error::New("short");
      Bytes t = mac(u.key, d.first(d.size() - 4));
      if (std::memcmp(t.data(), d.data() + d.size() - 4, 4) != 0) return Error::New("udp tag");
      return Bytes(d.begin(), d.end() - 8);
    }
    if (s.protocol.rfind("auth_chain", 0) == 0) {
      if (d.size() < 8) return Error::New("short");
      auto c = tools::HmacMD5(u.key, d.first(d.size() - 1));
      if (c[0] != d.back()) return Error::New("udp check");
      // The tail is 3 bytes that seed the padding size and the RC4 key, 4 that are skipped, and
      // the check byte. The padding, 0 to 126 bytes, lies before the tail and its size isn't sent,
      // so the length is tested again once r is known.
      auto m = tools::HmacMD5(k.key, d.subspan(d.size() - 8, 3));
      tools::XorShift128Plus g;
      g.InitFromBin(m);
      size_t r = size_t(g.Next() % 127);
      if (d.size() < 8 + r) return Error::New("short");
      Bytes out(d.begin(), d.end() - long(8 + r));
      ss::Rc4(ss::Kdf(sp::Base64(u.key) + sp::Base64(m), 16)).XOR(out.data(), out.size());
      return out;
    }
    return Bytes(d.begin(), d.end());
  }
  // Not the mirror of Open. An auth_aes128 reply is signed with the cipher's key, not the user's,
  // and carries no id. A chain reply hashes 7 random bytes where Open hashes 3; 60 bytes of data
  // with r = 20 become 60 + 20 + 7 + 1 = 88.
  Bytes Seal(std::span<const uint8_t> d) const {
    Bytes out(d.begin(), d.end());
    if (s.protocol.rfind("auth_aes128", 0) == 0) {
      Bytes t = mac(k.key, out);
      out.insert(out.end(), t.begin(), t.begin() + 4);
    } else if (s.protocol.rfind("auth_chain", 0) == 0) {
      uint8_t x[7];
      fill(x, 7);
      auto m = tools::HmacMD5(k.key, x);
      tools::XorShift128Plus g;
      g.InitFromBin(m);
      size_t r = size_t(g.Next() % 127);
      // Before the padding is added, so that only the data is enciphered, as the client expects.
      ss::Rc4(ss::Kdf(sp::Base64(u.key) + sp::Base64(m), 16)).XOR(out.data(), out.size());
      out.resize(out.size() + r);
      out.insert(out.end(), x, x + 7);
      auto c = tools::HmacMD5(u.key, out);
      out.push_back(c[0]);
    }
    return out;
  }
  Bytes mac(std::span<const uint8_t> key, std::span<const uint8_t> d) const {
    if (s.protocol == "auth_aes128_sha1") {
      auto h = tools::HmacSHA1(key, d);
      return Bytes(h.begin(), h.end());
    }
    auto h = tools::HmacMD5(key, d);
    return Bytes(h.begin(), h.end());
  }
};

}  // namespace ssrsrv

// Binds and starts serving in the constructor, which throws if the cipher or either socket can't
// be had. The coroutines hold State by shared pointer, so those still running when the server goes
// find it intact.
class SsrServer {
 public:
  explicit SsrServer(ssrsrv::Settings s) : st_(std::make_shared<State>()) {
    st_->s = std::move(s);
    // Keys before the user: without a protocol parameter ParseUser falls back on the cipher's key.
    st_->k = ssrsrv::MakeKeys(st_->s);
    bool chain = st_->s.protocol.rfind("auth_chain", 0) == 0;
    st_->u = ssrsrv::ParseUser(st_->s, st_->k.key, chain, st_->s.protocol == "auth_aes128_sha1");
    // TCP and UDP on one port, from the test's own block.
    port = FreeLoopbackPort();
    auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port});
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), port});
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    udp_ = *u;
    Spawn(acceptLoop(listener_, st_), "ssr test server");
    Spawn(udpLoop(udp_, st_), "ssr test udp");
  }
  ~SsrServer() {
    // Set before the sockets close, so a connection that is accepted at the same moment is not
    // served.
    st_->stopped = true;
    (void)listener_->Close();
    (void)udp_->Close();
    // The coroutines may still be adding to these containers. Closing the connections makes
    // pending reads fail, which ends the serving coroutines.
    std::lock_guard g(st_->mu);
    for (auto& c : st_->live) (void)c->Close();
    for (auto& [_, r] : st_->relays) (void)r->Close();
  }
  SsrServer(const SsrServer&) = delete;
  SsrServer& operator=(const SsrServer&) = delete;

  uint16_t port = 0;
  // Counts streams whose destination was reached and datagrams sent on, in one number.
  int Served() const { return st_->served.load(); }
  int Failed() const { return st_->failed.load(); }
  std::string LastFailure() const {
    std::lock_guard g(st_->mu);
    return st_->lastFailure;
  }
  // One entry a connection that got past its IV: the HTTP request head or the ticket hello's
  // server name. It is added even if the destination then fails, and stays empty for other obfs
  // kinds.
  std::vector<std::string> Requests() const {
    std::lock_guard g(st_->mu);
    return st_->requests;
  }

 private:
  // The settings, keys and user are written before the coroutines start and only read afterwards,
  // so they need no lock. The flag and counters are atomic; everything below mu is used under it.
  struct State {
    ssrsrv::Settings s;
    ssrsrv::Keys k;
    ssrsrv::User u;
    std::atomic<bool> stopped{false};
    std::atomic<int> served{0}, failed{0};
    mutable std::mutex mu;
    std::string lastFailure;
    std::vector<std::string> requests;
    std::vector<StreamConnPtr> live;
    std::map<std::string, std::shared_ptr<net::socket::UdpConn>> relays;
  };

  static void fail(const std::shared_ptr<State>& st, const std::string& why) {
    std::lock_guard g(st->mu);
    // The text is set before the count rises, so a test that sees the new count finds its reason.
    st->lastFailure = why;
    ++st->failed;
  }

  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok() || st->stopped) co_return;
      {
        std::lock_guard g(st->mu);
        st->live.push_back(*c);
      }
      Spawn(serve(*c, st), "ssr test connection");
    }
  }

  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    namespace s = ssrsrv;
    StreamConnPtr c = raw;
    std::shared_ptr<s::HttpServerConn> http;
    std::shared_ptr<s::TicketServerConn> ticket;
    const auto& o = st->s.obfs;
    if (o == "http_simple" || o == "http_post") {
      http = std::make_shared<s::HttpServerConn>(c, st->s.splitAnswer);
      c = http;
    } else if (o == "random_head") {
      c = std::make_shared<s::RandomHeadServerConn>(c);
    } else if (o == "tls1.2_ticket_auth" || o == "tls1.2_ticket_fastauth") {
      ticket = std::make_shared<s::TicketServerConn>(c, st->k.key);
      c = ticket;
    }
    c = st->k.cipher->StreamConn(c);
    s::Bytes iv;
    // Only stream ciphers have an IV to read; for others it stays empty. This is the first read on
    // the stack, so it also sets off the obfs handshake below.
    if (auto* sc = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(c.get())) {
      auto r = co_await sc->ObtainReadIV();
      if (!r.ok()) {
        fail(st, "iv: " + r.error().Message());
        (void)raw->Close();
        co_return;
      }
      iv = *r;
    }
    const auto& p = st->s.protocol;
    std::unique_ptr<s::Codec> codec;
    if (p == "auth_sha1_v4") codec = std::make_unique<s::Sha1V4>(st->k.key, iv);
    if (p == "auth_aes128_md5" || p == "auth_aes128_sha1")
      codec = std::make_unique<s::AES128>(st->k.key, iv, st->u, p == "auth_aes128_sha1");
    if (p == "auth_chain_a" || p == "auth_chain_b")
      codec = std::make_unique<s::Chain>(st->k.key, iv, st->u, p == "auth_chain_b");
    if (codec) c = std::make_shared<s::CodecConn>(c, std::move(codec));
    auto dst = co_await transport::socks5::ReadAddr0(*c);
    // By now the obfs layer has read its head, if one came, which is why its record is taken only
    // after the destination.
    if (http) {
      std::lock_guard g(st->mu);
      st->requests.push_back(http->request);
    }
    if (ticket) {
      std::lock_guard g(st->mu);
      st->requests.push_back(ticket->serverName);
    }
    if (!dst.ok()) {
      fail(st, "destination: " + dst.error().Message());
      (void)raw->Close();
      co_return;
    }
    auto ip = IpAddr::Parse(dst->Host());
    if (!ip.ok()) {
      fail(st, "destination not an IP: " + dst->Host());
      (void)raw->Close();
      co_return;
    }
    AddrPort to{*ip, dst->Port()};
    auto up = co_await net::socket::TcpConn::Connect(to);
    if (!up.ok()) {
      fail(st, "dial: " + up.error().Message());
      (void)raw->Close();
      co_return;
    }
    ++st->served;
    co_await net::Relay(c, *up);
    (void)c->Close();
  }

  // Runs once for each client address and carries replies for as long as the relay socket lives;
  // closing that socket in the destructor fails the read and ends it.
  static awaitable<void> relayBack(std::shared_ptr<net::socket::UdpConn> relay, std::shared_ptr<net::socket::UdpConn> udp,
                                   AddrPtr client, std::shared_ptr<State> st) {
    namespace s = ssrsrv;
    s::PacketCodec pcodec{st->s, st->k, st->u};
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await relay->ReadFrom(b);
      if (!r.ok()) co_return;
      auto from = transport::socks5::ParseAddrToSocksAddr(r->second);
      if (!from) continue;
      s::Bytes plain(from->Bytes().begin(), from->Bytes().end());
      plain.insert(plain.end(), b.begin(), b.begin() + long(r->first));
      // The protocol's seal goes inside the cipher, the reverse of udpLoop, which opens the cipher
      // first.
      auto sealed = pcodec.Seal(plain);
      s::Bytes packet(sealed.size() + st->k.cipher->Overhead());
      auto pk = st->k.cipher->Pack(packet, sealed);
      if (!pk.ok()) continue;
      if (!(co_await udp->WriteTo(*pk, client)).ok()) co_return;
    }
  }

  static awaitable<void> udpLoop(std::shared_ptr<net::socket::UdpConn> udp, std::shared_ptr<State> st) {
    namespace s = ssrsrv;
    s::PacketCodec pcodec{st->s, st->k, st->u};
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await udp->ReadFrom(b);
      if (!r.ok()) co_return;
      auto plain = st->k.cipher->Unpack(std::span<uint8_t>(b.data(), r->first));
      if (!plain.ok()) {
        // A bad datagram is noted and dropped, and the loop goes on: one client's mistake must not
        // stop the others.
        fail(st, "udp cipher");
        continue;
      }
      auto opened = pcodec.Open(*plain);
      if (!opened.ok()) {
        fail(st, "udp: " + opened.error().Message());
        continue;
      }
      size_t al = transport::shadowsocks::SocksAddrLen(*opened);
      AddrPtr to = al ? transport::shadowsocks::SocksAddrToUDP(std::span<const uint8_t>(opened->data(), al)) : nullptr;
      if (!to) {
        fail(st, "udp address");
        continue;
      }
      std::shared_ptr<net::socket::UdpConn> relay;
      {
        std::lock_guard g(st->mu);
        // Keyed by the client's address, so later datagrams leave from the same socket and their
        // replies find the way back to that client.
        auto& slot = st->relays[r->second->String()];
        if (!slot) {
          auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
          if (!u.ok()) continue;
          slot = *u;
          Spawn(relayBack(slot, udp, r->second, st), "ssr test udp relay");
        }
        // Copied out so that the lock is released before the send is awaited.
        relay = slot;
      }
      ++st->served;
      (void)co_await relay->WriteTo(std::span<const uint8_t>(opened->data() + al, opened->size() - al), to);
    }
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<net::socket::UdpConn> udp_;
};

}  // namespace krav::testsupport
