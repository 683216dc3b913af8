// The adapter base, the connection wrappers and the built-in adapters on
// real loopback sockets.
#include "adapter/outbound/base.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "common/buf/buffer.hpp"
#include "common/json.hpp"
#include "common/structure/structure.hpp"
#include "component/loopback/loopback.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "net/conn/layers.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/tcp.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace dialer = component::dialer;

using testsupport::Await;

ContextPtr Bg() { return Context::Background(); }

// Fills only the address and port. Host stays empty, so there is no name to look up, and callers
// that want UDP set NetWork themselves.
Metadata To(const AddrPort& ap) {
  Metadata m;
  m.DstIP = ap.addr;
  m.DstPort = ap.port;
  return m;
}

// Both parameters are taken by value so that the coroutine frame owns the adapter and the metadata
// until the dial ends, even when the caller passed temporaries such as Metadata{}.
awaitable<Result<ConnPtr>> Dial(std::shared_ptr<ProxyAdapter> a, Metadata m) {
  co_return co_await a->DialContext(Bg(), m);
}

awaitable<Result<PacketConnPtr>> Listen(std::shared_ptr<ProxyAdapter> a, Metadata m) {
  co_return co_await a->ListenPacketContext(Bg(), m);
}

// The metadata comes in by pointer because the result is the DstIP written into it. It must
// outlive the coroutine, which holds here since callers await it in the same statement.
awaitable<Status> Resolve(std::shared_ptr<Base> a, Metadata* m) { co_return co_await a->ResolveUDP(Bg(), *m); }

// Returns the object by value, because the parsed document is a temporary that is gone after the
// return.
boost::json::object JSONOf(const ProxyAdapter& a) {
  auto text = a.MarshalJSON();
  EXPECT_TRUE(text.ok());
  return json::Parse(*text)->as_object();
}

TEST(OutboundBase, JSONHasIdThenType) {
  auto d1 = NewDirect();
  auto d2 = NewDirect();
  auto text = *d1->MarshalJSON();
  std::string id = d1->Id().String();
  // The whole text is compared, not a parsed object, since only that pins the order of the members
  // and the absence of others.
  EXPECT_EQ(text, R"({"id":")" + id + R"(","type":"Direct"})");
  EXPECT_EQ(d1->Id().Version(), 4);
  EXPECT_NE(d1->Id(), d2->Id());

  struct Case {
    std::shared_ptr<Base> adapter;
    std::string name, type;
    // Set for the adapters that must report the all-zero id; for the others the id is not checked
    // in this table.
    bool zeroID;
  };
  std::vector<Case> cases = {
      {NewReject(), "REJECT", "Reject", false},
      {NewRejectDrop(), "REJECT-DROP", "RejectDrop", false},
      {NewCompatible(), "COMPATIBLE", "Compatible", false},
      {NewPass(), "PASS", "Pass", true},
      {NewPassRule(), "PASS-RULE", "PassRule", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.adapter->Name(), c.name);
    EXPECT_TRUE(c.adapter->SupportUDP());
    EXPECT_EQ(c.adapter->Addr(), "");
    auto o = JSONOf(*c.adapter);
    EXPECT_EQ(o.at("type").as_string(), c.type);
    if (c.zeroID) {
      EXPECT_EQ(o.at("id").as_string(), "00000000-0000-0000-0000-000000000000");
    }
  }
}

