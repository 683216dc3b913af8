// The TUIC server against a raw client on our QUIC layer that writes the
// commands itself: authentication of both versions, its time-out, the
// first-byte dispatch, TCP streams and UDP associations.
#include "transport/tests/tuic_fixture.hpp"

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

TEST(TuicServer, ConnectBeforeAuthenticateWaitsThenCarriesTheUser) {
  TuicServer s;
  auto c = s.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Started but not awaited: the stream has to reach the server before the authentication that
  // follows, and its echo cannot finish until then.
  auto echoed = testsupport::Start(Connect(*c, Wire(v5::ConnectCmd{Host("example.com", 443)}), "hello", 5));
  ASSERT_TRUE(Await(SendUni(*c, V5Auth(**c, kUser, kPassword))).ok());
  auto got = testsupport::Get(echoed);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hello");
  ASSERT_EQ(s.owner.Tcps(), 1u);
  // The user is known only once the token was judged: the stream waited.
  EXPECT_EQ(s.owner.TcpAt(0).user, kUserText);
  EXPECT_EQ(Hex(Text(s.owner.TcpAt(0).socks)), "030b6578616d706c652e636f6d01bb");
}

TEST(TuicServer, AFailedAuthenticationClosesWithItsCode) {
  auto other = kUser;
  // One flipped bit makes a UUID the server does not have, while the password stays a valid one.
  other[0] ^= 1;
  struct Case {
    const char* name;
    // Takes the connection because a version 5 token is bound to it. The version 4 case ignores
    // it.
    std::function<std::vector<uint8_t>(const quic::Conn&)> auth;
  } cases[] = {
      {"wrong password", [](const quic::Conn& c) { return V5Auth(c, kUser, "wrong"); }},
      {"unknown UUID", [&](const quic::Conn& c) { return V5Auth(c, other, kPassword); }},
      {"unknown v4 token", [](const quic::Conn&) { return V4Auth("not a token"); }},
  };
  // All cases share one server, so each also shows that the failure before it closed one
  // connection and not the server.
  TuicServer s;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = s.Dial();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(Await(SendUni(*c, k.auth(**c))).ok());
    EXPECT_EQ(Ended(*c), "Application error 0xfffffff1 (remote): AuthenticationFailed");
  }
  // A refusal is not a time-out: the timer of a connection already closed must not report one.
  EXPECT_EQ(s.owner.timeouts.load(), 0);
}

TEST(TuicServer, SilenceAfterTheHandshakeTimesOut) {
  // The client finishes the handshake and then sends no command, so this timer is the only thing
  // that can end the connection.
  TuicServer s([](ServerOption& o) { o.AuthenticationTimeout = 200ms; });
  auto c = s.Dial();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Ended(*c), "Application error 0xfffffff2 (remote): AuthenticationTimeout");
  // The owner's callback runs once for this connection.
  EXPECT_EQ(s.owner.timeouts.load(), 1);
}

// A client socket that sends but never hears back: its handshake never
// completes.
class Deaf final : public DatagramConn {
 public:
  explicit Deaf(DatagramConnPtr pc) : pc_(std::move(pc)) {}
  // Drops what arrives and reads again, so the QUIC layer above never sees a packet. Only an error
  // of the socket, such as its closing, gets out and ends the loop.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r.ok()) co_return r;
    }
  }
  // Sending still works, so the client's first packets reach the server and start a handshake
  // there that stays half done.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override { return pc_->WriteTo(b, to); }
  Error Close() override { return pc_->Close(); }
  AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  DatagramConnPtr pc_;
};

