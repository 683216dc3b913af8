// Subscriptions from a loopback nginx against the real KravCore: they
// become encrypted profile files, and the failures (error status, rejected
// document, silent server, oversized body, repeated header, deletion during
// the download) end cleanly; an applied subscription carries traffic.
#include "profiles_core_testing.hpp"
#include "profiles_testing.hpp"
#include "profiles/backup.hpp"

#include "foundation/json.hpp"
#include "testing/nginx.hpp"

#include <thread>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// Serves the documents from a local nginx and starts the core for each test, so a test needs just
// a fetcher: the real one for nginx's answers, or a scripted one to control what is answered and
// when.
class Subscriptions : public ProfilesWorld {
 protected:
  void SetUp() override {
    // The base must be set up first, because nginx gets its folder below h.dir.
    ProfilesWorld::SetUp();
    // The text is a format string, so nginx's own braces are doubled, and {port} and {root} are
    // filled in. named.yaml sends two different file names in one header, which shows which of
    // them becomes the label.
    ASSERT_TRUE(nginx.Start(h.dir / "nginx", R"(server {{ listen 127.0.0.1:{port}; root {root};
  location = /named.yaml {{
    add_header Content-Disposition "attachment; filename*=UTF-8''%E6%B5%8B%E8%AF%95.yaml; filename=plain.yaml";
    add_header subscription-userinfo "upload=1; download=2; total=3; expire=4;";
  }}
  location = /twice.yaml {{
    add_header subscription-userinfo "upload=1";
    add_header subscription-userinfo "upload=2";
  }}
  location = /silent.yaml {{ return 204; }}
}})"));
    ts::WriteFile(nginx.Www() / "named.yaml", kDoc);
    ts::WriteFile(nginx.Www() / "twice.yaml", kDoc);
    ts::WriteFile(nginx.Www() / "plain.yaml", kDoc);
    // The list is left open, so the server answers with success and it is the validation that
    // fails.
    ts::WriteFile(nginx.Www() / "bad.yaml", "proxies: {not: [a list\n");
    // The filler is a YAML comment, so the document stays valid and its size, above 20000 bytes,
    // is the one reason to refuse it.
    ts::WriteFile(nginx.Www() / "big.yaml", std::string(kDoc) + "# " + std::string(20000, 'x') + "\n");
    startCore();
  }
  ts::Nginx nginx;
};

