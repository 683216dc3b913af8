#include "common/utils/uuid.hpp"
#include "common/hex.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include <pthread.h>

namespace krav::utils {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
bool DecodeBody(std::string_view s, UUID& out) {
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) return false;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    const int hi = HexDigitValue(s[pos]), lo = HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

void SetVersion(UUID& u, uint8_t version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

bool UUID::IsNil() const noexcept {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  } else if (body.starts_with(kUrnPrefix)) {
    body = body.substr(kUrnPrefix.size());
  }
  UUID u;
  // The text may be a secret user identifier: keep it out of the message.
  if (!DecodeBody(body, u)) return errorf("uuid: incorrect UUID format");
  return u;
}

namespace {

// Forks so far: a child reseeds instead of repeating its parent's ids.
std::atomic<uint64_t> gForks{0};

// A per-thread ChaCha20 key stream, seeded once from the system: every
// connection gets an id, and the system's source costs a system call per
// call (getrandom for libsodium's, getpid for OpenSSL's fork check).
struct IdStream {
  std::array<unsigned char, crypto_stream_chacha20_ietf_KEYBYTES> key{};
  uint64_t counter = 0;
  uint64_t forks = 0;
  bool seeded = false;

  void Fill(unsigned char* out, size_t n) {
    const uint64_t forks_now = gForks.load(std::memory_order_relaxed);
    if (!seeded || forks != forks_now) {
      // libsodium's source cannot fail once initialised; it aborts instead.
      if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
      randombytes_buf(key.data(), key.size());
      counter = 0;
      forks = forks_now;
      seeded = true;
    }
    std::array<unsigned char, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    const uint64_t c = counter++;
    std::memcpy(nonce.data(), &c, sizeof c);
    crypto_stream_chacha20_ietf(out, n, nonce.data(), key.data());
  }
};

}  // namespace

UUID NewUUIDV4() {
  static const bool watchForks = [] {
    pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watchForks;
  thread_local IdStream stream;
  UUID u;
  stream.Fill(u.bytes.data(), u.bytes.size());
  SetVersion(u, 4);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("sha1 digest failed");
  UUID u;
  std::copy(digest, digest + 16, u.bytes.begin());
  SetVersion(u, 5);
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::Parse(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

}  // namespace krav::utils
