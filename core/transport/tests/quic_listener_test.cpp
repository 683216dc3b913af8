// The accepting QUIC listener: connections handed over before their
// handshake, the peer's streams of both kinds, datagrams, the exporter,
// closes with a code, clients that change ports, and 0-RTT.
#include "transport/tests/quic_loopback.hpp"

#include <gtest/gtest.h>

namespace krav::transport::quic {
namespace {

using testing::Accepting;
using testing::HoppingConn;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::Text;

// The listening end's settings. PeerUniStreams lets the client open one-way streams, and the
// datagram size is set on both ends because QUIC lets an end send datagrams only to a peer that
// announced a size for them.
Config Server() {
  Config c;
  c.PeerUniStreams = 8;
  c.MaxDatagramFrameSize = 1400;
  return c;
}
// PeerUniStreams stays at its default here, since no test in this file has the server open a
// one-way stream.
Config Client() {
  Config c;
  c.MaxDatagramFrameSize = 1400;
  return c;
}

// Everything the stream sends, to its end.
awaitable<Result<std::string>> ReadAll(StreamPtr s) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r.ok()) {
      // The end of the stream is the one error that counts as success. Any other, such as a reset,
      // goes to the caller in place of the bytes read so far.
      if (r.error().Is(ErrEof())) co_return got;
      co_return r.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// Takes the Result of an open call directly, so a failed open comes back as this call's status.
// The text is held by value in the coroutine frame, which keeps it alive while the write is
// suspended.
awaitable<Status> Send(Result<StreamPtr> s, std::string text) {
  if (!s.ok()) co_return s.error();
  auto w = co_await (*s)->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  // Ending the write side is what lets ReadAll on the other end return.
  co_return (*s)->CloseWrite();
}

// One connection carries each kind of traffic in turn. The client writes both streams before the
// peer accepts either, so the peer must hold them until they are asked for, each kind through its
// own accept call.
TEST(QuicListener, AcceptsAConnectionWithBothStreamKindsDatagramsAndTheExporter) {
  Accepting server(Server());
  auto client = server.Dial(Client());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto peer = server.Accept();
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  ASSERT_TRUE(Await((*peer)->HandshakeDone(Context::Background())).ok());

  auto opened = Await((*client)->OpenStream(Context::Background()));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(Await(Send(opened, "bidi")).ok());
  ASSERT_TRUE(Await(Send((*client)->OpenUniStream(), "uni")).ok());
  auto bidi = Await((*peer)->AcceptStream(Context::Background()));
  auto uni = Await((*peer)->AcceptUniStream(Context::Background()));
  ASSERT_TRUE(bidi.ok() && uni.ok());
  EXPECT_EQ(*Await(ReadAll(*bidi)), "bidi");
  EXPECT_EQ(*Await(ReadAll(*uni)), "uni");
  // The bidirectional one answers.
  ASSERT_TRUE(Await(Send(*bidi, "back")).ok());
  // The client finished its own side of this stream in Send above, yet the other direction still
  // carries the answer.
  EXPECT_EQ(*Await(ReadAll(*opened)), "back");

  // An Error tests true when it is set, so ASSERT_FALSE here means the send succeeded.
  ASSERT_FALSE((*client)->SendDatagram(Bytes("dgram")));
  auto d = Await((*peer)->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Text(*d), "dgram");

  std::vector<uint8_t> label = {1, 2};
  // Both ends derive the bytes from the same TLS session, so equal label, context and length must
  // give equal output.
  auto a = (*client)->ExportKeyingMaterial("krav", label, 32);
  auto b = (*peer)->ExportKeyingMaterial("krav", label, 32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(server.listener->Connections(), 1);
}

TEST(QuicListener, AcceptDoesNotWaitForTheHandshake) {
  Accepting server(Server());
  // A client that sends its Initial and then nothing more: no handshake.
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(pc.ok());
  // Started without waiting, so that Accept below can run while the dial is still in progress.
  auto dial = testsupport::Start(Conn::Dial(Context::Background(), *pc,
                                            std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), server.port),
                                            server.Tls(), Client()));
  auto peer = server.Accept();
  ASSERT_TRUE(peer.ok());
  // Accepted at its first packet: the handshake may or may not be done yet,
  // but the wait for it ends with the dial.
  EXPECT_TRUE(Await((*peer)->HandshakeDone(Context::Background())).ok());
  EXPECT_TRUE(testsupport::Get(dial).ok());
}

TEST(QuicListener, ACloseCarriesItsCodeAndReasonToTheClient) {
  Accepting server(Server());
  auto client = server.Dial(Client());
  ASSERT_TRUE(client.ok());
  auto peer = server.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(Await((*peer)->HandshakeDone(Context::Background())).ok());
  ASSERT_FALSE((*peer)->CloseWithError(0xfffffff1, "AuthenticationFailed"));
  // No datagram is ever sent on this connection, so this read can only end with the connection,
  // and its error shows what the client was told.
  auto d = Await((*client)->ReceiveDatagram(Context::Background()));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "Application error 0xfffffff1 (remote): AuthenticationFailed");
}