TEST_F(Subscriptions, ADownloadBecomesAnEncryptedProfile) {
  auto profiles = makeProfiles(*fetcher);
  auto p = newProfile(nginx.Url("named.yaml"));
  ASSERT_TRUE(p);
  // h.run wraps the task's own result: the outer layer is empty if the task did not end, and the
  // inner one holds the profile or the error. Both must be checked before the profile is used.
  auto saved = h.run(profiles.updateProfileFromUrl(*p));
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().Message() : "no end");
  EXPECT_EQ((*saved)->label, "测试.yaml");
  ASSERT_TRUE((*saved)->subscriptionInfo);
  EXPECT_EQ(*(*saved)->subscriptionInfo, (f::SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4}));
  EXPECT_TRUE((*saved)->lastUpdateDate);
  const std::string file = readAll(*h.paths.profilePath(p->id));
  ASSERT_GE(file.size(), 33u);
  // The mark starts with a zero byte, so the length 5 has to be given; without it the expected
  // string would be empty.
  EXPECT_EQ(file.substr(0, 5), std::string("\0KRE1", 5));
  EXPECT_EQ(*codec->decode(file), kDoc);
  // No plain copy is left behind.
  const fs::path plainDir = fs::path(*h.paths.tempFilePath()).parent_path() / "tarvix-plain";
  ASSERT_TRUE(fs::exists(plainDir));
  EXPECT_TRUE(fs::is_empty(plainDir));
  // The folder itself stays after the download, open to its owner alone, and the sealed profile
  // can be read and written by its owner alone.
  EXPECT_EQ(fs::status(plainDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*h.paths.profilePath(p->id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A label of the user's own stays; without headers the usage is zeros.
  auto labelled = newProfile(nginx.Url("plain.yaml"), std::string("  Work  "));
  auto second = h.run(profiles.updateProfileFromUrl(*labelled));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->label, "Work");
  EXPECT_EQ(*(*second)->subscriptionInfo, f::SubscriptionInfo{});
}

TEST_F(Subscriptions, FailuresKeepTheOldFile) {
  auto profiles = makeProfiles(*fetcher);
  auto p = newProfile(nginx.Url("named.yaml"));
  ASSERT_TRUE(p);
  { auto first = h.run(profiles.updateProfileFromUrl(*p)); ASSERT_TRUE(first && *first); }
  const std::string before = readAll(*h.paths.profilePath(p->id));

  struct Case {
    std::string path;
    std::string error;  // a part of the failure's text
  };
  const Case cases[] = {
      {"missing.yaml", "Network exception, please check your connection and try again"},
      {"bad.yaml", "yaml"},
      {"twice.yaml", "More than one value for header subscription-userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // with() changes the address in a copy and keeps the id, so each failing update aims at the
    // same profile file. The query is a marker: nginx serves the file regardless of it, and the
    // log checks at the end search for it.
    auto r = h.run(profiles.updateProfileFromUrl(p->with(&f::Profile::url, nginx.Url(c.path) + "?token=s3cr3tT0ken")));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    std::string message = r->error().Message();
    // Both texts are lowered, so that "yaml" matches however the validation's message spells it.
    std::transform(message.begin(), message.end(), message.begin(), ::tolower);
    std::string want = c.error;
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    EXPECT_NE(message.find(want), std::string::npos) << r->error().Message();
    EXPECT_EQ(readAll(*h.paths.profilePath(p->id)), before);
  }
  // The plain copies went on every path.
  const fs::path plainDir = fs::path(*h.paths.tempFilePath()).parent_path() / "tarvix-plain";
  EXPECT_TRUE(!fs::exists(plainDir) || fs::is_empty(plainDir));
  // The marker must be missing both from the app's log lines and from the log text, even though
  // the failed updates had it in their address.
  for (const auto& line : h.appLogs) EXPECT_EQ(line.find("s3cr3tT0ken"), std::string::npos) << line;
  EXPECT_TRUE(h.logText().find("s3cr3tT0ken") == std::string::npos);
}

TEST_F(Subscriptions, SilentServersAndBigBodiesEndInAnError) {
  LoopbackListener silent;  // accepts the connection, never answers
  // The limits are set before the fetcher is built with them. The fixture's own fetcher is not
  // used here.
  limits.idleTimeout = std::chrono::milliseconds(400);
  limits.maxBodyBytes = 10000;
  // A fixed DIRECT keeps these requests away from the core's ports, so the errors come from the
  // fetcher's limits alone.
  QtHttpFetcher bounded([](std::string_view) { return std::string("DIRECT"); }, {}, limits);
  auto r = h.run(bounded.get("http://127.0.0.1:" + std::to_string(silent.port) + "/sub"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Message().find("timed out"), std::string::npos) << r->error().Message();
  auto big = h.run(bounded.get(nginx.Url("big.yaml")));
  ASSERT_TRUE(big);
  ASSERT_FALSE(*big);
  EXPECT_NE(big->error().Message().find("larger than 10000 bytes"), std::string::npos) << big->error().Message();
  // The same fetcher still works after a timeout and an oversized body, so neither failure may
  // leave it stuck.
  auto fine = h.run(bounded.get(nginx.Url("plain.yaml")));
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ((*fine)->body, kDoc);
}

TEST_F(Subscriptions, AProfileDeletedDuringItsDownloadDoesNotComeBack) {
  ScriptedFetcher scripted;
  auto profiles = makeProfiles(scripted);
  auto p = newProfile("http://127.0.0.1:1/sub");
  ASSERT_TRUE(p);
  profiles.saveProfileAndSelect(*p);
  ASSERT_TRUE(settled(1));
  scripted.response = HttpResponse{.status = 200, .body = kDoc, .headers = {}};
  // The deletion runs to its end inside the download, after the update has started and before it
  // gets its answer. The update therefore has to look again whether the profile still exists
  // before it stores the document.
  scripted.beforeAnswer = [&] { h.run(profiles.deleteProfile(p->id)); };
  auto st = h.run(profiles.updateProfile(*p, true));
  ASSERT_TRUE(st);
  // The update ends, but with a failure: a good answer for a deleted profile is not a success.
  EXPECT_FALSE(*st);
  EXPECT_TRUE(settled(0));
  EXPECT_FALSE(fs::exists(*h.paths.profilePath(p->id)));
  // The updating mark must be cleared on this path too, or it would stay set for an id that no
  // longer exists.
  EXPECT_FALSE(h.container.read(state::isUpdatingProvider("profile_" + std::to_string(p->id))));
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), std::nullopt);
  // The deleted profile was the current one and there is no other to take over, so the current id
  // is empty and a stop is requested once.
  EXPECT_EQ(stopRequests, 1);
}

// The restore's hook for profiles this device cannot read: the update,
// not waited for; a failure is only logged.
TEST_F(Subscriptions, ARestoredProfileDownloadsAgainThroughTheUpdate) {
  ScriptedFetcher scripted;
  auto profiles = makeProfiles(scripted);
  auto p = newProfile("http://127.0.0.1:1/sub");
  ASSERT_TRUE(p);
  profiles.saveProfileAndSelect(*p);
  ASSERT_TRUE(settled(1));
  scripted.response = HttpResponse{.status = 200, .body = kDoc, .headers = {}};
  auto redownload = redownloadThrough(profiles, h.logger);
  // The call returns without a result, so the outcome can be seen just through the file and the
  // log, which the test polls.
  redownload(*p);
  const auto file = *h.paths.profilePath(p->id);
  EXPECT_TRUE(h.pumpUntil([&] {
    auto plain = codec->decode(readAll(file));
    return plain && *plain == kDoc;
  }, 10s));
  // Replaced after the first download has reached the file; changed earlier, it could become the
  // answer to the first request.
  scripted.response = krav::Error::New("offline");
  redownload(*p);
  EXPECT_TRUE(h.pumpUntil([&] { return h.logHas("not downloaded: "); }, 10s)) << h.logText();
  EXPECT_EQ(scripted.urls.size(), 2u);
  // The failed second attempt leaves the document of the first one in place.
  EXPECT_EQ(*codec->decode(readAll(file)), kDoc);
}

TEST_F(Subscriptions, ThePanelsSubscriptionGoesIntoTheFirstProfile) {
  auto profiles = makeProfiles(*fetcher);
  // There is no profile yet, so the sync creates one, selects it and asks for one apply.
  auto st = h.run(profiles.saveSyncedProfile(kDoc));
  ASSERT_TRUE(st && *st) << (st ? st->error().Message() : "");
  ASSERT_TRUE(settled(1));
  const auto first = h.container.read(state::profilesProvider).front();
  EXPECT_EQ(first.label, "kProxy");
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), first.id);
  EXPECT_EQ(applyRequests, 1);

  // One more comment line keeps the document valid and makes its text different, so the file shows
  // which sync wrote it last.
  const std::string other = std::string(kDoc) + "# synced again\n";
  auto renamed = first.with(&f::Profile::label, std::string("Mine"));
  profiles.putProfile(renamed);
  // The database's stream may still deliver the list from before the write:
  // once the write is committed (a second write of the row queues behind
  // it), the deliveries still queued end with the new list.
  bool mine = false;
  // Listening starts before the second write, so the delivery the test waits for cannot be missed.
  auto sub = h.container.listen(state::profilesProvider,
                                state::Listener<std::vector<f::Profile>>([&](auto&, const auto& list) {
                                  mine = list.size() == 1 && list.front().label == "Mine";
                                }));
  ASSERT_TRUE(db->profilesDao().putProfile(renamed).get());
  ASSERT_TRUE(h.pumpUntil([&] { return mine; }, 10s));
  // The second sync reuses the existing profile: the list still has one entry, the user's label
  // stays, and the new document lands under the same id.
  ASSERT_TRUE(h.run(profiles.saveSyncedProfile(other)));
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(h.container.read(state::profilesProvider).front().label, "Mine");
  EXPECT_EQ(*codec->decode(readAll(*h.paths.profilePath(first.id))), other);
  // A document the core rejects stores nothing.
  auto bad = h.run(profiles.saveSyncedProfile("proxies: {not: [a list\n"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(*codec->decode(readAll(*h.paths.profilePath(first.id))), other);
}

TEST_F(Subscriptions, UpdateAndEnsure) {
  ScriptedFetcher scripted;
  auto profiles = makeProfiles(scripted);
  auto a = newProfile("http://127.0.0.1:1/a", std::string("A"));
  // An empty address makes this a file profile, which has nothing to download from.
  auto b = newProfile("", std::string("file"));
  ASSERT_TRUE(a && b);
  profiles.saveProfileAndSelect(*a);
  profiles.saveProfileAndSelect(*b);
  ASSERT_TRUE(settled(2));
  // Saving a second profile does not take the selection away from the first.
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), a->id);
  scripted.response = HttpResponse{.status = 200, .body = kDoc, .headers = {}};
  // A missing file of a URL profile is downloaded; a file profile is not.
  auto ensured = h.run(profiles.ensureProfileFile(*a));
  // Three layers: the task ended, it had no error, and the value says whether a download took
  // place. For the file profile the last one is false, which is not a failure.
  ASSERT_TRUE(ensured && *ensured && **ensured);
  EXPECT_EQ(scripted.urls.size(), 1u);
  auto none = h.run(profiles.ensureProfileFile(*b));
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  EXPECT_EQ(scripted.urls.size(), 1u);
  auto again = h.run(profiles.ensureProfileFile(*a));
  EXPECT_FALSE(**again);  // the file is there now

  auto st = h.run(profiles.updateProfile(*a));
  ASSERT_TRUE(st && *st);
  // The count is one in total, so the saves and the earlier ensureProfileFile calls asked for no
  // apply.
  EXPECT_EQ(applyRequests, 1);  // the current profile is applied again
  ASSERT_TRUE(h.run(profiles.updateProfile(*a)));
  EXPECT_TRUE(settled(2));

  // The provider cache is a folder named after the profile's id, so the id is all that is needed
  // to find it on deletion.
  const fs::path cache = fs::path(*h.paths.profilesDirPath()) / "providers" / std::to_string(a->id);
  fs::create_directories(cache / "proxies");
  ts::WriteFile(cache / "proxies" / "x", "cached");
  h.run(profiles.deleteProfile(a->id));
  EXPECT_TRUE(settled(1));
  EXPECT_FALSE(fs::exists(cache));  // the core deleted the provider cache
  // The deleted profile was current, and the remaining one takes over, so no stop is requested.
  // Deleting the last profile does request one.
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), b->id);
  EXPECT_FALSE(fs::exists(*h.paths.profilePath(a->id)));
  EXPECT_EQ(stopRequests, 0);
}

}  // namespace
}  // namespace tarvix::profiles

