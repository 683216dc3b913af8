/*
 * Checks the settings actions by their effect on provider state, disk and database. The switch and
 * file search tests need only a container or a temporary folder, while the DataTools tests run on
 * ProfilesWorld and its database, controller and paths. Coroutine actions are driven by h.run,
 * which wraps the action's own result in an outer one that is empty when no answer came, so both
 * layers are checked before the value is read. Tests that work through the core call startCore
 * first. Prompts, crash and exit are lambdas that record their calls, so a test can tell what was
 * asked and what followed.
 */
#include "profiles/settings_actions.hpp"

#include "profiles/config_prepare.hpp"
#include "profiles_testing.hpp"
#include "state/rule_notifiers.hpp"

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;
using S = SettingSwitch;

// Creates the parent folders first, so a test can name a deep path such as
// providers/11/proxies/abc without preparing it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ts::WriteFile(p, bytes);
}

// Each switch: its record as switching on and off leaves it.
struct SwitchCase {
  // The position in the table counts too: case i has to be the i-th entry of allSettingSwitches().
  S which;
  // Reads the setting from its provider without going through settingSwitchState, so a writer and
  // a reader that agree on the wrong field are still caught.
  std::function<bool(state::Container&)> field;
};

// Each switch is set on and off, each time in a new Harness, so a round starts from the defaults
// and cannot inherit a side effect of an earlier one. With 22 switches that makes 44 rounds, each
// comparing the 21 other switches as well.
TEST(SettingSwitches, EachWritesItsOneFieldAndNothingElse) {
  using V = f::VortaConfig;
  const std::vector<SwitchCase> cases = {
      {S::overrideDns, [](auto& c) { return c.read(state::overrideDnsProvider); }},
      {S::dnsStatus, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.enable; }},
      {S::dnsPreferH3, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.preferH3; }},
      {S::dnsIpv6, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.ipv6; }},
      {S::dnsRespectRules, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.respectRules; }},
      {S::dnsUseHosts, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.useHosts; }},
      {S::dnsUseSystemHosts, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.useSystemHosts; }},
      {S::dnsFallbackGeoip, [](auto& c) { return c.read(state::patchVortaConfigProvider).dns.fallbackFilter.geoip; }},
      {S::ipv6, [](auto& c) { return c.read(state::patchVortaConfigProvider).ipv6; }},
      {S::appendSystemDns, [](auto& c) { return c.read(state::networkSettingProvider).appendSystemDns; }},
      {S::allowLan, [](auto& c) { return c.read(state::patchVortaConfigProvider).allowLan; }},
      {S::unifiedDelay, [](auto& c) { return c.read(state::patchVortaConfigProvider).unifiedDelay; }},
      {S::findProcess,
       [](auto& c) { return c.read(state::patchVortaConfigProvider).findProcessMode == f::FindProcessMode::always; }},
      {S::tcpConcurrent, [](auto& c) { return c.read(state::patchVortaConfigProvider).tcpConcurrent; }},
      {S::geoLowMemoryMode,
       [](auto& c) {
         // On means memconservative; the check further down shows that off writes standard.
         return c.read(state::patchVortaConfigProvider).geodataLoader == f::GeodataLoader::memconservative;
       }},
      {S::externalController,
       [](auto& c) {
         return c.read(state::patchVortaConfigProvider).externalController == f::ExternalControllerStatus::open;
       }},
      {S::vpn, [](auto& c) { return c.read(state::vpnSettingProvider).enable; }},
      {S::tun, [](auto& c) { return c.read(state::patchVortaConfigProvider).tun.enable; }},
      {S::vpnSystemProxy, [](auto& c) { return c.read(state::vpnSettingProvider).systemProxy; }},
      {S::networkSystemProxy, [](auto& c) { return c.read(state::networkSettingProvider).systemProxy; }},
      {S::autoCloseConnections, [](auto& c) { return c.read(state::appSettingProvider).closeConnections; }},
      {S::onlyStatisticsProxy, [](auto& c) { return c.read(state::appSettingProvider).onlyStatisticsProxy; }},
  };
  // A switch added to allSettingSwitches() without a case here fails at once, and the ASSERT stops
  // the test before the loop could index past the shorter list.
  ASSERT_EQ(cases.size(), allSettingSwitches().size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(cases[i].which, allSettingSwitches()[i]);
    // One of the two rounds writes the state the switch already has, so a write that changes
    // nothing is covered too.
    for (bool on : {true, false}) {
      core::testing::Harness h;
      auto& c = h.container;
      // Held for the whole round, so configProvider stays listened to while the switch is written
      // and read back.
      auto sub = c.listen(state::configProvider, state::Listener<f::Config>([](auto&, auto&) {}));
      // Every other switch's state before, to compare after.
      std::vector<bool> before;
      // Taken before the write and in the order of allSettingSwitches(), so before[j] belongs to
      // the same switch as cases[j].
      for (auto s : allSettingSwitches()) before.push_back(settingSwitchState(c, s));
      setSettingSwitch(c, cases[i].which, on);
      EXPECT_EQ(cases[i].field(c), on) << i;
      EXPECT_EQ(settingSwitchState(c, cases[i].which), on) << i;
      for (std::size_t j = 0; j < cases.size(); ++j)
        if (j != i) EXPECT_EQ(settingSwitchState(c, allSettingSwitches()[j]), before[j]) << i << " changed " << j;
    }
  }
  // The mapped fields write their values.
  core::testing::Harness h;
  // The table only tells the on value from the rest, and any other enum value would read as off
  // there. These checks name the exact value that off writes.
  setSettingSwitch(h.container, S::findProcess, false);
  EXPECT_EQ(h.container.read(state::patchVortaConfigProvider).findProcessMode, f::FindProcessMode::off);
  setSettingSwitch(h.container, S::externalController, false);
  EXPECT_EQ(h.container.read(state::patchVortaConfigProvider).externalController, f::ExternalControllerStatus::close);
  setSettingSwitch(h.container, S::geoLowMemoryMode, false);
  EXPECT_EQ(h.container.read(state::patchVortaConfigProvider).geodataLoader, f::GeodataLoader::standard);
  // Nested parts keep their other fields.
  auto dnsBefore = h.container.read(state::patchVortaConfigProvider).dns;
  setSettingSwitch(h.container, S::dnsFallbackGeoip, false);
  auto dnsAfter = h.container.read(state::patchVortaConfigProvider).dns;
  // The whole dns record is compared with the earlier one after a single nested replacement, so a
  // change anywhere else in Dns or its FallbackFilter shows up.
  EXPECT_EQ(dnsAfter, dnsBefore.with(&f::Dns::fallbackFilter, dnsBefore.fallbackFilter.with(&f::FallbackFilter::geoip, false)));
  (void)sizeof(V);
}

