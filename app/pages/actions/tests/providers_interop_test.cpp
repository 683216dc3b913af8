// Provider actions against the real core with nginx serving the providers:
// update, sync, update all (a 500, a 404 with a token in its URL and a
// stalled server give one failures dialog after all ended), the busy flag
// (on during the update, off after, also for a row removed meanwhile), and
// the upload (checked and sent to the core first, written only inside the
// providers folder); connections refreshed and closed.
#include "actions_testing.hpp"

#include "foundation/paths.hpp"
#include "profiles/config_build.hpp"
#include "state/families.hpp"
#include "state/runtime.hpp"
#include "widgets/image_cache.hpp"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

namespace tarvix::pages::actions {
namespace {

using namespace testing;
namespace f = foundation;
namespace fs = std::filesystem;
namespace ts = krav::testsupport;
using core::testing::LoopbackListener;
using profiles::testing::readAll;

constexpr const char* kNodes =
    "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 1}\n  - {name: n2, type: socks5, server: "
    "127.0.0.1, port: 2}\n";

class Providers : public ActionsWorld {
 protected:
  void SetUp() override {
    ActionsWorld::SetUp();
    ASSERT_TRUE(nginx.Start(h.dir / "nginx", R"(server {{ listen 127.0.0.1:{port}; root {root};
  location = /fail.yaml {{ return 500; }}
}})"));
    ts::WriteFile(nginx.Www() / "ok.yaml", kNodes);
    const std::string stalledUrl = "http://127.0.0.1:" + std::to_string(stall.port) + "/s.yaml";
    const f::Profile stored = storeProfile("Providers", "proxy-providers:\n"
                              "  good: {type: http, url: " + nginx.Url("ok.yaml") + ", interval: 3600}\n"
                              "  broken: {type: http, url: " + nginx.Url("fail.yaml") + ", interval: 3600}\n"
                              "  missing: {type: http, url: '" + nginx.Url("none.yaml") +
                                  "?token=s3cr3t', interval: 3600}\n"
                              "  stalled: {type: http, url: " + stalledUrl + ", interval: 3600}\n"
                              "proxy-groups:\n  - {name: G, type: select, use: [good, broken, missing, stalled]}\n"
                              "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
                              "rules:\n  - MATCH,DIRECT\n");
    // The stalled provider's file is there and fresh: the first load reads
    // it and does not wait for the server.
    const fs::path cached = fs::path(*h.paths.profilesDirPath()) / "providers" / std::to_string(stored.id) /
                            "proxies" / profiles::urlDigest(stalledUrl);
    fs::create_directories(cached.parent_path());
    ts::WriteFile(cached, "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 4}\n");
    h.container.notifier(state::currentProfileIdProvider).setState(stored.id);
    startCore();
    ASSERT_TRUE(h.run(app->updateStatus(true, true), 40s));
    ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::providersProvider).size() == 4; }, 20s))
        << whyNotListed();
  }
  // What the failed wait for the four providers saw.
  std::string whyNotListed() {
    std::string out = h.logText() + "\nstages:";
    for (const auto& s : app->stageHistory()) out += " " + s;
    out += "\nproviders:";
    for (const auto& p : h.container.read(state::providersProvider)) out += " " + p.name;
    out += "\nlast actions:";
    for (const auto& a : recentActions()) out += " " + a;
    for (const auto& n : h.notices.notified) out += "\nnotice: " + n;
    return out;
  }
  f::ExternalProvider provider(const std::string& name) {
    for (const auto& p : h.container.read(state::providersProvider))
      if (p.name == name) return p;
    ADD_FAILURE() << "no provider " << name;
    return {};
  }
  bool busy(const std::string& name) {
    return h.container.read(state::isUpdatingProvider("provider_" + name));
  }

  ts::Nginx nginx;
  LoopbackListener stall;  // takes connections into its backlog, never answers
};

