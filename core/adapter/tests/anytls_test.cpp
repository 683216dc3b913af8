// The AnyTLS adapter: construction from proxy entries, and streams through
// the loopback test server (TLS with the test CA or a pinned certificate,
// browser hellos, ALPN, client certificates): the writes into the TLS
// connection under the default scheme, a scheme pushed by the server, a
// wrong password, an alert and a server that never answers SYN.
#include "adapter/outbound/anytls.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "net/conn/io.hpp"
#include "testing/anytls_server.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "testing/stream_peers.hpp"
#include "transport/uot/uot.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace anytls = transport::anytls;

const std::string kPassword = "anytls-test-pw";

// Skips ParseProxy, so an entry needs no "type" here. The JSON must be an object, as the result of
// IfMap is dereferenced unchecked. wrap lets a test put its own stream around a connection; left
// empty, nothing is added.
Result<std::shared_ptr<AnyTLS>> MakeAnyTLS(const std::string& json,
                                           std::function<StreamConnPtr(StreamConnPtr)> wrap = {}) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  AnyTLSOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewAnyTLSWrapped(o, "", std::move(wrap));
}

// A JSON string of PEM text.
std::string Quoted(const std::string& s) {
  // Escaping the newline is enough for PEM, whose text has neither quotes nor backslashes.
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\n')
      out += "\\n";
    else
      out.push_back(ch);
  }
  return out + "\"";
}

// Has no braces, so that a case can append members before the object is closed.
const char* kBase = R"("name":"a","type":"anytls","server":"example.test","port":443,"password":"pw")";

TEST(AnyTLSAdapterTest, Construction) {
  struct Case {
    const char* name;
    std::string extra;
    std::string host;
    std::vector<std::string> alpn;
    int timeout, interval;  // seconds the pool uses
  } cases[] = {
      {"defaults", "", "example.test", {}, 30, 30},
      {"sni and alpn", R"(,"sni":"front.test","alpn":["h2","http/1.1"])", "front.test", {"h2", "http/1.1"}, 30, 30},
      {"five seconds mean thirty", R"(,"idle-session-timeout":5,"idle-session-check-interval":5)", "example.test",
       {}, 30, 30},
      {"six seconds stay", R"(,"idle-session-timeout":6,"idle-session-check-interval":6)", "example.test", {}, 6, 6},
  };
  // The last two rows mark the boundary of the pool times: 5 seconds are replaced by 30, and 6 are
  // kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MakeAnyTLS("{" + std::string(kBase) + c.extra + "}");
    ASSERT_TRUE(a) << a.error().Message();
    const auto& s = (*a)->Settings();
    EXPECT_EQ(s.TLSConfig.Host, c.host);
    EXPECT_EQ(s.TLSConfig.NextProtos, c.alpn);
    EXPECT_FALSE(s.TLSConfig.Reality);
    EXPECT_EQ(s.Server, "example.test:443");
    EXPECT_EQ((*a)->GetClient().Pool()->IdleSessionTimeout(), std::chrono::seconds(c.timeout));
    EXPECT_EQ((*a)->GetClient().Pool()->CheckInterval(), std::chrono::seconds(c.interval));
    // A new adapter holds the default padding scheme; UnusablePushedSchemeKeepsTheOldOne expects
    // the same digest after a refused push.
    EXPECT_EQ((*a)->GetClient().Padding()->load()->Md5, "75cff2ad89aadf5e257059ee571ebe11");
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_EQ((*a)->Type(), AdapterType::AnyTLS);
    (void)(*a)->Close();
  }
  // An IPv6 server must come out in brackets, or its port would run into the address.
  auto v6 = MakeAnyTLS(R"({"name":"a","server":"::1","port":8443,"password":"pw"})");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:8443");
  EXPECT_EQ((*v6)->Settings().Server, "[::1]:8443");

  // '!' is not in the base64 alphabet, so the entry is refused at construction and not at the
  // first dial.
  auto ech = MakeAnyTLS("{" + std::string(kBase) + R"(,"ech-opts":{"enable":true,"config":"!!"}})");
  ASSERT_FALSE(ech);
  EXPECT_NE(ech.error().Message().find("base64 decode ech config string failed"), std::string::npos);
  // Goes through ParseProxy, since the check for unset fields is expected with the parser's own
  // decoding.
  auto missing =
      ParseProxy(*structure::ParseJSON(R"({"name":"a","type":"anytls","server":"a","port":1})")->IfMap());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("has unset fields: password"), std::string::npos);
  auto parsed = ParseProxy(*structure::ParseJSON("{" + std::string(kBase) + "}")->IfMap());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->Type(), AdapterType::AnyTLS);
}

