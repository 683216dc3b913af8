// The ss adapter against shadowsocks-libev on loopback: every method both
// sides name carries a download by curl through the core's mixed port and
// a DNS question to dnsmasq over UDP.
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/ss_aead_server.hpp"
#include "testing/ss_peers.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Runs the ss outbound against server processes and in-process peers on loopback. The fixture
// gives each test a web server with a known file and a DNS server; a case then starts a proxy
// server, builds the client from a JSON entry with the same method and password, and sends a
// download and, in most cases, a DNS question through it. Client and server agree only through the
// strings passed to both, so a method, password or plug-in option changed on one side has to
// change on the other.
const std::string kSsPassword = "ss-test-pw";

class ShadowsocksInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at the first program that is not found, and gtest then leaves
    // out the test body, so the peers below are started only when all four programs exist.
    for (const char* p : {kNginxBin, kSsServerBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    ASSERT_TRUE(dns_.Start());
  }

  // The extra text is pasted in right after "udp":true, before the closing brace, so it has to be
  // empty or begin with a comma, as in ,"plugin":"obfs". Nothing is escaped, so a quote in an
  // argument would break the JSON. The doubled braces are fmt's way to write a literal brace.
  std::string Entry(const std::string& method, uint16_t port, const std::string& extra = "") const {
    return fmt::format(R"({{"name":"ss","type":"ss","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("cipher":"{}","udp":true{}}})",
                       port, kSsPassword, method, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  // An ASSERT that fails in here returns from this helper only, so the caller's loop goes on with
  // its next method. The server is passed just to add its log to a failed download.
  void ExpectBoth(const ProxyPtr& proxy, const SsServer& server) {
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << server.Log();
    EXPECT_EQ(r.out, Payload());
    // The question is put to the proxy itself, not to the core's mixed port, so this step tests
    // the adapter's UDP path alone.
    ExpectDnsAnswer(proxy, dns_);
  }

  NginxPeer web_;
  uint16_t webPort_ = 0;
  DnsmasqPeer dns_;
};

TEST_F(ShadowsocksInterop, EveryMethodBothSidesName) {
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                             "aes-192-ctr", "aes-256-ctr", "rc4-md5", "chacha20", "chacha20-ietf"}) {
    // The helper's assertions report the helper's own lines, the same for every method; the trace
    // adds the method's name to each failure in this round.
    SCOPED_TRACE(method);
    SsServer server;
    // Unlike a failure inside ExpectBoth, a failed ASSERT here ends the whole test, and the
    // methods after this one are not tried.
    ASSERT_TRUE(server.Start(method, kSsPassword)) << server.Log();
    auto proxy = Parse(Entry(method, server.port));
    ASSERT_TRUE(proxy);
    ExpectBoth(proxy, server);
  }
}

// Methods no Debian peer speaks, against the provider's own server side
// (interop with third-party servers stays unproven).
TEST_F(ShadowsocksInterop, RareAeadsAgainstOurServerSide) {
  for (const char* method : {"aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
                             "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm"}) {
    SCOPED_TRACE(method);
    // The cipher given to the server comes from a Method made with the entry's own name and
    // password, so both ends hold the same key.
    auto m = transport::shadowsocks::Method::New(method, kSsPassword);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    SsAeadServer server;
    ASSERT_TRUE(server.Start((*m)->GetCipher()));
    auto proxy = Parse(Entry(method, server.port));
    ASSERT_TRUE(proxy);
    // The steps of ExpectBoth are written out because that helper takes an SsServer for its log,
    // and the server here is an SsAeadServer.
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, Payload());
    ExpectDnsAnswer(proxy, dns_);
  }
}

// simple-obfs in front of ss-server (obfs-server as its plug-in); UDP
// goes beside the plug-in to ss-server's own port.
TEST_F(ShadowsocksInterop, SimpleObfsModes) {
  if (!HaveProgram(kObfsServerBin)) GTEST_SKIP() << kObfsServerBin << " missing (scripts/setup.sh installs it)";
  for (const char* mode : {"http", "tls"}) {
    // Two AEAD methods and one stream cipher (aes-128-cfb) under each of the two modes make six
    // rounds, each with a server of its own.
    for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb"}) {
      SCOPED_TRACE(fmt::format("{} {}", mode, method));
      SsServer server;
      // The server's plug-in gets obfs=http or obfs=tls, and the entry below has to name the same
      // mode.
      ASSERT_TRUE(server.Start(method, kSsPassword, kObfsServerBin, fmt::format("obfs={}", mode))) << server.Log();
      auto proxy = Parse(Entry(method, server.port,
                               fmt::format(R"(,"plugin":"obfs","plugin-opts":{{"mode":"{}","host":"obfs.test"}})", mode)));
      ASSERT_TRUE(proxy);
      ExpectBoth(proxy, server);
    }
  }
}

