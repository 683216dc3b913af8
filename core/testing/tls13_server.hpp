// A small TLS 1.3 server for the client engine's tests: X25519 only (a
// HelloRetryRequest when the hello has no X25519 share), AES-128-GCM or
// ChaCha20-Poly1305, an ECDSA P-256 certificate made on the spot, ALPN
// echo, then an echo of application data. It can act as the client-facing
// server of Encrypted Client Hello: accept (decrypt the inner hello and
// confirm it in the ServerHello random), reject (finish on the outer hello
// and hand out retry configs), or ignore the extension. No Debian server
// speaks ECH, and the TLS library cannot set the ServerHello random the
// confirmation needs, hence this server.
//
// Test code: one io_context on its own thread, every connection a coroutine
// with a deadline, every length it reads checked against its enclosing
// field.
#pragma once

#include "common/async.hpp"
#include "common/netip.hpp"
#include "component/ech/echparser.hpp"
#include "component/ech/hpke.hpp"
#include "component/ech/key.hpp"
#include "component/tls/x509.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace krav::testsupport {

// OpenECH reads the mode only when the first hello has an encrypted_client_hello extension and
// ECHKeys is not empty; without keys all three modes behave alike. Under Reject the extension is
// still parsed, so a malformed one ends the handshake with an alert.
enum class ECHMode {
  Accept,  // decrypt the inner hello when a key opens it; else reject
  Reject,  // never decrypt; finish on the outer hello with retry configs
  Ignore,  // behave as a server without ECH
};

// The server keeps its own const copy, and its sessions refer to that copy, so changing the
// caller's object after construction has no effect on a running server.
struct TestTLS13ServerOptions {
  // DNS names of the server certificate.
  std::vector<std::string> CertNames{"localhost"};
  // Under Accept the keys are tried in this order until one opens the payload. Two keys may share
  // a config id, since a key that fails to decrypt is passed over.
  std::vector<component::ech::ECHServerKey> ECHKeys;
  ECHMode Mode = ECHMode::Accept;
  // Sent in EncryptedExtensions on rejection; empty: the list of ECHKeys.
  std::vector<uint8_t> RetryConfigs;
  // A HelloRetryRequest even when the first hello has an X25519 share (it
  // then asks for a cookie only: asking for a share sent already is illegal).
  bool ForceHelloRetry = false;
  // The server's order of preference.
  std::vector<uint16_t> CipherSuites{component::utls::TLS_AES_128_GCM_SHA256,
                                     component::utls::TLS_CHACHA20_POLY1305_SHA256};
  // Bounds each connection, handshake and echo together.
  std::chrono::seconds Deadline = kWait;
};

// What the server saw on one connection.
struct TestTLS13Seen {
  // Set once the application keys are in place. A failure during the echo leaves it true with
  // Error filled in, so a test for a clean run looks at both.
  bool Completed = false;  // the client's Finished checked
  // Stays empty when the client ends the echo with close_notify or by closing the stream. The same
  // end of stream during the handshake is recorded as "EOF".
  std::string Error;       // why the connection ended early
  // Taken from the first hello; a second hello after a retry does not update it.
  std::string OuterServerName;
  std::string InnerServerName;  // only when the inner hello was decrypted
  bool OfferedECH = false;      // the first hello had an ECH extension (GREASE too)
  bool ECHAccepted = false;
  bool SentRetryConfigs = false;
  bool HelloRetry = false;
  uint16_t CipherSuite = 0;
  std::string ALPN;
  // Starts at -1 because 0 is a real description, that of close_notify.
  int PeerAlert = -1;  // the description of an alert the client sent
  // Grows after a record's echo has been written in full, so a failed write is not counted.
  size_t EchoedBytes = 0;
};

namespace tls13srv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
namespace utls = component::utls;
namespace hpke = component::ech::hpke;
namespace ba = boost::asio;
using tcp = ba::ip::tcp;

inline constexpr uint16_t kExtECH = 0xfe0d;
inline constexpr uint16_t kExtECHOuterExtensions = 0xfd00;
inline constexpr uint8_t kECHTypeOuter = 0;
inline constexpr uint8_t kECHTypeInner = 1;
inline constexpr uint8_t kAlertECHRequired = 121;

inline void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
// Network byte order, as in all TLS integers: 0xfe0d is appended as fe, then 0d.
inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutU24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutBytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
// The length goes out as one byte, so the caller keeps v to 255 bytes; PutVec16 and PutVec24 have
// the matching limits of two and three bytes.
inline void PutVec8(Bytes& b, ByteView v) {
  PutU8(b, static_cast<uint8_t>(v.size()));
  PutBytes(b, v);
}
inline void PutVec16(Bytes& b, ByteView v) {
  PutU16(b, static_cast<uint16_t>(v.size()));
  PutBytes(b, v);
}
inline void PutVec24(Bytes& b, ByteView v) {
  PutU24(b, v.size());
  PutBytes(b, v);
}
// Borrows the string's storage without copying, so the string must outlive the view.
inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Checked reads inside one enclosing field.
class Cursor {
 public:
  explicit Cursor(ByteView b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.size() - off_ < 1) return false;
    v = b_[off_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() - off_ < 2) return false;
    v = static_cast<uint16_t>(b_[off_] << 8 | b_[off_ + 1]);
    off_ += 2;
    return true;
  }
  // Either the whole field is there and the cursor moves past it, or nothing changes. The result
  // points into the enclosing buffer and is valid only as long as that buffer is.
  bool Take(size_t n, ByteView& out) {
    if (b_.size() - off_ < n) return false;
    out = b_.subspan(off_, n);
    off_ += n;
    return true;
  }
  // When the length is read but the body is short, the cursor stays behind the length byte.
  // Callers give up on the first false, so they never read on from there.
  bool Vec8(ByteView& out) {
    uint8_t n = 0;
    return U8(n) && Take(n, out);
  }
  bool Vec16(ByteView& out) {
    uint16_t n = 0;
    return U16(n) && Take(n, out);
  }
  size_t Offset() const { return off_; }
  bool Empty() const { return off_ == b_.size(); }
  ByteView Rest() const { return b_.subspan(off_); }

 private:
  ByteView b_;
  // Never passes b_.size(): each read compares with the bytes left before it advances. That is why
  // the subtraction in those checks cannot wrap around.
  size_t off_ = 0;
};

// Owns a copy of the extension's bytes, so it outlives the record it came from. Offset still leads
// back into the raw body, which ParseECHOuter needs to locate the payload for the AAD.
struct HelloExt {
  uint16_t Type = 0;
  Bytes Data;
  size_t Offset = 0;  // of Data within the hello body
};

// Extensions stay in wire order. MarshalClientHello writes them back in that order, and
// DecodeInner depends on the outer hello's order to resolve references.
struct ClientHello {
  uint16_t LegacyVersion = 0;
  std::array<uint8_t, 32> Random{};
  Bytes SessionId;
  std::vector<uint16_t> CipherSuites;
  Bytes Compression;
  std::vector<HelloExt> Extensions;