// The digest the client sends is replayable by whoever reads it: without
// verification that may be anyone.
TEST(AnyTLSAdapterTest, SkipCertVerifyWithoutPinWarnsOncePerAdapter) {
  LogCapture logs;
  ASSERT_TRUE(MakeAnyTLS("{" + std::string(kBase) + R"(,"skip-cert-verify":true})"));
  EXPECT_EQ(logs.Count("skip-cert-verify without fingerprint", log::LogLevel::WARNING), 1);
  // Starts the count afresh, so the zero below speaks only for the two adapters made after this
  // line.
  logs.Clear();
  // 64 hex digits are the length of a SHA-256 fingerprint. No connection is made, so it need not
  // match a certificate.
  ASSERT_TRUE(MakeAnyTLS("{" + std::string(kBase) + R"(,"skip-cert-verify":true,"fingerprint":")" +
                         std::string(64, 'a') + R"("})"));
  ASSERT_TRUE(MakeAnyTLS("{" + std::string(kBase) + "}"));
  EXPECT_EQ(logs.Count("skip-cert-verify", log::LogLevel::WARNING), 0);
}

// Keeps the write taps of every TLS connection an adapter opens.
struct Taps {
  std::mutex mu;
  std::vector<std::shared_ptr<WriteTap>> taps;
  // The returned function captures this, so a Taps object must outlive the adapter's dials; the
  // tests declare it before the adapter. The shared pointer keeps a tap readable after its
  // connection is gone.
  std::function<StreamConnPtr(StreamConnPtr)> Wrap() {
    return [this](StreamConnPtr c) {
      auto t = std::make_shared<WriteTap>(std::move(c));
      std::lock_guard g(mu);
      taps.push_back(t);
      return StreamConnPtr(t);
    };
  }
  // The index is the order in which connections were opened. A connection that does not exist yet
  // gives null instead of a read past the end.
  std::shared_ptr<WriteTap> At(size_t i) {
    std::lock_guard g(mu);
    return i < taps.size() ? taps[i] : nullptr;
  }
};

class AnyTLSThroughServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate store is process-wide, so it is emptied before the test CA goes in and again
    // in TearDown.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_.ca.certPem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  AnyTLSServer::Options ServerOptions() const {
    AnyTLSServer::Options o;
    o.certPem = pki_.leaf.certPem;
    o.keyPem = pki_.leaf.keyPem;
    o.password = kPassword;
    return o;
  }
  // The password can be replaced to provoke a refusal; extra needs its own leading comma, as in
  // the base entry.
  std::string Entry(uint16_t port, const std::string& extra = "", const std::string& password = kPassword) const {
    return fmt::format(R"({{"name":"at","type":"anytls","server":"127.0.0.1","port":{},"password":"{}",)"
                       R"("sni":"localhost","udp":true{}}})",
                       port, password, extra);
  }
  Metadata EchoTarget() const {
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = echo_.port;
    return m;
  }
  // One stream: dial, a round trip, close.
  void RoundTrip(AnyTLS& a, std::string_view text = "ping") {
    // An ASSERT that fails in this helper leaves only the helper, and the calling test goes on.
    // Closing the stream at the end lets the next dial find the session idle.
    auto c = Await(a.DialContext(Context::Background(), EchoTarget()));
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(Await((*c)->Write(Bytes(text))));
    std::vector<uint8_t> b(text.size());
    // The echo may arrive in pieces, so a single Read would not do.
    ASSERT_TRUE(Await(net::ReadFull(**c, b)));
    EXPECT_EQ(Text(b), text);
    (void)(*c)->Close();
  }

  TempDir dir_{"krav-anytls-test"};
  // Built from dir_.path(), so dir_ has to stay declared above it.
  TestPKI pki_{dir_.path()};
  TcpEcho echo_;
};