// The first id list covers the profiles folder and its providers folder, the second the scripts
// folder. A file named after a current id is left out, as 11.yaml is with {11}, while 12.yaml and
// notes.txt are listed.
TEST(FindUnusedFiles, ListsFilesOfNoCurrentIdButNeverFolders) {
  ts::TempDir dir{"tarvix-unused"};
  const fs::path profiles = dir / "profiles", scripts = dir / "scripts";
  for (const char* name : {"11.yaml", "12.yaml", "notes.txt"}) put(profiles / name, "x");
  fs::create_directories(profiles / "providers" / "11");
  put(profiles / "providers" / "11.yaml", "x");
  put(profiles / "providers" / "13.yaml", "x");
  // No profile has the id 99, yet as a folder it must stay out of the list.
  fs::create_directories(profiles / "99");
  // The scripts folder does not exist yet, so this call also shows that a missing folder adds
  // nothing and does not spoil the result of the other.
  auto unused = findUnusedFiles(profiles.string(), scripts.string(), {11}, {21});
  // The order is part of the check: the files of the profiles folder by name, then those of its
  // providers folder, and in the next comparison the scripts last.
  EXPECT_EQ(unused, (std::vector<std::string>{(profiles / "12.yaml").string(), (profiles / "notes.txt").string(),
                                               (profiles / "providers" / "13.yaml").string()}));
  put(scripts / "21.js", "x");
  put(scripts / "22.js", "x");
  // With 12 now current, 12.yaml drops out of the list; 22.js joins it because 21 is the only
  // script id.
  unused = findUnusedFiles(profiles.string(), scripts.string(), {11, 12}, {21});
  EXPECT_EQ(unused, (std::vector<std::string>{(profiles / "notes.txt").string(),
                                               (profiles / "providers" / "13.yaml").string(),
                                               (scripts / "22.js").string()}));
  EXPECT_TRUE(findUnusedFiles((dir / "none").string(), (dir / "none2").string(), {}, {}).empty());
}

