// Random bytes against the TLS 1.3 server of the REALITY server: as a
// ClientHello, and as the client's flight after a good hello (fed in the
// pieces the first byte picks). Each ends in a clean error or a wait for
// more; no Finished is ever taken, an alert is always at hand.
#include "component/tls/hybrid.hpp"
#include "component/utls/server13.hpp"
#include "fuzz_check.hpp"

#include <openssl/evp.h>

namespace tls13_server_fuzz {

using namespace krav::component;
using utls::Bytes;

namespace {

utls::ServerConfig13 fuzzServerConfig() {
  static std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  utls::ServerConfig13 c;
  c.Key = key;
  c.Chain = {Bytes(300, 0x30)};  // never parsed by the server
  c.NextProtos = {"h2", "http/1.1"};
  return c;
}

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// TLS 1.3, AES-128-GCM, an X25519 share, ALPN.
const Bytes& goodHello() {
  static const Bytes hello = [] {
    Bytes b;
    put16(b, 0x0303);
    b.insert(b.end(), 32, 1);
    b.push_back(32);
    b.insert(b.end(), 32, 2);
    b.insert(b.end(), {0, 2, 0x13, 0x01, 1, 0});
    Bytes ext = {0, 43, 0, 3, 2, 3, 4, 0, 16, 0, 5, 0, 3, 2, 'h', '2', 0, 51, 0, 38, 0, 36, 0, 29, 0, 32};
    auto priv = tls::NewX25519PrivateKey();
    auto pub = tls::X25519PublicKey(*priv);
    ext.insert(ext.end(), pub->begin(), pub->end());
    put16(b, uint16_t(ext.size()));
    b.insert(b.end(), ext.begin(), ext.end());
    return utls::MarshalHandshake(utls::kTypeClientHello, b);
  }();
  return hello;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  utls::ByteView in(data, size);
  {
    utls::ServerHandshake13 s(fuzzServerConfig());
    auto f = s.Start(in);
    if (!f.ok()) (void)s.AlertRecord(f.error());
  }
  utls::ServerHandshake13 s(fuzzServerConfig());
  auto f = s.Start(goodHello());
  FUZZ_CHECK(f.ok());
  size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
  for (size_t off = 0; off < size; off += piece) {
    auto r = s.Feed(in.subspan(off, std::min(piece, size - off)));
    if (!r.ok()) {
      (void)s.AlertRecord(r.error());
      break;
    }
    FUZZ_CHECK(!*r);
  }
  return 0;
}

}  // namespace tls13_server_fuzz
