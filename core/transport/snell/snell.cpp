/*
 * Implements both ends of the Snell protocol: key derivation, the cipher layer around a
 * connection, request headers, replies and UDP frames. StreamConn and ServerStreamConn choose the
 * layer by version, and a client stream takes the server's reply off the front before it passes on
 * any payload. A UDP datagram travels as one frame with its address in front, so the encoders
 * refuse what does not fit in kMaxFrame and PacketConn asks for one frame per read. Requests and
 * responses lay out the address differently, which is why each has its own encoder and parser.
 */
#include "transport/snell/snell.hpp"

#include "common/buf/allocator.hpp"
#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace krav::transport::snell {

namespace ss = shadowsocks;

namespace {

// Allocated once per caller and never freed, so the references stay valid even while other static
// objects are being destroyed.
const Error& sentinel(const char* text) { return *new Error(Error::New(text)); }

const Error& errCommand() {
  static const Error& e = sentinel("command not support");
  return e;
}
const Error& errUDPVersion() {
  static const Error& e = sentinel("unsupport UDP version");
  return e;
}
const Error& errHostTooLong() {
  static const Error& e = sentinel("snell host too long");
  return e;
}
const Error& errAddrTooLarge() {
  static const Error& e = sentinel("snell UDP address too large");
  return e;
}
const Error& errPayloadTooLarge() {
  static const Error& e = sentinel("snell UDP payload too large");
  return e;
}
const Error& errAddrInvalid() {
  static const Error& e = sentinel("snell UDP address invalid");
  return e;
}
const Error& errInsufficient() {
  static const Error& e = sentinel("insufficient UDP length");
  return e;
}
const Error& errIPVersion() {
  static const Error& e = sentinel("ip version invalid");
  return e;
}
const Error& errResponseAddr() {
  static const Error& e = sentinel("snell UDP response address invalid");
  return e;
}

}  // namespace

Result<std::array<uint8_t, 32>> KDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  // A function-local static runs sodium_init once, even with several threads calling. If it
  // failed, every derivation reports an error.
  static const bool ready = sodium_init() >= 0;
  std::array<uint8_t, 32> out{};
  // The salt must have exactly the length Argon2id takes. Both ends need the same cost settings, 3
  // passes and 8192 bytes of memory, or their keys differ.
  if (!ready || salt.size() != crypto_pwhash_argon2id_SALTBYTES ||
      crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()), psk.size(),
                             salt.data(), 3, 8192, crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
    return Error::New("snell key derivation failed");
  return out;
}

// The base class is initialised before the members, so psk is still intact when it is passed there
// and is moved only afterwards.
Cipher::Cipher(Bytes psk, ss::AeadKind kind, size_t keySize)
    : shadowsocks::shadowaead::Cipher(psk, kind), psk_(std::move(psk)), kind_(kind), keySize_(keySize) {}

Result<std::unique_ptr<ss::AEAD>> Cipher::Encrypter(std::span<const uint8_t> salt) const {
  auto key = KDF(psk_, salt);
  if (!key.ok()) return key.error();
  // KDF always yields 32 bytes and the cipher uses the first keySize_ of them: 16 for AES-128-GCM,
  // all 32 for ChaCha20-Poly1305. keySize_ may therefore not exceed 32.
  return ss::NewAEAD(kind_, std::span<const uint8_t>(key->data(), keySize_));
}

std::shared_ptr<const Cipher> NewChacha20Poly1305(Bytes psk) {
  return std::make_shared<const Cipher>(std::move(psk), ss::AeadKind::ChaCha20Poly1305, 32);
}

std::shared_ptr<const Cipher> NewAES128GCM(Bytes psk) {
  return std::make_shared<const Cipher>(std::move(psk), ss::AeadKind::AesGcm, 16);
}

// ---- the stream