class DataTools : public ProfilesWorld {};

// pruneUnusedFiles is given no ids and has to find them itself, so the test stores profile 11 and
// script 21 and expects files of other names to go.
TEST_F(DataTools, PruneCacheDeletesTheUnusedFilesThroughTheCore) {
  startCore();
  f::Profile p;
  p.id = 11;
  p.label = "kept";
  ASSERT_TRUE(db->profilesDao().putProfile(p).get());
  ASSERT_TRUE(db->scriptsDao().putScript(f::Script{.id = 21, .label = "s"}).get());
  // The stored profile reaches profilesProvider through the database's stream. Without this wait
  // the prune could run on an empty list and take 11.yaml for unused.
  ASSERT_TRUE(settled(1));
  const fs::path profiles = *h.paths.profilesDirPath(), scripts = *h.paths.scriptsDirPath();
  for (const char* name : {"11.yaml", "12.yaml", "junk.txt"}) put(profiles / name, "x");
  put(profiles / "providers" / "12.yaml", "x");
  fs::create_directories(profiles / "providers" / "11" / "proxies");
  put(scripts / "21.js", "x");
  put(scripts / "22.js", "x");
  // The delete call is a parameter, which lets the test use the running core here and a refusing
  // function below.
  CoreDeleteFile viaCore = [this](std::string path) { return controller->deleteFile(std::move(path)); };
  auto pruned = h.run(pruneUnusedFiles(h.container, h.paths, viaCore));
  ASSERT_TRUE(pruned && *pruned) << (pruned ? pruned->error().Message() : "no answer");
  EXPECT_TRUE(fs::exists(profiles / "11.yaml"));
  EXPECT_TRUE(fs::exists(scripts / "21.js"));
  EXPECT_TRUE(fs::is_directory(profiles / "providers" / "11" / "proxies"));
  for (auto gone : {profiles / "12.yaml", profiles / "junk.txt", profiles / "providers" / "12.yaml", scripts / "22.js"})
    EXPECT_FALSE(fs::exists(gone)) << gone;

  // A core answer with an error text is raised.
  CoreDeleteFile refusing = [](std::string) -> QCoro::Task<krav::Result<std::string>> {
    // The call itself succeeds and the refusal is the text inside it: a non-empty answer has to
    // become the prune's error with the same message.
    co_return std::string("permission denied");
  };
  // The first prune left no unused file, so without this one the refusing function would not be
  // called and the prune would have nothing to fail on.
  put(profiles / "13.yaml", "x");
  auto failed = h.run(pruneUnusedFiles(h.container, h.paths, refusing));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().Message(), "permission denied");
}

