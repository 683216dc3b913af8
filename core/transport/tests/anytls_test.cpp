// AnyTLS below the adapter: the padding scheme (parsing, draws, refused
// schemes), the receive rules of both roles, sessions of both roles over
// loopback TCP (padding of the first packets, frame handling, FIN, SYNACK,
// the end of a session) and the client's idle-session pool with its clock
// in the test's hands.
#include "transport/anytls/client.hpp"
#include "transport/anytls/frame.hpp"
#include "transport/anytls/padding.hpp"
#include "transport/anytls/pool.hpp"
#include "transport/anytls/session.hpp"

#include "common/buf/buffer.hpp"
#include "common/lanes.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/anytls_server.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/log.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace krav::transport::anytls {
namespace {

using namespace krav::testsupport;
using padding::CheckMark;
using padding::NewPaddingFactory;
using session::Session;
using session::StreamPtr;

// Turns text into the byte vector that payloads are written and compared as. A literal passes
// through string_view, so it ends at its first NUL and the terminator is not included.
std::vector<uint8_t> V(std::string_view s) { return {s.begin(), s.end()}; }

// ---- padding scheme ----

TEST(AnyTLSPaddingTest, DefaultScheme) {
  // The length and digest pin the exact text of the scheme. Peers compare digests to decide
  // whether a scheme must be pushed, so a change of even one byte in the default has to show up
  // here and in the tests that spell the digest out.
  EXPECT_EQ(padding::DefaultPaddingScheme.size(), 137u);
  auto f = NewPaddingFactory(padding::DefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{30});
  // Sizes are drawn at random, so one call proves little; 200 rounds check the bounds. The upper
  // bound of a range is exclusive, which is why 399, 499 and 999 are the largest values allowed.
  for (int i = 0; i < 200; ++i) {
    auto one = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_GE(one[0], 100);
    EXPECT_LE(one[0], 399);
    auto two = f->GenerateRecordPayloadSizes(2);
    // Packet 2 alternates sizes and check marks: indexes 0, 2, 4, 6 and 8 are sizes, the odd ones
    // between them are marks. The sender may therefore stop after any size but the last without
    // using up the list.
    ASSERT_EQ(two.size(), 9u);
    EXPECT_GE(two[0], 400);
    EXPECT_LE(two[0], 499);
    for (int k : {1, 3, 5, 7}) EXPECT_EQ(two[size_t(k)], CheckMark);
    for (int k : {2, 4, 6, 8}) {
      EXPECT_GE(two[size_t(k)], 500);
      EXPECT_LE(two[size_t(k)], 999);
    }
    auto three = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], 9);
    EXPECT_GE(three[1], 500);
    EXPECT_LE(three[1], 999);
  }
  // Stop is 8 and the packet number has to be below it to be padded, so packet 8 is the first that
  // gets an empty list.
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

TEST(AnyTLSPaddingTest, SchemesAndDraws) {
  // When usable is false the factory must be null, and pkt and want are not looked at. Otherwise
  // want is the whole list for packet pkt; every range here leaves just one possible value, so the
  // comparison does not depend on chance.
  struct Case {
    const char* name;
    std::string scheme;
    bool usable;
    uint32_t pkt;
    std::vector<int> want;  // exact sizes, when usable
  } cases[] = {
      {"stop alone", "stop=8", true, 1, {}},
      {"empty", "", false, 0, {}},
      {"no stop", "1=100-400", false, 0, {}},
      {"stop not a number", "stop=x\n1=100-400", false, 0, {}},
      {"signed stop", "stop=+3", true, 1, {}},
      {"reversed range", "stop=3\n2=7-7,401-400", true, 2, {7, 400}},
      {"zero bound skipped", "stop=3\n2=0-10", true, 2, {}},
      {"check mark alone", "stop=3\n2=c", true, 2, {CheckMark}},
      {"one-wide range", "stop=3\n2=500-501", true, 2, {500}},
      {"junk entries skipped", "stop=3\n2=a-b,1-2-3,cc,,5", true, 2, {}},
      {"later line wins", "stop=3\n2=10-10\n2=20-20", true, 2, {20}},
      {"line without = ignored", "stop=3\nhello\n2=10-10", true, 2, {10}},
      {"further = stay in the value", "stop=3\n2=10-10=x", true, 2, {}},
      {"no line for the packet", "stop=3\n2=10-10", true, 1, {}},
      // A waste frame of more than 65,535 bytes cannot be written.
      {"record above 65535", "stop=3\n2=65536-65536", false, 0, {}},
      {"range reaching 65536", "stop=3\n2=100-65537", false, 0, {}},
      {"range up to 65535", "stop=3\n2=100-65536", true, 1, {}},
      // The prelude's padding sits in one 16,384-byte buffer.
      {"prelude above 16350", "stop=3\n0=16351-16351", false, 0, {}},
      {"prelude at 16350", "stop=3\n0=16350-16350", true, 0, {16350}},
      {"later prelude entry may be larger", "stop=3\n0=10-10,20000-20000", true, 0, {10, 20000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewPaddingFactory(c.scheme);
    ASSERT_EQ(bool(f), c.usable);
    if (c.usable) {
      EXPECT_EQ(f->GenerateRecordPayloadSizes(c.pkt), c.want);
    }
  }
  // "3=9-9,500-1000": 9, then 500 to 999.
  auto f = NewPaddingFactory("stop=8\n3=9-9,500-1000");
  ASSERT_TRUE(f);
  // Uniform draws of 300 from the 500 values between 500 and 999 leave about 225 different ones,
  // so asking for more than 100 has a wide margin yet still catches a size that is drawn once and
  // then kept.
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    auto s = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 9);
    EXPECT_GE(s[1], 500);
    EXPECT_LE(s[1], 999);
    seen.insert(s[1]);
  }
  EXPECT_GT(seen.size(), 100u);  // drawn afresh each call
}

TEST(AnyTLSPaddingTest, Md5AndHolder) {
  // The two texts differ only by a trailing newline and describe the same sizes, yet their digests
  // must differ: the digest covers the raw text and not its parsed meaning.
  auto a = NewPaddingFactory("stop=8\n1=10-10");
  auto b = NewPaddingFactory("stop=8\n1=10-10\n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Md5, b->Md5);
  EXPECT_EQ(a->RawScheme, V("stop=8\n1=10-10"));
  auto holder = padding::NewDefaultHolder();
  auto before = holder->load();
  // A refused scheme must leave the holder as it was, so the same factory is expected after every
  // bad text. The last one has a valid stop but a size of 70000, which shows that a scheme is
  // checked as a whole before it replaces the old one.
  for (const char* bad : {"", "1=100-400", "stop=x", "stop=8\n1=70000-70000"}) {
    EXPECT_FALSE(padding::UpdatePaddingScheme(bad, *holder)) << bad;
    EXPECT_EQ(holder->load(), before);
  }
  EXPECT_TRUE(padding::UpdatePaddingScheme("stop=8", *holder));
  EXPECT_EQ(holder->load()->Md5, padding::Md5Hex(std::span<const uint8_t>(V("stop=8"))));
}

// ---- receive rules ----

FrameHeader H(uint8_t cmd, uint32_t sid = 0, uint16_t len = 0) { return {cmd, sid, len}; }

TEST(AnyTLSFrameTest, DataLengthByCommand) {
  for (int cmd = 0; cmd <= 12; ++cmd) {
    // Only these commands are followed by data. For the rest a length in the header counts as
    // zero, even the 9 set here, so a receiver goes straight on to the next header instead of
    // skipping bytes.
    bool carries = cmd == 0 || cmd == 2 || cmd == 4 || cmd == 5 || cmd == 6 || cmd == 7 || cmd == 10;
    EXPECT_EQ(DataLength(H(uint8_t(cmd), 1, 9)), carries ? 9u : 0u) << cmd;
  }
  auto f = EncodeFrame(cmdPSH, 0x01020304, std::span<const uint8_t>(V("ab")));
  // The header is seven bytes: the command, the stream ID in four bytes and the length in two,
  // both with the high byte first. Here that gives 2, then 1 2 3 4, then 0 2, and the data follow.
  EXPECT_EQ(f, (std::vector<uint8_t>{2, 1, 2, 3, 4, 0, 2, 'a', 'b'}));
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(f.data(), kHeaderSize));
  EXPECT_EQ(h.Cmd, cmdPSH);
  EXPECT_EQ(h.StreamID, 0x01020304u);
  EXPECT_EQ(h.Length, 2);
}

