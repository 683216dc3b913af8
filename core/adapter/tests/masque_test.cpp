// The masque entry's construction checks.
#include "adapter/outbound/masque.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "component/tls/config.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter {
namespace {

// Turns a key into the one-line base64 text a config entry carries: DER first, then base64. The
// public form is the SubjectPublicKeyInfo structure, which names the key's algorithm, so an RSA
// key and an EC key can be told apart after parsing.
std::string masqueKeyText(EVP_PKEY* k, bool privatePart) {
  // With a null output the i2d call only measures; the same call further down, on a buffer of that
  // size, writes the bytes.
  const int n = privatePart ? i2d_PrivateKey(k, nullptr) : i2d_PUBKEY(k, nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(n));
  // i2d moves the pointer it is given past what it wrote, so it gets a copy and der.data() stays
  // at the start.
  unsigned char* p = der.data();
  privatePart ? i2d_PrivateKey(k, &p) : i2d_PUBKEY(k, &p);
  // Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL. 91 bytes of
  // DER need 4 * 31 + 1 = 125; the call returns 124, and the resize drops the NUL.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()))));
  return out;
}

struct MasqueKeys {
  MasqueKeys() {
    // Two separate key pairs: the entry holds the client's private half and the server's public
    // half, as a real one would.
    EVP_PKEY* client = EVP_EC_gen("P-256");
    EVP_PKEY* server = EVP_EC_gen("P-256");
    // A well-formed public key of the wrong type, so it passes parsing and reaches the ECDSA
    // check.
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    priv = masqueKeyText(client, true);
    pub = masqueKeyText(server, false);
    rsaPub = masqueKeyText(rsa, false);
    EVP_PKEY_free(client);
    EVP_PKEY_free(server);
    EVP_PKEY_free(rsa);
  }
  std::string priv, pub, rsaPub;
};

// The keys are made on the first call and shared for the rest of the process, so RSA generation is
// paid for once.
const MasqueKeys& masqueKeys() {
  static const MasqueKeys k;
  return k;
}

// The text in extra is pasted right after the public key's closing quote, so it must begin with a
// comma, or be empty, for the result to stay valid JSON.
std::string masqueEntry(const std::string& extra, const std::string& priv, const std::string& pub) {
  return R"({"name":"m","type":"masque","server":"127.0.0.1","port":443,"private-key":")" + priv +
         R"(","public-key":")" + pub + R"(")" + extra + "}";
}

