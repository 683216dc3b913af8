/*
 * Tests the dialers that send streams and datagrams through a proxy, the adapter that turns
 * endpoints into address texts, and the wrapper that slows dialing after repeated failures. In the
 * proxy tests a dial goes from the dialer, through the tunnel's table when it was made by name,
 * into a double that records the metadata and opens a real loopback socket. The result may then
 * pass through the statistic manager, which the fixture replaces with a recording one for the
 * length of a test. The last two tests need no sockets: a core dialer that only logs its arguments
 * stands in for the network, and a fake sleeper logs waits. Coroutines are driven through RunSync,
 * so results are read once it has returned.
 */
#include "component/proxydialer/proxydialer.hpp"

#include "common/async.hpp"
#include "component/proxydialer/statistic.hpp"
#include "net/conn/bind_packet_conn.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace krav::component::proxydialer {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only valid address literals.
IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

// Each call starts its own ten seconds. Only the context is kept from the returned pair, so a test
// that must cancel builds its context itself.
ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 10s).first; }

// The span borrows the string. In RunSync(x->Write(Bytes("hello"))) the temporary string lives
// until the full expression ends, which covers the write; a span kept in a variable would dangle.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stream of a proxy double over a real socket.
class ProxiedConn final : public Conn {
 public:
  explicit ProxiedConn(StreamConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  // Exposes the wrapped socket, so code that walks the layers can get past this double.
  StreamConnPtr Upstream() const override { return inner_; }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "proxied"; }

 private:
  StreamConnPtr inner_;
};

// A packet relay of a proxy double over a real socket; host names resolve
// to 127.0.0.1.
class ProxiedPacketConn final : public PacketConn {
 public:
  explicit ProxiedPacketConn(std::shared_ptr<net::socket::UdpConn> udp) : udp_(std::move(udp)) {}
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    return udp_->ReadFrom(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // Counted before the send starts, so ResolveUDP can tell whether a write was attempted ahead
    // of it, even one that failed.
    writes.fetch_add(1);
    return udp_->WriteTo(b, std::move(to));
  }
  Error Close() override {
    // The flag lets a test see that the dialer released the relay on an error path, where the
    // caller gets no connection to inspect.
    closed.store(true);
    return udp_->Close();
  }
  AddrPtr LocalAddr() const override { return udp_->LocalAddr(); }
  awaitable<Status> ResolveUDP(ContextPtr, Metadata& metadata) override {
    // Taken before anything else and overwritten by each call: true means no WriteTo had begun
    // when this resolution was asked for.
    resolvedBeforeWrites = writes.load() == 0;
    ++resolved;
    // This one name drives the failure path. The counter above has already moved, so a failed
    // resolution is counted too.
    if (metadata.Host == "unresolvable.test") co_return errorf("no such host");
    // Only the address is filled in. The port stays as dialed, so "dns.test:<echo port>" ends up
    // at the echo socket on loopback.
    metadata.DstIP = Ip("127.0.0.1");
    co_return Status();
  }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return {}; }
  Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "proxied"; }

  std::atomic<int> writes{0}, resolved{0};
  std::atomic<bool> resolvedBeforeWrites{false}, closed{false};

 private:
  std::shared_ptr<net::socket::UdpConn> udp_;
};

// A proxy whose streams all go to one listener, recording what it was asked.
class FakeProxy final : public Proxy {
 public:
  // Two instances may share a name, and then only their separate records tell which one a dial
  // reached.
  FakeProxy(std::string name, AddrPort server) : name_(std::move(name)), server_(server) {}

  std::string Addr() const override { return server_.String(); }
  Error Close() override { return {}; }
  awaitable<Result<ConnPtr>> DialContext(ContextPtr, const Metadata& metadata) override {
    // Recorded before connecting, so an empty record proves the dialer never got as far as the
    // proxy.
    Record(metadata);
    // The connection goes to the fixture's listener whatever the metadata says; the requested
    // destination is only recorded.
    auto c = co_await net::socket::TcpConn::Connect(server_);
    if (!c.ok()) co_return c.error();
    co_return ConnPtr(std::make_shared<ProxiedConn>(std::move(*c)));
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr, const Metadata& metadata) override {
    Record(metadata);
    // Port 0 lets the system pick a free port, so every call gets a relay socket of its own.
    auto udp = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
    if (!udp.ok()) co_return udp.error();
    auto pc = std::make_shared<ProxiedPacketConn>(std::move(*udp));
    // Keeps the concrete relay for the test, since the caller sees only the interface. Each call
    // replaces it, so after two dials it is the second relay; read it after RunSync has returned.
    lastPacket = pc;
    co_return PacketConnPtr(pc);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  ::krav::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return AdapterType::Direct; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  std::shared_ptr<ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<::krav::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string, const utils::IntRanges<uint16_t>&) override {
    co_return uint16_t{0};
  }