TEST(TuicServer, AHandshakeThatNeverCompletesGetsItsTimerAfterTheHandshakeTimeOut) {
  TuicServer s([](ServerOption& o) {
    // The two server times add up: the handshake is given 300 ms, and only then does the
    // authentication timer of 100 ms start. The callback therefore comes even for a client that
    // never got through.
    o.AuthenticationTimeout = 100ms;
    o.QuicConfig.HandshakeTimeout = 300ms;
  });
  auto pc = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  quic::Config cfg;
  // Longer than both server times together, 400 ms, so the client is still trying when the server
  // gives up.
  cfg.HandshakeTimeout = 1500ms;
  // Dial blocks until the client's own handshake time-out, so it runs on another thread while this
  // one watches the counter.
  auto dial = std::async(std::launch::async, [&] { return s.Dial(std::make_shared<Deaf>(pc), cfg); });
  // EXPECT and not ASSERT, so the test goes on to collect the dial's result in either case.
  EXPECT_TRUE(Eventually([&] { return s.owner.timeouts.load() == 1; }));
  EXPECT_FALSE(dial.get().ok());
}

TEST(TuicServer, VersionsFourAndFiveAtOnceOnOneSocket) {
  TuicServer s;
  // Both connections go to the same server port. The version is not settled by the dial but by the
  // first byte of what each client sends.
  auto c5 = s.Dial();
  auto c4 = s.Dial();
  ASSERT_TRUE(c5.ok() && c4.ok());
  ASSERT_TRUE(Await(SendUni(*c5, V5Auth(**c5, kUser, kPassword))).ok());
  ASSERT_TRUE(Await(SendUni(*c4, V4Auth(kTokenText))).ok());  // the second of two tokens
  auto f5 = testsupport::Start(Connect(*c5, Wire(v5::ConnectCmd{Host("five.example", 80)}), "five", 4));
  // Version 4 puts a Response of three bytes before the data, so 7 bytes are wanted: 3 and the 4
  // letters of the text.
  auto f4 = testsupport::Start(Connect(*c4, Wire(v4::ConnectCmd{Host("four.example", 80)}), "four", 7));
  auto g5 = testsupport::Get(f5);
  auto g4 = testsupport::Get(f4);
  ASSERT_TRUE(g5.ok() && g4.ok());
  EXPECT_EQ(*g5, "five");
  // 04 ff 00 is the Response for success. Version 5 has none, which is why the other stream
  // returns the bare text.
  EXPECT_EQ(Hex(*g4), "04ff00" + Hex("four"));
  EXPECT_EQ(s.owner.Tcps(), 2u);
}

TEST(TuicServer, AFailingVersionFourHandlerAnswersFailureAndCloses) {
  TuicServer s;
  auto c = s.Dial();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Await(SendUni(*c, V4Auth(kTokenText))).ok());
  // Asks for far more than the three bytes expected, so the read goes on until the server ends the
  // stream. Had it stayed open, this would hang.
  auto got = Await(Connect(*c, Wire(v4::ConnectCmd{Host("fail.example", 80)}), "", 100));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Hex(*got), "04ffff") << "then the end of the stream";
}

TEST(TuicServer, StrayFirstBytesAndHeartbeatsAreIgnored) {
  TuicServer s;
  auto c = s.Dial();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Await(SendUni(*c, V5Auth(**c, kUser, kPassword))).ok());
  // The first byte names the version, and 6 is neither of the two. The same is tried as a datagram
  // next, because streams and datagrams are dispatched separately.
  ASSERT_TRUE(Await(SendUni(*c, {6, 2, 0, 0})).ok());
  // SendDatagram returns an error that converts to true on failure, so ASSERT_FALSE means it was
  // sent.
  ASSERT_FALSE((*c)->SendDatagram(std::vector<uint8_t>{6, 2, 0, 1}));
  ASSERT_FALSE((*c)->SendDatagram(Wire(v5::CommandHead{5, v5::Heartbeat})));
  // A v4 heartbeat as a datagram is an error of that datagram only.
  ASSERT_FALSE((*c)->SendDatagram(Wire(v4::CommandHead{4, v4::Heartbeat})));
  // The wrong version's command on a stream of its own must not end the connection either.
  ASSERT_TRUE(Await(SendUni(*c, Wire(v4::CommandHead{4, v4::Heartbeat}))).ok());
  v5::PacketCmd p;
  p.ASSOC_ID = 9;
  p.ADDR = NewAddressAddrPort(AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
  std::string text = "after the strays";
  p.DATA = Bytes(text);
  p.SIZE = uint16_t(text.size());
  ASSERT_FALSE((*c)->SendDatagram(Wire(p)));
  // Only the good packet may reach the owner. Its arrival after the strays shows that the server
  // still reads datagrams.
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
  EXPECT_EQ(s.owner.UdpAt(0).data, text);
  // The connection carries on.
  auto echoed = Await(Connect(*c, Wire(v5::ConnectCmd{Host("alive.example", 80)}), "alive", 5));
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, "alive");
  // Err gives no error while the connection is open, so none of the strays closed it.
  EXPECT_FALSE((*c)->Err());
}

