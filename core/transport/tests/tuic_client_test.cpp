// The TUIC clients of both versions and the pool against our TUIC server:
// TCP streams, UDP associations in both relay modes, the stream count and
// its limits, the connection's end, version 4's Response.
#include "transport/tests/tuic_fixture.hpp"
#include "transport/tuic/client.hpp"
#include "transport/tuic/client_wire.hpp"
#include "transport/tuic/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace krav::transport::tuic {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;
using testsupport::Text;
using namespace testing;

// Leaves DstIP unset, so the destination travels as a host name. The ListenPacket calls pass an
// empty host and port 0, since an association gets its target with each WriteTo.
Metadata Dest(const std::string& host, uint16_t port) {
  Metadata m;
  m.Host = host;
  m.DstPort = port;
  return m;
}

v5::ClientOption V5(UdpRelayMode mode = UdpRelayModeNative) {
  v5::ClientOption o;
  o.Uuid = kUser;
  o.Password = kPassword;
  o.RelayMode = mode;
  // The fragment case depends on this size: its payload of 3000 bytes is above 1170, so the native
  // relay must split it.
  o.MaxUdpRelayPacketSize = 1170;
  // The client keeps one below this number: with 90 it opens 89 streams and refuses the next,
  // which the limit test counts out.
  o.MaxOpenStreams = 90;
  return o;
}

// Unlike version 5 there is no user here, only a token, so streams of this client reach the owner
// with an empty user name.
v4::ClientOption V4(UdpRelayMode mode = UdpRelayModeNative) {
  v4::ClientOption o;
  o.Token = v4::GenTKN(kTokenText);
  o.RelayMode = mode;
  // The refusal test expects this number in its error text, so the two change together.
  o.MaxUdpRelayPacketSize = 1252;
  o.MaxOpenStreams = 90;
  return o;
}