  // Returns a copy made under the lock, so the caller's vector doesn't change with later dials.
  std::vector<Metadata> Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::shared_ptr<ProxiedPacketConn> lastPacket;

 private:
  void Record(const Metadata& m) {
    std::lock_guard l(mu_);
    asked_.push_back(m);
  }
  std::string name_;
  AddrPort server_;
  std::mutex mu_;
  std::vector<Metadata> asked_;
};

// A tunnel with a replaceable proxy table.
class TableTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr, Metadata) override { co_return; }
  void HandleUDPPacket(UDPPacketPtr, Metadata) override {}
  ::krav::NatTable& NatTable() override { std::abort(); }
  // Hands out a shared snapshot. Install swaps the pointer and leaves the old table untouched, so
  // a holder of an earlier snapshot can go on reading it.
  std::shared_ptr<const ProxyTable> Proxies() override {
    std::lock_guard l(mu_);
    return table_;
  }
  void Install(ProxyTable table) {
    std::lock_guard l(mu_);
    table_ = std::make_shared<const ProxyTable>(std::move(table));
  }

 private:
  std::mutex mu_;
  // Starts as an empty table and not as null, so a lookup before the first Install finds no entry
  // instead of dereferencing nothing.
  std::shared_ptr<const ProxyTable> table_ = std::make_shared<const ProxyTable>();
};

// A core tunnel without the proxy table.
class PlainTunnel final : public ::krav::Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr, Metadata) override { co_return; }
  void HandleUDPPacket(UDPPacketPtr, Metadata) override {}
  ::krav::NatTable& NatTable() override { std::abort(); }
};

