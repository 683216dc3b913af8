#include "transport/ssr/tools.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace krav::transport::ssr::tools {

namespace {

template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  static const uint8_t empty = 0;
  HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), data.empty() ? &empty : data.data(), data.size(),
       out.data(), &len);
  return out;
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<16>(EVP_md5(), key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<20>(EVP_sha1(), key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return digest<16>(EVP_md5(), data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return digest<20>(EVP_sha1(), data); }

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t b[16] = {};
  std::memcpy(b, bin.data(), std::min<size_t>(16, bin.size()));
  s0_ = le64(b);
  s1_ = le64(b + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<uint8_t> bin, size_t length) {
  bin[0] = uint8_t(length);
  bin[1] = uint8_t(length >> 8);
  InitFromBin(bin);
  for (int i = 0; i < 4; ++i) Next();
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s0_, y = s1_;
  s0_ = y;
  x ^= x << 23;
  s1_ = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s1_ + y;
}

}  // namespace krav::transport::ssr::tools