// Sends the text and reads until at least as many bytes have come back. A failure is returned as
// text instead of being asserted here, so the caller's EXPECT_EQ prints the reason beside the
// expected string. An empty text returns after the write without any read.
std::string Echo(StreamConn& c, const std::string& text) {
  if (!Await(c.Write(Bytes(text))).ok()) return "write failed";
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < text.size()) {
    auto n = Await(c.Read(buf));
    if (!n.ok()) return n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

TEST(TuicClient, BothVersionsCarryTcpWithTheirUser) {
  struct Case {
    const char* name;
    // A factory and not a finished client, because the dial function is bound to the server, and
    // each case starts a server of its own.
    std::function<ClientPtr(DialFunc)> make;
    std::string user;
  } cases[] = {
      {"v5", [](DialFunc d) { return v5::NewClient(V5(), false, d); }, kUserText},
      {"v4", [](DialFunc d) { return v4::NewClient(V4(), false, d); }, ""},
      {"v4 fast open",
       [](DialFunc d) {
         auto o = V4();
         o.FastOpen = true;
         return v4::NewClient(o, false, d);
       },
       ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TuicServer s;
    Dials dials;
    auto client = k.make(dials.Func(s));
    auto c = Await(client->DialContext(Context::Background(), Dest("example.com", 443)));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Echo(**c, "hello"), "hello");
    // An address in place of a name makes the second request use the other address form, checked
    // in bytes at the end.
    Metadata ip;
    ip.DstIP = IpAddr::V4(10, 1, 2, 3);
    ip.DstPort = 80;
    auto second = Await(client->DialContext(Context::Background(), ip));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(Echo(**second, "again"), "again");
    EXPECT_EQ(dials.Count(), 1u);  // one connection for both
    EXPECT_EQ(client->OpenStreams(), 2);
    // No wait is needed: the owner records a stream before it starts the echo, so two echoed texts
    // prove two entries. The assertion also stops the test before TcpAt would throw on a missing
    // index.
    ASSERT_EQ(s.owner.Tcps(), 2u);
    EXPECT_EQ(s.owner.TcpAt(0).user, k.user);
    // 03 marks a name, 0b is its length 11, then come the letters of example.com, and 01bb is port
    // 443.
    EXPECT_EQ(Hex(Text(s.owner.TcpAt(0).socks)), "030b6578616d706c652e636f6d01bb");
    EXPECT_EQ(Hex(Text(s.owner.TcpAt(1).socks)), "010a0102030050");
  }
}

TEST(TuicClient, V4RefusalFailsTheDialOrWithFastOpenTheFirstRead) {
  TuicServer s;
  Dials dials;
  auto plain = v4::NewClient(V4(), false, dials.Func(s));
  // The fixture's owner refuses this one host name with an error, which the server turns into a
  // failure Response. Without fast open the dial waits for that Response and so fails itself.
  auto c = Await(plain->DialContext(Context::Background(), Dest("fail.example", 80)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "connect failed");

  auto o = V4();
  o.FastOpen = true;
  auto fast = v4::NewClient(o, false, dials.Func(s));
  auto f = Await(fast->DialContext(Context::Background(), Dest("fail.example", 80)));
  // With fast open the dial returns before the Response is read, so the refusal cannot show yet.
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::vector<uint8_t> buf(16);
  auto r = Await((*f)->Read(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "connect failed");
  // The failure has to stick: a second read must give the same error and not wait for more bytes
  // or take them as payload.
  r = Await((*f)->Read(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "connect failed");
}

TEST(TuicClient, V4SilentServerFailsTheDialAfterTheRequestTimeout) {
  // Starts with no permits, so the handler parks in Acquire and the server sends no Response until
  // the test releases it.
  auto release = std::make_shared<AsyncSemaphore>(0);
  TuicServer s([release](ServerOption& o) {
    o.HandleTcpFn = [release](StreamConnPtr, std::vector<uint8_t>, Additions) -> awaitable<Error> {
      (void)co_await release->Acquire();
      // Hands the permit on, so a single Release from the test frees any number of parked handlers
      // one after another.
      release->Release();
      co_return Error::New("given up");
    };
  });
  Dials dials;
  auto o = V4();
  // Far below the time a person would wait, yet the handler is held without limit, so only this
  // timer can end the dial.
  o.RequestTimeout = 300ms;
  auto client = v4::NewClient(o, false, dials.Func(s));
  auto c = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  // Comes before the assertions, because a failing ASSERT leaves the test at once and the handler
  // would stay parked while the server shuts down.
  release->Release();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Timeout()) << c.error().Message();
  // A stream's time-out leaves the connection in use.
  EXPECT_TRUE(dials.At(0)->Err().ok());
}

// One association each: a payload out, the server's answer back.
TEST(TuicClient, AssociationsCarryPacketsBothWaysInEachRelayMode) {
  struct Case {
    const char* name;
    std::function<ClientPtr(DialFunc)> make;
    // Sizes are picked per mode. 3000 is above version 5's relay size of 1170 and needs fragments,
    // 1000 stays under version 4's 1252 because that version refuses larger native payloads, and
    // 10000 goes on a stream, where the datagram limit does not apply.
    size_t size;
  } cases[] = {
      {"v5 native, fragments", [](DialFunc d) { return v5::NewClient(V5(), true, d); }, 3000},
      {"v5 quic, one stream", [](DialFunc d) { return v5::NewClient(V5(UdpRelayModeQuic), true, d); }, 10000},
      {"v4 native", [](DialFunc d) { return v4::NewClient(V4(), true, d); }, 1000},
      {"v4 quic", [](DialFunc d) { return v4::NewClient(V4(UdpRelayModeQuic), true, d); }, 10000},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TuicServer s;
    Dials dials;
    auto client = k.make(dials.Func(s));
    // The destination stays empty because the association is not tied to one target.
    auto pc = Await(client->ListenPacket(Context::Background(), Dest("", 0)));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    std::string payload(k.size, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 53), 53);
    auto w = Await((*pc)->WriteTo(Bytes(payload), to));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // WriteTo returns once the packet is handed over, not once the server has it, so the owner's
    // list is polled. Exactly one entry also shows that the fragments were joined and not
    // delivered singly.
    ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
    auto got = s.owner.UdpAt(0);
    EXPECT_EQ(got.data, payload);
    EXPECT_EQ(Hex(Text(got.socks)), "017f00003500" "35");
    // The answer, small enough for the server's own relay size.
    AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 53), 53);
    auto a = Await(got.packet->WriteBack(Bytes("answer"), from));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    std::vector<uint8_t> buf(2048);
    auto r = Await((*pc)->ReadFrom(buf));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Text(std::span<const uint8_t>(buf.data(), r->first)), "answer");
    // The source comes from the address given to WriteBack, carried inside the packet. It is not
    // the address of the TUIC server.
    EXPECT_EQ(r->second->String(), "127.0.0.53:53");
    // An association counts as one open stream even in native mode, where its packets are
    // datagrams, so it uses up the same limit as a TCP stream.
    EXPECT_EQ(client->OpenStreams(), 1);
  }
}

