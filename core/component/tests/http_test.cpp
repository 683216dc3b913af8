#include "component/http/http.hpp"

#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::component::http {
namespace {

using testsupport::Get;
using testsupport::Start;

// A plain HTTP/1.1 server on 127.0.0.1 that answers each request with what
// the handler gives and keeps every request it received.
class TinyServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string resp = handler_(req);
      (void)!::write(c, resp.data(), resp.size());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HeaderLine(const std::string& req, const std::string& name) {
  auto pos = req.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "<none>";
  pos += name.size() + 4;
  return req.substr(pos, req.find("\r\n", pos) - pos);
}

Result<Response> Fetch(std::string url, std::string method = "GET", Header header = {},
                       std::vector<Option> options = {}) {
  auto f = Start(HttpRequest(Context::Background(), std::move(url), std::move(method), std::move(header),
                             std::nullopt, std::move(options)));
  return Get(f);
}

std::string ReadBody(Response& r, size_t limit = 1 << 20) {
  auto f = Start(r.Body->ReadAll(limit));
  auto body = Get(f);
  return body ? *body : "<error: " + body.error().Message() + ">";
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetUA("");
    SetInnerDialer(nullptr);
  }
};

TEST_F(HttpRequestTest, MethodUserAgentAndBasicAuth) {
  TinyServer server([](const std::string&) { return Ok("hello"); });
  SetUA("krav-test/1.0");
  auto r = Fetch("http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/file?x=1", "get");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(ReadBody(*r), "hello");
  auto r2 = Fetch("http://onlyuser@127.0.0.1:" + std::to_string(server.Port()) + "/", "GET",
                  {{"user-agent", {"mine"}}, {"x-extra", {"a", "b"}}});
  ASSERT_TRUE(r2);
  ReadBody(*r2);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("GET /file?x=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(HeaderLine(reqs[0], "User-Agent"), "krav-test/1.0");
  EXPECT_EQ(HeaderLine(reqs[0], "Authorization"), "Basic dXNlcjpwdw==");  // user:pw
  EXPECT_EQ(HeaderLine(reqs[0], "Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(HeaderLine(reqs[1], "User-Agent"), "mine");
  EXPECT_EQ(HeaderLine(reqs[1], "Authorization"), "Basic b25seXVzZXI6");  // onlyuser:
  EXPECT_NE(reqs[1].find("X-Extra: a\r\nX-Extra: b\r\n"), std::string::npos);
}

TEST_F(HttpRequestTest, RedirectsKeepCredentialsWithTheirOrigin) {
  TinyServer other([](const std::string&) { return Ok("other"); });
  std::string otherUrl = other.Base() + "/landing";
  TinyServer origin([otherUrl](const std::string& req) {
    if (req.rfind("GET /start", 0) == 0) return std::string("HTTP/1.1 302 Found\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n");
    if (req.rfind("GET /same", 0) == 0)
      return "HTTP/1.1 301 Moved\r\nLocation: " + otherUrl + "\r\nContent-Length: 0\r\n\r\n";
    return Ok("?");
  });
  auto r = Fetch("http://user:secret@127.0.0.1:" + std::to_string(origin.Port()) + "/start", "GET",
                 {{"Cookie", {"a=b"}}, {"Accept", {"*/*"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadBody(*r), "other");
  EXPECT_EQ(r->URL, otherUrl);

  auto first = origin.Requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(HeaderLine(first[1], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  auto moved = other.Requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(HeaderLine(moved[0], "Authorization"), "<none>");
  EXPECT_EQ(HeaderLine(moved[0], "Cookie"), "<none>");
  EXPECT_EQ(HeaderLine(moved[0], "Accept"), "*/*");
}

TEST_F(HttpRequestTest, UserPartNeverReachesLogsOrErrors) {
  std::mutex mu;
  std::string logged;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  auto oldLevel = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  TinyServer target([](const std::string&) { return Ok("x"); });
  TinyServer hop([&target](const std::string&) {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.Base() + "/\r\nContent-Length: 0\r\n\r\n";
  });
  auto r = Fetch("http://alice:hunter2@127.0.0.1:" + std::to_string(hop.Port()) + "/");
  ASSERT_TRUE(r);
  ReadBody(*r);
  uint16_t closed = testsupport::FreeLoopbackPort();
  auto failed = Fetch("http://alice:hunter2@127.0.0.1:" + std::to_string(closed) + "/");
  log::SetLevel(oldLevel);
  log::SetOutput(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().find("alice"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("hunter2"), std::string::npos);
  EXPECT_NE(failed.error().Message().rfind("Get \"http://127.0.0.1:", 0), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("redirect"), std::string::npos);
  EXPECT_EQ(logged.find("alice"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
  EXPECT_EQ(RedactURL("https://a:b@host:1/p?q"), "https://host:1/p?q");
}

awaitable<Result<StreamConnPtr>> RecordingInner(std::shared_ptr<std::vector<std::string>> seen, ContextPtr ctx,
                                                std::string address, std::string special) {
  seen->push_back(address + " via " + special);
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

TEST_F(HttpRequestTest, InnerDialerRoutesWhenInstalled) {
  TinyServer server([](const std::string&) { return Ok("routed"); });
  auto seen = std::make_shared<std::vector<std::string>>();
  SetInnerDialer([seen](ContextPtr ctx, std::string address, std::string special) {
    return RecordingInner(seen, std::move(ctx), std::move(address), std::move(special));
  });
  auto r = Fetch(server.Base() + "/", "GET", {}, {WithSpecialProxy("GroupA")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadBody(*r), "routed");
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], "127.0.0.1:" + std::to_string(server.Port()) + " via GroupA");

  SetInnerDialer(nullptr);  // no tunnel: dialed directly
  auto direct = Fetch(server.Base() + "/");
  ASSERT_TRUE(direct);
  EXPECT_EQ(seen->size(), 1u);
}

TEST_F(HttpRequestTest, BodiesAndLimits) {
  TinyServer server([](const std::string& req) -> std::string {
    if (req.rfind("GET /chunked", 0) == 0)
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    if (req.rfind("GET /close", 0) == 0) return "HTTP/1.1 200 OK\r\n\r\nuntil the end";
    if (req.rfind("GET /short", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    if (req.rfind("HEAD", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
    return Ok(std::string(4096, 'z'));
  });
  struct Case {
    std::string path, method, body;
  } cases[] = {
      {"/chunked", "GET", "hello world"},
      {"/close", "GET", "until the end"},
      {"/short", "GET", "<error: unexpected EOF>"},
      {"/", "head", ""},
  };
  for (const auto& c : cases) {
    auto r = Fetch(server.Base() + c.path, c.method);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(ReadBody(*r), c.body) << c.path;
  }
  auto big = Fetch(server.Base() + "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->ContentLength, 4096);
  EXPECT_EQ(ReadBody(*big, 1000), "<error: download larger than 1000 bytes>");
  // Without a declared length the limit holds as the bytes come.
  auto chunked = Fetch(server.Base() + "/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(ReadBody(*chunked, 10), "<error: download larger than 10 bytes>");
  auto exact = Fetch(server.Base() + "/chunked");
  ASSERT_TRUE(exact);
  EXPECT_EQ(ReadBody(*exact, 11), "hello world");
}

TEST_F(HttpRequestTest, RefusedInputs) {
  struct Case {
    std::string url, method;
    Header header;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/", "GET", {}, "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1/\r\nX: y", "GET", {}, "net/url: invalid control character in URL"},
      {"http://127.0.0.1/", "G T", {}, "net/http: invalid method \"G T\""},
      {"http://127.0.0.1/", "GET", {{"X-A", {"v\r\nInjected: 1"}}}, "net/http: invalid header field value for \"X-A\""},
      {"127.0.0.1/", "GET", {}, "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.url, c.method, c.header);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(CanonicalHeaderKey("user-agent"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("x-FOO-bar"), "X-Foo-Bar");
}

}  // namespace
}  // namespace krav::component::http
