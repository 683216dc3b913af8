// Random bytes as a VMess server's answer and as chunks: the sealed
// response header, the AEAD request header's front and a plain header
// either fail or give what their lengths say; chunks of every security
// open or fail without reading past what they were given; a body we sealed
// ourselves always opens to what went in.
#include "fuzz_check.hpp"
#include "transport/vmess/body.hpp"
#include "transport/vmess/header.hpp"

#include <cstring>
#include <vector>

namespace vmess_fuzz {

using namespace krav::transport::vmess;

namespace {

Session fixedSession(Security sec, uint8_t option) {
  uint8_t r[33];
  for (int i = 0; i < 33; ++i) r[i] = uint8_t(i * 5);
  Session s = NewSession(std::span<const uint8_t, 33>(r, 33), true);
  s.security = sec;
  s.option = option;
  return s;
}

// Opens chunks from in until it runs out or a chunk fails.
void openAll(Body& r, std::span<uint8_t> in) {
  size_t sb = r.SizeBytes();
  while (in.size() >= sb) {
    auto size = r.OpenSize(in.first(sb));
    if (!size.ok() || size->end) return;
    in = in.subspan(sb);
    if (in.size() < size->body) return;
    auto p = r.OpenBody(in.first(size->body), *size);
    if (!p.ok()) return;
    FUZZ_CHECK(p->size() <= size->body);
    FUZZ_CHECK(p->data() >= in.data() && p->data() + p->size() <= in.data() + size->body);
    in = in.subspan(size->body);
  }
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const uint8_t masked = kOptionChunkStream | kOptionChunkMasking;
  const std::pair<Security, uint8_t> kinds[] = {
      {Security::AES128GCM, masked},
      {Security::AES128GCM, uint8_t(masked | kOptionGlobalPadding | kOptionAuthenticatedLength)},
      {Security::ChaCha20Poly1305, uint8_t(masked | kOptionGlobalPadding)},
      {Security::None, masked},
      {Security::Legacy, kOptionChunkStream},
  };
  Session gcm = fixedSession(Security::AES128GCM, masked);

  if (size >= kAEADResponseLength) {
    auto len = OpenAEADResponseLength(gcm, in.first<kAEADResponseLength>());
    if (len.ok()) FUZZ_CHECK(*len >= 16 && *len <= 65535 + 16);
  }
  auto resp = OpenAEADResponse(gcm, in);
  if (resp.ok()) FUZZ_CHECK(resp->size() + 16 == size);
  Key16 cmdKey{};
  if (size >= kAEADHeaderFront) {
    auto front = OpenAEADHeaderFront(cmdKey, in.first<kAEADHeaderFront>());
    if (front.ok()) FUZZ_CHECK(front->sealedLength >= 16);
  }
  for (bool aead : {true, false}) {
    auto h = ParseHeaderPlain(in, aead);
    if (h.ok()) FUZZ_CHECK(h->address.size() + 42 <= size);
  }

  for (const auto& [sec, option] : kinds) {
    Session s = fixedSession(sec, option);
    for (Transfer t : {Transfer::Stream, Transfer::Packet}) {
      BodyParams p = ResponseBody(s);
      p.transfer = t;
      auto r = Body::New(p, true);
      FUZZ_CHECK(r.ok());
      std::vector<uint8_t> copy(in.begin(), in.end());
      openAll(**r, copy);

      // Our own chunks open back.
      auto w = Body::New(p, false);
      auto back = Body::New(p, true);
      std::vector<uint8_t> sealed;
      size_t take = std::min(size, (*w)->MaxPayload());
      (*w)->Seal(in.first(take), sealed);
      (*w)->Seal({}, sealed);
      size_t sb = (*back)->SizeBytes();
      auto sz = (*back)->OpenSize(std::span<uint8_t>(sealed).first(sb));
      FUZZ_CHECK(sz.ok());
      if (take == 0) {
        FUZZ_CHECK(sz->end);
        continue;
      }
      FUZZ_CHECK(!sz->end);
      auto opened = (*back)->OpenBody(std::span<uint8_t>(sealed).subspan(sb, sz->body), *sz);
      FUZZ_CHECK(opened.ok() && opened->size() == take && std::memcmp(opened->data(), data, take) == 0);
    }
  }
  return 0;
}

}  // namespace vmess_fuzz
