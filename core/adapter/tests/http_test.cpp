// The HTTP CONNECT adapter against a scripted proxy on 127.0.0.1.
#include "adapter/outbound/http.hpp"
#include "adapter/tests/adapter_testing.hpp"
#include "common/structure/structure.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
using net::socket::TcpListener;

// What the fake proxy does once it has the request. With an empty reply and no close it goes
// silent but keeps the connection open, which is how a stall is played.
struct ProxyScript {
  std::string reply;  // written in one piece after the request; empty: none
  bool closeAfterRequest = false;
};

// A one-connection proxy that starts serving on construction. The listener is open before the
// coroutine is spawned, so a client can dial Port() at once. The promises are shared with
// RunProxy, which may outlive this object, and they are declared before the futures because the
// futures are initialised from them.
struct Proxy {
  std::shared_ptr<TcpListener> l = ListenLoopback();
  std::shared_ptr<std::promise<std::string>> request = std::make_shared<std::promise<std::string>>();
  std::shared_ptr<std::promise<bool>> closed = std::make_shared<std::promise<bool>>();
  std::future<std::string> requestF = request->get_future();
  std::future<bool> closedF = closed->get_future();

  explicit Proxy(ProxyScript s);
  uint16_t Port() const { return l->Addr()->GetAddrPort()->port; }
};

// Reads the request header, answers with the script's reply and echoes what
// follows until the client goes.
awaitable<void> RunProxy(std::shared_ptr<TcpListener> l, ProxyScript script,
                         std::shared_ptr<std::promise<std::string>> request,
                         std::shared_ptr<std::promise<bool>> closed) {
  // Accepts a single client, so each dial in a test needs a Proxy of its own.
  auto c = co_await l->Accept();
  if (!c.ok()) co_return;
  StreamConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  std::string head;
  uint8_t ch = 0;
  // Reads one byte at a time so that nothing past the blank line is consumed; what the client
  // sends next is left for the echo loop. If the client goes early, the loop breaks and the
  // partial header is still handed over.
  while (!head.ends_with("\r\n\r\n")) {
    if (!(co_await net::ReadFull(*conn, {&ch, 1})).ok()) break;
    head.push_back(char(ch));
  }
  // Set before any reply is written, so a test whose dial has succeeded finds the request ready.
  request->set_value(head);
  if (script.closeAfterRequest) {
    (void)conn->Close();
    closed->set_value(true);
    co_return;
  }
  if (!script.reply.empty()) (void)co_await conn->Write(Bytes(script.reply));
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await conn->Read(b);
    if (!n.ok()) {
      // False only when the read ran into the deadline, meaning the client still held the
      // connection open. The deadline is set once and covers the whole exchange. Any other read
      // error counts as the client having gone.
      closed->set_value(!n.error().Timeout());
      co_return;
    }
    if (!(co_await conn->Write({b.data(), *n})).ok()) break;
  }
  closed->set_value(true);
}

// Defined down here because it needs RunProxy, which in turn needs ProxyScript. The members are
// initialised before the body runs, so the coroutine gets copies of live shared pointers.
Proxy::Proxy(ProxyScript s) { Spawn(RunProxy(l, std::move(s), request, closed), "http proxy"); }

// The smallest usable entry: no credentials, headers or TLS. Tests add what they need to the copy
// they get.
HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Throws rather than returning the error, so a bad option ends the test with its message and
// callers can use the adapter without a check.
std::shared_ptr<Http> Make(const HttpOption& o) {
  auto h = NewHttp(o);
  if (!h.ok()) throw std::runtime_error(h.error().Message());
  return *h;
}

// All arguments are taken by value, so the adapter and the metadata stay in the coroutine frame
// for as long as the dial is suspended.
awaitable<Result<ConnPtr>> Dial(std::shared_ptr<Http> a, Metadata m, ContextPtr ctx) {
  co_return co_await a->DialContext(std::move(ctx), m);
}

// Reads exactly n bytes. A stream that ends sooner gives an error, not a shorter text.
awaitable<Result<std::string>> ReadN(ConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  if (auto st = co_await net::ReadFull(*c, b); !st.ok()) co_return st.error();
  co_return Text(b);
}

// Expects the peer to echo, so it reads back as many bytes as it wrote. If other bytes are still
// queued they come first and the result differs from the text, so read those before.
awaitable<Result<std::string>> RoundTrip(ConnPtr c, std::string text) {
  auto w = co_await c->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  co_return co_await ReadN(c, text.size());
}

