/*
 * Drives ApplyConfig with configs that are parsed from YAML and then mostly stripped of their
 * parsed providers or given fakes. Results are read from what the apply leaves behind: log lines,
 * the tunnel status, the provider-loaded hook and the process-wide resolver, NTP, controller and
 * cache state. Because that state outlives a single test, the fixture sets the home directory and
 * the hook before each test and clears the hook and the log output after it. A test that waits for
 * a provider registers its name with the hook recorder before it applies the config, since a fast
 * load may finish first.
 */
#include "hub/hub.hpp"

#include "adapter/group/selector.hpp"
#include "adapter/outbound/base.hpp"
#include "adapter/provider/provider.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/ntp/ntp.hpp"
#include "component/resolver/resolver.hpp"
#include "rules/provider/provider.hpp"
#include "config/config.hpp"
#include "config/executor.hpp"
#include "dns/resolver.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "tunnel/tunnel.hpp"

#include "dns/enhancer.hpp"
#include "tunnel/services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::hub {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Get;
using testsupport::LogCapture;
using testsupport::Start;
using testsupport::TempDir;

// A proxy provider whose first load takes a set time and then succeeds or
// fails; it notes the tunnel status it saw.
class FakeProvider final : public adapter::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::chrono::milliseconds delay, Error failure)
      : name_(std::move(name)), delay_(delay), failure_(std::move(failure)) {}

  size_t Count() const override { return 0; }
  awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  awaitable<::krav::Status> Initial() override {
    {
      // The lock lives in its own block so that it is released before the co_await below; a
      // std::mutex must not be held across a suspension, as the coroutine may resume on another
      // thread.
      std::lock_guard lock(mu_);
      seen_ = tunnel::Status();
    }
    if (delay_.count() > 0) co_await Sleep(delay_);
    // A default-constructed Error tests false and means success, so the same fake covers both
    // outcomes.
    if (failure_) co_return failure_;
    co_return ::krav::Status();
  }
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, adapter::provider::StatusRanges, std::string, uint32_t) override {}
  void Touch() override {}
  awaitable<::krav::Status> Update() override { co_return ::krav::Status(); }
  // The start line for this fake is expected to read "Start initial provider", while the rule
  // fake, which reports Compatible, is expected under "Start initial compatible provider".
  adapter::provider::VehicleType VehicleType() const override { return adapter::provider::VehicleType::HTTP; }
  uint32_t Version() const override { return 0; }
  std::string MarshalJSON() const override { return "{}"; }
  ::krav::Status Close() override { return {}; }

  tunnel::TunnelStatus Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
  Error failure_;
  mutable std::mutex mu_;
  // Starts as Running, a value the tests do not expect from a load, so a provider whose Initial
  // never ran fails the check for Inner.
  tunnel::TunnelStatus seen_ = tunnel::TunnelStatus::Running;
};

// A rule provider whose first load fails or succeeds at once.
class FakeRuleProvider final : public rules::provider::RuleProvider {
 public:
  FakeRuleProvider(std::string name, Error failure) : name_(std::move(name)), failure_(std::move(failure)) {}
  rules::provider::RuleBehavior Behavior() const override { return rules::provider::RuleBehavior::Domain; }
  int64_t Count() const override { return 0; }
  awaitable<::krav::Status> Initial() override {
    // Noted before the outcome is decided, so a failing load records its status too.
    seen_.store(tunnel::Status());
    if (failure_) co_return failure_;
    co_return ::krav::Status();
  }
  bool Match(Metadata&, const RuleMatchHelper&) override { return false; }
  std::string Name() const override { return name_; }
  rules::provider::ruleStrategyPtr Strategy() const override { return nullptr; }
  rules::provider::ProviderType Type() const override { return rules::provider::ProviderType::Rule; }
  awaitable<::krav::Status> Update() override { co_return ::krav::Status(); }
  rules::provider::VehicleType VehicleType() const override { return rules::provider::VehicleType::Compatible; }
  std::string MarshalJSON() const override { return "{}"; }

  tunnel::TunnelStatus Seen() const { return seen_.load(); }

 private:
  std::string name_;
  Error failure_;
  std::atomic<tunnel::TunnelStatus> seen_{tunnel::TunnelStatus::Running};
};

// Throws on a parse error, which ends the test with the parser's message instead of going on with
// an empty result. The config comes back mutable so that a test can replace its providers before
// applying it.
std::shared_ptr<config::Config> ParseConfig(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  if (!cfg.ok()) throw std::runtime_error("parse: " + cfg.error().Message());
  return std::make_shared<config::Config>(std::move(*cfg));
}

