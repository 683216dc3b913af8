// ss behind shadow-tls (versions 1, 2 and 3) and restls: the ShadowTLS
// test server borrows the handshake of a loopback nginx (a TLS 1.3 site and
// a TLS 1.2-only site) and hands the inner stream to shadowsocks-libev's
// ss-server. curl downloads through the core's mixed port; the server's
// captured ClientHello shows what the client offered; curl and openssl
// s_client straight at the test server see only the site.
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "component/ca/ca.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/shadowtls_server.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const std::string kStlsSsPassword = "ss-test-pw";
const std::string kStlsPassword = "stls-test-pw";
const std::string kStlsSitePage = "the borrowed site's page\n";

// What a ClientHello offered.
struct HelloOffer {
  std::vector<std::string> alpn;
  std::vector<uint16_t> versions;  // supported_versions; empty: none sent
  std::vector<uint16_t> groups, shares;
  bool grease = false;  // a GREASE cipher suite (a browser shape)
};

uint16_t HelloU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

HelloOffer ParseOffer(const std::vector<uint8_t>& h) {
  HelloOffer o;
  size_t p = 4 + 2 + 32;
  if (h.size() < p + 1) return o;
  p += 1 + h[p];
  const size_t suites = HelloU16(&h[p]);
  for (size_t i = 0; i < suites; i += 2) o.grease |= (HelloU16(&h[p + 2 + i]) & 0x0F0F) == 0x0A0A;
  p += 2 + suites;
  p += 1 + h[p];
  const size_t end = p + 2 + HelloU16(&h[p]);
  p += 2;
  while (p + 4 <= end && end <= h.size()) {
    const uint16_t type = HelloU16(&h[p]);
    const size_t len = HelloU16(&h[p + 2]);
    const uint8_t* d = &h[p + 4];
    if (type == 16) {
      for (size_t i = 2; i < len;) {
        o.alpn.emplace_back(reinterpret_cast<const char*>(d + i + 1), d[i]);
        i += 1 + d[i];
      }
    } else if (type == 43) {
      for (size_t i = 1; i + 1 < len; i += 2) o.versions.push_back(HelloU16(d + i));
    } else if (type == 10) {
      for (size_t i = 2; i + 1 < len; i += 2) o.groups.push_back(HelloU16(d + i));
    } else if (type == 51) {
      for (size_t i = 2; i + 4 <= len;) {
        o.shares.push_back(HelloU16(d + i));
        i += 4 + HelloU16(d + i + 2);
      }
    }
    p += 4 + len;
  }
  return o;
}

