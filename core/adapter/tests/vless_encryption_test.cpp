// The vless adapter under VLESS encryption against a server half written
// here (our encryption server and the VLESS request parser) on loopback:
// two connections, the first with the full handshake, the second with the
// ticket, each naming its destination and carrying data both ways.
#include "adapter/outbound/vless.hpp"

#include "common/structure/value.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/vless/codec.hpp"
#include "transport/vless/encryption/settings.hpp"

#include "testing/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

namespace enc = transport::vless::encryption;
using testsupport::Await;

// One connection: the handshake, the VLESS request, then "host port:data"
// back behind the response header.
awaitable<Result<std::string>> ServeOne(std::shared_ptr<net::socket::TcpListener> l,
                                        std::shared_ptr<enc::ServerInstance> server) {
  auto c = co_await l->Accept();
  if (!c.ok()) co_return c.error();
  (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
  // The read deadline set just before covers the handshake and the later reads, so a stalled
  // client yields an error instead of a hang.
  auto s = co_await server->Handshake(*c);
  if (!s.ok()) co_return s.error();
  std::vector<uint8_t> in;
  std::vector<uint8_t> b(4096);
  // Bytes pile up in the buffer and are parsed from the start after each read. The loop answers
  // once the request is complete (need is 0) and at least one byte follows it, so a request that
  // arrives ahead of its data just causes another read.
  for (;;) {
    auto parsed = transport::vless::ParseRequest(in);
    if (!parsed.ok()) co_return parsed.error();
    if (parsed->need == 0 && in.size() > parsed->request.size) {
      auto& d = parsed->request.dst;
      // The first byte of a domain address is its length, 12 for "example.test", and is skipped.
      std::string host(d.Addr.begin() + 1, d.Addr.end());
      std::string data(in.begin() + long(parsed->request.size), in.end());
      std::string answer = host + " " + std::to_string(d.Port) + ":" + data;
      // The two zero bytes are the VLESS response header: version 0 and no addons. The client
      // strips them before the data.
      std::vector<uint8_t> out = {0, 0};
      out.insert(out.end(), answer.begin(), answer.end());
      auto w = co_await (*s)->Write(out);
      if (!w.ok()) co_return w.error();
      co_return answer;
    }
    auto n = co_await (*s)->Read(b);
    if (!n.ok()) co_return n.error();
    in.insert(in.end(), b.begin(), b.begin() + long(*n));
  }
}

// Sends the data and takes a single read as the whole answer, which is 21 bytes here and fits the
// buffer. The shared pointer held by value keeps the adapter alive across suspensions.
awaitable<Result<std::string>> Exchange(std::shared_ptr<Vless> v, Metadata m) {
  auto c = co_await v->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  auto w = co_await (*c)->Write(testsupport::Bytes("hello"));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(256);
  auto n = co_await (*c)->Read(b);
  if (!n.ok()) co_return n.error();
  (void)(*c)->Close();
  co_return std::string(b.begin(), b.begin() + long(*n));
}

TEST(VlessEncryptionAdapter, FullHandshakeThenTicket) {
  // Fixed bytes serve as the X25519 private key and the ML-KEM seed, which makes the key pairs the
  // same on each run. The server text carries these private halves and the client entry the public
  // ones, in the same order: X25519 first, then ML-KEM.
  std::vector<uint8_t> xPriv(32, 5);
  auto xPub = *component::tls::X25519PublicKey(xPriv);
  std::vector<uint8_t> seed(64, 11);
  auto kp = component::tls::mlkem768::KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
  auto server = enc::NewServer("mlkem768x25519plus.random.600s." + testsupport::RawURLBase64(xPriv) + "." + testsupport::RawURLBase64(seed));
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto l = testsupport::ListenLoopback();
  uint16_t port = l->Addr()->GetAddrPort()->port;
  auto v = structure::ParseJSON(fmt::format(
      R"({{"name":"v","type":"vless","server":"127.0.0.1","port":{},"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
      R"("encryption":"mlkem768x25519plus.random.0rtt.{}.{}"}})",
      port, testsupport::RawURLBase64(xPub), testsupport::RawURLBase64(kp.ek)));
  VlessOption o;
  // Decode returns an Error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(structure::ProxyDecoder().Decode(*v->IfMap(), &o));
  auto adapter = NewVless(o);
  ASSERT_TRUE(adapter.ok()) << adapter.error().Message();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Host = "example.test";
  m.DstPort = 80;
  // Both rounds share one adapter and one server instance, because the ticket from the first
  // handshake has to be known to both sides in the second. Building either inside the loop would
  // lose it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The server half accepts one connection, so it is started anew for each round, before the
    // client dials.
    auto served = testsupport::Start(ServeOne(l, *server));
    auto got = Await(Exchange(*adapter, m));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "example.test 80:hello");
    auto s = testsupport::Get(served);
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
