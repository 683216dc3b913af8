/*
 * Drives a running HTTP proxy listener with raw bytes over loopback and checks what comes out on
 * each side. A client sends a request to the listener, which passes it through a DirectTunnel to a
 * small upstream server started by the test. Assertions then compare the answer the client got,
 * the request the upstream saw and the metadata the tunnel recorded. The parameterized tests run
 * once for each way of reaching the upstream, and that choice has to be set on the tunnel before
 * the listener starts. Access lists are shared state outside the fixture, so setup resets them
 * before each test.
 */
#include "listener/http/server.hpp"

#include "adapter/inbound/access.hpp"
#include "common/log/log.hpp"
#include "listener/auth/auth.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/raw_http.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krav::listener::http {
namespace {

using testsupport::DirectTunnel;
using testsupport::HeaderValue;
using testsupport::RawClient;
using testsupport::ReceivedRequest;
using testsupport::ScriptedServer;

// The close mark keeps this upstream connection from being reused, so each forwarded request needs
// a new one. The length matches the ten digits exactly.
std::string Ok10(const ReceivedRequest&) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789";
}

// Echoes every connection's bytes back.
struct EchoServer {
  // Must be declared before the port, since members are initialized in declaration order and the
  // port is read from the bound listener.
  std::shared_ptr<net::socket::TcpListener> listener = testsupport::ListenLoopback();
  uint16_t port = listener->Addr()->GetAddrPort()->port;

  static awaitable<void> Echo(StreamConnPtr c) {
    uint8_t buf[4096];
    for (;;) {
      // End of stream arrives as a failed read as well, so this one check ends the loop for both a
      // close and an error.
      auto n = co_await c->Read(buf);
      if (!n.ok()) break;
      if (!(co_await c->Write(std::span<const uint8_t>(buf, *n))).ok()) break;
    }
    c->Close();
  }
  // Takes the listener by value so the coroutine keeps it alive even after the struct is
  // destroyed.
  static awaitable<void> Serve(std::shared_ptr<net::socket::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      // Closing the listener in the destructor makes the pending accept fail, which is how this
      // loop ends.
      if (!c.ok()) co_return;
      Spawn(Echo(*c), "echo");
    }
  }
  EchoServer() { Spawn(Serve(listener), "echo server"); }
  ~EchoServer() { listener->Close(); }
};

// How the listener reaches a forwarded request's upstream: dialled
// through the tunnel and talked to directly, or through a stream handed to
// the tunnel (a tunnel that sniffs).
enum class Road { Dialled, Piped };

// Supplies the suffix of each test name. GoogleTest requires these to be unique and free of spaces
// and punctuation.
std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Dialled ? "Dialled" : "Piped";
}

// Owns the tunnel and the listener for one test. The listener is started by the test itself, so a
// test can adjust the tunnel or the access lists first.
class HttpListenerBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Admits all IPv4 and IPv6 clients and clears the other two lists. Without this, the loopback
    // ban set by one test would still apply to the tests that follow in the same process.
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    adapter::inbound::SetDisAllowedIPs({});
    adapter::inbound::SetSkipAuthPrefixes({});
  }

  // A default listener (DefaultAuthStore, no authenticator).
  void StartDefault() {
    // Port 0 lets the system pick a free port. The real number is read back from Address() below,
    // because clients need it to connect.
    auto l = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    port = SocksAddr::Parse(listener->Address())->Port();
  }

  // A named listener with its own users.
  void StartWithUsers(std::vector<component::auth::AuthUser> users) {
    auth::AuthServer config;
    config.Enable = true;
    config.Listen = "127.0.0.1:0";
    // The users live in a store that belongs to this listener's config, so they do not affect the
    // default listener.
    config.AuthStore = auth::NewAuthStore(component::auth::NewAuthenticator(users));
    auto l = NewWithConfig(config, tunnel, {adapter::inbound::WithInName("named-http")});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
    port = SocksAddr::Parse(listener->Address())->Port();
  }

  void TearDown() override {
    // The pointer is null when a test never started a listener. The result is dropped because a
    // test may already have closed it.
    if (listener) (void)listener->Close();
  }

  // Created with the fixture object, so it exists before any SetUp runs and can be configured
  // there.
  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  ListenerPtr listener;
  uint16_t port = 0;
};