TEST(TuicClient, AnswersForAnAssociationTheClientNoLongerKnowsAreDropped) {
  TuicServer s;
  Dials dials;
  auto client = v5::NewClient(V5(), true, dials.Func(s));
  // Both associations share one client and one connection, so the packet for the closed one
  // arrives where the open one is being served.
  auto gone = Await(client->ListenPacket(Context::Background(), Dest("", 0)));
  auto kept = Await(client->ListenPacket(Context::Background(), Dest("", 0)));
  ASSERT_TRUE(gone.ok() && kept.ok());
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 53), 53);
  ASSERT_TRUE(Await((*gone)->WriteTo(Bytes("first"), to)).ok());
  // Waiting here before the second write fixes the order in the owner's list: index 0 belongs to
  // the association to be closed, index 1 to the one that stays.
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
  ASSERT_TRUE(Await((*kept)->WriteTo(Bytes("second"), to)).ok());
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 2; }));
  (void)(*gone)->Close();
  // The server still answers the first association (its Dissociate may
  // come later); the client has no pipe for it any more.
  (void)Await(s.owner.UdpAt(0).packet->WriteBack(Bytes("for the gone one"), to));
  ASSERT_TRUE(Await(s.owner.UdpAt(1).packet->WriteBack(Bytes("for the kept one"), to)).ok());
  std::vector<uint8_t> buf(64);
  // Both answers were sent before this read. Getting the second text shows that the first was
  // neither delivered to the wrong association nor left to block the receiver.
  auto r = Await((*kept)->ReadFrom(buf));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text(std::span<const uint8_t>(buf.data(), r->first)), "for the kept one");
  // An unknown association must not be taken for a protocol error that ends the connection for the
  // others.
  EXPECT_TRUE(dials.At(0)->Err().ok());
}

TEST(TuicClient, V4NativeRefusesAPayloadAboveTheRelaySize) {
  TuicServer s;
  Dials dials;
  auto client = v4::NewClient(V4(), true, dials.Func(s));
  auto pc = Await(client->ListenPacket(Context::Background(), Dest("", 0)));
  ASSERT_TRUE(pc.ok());
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
  // 1300 bytes against a relay size of 1252: native version 4 does not split a packet, so the
  // write fails instead of sending fragments.
  auto w = Await((*pc)->WriteTo(Bytes(std::string(1300, 'x')), to));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(quic::ErrDatagramTooLarge()));
  // The message names the limit, so a caller can tell which size would have fitted.
  EXPECT_EQ(w.error().Message(), "DATAGRAM frame too large (max 1252 bytes)");
}

