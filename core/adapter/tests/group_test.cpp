// The proxy groups over in-test members and providers: member lists with
// filters and exclusions, the failure counter, the group URL test, and the
// choices of select, url-test, fallback and load-balance; group parsing
// with its errors.
#include "adapter/group/fallback.hpp"
#include "adapter/group/groupbase.hpp"
#include "adapter/group/loadbalance.hpp"
#include "adapter/group/parser.hpp"
#include "adapter/group/selector.hpp"
#include "adapter/group/urltest.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/proxy.hpp"
#include "common/json.hpp"
#include "common/structure/value.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::adapter::group {
namespace {

using namespace krav::testsupport;
using provider::VehicleType;


// A stream whose handshake goes out with the first write, which fails when
// told so.
class LateHandshake final : public StreamConn {
 public:
  LateHandshake(StreamConnPtr inner, bool failWrite) : inner_(std::move(inner)), fail_(failWrite) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The flag flips before the outcome is known, so NeedHandshake() turns false after the first
    // Write even when that write is rejected.
    sent_ = true;
    // A rejected write leaves inner_ untouched. Since fail_ is const, later writes on the same
    // stream are rejected too, not just the first.
    if (fail_) co_return Error::New("handshake rejected");
    co_return co_await inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  // The optional always holds a value here: true until the first Write, false afterwards. Reads do
  // not change it, so a stream that has only been read from still reports a pending handshake.
  std::optional<bool> NeedHandshake() const override { return !sent_.load(); }

 private:
  StreamConnPtr inner_;
  const bool fail_;
  std::atomic<bool> sent_{false};
};

// A member: alive with delay 100 for every URL until told otherwise. Dials
// connect to `target` when set, else fail with `dialError`.
class Member final : public Proxy {
 public:
  explicit Member(std::string name, AdapterType type = AdapterType::Socks5) : name_(std::move(name)), type_(type) {}

  // State is kept per URL, so a member can be dead for one URL and alive for another. The delay of
  // a dead entry stays stored but is hidden: LastDelayForTestUrl() reports 65535 for it.
  void Set(const std::string& url, bool alive, uint16_t delay = 100) {
    std::lock_guard l(mu_);
    state_[url] = {alive, delay};
  }
  void SetDialError(Error e) {
    std::lock_guard l(mu_);
    dialError_ = std::move(e);
  }
  void SetTarget(AddrPort a) {
    std::lock_guard l(mu_);
    target_ = a;
  }
  int Dials() const { return dials_.load(); }
  int Tests() const { return tests_.load(); }
  std::string LastTestURL() const {
    std::lock_guard l(mu_);
    return lastTestURL_;
  }
  void SetUDP(bool udp) { udp_ = udp; }
  // Dials hand out streams whose handshake goes with the first write.
  void SetLateHandshake(bool failFirstWrite) { lateHandshake_ = failFirstWrite ? 2 : 1; }

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr, const Metadata&) override {
    // Counted before anything can fail, so Dials() includes the refused ones.
    ++dials_;
    std::optional<AddrPort> target;
    Error err;
    {
      // The settings are copied out under the lock and the lock is released at the end of this
      // block, before the co_await below. Holding a std::mutex over a suspension could block other
      // threads, or unlock it on a thread that does not own it.
      std::lock_guard l(mu_);
      target = target_;
      err = dialError_;
    }
    // A set target wins over a set dial error: the error is used only while no target exists. With
    // neither, the dial still fails, with a generic text.
    if (!target) co_return err ? err : Error::New("fake dial");
    auto c = co_await net::socket::TcpConn::Connect(*target);
    if (!c.ok()) co_return c.error();
    StreamConnPtr s = *c;
    // The mode is loaded once, so a change during the dial cannot give a mix: 0 hands out the bare
    // stream, 1 a late handshake that works, 2 one whose writes fail.
    if (const int h = lateHandshake_.load()) s = std::make_shared<LateHandshake>(s, h == 2);
    co_return ConnPtr(adapter::outbound::NewConn(s, *this));
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr, const Metadata&) override {
    co_return Error::New("fake listen");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  ::krav::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_.load(); }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  std::shared_ptr<ProxyAdapter> Adapter() const override { return nullptr; }
  // A URL nobody has set counts as alive, which lets tests build groups without preparing each
  // member.
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard l(mu_);
    auto it = state_.find(std::string(url));
    return it == state_.end() || it->second.first;
  }
  std::vector<::krav::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  // Mirrors AliveForTestUrl(): an unknown URL gives the default 100, a dead one 65535, the largest
  // uint16_t, so a dead member never looks faster than a live one.
  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    std::lock_guard l(mu_);
    auto it = state_.find(std::string(url));
    if (it == state_.end()) return 100;
    return it->second.first ? it->second.second : 65535;
  }
  // Succeeds with the set delay when alive; a test of a member that is
  // marked "revives" brings it back.
  awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string url, const utils::IntRanges<uint16_t>&) override {
    // Failed tests are counted as well, so Tests() tells whether a group asked at all, not whether
    // the answer was good.
    ++tests_;
    // Holding the lock to the end is fine here because the body has no co_await; the coroutine
    // never suspends while it owns the mutex.
    std::lock_guard l(mu_);
    lastTestURL_ = url;
    // try_emplace leaves an existing entry as it is and creates a live one with delay 100 for a
    // new URL. The reference lets the revival below write straight back into state_.
    auto& st = state_.try_emplace(url, true, uint16_t(100)).first->second;
    if (revive_) st.first = true;
    if (!st.first) co_return Error::New("dead");
    // A delay of 0 is replaced by 100, so a successful test never reports zero.
    co_return st.second ? st.second : uint16_t(100);
  }
  void ReviveOnTest() { revive_ = true; }

 private:
  std::string name_;
  AdapterType type_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<bool, uint16_t>> state_;
  Error dialError_;
  std::optional<AddrPort> target_;
  std::string lastTestURL_;
  std::atomic<int> dials_{0};
  std::atomic<int> tests_{0};
  std::atomic<bool> udp_{true};
  // 0 means no late handshake, 1 one that succeeds, 2 one whose writes are rejected.
  std::atomic<int> lateHandshake_{0};
  // A plain bool, unlike the atomics above, so ReviveOnTest() has to be called before the member
  // is shared with other threads.
  bool revive_ = false;
};