TEST_F(Providers, UpdateSyncAndUpdateAll) {
  // One update: the answer, and the row replaced with the core's.
  auto good = provider("good");
  EXPECT_EQ(good.vehicleType, "HTTP");
  EXPECT_EQ(*done(actions->updateProvider(good)), "");
  EXPECT_EQ(provider("good").count, 2);
  EXPECT_FALSE(busy("good"));
  const std::string failed = *done(actions->updateProvider(provider("broken")));
  EXPECT_NE(failed.find("500"), std::string::npos) << failed;
  EXPECT_FALSE(busy("broken"));

  // Sync: a failure in the tip dialog, then a group refresh either way.
  done(actions->syncProvider(provider("broken")));
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].rfind("tip|", 0), 0u) << ui.dialogs[0];
  EXPECT_TRUE(ui.toasts.empty());

  // Update all: the stalled one keeps its busy flag while the others end;
  // the dialog comes once, after the last. The rows watch their flags.
  for (const char* name : {"good", "broken", "missing", "stalled"})
    h.subs.push_back(h.container.listen(state::isUpdatingProvider(std::string("provider_") + name),
                                        state::Listener<bool>([](auto&, auto&) {})));
  auto all = testing::running(actions->updateAllProviders());
  ASSERT_TRUE(h.pumpUntil([&] { return busy("stalled") && !busy("good") && !busy("broken") && !busy("missing"); },
                          20s))
      << busy("stalled") << busy("good") << busy("broken") << busy("missing") << all.isCompleted();
  h.pumpUntil([] { return false; }, 300ms);
  EXPECT_TRUE(busy("stalled"));
  EXPECT_TRUE(ui.failures.empty());
  EXPECT_FALSE(all.isCompleted());
  stall.close();  // the waiting connection is reset
  ASSERT_TRUE(h.pumpUntil([&] { return all.isCompleted(); }, 30s));
  EXPECT_FALSE(busy("stalled"));
  ASSERT_EQ(ui.failures.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, message] : ui.failures[0]) {
    names.push_back(name);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "missing", "stalled"}));
}

TEST_F(Providers, TheBusyFlagClearsAfterItsRowWasRemoved) {
  // The row and the page watch the flag; the row goes while the update
  // waits, the page keeps the flag alive.
  auto watch = [] { return state::Listener<bool>([](auto&, auto&) {}); };
  auto page = h.container.listen(state::isUpdatingProvider("provider_stalled"), watch());
  auto row = std::make_unique<state::ProviderSubscription>(
      h.container.listen(state::isUpdatingProvider("provider_stalled"), state::Listener<bool>([](auto&, auto&) {})));
  auto update = core::completionOf(actions->updateProvider(provider("stalled")));
  ASSERT_TRUE(h.pumpUntil([&] { return busy("stalled"); }, 5s));
  auto list = h.container.read(state::providersProvider);
  std::erase_if(list, [](const f::ExternalProvider& p) { return p.name == "stalled"; });
  h.container.notifier(state::providersProvider).setState(list);
  row.reset();
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(busy("stalled"));
  stall.close();
  ASSERT_TRUE(h.pumpUntil([&] { return update.isCompleted(); }, 30s));
  EXPECT_FALSE(busy("stalled"));
  // The removed row is not brought back by the update's end.
  for (const auto& p : h.container.read(state::providersProvider)) EXPECT_NE(p.name, "stalled");
}