TEST_F(AnyTLSThroughServer, TlsSettings) {
  AnyTLSServer server(ServerOptions());
  auto client = MakeCert("client", "", false, &pki_.ca);
  // Signed by the same CA as the client certificate, so in the last row the key alone does not
  // fit.
  auto other = MakeCert("other", "", false, &pki_.ca);
  struct Case {
    const char* name;
    std::string extra;
    bool works;
  } cases[] = {
      {"plain", "", true},
      {"browser hello", R"(,"client-fingerprint":"chrome")", true},
      {"alpn", R"(,"alpn":["h2","http/1.1"])", true},
      {"browser hello with alpn", R"(,"client-fingerprint":"firefox","alpn":["h2"])", true},
      {"pinned certificate, no CA", fmt::format(R"(,"sni":"other.test","fingerprint":"{}")", CertSha256Hex(pki_.leaf)),
       true},
      {"wrong pin", fmt::format(R"(,"fingerprint":"{}")", CertSha256Hex(pki_.ca)), false},
      {"wrong name", R"(,"sni":"other.test")", false},
      {"client certificate",
       fmt::format(R"(,"certificate":{},"private-key":{})", Quoted(client.certPem),
                   Quoted(client.keyPem)),
       true},
      {"client certificate with another key",
       fmt::format(R"(,"certificate":{},"private-key":{})", Quoted(client.certPem),
                   Quoted(other.keyPem)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction has to succeed for the failing rows too: a wrong pin, name or key pair shows up
    // only at the dial. The pinned row uses the same "other.test" that fails without a pin, so it
    // passes on the fingerprint alone.
    auto a = MakeAnyTLS(Entry(server.port, c.extra));
    ASSERT_TRUE(a) << a.error().Message();
    if (c.works) {
      RoundTrip(**a);
    } else {
      auto conn = Await((*a)->DialContext(Context::Background(), EchoTarget()));
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().Message().find("failed to create session: "), std::string::npos)
          << conn.error().Message();
    }
    (void)(*a)->Close();
  }
}

TEST_F(AnyTLSThroughServer, WritesUnderTheDefaultScheme) {
  AnyTLSServer server(ServerOptions());
  Taps taps;
  auto a = MakeAnyTLS(Entry(server.port), taps.Wrap());
  ASSERT_TRUE(a);
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c) << c.error().Message();
  auto tap = taps.At(0);
  ASSERT_TRUE(tap);
  // Packet 0: the digest, length 30 and 30 zero bytes in one write.
  auto w = tap->Writes();
  // The dial has made exactly two writes by the time it returns: the prelude and the first padded
  // packet.
  ASSERT_EQ(w.size(), 2u);
  auto digest = anytls::PasswordSha256(kPassword);
  std::vector<uint8_t> prelude(digest.begin(), digest.end());
  prelude.push_back(0);
  prelude.push_back(30);
  // 32 digest bytes, 2 length bytes and 30 zeros make 64; resize fills in the zeros.
  prelude.resize(64, 0);
  EXPECT_EQ(w[0], prelude);
  // Packet 1: settings, SYN and the destination's data frame (97 bytes),
  // padded to a size l drawn from 100 to 399; for l up to 104 a waste frame
  // does not fit and the frames go alone.
  auto fs = ParseAnyTLSFrames(w[1]);
  // A frame header takes 7 bytes, so 97 + 7 = 104 leaves no room for waste data. The smallest
  // padded write is therefore 105, with one byte of it.
  if (w[1].size() == 97) {
    ASSERT_EQ(fs.size(), 3u);
  } else {
    EXPECT_GE(w[1].size(), 105u);
    EXPECT_LE(w[1].size(), 399u);
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_EQ(fs[3].cmd, anytls::cmdWaste);
  }
  EXPECT_EQ(fs[0].cmd, anytls::cmdSettings);
  EXPECT_EQ(fs[1].cmd, anytls::cmdSYN);
  EXPECT_EQ(fs[2].cmd, anytls::cmdPSH);
  // Address type 1, the four IPv4 bytes, then the port with its high byte first: 8080 would be 31,
  // 144.
  EXPECT_EQ(fs[2].data, (std::vector<uint8_t>{1, 127, 0, 0, 1, uint8_t(echo_.port >> 8), uint8_t(echo_.port)}));

  // Waiting for the echo makes sure the write is in the tap before the sizes are checked. Each
  // call sends its payload with one Write.
  auto roundTrip = [&](size_t n) {
    std::string text(n, 'q');
    ASSERT_TRUE(Await((*c)->Write(Bytes(text))));
    std::vector<uint8_t> b(n);
    ASSERT_TRUE(Await(net::ReadFull(**c, b)));
  };
  // Packet 2: a small frame padded to 400..499, the check mark ends it.
  roundTrip(10);
  // The 10 bytes make a 17-byte frame, and the waste frame that fills the record goes out in the
  // same write.
  w = tap->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_GE(w[2].size(), 400u);
  EXPECT_LE(w[2].size(), 499u);
  // Packet 3: an 8-byte frame fits 9 without a waste frame, then a waste
  // frame of 500..999 data bytes.
  roundTrip(1);
  w = tap->Writes();
  // One packet accounts for two writes here, which takes the total from three to five.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[3].size(), 8u);
  auto waste = ParseAnyTLSFrames(w[4]);
  ASSERT_EQ(waste.size(), 1u);
  EXPECT_EQ(waste[0].cmd, anytls::cmdWaste);
  // The bounds include the 7-byte header: 500 + 7 and 999 + 7.
  EXPECT_GE(w[4].size(), 507u);
  EXPECT_LE(w[4].size(), 1006u);
  // Packets 4 to 7: a 3007-byte frame as one record of 500..999, then the rest.
  for (int pkt = 4; pkt <= 7; ++pkt) {
    roundTrip(3000);
    w = tap->Writes();
    ASSERT_GE(w.size(), 2u);
    // The round trip added the last two writes: 3000 bytes and a header make 3007, so the rest is
    // between 2008 and 2507.
    size_t first = w[w.size() - 2].size(), rest = w.back().size();
    EXPECT_GE(first, 500u) << pkt;
    EXPECT_LE(first, 999u) << pkt;
    EXPECT_EQ(first + rest, 3007u) << pkt;
  }
  // From packet 8 on: plain, one write per frame.
  size_t before = tap->Writes().size();
  roundTrip(3000);
  roundTrip(20);
  w = tap->Writes();
  // Exactly one new write per round trip shows that splitting and padding have stopped; 20 bytes
  // and a header give 27.
  ASSERT_EQ(w.size(), before + 2);
  EXPECT_EQ(w[before].size(), 3007u);
  EXPECT_EQ(w[before + 1].size(), 27u);
  (void)(*c)->Close();
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, PushedSchemeReachesLaterPreludesAndWrites) {
  auto o = ServerOptions();
  // Packets 0 to 2 have fixed sizes, so the lengths below can be compared exactly; from packet 3
  // on nothing is padded.
  o.scheme = "stop=3\n0=50-50\n1=200-200\n2=300-300";
  AnyTLSServer server(o);
  Taps taps;
  auto a = MakeAnyTLS(Entry(server.port), taps.Wrap());
  ASSERT_TRUE(a);
  // The holder belongs to the adapter's client, and its scheme can be replaced at any moment. It
  // is therefore loaded anew in each check.
  auto& holder = *(*a)->GetClient().Padding();
  auto pushed = anytls::padding::Md5Hex(Bytes(o.scheme));
  // The first session starts under the default scheme; the server pushes
  // its own when it reads the settings.
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c);
  // The push arrives on its own after the dial has returned, so it must be waited for before
  // packet 2 is sent.
  ASSERT_TRUE(Eventually([&] { return holder.load()->Md5 == pushed; }));
  ASSERT_TRUE(Await((*c)->Write(Bytes("abc"))));  // packet 2 of that session
  auto w = taps.At(0)->Writes();
  ASSERT_EQ(w.size(), 3u);
  // 3 bytes and a header make 10, padded to 300: the pushed scheme already applies to the open
  // session.
  EXPECT_EQ(w[2].size(), 300u);
  // A second session (the first is busy): its prelude and packet 1 follow
  // the pushed scheme; packet 3 is past its stop.
  auto c2 = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c2);
  auto w2 = taps.At(1)->Writes();
  ASSERT_EQ(w2.size(), 2u);
  // 32 digest bytes and 2 length bytes come before the 50 bytes of padding.
  EXPECT_EQ(w2[0].size(), 34u + 50u);
  EXPECT_EQ(w2[1].size(), 200u);
  ASSERT_TRUE(Eventually([&] { return server.PreludePadding().size() == 2; }));
  // The server saw 30 bytes in the first prelude, sent before its push, and 50 in the second.
  EXPECT_EQ(server.PreludePadding(), (std::vector<size_t>{30, 50}));
  ASSERT_TRUE(Await((*c2)->Write(Bytes("abc"))));
  ASSERT_TRUE(Await((*c2)->Write(Bytes("abc"))));
  w2 = taps.At(1)->Writes();
  ASSERT_EQ(w2.size(), 4u);
  EXPECT_EQ(w2[2].size(), 300u);
  // Past the stop the frame goes out bare: 3 + 7 bytes.
  EXPECT_EQ(w2[3].size(), 10u);
  (void)(*c)->Close();
  (void)(*c2)->Close();
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, UnusablePushedSchemeKeepsTheOldOne) {
  // The test server pushes an unusable text; the session goes on.
  auto o = ServerOptions();
  // Gives a size for packet 1 but has no stop line, unlike the scheme of the test above.
  o.push = "1=100-200";
  AnyTLSServer server(o);
  LogCapture logs;
  auto a = MakeAnyTLS(Entry(server.port));
  ASSERT_TRUE(a);
  RoundTrip(**a);
  // The refusal is logged independently of the round trip, so the test waits for the warning
  // before it looks at the scheme.
  ASSERT_TRUE(Eventually([&] {
    return logs.Count("[Update padding failed] " + anytls::padding::Md5Hex(Bytes(o.push)), log::LogLevel::WARNING) ==
           1;
  }));
  EXPECT_EQ((*a)->GetClient().Padding()->load()->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  // A further stream shows that the refused push left the adapter usable.
  RoundTrip(**a);
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, WrongPasswordFailsTheFirstReadAndLeavesThePool) {
  AnyTLSServer server(ServerOptions());
  auto a = MakeAnyTLS(Entry(server.port, "", "wrong"));
  ASSERT_TRUE(a);
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c) << c.error().Message();  // nothing is answered before the first read
  // Waits until the server has turned the digest down, so the read below meets a refused session.
  ASSERT_TRUE(Eventually([&] { return server.Refused() == 1; }));
  std::vector<uint8_t> b(4);
  EXPECT_FALSE(Await((*c)->Read(b)));
  auto& pool = *(*a)->GetClient().Pool();
  ASSERT_TRUE(Eventually([&] { return pool.SessionCount() == 0; }));
  (void)(*c)->Close();
  // Closing the stream must not put its dead session back among the idle ones.
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(server.Sessions(), 0);
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, SessionsAreReusedAndAnAlertEndsOne) {
  {
    AnyTLSServer server(ServerOptions());
    auto a = MakeAnyTLS(Entry(server.port));
    ASSERT_TRUE(a);
    // Each round trip closes its stream before the next one dials, so three streams fit into a
    // single session.
    for (int i = 0; i < 3; ++i) RoundTrip(**a);
    EXPECT_EQ(server.Sessions(), 1);
    (void)(*a)->Close();
  }
  auto o = ServerOptions();
  o.alert = "no more";
  AnyTLSServer server(o);
  LogCapture logs;
  auto a = MakeAnyTLS(Entry(server.port));
  ASSERT_TRUE(a);
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c);
  std::vector<uint8_t> b(4);
  // The stream was dialed successfully; the alert ends the session under it, which the reader
  // learns as an error.
  EXPECT_FALSE(Await((*c)->Read(b)));
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Alert from server] no more", log::LogLevel::ERROR) == 1; }));
  // An alerted session must leave the pool, or a later dial could pick it up.
  ASSERT_TRUE(Eventually([&] { return (*a)->GetClient().Pool()->SessionCount() == 0; }));
  (void)(*c)->Close();
  (void)(*a)->Close();
}

