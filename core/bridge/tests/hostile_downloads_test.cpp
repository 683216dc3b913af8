// Hostile download sources, through the real KravCore: provider bodies that
// never end or hold nothing, a download whose configuration is replaced, and
// geo files that trickle in while rules are being built.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/download_peers.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::DownloadServer;

constexpr std::string_view kHello = "hello from loopback";
constexpr std::string_view kSubs =
    "proxies:\n"
    "  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n";
constexpr std::string_view kBlocked = "payload:\n  - localhost\n";

long RssKb(pid_t pid) {
  std::string status = testsupport::ReadFile(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// What one client connection gets back for request within wait.
std::string Exchange(uint16_t port, std::string_view request, std::chrono::milliseconds wait = 3000ms) {
  return testsupport::ExchangeFd(port, request, wait);
}

class HostileDownloads : public testing_session::CoreSession {
 protected:
  void SetUp() override {
    CoreSession::SetUp();
    server_.Serve("/hello", std::string(kHello));
  }
  // Writes config.yaml with the mixed port, applies it and opens the
  // ports; the setup's reply.
  std::string Setup(const std::string& yaml) {
    std::string reply = CoreSession::Setup("mixed-port: " + std::to_string(mixedPort_) + "\nlog-level: info\n" + yaml);
    EXPECT_TRUE(core_->Call("startListener").ok());
    return reply;
  }
  int64_t Count(const std::string& provider) {
    (void)Text("getExternalProviders");
    std::string text = Text("getExternalProvider", boost::json::value(provider));
    if (text.empty()) return -1;
    return boost::json::parse(text).as_object().at("count").to_number<int64_t>();
  }
  // Whether a request for the loopback server by the name "localhost"
  // comes through the mixed port.
  bool LocalhostServed() {
    std::string host = "localhost:" + std::to_string(server_.Port());
    return Exchange(mixedPort_, "GET http://" + host + "/hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n").find(kHello) !=
           std::string::npos;
  }

  uint16_t mixedPort_ = testsupport::FreeLoopbackPort();
  DownloadServer server_;
};

// A proxy and a rule provider from the loopback server, a rule set that
// refuses "localhost"; each row then serves a hostile body and updates one
// provider: the update fails with a clear error, memory stays bounded and
// the content loaded before keeps working.
TEST_F(HostileDownloads, ProviderBodies) {
  server_.Serve("/subs", std::string(kSubs));
  server_.Serve("/rules", std::string(kBlocked));
  ASSERT_EQ(Setup("proxy-providers:\n"
                  "  subs:\n"
                  "    type: http\n"
                  "    url: " + server_.Url("/subs") + "\n"
                  "    path: ./providers/subs.yaml\n"
                  "    health-check: {enable: false}\n"
                  "rule-providers:\n"
                  "  blocked:\n"
                  "    type: http\n"
                  "    behavior: domain\n"
                  "    url: " + server_.Url("/rules") + "\n"
                  "    path: ./rules/blocked.yaml\n"
                  "proxy-groups:\n"
                  "  - {name: Sub, type: select, use: [subs]}\n"
                  "rules:\n"
                  "  - RULE-SET,blocked,REJECT\n"
                  "  - MATCH,DIRECT\n"),
            "");
  ASSERT_EQ(Count("subs"), 2);
  ASSERT_EQ(Count("blocked"), 1);
  ASSERT_FALSE(LocalhostServed());
  std::string viaIp = "127.0.0.1:" + std::to_string(server_.Port());
  ASSERT_NE(Exchange(mixedPort_, "GET http://" + viaIp + "/hello HTTP/1.1\r\nHost: " + viaIp + "\r\n\r\n").find(kHello),
            std::string::npos);

  struct Row {
    std::string name, provider, path;
    std::optional<std::string> body;  // none: the endless stream
    std::string error;
  };
  const Row rows[] = {
      {"endless proxy-provider body", "subs", "/subs", std::nullopt, "download larger than 67108864 bytes"},
      {"endless rule-provider body", "blocked", "/rules", std::nullopt, "download larger than 67108864 bytes"},
      {"comment-only proxy-provider body", "subs", "/subs", "# moved\n", "file must have a `proxies` field"},
      {"comment-only rule-provider body", "blocked", "/rules", "# moved\n", "file must have a `payload` field"},
      {"blank rule-provider body", "blocked", "/rules", "\n\n", "file must have a `payload` field"},
  };
  const pid_t pid = core_->Pid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.body) server_.Serve(row.path, *row.body);
    else server_.ServeEndless(row.path);
    auto sent = core_->Send("updateExternalProvider", boost::json::value(row.provider));
    ASSERT_TRUE(sent.ok());
    long peakKb = 0;
    std::optional<caller::Reply> reply;
    // 64 MiB on loopback: seconds, many more on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!reply && std::chrono::steady_clock::now() < until) {
      peakKb = std::max(peakKb, RssKb(pid));
      if (auto r = core_->WaitReply(*sent, 50ms); r.ok()) reply = *r;
    }
    EXPECT_LT(peakKb, 400 * 1024) << "resident memory in kB while the body came";
    EXPECT_TRUE(reply.has_value()) << "no answer to the update";
    if (reply) {
      EXPECT_NE(reply->Text().find(row.error), std::string::npos) << reply->Text();
    }
    EXPECT_EQ(Count("subs"), 2);
    EXPECT_EQ(Count("blocked"), 1);
    EXPECT_FALSE(LocalhostServed()) << "the rule set in force was emptied";
    server_.Serve("/subs", std::string(kSubs));
    server_.Serve("/rules", std::string(kBlocked));
  }
}

