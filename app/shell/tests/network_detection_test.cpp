/*
 * Checks the public-IP lookup against HTTP servers on the loopback interface, with no outside
 * service involved. A test starts servers with fixed behaviour, passes their URLs to a
 * NetworkDetection through IpLookupOptions, and reads the outcome from the container, where
 * checkIp leaves it. The servers count connections opened and closed, which shows whether a
 * request was made, avoided or aborted. The last test needs no server: it compares the URL table
 * chosen for a given text with the default one.
 */
#include "shell/network_detection.hpp"
#include "shell/tests/shell_testing.hpp"
#include "state/runtime.hpp"

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace tarvix::shell {
namespace {

using namespace testing;

// A loopback HTTP server answering every request the same way.
class IpServer {
 public:
  enum Mode { valid, hang, error500, badJson, empty, huge };
  IpServer(Mode mode, std::string body = {}) : mode_(mode), body_(std::move(body)) {
    // Port 0 lets the system pick a free port, so many servers can run side by side; url() reads
    // the chosen port back, so it is meaningful only after this call.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting sockets, so the queue is drained until it gives
      // null.
      while (auto* s = server_.nextPendingConnection()) {
        ++connections;
        QObject::connect(s, &QTcpSocket::disconnected, [this, s] {
          ++closed;
          // The socket is still emitting its signal here, so its deletion is left to the event
          // loop.
          s->deleteLater();
        });
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
          // The blank line that ends the request headers is the cue to reply.
          if (!s->readAll().contains("\r\n\r\n")) return;
          answer(s);
        });
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/json"; }
  int connections = 0;
  int closed = 0;

 private:
  void answer(QTcpSocket* s) {
    std::string status = "200 OK", body = body_;
    switch (mode_) {
      // The socket stays open with nothing sent, so closed rises for such a server only when the
      // client lets go.
      case hang: return;
      // The body is a well-formed answer, so the status alone can make the lookup turn it down.
      case error500: status = "500 Internal Server Error"; body = R"({"ip":"1.1.1.1","country_code":"AU"})"; break;
      case badJson: body = "{not json"; break;
      case empty: body = ""; break;
      // Valid JSON with both wanted fields, but padded past 70,000 bytes, so its size is what
      // rules it out.
      case huge: body = R"({"ip":"1.1.1.1","country_code":"AU","pad":")" + std::string(70000, 'x') + "\"}"; break;
      case valid: break;
    }
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    s->write(QByteArray::fromStdString(head + body));
    // Qt sends the bytes still waiting before it closes, so the reply just written is not cut
    // short.
    s->disconnectFromHost();
  }
  Mode mode_;
  std::string body_;
  QTcpServer server_;
};

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    manager = std::make_unique<QNetworkAccessManager>();
    // Loopback requests must go straight to the servers, whatever proxy the machine has set.
    manager->setProxy(QNetworkProxy::NoProxy);
    container.notifier(state::initProvider).setState(true);
  }
  // Each call builds a fresh NetworkDetection over the fixture's one container. What an earlier
  // call stored is therefore still there for the next, which KnownAnswerKeptWhileStopped relies
  // on.
  foundation::NetworkDetectionState run(std::vector<IpServer*> servers, std::chrono::milliseconds limit = 10s) {
    IpLookupOptions o;
    o.urls.clear();
    for (auto* s : servers) o.urls.push_back(s->url());
    o.limit = limit;
    NetworkDetection detection(container, *manager, o);
    EXPECT_TRUE(runTask([](NetworkDetection& d) -> QCoro::Task<bool> {
      co_await d.checkIp();
      co_return true;
    }(detection)));
    return container.read(state::networkDetectionProvider);
  }
  std::shared_ptr<state::Scheduler> scheduler = state::makeQtScheduler();
  // Takes the scheduler in its initialiser, so it has to be declared after it.
  state::Container container{{}, scheduler};
  std::unique_ptr<QNetworkAccessManager> manager;
};