awaitable<Status> Snell::ReadReply() {
  // The reply comes once, ahead of the payload, so later calls return at once.
  if (reply_) co_return Status();
  auto st = co_await net::ReadFull(*inner_, std::span<uint8_t>(scratch_, 1));
  if (!st.ok()) co_return st.error();
  // Set as soon as the type byte is in, whatever it says. A failed reply is thus reported once,
  // and the next Read goes straight to the inner connection.
  reply_ = true;
  switch (scratch_[0]) {
    case kReplyTunnel:
      co_return Status();
    case kReplyError: {
      // An error reply goes on with a code, a length and the message. The length is one byte, so
      // at most 255 bytes are allocated.
      uint8_t code = 0, len = 0;
      if (auto r = co_await net::ReadFull(*inner_, std::span<uint8_t>(&code, 1)); !r.ok()) co_return r.error();
      if (auto r = co_await net::ReadFull(*inner_, std::span<uint8_t>(&len, 1)); !r.ok()) co_return r.error();
      std::string msg(len, '\0');
      if (len > 0)
        if (auto r = co_await net::ReadFull(*inner_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), len));
            !r.ok())
          co_return r.error();
      co_return errorf("server reported code: {}, message: {}", int(code), msg);
    }
    default:
      co_return errCommand();
  }
}

awaitable<Result<size_t>> Snell::Read(std::span<uint8_t> b) {
  // Without this the reply's type byte would reach the caller as the first byte of the payload.
  if (!reply_)
    if (auto st = co_await ReadReply(); !st.ok()) co_return st.error();
  co_return co_await inner_->Read(b);
}

awaitable<Result<size_t>> Snell::WritePacketFrame(std::span<const uint8_t> b) {
  // The version 4 layer has its own call for packet frames; with the other layers a plain write
  // does the job.
  if (auto* v4 = dynamic_cast<V4Conn*>(inner_.get())) co_return co_await v4->WritePacketFrame(b);
  co_return co_await inner_->Write(b);
}

void Snell::SetOneFramePerRead() {
  // The inner connection is one kind or the other, so at most one cast succeeds, and any other
  // type is left as it is.
  if (auto* c = dynamic_cast<ss::shadowaead::Conn*>(inner_.get())) c->SetOneChunkPerRead();
  if (auto* v4 = dynamic_cast<V4Conn*>(inner_.get())) v4->SetOneFramePerRead();
}

namespace {

StreamConnPtr layer(StreamConnPtr c, std::span<const uint8_t> psk, int version, V4Options v4) {
  Bytes key(psk.begin(), psk.end());
  if (version >= 4) return NewV4Conn(std::move(c), key, std::move(v4));
  // Reached below version 4 only: version 1 uses ChaCha20-Poly1305, the rest AES-128-GCM.
  ss::shadowaead::CipherPtr cipher = version == 1 ? NewChacha20Poly1305(std::move(key)) : NewAES128GCM(std::move(key));
  return std::make_shared<ss::shadowaead::Conn>(std::move(c), std::move(cipher));
}

}  // namespace

SnellPtr StreamConn(StreamConnPtr c, std::span<const uint8_t> psk, int version, V4Options v4) {
  return std::make_shared<Snell>(layer(std::move(c), psk, version, std::move(v4)), false);
}

SnellPtr ServerStreamConn(StreamConnPtr c, std::span<const uint8_t> psk, int version, V4Options v4) {
  return std::make_shared<Snell>(layer(std::move(c), psk, version, std::move(v4)), true);
}

// ---- request headers

Result<Bytes> EncodeHeader(std::string_view host, uint16_t port, int version, bool reuse) {
  if (host.size() > kMaxHost) return errHostTooLong();
  Bytes b;
  // Four fixed bytes, the host and two for the port. For "host" and port 443 that makes 10 bytes,
  // with a length of 4 and the port as 01 BB.
  b.reserve(6 + host.size());
  b.push_back(kHeaderVersion);
  // The V2 command is sent for version 2 or when reuse is asked for; otherwise it is the plain
  // connect.
  b.push_back(version == 2 || reuse ? kCommandConnectV2 : kCommandConnect);
  b.push_back(0);  // no client id
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}