// The packet only refers to data and does not copy it, so the caller's buffer must live until the
// command is written out. The packet ID tells packets of one association apart.
v5::PacketCmd UdpTo(uint16_t assoc, std::span<const uint8_t> data, uint16_t pktId = 1) {
  v5::PacketCmd p;
  p.ASSOC_ID = assoc;
  p.PKT_ID = pktId;
  p.ADDR = NewAddressAddrPort(AddrPort{IpAddr::V4(192, 0, 2, 1), 53});
  p.DATA = data;
  p.SIZE = uint16_t(data.size());
  return p;
}

TEST(TuicServer, AssociationsFragmentsAnswersAndDissociate) {
  TuicServer s;
  auto c = s.Dial();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Await(SendUni(*c, V5Auth(**c, kUser, kPassword))).ok());
  // Association 1 in fragments, association 2 on a stream.
  std::string big(2500, 'b');
  std::vector<uint8_t> buf;
  // 2500 bytes at 1000 a piece take at least three datagrams. Each goes out as a head and a part
  // of the payload.
  ASSERT_FALSE(v5::FragWriteNative(UdpTo(1, Bytes(big)), 1000, buf,
                                   [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
                                     return (*c)->SendDatagram(head, payload);
                                   }));
  // The count must be exactly 1 for the whole set of fragments. Waiting here also puts association
  // 1 at index 0, before association 2 is sent.
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
  ASSERT_TRUE(Await(SendUni(*c, Wire(UdpTo(2, Bytes("two"))))).ok());
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 2; }));
  auto one = s.owner.UdpAt(0), two = s.owner.UdpAt(1);
  EXPECT_EQ(one.data, big);
  EXPECT_EQ(one.user, kUserText);
  EXPECT_EQ(Hex(Text(one.socks)), "01c00002010035");
  std::string src1 = one.packet->LocalAddr()->String(), src2 = two.packet->LocalAddr()->String();
  EXPECT_EQ(one.packet->LocalAddr()->Network(), "tuic");
  // The name ends with the association ID, and the part before it stands for the connection.
  EXPECT_TRUE(src1.starts_with("tuic-") && src1.ends_with("-1")) << src1;
  EXPECT_NE(src1, src2);
  // Cuts the last two characters, -1 and -2, and compares the rest, which must agree because both
  // associations run on one connection.
  EXPECT_EQ(src1.substr(0, src1.size() - 2), src2.substr(0, src2.size() - 2)) << "one connection, two associations";

  // An answer goes back as a datagram of the same association.
  AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(192, 0, 2, 1), 53);
  auto w = Await(one.packet->WriteBack(Bytes("answer"), from));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Association 1 came in datagrams, so its answer has to come back as one too.
  auto d = Await((*c)->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(d.ok());
  auto back = v5::ReadPacket(*d);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ASSOC_ID, 1);
  EXPECT_EQ(Text(back->DATA), "answer");
  EXPECT_EQ(back->ADDR.String(), "192.0.2.1:53");

  // After the client dissociates, answers fail closed.
  ASSERT_TRUE(Await(SendUni(*c, Wire(v5::DissociateCmd{1}))).ok());
  // Result needs a value to start with. The loop below overwrites it and leaves the error for the
  // check after it.
  Result<size_t> late = size_t(0);
  // SendUni returns before the server has handled the command, so early answers may still succeed.
  // Those go out as datagrams and do not disturb the stream read further down.
  ASSERT_TRUE(Eventually([&] {
    late = Await(one.packet->WriteBack(Bytes("late"), from));
    return !late.ok();
  }));
  EXPECT_EQ(late.error().Message(), "use of closed network connection");
  // A later packet on that association starts a fresh one, which answers.
  ASSERT_FALSE((*c)->SendDatagram(Wire(UdpTo(1, Bytes("again"), 9))));
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 3; }));
  auto again = s.owner.UdpAt(2);
  EXPECT_EQ(again.data, "again");
  // The fresh association gets the same name as the ended one, since connection and ID are the
  // same. The name alone does not tell the two apart.
  EXPECT_EQ(again.packet->LocalAddr()->String(), src1);
  // The old packet object stays closed, while the new one answers, so the ended state belongs to
  // the association and not to its ID.
  EXPECT_TRUE(Await(again.packet->WriteBack(Bytes("fresh"), from)).ok());
  // The other association answers still, on a stream as it came.
  ASSERT_TRUE(Await(two.packet->WriteBack(Bytes("two back"), from)).ok());
  // The server answers in the mode it was addressed in: association 2 came on a stream, so its
  // answer opens a unidirectional stream to the client.
  auto us = Await((*c)->AcceptUniStream(Context::Background()));
  ASSERT_TRUE(us.ok());
  // The head is read first and then passed on, as the packet reader expects it to be off the
  // stream already.
  auto onStream = Await(v5::ReadPacketWithHead(*Await(v5::ReadCommandHead(**us)), **us, buf));
  ASSERT_TRUE(onStream.ok()) << onStream.error().Message();
  EXPECT_EQ(onStream->ASSOC_ID, 2);
  EXPECT_EQ(Text(onStream->DATA), "two back");
}

