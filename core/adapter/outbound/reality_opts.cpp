/*
 * Turns the textual REALITY settings into the TLS client's configuration. Parse decodes the key,
 * passes it through NewRealityPublicKey so that the crypto library gets to refuse it, then fills
 * in the short id; the first bad field ends it with an error.
 */
#include "adapter/outbound/reality_opts.hpp"
#include "common/hex.hpp"

#include "common/convert/converter.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace krav::adapter::outbound {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string lastLibraryError() {
  // Peeks at the newest queued error, then empties the queue so a later failure does not report
  // this one.
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Result<std::array<uint8_t, 32>> NewRealityPublicKey(std::span<const uint8_t> raw) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) {
    Error cause = Error::New(lastLibraryError());
    return wrapf(cause, "fail to create REALITY public key: {}", cause);
  }
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // Reads the key back from the library and insists on exactly 32 bytes.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    Error cause = Error::New(lastLibraryError());
    return wrapf(cause, "fail to create REALITY public key: {}", cause);
  }
  return out;
}

Result<std::optional<component::tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<component::tls::RealityConfig>();

  component::tls::RealityConfig config;
  config.SupportX25519MLKEM768 = SupportX25519MLKEM768;

  auto decoded = convert::DecodeBase64Text(PublicKey, convert::Base64Alphabet::URL, /*padded=*/false);
  if (!decoded.ok || decoded.bytes.size() != config.PublicKey.size()) return errorf("invalid REALITY public key");
  auto key = NewRealityPublicKey(
      std::span(reinterpret_cast<const uint8_t*>(decoded.bytes.data()), decoded.bytes.size()));
  if (!key.ok()) return key.error();
  config.PublicKey = *key;

  // Odd lengths slip through the halving: with room for 8 bytes, 18 digits give 9 and stop here,
  // while 17 give 8 and are caught below.
  if (ShortID.size() / 2 > config.ShortID.size()) return errorf("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return errorf("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    const int hi = HexDigitValue(ShortID[i]);
    const int lo = HexDigitValue(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return errorf("invalid REALITY short ID");
    // Two digits make one byte: "ab" gives 10 << 4 | 11 = 171. A shorter id leaves the remaining
    // bytes at their initial value.
    config.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::optional<component::tls::RealityConfig>(config);
}

}  // namespace krav::adapter::outbound