TEST_F(DataTools, ClearDataRemovesEverythingButScriptsDeviceKeyAndLanding) {
  startCore();
  f::Profile p;
  p.id = 11;
  p.label = "gone";
  ASSERT_TRUE(db->profilesDao().putProfile(p).get());
  const fs::path profiles = *h.paths.profilesDirPath(), scripts = *h.paths.scriptsDirPath();
  put(profiles / "11.yaml", "x");
  put(profiles / "providers" / "11" / "proxies" / "abc", "x");
  put(scripts / "21.js", "kept");
  ASSERT_TRUE(h.memorySecrets.write(state::kDavPasswordKey, f::Secret("dav")));
  ASSERT_TRUE(h.memorySecrets.write(state::kAuthTokenKey, f::Secret("token")));
  // This entry and the next have to outlast the clearing, unlike the two written above.
  ASSERT_TRUE(h.memorySecrets.write("uu_tvguol_cjsh_x2", f::Secret("device key")));
  ASSERT_TRUE(h.memorySecrets.write("cp_kypiuxa_yaisc_z4", f::Secret("landing")));
  state::MemoryPreferences prefs;
  // Lives outside the services' stores: the clearing reaches these preferences only through its
  // clearPreferences callback.
  ASSERT_TRUE(prefs.setString("config", "{}"));
  int cleared = 0, exits = 0;
  std::vector<std::string> asked;
  // One set of services is used for the three runs below, so the counters and the list its lambdas
  // capture by reference add up across them.
  ClearDataServices s{.paths = h.paths,
                      .logger = h.logger,
                      .database = *db,
                      .secrets = h.memorySecrets,
                      .deleteFile = [this](std::string path) { return controller->deleteFile(std::move(path)); },
                      .confirm = [&](std::string text) -> QCoro::Task<bool> {
                        asked.push_back(text);
                        // The question is recorded before it is answered: the first one sees a
                        // size of 1 and gets no, later ones see 2 or more and get yes.
                        co_return asked.size() > 1;
                      },
                      .clearPreferences = [&]() -> krav::Status {
                        ++cleared;
                        return prefs.remove("config");
                      },
                      .exitApp = [&] { ++exits; }};
  // Not confirmed: nothing happens.
  auto declined = h.run(clearAllData(s));
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(asked, (std::vector<std::string>{"Are you sure you want to clear all data?"}));
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(fs::exists(profiles / "11.yaml"));

  auto done = h.run(clearAllData(s));
  ASSERT_TRUE(done && *done);
  // The counter is first looked at here, so the two calls are the total of the declined and the
  // confirmed run.
  EXPECT_EQ(cleared, 2);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(prefs.getString("config"));
  EXPECT_FALSE(fs::exists(*h.paths.databasePath()));
  EXPECT_FALSE(fs::exists(profiles / "11.yaml"));
  EXPECT_FALSE(fs::exists(profiles / "providers" / "11" / "proxies" / "abc"));
  // Compares the content and not just the presence, so an emptied or rewritten script would fail.
  EXPECT_EQ(readAll(scripts / "21.js"), "kept");
  // The star opens the read's result; what is tested is whether the optional inside still holds a
  // value.
  EXPECT_FALSE(*h.memorySecrets.read(state::kDavPasswordKey));
  EXPECT_FALSE(*h.memorySecrets.read(state::kAuthTokenKey));
  EXPECT_TRUE(*h.memorySecrets.read("uu_tvguol_cjsh_x2"));
  EXPECT_TRUE(*h.memorySecrets.read("cp_kypiuxa_yaisc_z4"));
  EXPECT_NE(std::find(h.appLogs.begin(), h.appLogs.end(), "[APP] clear preferences"), h.appLogs.end());

  // No profiles folder at all: still to the end, and the app exits.
  fs::remove_all(profiles);
  // Starts from what the confirmed run left behind, so it also shows that clearing data which is
  // already gone succeeds.
  auto again = h.run(clearAllData(s));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(exits, 2);
}

TEST(ClearPreferences, EveryKeyOfTheFileGoes) {
  ts::TempDir dir{"tarvix-prefs"};
  const std::string path = (dir / std::string(state::kPreferencesFileName)).string();
  {
    // The inner scope ends this object before the file is opened again, so what `reread` sees has
    // come from disk.
    state::FilePreferences prefs(path);
    ASSERT_TRUE(prefs.setString("config", "{}"));
    ASSERT_TRUE(prefs.setInt("version", 1));
    ASSERT_TRUE(prefs.clear());
    EXPECT_FALSE(prefs.getString("config"));
    EXPECT_FALSE(prefs.getInt("version"));
  }
  // The file holds the cleared store, and a damaged file clears too.
  state::FilePreferences reread(path);
  EXPECT_TRUE(reread.loaded());
  EXPECT_FALSE(reread.getString("config"));
  { std::ofstream(path) << "not json"; }
  state::FilePreferences damaged(path);
  ASSERT_FALSE(damaged.loaded());
  // clear() must not depend on an earlier successful load. It replaces the damaged content, which
  // the new object on the same path proves by loading.
  ASSERT_TRUE(damaged.clear());
  EXPECT_TRUE(state::FilePreferences(path).loaded());
}

TEST_F(DataTools, DisabledRuleLinksComeAndGo) {
  auto& sched = h.container.scheduler();
  ASSERT_TRUE(db->rulesDao().putRuleLinked(f::Rule{.id = 31, .value = "MATCH,DIRECT"}).get());
  f::Profile p;
  p.id = 11;
  p.label = "p";
  ASSERT_TRUE(db->profilesDao().putProfile(p).get());
  // Three layers come back: whether the run ended, whether the database call worked, and whether
  // there was a link to remove. Removing a missing link is therefore a success that holds false.
  auto none = h.run(removeDisabledRuleLink(sched, *db, 11, 31));
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  auto added = h.run(addDisabledRuleLink(sched, *db, 11, 31));
  ASSERT_TRUE(added && *added) << (added ? added->error().Message() : "");
  // Adding the link a second time is a success as well, and the size check below shows that one
  // link is kept, not two.
  auto again = h.run(addDisabledRuleLink(sched, *db, 11, 31));
  ASSERT_TRUE(again && *again);
  auto disabled = db->fetch(database::RulesDao::linkedRules(11, f::RuleScene::disabled)).get();
  ASSERT_TRUE(disabled);
  ASSERT_EQ(disabled->size(), 1u);
  EXPECT_EQ((*disabled)[0].id, 31);
  auto removed = h.run(removeDisabledRuleLink(sched, *db, 11, 31));
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(**removed);
  EXPECT_TRUE(db->fetch(database::RulesDao::linkedRules(11, f::RuleScene::disabled)).get()->empty());
}