// A provider with a list the test controls. It records what groups ask of it (touches, health
// checks, registered tasks) and does no probing, so the members' state changes only when a test
// changes it or a member is revived by its own URLTest.
class FakeProvider final : public adapter::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               adapter::provider::VehicleType vt = adapter::provider::VehicleType::HTTP)
      : name_(std::move(name)), proxies_(std::move(proxies)), vt_(vt) {}

  void Replace(std::vector<ProxyPtr> proxies) {
    std::lock_guard l(mu_);
    proxies_ = std::move(proxies);
    // The version is what tells a group that its cached member list is out of date; without the
    // bump a group could go on serving the old members after a swap.
    ++version_;
  }
  int HealthChecks() const { return checks_.load(); }
  int Touches() const { return touches_.load(); }
  struct Task {
    std::string url, expected, filter;
    uint32_t interval;
  };
  std::vector<Task> Tasks() const {
    std::lock_guard l(mu_);
    return tasks_;
  }
  // Written without the lock, so call it before any group uses the provider, as ParseRig does in
  // its constructor.
  void SetHealthCheckURL(std::string u) { hcURL_ = std::move(u); }

  size_t Count() const override {
    std::lock_guard l(mu_);
    return proxies_.size();
  }
  awaitable<void> HealthCheck() override {
    // Only the call is counted. Members keep their alive flags and delays, so a test that expects
    // a new choice after a check has to set the new state itself.
    ++checks_;
    co_return;
  }
  std::string HealthCheckURL() const override { return hcURL_; }
  awaitable<::krav::Status> Initial() override { co_return ::krav::Status(); }
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard l(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string url, adapter::provider::StatusRanges expected, std::string filter,
                               uint32_t interval) override {
    std::lock_guard l(mu_);
    // The expected ranges are stored in their text form, so a test can compare them with a literal
    // such as "200/204".
    tasks_.push_back({url, expected.String(), filter, interval});
  }
  void Touch() override { ++touches_; }
  awaitable<::krav::Status> Update() override { co_return ::krav::Status(); }
  adapter::provider::VehicleType VehicleType() const override { return vt_; }
  uint32_t Version() const override { return version_.load(); }
  std::string MarshalJSON() const override { return "{}"; }
  ::krav::Status Close() override { return {}; }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  adapter::provider::VehicleType vt_;
  std::atomic<uint32_t> version_{1};
  std::atomic<int> checks_{0};
  std::atomic<int> touches_{0};
  std::vector<Task> tasks_;
  std::string hcURL_;
};

using MemberPtr = std::shared_ptr<Member>;