// The hook's calls, each fulfilling a promise of its name.
struct HookCalls {
  std::mutex mu;
  std::vector<std::string> names;
  std::map<std::string, std::shared_ptr<std::promise<void>>> waiting;

  // Must be called before the apply that triggers the name: a call that has already happened is
  // recorded in names but does not fulfil a promise made later. A second wait on the same name
  // replaces the first promise, and the earlier future then ends with broken_promise.
  std::future<void> WaitFor(const std::string& name) {
    std::lock_guard lock(mu);
    auto p = std::make_shared<std::promise<void>>();
    waiting[name] = p;
    return p->get_future();
  }
  void Called(const std::string& name) {
    std::lock_guard lock(mu);
    names.push_back(name);
    // A promise can be fulfilled once, so a waited-for name must be announced only once per
    // WaitFor; a second set_value would throw std::future_error.
    if (auto it = waiting.find(name); it != waiting.end()) it->second->set_value();
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
};

// Fixture that gives each test the shared home directory and a fresh hook recorder. Home() is
// defined further down because it needs g_home.
class HubApply : public ::testing::Test {
 protected:
  void SetUp() override {
    homePaths().SetHomeDir(Home().path().string());
    calls_ = std::make_shared<HookCalls>();
    // The hook captures this local shared_ptr and not the fixture, so a provider that finishes
    // late still writes to a live recorder even if the test object is gone.
    auto calls = calls_;
    executor::SetProviderLoadedHook([calls](const std::string& name) { calls->Called(name); });
  }
  void TearDown() override {
    executor::SetProviderLoadedHook(nullptr);
    // Drops a sink installed by a test, so that lines logged later do not keep going to that
    // test's recorder.
    log::SetOutput(nullptr);
  }

  static TempDir& Home();
  std::shared_ptr<HookCalls> calls_;
};

// One home for the process: the cache file, once open, stays there. It is
// removed when the last test has run.
class HomeEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { dir.reset(); }
  // Created together with the environment object, during static initialisation, so the directory
  // exists before the first SetUp asks for its path.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("krav-hub");
};
// GoogleTest takes ownership and deletes the environment itself, so it must not be deleted here.
// The call returns the base pointer it was given, which makes the static_cast back to
// HomeEnvironment valid.
HomeEnvironment* const g_home =
    static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment));

// The reference is good until HomeEnvironment::TearDown resets dir, so it must not be used after
// the tests have finished.
TempDir& HubApply::Home() { return *g_home->dir; }

// Each console line with the tunnel status at the moment it was written.
struct StatusLines {
  std::mutex mu;
  std::vector<std::pair<std::string, tunnel::TunnelStatus>> lines;

  // The index of the first line containing text, or -1.
  int Find(std::string_view text) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].first.find(text) != std::string::npos) return int(i);
    return -1;
  }
  // Passing on the -1 of a failed Find turns into a huge size_t, and at() then throws
  // std::out_of_range instead of reading outside the vector.
  tunnel::TunnelStatus StatusAt(int i) {
    std::lock_guard lock(mu);
    return lines.at(size_t(i)).second;
  }
};