  // Returns a pointer into Extensions, valid until the vector or the hello is replaced. The first
  // match is the only one, as hellos with a repeated type are refused when parsed.
  const HelloExt* Find(uint16_t type) const {
    for (const auto& e : Extensions)
      if (e.Type == type) return &e;
    return nullptr;
  }
};

// A failure with the alert it sends; 0 sends none (the stream is gone or
// the peer ended it).
struct Fail {
  uint8_t Alert = utls::kAlertInternalError;
  std::string Text;
};
template <class T>
using Res = std::variant<T, Fail>;

// Works for each Res<T>, because Fail is the second alternative of the variant. After it returns
// false, std::get<0> is the value.
inline bool Failed(const auto& r) { return r.index() == 1; }

inline bool HasDuplicates(const std::vector<HelloExt>& exts) {
  for (size_t i = 0; i < exts.size(); ++i)
    for (size_t j = i + 1; j < exts.size(); ++j)
      if (exts[i].Type == exts[j].Type) return true;
  return false;
}

// A ClientHello body; zeroPadding lets zero bytes follow (the padding of an
// EncodedClientHelloInner).
inline Res<ClientHello> ParseClientHello(ByteView body, bool zeroPadding) {
  const Fail decode{utls::kAlertDecodeError, "malformed ClientHello"};
  Cursor c(body);
  ClientHello h;
  ByteView random, sid, suites, comp, exts;
  // The fields are read strictly in wire order and the chain stops at the first that fails. Suites
  // must be a non-empty list of whole 16-bit values and the session id at most 32 bytes, so the
  // loop below can read pairs without further checks.
  if (!c.U16(h.LegacyVersion) || !c.Take(32, random) || !c.Vec8(sid) || sid.size() > 32 || !c.Vec16(suites) ||
      suites.empty() || suites.size() % 2 != 0 || !c.Vec8(comp) || comp.empty())
    return decode;
  std::copy(random.begin(), random.end(), h.Random.begin());
  h.SessionId.assign(sid.begin(), sid.end());
  for (size_t i = 0; i < suites.size(); i += 2) h.CipherSuites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  h.Compression.assign(comp.begin(), comp.end());
  // The extensions block is required: a hello that ends after the compression methods is refused
  // as malformed.
  if (!c.Vec16(exts)) return decode;
  // The cursor now stands behind the block, so stepping back by its size gives its start. With a
  // 32-byte session id, one suite and one compression method that is 2+32+33+4+2+2 = 75.
  const size_t extsStart = c.Offset() - exts.size();
  Cursor e(exts);
  while (!e.Empty()) {
    HelloExt x;
    ByteView data;
    if (!e.U16(x.Type) || !e.Vec16(data)) return decode;
    x.Data.assign(data.begin(), data.end());
    // Again measured back from the end of the data. For the first extension of a block starting at
    // 75, type and length take 4 bytes, so its data starts at 79 in the body.
    x.Offset = extsStart + e.Offset() - data.size();
    h.Extensions.push_back(std::move(x));
  }
  // Without zeroPadding a single trailing byte is an error; with it, only a byte other than zero
  // is.
  for (uint8_t b : c.Rest())
    if (!zeroPadding || b != 0) return decode;
  if (HasDuplicates(h.Extensions)) return Fail{utls::kAlertIllegalParameter, "duplicate extension in ClientHello"};
  return h;
}

// Rebuilds the whole message, handshake header included. An accepted inner hello arrives in a
// shortened encoding, while the transcript must hash the full form the client hashed, so Handshake
// calls this after DecodeInner has restored the session id and the referenced extensions.
inline Bytes MarshalClientHello(const ClientHello& h) {
  Bytes body;
  PutU16(body, h.LegacyVersion);
  PutBytes(body, h.Random);
  PutVec8(body, h.SessionId);
  Bytes suites;
  for (uint16_t s : h.CipherSuites) PutU16(suites, s);
  PutVec16(body, suites);
  PutVec8(body, h.Compression);
  Bytes exts;
  for (const auto& x : h.Extensions) {
    PutU16(exts, x.Type);
    PutVec16(exts, x.Data);
  }
  PutVec16(body, exts);
  return utls::MarshalHandshake(utls::kTypeClientHello, body);
}

// The host_name of server_name; "" when absent or malformed.
inline std::string ServerNameOf(const ClientHello& h) {
  const HelloExt* x = h.Find(utls::kExtServerName);
  if (!x) return {};
  Cursor c(x->Data);
  ByteView list;
  if (!c.Vec16(list)) return {};
  Cursor l(list);
  while (!l.Empty()) {
    uint8_t type = 0;
    ByteView name;
    if (!l.U8(type) || !l.Vec16(name)) return {};
    // Type 0 is host_name; entries of other types are skipped and the first host_name wins.
    if (type == 0) return std::string(name.begin(), name.end());
  }
  return {};
}