TEST(TuicServer, VersionFourPacketsAndDissociate) {
  TuicServer s;
  auto c = s.Dial();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Await(SendUni(*c, V4Auth(kTokenText))).ok());
  v4::PacketCmd p;
  // A version 4 ID has 32 bits, and four different bytes would reveal a wrong byte order or a cut
  // value when it comes back.
  p.ASSOC_ID = 0x01020304;
  p.ADDR = Host("dns.example", 53);
  std::string text = "query";
  p.DATA = Bytes(text);
  p.LEN = uint16_t(text.size());
  ASSERT_FALSE((*c)->SendDatagram(Wire(p)));
  ASSERT_TRUE(Eventually([&] { return s.owner.Udps() == 1; }));
  auto got = s.owner.UdpAt(0);
  EXPECT_EQ(got.data, text);
  EXPECT_EQ(got.user, "") << "version 4 has no user";
  AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(192, 0, 2, 7), 53);
  // Above the relay size: too large for a datagram.
  std::vector<uint8_t> huge(1200, 'h');
  auto tooBig = Await(got.packet->WriteBack(huge, from));
  ASSERT_FALSE(tooBig.ok());
  EXPECT_TRUE(tooBig.error().Is(quic::ErrDatagramTooLarge()));
  // The refusal concerned that one answer, so a smaller one on the same association still goes
  // out.
  ASSERT_TRUE(Await(got.packet->WriteBack(Bytes("reply"), from)).ok());
  auto d = Await((*c)->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(d.ok());
  auto back = v4::ReadPacket(*d);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(Text(back->DATA), "reply");
  ASSERT_TRUE(Await(SendUni(*c, Wire(v4::DissociateCmd{0x01020304}))).ok());
  // Polled for the same reason as with version 5: the Dissociate takes effect some time after it
  // was sent.
  ASSERT_TRUE(Eventually([&] { return !Await(got.packet->WriteBack(Bytes("late"), from)).ok(); }));
}