TEST_F(HubApply, StepsRunInOrderThroughSuspendInnerRunning) {
  log::SetLevel(log::LogLevel::DEBUG);
  auto lines = std::make_shared<StatusLines>();
  log::SetOutput([lines](std::string_view line) {
    std::lock_guard lock(lines->mu);
    lines->lines.emplace_back(std::string(line), tunnel::Status());
  });
  // The values are chosen for the log lines they cause: mark 255 is 15 * 16 + 15 and must be
  // printed as 0xff, and the user entry brings the authentication line. With no sniffer section,
  // the sniffer is expected to report itself closed.
  auto cfg = ParseConfig(
      "log-level: debug\n"
      "routing-mark: 255\n"
      "authentication: [\"u:p\"]\n");
  auto fast = std::make_shared<FakeProvider>("fast", 0ms, Error());
  // The parsed providers stay in the map here, so others may load beside this one; the checks
  // below look for "fast" by name.
  cfg->Providers["fast"] = fast;
  auto loaded = calls_->WaitFor("fast");

  Await(ApplyConfig(cfg));
  ASSERT_EQ(loaded.wait_for(testsupport::kWait), std::future_status::ready);

  const char* order[] = {"Authentication of local server updated",
                         "Sniffer is closed", "Use routing mark: 0xff", "Start initial provider fast"};
  // Starting at -1 lets the first text sit at index 0. Each later index must be strictly greater:
  // 2, 5, 9 passes, while 2, 9, 5 fails at the third text. Find gives the first match, so a
  // repeated line is judged by its earliest appearance.
  int last = -1;
  for (const char* text : order) {
    int i = lines->Find(text);
    ASSERT_GE(i, 0) << text;
    EXPECT_GT(i, last) << text;
    last = i;
  }
  EXPECT_EQ(lines->StatusAt(lines->Find("Authentication of local server updated")), tunnel::TunnelStatus::Suspend);
  EXPECT_EQ(lines->StatusAt(lines->Find("Use routing mark: 0xff")), tunnel::TunnelStatus::Suspend);
  EXPECT_EQ(lines->StatusAt(lines->Find("Start initial provider fast")), tunnel::TunnelStatus::Inner);
  // Seen from inside Initial, so the load itself ran under Inner and not just the log line that
  // announced it.
  EXPECT_EQ(fast->Seen(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  EXPECT_EQ(log::Level(), log::LogLevel::DEBUG);
}

TEST_F(HubApply, NoProvidersReturnsWithoutWarning) {
  auto cfg = ParseConfig("log-level: info\n");
  // Capture begins after parsing, so that a warning from the parser is not counted against the
  // apply.
  LogCapture logs;
  // The parser adds its "default" provider of all outbounds; this apply
  // has no provider at all.
  cfg->Providers.clear();
  cfg->RuleProviders.clear();
  Await(ApplyConfig(cfg));
  EXPECT_FALSE(logs.Has("Start initial"));
  EXPECT_FALSE(logs.Has("provider initial loading exceeded"));
  EXPECT_EQ(logs.Count("", log::LogLevel::WARNING), 0);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
}

// The 6000 ms load outlasts the 5 s limit named in the warning by about one second. ApplyConfig
// must therefore return with the tunnel Running while the load goes on, and the hook fires
// afterwards. The delay has to stay above the limit for this path to be taken.
TEST_F(HubApply, SlowProviderIsLeftLoadingAndAnnouncesItselfLater) {
  auto cfg = ParseConfig("log-level: info\n");
  LogCapture logs;
  cfg->Providers.clear();
  cfg->Providers["slow"] = std::make_shared<FakeProvider>("slow", 6000ms, Error());
  auto loaded = calls_->WaitFor("slow");

  Await(ApplyConfig(cfg));
  EXPECT_EQ(logs.Count("provider initial loading exceeded 5s, continue without waiting", log::LogLevel::WARNING), 1);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  ASSERT_EQ(loaded.wait_for(testsupport::kWait), std::future_status::ready);
  // One entry proves that the late finish was announced once, and not a second time when the wait
  // was given up.
  EXPECT_EQ(calls_->Names(), std::vector<std::string>{"slow"});
}

// One provider fails and one succeeds in the same apply, which shows that a failure costs a
// warning but neither stops the other load nor reaches the hook.
TEST_F(HubApply, FailedProviderIsNamedAndNotAnnounced) {
  auto cfg = ParseConfig("log-level: info\n");
  LogCapture logs;
  cfg->Providers.clear();
  cfg->Providers["bad"] = std::make_shared<FakeProvider>("bad", 0ms, Error::New("boom"));
  cfg->Providers["good"] = std::make_shared<FakeProvider>("good", 0ms, Error());
  Await(ApplyConfig(cfg));
  EXPECT_EQ(logs.Count("initial proxy provider bad error: boom", log::LogLevel::WARNING), 1);
  EXPECT_FALSE(logs.Has("provider initial loading exceeded"));
  // Read without waiting on a future, so this also expects the hook to have run by the time
  // ApplyConfig completes.
  EXPECT_EQ(calls_->Names(), std::vector<std::string>{"good"});
}

TEST_F(HubApply, RuleProvidersLoadAfterProxyProvidersWhileInner) {
  auto cfg = ParseConfig("log-level: info\n");
  LogCapture logs;
  cfg->Providers.clear();
  cfg->Providers["pp"] = std::make_shared<FakeProvider>("pp", 0ms, Error());
  auto broken = std::make_shared<FakeRuleProvider>("rp-broken", Error::New("no such file"));
  auto fine = std::make_shared<FakeRuleProvider>("rp-fine", Error());
  cfg->RuleProviders["rp-broken"] = broken;
  cfg->RuleProviders["rp-fine"] = fine;
  // The rule provider is the one to wait for because it loads in the later phase; once it is
  // announced, the proxy provider's call is expected to be in the list as well.
  auto loaded = calls_->WaitFor("rp-fine");
  Await(ApplyConfig(cfg));
  ASSERT_EQ(loaded.wait_for(testsupport::kWait), std::future_status::ready);

  EXPECT_EQ(logs.Count("initial rule provider rp-broken error: no such file", log::LogLevel::WARNING), 1);
  EXPECT_EQ(logs.Count("Start initial compatible provider rp-fine", log::LogLevel::INFO), 1);
  EXPECT_EQ(broken->Seen(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(fine->Seen(), tunnel::TunnelStatus::Inner);
  auto events = logs.Events();
  auto at = [&events](std::string_view text) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].Payload.find(text) != std::string::npos) return int(i);
    return -1;
  };
  // Needed before the order check: a missing "pp" line would give -1, which is less than any real
  // index and would let the comparison pass.
  EXPECT_GE(at("Start initial provider pp"), 0);
  EXPECT_LT(at("Start initial provider pp"), at("Start initial compatible provider rp-fine"));
  auto names = calls_->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "pp"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "rp-broken"), names.end());
}