TEST(AnyTLSFrameTest, ReceiveRulesOfBothRoles) {
  // This digest is the default scheme's while raw is another, shorter text. The mismatch is
  // harmless because Handle takes both as arguments, and it lets the checks below see that a push
  // carries exactly the raw text it was given.
  const std::string md5 = "75cff2ad89aadf5e257059ee571ebe11";
  const auto raw = V("stop=8");
  struct Step {
    // The steps of a case go to the same Receiver in order, so later steps depend on what earlier
    // ones set, such as whether settings have been seen. The peer version is compared once, after
    // the last step.
    uint8_t cmd;
    std::string data;
    Reaction::Kind kind;
    std::vector<uint8_t> replies;  // commands of the replies
  };
  struct Case {
    const char* name;
    bool client;
    std::vector<Step> steps;
    uint8_t peerVersion;
  } cases[] = {
      {"server: SYN before settings", false, {{cmdSYN, "", Reaction::End, {cmdAlert}}}, 0},
      {"server: empty settings do not count",
       false,
       {{cmdSettings, "", Reaction::None, {}}, {cmdSYN, "", Reaction::End, {cmdAlert}}},
       0},
      {"server: version 1 gets no server settings",
       false,
       {{cmdSettings, "v=1\npadding-md5=" + md5, Reaction::None, {}}, {cmdSYN, "", Reaction::OpenStream, {}}},
       0},
      {"server: version 2 with the same scheme",
       false,
       {{cmdSettings, "v=2\nclient=x\npadding-md5=" + md5, Reaction::None, {cmdServerSettings}},
        {cmdSYN, "", Reaction::OpenStream, {}}},
       2},
      {"server: another scheme is pushed",
       false,
       {{cmdSettings, "v=2\npadding-md5=00", Reaction::None, {cmdUpdatePaddingScheme, cmdServerSettings}}},
       2},
      {"server: no md5 is another scheme",
       false,
       {{cmdSettings, "v=x", Reaction::None, {cmdUpdatePaddingScheme}}},
       0},
      {"server: ignores a pushed scheme and server settings",
       false,
       {{cmdUpdatePaddingScheme, "stop=1", Reaction::None, {}}, {cmdServerSettings, "v=2", Reaction::None, {}}},
       0},
      {"client: SYN opens", true, {{cmdSYN, "", Reaction::OpenStream, {}}}, 0},
      {"client: ignores settings", true, {{cmdSettings, "v=2", Reaction::None, {}}}, 0},
      {"client: server settings give the version", true, {{cmdServerSettings, "v=2", Reaction::None, {}}}, 2},
      {"client: a pushed scheme", true, {{cmdUpdatePaddingScheme, "stop=1", Reaction::UpdateScheme, {}}}, 0},
      {"client: empty pushed scheme is a no-op", true, {{cmdUpdatePaddingScheme, "", Reaction::None, {}}}, 0},
      {"either: alert ends", true, {{cmdAlert, "bye", Reaction::AlertReceived, {}}}, 0},
      {"either: empty alert is a no-op", false, {{cmdAlert, "", Reaction::None, {}}}, 0},
      {"either: heart request answered", true, {{cmdHeartRequest, "", Reaction::None, {cmdHeartResponse}}}, 0},
      {"either: heart response ignored", false, {{cmdHeartResponse, "", Reaction::None, {}}}, 0},
      {"either: unknown command ignored", false, {{11, "", Reaction::None, {}}}, 0},
      {"either: empty PSH is a no-op", true, {{cmdPSH, "", Reaction::None, {}}}, 0},
      {"either: PSH", true, {{cmdPSH, "x", Reaction::Push, {}}}, 0},
      {"either: FIN", false, {{cmdFIN, "", Reaction::Fin, {}}}, 0},
      {"either: empty SYNACK still clears the watcher", true, {{cmdSYNACK, "", Reaction::SynAck, {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx(c.client);
    for (const auto& s : c.steps) {
      auto data = V(s.data);
      // Each frame is given stream ID 5 and a length that fits its data. The ID matters for heart
      // requests, whose answer must bring back the same one.
      auto r = rx.Handle(H(s.cmd, 5, uint16_t(data.size())), data, md5, raw);
      EXPECT_EQ(r.kind, s.kind);
      std::vector<uint8_t> cmds;
      // The first byte of an encoded frame is its command, which is enough to compare the kind and
      // order of the replies; their bodies are checked in the loop below.
      for (const auto& f : r.Replies) cmds.push_back(f[0]);
      EXPECT_EQ(cmds, s.replies);
      for (const auto& f : r.Replies) {
        auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(f.data(), kHeaderSize));
        std::string body(f.begin() + kHeaderSize, f.end());
        if (h.Cmd == cmdAlert) {
          EXPECT_EQ(body, "client did not send its settings");
        }
        if (h.Cmd == cmdServerSettings) {
          EXPECT_EQ(body, "v=2");
        }
        if (h.Cmd == cmdUpdatePaddingScheme) {
          EXPECT_EQ(body, "stop=8");
        }
        if (h.Cmd == cmdHeartResponse) {
          EXPECT_EQ(h.StreamID, 5u);
        }
      }
    }
    EXPECT_EQ(rx.PeerVersion(), c.peerVersion);
  }
}

// ---- sessions over loopback ----

// A server session on one end of a TCP pair whose streams echo, and the raw
// other end; or a client session on it with its writes recorded.
struct ServerSide {
  // The counters are shared rather than held by value because the echo tasks may still be counting
  // when the struct is gone, and because copies of a ServerSide must all see the same numbers.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  bool synAck = true;
  bool synAckAfterData = false;  // the SYNACK waits for the stream's first data
};

// Runs as the server's side of a stream until a read or write fails. Its arguments are taken by
// value so that they live in the coroutine for as long as it runs. The closed count rises only
// after Close, so a test that sees it knows the stream has been shut.
awaitable<void> EchoStream(StreamPtr s, std::shared_ptr<std::atomic<int>> opened,
                           std::shared_ptr<std::atomic<int>> closed, bool synAck, bool afterData) {
  opened->fetch_add(1);
  if (synAck && !afterData) (void)co_await s->HandshakeSuccess();
  // Larger than the 65535 bytes one data frame can hold, so the buffer is never what splits a
  // frame's data.
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n.ok()) break;
    if (synAck && afterData) (void)co_await s->HandshakeSuccess();  // once: later reports are no-ops
    if (!(co_await s->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
  }
  (void)s->Close();
  closed->fetch_add(1);
}

awaitable<void> RunServer(std::shared_ptr<Session> s) {
  // Close follows as soon as Run returns, so a server's Run has to last as long as the session
  // does. A client's Run is different: the tests await it and then open streams, so there it only
  // starts the session.
  co_await s->Run();
  (void)s->Close();
}

std::shared_ptr<Session> StartServer(StreamConnPtr c, const ServerSide& side,
                                     padding::HolderPtr holder = padding::NewDefaultHolder()) {
  // The flags are copied out here, so the session holds no reference to side, and changing a flag
  // after this call has no effect on a server already started.
  auto opened = side.opened;
  auto closed = side.closed;
  bool synAck = side.synAck, afterData = side.synAckAfterData;
  Session::NewStreamFunc f = [opened, closed, synAck, afterData](StreamPtr s) {
    return EchoStream(std::move(s), opened, closed, synAck, afterData);
  };
  auto s = Session::NewServerSession(std::move(c), std::move(holder), std::move(f));
  Spawn(RunServer(s), "anytls test server session");
  return s;
}

std::vector<AnyTLSFrame> Frames(const std::vector<std::vector<uint8_t>>& writes, size_t from = 0) {
  // The writes are joined before parsing because a frame may be spread over several of them. The
  // index from must name a write that begins with a frame header, or the parser would take payload
  // for a header.
  std::vector<uint8_t> all;
  for (size_t i = from; i < writes.size(); ++i) all.insert(all.end(), writes[i].begin(), writes[i].end());
  return ParseAnyTLSFrames(all);
}

int Count(const std::vector<AnyTLSFrame>& fs, uint8_t cmd, uint32_t sid) {
  int n = 0;
  for (const auto& f : fs)
    if (f.cmd == cmd && f.sid == sid) ++n;
  return n;
}

awaitable<std::vector<uint8_t>> ReadN(StreamConnPtr s, size_t n) {
  std::vector<uint8_t> b(n);
  auto st = co_await net::ReadFull(*s, b);
  // A failed or short read gives an empty vector, never a partial one. For n above zero, empty
  // therefore means failure, which RawClient::Next relies on.
  if (!st.ok()) b.clear();
  co_return b;
}

struct ClientPair {
  std::shared_ptr<WriteTap> tap;
  std::shared_ptr<Session> client, server;
  ServerSide side;
};

ClientPair MakeClientPair(bool synAck = true) {
  ClientPair p;
  p.side.synAck = synAck;
  auto tcp = MakeTcpPair();
  // The tap sits only on the client's end, so Writes() shows what the client sent, one entry per
  // write, and nothing of the server's answers.
  p.tap = std::make_shared<WriteTap>(tcp.client);
  p.server = StartServer(tcp.server, p.side);
  p.client = Session::NewClientSession(p.tap, padding::NewDefaultHolder());
  Await(p.client->Run());
  return p;
}

TEST(AnyTLSSessionTest, FirstPacketsFollowTheDefaultScheme) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(p.tap->Writes().empty());  // settings and SYN wait for the first data
  ASSERT_TRUE(Await((*s)->Write(V("hello"))));
  // Settings, SYN and the data frame make 95 bytes, sent as one write of the
  // size l drawn from 100 to 399, a waste frame filling it up; for l up to
  // 102 there is no room for one and the frames go alone.
  auto w = p.tap->Writes();
  ASSERT_EQ(w.size(), 1u);
  auto fs = Frames(w);
  // The 95 bytes are 76 for the settings (7 of header, 69 of text), 7 for SYN and 12 for the data
  // frame. A waste frame needs its 7-byte header and at least one data byte, so 95 + 7 + 1 = 103
  // is the smallest padded size.
  if (w[0].size() == 95) {
    ASSERT_EQ(fs.size(), 3u);
  } else {
    EXPECT_GE(w[0].size(), 103u);
    EXPECT_LE(w[0].size(), 399u);
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_EQ(fs[3].cmd, cmdWaste);
  }
  EXPECT_EQ(fs[0].cmd, cmdSettings);
  auto settings = ParseSettings(std::string(fs[0].data.begin(), fs[0].data.end()));
  EXPECT_EQ(settings["v"], "2");
  EXPECT_EQ(settings["client"], "pardex/1.10.0");
  // The client announces the digest of the scheme it holds. As the server in this test holds the
  // same one, it has no reason to push another in the middle of the packets counted below.
  EXPECT_EQ(settings["padding-md5"], "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(fs[1].cmd, cmdSYN);
  EXPECT_EQ(fs[1].sid, 1u);
  EXPECT_EQ(fs[2].cmd, cmdPSH);
  EXPECT_EQ(fs[2].data, V("hello"));
  EXPECT_EQ(Await(ReadN(*s, 5)), V("hello"));

  // Packet 2: one frame, padded up to the first size (400 to 499); the
  // check mark ends the list.
  ASSERT_TRUE(Await((*s)->Write(V("0123456789"))));
  w = p.tap->Writes();
  ASSERT_EQ(w.size(), 2u);
  // The data frame is 7 + 10 = 17 bytes, so a drawn size of 400 leaves 383 for the waste frame:
  // its header and 376 data bytes.
  EXPECT_GE(w[1].size(), 400u);
  EXPECT_LE(w[1].size(), 499u);
  // Packet 3, 5 bytes: no room for a waste frame in 9 (9 - 5 - 7 < 1), so
  // they go alone, then a waste frame of 500 to 999 data bytes.
  ASSERT_TRUE(Await(p.client->WritePacket(V("abcde"))));
  w = p.tap->Writes();
  // WritePacket sends the bytes as they are, without a frame header, so the third write is the
  // bare text. The waste frame is the fourth, since packet 3 made two writes.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2], V("abcde"));
  auto waste = ParseAnyTLSFrames(w[3]);
  ASSERT_EQ(waste.size(), 1u);
  EXPECT_EQ(waste[0].cmd, cmdWaste);
  EXPECT_GE(waste[0].data.size(), 500u);
  EXPECT_LE(waste[0].data.size(), 999u);
  // Once the data are used up, a drawn size counts only the waste frame's data, so the write is
  // seven bytes longer than the size. While data remain, the header is counted inside the size.
  EXPECT_EQ(w[3].size(), waste[0].data.size() + 7);
}

// One packet (packet 1 of a session without settings) against a scheme of
// fixed sizes: the writes the connection gets.
TEST(AnyTLSSessionTest, PaddedWriteCases) {
  struct Case {
    const char* name;
    std::string scheme;
    size_t bytes;
    // In 50 bytes against 100, the waste frame has 7 + 43. At 92 it has 7 + 1, and at 94 it no
    // longer fits. With 250 the list runs out after the first 100, and the other 150 go in a
    // single write.
    std::vector<size_t> writes;
  } cases[] = {
      {"short: filled up by a waste frame", "stop=2\n1=100-100", 50, {100}},
      {"no room for a waste frame", "stop=2\n1=100-100", 94, {94}},
      {"room for a one-byte waste frame", "stop=2\n1=100-100", 92, {100}},
      {"exactly the size", "stop=2\n1=100-100", 100, {100}},
      {"longer: the size, then the rest", "stop=2\n1=100-100", 250, {100, 150}},
      {"check mark once used up", "stop=2\n1=10-10,c,20-20", 10, {10}},
      {"check mark with bytes left", "stop=2\n1=10-10,c,20-20", 25, {10, 15}},
      {"waste frames after the data", "stop=2\n1=10-10,30-30", 10, {10, 37}},
      {"past stop: plain", "stop=1\n1=10-10", 50, {50}},
      {"no line: one write", "stop=2", 50, {50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<RecordingConn>();
    auto holder = std::make_shared<padding::Holder>();
    ASSERT_TRUE(padding::UpdatePaddingScheme(c.scheme, *holder));
    // The session is built directly on a recording connection and is never run, so no settings
    // frame is put in front and the sizes of the writes follow from the table alone.
    auto s = std::make_shared<Session>(rec, holder, true, true);
    std::vector<uint8_t> b(c.bytes, 'x');
    ASSERT_TRUE(Await(s->WritePacket(b)));
    std::vector<size_t> sizes;
    for (const auto& w : rec->writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes);
    // The data comes first, unchanged; what follows is waste frames.
    auto all = rec->All();
    ASSERT_GE(all.size(), b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), all.begin()));
    for (const auto& f : ParseAnyTLSFrames(std::span<const uint8_t>(all).subspan(b.size()))) EXPECT_EQ(f.cmd, cmdWaste);
    // The count goes up once per WritePacket, however many writes the padding made of it. If it
    // counted writes, a packet split in two would use up the scheme's lines too early.
    EXPECT_EQ(s->Packets(), 1u);
  }
}

TEST(AnyTLSSessionTest, LargeWritesAreSplitIntoFrames) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s);
  // With 200000 bytes the data need at least four frames: three full ones hold 196605 and leave
  // 3395.
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // Reading starts before the write so that the echo is taken while the large write is still going
  // out.
  auto got = Start(ReadN(*s, big.size()));
  ASSERT_TRUE(Await((*s)->Write(big)));
  EXPECT_EQ(Get(got), big);
  size_t payload = 0;
  // Only data frames are added up; the settings, SYN and waste frames of the first packets are in
  // the same recording and would spoil the sum.
  for (const auto& f : Frames(p.tap->Writes()))
    if (f.cmd == cmdPSH) {
      EXPECT_LE(f.data.size(), 65535u);
      payload += f.data.size();
    }
  EXPECT_EQ(payload, big.size());
}

awaitable<std::vector<uint8_t>> EchoThrough(StreamPtr s, std::vector<uint8_t> b) {
  std::vector<uint8_t> got;
  auto w = co_await s->Write(b);
  // A failed write returns an empty result, so callers need only compare what they get with what
  // they sent. The whole of b is written before the first read, so this never reads and writes the
  // stream at once.
  if (!w.ok()) co_return got;
  StreamConnPtr c = s;  // named: g++ 12 mishandles temporaries in co_await
  got = co_await ReadN(c, b.size());
  co_return got;
}

// A relay's buffer with the header's room in front goes out as one frame
// in one write, once the padded packets are over; any other goes as Write.
TEST(AnyTLSSessionTest, BuffersWithHeadroomGoOutInPlace) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->FrontHeadroom(), kHeaderSize);
  // Every echo is one packet, the first also carrying the settings and SYN. Ten of them go past
  // the default scheme's stop of 8, so no padding can change the number of writes counted below.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Await(EchoThrough(*s, V("pad"))), V("pad"));
  struct Case {
    size_t front, len, writes;
  } cases[] = {{kHeaderSize, 1000, 1}, {kHeaderSize, 65535, 1}, {0, 1000, 1}, {kHeaderSize, 70000, 1}, {2, 5, 1}};
  for (const auto& c : cases) {
    auto b = buf::Buffer::NewSize(c.front + c.len);
    // Reserve sets the front bytes aside before Extend hands out the payload area; in the other
    // order there would be no free room before the payload for a header.
    b.Reserve(c.front);
    auto room = b.Extend(c.len);
    for (size_t i = 0; i < c.len; ++i) room[i] = uint8_t(i * 11 + c.len);
    std::vector<uint8_t> want(room.begin(), room.end());
    // The number of earlier writes serves twice: for the exact count, and as the place where
    // Frames starts. That place is a frame boundary because the earlier writes carried whole
    // frames.
    const size_t before = p.tap->Writes().size();
    auto got = Start(ReadN(*s, c.len));
    ASSERT_TRUE(Await((*s)->WriteBuffer(std::move(b)))) << c.len;
    EXPECT_EQ(Get(got), want) << c.len;
    auto writes = p.tap->Writes();
    ASSERT_EQ(writes.size(), before + c.writes) << c.len;
    std::vector<uint8_t> data;
    for (const auto& f : Frames(writes, before)) {
      EXPECT_EQ(f.cmd, cmdPSH);
      data.insert(data.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(data, want) << c.len;
  }
}

// An idle session taken by a task on another thread: its receive loop goes
// on on that task's strand, and the bytes of both streams come through whole.
TEST(AnyTLSSessionTest, ReceiveLoopFollowsTheTaskThatTookTheIdleSession) {
  asio::io_context other;  // outlives the session, which holds its strand
  auto p = MakeClientPair();
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  auto first = Await(p.client->OpenStream());
  ASSERT_TRUE(first);
  EXPECT_EQ(Await(EchoThrough(*first, big)), big);
  // Remembered to show that the receive loop really changed its executor and did not happen to be
  // on the new one from the start.
  const Executor before = p.client->ReceiveExecutor();
  EXPECT_FALSE((*first)->Close());
  // The session has to be without streams here, since the move to another strand is tested for an
  // idle session that a new stream takes over.
  ASSERT_EQ(p.client->NumStreams(), 0u);

  // Without the guard, run() could return before the coroutine is posted, and the thread would end
  // with nothing done.
  auto work = asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  auto strand = asio::make_strand(other);
  const Executor there = strand;
  auto second = asio::co_spawn(
      strand,
      [](std::shared_ptr<Session> c, std::vector<uint8_t> b) -> awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> got;
        auto s = co_await c->OpenStream();
        if (!s.ok()) co_return got;
        StreamPtr stream = *s;
        got = co_await EchoThrough(stream, b);
        (void)stream->Close();
        co_return got;
      }(p.client, big),
      asio::use_future);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(second.get(), big);
  EXPECT_TRUE(p.client->ReceiveExecutor() == there);
  EXPECT_FALSE(before == there);
  EXPECT_FALSE(p.client->IsClosed());
  (void)p.client->Close();
  // The session is closed first, so its receive loop can end on this context. Then the guard goes,
  // run() returns when no work is left, and only after that can the thread be joined.
  work.reset();
  t.join();
}

