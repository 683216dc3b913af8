#include "common/convert/converter.hpp"
#include "common/json.hpp"
#include "common/structure/text.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace krav::convert {
namespace {

using structure::List;
using structure::Map;
using structure::Value;

bool IsKnownUserAgent(const Value& v) {
  auto list = UserAgents();
  return v.IsString() && std::find(list.begin(), list.end(), v.AsString()) != list.end();
}

// The random user agent becomes "<ua>" so maps compare as fixed text.
Value Stable(const Value& v) {
  if (!v.IsMap()) return v;
  Map out;
  for (const auto& e : v.AsMap()) {
    bool ua = e.key.IsString() && e.key.AsString() == "User-Agent" && IsKnownUserAgent(e.value);
    out.Append(e.key, ua ? Value("<ua>") : Stable(e.value));
  }
  return out;
}

std::vector<std::string> Convert(std::string_view body) {
  auto r = ConvertsV2Ray({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  std::vector<std::string> out;
  if (!r) return out;
  for (const Value& v : *r) out.push_back(boost::json::serialize(structure::ToJSON(Stable(v))));
  return out;
}

struct Golden {
  std::string link;
  std::vector<std::string> maps;  // JSON text of each map, in key order
};

// ---- Golden tables: one link, the maps it makes ----

const std::vector<Golden>& Goldens() {
  static const std::vector<Golden> table = {
      // Shadowsocks.
      {"ss://aes-256-gcm:pa%40ss@1.2.3.4:8388#Name%20One",
       {R"({"name":"Name One","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-256-gcm","password":"pa@ss","udp":true})"}},
      {"ss://YWVzLTEyOC1nY206c2VjcmV0@example.com:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com&uot=1#ss2",
       {R"({"name":"ss2","type":"ss","server":"example.com","port":"443","cipher":"aes-128-gcm","password":"secret","udp":true,"udp-over-tcp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"bing.com"}})"}},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0A1LjYuNy44OjEyMzQ#legacy",
       {R"({"name":"legacy","type":"ss","server":"5.6.7.8","port":"1234","cipher":"chacha20-ietf-poly1305","password":"pw","udp":true})"}},
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@[2001:db8::1]:8388?udp-over-tcp=true&plugin=v2ray-plugin%3Btls%3Bhost%3Da.com%3Bpath%3D%2Fws#v6",
       {R"({"name":"v6","type":"ss","server":"2001:db8::1","port":"8388","cipher":"aes-256-gcm","password":"pass","udp":true,"udp-over-tcp":true,"plugin":"v2ray-plugin","plugin-opts":{"mode":"","host":"a.com","path":"/ws","tls":true}})"}},
      {"ss://aes-128-gcm:pw@h.com:1?plugin=obfs-local#noplugin",
       {R"({"name":"noplugin","type":"ss","server":"h.com","port":"1","cipher":"aes-128-gcm","password":"pw","udp":true})"}},
      // A pair the cipher check refuses is decoded again and taken as it is.
      {"ss://Zm9vOmJhcg@h.com:2#refused",
       {R"({"name":"refused","type":"ss","server":"h.com","port":"2","cipher":"foo","password":"bar","udp":true})"}},
      // ShadowsocksR.
      {"ssr://MS4yLjMuNDo4MDgwOmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0hkay8_b2Jmc3BhcmFtPWIySm1jeTVqYjIwJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1VMU5TSUU1dlpHVSZncm91cD1adw",
       {R"({"name":"SSR Node","type":"ssr","server":"1.2.3.4","port":"8080","cipher":"aes-256-cfb","password":"pwd","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,"obfs-param":"obfs.com","protocol-param":"32:abc"})"}},
      // TUIC.
      {"tuic://uuid-1:pa%3Ass@tuic.example.com:443?congestion_control=bbr&alpn=h3,h3-29&sni=s.com&disable_sni=1&udp_relay_mode=native#T1",
       {R"({"name":"T1","type":"tuic","server":"tuic.example.com","port":"443","udp":true,"uuid":"uuid-1","password":"pa:ss","congestion-controller":"bbr","alpn":["h3","h3-29"],"sni":"s.com","disable-sni":true,"udp-relay-mode":"native"})"}},
      {"tuic://tok%21@h.com:443#T2",
       {R"({"name":"T2","type":"tuic","server":"h.com","port":"443","udp":true,"token":"tok!"})"}},
      // Trojan.
      {"trojan://p%40w@t.example.com:443?allowInsecure=1&sni=sni.com&alpn=h2,http/1.1&type=WS&path=%2Fws&fp=firefox&pcs=abc#Tro",
       {R"({"name":"Tro","type":"trojan","server":"t.example.com","port":"443","password":"p@w","udp":true,"skip-cert-verify":true,"sni":"sni.com","alpn":["h2","http/1.1"],"network":"ws","ws-opts":{"path":"/ws","headers":{"User-Agent":"<ua>"}},"client-fingerprint":"firefox","fingerprint":"abc"})"}},
      {"trojan://pw@h.com:443?allowInsecure=yes&type=grpc&serviceName=svc#G",
       {R"({"name":"G","type":"trojan","server":"h.com","port":"443","password":"pw","udp":true,"skip-cert-verify":false,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"},"client-fingerprint":"chrome"})"}},
      // Hysteria.
      {"hysteria://h.com:1234?peer=p.com&obfs=xplus&alpn=h3&auth=secret&protocol=udp&upmbps=10&downmbps=50&insecure=true#Hy",
       {R"({"name":"Hy","type":"hysteria","server":"h.com","port":"1234","sni":"p.com","obfs":"xplus","alpn":["h3"],"auth_str":"secret","protocol":"udp","up":"10","down":"50","skip-cert-verify":true})"}},
      // Hysteria2: no port gives 443; the password is the user part unescaped.
      {"hy2://pass%40word@h2.com?obfs=salamander&obfs-password=op&sni=s.com&insecure=0&pinSHA256=ab#H2",
       {R"({"name":"H2","type":"hysteria2","server":"h2.com","port":"443","obfs":"salamander","obfs-password":"op","sni":"s.com","skip-cert-verify":false,"password":"pass@word","fingerprint":"ab","down":"","up":""})"}},
      {"hysteria2://user:pa%3Ass@h2.com:8443/?alpn=h3&up=10&down=20#H3",
       {R"({"name":"H3","type":"hysteria2","server":"h2.com","port":"8443","obfs":"","obfs-password":"","sni":"","skip-cert-verify":false,"alpn":["h3"],"password":"user:pa:ss","fingerprint":"","down":"20","up":"10"})"}},
      // AnyTLS.
      {"anytls://p%2Fw@a.com:443?sni=s.com&insecure=1",
       {R"({"name":"a.com:443","type":"anytls","server":"a.com","port":"443","username":"p/w","password":"p/w","sni":"s.com","fingerprint":"","skip-cert-verify":true,"udp":true})"}},
      {"anytls://u:p@a.com:443?hpkp=pin&insecure=true#AT",
       {R"({"name":"AT","type":"anytls","server":"a.com","port":"443","username":"u","password":"p","sni":"","fingerprint":"pin","skip-cert-verify":false,"udp":true})"}},
      // mieru: one map per port.
      {"mierus://u:p%40@m.com?port=1000&protocol=TCP&port=2000-2010&protocol=UDP&multiplexing=MULTIPLEXING_HIGH&profile=prof",
       {R"({"name":"prof:1000/TCP","type":"mieru","server":"m.com","transport":"TCP","udp":true,"username":"u","password":"p@","port":1000,"multiplexing":"MULTIPLEXING_HIGH"})",
        R"({"name":"prof:2000-2010/UDP","type":"mieru","server":"m.com","transport":"UDP","udp":true,"username":"u","password":"p@","port-range":"2000-2010","multiplexing":"MULTIPLEXING_HIGH"})"}},
      {"mierus://m.com?port=x1&protocol=TCP&port=7&protocol=UDP&handshake-mode=HANDSHAKE_NO_WAIT&traffic-pattern=abc",
       {R"({"name":"m.com:7/UDP","type":"mieru","server":"m.com","transport":"UDP","udp":true,"username":"","password":"","port":7,"handshake-mode":"HANDSHAKE_NO_WAIT","traffic-pattern":"abc"})"}},
      // HTTP and SOCKS.
      {"https://dXNlcjpwYXNz@p.com:8443#HP",
       {R"({"name":"HP","type":"http","server":"p.com","port":"8443","username":"user","password":"pass","skip-cert-verify":false,"tls":true})"}},
      {"http://p.com:8080",
       {R"({"name":"p.com:8080","type":"http","server":"p.com","port":"8080","username":"","password":"","skip-cert-verify":false})"}},
      {"socks5h://a%40b:c%3Ad@s.com:1080",
       {R"({"name":"s.com:1080","type":"socks5","server":"s.com","port":"1080","username":"a@b","password":"c:d","skip-cert-verify":false})"}},
      {"socks://YTpiOmM=@s.com:1080#three",
       {R"({"name":"three","type":"socks5","server":"s.com","port":"1080","username":"a","password":"","skip-cert-verify":false})"}},
      // VMess, Base64 JSON form.
      {"vmess://eyJ2IjogIjIiLCAicHMiOiAiVk0iLCAiYWRkIjogInYuY29tIiwgInBvcnQiOiAiNDQzIiwgImlkIjogInV1aWQtOSIsICJhaWQiOiAiMCIsICJzY3kiOiAiIiwgIm5ldCI6ICJ3cyIsICJ0eXBlIjogIm5vbmUiLCAiaG9zdCI6ICJjZG4uY29tIiwgInBhdGgiOiAiL3dzP2VkPTIwNDgiLCAidGxzIjogInRscyIsICJzbmkiOiAicy5jb20iLCAiYWxwbiI6ICJoMixodHRwLzEuMSJ9",
       {R"({"name":"VM","type":"vmess","server":"v.com","port":"443","uuid":"uuid-9","alterId":"0","udp":true,"xudp":true,"tls":true,"skip-cert-verify":false,"cipher":"auto","servername":"s.com","network":"ws","alpn":["h2","http/1.1"],"ws-opts":{"path":"/ws","headers":{"Host":"cdn.com"},"max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"}},
      {"vmess://eyJwcyI6ICJWSCIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6IDQ0MywgImlkIjogInUiLCAibmV0IjogImh0dHAiLCAidHlwZSI6ICJub25lIiwgImhvc3QiOiAiaC5jb20ifQ==",
       {R"({"name":"VH","type":"vmess","server":"v.com","port":443,"uuid":"u","alterId":0,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"h2","h2-opts":{"path":"/","host":["h.com"]}})"}},
      {"vmess://eyJwcyI6ICJWVCIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6IDQ0MywgImlkIjogInUiLCAibmV0IjogImh0dHAiLCAidHlwZSI6ICJodHRwIiwgImhvc3QiOiAiaC5jb20iLCAicGF0aCI6ICIvcCIsICJ0bHMiOiAiIn0=",
       {R"({"name":"VT","type":"vmess","server":"v.com","port":443,"uuid":"u","alterId":0,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"http","http-opts":{"path":["/p"],"headers":{"Host":["h.com"]}}})"}},
      {"vmess://eyJwcyI6ICJWRyIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6ICI0NDMiLCAiaWQiOiAidSIsICJhaWQiOiAyLCAic2N5IjogImFlcy0xMjgtZ2NtIiwgIm5ldCI6ICJncnBjIiwgInBhdGgiOiAic3ZjIn0=",
       {R"({"name":"VG","type":"vmess","server":"v.com","port":"443","uuid":"u","alterId":2,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"aes-128-gcm","network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})"}},
      {"vmess://eyJwcyI6ICJWVSIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6ICI4MCIsICJpZCI6ICJ1IiwgIm5ldCI6ICJodHRwdXBncmFkZSIsICJwYXRoIjogIi91cD9lZD0xMDAmZWg9WC1FYXJseSZ6PTEgMiJ9",
       {R"({"name":"VU","type":"vmess","server":"v.com","port":"80","uuid":"u","alterId":0,"udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"httpupgrade","ws-opts":{"path":"/up?eh=X-Early&z=1+2","headers":{},"v2ray-http-upgrade-fast-open":true,"early-data-header-name":"X-Early"}})"}},
      // VMess share link (not Base64).
      {"vmess://id%2D7@m.com:443?type=tcp&encryption=aes-128-gcm#VS",
       {R"({"name":"VS","type":"vmess","server":"m.com","port":"443","uuid":"id-7","udp":true,"xudp":true,"network":"tcp","alterId":0,"cipher":"aes-128-gcm"})"}},
      {"vmess://id@m.com:443?security=tls&sni=s.com&alpn=h2&pcs=fp1#VS2",
       {R"({"name":"VS2","type":"vmess","server":"m.com","port":"443","uuid":"id","udp":true,"tls":true,"client-fingerprint":"chrome","alpn":["h2"],"fingerprint":"fp1","servername":"s.com","xudp":true,"network":"tcp","alterId":0,"cipher":"auto"})"}},
      // VLESS.
      {"vless://uuid%2D1@v.com:443?security=reality&pbk=PUB&sni=s.com&fp=&flow=XTLS-RPRX-VISION&encryption=none&type=grpc&serviceName=g#VL",
       {R"({"name":"VL","type":"vless","server":"v.com","port":"443","uuid":"uuid-1","udp":true,"tls":true,"client-fingerprint":"chrome","servername":"s.com","reality-opts":{"public-key":"PUB","short-id":""},"xudp":true,"network":"grpc","grpc-opts":{"grpc-service-name":"g"},"flow":"xtls-rprx-vision","encryption":"none"})"}},
      {"vless://id@di5jb206NDQz?sni=only.com#B64",
       {R"({"name":"B64","type":"vless","server":"v.com","port":"443","uuid":"id","udp":true,"servername":"only.com","xudp":true,"network":"tcp"})"}},
      {"vless://id@w.com:443?type=ws&path=%2Fp&host=h.com&ed=2048&eh=Sec-X&packetEncoding=none#W",
       {R"({"name":"W","type":"vless","server":"w.com","port":"443","uuid":"id","udp":true,"network":"ws","ws-opts":{"path":"/p","headers":{"User-Agent":"<ua>","Host":"h.com"},"max-early-data":2048,"early-data-header-name":"Sec-X"}})"}},
      {"vless://id@w.com:443?type=httpupgrade&ed=10#U",
       {R"({"name":"U","type":"vless","server":"w.com","port":"443","uuid":"id","udp":true,"xudp":true,"network":"httpupgrade","ws-opts":{"path":"","headers":{"User-Agent":"<ua>","Host":""},"v2ray-http-upgrade-fast-open":true}})"}},
      {"vless://id@h.com:80?headerType=HTTP&packetEncoding=packet&method=GET#HT",
       {R"({"name":"HT","type":"vless","server":"h.com","port":"80","uuid":"id","udp":true,"packet-addr":true,"network":"http","http-opts":{"path":["/"],"method":"GET","headers":{}}})"}},
      {"vless://id@h.com:80?type=http&host=a.com#HV",
       {R"({"name":"HV","type":"vless","server":"h.com","port":"80","uuid":"id","udp":true,"xudp":true,"network":"h2","h2-opts":{"path":"/","host":["a.com"]}})"}},
      {"vless://id@x.com:443?security=tls&type=xhttp&path=%2Fx&mode=auto&extra=%7B%22noGRPCHeader%22%3Atrue%2C%22xPaddingBytes%22%3A%22100-1000%22%2C%22xPaddingObfsMode%22%3Afalse%2C%22scMaxEachPostBytes%22%3A1000000%2C%22uplinkChunkSize%22%3A12.9%2C%22sessionKey%22%3A%22%22%2C%22xmux%22%3A%7B%22maxConnections%22%3A4%2C%22hKeepAlivePeriod%22%3A30%2C%22cMaxReuseTimes%22%3A%228%22%7D%2C%22downloadSettings%22%3A%7B%22address%22%3A%22d.com%22%2C%22port%22%3A443%2C%22security%22%3A%22TLS%22%2C%22tlsSettings%22%3A%7B%22serverName%22%3A%22ds.com%22%2C%22alpn%22%3A%5B%22h2%22%2C1%5D%2C%22allowInsecure%22%3Atrue%7D%2C%22xhttpSettings%22%3A%7B%22path%22%3A%22%2Fd%22%2C%22headers%22%3A%7B%22X-A%22%3A%221%22%7D%2C%22extra%22%3A%7B%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%7D%7D%7D%7D%7D#XH",
       {R"({"name":"XH","type":"vless","server":"x.com","port":"443","uuid":"id","udp":true,"tls":true,"client-fingerprint":"chrome","xudp":true,"network":"xhttp","xhttp-opts":{"path":"/x","mode":"auto","no-grpc-header":true,"x-padding-bytes":"100-1000","x-padding-obfs-mode":false,"uplink-chunk-size":12,"sc-max-each-post-bytes":1000000,"reuse-settings":{"max-connections":"4","c-max-reuse-times":"8","h-keep-alive-period":30},"download-settings":{"server":"d.com","port":443,"tls":true,"servername":"ds.com","alpn":["h2"],"skip-cert-verify":true,"path":"/d","headers":{"X-A":"1"},"reuse-settings":{"max-concurrency":"16-32"}}}})"}},
      {"vless://id@x.com:443?type=xhttp&extra=%7B%22downloadSettings%22%3A%7B%22security%22%3A%22none%22%2C%22tlsSettings%22%3A%7B%22serverName%22%3A%22x%22%7D%7D%7D#XN",
       {R"({"name":"XN","type":"vless","server":"x.com","port":"443","uuid":"id","udp":true,"xudp":true,"network":"xhttp","xhttp-opts":{}})"}},
      {"vless://id@x.com:443?type=xhttp&host=h&extra=notjson#XB",
       {R"({"name":"XB","type":"vless","server":"x.com","port":"443","uuid":"id","udp":true,"xudp":true,"network":"xhttp","xhttp-opts":{"host":"h"}})"}},
  };
  return table;
}

TEST(ConvertGolden, EachLinkMakesItsMaps) {
  for (const auto& g : Goldens()) EXPECT_EQ(Convert(g.link), g.maps) << g.link;
}

TEST(ConvertGolden, WholeTableAsOneBase64Body) {
  std::string plain;
  std::vector<std::string> want;
  for (const auto& g : Goldens()) {
    plain += g.link + "\r\n";
    want.insert(want.end(), g.maps.begin(), g.maps.end());
  }
  std::string encoded = structure::text::EncodeBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  EXPECT_EQ(Convert(plain), want);
  EXPECT_EQ(Convert(encoded), want);
}

// ---- The frame ----

TEST(ConvertFrame, Base64BodyWithCRLFConvertsLikePlain) {
  // "trojan://p@h.com:1#A\r\nhy2://pw@h.com#B\r\n", Base64.
  auto encoded = Convert("dHJvamFuOi8vcEBoLmNvbToxI0ENCmh5MjovL3B3QGguY29tI0INCg==\n");
  auto plain = Convert("trojan://p@h.com:1#A\nhy2://pw@h.com#B\n");
  ASSERT_EQ(encoded.size(), 2u);
  EXPECT_EQ(encoded, plain);
}

TEST(ConvertFrame, NamesAreNumberedOnRepeat) {
  auto maps = Convert("trojan://p@h:1#A\ntrojan://p@h:1#A\ntrojan://p@h:1#A\ntrojan://p@h:1#A-01\n");
  std::vector<std::string> names;
  for (const auto& m : maps) names.push_back(json::Parse(m)->as_object().at("name").as_string().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A-01", "A-02", "A-01"}));
}

TEST(ConvertFrame, SchemeIsReadInAnyCase) {
  auto maps = Convert("TROJAN://P@H.com:1#X");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_NE(maps[0].find(R"("server":"H.com")"), std::string::npos);
  EXPECT_NE(maps[0].find(R"("password":"P")"), std::string::npos);
}

TEST(ConvertFrame, UnusableBodiesFail) {
  for (std::string_view body : {"", "\n\n", "ftp://x.com\nwireguard://k@h:1\nno scheme here"}) {
    auto r = ConvertsV2Ray({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConvertFrame, BadLinesAreSkipped) {
  const std::string ok = "trojan://p@h.com:1#ok";
  const std::vector<std::string> bad = {
      // ssr with five fields before "/?".
      "ssr://MS4yLjMuNDo4MDgwOmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjpjSGRrLz9yZW1hcmtzPWVB",
      "ssr://!!!",
      "ss://bm9jb2xvbg@h.com:1",      // no ":" in the decoded user part
      "ss://@h.com",                   // no port, empty blob
      "ss://a:b@h.com:8x",             // bad port
      "trojan://a b@h.com:1",          // invalid user part
      "trojan://p@h.com:1/%zz",        // bad escape
      "anytls://p@a.com",              // no port
      "http://h.com",                  // no port
      "socks5://:1",                   // no host
      "mierus://m.com?port=1&port=2&protocol=TCP",
      "mierus://m.com?protocol=TCP",
      "mierus://?port=1&protocol=TCP",
      "vmess://eyJhZGQiOiJ4In0",       // JSON without "ps"
      "vmess://WzFd",                  // JSON that is not an object
      "vless://id@h.com?type=tcp",     // no port
  };
  for (const auto& line : bad) {
    auto maps = Convert(line + "\n" + ok);
    ASSERT_EQ(maps.size(), 1u) << line;
    EXPECT_NE(maps[0].find(R"("name":"ok")"), std::string::npos) << line;
  }
}

// A port outside 1-65535 made a proxy that can never dial; a NUL cuts a name
// short wherever it travels as C text. Such links are dropped alone, with a
// warning that shows no secret.
TEST(ConvertFrame, BadPortsAndNulNamesAreDroppedWithAWarning) {
  const std::string ok = "trojan://p@h.com:65535#ok";
  const std::string vmessPort0 =
      "vmess://eyJwcyI6ICJ2IiwgImFkZCI6ICJ2LmNvbSIsICJwb3J0IjogMCwgImlkIjogImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0"
      "OGIzMDgxMSIsICJhaWQiOiAwfQ==";
  struct Row {
    std::string line, warning;
  };
  const Row rows[] = {
      {"trojan://secret@h.com:0#a", "error:port 0 is outside 1-65535 line:trojan://h.com"},
      {"trojan://secret@h.com:65536#a", "error:port 65536 is outside 1-65535 line:trojan://h.com"},
      {"ss://YWVzLTEyOC1nY206c2VjcmV0@s.com:99999#a", "error:port 99999 is outside 1-65535 line:ss://s.com"},
      {"hy2://secret@y.com:70000#a", "error:port 70000 is outside 1-65535 line:hy2://y.com"},
      {"SOCKS5://secret:pw@k.com:123456#a", "error:port 123456 is outside 1-65535 line:socks5://k.com"},
      {vmessPort0, "error:port 0 is outside 1-65535 line:vmess://v.com"},
      {"mierus://u:secret@m.com?port=70000&protocol=TCP#m", "error:port 70000 is outside 1-65535 line:mierus://m.com"},
      {"trojan://secret@h.com:443#bad%00name", "error:proxy name holds a NUL byte line:trojan://h.com"},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@l.com:443?type=tcp#n%00ul",
       "error:proxy name holds a NUL byte line:vless://l.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    testsupport::LogCapture logs;
    auto maps = Convert(row.line + "\n" + ok);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_NE(maps[0].find(R"("name":"ok")"), std::string::npos);
    EXPECT_EQ(logs.Count(row.warning, log::LogLevel::WARNING), 1);
    EXPECT_FALSE(logs.Has("secret"));
  }
  // Of two ports of one mierus link only the bad one goes.
  auto maps = Convert("mierus://u:p@m.com?port=70000&port=1&protocol=TCP&protocol=UDP#m");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_NE(maps[0].find(R"("name":"m:1/UDP")"), std::string::npos) << maps[0];
}

TEST(ConvertFrame, RejectedVLinksLogSchemeAndHostOnly) {
  testsupport::LogCapture logs;
  auto maps = Convert(
      "vless://secret-id@w.com:443?type=ws&ed=abc#E\n"
      "vmess://secret-id@:443#E\n"
      "vless://id@w.com:1#E\n");
  ASSERT_EQ(maps.size(), 1u);
  // The rejected links used up their names.
  EXPECT_NE(maps[0].find(R"("name":"E-02")"), std::string::npos);
  EXPECT_EQ(logs.Count(R"(error:bad WebSocket max early data size: strconv.Atoi: parsing "abc": invalid syntax line:vless://w.com)",
                       log::LogLevel::WARNING),
            1);
  EXPECT_EQ(logs.Count("error:url.Hostname() is empty line:vmess://", log::LogLevel::WARNING), 1);
  EXPECT_FALSE(logs.Has("secret-id"));
}

// ---- Base64 ----

TEST(ConvertBase64, TryDecodeBase64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", true, "hello"},   // padded standard
      {"aGVsbG8", true, "hello"},    // unpadded
      {"-_-_", true, "\xfb\xff\xbf"},  // URL-safe, padded length
      {"-_8", true, "\xfb\xff"},     // URL-safe, unpadded
      {"aGVs\r\nbG8", true, "hello"},  // line breaks skipped
      {"aGVs\r\nbG8=", false, ""},  // length 10: unpadded only
      {"aGVsbG8==", false, ""},
      {"!!!", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto r = TryDecodeBase64(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.out) << c.in;
    else EXPECT_EQ(r.error().Message(), "invalid base64-encoded string");
  }
}

TEST(ConvertBase64, LowerHelpers) {
  EXPECT_EQ(*tryDecodeBase64("aGk"), "hi");
  EXPECT_EQ(*tryDecodeBase64("aGk="), "hi");
  auto bad = tryDecodeBase64("a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 0");
  EXPECT_FALSE(tryDecodeBase64("-_8").ok());  // standard alphabet only

  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("ss://x@y:1"), "ss://x@y:1");

  EXPECT_EQ(urlSafe("a+b/c+/"), "a-b_c-_");
  EXPECT_EQ(decodeUrlSafe("-_8"), "\xfb\xff");
  EXPECT_EQ(decodeUrlSafe("aGk="), "");
  EXPECT_EQ(decodeUrlSafe("+/8"), "");
}

// ---- Names, agents, hosts, ciphers ----

TEST(ConvertUtil, UniqueNameCountsPastNinetyNine) {
  NameRegistry names = NewNameRegistry();
  EXPECT_EQ(uniqueName(names, "n"), "n");
  for (int i = 1; i <= 99; ++i) uniqueName(names, "n");
  EXPECT_EQ(uniqueName(names, "n"), "n-100");
  EXPECT_EQ(uniqueName(names, "n-01"), "n-01");
}

TEST(ConvertUtil, UserAgentList) {
  auto list = UserAgents();
  ASSERT_EQ(list.size(), 250u);
  EXPECT_EQ(list[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/65.0.3325.162 Safari/537.36");
  int windows = 0, android = 0, linux = 0, mac = 0, other = 0;
  for (auto ua : list) {
    EXPECT_NE(ua.find("AppleWebKit/"), std::string_view::npos);
    EXPECT_NE(ua.find(" Chrome/"), std::string_view::npos);
    EXPECT_NE(ua.find("Safari/"), std::string_view::npos);
    if (ua.find("(Windows") != std::string_view::npos) ++windows;
    else if (ua.find("Android") != std::string_view::npos) ++android;
    else if (ua.find("(X11; Linux") != std::string_view::npos) ++linux;
    else if (ua.find("(Macintosh") != std::string_view::npos) ++mac;
    else ++other;
  }
  EXPECT_EQ(windows, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(linux, 8);
  EXPECT_EQ(mac, 5);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 250u);

  std::map<std::string, std::vector<std::string>> header;
  SetUserAgent(header);
  ASSERT_EQ(header["User-Agent"].size(), 1u);
  EXPECT_TRUE(IsKnownUserAgent(Value(header["User-Agent"][0])));
  header["User-Agent"] = {"mine"};
  SetUserAgent(header);
  EXPECT_EQ(header["User-Agent"], std::vector<std::string>{"mine"});
}

TEST(ConvertUtil, RandHostShape) {
  auto suffixes = HostSuffixes();
  ASSERT_EQ(suffixes.size(), 20u);
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s[0] == '-'; }), 1);
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s[0] == '.'; }), 19);
  std::regex shape("^[a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string host = RandHost();
    auto suffix = std::find_if(suffixes.begin(), suffixes.end(), [&](auto s) {
      return host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0;
    });
    ASSERT_NE(suffix, suffixes.end()) << host;
    EXPECT_TRUE(std::regex_match(host.substr(0, 17), shape)) << host;
    EXPECT_EQ(host.size(), 17 + suffix->size()) << host;
    seen.insert(host);
  }
  EXPECT_GT(seen.size(), 40u);
}