// The header fields of a request, by name.
std::map<std::string, std::string> Fields(const std::string& head, std::string* requestLine) {
  std::map<std::string, std::string> out;
  size_t pos = head.find("\r\n");
  *requestLine = head.substr(0, pos);
  pos += 2;
  // Takes one line per turn and stops at the blank line that ends the header.
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    size_t colon = line.find(": ");
    // Splits at the first ": ", so "Host: example.com:443" keeps the colon of the port in its
    // value. A repeated name overwrites the earlier one.
    out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

TEST(OutboundHttp, ConnectKeepsBytesSentWithTheReply) {
  // Five bytes follow the blank line in the same write, so the adapter may receive them together
  // with the header. They belong to the tunnel and must not be lost.
  Proxy proxy({"HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nearly", false});
  auto a = Make(Option(proxy.Port()));
  auto c = Await(Dial(a, ToHost("example.com", 443), Context::Background()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), Chain({"http"}));
  // Read before anything is sent, so these bytes can only be the ones that came with the reply.
  auto early = Await(ReadN(*c, 5));
  ASSERT_TRUE(early.ok()) << early.error().Message();
  EXPECT_EQ(*early, "early");
  auto echoed = Await(RoundTrip(*c, "tunnel data"));
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(*echoed, "tunnel data");

  std::string line;
  // Checked last, but the request was recorded before the proxy replied, so this does not have to
  // wait for the tunnel to end.
  auto fields = Fields(Get(proxy.requestF), &line);
  EXPECT_EQ(line, "CONNECT example.com:443 HTTP/1.1");
  EXPECT_EQ(fields["Host"], "example.com:443");
  EXPECT_EQ(fields["Proxy-Connection"], "Keep-Alive");
  EXPECT_EQ(fields["User-Agent"], std::string(kHttpDefaultUserAgent));
  // Without credentials the field is left out altogether, not sent empty.
  EXPECT_EQ(fields.count("Proxy-Authorization"), 0u);
  (void)(*c)->Close();
}

TEST(OutboundHttp, HeadersAndBasicAuth) {
  // Basic auth is sent only when both user and password are set; one alone adds no field.
  // Configured headers take the place of the defaults, while full credentials win over a
  // configured Proxy-Authorization.
  struct Case {
    std::string name, user, pass;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> want;  // "" = absent
  };
  std::vector<Case> cases = {
      {"both credentials", "alice", "s3cret", {}, {{"Proxy-Authorization", "Basic YWxpY2U6czNjcmV0"}}},
      {"user only", "alice", "", {}, {{"Proxy-Authorization", ""}}},
      {"password only", "", "s3cret", {}, {{"Proxy-Authorization", ""}}},
      {"headers replace the defaults",
       "",
       "",
       {{"Host", "other.example:8443"}, {"User-Agent", "curl/8"}, {"X-Extra", "1"}},
       {{"Host", "other.example:8443"}, {"User-Agent", "curl/8"}, {"X-Extra", "1"}}},
      {"credentials replace a header of that name",
       "u",
       "p",
       {{"Proxy-Authorization", "Bearer x"}},
       {{"Proxy-Authorization", "Basic dTpw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy({"HTTP/1.1 200 OK\r\n\r\n", false});
    auto o = Option(proxy.Port());
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.headers;
    auto conn = Await(Dial(Make(o), ToHost("example.com", 443), Context::Background()));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string line;
    auto fields = Fields(Get(proxy.requestF), &line);
    EXPECT_EQ(line, "CONNECT example.com:443 HTTP/1.1");
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        // Uses count() because fields[name] would give an empty string for an absent field as well
        // as for an empty one.
        EXPECT_EQ(fields.count(name), 0u) << name;
      } else {
        EXPECT_EQ(fields[name], value) << name;
      }
    }
    (void)(*conn)->Close();
  }
}

TEST(OutboundHttp, IPv6TargetIsBracketed) {
  Proxy proxy({"HTTP/1.1 200 OK\r\n\r\n", false});
  // Only the address is set, no host name, so the target has to be written from DstIP. The
  // brackets keep the colons of the address apart from the one before the port.
  Metadata m;
  m.DstIP = *IpAddr::Parse("2001:db8::1");
  m.DstPort = 443;
  auto conn = Await(Dial(Make(Option(proxy.Port())), m, Context::Background()));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::string line;
  auto fields = Fields(Get(proxy.requestF), &line);
  EXPECT_EQ(line, "CONNECT [2001:db8::1]:443 HTTP/1.1");
  EXPECT_EQ(fields["Host"], "[2001:db8::1]:443");
  (void)(*conn)->Close();
}

// A line break in the host or in a header would end its line and let the rest pass as a header of
// its own. The proxy would answer 200 to any request, so a failed dial shows that the adapter
// itself refused. The host with a NUL is given its length, 9 + 1 + 1 = 11, because a plain literal
// would be cut at the NUL.
TEST(OutboundHttp, ControlCharactersInHeadersOrTargetAreRefused) {
  struct Case {
    std::string host;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"a.example\r\nX-Evil: 1", {}},
      {std::string("a.example\0b", 11), {}},
      {"a.example", {{"X-Token", "t\r\nX-Evil: 1"}}},
      {"a.example", {{"X-Bad\nName", "v"}}},
  };
  for (const auto& c : cases) {
    Proxy proxy({"HTTP/1.1 200 OK\r\n\r\n", false});
    auto o = Option(proxy.Port());
    o.Headers = c.headers;
    auto conn = Await(Dial(Make(o), ToHost(c.host, 443), Context::Background()));
    EXPECT_FALSE(conn.ok()) << c.host;
  }
}

TEST(OutboundHttp, RefusalsFailAndCloseTheConnection) {
  // want is a part of the error message, not the whole of it.
  struct Case {
    std::string reply, want;
  };
  // Only status 200 opens the tunnel; even 204 is a refusal. In the last case the padding alone is
  // as long as the limit, so the status line and the field name push the header over it.
  std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n\r\n", "503 Service Unavailable"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line"},
      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMaxConnectResponseHeader, 'a') + "\r\n\r\n",
       "http: proxy response header too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Proxy proxy({c.reply, false});
    auto o = Option(proxy.Port());
    o.UserName = "alice";
    o.Password = "hidden-pass-Q";
    auto conn = Await(Dial(Make(o), ToHost("example.com", 443), Context::Background()));
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
    // The credentials went out with the request, but the error may show neither the plain password
    // nor its encoded form.
    EXPECT_EQ(conn.error().Message().find("hidden-pass-Q"), std::string::npos);
    EXPECT_EQ(conn.error().Message().find("YWxpY2U6aGlkZGVuLXBhc3MtUQ"), std::string::npos);
    // True means the client side closed the connection after the failed dial. A connection left
    // open would run into the proxy's read deadline and give false.
    EXPECT_TRUE(Get(proxy.closedF));
  }
}