// The same on the lanes, over the socket itself: the socket moves to the
// lane of the task that took the idle session, so its waits wake the thread
// that reads, and nothing is lost on the way.
TEST(AnyTLSSessionTest, SocketFollowsTheReceiveLoopToAnotherLane) {
  ASSERT_GE(runtime::LaneCount(), 2u);
  auto tcp = MakeTcpPair();
  // The client session gets the plain connection without a tap, and the cast gives access to
  // Context(), which tells the lane the socket is waiting on.
  auto sock = std::dynamic_pointer_cast<net::socket::TcpConn>(tcp.client);
  ASSERT_TRUE(sock);
  ServerSide side;
  auto server = StartServer(tcp.server, side);
  auto client = Session::NewClientSession(tcp.client, padding::NewDefaultHolder());
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 1);
  // Runs one echo on the given lane and blocks the test until it is finished. The run flag is true
  // only for the first call, because the session must be started once and is then handed from lane
  // to lane.
  auto echoOnLane = [&](unsigned lane, bool run) {
    return asio::co_spawn(
               asio::make_strand(runtime::LaneContext(lane)),
               [](std::shared_ptr<Session> c, std::vector<uint8_t> b, bool run) -> awaitable<std::vector<uint8_t>> {
                 std::vector<uint8_t> got;
                 if (run) co_await c->Run();
                 auto s = co_await c->OpenStream();
                 if (!s.ok()) co_return got;
                 StreamPtr stream = *s;
                 got = co_await EchoThrough(stream, b);
                 (void)stream->Close();
                 co_return got;
               }(client, big, run),
               asio::use_future)
        .get();
  };
  EXPECT_EQ(echoOnLane(0, true), big);
  // The next call must find the session idle, so the stream count is awaited before each move.
  // Going from lane 0 to 1 and back to 0 shows that a socket can also return to a lane it has
  // left.
  ASSERT_TRUE(Eventually([&] { return client->NumStreams() == 0; }));
  EXPECT_EQ(echoOnLane(1, false), big);
  EXPECT_EQ(&sock->Context(), &runtime::LaneContext(1));
  ASSERT_TRUE(Eventually([&] { return client->NumStreams() == 0; }));
  EXPECT_EQ(echoOnLane(0, false), big);
  EXPECT_EQ(&sock->Context(), &runtime::LaneContext(0));
  EXPECT_FALSE(client->IsClosed());
  (void)client->Close();
  (void)server->Close();
}