TEST(TuicClient, TheLimitLetsOneLessOpenAndThePoolOpensASecondClient) {
  TuicServer s;
  Dials dials;
  auto client = v5::NewClient(V5(), false, dials.Func(s));
  // Holds the streams for the whole test, those of the pool included, so that none is given up and
  // lowers a count under test.
  std::vector<StreamConnPtr> open;
  // 89 is the limit of 90 less one, the last count the client accepts.
  for (int i = 0; i < 89; ++i) {
    auto c = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    open.push_back(*c);
  }
  auto c = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "tuic: too many open streams");
  // The refused dial must not leave its own count behind, or each refusal would take away room for
  // good.
  EXPECT_EQ(client->OpenStreams(), 89);

  auto o = V5();
  // A limit of 3 leaves two streams per client, so the third dial below has to go to a new client.
  o.MaxOpenStreams = 3;
  auto pool = std::make_shared<PoolClient>(std::nullopt, o, dials.Func(s));
  for (int i = 0; i < 3; ++i) {
    auto p = Await(pool->DialContext(Context::Background(), Dest("example.com", 80)));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    open.push_back(*p);
  }
  auto clients = pool->Clients(false);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]->OpenStreams(), 1);  // the newest, at the front
  EXPECT_EQ(clients[1]->OpenStreams(), 2);
  // The last stream pushed is the pool's third, the one on the second client, so this checks that
  // the extra client really carries data.
  EXPECT_EQ(Echo(*open.back(), "through the second"), "through the second");
}

TEST(TuicClient, TheServersStreamLimitFailsOneDialAndLeavesTheConnection) {
  // The server grants two bidirectional streams while the client's own limit stays at 90, so the
  // third dial passes the client's count and is refused by the QUIC layer.
  TuicServer s([](ServerOption& o) { o.QuicConfig.PeerStreams = 2; });
  Dials dials;
  auto client = v5::NewClient(V5(), false, dials.Func(s));
  auto a = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  auto b = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(quic::ErrStreamLimit())) << c.error().Message();
  // The count taken for it is given back.
  EXPECT_EQ(client->OpenStreams(), 2);
  // An exhausted stream limit concerns the new dial only. The streams opened before it go on
  // working, and no second connection is dialled.
  EXPECT_EQ(Echo(**a, "still"), "still");
  EXPECT_EQ(dials.Count(), 1u);
  EXPECT_TRUE(dials.At(0)->Err().ok());
}

TEST(TuicClient, AServerCloseEndsEveryAssociationAndTheNextDialDialsAnew) {
  TuicServer s;
  Dials dials;
  auto o = V5();
  o.Password = "wrong";  // the server closes the connection: AuthenticationFailed
  auto client = v5::NewClient(o, true, dials.Func(s));
  auto pc = Await(client->ListenPacket(Context::Background(), Dest("", 0)));
  // Opening the association succeeds even with the wrong password, since the client does not wait
  // for the server's verdict.
  ASSERT_TRUE(pc.ok());
  std::vector<uint8_t> buf(64);
  // Nothing is ever sent to this association, so the read can only return when the connection's
  // end reaches it. A client that forgot its associations would hang here.
  auto r = Await((*pc)->ReadFrom(buf));
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(Eventually([&] { return !dials.At(0)->Err().ok(); }));
  // The word remote shows that the server closed the connection and that the client did not give
  // up by itself.
  EXPECT_EQ(dials.At(0)->Err().Message(), "Application error 0xfffffff1 (remote): AuthenticationFailed");
  (void)Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  // The dial's own result is ignored, because the new connection carries the same wrong password.
  // What counts is that a second connection was dialled and the dead one not used again.
  EXPECT_EQ(dials.Count(), 2u);
}

TEST(TuicClient, AClosedClientClosesItsConnectionAfterTheLastStreamsRelease) {
  TuicServer s;
  Dials dials;
  auto client = v5::NewClient(V5(), false, dials.Func(s));
  auto a = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  auto b = Await(client->DialContext(Context::Background(), Dest("example.com", 80)));
  ASSERT_TRUE(a.ok() && b.ok());
  // Closing the client marks it as finished but must not cut streams in use, so the connection
  // stays until the last count is given back.
  client->Close();
  auto conn = dials.At(0);
  EXPECT_TRUE(conn->Err().ok());  // two streams still open
  (void)(*a)->Close();
  (void)(*b)->Close();
  // Closing a stream gives its count back only after a delay, so the connection still stands right
  // after both closes.
  EXPECT_TRUE(conn->Err().ok());  // released 5 s after the close
  // The poll has to outlast the 5 s release delay, which this test leaves at its normal value.
  ASSERT_TRUE(Eventually([&] { return !conn->Err().ok(); }));
  // The word local tells this end, made by the client itself, from a close by the server.
  EXPECT_EQ(conn->Err().Message(), "Application error 0xfffffff0 (local)");
  EXPECT_EQ(client->OpenStreams(), 0);
}