// An adapter that does not override the dial methods inherits these answers, so an unsupported
// call ends in an ordinary error.
TEST(OutboundBase, BaseDialsAnswerNoSupport) {
  BaseOption opt;
  opt.Name = "b";
  auto b = NewBase(opt);
  auto c = Await(Dial(b, Metadata{}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "no support");
  auto p = Await(Listen(b, Metadata{}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "no support");
  EXPECT_FALSE(b->IsL3Protocol(Metadata{}));
  EXPECT_FALSE(b->SupportUOT());
  EXPECT_EQ(b->Unwrap(Metadata{}, false), nullptr);
}

TEST(OutboundBase, IPVersionDecodesWithoutCaseAndFallsBackToDual) {
  struct Case {
    std::string text;
    DNSPrefer want;
    int64_t network, prefer;
  };
  // The "only" kinds fill network and the "prefer" kinds fill prefer, with the other left at 0.
  // IPv4-Prefer, for example, gives network 0 and prefer 4. An unknown word is no decoding error:
  // bogus ends as DualStack with both at 0.
  std::vector<Case> cases = {
      {"IPV6", DNSPrefer::IPv6Only, 6, 0},     {"ipv4", DNSPrefer::IPv4Only, 4, 0},
      {"ipv6-prefer", DNSPrefer::IPv6Prefer, 0, 6}, {"IPv4-Prefer", DNSPrefer::IPv4Prefer, 0, 4},
      {"dual", DNSPrefer::DualStack, 0, 0},    {"bogus", DNSPrefer::DualStack, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DirectOption o;
    structure::Map m;
    m.Set(structure::Value("name"), structure::Value("d"));
    m.Set(structure::Value("ip-version"), structure::Value(c.text));
    m.Set(structure::Value("interface-name"), structure::Value("lo"));
    // Decode returns an error that tests false when there is none, so ASSERT_FALSE means success.
    ASSERT_FALSE(structure::ProxyDecoder().Decode(m, &o));
    EXPECT_EQ(o.Name, "d");
    EXPECT_EQ(o.Basic.IPVersion, c.want);
    auto d = NewDirectWithOption(o, "prov");
    // Folds the option list into one struct, which shows what a dial would use without making one.
    auto applied = dialer::applyOptions(d->DialOptions());
    EXPECT_EQ(applied.network, c.network);
    EXPECT_EQ(applied.prefer, c.prefer);
    EXPECT_EQ(applied.interfaceName, "lo");
    EXPECT_EQ(d->ProxyInfo().ProviderName, "prov");
  }
}

// One option object is stripped step by step to show the order of choice: a dialer handed in, then
// the proxy named by DialerProxy, then a plain dialer.
TEST(OutboundBase, DialerForAPIWinsOverDialerProxy) {
  BasicOption o;
  o.DialerProxy = "other";
  auto handed = dialer::NewDialer();
  o.DialerForAPI = handed;
  EXPECT_EQ(o.NewDialer({}), handed);
  o.DialerForAPI = nullptr;
  // NewDialer returns a base pointer, so the cast is what tells which kind was built.
  EXPECT_NE(std::dynamic_pointer_cast<component::proxydialer::byNameProxyDialer>(o.NewDialer({})), nullptr);
  o.DialerProxy.clear();
  EXPECT_NE(std::dynamic_pointer_cast<dialer::Dialer>(o.NewDialer({})), nullptr);
}

TEST(OutboundBase, ResolveUDPKeepsASetAddress) {
  BaseOption opt;
  opt.Name = "b";
  auto b = NewBase(opt);
  Metadata m;
  // Names under .invalid are reserved and do not resolve, so success here can only come from the
  // address already set. The second half uses the same name without an address and must fail.
  m.Host = "does-not-resolve.invalid";
  m.DstIP = IpAddr::V4(10, 1, 2, 3);
  EXPECT_TRUE(Await(Resolve(b, &m)).ok());
  EXPECT_EQ(m.DstIP, IpAddr::V4(10, 1, 2, 3));

  Metadata bad;
  bad.Host = "does-not-resolve.invalid";
  auto st = Await(Resolve(b, &bad));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("can't resolve ip: ")) << st.error().Message();
  EXPECT_FALSE(bad.DstIP.IsValid());
}

TEST(OutboundDirect, ResolveUDPWithDNSOffFillsOnlyAnUnsetAddress) {
  auto d = NewDirect();
  Metadata m;
  m.Host = "localhost";
  EXPECT_TRUE(Await(Resolve(d, &m)).ok());
  EXPECT_TRUE(m.DstIP.IsLoopback()) << m.DstIP.String();

  Metadata set;
  set.Host = "localhost";
  set.DstIP = IpAddr::V4(10, 9, 8, 7);
  EXPECT_TRUE(Await(Resolve(d, &set)).ok());
  EXPECT_EQ(set.DstIP, IpAddr::V4(10, 9, 8, 7));
}

// Answers every name with one fixed address.
class FixedResolver final : public dialer::Resolver {
 public:
  explicit FixedResolver(IpAddr ip) : ip_(std::move(ip)) {}
  bool Invalid() const override { return true; }
  awaitable<Result<dialer::IpList>> LookupIP(ContextPtr, std::string) override { co_return dialer::IpList{ip_}; }
  awaitable<Result<dialer::IpList>> LookupIPv4(ContextPtr, std::string) override {
    co_return dialer::IpList{ip_};
  }
  // The address used in these tests is IPv4, so a lookup for IPv6 fails and does not hand back the
  // wrong family.
  awaitable<Result<dialer::IpList>> LookupIPv6(ContextPtr, std::string) override {
    co_return Error::New("no ipv6");
  }

 private:
  IpAddr ip_;
};

TEST(OutboundDirect, ResolveUDPWithDNSOnReplacesAKnownAddress) {
  // The two resolvers answer differently, .1 and .9, so the result tells which one DIRECT asked.
  // The .9 expected below is the second argument, and it replaces 10.9.8.7.
  SetAdapterResolvers(std::make_shared<FixedResolver>(IpAddr::V4(192, 0, 2, 1)),
                      std::make_shared<FixedResolver>(IpAddr::V4(192, 0, 2, 9)));
  auto d = NewDirect();
  Metadata m;
  m.Host = "example.com";
  m.DstIP = IpAddr::V4(10, 9, 8, 7);
  auto st = Await(Resolve(d, &m));
  // The resolvers are shared by all adapters in the process. They are cleared right after the
  // lookup so that later tests, which count on DNS being off, don't resolve through them.
  SetAdapterResolvers(nullptr, nullptr);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(m.DstIP, IpAddr::V4(192, 0, 2, 9));
  // Without a host nothing is looked up.
  Metadata bare;
  bare.DstIP = IpAddr::V4(10, 9, 8, 7);
  EXPECT_TRUE(Await(Resolve(d, &bare)).ok());
  EXPECT_EQ(bare.DstIP, IpAddr::V4(10, 9, 8, 7));
}

// Failures come back as text, so the caller's single comparison also shows what went wrong.
awaitable<std::string> WriteAndReadAll(StreamConnPtr c, std::string data) {
  auto w = co_await c->Write(Bytes(data));
  if (!w.ok()) co_return "write failed";
  // Half-closing tells the peer that no more data follows. Without it an echo peer would keep
  // waiting for input, and ReadAll would wait for an end that doesn't come.
  net::closeWrite(*c);
  co_return co_await ReadAll(c);
}

TEST(OutboundDirect, DialsTheDestinationWithChainAndAddress) {
  testsupport::TcpEcho echo;
  auto d = NewDirect();
  auto c = Await(Dial(d, To(echo.Addr())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), Chain({"DIRECT"}));
  // One entry for each adapter in the chain; it is empty because this DIRECT was built without a
  // provider name.
  EXPECT_EQ((*c)->ProviderChains(), Chain({""}));
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
  EXPECT_EQ(Await(WriteAndReadAll(*c, "hello")), "hello");
  EXPECT_TRUE((*c)->Close().ok());
}

TEST(OutboundDirect, RefusesAConnectionFromItsOwnStream) {
  auto l = ListenLoopback();
  auto target = *l->Addr()->GetAddrPort();
  auto d = NewDirect();
  if (d->LoopBack().Absent()) GTEST_SKIP() << "DISABLE_LOOPBACK_DETECTOR is set";
  auto out = Await(Dial(d, To(target)));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Accepting after the dial works because the kernel completes the handshake for a listening
  // socket on its own.
  auto in = RunSync(l->Accept());
  ASSERT_TRUE(in.ok());

  // The stream came back into "the core": its source is DIRECT's own stream.
  Metadata back = To(target);
  // The remote address seen by the accepting side is the local address of the socket DIRECT
  // opened, which is how the detector recognises its own stream.
  auto src = *(*in)->RemoteAddr()->GetAddrPort();
  back.SrcIP = src.addr;
  back.SrcPort = src.port;
  auto again = Await(Dial(d, back));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(component::loopback::ErrReject()));
  EXPECT_EQ(again.error().Message(), "reject loopback connection to: " + back.RemoteAddress());

  // Once the stream is closed its address is forgotten.
  (void)(*out)->Close();
  // The metadata is the same as in the refused dial, so only the close can explain the different
  // outcome.
  auto after = Await(Dial(d, back));
  EXPECT_TRUE(after.ok()) << after.error().Message();
  if (after.ok()) (void)(*after)->Close();
}

awaitable<Result<std::string>> UdpRoundTrip(PacketConnPtr pc, AddrPtr to) {
  auto w = co_await pc->WriteTo(Bytes("ping"), to);
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(64);
  auto r = co_await pc->ReadFrom(b);
  if (!r.ok()) co_return r.error();
  // Only the r->first bytes that arrived are kept, 4 of the 64 for an echoed ping.
  co_return Text({b.data(), r->first});
}

TEST(OutboundDirect, PacketConnsCarryAdapterNameAndOwnIds) {
  testsupport::UdpEcho echo;
  auto target = echo.Addr();
  Metadata m = To(target);
  m.NetWork = NetWork::UDP;
  auto d = NewDirect();
  auto p1 = Await(Listen(d, m));
  auto p2 = Await(Listen(d, m));
  ASSERT_TRUE(p1.ok()) << p1.error().Message();
  ASSERT_TRUE(p2.ok());
  // Here the local address doesn't describe a socket: Network gives the adapter name, and String
  // differs for each packet connection.
  EXPECT_EQ((*p1)->LocalAddr()->Network(), "DIRECT");
  EXPECT_EQ((*p2)->LocalAddr()->Network(), "DIRECT");
  EXPECT_NE((*p1)->LocalAddr()->String(), (*p2)->LocalAddr()->String());
  EXPECT_EQ((*p1)->Chains(), Chain({"DIRECT"}));
  EXPECT_EQ((*p1)->RemoteDestination(), "");
  auto echoed = Await(UdpRoundTrip(*p1, std::make_shared<UdpAddr>(target)));
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(*echoed, "ping");
  (void)(*p1)->Close();
  (void)(*p2)->Close();
}

TEST(OutboundWrappers, RemoteDestinationFallsBackToTheServerHost) {
  BaseOption opt;
  opt.Name = "srv";
  opt.Addr = "example.com:443";
  auto b = NewBase(opt);
  // The inner connection supplies no remote address, so the wrapper falls back to the adapter's
  // Addr without its port: example.com:443 becomes example.com. DIRECT has no Addr, so its result
  // is empty.
  auto c = NewConn(std::make_shared<nopConn>(), *b);
  EXPECT_EQ(c->RemoteDestination(), "example.com");
  EXPECT_EQ(NewConn(std::make_shared<nopConn>(), *NewDirect())->RemoteDestination(), "");
  auto pc = newPacketConn(std::make_shared<nopPacketConn>(), b);
  EXPECT_EQ(pc->RemoteDestination(), "example.com");
}

// Collects the outcomes in call order for one comparison by the caller. The ASSERT macros can't be
// used here, as they contain a plain return, which a coroutine doesn't allow.
awaitable<std::vector<std::string>> RejectStreamOps(ConnPtr c) {
  std::vector<std::string> out;
  uint8_t b[16];
  auto r = co_await c->Read(b);
  out.push_back(r.ok() ? "data" : r.error().Message());
  buf::Buffer rb = buf::Buffer::NewSize(64);
  auto rbs = co_await c->ReadBuffer(rb);
  out.push_back(rbs.ok() ? "data" : rbs.error().Message());
  auto w = co_await c->Write(Bytes("x"));
  out.push_back(w.ok() ? "written" : w.error().Message());
  out.push_back(c->Close().ok() ? "closed" : "close failed");
  co_return out;
}

TEST(OutboundReject, StreamsEndAtOnce) {
  auto r = NewReject();
  // The dial itself succeeds, even with empty metadata. The refusal shows only once the stream is
  // read or written.
  auto c = Await(Dial(r, Metadata{}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Chains(), Chain({"REJECT"}));
  EXPECT_EQ(Await(RejectStreamOps(*c)), (std::vector<std::string>{"EOF", "EOF", "EOF", "closed"}));
}

awaitable<std::vector<std::string>> RejectPacketOps(PacketConnPtr pc) {
  std::vector<std::string> out;
  std::vector<uint8_t> payload(100, 7);
  auto w = co_await pc->WriteTo(payload, std::make_shared<UdpAddr>(IpAddr::V4(1, 1, 1, 1), 53));
  // A dropped packet is still reported as fully sent, so the 100 bytes of payload give "100".
  out.push_back(w.ok() ? std::to_string(*w) : w.error().Message());
  uint8_t b[16];
  auto r = co_await pc->ReadFrom(b);
  out.push_back(r.ok() ? "data" : r.error().Message());
  auto wr = co_await pc->WaitReadFrom();
  out.push_back(wr.ok() ? "data" : wr.error().Message());
  co_return out;
}

TEST(OutboundReject, PacketsVanishAndUnsetDestinationsBecomeZero) {
  for (auto r : {NewReject(), NewRejectDrop()}) {
    SCOPED_TRACE(r->Name());
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.Host = "example.com";
    m.DstPort = 53;
    EXPECT_TRUE(Await(Resolve(r, &m)).ok());
    EXPECT_EQ(m.DstIP, IpAddr::V4(0, 0, 0, 0));
    auto pc = Await(Listen(r, m));
    ASSERT_TRUE(pc.ok());
    EXPECT_EQ(Await(RejectPacketOps(*pc)), (std::vector<std::string>{"100", "EOF", "EOF"}));
    EXPECT_TRUE((*pc)->Close().ok());
  }
}

TEST(OutboundReject, EntryKeepsOnlyItsName) {
  RejectOption o;
  structure::Map m;
  m.Set(structure::Value("name"), structure::Value("block"));
  // The decoder accepts this key, but the adapter must not carry it over: both its info and its
  // dial options stay without an interface.
  m.Set(structure::Value("interface-name"), structure::Value("eth9"));
  ASSERT_FALSE(structure::ProxyDecoder().Decode(m, &o));
  auto r = NewRejectWithOption(o);
  EXPECT_EQ(r->Name(), "block");
  EXPECT_EQ(r->ProxyInfo().Interface, "");
  EXPECT_TRUE(dialer::applyOptions(r->DialOptions()).interfaceName.empty());
  EXPECT_EQ(JSONOf(*r).at("type").as_string(), "Reject");
}

// Records the hold it was asked for and lets it pass at once.
struct RecordingSleeper {
  // Shared, because the function made by Fn and the test must see the same value, and atomic,
  // because the coroutine may run on another thread. A value of 0 means that no hold was asked
  // for.
  std::shared_ptr<std::atomic<int64_t>> asked = std::make_shared<std::atomic<int64_t>>(0);
  DropSleeper Fn() const {
    // A local copy lets the lambda own the counter without capturing this. The captures live in
    // the function object, not in the coroutine frame, so that object must stay alive while its
    // coroutine runs.
    auto a = asked;
    return [a](Clock::duration d) -> awaitable<void> {
      a->store(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      co_return;
    };
  }
};

awaitable<std::string> DropReads(ConnPtr c) {
  uint8_t b[16];
  auto r = co_await c->Read(b);
  std::string out = r.ok() ? "data" : r.error().Message();
  buf::Buffer rb = buf::Buffer::NewSize(64);
  auto rbs = co_await c->ReadBuffer(rb);
  out += "," + (rbs.ok() ? std::string("data") : rbs.error().Message());
  co_return out;
}

TEST(OutboundReject, DropHoldsBufferReadsOnly) {
  RecordingSleeper sleeper;
  auto r = NewRejectDrop(sleeper.Fn());
  auto c = Await(Dial(r, Metadata{}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Await(DropReads(*c)), "EOF,EOF");
  // The hold asked for is 60 seconds, but the sleeper returns at once, so the test does not wait
  // for it.
  EXPECT_EQ(sleeper.asked->load(), 60);
}

// Gives the relay, which returns nothing, a value that Get can wait for.
awaitable<bool> RunRelay(StreamConnPtr a, StreamConnPtr b) {
  co_await net::Relay(std::move(a), std::move(b));
  co_return true;
}

TEST(OutboundReject, ClientOfDropSeesNoDataThenTheEnd) {
  RecordingSleeper sleeper;
  auto r = NewRejectDrop(sleeper.Fn());
  auto out = Await(Dial(r, Metadata{}));
  ASSERT_TRUE(out.ok());
  auto pair = MakeTcpPair();
  // The relay has to be running before the client call below, since that call returns only when
  // the relay closes the client's stream.
  auto relay = Start(RunRelay(pair.server, *out));
  EXPECT_EQ(Await(WriteAndReadAll(pair.client, "GET / HTTP/1.1\r\n\r\n")), "");
  // Waiting for the relay first makes sure that the sleeper's value is final when it is read.
  EXPECT_TRUE(Get(relay));
  EXPECT_EQ(sleeper.asked->load(), 60);
}

TEST(OutboundReject, ClientOfRejectIsClosedAtOnce) {
  auto out = Await(Dial(NewReject(), Metadata{}));
  ASSERT_TRUE(out.ok());
  auto pair = MakeTcpPair();
  auto relay = Start(RunRelay(pair.server, *out));
  // The request is written and the write side kept open: the first write
  // toward REJECT fails, which ends the relay and closes the client.
  ASSERT_TRUE(Await(pair.client->Write(Bytes("GET / HTTP/1.1\r\n\r\n"))).ok());
  // ReadAll returns only at the end of the stream, so coming back at all shows that the client was
  // closed, and the empty text shows that it got no data.
  EXPECT_EQ(Await(ReadAll(pair.client)), "");
  EXPECT_TRUE(Get(relay));
}

}  // namespace
}  // namespace krav::adapter::outbound
