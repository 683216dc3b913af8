// The app controller against the real core: the failures of the set-up,
// a failed unawaited write reported, and the group sort.
#include "app_apply_testing.hpp"

#include "core/app_controller/groups.hpp"

#include <QTcpSocket>

namespace tarvix::core {
namespace {

TEST_F(AppApply, SetupFailuresAreReportedStopTheProxyAndRecover) {
  // No profiles, a peer on the channel that never answers: "{}" is written
  // and the set-up gets no answer within 30 s.
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().port() != 0; }, 10s));
  QTcpSocket silent;
  silent.connectToHost("127.0.0.1", static_cast<quint16>(controller->connector().port()));
  ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().isConnected(); }, 10s));
  h.container.notifier(state::coreStatusProvider).setState(f::CoreStatus::connected);
  EXPECT_FALSE(*h.run(app->needsSetupCheck()));
  bool done = false;
  detach([](AppController* a, bool* d) -> QCoro::Task<void> {
    ApplyOptions forced{.force = true};
    auto run = a->applyProfile(std::move(forced));
    co_await std::move(run);
    *d = true;
  }(app.get(), &done));
  ASSERT_TRUE(h.pumpUntil([&] { return app->setupStage() == "setupConfig"; }, 10s));
  // A second run waits for the first: no stage of it starts meanwhile.
  bool secondDone = false;
  detach([](AppController* a, bool* d) -> QCoro::Task<void> {
    ApplyOptions forced{.force = true, .silence = true};
    auto run = a->applyProfile(std::move(forced));
    co_await std::move(run);
    *d = true;
  }(app.get(), &secondDone));
  h.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(app->stageHistory().size(), 7u);
  auto plain = codec->decode(readAll(*h.paths.configYamlPath()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}\n");
  h.manual->advance(30s);
  ASSERT_TRUE(h.pumpUntil([&] { return done; }, 10s));
  EXPECT_TRUE(h.logHas("[E-SETUP-01] applyProfile setup failed (stage=setupConfig, type=Error)"));
  // The failure started a restart, which applies the profile itself: the
  // waiting run ends without a stage.
  ASSERT_TRUE(h.pumpUntil([&] { return secondDone; }, 10s));
  EXPECT_TRUE(h.logHas("[core] applyProfile skipped: core restarting"));
  EXPECT_TRUE(h.logHas("[E-CORE-05] core no response: setupConfig"));
  EXPECT_FALSE(global->lastSetupState);  // a failed run does not count as applied
  ASSERT_FALSE(h.notices.notified.empty());
  EXPECT_EQ(h.notices.notified.back(), "[E-CORE-05] core no response: setupConfig");
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] auto recover attempt=1 reason=setup-failed"); }, 10s));
  // The recovery brings up the real core.
  ASSERT_TRUE(h.pumpUntil([&] { return h.logHas("[core] 自动恢复成功 (reason=setup-failed)"); }, 30s)) << h.logText();

  // A core that is not initialised answers "not initialized"; the proxy,
  // started before, is stopped and a recovery is asked for.
  h.manual->advance(6s);
  global->startTime = 1;
  h.container.notifier(state::runTimeProvider).setState(1);
  ASSERT_TRUE(app->readIsStart());
  ASSERT_TRUE(h.run(controller->stopCore(false)));
  ASSERT_TRUE(h.run(controller->connectCore()));
  ASSERT_TRUE(h.run(app->applyProfile(ApplyOptions{.force = true})));
  EXPECT_EQ(app->setupStage(), "setupConfig");
  EXPECT_TRUE(h.logHas("[E-SETUP-01] applyProfile setup failed (stage=setupConfig, type=Error)"));
  EXPECT_EQ(h.notices.notified.back(), "not initialized");
  EXPECT_FALSE(app->readIsStart());
  EXPECT_TRUE(h.pumpUntil([&] { return h.logHas("reason=setup-failed restoreStart=true"); }, 10s));
  ASSERT_TRUE(h.pumpUntil([&] { return !app->recovering() && !app->isRestarting(); }, 30s));

  // Skipped while a restart runs; the forced apply only when started.
  auto joined = completionOf(app->restartCore());
  EXPECT_TRUE(app->isRestarting());
  ASSERT_TRUE(h.run(app->applyProfile(ApplyOptions{.force = true})));
  EXPECT_EQ(logCount("[core] applyProfile skipped: core restarting"), 2);
  ASSERT_TRUE(h.pumpUntil([&] { return joined.isCompleted(); }, 30s));
  ASSERT_TRUE(h.run(app->updateStatus(false)));
  const auto stages = app->stageHistory().size();
  ASSERT_TRUE(h.run(app->forceApplyProfileIfStarted()));
  EXPECT_EQ(app->stageHistory().size(), stages);
}