// Counts what passes through the tracked streams.
class TrackedConn final : public Conn {
 public:
  explicit TrackedConn(ConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Counts the bytes offered, before the inner write runs, so a short or failed write is counted
    // in full.
    written += b.size();
    return inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  StreamConnPtr Upstream() const override { return inner_; }
  // Chain calls go to the wrapped connection, so tracking doesn't change what the stream reports
  // about its route.
  void AppendToChains(const ProxyAdapter& a) override { inner_->AppendToChains(a); }
  Chain Chains() const override { return inner_->Chains(); }
  Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  std::atomic<size_t> written{0};

 private:
  ConnPtr inner_;
};

// One call to the statistic manager. The defaults for the rates and for push differ from the 0, 0
// and false that the by-name test expects, so a field left unset would not pass for a correct one.
struct TrackCall {
  bool udp = false;
  Metadata metadata;
  bool rule = false;
  int64_t up = -1, down = -1;
  bool push = true;
};

// Logs each tracker request under a lock. Streams come back wrapped in TrackedConn, so a test can
// recognise by a cast that the dialer returned the tracker's stream; packet connections come back
// unchanged.
class RecordingManager final : public StatisticManager {
 public:
  ConnPtr NewTCPTracker(ConnPtr conn, Metadata metadata, RulePtr rule, int64_t up, int64_t down,
                        bool push) override {
    // The rule is reduced to whether one was given, which is all that the tests check.
    Record({false, std::move(metadata), rule != nullptr, up, down, push});
    return std::make_shared<TrackedConn>(std::move(conn));
  }
  PacketConnPtr NewUDPTracker(PacketConnPtr conn, Metadata metadata, RulePtr rule, int64_t up, int64_t down,
                              bool push) override {
    Record({true, std::move(metadata), rule != nullptr, up, down, push});
    return conn;
  }
  std::vector<TrackCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void Record(TrackCall c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<TrackCall> calls_;
};

// Gives each test a UDP socket for datagrams, a TCP listener for streams and a fresh manager. The
// manager is installed through a free function rather than passed to the dialers, so it has to be
// taken out again afterwards.
class ProxyDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    echo_ = *l;
    // The constructor binds and listens. No test accepts: the system completes loopback
    // connections from the listen queue, which is enough for a dial and a small write to succeed.
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        runtime::IoContext(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    server_ = AddrPort{Ip("127.0.0.1"), acceptor_->local_endpoint().port()};
    SetStatisticManager(manager_);
  }
  void TearDown() override {
    // Without this, the next code to dial would still report to the manager of a finished test.
    SetStatisticManager(nullptr);
    echo_->Close();
  }

  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  std::shared_ptr<net::socket::UdpConn> echo_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  AddrPort server_;
};

// Uses one dialer through four states of the table: empty, first proxy, second proxy, empty again.
// Since the dialer is never rebuilt, the changing results prove that the name is looked up at each
// dial and not when NewByName runs.
TEST_F(ProxyDialerTest, ByNameDialIsTrackedAndFollowsTheTable) {
  auto first = std::make_shared<FakeProxy>("up", server_);
  auto second = std::make_shared<FakeProxy>("up", server_);
  auto tunnel = std::make_shared<TableTunnel>();
  auto dialer = NewByName("up", tunnel);  // before the proxy exists

  auto missing = RunSync(dialer->DialContext(Ctx(), "tcp", "example.com:443"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "proxyName[up] not found");

  tunnel->Install({{"up", first}});
  auto r = RunSync(dialer->DialContext(Ctx(), "tcp", "example.com:443"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(first->Asked().size(), 1u);
  const Metadata asked = first->Asked()[0];
  EXPECT_EQ(asked.Type, Type::INNER);
  EXPECT_EQ(asked.Host, "example.com");
  EXPECT_EQ(asked.DstPort, 443);

  auto calls = manager_->Calls();
  // One call, although two dials were made: the dial that found no proxy was not tracked.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].udp);
  EXPECT_EQ(calls[0].metadata.Host, "example.com");
  EXPECT_EQ(calls[0].metadata.Type, Type::INNER);
  EXPECT_FALSE(calls[0].rule);
  EXPECT_EQ(calls[0].up, 0);
  EXPECT_EQ(calls[0].down, 0);
  EXPECT_FALSE(calls[0].push);
  // The cast succeeds only if the dialer returned the manager's wrapper and not the proxy's own
  // stream. The write below then has to pass through it, and "hello" adds 5.
  auto tracked = std::dynamic_pointer_cast<TrackedConn>(*r);
  ASSERT_NE(tracked, nullptr);
  ASSERT_TRUE(RunSync((*r)->Write(Bytes("hello"))).ok());
  EXPECT_EQ(tracked->written.load(), 5u);
  (*r)->Close();

  // The next dial sees the table of the latest apply.
  tunnel->Install({{"up", second}});
  auto again = RunSync(dialer->DialContext(Ctx(), "tcp", "1.2.3.4:80"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Still one: the replaced proxy was not asked again, though it has the same name.
  EXPECT_EQ(first->Asked().size(), 1u);
  ASSERT_EQ(second->Asked().size(), 1u);
  EXPECT_EQ(second->Asked()[0].DstIP, Ip("1.2.3.4"));
  (*again)->Close();

  // An empty table makes the packet path fail with the same message as the stream path.
  tunnel->Install({});
  auto gone = RunSync(dialer->ListenPacket(Ctx(), "udp", "", AddrPort{Ip("1.2.3.4"), 53}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "proxyName[up] not found");
}

TEST_F(ProxyDialerTest, TunnelWithoutProxyTable) {
  // PlainTunnel derives from the core Tunnel and not from this namespace's Tunnel, so it has no
  // Proxies(). The constructor takes it without complaint and the mismatch shows up as an error at
  // the dial.
  auto dialer = NewByName("up", std::make_shared<PlainTunnel>());
  auto r = RunSync(dialer->DialContext(Ctx(), "tcp", "example.com:443"));
  ASSERT_FALSE(r.ok());
  const std::string prefix = "tunnel is invalid, must be proxydialer.Tunnel, but got: ";
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
  // Only part of the type name is checked, because its full spelling may differ between compilers.
  EXPECT_NE(r.error().Message().find("PlainTunnel"), std::string::npos) << r.error().Message();

  auto none = RunSync(NewByName("up", nullptr)->DialContext(Ctx(), "tcp", "example.com:443"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), prefix + "<nil>");
}

// A UDP dial to a host name: the relay resolves it before the first write,
// and the stream carries datagrams to and from the target.
TEST_F(ProxyDialerTest, UdpDialResolvesBeforeTheFirstWrite) {
  auto proxy = std::make_shared<FakeProxy>("dns", server_);
  auto tunnel = std::make_shared<TableTunnel>();
  tunnel->Install({{"dns", proxy}});
  // The real port of the echo socket goes into the dialed address, because the relay's resolution
  // replaces the host and keeps the port.
  const uint16_t port = echo_->LocalAddr()->GetAddrPort()->port;

  auto r = RunSync(NewByName("dns", tunnel)->DialContext(Ctx(), "udp", "dns.test:" + std::to_string(port)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto pc = proxy->lastPacket;
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->resolved.load(), 1);
  EXPECT_TRUE(pc->resolvedBeforeWrites.load());
  // The returned stream must be the adapter that binds a packet connection to one target, which is
  // what lets Write and Read below work without an address.
  ASSERT_NE(std::dynamic_pointer_cast<net::bindPacketConn>(*r), nullptr);
  ASSERT_EQ(proxy->Asked().size(), 1u);
  EXPECT_EQ(proxy->Asked()[0].NetWork, NetWork::UDP);
  auto calls = manager_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].udp);

  ASSERT_TRUE(RunSync((*r)->Write(Bytes("query"))).ok());
  uint8_t buf[16];
  auto got = RunSync(echo_->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->first), "query");
  // got->second is the address the query came from, the relay's socket, so the answer travels back
  // through the relay to the stream.
  ASSERT_TRUE(RunSync(echo_->WriteTo(Bytes("answer"), got->second)).ok());
  auto n = RunSync((*r)->Read(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "answer");
  (*r)->Close();

  // A failed resolution closes the relay and gives its error.
  auto bad = RunSync(NewByName("dns", tunnel)->DialContext(Ctx(), "udp", "unresolvable.test:53"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "no such host");
  // lastPacket is now the relay of the failed dial. It was opened before the name was resolved, so
  // the dialer had to close it itself.
  EXPECT_TRUE(proxy->lastPacket->closed.load());
}

TEST_F(ProxyDialerTest, ListenPacketThroughAProxy) {
  auto proxy = std::make_shared<FakeProxy>("up", server_);
  // The false turns statistics off, which the empty call list further down confirms.
  auto d = New(proxy, false);
  // A stream network is refused before the proxy is involved: the record holds a single entry even
  // after the next, accepted call.
  auto tcp = RunSync(d->ListenPacket(Ctx(), "tcp", "", AddrPort{Ip("1.2.3.4"), 53}));
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().Message(), "proxyDialer only support udp network, but got: tcp");

  // "udp4" counts as UDP, and the destination comes from the AddrPort; the local address text has
  // no influence on the metadata.
  auto pc = RunSync(d->ListenPacket(Ctx(), "udp4", "ignored:1", AddrPort{Ip("1.2.3.4"), 53}));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  ASSERT_EQ(proxy->Asked().size(), 1u);
  EXPECT_EQ(proxy->Asked()[0].DstIP, Ip("1.2.3.4"));
  EXPECT_EQ(proxy->Asked()[0].DstPort, 53);
  EXPECT_EQ(proxy->Asked()[0].NetWork, NetWork::UDP);
  EXPECT_EQ(proxy->Asked()[0].Type, Type::INNER);
  EXPECT_TRUE(manager_->Calls().empty());  // statistic off
  (*pc)->Close();

  auto bad = RunSync(d->DialContext(Ctx(), "tcp", "no-port"));
  ASSERT_FALSE(bad.ok());
  // Still the one entry from ListenPacket: an address without a port is rejected before the proxy
  // is asked.
  EXPECT_TRUE(proxy->Asked().size() == 1u);
}

// A core dialer that records what it is asked and fails.
class RecordingDialer final : public ::krav::Dialer {
 public:
  // The lock is held to the end of the coroutine, which is fine because nothing is awaited under
  // it. Success is a null stream, so a test may check ok() but must not use the result.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    std::lock_guard l(mu);
    dials.push_back(network + " " + address);
    if (succeed) co_return StreamConnPtr();
    co_return errorf("dial failed");
  }
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr, std::string network, std::string address,
                                                  AddrPort remote) override {
    std::lock_guard l(mu);
    // The quotes make an empty local address visible in the log, as ''.
    dials.push_back(network + " '" + address + "' " + remote.String());
    co_return errorf("listen failed");
  }
  std::mutex mu;
  std::vector<std::string> dials;
  std::atomic<bool> succeed{false};
};

TEST(EndpointDialer, DestinationTexts) {
  auto core = std::make_shared<RecordingDialer>();
  auto d = NewEndpointDialer(core);
  (void)RunSync(d->DialContext(Ctx(), "tcp", SocksAddr::FromHost("example.com", 443)));
  (void)RunSync(d->DialContext(Ctx(), "tcp", SocksAddr(Ip("::1"), 53)));
  (void)RunSync(d->ListenPacket(Ctx(), SocksAddr(Ip("1.2.3.4"), 53)));
  // IPv6 hosts need brackets to keep the port apart from the address: ::1 with port 53 becomes
  // [::1]:53. The packet path passes "udp", an empty local address and the endpoint as the remote.
  EXPECT_EQ(core->dials, (std::vector<std::string>{"tcp example.com:443", "tcp [::1]:53", "udp '' 1.2.3.4:53"}));
}

// Records the waits instead of sleeping.
struct SleepLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard l(mu);
    return waits;
  }
};

// The parameters are taken by value so that the coroutine owns them while it is suspended. The
// lock's block ends before the return, and returning ctx->Err() reports an ended context as an
// interrupted sleep.
awaitable<Error> RecordSleep(std::shared_ptr<SleepLog> log, ContextPtr ctx, std::chrono::nanoseconds d) {
  {
    std::lock_guard l(log->mu);
    log->waits.push_back(d);
  }
  co_return ctx->Err();
}

TEST(SlowDownDialer, MoreThanTenFailuresInARowSlowDown) {
  auto log = std::make_shared<SleepLog>();
  // A plain lambda that returns RecordSleep's awaitable. The coroutine gets its own copy of log
  // and doesn't depend on the lambda's captures staying alive.
  slowdown::Sleeper sleeper = [log](ContextPtr ctx, std::chrono::nanoseconds d) {
    return RecordSleep(log, std::move(ctx), d);
  };
  auto core = std::make_shared<RecordingDialer>();
  auto d = NewSlowDownDialer(core, slowdown::New(sleeper));

  // Eleven failures bring no wait, because the check runs before a dial: the twelfth is the first
  // to find more than ten failures behind it.
  for (int i = 0; i < 11; ++i) (void)RunSync(d->DialContext(Ctx(), "tcp", "1.2.3.4:80"));
  EXPECT_TRUE(log->Waits().empty());
  (void)RunSync(d->DialContext(Ctx(), "tcp", "1.2.3.4:80"));  // the 12th
  ASSERT_EQ(log->Waits().size(), 1u);
  EXPECT_EQ(log->Waits()[0], std::chrono::milliseconds(10));
  (void)RunSync(d->ListenPacket(Ctx(), "udp", "", AddrPort{Ip("1.2.3.4"), 53}));  // the 13th
  // ListenPacket shares the failure count with DialContext, so the 13th failure waits as well.
  // That wait is checked as a range, from 10 ms up to but not including 20 ms, and not as an exact
  // value.
  ASSERT_EQ(log->Waits().size(), 2u);
  EXPECT_GE(log->Waits()[1], std::chrono::milliseconds(10));
  EXPECT_LT(log->Waits()[1], std::chrono::milliseconds(20));
  // 11 + 1 + 1: the waits delayed the dials but did not replace them.
  EXPECT_EQ(core->dials.size(), 13u);

  // A wait ended by the context: the dial is not attempted.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(Error());
  auto r = RunSync(d->DialContext(ctx, "tcp", "1.2.3.4:80"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == ErrCanceled());
  EXPECT_EQ(core->dials.size(), 13u);
  // The sleeper was asked a third time and gave the context's error, which stopped the dial before
  // the core dialer; hence still 13 dials.
  EXPECT_EQ(log->Waits().size(), 3u);

  // One success ends the slow-down.
  core->succeed = true;
  EXPECT_TRUE(RunSync(d->DialContext(Ctx(), "tcp", "1.2.3.4:80")).ok());
  // The successful dial still waited first, as the failures before it counted until it succeeded.
  // From here eleven failures are free again, and the twelfth makes the fifth entry.
  EXPECT_EQ(log->Waits().size(), 4u);
  core->succeed = false;
  for (int i = 0; i < 11; ++i) (void)RunSync(d->DialContext(Ctx(), "tcp", "1.2.3.4:80"));
  EXPECT_EQ(log->Waits().size(), 4u);
  (void)RunSync(d->DialContext(Ctx(), "tcp", "1.2.3.4:80"));
  ASSERT_EQ(log->Waits().size(), 5u);
  EXPECT_EQ(log->Waits()[4], std::chrono::milliseconds(10));  // the back-off starts over
}

}  // namespace
}  // namespace krav::component::proxydialer
