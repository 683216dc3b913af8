// A panel sync of a 3,000-node answer (the request to the fake panel, the
// decryption, the comparison, kProxy checked by the core, encrypted and
// written) against its anchor in the same run: the core's setupConfig of
// the configuration built from that profile.
#include "core/tests/app_testing.hpp"

#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/sync.hpp"
#include "panel/testing/fake_sync.hpp"
#include "panel/tests/panel_testing.hpp"
#include "profiles/data_codec.hpp"
#include "state/settings_notifiers.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

namespace f = tarvix::foundation;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace panel = tarvix::panel;
using namespace tarvix::core;

// The port is 1024 + i, so 3,000 nodes take 1024 to 4023; past 64,512 nodes the numbers would
// leave the port range. The group refers to nodes by name, so the names built here must stay the
// same text as in the proxies list.
std::string bigDocument(int n) {
  std::string doc = "proxies:\n";
  std::string names;
  for (int i = 0; i < n; ++i) {
    doc += "  - {name: node-" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
           std::to_string(1024 + i) + "}\n";
    names += (i ? ", node-" : "node-") + std::to_string(i);
  }
  doc += "proxy-groups:\n  - {name: Proxies, type: select, proxies: [" + names + "]}\n";
  doc += "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,Proxies\n";
  return doc;
}

// The empty TestBody lets the gtest fixture be made with new, outside a test runner.
struct World final : tarvix::core::testing::AppWorld {
  void TestBody() override {}
  // The order matters: the fake panel must run before its address can be set, and a first sync
  // must store a profile before applyProfile has one to build from. A failed step aborts, since
  // neither benchmark could measure anything without it.
  void start() {
    SetUp();
    fake = panel::testing::startFakePanel();
    api.installDiscoveryKey(panel::testing::kTestKeyHex);
    api.setBaseUrl(fake->baseUrl().toStdString(), true);
    fake->addAccount("bench@example.com", "pw", QJsonObject{{"planName", "Pro"}});
    doc = bigDocument(3000);
    (void)panel::cacheUserInfo(prefs, h.memorySecrets, json::object{{"status", 1}, {"token", "tok-bench"}});
    // The callbacks capture this, so the World has to outlive sync and any call still running.
    sync = std::make_unique<panel::PanelSync>(panel::SyncServices{
        .container = h.container,
        .prefs = prefs,
        .secrets = h.memorySecrets,
        .decrypt = [this](std::string_view t) { return api.decryptWithApiKey(t); },
        .send = [this](json::object params, std::chrono::milliseconds timeout)
            -> QCoro::Task<krav::Result<json::object>> {
          panel::PanelCall call{.action = "sync", .params = std::move(params), .label = "sync", .timeout = timeout};
          auto sending = panel::callPanel(client, api, std::move(call));
          co_return co_await std::move(sending);
        },
        .profileUsable = [this](const f::Profile& p) {
          // The checks run left to right: an empty path stops the chain before it is dereferenced,
          // and the codec is asked only about a file that exists.
          auto path = profiles->profileFile(p, false);
          return path && fs::exists(*path) && codec->canReadProfileFile(*path);
        },
        .saveSyncedProfile = [this](std::string text, bool) -> QCoro::Task<krav::Status> {
          auto saving = profiles->saveSyncedProfile(std::move(text));
          co_return co_await std::move(saving);
        },
    });
    startCore();
    serve(0);
    if (!syncOnce()) std::abort();
    // config.yaml from the synced profile, for the anchor.
    if (!h.run(app->applyProfile(ApplyOptions{.force = true, .silence = true}), std::chrono::minutes(2)) ||
        app->setupStage() != "done")
      std::abort();
  }
  // Two node lists in turn: every sync writes.
  void serve(int round) {
    // Only the nodes value alternates, nodes-0 for even rounds and nodes-1 for odd ones; the
    // document stays the same.
    panel::testing::setSyncVariant(*fake, "bench@example.com",
                                   QJsonObject{{"token", "tok-bench"}, {"mode", "active"},
                                               {"nodes", QString("nodes-%1").arg(round % 2)},
                                               {"vorta", QString::fromStdString(doc)}});
  }
  bool syncOnce() {
    // Both an empty result from run and a false from the sync count as failure.
    auto ok = h.run(sync->panelSyncNow(), std::chrono::minutes(2));
    return ok && *ok;
  }
  bool setupOnly() {
    // Three layers are checked in turn: the run, the core's reply and its text, where anything but
    // an empty text is a failure.
    auto reply = h.run(controller->setupConfig(f::SetupParams{}), std::chrono::minutes(2));
    return reply && *reply && (*reply)->empty();
  }

  std::unique_ptr<panel::testing::FakePanelServer> fake;
  panel::ApiHelper api;
  HttpClient client{HttpClientOptions{.bodyKind = HttpBodyKind::json}, {}};
  tarvix::state::MemoryPreferences prefs;
  std::unique_ptr<panel::PanelSync> sync;
  std::string doc;
};

World& world() {
  // Built on the first call and shared by both benchmarks, so the setup is paid once and outside
  // their timed loops. It is never deleted.
  static World* w = [] {
    auto* created = new World;
    created->start();
    return created;
  }();
  return *w;
}

void BM_PanelSync3000NodesWritten(benchmark::State& state) {
  World& w = world();
  // start() already synced round 0, so the first timed round has to be 1 to bring a different node
  // list.
  int round = 1;
  for (auto _ : state) {
    w.serve(round++);
    if (!w.syncOnce()) state.SkipWithError("the sync failed");
  }
}
// Five iterations serve rounds 1 to 5: nodes-1, nodes-0, nodes-1, nodes-0, nodes-1. Real time is
// reported because much of the wait is outside this thread's CPU time.
BENCHMARK(BM_PanelSync3000NodesWritten)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CoreSetupConfigOfTheWrittenProfile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.setupOnly()) state.SkipWithError("setupConfig failed");
}
BENCHMARK(BM_CoreSetupConfigOfTheWrittenProfile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
