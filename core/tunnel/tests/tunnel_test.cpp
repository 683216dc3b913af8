// The TCP path of the tunnel: the status gate, routing by mode and by the
// first matching rule, the dial retry and its warnings, and relaying with
// the real DIRECT, REJECT and REJECT-DROP adapters.
#include "tunnel/tests/tunnel_testing.hpp"

#include "component/dialer/resolver.hpp"
#include "component/loopback/loopback.hpp"
#include "testing/tcp.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <optional>

namespace krav::tunnel {
namespace {

using namespace testing;
namespace ip = boost::asio::ip;

// Returns the client end first and the inbound end second. Port 0 lets the system choose a free
// port. The connect can finish before async_accept is called because the acceptor is already
// listening and the kernel queues the connection. A failed connect throws, as the pair has no
// place for an error.
awaitable<std::pair<StreamConnPtr, StreamConnPtr>> TcpPair() {
  ip::tcp::acceptor acceptor(runtime::IoContext(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  AddrPort to{IpAddr::V4(127, 0, 0, 1), acceptor.local_endpoint().port()};
  auto dialed = co_await net::socket::TcpConn::Connect(to);
  if (!dialed.ok()) throw std::runtime_error(dialed.error().Message());
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair<StreamConnPtr, StreamConnPtr>{*dialed, net::socket::TcpConn::New(std::move(s))};
}

// Writes data, shuts the write side and reads to the end.
awaitable<std::string> Exchange(StreamConnPtr c, std::string data) {
  if (!data.empty()) (void)co_await c->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  std::string out;
  std::vector<uint8_t> b(65536);
  // With no data there is nothing to wait for, so the write side is left open and this only reads.
  // The caller has to close the stream itself.
  bool shut = data.empty();
  for (;;) {
    // The write side is shut only after as many bytes have come back as were sent, not straight
    // after the write. A peer that answers with less has to end the stream itself to finish the
    // loop.
    if (!shut && out.size() >= data.size()) {
      net::closeWrite(*c);
      shut = true;
    }
    auto n = co_await c->Read(b);
    // The end of the stream arrives as an error as well. Whatever came in before it is still
    // returned.
    if (!n.ok()) break;
    out.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

// A host name leaves DstIP unset, so the tunnel has to work from the name; without one the
// destination is 127.0.0.1.
Metadata TcpTo(uint16_t port, std::string host = {}, Type type = Type::SOCKS5) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = type;
  m.SrcIP = IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = 20000;
  m.Host = std::move(host);
  if (m.Host.empty()) m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// Repeatable pseudo-random bytes: the seed is fixed and the uint32_t arithmetic wraps by
// definition. Bits 16 to 23 are used because the lowest bits of such a generator repeat after a
// few steps.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t seed = 7;
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Each test starts with two rules, blocked.test to REJECT and everything else to DIRECT, and has
// its own echo server and log capture. The tunnel's settings are global, so SetUp installs them
// anew and TearDown suspends the tunnel.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTunnel({MakeRule(RuleType::Domain, "blocked.test", "REJECT"), MakeRule(RuleType::Match, "", "DIRECT")});
    // Drops the lines written during the reset, so that tests can count exact numbers.
    logs.Clear();
  }
  void TearDown() override { OnSuspend(); }

  // Runs one connection to completion: what the client got back.
  std::string Run(Metadata m, std::string send) {
    auto [client, inbound] = Await(TcpPair());
    // The handler has to run alongside the exchange, since the client gets its bytes back only
    // while the relay is working.
    auto done = Start(Handle(inbound, std::move(m)));
    auto got = Await(Exchange(client, std::move(send)));
    client->Close();  // a silent client ends its direction here
    // Waiting for the handler means the counters and log lines are complete when the caller checks
    // them.
    Get(done);
    return got;
  }

  TcpEcho echo;
  LogCapture logs;
};

TEST_F(TunnelTest, MatchToDirectRelaysByteExactAndIsCounted) {
  // The manager is shared by the whole process, so the test looks at the difference, here 1048576
  // bytes each way.
  auto before = statistic::statisticManager()->Total();
  std::string data = Pattern(1 << 20);
  EXPECT_EQ(Run(TcpTo(echo.port), data), data);
  auto after = statistic::statisticManager()->Total();
  EXPECT_EQ(after.first - before.first, static_cast<int64_t>(data.size()));
  EXPECT_EQ(after.second - before.second, static_cast<int64_t>(data.size()));
  EXPECT_EQ(logs.Count(fmt::format("[TCP] 127.0.0.1:20000 --> 127.0.0.1:{} match Match using DIRECT", echo.port),
                       log::LogLevel::INFO),
            1);
}

// An outbound stream whose protocol header goes out with its first write
// (VMess, Shadowsocks): it keeps what that write carried.
class HeaderWithFirstWrite final : public Conn {
 public:
  explicit HeaderWithFirstWrite(ConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard l(mu_);
      // Only the first write is kept, even an empty one: the optional then holds an empty string
      // and the handshake counts as done.
      if (!first_) first_ = std::string(b.begin(), b.end());
    }
    co_return co_await inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  // True until the first write, which tells the tunnel that this stream still has a header to
  // send.
  std::optional<bool> NeedHandshake() const override { return !First().has_value(); }
  void AppendToChains(const ProxyAdapter& adapter) override { inner_->AppendToChains(adapter); }
  Chain Chains() const override { return inner_->Chains(); }
  Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  // No value means nothing has been written yet; an empty string means the header went out alone.
  // The lock is needed because the test thread asks while the tunnel writes.
  std::optional<std::string> First() const {
    std::lock_guard l(mu_);
    return first_;
  }

 private:
  ConnPtr inner_;
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

struct EarlyBytesCase {
  const char* name;
  Clock::duration dialDelay;
  bool clientSpeaksFirst;
};

class TunnelEarlyBytesTest : public TunnelTest, public ::testing::WithParamInterface<EarlyBytesCase> {};

// What the client sent before the dial was done goes out with the header,
// also after a dial slower than the 200 ms the tunnel waits for it; a
// silent client's header goes out alone once the wait is over, and its
// later bytes follow.
TEST_P(TunnelEarlyBytesTest, GoWithTheHandshakeOfTheFirstWrite) {
  const auto& c = GetParam();
  auto direct = std::make_shared<TestProxy>(adapter::outbound::NewDirect());
  direct->dialDelay = c.dialDelay;
  // The dialled stream, made on the tunnel's thread.
  struct Dialled {
    std::mutex mu;
    std::shared_ptr<HeaderWithFirstWrite> conn;
    std::optional<std::string> First() {
      std::lock_guard l(mu);
      return conn ? conn->First() : std::nullopt;
    }
  };
  auto dialled = std::make_shared<Dialled>();
  // The hook shares ownership of dialled, so the record stays valid for as long as the proxy may
  // still dial.
  direct->wrapDialed = [dialled](ConnPtr inner) {
    auto wrapped = std::make_shared<HeaderWithFirstWrite>(std::move(inner));
    std::lock_guard l(dialled->mu);
    dialled->conn = wrapped;
    return ConnPtr(wrapped);
  };
  auto table = BuiltIns();
  // The rules from SetUp stay in force: Match still names DIRECT, which now leads to the wrapped
  // stream.
  table["DIRECT"] = direct;
  UpdateProxies(table, {});

  auto [client, inbound] = Await(TcpPair());
  if (c.clientSpeaksFirst) {
    // Sent and ended before the hand-over: the bytes wait at the inbound.
    const std::string sent = "early bytes";
    ASSERT_TRUE(Await(client->Write(testsupport::Bytes(sent))).ok());
    net::closeWrite(*client);
    auto done = Start(Handle(inbound, TcpTo(echo.port)));
    // Exchange gets no data here because the client has already written and ended its side; it
    // just collects the echo.
    EXPECT_EQ(Await(Exchange(client, "")), sent);
    client->Close();
    Get(done);
    EXPECT_EQ(dialled->First(), sent);
    return;
  }
  auto done = Start(Handle(inbound, TcpTo(echo.port)));
  // The client must stay silent until the header has gone out. If it wrote earlier, its bytes
  // could travel with the first write and the case would test something else.
  ASSERT_TRUE(testsupport::Eventually([&] { return dialled->First().has_value(); }));
  // Compared with an empty string, not with no value: a first write took place and carried
  // nothing.
  EXPECT_EQ(dialled->First(), std::string());
  EXPECT_EQ(Await(Exchange(client, "later bytes")), "later bytes");
  client->Close();
  Get(done);
}

// The 300 ms dial is longer than the tunnel's 200 ms wait, the zero-delay one is not; early bytes
// have to go with the header in both cases.
INSTANTIATE_TEST_SUITE_P(Cases, TunnelEarlyBytesTest,
                         ::testing::Values(EarlyBytesCase{"ClientFirst", Clock::duration::zero(), true},
                                           EarlyBytesCase{"ClientFirstSlowDial", std::chrono::milliseconds(300), true},
                                           EarlyBytesCase{"SilentClient", Clock::duration::zero(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The one listed connection to port, or null.
statistic::TrackerPtr ListedTo(uint16_t port) {
  statistic::TrackerPtr found;
  statistic::statisticManager()->Range([&](const statistic::TrackerPtr& t) {
    // Returning true moves on to the next tracker and false ends the search, so the first match is
    // taken. Tests that use this keep at most one connection open to the echo port.
    if (t->Info()->Metadata->DstPort != port) return true;
    found = t;
    return false;
  });
  return found;
}

// Sniffs nothing; only its presence matters.
class IdleDispatcher final : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  awaitable<SniffResult> TCPSniff(net::BufferedConnPtr, Metadata&) override { co_return SniffResult::NotFound; }
  PacketSenderPtr UDPSniff(PacketAdapterPtr, PacketSenderPtr sender) override { return sender; }
};

// An inbound that talks to the destination itself (the HTTP proxy's
// forwarded requests) gets the remote dialled, counted and listed without
// a relay; closed from the list, its inbound is reset too.
TEST_F(TunnelTest, DialTCPConnTracksTheRemoteWithoutARelay) {
  auto manager = statistic::statisticManager();
  auto before = manager->Total();
  auto pair = testsupport::MakeTcpPair();
  auto dialed = Await(Tunnel()->DialTCPConn(TcpTo(echo.port, {}, Type::HTTP), pair.server));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  EXPECT_NE(ListedTo(echo.port), nullptr);
  EXPECT_EQ(Await(Exchange(*dialed, "ping")), "ping");
  auto after = manager->Total();
  // "ping" is 4 bytes, counted once in each direction although no relay runs: the returned stream
  // is the tracker itself.
  EXPECT_EQ(after.first - before.first, 4);
  EXPECT_EQ(after.second - before.second, 4);
  EXPECT_EQ(logs.Count(fmt::format("[TCP] 127.0.0.1:20000 --> 127.0.0.1:{} match Match using DIRECT", echo.port),
                       log::LogLevel::INFO),
            1);
  (void)(*dialed)->Close();
  // Closing the returned stream takes it off the list at once, without waiting for a handler to
  // end.
  EXPECT_EQ(ListedTo(echo.port), nullptr);
  // A plain close leaves the inbound alone.
  std::vector<uint8_t> b(16);
  // A byte sent from the inbound still reaches the client, so the close did not touch that
  // connection and the same pair can serve the second dial.
  EXPECT_TRUE(Await(pair.server->Write(testsupport::Bytes("x"))).ok());
  auto first = Await(pair.client->Read(b));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);

  auto again = Await(Tunnel()->DialTCPConn(TcpTo(echo.port, {}, Type::HTTP), pair.server));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto listed = ListedTo(echo.port);
  ASSERT_NE(listed, nullptr);
  (void)listed->Cut();
  auto cut = Await(pair.client->Read(b));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(net::socket::ErrConnectionReset())) << cut.error().Message();
  pair.client->Close();
}

// Where the tunnel must see the stream (a sniffer), or lets nothing pass,
// nothing is dialled.
TEST_F(TunnelTest, DialTCPConnRefusals) {
  auto direct = std::static_pointer_cast<TestProxy>(Proxies()->at("DIRECT"));
  auto pair = testsupport::MakeTcpPair();
  UpdateSniffer(std::make_shared<IdleDispatcher>());
  auto sniffed = Await(Tunnel()->DialTCPConn(TcpTo(echo.port, {}, Type::HTTP), pair.server));
  // The sniffer has to be gone before the next dial, otherwise that one could be refused for the
  // same reason and would not show the status gate.
  UpdateSniffer(nullptr);
  ASSERT_FALSE(sniffed.ok());
  EXPECT_TRUE(sniffed.error().Is(ErrDialNeedsStream()));
  OnSuspend();
  auto suspended = Await(Tunnel()->DialTCPConn(TcpTo(echo.port, {}, Type::HTTP), pair.server));
  ASSERT_FALSE(suspended.ok());
  // A suspended tunnel has to give another error, so a caller can tell "hand over the stream" from
  // "nothing passes now".
  EXPECT_FALSE(suspended.error().Is(ErrDialNeedsStream()));
  // Both refusals come before the dial: the proxy was never asked and nothing was listed.
  EXPECT_EQ(direct->dials.load(), 0);
  EXPECT_EQ(ListedTo(echo.port), nullptr);
  pair.client->Close();
}

// Suspended, the tunnel turns away even its own INNER connections. While it is loading, only INNER
// passes, and when running HTTP passes as well. A refused connection gets no bytes back and leaves
// no [TCP] line.
TEST_F(TunnelTest, StatusGate) {
  struct Case {
    void (*status)();
    Type type;
    bool passes;
  } cases[] = {
      {OnSuspend, Type::SOCKS5, false},
      {OnSuspend, Type::INNER, false},
      {OnInnerLoading, Type::HTTP, false},
      {OnInnerLoading, Type::INNER, true},
      {OnRunning, Type::HTTP, true},
  };
  for (const auto& c : cases) {
    c.status();
    logs.Clear();
    auto got = Run(TcpTo(echo.port, {}, c.type), "ping");
    EXPECT_EQ(got, c.passes ? "ping" : "") << String(c.type) << " in " << String(Status());
    EXPECT_EQ(logs.Has("[TCP]"), c.passes);
  }
}

// Nothing is sent, so the empty answer means the stream ended by itself. The log line is still
// written, because a rejected connection is routed like any other.
TEST_F(TunnelTest, RejectClosesAtOnce) {
  EXPECT_EQ(Run(TcpTo(echo.port, "blocked.test"), ""), "");
  EXPECT_TRUE(logs.Has("[TCP] 127.0.0.1:20000 --> blocked.test:"));
  EXPECT_TRUE(logs.Has("match Domain(blocked.test) using REJECT"));
}

// Stands in for the drop's sleep. It stores the requested seconds before it suspends, so the test
// can read them while the connection is held, and goes on once something is pushed into the gate.
awaitable<void> Held(std::shared_ptr<BoundedQueue<int>> gate, std::shared_ptr<std::atomic<int64_t>> asked,
                     Clock::duration d) {
  asked->store(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  (void)co_await gate->Pop();
}

TEST_F(TunnelTest, RejectDropHoldsUntilItsTimeHasPassed) {
  auto gate = std::make_shared<BoundedQueue<int>>(1);
  auto asked = std::make_shared<std::atomic<int64_t>>(0);
  // The lambda is no coroutine; it hands copies of both pointers to Held, whose frame then owns
  // them for the whole wait.
  adapter::outbound::DropSleeper sleeper = [gate, asked](Clock::duration d) { return Held(gate, asked, d); };
  auto table = BuiltIns();
  table["REJECT-DROP"] = std::make_shared<TestProxy>(adapter::outbound::NewRejectDrop(sleeper));
  UpdateProxies(table, {});
  UpdateRules({MakeRule(RuleType::Match, "", "REJECT-DROP")}, {}, {});

  auto [client, inbound] = Await(TcpPair());
  auto done = Start(Handle(inbound, TcpTo(echo.port)));
  // Started in the background so that the test can check that the client is still waiting.
  auto got = Start(Exchange(client, ""));
  // The client hears nothing while the drop holds.
  EXPECT_EQ(got.wait_for(300ms), std::future_status::timeout);
  // REJECT-DROP asked for 60 seconds. The gate ends the wait at once, so the test does not have to
  // sit through it.
  EXPECT_EQ(asked->load(), 60);
  int one = 1;
  gate->TryPush(one);
  EXPECT_EQ(Get(got), "");
  client->Close();
  Get(done);
}

TEST_F(TunnelTest, RoutingByModeSpecialProxyAndRules) {
  auto table = BuiltIns();
  // The last argument turns UDP support off for this proxy.
  table["NOUDP"] = std::make_shared<TestProxy>(adapter::outbound::NewReject(), "NOUDP", false);
  UpdateProxies(table, {});
  // Direct and Global pick their proxy without looking at the rules. In Rule mode a special proxy
  // goes before the rules, and an unknown one is an error with no fallback. A special rule set
  // replaces the main list, so "sub" gives REJECT although the main list says DIRECT. If no rule
  // fits, the flow goes to DIRECT.
  struct Case {
    TunnelMode mode;
    RuleList rules;
    std::string host;
    NetWork network;
    std::string specialProxy;
    std::string specialRules;
    std::string want;  // proxy name, or the error text
  } cases[] = {
      {TunnelMode::Direct, {MakeRule(RuleType::Match, "", "REJECT")}, "a.test", NetWork::TCP, "", "", "DIRECT"},
      {TunnelMode::Global, {MakeRule(RuleType::Match, "", "DIRECT")}, "a.test", NetWork::TCP, "", "", "GLOBAL"},
      {TunnelMode::Rule, {MakeRule(RuleType::Domain, "a.test", "REJECT")}, "a.test", NetWork::TCP, "", "", "REJECT"},
      {TunnelMode::Rule, {MakeRule(RuleType::Domain, "b.test", "REJECT")}, "a.test", NetWork::TCP, "", "", "DIRECT"},
      // A missing target and a PASS target are skipped.
      {TunnelMode::Rule,
       {MakeRule(RuleType::Match, "", "MISSING"), MakeRule(RuleType::Match, "", "PASS"),
        MakeRule(RuleType::Match, "", "REJECT")},
       "a.test", NetWork::TCP, "", "", "REJECT"},
      // A UDP flow skips a proxy without UDP.
      {TunnelMode::Rule, {MakeRule(RuleType::Match, "", "NOUDP")}, "a.test", NetWork::UDP, "", "", "DIRECT"},
      {TunnelMode::Rule, {MakeRule(RuleType::Match, "", "NOUDP")}, "a.test", NetWork::TCP, "", "", "NOUDP"},
      {TunnelMode::Rule, {}, "a.test", NetWork::TCP, "REJECT", "", "REJECT"},
      {TunnelMode::Rule, {}, "a.test", NetWork::TCP, "nope", "", "proxy nope not found"},
      {TunnelMode::Rule, {MakeRule(RuleType::Match, "", "DIRECT")}, "a.test", NetWork::TCP, "", "sub", "REJECT"},
  };
  for (auto& c : cases) {
    SetMode(c.mode);
    UpdateRules(c.rules, {{"sub", {MakeRule(RuleType::Match, "", "REJECT")}}}, {});
    Metadata m = TcpTo(80, c.host);
    m.NetWork = c.network;
    m.SpecialProxy = c.specialProxy;
    m.SpecialRules = c.specialRules;
    auto route = Await(resolveMetadata(m));
    std::string got = route.ok() ? route->proxy->Name() : route.error().Message();
    EXPECT_EQ(got, c.want) << String(c.mode) << " " << c.host << " " << c.specialProxy;
  }
}

TEST_F(TunnelTest, AddressIsLookedUpOnlyWhenARuleAsksForIt) {
  // Placed ahead of the IPCIDR rule, so it is checked while DstIP is still unset. If the list
  // started over after the look-up, its count would be 2.
  auto noResolve = std::make_shared<TestRule>(RuleType::SrcIPCIDR, "127.0.0.1", "PASS");
  auto byAddress = std::make_shared<TestRule>(RuleType::IPCIDR, "127.0.0.1", "REJECT");
  UpdateRules({MakeRule(RuleType::Domain, "other.test", "DIRECT"), noResolve, byAddress}, {}, {});
  Metadata m = TcpTo(80, "localhost");
  auto route = Await(resolveMetadata(m));
  ASSERT_TRUE(route.ok()) << route.error().Message();
  EXPECT_EQ(route->proxy->Name(), "REJECT");
  EXPECT_EQ(route->rule, byAddress);
  // The address found for the rule is stored in the metadata, so later steps can use it too.
  EXPECT_EQ(m.DstIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(noResolve->matches.load(), 1);  // it saw no address and was not asked again
  EXPECT_TRUE(logs.Has("[DNS] localhost --> 127.0.0.1"));

  // A list with only a Domain rule needs no address, so DstIP must stay invalid even though the
  // flow ends at DIRECT.
  UpdateRules({MakeRule(RuleType::Domain, "other.test", "REJECT")}, {}, {});
  Metadata plain = TcpTo(80, "localhost");
  route = Await(resolveMetadata(plain));
  EXPECT_EQ(route->proxy->Name(), "DIRECT");
  EXPECT_FALSE(plain.DstIP.IsValid());
}

TEST_F(TunnelTest, RefusedDialLogsOneWarningPerAttempt) {
  // Listening on port 0 and closing again gives a port on which nothing is expected to listen, so
  // a dial to it is refused.
  auto probe = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(probe.ok());
  uint16_t closedPort = (*probe)->Addr()->GetAddrPort()->port;
  (*probe)->Close();

  EXPECT_EQ(Run(TcpTo(closedPort), "x"), "");
  // The searched text stops before the port, as that number differs from run to run.
  EXPECT_EQ(logs.Count("[TCP] dial DIRECT (match Match/) 127.0.0.1:20000 --> 127.0.0.1:", log::LogLevel::WARNING),
            kMaxDialAttempts);
  // The line with "using" belongs to a dial that succeeded, so failed attempts must not produce
  // it.
  EXPECT_FALSE(logs.Has("using DIRECT"));
}

TEST_F(TunnelTest, FinalDialErrorsAreNotRetried) {
  struct Case {
    Error err;
    int attempts;
  } cases[] = {
      {component::dialer::ErrIPv6Disabled(), 1},
      {component::dialer::ErrIPVersion(), 1},
      {wrapf(ErrIPNotFound(), "{}: a.test", ErrIPNotFound()), 1},
      {wrapf(component::loopback::ErrReject(), "{} to: a.test:80", component::loopback::ErrReject()), 1},
      {Error::New("connect: connection refused"), kMaxDialAttempts},
  };
  for (const auto& c : cases) {
    auto table = BuiltIns();
    auto failing = std::make_shared<TestProxy>(adapter::outbound::NewDirect(), "FAIL");
    failing->failWith = c.err;
    table["FAIL"] = failing;
    UpdateProxies(table, {});
    UpdateRules({MakeRule(RuleType::Match, "", "FAIL")}, {}, {});
    logs.Clear();
    EXPECT_EQ(Run(TcpTo(echo.port), "x"), "");
    EXPECT_EQ(failing->dials.load(), c.attempts) << c.err.Message();
    // Dials and warnings have to agree: each failed attempt is logged once, the last one included.
    EXPECT_EQ(logs.Count("[TCP] dial FAIL (match Match/)", log::LogLevel::WARNING), c.attempts);
  }
}

// hosts.test has an address, given only when no domain is wanted. alias.test points to another
// name either way, and any other host has no entry.
class FixedHosts final : public Hosts {
 public:
  std::optional<HostValue> Search(std::string_view host, bool wantDomain) const override {
    if (host == "hosts.test" && !wantDomain) return HostValue{false, {IpAddr::V4(127, 0, 0, 1)}, ""};
    if (host == "alias.test") return HostValue{true, {}, "hosts.test"};
    return std::nullopt;
  }
};

TEST_F(TunnelTest, HostsEntryIsDialedByAddressAndKeepsTheHostInTheLog) {
  SetHosts(std::make_shared<FixedHosts>());
  EXPECT_EQ(Run(TcpTo(echo.port, "hosts.test"), "hello"), "hello");
  EXPECT_TRUE(logs.Has(fmt::format("--> hosts.test:{} match Match using DIRECT", echo.port)));
  Metadata alias = TcpTo(80, "alias.test");
  // An Error converts to false when it holds no error, so EXPECT_FALSE here means success.
  EXPECT_FALSE(preHandleMetadata(alias));
  // The alias is replaced by the name it points to, which is then the host the connection goes by.
  EXPECT_EQ(alias.Host, "hosts.test");
}

class FakeIPs final : public ResolverEnhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const IpAddr& ip) const override { return ip.Is4() && ip.As4()[0] == 198 && ip.As4()[1] == 18; }
  bool IsFakeBroadcastIP(const IpAddr&) const override { return false; }
  std::optional<std::string> FindHostByIP(const IpAddr& ip) const override {
    if (ip == IpAddr::V4(198, 18, 0, 2)) return "fake.test";
    if (ip == IpAddr::V4(10, 9, 9, 9)) return "mapped.test";
    return std::nullopt;
  }
};

TEST_F(TunnelTest, PreHandleRestoresFakeAndMappedAddresses) {
  SetResolverEnhancer(std::make_shared<FakeIPs>());
  Metadata fake = TcpTo(80);
  fake.DstIP = IpAddr::V4(198, 18, 0, 2);
  EXPECT_FALSE(preHandleMetadata(fake));
  EXPECT_EQ(fake.Host, "fake.test");
  EXPECT_FALSE(fake.DstIP.IsValid());
  EXPECT_EQ(fake.DNSMode, DNSMode::FakeIP);

  Metadata mapped = TcpTo(80);
  mapped.DstIP = IpAddr::V4(10, 9, 9, 9);
  EXPECT_FALSE(preHandleMetadata(mapped));
  EXPECT_EQ(mapped.Host, "mapped.test");
  EXPECT_EQ(mapped.DstIP, IpAddr::V4(10, 9, 9, 9));
  EXPECT_EQ(mapped.DNSMode, DNSMode::RedirHost);

  Metadata missing = TcpTo(80);
  missing.DstIP = IpAddr::V4(198, 18, 0, 3);
  EXPECT_EQ(preHandleMetadata(missing).Message(), "fake DNS record 198.18.0.3 missing");

  // Without sniffing the connection gives up with two debug lines.
  Metadata conn = TcpTo(echo.port);
  // The same missing record as above, this time through the whole Handle path: the client's stream
  // ends without data.
  conn.DstIP = IpAddr::V4(198, 18, 0, 3);
  EXPECT_EQ(Run(conn, ""), "");
  EXPECT_EQ(logs.Count("[Metadata PreHandle] error: fake DNS record 198.18.0.3 missing", log::LogLevel::DEBUG), 1);
  EXPECT_EQ(logs.Count("[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:20000 --> "
                       "198.18.0.3:",
                       log::LogLevel::DEBUG),
            1);
}

// A datagram's check gives what preHandleMetadata would, without a copy
// to complete: only a fake IP without its record is refused.
TEST_F(TunnelTest, PreHandleRefusalAgreesWithPreHandle) {
  SetResolverEnhancer(std::make_shared<FakeIPs>());
  std::vector<Metadata> cases;
  // In order: fake with a record, real with a known name, fake without a record, an ordinary
  // address and no address at all.
  for (IpAddr ip : {IpAddr::V4(198, 18, 0, 2), IpAddr::V4(10, 9, 9, 9), IpAddr::V4(198, 18, 0, 3),
                    IpAddr::V4(127, 0, 0, 1), IpAddr()}) {
    Metadata m = TcpTo(80);
    m.DstIP = ip;
    cases.push_back(m);
  }
  Metadata named = TcpTo(80, "hosts.test");
  cases.push_back(named);
  // Covers a connection that has both a host name and a fake address without a record.
  named.DstIP = IpAddr::V4(198, 18, 0, 3);
  cases.push_back(named);
  for (const Metadata& m : cases) {
    SCOPED_TRACE(m.String());
    // preHandleMetadata rewrites its argument, so it works on a clone while preHandleRefusal sees
    // the original. Equal messages mean equal verdicts, with an empty error for acceptance.
    Metadata copy = m.Clone();
    EXPECT_EQ(preHandleRefusal(m).Message(), preHandleMetadata(copy).Message());
  }
  Metadata missing = TcpTo(80);
  missing.DstIP = IpAddr::V4(198, 18, 0, 3);
  EXPECT_EQ(preHandleRefusal(missing).Message(), "fake DNS record 198.18.0.3 missing");
  // Without an enhancer no address counts as fake, so the same metadata is now accepted.
  SetResolverEnhancer(nullptr);
  EXPECT_FALSE(preHandleRefusal(missing));
}

TEST(TunnelMetadata, FixMetadataMovesAddressLiterals) {
  struct Case {
    std::string host;
    IpAddr dst;
    std::string wantHost;
    IpAddr wantDst;
  } cases[] = {
      {"1.2.3.4", {}, "", IpAddr::V4(1, 2, 3, 4)},
      {"::ffff:1.2.3.4", {}, "", IpAddr::V4(1, 2, 3, 4)},
      {"", *IpAddr::Parse("::ffff:5.6.7.8"), "", IpAddr::V4(5, 6, 7, 8)},
      {"example.test", IpAddr::V4(9, 9, 9, 9), "example.test", IpAddr::V4(9, 9, 9, 9)},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    m.DstIP = c.dst;
    fixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host;
    EXPECT_EQ(m.DstIP, c.wantDst) << c.host;
  }
}

TEST(TunnelMetadata, ModeAndStatusTexts) {
  // The mode is accepted in capitals, while an unknown word gives an error and no default mode.
  EXPECT_EQ(*ParseTunnelMode("GLOBAL"), TunnelMode::Global);
  EXPECT_EQ(ParseTunnelMode("proxy").error().Message(), "invalid mode");
  EXPECT_EQ(String(TunnelStatus::Suspend), "suspend");
  EXPECT_EQ(String(TunnelStatus::Inner), "inner");
  EXPECT_EQ(String(TunnelStatus::Running), "running");
}

}  // namespace
}  // namespace krav::tunnel
