// The vless adapter's construction rules: flow names, packet encodings,
// encryption texts, the xhttp client's settings (download rules, refusals,
// the HTTP/3 dial's errors), the destination record, TLS settings by
// network, and the skip-cert-verify warning.
#include "adapter/outbound/vless.hpp"

#include "common/structure/value.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

// Builds an adapter from a minimal entry, with the extra text pasted before the closing brace; it
// must be empty or begin with a comma. A failure in parsing, decoding or building comes back as
// the error, so a test can compare the message without knowing the stage.
Result<std::shared_ptr<Vless>> MakeVless(const std::string& extra, const std::string& server = "example.test") {
  auto v = structure::ParseJSON(R"({"name":"v","type":"vless","server":")" + server +
                                R"(","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811")" + extra + "}");
  if (!v.ok()) return v.error();
  VlessOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewVless(o);
}

TEST(VlessAdapterTest, BuildRules) {
  // Flows longer than 16 characters are cut to 16 before they are checked. So "xtls-rprx-direct-x"
  // is reported as "xtls-rprx-direct", and "xtls-rprx-vision-udp443" passes as vision, while the
  // shorter "none" counts as no flow. Modes are matched by case, so "AUTO" is refused.
  struct Case {
    const char* name;
    const char* extra;
    const char* error;  // "" when the build succeeds
  } cases[] = {
      {"no flow", "", ""},
      {"short flow is none", R"(,"flow":"none")", ""},
      {"other 16-character flow", R"(,"flow":"xtls-rprx-direct-x")", "unsupported xtls flow type: xtls-rprx-direct"},
      {"vision", R"(,"flow":"xtls-rprx-vision")", ""},
      {"vision with a tail", R"(,"flow":"xtls-rprx-vision-udp443")", ""},
      {"xhttp", R"(,"network":"xhttp","xhttp-opts":{"path":"/x"})", ""},
      {"xhttp mode in capitals", R"(,"network":"xhttp","xhttp-opts":{"mode":"AUTO"})",
       "xhttp mode AUTO is not implemented yet"},
      {"xhttp stream-one with download-settings",
       R"(,"network":"xhttp","xhttp-opts":{"mode":"stream-one","download-settings":{}})",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"xhttp auto with download-settings", R"(,"network":"xhttp","xhttp-opts":{"mode":"auto","download-settings":{}})", ""},
      {"xhttp post size 0", R"(,"network":"xhttp","xhttp-opts":{"sc-max-each-post-bytes":"0"})",
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"xhttp bad reuse range", R"(,"network":"xhttp","xhttp-opts":{"reuse-settings":{"max-concurrency":"9-1"}})",
       "invalid max-concurrency: invalid range: 9-1"},
      {"xhttp bad download reality key",
       R"(,"network":"xhttp","xhttp-opts":{"download-settings":{"reality-opts":{"public-key":"!!"}}})", "*"},
      {"encryption none", R"(,"encryption":"none")", ""},
      {"bad encryption", R"(,"encryption":"mlkem768x25519plus.native.0rtt")",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"encryption without a key", R"(,"encryption":"mlkem768x25519plus.native.0rtt.x")",
       "failed to use encryption: empty nfsPKeysBytes"},
      {"encryption", R"(,"encryption":"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")", ""},
      {"ws-headers have no effect", R"(,"ws-headers":{"Host":"a.test"})", ""},
      {"tcp, empty and unknown networks", R"(,"network":"quic")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVless(c.extra);
    // A "*" asks for a failure with whatever text. Other messages are compared whole, spelling
    // included, so rewording one in the adapter breaks its row.
    if (std::string(c.error) == "*") {
      EXPECT_FALSE(v.ok());
    } else if (*c.error) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().Message();
    }
  }
}

