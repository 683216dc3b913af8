/*
 * Opens the front of a client hello in two stages. OpenRelays walks the server's keys in order
 * over the bytes after the IV, decrypting in place, and the shared secret of the last key,
 * together with the IV, then keys the AEAD that OpenLength uses. Layers computes the hashes that
 * OpenRelays compares against, and the relay block size that follows from the same layout.
 */
#include "transport/vless/encryption/server_front.hpp"

#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace krav::transport::vless::encryption {

namespace mlkem = component::tls::mlkem768;

void Layers(const std::vector<std::vector<uint8_t>>& pub, std::vector<component::blake3::Digest>& hashes,
            size_t& relays) {
  relays = 0;
  hashes.clear();
  for (const auto& k : pub) {
    relays += k.size() == 32 ? 32 + 32 : mlkem::kCiphertextSize + 32;
    hashes.push_back(component::blake3::Hash(k));
  }
  // The last relay has no hash of a next key behind it, so one 32 comes off: a single X25519 key
  // needs 64 - 32 = 32 bytes. pub must not be empty, or this unsigned value wraps; both Init
  // methods reject empty keys first.
  relays -= 32;
}

namespace {

std::string frontByteList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

}  // namespace

Result<OpenedRelays> OpenRelays(const FrontKeys& keys, std::span<uint8_t> front) {
  OpenedRelays out;
  if (front.size() < 16) return Error::New("short front");
  std::memcpy(out.iv.data(), front.data(), 16);
  size_t at = 16;
  std::unique_ptr<CTR> prev;
  for (size_t i = 0; i < keys.sKeys.size(); ++i) {
    const auto& sk = keys.sKeys[i];
    size_t plen = sk.size() == 32 ? 32 : mlkem::kCiphertextSize;
    if (at + plen > front.size()) return Error::New("short front");
    std::span<uint8_t> p(front.data() + at, plen);
    at += plen;
    // The previous relay's keystream covers the hash and then the first 32 bytes of this relay, so
    // it has to be applied in that order, and before the xored layer comes off.
    if (prev) prev->XOR(p.first(32));
    if (keys.xored) CTR(keys.pKeys[i], out.iv).XOR(p);
    if (sk.size() == 32) {
      if (p[31] & 0x80) return Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      auto shared = component::tls::X25519SharedSecret(sk, p);
      if (!shared.ok()) return shared.error();
      out.ss.assign(shared->begin(), shared->end());
    } else {
      auto pair = mlkem::KeyGen(std::span<const uint8_t, mlkem::kSeedSize>(sk.data(), mlkem::kSeedSize));
      auto shared = mlkem::Decaps(pair.dk, p);
      if (!shared.ok()) return shared.error();
      out.ss.assign(shared->begin(), shared->end());
    }
    if (i + 1 < keys.sKeys.size()) {
      if (at + 32 > front.size()) return Error::New("short front");
      prev = std::make_unique<CTR>(out.ss, out.iv);
      std::span<uint8_t> h(front.data() + at, 32);
      at += 32;
      prev->XOR(h);
      if (!std::equal(h.begin(), h.end(), keys.hash32s[i + 1].begin()))
        return Error::New(fmt::format("unexpected hash32: {}", frontByteList(h)));
    }
  }
  return out;
}

Result<OpenedLength> OpenLength(const OpenedRelays& r, std::span<const uint8_t, 18> sealed) {
  OpenedLength out;
  out.nfs = AEAD::New(r.iv, r.ss, true);
  uint8_t len[2];
  // Two length bytes plus the 16-byte tag make the 18. A null nonce advances the counter, so the
  // second attempt needs a new AEAD to start from the same counter as the first.
  if (!out.nfs->Open(len, nullptr, sealed, {}).ok()) {
    out.useAES = false;
    out.nfs = AEAD::New(r.iv, r.ss, false);
    if (auto st = out.nfs->Open(len, nullptr, sealed, {}); !st.ok()) return st.error();
  }
  out.length = size_t(len[0]) << 8 | len[1];
  return out;
}

}  // namespace krav::transport::vless::encryption