awaitable<Status> WriteHeaderWithReuse(::krav::StreamConn& s, std::string_view host, uint16_t port, int version,
                                       bool reuse) {
  auto h = EncodeHeader(host, port, version, reuse);
  if (!h.ok()) co_return h.error();
  auto w = co_await s.Write(*h);
  if (!w.ok()) co_return w.error();
  co_return Status();
}

awaitable<Status> WriteUDPHeader(::krav::StreamConn& s, int version) {
  if (version < 3) co_return errUDPVersion();
  static constexpr uint8_t head[3] = {kHeaderVersion, kCommandUDP, 0};
  auto w = co_await s.Write(std::span<const uint8_t>(head, 3));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

// ---- client UDP frames

Status EncodePacket(std::span<const uint8_t> a, std::span<const uint8_t> payload, Bytes& out) {
  out.clear();
  // The size of everything ahead of the payload. IPv4 takes command, zero, family, 4 address bytes
  // and 2 port bytes, 9 in all; IPv6 takes 21. A name takes command, length, name and port, so its
  // length plus 4.
  size_t h = 0x4000;
  if (!a.empty()) {
    if (a[0] == 1) h = 9;
    else if (a[0] == 4) h = 21;
    else if (a[0] == 3 && a.size() >= 2) h = size_t(a[1]) + 4;
  }
  if (h >= kMaxFrame) return errAddrTooLarge();
  // The subtraction cannot wrap, because h was found to be below kMaxFrame just before.
  if (payload.size() > kMaxFrame - h) return errPayloadTooLarge();
  out.reserve(h + payload.size());
  out.push_back(kCommandUDPForward);
  if (!a.empty() && a[0] == 1 && a.size() >= 7) {
    // A zero stands where a name's length would be and says that an address family and IP follow.
    // The socks address already holds address and port in the order needed, so they are copied
    // together.
    out.push_back(0);
    out.push_back(4);
    out.insert(out.end(), a.begin() + 1, a.begin() + 7);
  } else if (!a.empty() && a[0] == 4 && a.size() >= 19) {
    out.push_back(0);
    out.push_back(6);
    out.insert(out.end(), a.begin() + 1, a.begin() + 19);
  } else if (!a.empty() && a[0] == 3 && a.size() >= 2 && a.size() >= size_t(a[1]) + 4) {
    // Copies length, name and port in one go: a 4-byte name gives 1 + 4 + 2 = 7 bytes.
    out.insert(out.end(), a.begin() + 1, a.begin() + 2 + a[1] + 2);
  } else {
    // The command byte is already in, so clear it rather than leave the caller a partial frame.
    out.clear();
    return errAddrInvalid();
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return Status();
}

namespace {

awaitable<Result<size_t>> sendFrame(::krav::StreamConn& w, std::span<const uint8_t> frame) {
  if (auto* f = dynamic_cast<PacketFrameWriter*>(&w)) co_return co_await f->WritePacketFrame(frame);
  co_return co_await w.Write(frame);
}

}  // namespace

awaitable<Result<size_t>> WritePacket(::krav::StreamConn& w, std::span<const uint8_t> socksAddr,
                                      std::span<const uint8_t> payload) {
  Bytes frame;
  if (auto st = EncodePacket(socksAddr, payload, frame); !st.ok()) co_return st.error();
  auto r = co_await sendFrame(w, frame);
  if (!r.ok()) co_return r.error();
  // Counts the datagram and not the frame: 100 bytes to an IPv4 address go out as 109 and return
  // 100.
  co_return payload.size();
}

Result<PacketRead> DecodeResponse(std::span<const uint8_t> f, std::span<uint8_t> buf) {
  if (f.empty()) return errInsufficient();
  IpAddr ip;
  size_t off;
  if (f[0] == 4) {
    // Family, 4 address bytes and 2 port bytes make 7. A datagram without payload is therefore
    // accepted.
    if (f.size() < 7) return errInsufficient();
    ip = IpAddr::V4(f[1], f[2], f[3], f[4]);
    off = 5;
  } else if (f[0] == 6) {
    if (f.size() < 19) return errInsufficient();
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), f.data() + 1, 16);
    ip = IpAddr::V6(a);
    off = 17;
  } else {
    return errIPVersion();
  }
  const uint16_t port = uint16_t(f[off] << 8 | f[off + 1]);
  auto payload = f.subspan(off + 2);
  PacketRead out;
  // A payload longer than buf is cut to fit and the rest is dropped, as with a UDP socket. memmove
  // allows buf to overlap the frame.
  out.n = std::min(payload.size(), buf.size());
  if (out.n) std::memmove(buf.data(), payload.data(), out.n);
  out.from = std::make_shared<UdpAddr>(ip, port);
  return out;
}

