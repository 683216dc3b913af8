// The old settings layout into the current records: key moves, the shared
// id map, script and profile files, and the cases that are skipped or fail.
#include "state/migration.hpp"
#include "state/settings_notifiers.hpp"

#include "foundation/json.hpp"
#include "testing/files.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace tarvix::state {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using krav::testsupport::ReadFile;
using krav::testsupport::WriteFileMaking;

// Each Fixture has its own two temporary folders and its own counter, so new ids start at 1000 in
// each run. The ids expected below therefore depend on the order in which the migration asks for
// them.
struct Fixture {
  krav::testsupport::TempDir src{"tarvix-mig-src"};
  krav::testsupport::TempDir dst{"tarvix-mig-dst"};
  std::int64_t next = 1000;
  // The nextId callback captures this, so the returned options must not outlive the fixture. The
  // clock is a fixed instant, which keeps a result from depending on when the test runs.
  LegacyMigrationOptions options() {
    return {.sourceDir = src.path().string(),
            .destinationDir = dst.path().string(),
            .nextId = [this]() -> krav::Result<std::int64_t> { return next++; },
            .now = [] { return foundation::DateTime::fromMicros(1700000000000000, true); }};
  }
  // The document goes in by mutable reference, so each run gets a newly parsed one and no test
  // relies on its content afterwards.
  krav::Result<foundation::MigrationData> run(bj::object& doc) { return migrateLegacyConfig(doc, options()); }
};

// Both parse and as_object throw on text that is not a JSON object, so a slip in a test's literal
// ends that test instead of passing for a migration failure.
bj::object parseObject(std::string_view text) { return bj::parse(text).as_object(); }

TEST(LegacyMigration, ScriptsRulesProfilesAndTheirFiles) {
  Fixture f;
  // The body holds a control byte, so the comparison at the end of the test only passes if the
  // file is copied as bytes and not read and written again as text.
  WriteFileMaking(f.src / "profiles/p1.yaml", "proxies: []\n\x01binary");
  // Two entries are there to be skipped: script s2 has no content and the last profile has no id.
  // Neither ends the run, and neither uses up a new id.
  bj::object doc = parseObject(R"({
    "scripts": [{"id": "p1", "content": "main = x => x", "label": "S"},
                {"id": "s2", "label": "no content"}],
    "rules": [{"id": "r1", "value": "DOMAIN,a.example,DIRECT"}],
    "profiles": [
      {"id": "p1", "label": "one", "autoUpdateDuration": 86400000000,
       "overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "p1"},
                     "standardOverwrite": {"addedRules": [{"id": "r2", "value": "MATCH,DIRECT"}],
                                           "disabledRuleIds": ["r1", "nope"]}}},
      {"label": "no id"}
    ],
    "currentProfileId": "p1",
    "networkProps": {"systemProxy": false}
  })");
  auto r = f.run(doc);
  ASSERT_TRUE(r) << r.error().Message();
  // One new id for the script and the profile that share "p1".
  ASSERT_EQ(r->scripts.size(), 1u);
  // Ids are given out to scripts, then rules, then profiles: script p1 takes 1000, r1 takes 1001
  // and r2, from inside the profile, takes 1002. Profile p1 then finds 1000 already mapped.
  EXPECT_EQ(r->scripts[0].id, 1000);
  EXPECT_EQ(r->scripts[0].label, "S");
  EXPECT_EQ(ReadFile(f.dst / "scripts/1000.js"), "main = x => x");
  ASSERT_EQ(r->rules.size(), 2u);
  EXPECT_EQ(r->rules[0].id, 1001);
  // A rule added by a profile ends up in the same list as the global ones; only its link tells
  // them apart.
  EXPECT_EQ(r->rules[1].id, 1002);
  ASSERT_EQ(r->profiles.size(), 1u);
  EXPECT_EQ(r->profiles[0].id, 1000);
  EXPECT_EQ(r->profiles[0].scriptId, 1000);
  EXPECT_EQ(r->profiles[0].overwriteType, foundation::OverwriteType::script);
  // Global link, added link, disabled link; "nope" has no new id.
  ASSERT_EQ(r->links.size(), 3u);
  EXPECT_FALSE(r->links[0].profileId);
  EXPECT_EQ(r->links[0].ruleId, 1001);
  EXPECT_EQ(r->links[1].profileId, 1000);
  EXPECT_EQ(r->links[1].scene, foundation::RuleScene::added);
  EXPECT_EQ(r->links[2].scene, foundation::RuleScene::disabled);
  EXPECT_EQ(r->links[2].ruleId, 1001);
  EXPECT_EQ(ReadFile(f.dst / "profiles/1000.yaml"), ReadFile(f.src / "profiles/p1.yaml"));
  EXPECT_TRUE(fs::exists(f.src / "profiles/p1.yaml"));  // the old file stays
  auto& map = *r->configMap;
  // The old string id is replaced by the new number, so the setting still points at the migrated
  // profile.
  EXPECT_EQ(map.find("currentProfileId")->value(), bj::value(1000));
  EXPECT_EQ(map.find("networkProps")->value(), bj::parse(R"({"systemProxy": false})"));
}