TEST(TuicClient, CountsOfAReplacedConnectionStayWithIt) {
  // The delay is shared by the whole process. Zero lets the counts drop at once, so the test need
  // not wait 5 s for each close.
  SetStreamReleaseDelayForTest(0ms);
  TuicServer s;
  Dials dials;
  auto o = V5();
  o.MaxOpenStreams = 3;  // two open at a time
  auto client = v5::NewClient(o, false, dials.Func(s));
  auto dial = [&] { return Await(client->DialContext(Context::Background(), Dest("example.com", 80))); };
  auto a = dial(), b = dial();
  ASSERT_TRUE(a.ok() && b.ok());
  // The connection ends; the client's receiver clears it.
  (void)dials.At(0)->CloseWithError(0, "");
  // The client drops its connection from its receiver, some time after the close. Dialling earlier
  // could still meet the old connection.
  ASSERT_TRUE(Eventually([&] { return client->Current() == nullptr; }));
  // Two dials fit only if the new connection counts from zero. If the two old streams, still
  // unclosed, were counted here, both dials would be refused.
  auto c = dial(), d = dial();
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_EQ(dials.Count(), 2u);
  (void)(*a)->Close();
  (void)(*b)->Close();
  ASSERT_TRUE(Eventually([&] { return client->PendingReleases() == 0; }));
  // The late releases of a and b belong to the first connection. Taken from the new one's count
  // they would bring it from 2 to 0.
  EXPECT_EQ(client->OpenStreams(), 2);
  // Shows the same from outside: with a count wrongly lowered, this third stream would be let
  // through above the limit of two.
  auto e = dial();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "tuic: too many open streams");
  (void)(*c)->Close();
  ASSERT_TRUE(Eventually([&] { return client->PendingReleases() == 0; }));
  EXPECT_EQ(client->OpenStreams(), 1);
  // Puts back the normal delay, on which the test of a closed client relies.
  SetStreamReleaseDelayForTest(5000ms);
}

TEST(TuicPool, TcpAndUdpGetClientsOfTheirOwn) {
  TuicServer s;
  Dials dials;
  auto pool = std::make_shared<PoolClient>(std::nullopt, V5(), dials.Func(s));
  auto c = Await(pool->DialContext(Context::Background(), Dest("example.com", 80)));
  ASSERT_TRUE(c.ok());
  auto pc = Await(pool->ListenPacket(Context::Background(), Dest("", 0)));
  ASSERT_TRUE(pc.ok());
  // The argument selects the list: false for the clients of TCP, true for those of UDP. Each list
  // holds one client with its own connection, hence two dials.
  EXPECT_EQ(pool->Clients(false).size(), 1u);
  EXPECT_EQ(pool->Clients(true).size(), 1u);
  EXPECT_EQ(dials.Count(), 2u);
  EXPECT_EQ(Echo(**c, "tcp"), "tcp");
}