// The dialed connection's read deadline is the stream's own: a read cut off
// by it loses nothing of what the server sends afterwards.
TEST_F(AnyTLSThroughServer, ReadDeadlineOfTheDialedConnection) {
  AnyTLSServer server(ServerOptions());
  auto a = MakeAnyTLS(Entry(server.port));
  ASSERT_TRUE(a);
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  ASSERT_TRUE(c) << c.error().Message();
  // SetReadDeadline returns an Error, which is false on success.
  ASSERT_FALSE((*c)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20)));
  std::vector<uint8_t> b(4);
  // Nothing has been written yet, so the echo has nothing to send and only the deadline can end
  // this read.
  auto r = Await((*c)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrTimeout()) << r.error().Message();
  // A zero time point takes the deadline away; the reads that follow would otherwise time out at
  // once.
  ASSERT_FALSE((*c)->SetReadDeadline(TimePoint{}));
  ASSERT_TRUE(Await((*c)->Write(Bytes("late"))));
  ASSERT_TRUE(Await(net::ReadFull(**c, b)));
  EXPECT_EQ(Text(b), "late");
  (void)(*c)->Close();
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, ServerWithoutSynAckLosesTheSession) {
  auto o = ServerOptions();
  o.noSynAck = true;
  AnyTLSServer server(o);
  auto a = MakeAnyTLS(Entry(server.port));
  ASSERT_TRUE(a);
  RoundTrip(**a);  // stream 1 is never watched
  auto& pool = *(*a)->GetClient().Pool();
  ASSERT_EQ(pool.IdleCount(), 1u);
  // Keeps the session alive on its own, so it can still be asked for its state after the pool has
  // dropped it.
  auto session = pool.Sessions().at(0);
  EXPECT_EQ(session->PeerVersion(), 2);
  // Stream 2 waits 3 s for its SYNACK, then the session is closed.
  auto c = Await((*a)->DialContext(Context::Background(), EchoTarget()));
  // The dial does not wait for the SYNACK, so it succeeds even though none will come.
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return session->IsClosed(); }));
  // Checked without waiting: a session that reports itself closed must already be out of the pool.
  EXPECT_EQ(pool.SessionCount(), 0u);
  std::vector<uint8_t> b(4);
  EXPECT_FALSE(Await((*c)->Read(b)));
  (void)(*c)->Close();
  (void)(*a)->Close();
}