TEST(OutboundHttp, ProxyThatClosesOrStalls) {
  {
    // The proxy reads the whole request and closes without a reply, which has to come out as end
    // of stream, not as a malformed response.
    Proxy proxy({"", true});
    auto conn = Await(Dial(Make(Option(proxy.Port())), ToHost("example.com", 443), Context::Background()));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrEof())) << conn.error().Message();
  }
  {
    // Half a reply, then nothing: the adapter's own bound ends the wait.
    Proxy proxy({"HTTP/1.1 200 OK\r\n", false});
    auto a = Make(Option(proxy.Port()));
    // The reply ends after its status line, so the blank line never comes. The background context
    // has no deadline, which leaves this 200 ms bound to end the dial.
    a->SetHandshakeTimeout(std::chrono::milliseconds(200));
    auto conn = Await(Dial(a, ToHost("example.com", 443), Context::Background()));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrDeadline())) << conn.error().Message();
    EXPECT_TRUE(Get(proxy.closedF));
  }
  {
    Proxy proxy({"", false});
    // The other way round: the adapter keeps its default bound and the caller's context expires
    // after 200 ms. Both ways give the same deadline error and close the connection.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto conn = Await(Dial(Make(Option(proxy.Port())), ToHost("example.com", 443), ctx));
    cancel(Error());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrDeadline())) << conn.error().Message();
    EXPECT_TRUE(Get(proxy.closedF));
  }
}

TEST(OutboundHttp, EntryDecodesAndTLSNamesFollowSni) {
  HttpOption o;
  structure::Map m;
  m.Set(structure::Value("name"), structure::Value("h"));
  m.Set(structure::Value("server"), structure::Value("proxy.example"));
  m.Set(structure::Value("port"), structure::Value(int64_t(3128)));
  m.Set(structure::Value("tls"), structure::Value(true));
  structure::Map headers;
  headers.Set(structure::Value("X-Token"), structure::Value("t"));
  m.Set(structure::Value("headers"), structure::Value(headers));
  // Decode returns an Error that tests false on success. The nested map lands in Headers with its
  // names and values kept.
  ASSERT_FALSE(structure::ProxyDecoder().Decode(m, &o));
  EXPECT_EQ(o.Headers.at("X-Token"), "t");
  auto a = NewHttp(o);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->Addr(), "proxy.example:3128");
  EXPECT_EQ((*a)->Type(), AdapterType::Http);
  EXPECT_FALSE((*a)->SupportUDP());
  ASSERT_NE((*a)->TLSConfig(), nullptr);
  // With no SNI given, the TLS name is the server's host without the port.
  EXPECT_EQ((*a)->TLSConfig()->ServerName, "proxy.example");
  o.SNI = "front.example";
  EXPECT_EQ((*NewHttp(o))->TLSConfig()->ServerName, "front.example");
}

}  // namespace
}  // namespace krav::adapter::outbound