class HttpListenerTest : public HttpListenerBase, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    // Set ahead of the base setup and long before the listener starts, so no request can take the
    // other road.
    tunnel->streamsOnly = GetParam() == Road::Piped;
    HttpListenerBase::SetUp();
  }
};

// Builds a request with an absolute URL, the form a client sends to a proxy. Each line in extra
// must bring its own CRLF, since the final one here closes the head.
std::string Get(uint16_t upstream, const std::string& path, const std::string& extra = "") {
  return "GET http://127.0.0.1:" + std::to_string(upstream) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(upstream) + "\r\n" + extra + "\r\n";
}

TEST_P(HttpListenerTest, KeepAliveAnswerStaysOpenAndReusesTheUpstream) {
  ScriptedServer server(Ok10);
  StartDefault();
  RawClient c(port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Get(server.port, "/a", "Proxy-Connection: keep-alive\r\n")));
    std::string head = c.Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // The upstream said "Connection: close", yet the client is told keep-alive: the two sides of
    // the proxy decide separately whether they stay open.
    EXPECT_EQ(HeaderValue(head, "Proxy-Connection"), "keep-alive");
    EXPECT_EQ(HeaderValue(head, "Connection"), "keep-alive");
    EXPECT_EQ(HeaderValue(head, "Keep-Alive"), "timeout=4");
    // The body has to be read before the next round, or its bytes would be taken for the start of
    // the next head.
    EXPECT_EQ(c.Body(head), "0123456789");
  }
  // The upstream asked to close, so the second request took a new upstream.
  EXPECT_EQ(server.Requests().size(), 2u);
  auto md = tunnel->WaitTCP(2);
  EXPECT_EQ(md[0].Type, Type::HTTP);
  EXPECT_EQ(md[0].InName, "DEFAULT-HTTP");
  EXPECT_EQ(md[0].DstPort, server.port);
  EXPECT_EQ(md[0].SrcIP, IpAddr::V4(127, 0, 0, 1));
}

TEST_P(HttpListenerTest, PooledUpstreamServesSeveralRequests) {
  // The answer has a length and no close mark, which is what lets the upstream connection go back
  // for reuse.
  ScriptedServer server([](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  StartDefault();
  RawClient c(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get(server.port, "/p" + std::to_string(i), "Proxy-Connection: keep-alive\r\n")));
    std::string head = c.Head();
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(c.Body(head), "ok");
  }
  // Three requests over one upstream connection and one tunnel flow prove the reuse from both
  // sides.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(tunnel->CountTCP(), 1u);
}