TEST(AnyTLSSessionTest, CloseSendsOneFinAndAPeerFinNone) {
  auto tcp = MakeTcpPair();
  // Both ends are tapped, because the test has to show what each side did not send as well as what
  // it did.
  auto serverTap = std::make_shared<WriteTap>(tcp.server);
  ServerSide side;
  auto server = StartServer(serverTap, side);
  auto tap = std::make_shared<WriteTap>(tcp.client);
  auto client = Session::NewClientSession(tap, padding::NewDefaultHolder());
  Await(client->Run());
  auto s = Await(client->OpenStream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(Await((*s)->Write(V("x"))));
  EXPECT_EQ(Await(ReadN(*s, 1)), V("x"));
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE((*s)->Close() == net::deadline::ErrClosedPipe());  // later calls give the first error
  ASSERT_TRUE(Eventually([&] { return Count(Frames(tap->Writes()), cmdFIN, 1) == 1; }));
  // The server's stream ended by the FIN: its echo loop closes it without a FIN.
  ASSERT_TRUE(Eventually([&] { return server->NumStreams() == 0; }));
  // The stream count reached zero just above, so the echo loop's close is already over and a FIN
  // from it would have been recorded by now.
  EXPECT_EQ(Count(Frames(serverTap->Writes()), cmdFIN, 1), 0);
  EXPECT_EQ(Count(Frames(tap->Writes()), cmdFIN, 1), 1);
  EXPECT_EQ(client->NumStreams(), 0u);
}

TEST(AnyTLSSessionTest, StreamsFailWithClosedConnectionAfterTheSession) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(Await((*s)->Write(V("x"))));
  EXPECT_EQ(Await(ReadN(*s, 1)), V("x"));
  (void)p.server->Close();
  // The close reaches the client through the connection, so it is awaited rather than expected at
  // once.
  ASSERT_TRUE(Eventually([&] { return p.client->IsClosed(); }));
  std::vector<uint8_t> b(8);
  auto r = Await((*s)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrClosed()) << r.error().Message();
  auto w = Await((*s)->Write(V("y")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error() == ErrClosed());
  // Two errors are told apart after the end of a session: its streams report ErrClosed, as a
  // broken connection would, while calls on the session itself give ErrClosedPipe. The latter
  // holds even for the first Close made here, as the session had already ended by itself.
  auto again = Await(p.client->OpenStream());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == net::deadline::ErrClosedPipe());
  EXPECT_TRUE(p.client->Close() == net::deadline::ErrClosedPipe());
}