#include "profiles/config_prepare.hpp"
#include "testing/proxy_peers.hpp"

#include <boost/json.hpp>

namespace tarvix::profiles {
namespace {

// Subscription to running core: the download, the build with an added rule
// and the patch's ports, config.yaml written encrypted, the core set up,
// traffic through its ports.
TEST_F(Subscriptions, AnAppliedSubscriptionCarriesTraffic) {
  // An upstream SOCKS server whose log shows the connections it was asked for; the test reads from
  // it which way the traffic took.
  ts::ProxyPeer node;
  ASSERT_TRUE(node.RunMicrosocks());
  // The profile's single rule sends everything to the group Proxies. Its first member is the node,
  // which a select group uses until another choice is made.
  ts::WriteFile(nginx.Www() / "node.yaml",
                "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " + std::to_string(node.port) +
                    "}\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [node, DIRECT]}\n"
                    "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n"
                    "rules:\n  - MATCH,Proxies\n");
  ts::WriteFile(nginx.Www() / "via-group.txt", "group\n");
  ts::WriteFile(nginx.Www() / "via-rule.txt", "rule\n");
  auto profiles = makeProfiles(*fetcher);
  auto p = newProfile(nginx.Url("node.yaml"));
  auto saved = h.run(profiles.updateProfileFromUrl(*p));
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error().Message() : "");

