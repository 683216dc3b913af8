// The app's side of the core channel, decoded from lines as the core writes
// them (compact, keys id, method, data, code; maps with sorted keys).
#include "foundation/channel.hpp"
#include "foundation/json.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tarvix::foundation {
namespace {

using testing::js;

// A reply is handled in two steps: the reader checks the shape of the line, then toResult() turns
// code and data into a Result. A failure reported by the core is therefore still a successful
// read, and only malformed lines fail in the reader.
TEST(ChannelJson, RepliesAndTheirResults) {
  auto init = fromJsonText<ActionResult>(R"({"id":"getIsInit#1","method":"getIsInit","data":true})");
  ASSERT_TRUE(init.ok()) << init.error().Message();
  // The line has no code key, so success is the default. The data stays plain JSON, here the bare
  // value true.
  EXPECT_EQ(init->code, ResultType::success);
  Result<Json> r = init->toResult();
  EXPECT_TRUE(r.isSuccess());
  EXPECT_EQ(r.data, Json(boost::json::value(true)));
  EXPECT_EQ(r.message, "");

  auto boom = fromJsonText<ActionResult>(R"({"id":"x","method":"getConfig","data":"boom","code":-1})");
  ASSERT_TRUE(boom.ok());
  EXPECT_EQ(boom->toResult(), Result<Json>::error("boom"));
  // An error without data still gets a message: the absent value becomes the text "null", while
  // the data of the result stays empty.
  auto empty = fromJsonText<ActionResult>(R"({"id":"x","method":"getConfig","code":-1})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->toResult().message, "null");
  EXPECT_EQ(empty->toResult().data, std::nullopt);

  // In turn: a number that is no known code, no method, a method in the wrong letter case, and a
  // code sent as text. Method names are matched exactly, so getconfig is not getConfig.
  const char* failing[] = {
      R"({"id":"x","method":"getConfig","data":"","code":1})",
      R"({"id":"x","data":""})",
      R"({"id":"x","method":"getconfig","data":""})",
      R"({"id":"x","method":"getIsInit","code":"0"})",
  };
  for (const char* line : failing) EXPECT_FALSE(fromJsonText<ActionResult>(line).ok()) << line;

  // Keys go out as method, data, id, code, which is not the order they came in. Reading goes by
  // key, so both orders decode alike.
  EXPECT_EQ(toJsonText(*boom), R"({"method":"getConfig","data":"boom","id":"x","code":-1})");
}

// Two requests for the same method need different ids, because the method prefix alone cannot tell
// them apart.
TEST(ChannelJson, RequestsCarryFreshIds) {
  Action a = Action::make(ActionMethod::getIsInit);
  Action b = Action::make(ActionMethod::getIsInit);
  EXPECT_TRUE(a.id.starts_with("getIsInit#"));
  EXPECT_NE(a.id, b.id);
  // The prefix has 10 characters, so the whole id is 10 + 16 + 8 = 34 long. A part whose width
  // changed with its value would break this.
  EXPECT_EQ(a.id.size(), std::string("getIsInit#").size() + 16 + 8);
  auto obj = toJson(a).as_object();
  EXPECT_EQ(obj.at("method"), "getIsInit");
  // A request without data writes the key as null instead of leaving it out. Boost.JSON objects
  // keep insertion order, so begin() below gives the key that was written first.
  EXPECT_TRUE(obj.at("data").is_null());
  EXPECT_EQ(obj.begin()->key(), "method");
}

// Events arrive wrapped twice, so decoding takes three reads: the reply, its data as a CoreEvent,
// and the data of that event as the type its kind calls for, here Delay. The outer readers leave
// the inner data as plain JSON, so a bad payload shows up only when its own reader runs.
TEST(ChannelJson, PushedEvents) {
  // A "message" reply whose data is the event.
  auto line = fromJsonText<ActionResult>(
      R"({"id":"","method":"message","data":{"type":"delay","data":{"name":"A","url":"https://t/generate_204","value":-1}},"code":0})");
  ASSERT_TRUE(line.ok());
  auto event = fromJson<CoreEvent>(line->data.value());
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->type, CoreEventType::delay);
  auto delay = fromJson<Delay>(event->data.value());
  ASSERT_TRUE(delay.ok());
  // -1 comes through as an ordinary number. A delay without a value is a different case and reads
  // as an empty optional, as the last check of this test shows.
  EXPECT_EQ(*delay, (Delay{.name = "A", .url = "https://t/generate_204", .value = -1}));

  // An unknown event type is an error and not an event to skip, and so is no type at all. For
  // Delay the url key is required but may be empty text, while value may be left out.
  EXPECT_FALSE(fromJson<CoreEvent>(js(R"({"type":"tick","data":1})")).ok());
  EXPECT_FALSE(fromJson<CoreEvent>(js(R"({"data":1})")).ok());
  EXPECT_FALSE(fromJson<Delay>(js(R"({"name":"A","value":3})")).ok());
  EXPECT_EQ(fromJson<Delay>(js(R"({"name":"A","url":""})"))->value, std::nullopt);
}

TEST(ChannelJson, ConnectionOfARequestEvent) {
  const char* tracker = R"({"chains":["DIRECT"],"download":0,"id":"9f3c","metadata":{
      "destinationGeoIP":null,"destinationIP":"93.184.216.34","destinationIPASN":"","destinationPort":"443",
      "dnsMode":"fake-ip","host":"example.com","inboundIP":"127.0.0.1","inboundName":"DEFAULT-MIXED",
      "network":"tcp","process":"curl","processPath":"/usr/bin/curl","remoteDestination":"93.184.216.34",
      "sourceGeoIP":["CN"],"sourceIP":"127.0.0.1","sourceIPASN":"","sourcePort":"51234","specialProxy":"",
      "specialRules":"","type":"HTTP Connect","uid":1000},
      "providerChains":[""],"rule":"Match","rulePayload":"","start":"2025-03-07T09:05:02.123456789+08:00",
      "upload":1024})";
  auto t = fromJsonText<TrackerInfo>(tracker);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->id, "9f3c");
  EXPECT_EQ(t->upload, 1024);
  // uid is a number on the wire while ports are text, so 443 is compared as a string.
  EXPECT_EQ(t->metadata.uid, 1000);
  EXPECT_EQ(t->metadata.destinationPort, "443");
  EXPECT_EQ(t->metadata.dnsMode, DnsMode::fakeIp);
  EXPECT_EQ(t->metadata.sourceGeoIP, std::vector<std::string>{"CN"});
  // The core sent null here, and it reads as an empty list, so users of the record have one case
  // fewer to handle.
  EXPECT_TRUE(t->metadata.destinationGeoIP.empty());
  // The offset is applied and the fraction is cut to microseconds: 09:05:02.123456789 at +08:00
  // becomes 01:05:02 UTC plus 123 ms and 456 µs, and the last 789 ns are dropped.
  EXPECT_EQ(t->start, DateTime::utcTime(2025, 3, 7, 1, 5, 2, 123, 456));
  // The core's line carries no speeds, so they are empty and not zero. The writer then puts both
  // keys out as null.
  EXPECT_EQ(t->downloadSpeed, std::nullopt);
  EXPECT_EQ(t->uploadSpeed, std::nullopt);

  auto written = toJson(*t).as_object();
  EXPECT_TRUE(written.at("downloadSpeed").is_null());
  EXPECT_TRUE(written.at("uploadSpeed").is_null());
  // Keys the record does not hold are accepted on reading and gone on writing: providerChains
  // disappears, and the 20 metadata keys of the input come out as 17.
  EXPECT_FALSE(written.contains("providerChains"));
  EXPECT_EQ(written.at("start"), "2025-03-07T01:05:02.123456Z");
  EXPECT_EQ(written.at("metadata").as_object().size(), 17u);
  // The records are equal although the text differs from the input, because the nanoseconds and
  // extra keys were already dropped by the first read.
  EXPECT_EQ(fromJson<TrackerInfo>(toJson(*t)).value(), *t);

  // The last two lines have the needed keys but a value that does not parse: a start that is no
  // timestamp, and "fakeip" without the hyphen of "fake-ip".
  const char* failing[] = {
      R"({"chains":[],"id":"1","metadata":{},"rule":"","rulePayload":""})",           // no start
      R"({"chains":[],"id":"1","start":"2025-01-01T00:00:00Z","rule":"","rulePayload":""})",  // no metadata
      R"({"chains":[],"id":"1","metadata":{},"start":"yesterday","rule":"","rulePayload":""})",
      R"({"chains":[],"id":"1","metadata":{"dnsMode":"fakeip"},"start":"2025-01-01T00:00:00Z","rule":"","rulePayload":""})",
  };
  for (const char* json : failing) EXPECT_FALSE(fromJsonText<TrackerInfo>(json).ok()) << json;
}