TEST(ConvertUtil, VerifyMethod) {
  struct Case {
    std::string cipher, password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"none", "", true},
      {"plain", "x", true},
      {"dummy", "x", true},
      {"aes-128-gcm", "anything", true},
      {"CHACHA20-IETF-POLY1305", "pw", true},
      {"aes-256-cfb", "pw", true},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"2022-blake3-aes-256-gcm", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"2022-blake3-chacha20-poly1305", "not base64!", false},
      {"foo", "bar", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyMethod(c.cipher, c.password).ok(), c.ok) << c.cipher << " " << c.password;
}

// ---- URLs ----

TEST(ConvertURL, PartsAndEscapes) {
  auto u = ParseURL("VLESS://us%40er:p%3Aw:x@[::1]:443/a%20b?x=1&x=2&y=%2B+#frag%20ment");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "vless");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:w:x");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->fragment, "frag ment");
  auto q = u->QueryValues();
  EXPECT_EQ(q.All("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("y"), "+ ");
  EXPECT_EQ(u->UserString(), "us%40er:p%3Aw%3Ax");

  for (std::string_view bad : {"ss://h.com:12a", "ss://[::1", "ss://a%zz@h:1", "ss://h\x01:1", ":x"})
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;

  auto path = ParseURL("/ws/!x?b=2&a=1");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->String(), "/ws/!x?b=2&a=1");
  EXPECT_EQ(path->QueryValues().Encode(), "a=1&b=2");
}

TEST(ConvertURL, QueryErrorsAreKept) {
  Error err;
  Query q = ParseQuery("a=1;b=2&c=%zz&d=4", &err);
  ASSERT_TRUE(static_cast<bool>(err));
  EXPECT_EQ(q.values.size(), 1u);
  EXPECT_EQ(q.Get("d"), "4");
}

}  // namespace
}  // namespace krav::convert
