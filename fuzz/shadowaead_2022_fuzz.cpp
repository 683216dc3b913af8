// The Shadowsocks 2022 header readers over fuzz input: the server's request
// reader (raw bytes, and requests sealed correctly around fuzzed header
// fields and variable headers), the client's reply reader (replies sealed
// around fuzzed fields), and the server's datagram opener (raw, and bodies
// sealed correctly around fuzzed content). Whatever is accepted must be
// consistent: a whole target address, a payload inside the packet.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/shadowsocks/cipher.hpp"  // SocksAddrLen
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/shadowsocks/shadowaead_2022_bytes.hpp"

#include <cstring>
#include <vector>

namespace shadowaead_2022_fuzz {

using namespace krav;
using krav::transport::shadowsocks::AEAD;
using krav::transport::shadowsocks::NewAesBlock;
using krav::transport::shadowsocks::SocksAddrLen;
using namespace krav::transport::shadowsocks::shadowaead2022;

namespace {

// "0123456789abcdef" and "0123456789abcdef0123456789abcdef" in base64.
constexpr const char* kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

struct Setup {
  CipherPtr cipher;
  std::shared_ptr<Service> service;
};

const Setup& setupFor(uint8_t pick) {
  static const Setup setups[] = {
      {*Cipher::New("2022-blake3-aes-128-gcm", kKey16), *Service::New("2022-blake3-aes-128-gcm", kKey16)},
      {*Cipher::New("2022-blake3-aes-256-ccm", kKey32), *Service::New("2022-blake3-aes-256-ccm", kKey32)},
      {*Cipher::New("2022-blake3-chacha20-poly1305", kKey32), *Service::New("2022-blake3-chacha20-poly1305", kKey32)},
  };
  return setups[pick % std::size(setups)];
}

struct Sealer {
  std::unique_ptr<AEAD> aead;
  uint8_t nonce[12] = {};
  void Seal(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
    size_t at = out.size();
    out.resize(at + p.size() + AEAD::kOverhead);
    std::memcpy(out.data() + at, p.data(), p.size());
    aead->Seal(nonce, std::span<const uint8_t>(out.data() + at, p.size()), out.data() + at);
    for (auto& b : nonce)
      if (++b != 0) break;
  }
};

awaitable<void> acceptAndDrain(std::shared_ptr<Service> svc, std::shared_ptr<fuzzsupport::InputConn> c) {
  auto a = co_await svc->Accept(c);
  if (!a.ok()) co_return;
  FUZZ_CHECK(SocksAddrLen(a->target) == a->target.size());
  (void)co_await fuzzsupport::Drain(*a->conn, 1000, 100);
}

// A request sealed correctly: fixed header type, timestamp offset and the
// stated length from the input, the variable header the input itself.
void sealedRequest(const Setup& s, std::span<const uint8_t> in) {
  if (in.size() < 4) return;
  std::vector<uint8_t> wire(s.cipher->KeySize());
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(in[0] + i);  // a new salt per input
  Sealer w{*s.cipher->SessionAEAD(s.cipher->UserKey(), wire)};
  uint8_t fixed[11];
  fixed[0] = in[1] & 0x80 ? in[1] : kClientType;
  Put64(fixed + 1, UnixSeconds(std::chrono::system_clock::now()) + uint64_t(int64_t(int8_t(in[2]))));
  auto var = in.subspan(4);
  size_t stated = in[3] & 1 ? var.size() : size_t(in[3]) * 7;
  fixed[9] = uint8_t(stated >> 8);
  fixed[10] = uint8_t(stated);
  w.Seal(fixed, wire);
  w.Seal(var, wire);
  std::vector<uint8_t> more(var.begin(), var.end());
  w.Seal(std::vector<uint8_t>{0, uint8_t(more.size() & 0xFF)}, wire);
  auto c = std::make_shared<fuzzsupport::InputConn>(wire, in[1] & 7);
  fuzzsupport::Run(acceptAndDrain(s.service, c));
}

// A reply sealed correctly around fuzzed fields, read by a client whose
// request went out first.
void sealedReply(const Setup& s, std::span<const uint8_t> in) {
  if (in.size() < 4) return;
  auto raw = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(), 0);
  auto client = NewClientConn(raw, s.cipher, {1, 127, 0, 0, 1, 0, 80});
  std::vector<uint8_t> wire, written;
  fuzzsupport::Run([](std::shared_ptr<StreamConn> c) -> awaitable<void> {
    uint8_t one = 'x';
    (void)co_await c->Write(std::span<const uint8_t>(&one, 1));
  }(client));
  written = raw->written;
  size_t ks = s.cipher->KeySize();
  FUZZ_CHECK(written.size() > ks);
  std::vector<uint8_t> salt(ks);
  for (size_t i = 0; i < ks; ++i) salt[i] = uint8_t(in[0] ^ (3 * i));
  wire = salt;
  Sealer w{*s.cipher->SessionAEAD(s.cipher->UserKey(), salt)};
  std::vector<uint8_t> fixed(1 + 8 + ks + 2);
  fixed[0] = in[1] & 0x80 ? in[1] : kServerType;
  Put64(fixed.data() + 1, UnixSeconds(std::chrono::system_clock::now()) + uint64_t(int64_t(int8_t(in[2]))));
  std::memcpy(fixed.data() + 9, written.data(), ks);
  if (in[1] & 0x40) fixed[9] ^= 1;
  auto body = in.subspan(4);
  size_t stated = in[3] & 1 ? body.size() : size_t(in[3]) * 5;
  fixed[9 + ks] = uint8_t(stated >> 8);
  fixed[10 + ks] = uint8_t(stated);
  w.Seal(fixed, wire);
  w.Seal(body, wire);
  raw->SetInput(wire);
  fuzzsupport::Run([](std::shared_ptr<StreamConn> c) -> awaitable<void> {
    (void)co_await fuzzsupport::Drain(*c, 512, 100);
  }(client));
}

void checkPacket(Service& svc, std::span<uint8_t> p) {
  auto begin = p.data(), end = p.data() + p.size();
  auto r = svc.OpenPacket(p);
  if (!r.ok()) return;
  FUZZ_CHECK(r->target.data() >= begin && r->target.data() + r->target.size() <= end);
  FUZZ_CHECK(r->payload.data() >= begin && r->payload.data() + r->payload.size() <= end);
  FUZZ_CHECK(SocksAddrLen(r->target) == r->target.size());
}

// A client datagram whose body (after type and timestamp) is the input,
// sealed correctly.
void sealedPacket(const Setup& s, std::span<const uint8_t> in) {
  if (in.size() < 2) return;
  std::vector<uint8_t> p;
  uint8_t head[16];
  Put64(head, 0x1000 + in[0]);  // one session per first byte, so replays show
  Put64(head + 8, in[1]);
  std::vector<uint8_t> body = {kClientType};
  body.resize(9);
  Put64(body.data() + 1, UnixSeconds(std::chrono::system_clock::now()));
  body.insert(body.end(), in.begin() + 2, in.end());
  if (s.cipher->IsAes()) {
    p.resize(16);
    (*NewAesBlock(s.cipher->UserKey()))->Encrypt(head, p.data());
    uint8_t sid[8];
    std::memcpy(sid, head, 8);
    auto a = *s.cipher->SessionAEAD(s.cipher->UserKey(), sid);
    p.resize(16 + body.size() + AEAD::kOverhead);
    a->Seal(head + 4, body, p.data() + 16);
  } else {
    std::vector<uint8_t> plain(head, head + 16);
    plain.insert(plain.end(), body.begin(), body.end());
    p.assign(24, in[0]);
    p.resize(24 + plain.size() + AEAD::kOverhead);
    (*s.cipher->PacketAEAD())->Seal(p.data(), plain, p.data() + 24);
  }
  checkPacket(*s.service, p);
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Setup& s = setupFor(data[0]);
  std::span<const uint8_t> in(data + 1, size - 1);
  switch ((data[0] >> 2) % 5) {
    case 0: {
      auto c = std::make_shared<fuzzsupport::InputConn>(in, data[0] >> 5);
      fuzzsupport::Run(acceptAndDrain(s.service, c));
      break;
    }
    case 1: sealedRequest(s, in); break;
    case 2: sealedReply(s, in); break;
    case 3: {
      std::vector<uint8_t> p(in.begin(), in.end());
      checkPacket(*s.service, p);
      break;
    }
    default: sealedPacket(s, in); break;
  }
  return 0;
}

}  // namespace shadowaead_2022_fuzz