  f::VortaConfig patch;
  patch.mixedPort = ts::FreeLoopbackPort();
  patch.socksPort = ts::FreeLoopbackPort();
  f::SetupState setup;
  setup.profileId = p->id;
  // Added rules before the profile's: a logic rule that never matches, then
  // nginx's port DIRECT.
  setup.addedRules = {f::Rule{.id = 1, .value = "AND,((DST-PORT," + std::to_string(nginx.Port()) +
                                                 "),(PROCESS-NAME,no-such-process)),REJECT"},
                      f::Rule{.id = 2, .value = "DST-PORT," + std::to_string(nginx.Port() + 0) + ",DIRECT"}};
  // Used for both builds below, so the added rules in setup are the one thing that differs between
  // them.
  PrepareInputs in{h.container, *controller, *h.paths.profilesDirPath(), "ua", {}, {}};
  auto built = h.run(prepareRealProfile(in, patch, setup));
  ASSERT_TRUE(built && *built) << (built ? built->error().Message() : "");
  const std::string configPath = *h.paths.configYamlPath();
  // Must be finished before setupConfig, which is given no document and has the core load the
  // configuration from disk.
  auto written = h.run(writeConfigYaml(h.container.scheduler(), *codec, configPath, **built));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(readAll(configPath).substr(0, 5), std::string("\0KRE1", 5));
  auto reply = h.run(controller->setupConfig(f::SetupParams{}));
  ASSERT_TRUE(reply && *reply);
  // An empty text means the core accepted the configuration; otherwise it holds the reason.
  ASSERT_EQ(**reply, "");
  ASSERT_TRUE(**h.run(controller->startListener()));