awaitable<Result<PacketRead>> ReadPacket(::krav::StreamConn& r, std::span<uint8_t> buf) {
  buf::Block block = buf::Get(kMaxFrame + 1);
  // Returns the block on every way out, errors included. That is late enough, as DecodeResponse
  // copies the payload into buf first.
  struct PutBack {
    buf::Block b;
    ~PutBack() { (void)buf::Put(b); }
  } back{block};
  // One read is taken as one whole frame, so the stream must be in the mode that
  // SetOneFramePerRead sets.
  auto n = co_await r.Read(block.Bytes());
  if (!n.ok()) co_return n.error();
  if (*n == 0) co_return errInsufficient();
  co_return DecodeResponse(std::span<const uint8_t>(block.data, *n), buf);
}

PacketConn::PacketConn(SnellPtr s) : s_(std::move(s)) { s_->SetOneFramePerRead(); }

std::shared_ptr<PacketConn> NewPacketConn(SnellPtr s) { return std::make_shared<PacketConn>(std::move(s)); }

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  // Held for the whole read, so concurrent callers take frames one after the other.
  auto guard = co_await readMu_.Lock();
  auto r = co_await ReadPacket(*s_, b);
  if (!r.ok()) co_return r.error();
  co_return std::pair<size_t, AddrPtr>(r->n, r->from);
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  // Guards wbuf_, which is reused between calls and must stay unchanged until the frame has been
  // written.
  auto guard = co_await writeMu_.Lock();
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return errAddrInvalid();
  if (auto st = EncodePacket(addr->Bytes(), b, wbuf_); !st.ok()) co_return st.error();
  auto w = co_await WritePacketFrame(wbuf_);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> PacketConn::WritePacketFrame(std::span<const uint8_t> b) {
  co_return co_await s_->WritePacketFrame(b);
}

// ---- server pieces