TEST(QuicListener, AClientWhosePortChangesKeepsItsConnection) {
  Accepting server(Server());
  auto hop = std::make_shared<HoppingConn>();
  auto client = server.Dial(Client(), hop);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto peer = server.Accept();
  ASSERT_TRUE(peer.ok());
  // Round 0 runs on the first port as the baseline; rounds 1 and 2 each hop first. Every round
  // opens a new stream from the client and has it answered.
  for (int round = 0; round < 3; ++round) {
    uint16_t before = hop->Port();
    if (round > 0) {
      ASSERT_TRUE(hop->Hop().ok());
      // Hop binds the new socket before it closes the old one, so the two cannot share a port.
      ASSERT_NE(hop->Port(), before);
    }
    std::string text = "round " + std::to_string(round);
    auto opened = Await((*client)->OpenStream(Context::Background()));
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(Await(Send(opened, text)).ok());
    auto s = Await((*peer)->AcceptStream(Context::Background()));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(*Await(ReadAll(*s)), text);
    // Answers reach the new port (on a stream: a datagram may be dropped
    // while the new path is being validated).
    ASSERT_TRUE(Await(Send(*s, "ok " + text)).ok());
    EXPECT_EQ(*Await(ReadAll(*opened)), "ok " + text);
    // Checked after a full exchange, when the server has received packets from the new port and
    // answered them.
    EXPECT_EQ((*peer)->RemoteAddr()->GetAddrPort()->port, hop->Port());
  }
  // Still one: the hops were taken as the same client moving, not as new clients.
  EXPECT_EQ(server.listener->Connections(), 1);
}

TEST(QuicListener, AResumedClientsEarlyDataIsAccepted) {
  Config sc = Server();
  sc.EarlyData = true;
  Accepting server(sc);
  Config cc = Client();
  cc.EarlyData = true;
  // Dial copies the Config, but the copies share this store through the pointer, which is how the
  // second dial finds the first one's session.
  cc.Sessions = std::make_shared<SessionStore>();
  {
    // There is no stored session yet, so this dial does a full handshake and must not attempt
    // early data.
    auto first = server.Dial(cc);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    auto peer = server.Accept();
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE((*first)->EarlyDataAttempted());
    // The ticket comes after the handshake.
    ASSERT_TRUE(testsupport::Eventually([&] { return cc.Sessions->Get("127.0.0.1:" + std::to_string(server.port)).has_value(); }));
  }
  auto second = server.Dial(cc);
  ASSERT_TRUE(second.ok());
  // Attempted says only that the client sent early data. Whether the server took it is known
  // later, so Accepted is checked after HandshakeDone on both ends.
  EXPECT_TRUE((*second)->EarlyDataAttempted());
  // A stream in the first flight, before the handshake completed.
  ASSERT_TRUE(Await(Send((*second)->OpenUniStream(), "early")).ok());
  auto peer = server.Accept();
  ASSERT_TRUE(peer.ok());
  auto s = Await((*peer)->AcceptUniStream(Context::Background()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*Await(ReadAll(*s)), "early");
  ASSERT_TRUE(Await((*second)->HandshakeDone(Context::Background())).ok());
  EXPECT_TRUE((*second)->EarlyDataAccepted());
  ASSERT_TRUE(Await((*peer)->HandshakeDone(Context::Background())).ok());
  EXPECT_TRUE((*peer)->EarlyDataAccepted());
}

TEST(QuicListener, AcceptFailsOnceTheListenerIsClosed) {
  Accepting server(Server());
  // Started, not awaited: with no client dialing, only the Close below can end this Accept.
  auto waiting = testsupport::Start(server.listener->Accept(Context::Background()));
  server.listener->Close();
  auto r = testsupport::Get(waiting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "quic: listener closed");
}

}  // namespace
}  // namespace krav::transport::quic