bool HasValue(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

class ShadowTLSInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kSsServerBin, "/usr/bin/curl", "/usr/bin/openssl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    webPort_ = FreeLoopbackPort();
    site13_ = FreeLoopbackPort();
    site12_ = FreeLoopbackPort();
    siteP384_ = FreeLoopbackPort();
    const std::string tls = fmt::format("ssl_certificate {}; ssl_certificate_key {}; root {{dir}}/site;",
                                        pki_->certFile, pki_->keyFile);
    std::string servers = NginxStatic(webPort_) +
                          fmt::format("  server {{ listen 127.0.0.1:{} ssl http2; ssl_protocols TLSv1.2 TLSv1.3; {} }}\n"
                                      "  server {{ listen 127.0.0.1:{} ssl http2; ssl_protocols TLSv1.2; {} }}\n"
                                      "  server {{ listen 127.0.0.1:{} ssl http2; ssl_protocols TLSv1.3; "
                                      "ssl_ecdh_curve secp384r1; {} }}\n",
                                      site13_, tls, site12_, tls, siteP384_, tls);
    std::filesystem::create_directories(web_.dir / "site");
    WriteFile(web_.dir / "site" / "index.html", kStlsSitePage);
    ASSERT_TRUE(web_.Start(servers, webPort_)) << web_.Log();
    for (uint16_t p : {site13_, site12_, siteP384_}) ASSERT_TRUE(web_.process.WaitForPort(p)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    ASSERT_TRUE(ss_.Start("aes-128-gcm", kStlsSsPassword)) << ss_.Log();
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  std::string Entry(uint16_t port, const std::string& opts, const std::string& extra = "") const {
    return fmt::format(R"({{"name":"stls","type":"ss","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{{"host":"localhost",{}}}{}}})",
                       port, kStlsSsPassword, opts, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  Result<ConnPtr> Dial(const std::string& entry) {
    auto v = structure::ParseJSON(entry);
    ShadowSocksOption o;
    if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
    auto s = NewShadowSocks(o);
    if (!s.ok()) return s.error();
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = webPort_;
    return Await((*s)->DialContext(Context::Background(), m));
  }

  TempDir dir_{"krav-stls"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  SsServer ss_;
  // siteP384_: TLS 1.3 with P-384 only, which asks the client for another
  // key share (a HelloRetryRequest).
  uint16_t webPort_ = 0, site13_ = 0, site12_ = 0, siteP384_ = 0;
};

TEST_F(ShadowTLSInterop, EveryVersionCarriesADownload) {
  struct Case {
    const char* name;
    int version;  // 0: the key left out (2)
    int site;     // 0: TLS 1.3, 1: TLS 1.2 only, 2: TLS 1.3 after a HelloRetryRequest
    std::string fingerprint, alpn;  // alpn: the JSON list, "" to leave it out
    // The ALPN list the hello offers; empty: a browser shape's own list.
    std::vector<std::string> offered;
  } cases[] = {
      {"v1", 1, 0, "", "", {"h2", "http/1.1"}},
      {"v1 fingerprint ignored", 1, 0, "chrome", "", {"h2", "http/1.1"}},
      {"v2 default", 0, 0, "", "", {"h2", "http/1.1"}},
      {"default version chrome", 0, 0, "chrome", "", {}},
      {"v2 chrome", 2, 0, "chrome", "", {}},
      {"v2 chrome http/1.1", 2, 0, "chrome", R"(["http/1.1"])", {"http/1.1"}},
      {"v2 tls1.2 site", 2, 1, "firefox", "", {}},
      {"v3", 3, 0, "", "", {"h2", "http/1.1"}},
      {"v3 h2", 3, 0, "", R"(["h2"])", {"h2"}},
      {"v3 chrome", 3, 0, "chrome", "", {}},
      {"v3 chrome http/1.1", 3, 0, "chrome", R"(["http/1.1"])", {"http/1.1"}},
      {"v3 safari h2", 3, 0, "safari", R"(["h2"])", {}},
      {"v3 after a HelloRetryRequest", 3, 2, "", "", {"h2", "http/1.1"}},
      {"v3 chrome after a HelloRetryRequest", 3, 2, "chrome", "", {}},
      {"v2 after a HelloRetryRequest", 2, 2, "", "", {"h2", "http/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int version = c.version ? c.version : 2;
    shadowtls::Server server(version, kStlsPassword,
                             c.site == 1 ? site12_ : c.site == 2 ? siteP384_ : site13_, ss_.port);
    std::string opts = fmt::format(R"("password":"{}")", kStlsPassword);
    if (c.version) opts += fmt::format(R"(,"version":{})", c.version);
    if (!c.alpn.empty()) opts += R"(,"alpn":)" + c.alpn;
    std::string extra = c.fingerprint.empty() ? "" : fmt::format(R"(,"client-fingerprint":"{}")", c.fingerprint);
    auto proxy = Parse(Entry(server.Port(), opts, extra));
    ASSERT_TRUE(proxy);
    {
      MixedCore core(proxy);
      ASSERT_TRUE(core.ok());
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << ss_.Log();
      EXPECT_TRUE(r.out == Payload()) << r.out.size();
    }
    auto seen = server.Snapshot();
    EXPECT_GE(seen.switched, 1);
    ASSERT_FALSE(seen.hellos.empty());
    HelloOffer o = ParseOffer(seen.hellos.back());
    if (c.version == 1) {
      EXPECT_FALSE(HasValue(o.versions, 0x0304));
      EXPECT_FALSE(o.grease);
    }
    // Chrome's shape shows by its GREASE suites (the engine's own hello has none).
    if (c.fingerprint == "chrome" && c.version != 1) {
      EXPECT_TRUE(o.grease);
    }
    if ((c.version == 0 || c.version == 2) && !c.fingerprint.empty()) {
      EXPECT_FALSE(HasValue(o.groups, 0x11EC));
      EXPECT_FALSE(HasValue(o.shares, 0x11EC));
    }
    // No P-384 share in the first hello: the site that takes only P-384
    // must have asked again.
    if (c.site == 2) {
      EXPECT_FALSE(HasValue(o.shares, 24));
      EXPECT_TRUE(HasValue(o.groups, 24));
    }
    if (!c.offered.empty()) {
      EXPECT_EQ(o.alpn, c.offered);
    }
  }
}

// Behind shadow-tls the Shadowsocks request leaves with the first payload:
// the dial returns with it unsent, and the server switches to ss-server at
// the first data record.
TEST_F(ShadowTLSInterop, RequestLeavesWithTheFirstPayload) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    shadowtls::Server server(version, kStlsPassword, site13_, ss_.port);
    auto conn = Dial(Entry(server.Port(), fmt::format(R"("password":"{}","version":{})", kStlsPassword, version)));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The first layer down that says.
    auto pendingOf = [](StreamConnPtr c) -> std::optional<bool> {
      for (; c; c = c->Upstream())
        if (auto p = c->NeedHandshake()) return p;
      return std::nullopt;
    };
    auto pending = pendingOf(*conn);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
    (void)(*conn)->SetReadDeadline(Clock::now() + kWait);
    const std::string req = "GET /file.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(Await((*conn)->Write(testsupport::Bytes(req))).ok());
    EXPECT_EQ(pendingOf(*conn), std::optional<bool>(false));
    std::vector<uint8_t> b(12);
    ASSERT_TRUE(Await(net::ReadFull(**conn, b)).ok());
    EXPECT_EQ(Text(b), "HTTP/1.1 200");
    EXPECT_EQ(server.Snapshot().switched, 1);
  }
}

// The site's certificate is checked as every TLS client of the core checks
// it: an untrusted one fails the dial, unless verification is skipped or
// the certificate is pinned.
TEST_F(ShadowTLSInterop, TheSitesCertificateIsChecked) {
  component::ca::ResetCertificate();  // the test CA no longer trusted
  struct Case {
    const char* name;
    std::string opts;
    bool ok;
  } cases[] = {
      {"untrusted", "", false},
      {"skip-cert-verify", R"(,"skip-cert-verify":true)", true},
      {"pinned leaf", fmt::format(R"(,"fingerprint":"{}")", CertSha256Hex(pki_->leaf)), true},
      {"pinned other", fmt::format(R"(,"fingerprint":"{}")", CertSha256Hex(MakeCert("x", "", false, nullptr))), false},
  };
  for (int version : {1, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("v{} {}", version, c.name));
      shadowtls::Server server(version, kStlsPassword, site13_, ss_.port);
      auto conn = Dial(Entry(server.Port(), fmt::format(R"("password":"{}","version":{}{})", kStlsPassword, version,
                                                        c.opts)));
      EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().Message());
      if (conn.ok()) (void)(*conn)->Close();
    }
  }
}