// An IPv6 literal contains colons itself, so joining "::1" and port 123 without brackets would
// give "::1:123", which reads as another address. A host name must stay without brackets.
TEST_F(HubApply, NTPServiceAddressBracketsIPv6Literals) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {{"::1", "[::1]:123"}, {"localhost", "localhost:123"}};
  for (const auto& c : cases) {
    auto cfg = ParseConfig(std::string("log-level: info\nntp: {enable: true, server: \"") + c.server +
                           "\", port: 123, interval: 30}\n");
    cfg->Providers.clear();
    Await(ApplyConfig(cfg));
    auto service = component::ntp::CurrentService();
    ASSERT_TRUE(service) << c.server;
    EXPECT_EQ(service->server.String(), c.want);
  }
  auto off = ParseConfig("log-level: info\nntp: {enable: false}\n");
  off->Providers.clear();
  // Kept from before the disabling apply, so that the same service can be compared and then
  // watched until it stops.
  auto before = component::ntp::CurrentService();
  Await(ApplyConfig(off));
  // Disabled: the running service is stopped and no new one is made.
  EXPECT_EQ(component::ntp::CurrentService(), before);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->WaitStopped(testsupport::kWait));
}

TEST_F(HubApply, DNSInstallsTheResolverSetAndDisabledClearsIt) {
  struct Mapper final : component::resolver::Enhancer {
    void StoreFakePoolState() override {}
  };
  component::resolver::SetDefaultHostMapper(std::make_shared<Mapper>());

  // The name servers are from the range reserved for documentation; the test checks which objects
  // are installed and makes no lookup of its own.
  auto on = ParseConfig("log-level: info\ndns: {enable: true, use-system-hosts: true, nameserver: [192.0.2.53], "
                        "direct-nameserver: [192.0.2.54]}\n");
  on->Providers.clear();
  LogCapture logs;
  Await(ApplyConfig(on));
  EXPECT_EQ(logs.Count("not part of this build yet", log::LogLevel::WARNING), 0);
  auto active = component::resolver::DefaultResolver();
  ASSERT_TRUE(active);
  // Expected to be true for the resolver that was just installed, so a true result must not be
  // read as a failure.
  EXPECT_TRUE(active->Invalid());
  auto set = std::dynamic_pointer_cast<dns::Resolvers>(active);
  ASSERT_TRUE(set);
  // No proxy-server servers: the main resolver stands in; the direct
  // servers give a resolver of their own.
  EXPECT_EQ(component::resolver::ProxyServerHostResolver(), set->Main);
  ASSERT_TRUE(set->DirectResolver);
  EXPECT_EQ(component::resolver::DirectHostResolver(), set->DirectResolver);
  // The outbound adapters have their own accessors for these resolvers, so they are checked
  // separately from the component-wide ones.
  EXPECT_EQ(adapter::outbound::mainResolver(), active);
  EXPECT_EQ(adapter::outbound::directTargetResolver(), set->DirectResolver);
  EXPECT_TRUE(component::resolver::UseSystemHosts());
  // The enhancer replaces the earlier host mapper and serves the tunnel;
  // the DNS service comes with it.
  auto mapper = component::resolver::DefaultHostMapper();
  ASSERT_TRUE(std::dynamic_pointer_cast<dns::ResolverEnhancer>(mapper));
  // One object serves both interfaces; the cast to the tunnel's type is needed to compare it with
  // the pointer the tunnel holds.
  EXPECT_EQ(std::dynamic_pointer_cast<tunnel::ResolverEnhancer>(mapper), tunnel::DefaultResolverEnhancer());
  EXPECT_TRUE(component::resolver::DefaultService());

  auto off = ParseConfig("log-level: info\ndns: {enable: false}\n");
  off->Providers.clear();
  Await(ApplyConfig(off));
  EXPECT_EQ(component::resolver::DefaultHostMapper(), nullptr);
  EXPECT_EQ(component::resolver::DefaultService(), nullptr);
  EXPECT_EQ(tunnel::DefaultResolverEnhancer(), nullptr);
  EXPECT_EQ(component::resolver::DefaultResolver(), nullptr);
  EXPECT_EQ(component::resolver::ProxyServerHostResolver(), nullptr);
  EXPECT_EQ(component::resolver::DirectHostResolver(), nullptr);
  EXPECT_EQ(adapter::outbound::mainResolver(), nullptr);
  // The flag is process-wide and was switched on by the first config, so it is put back by hand
  // for the tests that follow.
  component::resolver::SetUseSystemHosts(false);
}