TEST(LegacyMigration, KeyMovesAsTable) {
  struct Case {
    const char* name;
    const char* doc;
    const char* key;
    const char* want;  // JSON of map[key]
  };
  // The flag isAccessControl is folded into the accessControl object as enable. If vpnProps
  // exists, the merged object is also put there under both accessControl and accessControlProps;
  // without vpnProps none is made up. In the same way restoreStrategy takes the value of
  // recoveryStrategy, and the old key stays beside it.
  const Case cases[] = {
      {"scripts from scriptProps", R"({"scripts": [], "scriptProps": {"scripts": [{"id":"a","content":"c","label":"l"}]}})",
       "scripts", "[]"},
      {"access control without vpnProps", R"({"accessControl": {"mode": "acceptSelected"}, "isAccessControl": true})",
       "accessControl", R"({"mode": "acceptSelected", "enable": true})"},
      {"no vpnProps added", R"({"accessControl": {}, "isAccessControl": true})", "vpnProps", "null"},
      {"vpnProps without accessControl", R"({"vpnProps": {"enable": true}})", "vpnProps",
       R"({"enable": true, "accessControlProps": null})"},
      {"vpnProps with accessControl", R"({"vpnProps": {}, "accessControl": {}, "isAccessControl": false})", "vpnProps",
       R"({"accessControl": {"enable": false}, "accessControlProps": {"enable": false}})"},
      {"appSetting missing", R"({})", "appSettingProps", R"({"restoreStrategy": null})"},
      {"appSetting moved", R"({"appSetting": {"recoveryStrategy": "override", "autoRun": true}})", "appSettingProps",
       R"({"recoveryStrategy": "override", "autoRun": true, "restoreStrategy": "override"})"},
      {"dav copied", R"({"dav": {"uri": "u"}})", "davProps", R"({"uri": "u"})"},
      {"proxiesStyle copied", R"({"proxiesStyle": {"type": "list"}})", "proxiesStyleProps", R"({"type": "list"})"},
      {"unknown current profile", R"({"currentProfileId": "gone"})", "currentProfileId", "null"},
  };
  for (const auto& c : cases) {
    Fixture f;
    bj::object doc = parseObject(c.doc);
    auto r = f.run(doc);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    const foundation::Json* got = r->configMap->find(c.key);
    // A missing key is compared as null, so a wanted "null" covers both a key that is absent and
    // one that holds null.
    bj::value v = got ? got->value() : bj::value(nullptr);
    EXPECT_EQ(v, bj::parse(c.want)) << c.name << ": " << bj::serialize(v);
  }
  // The first case runs again for its script list: the empty top-level "scripts" stays in the map
  // as it was, while the one entry under scriptProps is still migrated.
  Fixture f;
  bj::object doc = parseObject(cases[0].doc);
  auto r = f.run(doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scripts.size(), 1u);
}