TEST_F(Providers, UploadsAreCheckedSentFirstAndWrittenOnlyInsideTheProvidersFolder) {
  const fs::path file = h.dir / "upload.yaml";
  pickedPath = file.string();
  auto good = provider("good");
  ASSERT_TRUE(good.path);
  const std::string before = readAll(*good.path);
  const fs::path home = *h.paths.homeDirPath();
  struct Case {
    std::string name;
    std::optional<std::string> path;  // the provider's path as the action gets it
    std::string bytes;
    std::string toast;  // a part of the failure shown; empty: none
    std::string fileAfter;
  };
  const std::string badUtf8 = "proxies: []\n# \xC3\x28\n";
  const std::string oneNode = "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: 3}\n";
  const Case cases[] = {
      {"outside", "../../x.yaml", oneNode, "outside the providers folder", ""},
      {"not utf-8", good.path, badUtf8, "not valid UTF-8", before},
      {"refused by the core", good.path, "proxies: [nonsense\n", "", before},
      {"accepted", good.path, oneNode, "", oneNode},
      {"no path", std::nullopt, oneNode, "", oneNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::WriteFile(file, c.bytes);
    ui.toasts.clear();
    auto p = good;
    p.path = c.path;
    done(actions->uploadProvider(p));
    if (c.name == "refused by the core") {
      ASSERT_EQ(ui.toasts.size(), 1u);
    } else if (c.toast.empty()) {
      EXPECT_TRUE(ui.toasts.empty()) << ui.toasts[0];
    } else {
      ASSERT_EQ(ui.toasts.size(), 1u);
      EXPECT_NE(ui.toasts[0].find(c.toast), std::string::npos) << ui.toasts[0];
    }
    if (c.path == good.path) EXPECT_EQ(readAll(*good.path), c.fileAfter);
    EXPECT_FALSE(fs::exists(home.parent_path().parent_path() / "x.yaml"));
    EXPECT_FALSE(fs::exists(home / ".." / ".." / "x.yaml"));
  }
  EXPECT_EQ(provider("good").count, 1);
  // Nothing picked: nothing happens.
  pickedPath.reset();
  ui.toasts.clear();
  done(actions->uploadProvider(good));
  EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(Providers, ConnectionsAreRefreshedWithTheViewKept) {
  ConnectionsView shown{.query = "kept", .autoScrollToEnd = false};
  int published = 0;
  ConnectionsPage page{.current = [&] { return shown; },
                       .publish = [&](ConnectionsView v) {
                         shown = std::move(v);
                         ++published;
                       }};
  auto st = done(actions->refreshConnections(page));
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(published, 1);
  EXPECT_EQ(shown.query, "kept");
  EXPECT_FALSE(shown.autoScrollToEnd);
  const auto closes = sent("closeConnection");
  EXPECT_TRUE(done(actions->closeConnectionAndRefresh(page, "abc")));
  EXPECT_TRUE(done(actions->closeAllConnections(page)));
  EXPECT_EQ(sent("closeConnection"), closes + 1);
  EXPECT_EQ(sent("closeConnections"), 1u);
  EXPECT_EQ(published, 3);
}

TEST_F(Providers, TheCurrentGroupsShownProxiesAreTestedOnceEach) {
  app->updateCurrentGroupName("G");
  ASSERT_TRUE(h.pumpUntil([&] { return app->readCurrentGroupName() == std::optional<std::string>("G"); }, 5s));
  const auto before = sent("asyncTestDelay");
  std::vector<std::string> askedFor;
  // No list view for the group: nothing is tested.
  done(actions->testCurrentGroupDelay([&](const std::string& g) -> std::optional<std::vector<std::string>> {
    askedFor.push_back(g);
    return std::nullopt;
  }));
  EXPECT_EQ(sent("asyncTestDelay"), before);
  done(actions->testCurrentGroupDelay([&](const std::string& g) -> std::optional<std::vector<std::string>> {
    askedFor.push_back(g);
    return std::vector<std::string>{"n1", "n2", "n1"};
  }));
  EXPECT_EQ(askedFor, (std::vector<std::string>{"G", "G"}));
  EXPECT_EQ(sent("asyncTestDelay"), before + 2);
  const auto delays = h.container.read(state::delayDataSourceProvider);
  ASSERT_EQ(delays.size(), 1u);
  for (const char* name : {"n1", "n2"}) {
    const auto* value = delays.begin()->second.find(name);
    ASSERT_TRUE(value && *value) << name;
    EXPECT_LT(**value, 0) << name;  // nothing listens on ports 1 and 2
  }
}

// A cached image view's load: a fresh file only from the cache, an expired
// one shown at once and then replaced by the download.
TEST(CachedImage, PastItsExpiryItIsShownThenReplaced) {
  core::testing::Harness h{false};
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  auto png = [](QColor colour) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  };
  nginx.Serve("icon.png", png(Qt::red));
  widgets::ImageCacheLimits limits;
  limits.maxAge = std::chrono::seconds(1);
  widgets::ImageFileCache cache(QString::fromStdString((h.dir / "images").string()), limits,
                                widgets::qtImageDownload());
  const QString url = QString::fromStdString(nginx.Url("icon.png"));
  QObject view;
  std::vector<QString> shown;
  auto load = [&] { cache.loadCachedImage(url, &view, [&](QString path) { shown.push_back(path); }); };
  auto colour = [](const QString& path) { return QImage(path).pixelColor(0, 0); };

  load();  // nothing cached: downloaded
  ASSERT_TRUE(h.pumpUntil([&] { return shown.size() == 1; }, 10s));
  EXPECT_EQ(colour(shown[0]), QColor(Qt::red));
  EXPECT_EQ(nginx.Hits("icon.png", 1), 1);
  load();  // fresh: shown from the cache, no request
  ASSERT_EQ(shown.size(), 2u);
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(nginx.Hits("icon.png"), 1);

  nginx.Serve("icon.png", png(Qt::blue));
  ASSERT_TRUE(h.pumpUntil([&] { return cache.cachedFile(url)->expiry < QDateTime::currentDateTime(); }, 5s));
  load();  // expired: the stale file at once, then the new one
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(colour(shown[2]), QColor(Qt::red));
  ASSERT_TRUE(h.pumpUntil([&] { return shown.size() == 4; }, 10s));
  EXPECT_EQ(colour(shown[3]), QColor(Qt::blue));
  EXPECT_EQ(nginx.Hits("icon.png", 2), 2);
}

}  // namespace
}  // namespace tarvix::pages::actions
