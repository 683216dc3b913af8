// Host discovery on a scripted network and the manual clock: the races, the
// sources (manifests first, then DNS TXT through four resolvers), the
// retry schedule, a reset mid-run, one run shared by its callers, and the
// readers and host forms on their own.
#include "panel/discovery.hpp"
#include "panel/discovery_text.hpp"
#include "panel/envelope.hpp"
#include "panel/hosts.hpp"
#include "panel/tests/panel_testing.hpp"

#include <boost/json.hpp>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

using ::testing::HasSubstr;
using foundation::AppLogLevel;

using Answer = std::optional<DiscoveryAnswer>;

// Every request waits until the test answers it, unless `autoAnswer` gives
// an answer at once.
class ScriptedNet final : public DiscoveryNet {
 public:
  // Held by shared_ptr because the request list, the suspended get() and the test all use the same
  // object: completing answer from the test is what resumes that get().
  struct Request {
    DiscoveryClient client;
    std::string url;
    core::HttpHeaders headers;
    core::Completion<Answer> answer;
  };
  std::vector<std::shared_ptr<Request>> requests;
  // Two layers of optional carry different meanings. An empty outer value leaves the request
  // pending for the test to complete; an outer value holding an empty Answer finishes it at once
  // with no answer, as an unreachable host would.
  std::function<std::optional<Answer>(const Request&)> autoAnswer;

  // Records the request before awaiting it, so a test can find it in requests while the run is
  // suspended. An automatic answer is completed ahead of the co_await, which lets a scripted run
  // go on without any event loop.
  QCoro::Task<Answer> get(DiscoveryClient client, std::string url, core::HttpHeaders headers) override {
    auto r = std::make_shared<Request>(Request{client, std::move(url), std::move(headers), {}});
    requests.push_back(r);
    if (autoAnswer)
      if (auto a = autoAnswer(*r)) r->answer.complete(*a);
    co_return co_await r->answer;
  }
  // Keeps the order in which requests were made, so an index such as doh[0] means the first one
  // sent of that kind.
  std::vector<std::shared_ptr<Request>> of(DiscoveryClient c) const {
    std::vector<std::shared_ptr<Request>> out;
    for (const auto& r : requests)
      if (r->client == c) out.push_back(r);
    return out;
  }
  // The candidate must be spelled as in the sealed list, scheme, port and letter case included,
  // since it is compared as a URL prefix. Gives null when no such probe was sent, and the earliest
  // one when there are several.
  std::shared_ptr<Request> probeOf(std::string_view candidate) const {
    for (const auto& r : of(DiscoveryClient::probe))
      if (r->url.starts_with(std::string(candidate) + "/newapi/")) return r;
    return nullptr;
  }
};

// gtest builds a new fixture for each test, so the base URL, the request list, the clock and the
// logs do not carry over between tests.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before each test body because sealedList() and validConfig() encrypt with this
    // key. Tests about a missing key remove it again.
    api.installDiscoveryKey(testing::kTestKeyHex);
    discovery.setLogSink([this](const DiscoveryLogLine& l) { logs.push_back(l); });
  }

  // Dereferences the optional key unchecked, so it must not be called, directly or through
  // sealedList() and validConfig(), once a test has cleared the key.
  PanelKey key() const { return *api.key(); }
  // Builds the text that a manifest body or a TXT record carries: a JSON array of URLs, encrypted
  // under the fixture's key.
  std::string sealedList(const std::vector<std::string>& list) const {
    boost::json::array a(list.begin(), list.end());
    return *encryptText(boost::json::serialize(a), key());
  }
  // Passes as a panel because data decrypts under the key to a JSON object. impostor() has the
  // same outer shape and status, but its data is plain text, so a probe has to go by the
  // decryption.
  DiscoveryAnswer validConfig() const {
    const std::string payload = *encryptText(R"({"data":{"appName":"Panel"},"msg":"ok"})", key());
    return {200, boost::json::serialize(boost::json::object{{"status", 1}, {"data", payload}})};
  }
  // What any host answers: status and data, but nothing under the key.
  static DiscoveryAnswer impostor() { return {200, R"({"status":1,"data":"welcome"})"}; }

  // A token-carrying action against the current base URL.
  std::string callPanelOffline() {
    testing::ensureApplication();
    core::HttpClient client({}, {});
    // The result is tested in two steps: whether the task gave a result, then whether that result
    // is an error. Anything but an error reads as "sent", so callers should look for the error
    // text.
    auto r = testing::runTask(callPanel(
        client, api, PanelCall{.action = "sync", .params = boost::json::object{{"token", "t"}, {"safeVersion", "3.0"}}}));
    return r && !*r ? r->error().Message() : std::string("sent");
  }

  // Searches all lines since the start of the test for a substring. It proves that a line was
  // written, not when or how often.
  bool logged(std::string_view text) const {
    for (const auto& l : logs)
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are built in declaration order, so api, net, clock and hosts must stay above
  // discovery, which takes them in its constructor and is destroyed before them.
  ApiHelper api;
  ScriptedNet net;
  state::ManualScheduler clock;
  core::PanelDirectHosts hosts;
  PanelDiscovery discovery{api, net, clock,
                           DiscoverySettings{.sources = {"https://m1.example/list", "DNS://Panel.Test"},
                                             .resolvers = {"https://r1.example/resolve", "https://r2.example/resolve",
                                                           "https://r3.example/dns-query",
                                                           "https://r4.example/dns-query"}},
                           hosts};
  std::vector<DiscoveryLogLine> logs;
};