// `yes` is captured by reference, so the same prompt declines the first call and accepts the
// second. A declined prompt gives false without calling crash, which is why the count ends at 1.
TEST_F(DataTools, CrashTestAsksFirst) {
  int crashes = 0;
  bool yes = false;
  auto confirm = [&](std::string text) -> QCoro::Task<bool> {
    EXPECT_EQ(text, "Are you sure you want to force crash the core?");
    co_return yes;
  };
  auto crash = [&]() -> QCoro::Task<krav::Result<bool>> {
    ++crashes;
    co_return true;
  };
  EXPECT_FALSE(*h.run(forceCrashCore(confirm, crash)));
  yes = true;
  EXPECT_TRUE(*h.run(forceCrashCore(confirm, crash)));
  EXPECT_EQ(crashes, 1);
}

// A script-mode profile through the real core: the direct rules first,
// then what the script put in front; the added rules are not used.
TEST_F(DataTools, AScriptModeProfileRunsItsScript) {
  startCore();
  const fs::path dir = *h.paths.profilesDirPath();
  auto sealed = codec->encode("proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
                              "rules:\n  - DOMAIN,example.com,s1\n  - MATCH,DIRECT\n");
  // The profile is stored encoded, in a file named after setup.profileId: 7 gives 7.yaml.
  ASSERT_TRUE(sealed && writeFileAtomically((dir / "7.yaml").string(), *sealed));
  f::SetupState setup;
  setup.profileId = 7;
  setup.overwriteType = f::OverwriteType::script;
  setup.script = f::Script{.id = 5, .label = "s"};
  setup.addedRules = {f::Rule{.id = 1, .value = "DOMAIN,unused.test,REJECT"}};
  // unshift puts its rule at the front, and c.seen is a key of the script's own; finding it in the
  // result shows that the object the script returned is the one used.
  std::string script = "function main(c) { c.rules.unshift('DOMAIN,script.test,DIRECT'); c.seen = 'yes'; return c; }";
  // The host panel.test becomes the direct rule at the head of the list. The last member supplies
  // the script's text and captures `script` by reference, so assigning to it further down changes
  // what the next run executes.
  PrepareInputs in{h.container, *controller, dir.string(), "ua", {"panel.test"},
                   [&](const f::Script&) { return std::optional<std::string>(script); }};
  in.scriptRunner.runnerPath = TARVIX_SCRIPT_RUNNER;
  auto built = h.run(prepareRealProfile(in, f::VortaConfig{}, setup));
  ASSERT_TRUE(built && *built) << (built ? built->error().Message() : "no answer");
  std::vector<std::string> rules;
  for (const auto& r : (*built)->at("rules").as_array()) rules.emplace_back(r.as_string());
  // The last two rules are the profile's own, the script's rule stands before them and the direct
  // rule before that. The direct rule must be put in after the script has run, or unshift would
  // have landed ahead of it.
  EXPECT_EQ(rules, (std::vector<std::string>{"DOMAIN-SUFFIX,panel.test,DIRECT", "DOMAIN,script.test,DIRECT",
                                             "DOMAIN,example.com,s1", "MATCH,DIRECT"}));
  EXPECT_EQ((*built)->at("seen"), "yes");
  // The stored profile has no proxy-providers, so the preparation adds the key itself.
  EXPECT_TRUE((*built)->at("proxy-providers").is_object());

  // An async function returns a promise and not the config, and the preparation has to refuse it
  // with an error that says so.
  script = "async function main(c) { return c; }";
  built = h.run(prepareRealProfile(in, f::VortaConfig{}, setup));
  ASSERT_TRUE(built);
  ASSERT_FALSE(*built);
  EXPECT_NE(built->error().Message().find("promise"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::profiles