TEST(AnyTLSSessionTest, WriteAfterItsDeadline) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s);
  (void)(*s)->SetWriteDeadline(Clock::now() - std::chrono::seconds(1));
  auto w = Await((*s)->Write(V("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error() == ErrTimeout());
  // OpenStream keeps the settings and SYN back for the first data. An expired deadline must stop
  // the write before any of it goes out, so not even those frames may appear.
  EXPECT_TRUE(p.tap->Writes().empty());
}

// A raw client speaking frames to a server session.
struct RawClient {
  TcpPair tcp = MakeTcpPair();
  ServerSide side;
  std::shared_ptr<Session> server;
  explicit RawClient(padding::HolderPtr holder = padding::NewDefaultHolder()) {
    server = StartServer(tcp.server, side, std::move(holder));
  }
  void Send(uint8_t cmd, uint32_t sid, std::string_view data = {}) {
    ASSERT_TRUE(Await(tcp.client->Write(EncodeFrame(cmd, sid, std::span<const uint8_t>(V(data))))));
  }
  void SendRaw(std::vector<uint8_t> b) { ASSERT_TRUE(Await(tcp.client->Write(b))); }
  AnyTLSFrame Next() {
    auto h = Await(ReadN(tcp.client, kHeaderSize));
    // Command 255 stands for the end of the connection or a failed read. No test uses it as a real
    // command, so the result cannot be mistaken for a frame.
    if (h.empty()) return {255, 0, {}};
    auto fh = DecodeHeader(std::span<const uint8_t, kHeaderSize>(h.data(), kHeaderSize));
    // DataLength decides whether data follow, not the raw length field, so Next() stays in step
    // with the same rule the sessions use.
    auto d = DataLength(fh) ? Await(ReadN(tcp.client, DataLength(fh))) : std::vector<uint8_t>{};
    return {fh.Cmd, fh.StreamID, d};
  }
};

// The default digest belongs to the default scheme, so a server holding that scheme does not push
// one. Passing any other digest brings out the push.
std::string Settings(std::string_view v, std::string_view md5 = "75cff2ad89aadf5e257059ee571ebe11") {
  return "v=" + std::string(v) + "\nclient=test\npadding-md5=" + std::string(md5);
}

TEST(AnyTLSSessionTest, ServerFrameHandling) {
  RawClient c;
  c.Send(cmdSettings, 0, Settings("2"));
  auto f = c.Next();
  EXPECT_EQ(f.cmd, cmdServerSettings);
  EXPECT_EQ(f.data, V("v=2"));
  c.Send(cmdSYN, 1);
  c.Send(cmdSYN, 1);  // already open: ignored
  EXPECT_EQ(c.Next().cmd, cmdSYNACK);
  c.Send(cmdPSH, 9, "lost");  // unknown stream: dropped
  c.Send(cmdFIN, 9);
  // An unknown command with a length: the next bytes are the next header.
  auto unknown = EncodeFrame(11, 1);
  // Byte 6 is the low byte of the length, so the header now claims five data bytes that are never
  // sent. Were the server to believe it, it would swallow most of the heart request that follows
  // and no answer would come.
  unknown[6] = 5;
  c.SendRaw(unknown);
  c.Send(cmdHeartRequest, 77);
  // Frames are handled in order, so this answer also proves that the second SYN, the two frames
  // for stream 9 and the unknown command were passed over: an extra reply to one of them would
  // have been read here instead.
  f = c.Next();
  EXPECT_EQ(f.cmd, cmdHeartResponse);
  EXPECT_EQ(f.sid, 77u);
  c.Send(cmdWaste, 0, "zzzz");
  c.Send(cmdPSH, 1, "hello");
  f = c.Next();
  EXPECT_EQ(f.cmd, cmdPSH);
  EXPECT_EQ(f.sid, 1u);
  EXPECT_EQ(f.data, V("hello"));
  EXPECT_EQ(c.side.opened->load(), 1);
  // The peer's FIN ends the stream without a FIN back: the echo loop's
  // close of its dead stream sends nothing.
  c.Send(cmdFIN, 1);
  EXPECT_TRUE(Eventually([&] { return c.side.closed->load() == 1; }));
  EXPECT_EQ(c.server->NumStreams(), 0u);
  // A second heart request shows that nothing was sent for the ended stream. A FIN from the server
  // would have come before this answer and been returned by Next() first.
  c.Send(cmdHeartRequest, 1);
  EXPECT_EQ(c.Next().cmd, cmdHeartResponse);
}

TEST(AnyTLSSessionTest, ServerSettingsOutcomes) {
  {
    SCOPED_TRACE("SYN before settings");
    RawClient c;
    c.Send(cmdSettings, 0, "");  // empty: not settings
    c.Send(cmdSYN, 1);
    auto f = c.Next();
    EXPECT_EQ(f.cmd, cmdAlert);
    EXPECT_EQ(f.data, V("client did not send its settings"));
    EXPECT_EQ(c.Next().cmd, 255);  // then the connection ends
    EXPECT_TRUE(Eventually([&] { return c.server->IsClosed(); }));
  }
  {
    SCOPED_TRACE("version 1: no server settings, no SYNACK");
    RawClient c;
    c.Send(cmdSettings, 0, Settings("1"));
    c.Send(cmdSYN, 1);
    c.Send(cmdPSH, 1, "hi");
    auto f = c.Next();
    // The first frame to come back is already the echo, so neither server settings nor a SYNACK
    // was sent before it. Version 1 is not recorded either, and the peer version stays at 0.
    EXPECT_EQ(f.cmd, cmdPSH);
    EXPECT_EQ(f.data, V("hi"));
    EXPECT_EQ(c.server->PeerVersion(), 0);
  }
  {
    SCOPED_TRACE("another scheme is pushed first");
    RawClient c;
    c.Send(cmdSettings, 0, Settings("2", "0123"));
    auto f = c.Next();
    EXPECT_EQ(f.cmd, cmdUpdatePaddingScheme);
    // The push carries the full text of the scheme the server holds, not its digest, since the
    // client has to parse it.
    EXPECT_EQ(std::string(f.data.begin(), f.data.end()), padding::DefaultPaddingScheme);
    EXPECT_EQ(c.Next().cmd, cmdServerSettings);
  }
}

TEST(AnyTLSSessionTest, ClientFrameHandling) {
  // The client session against a raw server end.
  auto tcp = MakeTcpPair();
  // The test keeps the holder to see which scheme is in force after each pushed text.
  auto holder = padding::NewDefaultHolder();
  auto client = Session::NewClientSession(tcp.client, holder);
  Await(client->Run());
  auto s1 = Await(client->OpenStream());
  ASSERT_TRUE(s1);
  // The first write also sends the settings and SYN that were held back. The server end does not
  // read them yet; they are picked up in the polling loop near the end.
  ASSERT_TRUE(Await((*s1)->Write(V("a"))));
  auto send = [&](uint8_t cmd, uint32_t sid, std::string_view d) {
    ASSERT_TRUE(Await(tcp.server->Write(EncodeFrame(cmd, sid, std::span<const uint8_t>(V(d))))));
  };
  LogCapture logs;
  send(cmdServerSettings, 0, "v=2");
  send(cmdUpdatePaddingScheme, 0, "no stop here");
  send(cmdHeartRequest, 3, "");
  send(cmdPSH, 1, "back");
  // Reading these four bytes also works as a barrier: they were sent last, so the server settings,
  // the bad scheme and the heart request have all been handled when they arrive, and the checks
  // below need no waiting.
  EXPECT_EQ(Await(ReadN(*s1, 4)), V("back"));
  EXPECT_EQ(client->PeerVersion(), 2);
  EXPECT_EQ(logs.Count("[Update padding failed] " + padding::Md5Hex(std::span<const uint8_t>(V("no stop here"))),
                       log::LogLevel::WARNING),
            1);
  EXPECT_EQ(holder->load()->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  send(cmdUpdatePaddingScheme, 0, "stop=2");
  // A SYNACK with text fails its stream, which sends a FIN.
  send(cmdSYNACK, 1, "refused");
  std::vector<uint8_t> b(8);
  auto r = Await((*s1)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote: refused");
  // The good scheme was sent ahead of the SYNACK, so by the time the stream has failed it must be
  // in the holder.
  EXPECT_EQ(holder->load()->Md5, padding::Md5Hex(std::span<const uint8_t>(V("stop=2"))));
  // What the client sent: its first packet, the heart response and the FIN.
  std::vector<uint8_t> in;
  bool fin = false, heart = false;
  ASSERT_TRUE(Eventually([&] {
    uint8_t chunk[4096];
    auto n = RunSync(tcp.server->Read(chunk));
    // A failed read ends the polling at once, and the expectation after it then reports the
    // missing frames. All bytes so far are parsed again each time, since a read may stop in the
    // middle of a frame.
    if (!n.ok()) return true;
    in.insert(in.end(), chunk, chunk + *n);
    auto fs = ParseAnyTLSFrames(in);
    fin = Count(fs, cmdFIN, 1) == 1;
    heart = Count(fs, cmdHeartResponse, 3) == 1;
    return fin && heart;
  }));
  EXPECT_TRUE(fin && heart);
  // An alert ends the session, logged.
  send(cmdAlert, 0, "go away");
  ASSERT_TRUE(Eventually([&] { return client->IsClosed(); }));
  EXPECT_EQ(logs.Count("[Alert from server] go away", log::LogLevel::ERROR), 1);
}

// Data frames whose rest arrives later, some too long for the room behind
// them in the receive buffer, others for a stream that is gone, between
// control frames: each stream gets exactly its bytes and its end.
TEST(AnyTLSSessionTest, DataFramesArrivingInPieces) {
  auto tcp = MakeTcpPair();
  auto client = Session::NewClientSession(tcp.client, padding::NewDefaultHolder());
  Await(client->Run());
  auto s1 = Await(client->OpenStream());
  ASSERT_TRUE(s1);
  ASSERT_TRUE(Await((*s1)->Write(V("a"))));
  std::vector<uint8_t> want, wire;
  // Builds a frame onto wire and, when it is data for stream 1, adds the same bytes to want.
  // Everything else on the wire must leave no trace in what the reader gets.
  auto frame = [&](uint8_t cmd, uint32_t sid, size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 13);
    if (cmd == cmdPSH && sid == 1) want.insert(want.end(), d.begin(), d.end());
    auto f = EncodeFrame(cmd, sid, d);
    wire.insert(wire.end(), f.begin(), f.end());
  };
  frame(cmdPSH, 1, 40000, 1);
  frame(cmdPSH, 9, 65535, 2);  // no such stream: dropped
  frame(cmdHeartRequest, 0, 0, 0);
  frame(cmdPSH, 1, 65535, 3);
  frame(cmdWaste, 0, 30000, 0);
  frame(cmdPSH, 1, 32768, 4);
  frame(cmdPSH, 1, 5, 5);
  frame(cmdFIN, 1, 0, 0);
  // The reader runs until its first failed read, which the FIN at the end of wire brings about.
  // The result thus holds all bytes delivered before the end, and a missing end would keep the
  // reader waiting.
  auto got = Start([](StreamPtr s) -> awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> all, b(16384);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n.ok()) break;
      all.insert(all.end(), b.begin(), b.begin() + long(*n));
    }
    co_return all;
  }(*s1));
  // Uneven pieces, each written after the last was taken in.
  const size_t pieces[] = {3, 20000, 4, 50001, 7, 65536, 1, 40000};
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    size_t k = std::min(pieces[i % std::size(pieces)], wire.size() - at);
    ASSERT_TRUE(Await(tcp.server->Write(std::span<const uint8_t>(wire.data() + at, k))));
    at += k;
  }
  EXPECT_EQ(Get(got), want);
  EXPECT_FALSE(client->IsClosed());
  (void)client->Close();
}