TEST_F(DiscoveryTest, ManifestListSecondCandidateWinsWhileTheFirstStillRuns) {
  const auto list = sealedList({"https://a.example", "https://B.example:8443"});
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    // The blanks and the newline around the sealed text must be trimmed before decryption, or no
    // candidate would be found.
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{200, "  " + list + "\n"});
    return std::nullopt;
  };
  // The manifest is answered at once, so this call runs on until both probes are out and stops
  // there, waiting for the test.
  auto run = core::completionOf(discovery.ensureBaseUrl());
  ASSERT_EQ(net.of(DiscoveryClient::probe).size(), 2u);
  EXPECT_FALSE(run.isCompleted());
  net.probeOf("https://B.example:8443")->answer.complete(validConfig());
  ASSERT_TRUE(run.isCompleted());
  // The base URL keeps the candidate's capital B and its port, while the direct-host set checked
  // below holds lower-case names without ports.
  EXPECT_EQ(*run.value(), "https://B.example:8443");
  // The first finishing later changes nothing.
  net.probeOf("https://a.example")->answer.complete(validConfig());
  EXPECT_EQ(api.baseUrl(), "https://B.example:8443");
  EXPECT_TRUE(api.baseUrlValidated());
  EXPECT_TRUE(logged("[discovery] 候选 2 个（来源：HTTP）"));
  // A manifest that yields candidates ends the search for sources, so no resolver is asked.
  EXPECT_TRUE(net.of(DiscoveryClient::doh).empty());
  EXPECT_EQ(hosts.view(), (std::set<std::string>{"a.example", "b.example"}));
  // The probes carry the panel's agent and a fresh encrypted "config" name.
  const auto& probe = *net.probeOf("https://a.example");
  EXPECT_EQ(probe.headers, (core::HttpHeaders{{"User-Agent", "KRAV-Client/3.0"}}));
  // Skips the 8 characters of "/newapi/", leaving the encrypted endpoint name.
  auto name = decryptText(probe.url.substr(probe.url.find("/newapi/") + 8), key());
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("config|"));
  // Known now: no request at all.
  const auto before = net.requests.size();
  auto again = core::completionOf(discovery.ensureBaseUrl());
  ASSERT_TRUE(again.isCompleted());
  EXPECT_EQ(net.requests.size(), before);
}

TEST_F(DiscoveryTest, AllCandidatesFailOnlyAfterTheLastAndFallBackUnvalidated) {
  const auto list = sealedList({"https://one.example", "https://two.example", "https://three.example"});
  int hookCalls = 0;
  discovery.setFailureHook([&] { ++hookCalls; });
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{200, list});
    return std::nullopt;
  };
  auto run = core::completionOf(discovery.discoverApiHostWithRetry(0));
  // Answered in the order two, one, three, so that list order and answer order differ when the
  // fallback is picked.
  net.probeOf("https://two.example")->answer.complete(impostor());  // answers, but not under the key
  net.probeOf("https://one.example")->answer.complete(DiscoveryAnswer{500, "{}"});
  EXPECT_FALSE(run.isCompleted());
  net.probeOf("https://three.example")->answer.complete(std::nullopt);
  ASSERT_TRUE(run.isCompleted());
  // The fallback is the first entry of the list, not the first host to answer: two.example came
  // back earlier but is not chosen.
  EXPECT_EQ(*run.value(), "https://one.example");
  EXPECT_EQ(api.baseUrl(), "https://one.example");
  EXPECT_FALSE(api.baseUrlValidated());
  // A returned fallback still counts as a failed run, so the hook fires even though a base URL is
  // set.
  EXPECT_EQ(hookCalls, 1);
  EXPECT_TRUE(logged("[discovery] 本次失败：候选全部验证失败"));
  EXPECT_TRUE(logged("[discovery] 发现失败（首次 + 0 次重试），回退首个候选: " + maskHost("https://one.example")));

  // The dialog's retry on the same failing hosts: a fallback is no success.
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    // Probes are now answered too, so the whole retry finishes inside the call below.
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{200, list});
    return Answer(impostor());
  };
  auto retry = core::completionOf(discovery.rediscoverApiHost());
  ASSERT_TRUE(retry.isCompleted());
  EXPECT_FALSE(*retry.value());
  // No token or credential goes to the unvalidated fallback.
  EXPECT_THAT(callPanelOffline(), HasSubstr("not validated"));
}

