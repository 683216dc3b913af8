// A rule added on the global "Added rules" page reaches the applied
// profile: the real core, started with a profile of its own, serves nginx
// through its mixed port until the page's rule (REJECT for nginx's port)
// has been stored and the profile applied again; then it refuses.
#include "core/tests/app_testing.hpp"
#include "settings/rules_scripts_qml.hpp"
#include "state/rule_notifiers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tarvix::settings {
namespace {

namespace f = foundation;
namespace ts = krav::testsupport;
using namespace std::chrono_literals;

// The status line of a GET through the HTTP proxy on the port, "" when the
// proxy answered nothing.
std::string getThroughProxy(int proxyPort, const std::string& url) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) line.assign(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return line.substr(0, line.find("\r\n"));
}

class GlobalRulesApplied : public core::testing::AppWorld {};

TEST_F(GlobalRulesApplied, ARuleAddedOnThePageReachesTheAppliedProfile) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "ok.txt", "served");
  const f::Profile stored = storeProfile("Rules", "proxies: []\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
                                                  "rules:\n  - MATCH,DIRECT\n");
  h.container.notifier(state::currentProfileIdProvider).setState(stored.id);
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
  const std::string url = nginx.Url("ok.txt");
  EXPECT_EQ(getThroughProxy(int(mixedPort), url).rfind("HTTP/1.1 200", 0), 0u) << h.logText();

  GlobalRulesController page(h.container);
  const std::string rule = "DST-PORT," + std::to_string(nginx.Port()) + ",REJECT";
  ASSERT_TRUE(page.saveRule(QVariantMap{{"id", "501"}, {"value", QString::fromStdString(rule)}}));
  // The rule stored: the applied rules of the profile carry it.
  h.subs.push_back(h.container.listen(state::addedRuleStreamProvider(stored.id),
                                      state::Listener<state::AsyncValue<std::vector<f::Rule>>>([](auto&, auto&) {})));
  ASSERT_TRUE(h.pumpUntil([&] {
    auto v = h.container.read(state::addedRuleStreamProvider(stored.id));
    return v.hasData() && v.value->size() == 1 && (*v.value)[0].value == rule;
  }, 10s));
  ASSERT_TRUE(h.run(app->applyProfile(core::ApplyOptions{.force = true}), 60s));
  EXPECT_NE(getThroughProxy(int(mixedPort), url).rfind("HTTP/1.1 200", 0), 0u) << h.logText();
}

// Logcat's stream (the shell's Logcat listener starts and stops it): the
// real core's lines reach the app's logs while it runs, none while it is
// stopped. The requests made while stopped go to 127.0.0.2 (nobody
// listens; the core still routes them); once the stream runs again a
// request to 127.0.0.3 is the marker the test polls for.
class LogcatStream : public core::testing::AppWorld {};

TEST_F(LogcatStream, TheCoresLinesReachTheLogsOnlyWhileItRuns) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "ok.txt", "served");
  const f::Profile stored = storeProfile("Logs", "proxies: []\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
                                                 "rules:\n  - MATCH,DIRECT\n");
  setPatch([](f::VortaConfig c) { return c.with(&f::VortaConfig::logLevel, f::LogLevel::debug); });
  h.container.notifier(state::currentProfileIdProvider).setState(stored.id);
  startCore();
  ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
  const std::string port = std::to_string(nginx.Port());
  auto mentions = [&](const std::string& text) {
    for (const auto& log : h.container.read(state::logsProvider).list())
      if (log.payload.find(text) != std::string::npos) return true;
    return false;
  };
  auto on = h.run(controller->startLog());
  ASSERT_TRUE(on && *on) << h.logText();
  EXPECT_EQ(getThroughProxy(int(mixedPort), nginx.Url("ok.txt")).rfind("HTTP/1.1 200", 0), 0u) << h.logText();
  ASSERT_TRUE(h.pumpUntil([&] { return mentions("127.0.0.1:" + port); }, 10s)) << "no core line while Logcat is on";

  auto off = h.run(controller->stopLog());
  ASSERT_TRUE(off && *off) << h.logText();
  for (int i = 0; i < 3; ++i) getThroughProxy(int(mixedPort), "http://127.0.0.2:" + port + "/ok.txt");
  auto again = h.run(controller->startLog());
  ASSERT_TRUE(again && *again) << h.logText();
  getThroughProxy(int(mixedPort), "http://127.0.0.3:" + port + "/ok.txt");
  // The stream keeps the core's order: a line of the stopped requests
  // would come before this one.
  ASSERT_TRUE(h.pumpUntil([&] { return mentions("127.0.0.3"); }, 10s)) << "no core line once on again";
  EXPECT_FALSE(mentions("127.0.0.2")) << "a line of a request made while Logcat was off";
}

}  // namespace
}  // namespace tarvix::settings