// A client session over the core's TLS client: data frames stay in the
// connection until the stream's reader takes them. Frames arrive in uneven
// pieces; a read whose deadline passed in the middle of a frame fails with
// the time-out and loses nothing; a stream closed in the middle of a frame
// leaves the session working.
TEST(AnyTLSSessionTest, DataFramesTakenFromTheTLSConnection) {
  auto leaf = MakeCert("localhost", "DNS:localhost", false, nullptr);
  auto tcp = MakeTcpPair();
  auto ccfg = std::make_shared<component::tls::Config>();
  // The certificate is made inside the test, so the client takes it unverified instead of needing
  // a root for it.
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "localhost";
  auto scfg = std::make_shared<component::tls::Config>();
  scfg->Certificates.push_back(*component::tls::X509KeyPair(leaf.certPem, leaf.keyPem));
  auto ct = component::tls::Client(tcp.client, ccfg);
  auto st = component::tls::Server(tcp.server, scfg);
  ASSERT_TRUE(ct.ok() && st.ok());
  // Each side of the handshake waits for messages from the other, so the server's runs in the
  // background while the client's is awaited; its result is collected afterwards.
  auto sh = Start((*st)->Handshake(Context::Background()));
  ASSERT_TRUE(Await((*ct)->Handshake(Context::Background())).ok());
  ASSERT_TRUE(Get(sh).ok());
  StreamConnPtr server = *st;
  // The client's frames are read and dropped.
  auto sink = Start([](StreamConnPtr c) -> awaitable<void> {
    std::vector<uint8_t> b(4096);
    while ((co_await c->Read(b)).ok()) {
    }
  }(server));

  auto client = Session::NewClientSession(*ct, padding::NewDefaultHolder());
  Await(client->Run());
  auto s1 = Await(client->OpenStream());
  ASSERT_TRUE(s1);
  ASSERT_TRUE(Await((*s1)->Write(V("a"))));

  std::vector<uint8_t> want, wire;
  auto frame = [&](uint8_t cmd, uint32_t sid, size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 13);
    if (cmd == cmdPSH && sid == 1) want.insert(want.end(), d.begin(), d.end());
    auto f = EncodeFrame(cmd, sid, d);
    wire.insert(wire.end(), f.begin(), f.end());
  };
  // Sends the part of wire from one offset up to another, so a test can stop in the middle of a
  // frame and go on later from the same place. The piece sizes start again with each call.
  auto send = [&](size_t from, size_t to) {
    const size_t pieces[] = {3, 20000, 4, 50001, 7, 65536, 1, 40000};
    for (size_t i = 0; from < to; ++i) {
      size_t k = std::min(pieces[i % std::size(pieces)], to - from);
      ASSERT_TRUE(Await(server->Write(std::span<const uint8_t>(wire.data() + from, k))));
      from += k;
    }
  };
  auto readAll = [](StreamPtr s, size_t n, size_t chunk) -> awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> all, b(chunk);
    // Reads until at least n bytes are there or a read fails. Asking for more than will come is
    // therefore a way to make it wait until the deadline, which is used further down.
    while (all.size() < n) {
      auto r = co_await s->Read(b);
      if (!r.ok()) break;
      all.insert(all.end(), b.begin(), b.begin() + long(*r));
    }
    co_return all;
  };

  frame(cmdPSH, 1, 40000, 1);
  // The frame's first 100 bytes only: a read past its deadline then fails.
  send(0, kHeaderSize + 100);
  // Exactly the 100 bytes that have arrived are taken, so 39900 bytes of the frame are still
  // outstanding and the next read has nothing it could return.
  auto first = Await(readAll(*s1, 100, 100));
  ASSERT_EQ(first.size(), 100u);
  ASSERT_FALSE((*s1)->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
  std::vector<uint8_t> b(10);
  auto late = Await((*s1)->Read(b));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error() == ErrTimeout());
  // A deadline that passes while the read waits for the connection.
  ASSERT_FALSE((*s1)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)));
  late = Await((*s1)->Read(b));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error() == ErrTimeout());
  // A zero TimePoint removes the deadline. The reads after this show that two time-outs in the
  // middle of the frame cost no bytes and did not end the stream.
  ASSERT_FALSE((*s1)->SetReadDeadline(TimePoint{}));
  frame(cmdPSH, 9, 65535, 2);  // no such stream: dropped
  frame(cmdHeartRequest, 0, 0, 0);
  frame(cmdPSH, 1, 65535, 3);
  frame(cmdWaste, 0, 30000, 0);
  frame(cmdPSH, 1, 32768, 4);
  frame(cmdPSH, 1, 5, 5);
  // The stream's data make 138308 bytes in four frames. With the 100 already taken, 138208 are
  // left, and asking for exactly that many lets the reader stop without an end of stream.
  auto rest = Start(readAll(*s1, want.size() - 100, 16384));
  send(kHeaderSize + 100, wire.size());
  auto got = Get(rest);
  got.insert(got.begin(), first.begin(), first.end());
  EXPECT_EQ(got, want);

  // Closed with most of a frame still to come: the rest is dropped and the
  // session serves its next stream.
  size_t at = wire.size();
  // Of 60000 bytes only 1000 are sent before the stream is closed. The session still has to get
  // past the other 59000, or it would read payload as the next header.
  frame(cmdPSH, 1, 60000, 6);
  send(at, at + kHeaderSize + 1000);
  EXPECT_EQ(Await(readAll(*s1, 1000, 1000)).size(), 1000u);
  ASSERT_FALSE((*s1)->Close());
  auto s2 = Await(client->OpenStream());
  ASSERT_TRUE(s2);
  at += kHeaderSize + 1000;
  // The new stream has ID 2, as IDs count up and 1 is not used again. Its frame follows right
  // behind the abandoned rest, so getting its three bytes proves that the right number was
  // skipped.
  frame(cmdPSH, 2, 3, 7);
  send(at, wire.size());
  std::vector<uint8_t> tail(wire.end() - 3, wire.end());
  EXPECT_EQ(Await(readAll(*s2, 3, 16)), tail);

  // A stream that took all of a frame before the next header came and
  // reads no more: that header goes back to the session, so another
  // stream's frame still gets through; and a read that waits for the next
  // header past its deadline loses nothing.
  auto s3 = Await(client->OpenStream());
  ASSERT_TRUE(s3);
  auto lastBytes = [&](size_t n) { return std::vector<uint8_t>(wire.end() - long(n), wire.end()); };
  at = wire.size();
  frame(cmdPSH, 2, 1000, 8);
  send(at, wire.size());
  // The buffer is as large as the frame, so the read loop ends exactly at the frame's end and
  // stream 2 is not reading when the frame for stream 3 arrives.
  EXPECT_EQ(Await(readAll(*s2, 1000, 1000)), lastBytes(1000));
  at = wire.size();
  frame(cmdPSH, 3, 500, 9);
  send(at, wire.size());
  EXPECT_EQ(Await(readAll(*s3, 500, 4096)), lastBytes(500));
  at = wire.size();
  frame(cmdPSH, 2, 1000, 10);
  send(at, wire.size());
  ASSERT_FALSE((*s2)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)));
  // This asks for 20 bytes more than the frame has, so the reader takes all 1000 and then waits
  // for another header until the 50 milliseconds are over.
  EXPECT_EQ(Await(readAll(*s2, 1020, 1000)), lastBytes(1000));
  ASSERT_FALSE((*s2)->SetReadDeadline(TimePoint{}));
  at = wire.size();
  frame(cmdPSH, 2, 20, 11);
  frame(cmdPSH, 3, 30, 12);
  send(at, wire.size());
  // The last 37 bytes of wire are the frame for stream 3, 7 of header and 30 of data, so stream
  // 2's 20 bytes end just before them. Getting them whole shows that the timed-out wait lost no
  // part of a header.
  EXPECT_EQ(Await(readAll(*s2, 20, 4096)), std::vector<uint8_t>(wire.end() - 37 - 20, wire.end() - 37));
  EXPECT_EQ(Await(readAll(*s3, 30, 4096)), lastBytes(30));
  EXPECT_FALSE(client->IsClosed());
  (void)client->Close();
  (void)server->Close();
  Get(sink);
}

// ---- the pool ----

struct FakeServers {
  std::atomic<int> dials{0};
  ServerSide side;
  // Guards the list of servers, as dials may run on several threads at once. The list keeps the
  // server sessions referenced while the pool is in use.
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> servers;
};

session::Client::DialOut DialFake(std::shared_ptr<FakeServers> fs) {
  return [fs](ContextPtr) -> awaitable<Result<StreamConnPtr>> {
    auto p = co_await ConnectTcpPair();
    fs->dials.fetch_add(1);
    auto s = StartServer(p.server, fs->side);
    // The lock is taken after the last co_await, so the coroutine is never suspended while holding
    // it.
    std::lock_guard g(fs->mu);
    fs->servers.push_back(s);
    co_return p.client;
  };
}

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> at = std::make_shared<std::atomic<int64_t>>(0);
  session::Client::NowFunc Func() const {
    // The returned function holds its own reference to the counter. It stays valid when the
    // FakeClock is gone, and still follows every later Advance.
    auto a = at;
    return [a] { return TimePoint(std::chrono::seconds(a->load())); };
  }
  void Advance(int s) { at->fetch_add(s); }
};

// Opens a stream and completes one round trip on it, so on return the server's settings have been
// received as well. Failures are thrown because GoogleTest's ASSERT macros need a function that
// returns void.
StreamPtr OpenEcho(session::Client& pool) {
  auto s = Await(pool.CreateStream(Context::Background()));
  if (!s) throw std::runtime_error(s.error().Message());
  if (!Await((*s)->Write(V("p")))) throw std::runtime_error("write");
  if (Await(ReadN(*s, 1)) != V("p")) throw std::runtime_error("echo");
  return *s;
}

TEST(AnyTLSPoolTest, TimeoutsOfFiveSecondsOrLessBecomeThirty) {
  auto fs = std::make_shared<FakeServers>();
  struct Case {
    // The same number is given for the check interval and the idle limit, since both follow the
    // rule. 5 and 6 lie on either side of the border: the first becomes 30, the second is kept.
    int secs;
    int want;
  } cases[] = {{0, 30}, {5, 30}, {6, 6}, {60, 60}};
  for (const auto& c : cases) {
    auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(),
                                   std::chrono::seconds(c.secs), std::chrono::seconds(c.secs), 0);
    EXPECT_EQ(pool->IdleSessionTimeout(), std::chrono::seconds(c.want)) << c.secs;
    EXPECT_EQ(pool->CheckInterval(), std::chrono::seconds(c.want)) << c.secs;
    (void)pool->Close();
  }
}

TEST(AnyTLSPoolTest, SequentialStreamsReuseConcurrentOnesDoNot) {
  auto fs = std::make_shared<FakeServers>();
  // Empty durations are zero and so become 30 seconds each, long enough that no clean-up
  // interferes with the counts in this test.
  auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(), {}, {}, 0);
  for (int i = 0; i < 3; ++i) {
    auto s = OpenEcho(*pool);
    (void)s->Close();
  }
  EXPECT_EQ(fs->dials.load(), 1);
  EXPECT_EQ(pool->IdleCount(), 1u);
  std::vector<StreamPtr> open;
  for (int i = 0; i < 3; ++i) open.push_back(OpenEcho(*pool));
  EXPECT_EQ(fs->dials.load(), 3);  // the idle one, then two new
  EXPECT_EQ(pool->SessionCount(), 3u);
  EXPECT_EQ(pool->IdleCount(), 0u);
  for (auto& s : open) (void)s->Close();
  // The sessions count as idle as soon as Close returns, so no waiting is needed here. It is also
  // what let the three streams in the first loop share a single dial.
  EXPECT_EQ(pool->IdleCount(), 3u);
  // Newest first: the next stream goes onto the last session that became idle.
  auto newest = pool->Sessions().back();
  auto again = OpenEcho(*pool);
  EXPECT_EQ(pool->IdleCount(), 2u);
  (void)again->Close();
  (void)pool->Close();
  EXPECT_EQ(pool->SessionCount(), 0u);
  auto after = Await(pool->CreateStream(Context::Background()));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == net::deadline::ErrClosedPipe());
  (void)newest;
}