// A WebSocket server that relays every connection's messages to a TCP
// port: a plug-in server without the mux framing.
constexpr const char* kWsBridge = R"PY(
import asyncio, sys
import websockets

async def handler(ws, *args):
    reader, writer = await asyncio.open_connection('127.0.0.1', int(sys.argv[2]))
    async def up():
        async for m in ws:
            writer.write(m)
            await writer.drain()
        writer.close()
    async def down():
        while True:
            b = await reader.read(65536)
            if not b:
                break
            await ws.send(b)
        await ws.close()
    await asyncio.gather(up(), down(), return_exceptions=True)

async def main():
    async with websockets.serve(handler, '127.0.0.1', int(sys.argv[1]), max_size=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

// ss-v2ray-plugin as ss-server's plug-in (its server side always speaks
// the mux framing): WebSocket plain and over TLS (the test CA trusted).
// Without mux: a plain WebSocket relay in front of ss-server.
TEST_F(ShadowsocksInterop, V2rayPlugin) {
  if (!HaveProgram(kV2rayPluginBin)) GTEST_SKIP() << kV2rayPluginBin << " missing (scripts/setup.sh installs it)";
  TempDir dir("krav-ss-v2ray");
  TestPKI pki(dir.path());
  // The added certificates are state of the whole process, not of this test. They are reset before
  // the test CA goes in, and again after the loop so that later tests do not trust it.
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem));
  for (bool tls : {false, true}) {
    SsServer server;
    // Only the TLS round passes the certificate and key files. Host and path are the same in both
    // rounds and must match the entry's plugin-opts.
    std::string opts = tls ? fmt::format("server;tls;host=localhost;path=/ss;cert={};key={}", pki.certFile, pki.keyFile)
                           : std::string("server;host=localhost;path=/ss");
    ASSERT_TRUE(server.Start("aes-128-gcm", kSsPassword, kV2rayPluginBin, opts)) << server.Log();
    SCOPED_TRACE(fmt::format("tls {}", tls));
    // The entry leaves out "mux", so the adapter's default has to fit a server that speaks the mux
    // framing. The bridge rounds further down set it to false.
    auto proxy = Parse(Entry("aes-128-gcm", server.port,
                             fmt::format(R"(,"plugin":"v2ray-plugin","plugin-opts":{{"mode":"websocket",)"
                                         R"("host":"localhost","path":"/ss","tls":{}}})",
                                         tls)));
    ASSERT_TRUE(proxy);
    ExpectBoth(proxy, server);
  }
  component::ca::ResetCertificate();

  SsServer plain;
  ASSERT_TRUE(plain.Start("aes-128-gcm", kSsPassword)) << plain.Log();
  PythonPeer bridge;
  uint16_t wsPort = FreeLoopbackPort();
  // The script listens on its first argument and relays to its second, so the entries below name
  // wsPort and reach ss-server only through the bridge.
  ASSERT_TRUE(bridge.Start(kWsBridge, {std::to_string(wsPort), std::to_string(plain.port)}, wsPort)) << bridge.Log();
  // gost-plugin without mux is the same WebSocket.
  for (const char* plugin : {"v2ray-plugin", "gost-plugin"}) {
    SCOPED_TRACE(plugin);
    auto proxy = Parse(Entry("aes-128-gcm", wsPort,
                             fmt::format(R"(,"plugin":"{}","plugin-opts":{{"mode":"websocket","host":"localhost",)"
                                         R"("mux":false}})",
                                         plugin)));
    ASSERT_TRUE(proxy);
    // The bridge listens on wsPort for TCP only, so these rounds check the download and ask no DNS
    // question.
    MixedCore core(proxy);
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << bridge.Log();
    EXPECT_EQ(r.out, Payload());
  }
}

TEST_F(ShadowsocksInterop, WrongPasswordDownloadsNothing) {
  SsServer server;
  ASSERT_TRUE(server.Start("aes-256-gcm", kSsPassword)) << server.Log();
  // Entry always fills in the right password, so this entry is written by hand.
  auto proxy = Parse(fmt::format(R"({{"name":"ss","type":"ss","server":"127.0.0.1","port":{},"password":"wrong",)"
                                 R"("cipher":"aes-256-gcm"}})",
                                 server.port));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  // ss-server holds a connection it cannot open until its own time-out.
  auto r = core.Curl(FileURL(), "--max-time 3");
  // Any non-zero code will do: curl fails whether it hits its three-second limit or the connection
  // is closed first.
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.out, Payload());
}

}  // namespace
}  // namespace krav::adapter::outbound
