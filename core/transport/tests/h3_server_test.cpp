// The HTTP/3 server role against our client: heads both ways, a body
// streamed out in pieces, a handler that answers nothing gets 500, a
// request stream handed over with its first bytes already read.
#include "transport/quic/h3.hpp"

#include "quic_loopback.hpp"

#include <gtest/gtest.h>

namespace krav::transport::quic {
namespace {

using testsupport::Await;

std::string Header(const H3Headers& h, std::string_view name) {
  for (auto& [n, v] : h)
    if (n == name) return v;
  return {};
}

struct H3Pair {
  testing::Accepting srv;
  ConnPtr serverConn, clientConn;
  H3ServerPtr server;
  H3ConnPtr client;

  static Config Settings() {
    Config c;
    c.PeerUniStreams = 8;
    return c;
  }
  H3Pair(H3Server::Handler handler, bool routed = false) : srv(Settings()) {
    auto c = srv.Dial(Settings());
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    clientConn = *c;
    auto s = srv.Accept();
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    serverConn = *s;
    server = *H3Server::New(serverConn, std::move(handler));
    if (!routed) {
      server->ServeAll();
    } else {
      // The owner reads the first byte of each request stream itself.
      auto srvp = server;
      serverConn->OnPeerStream([srvp](StreamPtr st) {
        if (st->ID() & 2) return srvp->ServeUniStream(st);
        Spawn([](H3ServerPtr h, StreamPtr st) -> awaitable<void> {
          std::vector<uint8_t> one(1);
          auto n = co_await st->Read(one);
          one.resize(n.ok() ? *n : 0);
          h->ServeStream(st, one);
        }(srvp, st));
      });
    }
    client = *H3Conn::Client(clientConn);
  }
};

H3Headers Get(std::string path) {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", std::move(path)}};
}

awaitable<void> Answer(H3ServerRequestPtr r) {
  const auto& h = r->Head();
  if (h.Path == "/none") co_return;
  if (h.Path == "/stream") {
    (void)r->Respond(200, {{"x-kind", "stream"}}, false);
    for (int i = 0; i < 64; ++i) {
      std::vector<uint8_t> piece(10000, uint8_t('a' + i % 26));
      if (co_await r->Write(piece)) co_return;
    }
    (void)r->End();
    co_return;
  }
  (void)r->Respond(233, {{"x-method", h.Method}, {"x-path", h.Path}, {"x-auth", Header(h.Headers, "x-auth")}}, true);
}

TEST(H3Server, HeadsAndStreamedBodies) {
  for (bool routed : {false, true}) {
    H3Pair p(Answer, routed);
    auto h = Get("/auth");
    h[0].second = "POST";
    h.emplace_back("x-auth", "secret");
    auto o = Await(p.client->Request(Context::Background(), h, 1 << 20));
    ASSERT_FALSE(o.requestErr) << o.requestErr.Message();
    EXPECT_EQ(o.response.Status, 233);
    EXPECT_EQ(Header(o.response.Headers, "x-method"), "POST");
    EXPECT_EQ(Header(o.response.Headers, "x-path"), "/auth");
    EXPECT_EQ(Header(o.response.Headers, "x-auth"), "secret");

    auto s = Await(p.client->Request(Context::Background(), Get("/stream"), 1 << 20));
    ASSERT_FALSE(s.requestErr) << s.requestErr.Message();
    ASSERT_FALSE(s.readErr) << s.readErr.Message();
    EXPECT_EQ(s.response.Status, 200);
    ASSERT_EQ(s.response.Body.size(), 640000u);
    EXPECT_EQ(s.response.Body[0], 'a');
    EXPECT_EQ(s.response.Body[639999], uint8_t('a' + 63 % 26));

    auto n = Await(p.client->Request(Context::Background(), Get("/none"), 100));
    ASSERT_FALSE(n.requestErr) << n.requestErr.Message();
    EXPECT_EQ(n.response.Status, 500);
  }
}

}  // namespace
}  // namespace krav::transport::quic