TEST(ChannelJson, ExternalProviders) {
  const char* list = R"([
    {"count":12,"name":"sub","path":"/home/u/.tarvix/proxies/sub.yaml","subscription-info":{"Upload":5},
     "type":"Proxy","update-at":"2025-03-07T09:05:02.5+08:00","vehicle-type":"HTTP"},
    {"count":3,"name":"ads","path":"/home/u/rules/ads.yaml","subscription-info":null,"type":"Rule",
     "update-at":"0001-01-01T00:00:00Z","vehicle-type":"File"}])";
  auto v = js(list);
  auto first = fromJson<ExternalProvider>(v.as_array()[0]);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The core's key is "Upload" with a capital letter here. The amounts it leaves out take their
  // defaults.
  EXPECT_EQ(first->subscriptionInfo, (SubscriptionInfo{.upload = 5}));
  EXPECT_EQ(first->updateAt, DateTime::utcTime(2025, 3, 7, 1, 5, 2, 500));
  EXPECT_EQ(first->providerUpdatingKey(), "provider_sub");
  auto info = toJson(*first).as_object().at("subscription-info").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : info) keys.emplace_back(kv.key());
  // All four keys are written in lower case, though the input gave a single capitalised one. The
  // reader accepts both spellings, and the round trip below depends on that.
  EXPECT_EQ(keys, (std::vector<std::string>{"upload", "download", "total", "expire"}));
  EXPECT_EQ(fromJson<ExternalProvider>(toJson(*first)).value(), *first);

  auto second = fromJson<ExternalProvider>(v.as_array()[1]);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // A null quota reads as no quota, which is different from a quota whose amounts are zero.
  EXPECT_EQ(second->subscriptionInfo, std::nullopt);
  // Year 1 has to survive as a real timestamp. Without microseconds the text has three fraction
  // digits, against six in the connection test.
  EXPECT_EQ(second->updateAt.toIso8601(), "0001-01-01T00:00:00.000Z");

  EXPECT_FALSE(fromJson<ExternalProvider>(js(R"({"name":"x","type":"Rule","vehicle-type":"File",
      "update-at":"2025-01-01T00:00:00Z"})")).ok());  // no count
  // The app's own form of the quota reads too.
  EXPECT_EQ(fromJson<SubscriptionInfo>(js(R"({"upload":1,"download":2,"total":3,"expire":4})")).value(),
            (SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4}));
}