TEST(LegacyMigration, DisabledRuleAddedOnlyByALaterProfile) {
  Fixture f;
  // Profile a disables r before profile b has given that rule a new id, so the lookup finds
  // nothing and the disabled link is dropped. The script id "never" matches no script and leaves b
  // without one.
  bj::object doc = parseObject(R"({"profiles": [
    {"id": "a", "autoUpdateDuration": 0, "overwrite": {"standardOverwrite": {"disabledRuleIds": ["r"]}}},
    {"id": "b", "autoUpdateDuration": 0, "overwrite": {"standardOverwrite": {"addedRules": [{"id": "r", "value": "MATCH,DIRECT"}]},
                                                       "scriptOverwrite": {"scriptId": "never"}}}]})");
  auto r = f.run(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->links.size(), 1u);
  EXPECT_EQ(r->links[0].scene, foundation::RuleScene::added);
  EXPECT_EQ(r->links[0].profileId, r->profiles[1].id);
  EXPECT_FALSE(r->profiles[1].scriptId);
}

TEST(LegacyMigration, FailuresEndTheMigration) {
  // A rule without an id fails the whole run, unlike a profile without one, which is skipped. An
  // id must also be a string, hence the failures for 5 and 1, and "profiles" must be an array.
  for (const char* doc : {R"({"rules": [{"value": "MATCH,DIRECT"}]})", R"({"rules": [{"id": 5, "value": "x"}]})",
                          R"({"profiles": [{"id": "p", "autoUpdateDuration": 0,
                               "overwrite": {"standardOverwrite": {"addedRules": [{"value": "x"}]}}}]})",
                          R"({"scripts": [{"id": 1, "content": "c", "label": "l"}]})", R"({"profiles": 3})"}) {
    Fixture f;
    bj::object o = parseObject(doc);
    EXPECT_FALSE(f.run(o)) << doc;
  }
}

// An old id that is not a plain name reads no file from outside the
// profiles folder and writes none.
TEST(LegacyMigration, AnIdThatIsNotAPlainNameCopiesNoFile) {
  Fixture f;
  // Seen from the profiles folder, "../secret.yaml" is exactly this file, so a copy that used the
  // old id as it stands would find it and the test would notice.
  WriteFileMaking(f.src / "secret.yaml", "not a profile");
  WriteFileMaking(f.src / "profiles/ok_id-1.yaml", "x");
  bj::object doc = parseObject(R"({"profiles": [{"id": "../secret", "autoUpdateDuration": 0},
                                                {"id": "ok_id-1", "autoUpdateDuration": 0}]})");
  auto r = f.run(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->profiles.size(), 2u);  // the profile stays, without its file
  EXPECT_FALSE(fs::exists(f.dst / "profiles" / (std::to_string(r->profiles[0].id) + ".yaml")));
  EXPECT_TRUE(fs::exists(f.dst / "profiles" / (std::to_string(r->profiles[1].id) + ".yaml")));
  // Letters, digits, hyphen and underscore pass. A dot, slash, space or non-ASCII letter is
  // refused, and so is the empty id.
  for (const char* id : {"../x", "a/b", "", "a.b", "ä", "a b"}) EXPECT_FALSE(isPlainLegacyId(id)) << id;
  for (const char* id : {"abc", "A-1_b", "1700000000"}) EXPECT_TRUE(isPlainLegacyId(id)) << id;
}

TEST(StoredVersion, AbsentIsZero) {
  MemoryPreferences p;
  // Nothing has been set yet, so 0 stands for a store in which no version was ever recorded.
  EXPECT_EQ(readStoredVersion(p), 0);
  ASSERT_TRUE(p.setInt(kVersionKey, 1));
  EXPECT_EQ(readStoredVersion(p), 1);
}

}  // namespace
}  // namespace tarvix::state
