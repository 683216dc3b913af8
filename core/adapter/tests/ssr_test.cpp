// The ssr adapter: construction errors, the wire of origin without a
// cipher, and every obfs and protocol pair against the server half of
// core/testing (1 MiB each way through a TCP echo, datagrams through a UDP
// echo for the protocols that wrap them).
#include "adapter/outbound/ssr.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/recording_conn.hpp"
#include "testing/ssr_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// Runs the same decoder the parser uses and then the constructor, without ParseProxy, so the JSON
// needs no "type". A syntax, decoding or construction error comes back the same way, and the
// caller tells them apart by message.
Result<std::shared_ptr<ShadowSocksR>> MakeSsr(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  ShadowSocksROption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewShadowSocksR(o);
}

// The extra text lands after the last key and has to start with a comma. The password is fixed
// here, so a server in these tests must use the same one.
std::string Entry(const std::string& server, int port, const std::string& cipher, const std::string& obfs,
                  const std::string& protocol, const std::string& extra = "") {
  return fmt::format(R"({{"name":"r","server":"{}","port":{},"password":"ssr-test-pw","cipher":"{}",)"
                     R"("obfs":"{}","protocol":"{}","udp":true{}}})",
                     server, port, cipher, obfs, protocol, extra);
}

// The table pins which check answers. An unknown cipher such as bogus gets the initialize error
// with the address, while a known cipher of the wrong kind, aes-128-gcm, gets the "not none or a
// supported stream cipher" message. Cipher names ignore case, as RC4-MD5 shows, but dummy is
// matched exactly, so DUMMY is refused.
TEST(ShadowSocksRAdapterTest, CreationErrors) {
  struct Case {
    std::string server, cipher, obfs, protocol;
    const char* error;  // nullptr: built
  } cases[] = {
      {"127.0.0.1", "aes-256-cfb", "plain", "origin", nullptr},
      {"127.0.0.1", "none", "plain", "origin", nullptr},
      {"127.0.0.1", "dummy", "tls1.2_ticket_auth", "auth_chain_b", nullptr},
      {"127.0.0.1", "RC4-MD5", "plain", "origin", nullptr},
      {"127.0.0.1", "bogus", "plain", "origin",
       "ssr 127.0.0.1:8388 cipher: bogus initialize error: cipher not supported"},
      {"::1", "bogus", "plain", "origin", "ssr [::1]:8388 cipher: bogus initialize error: cipher not supported"},
      {"127.0.0.1", "aes-128-gcm", "plain", "origin", "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"127.0.0.1", "DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"127.0.0.1", "aes-256-cfb", "tls1.3", "origin",
       "ssr 127.0.0.1:8388 initialize obfs error: Obfs tls1.3 not supported"},
      {"127.0.0.1", "aes-256-cfb", "plain", "auth_chain_z",
       "ssr 127.0.0.1:8388 initialize protocol error: protocol auth_chain_z not supported"},
  };
  // Port 8388 is part of the expected messages, and an IPv6 server appears there in brackets, as
  // in [::1]:8388. Changing the port here means changing the table too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.obfs + " " + c.protocol);
    auto s = MakeSsr(Entry(c.server, 8388, c.cipher, c.obfs, c.protocol));
    if (!c.error) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->Type(), AdapterType::ShadowsocksR);
      EXPECT_TRUE((*s)->SupportUDP());
      EXPECT_FALSE((*s)->SupportUOT());
      continue;
    }
    ASSERT_FALSE(s);
    // The whole message is compared, not just its start, so a change of wording in the adapter
    // shows up here.
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // A missing required key is the decoder's error.
  auto v = structure::ParseJSON(R"({"name":"r","server":"a","port":1,"password":"p","cipher":"none","obfs":"plain"})");
  ShadowSocksROption o;
  // An Error converts to true when it holds a failure, so this expects the decode to fail because
  // "protocol" is absent.
  EXPECT_TRUE(bool(structure::ProxyDecoder().Decode(*v->IfMap(), &o)));
  // The parser knows the type.
  auto parsed = structure::ParseJSON(R"({"type":"ssr","name":"r","server":"a","port":1,"password":"p",)"
                                     R"("cipher":"none","obfs":"plain","protocol":"origin"})");
  // Unlike MakeSsr this goes through ParseProxy, which picks the adapter from the "type" key.
  auto proxy = ParseProxy(*parsed->IfMap());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->Type(), AdapterType::ShadowsocksR);
}