// Uploads take the host from xhttp-opts, then the servername, then the server. Downloads start
// from their own host. When that key is present but empty, the xhttp-opts host is used, so
// "x.test" beats "dsni.test" in the fifth row.
TEST(VlessAdapterTest, XhttpDownloadRules) {
  struct Case {
    const char* name;
    const char* extra;
    const char* host;      // of the uploads
    const char* downHost;  // "" without download settings
    const char* downPath;
    bool downReuse;
  } cases[] = {
      {"host from xhttp-opts", R"(,"xhttp-opts":{"host":"x.test"})", "x.test", "", "", false},
      {"host from servername", R"(,"servername":"sni.test")", "sni.test", "", "", false},
      {"host from server", "", "example.test", "", "", false},
      {"download host given", R"(,"xhttp-opts":{"host":"x.test","path":"/u","download-settings":{"host":"d.test"}})",
       "x.test", "d.test", "/u", false},
      {"empty download host: the xhttp-opts host",
       R"(,"servername":"sni.test","xhttp-opts":{"host":"x.test","download-settings":{"host":"","servername":"dsni.test"}})",
       "x.test", "x.test", "", false},
      {"download servername", R"(,"servername":"sni.test","xhttp-opts":{"download-settings":{"servername":"dsni.test"}})",
       "sni.test", "dsni.test", "", false},
      {"main servername falls back", R"(,"servername":"sni.test","xhttp-opts":{"download-settings":{"server":"d.test"}})",
       "sni.test", "sni.test", "", false},
      {"empty present servername counts", R"(,"servername":"sni.test","xhttp-opts":{"download-settings":{"server":"d.test","servername":""}})",
       "sni.test", "d.test", "", false},
      {"download path", R"(,"xhttp-opts":{"path":"/u","download-settings":{"path":"/d"}})", "example.test",
       "example.test", "/d", false},
      {"main reuse copied", R"(,"xhttp-opts":{"reuse-settings":{},"download-settings":{}})", "example.test",
       "example.test", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVless(std::string(R"(,"network":"xhttp")") + c.extra);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    auto x = (*v)->XHTTPClient();
    ASSERT_TRUE(x);
    const auto& cfg = *x->Configuration();
    EXPECT_EQ(cfg.Host, c.host);
    // A row with an empty downHost expects no download configuration at all, so its path and reuse
    // columns are not read.
    if (!*c.downHost) {
      EXPECT_FALSE(cfg.DownloadConfig);
      continue;
    }
    ASSERT_TRUE(cfg.DownloadConfig);
    EXPECT_EQ(cfg.DownloadConfig->Host, c.downHost);
    EXPECT_EQ(cfg.DownloadConfig->Path, c.downPath);
    // An empty reuse-settings object still counts as present, and the download side receives it
    // from the main options.
    EXPECT_EQ(cfg.DownloadConfig->ReuseConfig.has_value(), c.downReuse);
    EXPECT_EQ(x->Mode(), "packet-up");  // auto without REALITY
  }
}

// Mode auto resolves by REALITY: packet-up without it; with it stream-one,
// or stream-up beside download-settings.
TEST(VlessAdapterTest, XhttpAutoMode) {
  // Begins with a comma like the other extra texts, so more options can be appended to it.
  const std::string reality = R"(,"tls":true,"reality-opts":{"public-key":"SLbQiMWEZQBmS6cZaTZ7Ac8p1fl6dl8_ejxu6-LfUVU"})";
  struct Case {
    const char* name;
    std::string extra;
    const char* mode;
  } cases[] = {
      {"without reality", R"(,"tls":true)", "packet-up"},
      {"reality", reality, "stream-one"},
      {"reality with download-settings", reality + R"(,"xhttp-opts":{"download-settings":{"port":8443}})", "stream-up"},
      {"download-settings alone", R"(,"xhttp-opts":{"download-settings":{"port":8443}})", "packet-up"},
  };
  // No row names a mode, so the result comes from the default, which behaves as auto. Adding
  // download-settings changes the outcome only beside REALITY: stream-one becomes stream-up, while
  // packet-up stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVless(R"(,"network":"xhttp")" + c.extra);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ((*v)->XHTTPClient()->Mode(), c.mode);
  }
}

// The HTTP/3 dial's refusals surface when a connection is dialed.
TEST(VlessAdapterTest, XhttpHttp3Errors) {
  // In the third row the main side has TLS and the download side turns it off, so the refusal must
  // come from the download settings.
  const std::string key = "SLbQiMWEZQBmS6cZaTZ7Ac8p1fl6dl8_ejxu6-LfUVU";
  struct Case {
    const char* name;
    std::string extra;
    const char* error;
  } cases[] = {
      {"without tls", R"(,"alpn":["h3"])", "xhttp HTTP/3 requires TLS"},
      {"with reality", R"(,"tls":true,"alpn":["h3"],"reality-opts":{"public-key":")" + key + R"("})",
       "xhttp HTTP/3 does not support reality"},
      {"download side without tls", R"(,"tls":true,"xhttp-opts":{"download-settings":{"tls":false,"alpn":["h3"]}})",
       "xhttp HTTP/3 requires TLS"},
      {"with ech", R"(,"tls":true,"alpn":["h3"],"ech-opts":{"enable":true,"config":"AAAA"})",
       "ech over QUIC is not part of this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is a literal address, so no name lookup can fail first and hide the expected
    // error. The build itself must succeed, since these combinations are refused at dial time.
    auto v = MakeVless(R"(,"network":"xhttp")" + c.extra, "127.0.0.1");
    ASSERT_TRUE(v.ok()) << v.error().Message();
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.Host = "example.com";
    m.DstPort = 80;
    auto conn = testsupport::Await((*v)->DialContext(Context::Background(), m));
    ASSERT_FALSE(conn.ok());
    // The text is searched for within the message, which leaves room for context added around it.
    EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
    (*v)->Close();
  }
}

// Each row ends with one encoding on. XUDP is the default when no key is given. A packet-encoding
// of "packetaddr" or "packet" selects packet addresses even against "xudp":true, whereas the
// packet-addr key gives way to it: with both set, XUDP wins.
TEST(VlessAdapterTest, PacketEncodings) {
  struct Case {
    const char* name;
    const char* extra;
    bool xudp, packetAddr;
  } cases[] = {
      {"no keys: xudp", "", true, false},
      {"packetaddr with xudp", R"(,"packet-encoding":"packetaddr","xudp":true)", false, true},
      {"packet", R"(,"packet-encoding":"packet")", false, true},
      {"packet-addr alone", R"(,"packet-addr":true)", false, true},
      {"packet-addr with xudp", R"(,"packet-addr":true,"xudp":true)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeVless(c.extra);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)->Option().XUDP, c.xudp);
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr);
    // ProxyInfo must report the resolved value, not the one written in the entry.
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp);
  }
}