// Version 3 needs TLS 1.3 of the site: with a TLS 1.2-only site the client
// fails and the server only relays. A wrong password is a probe to the
// server; the client sees an unauthenticated handshake. Nothing reaches
// ss-server either way.
TEST_F(ShadowTLSInterop, Version3RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    bool tls12Site;
    std::string password;
    std::string error;
  } cases[] = {
      {"tls1.2 site", true, kStlsPassword, "shadow-tls: the handshake server answered TLS 1.2; version 3 needs TLS 1.3"},
      {"wrong password", false, "not-the-password",
       "shadow-tls: the server's handshake was not authenticated (not this ShadowTLS server)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shadowtls::Server server(3, kStlsPassword, c.tls12Site ? site12_ : site13_, ss_.port);
    auto conn = Dial(Entry(server.Port(), fmt::format(R"("password":"{}","version":3)", c.password)));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.error);
    auto seen = server.WaitFor([](const shadowtls::Seen& s) { return s.siteOnly >= 1; });
    EXPECT_EQ(seen.switched, 0);
    EXPECT_EQ(seen.siteOnly, 1);
  }
}

// Active probes: the test server answers as the site does. Version 1 has no
// authentication: a probe's TLS 1.2 handshake completes with the site's
// certificate, but its request then goes to ss-server (a TLS 1.3 handshake
// never shows version 1's switch point, so it stays with the site).
TEST_F(ShadowTLSInterop, ProbesSeeTheSite) {
  for (int version : {1, 2, 3}) {
    for (bool tls12 : {false, true}) {
      SCOPED_TRACE(fmt::format("v{} tls12 site {}", version, tls12));
      shadowtls::Server server(version, kStlsPassword, tls12 ? site12_ : site13_, ss_.port);
      auto cert = RunCommand(fmt::format("/usr/bin/openssl s_client -connect 127.0.0.1:{} -servername localhost "
                                         "-CAfile {} -verify_return_error </dev/null 2>&1",
                                         server.Port(), pki_->caFile));
      EXPECT_NE(cert.out.find("subject=CN = localhost"), std::string::npos) << cert.out;
      EXPECT_NE(cert.out.find("Verify return code: 0 (ok)"), std::string::npos) << cert.out;
      auto page = RunCommand(fmt::format("/usr/bin/curl -sS --max-time {} --cacert {} --resolve localhost:{}:127.0.0.1 "
                                         "https://localhost:{}/",
                                         version == 1 && tls12 ? 3 : 10, pki_->caFile, server.Port(), server.Port()));
      if (version == 1 && tls12) {
        EXPECT_NE(page.out, kStlsSitePage);
      } else {
        EXPECT_EQ(page.exitCode, 0);
        EXPECT_EQ(page.out, kStlsSitePage);
      }
      if (version != 1 || !tls12) {
        EXPECT_EQ(server.Snapshot().switched, 0);
      }
    }
  }
}