MemberPtr M(std::string name, AdapterType type = AdapterType::Socks5) {
  return std::make_shared<Member>(std::move(name), type);
}
// Upcasts the typed members to the list form groups take. The test keeps its Member pointers, so
// it can change a member's state while the group is using it.
std::vector<ProxyPtr> L(const std::vector<MemberPtr>& ms) { return {ms.begin(), ms.end()}; }
std::shared_ptr<FakeProvider> P(std::string name, std::vector<ProxyPtr> ps, VehicleType vt = VehicleType::HTTP) {
  return std::make_shared<FakeProvider>(std::move(name), std::move(ps), vt);
}
std::vector<ProxyPtr> Named(const std::vector<std::string>& names, AdapterType type = AdapterType::Socks5) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) out.push_back(M(n, type));
  return out;
}
std::vector<std::string> Names(const ProxyListPtr& l) {
  std::vector<std::string> out;
  for (const auto& p : *l) out.push_back(p->Name());
  return out;
}
ProxyPtr Compatible() {
  // One shared instance serves as the empty-group fallback of all groups built here. It shows up
  // in member lists under the name "COMPATIBLE".
  static ProxyPtr p = NewProxy(outbound::NewCompatible());
  return p;
}
// The default URL equals kURL further down, so state set on a Member for kURL is the state a group
// made with these options looks at.
GroupCommonOption Opt(std::string name, std::string url = "http://t/") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = std::move(url);
  o.ExpectedStatus = "*";
  return o;
}
boost::json::object JSON(const ProxyAdapter& a) {
  auto text = a.MarshalJSON();
  EXPECT_TRUE(text.ok());
  auto v = json::Parse(*text);
  EXPECT_TRUE(v.ok());
  return v->as_object();
}
// Bounded wait for something background tasks do.
bool WaitFor(const std::function<bool()>& cond) {
  // Ten seconds is only the upper bound that turns a hang into a failed assertion; a condition
  // that already holds returns at once. The steady clock keeps the bound independent of changes to
  // the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Members

struct MembersCase {
  const char* what;
  std::string filter, excludeFilter, excludeType;
  // Adds a provider of vehicle type Compatible that holds one member, "own", to stand for proxies
  // listed in the group itself.
  bool ownProxies;
  std::vector<std::string> want;
};

// A backquote separates expressions, and each expression makes its own pass over the members. For
// "HK`JP" the first pass takes HK1, HK-JP, HK2; the second finds JP1, HK-JP, JP2 but skips HK-JP
// as already taken. "US`" ends in an empty expression, which matches any name, so nothing is left
// and the fallback stands in.
TEST(GroupBase, MembersThroughFiltersAndExclusions) {
  std::vector<MembersCase> cases = {
      {"no filter keeps every member in provider order", "", "", "", false, {"HK1", "JP1", "US1", "HK-JP", "JP2", "HK2"}},
      {"filters order by expression, each name once", "HK`JP", "", "", false, {"HK1", "HK-JP", "HK2", "JP1", "JP2"}},
      {"own proxies stay unfiltered, after the filtered", "HK`JP", "", "", true,
       {"HK1", "HK-JP", "HK2", "JP1", "JP2", "own"}},
      {"exclude filter by name", "", "JP", "", false, {"HK1", "US1", "HK2"}},
      {"trailing backquote excludes everything", "", "US`", "", false, {"COMPATIBLE"}},
      {"lookahead works", "^(?!HK)", "", "", false, {"JP1", "US1", "JP2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderList providers;
    // This provider goes in first although its member is expected last in the filtered case, so
    // the order there cannot come from the provider order alone.
    if (c.ownProxies) providers.push_back(P("g", Named({"own"}), VehicleType::Compatible));
    providers.push_back(P("a", Named({"HK1", "JP1", "US1"})));
    providers.push_back(P("b", Named({"HK-JP", "JP2", "HK2"})));
    GroupCommonOption o = Opt("g");
    o.Filter = c.filter;
    o.ExcludeFilter = c.excludeFilter;
    o.ExcludeType = c.excludeType;
    auto g = NewSelector(o, Compatible(), providers);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ(Names((*g)->GetProxies(false)), c.want);
  }
}

// The text is split at "|" and the pieces are not trimmed: " Trojan" with its leading blank
// matches no type, so "t" stays in the second case. "SOCKS5" removes "s" because M() makes Socks5
// members by default.
TEST(GroupBase, ExcludeTypeIgnoresCaseButKeepsBlanks) {
  auto members = std::vector<ProxyPtr>{M("v", AdapterType::Vmess), M("t", AdapterType::Trojan), M("s")};
  for (auto [text, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"vmess|Trojan", {"s"}}, {"vmess| Trojan", {"t", "s"}}, {"SOCKS5", {"v", "t"}}}) {
    GroupCommonOption o = Opt("g");
    o.ExcludeType = text;
    auto g = NewSelector(o, Compatible(), {P("a", members)});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(Names((*g)->GetProxies(false)), want) << text;
  }
}

TEST(GroupBase, CacheFollowsProviderVersionsAndNeverHoldsTheFallback) {
  auto prov = P("a", Named({"a", "b"}));
  GroupCommonOption o = Opt("g");
  o.Filter = "^a$";
  auto g = *NewSelector(o, Compatible(), {prov});
  auto first = g->GetProxies(false);
  // Comparing the pointers rather than the names shows that the same list object is handed out
  // while the provider's version stands still.
  EXPECT_EQ(first.get(), g->GetProxies(false).get());
  EXPECT_EQ(Names(first), std::vector<std::string>{"a"});

  prov->Replace(Named({"b", "c"}));
  // With "^a$" and no member "a", the fallback appears in the list. The next step shows that it
  // does not linger once "a" is back.
  EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  prov->Replace(Named({"a", "c"}));
  auto again = g->GetProxies(true);
  EXPECT_EQ(Names(again), std::vector<std::string>{"a"});
  // `first` still owns the old list, so its address cannot have been reused and different pointers
  // really mean a rebuilt list.
  EXPECT_NE(again.get(), first.get());
  // Of the GetProxies() calls above, only the one given true touches the provider.
  EXPECT_EQ(prov->Touches(), 1);
}

TEST(GroupBase, BadPatternFailsTheGroup) {
  GroupCommonOption o = Opt("g");
  // The first expression is valid and the second is not, so the error has to come from checking
  // each part; it quotes the part that failed.
  o.ExcludeFilter = "ok`(unclosed";
  auto g = NewSelector(o, Compatible(), {P("a", Named({"a"}))});
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().Message().find("(unclosed"), std::string::npos) << g.error().Message();
}

// One dead member does not spoil the group test: it is just missing from the map. Only when no
// member answers does the call become an error.
TEST(GroupBase, URLTestOfAllMembers) {
  auto a = M("a"), b = M("b");
  a->Set("http://x/", true, 30);
  b->Set("http://x/", false);
  auto g = *NewSelector(Opt("g"), Compatible(), {P("p", L({a, b}))});
  auto delays = Await(g->URLTest(Context::Background(), "http://x/", {}));
  ASSERT_TRUE(delays.ok());
  EXPECT_EQ(*delays, (DelayMap{{"a", 30}}));

  a->Set("http://x/", false);
  auto none = Await(g->URLTest(Context::Background(), "http://x/", {}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "get delay: all proxies timeout");
}

// ---------------------------------------------------------------------------
// Dial failures

struct FailureRig {
  std::shared_ptr<FakeProvider> prov;
  std::shared_ptr<Fallback> group;
  MemberPtr member;
  // With a single member, a group dial has nowhere else to go. timeoutMs sets the span within
  // which failures add up; a test that needs it to run out passes 1, the others can leave it at 0.
  explicit FailureRig(AdapterType type = AdapterType::Socks5, int64_t timeoutMs = 0) {
    member = M("m", type);
    prov = P("p", L({member}));
    GroupCommonOption o = Opt("fails");
    o.TestTimeout = timeoutMs;
    group = *NewFallback(o, Compatible(), {prov});
  }
  Result<ConnPtr> Dial() { return Await(group->DialContext(Context::Background(), Metadata{})); }
  // Waits until n failures were counted (the count runs on its own task).
  bool Settled(int64_t n) {
    // Compares for equality, so call it after each dial; if several dials are counted between two
    // polls, an intermediate value can be missed.
    return WaitFor([&] { return group->failedTimes() == n; });
  }
};

TEST(GroupDialFailure, FiveFailuresWithinTheWindowStartAHealthCheck) {
  FailureRig rig;
  LogCapture logs;
  // The counter's own lines are written at DEBUG, so the level has to be lowered for the capture
  // to see them.
  log::SetLevel(log::LogLevel::DEBUG);
  rig.member->SetDialError(Error::New("i/o timeout"));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(rig.Dial().ok());
    // Waiting after each dial makes sure the failures are counted one by one and the numbers in
    // the log lines below are exact.
    ASSERT_TRUE(rig.Settled(i));
  }
  EXPECT_EQ(rig.prov->HealthChecks(), 0);
  EXPECT_FALSE(rig.Dial().ok());
  // Both conditions matter: the fifth failure starts the check, and the counter must then return
  // to 0 so that a new series begins from nothing.
  ASSERT_TRUE(WaitFor([&] { return rig.prov->HealthChecks() == 1 && rig.group->failedTimes() == 0; }));
  // The log level is global, so it is put back for the tests that follow.
  log::SetLevel(log::LogLevel::INFO);
  // The first failure has a text of its own; numbered lines begin with the second, hence the loop
  // from 2 to 5.
  EXPECT_EQ(logs.Count("ProxyGroup: fails first failed", log::LogLevel::DEBUG), 1);
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(logs.Count(fmt::format("ProxyGroup: fails failed count: {}", i), log::LogLevel::DEBUG), 1) << i;
  EXPECT_EQ(logs.Count("because fails failed multiple times, activate health check", log::LogLevel::WARNING), 1);
}

TEST(GroupDialFailure, AFailureAfterTheWindowStartsAgain) {
  FailureRig rig(AdapterType::Socks5, 1);
  rig.member->SetDialError(Error::New("i/o timeout"));
  EXPECT_FALSE(rig.Dial().ok());
  ASSERT_TRUE(rig.Settled(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the 1 ms window pass
  EXPECT_FALSE(rig.Dial().ok());
  // The late failure takes the counter from 1 back to 0. It neither adds up to 2 nor counts as the
  // first failure of a new window.
  ASSERT_TRUE(rig.Settled(0));
  EXPECT_EQ(rig.prov->HealthChecks(), 0);
}

TEST(GroupDialFailure, ConnectionRefusedChecksAtOnce) {
  FailureRig rig;
  // The sentinel is wrapped the way a dialer would return it, so the group has to look through the
  // wrapping to find it.
  rig.member->SetDialError(
      wrapf(ErrConnectionRefused(), "dial tcp 127.0.0.1:1: connect: {}", ErrConnectionRefused()));
  EXPECT_FALSE(rig.Dial().ok());
  ASSERT_TRUE(WaitFor([&] { return rig.prov->HealthChecks() == 1; }));
  // A refusal skips the counting altogether: one dial is enough for a check, where other errors
  // need five.
  EXPECT_EQ(rig.group->failedTimes(), 0);
}

// The refusal is recognised by identity: a text that only reads like one is
// counted as any other failure.
TEST(GroupDialFailure, ARefusalIsKnownByIdentityNotByText) {
  FailureRig rig(AdapterType::Socks5, 1);
  rig.member->SetDialError(Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_FALSE(rig.Dial().ok());
  ASSERT_TRUE(rig.Settled(1));
  // Same words as in a real refusal, but without the sentinel inside: the counter moves to 1 and
  // no check is started.
  EXPECT_EQ(rig.prov->HealthChecks(), 0);
}

TEST(GroupDialFailure, BuiltinMembersAndUnsupportedDialsAreNotCounted) {
  // The type is fixed when the member is built, so each type needs a rig of its own.
  for (auto type : {AdapterType::Direct, AdapterType::Compatible, AdapterType::Reject}) {
    FailureRig rig(type);
    rig.member->SetDialError(Error::New("i/o timeout"));
    EXPECT_FALSE(rig.Dial().ok());
    EXPECT_EQ(rig.group->failedTimes(), 0);
  }
  FailureRig rig;
  // Wrapped like the refusal above, so an unsupported dial must also be recognised through the
  // wrapping.
  rig.member->SetDialError(wrapf(ErrNoSupport(), "wrapped: {}", ErrNoSupport()));
  EXPECT_FALSE(rig.Dial().ok());
  EXPECT_EQ(rig.group->failedTimes(), 0);
  // One counted failure shows the rig counts at all.
  rig.member->SetDialError(Error::New("i/o timeout"));
  EXPECT_FALSE(rig.Dial().ok());
  EXPECT_TRUE(rig.Settled(1));
}

TEST(GroupDialFailure, FirstWriteOfALateHandshakeDecides) {
  TcpEcho echo;
  FailureRig rig;
  rig.member->SetTarget(echo.Addr());
  rig.member->SetLateHandshake(true);
  auto c = rig.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The dial has succeeded but the handshake is still pending, so nothing may be counted as a
  // failure yet.
  EXPECT_EQ(rig.group->failedTimes(), 0);
  EXPECT_FALSE(Await((*c)->Write(Bytes("x"))).ok());
  // The verdict comes from the write: its error reaches the caller and is also counted against the
  // member, just as a failed dial would be.
  ASSERT_TRUE(rig.Settled(1));
  (void)(*c)->Close();

  rig.member->SetLateHandshake(false);
  auto ok = rig.Dial();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(Await((*ok)->Write(Bytes("x"))).ok());
  // The earlier failure left the counter at 1. The successful first write clears it, which a dial
  // with a pending handshake does not do by itself.
  EXPECT_EQ(rig.group->failedTimes(), 0);
  // The chain runs from the inside out: the member comes first, the group that used it after.
  EXPECT_EQ(std::vector<std::string>((*ok)->Chains()), (std::vector<std::string>{"m", "fails"}));
  (void)(*ok)->Close();
}

// ---------------------------------------------------------------------------
// Select

TEST(SelectorGroup, PicksTheSetMemberElseTheFirst) {
  auto prov = P("p", Named({"a", "b", "c"}));
  auto g = *NewSelector(Opt("sel"), Compatible(), {prov});
  EXPECT_EQ(g->Now(), "a");  // "COMPATIBLE" is no member
  ASSERT_TRUE(Await(g->Set("b")).ok());
  EXPECT_EQ(g->Now(), "b");
  auto err = Await(g->Set("zz"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "proxy not exist");
  // A refused Set() leaves the previous pick in place.
  EXPECT_EQ(g->Now(), "b");

  // The pick is kept by name. While "b" is missing, the first member serves and selected() still
  // says "b", so the pick takes effect again as soon as a provider brings "b" back.
  prov->Replace(Named({"a", "c"}));
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(g->selected(), "b");
  prov->Replace(Named({"a", "b"}));
  EXPECT_EQ(g->Now(), "b");

  // Unlike Set(), ForceSet() stores the name without checking that such a member exists; Now() and
  // Unwrap() then both fall to the first member.
  g->ForceSet("nobody");
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(g->Unwrap(Metadata{}, false)->Name(), "a");
}

TEST(SelectorGroup, FilteredMembersCannotBeSet) {
  GroupCommonOption o = Opt("sel");
  o.ExcludeFilter = "b";
  auto g = *NewSelector(o, Compatible(), {P("p", Named({"a", "b"}))});
  // Set() looks the name up in the filtered list, so a member the provider has but the group
  // excludes is as unknown as "zz" above.
  EXPECT_EQ(Await(g->Set("b")).error().Message(), "proxy not exist");
}

// A test URL equal to the default is written as empty text, while any other is written in full.
// UDP support follows the member in use, unless the group turns UDP off.
TEST(SelectorGroup, JSONAndUDP) {
  auto a = M("a");
  GroupCommonOption o = Opt("sel", DefaultTestURL());
  o.Hidden = true;
  o.Icon = "i.png";
  auto g = *NewSelector(o, Compatible(), {P("p", L({a}))});
  auto text = *g->MarshalJSON();
  EXPECT_EQ(text,
            R"({"all":["a"],"emptyFallback":"COMPATIBLE","hidden":true,"icon":"i.png","now":"a","testUrl":"","type":"Selector"})");
  EXPECT_TRUE(g->SupportUDP());
  a->SetUDP(false);
  EXPECT_FALSE(g->SupportUDP());

  o.DisableUDP = true;
  o.URL = "http://own/";
  a->SetUDP(true);
  auto d = *NewSelector(o, Compatible(), {P("p", L({a}))});
  // The member supports UDP again at this point, so the false can only come from DisableUDP.
  EXPECT_FALSE(d->SupportUDP());
  EXPECT_EQ(JSON(*d)["testUrl"].as_string(), "http://own/");

  GroupCommonOption empty = Opt("none");
  empty.Filter = "nothing";
  auto e = *NewSelector(empty, Compatible(), {P("p", L({a}))});
  auto j = JSON(*e);
  // A group with no members of its own presents the fallback both as the current choice and as its
  // whole list.
  EXPECT_EQ(j["now"].as_string(), "COMPATIBLE");
  EXPECT_EQ(boost::json::serialize(j["all"]), R"(["COMPATIBLE"])");
}

TEST(SelectorGroup, DialsThroughTheMemberAndJoinsTheChain) {
  TcpEcho echo;
  auto direct = NewProxy(outbound::NewDirect());
  auto reject = NewProxy(outbound::NewReject());
  // REJECT is put first on purpose: if Set() had no effect, the dial below would go there instead
  // of reaching the echo server.
  auto g = *NewSelector(Opt("sel"), Compatible(), {P("p", {reject, direct})});
  ASSERT_TRUE(Await(g->Set("DIRECT")).ok());
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = echo.port;
  auto c = Await(g->DialContext(Context::Background(), m));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(std::vector<std::string>((*c)->Chains()), (std::vector<std::string>{"DIRECT", "sel"}));
  (void)(*c)->Close();

  ASSERT_TRUE(Await(g->Set("REJECT")).ok());
  auto r = Await(g->DialContext(Context::Background(), m));
  // Either outcome is accepted, an error or a connection; the chain can be checked only when there
  // is a connection.
  if (r.ok()) {
    // REJECT hands out a connection that only ends; the chain still shows the pick.
    EXPECT_EQ(std::vector<std::string>((*r)->Chains()), (std::vector<std::string>{"REJECT", "sel"}));
    (void)(*r)->Close();
  }
}

// ---------------------------------------------------------------------------
// URL test

const std::string kURL = "http://t/";

// All four cases agree with switching when current > other + tolerance: 120 against 100 + 50
// stays, 120 against 60 + 50 = 110 switches, 120 against 119 + 0 switches. The last case needs a
// sum wider than 16 bits: 100 + 65535 would wrap to 99, and 300 would then wrongly switch.
struct ToleranceCase {
  uint16_t tolerance;
  uint16_t current, other;
  bool switches;
};

TEST(URLTestGroup, ToleranceDecidesWhetherToSwitch) {
  std::vector<ToleranceCase> cases = {
      {50, 120, 100, false}, {50, 120, 60, true}, {0, 120, 119, true}, {65535, 300, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("tolerance {} current {} other {}", c.tolerance, c.current, c.other));
    auto cur = M("cur"), other = M("other");
    cur->Set(kURL, true, c.current);
    // Starts out slow, so that "cur" is surely the first choice; the delay under test is set only
    // after that choice is made.
    other->Set(kURL, true, 500);
    auto g = *NewURLTest(Opt("auto"), Compatible(), {P("p", L({cur, other}))}, {urlTestWithTolerance(c.tolerance)});
    EXPECT_EQ(g->Now(), "cur");
    other->Set(kURL, true, c.other);
    g->ForceSet("");  // ends the window
    EXPECT_EQ(g->Now(), c.switches ? "other" : "cur");
  }
}

TEST(URLTestGroup, LiveFastestFixedAndWindow) {
  auto a = M("a"), b = M("b"), c = M("c");
  a->Set(kURL, false);
  b->Set(kURL, true, 80);
  c->Set(kURL, true, 40);
  auto prov = P("p", L({a, b, c}));
  auto g = *NewURLTest(Opt("auto"), Compatible(), {prov});
  // "a" is dead and 40 beats 80.
  EXPECT_EQ(g->Now(), "c");

  // Within the window new delays change nothing.
  b->Set(kURL, true, 10);
  EXPECT_EQ(g->Now(), "c");
  EXPECT_EQ(g->Unwrap(Metadata{}, true)->Name(), "c");
  EXPECT_GE(prov->Touches(), 1);

  // A fixed live member wins; dead, it is skipped but stays fixed.
  ASSERT_TRUE(Await(g->Set("a")).ok());
  // Set() accepts the dead "a", but the choice goes to the fastest live member: "b" with 10
  // against "c" with 40.
  EXPECT_EQ(g->Now(), "b");
  a->Set(kURL, true, 500);
  // The pick now counts although "a" is by far the slowest with 500; a fixed live member is not
  // compared by delay.
  g->ForceSet("a");
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(JSON(*g)["fixed"].as_string(), "a");
  EXPECT_EQ(Await(g->Set("zz")).error().Message(), "proxy not exist");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "b");

  // The chosen member leaves the list.
  prov->Replace(L({a, c}));
  // "b" was the choice and is gone. Of those left, "c" with 40 beats "a" with 500.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "c");

  // No member alive: the first.
  a->Set(kURL, false);
  c->Set(kURL, false);
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "a");
}

TEST(URLTestGroup, TestsAgainstItsOwnURLAndWritesJSON) {
  auto a = M("a");
  GroupCommonOption o = Opt("auto", "http://own/");
  o.ExpectedStatus = "204";
  auto g = *NewURLTest(o, Compatible(), {P("p", L({a}))});
  auto delays = Await(g->URLTest(Context::Background(), "http://other/", {}));
  ASSERT_TRUE(delays.ok());
  // The URL passed to URLTest() is ignored in favour of the group's own, in contrast to fallback
  // and select, which pass the given one on to their members.
  EXPECT_EQ(a->LastTestURL(), "http://own/");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["a"],"emptyFallback":"COMPATIBLE","expectedStatus":"204","fixed":"","hidden":false,"icon":"","now":"a","testUrl":"http://own/","type":"URLTest"})");
}

TEST(URLTestGroup, FailureCheckResetsTheChoice) {
  auto a = M("a"), b = M("b");
  a->Set(kURL, true, 50);
  b->Set(kURL, true, 90);
  auto prov = P("p", L({a, b}));
  auto g = *NewURLTest(Opt("auto"), Compatible(), {prov});
  EXPECT_EQ(g->Now(), "a");
  // "b" is now faster, but the choice of "a" is still held by the window; only a reset can bring
  // "b" forward.
  b->Set(kURL, true, 10);
  a->SetDialError(wrapf(ErrConnectionRefused(), "connect: {}", ErrConnectionRefused()));
  EXPECT_FALSE(Await(g->DialContext(Context::Background(), Metadata{})).ok());
  // The count alone could be seen while the failure task is still at work; failedTesting() going
  // false marks its end, and only then is the new choice stable.
  ASSERT_TRUE(WaitFor([&] { return prov->HealthChecks() == 1 && !g->failedTesting(); }));
  EXPECT_EQ(g->Now(), "b");
}

// ---------------------------------------------------------------------------
// Fallback

TEST(FallbackGroup, FirstLiveMemberAndTheFixedOne) {
  auto a = M("a"), b = M("b"), c = M("c");
  auto g = *NewFallback(Opt("fb"), Compatible(), {P("p", L({a, b, c}))});
  a->Set(kURL, false);
  EXPECT_EQ(g->Now(), "b");

  a->Set(kURL, true);
  ASSERT_TRUE(Await(g->Set("c")).ok());
  // The pick beats "a", which is alive and earlier in the list.
  EXPECT_EQ(g->Now(), "c");

  // C dies: the walk that finds it clears the pick and, with nobody after
  // C, falls to the first member; the next walk uses B.
  a->Set(kURL, false);
  c->Set(kURL, false);
  EXPECT_EQ(g->Now(), "a");
  // Now() changes state here: the call above dropped the pick, so the same call just below gives
  // another answer. Do not merge or reorder these lines.
  EXPECT_EQ(g->fixed(), "");
  EXPECT_EQ(g->Now(), "b");

  b->Set(kURL, false);
  EXPECT_EQ(g->Now(), "a");

  g->ForceSet("nobody");
  b->Set(kURL, true);
  EXPECT_EQ(g->Now(), "a");
  // A name that matches no member is never found dead, so the pick is kept. As long as it is set,
  // live "b" is passed over and the dead first member is returned.
  EXPECT_EQ(g->fixed(), "nobody");
  EXPECT_EQ(Await(g->Set("zz")).error().Message(), "proxy not exist");
}

TEST(FallbackGroup, SetTestsADeadMemberFirst) {
  auto a = M("a"), b = M("b");
  b->Set(kURL, false);
  // Without this the test that Set() runs would find "b" still dead, and the next walk would drop
  // the pick.
  b->ReviveOnTest();
  auto g = *NewFallback(Opt("fb"), Compatible(), {P("p", L({a, b}))});
  ASSERT_TRUE(Await(g->Set("b")).ok());
  EXPECT_EQ(b->Tests(), 1);
  EXPECT_EQ(b->LastTestURL(), kURL);
  EXPECT_EQ(g->Now(), "b");
  ASSERT_TRUE(Await(g->Set("a")).ok());
  EXPECT_EQ(a->Tests(), 0);  // alive: no test

  auto j = JSON(*g);
  EXPECT_EQ(j["type"].as_string(), "Fallback");
  EXPECT_EQ(j["now"].as_string(), "a");
  EXPECT_EQ(j["fixed"].as_string(), "a");
}

TEST(FallbackGroup, GroupURLTestUsesTheGivenURL) {
  auto a = M("a");
  auto g = *NewFallback(Opt("fb"), Compatible(), {P("p", L({a}))});
  ASSERT_TRUE(Await(g->URLTest(Context::Background(), "http://given/", {})).ok());
  EXPECT_EQ(a->LastTestURL(), "http://given/");
}

// ---------------------------------------------------------------------------
// Load balance

TEST(LoadBalanceKeys, DestinationKeys) {
  struct Case {
    std::string host;
    std::optional<IpAddr> dst;
    std::string want;
  };
  std::vector<Case> cases = {
      {"www.example.com", std::nullopt, "example.com"},
      {"a.b.example.co.uk", std::nullopt, "example.co.uk"},
      {"API.Example.COM", std::nullopt, "example.com"},
      {"10.1.2.3", IpAddr::V4(1, 1, 1, 1), "10.1.2.3"},
      {"2001:db8::1", std::nullopt, "2001:db8::1"},
      {"", IpAddr::V4(192, 0, 2, 7), "192.0.2.7"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (c.dst) m.DstIP = *c.dst;
    EXPECT_EQ(getKey(&m), c.want) << c.host;
  }
  EXPECT_EQ(getKey(nullptr), "");
  Metadata m;
  m.SrcIP = IpAddr::V4(127, 0, 0, 9);
  m.Host = "x.example.org";
  EXPECT_EQ(getKeyWithSrcAndDst(&m), "127.0.0.9example.org");
}

TEST(LoadBalanceKeys, JumpHashIsConsistent) {
  // Runs 286 keys through 19 list lengths each. Consistency matters because it lets a member be
  // appended while most keys stay where they were.
  for (uint64_t key = 1; key < 2000; key += 7) {
    EXPECT_EQ(jumpHash(key, 1), 0);
    for (int32_t n = 1; n < 20; ++n) {
      const int32_t a = jumpHash(key, n), b = jumpHash(key, n + 1);
      ASSERT_TRUE(a >= 0 && a < n);
      // Growing the list moves a key only onto the new bucket.
      ASSERT_TRUE(b == a || b == n) << key << " " << n;
    }
  }
}

Metadata To(std::string host, IpAddr src = IpAddr::V4(127, 0, 0, 2)) {
  Metadata m;
  m.Host = std::move(host);
  m.SrcIP = src;
  m.DstPort = 443;
  return m;
}

TEST(LoadBalanceGroup, ConsistentHashingKeepsADomainOnOneMember) {
  std::vector<MemberPtr> ms;
  for (int i = 0; i < 8; ++i) ms.push_back(M("m" + std::to_string(i)));
  auto g = *NewLoadBalance(Opt("lb"), Compatible(), {P("p", L(ms))}, "consistent-hashing");
  // a., b. and c.example.com all reduce to the key "example.com", so they must land on the same
  // member. The source address is not part of the key.
  auto first = g->Unwrap(To("a.example.com"), true);
  EXPECT_EQ(g->Unwrap(To("b.example.com"), true), first);
  EXPECT_EQ(g->Unwrap(To("a.example.com", IpAddr::V4(127, 0, 0, 3)), true), first);

  // The hashed member dies: another one, the same each time.
  std::static_pointer_cast<Member>(first)->Set(kURL, false);
  auto second = g->Unwrap(To("a.example.com"), true);
  EXPECT_NE(second, first);
  EXPECT_EQ(g->Unwrap(To("c.example.com"), true), second);

  for (auto& m : ms) m->Set(kURL, false);
  // With every member dead the group still answers, with the first of the list, rather than with
  // nothing.
  EXPECT_EQ(g->Unwrap(To("a.example.com"), true)->Name(), "m0");
  ms[6]->Set(kURL, true);
  // Five tries over eight members may miss m6; then the first live one is m6 anyway.
  EXPECT_EQ(g->Unwrap(To("a.example.com"), true)->Name(), "m6");
}

TEST(LoadBalanceGroup, RoundRobinSkipsTheDead) {
  auto a = M("A"), b = M("B"), c = M("C");
  auto g = *NewLoadBalance(Opt("lb"), Compatible(), {P("p", L({a, b, c}))}, "round-robin");
  std::vector<std::string> seen;
  // Passing true moves the position on with each call, so the fourth pick wraps round to "A".
  for (int i = 0; i < 4; ++i) seen.push_back(g->Unwrap(To("x"), true)->Name());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "A"}));
  // Passing false only looks: the next in turn after "A" is "B", and asking twice gives "B" twice.
  EXPECT_EQ(g->Unwrap(To("x"), false)->Name(), "B");
  EXPECT_EQ(g->Unwrap(To("x"), false)->Name(), "B");

  b->Set(kURL, false);
  seen.clear();
  // The position still stands just after "A", since looking did not move it. The dead "B" is
  // skipped, which gives "C", then "A" after wrapping, then the same again.
  for (int i = 0; i < 4; ++i) seen.push_back(g->Unwrap(To("x"), true)->Name());
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "A", "C", "A"}));
}