TEST_F(AnyTLSThroughServer, UdpOverTcp) {
  UdpEcho udp;
  AnyTLSServer server(ServerOptions());
  Taps taps;
  auto proxy = MakeAnyTLS(Entry(server.port), taps.Wrap());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = udp.port;
  auto pc = Await((*proxy)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), udp.port);
  // Two lengths, each read into a larger buffer, show that every datagram keeps its own boundary
  // and sender address.
  for (std::string_view msg : {"one", "two datagram"}) {
    ASSERT_TRUE(Await((*pc)->WriteTo(Bytes(msg), to)));
    std::vector<uint8_t> b(100);
    auto r = Await((*pc)->ReadFrom(b));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->first)), msg);
    EXPECT_EQ(r->second->String(), fmt::format("127.0.0.1:{}", udp.port));
  }
  // The stream goes to the version 2 marker, port 0; its first write holds
  // the request (not connect, the destination) and the first datagram.
  std::vector<uint8_t> sent;
  auto writes = taps.At(0)->Writes();
  // Joins the writes from index 1 on, since write 0 is the prelude and holds no frames.
  for (size_t i = 1; i < writes.size(); ++i) sent.insert(sent.end(), writes[i].begin(), writes[i].end());  // after the prelude
  std::vector<std::vector<uint8_t>> psh;
  for (const auto& f : ParseAnyTLSFrames(sent))
    if (f.cmd == anytls::cmdPSH) psh.push_back(f.data);
  // At least two data frames are needed: the marker address, then the request together with the
  // first datagram. The second message may add more.
  ASSERT_GE(psh.size(), 2u);
  EXPECT_EQ(psh[0], transport::uot::MarkerSocksAddr(2));
  const uint8_t hi = uint8_t(udp.port >> 8), lo = uint8_t(udp.port);
  // 0 means not connected; then come type 1, the address and the port of the request. The datagram
  // follows with its own address, where IPv4 is type 0, then the length 0, 3 and the text "one".
  EXPECT_EQ(psh[1], (std::vector<uint8_t>{0, 1, 127, 0, 0, 1, hi, lo, 0, 127, 0, 0, 1, hi, lo, 0, 3, 'o', 'n', 'e'}));
  (void)(*pc)->Close();
}

TEST_F(AnyTLSThroughServer, HostThatIsAnAddressGoesAsTheAddress) {
  AnyTLSServer server(ServerOptions());
  Taps taps;
  auto a = MakeAnyTLS(Entry(server.port), taps.Wrap());
  ASSERT_TRUE(a);
  auto m = EchoTarget();
  // The address is given as host text as well. The expected bytes still start with type 1 and the
  // four address bytes, so it is not sent as a name.
  m.Host = "127.0.0.1";
  auto c = Await((*a)->DialContext(Context::Background(), m));
  ASSERT_TRUE(c) << c.error().Message();
  // Write 1 is the first packet after the prelude, and its third frame carries the destination.
  auto fs = ParseAnyTLSFrames(taps.At(0)->Writes().at(1));
  ASSERT_GE(fs.size(), 3u);
  EXPECT_EQ(fs[2].data, (std::vector<uint8_t>{1, 127, 0, 0, 1, uint8_t(echo_.port >> 8), uint8_t(echo_.port)}));
  (void)(*c)->Close();
  (void)(*a)->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
