// The Trojan adapter's construction from proxy entries (server name, ALPN
// defaults, addresses, ss-opts, the skip-cert-verify warning) and the
// header it writes for TCP and UDP flows.
#include "adapter/outbound/trojan.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Takes an entry through the parser, the decoder and the constructor, and returns the first error
// met, so a case sees one Result whichever step refused it. An Error tests true when it holds a
// failure. The text must be a JSON object, because IfMap() is dereferenced without a check.
Result<std::shared_ptr<Trojan>> MakeTrojan(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  TrojanOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewTrojan(o);
}

// Members without the surrounding braces. Callers add the braces and append extras that bring
// their own leading comma, or nothing.
const char* kTrojanBase = R"("name":"t","type":"trojan","server":"example.test","port":443,"password":"pw")";

// An absent alpn and an empty one differ: without the member two protocols are offered, with []
// none. With grpc the entry's http/1.1 gives way to h2.
TEST(TrojanAdapterTest, ServerNameAndProtocols) {
  struct Case {
    const char* name;
    std::string extra;
    std::string host;
    std::vector<std::string> alpn;
  } cases[] = {
      {"defaults", "", "example.test", {"h2", "http/1.1"}},
      {"sni", R"(,"sni":"front.test")", "front.test", {"h2", "http/1.1"}},
      {"empty alpn offers none", R"(,"alpn":[])", "example.test", {}},
      {"alpn", R"(,"alpn":["http/1.1"])", "example.test", {"http/1.1"}},
      {"grpc ignores alpn", R"(,"network":"grpc","alpn":["http/1.1"])", "example.test", {"h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeTrojan("{" + std::string(kTrojanBase) + c.extra + "}");
    ASSERT_TRUE(t) << t.error().Message();
    auto s = (*t)->TLSSettings();
    EXPECT_EQ(s.Host, c.host);
    EXPECT_EQ(s.NextProtos, c.alpn);
    EXPECT_TRUE((*t)->SupportUOT());
  }
}

TEST(TrojanAdapterTest, AddressesAndFailures) {
  // No "type" is needed here, since MakeTrojan goes straight to the decoder and constructor. The
  // address gets brackets so that its colons stay apart from the port; the TLS host stays bare.
  auto v6 = MakeTrojan(R"({"name":"t","server":"::1","port":8443,"password":"pw"})");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:8443");
  EXPECT_EQ((*v6)->TLSSettings().Host, "::1");

  // The ss-opts checks depend on "enabled": a missing password is an error when it is true, while
  // the row with false has no password either and still builds.
  struct Case {
    const char* name;
    std::string extra;
    const char* error;  // nullptr: built
  } cases[] = {
      {"ss-opts enabled", R"(,"ss-opts":{"enabled":true,"password":"x"})", nullptr},
      {"ss-opts stream cipher", R"(,"ss-opts":{"enabled":true,"method":"aes-256-cfb","password":"x"})", nullptr},
      {"ss-opts unknown method", R"(,"ss-opts":{"enabled":true,"method":"none","password":"x"})",
       "cipher not supported"},
      {"ss-opts without password", R"(,"ss-opts":{"enabled":true})", "empty password"},
      {"ss-opts off", R"(,"ss-opts":{"enabled":false})", nullptr},
      {"bad reality key", R"(,"reality-opts":{"public-key":"abc"})", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeTrojan("{" + std::string(kTrojanBase) + c.extra + "}");
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.error);
    } else {
      EXPECT_TRUE(t) << t.error().Message();
    }
  }
  // The unset password is reported on the ParseProxy path, and only part of the message is
  // compared. The parsed value is a temporary that lives until the end of this full expression,
  // long enough for ParseProxy to read the map.
  auto missing = ParseProxy(*structure::ParseJSON(R"({"name":"t","type":"trojan","server":"a","port":1})")->IfMap());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("has unset fields: password"), std::string::npos);
}

// The key is replayable by anyone who can read it: without verification the
// server may be anyone.
TEST(TrojanAdapterTest, SkipCertVerifyWithoutPinWarnsOncePerAdapter) {
  // Must exist before the adapter is built, because the count is taken straight after
  // construction.
  LogCapture logs;
  ASSERT_TRUE(MakeTrojan("{" + std::string(kTrojanBase) + R"(,"skip-cert-verify":true})"));
  EXPECT_EQ(logs.Count("skip-cert-verify without fingerprint", log::LogLevel::WARNING), 1);
  logs.Clear();
  // 64 hex digits are the length of a SHA-256 fingerprint. No certificate is met in this test, so
  // the digits themselves don't matter.
  ASSERT_TRUE(MakeTrojan("{" + std::string(kTrojanBase) + R"(,"skip-cert-verify":true,"fingerprint":")" + std::string(64, 'a') + R"("})"));
  ASSERT_TRUE(MakeTrojan("{" + std::string(kTrojanBase) + "}"));
  EXPECT_EQ(logs.Count("skip-cert-verify", log::LogLevel::WARNING), 0);
}