TEST_F(DiscoveryTest, DnsPassOnceManifestsFailFirstResolverEmptySecondAnswers) {
  const auto list = sealedList({"https://dns-found.example"});
  // Cut in half because a TXT record may hold several quoted strings. The reader must join them
  // without the blank between, or the text would not decrypt.
  const std::string half1 = list.substr(0, list.size() / 2), half2 = list.substr(list.size() / 2);
  // Type 5 is a CNAME, which must be passed over, and type 16 is the TXT record that carries the
  // list.
  const std::string txtBody = boost::json::serialize(boost::json::object{
      {"Status", 0},
      {"Answer", boost::json::array{boost::json::object{{"type", 5}, {"data", "alias.example."}},
                                    boost::json::object{{"type", 16}, {"data", "\"" + half1 + "\" \"" + half2 + "\""}}}}});
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{404, "gone"});
    if (r.client == DiscoveryClient::probe) return Answer(validConfig());
    return std::nullopt;
  };
  // Zero retries make this a single pass, so the clock is not needed.
  auto run = core::completionOf(discovery.ensureBaseUrl(0));
  const auto doh = net.of(DiscoveryClient::doh);
  ASSERT_EQ(doh.size(), 4u);  // all four at once
  EXPECT_THAT(doh[0]->url, HasSubstr("name=Panel.Test"));  // the name keeps its letters
  EXPECT_THAT(doh[0]->url, HasSubstr("type=TXT"));
  // Checks position 0, so Accept must stay the first header of a DoH request.
  EXPECT_EQ(doh[0]->headers[0], (std::pair<std::string, std::string>{"Accept", "application/dns-json"}));
  // A well-formed reply without records does not settle the race; the run goes on waiting for
  // another resolver.
  doh[0]->answer.complete(DiscoveryAnswer{200, R"({"Status":0,"Answer":[]})"});
  EXPECT_FALSE(run.isCompleted());
  doh[1]->answer.complete(DiscoveryAnswer{200, txtBody});
  // Complete while the third and fourth resolvers are still unanswered: the first usable reply is
  // enough.
  ASSERT_TRUE(run.isCompleted());
  EXPECT_EQ(*run.value(), "https://dns-found.example");
  EXPECT_TRUE(logged("[discovery] HTTP manifest 无候选 → 尝试 DNS(DoH)"));
  EXPECT_TRUE(logged("[discovery] 候选 1 个（来源：DNS）"));
  EXPECT_TRUE(logged("[discovery] DoH 命中: "));
}