// An absent and a malformed extension both give an empty list. Neither caller needs the
// difference: Handshake then finds no TLS 1.3, and DecodeInner refuses the inner hello.
inline std::vector<uint16_t> VersionsOf(const ClientHello& h) {
  std::vector<uint16_t> out;
  const HelloExt* x = h.Find(utls::kExtSupportedVersions);
  if (!x) return out;
  Cursor c(x->Data);
  ByteView list;
  if (!c.Vec8(list) || list.size() % 2 != 0) return {};
  for (size_t i = 0; i < list.size(); i += 2) out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

inline bool OffersGroup(const ClientHello& h, uint16_t group) {
  const HelloExt* x = h.Find(utls::kExtSupportedGroups);
  if (!x) return false;
  for (uint16_t g : utls::ParseU16List(x->Data))
    if (g == group) return true;
  return false;
}

// The key_exchange of the share of group; none when absent.
inline Res<std::optional<Bytes>> KeyShareOf(const ClientHello& h, uint16_t group) {
  const HelloExt* x = h.Find(utls::kExtKeyShare);
  // Absence is not an error: an empty optional, here or when no entry matches the group, is what
  // makes Handshake ask for a retry. Only a broken encoding returns Fail.
  if (!x) return std::optional<Bytes>();
  Cursor c(x->Data);
  ByteView list;
  if (!c.Vec16(list) || !c.Empty()) return Fail{utls::kAlertDecodeError, "malformed key_share"};
  Cursor l(list);
  while (!l.Empty()) {
    uint16_t g = 0;
    ByteView key;
    if (!l.U16(g) || !l.Vec16(key)) return Fail{utls::kAlertDecodeError, "malformed key_share"};
    if (g == group) return std::optional<Bytes>(Bytes(key.begin(), key.end()));
  }
  return std::optional<Bytes>();
}

// The first protocol of the client's ALPN list; "" when none.
inline std::string FirstALPN(const ClientHello& h) {
  // Only the first name is read, since the server selects whatever the client prefers instead of
  // holding a list of its own. A zero-length name looks like no ALPN at all.
  const HelloExt* x = h.Find(utls::kExtALPN);
  if (!x) return {};
  Cursor c(x->Data);
  ByteView list, name;
  if (!c.Vec16(list)) return {};
  Cursor l(list);
  if (!l.Vec8(name)) return {};
  return std::string(name.begin(), name.end());
}

// The outer ECH extension's fields.
struct ECHOuter {
  uint16_t KDF = 0, AEAD = 0;
  uint8_t ConfigID = 0;
  Bytes Enc;
  Bytes Payload;
  size_t PayloadOffset = 0;  // within the hello body
};

inline Res<ECHOuter> ParseECHOuter(const HelloExt& x) {
  Cursor c(x.Data);
  uint8_t type = 0;
  if (!c.U8(type)) return Fail{utls::kAlertDecodeError, "malformed encrypted_client_hello"};
  if (type != kECHTypeOuter) return Fail{utls::kAlertIllegalParameter, "encrypted_client_hello of type inner in the outer hello"};
  ECHOuter o;
  ByteView enc, payload;
  // An empty enc passes here because the second hello after a retry must have one; OpenSecondECH
  // checks that. An empty payload can never be valid, and nothing may follow it.
  if (!c.U16(o.KDF) || !c.U16(o.AEAD) || !c.U8(o.ConfigID) || !c.Vec16(enc) || !c.Vec16(payload) ||
      payload.empty() || !c.Empty())
    return Fail{utls::kAlertDecodeError, "malformed encrypted_client_hello"};
  o.Enc.assign(enc.begin(), enc.end());
  o.Payload.assign(payload.begin(), payload.end());
  // The payload is the last field, so its start is the cursor's end minus its size. With a 32-byte
  // enc it begins 8+32+2 = 42 bytes into the extension; for extension data at body offset 79 that
  // is offset 121.
  o.PayloadOffset = x.Offset + c.Offset() - payload.size();
  return o;
}

// ClientHelloOuterAAD: the outer body with the payload zeroed.
inline Bytes OuterAAD(ByteView outerBody, const ECHOuter& o) {
  // Must be given the same body that o was parsed from, since the offsets are used as they are.
  // Only the payload's bytes become zero; its length field and the size of the body stay, and the
  // handshake header is not part of the input.
  Bytes aad(outerBody.begin(), outerBody.end());
  std::fill(aad.begin() + static_cast<ptrdiff_t>(o.PayloadOffset),
            aad.begin() + static_cast<ptrdiff_t>(o.PayloadOffset + o.Payload.size()), 0);
  return aad;
}

// ClientHelloInner from the decrypted EncodedClientHelloInner.
inline Res<ClientHello> DecodeInner(ByteView encoded, const ClientHello& outer) {
  auto parsed = ParseClientHello(encoded, true);
  if (Failed(parsed)) return std::get<1>(parsed);
  ClientHello inner = std::move(std::get<0>(parsed));
  const Fail illegal{utls::kAlertIllegalParameter, "invalid ClientHelloInner"};
  // The encoded form leaves the session id empty. It is filled in from the outer hello, because
  // the transcript covers the complete inner hello.
  if (!inner.SessionId.empty()) return illegal;
  inner.SessionId = outer.SessionId;
  std::vector<HelloExt> exts;
  size_t next = 0;  // referenced outer extensions must come in order
  for (auto& x : inner.Extensions) {
    if (x.Type != kExtECHOuterExtensions) {
      exts.push_back(std::move(x));
      continue;
    }
    Cursor c(x.Data);
    ByteView list;
    if (!c.Vec8(list) || list.empty() || list.size() % 2 != 0 || !c.Empty())
      return Fail{utls::kAlertDecodeError, "malformed ech_outer_extensions"};
    for (size_t i = 0; i < list.size(); i += 2) {
      const uint16_t type = static_cast<uint16_t>(list[i] << 8 | list[i + 1]);
      // Pulling in the outer ECH extension would place the ciphertext inside its own plaintext, so
      // this reference is illegal.
      if (type == kExtECH) return illegal;
      while (next < outer.Extensions.size() && outer.Extensions[next].Type != type) ++next;
      // next only moves forward, even across the whole list. With outer extensions 10, 13, 51, the
      // references 13, 51 stop at indexes 1 and 2; the references 51, 13 move next to 3 at once,
      // and 13 is no longer found.
      if (next == outer.Extensions.size()) return illegal;
      exts.push_back(outer.Extensions[next++]);
    }
  }
  inner.Extensions = std::move(exts);
  // Checked again because the parse saw the list before references were expanded, and an expanded
  // extension can repeat one that the inner hello carries itself.
  if (HasDuplicates(inner.Extensions)) return illegal;
  const HelloExt* e = inner.Find(kExtECH);
  // The inner hello marks itself with an ECH extension whose whole body is the one byte 1.
  if (!e || e->Data != Bytes{kECHTypeInner}) return illegal;
  auto versions = VersionsOf(inner);
  if (versions.empty()) return illegal;
  // An inner hello must not offer anything below TLS 1.3: 0x0304 passes, 0x0303 is illegal, and
  // GREASE values are ignored whatever their size.
  for (uint16_t v : versions)
    if (!utls::IsGrease(v) && v < 0x0304) return illegal;
  return inner;
}

inline Bytes ECHInfo(ByteView config) {
  Bytes info;
  // The explicit length of 8 keeps the zero byte after the seven characters; a view made from the
  // literal alone would stop before it, and the HPKE contexts of the two sides would differ.
  PutBytes(info, View(std::string_view("tls ech\0", 8)));
  PutBytes(info, config);
  return info;
}

// The 8 confirmation bytes over transcript + message (its confirmation
// bytes already zeroed).
inline Bytes Confirmation(const utls::Transcript& transcript, ByteView message, ByteView innerRandom,
                          std::string_view label) {
  // Works on a copy, since the message is still incomplete here. The caller writes the finished
  // message to the real transcript once the confirmation bytes are in it. The hash comes from the
  // transcript, so SetHash must have been called before.
  utls::Transcript t = transcript;
  t.Write(message);
  const utls::Hash h = t.HashAlg();
  // The client's inner random is the secret input and the salt is empty. Only someone who read the
  // inner hello can compute the result, which is how the client learns that ECH was accepted.
  Bytes prk = utls::HkdfExtract(h, {}, innerRandom);
  return utls::HkdfExpandLabel(h, prk, label, t.Sum(), 8);
}

// All configs follow each other under one 16-bit length. No keys give the two bytes 00 00 rather
// than an empty vector, which is why the server's constructor tests for keys before it builds
// retry configs from them.
inline Bytes ConfigListOf(const std::vector<component::ech::ECHServerKey>& keys) {
  Bytes configs;
  for (const auto& k : keys) PutBytes(configs, k.Config);
  Bytes list;
  PutVec16(list, configs);
  return list;
}

// One connection, driven by Run: Handshake installs the record keys and Echo then uses them.
// Options and certificate are references into the server, which must outlive the session. Nothing
// is locked, as sessions run on the server's single thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const TestTLS13ServerOptions& opts, const MadeCert& leaf, Bytes retry)
      : sock_(std::move(s)), timer_(sock_.get_executor()), opts_(opts), leaf_(leaf), retry_(std::move(retry)) {}

  // Makes a pending read or write fail, which lets the coroutine unwind by its normal error path.
  // Called by the deadline, at the end of Run and by the server's destructor, so it may run more
  // than once.
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
    timer_.cancel();
  }

  awaitable<void> Run(std::function<void(TestTLS13Seen)> done) {
    // Keeps the session alive for as long as the coroutine runs; the server itself holds only a
    // weak pointer.
    auto self = shared_from_this();
    timer_.expires_after(opts_.Deadline);
    // An error code means the timer was cancelled by Close, so only a real expiry closes the
    // socket. The handler holds its own reference because it can run after the coroutine has
    // ended.
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->Close();
    });
    auto r = co_await Handshake();
    if (!Failed(r)) r = co_await Echo();
    if (Failed(r)) {
      const Fail& f = std::get<1>(r);
      seen_.Error = f.Text;
      // 0 stands for no alert here although it is also the code of close_notify, so Echo sends
      // that one itself instead of returning it as a Fail.
      if (f.Alert != 0) co_await SendAlert(f.Alert);
    }
    // The socket is closed before the record is handed over, so a connection counted by WaitSeen
    // is already closed on this side.
    Close();
    done(seen_);
  }

 private:
  using Ok = std::monostate;

  // Does not copy b: the caller keeps the bytes alive until the awaited write ends. A failed write
  // carries alert 0, since the stream can no longer take one.
  awaitable<Res<Ok>> WriteAll(ByteView b) {
    auto [ec, n] = co_await ba::async_write(sock_, ba::buffer(b.data(), b.size()), ba::as_tuple(ba::use_awaitable));
    if (ec) co_return Fail{0, "write: " + ec.message()};
    co_return Ok{};
  }

  // Handshake bytes in plaintext records or under out.
  awaitable<Res<Ok>> SendHandshake(ByteView msgs, utls::RecordCipher* out) {
    Bytes wire;
    if (!out) {
      wire = utls::PlainRecords(utls::ContentType::Handshake, 0x0303, msgs);
    } else {
      // Cuts the messages into records of at most kMaxPlaintext bytes without regard to message
      // borders. They are sealed in order and joined into one write.
      for (size_t off = 0; off < msgs.size(); off += utls::kMaxPlaintext) {
        auto rec = out->Seal(utls::ContentType::Handshake, msgs.subspan(off, std::min(utls::kMaxPlaintext, msgs.size() - off)));
        if (!rec) co_return Fail{utls::kAlertInternalError, rec.error().Message()};
        PutBytes(wire, *rec);
      }
    }
    co_return co_await WriteAll(wire);
  }

  awaitable<Res<Ok>> SendChangeCipherSpec() {
    // A complete plaintext record: type 20, version 0x0303, length 1, body 1. It serves TLS 1.3's
    // middlebox compatibility mode and changes no keys. Being static, it outlives the suspended
    // write.
    static const Bytes ccs{20, 0x03, 0x03, 0x00, 0x01, 0x01};
    co_return co_await WriteAll(ccs);
  }

  awaitable<void> SendAlert(uint8_t description) {
    const uint8_t alert[2] = {description == utls::kAlertCloseNotify ? utls::kAlertLevelWarning : utls::kAlertLevelFatal,
                              description};
    Bytes wire;
    // out_ is null until the ServerHello has gone out, so earlier failures are reported in
    // plaintext and later ones under the current write keys. If sealing fails, the alert is
    // dropped.
    if (out_) {
      auto rec = out_->Seal(utls::ContentType::Alert, alert);
      if (!rec) co_return;
      wire = std::move(*rec);
    } else {
      wire = utls::PlainRecords(utls::ContentType::Alert, 0x0303, alert);
    }
    (void)co_await WriteAll(wire);
  }

  struct Record {
    utls::RecordHeader Header;
    Bytes Body;
  };

  awaitable<Res<Record>> ReadRecord() {
    uint8_t hdr[utls::kRecordHeaderSize];
    auto [ec, n] = co_await ba::async_read(sock_, ba::buffer(hdr), ba::as_tuple(ba::use_awaitable));
    // Echo compares with the exact text "EOF" to tell an ended stream from other failures, so both
    // places must change together. An end of stream inside a record's body gets the "read: " form
    // instead.
    if (ec) co_return Fail{0, ec == ba::error::eof ? std::string("EOF") : "read: " + ec.message()};
    auto h = utls::ParseRecordHeader(hdr, utls::kMaxCiphertext13);
    if (!h) co_return Fail{utls::kAlertRecordOverflow, h.error().Message()};
    // The body is allocated only after the header passed its check against the size limit.
    Record r{**h, Bytes((*h)->Length)};
    auto [ec2, n2] = co_await ba::async_read(sock_, ba::buffer(r.Body), ba::as_tuple(ba::use_awaitable));
    if (ec2) co_return Fail{0, "read: " + ec2.message()};
    co_return r;
  }

  // The next record's content: the plaintext of a protected record under in
  // or a plaintext one. A peer alert ends the connection.
  awaitable<Res<utls::OpenedRecord>> ReadContent(utls::RecordCipher* in) {
    for (;;) {
      auto r = co_await ReadRecord();
      if (Failed(r)) co_return std::get<1>(r);
      Record& rec = std::get<0>(r);
      utls::OpenedRecord content;
      if (rec.Header.Type == utls::ContentType::ChangeCipherSpec) {
        if (rec.Body != Bytes{1}) co_return Fail{utls::kAlertUnexpectedMessage, "bad change_cipher_spec"};
        continue;  // compatibility mode: dropped
      }
      // Once keys are in use, handshake and application data must come as protected records, whose
      // real type appears after decryption. A plaintext alert is still taken, as a client may fail
      // before it has keys; plaintext handshake records then count as unexpected.
      if (rec.Header.Type == utls::ContentType::ApplicationData && in) {
        auto opened = in->Open(rec.Header, rec.Body);
        if (!opened) co_return Fail{utls::kAlertBadRecordMAC, opened.error().Message()};
        content = std::move(*opened);
      } else if (rec.Header.Type == utls::ContentType::Alert || (!in && rec.Header.Type == utls::ContentType::Handshake)) {
        content.Type = rec.Header.Type;
        content.Data = std::move(rec.Body);
      } else {
        co_return Fail{utls::kAlertUnexpectedMessage, "unexpected record"};
      }
      if (content.Type == utls::ContentType::Alert) {
        if (content.Data.size() != 2) co_return Fail{utls::kAlertDecodeError, "malformed alert"};
        // Recorded before the Fail is returned, because Echo looks at PeerAlert to recognise
        // close_notify. The Fail has alert 0: an alert is not answered from here.
        seen_.PeerAlert = content.Data[1];
        co_return Fail{0, "peer alert: " + utls::AlertText(content.Data[1])};
      }
      co_return content;
    }
  }

  awaitable<Res<utls::HandshakeMessage>> ReadHandshake(utls::RecordCipher* in, uint8_t wantType) {
    for (;;) {
      // Asks for a buffered message before reading from the socket, since one record may hold
      // several messages and one message may span several records. An empty result means more
      // bytes are needed.
      auto next = reader_.Next();
      if (!next) co_return Fail{utls::kAlertDecodeError, next.error().Message()};
      if (*next) {
        // The server knows which message is due at each step, so each other type ends the
        // handshake.
        if ((*next)->Type != wantType) co_return Fail{utls::kAlertUnexpectedMessage, "unexpected handshake message"};
        co_return std::move(**next);
      }
      auto c = co_await ReadContent(in);
      if (Failed(c)) co_return std::get<1>(c);
      auto& content = std::get<0>(c);
      if (content.Type != utls::ContentType::Handshake) co_return Fail{utls::kAlertUnexpectedMessage, "expected a handshake record"};
      reader_.Feed(content.Data);
    }
  }

  // The first hello's ECH: decides accept or reject and keeps the HPKE
  // context for a second hello.
  Res<Ok> OpenECH(const ClientHello& outer, ByteView outerBody) {
    const HelloExt* x = outer.Find(kExtECH);
    seen_.OfferedECH = x != nullptr;
    if (!x || opts_.Mode == ECHMode::Ignore || opts_.ECHKeys.empty()) return Ok{};
    auto parsed = ParseECHOuter(*x);
    if (Failed(parsed)) return std::get<1>(parsed);
    const ECHOuter& o = std::get<0>(parsed);
    // Rejection is assumed first and withdrawn only when a key has opened the payload. A GREASE
    // extension therefore ends up rejected as well and gets the retry configs, which its sender
    // can ignore.
    rejected_ = true;
    if (opts_.Mode == ECHMode::Reject) return Ok{};
    for (const auto& key : opts_.ECHKeys) {
      auto cfg = component::ech::ParseECHConfig(key.Config);
      // The config id is only a hint for choosing keys, and a GREASE hello can match it by chance.
      // Hence a mismatch, an unusable config or a failed decryption moves on to the next key
      // instead of failing the connection.
      if (cfg.err || cfg.skipped || cfg.config.ConfigID != o.ConfigID) continue;
      if (!hpke::SupportedKem(cfg.config.KemID) || !hpke::SupportedKdf(o.KDF) || !hpke::SupportedAead(o.AEAD)) continue;
      bool offered = false;
      // The client must use a pair that the config lists. With (1,1) and (1,3) listed, KDF 1 with
      // AEAD 3 is accepted and KDF 1 with AEAD 2 is not.
      for (const auto& s : cfg.config.SymmetricCipherSuite) offered |= s.KDFID == o.KDF && s.AEADID == o.AEAD;
      if (!offered) continue;
      hpke::Suite suite{static_cast<hpke::KemId>(cfg.config.KemID), static_cast<hpke::KdfId>(o.KDF),
                        static_cast<hpke::AeadId>(o.AEAD)};
      auto ctx = hpke::SetupBaseR(suite, o.Enc, key.PrivateKey, ECHInfo(cfg.config.raw));
      if (!ctx) continue;
      auto plain = ctx->Open(OuterAAD(outerBody, o), o.Payload);
      if (!plain) continue;
      auto inner = DecodeInner(*plain, outer);
      // From here the payload is known to be genuine, so a malformed inner hello is an error with
      // an alert and no longer a reason to reject.
      if (Failed(inner)) return std::get<1>(inner);
      inner_ = std::move(std::get<0>(inner));
      // Kept with the suite and config id because a second hello is sealed under this same HPKE
      // context, whose sequence number has moved on by one message.
      hpke_ = std::move(*ctx);
      echKDF_ = o.KDF;
      echAEAD_ = o.AEAD;
      echConfigID_ = o.ConfigID;
      rejected_ = false;
      seen_.ECHAccepted = true;
      seen_.InnerServerName = ServerNameOf(*inner_);
      return Ok{};
    }
    return Ok{};
  }

  // The second hello after an accepting HelloRetryRequest must carry ECH
  // again, under the same context.
  Res<Ok> OpenSecondECH(const ClientHello& outer, ByteView outerBody) {
    const HelloExt* x = outer.Find(kExtECH);
    if (!x) return Fail{utls::kAlertMissingExtension, "second ClientHello without encrypted_client_hello"};
    auto parsed = ParseECHOuter(*x);
    if (Failed(parsed)) return std::get<1>(parsed);
    const ECHOuter& o = std::get<0>(parsed);
    // The second hello must repeat suite and config id but send an empty enc: the context already
    // exists, and a new encapsulated key would mean a different one.
    if (o.KDF != echKDF_ || o.AEAD != echAEAD_ || o.ConfigID != echConfigID_ || !o.Enc.empty())
      return Fail{utls::kAlertIllegalParameter, "second encrypted_client_hello differs"};
    auto plain = hpke_.Open(OuterAAD(outerBody, o), o.Payload);
    if (!plain) return Fail{utls::kAlertDecryptError, "second ClientHelloInner does not decrypt"};
    auto inner = DecodeInner(*plain, outer);
    if (Failed(inner)) return std::get<1>(inner);
    inner_ = std::move(std::get<0>(inner));
    return Ok{};
  }

  // Also builds the HelloRetryRequest, which is a ServerHello with a fixed random. The version
  // field stays at 0x0303, the real version travels in supported_versions, and extensions keep the
  // order given, which the retry's confirmation relies on.
  Bytes ServerHelloMessage(const std::array<uint8_t, 32>& random, ByteView sid, uint16_t suite,
                           const std::vector<std::pair<uint16_t, Bytes>>& exts) {
    Bytes body;
    PutU16(body, 0x0303);
    PutBytes(body, random);
    PutVec8(body, sid);
    PutU16(body, suite);
    PutU8(body, 0);
    Bytes e;
    for (const auto& [type, data] : exts) {
      PutU16(e, type);
      PutVec16(e, data);
    }
    PutVec16(body, e);
    return utls::MarshalHandshake(utls::kTypeServerHello, body);
  }

  awaitable<Res<Ok>> Handshake() {
    auto m1 = co_await ReadHandshake(nullptr, utls::kTypeClientHello);
    if (Failed(m1)) co_return std::get<1>(m1);
    auto p1 = ParseClientHello(std::get<0>(m1).Body, false);
    if (Failed(p1)) co_return std::get<1>(p1);
    ClientHello outer = std::move(std::get<0>(p1));
    seen_.OuterServerName = ServerNameOf(outer);
    // Must come before any choice is made from the hello. From here a filled inner_ means ECH was
    // accepted, and versions, suites, shares and ALPN are taken from the inner hello.
    if (auto r = OpenECH(outer, std::get<0>(m1).Body); Failed(r)) co_return std::get<1>(r);
    const ClientHello* hello = inner_ ? &*inner_ : &outer;
    Bytes helloRaw = inner_ ? MarshalClientHello(*inner_) : std::get<0>(m1).Raw;

    bool tls13 = false;
    for (uint16_t v : VersionsOf(*hello)) tls13 |= v == 0x0304;
    if (!tls13) co_return Fail{utls::kAlertProtocolVersion, "client does not offer TLS 1.3"};
    // The outer loop runs over the server's list, so its preference wins: with AES first on the
    // server, a client that sends ChaCha20 before AES still gets AES. The test of suite_ keeps the
    // first match.
    for (uint16_t want : opts_.CipherSuites)
      for (uint16_t s : hello->CipherSuites)
        if (s == want && !suite_) suite_ = utls::LookupCipherSuite(s);
    if (!suite_ || !suite_->TLS13) co_return Fail{utls::kAlertHandshakeFailure, "no shared cipher suite"};
    seen_.CipherSuite = suite_->ID;
    // The hash depends on the suite, so the transcript can start only now, with the hello that was
    // read earlier.
    transcript_.SetHash(suite_->Hash);
    transcript_.Write(helloRaw);

    auto share = KeyShareOf(*hello, utls::kGroupX25519);
    if (Failed(share)) co_return std::get<1>(share);
    std::optional<Bytes> clientShare = std::get<0>(share);
    bool sentCCS = false;
    if (!clientShare || opts_.ForceHelloRetry) {
      // A retry may ask only for a group that the client listed as supported.
      if (!OffersGroup(*hello, utls::kGroupX25519)) co_return Fail{utls::kAlertHandshakeFailure, "client does not offer X25519"};
      seen_.HelloRetry = true;
      Bytes version;
      PutU16(version, 0x0304);
      std::vector<std::pair<uint16_t, Bytes>> exts{{utls::kExtSupportedVersions, version}};
      if (!clientShare) {
        Bytes group;
        PutU16(group, utls::kGroupX25519);
        exts.emplace_back(utls::kExtKeyShare, group);
      } else {
        // The client has the share already: asking for it again is
        // illegal, so the forced retry carries only a cookie.
        Bytes cookie(16);
        utls::RandomBytes(cookie);
        // Stores the extension's body with its length prefix, 2+16 = 18 bytes, so that the second
        // hello's extension data can be compared with it directly.
        PutVec16(cookie_, cookie);
        exts.emplace_back(utls::kExtCookie, cookie_);
      }
      if (inner_) exts.emplace_back(kExtECH, Bytes(8, 0));  // last: its 8 bytes end the message
      Bytes hrr = ServerHelloMessage(utls::kHelloRetryRequestRandom, outer.SessionId, suite_->ID, exts);
      // TLS 1.3 replaces the first hello by a message holding its hash once a retry is sent. This
      // has to precede both the confirmation and the write of the retry, as the client computes
      // them over the same form.
      transcript_.ReplaceWithMessageHash();
      if (inner_) {
        Bytes conf = Confirmation(transcript_, hrr, inner_->Random, "hrr ech accept confirmation");
        // Overwrites the zeroed body of the ECH extension. The patched message, not the zeroed
        // one, then goes into the transcript and onto the wire.
        std::copy(conf.begin(), conf.end(), hrr.end() - 8);
      }
      transcript_.Write(hrr);
      if (auto w = co_await SendHandshake(hrr, nullptr); Failed(w)) co_return std::get<1>(w);
      if (auto w = co_await SendChangeCipherSpec(); Failed(w)) co_return std::get<1>(w);
      sentCCS = true;

      auto m2 = co_await ReadHandshake(nullptr, utls::kTypeClientHello);
      if (Failed(m2)) co_return std::get<1>(m2);
      auto p2 = ParseClientHello(std::get<0>(m2).Body, false);
      if (Failed(p2)) co_return std::get<1>(p2);
      outer = std::move(std::get<0>(p2));
      // The second hello's ECH is opened only if the first was accepted. After a rejection the
      // handshake goes on with the outer hello.
      if (inner_) {
        if (auto r = OpenSecondECH(outer, std::get<0>(m2).Body); Failed(r)) co_return std::get<1>(r);
      }
      hello = inner_ ? &*inner_ : &outer;
      helloRaw = inner_ ? MarshalClientHello(*inner_) : std::get<0>(m2).Raw;
      bool sameSuite = false;
      for (uint16_t s : hello->CipherSuites) sameSuite |= s == suite_->ID;
      // The retry already named the suite and the transcript runs on its hash, so the client can
      // no longer withdraw it.
      if (!sameSuite) co_return Fail{utls::kAlertIllegalParameter, "second ClientHello drops the cipher suite"};
      if (!cookie_.empty()) {
        const HelloExt* cookie = hello->Find(utls::kExtCookie);
        if (!cookie || cookie->Data != cookie_) co_return Fail{utls::kAlertIllegalParameter, "second ClientHello without the cookie"};
      }
      transcript_.Write(helloRaw);
      share = KeyShareOf(*hello, utls::kGroupX25519);
      if (Failed(share)) co_return std::get<1>(share);
      clientShare = std::get<0>(share);
      if (!clientShare) co_return Fail{utls::kAlertIllegalParameter, "second ClientHello without an X25519 share"};
    }

    auto kx = utls::GenerateKeyExchange(utls::kGroupX25519);
    if (!kx) co_return Fail{utls::kAlertInternalError, kx.error().Message()};
    auto ecdhe = (*kx)->Agree(*clientShare);
    if (!ecdhe) co_return Fail{utls::kAlertIllegalParameter, ecdhe.error().Message()};

    std::array<uint8_t, 32> random{};
    utls::RandomBytes(random);
    Bytes shareExt, version;
    PutU16(shareExt, utls::kGroupX25519);
    PutVec16(shareExt, (*kx)->Public());
    PutU16(version, 0x0304);
    const std::vector<std::pair<uint16_t, Bytes>> shExts{{utls::kExtSupportedVersions, version},
                                                         {utls::kExtKeyShare, shareExt}};
    // The last 8 bytes of the random carry the confirmation. They are zero while it is computed,
    // since the client zeroes the same bytes to check it.
    if (inner_) std::fill(random.begin() + 24, random.end(), 0);
    Bytes sh = ServerHelloMessage(random, outer.SessionId, suite_->ID, shExts);
    if (inner_) {
      // Handshake header (4) + legacy_version (2) + the first 24 random bytes.
      Bytes conf = Confirmation(transcript_, sh, inner_->Random, "ech accept confirmation");
      std::copy(conf.begin(), conf.end(), sh.begin() + 4 + 2 + 24);
    }
    // Must follow the patch above, so that the key schedule covers the bytes that are really sent.
    transcript_.Write(sh);
    const utls::Hash h = suite_->Hash;
    utls::KeySchedule13 ks(h);
    ks.SetSharedSecret(*ecdhe, transcript_.Sum());
    if (auto w = co_await SendHandshake(sh, nullptr); Failed(w)) co_return std::get<1>(w);
    if (!sentCCS) {
      if (auto w = co_await SendChangeCipherSpec(); Failed(w)) co_return std::get<1>(w);
    }
    // Bytes left in the reader came in plaintext behind the hello. Kept, they would be mistaken
    // for the start of the client's protected Finished.
    if (reader_.Pending()) co_return Fail{utls::kAlertUnexpectedMessage, "handshake message across a key change"};

    // Makes the cipher of one direction from its traffic secret. It is called again for the
    // application keys, after ks has moved on.
    auto cipher = [&](const Bytes& secret) {
      auto keys = utls::DeriveTrafficKeys(h, secret, suite_->KeyLen);
      return utls::RecordCipher::New(0x0304, *suite_, keys.Key, keys.IV);
    };
    auto serverHS = cipher(ks.ServerHandshakeTrafficSecret());
    auto clientHS = cipher(ks.ClientHandshakeTrafficSecret());
    if (!serverHS || !clientHS) co_return Fail{utls::kAlertInternalError, "record keys"};
    // From here SendAlert encrypts, while the client's records are still to be read with clientHS.
    out_ = std::move(*serverHS);

    Bytes flight;
    // Adds each message to the transcript as it is built, so transcript_.Sum() in a later step
    // covers all messages before it. The order of the calls is thus part of the protocol.
    auto add = [&](uint8_t type, const Bytes& body) {
      Bytes m = utls::MarshalHandshake(type, body);
      transcript_.Write(m);
      PutBytes(flight, m);
    };
    Bytes ee, eeExts;
    seen_.ALPN = FirstALPN(*hello);
    if (!seen_.ALPN.empty()) {
      Bytes list, name;
      PutVec8(name, View(seen_.ALPN));
      PutVec16(list, name);
      PutU16(eeExts, utls::kExtALPN);
      PutVec16(eeExts, list);
    }
    // Retry configs belong only to a rejection; an accepted or ignored ECH extension gets no
    // answer here.
    if (rejected_ && !retry_.empty()) {
      PutU16(eeExts, kExtECH);
      PutVec16(eeExts, retry_);
      seen_.SentRetryConfigs = true;
    }
    PutVec16(ee, eeExts);
    add(utls::kTypeEncryptedExtensions, ee);

    Bytes cert, entries, entry;
    PutU8(cert, 0);  // empty request context
    // Only the leaf is sent. A client verifies it with the root it gets from Roots().
    PutVec24(entry, View(leaf_.parsed.Raw()));
    PutU16(entry, 0);  // no entry extensions
    PutVec24(entries, entry);
    PutBytes(cert, entries);
    add(utls::kTypeCertificate, cert);

    // The signed content is 64 spaces, the context string with its closing zero byte (33+1 = 34)
    // and the transcript hash up to Certificate. With SHA-256 that makes 64+34+32 = 130 bytes.
    Bytes signedContent(64, 0x20);
    PutBytes(signedContent, View(std::string_view("TLS 1.3, server CertificateVerify\0", 34)));
    PutBytes(signedContent, transcript_.Sum());
    auto sig = utls::Sign(leaf_.key.get(), utls::kECDSAP256SHA256, signedContent);
    if (!sig) co_return Fail{utls::kAlertInternalError, sig.error().Message()};
    Bytes cv;
    PutU16(cv, utls::kECDSAP256SHA256);
    PutVec16(cv, *sig);
    add(utls::kTypeCertificateVerify, cv);

    // The argument is computed before add runs, so this hash ends with CertificateVerify and does
    // not include Finished itself.
    add(utls::kTypeFinished, utls::FinishedVerifyData(h, ks.ServerHandshakeTrafficSecret(), transcript_.Sum()));
    // Taken after the server's Finished was added: the application secrets and the client's
    // expected Finished both cover the transcript up to and including it. Nothing may be written
    // to the transcript between these two lines.
    ks.SetServerFinished(transcript_.Sum());
    const Bytes wantFinished = utls::FinishedVerifyData(h, ks.ClientHandshakeTrafficSecret(), transcript_.Sum());
    if (auto w = co_await SendHandshake(flight, out_.get()); Failed(w)) co_return std::get<1>(w);

    auto fin = co_await ReadHandshake(clientHS->get(), utls::kTypeFinished);
    if (Failed(fin)) co_return std::get<1>(fin);
    if (!utls::ConstantTimeEqual(std::get<0>(fin).Body, wantFinished))
      co_return Fail{utls::kAlertDecryptError, "client Finished does not verify"};
    // The client's keys change after its Finished, so no further handshake bytes may share its
    // last record under the old ones.
    if (reader_.Pending()) co_return Fail{utls::kAlertUnexpectedMessage, "handshake message across a key change"};
    transcript_.Write(std::get<0>(fin).Raw);
    ks.SetClientFinished(transcript_.Sum());

    auto serverAP = cipher(ks.ServerApplicationTrafficSecret());
    auto clientAP = cipher(ks.ClientApplicationTrafficSecret());
    if (!serverAP || !clientAP) co_return Fail{utls::kAlertInternalError, "record keys"};
    out_ = std::move(*serverAP);
    in_ = std::move(*clientAP);
    seen_.Completed = true;
    co_return Ok{};
  }

  // Echoes application data until close_notify or the end of the stream.
  awaitable<Res<Ok>> Echo() {
    for (;;) {
      auto c = co_await ReadContent(in_.get());
      if (Failed(c)) {
        const Fail& f = std::get<1>(c);
        // Tested before the text of the failure, as ReadContent reports close_notify like any
        // other peer alert. It is answered in kind and counts as a normal end.
        if (seen_.PeerAlert == utls::kAlertCloseNotify) {
          co_await SendAlert(utls::kAlertCloseNotify);
          co_return Ok{};
        }
        if (f.Text == "EOF") co_return Ok{};
        co_return f;
      }
      auto& content = std::get<0>(c);
      if (content.Type == utls::ContentType::ApplicationData) {
        auto rec = out_->Seal(utls::ContentType::ApplicationData, content.Data);
        if (!rec) co_return Fail{utls::kAlertInternalError, rec.error().Message()};
        if (auto w = co_await WriteAll(*rec); Failed(w)) co_return std::get<1>(w);
        seen_.EchoedBytes += content.Data.size();
        continue;
      }
      // The echo has no handling for later handshake messages, so a KeyUpdate, for instance, ends
      // the connection.
      co_return Fail{utls::kAlertUnexpectedMessage, "unexpected post-handshake message"};
    }
  }

  tcp::socket sock_;
  ba::steady_timer timer_;
  const TestTLS13ServerOptions& opts_;
  const MadeCert& leaf_;
  const Bytes retry_;
  TestTLS13Seen seen_;
  // Shared by both hellos and the client's Finished, so bytes left over from one read are seen by
  // the next, or by the Pending checks at key changes.
  utls::HandshakeReader reader_;
  utls::Transcript transcript_;
  const utls::CipherSuite* suite_ = nullptr;
  // Filled only on acceptance and used as the flag for it throughout Handshake. A second hello
  // replaces its content.
  std::optional<ClientHello> inner_;
  bool rejected_ = false;
  Bytes cookie_;  // the cookie extension's body after a forced retry
  // Meaningful only while inner_ is filled, as are the three ECH values below.
  hpke::Context hpke_;
  uint16_t echKDF_ = 0, echAEAD_ = 0;
  uint8_t echConfigID_ = 0;
  std::unique_ptr<utls::RecordCipher> out_, in_;
};

}  // namespace tls13srv