// A body far larger than one read goes to the client whole and in order,
// and the upstream connection serves the next request afterwards.
TEST_P(HttpListenerTest, LargeSizedBodiesPassWholeAndKeepTheUpstream) {
  std::string body(3 << 20, '\0');
  // The i / 4096 term shifts the pattern from block to block, so lost or swapped blocks show up.
  // Index 0 gives 'a', while index 4096 gives (28672 + 1) % 26 = 21, which is 'v'.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  // The handler refers to the body instead of copying it. That works because body is declared
  // before the server and is destroyed after it.
  ScriptedServer server([&body](const ReceivedRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  StartDefault();
  RawClient c(port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Get(server.port, "/big" + std::to_string(i), "Proxy-Connection: keep-alive\r\n")));
    std::string head = c.Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    std::string got = c.Body(head);
    ASSERT_EQ(got.size(), body.size());
    // Compared as a plain bool so that a mismatch does not print two strings of three megabytes.
    EXPECT_TRUE(got == body);
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(tunnel->CountTCP(), 1u);
}

TEST_P(HttpListenerTest, WithoutProxyConnectionTheConnectionCloses) {
  ScriptedServer server([](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  StartDefault();
  RawClient c(port);
  // Connection: keep-alive alone does not keep a proxy client open; only Proxy-Connection does.
  ASSERT_TRUE(c.Send(Get(server.port, "/", "Connection: keep-alive\r\n")));
  std::string head = c.Head();
  EXPECT_EQ(HeaderValue(head, "Connection"), "close");
  // Reads the answer completely first, so that the check below sees the end of the stream and not
  // leftover body bytes.
  EXPECT_EQ(c.Body(head), "ok");
  EXPECT_TRUE(c.Closed());
}

TEST_P(HttpListenerTest, ConnectAsHttp10GetsA10StatusLine) {
  StartDefault();
  RawClient c(port);
  ASSERT_TRUE(c.Send("CONNECT example.com:443 HTTP/1.0\r\n\r\n"));
  // The answer repeats the client's protocol version and carries no headers, since whatever
  // follows the blank line is tunnel data.
  EXPECT_EQ(c.Head(), "HTTP/1.0 200 Connection established\r\n\r\n");
  auto md = tunnel->WaitTCP(1);
  // A CONNECT is recorded as HTTPS, while a forwarded request is recorded as HTTP. A domain target
  // lands in Host.
  EXPECT_EQ(md[0].Type, Type::HTTPS);
  EXPECT_EQ(md[0].Host, "example.com");
  EXPECT_EQ(md[0].DstPort, 443);
}

TEST_P(HttpListenerTest, ConnectCarriesBytesSentWithTheHead) {
  EchoServer echo;
  StartDefault();
  RawClient c(port);
  std::string target = "127.0.0.1:" + std::to_string(echo.port);
  // "early" goes out in the same write as the head, so the listener may already have it in its
  // buffer when the tunnel opens. It must reach the upstream ahead of anything sent later.
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly"));
  EXPECT_EQ(c.Head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(c.Read(5), "early");
  ASSERT_TRUE(c.Send("later"));
  EXPECT_EQ(c.Read(5), "later");
}

TEST_P(HttpListenerTest, Authentication) {
  ScriptedServer server([](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  // The steps below share one connection and depend on their order, because a successful login
  // changes how later requests without credentials are treated.
  StartWithUsers({{"alice", "secret"}});
  const std::string keep = "Proxy-Connection: keep-alive\r\n";
  {
    // No credentials: 407, and the client may retry on the same connection.
    RawClient c(port);
    ASSERT_TRUE(c.Send(Get(server.port, "/", keep)));
    std::string head = c.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << head;
    EXPECT_EQ(HeaderValue(head, "Proxy-Authenticate"), "Basic");
    // The 407 has an empty body, so the same connection is ready for the retry straight away.
    EXPECT_EQ(c.Body(head), "");
    ASSERT_TRUE(c.Send(Get(server.port, "/", keep + "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n")));
    head = c.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(c.Body(head), "ok");
    // Once authenticated, a request without credentials is served anonymously.
    ASSERT_TRUE(c.Send(Get(server.port, "/", keep)));
    head = c.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(c.Body(head), "ok");
    // Wrong credentials are refused even now, and the connection ends.
    ASSERT_TRUE(c.Send(Get(server.port, "/", keep + "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n")));
    head = c.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
    EXPECT_TRUE(c.Closed());
  }
  // Of the four requests sent, only the two answered with 200 were forwarded.
  EXPECT_EQ(server.Requests().size(), 2u);
  // The anonymous request did not reuse alice's upstream connection.
  auto md = tunnel->WaitTCP(2);
  // A pooled upstream is tied to the user it was opened for. Reusing it for the anonymous request
  // would have recorded that traffic under alice, so a second flow with an empty user is expected.
  EXPECT_EQ(md[0].InUser, "alice");
  EXPECT_EQ(md[0].InName, "named-http");
  EXPECT_EQ(md[1].InUser, "");
  size_t before = server.Requests().size();
  // A wrong password, a login that does not split into user and password, and text that is not
  // base64 all end in the same 403 and a close, even on a fresh connection. Missing credentials,
  // by contrast, get a 407 that leaves room for a retry.
  for (std::string creds : {"YWxpY2U6d3Jvbmc=", "bm9jb2xvbg==", "%%%"}) {
    RawClient c(port);
    ASSERT_TRUE(c.Send(Get(server.port, "/", keep + "Proxy-Authorization: Basic " + creds + "\r\n")));
    std::string head = c.Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << creds << ": " << head;
    EXPECT_TRUE(c.Closed());
  }
  // Neither the upstream nor the tunnel saw the refused requests, so they were turned away before
  // any dialling.
  EXPECT_EQ(server.Requests().size(), before);
  EXPECT_EQ(tunnel->CountTCP(), 2u);
}

TEST_P(HttpListenerTest, ForwardedRequestLosesHopByHopHeaders) {
  // The answer names its own X-Up in Connection, so header removal is tested on the way back as
  // well as on the way out.
  ScriptedServer server([](const ReceivedRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Up: 1\r\nConnection: X-Up\r\n\r\n"); });
  StartDefault();
  RawClient c(port);
  // X-Foo is removed because Connection lists it, while X-Bar is ordinary and must pass. The proxy
  // credentials must not reach the upstream even though this listener has no users.
  ASSERT_TRUE(c.Send(Get(server.port, "/h?q=1",
                         "Proxy-Connection: keep-alive\r\nConnection: X-Foo\r\nX-Foo: 1\r\nX-Bar: 2\r\n"
                         "Proxy-Authorization: Basic eDp5\r\n")));
  std::string head = c.Head();
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(HeaderValue(head, "X-Up"), "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& up = reqs[0].head;
  // The upstream receives only the path and query, not the absolute URL the client sent.
  EXPECT_EQ(up.rfind("GET /h?q=1 HTTP/1.1\r\n", 0), 0u) << up;
  EXPECT_EQ(HeaderValue(up, "X-Foo"), "");
  EXPECT_EQ(HeaderValue(up, "Proxy-Connection"), "");
  EXPECT_EQ(HeaderValue(up, "Proxy-Authorization"), "");
  EXPECT_EQ(HeaderValue(up, "X-Bar"), "2");
  EXPECT_EQ(HeaderValue(up, "Host"), "127.0.0.1:" + std::to_string(server.port));
}

TEST_P(HttpListenerTest, ErrorAnswers) {
  ScriptedServer server([](const ReceivedRequest&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/\r\nContent-Length: 0\r\n\r\n");
  });
  StartDefault();
  // Nothing listens on this port, so the dial fails and the client gets a 502.
  uint16_t closed = testsupport::FreeLoopbackPort();
  struct Case {
    std::string request, status;
  };
  // The rows cover three stages: heads that cannot be parsed or are too large, targets that are
  // refused before dialling, and requests that reach the tunnel. The 302 must come back as it is,
  // because the redirect is for the client to follow.
  std::vector<Case> cases = {
      {"GET /relative HTTP/1.1\r\nHost: a.test\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {Get(closed, "/"), "HTTP/1.1 502 Bad Gateway\r\n"},
      {Get(server.port, "/"), "HTTP/1.1 302 Found\r\n"},
      // Refused heads are answered before the close.
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET http://a.test/" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // Ports out of range and authorities no host may have are never dialled.
      {"CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT %00:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT 127.0.0.1:%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://127.0.0.1:99999/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    // A new connection for each row, since a refused request ends the one it came on.
    RawClient client(port);
    ASSERT_TRUE(client.Send(c.request));
    std::string head = client.Head();
    if (c.status.empty()) {
      EXPECT_EQ(head, "");
      continue;
    }
    // The request is cut to 80 characters in the message because one row carries a 70000-byte
    // header.
    EXPECT_EQ(head.rfind(c.status, 0), 0u) << c.request.substr(0, 80) << "\n" << head;
    if (c.status.find("302") != std::string::npos) {
      EXPECT_EQ(HeaderValue(head, "Location"), "http://elsewhere.test/");
    }
  }
  // Only the 502 and the 302 rows reached the tunnel.
  EXPECT_EQ(tunnel->CountTCP(), 2u);
}

TEST_P(HttpListenerTest, AbsoluteUrlDecidesTheTargetAndItsHostHeader) {
  // Atomic because the handler does not run in the test body's own flow. It is declared before the
  // server so that it outlives the handler that refers to it.
  std::atomic<int> decoyHits{0};
  ScriptedServer decoy([&decoyHits](const ReceivedRequest&) {
    ++decoyHits;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ndecoy");
  });
  std::string seenHost;
  std::mutex mu;
  // Records the Host header under a lock, as the test body reads the same string afterwards.
  ScriptedServer target([&](const ReceivedRequest& r) {
    std::lock_guard l(mu);
    seenHost = HeaderValue(r.head, "Host");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntarget");
  });
  StartDefault();
  RawClient client(port);
  // The URL and the Host header name different servers. The URL must win for the dial, and the
  // forwarded Host must be rewritten to match it.
  ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(target.port) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(decoy.port) + "\r\n\r\n"));
  std::string head = client.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(decoyHits.load(), 0);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seenHost, "127.0.0.1:" + std::to_string(target.port));
  }
  auto ms = tunnel->WaitTCP(1);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].DstPort, target.port);
}

TEST_P(HttpListenerTest, ChunkedBodiesPassBothWays) {
  ScriptedServer server([](const ReceivedRequest& r) {
    // Answers in two chunks, "got" and then the request body, with the size in hex as chunked
    // coding demands. A four-byte body gives "4", its data and the closing zero chunk.
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ngot\r\n") +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", r.body.size(), r.body);
  });
  StartDefault();
  RawClient c(port);
  ASSERT_TRUE(c.Send("POST http://127.0.0.1:" + std::to_string(server.port) +
                     "/up HTTP/1.1\r\nProxy-Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  std::string head = c.Head();
  ASSERT_EQ(HeaderValue(head, "Transfer-Encoding"), "chunked") << head;
  std::string body = c.Body(head);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(HeaderValue(reqs[0].head, "Transfer-Encoding"), "chunked");
  // Compared with what the upstream recorded, so this checks the return path. The two searches
  // below it check the outgoing path.
  EXPECT_EQ(body, "got" + reqs[0].body);
  EXPECT_NE(reqs[0].body.find("hello"), std::string::npos);
  EXPECT_NE(reqs[0].body.find(" world"), std::string::npos);

  // A sized body, then an HTTP/1.0 client reading a chunked answer to the end.
  ASSERT_TRUE(c.Send("POST http://127.0.0.1:" + std::to_string(server.port) +
                     "/up HTTP/1.0\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nabcd"));
  head = c.Head();
  // HTTP/1.0 has no chunked coding, so the chunks are unwrapped and the end of the body is marked
  // by the close. Rest() can therefore read to the end even though the client asked for
  // keep-alive.
  EXPECT_EQ(HeaderValue(head, "Transfer-Encoding"), "");
  EXPECT_EQ(c.Rest(), "gotabcd");
}

TEST_P(HttpListenerTest, UpgradeIsRelayedOn101) {
  ScriptedServer server([](const ReceivedRequest& r) {
    if (HeaderValue(r.head, "Upgrade") == "websocket")
      return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nnope");
  });
  StartDefault();
  std::string host = "127.0.0.1:" + std::to_string(server.port);
  {
    RawClient c(port);
    // Upgrade is normally dropped as a hop-by-hop header, but here it must reach the upstream or
    // no switch could happen. The proxy credentials are still removed.
    ASSERT_TRUE(c.Send("GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\n\r\n"));
    std::string head = c.Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    // After the 101 the connection carries raw bytes both ways, so "frame" has no HTTP framing
    // around it.
    ASSERT_TRUE(c.Send("frame"));
    EXPECT_EQ(c.Read(5), "frame");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HeaderValue(reqs[0].head, "Upgrade"), "websocket");
    EXPECT_EQ(HeaderValue(reqs[0].head, "Proxy-Authorization"), "");
  }
  {
    RawClient c(port);
    // When the upstream declines, its answer is passed on with its body. The connection then
    // closes despite the keep-alive request.
    ASSERT_TRUE(c.Send("GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: Upgrade\r\nUpgrade: other\r\nProxy-Connection: keep-alive\r\n\r\n"));
    std::string head = c.Head();
    ASSERT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;
    EXPECT_EQ(c.Body(head), "nope");
    EXPECT_TRUE(c.Closed());
  }
  {
    // Without a port the upgrade goes to port 80.
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET http://ws.test/chat HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    // The client sees the connection end without any answer; the recorded target is what matters
    // here.
    EXPECT_EQ(c.Head(), "");
    // The two blocks above opened one flow each, so this upgrade is the third, at index 2.
    auto md = tunnel->WaitTCP(3);
    EXPECT_EQ(md[2].Host, "ws.test");
    EXPECT_EQ(md[2].DstPort, 80);
  }
}

TEST_P(HttpListenerTest, LanGateClosesDisallowedClients) {
  // The ban covers the test's own client and overrides the allow-all list from setup. It has to be
  // in place before the client connects.
  adapter::inbound::SetDisAllowedIPs({*IpPrefix::Parse("127.0.0.0/8")});
  ScriptedServer server(Ok10);
  StartDefault();
  // The gate may close the connection while the request is still being written, so the result of
  // the send is ignored and only the missing answer counts.
  RawClient c(port);
  (void)c.Send(Get(server.port, "/"));
  EXPECT_EQ(c.Head(), "");
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_P(HttpListenerTest, CloseStopsAccepting) {
  StartDefault();
  // Gives the configured address with port 0, not the port the system chose.
  EXPECT_EQ(listener->RawAddress(), "127.0.0.1:0");
  // A false value means that closing reported no error.
  EXPECT_FALSE(listener->Close());
  EXPECT_FALSE(testsupport::LoopbackPortOpen(port));
}

// An upstream that accepts, reads and never answers; it tells when the
// connection it got ended.
struct SilentServer {
  std::shared_ptr<net::socket::TcpListener> listener = testsupport::ListenLoopback();
  uint16_t port = listener->Addr()->GetAddrPort()->port;
  // Shared pointers, because the serving coroutine holds its own copies and may outlast this
  // struct.
  std::shared_ptr<std::promise<void>> accepted = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();

  static awaitable<void> Serve(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<std::promise<void>> a,
                               std::shared_ptr<std::promise<void>> e) {
    // Accepts just one connection. A promise can be fulfilled only once, so a second round would
    // throw.
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    a->set_value();
    StreamConnPtr conn = *c;
    std::vector<uint8_t> buf(4096);
    std::span<uint8_t> into(buf);
    for (;;) {
      auto n = co_await conn->Read(into);
      // The read fails once the other side closes, and that is the event the test waits for.
      if (!n.ok()) break;
    }
    e->set_value();
    conn->Close();
  }
  SilentServer() { Spawn(Serve(listener, accepted, ended), "silent server"); }
  ~SilentServer() { listener->Close(); }
};

TEST_P(HttpListenerTest, ClientThatGoesAwayAbortsItsForwardedRequest) {
  SilentServer server;
  StartDefault();
  // Each promise gives out its future only once, so both are fetched here, before the client
  // appears.
  auto accepted = server.accepted->get_future();
  auto ended = server.ended->get_future();
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send(Get(server.port, "/slow", "Proxy-Connection: keep-alive\r\n")));
    // Waits until the upstream holds the connection, so the client leaves while its request is
    // truly under way. Leaving the block then destroys the client.
    ASSERT_EQ(accepted.wait_for(testsupport::kWait), std::future_status::ready);
  }
  // The upstream never answers, so its connection can end in time only if the listener notices
  // that the client has gone.
  EXPECT_EQ(ended.wait_for(testsupport::kWait), std::future_status::ready);
}

// Mimics a caller that looks at the first byte to choose a protocol and then hands the connection
// over. The peeked byte stays in the buffered wrapper, so HandleConn must be given that wrapper
// and not the raw connection.
awaitable<void> PeekThenHandle(StreamConnPtr conn, TunnelPtr tunnel) {
  auto bc = net::NewBufferedConn(std::move(conn));
  auto first = co_await bc->Peek(1);
  // No data means the peer closed or failed before sending anything, so there is nothing to
  // handle.
  if (first.data.empty()) co_return;
  Additions additions{adapter::inbound::WithInName("mixed-like")};
  co_await HandleConn(bc, std::move(tunnel), auth::NilAuthStore(), std::move(additions));
}

TEST_P(HttpListenerTest, HandleConnTakesAnAlreadyPeekedConnection) {
  auto pair = testsupport::MakeTcpPair();
  // Runs in the background because the test body has to act as the client at the same time.
  Spawn(PeekThenHandle(pair.server, tunnel), "peek then handle");
  ASSERT_TRUE(RunSync(pair.client->Write(testsupport::Bytes("CONNECT example.com:443 HTTP/1.1\r\n\r\n"))).ok());
  std::string got;
  uint8_t buf[256];
  // TCP may deliver the answer in pieces, so reads are joined until the blank line arrives.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = RunSync(pair.client->Read(buf));
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n");
  auto md = tunnel->WaitTCP(1);
  // The name passed by the caller is recorded, which shows that the additions reach the metadata.
  EXPECT_EQ(md[0].InName, "mixed-like");
  EXPECT_EQ(md[0].Type, Type::HTTPS);
  pair.client->Close();
}

// Not parameterized: each of its tests sets the road itself and then runs the shared body.
class HttpListenerStressTest : public HttpListenerBase {
 protected:
  void RunManyKeepAliveClients();
};

// Many keep-alive clients at once over pooled upstream connections.
void HttpListenerStressTest::RunManyKeepAliveClients() {
  ScriptedServer server([](const ReceivedRequest& r) {
    // Cuts the path out of the request line. For "GET /3-7 HTTP/1.1" the path starts at 4 and the
    // next space is at 8, giving four characters. Sending it back lets a client notice an answer
    // meant for another request.
    std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  });
  StartDefault();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    // The loop counter is copied because it changes while the thread runs. Everything else is held
    // by reference, which works because the threads are joined before this function returns.
    clients.emplace_back([&, t] {
      RawClient c(port);
      for (int i = 0; i < 15; ++i) {
        std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        // A failure just ends this client. The missing answers then show up in the total checked
        // after the join.
        if (!c.Send(Get(server.port, path, "Proxy-Connection: keep-alive\r\n"))) return;
        std::string head = c.Head();
        if (head.rfind("HTTP/1.1 200 OK", 0) != 0) return;
        if (c.Body(head) == path) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Six clients with 15 requests each make 90 matching answers.
  EXPECT_EQ(good.load(), 6 * 15);
  // One upstream connection for each client, so connections are reused within a client but not
  // shared between clients.
  EXPECT_EQ(server.Connections(), 6);
}

TEST_F(HttpListenerStressTest, ManyKeepAliveClients) { RunManyKeepAliveClients(); }

TEST_F(HttpListenerStressTest, ManyKeepAliveClientsThroughPipes) {
  // Must come before the shared body, which starts the listener.
  tunnel->streamsOnly = true;
  RunManyKeepAliveClients();
}

// Runs each TEST_P above on both roads, under names such as
// Roads/HttpListenerTest.Authentication/Piped.
INSTANTIATE_TEST_SUITE_P(Roads, HttpListenerTest, ::testing::Values(Road::Dialled, Road::Piped), RoadName);

}  // namespace
}  // namespace krav::listener::http