// The order of the groups follows "all" and not the sorted "proxies" table, which would put Auto
// before GLOBAL. A and B are also listed but have plain proxy types, so they do not become groups.
TEST(ChannelJson, GroupsFromProxiesData) {
  const char* answer = R"({"all":["GLOBAL","A","B","Auto"],"proxies":{
      "A":{"type":"Shadowsocks","name":"A","udp":true},
      "Auto":{"type":"URLTest","name":"Auto","now":"A","all":["A","B"],"testUrl":"https://t/204"},
      "B":{"type":"Trojan","name":"B"},
      "GLOBAL":{"type":"Selector","name":"GLOBAL","now":"A","all":["A","C"],"hidden":true,"icon":""}}})";
  auto data = fromJsonText<ProxiesData>(answer);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  auto groups = groupsFromProxiesData(*data);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  const Group& global = (*groups)[0];
  EXPECT_EQ(global.name, "GLOBAL");
  EXPECT_EQ(global.type, GroupType::Selector);
  // GLOBAL names A and C, but C has no entry in "proxies" and is dropped, leaving one member.
  EXPECT_EQ(global.all, std::vector<Proxy>{(Proxy{.name = "A", .type = "Shadowsocks"})});
  EXPECT_EQ(global.hidden, true);
  const Group& autoGroup = (*groups)[1];
  EXPECT_EQ(autoGroup.type, GroupType::URLTest);
  EXPECT_EQ(autoGroup.all.size(), 2u);
  EXPECT_EQ(autoGroup.testUrl, "https://t/204");

  // GLOBAL is listed without an entry to build it from, which gives an empty list and not an
  // error. The "proxies" key itself is required, as the next check shows.
  ProxiesData none{.all = {"GLOBAL"}};
  EXPECT_TRUE(groupsFromProxiesData(none)->empty());
  EXPECT_FALSE(fromJsonText<ProxiesData>(R"({"all":[]})").ok());
  // Groups on the channel use type names such as "URLTest". The hyphenated "url-test" is the
  // spelling of the settings' proxy groups and is refused here.
  EXPECT_FALSE(fromJson<Group>(js(R"({"type":"url-test","name":"g"})")).ok());
}