TEST(AnyTLSPoolTest, CleanupKeepsTheNewestMinimum) {
  auto fs = std::make_shared<FakeServers>();
  FakeClock clock;
  auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(),
                                 std::chrono::seconds(60), std::chrono::seconds(10), 2);
  // The clock is replaced before any session becomes idle. Otherwise the idle times would be taken
  // from the real clock and compared with the fake one.
  pool->now = clock.Func();
  std::vector<StreamPtr> open;
  for (int i = 0; i < 5; ++i) open.push_back(OpenEcho(*pool));
  auto sessions = pool->Sessions();
  ASSERT_EQ(sessions.size(), 5u);
  // Closing in the order of opening makes the first session the one idle longest. All five become
  // idle at time 0 of the fake clock, so only their order tells them apart.
  for (auto& s : open) (void)s->Close();
  ASSERT_EQ(pool->IdleCount(), 5u);
  clock.Advance(5);
  pool->IdleCleanup();  // none expired yet
  EXPECT_EQ(pool->IdleCount(), 5u);
  clock.Advance(6);
  // The clock now stands at 11, past the limit of 10, so all five have expired. The minimum of 2
  // saves the last two to become idle and the first three are closed.
  pool->IdleCleanup();
  EXPECT_EQ(pool->IdleCount(), 2u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sessions[i]->IsClosed()) << i;
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_FALSE(sessions[i]->IsClosed()) << i;
    // The kept sessions start a new idle period at 11. With their old time they would count as
    // expired at each later clean-up.
    EXPECT_EQ(sessions[i]->idleSince, clock.Func()());  // a fresh idle period
  }
  EXPECT_EQ(pool->SessionCount(), 2u);
  (void)pool->Close();
}

TEST(AnyTLSPoolTest, SessionWithoutSynAckIsClosedByTheWatcher) {
  auto fs = std::make_shared<FakeServers>();
  // Set before the first dial, because StartServer copies the flags when the server is made.
  fs->side.synAck = false;
  auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(), {}, {}, 0);
  auto first = OpenEcho(*pool);  // stream 1 is never watched
  auto session = pool->Sessions().at(0);
  // The version came with the server settings, which were sent ahead of the echo that OpenEcho
  // read. It has to be 2 here, as a peer of a lower version sends no SYNACK to wait for.
  ASSERT_EQ(session->PeerVersion(), 2);
  (void)first->Close();
  // Shortened before the second stream is opened, so the watcher started for that stream uses the
  // 100 milliseconds.
  session->synAckTimeout = std::chrono::milliseconds(100);
  auto second = Await(pool->CreateStream(Context::Background()));
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return session->IsClosed(); }));
  EXPECT_EQ(pool->SessionCount(), 0u);
  EXPECT_EQ(pool->IdleCount(), 0u);
  std::vector<uint8_t> b(4);
  // The session's end reaches the stream that was waiting on it: its read must fail rather than
  // hang.
  EXPECT_FALSE(Await((*second)->Read(b)));
  (void)pool->Close();
}

TEST(AnyTLSPoolTest, SynAckClearsTheWatcher) {
  auto fs = std::make_shared<FakeServers>();
  fs->side.synAckAfterData = true;
  auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(), {}, {}, 0);
  auto first = OpenEcho(*pool);
  auto session = pool->Sessions().at(0);
  EXPECT_FALSE(session->SynAckPending());  // stream 1 is never watched
  (void)first->Close();
  auto second = Await(pool->CreateStream(Context::Background()));
  ASSERT_TRUE(second);
  // The server holds the SYNACK back until data arrive, so at this point it cannot have come and
  // the check does not depend on timing.
  EXPECT_TRUE(session->SynAckPending());
  // The server answers SYNACK with the first data, before it echoes.
  ASSERT_TRUE(Await((*second)->Write(V("p"))));
  EXPECT_EQ(Await(ReadN(*second, 1)), V("p"));
  // SYNACK and echo travel on one connection in that order, so once the echo has been read the
  // SYNACK has been handled too.
  EXPECT_FALSE(session->SynAckPending());
  EXPECT_FALSE(session->IsClosed());
  (void)pool->Close();
}

}  // namespace
}  // namespace krav::transport::anytls

namespace krav::transport::anytls {
namespace {

awaitable<bool> Cycles(std::shared_ptr<session::Client> pool, int cycles, int seed) {
  bool ok = true;
  for (int i = 0; i < cycles; ++i) {
    auto s = co_await pool->CreateStream(Context::Background());
    if (!s.ok()) co_return false;
    // The lengths run from 100 to 3099 and the fill byte changes with each cycle: seed 2 in cycle
    // 3 gives 100 + (262 + 51) = 413 bytes of value 5. Bytes that strayed between streams would
    // mostly show as a wrong value.
    std::vector<uint8_t> msg(size_t(100 + (seed * 131 + i * 17) % 3000), uint8_t(seed + i));
    auto w = co_await (*s)->Write(msg);
    std::vector<uint8_t> back(msg.size());
    auto r = co_await net::ReadFull(**s, back);
    // A failed echo is remembered but the cycles go on, so the pool stays under load; only a
    // stream that cannot be opened ends the task early.
    ok = ok && w.ok() && r.ok() && back == msg;
    (void)(*s)->Close();
  }
  co_return ok;
}

// One session over TLS taken in turn by tasks on every lane, two streams at
// a time: the receive loop and the socket move between the lanes, readers
// wait for the headers after their frames and hand them back, and every
// stream's bytes come back whole.
TEST(AnyTLSStressTest, StreamsTakenOnEveryLaneOverTLS) {
  auto leaf = MakeCert("localhost", "DNS:localhost", false, nullptr);
  auto tcp = MakeTcpPair();
  auto ccfg = std::make_shared<component::tls::Config>();
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "localhost";
  auto scfg = std::make_shared<component::tls::Config>();
  scfg->Certificates.push_back(*component::tls::X509KeyPair(leaf.certPem, leaf.keyPem));
  auto ct = component::tls::Client(tcp.client, ccfg);
  auto st = component::tls::Server(tcp.server, scfg);
  ASSERT_TRUE(ct.ok() && st.ok());
  auto sh = Start((*st)->Handshake(Context::Background()));
  ASSERT_TRUE(Await((*ct)->Handshake(Context::Background())).ok());
  ASSERT_TRUE(Get(sh).ok());
  ServerSide side;
  auto server = StartServer(*st, side);
  auto client = Session::NewClientSession(*ct, padding::NewDefaultHolder());
  Await(client->Run());
  const unsigned lanes = runtime::LaneCount();
  ASSERT_GE(lanes, 2u);
  auto echo = [&](unsigned lane, int seed) {
    return asio::co_spawn(
        asio::make_strand(runtime::LaneContext(lane)),
        [](std::shared_ptr<Session> c, int seed) -> awaitable<bool> {
          // The length lies between 50000 and 199999: seed 100 gives 791900 % 150000 = 41900, so
          // 91900 bytes. That is often more than one frame, which lets the two streams' frames mix
          // on the connection.
          std::vector<uint8_t> b(size_t(50000 + seed * 7919 % 150000));
          for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + size_t(seed));
          auto s = co_await c->OpenStream();
          if (!s.ok()) co_return false;
          StreamPtr stream = *s;
          auto got = co_await EchoThrough(stream, b);
          (void)stream->Close();
          co_return got == b;
        }(client, seed),
        asio::use_future);
  };
  for (int round = 0; round < 30; ++round) {
    auto a = echo(unsigned(round) % lanes, round);
    // The second stream starts on the neighbouring lane without waiting for the first, with a seed
    // 100 higher, so the two differ in length and content.
    auto b = echo(unsigned(round + 1) % lanes, round + 100);
    EXPECT_TRUE(a.get()) << round;
    EXPECT_TRUE(b.get()) << round;
    // Each round has to begin with an idle session, or the receive loop would have no occasion to
    // move to the next lane.
    ASSERT_TRUE(Eventually([&] { return client->NumStreams() == 0; }));
  }
  EXPECT_FALSE(client->IsClosed());
  (void)client->Close();
  (void)server->Close();
}

// Streams opened, used and closed from many tasks at once while the clean-up
// runs and sessions are reused and dropped; every echo comes back whole.
TEST(AnyTLSStressTest, ConcurrentStreamsOverThePool) {
  auto fs = std::make_shared<FakeServers>();
  FakeClock clock;
  auto pool = session::NewClient(Context::Background(), DialFake(fs), padding::NewDefaultHolder(),
                                 std::chrono::seconds(60), std::chrono::seconds(10), 1);
  pool->now = clock.Func();
  constexpr int kTasks = 8, kCycles = 40;
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < kTasks; ++t) runs.push_back(Start(Cycles(pool, kCycles, t)));
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) {
      // Each turn moves the clock 11 seconds, past the idle limit of 10, so any session found idle
      // has probably expired and all but the minimum of one may be closed while tasks are looking
      // for one.
      clock.Advance(11);
      pool->IdleCleanup();
      std::this_thread::yield();
    }
  });
  for (auto& r : runs) EXPECT_TRUE(Get(r));
  done = true;
  // The cleaner uses the pool and the clock through references, so it is stopped and joined before
  // the pool is closed and the locals go away.
  cleaner.join();
  // At most eight streams are open at a time, one per task, so there is never a need for more than
  // eight sessions.
  EXPECT_LE(pool->IdleCount(), size_t(kTasks));
  (void)pool->Close();
  EXPECT_EQ(pool->SessionCount(), 0u);
}

}  // namespace
}  // namespace krav::transport::anytls