TEST(TuicPool, TheLeastBusyIsChosenTiesToTheNewestAndIdleClientsRetire) {
  SetStreamReleaseDelayForTest(0ms);
  TuicServer s;
  Dials dials;
  // The pool's clock, kept as ticks in an atomic that the test moves forward by hand. It is shared
  // because the pool's clock function holds it too.
  auto now = std::make_shared<std::atomic<int64_t>>(Clock::now().time_since_epoch().count());
  auto o = V4();
  o.MaxOpenStreams = 3;  // two open at a time
  auto pool = std::make_shared<PoolClient>(o, std::nullopt, dials.Func(s),
                                           [now] { return TimePoint(Clock::duration(now->load())); });
  // Uses EXPECT because ASSERT needs a function returning void. A failed dial yields a null
  // stream.
  auto dial = [&] {
    auto c = Await(pool->DialContext(Context::Background(), Dest("example.com", 80)));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  };
  // The first two streams fill the first client and the third opens a second one, so the counts
  // are 2 for the older and 1 for the newer.
  auto s1 = dial(), s2 = dial(), s3 = dial();
  auto clients = pool->Clients(false);
  ASSERT_EQ(clients.size(), 2u);
  auto newer = clients[0], older = clients[1];
  EXPECT_EQ(older->OpenStreams(), 2);
  (void)s1->Close();
  // The count falls a moment after the close, so wait for 1 and 1 before testing the tie.
  ASSERT_TRUE(Eventually([&] { return older->OpenStreams() == 1; }));
  auto s4 = dial();  // 1 and 1: the newer
  EXPECT_EQ(newer->OpenStreams(), 2);
  // Now the newer has 2 and the older 1, so the choice goes by count and not by age.
  auto s5 = dial();  // the older has fewer
  EXPECT_EQ(older->OpenStreams(), 2);

  for (auto& c : {s2, s3, s4, s5}) (void)c->Close();
  // Both clients must be free of streams before the clock jumps, so that both are idle and the
  // next dial has to pick one and retire the other.
  ASSERT_TRUE(Eventually([&] { return older->OpenStreams() == 0 && newer->OpenStreams() == 0; }));
  *now += std::chrono::duration_cast<Clock::duration>(31min).count();
  auto s6 = dial();  // the newer, and the older retired
  EXPECT_EQ(pool->Clients(false), std::vector<ClientPtr>{newer});
  EXPECT_EQ(newer->OpenStreams(), 1);
  // The older client dialled first, so its connection is number 0. Retiring closes it with the
  // client's own code, while number 1 stays in use.
  ASSERT_TRUE(Eventually([&] { return !dials.At(0)->Err().ok(); }));
  EXPECT_EQ(dials.At(0)->Err().Message(), "Application error 0xfffffff0 (local)");
  EXPECT_TRUE(dials.At(1)->Err().ok());
  SetStreamReleaseDelayForTest(5000ms);
}

TEST(TuicClientWire, OnlyWholePacketsOfTheVersionFindAnAssociation) {
  // Built once by a lambda called on the spot. SIZE has to match the two bytes of DATA for the
  // packet to count as whole.
  auto v5packet = [] {
    v5::PacketCmd p;
    p.ASSOC_ID = 0x1234;
    p.SIZE = 2;
    p.ADDR = Host("example.com", 53);
    static const uint8_t d[] = {1, 2};
    p.DATA = d;
    return Wire(p);
  }();
  auto v4packet = [] {
    v4::PacketCmd p;
    // Needs all 32 bits of a version 4 association ID, so an ID cut to 16 bits would show up in
    // the result.
    p.ASSOC_ID = 0xdeadbeef;
    p.LEN = 2;
    p.ADDR = Host("example.com", 53);
    static const uint8_t d[] = {1, 2};
    p.DATA = d;
    return Wire(p);
  }();
  // Drops the last payload byte: SIZE still says 2 while only one byte is left.
  auto cut = v5packet;
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool v5;
    // Wide enough for the IDs of both versions. No value means the datagram is to be ignored,
    // which covers the other version, other commands, short input and empty input alike.
    std::optional<uint32_t> want;
  } cases[] = {
      {"v5 packet", v5packet, true, 0x1234},
      {"v4 packet", v4packet, false, 0xdeadbeef},
      {"v4 packet to a v5 client", v4packet, true, std::nullopt},
      {"v5 packet to a v4 client", v5packet, false, std::nullopt},
      {"heartbeat", {5, 4}, true, std::nullopt},
      {"cut short", cut, true, std::nullopt},
      {"empty", {}, true, std::nullopt},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(clientwire::DatagramAssoc(k.bytes, k.v5), k.want);
  }
}

}  // namespace
}  // namespace krav::transport::tuic