TEST(ChannelJson, ParametersUseTheCoreKeys) {
  InitParams init{.homeDir = "/home/u/.local/share/Tarvix/Tessarvind", .version = 110,
                  .key = Secret(std::string(64, 'a'))};
  // The key is written only when kWithSecrets is passed. Text bound for the core needs the flag,
  // while the default JSON and the textOf() form must not contain the key.
  EXPECT_EQ(toJsonText(init, kWithSecrets),
            R"({"home-dir":"/home/u/.local/share/Tarvix/Tessarvind","version":110,"key":")" +
                std::string(64, 'a') + R"("})");
  EXPECT_EQ(toJsonText(init).find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(textOf(init).find(std::string(64, 'a')), std::string::npos);

  // UpdateParams::of() takes a subset of the settings, and the open controller state turns into an
  // address. The other values below are defaults, so changing a default in VortaConfig changes
  // this expected text.
  UpdateParams update = UpdateParams::of(
      VortaConfig{}.with(&VortaConfig::externalController, ExternalControllerStatus::open));
  EXPECT_EQ(toJsonText(update),
            R"({"tun":{"enable":false,"device":"Tessarvind","auto-route":false,"stack":"mixed",)"
            R"("dns-hijack":["any:53"],"route-address":[]},"mixed-port":26800,"allow-lan":false,)"
            R"("find-process-mode":"always","mode":"rule","log-level":"error","ipv6":false,)"
            R"("tcp-concurrent":true,"external-controller":"127.0.0.1:26890","unified-delay":true})");
  EXPECT_EQ(toJsonText(SetupParams{.selectedMap = {{"G", "A"}}, .testUrl = "https://t"}),
            R"({"selected-map":{"G":"A"},"test-url":"https://t"})");
  // An empty proxy name is still written, so the core gets the key with empty text.
  EXPECT_EQ(toJsonText(ChangeProxyParams{.groupName = "G", .proxyName = ""}),
            R"({"group-name":"G","proxy-name":""})");
  EXPECT_EQ(toJsonText(UpdateGeoDataParams{.geoType = "MMDB", .geoName = "geoip.metadb"}),
            R"({"geo-type":"MMDB","geo-name":"geoip.metadb"})");
  // Whole amounts are written without a decimal part, so 1024 does not become 1024.0 or 1.024E3.
  // An amount left out on reading takes its default.
  EXPECT_EQ(toJsonText(Traffic{.up = 1024, .down = 0.5}), R"({"up":1024,"down":0.5})");
  EXPECT_EQ(fromJsonText<Traffic>(R"({"up":3})").value(), (Traffic{.up = 3}));
}

}  // namespace
}  // namespace tarvix::foundation