TEST_F(DiscoveryTest, RetriesWaitTwoThreeFiveSecondsThenOfferTheDialog) {
  int hookCalls = 0;
  discovery.setFailureHook([&] { ++hookCalls; });
  // The explicit Answer(...) matters here. A bare std::nullopt would leave the requests pending,
  // and the run would not reach its first wait.
  net.autoAnswer = [](const ScriptedNet::Request&) -> std::optional<Answer> { return Answer(std::nullopt); };
  auto run = core::completionOf(discovery.ensureBaseUrl(3));
  // With one HTTP source, the number of manifest requests equals the number of passes started.
  auto manifests = [&] { return net.of(DiscoveryClient::manifest).size(); };
  EXPECT_EQ(manifests(), 1u);
  // Each wait is split 1 ms before its end. After 1999 ms there is still one pass, and 1 ms more
  // starts the second; 2999 + 1 and 4999 + 1 do the same for the waits of 3 s and 5 s.
  const std::pair<std::chrono::milliseconds, std::size_t> steps[] = {
      {1999ms, 1}, {1ms, 2}, {2999ms, 2}, {1ms, 3}, {4999ms, 3}, {1ms, 4}};
  for (const auto& [step, want] : steps) {
    clock.advance(step);
    EXPECT_EQ(manifests(), want);
    // The run may finish only in the step that starts the fourth pass, not during a wait.
    EXPECT_FALSE(run.isCompleted() && want < 4);
  }
  ASSERT_TRUE(run.isCompleted());
  // No pass produced a candidate, so there is nothing to fall back to and the result is empty.
  EXPECT_EQ(*run.value(), std::nullopt);
  std::vector<std::string> retries;
  for (const auto& l : logs)
    if (l.level == AppLogLevel::warn && l.text.find("次自动重试") != std::string::npos) retries.push_back(l.text);
  EXPECT_EQ(retries, (std::vector<std::string>{"[discovery] 第 1/3 次自动重试，2s 后开始",
                                               "[discovery] 第 2/3 次自动重试，3s 后开始",
                                               "[discovery] 第 3/3 次自动重试，5s 后开始"}));
  EXPECT_TRUE(logged("[discovery] 发现失败（首次 + 3 次重试），无候选"));
  // Once for the whole run, not once for each of the four failed passes.
  EXPECT_EQ(hookCalls, 1);
  EXPECT_FALSE(discovery.runInFlight());
  // From the third retry on the delay stays at 5 s.
  const std::chrono::seconds five[] = {2s, 3s, 5s, 5s, 5s};
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(retryDelay(n), five[n - 1]);
}

TEST_F(DiscoveryTest, UserRetryWhileTheOldRunWaitsResetsIt) {
  const auto list = sealedList({"https://late.example"});
  bool reachable = false;
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    // Captured by reference, so setting reachable later changes the answers for both the waiting
    // run and the new one.
    if (!reachable) return Answer(std::nullopt);
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{200, list});
    return Answer(validConfig());
  };
  auto old = core::completionOf(discovery.ensureBaseUrl(3));
  ASSERT_EQ(clock.pendingTimers(), 1u);  // waiting 2 s before retry 1
  reachable = true;
  auto retry = core::completionOf(discovery.rediscoverApiHost());
  ASSERT_TRUE(retry.isCompleted());
  EXPECT_TRUE(*retry.value());
  EXPECT_EQ(api.baseUrl(), "https://late.example");
  // Wakes the old run from its wait. It must notice the reset and end with an empty result instead
  // of starting another pass.
  clock.advance(2s);
  ASSERT_TRUE(old.isCompleted());
  EXPECT_EQ(*old.value(), std::nullopt);
  EXPECT_TRUE(logged("[discovery] 本轮发现被重置打断，放弃"));
  EXPECT_EQ(api.baseUrl(), "https://late.example");  // left as the new run set it
}

TEST_F(DiscoveryTest, ConcurrentCallersShareOneRun) {
  const auto list = sealedList({"https://shared.example"});
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    if (r.client == DiscoveryClient::manifest) return Answer(DiscoveryAnswer{200, list});
    // Leaving the probe pending keeps the first run in flight while the second caller arrives.
    return std::nullopt;
  };
  auto first = core::completionOf(discovery.ensureBaseUrl());
  auto second = core::completionOf(discovery.ensureBaseUrl());
  EXPECT_EQ(net.of(DiscoveryClient::manifest).size(), 1u);
  ASSERT_EQ(net.of(DiscoveryClient::probe).size(), 1u);
  net.of(DiscoveryClient::probe)[0]->answer.complete(validConfig());
  ASSERT_TRUE(first.isCompleted() && second.isCompleted());
  EXPECT_EQ(*first.value(), "https://shared.example");
  EXPECT_EQ(*second.value(), "https://shared.example");
  // The shared run must be cleared when it ends, or later callers would join a finished one.
  EXPECT_FALSE(discovery.runInFlight());
}

