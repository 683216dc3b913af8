// The redirect listener on this platform: every client is accepted and
// closed without data.
#include "listener/redir/redir.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::listener::redir {
namespace {

using namespace krav::testsupport;

// Runs a coroutine to its end from a plain test function and returns its value.
template <class T>
T Await(awaitable<T> op) {
  auto f = Start(std::move(op));
  return Get(f);
}

// Returns whatever the peer sent, or the error that ended the connect or the read. Against this
// listener a value means failure, since no client should receive data. The read deadline turns a
// connection left open into an error instead of a hang.
awaitable<Result<std::string>> ConnectAndRead(AddrPort to) {
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return c.error();
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  std::vector<uint8_t> b(64);
  auto n = co_await (*c)->Read(b);
  (void)(*c)->Close();
  if (!n.ok()) co_return n.error();
  co_return Text({b.data(), *n});
}

TEST(RedirListener, AcceptsAndClosesEveryClient) {
  auto l = New("127.0.0.1:0", nullptr, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
  // RawAddress keeps the configured port 0, while Address carries the port that was really bound,
  // so the clients need the latter.
  auto local = ListenAddrPort((*l)->Address());
  ASSERT_TRUE(local.ok()) << (*l)->Address();
  EXPECT_NE(local->port, 0);
  // More than one round shows that closing a client doesn't stop the accepting.
  for (int i = 0; i < 3; ++i) {
    auto got = Await(ConnectAndRead(*local));
    ASSERT_FALSE(got.ok()) << "data: " << *got;
    // A close can reach the client as end of stream or as a reset; a timeout matches neither and
    // fails.
    EXPECT_TRUE(got.error().Is(ErrEof()) || got.error().Message().find("reset") != std::string::npos)
        << got.error().Message();
  }
  EXPECT_TRUE((*l)->Close().ok());
  EXPECT_FALSE(LoopbackPortOpen(local->port));
}

TEST(RedirListener, AddressesAndFailures) {
  struct Case {
    std::string address;
    bool ok;
    std::string ip;
  };
  std::vector<Case> cases = {
      {":7892", true, ""},          {"127.0.0.1:7892", true, "127.0.0.1"},
      {"localhost:7892", true, "127.0.0.1"}, {"[::1]:7892", true, "::1"},
      {"example.com:7892", false, ""}, {"127.0.0.1", false, ""},
      {"127.0.0.1:http", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ap = ListenAddrPort(c.address);
    ASSERT_EQ(ap.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ap->port, 7892);
    EXPECT_EQ(ap->addr.IsValid() ? ap->addr.String() : "", c.ip);
  }

  // Holds the port for the rest of the test, so that binding it again fails.
  auto busy = ListenLoopback();
  auto port = busy->Addr()->GetAddrPort()->port;
  auto l = New("127.0.0.1:" + std::to_string(port), nullptr, {});
  EXPECT_FALSE(l.ok());
  EXPECT_FALSE(New("example.com:1", nullptr, {}).ok());
}

}  // namespace
}  // namespace krav::listener::redir
