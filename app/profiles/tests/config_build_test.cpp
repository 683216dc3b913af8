// The core configuration build as a table: each case's profile goes through
// the real core's getConfig, the build, YAML, encryption and the real
// core's validateConfig, and its values are checked.
#include "profiles/config_prepare.hpp"

#include "foundation/json.hpp"
#include "profiles_testing.hpp"
#include "state/profile_providers.hpp"

#include <boost/json.hpp>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace bj = boost::json;

// The loop puts each case's text behind these lines, so a case's profile starts at a top-level key
// and brings no proxies or proxy-groups of its own. The names s1 and Proxies are what the rules of
// the cases can aim at.
constexpr const char* kBase =
    "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: Proxies, type: select, proxies: [s1, DIRECT]}\n";

// One row of the table. The rows use designated initializers, so a new field has to be filled in
// the order of declaration here; a field left out keeps its default.
struct BuildCase {
  std::string name;
  std::string profile;  // after kBase
  // The default does nothing rather than being empty, because the loop calls patch without testing
  // it and an empty std::function would throw.
  std::function<void(f::VortaConfig&)> patch = [](f::VortaConfig&) {};
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<std::string> added;
  std::vector<std::string> directHosts;
  // Left unset, the flag is not compared at all; that differs from false, which demands that the
  // profile's own DNS was kept.
  std::optional<bool> appDns;  // whether the build reports the app's DNS block in use
  std::function<void(const bj::object&)> check;
};