// restls: the settings are built, a dial is refused at once, and the core
// goes on carrying other proxies.
TEST_F(ShadowTLSInterop, RestlsDialIsRefused) {
  const std::string entry = fmt::format(
      R"({{"name":"r","type":"ss","server":"127.0.0.1","port":{},"password":"{}","cipher":"aes-128-gcm",)"
      R"("plugin":"restls","plugin-opts":{{"host":"localhost","password":"pw","version-hint":"tls13",)"
      R"("restls-script":"300?100<1,400~100"}},"client-fingerprint":"chrome"}})",
      site13_, kStlsSsPassword);
  auto conn = Dial(entry);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), fmt::format("127.0.0.1:{} (restls) connect error: restls: the Restls protocol "
                                                "is not part of this build",
                                                site13_));
  {
    MixedCore core(Parse(entry));
    ASSERT_TRUE(core.ok());
    EXPECT_NE(core.Curl(FileURL()).exitCode, 0);
  }
  MixedCore plain(Parse(fmt::format(R"({{"name":"p","type":"ss","server":"127.0.0.1","port":{},"password":"{}",)"
                                    R"("cipher":"aes-128-gcm"}})",
                                    ss_.port, kStlsSsPassword)));
  auto r = plain.Curl(FileURL());
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out == Payload());
}

}  // namespace
}  // namespace krav::adapter::outbound