// origin with no cipher and plain obfs: the destination, then the data,
// unchanged on the connection.
TEST(ShadowSocksRAdapterTest, OriginWithoutCipherIsPlain) {
  auto s = MakeSsr(Entry("127.0.0.1", 8388, "none", "plain", "origin"));
  ASSERT_TRUE(s);
  auto rec = std::make_shared<RecordingConn>();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(10, 1, 2, 3);
  m.DstPort = 443;
  // The adapter wraps a connection it is handed instead of dialing, so the recorder sees exactly
  // the bytes that would go to the server.
  auto c = Await((*s)->StreamConnContext(Context::Background(), rec, m));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(Await((*c)->Write(Bytes("data"))));
  // The first byte, 1, marks an IPv4 address. The four address bytes follow, then the port with
  // its high byte first: 443 is 1 * 256 + 187. The data comes straight after, with no length or
  // padding.
  EXPECT_EQ(rec->All(), (std::vector<uint8_t>{1, 10, 1, 2, 3, 1, 187, 'd', 'a', 't', 'a'}));
}

// The size doubles as the seed, so one size gives the same bytes on every run and a failure can be
// repeated.
std::vector<uint8_t> RandomBytesVec(size_t n) {
  std::string s = RandomBytes(n, uint32_t(n));
  return std::vector<uint8_t>(s.begin(), s.end());
}

// 1 MiB up and back through the proxy, in 64 KiB rounds.
awaitable<Status> EchoMiB(ConnPtr c) {
  std::vector<uint8_t> up = RandomBytesVec(1 << 20);
  std::vector<uint8_t> got, b(65536);
  // 1 MiB is exactly 16 rounds of 65536 bytes, so the span never reaches past the end of the
  // buffer. A size that is not a multiple of 65536 would break that.
  for (size_t off = 0; off < up.size(); off += 65536) {
    auto w = co_await c->Write(std::span<const uint8_t>(up.data() + off, 65536));
    if (!w.ok()) co_return w.error();
    // The total that must have come back before the next write: 65536 after the first round,
    // 1048576 after the last. Waiting for it keeps at most 64 KiB in flight, so the two directions
    // cannot block each other with full buffers.
    size_t want = off + 65536;
    while (got.size() < want) {
      auto n = co_await c->Read(b);
      if (!n.ok()) co_return n.error();
      // One read may return less than a round or end anywhere inside it, so the pieces are
      // appended and the loop goes by the total alone.
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
  }
  // Comparing whole vectors also catches surplus bytes, since an echo longer than what was sent
  // makes the sizes differ.
  if (got != up) co_return Error::New("echo differs");
  co_return Status();
}

const std::vector<std::string> kObfs = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                        "tls1.2_ticket_fastauth"};
const std::vector<std::string> kProtocols = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                             "auth_chain_a", "auth_chain_b"};

