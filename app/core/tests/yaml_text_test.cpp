// The YAML writer: hostile texts as values and keys read back unchanged by
// yaml-cpp and by the real core, and the text form of each kind.
#include "core/yaml_text.hpp"
#include "core_testing.hpp"
#include "yaml_round_trip.hpp"

#include "state/settings_notifiers.hpp"

namespace tarvix::core {
namespace {

using namespace testing;
namespace bj = boost::json;

// Both round-trip tests index this list to pair each text with a neighbour, so the order decides
// which combinations are tried. Some entries differ by one line break on purpose: "ends\n" still
// fits a literal block, while "ends\n\n" has to be quoted because "|" keeps one break.
const std::vector<std::string> kHostile = {
    "a\nb: c",        "x\": y",      "back\\slash",   "cr\r\nlf",  "tab\there", "\x01\x7f",   "line\u2028sep",
    "nel\u0085",      "bom\ufeff",   "#comment",      "- item",    "key: v\n  injected: 1", "",
    " leading",       "trailing ",   "\n\n",          "ends\n",    "ends\n\n", "\nstarts", "null",      "true",
    "1e3",            "0x10",        "~",             "'",         "&anchor",  "*alias",   "!tag",      "%",
    "@",              "`",           "{a: 1}",        "[1]",       "|",        ">",        "ü",         "🛬 Landing",
    "a\n  b\n\tc\n",  "multi\nline", "x\n \ny",       "x\n\ny",    "---",      "...",      "? q",       ": v",
    "k: v",           "a #b",        "yes",           "No",        "ON",       "=",        "<<"};

TEST(YamlText, HostileTextsReadBackUnchanged) {
  bj::object doc;
  bj::array list;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    // The modulo wraps the last text, "<<", round to the first, so each text serves once as a key
    // and once as another key's value.
    doc[kHostile[i]] = kHostile[(i + 1) % kHostile.size()];
    list.push_back(bj::string(kHostile[i]));
    list.push_back(bj::object{{kHostile[i], bj::array{bj::string(kHostile[i])}}});
  }
  doc["list"] = std::move(list);
  // Both keys pass the writer's limit of 1000: the first as 1500 plain characters, the second as
  // 2402 once its 1200 quotes are escaped and enclosed.
  doc[std::string(1500, 'k')] = bj::object{{std::string(1200, '"'), bj::array{1, 2}}};  // explicit keys
  // One value for each number kind: 18446744073709551615 is above the signed 64-bit range, and 2.0
  // must come back as a fraction, not as the integer 2.
  doc["kinds"] = bj::object{{"n", nullptr}, {"t", true}, {"f", false}, {"i", -42}, {"u", 18446744073709551615ull},
                            {"d", 1.5}, {"whole", 2.0}, {"empty-map", bj::object()}, {"empty-list", bj::array()}};
  const std::string text = encodeYaml(doc);
  YAML::Node n = YAML::Load(text);
  std::string why;
  EXPECT_TRUE(sameAsYaml(doc, n, &why)) << why << "\n" << text;
  for (const auto& s : kHostile) {
    // A text at the top level takes encodeYaml's own literal block branch, which the document
    // above does not reach.
    bj::value v = bj::string(s);
    YAML::Node one = YAML::Load(encodeYaml(v));
    EXPECT_TRUE(sameAsYaml(v, one, &why)) << why;
  }
}

TEST(YamlText, TheTextForms) {
  struct Case {
    const char* json;
    const char* yaml;
  };
  // Compared byte for byte, since a round trip would accept any equivalent YAML. Keys keep the
  // order of the JSON, so the expected texts follow it.
  const Case cases[] = {
      {R"({})", "{}\n"},
      {R"([])", "[]\n"},
      {R"({"a":1,"b":[true,null],"c":{},"d":[]})", "a: 1\nb:\n  - true\n  - null\nc: {}\nd: []\n"},
      {R"({"s":"x\"y\\z","e":""})", "s: \"x\\\"y\\\\z\"\ne: \"\"\n"},
      {R"({"block":"one\ntwo\n","strip":"one\ntwo"})", "block: |\n  one\n  two\nstrip: |-\n  one\n  two\n"},
      {R"([{"name":"n","port":1},[1,2]])", "- name: \"n\"\n  port: 1\n- - 1\n  - 2\n"},
      {R"({"true":1,"1a":2,"a b":3,"ok-key_1.x/y":4})", "\"true\": 1\n\"1a\": 2\n\"a b\": 3\nok-key_1.x/y: 4\n"},
      {R"({"ctl":"\u0001\t"})", "ctl: \"\\u0001\\t\"\n"},
      {R"({"d":2.0,"e":0.1})", "d: 2.0\ne: 0.1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeYaml(bj::parse(c.json)), c.yaml) << c.json;
}

// The real core reads what the writer wrote: a subscription's texts stay
// texts, the document gains no key.
TEST(YamlText, TheRealCoreReadsTheSameDocument) {
  Harness h;
  FixedServiceManager manager;
  CoreController controller(h.services, manager, realCoreOptions());
  ASSERT_TRUE(h.run(controller.connectCore()));
  ASSERT_EQ(h.container.read(state::coreStatusProvider), foundation::CoreStatus::connected);
  ASSERT_TRUE(*h.run(controller.initCore()));

  bj::object doc;
  bj::array proxies;
  bj::object extra;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    // The empty text is left out as a name and as a key, but still occurs as a list value: entry 9
    // is paired with entry 12.
    if (kHostile[i].empty()) continue;
    proxies.push_back(bj::object{{"name", kHostile[i]}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1}});
    extra[kHostile[i]] = bj::array{bj::string(kHostile[i]), bj::string(kHostile[(i + 3) % kHostile.size()])};
  }
  // Copied, not moved: the comparison below still needs the originals.
  doc["proxies"] = proxies;
  doc["sub-rules"] = extra;
  doc["global-ua"] = "ua\nmixed-port: 1";
  const std::string path = (h.dir / "hostile.yaml").string();
  krav::testsupport::WriteFile(path, encodeYaml(doc));
  auto read = h.run(controller.getProfileConfig(path));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->type, foundation::ResultType::success) << read->message;
  const auto& got = read->data->value().as_object();
  const auto& back = got.at("proxies").as_array();
  ASSERT_EQ(back.size(), proxies.size());
  for (std::size_t i = 0; i < back.size(); ++i)
    EXPECT_EQ(back[i].at("name"), proxies[i].at("name")) << i;
  // Object equality ignores key order, so this holds even if the core returns the map in another
  // order.
  EXPECT_EQ(got.at("sub-rules"), bj::value(extra));
  EXPECT_EQ(got.at("global-ua"), "ua\nmixed-port: 1");
  // These are the keys that "key: v\n  injected: 1" and "a\nb: c" would create if a line break
  // could end their text.
  EXPECT_FALSE(got.contains("injected"));
  EXPECT_FALSE(got.contains("b"));
  h.run(controller.launcher().shutdownConnector());
}

}  // namespace
}  // namespace tarvix::core