TEST(LoadBalanceGroup, StickySessionsStickUntilTheEntryExpires) {
  std::vector<MemberPtr> ms;
  for (int i = 0; i < 16; ++i) ms.push_back(M("m" + std::to_string(i)));
  // A clock in seconds that the test moves by hand. It is shared by pointer, so the copy inside
  // the lambda sees each step without any real waiting.
  auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
  lru::NowFunc now = [clock] { return lru::WallClock::time_point(std::chrono::seconds(clock->load())); };
  auto fn = strategyStickySessions(kURL, now);
  ProxyList list = L(ms);
  auto first = fn(list, To("a.example.com"), true);
  // Another host of the same domain from the same source belongs to the same session, so all 20
  // calls stay on one member.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(fn(list, To("b.example.com"), true), first);

  // After 600 s the session is placed anew; over many sessions some land elsewhere.
  int moved = 0;
  for (int i = 0; i < 20; ++i) {
    clock->fetch_add(601);
    // A new placement may fall on the old member by chance, so a single round proves nothing; the
    // test asks only for at least one move in 20.
    if (fn(list, To("a.example.com"), true) != first) ++moved;
  }
  EXPECT_GT(moved, 0);

  // Every try dead: index 0 is stored and the first member used.
  for (auto& m : ms) m->Set(kURL, false);
  // The domain differs from the one above, so this is a new session with no stored member to start
  // from.
  EXPECT_EQ(fn(list, To("z.example.net"), true)->Name(), "m0");
  ms[0]->Set(kURL, true);
  EXPECT_EQ(fn(list, To("z.example.net"), true)->Name(), "m0");
}