// Each combination gets its own server and adapter, so no session state carries over. With six
// obfs names, two protocols run once and four run twice for the parameter, which makes 60 runs.
TEST(ShadowSocksRAdapterTest, EveryPairAgainstTheServerHalf) {
  TcpEcho echo;
  UdpEcho uecho;
  for (const auto& obfs : kObfs) {
    for (const auto& protocol : kProtocols) {
      for (const std::string param : {"", "1234:user-pw"}) {
        // The user parameter is tried only with the auth_aes128 and auth_chain protocols; origin
        // and auth_sha1_v4 run once, with it empty.
        if (!param.empty() && (protocol == "origin" || protocol == "auth_sha1_v4")) continue;
        SCOPED_TRACE(obfs + " " + protocol + " " + param);
        ssrsrv::Settings set;
        set.cipher = "aes-128-ctr";
        set.obfs = obfs;
        set.protocol = protocol;
        set.protocolParam = param;
        SsrServer server(set);
        // An empty parameter leaves the key out altogether, which also covers the entry as a user
        // without one would write it.
        std::string extra = param.empty() ? "" : fmt::format(R"(,"protocol-param":"{}")", param);
        auto s = MakeSsr(Entry("127.0.0.1", server.port, "aes-128-ctr", obfs, protocol, extra));
        ASSERT_TRUE(s) << s.error().Message();
        Metadata m;
        m.NetWork = NetWork::TCP;
        m.DstIP = IpAddr::V4(127, 0, 0, 1);
        m.DstPort = echo.port;
        auto c = Await((*s)->DialContext(Context::Background(), m));
        ASSERT_TRUE(c) << c.error().Message();
        (void)(*c)->SetReadDeadline(Clock::now() + kWait);
        auto st = Await(EchoMiB(*c));
        EXPECT_TRUE(st.ok()) << st.error().Message() << " / server: " << server.LastFailure();
        (void)(*c)->Close();
        // The server is fresh and was dialed once, so one served connection and no failed one is
        // the full account. A failure the client did not notice would still show here.
        EXPECT_EQ(server.Served(), 1);
        EXPECT_EQ(server.Failed(), 0) << server.LastFailure();

        // For the other protocols the continue ends this combination after TCP, and the datagram
        // part below is not reached.
        if (protocol.rfind("auth_aes128", 0) != 0 && protocol.rfind("auth_chain", 0) != 0) continue;
        Metadata um;
        um.NetWork = NetWork::UDP;
        um.DstIP = IpAddr::V4(127, 0, 0, 1);
        um.DstPort = uecho.port;
        auto pc = Await((*s)->ListenPacketContext(Context::Background(), um));
        ASSERT_TRUE(pc) << pc.error().Message();
        (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
        AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), uecho.port);
        // The sizes run from a single byte to 1200, which is near a usual packet, and all fit the
        // 2048-byte receive buffer.
        for (size_t n : {size_t(1), size_t(100), size_t(1200)}) {
          std::vector<uint8_t> d = RandomBytesVec(n);
          ASSERT_TRUE(Await((*pc)->WriteTo(d, to)));
          std::vector<uint8_t> b(2048);
          auto r = Await((*pc)->ReadFrom(b));
          ASSERT_TRUE(r) << r.error().Message() << " / server: " << server.LastFailure();
          // Cutting the buffer to the received length makes the next check cover the length as
          // well as the contents.
          b.resize(r->first);
          EXPECT_EQ(b, d);
          // The reply has to name the echo server as its source, not the ssr server that relayed
          // it.
          EXPECT_EQ(r->second->String(), fmt::format("127.0.0.1:{}", uecho.port));
        }
        (void)(*pc)->Close();
      }
    }
  }
}

// The HTTP answer head in two writes is gathered; the request carries the
// obfs-param's host and headers.
TEST(ShadowSocksRAdapterTest, HttpObfsSplitAnswerAndParam) {
  TcpEcho echo;
  ssrsrv::Settings set;
  set.cipher = "chacha20-ietf";
  set.obfs = "http_post";
  set.protocol = "auth_aes128_sha1";
  set.splitAnswer = true;
  SsrServer server(set);
  // In the raw string the double backslash is a JSON escape, so the option holds a backslash and
  // the letter n as two characters, not a line break. The adapter turns them into a header break.
  // The part before # is the host, and the part after it is the headers.
  auto s = MakeSsr(Entry("127.0.0.1", server.port, "chacha20-ietf", "http_post", "auth_aes128_sha1",
                         R"(,"obfs-param":"cdn.test#X-Test: 1\\nX-Other: 2")"));
  ASSERT_TRUE(s) << s.error().Message();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echo.port;
  auto c = Await((*s)->DialContext(Context::Background(), m));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  auto st = Await(EchoMiB(*c));
  EXPECT_TRUE(st.ok()) << st.error().Message() << " / server: " << server.LastFailure();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The Host header joins the host from the parameter with the ssr server's port, not the port of
  // the echo destination.
  EXPECT_NE(reqs[0].find(fmt::format("\r\nHost: cdn.test:{}\r\nX-Test: 1\r\nX-Other: 2", server.port)),
            std::string::npos)
      << reqs[0];
  // Headers given in obfs-param stand in place of the default ones, so no User-Agent may appear
  // beside them.
  EXPECT_EQ(reqs[0].find("User-Agent"), std::string::npos);
}

// Both sides use user id 1 but different keys, so the server can only tell them apart by checking
// the authentication data.
TEST(ShadowSocksRAdapterTest, WrongUserIsRefused) {
  TcpEcho echo;
  ssrsrv::Settings set;
  set.obfs = "plain";
  set.protocol = "auth_chain_a";
  set.protocolParam = "1:right";
  SsrServer server(set);
  auto s = MakeSsr(Entry("127.0.0.1", server.port, "aes-256-cfb", "plain", "auth_chain_a",
                         R"(,"protocol-param":"1:wrong")"));
  ASSERT_TRUE(s);
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echo.port;
  auto c = Await((*s)->DialContext(Context::Background(), m));
  // The dial succeeds all the same: the client learns nothing of the refusal at this point, so it
  // has to be observed on the server.
  ASSERT_TRUE(c);
  // The server handles the connection on its own time, so its counter is polled instead of being
  // read once.
  EXPECT_TRUE(Eventually([&] { return server.Failed() == 1; }));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
