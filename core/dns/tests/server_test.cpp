/*
 * Exercises the DNS answering path at three levels: the handler chain with hosts, fake-IP and
 * resolver stages, the relay functions that turn wire bytes into replies, and the local server on
 * real loopback sockets. Scripted resolvers and services stand in at the far end, so a test can
 * tell from their logs and counters how far a query got. Hosts, the default service, the server
 * and its limits are process-wide state: a test installs what it needs first and puts it back at
 * the end, or later tests would inherit it. For the server, the socket functions go in before
 * ReCreateServer, and an empty address shuts it down.
 */
#include "adapter/inbound/listen.hpp"
#include "dns/facade.hpp"
#include "dns/server.hpp"
#include "dns/tests/dns_testing.hpp"
#include <ldns/ldns.h>
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"
#include "net/socket/tcp_conn.hpp"
#include "component/resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::dns {
namespace {

using testing::Query;
using testing::Reply;
using testsupport::Await;

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
IpAddr IpOf(const char* t) { return *IpAddr::Parse(t); }

// Answers every A question with 192.0.2.1 (and MX with one record),
// counting what it was asked.
struct FixedResolver final : MessageResolver {
  // Log of questions in arrival order, as "name. TYPE". Tests read its last entry to see which
  // name the chain sent on, or check that it is empty to prove that an earlier stage answered.
  std::vector<std::string> asked;
  awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg& q) override {
    asked.push_back(q.FirstQuestion().Name + " " + TypeString(q.FirstQuestion().Qtype));
    // Types other than MX all get the A record, whatever was asked.
    if (q.FirstQuestion().Qtype == TypeMX) co_return Reply(q, {q.FirstQuestion().Name + " 60 IN MX 10 mx.example."});
    co_return Reply(q, {q.FirstQuestion().Name + " 60 IN A 192.0.2.1"});
  }
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  awaitable<Result<component::dialer::IpList>> LookupIP(ContextPtr, std::string) override { co_return component::dialer::IpList{}; }
  awaitable<Result<component::dialer::IpList>> LookupIPv4(ContextPtr, std::string) override { co_return component::dialer::IpList{}; }
  awaitable<Result<component::dialer::IpList>> LookupIPv6(ContextPtr, std::string) override { co_return component::dialer::IpList{}; }
  void ResetConnection() override {}
};

// n1 -> n2.example, n2.example -> 10.0.0.1, v4 -> two IPv4 addresses,
// lost.example -> gone.example (no entry).
struct TestHosts final : tunnel::Hosts {
  std::optional<tunnel::HostValue> Search(std::string_view host, bool wantDomain) const override {
    // The walk may carry a value even when it reports not found, as for v4.example asked for a
    // domain, so the found flag decides and the value alone must not be trusted.
    auto w = WalkHosts(host, wantDomain);
    return w.found ? w.value : std::nullopt;
  }
  Walked WalkHosts(std::string_view host, bool wantDomain) const override {
    tunnel::HostValue dom{true, {}, ""};
    if (host == "n1.example") {
      if (wantDomain) return {tunnel::HostValue{true, {}, "n2.example"}, true};
      return {tunnel::HostValue{false, {IpOf("10.0.0.1")}, ""}, true};
    }
    if (host == "v4.example") return {tunnel::HostValue{false, {IpOf("10.0.0.2"), IpOf("10.0.0.3")}, ""}, !wantDomain};
    // Found for a domain lookup but not for an address lookup. This is what forces the chain to go
    // on to the resolver with the new name.
    if (host == "lost.example") return {tunnel::HostValue{true, {}, "gone.example"}, wantDomain};
    return {};
  }
};

