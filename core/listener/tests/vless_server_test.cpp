// The VLESS server on plain sockets (allow-insecure) with the test tunnel:
// the request cases and their refusals, the response in front of the
// first data only, UDP framed by lengths, a Mux.Cool session after a
// request without address, users keyed by id, and the settings New
// refuses.
#include "common/utils/uuid.hpp"
#include "listener/muxcool/muxcool.hpp"
#include "listener/vless/request.hpp"
#include "listener/vless/vless.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/base64.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/echo.hpp"

#include <gtest/gtest.h>

namespace krav::listener::vless {
namespace {

using testsupport::Await;

constexpr const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kBob = "0f2c5a34-1b7e-4c1e-9a51-6b9b1a3c2d4e";

config::VlessServer Plain(std::vector<config::VlessUser> users) {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = std::move(users);
  s.AllowInsecure = true;
  return s;
}

std::array<uint8_t, 16> Id(std::string_view text) { return utils::UUIDMap(text).bytes; }

std::vector<uint8_t> Flow(std::string_view flow) {
  if (flow.empty()) return {};
  std::vector<uint8_t> out = {0x0A, uint8_t(flow.size())};
  out.insert(out.end(), flow.begin(), flow.end());
  return out;
}

// A request in VLESS form; address: type 1 (IPv4), 2 (name) or 3 (IPv6)
// with its bytes, left out for command 3.
std::vector<uint8_t> Req(std::string_view id, std::string_view flow, uint8_t cmd, uint16_t port = 0,
                         std::vector<uint8_t> addr = {}) {
  std::vector<uint8_t> out = {0};
  auto u = Id(id);
  out.insert(out.end(), u.begin(), u.end());
  auto addons = Flow(flow);
  out.push_back(uint8_t(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(cmd);
  if (cmd != 3) {
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port));
    out.insert(out.end(), addr.begin(), addr.end());
  }
  return out;
}
std::vector<uint8_t> Loopback() { return {1, 127, 0, 0, 1}; }

struct Server {
  std::shared_ptr<testsupport::DirectTunnel> tunnel = std::make_shared<testsupport::DirectTunnel>();
  ListenerPtr l;
  explicit Server(config::VlessServer s) {
    auto made = Listener::New(tunnel, {adapter::inbound::WithInName("vless-in")}, std::move(s), {true, "v"});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) l = *made;
  }
  StreamConnPtr Dial() {
    auto c = Await(net::socket::TcpConn::Connect(*l->AddrList().at(0)->GetAddrPort()));
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // One request over a pipe: the refusal's text ("" when served).
  std::string Refusal(std::vector<uint8_t> bytes) {
    auto [client, server] = net::deadline::Pipe();
    auto done = testsupport::Start(l->HandleConn(server, {}, nullptr));
    Spawn([](StreamConnPtr c, std::vector<uint8_t> b) -> awaitable<void> { (void)co_await c->Write(b); }(client, bytes),
          "write request");
    Error err = testsupport::Get(done);
    (void)client->Close();
    return err ? err.Message() : "";
  }
};

TEST(VlessServer, RequestCases) {
  Server s(Plain({{"alice", kAlice, "xtls-rprx-vision"}, {"bob", kBob, ""}, {"carol", "carol-by-name", "other"}}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  auto v1 = Req(kBob, "", 1, 80, Loopback());
  v1[0] = 1;
  std::vector<Case> cases = {
      {"version 1, before the id", {1}, "unknown version: 1"},
      {"unknown id", Req("11111111-2222-3333-4444-555555555555", "", 1, 80, Loopback()),
       "unknown UUID: 11111111-2222-3333-4444-555555555555"},
      {"flow asked, none configured", Req(kBob, "xtls-rprx-vision", 1, 80, Loopback()),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"configured flow other than vision", Req("carol-by-name", "other", 1, 80, Loopback()), "unknown flow: other"},
      {"vision without TLS beneath", Req(kAlice, "xtls-rprx-vision", 2, 53, Loopback()),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {"command 4 after the address", Req(kBob, "", 4, 80, Loopback()), "unknown command: 4"},
      {"unknown address type", Req(kBob, "", 1, 80, {9, 1}), "invalid address type: 9"},
      {"addons that do not decode", [] {
         auto r = Req(kBob, "", 1, 80, Loopback());
         r[17] = 2;
         r.insert(r.begin() + 18, {0x0A, 0x7F});
         return r;
       }(), "invalid addons"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Refusal(c.bytes), c.want) << c.name;
  EXPECT_EQ(s.Refusal(v1), "unknown version: 1");
  EXPECT_EQ(s.tunnel->CountTCP(), 0u);
}

// The response 00 00 comes in front of the first data only; a user whose
// flow is Vision but who asks for none is served without it; a name as id
// is matched by its name-based UUID.
TEST(VlessServer, ConnectAndResponse) {
  testsupport::TcpEcho echo;
  Server s(Plain({{"alice", kAlice, "xtls-rprx-vision"}, {"carol", "carol-by-name", ""}}));
  for (const char* id : {kAlice, "carol-by-name"}) {
    SCOPED_TRACE(id);
    auto c = s.Dial();
    auto req = Req(id, "", 1, echo.port, Loopback());
    std::string first = "first";
    req.insert(req.end(), first.begin(), first.end());
    ASSERT_TRUE(Await(c->Write(req)).ok());
    std::vector<uint8_t> got(2 + first.size());
    ASSERT_TRUE(Await(net::ReadFull(*c, got)).ok());
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(testsupport::Text(std::span(got).subspan(2)), first);
    ASSERT_TRUE(Await(c->Write(testsupport::Bytes("second"))).ok());
    std::vector<uint8_t> again(6);
    ASSERT_TRUE(Await(net::ReadFull(*c, again)).ok());
    EXPECT_EQ(testsupport::Text(again), "second");
  }
  auto m = s.tunnel->WaitTCP(2);
  EXPECT_EQ(m[0].Type, Type::VLESS);
  EXPECT_EQ(m[0].InUser, "alice");
  EXPECT_EQ(m[0].InName, "vless-in");
  EXPECT_EQ(m[1].InUser, "carol");
}

// An unknown id over a socket: closed without a byte.
TEST(VlessServer, UnknownIdClosedSilently) {
  Server s(Plain({{"bob", kBob, ""}}));
  auto c = s.Dial();
  ASSERT_TRUE(Await(c->Write(Req(kAlice, "", 1, 80, Loopback()))).ok());
  std::vector<uint8_t> b(1);
  EXPECT_FALSE(Await(c->Read(b)).ok());
}

// Command 2: every packet a length and a payload, all to the request's
// target, the response in front of the first reply.
TEST(VlessServer, UdpFramedByLength) {
  testsupport::UdpEcho echo;
  Server s(Plain({{"bob", kBob, ""}}));
  auto c = s.Dial();
  auto req = Req(kBob, "", 2, echo.port, Loopback());
  req.insert(req.end(), {0, 4, 'p', 'i', 'n', 'g'});
  ASSERT_TRUE(Await(c->Write(req)).ok());
  std::vector<uint8_t> got(2 + 2 + 4);
  ASSERT_TRUE(Await(net::ReadFull(*c, got)).ok());
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 4, 'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>{0, 2, 'h', 'i'})).ok());
  std::vector<uint8_t> second(4);
  ASSERT_TRUE(Await(net::ReadFull(*c, second)).ok());
  EXPECT_EQ(second, (std::vector<uint8_t>{0, 2, 'h', 'i'}));
  auto m = s.tunnel->WaitUDP(2);
  EXPECT_EQ(m[1].DstPort, echo.port);
  EXPECT_EQ(m[1].InUser, "bob");
}

// Command 3 reads no address: the Mux.Cool frames follow at once.
TEST(VlessServer, MuxSessionAfterCommand3) {
  testsupport::TcpEcho echo;
  Server s(Plain({{"bob", kBob, ""}}));
  auto c = s.Dial();
  auto req = Req(kBob, "", 3);
  std::vector<uint8_t> target = {1, 127, 0, 0, 1, uint8_t(echo.port >> 8), uint8_t(echo.port)};
  auto frame = muxcool::EncodeFrame(7, muxcool::kStatusNew, muxcool::kOptionData, muxcool::kNetworkTCP, target,
                                    testsupport::Bytes("muxed"));
  req.insert(req.end(), frame.begin(), frame.end());
  ASSERT_TRUE(Await(c->Write(req)).ok());
  // 00 00, then a keep frame of session 7: length 4, 00 07 02 01, data.
  std::vector<uint8_t> got(2 + 2 + 4 + 2 + 5);
  ASSERT_TRUE(Await(net::ReadFull(*c, got)).ok());
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 4, 0, 7, 2, 1, 0, 5, 'm', 'u', 'x', 'e', 'd'}));
  auto m = s.tunnel->WaitTCP(1);
  EXPECT_EQ(m[0].InUser, "bob");
  EXPECT_EQ(m[0].DstPort, echo.port);
}

// Two users without a name keep their own flows: the flow goes with the id.
TEST(VlessServer, FlowsByIdNotName) {
  Server s(Plain({{"", kAlice, "xtls-rprx-vision"}, {"", kBob, ""}}));
  EXPECT_EQ(s.Refusal(Req(kAlice, "xtls-rprx-vision", 1, 80, Loopback())).rfind("initialize vision", 0), 0u);
  EXPECT_EQ(s.Refusal(Req(kBob, "xtls-rprx-vision", 1, 80, Loopback())),
            "flow mismatch: expected none, but got xtls-rprx-vision");
}

TEST(VlessServer, NewRefusals) {
  struct Case {
    const char* name;
    std::function<void(config::VlessServer&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain socket", [](auto& s) { s.AllowInsecure = false; },
       "disallow using Vless without any certificates/reality/decryption/allow-insecure config"},
      {"xhttp mode", [](auto& s) { s.XHTTPConfig.Mode = "stream-two"; }, "unsupported xhttp mode"},
      {"xhttp mode without path and host", [](auto& s) { s.XHTTPConfig.Mode = "bogus"; }, "unsupported xhttp mode"},
      {"decryption", [](auto& s) { s.Decryption = "garbage"; }, "invaild vless decryption value: garbage"},
  };
  for (const auto& c : cases) {
    auto settings = Plain({{"bob", kBob, ""}});
    c.edit(settings);
    auto made = Listener::New(std::make_shared<testsupport::DirectTunnel>(), {}, settings);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().Message(), c.want) << c.name;
  }
}

// A failed decryption handshake closes the stream (nothing else would).
TEST(VlessServer, FailedDecryptionCloses) {
  auto settings = Plain({{"bob", kBob, ""}});
  settings.AllowInsecure = false;
  settings.Decryption = "mlkem768x25519plus.native.600s." + testsupport::RawURLBase64(std::vector<uint8_t>(32, 9));
  Server s(settings);
  ASSERT_TRUE(s.l);
  auto c = s.Dial();
  (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>(2000, 0x5A))).ok());
  std::vector<uint8_t> b(1);
  auto r = Await(c->Read(b));
  ASSERT_FALSE(r.ok());
  // Closed (or reset: the garbage was left unread), not held.
  EXPECT_FALSE(r.error().Is(ErrorKind::Timeout)) << r.error().Message();
  EXPECT_EQ(s.tunnel->CountTCP(), 0u);
}

// The reader asks for exactly the bytes of the request, never more.
TEST(VlessServer, ReaderNeedsExactly) {
  auto full = Req(kBob, "xtls-rprx-vision", 1, 443, {2, 4, 'h', 'o', 's', 't'});
  size_t have = 0;
  for (;;) {
    auto p = ParseRequest(std::span(full).first(have));
    ASSERT_TRUE(p.ok());
    if (p->need == 0) {
      EXPECT_EQ(p->request.size, full.size());
      EXPECT_EQ(p->request.flow, "xtls-rprx-vision");
      EXPECT_EQ(p->request.target, (std::vector<uint8_t>{3, 4, 'h', 'o', 's', 't', 1, 187}));
      break;
    }
    ASSERT_GT(p->need, have);
    ASSERT_LE(p->need, full.size());
    have = p->need;
  }
}

}  // namespace
}  // namespace krav::listener::vless