TEST(LoadBalanceGroup, StrategyUDPAndJSON) {
  auto bad = NewLoadBalance(Opt("lb"), Compatible(), {P("p", Named({"a"}))}, "random");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: random");
  // Callers can tell the kind of error by identity, whatever strategy name the text carries.
  EXPECT_TRUE(bad.error().Is(errStrategy()));

  auto a = M("a");
  a->SetUDP(false);
  auto g = *NewLoadBalance(Opt("lb"), Compatible(), {P("p", L({a}))}, "round-robin");
  // The only member has UDP switched off and the group still says yes: unlike select, load-balance
  // does not ask its members. Its JSON has no "now" either, as there is no single current member.
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["a"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","hidden":false,"icon":"","testUrl":"http://t/","type":"LoadBalance"})");
}

// ---------------------------------------------------------------------------
// Parsing

struct ParseRig {
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> allProxies, allProviders;
  // COMPATIBLE and DIRECT can be looked up by name but are left out of allProxies, so include-all
  // does not pull them in. Only "sub" gets a health check URL, which the tests on inherited URLs
  // rely on.
  ParseRig() {
    proxies["COMPATIBLE"] = Compatible();
    proxies["DIRECT"] = NewProxy(outbound::NewDirect());
    for (auto n : {"hk-1", "jp-1", "us-1"}) {
      proxies[n] = M(n);
      allProxies.push_back(n);
    }
    auto sub = P("sub", Named({"s-hk", "s-jp"}));
    sub->SetHealthCheckURL("http://sub-check/");
    providers["sub"] = sub;
    providers["plain"] = P("plain", Named({"p1"}));
    // This order, and not that of the map, decides where the providers' members stand in an
    // include-all group.
    allProviders = {"plain", "sub"};
  }
  // Parsing can add to the rig's providers: a group with proxies of its own leaves a provider
  // under its name. Later calls on the same rig see it, which the duplicate-name tests build on.
  Result<std::shared_ptr<ProxyAdapter>> Parse(const std::string& jsonText) {
    auto v = structure::ParseJSON(jsonText);
    EXPECT_TRUE(v.ok()) << jsonText;
    return ParseProxyGroup(*v->IfMap(), proxies, providers, allProxies, allProviders);
  }
  // Valid only for "sub" and "plain". Providers added by the parser have another type, so the
  // unchecked cast would be undefined for them, and an unknown name makes operator[] insert a null
  // pointer that is then dereferenced.
  FakeProvider& Fake(const std::string& name) { return static_cast<FakeProvider&>(*providers[name]); }
};

TEST(GroupParser, ErrorTexts) {
  struct Case {
    std::string entry, want;
  };
  // Missing or unreadable basic fields give a bare "format error"; later checks mostly put the
  // group's name in front. The last case clashes because a group with its own proxies needs a
  // provider under its own name, and "sub" is taken.
  std::vector<Case> cases = {
      {R"({"name":"g"})", "format error"},
      {R"({"type":"select","proxies":["hk-1"]})", "format error"},
      {R"({"name":"g","type":"select","proxies":["hk-1"],"interval":"soon"})", "format error"},
      {R"({"name":"g","type":"select","proxies":["hk-1"],"empty-fallback":"NONE"})",
       "g: empty fallback proxy 'NONE' not found"},
      {R"({"name":"g","type":"select"})", "g: `use` or `proxies` missing"},
      {R"({"name":"g","type":"select","proxies":["hk-1"],"expected-status":"abc"})", "g: invalid range: abc"},
      {R"({"name":"g","type":"select","proxies":["nope"]})", "g: 'nope' not found"},
      {R"({"name":"g","type":"select","use":["nope"]})", "g: 'nope' not found"},
      {R"({"name":"g","type":"relay","proxies":["hk-1"]})",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {R"({"name":"g","type":"chain","proxies":["hk-1"]})", "unsupported type: chain"},
      {R"({"name":"g","type":"load-balance","proxies":["hk-1"],"strategy":"random"})",
       "unsupported strategy: random"},
      {R"({"name":"sub","type":"select","proxies":["hk-1"]})", "sub: duplicate provider name"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that nothing one entry registers can influence the next.
    ParseRig rig;
    auto g = rig.Parse(c.entry);
    ASSERT_FALSE(g.ok()) << c.entry;
    EXPECT_EQ(g.error().Message(), c.want) << c.entry;
  }
  ParseRig rig;
  EXPECT_TRUE(rig.Parse(R"({"name":"g","type":"relay","proxies":["hk-1"]})").error().Is(errType()));
  EXPECT_TRUE(rig.Parse(R"({"name":"h","type":"select"})").error().Is(errMissProxy()));
}

TEST(GroupParser, OwnProxiesBecomeAProviderThatOthersCannotUse) {
  ParseRig rig;
  auto own = rig.Parse(R"({"name":"own","type":"fallback","proxies":["hk-1","jp-1"]})");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  ASSERT_TRUE(rig.providers.count("own"));
  auto* compat = dynamic_cast<provider::CompatibleProvider*>(rig.providers["own"].get());
  ASSERT_NE(compat, nullptr);
  // Without an interval in the entry, fallback gets 300 s, while the select group below gets 0.
  EXPECT_EQ(compat->healthCheck()->interval(), std::chrono::seconds(300));
  EXPECT_EQ(compat->healthCheck()->url(), DefaultTestURL());

  auto sel = rig.Parse(R"({"name":"sel","type":"select","proxies":["hk-1"]})");
  ASSERT_TRUE(sel.ok());
  auto* selCompat = dynamic_cast<provider::CompatibleProvider*>(rig.providers["sel"].get());
  EXPECT_EQ(selCompat->healthCheck()->interval(), std::chrono::seconds(0));

  // "own" is in the provider map like any other, but it was made for a group, so `use` must refuse
  // it.
  auto bad = rig.Parse(R"({"name":"user","type":"select","use":["own"]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "user: proxy group own can't contains in `use`");
  auto dup = rig.Parse(R"({"name":"own","type":"select","proxies":["us-1"]})");
  EXPECT_EQ(dup.error().Message(), "own: duplicate provider name");
}

TEST(GroupParser, IncludeAllAndFilters) {
  ParseRig rig;
  auto g = rig.Parse(R"({"name":"all","type":"select","include-all":true})");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  auto* group = dynamic_cast<GroupBase*>(g->get());
  // The group's own proxies come first in the order of allProxies, then the members of "plain" and
  // "sub".
  EXPECT_EQ(Names(group->GetProxies(false)),
            (std::vector<std::string>{"hk-1", "jp-1", "us-1", "p1", "s-hk", "s-jp"}));
  // One provider made for the three included proxies, plus "plain" and "sub".
  EXPECT_EQ(group->Providers().size(), 3u);

  // The first pass, "hk", takes hk-1; the second, "-1", matches all three, skips hk-1 as taken and
  // adds jp-1 and us-1.
  auto f = rig.Parse(R"({"name":"f","type":"select","include-all-proxies":true,"filter":"hk`-1"})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Names(dynamic_cast<GroupBase*>(f->get())->GetProxies(false)),
            (std::vector<std::string>{"hk-1", "jp-1", "us-1"}));

  // Proxies pulled in by include-all-proxies do go through the filter, so "zz" empties the group
  // and the fallback appears. Proxies that come from a Compatible provider are not filtered, as
  // the member test shows.
  auto none = rig.Parse(R"({"name":"n","type":"select","include-all-proxies":true,"filter":"zz"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Names(dynamic_cast<GroupBase*>(none->get())->GetProxies(false)),
            (std::vector<std::string>{"COMPATIBLE"}));
}

TEST(GroupParser, URLsOfGroupsAndProviders) {
  ParseRig rig;
  // A group with `use` registers its URL, expected status and filter with each provider it names.
  // The providers get the parsed form "200/204", while the group's JSON keeps the text as written,
  // trimmed only at its ends.
  auto withURL = rig.Parse(
      R"({"name":"u","type":"url-test","use":["sub","plain"],"url":"http://mine/","filter":"hk","expected-status":" 200 / 204 "})");
  ASSERT_TRUE(withURL.ok()) << withURL.error().Message();
  auto tasks = rig.Fake("sub").Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].url, "http://mine/");
  EXPECT_EQ(tasks[0].expected, "200/204");
  EXPECT_EQ(tasks[0].filter, "hk");
  EXPECT_EQ(tasks[0].interval, 0u);
  EXPECT_EQ(rig.Fake("plain").Tasks().size(), 1u);
  auto j = JSON(**withURL);
  EXPECT_EQ(j["expectedStatus"].as_string(), "200 / 204");
  EXPECT_EQ(j["testUrl"].as_string(), "http://mine/");

  // With no URL in the entry the group takes one from its providers. "plain" is named first but
  // has none, so the URL of "sub" is used; when no provider has one, the default applies.
  auto fromProvider = rig.Parse(R"({"name":"v","type":"fallback","use":["plain","sub"]})");
  ASSERT_TRUE(fromProvider.ok());
  EXPECT_EQ(JSON(**fromProvider)["testUrl"].as_string(), "http://sub-check/");
  auto fromDefault = rig.Parse(R"({"name":"w","type":"fallback","use":["plain"]})");
  EXPECT_EQ(JSON(**fromDefault)["testUrl"].as_string(), DefaultTestURL());
}

TEST(GroupParser, LooseValuesToleranceStrategyAndRemovedKeys) {
  ParseRig rig;
  LogCapture logs;
  // The tolerance is cut to 16 bits: 70000 - 65536 = 4464. The timeout is accepted as a quoted
  // number, and the three removed keys are only logged as errors, so the group is still built.
  auto t = rig.Parse(R"({"name":"t","type":"url-test","proxies":["hk-1"],"tolerance":70000,"timeout":"3000",
                         "routing-mark":5,"interface-name":"eth0","dialer-proxy":"x"})");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(dynamic_cast<URLTestGroup*>(t->get())->tolerance(), 4464);
  auto* compat = dynamic_cast<provider::CompatibleProvider*>(rig.providers["t"].get());
  EXPECT_EQ(compat->healthCheck()->timeout(), std::chrono::milliseconds(3000));
  EXPECT_EQ(logs.Count("The group [t] with routing-mark configuration was removed, please set it directly on the "
                       "proxy instead",
                       log::LogLevel::ERROR),
            1);
  EXPECT_EQ(logs.Count("The group [t] with interface-name configuration was removed", log::LogLevel::ERROR), 1);
  EXPECT_EQ(logs.Count("The group [t] with dialer-proxy configuration is not allowed", log::LogLevel::ERROR), 1);

  auto quoted = rig.Parse(R"({"name":"q","type":"url-test","proxies":["hk-1"],"tolerance":"70"})");
  // A quoted tolerance is not converted as the timeout is; it counts as not given and stays 0.
  EXPECT_EQ(dynamic_cast<URLTestGroup*>(quoted->get())->tolerance(), 0);

  // A strategy that is not text does not raise the "unsupported strategy" error that an unknown
  // name does.
  auto lb = rig.Parse(R"({"name":"lb","type":"load-balance","proxies":["hk-1","jp-1"],"strategy":3})");
  ASSERT_TRUE(lb.ok()) << lb.error().Message();
  EXPECT_EQ(JSON(**lb)["type"].as_string(), "LoadBalance");

  auto bad = rig.Parse(R"({"name":"b","type":"select","proxies":["hk-1"],"filter":"(x"})");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the very start, so this checks that the message begins
  // with the group's name.
  EXPECT_EQ(bad.error().Message().rfind("b: ", 0), 0u) << bad.error().Message();
  // A failed parse must leave no provider behind, or the name "b" would stay taken.
  EXPECT_FALSE(rig.providers.count("b"));
}

// ---------------------------------------------------------------------------
// Concurrency

awaitable<void> DialLoop(std::shared_ptr<ProxyAdapter> g, int n, std::shared_ptr<std::atomic<int>> done) {
  for (int i = 0; i < n; ++i) {
    // Seven hosts in turn, all under one domain, so the hashing strategies see the same key
    // throughout.
    Metadata m = To("h" + std::to_string(i % 7) + ".example.com");
    auto c = co_await g->DialContext(Context::Background(), m);
    // Failures are expected from half of the members and are ignored; what counts is that each
    // dial comes back.
    if (c.ok()) (void)(*c)->Close();
  }
  // Counted once per loop, not per dial. The group and the counter are taken by value, so the
  // coroutine keeps both alive by itself.
  ++*done;
}

TEST(GroupStress, DialsWhileMembersAndPicksChange) {
  TcpEcho echo;
  std::vector<MemberPtr> ms;
  for (int i = 0; i < 6; ++i) {
    ms.push_back(M("m" + std::to_string(i)));
    // Even members connect to the echo server and odd ones fail, so successful dials and the
    // failure counter run side by side.
    if (i % 2 == 0) ms.back()->SetTarget(echo.Addr());
    else ms.back()->SetDialError(Error::New("i/o timeout"));
  }
  auto prov = P("p", L(ms));
  // All six groups share this one provider, so each change below reaches all of them at once.
  ProviderList providers{prov};
  std::vector<std::shared_ptr<ProxyAdapter>> groups = {
      *NewSelector(Opt("s"), Compatible(), providers), *NewURLTest(Opt("u"), Compatible(), providers),
      *NewFallback(Opt("f"), Compatible(), providers),
      *NewLoadBalance(Opt("r"), Compatible(), providers, "round-robin"),
      *NewLoadBalance(Opt("c"), Compatible(), providers, "consistent-hashing"),
      *NewLoadBalance(Opt("k"), Compatible(), providers, "sticky-sessions")};
  auto done = std::make_shared<std::atomic<int>>(0);
  constexpr int kDials = 40;
  for (const auto& g : groups)
    for (int t = 0; t < 2; ++t) Spawn(DialLoop(g, kDials, done), "stress dials");

  // With 6 groups, 2 loops and 40 dials there are 480 dials, many of them failing, which would
  // flood the output.
  log::SetLevel(log::LogLevel::SILENT);
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      const auto& m = ms[i % ms.size()];
      // Every third step marks the member dead, and the delay moves between 10 and 59, so the
      // choices have reason to change.
      m->Set(kURL, i % 3 != 0, static_cast<uint16_t>(10 + i % 50));
      // Every tenth step swaps the list, alternating between three members and all six, so picks
      // can vanish and come back.
      if (i % 10 == 0) prov->Replace(i % 20 == 0 ? L({ms[0], ms[1], ms[2]}) : L(ms));
      for (const auto& g : groups) {
        if (auto* s = dynamic_cast<SelectAble*>(g.get())) {
          // Both ways of picking are used in turn. Set() may rightly fail when the member is not
          // in the list at that moment, so its result is dropped.
          if (i % 2) s->ForceSet(m->Name());
          else (void)Await(s->Set(m->Name()));
        }
        (void)g->MarshalJSON();
        (void)dynamic_cast<ProxyGroup*>(g.get())->Now();
      }
    }
  });
  // Joined before anything can return from the test, because the thread works on references to the
  // locals above.
  changer.join();
  // Two loops were started per group, so 12 have to report.
  ASSERT_TRUE(WaitFor([&] { return done->load() == static_cast<int>(groups.size()) * 2; }));
  // Let the failure counters' tasks finish before the groups go.
  for (const auto& g : groups) {
    auto* b = dynamic_cast<GroupBase*>(g.get());
    EXPECT_TRUE(WaitFor([&] { return !b->failedTesting(); }));
  }
  log::SetLevel(log::LogLevel::INFO);
}

}  // namespace
}  // namespace krav::adapter::group
