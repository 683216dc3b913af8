// The app controller's two heavy paths. `applyProfile` of a 10,000-proxy
// profile (the core's getConfig, the build, YAML, encryption, the write,
// setupConfig, the group refresh) against the core's own setupConfig of the
// same config.yaml; and computeGroups for a 1,000-member group sorted by
// delay (each member's selection followed through nested groups) against
// sorting by name.
#include "core/app_controller/groups.hpp"
#include "core/tests/app_testing.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

namespace f = tarvix::foundation;
using namespace tarvix::core;

struct World final : tarvix::core::testing::AppWorld {
  void TestBody() override {}
  void start() {
    SetUp();
    std::string doc = "proxies:\n";
    std::string names;
    for (int i = 0; i < 10000; ++i) {
      doc += "  - {name: node-" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
             std::to_string(1024 + i) + "}\n";
      names += (i ? ", node-" : "node-") + std::to_string(i);
    }
    doc += "proxy-groups:\n  - {name: Proxies, type: select, proxies: [" + names + "]}\n";
    doc += "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,Proxies\n";
    storeProfile("Big", doc);
    h.container.notifier(tarvix::state::currentProfileIdProvider)
        .setState(h.container.read(tarvix::state::profilesProvider).front().id);
    startCore();
  }
  bool apply() {
    bool ok = h.run(app->applyProfile(ApplyOptions{.force = true, .silence = true}), std::chrono::minutes(2));
    return ok && app->setupStage() == "done";
  }
  bool getConfigOnly() {
    auto path = *h.paths.profilesDirPath() + "/" +
                std::to_string(h.container.read(tarvix::state::profilesProvider).front().id) + ".yaml";
    auto r = h.run(controller->getProfileConfig(path), std::chrono::minutes(2));
    return r && r->type == f::ResultType::success;
  }
  bool getProxiesOnly() {
    auto r = h.run(controller->getProxies(), std::chrono::minutes(2));
    return r && *r && (*r)->proxies.size() > 10000;
  }
  bool setupOnly() {
    auto reply = h.run(controller->setupConfig(f::SetupParams{}), std::chrono::minutes(2));
    return reply && *reply && (*reply)->empty();
  }
};

World& world() {
  static World* w = [] {
    auto* created = new World;
    created->start();
    return created;
  }();
  return *w;
}

void BM_ApplyProfile10kProxies(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.apply()) state.SkipWithError("applyProfile did not reach done");
  }
}
BENCHMARK(BM_ApplyProfile10kProxies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CoreSetupConfigOfTheSameFile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.setupOnly()) state.SkipWithError("setupConfig failed");
  }
}
BENCHMARK(BM_CoreSetupConfigOfTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Two of the pipeline's core actions alone: the profile read (getConfig)
// and the group refresh's getProxies.
void BM_CoreGetConfigOfTheProfile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.getConfigOnly()) state.SkipWithError("getConfig failed");
}
BENCHMARK(BM_CoreGetConfigOfTheProfile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CoreGetProxies(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (!w.getProxiesOnly()) state.SkipWithError("getProxies failed");
}
BENCHMARK(BM_CoreGetProxies)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- computeGroups ----

struct GroupsInput {
  f::ProxiesData data;
  f::DelayMap delays;
  f::OrderedMap<std::string, std::string> selected;
};

const GroupsInput& groupsInput() {
  static const GroupsInput in = [] {
    GroupsInput g;
    boost::json::array all;
    f::OrderedMap<std::string, std::optional<std::int64_t>> byName;
    // 900 proxies and 100 nested selector groups of 3 proxies each.
    for (int i = 0; i < 900; ++i) {
      std::string n = "proxy-" + std::to_string((i * 7919) % 900);
      g.data.proxies.set(n, f::Json(boost::json::value(boost::json::object{{"name", n}, {"type", "Socks5"}})));
      byName.set(n, (i % 10 == 0) ? std::int64_t{-1} : (i % 10 == 1) ? std::int64_t{0} : std::int64_t{20 + i % 500});
      all.emplace_back(boost::json::string(n));
    }
    for (int k = 0; k < 100; ++k) {
      std::string n = "sub-" + std::to_string(k);
      boost::json::array members{boost::json::string("proxy-" + std::to_string(k)),
                                 boost::json::string("proxy-" + std::to_string(k + 100)),
                                 boost::json::string("proxy-" + std::to_string(k + 200))};
      g.data.proxies.set(n, f::Json(boost::json::value(
                                boost::json::object{{"name", n}, {"type", "Selector"}, {"all", members}, {"now", members[0]}})));
      g.data.all.push_back(n);
      g.selected.set(n, "proxy-" + std::to_string(k + 100));
      all.emplace_back(boost::json::string(n));
    }
    g.data.proxies.set("Main", f::Json(boost::json::value(
                                   boost::json::object{{"name", "Main"}, {"type", "Selector"}, {"all", all}})));
    g.data.all.insert(g.data.all.begin(), "Main");
    g.delays.set("http://test.example/", byName);
    return g;
  }();
  return in;
}

void BM_ComputeGroupsByDelay1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::delay, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsByDelay1000)->Unit(benchmark::kMillisecond);

void BM_ComputeGroupsByName1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::name, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsByName1000)->Unit(benchmark::kMillisecond);

void BM_ComputeGroupsAsConfigured1000(benchmark::State& state) {
  const auto& in = groupsInput();
  for (auto _ : state) {
    auto r = computeGroups(in.data, f::ProxiesSortType::none, "http://test.example/", in.delays, in.selected);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComputeGroupsAsConfigured1000)->Unit(benchmark::kMillisecond);

}  // namespace
