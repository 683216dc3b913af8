// The tunnel's sniffing and process hooks: a stream the dispatcher closed
// goes no further, and the find-process mode decides when the owner of a
// connection is looked up.
#include "tunnel/tests/tunnel_testing.hpp"

#include "testing/tcp.hpp"
#include "tunnel/statistic/statistic.hpp"

namespace krav::tunnel {
namespace {

using namespace testing;

// A dispatcher that closes every stream it is asked about.
class ClosingDispatcher final : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  awaitable<SniffResult> TCPSniff(net::BufferedConnPtr conn, Metadata&) override {
    asked++;
    // The stream is already closed when Closed is returned, so Handle has to stop on the result
    // and must not pass the connection on.
    conn->Close();
    co_return SniffResult::Closed;
  }
  PacketSenderPtr UDPSniff(PacketAdapterPtr, PacketSenderPtr sender) override { return sender; }
  // Atomic because the sniff runs as part of the tunnel's coroutine while the test thread reads
  // the count.
  std::atomic<int> asked{0};
};

// Source and destination are loopback, and nothing has to listen on port 9: one test expects no
// dial, the other only resolves a route.
Metadata From(Type type = Type::SOCKS5) {
  Metadata m;
  m.Type = type;
  m.SrcIP = IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = 30001;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = 9;
  return m;
}

TEST(TunnelSniffing, AStreamTheDispatcherClosedIsNotDialledTrackedOrAnnounced) {
  ResetTunnel({MakeRule(RuleType::Match, "", "DIRECT")});
  auto direct = std::static_pointer_cast<TestProxy>(Proxies()->at("DIRECT"));
  auto dispatcher = std::make_shared<ClosingDispatcher>();
  UpdateSniffer(dispatcher);
  ASSERT_TRUE(IsSniffing());
  LogCapture logs;
  // The manager is shared by the whole process, so the test compares with this size instead of
  // expecting an empty list.
  auto before = statistic::statisticManager()->Snapshot().Connections.size();
  auto pair = testsupport::MakeTcpPair();
  auto done = Start(Handle(pair.server, From()));
  EXPECT_TRUE(Get(done));
  // Without this check the zero dials below would also hold if Handle had given up before it asked
  // the dispatcher.
  EXPECT_EQ(dispatcher->asked.load(), 1);
  EXPECT_EQ(direct->dials.load(), 0);
  EXPECT_FALSE(logs.Has("[TCP]"));
  EXPECT_EQ(statistic::statisticManager()->Snapshot().Connections.size(), before);
  pair.client->Close();
  // The sniffer is global state; left in place, it would close the streams of tests that run
  // later.
  UpdateSniffer(nullptr);
  OnSuspend();
}

// Counts the look-ups; every one finds /usr/bin/example for uid 1000.
class CountingFinder final : public ProcessFinder {
 public:
  Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr&, uint16_t, const IpAddr&,
                                      uint16_t) override {
    calls++;
    lastNetwork = std::string(network);
    return ProcessInfo{1000, "/usr/bin/example"};
  }
  Result<std::string> FindPackageName(const Metadata&) override { return ErrProcessNotSupported(); }
  std::atomic<int> calls{0};
  std::string lastNetwork;
};

// Asks for the process, like the process rules do.
class ProcessRule final : public Rule {
 public:
  std::string Adapter() const override { return "REJECT"; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) override {
    // With no look-up offered, Process stays as it was, the rule does not match and the next rule
    // decides.
    if (helper.FindProcess) helper.FindProcess();
    // "example" is the last part of /usr/bin/example, so this matches only after the look-up has
    // filled in Process.
    return {m.Process == "example", "REJECT"};
  }
  std::string Payload() const override { return "example"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::ProcessName; }
};

// Strict looks up the owner only if a rule asks. Always does so without a rule too, and a rule
// that then asks again must not cause a second call. Off and INNER connections get no look-up, so
// ProcessRule cannot match and the flow falls through to DIRECT.
TEST(TunnelProcess, TheModeDecidesWhenTheOwnerIsLookedUp) {
  struct Case {
    ::krav::FindProcessMode mode;
    bool processRule;
    Type type;
    int calls;
    const char* proxy;
  } cases[] = {
      {::krav::FindProcessMode::Strict, true, Type::SOCKS5, 1, "REJECT"},
      {::krav::FindProcessMode::Strict, false, Type::SOCKS5, 0, "DIRECT"},
      {::krav::FindProcessMode::Always, false, Type::SOCKS5, 1, "DIRECT"},
      {::krav::FindProcessMode::Always, true, Type::SOCKS5, 1, "REJECT"},
      {::krav::FindProcessMode::Off, true, Type::SOCKS5, 0, "DIRECT"},
      {::krav::FindProcessMode::Always, true, Type::INNER, 0, "DIRECT"},
      {::krav::FindProcessMode::Strict, true, Type::INNER, 0, "DIRECT"},
  };
  auto finder = std::make_shared<CountingFinder>();
  SetProcessFinder(finder);
  for (const auto& c : cases) {
    RuleList rules;
    // Goes in front of the Match rule, which accepts everything and would keep a later rule from
    // being asked.
    if (c.processRule) rules.push_back(std::make_shared<ProcessRule>());
    rules.push_back(MakeRule(RuleType::Match, "", "DIRECT"));
    ResetTunnel(rules);
    SetFindProcessMode(c.mode);
    // One finder serves all cases, so its count starts over here. lastNetwork is not cleared and
    // is therefore compared only in cases that expect a call.
    finder->calls = 0;
    Metadata m = From(c.type);
    auto route = Await(resolveMetadata(m));
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(finder->calls.load(), c.calls) << String(c.mode) << " " << String(c.type);
    EXPECT_EQ(route->proxy->Name(), c.proxy) << String(c.mode) << " " << String(c.type);
    if (c.calls) {
      // The path is kept whole in ProcessPath, while Process gets just its file name.
      EXPECT_EQ(m.Process, "example");
      EXPECT_EQ(m.ProcessPath, "/usr/bin/example");
      EXPECT_EQ(m.Uid, 1000u);
      EXPECT_EQ(finder->lastNetwork, "tcp");
    } else {
      EXPECT_EQ(m.Process, "");
    }
  }
  SetProcessFinder(nullptr);
  OnSuspend();
}

}  // namespace
}  // namespace krav::tunnel