// Copies a JSON array of texts. as_array and as_string throw on another kind of value, so a number
// among the texts is an error here and not a silent conversion. In the table that exception ends
// up in the loop's catch.
std::vector<std::string> textList(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

class ConfigBuild : public ProfilesWorld {};

// Sixty-four lower-case hex digits, the same shape that controllerSecret makes.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each row takes the same path: its profile is encrypted to disk, built with the row's patch and
// inputs, checked as JSON, then written as encrypted YAML that the core validates and reads back.
TEST_F(ConfigBuild, EveryCasePassesTheRealCore) {
  startCore();
  const std::string profilesDir = (fs::path(home()) / "profiles").string();
  // The checks look at the built object, before it becomes YAML. They see the configuration and no
  // loop state, except where the loop itself adds checks for a row.
  const std::vector<BuildCase> cases = {
      {.name = "no dns in the profile: the app's, with system:// last",
       .profile = "rules:\n  - MATCH,Proxies\n",
       .appDns = true,
       .check =
           [](const bj::object& c) {
             auto ns = textList(c.at("dns").at("nameserver"));
             EXPECT_EQ(ns.back(), "system://");
             EXPECT_EQ(std::count(ns.begin(), ns.end(), "system://"), 1);
             EXPECT_EQ(c.at("dns").at("enhanced-mode"), "fake-ip");
             EXPECT_EQ(c.at("dns").at("nameserver-policy").at("geosite:cn").as_string(), f::kDefaultDohServer);
           }},
      {.name = "profile dns kept, system:// appended once",
       .profile = "dns:\n  enable: true\n  ipv6: true\n  nameserver: [223.5.5.5]\nrules:\n  - MATCH,DIRECT\n",
       .appendSystemDns = true,
       .appDns = false,
       .check =
           [](const bj::object& c) {
             // The profile's one server stays in front and the appended entry follows, which makes
             // two in all.
             EXPECT_EQ(textList(c.at("dns").at("nameserver")),
                       (std::vector<std::string>{"223.5.5.5", "system://"}));
             EXPECT_EQ(c.at("ipv6"), true);  // the profile's DNS ipv6 wins
           }},
      {.name = "override replaces an enabled profile dns",
       .profile = "dns:\n  enable: true\n  nameserver: [223.5.5.5]\n",
       .patch =
           [](f::VortaConfig& p) {
             auto d = p.dns;
             // A policy value with a comma becomes a list with the blanks trimmed, here two
             // addresses; a value without one stays a plain text and does not become a list of
             // one.
             d.nameserverPolicy = {{"+.corp", "10.0.0.1, 10.0.0.2"}, {"one", "1.1.1.1"}};
             p.dns = d;
           },
       .overrideDns = true,
       .appDns = true,
       .check =
           [](const bj::object& c) {
             auto ns = textList(c.at("dns").at("nameserver"));
             EXPECT_EQ(std::count(ns.begin(), ns.end(), "system://"), 0);
             EXPECT_EQ(textList(c.at("dns").at("nameserver-policy").at("+.corp")),
                       (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
             EXPECT_EQ(c.at("dns").at("nameserver-policy").at("one"), "1.1.1.1");
             // This profile has no rules key. The build still writes an empty array, so
             // at("rules") finds something to read.
             EXPECT_TRUE(c.at("rules").as_array().empty());
           }},
      {.name = "MATCH retargeting and direct hosts first",
       .profile = "rules:\n  - DOMAIN,a.example,DIRECT\n  - MATCH,Proxies\n",
       .added = {"DOMAIN-KEYWORD,video,MATCH", "DOMAIN,b.example,s1"},
       .directHosts = {"panel.example.com", "203.0.113.7", "2001:db8::1", "panel.example.com"},
       .check =
           [](const bj::object& c) {
             // The order is direct hosts, added rules, then the profile's rules, since the core
             // takes the first rule that matches. A name becomes DOMAIN-SUFFIX, an IPv4 address a
             // /32 and an IPv6 address a /128, both with no-resolve. The fourth host repeats the
             // first and gives no second rule. The added target MATCH is replaced by that of the
             // profile's MATCH rule, so "DOMAIN-KEYWORD,video,MATCH" ends in Proxies, while s1
             // stays.
             EXPECT_EQ(textList(c.at("rules")),
                       (std::vector<std::string>{"DOMAIN-SUFFIX,panel.example.com,DIRECT",
                                                 "IP-CIDR,203.0.113.7/32,DIRECT,no-resolve",
                                                 "IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve",
                                                 "DOMAIN-KEYWORD,video,Proxies", "DOMAIN,b.example,s1",
                                                 "DOMAIN,a.example,DIRECT", "MATCH,Proxies"}));
             // Boost.JSON objects keep the order of insertion, so rbegin() is the key that was
             // written last.
             EXPECT_EQ(c.rbegin()->key(), "rules");  // last
           }},
      {.name = "provider caches",
       .profile = "proxy-providers:\n  web:\n    type: http\n    url: http://127.0.0.1:1/list.yaml\n"
                  "    path: ./elsewhere.yaml\n    interval: 3600\n"
                  "  local:\n    type: file\n    path: ./local.yaml\n"
                  "rule-providers:\n  ads:\n    type: http\n    behavior: domain\n"
                  "    url: http://127.0.0.1:1/ads.yaml\n    interval: 3600\n",
       .check =
           [&](const bj::object& c) {
             (void)c;
           }},
      {.name = "hosts splitting and other keys",
       .profile = "hosts:\n  kept.example: 9.9.9.9\n",
       .patch =
           [](f::VortaConfig& p) {
             p.hosts = {{"two.example", "1.1.1.1, 8.8.8.8"}, {"one.example", "1.1.1.1"},
                        {"semi.example", "1.1.1.1;;8.8.4.4"}};
             p.globalUa = "";
             p.externalController = f::ExternalControllerStatus::open;
           },
       .check =
           [](const bj::object& c) {
             // The patch adds to the profile's hosts and does not replace the section.
             EXPECT_EQ(c.at("hosts").at("kept.example"), "9.9.9.9");
             EXPECT_EQ(textList(c.at("hosts").at("two.example")), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
             EXPECT_EQ(c.at("hosts").at("one.example"), "1.1.1.1");
             EXPECT_EQ(textList(c.at("hosts").at("semi.example")).size(), 2u);
             EXPECT_EQ(c.at("global-ua"), "");
             EXPECT_EQ(c.at("external-controller"), "127.0.0.1:26890");
           }},
      {.name = "sniffer ports as texts",
       .profile = "sniffer:\n  enable: true\n  sniff:\n    HTTP:\n      ports: [80, 8080-8880]\n"
                  "    TLS:\n      ports: [443]\n",
       .check =
           [](const bj::object& c) {
             // YAML reads 80 and 443 as numbers and 8080-8880 as a text; the build turns them all
             // into texts. textList would throw on a port left as a number.
             const auto& sniff = c.at("sniffer").at("sniff");
             EXPECT_EQ(textList(sniff.at("HTTP").at("ports")), (std::vector<std::string>{"80", "8080-8880"}));
             EXPECT_EQ(textList(sniff.at("TLS").at("ports")), (std::vector<std::string>{"443"}));
           }},
      {.name = "tun keys",
       .profile = "tun:\n  enable: false\n  mtu: 1400\n  strict-route: true\n",
       .patch =
           [](f::VortaConfig& p) {
             // The patch and the profile both describe the tun here, so the checks below show
             // which side each key is taken from.
             auto t = p.tun;
             t.enable = true;
             t.device = "utun9";
             t.dnsHijack = {"any:53", "tcp://any:53"};
             // This route, autoRoute and the stack are set to values that must not reach the
             // result; the checks expect an empty list, true and "mixed" in their place.
             t.routeAddress = {"10.0.0.0/8"};
             t.autoRoute = false;
             t.stack = f::TunStack::gvisor;
             p.tun = t;
           },
       .check =
           [](const bj::object& c) {
             const auto& tun = c.at("tun").as_object();
             EXPECT_EQ(tun.at("enable"), true);
             EXPECT_EQ(tun.at("device"), "utun9");
             EXPECT_EQ(tun.at("stack"), "mixed");
             EXPECT_EQ(tun.at("auto-route"), true);
             EXPECT_TRUE(tun.at("route-address").as_array().empty());
             EXPECT_EQ(textList(tun.at("dns-hijack")).size(), 2u);
             // The patch sets neither of these two by name; they come through from the profile's
             // own tun section.
             EXPECT_EQ(tun.at("mtu"), 1400);
             EXPECT_EQ(tun.at("strict-route"), true);
           }},
      {.name = "keys that open services are dropped",
       .profile = "listeners:\n  - {name: in, type: socks, port: 0, listen: 0.0.0.0}\n"
                  "authentication: [\"user:pass\"]\nskip-auth-prefixes: [0.0.0.0/0]\nbind-address: \"*\"\n"
                  "lan-allowed-ips: [0.0.0.0/0]\nlan-disallowed-ips: [10.0.0.0/8]\n"
                  "external-controller-unix: /tmp/ctl.sock\nexternal-controller-cors:\n  allow-origins: ['*']\n"
                  "secret: theirs\n",
       .check =
           [](const bj::object& c) {
             // Walks the build's own list of dropped keys, so a key added to that list is checked
             // here as well.
             for (auto key : kDroppedProfileKeys) EXPECT_FALSE(c.contains(key)) << key;
             // The profile brings "secret: theirs"; the secret handed in with the inputs has to
             // win.
             EXPECT_EQ(c.at("secret"), kSecret);
             EXPECT_EQ(c.at("external-controller"), "");
             EXPECT_EQ(c.at("allow-lan"), false);
             EXPECT_EQ(c.at("profile").at("store-selected"), false);
           }},
  };

  // Numbers both the profiles and the added rules. The first row is 101 and the fourth 104; its
  // two added rules then take 105 and 106, so the fifth row is 107.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // The profile is stored encrypted, so getConfig has to open it with the same key as this
    // codec.
    auto sealed = codec->encode(std::string(kBase) + c.profile);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(writeFileAtomically(profilesDir + "/" + std::to_string(id) + ".yaml", *sealed));
    // The container is shared by all rows. Both settings are written on every pass, so that no row
    // inherits what the one before it had switched on.
    h.container.notifier(state::overrideDnsProvider).setState(c.overrideDns);
    h.container.notifier(state::networkSettingProvider)
        .setState(h.container.read(state::networkSettingProvider).with(&f::NetworkProps::appendSystemDns,
                                                                       c.appendSystemDns));
    f::VortaConfig patch;
    // Set ahead of the row's own patch, which could therefore still choose another port.
    patch.mixedPort = 0;
    c.patch(patch);
    f::SetupState setup;
    // Fixed before the added rules advance id, so it keeps matching the name of the file written
    // above.
    setup.profileId = id;
    for (const auto& line : c.added) setup.addedRules.push_back(f::Rule{.id = ++id * 10, .value = line});
    // The inputs hold the container, the core's controller and the profile folder; the row's
    // direct hosts are passed here, not through the patch.
    PrepareInputs in{h.container, *controller, profilesDir, "Tessarvind/v1 vorta-zeph Platform/windows",
                     c.directHosts, {}};
    in.controllerSecret = kSecret;
    bool appDns = false;
    // The build reports through the last argument whether the app's DNS block was used; that
    // cannot be told from the returned object alone.
    auto built = h.run(prepareRealProfile(in, patch, setup, &appDns));
    // Two layers are tested before the value is used: the outer one is empty if the run brought no
    // result, the inner one holds the configuration or an error. cfg below refers into built,
    // which therefore has to live until the end of the pass.
    ASSERT_TRUE(built && *built) << (built ? built->error().Message() : "no end");
    const bj::object& cfg = **built;
    EXPECT_EQ(cfg.at("secret"), kSecret);
    if (c.appDns) EXPECT_EQ(appDns, *c.appDns);
    if (c.check) {
      // at() throws when a key is missing. Caught here, the exception fails this row with the
      // whole configuration in the message, and the later rows still run.
      try {
        c.check(cfg);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "check threw " << e.what() << ": " << f::jsonText(bj::value(cfg));
      }
    }
    // These checks need the profile's number, which the row's lambda cannot see. The text must
    // stay equal to the name in the table.
    if (c.name == "provider caches") {
      const auto& web = cfg.at("proxy-providers").at("web").as_object();
      // An http provider loses the path it asked for: ./elsewhere.yaml becomes
      // providers/107/proxies/ and the digest of its URL, inside the profile folder. Using
      // setup.profileId matters, as id may have moved on.
      EXPECT_EQ(web.at("path").as_string(),
                profilesDir + "/providers/" + std::to_string(setup.profileId.value()) + "/proxies/" +
                    urlDigest("http://127.0.0.1:1/list.yaml"));
      // A file provider has no URL to cache, so its path stays as the profile wrote it.
      EXPECT_EQ(cfg.at("proxy-providers").at("local").at("path"), "./local.yaml");
      // This provider names no path in the profile; the build supplies one, kept apart from the
      // proxy lists by the rules folder.
      EXPECT_NE(std::string(cfg.at("rule-providers").at("ads").at("path").as_string()).find("/rules/"),
                std::string::npos);
    }

    // YAML, encrypted, checked by the core.
    auto yaml = h.run(encodeYamlAsync(h.container.scheduler(), bj::value(cfg)));
    ASSERT_TRUE(yaml);
    auto file = codec->encode(*yaml);
    ASSERT_TRUE(file);
    // One file for all rows, replaced on each pass, so the core is asked about it before the next
    // row starts.
    const std::string configPath = (fs::path(home()) / "config.yaml").string();
    ASSERT_TRUE(writeFileAtomically(configPath, *file));
    auto verdict = h.run(controller->validateConfig(configPath));
    ASSERT_TRUE(verdict && *verdict) << (verdict ? verdict->error().Message() : "no end");
    // A failure prints the plain YAML, because the file on disk is encrypted and could not be read
    // by eye.
    EXPECT_EQ(**verdict, "") << *yaml;
    // The core reads back the same values.
    auto back = h.run(controller->getProfileConfig(configPath));
    ASSERT_TRUE(back && back->type == f::ResultType::success) << (back ? back->message : "");
    const auto& round = back->data->value().as_object();
    EXPECT_EQ(round.at("mixed-port"), cfg.at("mixed-port"));
    // The key differs by direction: the build writes "rules", the core hands them back as "rule".
    EXPECT_EQ(round.at("rule"), cfg.at("rules"));
    EXPECT_EQ(round.at("tun").at("dns-hijack"), cfg.at("tun").at("dns-hijack"));
  }
}

// Calls makeRealProfile directly, with no core, files or container, for inputs that the table does
// not reach.
TEST(ConfigBuildPure, EdgesWithoutTheCore) {
  bj::object raw = {{"rules", bj::array{"MATCH,"}}};
  MakeRealProfileState st;
  // The state only points at the raw configuration, so each object has to outlive the call that
  // uses it.
  st.rawConfig = &raw;
  st.defaultUA = "ua";
  st.addedRules = {f::Rule{.id = 1, .value = "DOMAIN-KEYWORD,video,MATCH"}};
  auto out = makeRealProfile(st);
  ASSERT_TRUE(out);
  // No MATCH rule with a target: the added rule goes as it is.
  EXPECT_EQ(out->at("rules").as_array()[0], "DOMAIN-KEYWORD,video,MATCH");
  EXPECT_EQ(out->at("global-ua"), "ua");

  // Not one key is present, so whatever the result holds comes from the build; rules has to exist
  // even then.
  bj::object empty;
  st.rawConfig = &empty;
  st.addedRules.clear();
  auto none = makeRealProfile(st);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->at("rules").as_array().empty());

  // Each of these keys needs an object or an array. A text in its place has to come back as a
  // failed result and not as an exception. Only one key is wrong at a time, so a failure names it.
  for (const char* key : {"tun", "dns", "hosts", "profile", "proxy-providers", "sniffer", "rules"}) {
    bj::object bad = {{key, "a text"}};
    st.rawConfig = &bad;
    EXPECT_FALSE(makeRealProfile(st)) << key;
  }

  EXPECT_EQ(urlDigest(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ConfigBuildPure, Yaml) {
  // The text "true" has to keep its quotes or it would be read back as a boolean. Every text value
  // is quoted, even plain-text.1, while numbers and null are bare. Empty containers are written as
  // {} and [], since a key with nothing behind it would mean null.
  bj::value v = bj::parse(R"({"a":{},"b":[],"c":"true","d":"x y","e":[1,{"f":null}],"g":"🛬 Landing","h":"plain-text.1"})");
  EXPECT_EQ(encodeYaml(v),
            "a: {}\nb: []\nc: \"true\"\nd: \"x y\"\ne:\n  - 1\n  - f: null\ng: \"🛬 Landing\"\nh: \"plain-text.1\"\n");
  EXPECT_EQ(encodeYaml(bj::object()), "{}\n");
  // The comparisons of the table read texts as texts.
  EXPECT_NE(bj::value("a"), "b");
  EXPECT_EQ(bj::value("a"), "a");
}

}  // namespace
}  // namespace tarvix::profiles

namespace tarvix::profiles {
namespace {

// Runs the same call twice around the writing of the profile file and collects the notices of both
// in one list, so the second half can show that success adds none.
TEST_F(ConfigBuild, ThePreviewBuildsOrShowsItsError) {
  startCore();
  auto profiles = makeProfiles(*fetcher);
  auto p = newProfile("", std::string("local"));
  ASSERT_TRUE(p);
  profiles.putProfile(*p);
  ASSERT_TRUE(settled(1));
  std::vector<std::string> notices;
  auto notify = [&](std::string_view t) { notices.emplace_back(t); };
  const std::string dir = *h.paths.profilesDirPath();
  PrepareInputs in{h.container, *controller, dir, "ua", {}, {}};

  // No file yet: the core's read error is shown, the preview is empty.
  auto missing = h.run(getProfileRealConfig(in, p->id, notify));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("read profile"), std::string::npos) << notices[0];

  // The file is named after the profile's id, which is how the build finds it.
  ASSERT_TRUE(writeFileAtomically(dir + "/" + std::to_string(p->id) + ".yaml",
                                  *codec->encode(std::string(kBase) + "rules:\n  - MATCH,Proxies\n")));
  auto built = h.run(getProfileRealConfig(in, p->id, notify));
  ASSERT_TRUE(built);
  ASSERT_FALSE(built->empty());
  // The profile sets no port; the value comes from the app's state.
  EXPECT_EQ(built->at("mixed-port"), h.container.read(state::realMixedPortProvider));
  EXPECT_EQ(built->at("rules").as_array().back(), "MATCH,Proxies");
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace tarvix::profiles

namespace tarvix::profiles {
namespace {

TEST(ConfigBuildPure, DnsOverrideEnableAndAppend) {
  for (bool enabled : {false, true})
    for (bool override : {false, true})
      for (bool append : {false, true}) {
        SCOPED_TRACE(std::to_string(enabled) + std::to_string(override) + std::to_string(append));
        bj::object raw = {{"dns", bj::object{{"enable", enabled}, {"nameserver", bj::array{"223.5.5.5"}}}}};
        MakeRealProfileState st;
        st.rawConfig = &raw;
        st.overrideDns = override;
        st.appendSystemDns = append;
        auto out = makeRealProfile(st);
        ASSERT_TRUE(out);
        auto ns = textList(out->at("dns").at("nameserver"));
        const bool kept = enabled && !override;
        EXPECT_EQ(ns.front(), kept ? "223.5.5.5" : f::kDefaultDohServer);
        // Both reasons can hold at once, as in "001", and there must still be one entry only.
        EXPECT_EQ(std::count(ns.begin(), ns.end(), "system://"), (!enabled || append) ? 1 : 0);
        if (!ns.empty() && (!enabled || append)) EXPECT_EQ(ns.back(), "system://");
        // The raw section has no fallback-filter, so its presence shows that the app's block was
        // put in.
        EXPECT_EQ(out->at("dns").as_object().contains("fallback-filter"), !kept);
      }
}

}  // namespace
}  // namespace tarvix::profiles