TEST_F(DiscoveryTest, WithoutAKeyTheRunSaysSoAndFindsNothing) {
  api.setKey(std::nullopt);
  std::vector<std::string> appLogs;
  foundation::attachAppLog([&](const foundation::Log& l) { appLogs.push_back(l.payload); });
  net.autoAnswer = [&](const ScriptedNet::Request& r) -> std::optional<Answer> {
    // All sources reply with status 200, so it is the content that yields nothing: "AAAA" cannot
    // be decrypted without a key, and "{}" has no Answer list.
    return Answer(DiscoveryAnswer{200, r.client == DiscoveryClient::manifest ? "AAAA" : "{}"});
  };
  auto run = core::completionOf(discovery.ensureBaseUrl(0));
  // Detached before the assertions, because a failing ASSERT returns at once and would leave the
  // global log sink pointing at the destroyed appLogs.
  foundation::detachAppLog();
  ASSERT_TRUE(run.isCompleted());
  EXPECT_EQ(*run.value(), std::nullopt);
  ASSERT_FALSE(appLogs.empty());
  EXPECT_THAT(appLogs[0], HasSubstr("[HOST_DISCOVERY] key not initialized"));
  EXPECT_THAT(appLogs[0], HasSubstr("env.json"));
  EXPECT_TRUE(logged("[discovery] 本次失败：HTTP 与 DNS 均无候选地址"));
}

TEST_F(DiscoveryTest, ABuildWithoutPanelSettingsTriesOnceAndOffersNoDialog) {
  api.setKey(std::nullopt);
  // Empty settings leave no source and no resolver, so the run has nothing to ask.
  discovery.setSettings({});
  int hookCalls = 0;
  discovery.setFailureHook([&] { ++hookCalls; });
  auto run = core::completionOf(discovery.ensureBaseUrl(3));
  ASSERT_TRUE(run.isCompleted());
  EXPECT_EQ(*run.value(), std::nullopt);
  // Three retries were allowed, yet no timer is set: waiting cannot help when nothing is
  // configured.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(hookCalls, 0);
  EXPECT_TRUE(net.requests.empty());
}

TEST(DiscoveryTextTest, DohTxtReader) {
  struct Case {
    const char* name;
    // The HTTP status of the reply, not the Status field inside the DNS JSON.
    int status;
    std::string body;
    std::optional<std::string> want;
  };
  // Quotes and blanks are dropped even inside one string, so "x y" reads as xy. A reply whose text
  // is empty after that gives no value, the same as a broken one.
  const Case cases[] = {
      {"split strings", 200, R"({"Answer":[{"type":16,"data":"\"ab\" \"cd\""}]})", "abcd"},
      {"type as text", 200, R"({"Answer":[{"type":"16","data":"\"x y\""}]})", "xy"},
      {"cname ignored", 200, R"({"Answer":[{"type":5,"data":"c."},{"type":16,"data":"t"}]})", "t"},
      {"body as JSON text", 200, R"("{\"Answer\":[{\"type\":16,\"data\":\"q\"}]}")", "q"},
      {"not 200", 500, R"({"Answer":[{"type":16,"data":"t"}]})", std::nullopt},
      {"answer not a list", 200, R"({"Answer":{}})", std::nullopt},
      {"only blanks", 200, R"({"Answer":[{"type":16,"data":"\" \""}]})", std::nullopt},
      {"not JSON", 200, "<html>", std::nullopt},
      {"no data", 200, R"({"Answer":[{"type":16}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readDohTxt(c.status, c.body), c.want);
  }
  EXPECT_EQ(dohNames({"https://m", "dns:// a.b ", "DNS://C.d", "dns://", "Dns://e"}),
            (std::vector<std::string>{"a.b", "C.d", "e"}));
  // Elements that are not strings become their JSON text instead of spoiling the list; a top-level
  // value that is not an array gives no list at all.
  EXPECT_EQ(parseCandidateList(R"(["https://a", 5, null])"), (std::vector<std::string>{"https://a", "5", "null"}));
  EXPECT_EQ(parseCandidateList(R"({"a":1})"), std::nullopt);
}

TEST(DiscoveryTextTest, MaskHost) {
  testing::ensureApplication();
  // Scheme, port and path go first. An IPv4 address keeps its first number, and the short names
  // are hidden whole. The longer ones show four characters, then *** and the part from the last
  // dot: "api." + "***" + ".com". Without a dot nothing follows the stars.
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3", "10.*.*.*"},
      {"https://10.1.2.3:8443/x", "10.*.*.*"},
      {"short.io", "***"},             // 8 characters
      {"abcde.com", "***"},            // 9 characters
      {"https://api.pane.com/x", "api.***.com"},  // 12-character host, two dots
      {"  panel-host.example.org ", "pane***.org"},
      {"nodotsatalltoolong", "nodo***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskHost(in), want) << in;
}

}  // namespace
}  // namespace tarvix::panel