// "debug" comes up twice, with other levels between, so the flag must follow every apply in both
// directions; one that stuck after its first change would fail a case. Port 0 lets the system pick
// a free port, while the stored address stays as configured. The relative UI path must resolve
// against the home directory.
TEST_F(HubApply, DebugLevelTurnsOnTheControllersDebugRoutes) {
  struct Case {
    const char* level;
    bool debug;
  } cases[] = {{"debug", true}, {"info", false}, {"warning", false}, {"debug", true}, {"silent", false}};
  for (const auto& c : cases) {
    auto cfg = ParseConfig(std::string("log-level: ") + c.level +
                           "\nexternal-controller: 127.0.0.1:0\nsecret: s3\n"
                           "external-ui: dash\n");
    cfg->Providers.clear();
    Await(ApplyConfig(cfg));
    auto r = route::CurrentConfig();
    EXPECT_EQ(r.IsDebug, c.debug) << c.level;
    EXPECT_EQ(r.Addr, "127.0.0.1:0");
    EXPECT_EQ(r.Secret, "s3");
    EXPECT_EQ(route::UIPath(), (Home().path() / "dash").string());
  }
}

// The selection store on and off, against a real cache.db in the home
// directory of this process.
TEST_F(HubApply, StoreSelectedRestoresSavedSelectionsOnlyWhenOn) {
  const std::string doc =
      "log-level: info\n"
      "proxy-groups:\n"
      "  - name: G\n"
      "    type: select\n"
      "    proxies: [DIRECT, REJECT]\n";
  auto cache = component::cachefile::sharedCacheFile();
  ASSERT_TRUE(cache->DB() != nullptr);
  // The shared cache file stays open for the process, so this holds only if the home directory was
  // set before its first use, which SetUp does with the same path for each test.
  EXPECT_EQ(cache->Path(), (Home().path() / "cache.db").string());
  component::cachefile::storeSelectedSwitch.store(true);
  // A member the group does not hold: it is forced in all the same.
  cache->SetSelected("G", "gone");
  cache->FlushBatch();

  // Throws if the group is missing. A group of another type yields a marker text that can never
  // equal "gone", so the final check would catch it.
  auto selectedOf = [](const config::Config& cfg) {
    auto g = cfg.Proxies.at("G");
    auto* s = dynamic_cast<adapter::group::Selector*>(g->Adapter().get());
    return s ? s->selected() : std::string("<not a selector>");
  };

  auto off = ParseConfig(doc + "profile: {store-selected: false}\n");
  // Taken from the parsed config before the apply, so the check does not depend on which member
  // the group picks by default.
  const std::string before = selectedOf(*off);
  Await(ApplyConfig(off));
  EXPECT_EQ(selectedOf(*off), before);
  EXPECT_NE(before, "gone");
  EXPECT_FALSE(component::cachefile::storeSelectedSwitch.load());
  // The apply has just switched the store off; it is turned on again before the saved map is read,
  // to show that the entry survived the run with the store off.
  component::cachefile::storeSelectedSwitch.store(true);
  auto stored = cache->SelectedMap();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("G"), "gone");

  auto on = ParseConfig(doc + "profile: {store-selected: true}\n");
  Await(ApplyConfig(on));
  // "gone" is not among the group's listed members, DIRECT and REJECT, so it can only have come
  // from the cache and not from a default choice.
  EXPECT_EQ(selectedOf(*on), "gone");
}

}  // namespace
}  // namespace krav::hub
