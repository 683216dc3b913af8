// The landing-proxy page's handlers against the real app controller and
// core: a microsocks entry node, dante and tinyproxy as exits, nginx
// behind them. As one table of steps: what each change makes active,
// whether the profile is applied again (only while the proxy runs), the
// toast, and which exit a request through the mixed port leaves by.
#include "core/tests/app_apply_testing.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/landing/landing_qml.hpp"

#include <array>

namespace tarvix::core {
namespace {

namespace lp = pages::landing;

class LandingLive : public AppApply {};

// How often the peer's log names the port.
std::size_t mentions(const std::string& log, int port) {
  const std::string needle = std::to_string(port);
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(LandingLive, ChangesApplyOnlyWhileTheProxyRuns) {
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "hello.txt", "hello via landing\n");
  ts::ProxyPeer entry, dante, tiny;
  ASSERT_TRUE(entry.RunMicrosocks());
  ASSERT_TRUE(dante.RunDante());
  ASSERT_TRUE(tiny.RunTinyproxy());
  storeProfile("Work", profileDocument(entry.port, entry.port));
  startCore();
  lp::setLandingServices(lp::LandingServices{
      .settings = &app->landingSettings(),
      .store = &app->landingStore(),
      .isStarted = [this] { return app->readIsStart(); },
      .forceApply = [this] { return app->forceApplyProfileIfStarted(); },
  });
  lp::LandingPageState page;
  std::vector<std::string> toasts;
  QObject::connect(&page, &lp::LandingPageState::toast,
                   [&](const QString& m, const QString&) { toasts.push_back(m.toStdString()); });
  page.open();
  ASSERT_TRUE(page.loaded());

  auto exitOf = [&](const char* type, int port) {
    return page.checkEditor({{"type", type}, {"server", "127.0.0.1"}, {"port", QString::number(port)}});
  };
  const QVariantMap viaDante = exitOf("socks5", dante.port);
  const QVariantMap viaTiny = exitOf("http", tiny.port);
  ASSERT_FALSE(viaDante.isEmpty());
  ASSERT_FALSE(viaTiny.isEmpty());
  const QString danteId = viaDante.value("id").toString();
  QString tinyId;

  enum class Exit { none, entry, dante, tinyproxy };
  struct Step {
    const char* name;
    std::function<void()> act;
    int applies;  // profile applications the step causes
    std::string toast;
    Exit via;  // where a request leaves; none: the proxy is stopped
  };
  const Step steps[] = {
      {"stopped: the first exit becomes active", [&] { page.addEntry(viaDante); }, 0, "", Exit::none},
      {"stopped: switching on applies nothing", [&] { page.setEnabled(true); }, 0, "", Exit::none},
      {"the proxy starts: out through dante", [&] { ASSERT_TRUE(h.run(app->updateStatus(true, true))); }, 1, "",
       Exit::dante},
      {"running: a second exit leaves the active one", [&] {
         tinyId = viaTiny.value("id").toString();
         page.addEntry(viaTiny);
       }, 0, "", Exit::dante},
      {"running: selecting tinyproxy applies", [&] { page.selectEntry(tinyId); }, 1, "Landing proxy switched, applying",
       Exit::tinyproxy},
      {"running: deleting the active one falls back to dante", [&] { page.deleteEntry(tinyId); }, 1,
       "Landing proxy switched, applying", Exit::dante},
      {"running: switching off leaves through the entry node", [&] { page.setEnabled(false); }, 1,
       "Landing proxy disabled", Exit::entry},
      {"stopped again: switching on applies nothing", [&] {
         ASSERT_TRUE(h.run(app->updateStatus(false)));
         page.setEnabled(true);
       }, 0, "", Exit::none},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = sent("setupConfig");
    const std::size_t toastsBefore = toasts.size();
    step.act();
    ASSERT_TRUE(h.pumpUntil([] { return lp::LandingPageState::persistsInFlight() == 0; }, 30s));
    EXPECT_EQ(sent("setupConfig") - before, std::uint64_t(step.applies)) << h.logText();
    EXPECT_EQ(toasts.size() > toastsBefore ? toasts.back() : std::string(), step.toast);
    if (step.via == Exit::none) {
      EXPECT_FALSE(app->readIsStart());
      continue;
    }
    ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s));
    // Dante logs no connections: the entry node's log shows the dial to
    // it (the exit is dialled through the entry group); tinyproxy logs the
    // request to nginx.
    auto counts = [&] {
      return std::array<std::size_t, 3>{mentions(entry.Log(), dante.port), mentions(tiny.Log(), nginx.Port()),
                                        mentions(entry.Log(), nginx.Port())};
    };
    const auto was = counts();
    EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(mixedPort) + " " + nginx.Url("hello.txt")),
              "hello via landing\n");
    const std::size_t want = step.via == Exit::dante ? 0 : step.via == Exit::tinyproxy ? 1 : 2;
    EXPECT_TRUE(h.pumpUntil([&] { return counts()[want] > was[want]; }, 5s))
        << "entry: " << entry.Log() << "\ntinyproxy: " << tiny.Log();
    // The other ways carried nothing.
    const auto now = counts();
    for (std::size_t i = 0; i < 3; ++i)
      if (i != want) EXPECT_EQ(now[i], was[i]) << i;
  }
  // What the page saved is what the injection read.
  EXPECT_TRUE(h.logHas("[landing] 已注入 type=http server=127.0.*.* 入口组=Proxies"));
  EXPECT_EQ(page.activeId(), danteId);
  lp::setLandingServices(std::nullopt);
}

}  // namespace
}  // namespace tarvix::core