TEST_F(Detection, FirstValidAnswerWinsOthersAborted) {
  IpServer h1(IpServer::hang), h2(IpServer::hang), h3(IpServer::hang), e(IpServer::error500),
      b(IpServer::badJson), big(IpServer::huge), ok(IpServer::valid, R"({"query":"203.0.113.7","countryCode":"NL"})");
  // The good server sits fifth of seven, behind failing and silent ones, so neither its place in
  // the list nor a bad answer before it may decide the result. Its keys are query and countryCode,
  // where other tests send ip and country_code: both spellings are understood.
  auto s = run({&h1, &e, &h2, &b, &ok, &big, &h3});
  EXPECT_FALSE(s.isLoading);
  ASSERT_TRUE(s.ipInfo);
  EXPECT_EQ(s.ipInfo->ip, "203.0.113.7");
  EXPECT_EQ(s.ipInfo->countryCode, "NL");
  // The hanging services' requests were aborted, not left to time out.
  for (auto* h : {&h1, &h2, &h3}) {
    // The server learns of the closed connection through the event loop, after run() has returned,
    // hence the pumping.
    EXPECT_TRUE(pumpUntil([&] { return h->connections == 1 && h->closed == 1; }, 5s));
  }
}

TEST_F(Detection, AllFailingLeavesLoading) {
  IpServer e(IpServer::error500), b(IpServer::badJson), z(IpServer::empty), big(IpServer::huge),
      noCountry(IpServer::valid, R"({"ip":"203.0.113.8"})"), h(IpServer::hang), e2(IpServer::error500);
  // The silent server would keep the check open, so a 300 ms limit ends it. An address without a
  // country code counts as a failure too, and with no usable answer the state stays at loading.
  auto s = run({&e, &b, &z, &big, &noCountry, &h, &e2}, 300ms);
  EXPECT_TRUE(s.isLoading);
  EXPECT_FALSE(s.ipInfo);
}

TEST_F(Detection, KnownAnswerKeptWhileStopped) {
  IpServer ok(IpServer::valid, R"({"ip":"203.0.113.9","country_code":"DE"})");
  ASSERT_TRUE(run({&ok}).ipInfo);
  EXPECT_EQ(ok.connections, 1);
  EXPECT_TRUE(run({&ok}).ipInfo);  // a fresh notifier: its last check saw no start
  // Still one connection after two runs: the second found the stored answer and asked nobody.
  EXPECT_EQ(ok.connections, 1);
}

TEST_F(Detection, NewerCheckCancelsOlder) {
  IpServer h(IpServer::hang);
  IpServer ok(IpServer::valid, R"({"ip":"203.0.113.10","country_code":"FR"})");
  IpLookupOptions o;
  o.urls = {h.url()};
  NetworkDetection detection(container, *manager, o);
  // The detection is a parameter and not a capture: parameters are kept in the coroutine's frame,
  // while captures would die with this temporary lambda, before the task has finished.
  auto first = core::completionOf([](NetworkDetection& d) -> QCoro::Task<bool> {
    co_await d.checkIp();
    co_return true;
  }(detection));
  // The first request must have reached the server, or the second check would have nothing under
  // way to cancel.
  ASSERT_TRUE(pumpUntil([&] { return h.connections == 1; }));
  auto second = core::completionOf([](NetworkDetection& d) -> QCoro::Task<bool> {
    co_await d.checkIp();
    co_return true;
  }(detection));
  // The older check ends at once, cancelled; the newer one is still loading.
  ASSERT_TRUE(pumpUntil([&] { return first.isCompleted(); }, 5s));
  EXPECT_FALSE(second.isCompleted());
  EXPECT_TRUE(container.read(state::networkDetectionProvider).isLoading);
}

// The tests' loopback table replaces the public one whole, or not at all.
TEST(IpLookupTable, TestServicesOnlyOnLoopback) {
  const auto publicUrls = IpLookupOptions{}.urls;
  struct Case {
    std::string given;
    std::vector<std::string> urls;
  };
  // Blank text counts as none given, and white space separates entries. One entry that is not http
  // or https on a loopback host drops the whole list, as with the example.com row. The host is
  // matched whole, so 127.0.0.1.example.com does not pass for 127.0.0.1.
  const std::vector<Case> cases = {
      {"", publicUrls},
      {"   ", publicUrls},
      {"http://127.0.0.1:8080/ip", {"http://127.0.0.1:8080/ip"}},
      {"http://localhost:1/a  https://[::1]:2/b", {"http://localhost:1/a", "https://[::1]:2/b"}},
      {"http://192.0.2.1/ip", publicUrls},
      {"http://127.0.0.1:1/a http://example.com/b", publicUrls},
      {"ftp://127.0.0.1/ip", publicUrls},
      {"file:///etc/passwd", publicUrls},
      {"http://127.0.0.1.example.com/ip", publicUrls},
  };
  for (const auto& c : cases) EXPECT_EQ(appIpLookupOptions(c.given).urls, c.urls) << c.given;
}

}  // namespace
}  // namespace tarvix::shell
