// The AnyTLS server on plain TCP (allow-insecure) with the test tunnel and
// the session's client role as the scripted client: the authentication
// header's parse, users by digest, a header split over writes, a wrong
// password, the padding scheme pushed to a client whose scheme differs, a
// stream to an unreachable destination, and the settings New refuses.
#include "listener/anytls/anytls.hpp"
#include "listener/inbound/inbound.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/echo.hpp"
#include "testing/peer.hpp"
#include "transport/anytls/client.hpp"
#include "transport/anytls/padding.hpp"
#include "transport/anytls/session.hpp"

#include <gtest/gtest.h>

namespace krav::listener::anytls {
namespace {

using testsupport::Await;
using testsupport::Bytes;
namespace ta = transport::anytls;

// The scheme the push test gives the server. That test compares the MD5 of exactly this text with
// what the client's holder ends up with, so a changed byte here changes both sides together.
const std::string kScheme = "stop=3\n0=20-20\n1=50-60\n2=70-80";

// The parser is handed however many bytes have arrived so far. need is the total length to wait
// for, not the remainder: the cut header of 35 bytes asks for 37, which is 32 of digest, 2 of
// length and 3 of padding.
TEST(AnyTLSHeader, ParseTable) {
  // Any 32 bytes will do as a digest, since the parser only splits the header and is given no
  // users to look up.
  std::vector<uint8_t> digest(32, 7);
  auto with = [&](std::vector<uint8_t> tail) {
    auto b = digest;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole;
    // In each row one of the two is zero: used counts the header's bytes once it is whole, need is
    // set while it is not. Bytes behind a whole header belong to the session and must stay out of
    // used, so 36 bytes without padding still give 34.
    size_t used, need;
  };
  // The padding length is big-endian, so the bytes 1, 2 mean 1 * 256 + 2 = 258. Read the other way
  // round they would mean 513, which the last row would catch.
  const Case cases[] = {
      {"empty", {}, false, 0, 34},
      {"digest only", digest, false, 0, 34},
      {"no padding", with({0, 0}), true, 34, 0},
      {"no padding, session behind", with({0, 0, 9, 9}), true, 34, 0},
      {"padding 3 cut", with({0, 3, 1}), false, 0, 37},
      {"padding 3", with({0, 3, 1, 2, 3}), true, 37, 0},
      {"padding 258", with({1, 2}), false, 0, 34 + 258},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseAuthHeader(c.bytes);
    EXPECT_EQ(h.digest.has_value(), c.whole);
    EXPECT_EQ(h.used, c.used);
    EXPECT_EQ(h.need, c.need);
  }
}

// Settings that New accepts, for the tests to alter. Without a certificate AllowInsecure has to be
// set, and port 0 lets the system choose the port.
config::AnyTLSServer Plain(std::string scheme = "") {
  config::AnyTLSServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
  s.AllowInsecure = true;
  s.PaddingScheme = std::move(scheme);
  return s;
}

// One listener and the tunnel that records what it hands on. l stays null when New fails, so Dial
// needs a successful New.
struct Server {
  std::shared_ptr<testsupport::DirectTunnel> tunnel = std::make_shared<testsupport::DirectTunnel>();
  ListenerPtr l;
  explicit Server(config::AnyTLSServer s) {
    auto made = Listener::New(tunnel, {adapter::inbound::WithInName("any-in")}, std::move(s), {true, "a"});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) l = *made;
  }
  StreamConnPtr Dial() const {
    // The port was chosen at bind time, so it is read back from the listener.
    auto c = Await(net::socket::TcpConn::Connect(*l->AddrList().at(0)->GetAddrPort()));
    EXPECT_TRUE(c.ok());
    return *c;
  }
};

// Builds what a client sends first: the password's SHA-256, the padding length in two bytes, then
// the padding. padding must fit in 16 bits, or the length written would no longer match the bytes
// that follow.
std::vector<uint8_t> Header(std::string_view password, size_t padding) {
  auto d = ta::PasswordSha256(password);
  std::vector<uint8_t> b(d.begin(), d.end());
  // High byte first: 300 becomes 1, 44.
  b.push_back(uint8_t(padding >> 8));
  b.push_back(uint8_t(padding));
  b.resize(b.size() + padding, 0xAA);
  return b;
}

std::vector<uint8_t> Socks(uint16_t port) { return {1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}; }

// A client session over c after the header; one stream to port carrying
// text, the echo read back.
std::string EchoThrough(StreamConnPtr c, ta::padding::HolderPtr padding, uint16_t port, const std::string& text) {
  auto session = ta::session::Session::NewClientSession(c, padding);
  // Run comes before OpenStream and returns while the session is still in use.
  Await(session->Run());
  auto s = Await(session->OpenStream());
  if (!s.ok()) return "open: " + s.error().Message();
  // Destination and text go out in one write, so the server has to cut the address off and pass on
  // the rest. A leftover address byte would come back in the echo and spoil the comparison.
  auto first = Socks(port);
  first.insert(first.end(), text.begin(), text.end());
  if (auto w = Await((*s)->Write(first)); !w.ok()) return "write: " + w.error().Message();
  std::vector<uint8_t> got(text.size());
  auto st = Await(net::ReadFull(**s, got));
  (void)session->Close();
  // A failure is returned as text that names its step, so the caller's comparison prints it.
  return st.ok() ? testsupport::Text(got) : "read: " + st.error().Message();
}

// Both users by their digests, the header once in one write and once
// split; the server's scheme reaches the client's holder.
TEST(AnyTLSServer, UsersByDigestAndThePushedScheme) {
  testsupport::TcpEcho echo;
  Server s(Plain(kScheme));
  struct Case {
    std::string password, user;
    size_t padding;
    bool split;
  };
  // The split falls after 20 bytes, inside the 32-byte digest. Bob's header is 32 + 2 + 300 = 334
  // bytes, so the second write brings the other 314.
  const Case cases[] = {{"pw-a", "alice", 0, false}, {"pw-b", "bob", 300, true}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto conn = s.Dial();
    auto head = Header(c.password, c.padding);
    if (c.split) {
      ASSERT_TRUE(Await(conn->Write(std::span(head).first(20))).ok());
      ASSERT_TRUE(Await(conn->Write(std::span(head).subspan(20))).ok());
    } else {
      ASSERT_TRUE(Await(conn->Write(head)).ok());
    }
    // A new holder for each case, so that the second cannot pass on the scheme pushed during the
    // first.
    auto holder = ta::padding::NewDefaultHolder();
    EXPECT_EQ(EchoThrough(conn, holder, echo.port, "hello " + c.user), "hello " + c.user);
    // The tunnel's record grows over both cases: the first waits for one connection, the second
    // for two, and the last entry is the current case's.
    auto m = s.tunnel->WaitTCP(++n);
    EXPECT_EQ(m.back().InUser, c.user);
    EXPECT_EQ(m.back().InName, "any-in");
    EXPECT_EQ(m.back().Type, Type::ANYTLS);
    EXPECT_EQ(m.back().DstPort, echo.port);
    // The echo may be back before the pushed scheme is stored, hence the polling.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return holder->load()->Md5 == ta::padding::Md5Hex(Bytes(kScheme)); }));
  }
}

// A wrong password: closed, nothing sent back.
TEST(AnyTLSServer, WrongPasswordClosedSilently) {
  Server s(Plain());
  auto conn = s.Dial();
  // The header is whole and well formed, padding included, so only the digest can be the reason
  // for refusal.
  ASSERT_TRUE(Await(conn->Write(Header("nope", 4))).ok());
  std::vector<uint8_t> b(16);
  auto r = Await(conn->Read(b));
  EXPECT_FALSE(r.ok());
}

// The stream opens; with nothing behind the destination it then closes.
TEST(AnyTLSServer, UnreachableDestinationClosesTheStream) {
  Server s(Plain());
  auto conn = s.Dial();
  ASSERT_TRUE(Await(conn->Write(Header("pw-a", 0))).ok());
  auto session = ta::session::Session::NewClientSession(conn, ta::padding::NewDefaultHolder());
  Await(session->Run());
  auto st = Await(session->OpenStream());
  // Opening succeeds before the server has been told a destination, so an unreachable one can only
  // show later, on the stream's read.
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(Await((*st)->Write(Socks(testsupport::FreeLoopbackPort()))).ok());
  std::vector<uint8_t> b(16);
  auto r = Await((*st)->Read(b));
  EXPECT_FALSE(r.ok());
  // The session itself goes on.
  EXPECT_FALSE(session->IsClosed());
  (void)session->Close();
}

// Each edit starts from settings that are otherwise accepted, so the error belongs to that edit
// alone.
TEST(AnyTLSServer, SettingsNewRefuses) {
  struct Case {
    const char* name;
    std::function<void(config::AnyTLSServer&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {"no certificate", [](auto& c) { c.AllowInsecure = false; },
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {"bad scheme", [](auto& c) { c.PaddingScheme = "nothing here"; }, "incorrect padding scheme format"},
      {"key without certificate", [](auto& c) {
         // A key alone does not count as a certificate: the message is the same as with neither.
         c.AllowInsecure = false;
         c.PrivateKey = "k";
       },
       "disallow using AnyTLS without certificates/allow-insecure config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Plain();
    c.edit(s);
    auto l = Listener::New(std::make_shared<testsupport::DirectTunnel>(), {}, s);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
  }
  auto s = Plain();
  // A comma separates listening addresses, and each port 0 gets a port of its own, so the two
  // printed addresses must differ.
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = Listener::New(std::make_shared<testsupport::DirectTunnel>(), {}, s);
  ASSERT_TRUE(l.ok());
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0]->String(), addrs[1]->String());
  // Users are written with alice first. With another user in front the longer text would be
  // missing and the two positions would differ.
  EXPECT_EQ((*l)->Config().find("\"users\":{\"alice\""), (*l)->Config().find("\"users\""));
}

// The listeners entry: certificate keys present but empty decode and
// construct; Listen fails without allow-insecure. Without them decoding
// fails.
TEST(AnyTLSServer, ListenersEntry) {
  auto parse = [](const std::string& json) {
    auto m = structure::ParseJSON(json);
    return inbound::Parse("anytls", *m->IfMap());
  };
  auto l = parse(R"({"name": "a", "port": "0", "listen": "127.0.0.1", "certificate": "", "private-key": ""})");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Parsing accepted the empty certificate; the check New makes is reached only when listening
  // starts.
  Error e = (*l)->Listen(std::make_shared<testsupport::DirectTunnel>());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "disallow using AnyTLS without certificates/allow-insecure config");
  auto missing = parse(R"({"name": "a", "port": "0"})");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace krav::listener::anytls