awaitable<Result<Request>> ReadRequest(::krav::StreamConn& s) {
  uint8_t head[3];
  // An error here is passed on unchanged, so a caller can see a plain end of stream before a
  // request. Past this point the request has begun, and an end of stream becomes an unexpected
  // one.
  if (auto st = co_await net::ReadFull(s, head); !st.ok()) co_return st.error();
  if (head[0] != kHeaderVersion) co_return Error::New("snell invalid request version");
  Request req;
  req.command = head[1];
  if (head[2] > 0) {
    req.clientID.resize(head[2]);
    if (auto st = co_await net::ReadFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(req.clientID.data()), head[2]));
        !st.ok())
      co_return st.error() == ErrEof() ? net::ErrUnexpectedEof() : st.error();
  }
  // Other commands carry no host or port here, so nothing more is read and those fields keep their
  // defaults.
  if (req.command != kCommandConnect && req.command != kCommandConnectV2) co_return req;
  uint8_t n = 0;
  if (auto st = co_await net::ReadFull(s, std::span<uint8_t>(&n, 1)); !st.ok())
    co_return st.error() == ErrEof() ? net::ErrUnexpectedEof() : st.error();
  // Name and port are read together: with n = 4 the port is in rest[4] and rest[5], high byte
  // first.
  std::vector<uint8_t> rest(size_t(n) + 2);
  if (auto st = co_await net::ReadFull(s, rest); !st.ok())
    co_return st.error() == ErrEof() ? net::ErrUnexpectedEof() : st.error();
  req.host.assign(reinterpret_cast<const char*>(rest.data()), n);
  req.port = uint16_t(rest[n] << 8 | rest[n + 1]);
  co_return req;
}

Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> f) {
  if (f.size() < 2 || f[0] != kCommandUDPForward) return Error::New("snell invalid UDP request");
  UDPRequest req;
  const size_t n = f[1];
  if (n != 0) {
    if (f.size() <= n + 4) return Error::New("snell invalid UDP domain request");
    req.host.assign(reinterpret_cast<const char*>(f.data() + 2), n);
    req.port = uint16_t(f[2 + n] << 8 | f[3 + n]);
    // payload is a view into f, here and in the IP cases, so the frame's buffer must outlive the
    // returned request.
    req.payload = f.subspan(n + 4);
    return req;
  }
  if (f.size() < 3) return Error::New("snell invalid UDP IP request");
  if (f[2] == 4) {
    if (f.size() < 9) return Error::New("snell invalid UDP IPv4 request");
    req.ip = IpAddr::V4(f[3], f[4], f[5], f[6]);
    req.port = uint16_t(f[7] << 8 | f[8]);
    req.payload = f.subspan(9);
  } else if (f[2] == 6) {
    if (f.size() < 21) return Error::New("snell invalid UDP IPv6 request");
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), f.data() + 3, 16);
    req.ip = IpAddr::V6(a).Unmap();
    req.port = uint16_t(f[19] << 8 | f[20]);
    req.payload = f.subspan(21);
  } else {
    return Error::New("snell invalid UDP address type");
  }
  return req;
}

Status EncodeResponse(const AddrPtr& from, std::span<const uint8_t> payload, Bytes& out) {
  out.clear();
  // A missing or unconvertible address gives an empty span, which falls through to the error
  // below. So does a domain name, since a response can carry only an IP.
  auto a = from ? socks5::ParseAddrToSocksAddr(from) : std::nullopt;
  auto b = a ? a->Bytes() : std::span<const uint8_t>();
  if (!b.empty() && b[0] == 1 && b.size() >= 7) {
    // Here the family comes first, with no command or zero byte, which is the layout
    // DecodeResponse expects.
    out.push_back(4);
    out.insert(out.end(), b.begin() + 1, b.begin() + 7);
  } else if (!b.empty() && b[0] == 4 && b.size() >= 19) {
    out.push_back(6);
    out.insert(out.end(), b.begin() + 1, b.begin() + 19);
  } else {
    return errResponseAddr();
  }
  // One frame each: a longer datagram would be split across two.
  if (out.size() + payload.size() > kMaxFrame) {
    out.clear();
    return errPayloadTooLarge();
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return Status();
}

awaitable<Result<size_t>> WritePacketResponse(::krav::StreamConn& w, const AddrPtr& from,
                                              std::span<const uint8_t> payload) {
  Bytes frame;
  if (auto st = EncodeResponse(from, payload, frame); !st.ok()) co_return st.error();
  auto r = co_await sendFrame(w, frame);
  if (!r.ok()) co_return r.error();
  co_return payload.size();
}

Bytes ErrorReply(uint8_t code, std::string_view message) {
  // The length has to fit in one byte, so a longer message is cut at 255 bytes. ReadReply reads
  // this same layout.
  message = message.substr(0, 255);
  Bytes b = {kReplyError, code, uint8_t(message.size())};
  b.insert(b.end(), message.begin(), message.end());
  return b;
}

}  // namespace krav::transport::snell