TEST(TuicServer, AServerWithNeitherTokensNorUsersIsRefused) {
  // Default options hold no tokens and no users, so no client could ever authenticate. NewServer
  // reports that at once instead of starting.
  ServerOption o;
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(pc.ok());
  auto s = Server::NewServer(o, *pc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "tuic: a server needs tokens or users");
}

TEST(TuicToken, BothEndsOfAHandshakeComputeTheSameAndAnotherConnectionAnother) {
  quic::testing::Accepting server;
  auto a = server.Dial();
  ASSERT_TRUE(a.ok());
  auto peerA = server.Accept();
  ASSERT_TRUE(peerA.ok());
  // The token is taken from the finished handshake, so the server's side has to complete it before
  // its token can be computed.
  ASSERT_TRUE(Await((*peerA)->HandshakeDone(Context::Background())).ok());
  // A second connection to the same server with the same user and password, so that the connection
  // is the only difference between the first token and clientB.
  auto b = server.Dial();
  ASSERT_TRUE(b.ok());
  auto clientA = v5::GenToken(**a, kUser, kPassword);
  auto serverA = v5::GenToken(**peerA, kUser, kPassword);
  auto clientB = v5::GenToken(**b, kUser, kPassword);
  ASSERT_TRUE(clientA.ok() && serverA.ok() && clientB.ok());
  // Equality is what lets the server check a client without the password being sent. The two
  // inequalities show that both the connection and the password enter the token.
  EXPECT_EQ(*clientA, *serverA);
  EXPECT_NE(*clientA, *clientB);
  EXPECT_NE(*clientA, *v5::GenToken(**a, kUser, "other password"));
}

TEST(TuicStreamConn, CloseReleasesABlockedWriterRunsItsHookOnceAndEndsBothSides) {
  quic::Config server;
  server.InitialStreamWindow = 16 * 1024;  // the peer never reads: no credit beyond this
  quic::testing::Accepting loop(server);
  auto c = loop.Dial();
  ASSERT_TRUE(c.ok());
  auto peer = loop.Accept();
  ASSERT_TRUE(peer.ok());
  auto st = Await((*c)->OpenStream(Context::Background()));
  ASSERT_TRUE(st.ok());
  // Atomic because the hook may run on another thread than the one checking it.
  std::atomic<int> hooks{0};
  auto conn = std::make_shared<quicStreamConn>(*st, (*c)->LocalAddr(), (*c)->RemoteAddr(), [&] { ++hooks; });
  // Past the stream's send buffer the next write waits for credit that
  // never comes.
  std::vector<uint8_t> big(9 << 20, 'x');
  // Accepted although the peer grants only 16 KiB, because the stream buffers what it cannot send
  // yet. These 9 MiB fill the buffer for the second write.
  ASSERT_TRUE(Await(conn->Write(big)).ok());
  auto blocked = testsupport::Start(conn->Write(big));
  // A wait of zero only asks whether the write is done. It must still be pending, or the close
  // below would have no writer to release.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Error first = conn->Close();
  // Would never return if Close left the writer waiting, since the peer gives no further credit.
  auto w = testsupport::Get(blocked);
  // Woken by the deadline, it fails: with the deadline, the FIN queued
  // after it, or the peer's answer to the cancelled reading.
  ASSERT_FALSE(w.ok());
  // A second Close repeats the first one's result and does not run the hook again. The hook is
  // where a count would be given back, so running it twice would give back too much.
  EXPECT_EQ(conn->Close().Message(), first.Message());
  EXPECT_EQ(hooks.load(), 1);
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(Await(conn->Read(buf)).ok());
  EXPECT_FALSE(Await(conn->Write(buf)).ok());
}

}  // namespace
}  // namespace krav::transport::tuic