// The second argument asks for XUDP, and Mux follows from it for UDP alone: TCP with true gives no
// Mux, UDP with true gives Mux, and UDP with false gives none.
TEST(VlessAdapterTest, DestinationRecord) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Host = "h";
  m.DstPort = 443;
  auto d = parseVlessAddr(m, true);
  EXPECT_EQ(d.AddrType, transport::vless::kAtypDomainName);
  // A domain is stored with its length in front, so "h" becomes the bytes 1 and 'h'.
  EXPECT_EQ(d.Addr, (std::vector<uint8_t>{1, 'h'}));
  EXPECT_FALSE(d.Mux);
  // The host is emptied so that the address decides the record type.
  m.Host.clear();
  m.DstIP = IpAddr::V4(1, 2, 3, 4);
  m.NetWork = NetWork::UDP;
  d = parseVlessAddr(m, true);
  EXPECT_EQ(d.AddrType, transport::vless::kAtypIPv4);
  EXPECT_TRUE(d.Mux);
  // A mapped address stays IPv6 with all 16 bytes here, whereas the SOCKS form of the same address
  // shrinks to IPv4.
  m.DstIP = *IpAddr::Parse("::ffff:1.2.3.4");
  d = parseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, transport::vless::kAtypIPv6);
  EXPECT_EQ(d.Addr.size(), 16u);
  EXPECT_FALSE(d.Mux);
  // With neither host nor address, the record is a domain of length 0, a single zero byte.
  m.DstIP = IpAddr();
  d = parseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, transport::vless::kAtypDomainName);
  EXPECT_EQ(d.Addr, std::vector<uint8_t>{0});
}

TEST(VlessAdapterTest, TransportSettings) {
  // HTTP/2 sets its own protocol list, so the "http/1.1" in the entry must not reach the TLS
  // settings. With no h2-opts, the host list holds the default alone.
  auto h2 = MakeVless(R"(,"network":"h2","tls":true,"alpn":["http/1.1"])");
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ((*h2)->Stream().H2.Host, std::vector<std::string>{kDefaultH2Host});
  EXPECT_EQ(StreamTLSSettings((*h2)->Stream(), true).NextProtos, std::vector<std::string>{"h2"});
  auto v6 = MakeVless(R"(,"network":"grpc","tls":true)", "2001:db8::2");
  ASSERT_TRUE(v6.ok());
  // An IPv6 server is bracketed in the dial address, where the port follows it, but stays bare as
  // the TLS host.
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::2]:443");
  EXPECT_EQ(StreamTLSSettings((*v6)->Stream(), true).Host, "2001:db8::2");
  EXPECT_TRUE((*v6)->GunClient());
  EXPECT_TRUE((*v6)->Stream().RandomWSHost);
}

TEST(VlessAdapterTest, SkipCertVerifyWithoutFingerprintWarnsOnce) {
  // The capture has to exist before the adapter is built, because the warning is logged during
  // construction.
  testsupport::LogCapture logs;
  auto v = MakeVless(R"(,"tls":true,"skip-cert-verify":true)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(logs.Count("skip-cert-verify without fingerprint", log::LogLevel::WARNING), 1);
  auto pinned = MakeVless(R"(,"tls":true,"skip-cert-verify":true,"fingerprint":"chrome")");
  // The count runs over the whole capture, so 1 again means that the entry with a fingerprint
  // added no warning.
  EXPECT_EQ(logs.Count("skip-cert-verify without fingerprint", log::LogLevel::WARNING), 1);
}

}  // namespace
}  // namespace krav::adapter::outbound