TEST(MasqueEntry, ConstructionChecks) {
  const auto& k = masqueKeys();
  const std::string good = R"(,"uri":"https://m.example/","sni":"m.example","ip":"172.16.0.2")";
  struct Case {
    std::string name;
    std::string entry;
    std::string error;  // prefix
  };
  // Each row spoils one part of a working entry, so one check has to answer for it. "!!" is not
  // base64 at all, while "AAAA" decodes but holds no key, which separates the decode error from
  // the parse error. Likewise "{target}" is a well-formed template with a variable, and a lone "{"
  // is no template.
  const Case cases[] = {
      {"BadPrivateBase64", masqueEntry(good, "!!", k.pub), "failed to decode private key: illegal base64 data"},
      {"BadPrivateKey", masqueEntry(good, "AAAA", k.pub), "failed to parse private key: "},
      {"BadPublicKey", masqueEntry(good, k.priv, "AAAA"), "failed to parse public key: "},
      {"RsaPublicKey", masqueEntry(good, k.priv, k.rsaPub), "failed to assert public key as ECDSA"},
      {"NoUri", masqueEntry(R"(,"sni":"m.example","ip":"172.16.0.2")", k.priv, k.pub),
       "masque: uri and sni must be set: the service's defaults are not part of this build"},
      {"NoSni", masqueEntry(R"(,"uri":"https://m.example/","ip":"172.16.0.2")", k.priv, k.pub),
       "masque: uri and sni must be set: the service's defaults are not part of this build"},
      {"TemplateVariable",
       masqueEntry(R"(,"uri":"https://m.example/{target}","sni":"m","ip":"172.16.0.2")", k.priv, k.pub),
       "connect-ip: IP flow forwarding not supported"},
      {"BadTemplate", masqueEntry(R"(,"uri":"https://m.example/{","sni":"m","ip":"172.16.0.2")", k.priv, k.pub),
       "connect-ip: invalid URI template: "},
      {"NoAddress", masqueEntry(R"(,"uri":"https://m.example/","sni":"m")", k.priv, k.pub), "missing local address"},
      {"BadIp", masqueEntry(R"(,"uri":"https://m.example/","sni":"m","ip":"300.1.1.1")", k.priv, k.pub),
       "ip address parse error: "},
      {"BadIpv6", masqueEntry(R"(,"uri":"https://m.example/","sni":"m","ipv6":"fd00::zz")", k.priv, k.pub),
       "ipv6 address parse error: "},
  };
  for (const Case& c : cases) {
    auto made = ParseProxy(MapOf(c.entry));
    ASSERT_FALSE(made.ok()) << c.name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the expected text. What the key, template or address parser adds after
    // it is left open.
    EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << made.error().Message();
  }
  // A valid entry builds without touching the network.
  auto made = ParseProxy(MapOf(masqueEntry(good, k.priv, k.pub)));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->Type(), AdapterType::Masque);
  // The entry has no udp key, and UDP is off unless asked for.
  EXPECT_FALSE((*made)->SupportUDP());
  // ALPN by transport: "h2" only with network h2, any other value is HTTP/3.
  for (auto [network, alpn] : {std::pair{"h2", "h2"}, std::pair{"h3", "h3"}, std::pair{"quic", "h3"}}) {
    outbound::MasqueOption o;
    o.Name = "m";
    o.Server = "127.0.0.1";
    o.Port = 443;
    o.PrivateKey = k.priv;
    o.PublicKey = k.pub;
    o.URI = "https://m.example/";
    o.SNI = "m.example";
    o.Ip = "172.16.0.2";
    o.Network = network;
    auto m = outbound::NewMasque(o, "");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // TlsConfig and Running are read through the concrete type; a failed cast ends the test before
    // the pointer is used.
    auto* masque = dynamic_cast<outbound::Masque*>(m->get());
    ASSERT_NE(masque, nullptr);
    EXPECT_EQ(masque->TlsConfig()->NextProtos, std::vector<std::string>{alpn}) << network;
    EXPECT_EQ(masque->TlsConfig()->ServerName, "m.example");
    // Building the adapter sets up the TLS configuration but starts nothing.
    EXPECT_FALSE(masque->Running());
  }
}

// Decodes straight into the option struct without building an adapter. That is why "a" and "b"
// pass as keys here: the key checks belong to construction.
TEST(MasqueEntry, EveryKeyDecodesAndPrefixesTakeTheirLengths) {
  outbound::MasqueOption o;
  ASSERT_FALSE(structure::ProxyDecoder().Decode(
      MapOf(R"({"name":"m","server":"s","port":"8443","private-key":"a","public-key":"b","ip":"172.16.0.2",
        "ipv6":"fd01::2","uri":"https://m/","sni":"m","mtu":1400,"udp":true,"skip-cert-verify":true,
        "network":"h2","congestion-controller":"bbr","cwnd":40,"bbr-profile":"p","remote-dns-resolve":true,
        "dns":["1.1.1.1"]})"),
      &o));
  // The entry writes the port as the string "8443"; the decoder converts it to a number.
  EXPECT_EQ(o.Port, 8443);
  EXPECT_EQ(o.MTU, 1400);
  EXPECT_TRUE(o.UDP && o.SkipCertVerify && o.RemoteDnsResolve);
  EXPECT_EQ(o.Network, "h2");
  EXPECT_EQ(o.CongestionController, "bbr");
  EXPECT_EQ(o.CWND, 40);
  EXPECT_EQ(o.BBRProfile, "p");
  EXPECT_EQ(o.Dns, std::vector<std::string>{"1.1.1.1"});
  // Neither address in the entry has a length, so each gets the full one of its family, 32 or 128.
  // The IPv4 prefix comes first.
  auto prefixes = o.Prefixes();
  ASSERT_TRUE(prefixes.ok()) << prefixes.error().Message();
  ASSERT_EQ(prefixes->size(), 2u);
  EXPECT_EQ((*prefixes)[0].String(), "172.16.0.2/32");
  EXPECT_EQ((*prefixes)[1].String(), "fd01::2/128");
}

}  // namespace
}  // namespace krav::adapter
