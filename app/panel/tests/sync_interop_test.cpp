// The panel sync against the real core: the fake panel's node list and
// configuration (nodes are microsocks servers on loopback) written into
// "kProxy" and applied, curl through the mixed port reaching nginx through
// the node; an unchanged list writes and applies nothing; a deleted
// profile file is written again from the same answer.
#include "core/tests/app_testing.hpp"

#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/sync.hpp"
#include "panel/testing/fake_sync.hpp"
#include "panel/tests/panel_testing.hpp"
#include "profiles/data_codec.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::panel {
namespace {

namespace json = boost::json;
namespace f = tarvix::foundation;
namespace fs = std::filesystem;
namespace ts = krav::testsupport;
using core::testing::curl;
using core::testing::readAll;

std::string nodeDocument(int port) {
  return "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " + std::to_string(port) +
         "}\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [node, DIRECT]}\n"
         "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
         "rules:\n  - MATCH,Proxies\n";
}

class SyncWithCore : public core::testing::AppWorld {
 protected:
  void SetUp() override {
    AppWorld::SetUp();
    // The profiles apply through the app controller, as the app wires them.
    app.reset();
    profiles = std::make_unique<profiles::Profiles>(profiles::ProfileServices{
        h.container, *controller, *codec, h.paths, h.logger, fetcher, db.get(),
        [this] {
          if (app) app->applyProfileDebounced();
        },
        [] {}, [this](const krav::Error& e) { h.errors.report("profiles", e); }});
    makeApp();

    panel = testing::startFakePanel();
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(testing::kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount("user@example.com", "pw", QJsonObject{{"planName", "Pro"}});
    ASSERT_TRUE(cacheUserInfo(prefs, h.memorySecrets, json::object{{"status", 1}, {"token", "tok-core"}}));
    sync = std::make_unique<PanelSync>(SyncServices{
        .container = h.container,
        .prefs = prefs,
        .secrets = h.memorySecrets,
        .decrypt = [this](std::string_view t) { return api.decryptWithApiKey(t); },
        .send = [this](json::object params, std::chrono::milliseconds timeout)
            -> QCoro::Task<krav::Result<json::object>> {
          PanelCall call{.action = "sync", .params = std::move(params), .label = "sync", .timeout = timeout};
          auto sending = callPanel(client, api, std::move(call));
          co_return co_await std::move(sending);
        },
        .profileUsable = [this](const f::Profile& p) {
          auto path = profiles->profileFile(p, false);
          return path && fs::exists(*path) && codec->canReadProfileFile(*path);
        },
        .saveSyncedProfile = [this](std::string doc, bool) -> QCoro::Task<krav::Status> {
          auto saving = profiles->saveSyncedProfile(std::move(doc));
          co_return co_await std::move(saving);
        },
    });
  }
  void serve(int nodePort, const std::string& nodes) {
    testing::setSyncVariant(*panel, "user@example.com",
                            QJsonObject{{"token", "tok-core"}, {"mode", "active"},
                                        {"nodes", QString::fromStdString(nodes)},
                                        {"vorta", QString::fromStdString(nodeDocument(nodePort))}});
  }
  bool syncOnce() {
    auto ok = h.run(sync->panelSyncNow());
    return ok && *ok;
  }
  // The debounced apply (600 ms on the manual clock) and what it sends.
  void settleApply() {
    h.manual->advance(600ms);
    h.pumpUntil([] { return false; }, 300ms);
  }

  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  state::MemoryPreferences prefs;
  std::unique_ptr<PanelSync> sync;
};

TEST_F(SyncWithCore, ChangedNodesReachTheCoreUnchangedOnesWriteNothing) {
  ts::Nginx nginx;
  ASSERT_TRUE(nginx.Start(h.dir / "nginx"));
  ts::WriteFile(nginx.Www() / "hello.txt", "hello through the node\n");
  ts::ProxyPeer alpha, zeta;
  ASSERT_TRUE(alpha.RunMicrosocks());
  ASSERT_TRUE(zeta.RunMicrosocks());
  startCore();

  // No profile yet: the answer becomes "kProxy", selected.
  serve(alpha.port, "alpha-nodes");
  ASSERT_TRUE(syncOnce()) << h.logText();
  settleProfiles(1);
  const f::Profile kproxy = h.container.read(state::profilesProvider).front();
  EXPECT_EQ(kproxy.label, "kProxy");
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), kproxy.id);
  const std::string file = *h.paths.profilePath(kproxy.id);
  EXPECT_EQ(*codec->decode(readAll(file)), nodeDocument(alpha.port));

  ASSERT_TRUE(h.run(app->updateStatus(true, true)));
  ASSERT_TRUE(h.pumpUntil([&] { return app->readIsStart(); }, 20s)) << h.logText();
  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(mixedPort) + " ";
  EXPECT_EQ(curl(proxy + nginx.Url("hello.txt")), "hello through the node\n");
  EXPECT_TRUE(h.pumpUntil([&] { return alpha.Log().find(std::to_string(nginx.Port())) != std::string::npos; }, 5s))
      << alpha.Log();

  // A changed list: written and applied without a restart.
  const auto setups = sent("setupConfig");
  serve(zeta.port, "zeta-nodes");
  ASSERT_TRUE(syncOnce());
  EXPECT_EQ(*codec->decode(readAll(file)), nodeDocument(zeta.port));
  settleApply();
  ASSERT_TRUE(h.pumpUntil([&] { return sent("setupConfig") == setups + 1; }, 20s)) << h.logText();
  EXPECT_EQ(curl(proxy + nginx.Url("hello.txt")), "hello through the node\n");
  EXPECT_TRUE(h.pumpUntil([&] { return zeta.Log().find(std::to_string(nginx.Port())) != std::string::npos; }, 5s))
      << zeta.Log();

  // The same answer again: the encrypted file (a fresh nonce per write) is
  // byte for byte the same and nothing is applied.
  const std::string bytes = readAll(file);
  ASSERT_TRUE(syncOnce());
  settleApply();
  EXPECT_EQ(readAll(file), bytes);
  EXPECT_EQ(sent("setupConfig"), setups + 1);

  // The profile file deleted: the same answer writes it again.
  fs::remove(file);
  ASSERT_TRUE(syncOnce());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(*codec->decode(readAll(file)), nodeDocument(zeta.port));
  EXPECT_EQ(h.container.read(state::profilesProvider).size(), 1u);
}

}  // namespace
}  // namespace tarvix::panel