// The gRPC form writes the header straight on the stream it is given.
TEST(TrojanAdapterTest, HeaderOfTcpAndUdpFlows) {
  auto t = MakeTrojan("{" + std::string(kTrojanBase) + R"(,"network":"grpc"})");
  ASSERT_TRUE(t);
  struct Case {
    NetWork net;
    std::string host;
    uint8_t command;
    // Address type, address, then the port in network byte order. Type 1 is four IPv4 bytes; type
    // 3 is a length byte and a name, here 8 for "dns.test". Port 80 is 0, 80 in both.
    std::vector<uint8_t> addr;
  } cases[] = {
      {NetWork::TCP, "", transport::trojan::CommandTCP, {1, 10, 0, 0, 1, 0, 80}},
      // A host name stays a name even after the flow got an address.
      {NetWork::UDP, "dns.test", transport::trojan::CommandUDP, {3, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0, 80}},
  };
  for (const auto& c : cases) {
    auto p = MakeTcpPair();
    Metadata m;
    m.NetWork = c.net;
    m.Host = c.host;
    // Set in both rows, so the second row has a name and an address, and its expected type 3 shows
    // that the name wins.
    m.DstIP = IpAddr::V4(10, 0, 0, 1);
    m.DstPort = 80;
    auto s = Await((*t)->StreamConnContext(Context::Background(), p.client, m));
    ASSERT_TRUE(s) << s.error().Message();
    auto want = transport::trojan::EncodeHeader(c.command, c.addr, transport::trojan::NewKey("pw"));
    std::vector<uint8_t> got(want.size());
    ASSERT_TRUE(Await(net::ReadFull(*p.server, got)));
    EXPECT_EQ(got, want);
  }
  (void)(*t)->Close();
}

// With ss-opts the Trojan header travels inside the Shadowsocks AEAD
// stream, inside TLS: a loopback TLS server (its own thread, plain
// OpenSSL) takes the bytes and the test opens them with the derived key.
TEST(TrojanAdapterTest, ShadowsocksLayerInsideTls) {
  TempDir dir("krav-trojan-ss");
  TestPKI pki(dir.path());
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the thread and the dial, so the kernel can queue the connection even
  // if the thread has not reached poll yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The bind used port 0, which lets the kernel pick a free port; getsockname reads it back for
  // the entry.
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);
  // Hex key (56), CRLF, command, address (type, four bytes, port: 7) and CRLF, 68 bytes in all.
  const size_t headerLen = 56 + 2 + 1 + 7 + 2;
  // Salt (16), sealed length (2 bytes and a 16-byte tag), then the sealed header with its tag: 16
  // + 18 + 68 + 16 = 118.
  const size_t want = 16 + 18 + headerLen + 16;
  // Filled by the server thread and read by the test after join(), so it needs no lock.
  std::vector<uint8_t> received;
  std::thread server([&] {
    // The wait here and the receive timeout below are limited to 20 seconds, so a client that
    // never connects or goes silent cannot block join() for good.
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    int fd = ::accept(lfd, nullptr, nullptr);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      uint8_t b[4096];
      // One SSL_read may return only part of the bytes, so reading goes on until the whole header
      // is in or the connection ends.
      while (received.size() < want) {
        int n = SSL_read(ssl, b, sizeof b);
        if (n <= 0) break;
        received.insert(received.end(), b, b + n);
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  auto t = MakeTrojan(fmt::format(R"({{"name":"t","server":"127.0.0.1","port":{},"password":"pw","sni":"localhost",)"
                            R"("fingerprint":"{}","ss-opts":{{"enabled":true,"password":"sspw"}}}})",
                            port, CertSha256Hex(pki.leaf)));
  ASSERT_TRUE(t) << t.error().Message();
  Metadata m;
  m.DstIP = IpAddr::V4(10, 0, 0, 1);
  m.DstPort = 80;
  auto c = Await((*t)->DialContext(Context::Background(), m));
  // Joined before the dial's result is checked: a failing ASSERT returns from the test, and
  // destroying a joinable std::thread terminates the program.
  server.join();
  ::close(lfd);
  ASSERT_TRUE(c) << c.error().Message();
  // Guards the fixed offsets used below.
  ASSERT_GE(received.size(), want);

  namespace ss = transport::shadowsocks;
  // The entry names no method, so this 16-byte key with AES-GCM also pins down the default cipher.
  // The salt has the key's length.
  auto key = ss::Kdf("sspw", 16);
  std::vector<uint8_t> salt(received.begin(), received.begin() + 16);
  auto aead = ss::NewAEAD(ss::AeadKind::AesGcm, ss::SubKey(key, salt));
  ASSERT_TRUE(aead.ok());
  // The nonce is a little-endian counter that moves on with each sealed piece: 0 for the length, 1
  // for the payload.
  uint8_t nonce[12] = {};
  uint8_t lenBytes[2];
  ASSERT_TRUE((*aead)->Open(nonce, std::span<const uint8_t>(received.data() + 16, 18), lenBytes));
  // The length is big-endian: bytes 0 and 68 give 68.
  EXPECT_EQ(size_t(lenBytes[0] << 8 | lenBytes[1]), headerLen);
  nonce[0] = 1;
  std::vector<uint8_t> header(headerLen);
  // The payload starts at 34 = 16 + 18 and takes 68 + 16 = 84 bytes, ending at 118.
  ASSERT_TRUE((*aead)->Open(nonce, std::span<const uint8_t>(received.data() + 34, headerLen + 16), header.data()));
  const std::vector<uint8_t> target = {1, 10, 0, 0, 1, 0, 80};
  EXPECT_EQ(header, transport::trojan::EncodeHeader(transport::trojan::CommandTCP, target,
                                                    transport::trojan::NewKey("pw")));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