// Installs the hosts table for the whole process around each test. The resolver is one object per
// test and is shared by every service the test builds, so its log runs on across them.
struct ChainTest : ::testing::Test {
  void SetUp() override { tunnel::SetHosts(std::make_shared<TestHosts>()); }
  void TearDown() override { tunnel::SetHosts(nullptr); }
  std::shared_ptr<FixedResolver> resolver = std::make_shared<FixedResolver>();
  // Builds a chain with a new fake-IP pool and a new enhancer, and leaves the enhancer in the
  // fixture so that the test can look into its mapping. A second call replaces that enhancer, so
  // checks on it must come before the next call.
  std::shared_ptr<ChainService> Service(DNSMode mode, bool ipv6 = true) {
    auto pool = *fakeip::New({*IpPrefix::Parse("198.18.0.1/16"), 1000, false, nullptr});
    auto skipper = std::make_shared<fakeip::Skipper>();
    enhancer = NewEnhancer({ipv6, mode, pool, nullptr, skipper, 0, true});
    return NewService(resolver, enhancer);
  }
  // Runs the whole awaited chain. A failure marks the test as failed but does not stop it; the
  // caller then gets an empty message.
  Msg Ask(const std::shared_ptr<ChainService>& s, const std::string& name, uint16_t type) {
    auto r = Await(s->ServeMsg(Context::Background(), Query(name, type)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Msg();
  }
  ResolverEnhancerPtr enhancer;
};

TEST_F(ChainTest, HostsAnswers) {
  auto s = Service(DNSMode::RedirHost);
  auto a = Ask(s, "n1.example.", TypeA);
  ASSERT_EQ(a.Count(Section::Answer), 1u);
  EXPECT_EQ(a.RecordTTL(Section::Answer, 0), 10u);
  EXPECT_EQ(msgToIP(a), std::vector<IpAddr>{IpOf("10.0.0.1")});
  // The address from the hosts table is also recorded for reverse lookup, under the name without
  // its trailing dot.
  EXPECT_EQ(enhancer->FindHostByIP(IpOf("10.0.0.1")).value_or(""), "n1.example");

  // The host is known but has no IPv6 address: the result is an empty, authoritative success and
  // not a name error.
  auto aaaa = Ask(s, "v4.example.", TypeAAAA);
  EXPECT_EQ(aaaa.Count(Section::Answer), 0u);
  EXPECT_EQ(aaaa.Rcode(), RcodeSuccess);
  EXPECT_TRUE(ldns_pkt_aa(aaaa.raw()));

  auto cname = Ask(s, "n1.example.", TypeCNAME);
  ASSERT_EQ(cname.Count(Section::Answer), 1u);
  EXPECT_EQ(cname.RecordType(Section::Answer, 0), TypeCNAME);
  EXPECT_EQ(cname.RecordTTL(Section::Answer, 0), 10u);

  // A domain without entry: the resolver is asked for it; CNAME first.
  auto lost = Ask(s, "lost.example.", TypeA);
  EXPECT_EQ(resolver->asked.back(), "gone.example. A");
  // The two records are the CNAME from the hosts stage and the resolver's A record for
  // gone.example. The question in the reply must be the client's own lost.example, although the
  // resolver saw another name.
  ASSERT_EQ(lost.Count(Section::Answer), 2u);
  EXPECT_EQ(lost.RecordType(Section::Answer, 0), TypeCNAME);
  EXPECT_EQ(lost.FirstQuestion().Name, "lost.example.");
  // The mapping stage sits inside the hosts stage: it sees the asked-for domain.
  EXPECT_EQ(enhancer->FindHostByIP(IpOf("192.0.2.1")).value_or(""), "gone.example");
}

TEST_F(ChainTest, FakeIPStage) {
  auto s = Service(DNSMode::FakeIP, false);
  auto a = Ask(s, "web.example.", TypeA);
  // The pool was made for this test and web.example is the first name put to it, which makes the
  // exact address predictable.
  EXPECT_EQ(msgToIP(a), std::vector<IpAddr>{IpOf("198.18.0.4")});
  EXPECT_EQ(a.RecordTTL(Section::Answer, 0), 1u);
  EXPECT_TRUE(ldns_pkt_aa(a.raw()));
  EXPECT_EQ(Ask(s, "web.example.", TypeHTTPS).Count(Section::Answer), 0u);
  // No IPv6 pool: an empty answer from the fake-IP stage.
  EXPECT_EQ(Ask(s, "web.example.", TypeAAAA).Count(Section::Answer), 0u);
  // The log is still empty, so the A, HTTPS and AAAA questions above were all answered without the
  // resolver. MX, below, is the type that passes through.
  EXPECT_TRUE(resolver->asked.empty());
  auto mx = Ask(s, "web.example.", TypeMX);
  EXPECT_EQ(mx.Count(Section::Answer), 1u);
  EXPECT_EQ(resolver->asked.back(), "web.example. MX");
  // The pool's state names go to the resolver, never into the pool.
  (void)Ask(s, "key-offset-fake-ip.", TypeA);
  EXPECT_EQ(resolver->asked.back(), "key-offset-fake-ip. A");
}

// Takes handler, context and query by value, so the coroutine frame owns them while the handler is
// suspended.
awaitable<Result<Msg>> CallHandler(Handler h, DNSContextPtr c, Msg q) {
  auto r = co_await h(c, q);
  co_return r;
}

TEST_F(ChainTest, ContextTellsWhichStageAnswered) {
  (void)Service(DNSMode::FakeIP);
  // The service built above is discarded; it was needed to fill the enhancer. Calling the handler
  // directly lets the test pass its own context and read from it afterwards which stage answered.
  Handler h = newHandler(resolver, enhancer);
  struct Case {
    const char* name;
    uint16_t type;
    const char* tp;
  };
  // The first row shows the order of the stages: a name in the hosts table is settled there even
  // when the answer is empty, and does not reach the fake-IP stage.
  const Case cases[] = {
      {"v4.example.", TypeAAAA, "host"},
      {"n1.example.", TypeA, "host"},
      {"web.example.", TypeA, "fakeip"},
      {"web.example.", TypeMX, "raw"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto ctx = NewDNSContext(Context::Background());
    ids.insert(ctx->id);
    // The textual form of a UUID is 32 hex digits and 4 hyphens, 36 characters. The version digit
    // opens the third group, at index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(ctx->id.size(), 36u);
    EXPECT_EQ(ctx->id[14], '4');  // version 4
    auto r = Await(CallHandler(h, ctx, Query(c.name, c.type)));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(ctx->tp, c.tp) << c.name << " " << TypeString(c.type);
  }
  // The set drops duplicates, so equal sizes mean that every context got its own id.
  EXPECT_EQ(ids.size(), std::size(cases));
}

// What the now-chain leaves to the awaited one: a query that waits only for
// the resolver is missed, and ServeMissed answers it as ServeMsg does,
// asking the resolver once and recording the answered address when the
// mode maps; a hosts redirect is left to the whole chain.
TEST_F(ChainTest, MissedQueriesAnswerAsTheWholeChain) {
  // The two flags give three outcomes here: answered at once, missed (ServeMissed may finish it),
  // or neither, as for lost.example, which must go through ServeMsg.
  struct Case {
    DNSMode mode;
    const char* name;
    uint16_t type;
    bool answeredNow;
    bool missed;
  };
  const Case cases[] = {
      {DNSMode::Normal, "web.example.", TypeA, false, true},
      {DNSMode::RedirHost, "web.example.", TypeA, false, true},
      {DNSMode::FakeIP, "web.example.", TypeMX, false, true},
      {DNSMode::FakeIP, "web.example.", TypeA, true, false},
      {DNSMode::RedirHost, "n1.example.", TypeA, true, false},
      {DNSMode::RedirHost, "lost.example.", TypeA, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.name) + " " + TypeString(c.type) + " mode " + std::to_string(int(c.mode));
    // A new service per row keeps addresses and mappings of one mode from showing up in the next.
    auto s = Service(c.mode);
    const Msg q = Query(c.name, c.type);
    auto now = s->ServeNow(q);
    EXPECT_EQ(now.reply.has_value(), c.answeredNow) << label;
    EXPECT_EQ(now.missed, c.missed) << label;
    if (!c.missed) continue;
    // The resolver outlives the rows, so its log is emptied before each of the two runs; otherwise
    // the comparison would include earlier questions.
    resolver->asked.clear();
    auto whole = Await(s->ServeMsg(Context::Background(), q));
    const auto askedByWhole = resolver->asked;
    resolver->asked.clear();
    auto missed = Await(s->ServeMissed(Context::Background(), q));
    ASSERT_TRUE(whole.ok() && missed.ok()) << label;
    EXPECT_EQ(resolver->asked, askedByWhole) << label;
    // Both runs answer the same query object, so the packed replies can be compared byte for byte,
    // id included.
    EXPECT_EQ(*missed->Pack(), *whole->Pack()) << label;
    if (c.mode == DNSMode::RedirHost && c.type == TypeA) {
      resolver->asked.clear();
      // The two runs above may already have recorded the address. Clearing the mapping first means
      // that the entry found below comes from this ServeMissed call.
      enhancer->mapping->Clear();
      (void)Await(s->ServeMissed(Context::Background(), q));
      EXPECT_TRUE(enhancer->FindHostByIP(IpOf("192.0.2.1")).has_value()) << label;
    }
  }
}

TEST_F(ChainTest, QueryWithoutQuestion) {
  auto s = Service(DNSMode::Normal);
  auto r = Await(s->ServeMsg(Context::Background(), Msg()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "at least one question is required");
  // The same failure seen from outside: answerQuery has no error to return, so it turns the
  // chain's error into a SERVFAIL reply.
  auto reply = Await(answerQuery(s, Msg()));
  EXPECT_EQ(reply.Rcode(), RcodeServerFailure);
}

// A service that fails or answers with many records.
struct ScriptedService final : Service {
  bool fail = false;
  int records = 1;
  awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override {
    if (fail) co_return errorf("boom");
    std::vector<std::string> answers;
    // Each record holds 200 bytes of text, so 20 records exceed 4000 bytes and 100 exceed 20000.
    // The truncation and large-answer tests rely on these sizes.
    for (int i = 0; i < records; ++i)
      answers.push_back(fmt::format("{} 60 IN TXT \"{}\"", q.FirstQuestion().Name, std::string(200, char('a' + i % 26))));
    co_return Reply(q, answers);
  }
};

// The relay functions are not handed a service, so the scripted one is installed as the process
// default. The tests keep their own pointer to it and change its fields between queries.
struct RelayTest : ::testing::Test {
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  void SetUp() override { component::resolver::SetDefaultService(service); }
  void TearDown() override { component::resolver::SetDefaultService(nullptr); }
};

// Puts the two-byte big-endian length of DNS over TCP before the message: 300 bytes gives 0x01
// 0x2C. The packed message must fit in 16 bits.
std::vector<uint8_t> Frame(const Msg& m) {
  auto w = *m.Pack();
  std::vector<uint8_t> f{uint8_t(w.size() >> 8), uint8_t(w.size())};
  f.insert(f.end(), w.begin(), w.end());
  return f;
}

// Reads exactly one frame, leaving following bytes in the stream for the next call. The pointer is
// taken by value so the connection lives as long as the coroutine.
awaitable<Result<Msg>> ReadFrame(StreamConnPtr c) {
  uint8_t len[2];
  auto st = co_await net::ReadFull(*c, len);
  if (!st) co_return st.error();
  std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
  st = co_await net::ReadFull(*c, body);
  if (!st) co_return st.error();
  co_return Msg::Unpack(body);
}

TEST_F(RelayTest, PacketTruncatesAndFailsWithServfail) {
  service->records = 20;
  auto q = Query("big.example.", TypeTXT);
  auto wire = *q.Pack();
  std::vector<uint8_t> target(512), spill;
  auto r = Await(relayDnsPacket(Context::Background(), wire, target, 512, spill));
  ASSERT_TRUE(r.ok());
  EXPECT_LE(r->size(), 512u);
  auto m = *Msg::Unpack(*r);
  EXPECT_TRUE(m.Truncated());
  // With a 512-byte limit and over 200 bytes per record, some but not all of the 20 records can
  // fit. Truncation has to keep what fits and not empty the answer.
  EXPECT_GT(m.Count(Section::Answer), 0u);
  EXPECT_LT(m.Count(Section::Answer), 20u);
  EXPECT_EQ(m.Id(), q.Id());

  service->fail = true;
  r = Await(relayDnsPacket(Context::Background(), wire, target, 0, spill));
  // A failing service is still a successful relay: the client gets a SERVFAIL carrying its own id
  // instead of silence.
  ASSERT_TRUE(r.ok());
  m = *Msg::Unpack(*r);
  EXPECT_EQ(m.Rcode(), RcodeServerFailure);
  EXPECT_EQ(m.Id(), q.Id());

  // Three bytes are less than the 12-byte DNS header, so there is no query to reply to and the
  // relay returns an error.
  std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(Await(relayDnsPacket(Context::Background(), junk, target, 0, spill)).ok());
}

TEST_F(RelayTest, StreamAnswersInOrderAndEndsOnOversizedLength) {
  auto pair = testsupport::MakeTcpPair();
  auto done = testsupport::Start(RelayDnsConn(Context::Background(), pair.server, std::chrono::milliseconds(0)));
  auto q1 = Query("one.example.", TypeTXT), q2 = Query("two.example.", TypeTXT);
  auto f = Frame(q1);
  auto f2 = Frame(q2);
  // Both frames go out in one write, so the relay may receive them in a single read and must keep
  // the second while it answers the first.
  f.insert(f.end(), f2.begin(), f2.end());
  ASSERT_TRUE(Await(pair.client->Write(f)).ok());
  auto r1 = Await(ReadFrame(pair.client));
  auto r2 = Await(ReadFrame(pair.client));
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->Id(), q1.Id());
  EXPECT_EQ(r2->FirstQuestion().Name, "two.example.");
  // Only the length is sent, with no body. The relay has to end on the length itself; waiting for
  // 16385 bytes would hang here.
  uint8_t big[2] = {0x40, 0x01};  // 16385
  ASSERT_TRUE(Await(pair.client->Write(big)).ok());
  EXPECT_TRUE(testsupport::Get(done).ok());
  EXPECT_EQ(Await(testsupport::ReadAll(pair.client)), "");
}

TEST_F(RelayTest, LargeAnswerGoesOutWithItsPrefix) {
  service->records = 100;  // about 20 KB, more than the read buffer
  auto pair = testsupport::MakeTcpPair();
  auto done = testsupport::Start(RelayDnsConn(Context::Background(), pair.server, std::chrono::milliseconds(0)));
  auto q = Query("large.example.", TypeTXT);
  ASSERT_TRUE(Await(pair.client->Write(Frame(q))).ok());
  // A wrong prefix would make this read stop short or wait for bytes that do not come, so a
  // complete parse also checks the length.
  auto r = Await(ReadFrame(pair.client));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Count(Section::Answer), 100u);
  (void)pair.client->Close();
  EXPECT_TRUE(testsupport::Get(done).ok());
}

// The inbound listen functions, as the configuration apply installs them.
void InstallServerSockets() {
  SetServerSockets({[](const std::string& addr) { return adapter::inbound::ListenPacket("udp", addr); },
                    [](const std::string& addr) { return adapter::inbound::Listen("tcp", addr); }});
}

TEST(LocalServer, PortZeroStopsAndSameAddressKeepsSockets) {
  InstallServerSockets();
  auto service = std::make_shared<ScriptedService>();
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  ReCreateServer(addr, service);
  auto first = ServerListenAddrs();
  ASSERT_TRUE(first.udp && first.tcp);
  // The service is replaced while the address stays the same; the comparison below expects the
  // listening address to be unchanged.
  ReCreateServer(addr, std::make_shared<ScriptedService>());
  auto second = ServerListenAddrs();
  EXPECT_EQ(first.tcp, second.tcp);
  ReCreateServer("127.0.0.1:0", service);
  EXPECT_FALSE(ServerListenAddrs().tcp);
  ReCreateServer("", nullptr);
}

TEST(LocalServer, AFailedListenIsTriedAgainWithTheSameAddress) {
  InstallServerSockets();
  auto service = std::make_shared<ScriptedService>();
  // Occupies the TCP port, so the first ReCreateServer cannot listen on it.
  auto blocker = testsupport::ListenLoopback();
  const auto port = blocker->Addr()->GetAddrPort()->port;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(addr, service);
  EXPECT_FALSE(ServerListenAddrs().tcp);
  blocker->Close();
  // An unchanged address normally keeps what is there, but a listener that failed earlier must
  // still be opened now that the port is free.
  ReCreateServer(addr, service);
  EXPECT_TRUE(ServerListenAddrs().tcp);
  ReCreateServer("", nullptr);
}

// Holds every query until the test opens the gate.
struct GatedService final : Service {
  std::atomic<int> calls{0};
  ContextPtr gate;
  CancelFunc open;
  GatedService() { std::tie(gate, open) = Context::WithCancel(Context::Background()); }
  awaitable<Result<Msg>> ServeMsg(ContextPtr, const Msg& q) override {
    // Counted before the wait, so the number shows queries that were let in, even while none has
    // been answered. It is atomic because the test thread reads it meanwhile.
    calls.fetch_add(1);
    // Waits on the gate and ignores the query's own context. Once opened, the gate stays open, so
    // later queries pass straight through.
    co_await WaitDone(gate);
    co_return Reply(q, {q.FirstQuestion().Name + " 60 IN A 192.0.2.1"});
  }
};

// A UDP client socket on loopback; replies within the wait or none.
struct UdpClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  explicit UdpClient(uint16_t port) {
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 300 ms of silence ends a receive. This bounds how long a test waits for replies that should
    // not come.
    timeval tv{0, 300 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd); }
  void Send(const Msg& q) {
    auto w = *q.Pack();
    ::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Counts datagrams until the socket has been quiet for the receive timeout, so even a result of
  // zero takes those 300 ms.
  int Replies() {
    int n = 0;
    uint8_t buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
};

TEST(LocalServer, UdpQueriesInFlightAreBounded) {
  InstallServerSockets();
  SetUDPQueryLimit(3);
  auto service = std::make_shared<GatedService>();
  const auto port = testsupport::FreeLoopbackPort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), service);
  ASSERT_TRUE(ServerListenAddrs().udp);
  UdpClient client(port);
  for (int i = 0; i < 8; ++i) client.Send(Query("q" + std::to_string(i) + ".example.", TypeA));
  // Waits up to 500 times 10 ms, 5 seconds, for the three permitted queries to reach the service,
  // and goes on as soon as they have.
  for (int i = 0; i < 500 && service->calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Besides proving that the gate holds, this quiet period gives the other five queries time to
  // arrive, which gives the count of 3 on the next line its weight.
  EXPECT_EQ(client.Replies(), 0);
  EXPECT_EQ(service->calls.load(), 3);
  service->open(Error());
  // Three replies for eight queries: those over the limit were dropped, not queued until a slot
  // came free.
  EXPECT_EQ(client.Replies(), 3);
  // The slots are free again.
  client.Send(Query("later.example.", TypeA));
  EXPECT_EQ(client.Replies(), 1);
  EXPECT_EQ(service->calls.load(), 4);
  // The limit is process-wide, so it is put back for the tests that follow.
  SetUDPQueryLimit(kDefaultUDPQueryLimit);
  ReCreateServer("", nullptr);
}

TEST(LocalServer, RefusedClientsAndIdleClientsAreDropped) {
  InstallServerSockets();
  auto service = std::make_shared<ScriptedService>();
  const auto port = testsupport::FreeLoopbackPort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), service);
  SetTCPIdleTimeout(std::chrono::milliseconds(200));
  {
    auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpOf("127.0.0.1"), port}));
    ASSERT_TRUE(c.ok());
    (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
    auto q = Query("a.example.", TypeTXT);
    ASSERT_TRUE(Await((*c)->Write(Frame(q))).ok());
    auto r = Await(ReadFrame(*c));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Id(), q.Id());
    // Silent from now on: the server closes the stream.
    EXPECT_EQ(Await(testsupport::ReadAll(*c)), "");
  }
  // The server is still running; the admitter is swapped under it and applies to the next client.
  SetServerAdmitter([](const AddrPtr&) { return false; });
  {
    // Connecting succeeds even for a refused client, because the kernel completes the handshake
    // before the server sees it. The refusal shows as a stream that closes without an answer.
    auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpOf("127.0.0.1"), port}));
    ASSERT_TRUE(c.ok());
    (void)(*c)->SetReadDeadline(Clock::now() + testsupport::kWait);
    (void)Await((*c)->Write(Frame(Query("a.example.", TypeTXT))));
    EXPECT_EQ(Await(testsupport::ReadAll(*c)), "");
  }
  SetServerAdmitter(nullptr);
  SetTCPIdleTimeout(std::chrono::seconds(8));
  ReCreateServer("", nullptr);
}

}  // namespace
}  // namespace krav::dns