  // The added rule wins: straight to nginx, the node sees nothing.
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(patch.mixedPort) + " " + nginx.Url("via-rule.txt")), "rule\n");
  EXPECT_EQ(nginx.Hits("via-rule.txt", 1), 1);
  EXPECT_EQ(node.Log().find(std::to_string(nginx.Port())), std::string::npos) << node.Log();

  // Without it the profile's group carries the traffic, through the socks
  // port of the patch.
  setup.addedRules.clear();
  built = h.run(prepareRealProfile(in, patch, setup));
  ASSERT_TRUE(built && *built);
  ASSERT_TRUE(*h.run(writeConfigYaml(h.container.scheduler(), *codec, configPath, **built)));
  reply = h.run(controller->setupConfig(f::SetupParams{}));
  ASSERT_EQ(**reply, "");
  EXPECT_EQ(curl("--socks5 127.0.0.1:" + std::to_string(patch.socksPort) + " " + nginx.Url("via-group.txt")),
            "group\n");
  // The node is a separate process, so its log line may appear after curl has already returned.
  ASSERT_TRUE(h.pumpUntil([&] { return node.Log().find(std::to_string(nginx.Port())) != std::string::npos; }, 5s))
      << node.Log();

  // While started, the app's own downloads go through the mixed port
  // (127.0.0.1 stays direct, "localhost" does not).
  QtHttpFetcher routed([&](std::string_view host) { return coreProxyRule(host, true, patch.mixedPort, {}); }, {});
  // The log already names nginx's port from the request before, so searching for it again would
  // prove nothing. New traffic shows as a longer log.
  const std::string before = node.Log();
  auto viaCore = h.run(routed.get("http://localhost:" + std::to_string(nginx.Port()) + "/via-group.txt"));
  ASSERT_TRUE(viaCore && *viaCore) << (viaCore ? viaCore->error().Message() : "");
  EXPECT_EQ((*viaCore)->body, "group\n");
  ASSERT_TRUE(h.pumpUntil([&] { return node.Log().size() > before.size(); }, 5s));
}

}  // namespace
}  // namespace tarvix::profiles