// A fresh X25519 ECH key with its ECHConfig (version 0xfe0d, HKDF-SHA256
// with the given AEADs).
inline component::ech::ECHServerKey MakeECHKey(std::string_view publicName, uint8_t configId,
                                               std::vector<uint16_t> aeads = {0x0001, 0x0003},
                                               uint8_t maxNameLength = 0) {
  namespace t = tls13srv;
  auto kp = t::hpke::GenerateKeyPair();
  if (!kp) throw std::runtime_error(kp.error().Message());
  t::Bytes contents;
  t::PutU8(contents, configId);
  t::PutU16(contents, static_cast<uint16_t>(t::hpke::KemId::DhkemX25519HkdfSha256));
  t::PutVec16(contents, kp->publicKey);
  t::Bytes suites;
  for (uint16_t aead : aeads) {
    // Each AEAD becomes a pair of its own with HKDF-SHA256, 4 bytes long, in the order given.
    t::PutU16(suites, static_cast<uint16_t>(t::hpke::KdfId::HkdfSha256));
    t::PutU16(suites, aead);
  }
  t::PutVec16(contents, suites);
  t::PutU8(contents, maxNameLength);
  t::PutVec8(contents, t::View(publicName));
  t::PutU16(contents, 0);  // no extensions
  component::ech::ECHServerKey key;
  // The config is version, 16-bit length and contents. For the name "localhost" and the default
  // AEADs the contents take 1+2+34+10+1+10+2 = 60 bytes, so the whole config has 64.
  t::PutU16(key.Config, component::ech::kECHVersion);
  t::PutVec16(key.Config, contents);
  key.PrivateKey = kp->privateKey;
  return key;
}