namespace krav::transport::anytls {
namespace {

awaitable<Result<size_t>> PipeRead(std::shared_ptr<RecvPipe> p, size_t n, std::shared_ptr<std::vector<uint8_t>> out) {
  // The buffer is offered at full size and cut to what was read, so tests can compare it directly.
  // After a failure it keeps its full size. Both pointers are arguments, which keeps pipe and
  // buffer alive while the read waits.
  out->resize(n);
  auto r = co_await p->Read(*out);
  if (r.ok()) out->resize(*r);
  co_return r;
}

// The bytes are held by value in the coroutine, because the pipe offers them to readers in place
// and the write does not return before they are taken.
awaitable<Status> PipeWrite(std::shared_ptr<RecvPipe> p, std::vector<uint8_t> b) { co_return co_await p->Write(b); }

TEST(AnyTLSPipeTest, WriteReturnsOnceReadersTookAll) {
  auto p = std::make_shared<RecvPipe>();
  auto w = Start(PipeWrite(p, V("0123456789")));
  auto out = std::make_shared<std::vector<uint8_t>>();
  ASSERT_TRUE(Await(PipeRead(p, 3, out)));
  EXPECT_EQ(*out, V("012"));
  EXPECT_NE(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // 7 bytes still offered
  // A read takes what is on offer and does not wait to fill its 100 bytes. Taking the last 7 is
  // what lets the write finish.
  ASSERT_TRUE(Await(PipeRead(p, 100, out)));
  EXPECT_EQ(*out, V("3456789"));
  EXPECT_TRUE(Get(w).ok());
}

// A write that finds a read waiting fills the reader's buffer itself: it
// returns once that took all of it, and leaves the rest offered when not.
TEST(AnyTLSPipeTest, WriteIntoAWaitingRead) {
  struct Case {
    size_t room;
    std::string write;
    std::vector<std::string> reads;  // what the waiting read and the later ones get
  } cases[] = {
      {8, "abc", {"abc"}},
      {3, "abc", {"abc"}},
      {3, "0123456789", {"012", "3456789"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    auto p = std::make_shared<RecvPipe>();
    auto out = std::make_shared<std::vector<uint8_t>>();
    auto r = Start(PipeRead(p, c.room, out));
    // Waiting for the read to be registered makes sure the write takes the path that fills the
    // reader's buffer, and not the one where a later read fetches the data.
    ASSERT_TRUE(Eventually([&] { return p->ReadWaiting(); }));
    auto w = Start(PipeWrite(p, V(c.write)));
    ASSERT_TRUE(Get(r));
    EXPECT_EQ(*out, V(c.reads[0]));
    for (size_t i = 1; i < c.reads.size(); ++i) {
      // The write must still be pending while bytes are left: with room for 3 of 10, seven are
      // offered until the second read has taken them.
      EXPECT_NE(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      ASSERT_TRUE(Await(PipeRead(p, 100, out)));
      EXPECT_EQ(*out, V(c.reads[i]));
    }
    EXPECT_TRUE(Get(w).ok());
  }
}

TEST(AnyTLSPipeTest, CloseWakesBothSides) {
  {
    auto p = std::make_shared<RecvPipe>();
    auto out = std::make_shared<std::vector<uint8_t>>();
    auto r = Start(PipeRead(p, 4, out));
    ASSERT_TRUE(Eventually([&] { return p->ReadWaiting(); }));
    p->Close();
    auto got = Get(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == net::deadline::ErrClosedPipe());
  }
  {
    auto p = std::make_shared<RecvPipe>();
    auto w = Start(PipeWrite(p, V("abc")));
    auto out = std::make_shared<std::vector<uint8_t>>();
    ASSERT_TRUE(Await(PipeRead(p, 1, out)));  // the write is under way
    p->Close();
    auto st = Get(w);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error() == net::deadline::ErrClosedPipe());
    // The close also holds for calls made afterwards: a new write fails at once, and so does
    // setting a deadline.
    EXPECT_FALSE(Await(PipeWrite(p, V("x"))).ok());
    EXPECT_TRUE(p->SetReadDeadline(Clock::now()) == net::deadline::ErrClosedPipe());
  }
}

TEST(AnyTLSPipeTest, ReadDeadlines) {
  auto p = std::make_shared<RecvPipe>();
  auto out = std::make_shared<std::vector<uint8_t>>();
  ASSERT_FALSE(p->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
  auto r = Await(PipeRead(p, 4, out));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrTimeout());
  // A future deadline fails the waiting read when it comes.
  ASSERT_FALSE(p->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)));
  auto waiting = Start(PipeRead(p, 4, out));
  auto got = Get(waiting);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == ErrTimeout());
  // Cleared: data gets through again.
  ASSERT_FALSE(p->SetReadDeadline(TimePoint{}));
  auto w = Start(PipeWrite(p, V("ok")));
  ASSERT_TRUE(Await(PipeRead(p, 4, out)));
  EXPECT_EQ(*out, V("ok"));
  EXPECT_TRUE(Get(w).ok());
}

// A source whose bytes arrive in the given pieces, one per Receive; past
// the last piece Receive fails with fail.
class PieceSource final : public Source {
 public:
  PieceSource(std::vector<size_t> pieces, Error fail) : fail_(std::move(fail)) {
    uint8_t v = 0;
    for (size_t n : pieces) {
      std::vector<uint8_t> p(n);
      // The pattern runs on across the pieces instead of starting again, so swapped or repeated
      // pieces give a different sequence.
      for (auto& c : p) c = v++ * 7;
      all.insert(all.end(), p.begin(), p.end());
      pieces_.push_back(std::move(p));
    }
  }
  // Hands out only what has already arrived and never waits; zero means that Receive has to be
  // called first.
  Result<size_t> ReadReceived(std::span<uint8_t> b) override {
    std::lock_guard g(mu_);
    size_t n = std::min(b.size(), arrived_.size());
    std::copy_n(arrived_.begin(), n, b.begin());
    arrived_.erase(arrived_.begin(), arrived_.begin() + long(n));
    return n;
  }
  awaitable<Status> Receive() override {
    // Nothing in this coroutine suspends, so holding the lock through its body cannot carry it
    // over a wait.
    std::lock_guard g(mu_);
    ++receives;
    if (next_ == pieces_.size()) co_return fail_;
    arrived_.insert(arrived_.end(), pieces_[next_].begin(), pieces_[next_].end());
    ++next_;
    co_return Status();
  }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  // Counts what has arrived but was not read as well as the pieces still to come, which is all
  // that a later user of the source could get.
  size_t Unread() {
    std::lock_guard g(mu_);
    size_t n = arrived_.size();
    for (size_t i = next_; i < pieces_.size(); ++i) n += pieces_[i].size();
    return n;
  }
  std::vector<uint8_t> all;
  std::atomic<int> receives{0};

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> pieces_;
  size_t next_ = 0;
  std::vector<uint8_t> arrived_;
  Error fail_;
};

awaitable<Result<size_t>> PipeWriteFrom(std::shared_ptr<RecvPipe> p, std::shared_ptr<PieceSource> src, size_t n) {
  // The carry lives in this coroutine for the whole of the write and is dropped on return, as
  // these tests look only at the bytes of a single frame.
  HeadCarry carry;
  co_return co_await p->WriteFrom(*src, n, 1, carry);
}

// WriteFrom: readers take the frame's bytes from the source in any pieces
// and buffer sizes, the writer returns once they took all of it; a close
// leaves the unread rest in the source and says how much; a failure of
// the source reaches both sides after the bytes that came before it.
TEST(AnyTLSPipeTest, WriteFromLeavesTheDataInTheSource) {
  struct Case {
    std::vector<size_t> pieces;
    size_t chunk;
  } cases[] = {
      {{40000}, 16384},
      {{3, 1, 50000, 2}, 1000},
      {{10, 10, 10}, 7},
      {{65535}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto p = std::make_shared<RecvPipe>();
    auto src = std::make_shared<PieceSource>(c.pieces, ErrClosed());
    size_t total = src->all.size();
    auto w = Start(PipeWriteFrom(p, src, total));
    std::vector<uint8_t> got;
    auto out = std::make_shared<std::vector<uint8_t>>();
    while (got.size() < total) {
      // A read may give less than the chunk, for example at the end of a piece, so the loop counts
      // bytes rather than reads.
      auto r = Await(PipeRead(p, c.chunk, out));
      ASSERT_TRUE(r) << r.error().Message();
      got.insert(got.end(), out->begin(), out->end());
    }
    EXPECT_EQ(got, src->all);
    auto left = Get(w);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0u);
  }
  {
    auto p = std::make_shared<RecvPipe>();
    auto src = std::make_shared<PieceSource>(std::vector<size_t>{100, 900}, ErrClosed());
    auto w = Start(PipeWriteFrom(p, src, 1000));
    auto out = std::make_shared<std::vector<uint8_t>>();
    ASSERT_TRUE(Await(PipeRead(p, 100, out)));
    p->Close();
    auto left = Get(w);
    ASSERT_TRUE(left);
    // The frame has 1000 bytes and 100 were read, so 900 are reported as left. The source must
    // still hold exactly those, because the caller has to skip them to reach the next header.
    EXPECT_EQ(*left, 900u);
    EXPECT_EQ(src->Unread(), 900u);
  }
  {
    auto p = std::make_shared<RecvPipe>();
    // The source ends after 300 of the 1000 bytes announced. Read 64 at a time, these come out in
    // full before the error appears, and the writer gets that same error instead of a count.
    auto src = std::make_shared<PieceSource>(std::vector<size_t>{300}, ErrEof());
    auto w = Start(PipeWriteFrom(p, src, 1000));
    auto out = std::make_shared<std::vector<uint8_t>>();
    std::vector<uint8_t> got;
    for (;;) {
      auto r = Await(PipeRead(p, 64, out));
      if (!r) {
        EXPECT_TRUE(r.error() == ErrEof());
        break;
      }
      got.insert(got.end(), out->begin(), out->end());
    }
    EXPECT_EQ(got, src->all);
    auto left = Get(w);
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error() == ErrEof());
  }
}

TEST(AnyTLSSessionTest, StreamReadDeadline) {
  auto p = MakeClientPair();
  auto s = Await(p.client->OpenStream());
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
  std::vector<uint8_t> b(4);
  auto r = Await((*s)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrTimeout());
  // SetDeadline with a zero time clears the read deadline along with the write deadline, and the
  // echo that follows shows that the earlier time-out did no harm to the stream.
  ASSERT_FALSE((*s)->SetDeadline(TimePoint{}));
  ASSERT_TRUE(Await((*s)->Write(V("back"))));
  EXPECT_EQ(Await(ReadN(*s, 4)), V("back"));
}

}  // namespace
}  // namespace krav::transport::anytls