// The core reads a profile again only when it may answer differently: an
// unchanged file is answered from the last reading, a changed file or a
// new core process is read again; each apply puts the right one in force.
TEST_F(AppApply, AnUnchangedProfileIsReadOnceAChangedOneAgain) {
  auto profile = storeProfile("Work", profileDocument(1081, 1082));
  startCore();
  auto apply = [&] {
    return h.run(app->applyProfile(ApplyOptions{.force = true, .silence = true})) && app->setupStage() == "done";
  };
  auto inForce = [&] {
    auto plain = codec->decode(readAll(*h.paths.configYamlPath()));
    return plain ? *plain : std::string();
  };
  ASSERT_TRUE(apply()) << h.logText();
  EXPECT_EQ(sent("getConfig"), 1u);
  const std::string first = inForce();
  EXPECT_NE(first.find("1081"), std::string::npos);
  ASSERT_TRUE(apply());
  EXPECT_EQ(sent("getConfig"), 1u);
  EXPECT_EQ(inForce(), first);
  EXPECT_EQ(memberNames(h.container.read(state::groupsProvider), "Proxies"),
            (std::vector<std::string>{"zeta", "alpha", "DIRECT"}));

  const auto file = fs::path(*h.paths.profilesDirPath()) / (std::to_string(profile.id) + ".yaml");
  ASSERT_TRUE(profiles::writeFileAtomically(file.string(), *codec->encode(profileDocument(2081, 2082))));
  ASSERT_TRUE(apply());
  EXPECT_EQ(sent("getConfig"), 2u);
  EXPECT_NE(inForce().find("2081"), std::string::npos);
  EXPECT_EQ(inForce().find("1081"), std::string::npos);

  // Another core process reads it afresh.
  ASSERT_TRUE(h.run(controller->stopCore(false)));
  startCore();
  ASSERT_TRUE(apply()) << h.logText();
  EXPECT_EQ(sent("getConfig"), 3u);
  EXPECT_NE(inForce().find("2081"), std::string::npos);
}

// A failed database write nobody awaits reaches the error reporter; the
// program goes on.
TEST_F(AppApply, AFailedUnawaitedWriteReachesTheReporter) {
  auto p = profiles::newProfile({}, std::string("Lost"));
  ASSERT_TRUE(p);
  db->close();
  app->putProfile(*p);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.errors.reported.empty(); }, 10s));
  EXPECT_TRUE(h.logHas("[profiles]"));
}

TEST(Groups, SortedByNameByDelayAndAsConfigured) {
  auto data = f::fromJsonText<f::ProxiesData>(R"({"all":["GLOBAL","G","Inner","Missing"],"proxies":{
    "GLOBAL":{"name":"GLOBAL","type":"Selector","all":["G","a"],"now":"G"},
    "G":{"name":"G","type":"Selector","all":["a","b","c","d","gone","Inner"],"now":"a"},
    "Inner":{"name":"Inner","type":"Selector","all":["d","e"],"now":"e","testUrl":"http://inner.test/"},
    "a":{"name":"a","type":"Socks5"},"b":{"name":"b","type":"Socks5"},"c":{"name":"c","type":"Socks5"},
    "d":{"name":"d","type":"Socks5"},"e":{"name":"e","type":"Socks5"},"Missing":{"name":"Missing","type":"Direct"}}})");
  ASSERT_TRUE(data) << data.error().Message();
  f::DelayMap delays;
  f::OrderedMap<std::string, std::optional<std::int64_t>> byName;
  for (auto [n, d] : std::vector<std::pair<std::string, std::int64_t>>{{"a", 120}, {"b", 0}, {"c", -1}, {"d", 80}})
    byName.set(n, d);
  byName.set("e", std::int64_t{500});
  delays.set("http://default.test/", byName);
  f::OrderedMap<std::string, std::optional<std::int64_t>> inner;
  inner.set("e", std::int64_t{30});
  delays.set("http://inner.test/", inner);
  f::OrderedMap<std::string, std::string> selected;
  selected.set("Inner", "e");

  auto none = computeGroups(*data, f::ProxiesSortType::none, "http://default.test/", delays, selected);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 3u);  // a non-group entry is left out
  EXPECT_EQ((*none)[0].name, "GLOBAL");
  EXPECT_EQ(memberNames(*none, "G"), (std::vector<std::string>{"a", "b", "c", "d", "Inner"}));  // "gone" dropped
  // Inner: its selection e, measured with Inner's own test URL: 30 ms.
  auto byDelay = computeGroups(*data, f::ProxiesSortType::delay, "http://default.test/", delays, selected);
  EXPECT_EQ(memberNames(*byDelay, "G"), (std::vector<std::string>{"Inner", "d", "a", "b", "c"}));
  auto sorted = computeGroups(*data, f::ProxiesSortType::name, "", delays, selected);
  EXPECT_EQ(memberNames(*sorted, "G"), (std::vector<std::string>{"Inner", "a", "b", "c", "d"}));
  EXPECT_TRUE(computeGroups(f::ProxiesData{}, f::ProxiesSortType::name, "", delays, selected)->empty());

  // Code-unit order: U+FF5E sorts after an emoji (a surrogate pair).
  EXPECT_TRUE(lessInUtf16Order("\xF0\x9F\x9B\xAC", "\xEF\xBD\x9E"));
  EXPECT_FALSE(lessInUtf16Order("\xEF\xBD\x9E", "\xF0\x9F\x9B\xAC"));
  EXPECT_TRUE(lessInUtf16Order("ab", "b"));
  EXPECT_TRUE(lessInUtf16Order("a", "ab"));
  EXPECT_FALSE(lessInUtf16Order("a", "a"));
}

}  // namespace
}  // namespace tarvix::core