// The ECHConfigList of the keys' configs, as a client is given it.
inline std::vector<uint8_t> ECHConfigListOf(const std::vector<component::ech::ECHServerKey>& keys) {
  return tls13srv::ConfigListOf(keys);
}

class TestTLS13Server {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once. The thread starts last, when all that it uses exists.
  explicit TestTLS13Server(TestTLS13ServerOptions options = {})
      : opts_(std::move(options)),
        root_(MakeCert("Test Root", "", true, nullptr)),
        leaf_(MakeCert(opts_.CertNames.empty() ? "localhost" : opts_.CertNames.front(), SanOf(opts_.CertNames),
                       false, &root_)),
        retry_(opts_.RetryConfigs.empty() && !opts_.ECHKeys.empty() ? ECHConfigListOf(opts_.ECHKeys)
                                                                      : opts_.RetryConfigs) {
    using tls13srv::tcp;
    // Port 0 lets the system choose a free port, so servers can run side by side; the number is
    // read back after the bind.
    tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, since io_.run() returns at once when it has no work.
    boost::asio::co_spawn(io_, AcceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestTLS13Server() {
    // The acceptor and live_ belong to the server's thread, so they are closed there and not from
    // the caller's. With the sockets closed the coroutines finish, run() returns for lack of work,
    // and the join ends.
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& w : live_)
        if (auto s = w.lock()) s->Close();
    });
    thread_.join();
  }

  TestTLS13Server(const TestTLS13Server&) = delete;
  TestTLS13Server& operator=(const TestTLS13Server&) = delete;

  uint16_t Port() const { return port_; }
  AddrPort Addr() const { return AddrPort{IpAddr::V4(127, 0, 0, 1), port_}; }
  const MadeCert& Root() const { return root_; }
  // A pool with the root, for a client's RootCAs.
  component::tls::CertPoolPtr Roots() const {
    auto pool = std::make_shared<component::tls::CertPool>();
    pool->AddCert(root_.parsed);
    return pool;
  }
  // The ECHConfigList of the server's keys.
  std::vector<uint8_t> ConfigList() const { return ECHConfigListOf(opts_.ECHKeys); }

  // The records of the finished connections, once n of them ended or the
  // limit passed.
  std::vector<TestTLS13Seen> WaitSeen(size_t n, std::chrono::seconds limit = kWait) const {
    // Returns a copy made under the lock. After a timeout it may hold fewer than n records, so the
    // caller checks the size before indexing. Records come in the order connections ended, not the
    // order they were accepted.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  static std::string SanOf(const std::vector<std::string>& names) {
    std::string san;
    // The names "a.test" and "b.test" give "DNS:a.test,DNS:b.test"; an empty list gives an empty
    // string.
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    return san;
  }

  awaitable<void> AcceptLoop() {
    namespace ba = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(ba::as_tuple(ba::use_awaitable));
      // The destructor's close of the acceptor arrives here as an error and ends the loop.
      if (ec) co_return;
      auto s = std::make_shared<tls13srv::Session>(std::move(sock), opts_, leaf_, retry_);
      // Weak, so that a finished session is freed at once; the destructor skips entries that no
      // longer lock.
      live_.push_back(s);
      std::function<void(TestTLS13Seen)> done = [this](TestTLS13Seen seen) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
        cv_.notify_all();
      };
      // The session runs as its own coroutine, so the loop can accept the next client while this
      // one is still being served.
      ba::co_spawn(io_, s->Run(std::move(done)), [](std::exception_ptr) {});
    }
  }

  const TestTLS13ServerOptions opts_;
  // Declaration order matters: root_ must exist before leaf_ is signed with it, and both depend on
  // opts_ coming first.
  const MadeCert root_, leaf_;
  const std::vector<uint8_t> retry_;
  boost::asio::io_context io_;
  tls13srv::tcp::acceptor acceptor_{io_};
  std::vector<std::weak_ptr<tls13srv::Session>> live_;  // touched on the server's thread only
  // Written before the thread starts and only read afterwards, so it needs no lock.
  uint16_t port_ = 0;
  std::thread thread_;
  // Guards seen_, which the server's thread fills and the test's thread reads. Mutable because
  // WaitSeen is const.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TestTLS13Seen> seen_;
};

}  // namespace krav::testsupport