// Waits (bounded) until done() holds.
template <class F>
bool Within(std::chrono::milliseconds limit, F&& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A provider's download under way when the next apply drops or rebuilds
// that provider ends with the configuration that started it, long before
// its own time-out (20 s).
TEST_F(HostileDownloads, FetchEndsWithItsConfiguration) {
  const std::string withProvider = "proxy-providers:\n"
                                   "  subs:\n"
                                   "    type: http\n"
                                   "    url: " + server_.Url("/subs") + "\n"
                                   "    path: ./providers/subs.yaml\n"
                                   "    health-check: {enable: false}\n"
                                   "proxy-groups:\n"
                                   "  - {name: Sub, type: select, use: [subs]}\n"
                                   "rules:\n"
                                   "  - MATCH,DIRECT\n";
  struct Row {
    std::string name, next;
  } rows[] = {
      {"provider dropped", "rules:\n  - MATCH,DIRECT\n"},
      {"provider rebuilt by the next apply", withProvider},
  };
  int streams = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Serve("/subs", std::string(kSubs));
    ASSERT_EQ(Setup(withProvider), "");
    ASSERT_EQ(Count("subs"), 2);
    server_.ServeTrickle("/subs");
    auto sent = core_->Send("updateExternalProvider", boost::json::value("subs"));
    ASSERT_TRUE(sent.ok());
    ++streams;
    ASSERT_TRUE(Within(5000ms, [&] { return server_.StreamsStarted() == streams; }));
    ASSERT_EQ(Setup(row.next), "");
    EXPECT_TRUE(Within(5000ms, [&] { return server_.StreamsLeftByClient() == streams; }))
        << "the replaced provider still downloads";
    auto reply = core_->WaitReply(*sent, 5000ms);
    ASSERT_TRUE(reply.ok()) << "the update never ended";
    EXPECT_NE(reply->Text(), "") << "an aborted update reported success";
  }
}

// Configuration uploads whose GEOSITE rule waits for a trickling GeoSite.dat,
// more of them than the core has runtime threads (8 at most): the
// controller and the mixed port still answer meanwhile.
TEST_F(HostileDownloads, TricklingGeoFileLeavesTheRuntimeFree) {
  const uint16_t controller = testsupport::FreeLoopbackPort();
  server_.ServeTrickle("/geosite.dat");
  ASSERT_EQ(Setup("external-controller: 127.0.0.1:" + std::to_string(controller) + "\nrules:\n  - MATCH,DIRECT\n"),
            "");
  const std::string payload = "geox-url:\n  geosite: " + server_.Url("/geosite.dat") +
                              "\nrules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n";
  const std::string body = boost::json::serialize(boost::json::object{{"payload", payload}});
  const std::string upload = "PUT /configs?force=true HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> uploads;
  for (int i = 0; i < 10; ++i) {
    int fd = testsupport::ConnectLoopbackFd(controller);
    testsupport::SendAllFd(fd, upload);
    uploads.push_back(fd);
  }
  ASSERT_TRUE(Within(5000ms, [&] { return server_.StreamsStarted() >= 1; })) << "no download began";
  EXPECT_NE(Exchange(controller, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .find("200 OK"),
            std::string::npos)
      << "the controller did not answer";
  std::string viaIp = "127.0.0.1:" + std::to_string(server_.Port());
  EXPECT_NE(Exchange(mixedPort_, "GET http://" + viaIp + "/hello HTTP/1.1\r\nHost: " + viaIp + "\r\n\r\n").find(kHello),
            std::string::npos)
      << "the mixed port did not answer";

  // The file never comes: every upload is refused, one after the other.
  server_.Drop("/geosite.dat");
  server_.EndStreams();
  for (int fd : uploads) {
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(answer.find("400"), std::string::npos) << answer;
    ::close(fd);
  }
}

}  // namespace
}  // namespace krav::bridge
