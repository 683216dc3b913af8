// Both halves of the Sudoku handshake over loopback TCP, each the other's
// peer: a table of configurations, each carrying a TCP echo, UDP over TCP
// and a multiplexed session; then the refusals that hand a peer's bytes to
// a fallback (a raw catcher, and nginx for curl's request).
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/mux.hpp"

#include "net/conn/io.hpp"
#include "sudoku_conns.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace krav::transport::sudoku {
namespace {

using testing::Pattern;
using testsupport::Await;

constexpr std::string_view kHandshakeKey = "the shared key of the tests";

// Rows are brace-initialised by position, so a field added or moved here shifts the values in
// Cross and in the Cases list. The trailing defaults let a row stop at mask and still get the full
// payloads.
struct Case {
  std::string name, aead, tableType;
  bool pure;
  int tables;  // 1 or 3
  bool customs;
  int padding;  // percent, min = max
  bool mask;
  size_t echo = 4 << 20;  // bytes each way
  int datagrams = 100;
  int streams = 100;
  // 100 streams of this carry past the record layer's 32 MiB key step on
  // the one multiplexed connection.
  size_t streamBytes = 384 << 10;
};

// Both ends are handed the same list. Custom patterns give three tables, cut to the first when
// tables is 1. With neither customs nor three tables the pattern list stays empty, and the factory
// is asked for the type's own layout.
std::vector<TablePtr> Tables(const Case& c) {
  std::vector<std::string> pats;
  if (c.customs) pats = {"xpxvvpvv", "vvpxxpvv", "pvxvpxvv"};
  if (!c.customs && c.tables == 3) {
    // Three keys' tables of the same layout.
    std::vector<TablePtr> out;
    // The appended letter a, b or c makes three distinct table keys. Config still sets the
    // unmodified key as cfg.Key, so only the tables differ by letter.
    for (int i = 0; i < 3; ++i) out.push_back(*NewTableWithCustom(std::string(kHandshakeKey) + char('a' + i), c.tableType, ""));
    return out;
  }
  if (c.tables == 1 && c.customs) pats.resize(1);
  auto t = NewTablesWithCustomPatterns(kHandshakeKey, c.tableType, "", pats);
  // The ASSERT_ macros need a void function, so a failed build leaves this one as an exception.
  if (!t.ok()) throw std::runtime_error(t.error().Message());
  return *t;
}

// Client and server start from this one function, so the method, tables, padding and mask agree on
// both ends. RunCase then changes only the server's timeout.
ProtocolConfig Config(const Case& c, const std::vector<TablePtr>& tables) {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = std::string(kHandshakeKey);
  cfg.AEADMethod = c.aead;
  cfg.Tables = tables;
  // Equal bounds leave no spread, so a row tests exactly 0 or 100 percent.
  cfg.PaddingMin = cfg.PaddingMax = c.padding;
  cfg.EnablePureDownlink = c.pure;
  cfg.DisableHTTPMask = !c.mask;
  cfg.ServerAddress = "example.com:443";
  cfg.HandshakeTimeoutSeconds = 1;
  return cfg;
}

// Runs b beside the caller on its strand; the result is awaited later.
struct Beside {
  // Held by pointer because Beside is copied into the spawned task: the copy there and the one the
  // caller keeps must reach the same semaphore and the same status.
  std::shared_ptr<AsyncSemaphore> done = std::make_shared<AsyncSemaphore>(0);
  std::shared_ptr<Status> st = std::make_shared<Status>();
  // The semaphore starts at zero and RunBeside releases it once, so a run can be waited for once;
  // a second Wait would find no permit. The coroutine reads members through this, so the Beside
  // must stay alive until it finishes.
  awaitable<Status> Wait() {
    (void)co_await done->Acquire();
    co_return *st;
  }
};
// Both arguments are taken by value, so the task's own frame keeps the operation and the shared
// state alive even if the starter has returned.
awaitable<void> RunBeside(awaitable<Status> op, Beside b) {
  *b.st = co_await std::move(op);
  // The release comes after the status is stored; the other way round, Wait could return the
  // initial status.
  b.done->Release();
}
// This is a coroutine only to learn the caller's executor. Spawning on that same strand means the
// two sides take turns at their co_awaits and never run at once, so the shared status needs no
// lock.
awaitable<Beside> StartBeside(awaitable<Status> op) {
  Beside b;
  SpawnOn(co_await asio::this_coro::executor, RunBeside(std::move(op), b), "beside");
  co_return b;
}

// The connection and the data are held by shared pointer for as long as the writes run. The offset
// advances by chunk and not by the returned count, so a Write must take the whole part or fail. A
// chunk of 0 would never end the loop.
awaitable<Status> WriteAllOf(StreamConnPtr c, std::shared_ptr<std::vector<uint8_t>> data, size_t chunk) {
  for (size_t off = 0; off < data->size(); off += chunk) {
    // The last part is the remainder: 4 MiB in chunks of 100000 is 41 full writes and one of 94304
    // bytes.
    auto part = std::span<const uint8_t>(*data).subspan(off, std::min(chunk, data->size() - off));
    auto n = co_await c->Write(part);
    if (!n.ok()) co_return n.error();
  }
  co_return Status();
}

// Each block is written back before the next is read, so a peer that does not read its echo
// eventually stops this loop from reading too. That is why the clients here write and read side by
// side.
awaitable<void> Echo(StreamConnPtr c) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    if (!(co_await c->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
  }
  (void)c->Close();
}

// Closes a test server's listener when the test ends; its tasks hold the
// server itself, so it outlives them.
struct HandshakeStopAtEnd {
  // A share of the listener, so closing it does not depend on the Server object.
  std::shared_ptr<net::socket::TcpListener> l;
  // A failed Accept is the only way out of acceptLoop, and closing the listener is what brings it
  // about.
  ~HandshakeStopAtEnd() { (void)l->Close(); }
};

// The test server: handshake, session message, then echo by session type.
struct Server : std::enable_shared_from_this<Server> {
  // The listener exists from construction on, so Addr can be asked for before Start.
  std::shared_ptr<net::socket::TcpListener> l = testsupport::ListenLoopback();
  // Each handshake receives a pointer to this one object, so it must be filled in before Start.
  ProtocolConfig cfg;
  WallClock clock;
  // One protector serves all connections of the server, so the sessions of a case also check that
  // fresh hellos are not taken for repeats.
  handshakeReplayProtector replay;
  std::atomic<int> sessions{0};

  // Datagrams are answered one at a time, to the address each one named. The name reply below
  // takes three bytes of the payload, which the client's datagrams of 100 bytes and more always
  // have.
  static awaitable<void> serveUoT(StreamConnPtr conn) {
    auto u = NewUoTPacketConn(conn);
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r.ok()) break;
      // A reply from a name first: the client skips it.
      (void)co_await WriteDatagram(*conn, "example.com:53", std::span<const uint8_t>(b.data(), 3));
      if (!(co_await u->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
    }
    (void)conn->Close();
  }
  // Accepts streams until the session ends, which is when AcceptTCP fails.
  static awaitable<void> serveMux(StreamConnPtr conn) {
    auto srv = AcceptMultiplexServer(conn);
    if (!srv.ok()) co_return;
    for (;;) {
      auto a = co_await (*srv)->AcceptTCP();
      if (!a.ok()) break;
      // Each stream echoes in its own task. Awaiting the echo here would keep the remaining
      // streams unaccepted until the first one closed.
      Spawn(Echo(a->stream), "mux echo");
    }
    (void)(*srv)->Close();
  }
  // The frame owns a share of the server, since the handshake works on the addresses of its cfg
  // and replay members while the test may already be leaving.
  static awaitable<void> serve(std::shared_ptr<Server> self, StreamConnPtr raw) {
    auto hs = co_await ServerHandshake(raw, &self->cfg, self->clock, &self->replay);
    if (!hs.ok()) {
      (void)raw->Close();
      co_return;
    }
    // The handshake only yields the record connection; the first message on it other than a no-op
    // decides the kind of session. A failure from here on closes that connection instead of raw.
    auto s = co_await ReadServerSession(hs.conn, &hs.meta);
    if (!s.ok()) {
      (void)hs.conn->Close();
      co_return;
    }
    ++self->sessions;
    // Type does not change, so one of the three branches runs at most, and it lasts until the
    // client closes. The target of a TCP session is not dialled; the bytes simply come back.
    if (s->Type == SessionType::TCP) co_await Echo(s->Conn);
    if (s->Type == SessionType::UoT) co_await serveUoT(s->Conn);
    if (s->Type == SessionType::Multiplex) co_await serveMux(s->Conn);
  }
  static awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c.ok()) co_return;
      // Serving in a separate task keeps the loop free to accept while a session is still open.
      Spawn(serve(self, *c), "sudoku serve");
    }
  }
  // shared_from_this needs an owning shared_ptr, so a Server has to be created with make_shared,
  // as RunCase does.
  void Start() { Spawn(acceptLoop(shared_from_this()), "sudoku accept"); }
  AddrPort Addr() { return *l->Addr()->GetAddrPort(); }
};

// cfg is a copy in this coroutine's frame, and co_await keeps that frame alive until the handshake
// is done with its address. The read deadline on the raw connection turns a stalled peer into an
// error instead of a test that hangs.
awaitable<Result<RecordConnPtr>> Dial(AddrPort to, ProtocolConfig cfg) {
  auto raw = co_await net::socket::TcpConn::Connect(to);
  if (!raw.ok()) co_return raw.error();
  (void)(*raw)->SetReadDeadline(Clock::now() + testsupport::kWait);
  co_return co_await ClientHandshake(*raw, &cfg);
}

awaitable<Status> TcpEcho(AddrPort to, ProtocolConfig cfg, size_t size) {
  auto rc = co_await Dial(to, cfg);
  if (!rc.ok()) co_return rc.error();
  auto target = *EncodeAddress("10.0.0.1:80");
  // The session message has to be the first thing on the record connection, because the server
  // waits for it before it starts to echo.
  if (auto st = co_await WriteKIPMessage(rc->get(), KIPTypeOpenTCP, target); !st.ok()) co_return st;
  auto data = std::make_shared<std::vector<uint8_t>>(Pattern(size, 13));
  // Writing runs beside reading because the server stops reading while its own write is blocked.
  // Sending all 4 MiB first could fill the buffers in both directions and leave both ends stuck.
  auto w = co_await StartBeside(WriteAllOf(*rc, data, 100000));
  std::vector<uint8_t> got(size);
  Status rs = co_await net::ReadFull(**rc, got);
  // The writer is waited for even when the read failed, so that it is finished before the
  // connection is closed. Its error is then reported ahead of the read error.
  Status ws = co_await w.Wait();
  (void)(*rc)->Close();
  if (!ws.ok()) co_return ws;
  if (!rs.ok()) co_return rs;
  if (got != *data) co_return errorf("echo differs");
  co_return Status();
}

// Works in lockstep, one datagram out and its echo back, so a mismatch names the exact index.
awaitable<Status> UoT(AddrPort to, ProtocolConfig cfg, int count) {
  auto rc = co_await Dial(to, cfg);
  if (!rc.ok()) co_return rc.error();
  if (auto st = co_await WriteKIPMessage(rc->get(), KIPTypeStartUoT, {}); !st.ok()) co_return st;
  auto u = NewUoTPacketConn(*rc);
  std::vector<uint8_t> b(2000);
  for (int i = 0; i < count; ++i) {
    auto dst = std::make_shared<UdpAddr>(i % 2 ? IpAddr::V4(10, 1, 2, uint8_t(i)) : *IpAddr::Parse("2001:db8::7"),
                                         uint16_t(1000 + i));
    // Length and content both change with the index (100 to 199 bytes over 100 rounds), so an echo
    // left over from an earlier round cannot match.
    auto p = Pattern(100 + i, uint8_t(i + 1));
    if (auto n = co_await u->WriteTo(p, dst); !n.ok()) co_return n.error();
    // The server sends two replies per datagram. This single read has to pass over the one from
    // example.com and return the echo; otherwise the address comparison fails.
    auto r = co_await u->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    if (r->second->String() != dst->String() || std::vector<uint8_t>(b.begin(), b.begin() + r->first) != p)
      co_return errorf("datagram {} differs", i);
  }
  // A datagram larger than the reader's buffer.
  std::vector<uint8_t> small(512);
  auto big = Pattern(1500);
  (void)co_await u->WriteTo(big, std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 9), 9));
  // The echo is 1500 bytes and the buffer 512, so the read must report an error and not hand over
  // a cut datagram.
  auto r = co_await u->ReadFrom(small);
  (void)u->Close();
  if (r.error().Message() != "short buffer") co_return errorf("large datagram: {}", r.error());
  co_return Status();
}

awaitable<Status> MuxStream(std::shared_ptr<MultiplexClient> client, int i, size_t size) {
  // Each stream names its own port, from 1 upwards. The server ignores the address and echoes
  // whatever arrives.
  auto s = co_await client->Dial(nullptr, "10.9.9.9:" + std::to_string(1 + i));
  if (!s.ok()) co_return s.error();
  // The seed 2i+1 differs for each index below 128, so bytes delivered to the wrong stream make
  // the comparison fail.
  auto data = std::make_shared<std::vector<uint8_t>>(Pattern(size, uint8_t(2 * i + 1)));
  auto w = co_await StartBeside(WriteAllOf(*s, data, 50000));
  std::vector<uint8_t> got(size);
  Status rs = co_await net::ReadFull(**s, got);
  Status ws = co_await w.Wait();
  (void)(*s)->Close();
  if (!ws.ok()) co_return ws;
  if (!rs.ok()) co_return rs;
  if (got != *data) co_return errorf("stream {} differs", i);
  co_return Status();
}

// All streams share one handshake and one record connection, so their traffic adds up on the same
// keys.
awaitable<Status> MuxStreams(AddrPort to, ProtocolConfig cfg, int streams, size_t size) {
  auto rc = co_await Dial(to, cfg);
  if (!rc.ok()) co_return rc.error();
  auto mc = co_await StartMultiplexClient(*rc);
  if (!mc.ok()) co_return mc.error();
  auto client = *mc;
  std::vector<Beside> runs;
  for (int i = 0; i < streams; ++i) {
    // Every stream is started before any is waited for, so they are open together and their frames
    // interleave.
    runs.push_back(co_await StartBeside(MuxStream(client, i, size)));
  }
  Status first;
  // Every run is waited for, even after one has failed, so no stream is still using the client
  // when it is closed.
  for (auto& r : runs)
    if (auto st = co_await r.Wait(); !st.ok() && !first) first = st.error();
  (void)client->Close();
  co_return first;
}

// Runs three sessions in turn against one server, each over its own connection. The checks are
// EXPECT, so a failing echo does not keep the UDP and multiplex parts from running.
void RunCase(const Case& c) {
  auto tables = Tables(c);
  auto srv = std::make_shared<Server>();
  HandshakeStopAtEnd stop{srv->l};
  srv->cfg = Config(c, tables);
  // Replaces the one second that Config sets, on the server's copy only; the clients keep the
  // short limit.
  srv->cfg.HandshakeTimeoutSeconds = 5;
  srv->Start();
  auto cfg = Config(c, tables);
  auto echo = Await(TcpEcho(srv->Addr(), cfg, c.echo));
  EXPECT_TRUE(echo.ok()) << echo.error().Message();
  auto uot = Await(UoT(srv->Addr(), cfg, c.datagrams));
  EXPECT_TRUE(uot.ok()) << uot.error().Message();
  auto mux = Await(MuxStreams(srv->Addr(), cfg, c.streams, c.streamBytes));
  EXPECT_TRUE(mux.ok()) << mux.error().Message();
}

class SudokuSessions : public ::testing::TestWithParam<Case> {};
TEST_P(SudokuSessions, EchoUoTAndMux) { RunCase(GetParam()); }

// Every combination of the axes, with smaller payloads.
std::vector<Case> Cross() {
  std::vector<Case> out;
  // The axes multiply to 192 combinations; leaving out the 48 with custom patterns on ASCII tables
  // gives 144 rows.
  for (std::string aead : {"chacha20-poly1305", "aes-128-gcm", "none"})
    for (std::string type : {"prefer_ascii", "prefer_entropy"})
      for (bool pure : {true, false})
        for (int tables : {1, 3})
          for (bool customs : {false, true})
            for (int padding : {0, 100})
              for (bool mask : {false, true}) {
                if (customs && type == "prefer_ascii") continue;  // patterns shape entropy tables only
                // The names become test names, which must be unique and made of letters, digits
                // and underscores. Examples are cha_ascii_pure_1t_p0_nomask and
                // aes_entropy_packed_3tcustom_p100_mask.
                std::string name = fmt::format("{}_{}_{}_{}t{}_p{}_{}", aead.substr(0, 3), type.substr(7),
                                               pure ? "pure" : "packed", tables, customs ? "custom" : "",
                                               padding, mask ? "mask" : "nomask");
                // 256 KiB of echo, 12 datagrams and 8 streams of 64 KiB. The streams carry 512 KiB
                // in all, so these rows stay well short of a key step; the Cases rows cover that.
                out.push_back(Case{name, aead, type, pure, tables, customs, padding, mask, 256 << 10, 12, 8, 64 << 10});
              }
  return out;
}

class SudokuSessionsCross : public ::testing::TestWithParam<Case> {};
TEST_P(SudokuSessionsCross, EchoUoTAndMux) { RunCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(All, SudokuSessionsCross, ::testing::ValuesIn(Cross()),
                         [](const auto& info) { return info.param.name; });

// Every value of every axis, each beside different others.
INSTANTIATE_TEST_SUITE_P(
    Cases, SudokuSessions,
    ::testing::Values(Case{"chachaAsciiPure1", "chacha20-poly1305", "prefer_ascii", true, 1, false, 0, true},
                      Case{"aesEntropyPacked3Custom", "aes-128-gcm", "prefer_entropy", false, 3, true, 100, false},
                      Case{"noneAsciiPacked3", "none", "prefer_ascii", false, 3, false, 0, true},
                      Case{"chachaEntropyPure3", "chacha20-poly1305", "prefer_entropy", true, 3, false, 100, true},
                      Case{"aesUpAsciiPure1Custom", "aes-128-gcm", "up_ascii_down_entropy", true, 1, true, 0, false},
                      Case{"chachaUpEntropyPacked1", "chacha20-poly1305", "up_entropy_down_ascii", false, 1, false,
                           100, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krav::transport::sudoku

namespace krav::transport::sudoku {
namespace {

// Lays out the frame by hand instead of through WriteKIPMessage, so the reader is checked against
// fixed bytes: the magic, the type, then the length with its high byte first. A two-byte payload
// gives 00 02; beyond 65535 bytes the length would wrap.
std::vector<uint8_t> Msg(uint8_t type, std::vector<uint8_t> p = {}) {
  std::vector<uint8_t> b = {'k', 'i', 'p', type, uint8_t(p.size() >> 8), uint8_t(p.size())};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

awaitable<Result<ServerSession>> Session(std::vector<std::vector<uint8_t>> chunks) {
  HandshakeMeta meta{"00112233aabbccdd"};
  // The co_await matters: meta is a local whose address is passed on, so this frame must outlast
  // the read.
  co_return co_await ReadServerSession(std::make_shared<testing::ChunkConn>(std::move(chunks)), &meta);
}

TEST(SudokuServerSession, MessageKinds) {
  // No-ops may come in any number and may carry a payload. The bytes 1, 2 have to be consumed with
  // their message, or the next header would be read two bytes early.
  auto uot = Await(Session({Msg(KIPTypeNoop), Msg(KIPTypeNoop, {1, 2}), Msg(KIPTypeNoop), Msg(KIPTypeStartUoT)}));
  ASSERT_TRUE(uot.ok());
  EXPECT_EQ(uot->Type, SessionType::UoT);
  EXPECT_EQ(uot->UserHash, "00112233aabbccdd");
  auto tcp = Await(Session({Msg(KIPTypeOpenTCP, *EncodeAddress("[2001:db8::1]:443"))}));
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->Type, SessionType::TCP);
  EXPECT_EQ(tcp->Target, "[2001:db8::1]:443");
  EXPECT_EQ(Await(Session({Msg(KIPTypeStartMux)}))->Type, SessionType::Multiplex);
  EXPECT_EQ(Await(Session({Msg(19)})).error().Message(), "unknown kip message: 19");
  EXPECT_EQ(Await(Session({Msg(KIPTypeOpenTCP, {9})})).error().Message(),
            "decode target address failed: unknown address type: 9");
  EXPECT_EQ(Await(ReadServerSession(nullptr, nullptr)).error().Message(), "nil conn");
}

TEST(SudokuClientHandshake, ConfigAndTables) {
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = "k";
  EXPECT_EQ(pickClientTable(cfg).error().Message(), "no table configured");
  auto rec = std::make_shared<testsupport::RecordingConn>();
  // The handshake checks the configuration before it picks a table, so the same gap is reported
  // with another message than pickClientTable gives.
  EXPECT_EQ(Await(ClientHandshake(rec, &cfg)).error().Message(),
            "invalid config: table cannot be nil (or provide tables)");
  EXPECT_EQ(Await(ClientHandshake(rec, nullptr)).error().Message(), "config is required");
  // Neither refusal may put a byte on the wire.
  EXPECT_TRUE(rec->writes.empty());
  // Stream mode: no HTTP head from the handshake itself.
  cfg.Table = *NewTableWithCustom("k", "prefer_ascii", "");
  cfg.HTTPMaskMode = "stream";
  // The recording connection has no input, so the client sends its hello and then fails on the
  // answer. That error proves the writing part was reached, and the recorded writes can be
  // inspected.
  EXPECT_TRUE(Await(ClientHandshake(rec, &cfg)).error().Message().starts_with("read server hello failed: "));
  ASSERT_FALSE(rec->writes.empty());
  EXPECT_NE(testsupport::Text(rec->writes[0]).substr(0, 4), "POST");
  EXPECT_NE(testsupport::Text(rec->writes[0]).substr(0, 4), "GET ");
  // With a single table there is nothing to tell apart, so no hint is needed. With three the
  // server must learn which one was picked, and the hint has to belong to that very table,
  // whichever it is.
  auto one = pickClientTable(cfg);
  EXPECT_FALSE(one->hasHint);
  cfg.Tables = {cfg.Table, *NewTableWithCustom("k2", "prefer_ascii", ""), *NewTableWithCustom("k3", "prefer_ascii", "")};
  auto pick = pickClientTable(cfg);
  EXPECT_TRUE(pick->hasHint);
  EXPECT_EQ(pick->hint, pick->table->hint());
}

// The server's hello as the client reads it, with one field spoiled.
TEST(SudokuClientHandshake, BadServerHellos) {
  auto table = *NewTableWithCustom("k", "prefer_ascii", "");
  ProtocolConfig cfg = DefaultConfig();
  cfg.Key = "k";
  cfg.Table = table;
  cfg.DisableHTTPMask = true;
  // A server answer under the pre-shared keys, built by the server's own
  // layers over a recording connection.
  auto answer = [&](uint8_t type, std::vector<uint8_t> payload) {
    auto out = std::make_shared<testsupport::RecordingConn>();
    auto obfs = buildServerObfsConn(out, cfg, table, false);
    auto psk = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
    // The server sends under the server-to-client base and receives under the other, the mirror
    // image of the client. With the two swapped the client could not open the record and would
    // never reach the checks under test.
    auto rc = *NewRecordConn(obfs.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
    EXPECT_TRUE(Await(WriteKIPMessage(rc.get(), type, payload)).ok());
    return out->All();
  };
  // Hides the file's Case inside this test. The three rows fail at successive points: a wrong
  // message type, a wrong length of 51, and a correct length of 52 whose zero bytes do not repeat
  // the client's nonce.
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
    std::string err;
  } cases[] = {
      {KIPTypeOpenTCP, {}, "unexpected handshake message: 16"},
      {KIPTypeServerHello, std::vector<uint8_t>(52, 0), "handshake nonce mismatch"},
      {KIPTypeServerHello, std::vector<uint8_t>(51, 0), "decode server hello failed: kip protocol error: server hello bad len: 51"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<testsupport::RecordingConn>();
    // The answer can be prepared before the client speaks, because it is built from the pre-shared
    // key and the table alone.
    conn->input = answer(c.type, c.payload);
    EXPECT_EQ(Await(ClientHandshake(conn, &cfg)).error().Message(), c.err);
  }
}

}  // namespace
}  // namespace krav::transport::sudoku

namespace krav::transport::sudoku {
namespace {

// A failed read is noted as 0 and the loop goes on, so the result always has times entries.
awaitable<std::vector<size_t>> ReadSizes(StreamConnPtr c, size_t size, int times) {
  std::vector<size_t> out;
  std::vector<uint8_t> b(size);
  for (int i = 0; i < times; ++i) {
    auto n = co_await c->Read(b);
    out.push_back(n.ok() ? *n : 0);
  }
  co_return out;
}

awaitable<std::pair<std::vector<uint8_t>, std::string>> RecorderCase() {
  auto raw = std::make_shared<testing::ChunkConn>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  auto r = std::make_shared<net::BufferedReader>(raw);
  // Peeking pulls all eight bytes into the reader, and the read of five then leaves three behind.
  // That is the state the recorder takes over.
  auto peek = co_await r->Peek(8);
  (void)peek;
  std::vector<uint8_t> five(5);
  (void)co_await r->Read(five);
  bufferedRecorderConn rec(raw, r, five);
  auto all = rec.GetBufferedAndRecorded();
  std::vector<uint8_t> rest(8);
  // Reading continues with 6, 7, 8: the five recorded bytes are reported by GetBufferedAndRecorded
  // but not replayed to a reader.
  auto n = co_await rec.Read(rest);
  co_return std::pair{all, testsupport::Text(std::span(rest).first(n.ok() ? *n : 0))};
}

TEST(SudokuObfs, Wrappers) {
  auto raw = std::make_shared<testing::ChunkConn>(std::vector<uint8_t>{'t'});
  auto pre = std::make_shared<preBufferedConn>(raw, testing::Pattern(10));
  // Ten buffered bytes in reads of four come out as 4, 4, 2. The short third read shows that the
  // buffer is not topped up from the connection; its one byte follows separately, with a single
  // read of raw.
  EXPECT_EQ(Await(ReadSizes(pre, 4, 4)), (std::vector<size_t>{4, 4, 2, 1}));
  EXPECT_EQ(raw->reads, 1u);
  auto [all, rest] = Await(RecorderCase());
  EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(rest, std::string("\x06\x07\x08"));
  // A table whose opposite is itself, pure downlink: one codec both ways.
  ProtocolConfig cfg = DefaultConfig();
  auto t = *NewTableWithCustom("k", "prefer_ascii", "");
  EXPECT_NE(std::dynamic_pointer_cast<Conn>(buildClientObfsConn(raw, cfg, t)), nullptr);
  cfg.EnablePureDownlink = false;
  // With the packed downlink the two directions are coded differently, so the builder has to
  // return the wrapper that joins two codecs.
  EXPECT_NE(std::dynamic_pointer_cast<directionalConn>(buildClientObfsConn(raw, cfg, t)), nullptr);
  auto ro = std::make_shared<readOnlyConn>(std::span<const uint8_t>());
  EXPECT_EQ(Await(WriteAllOf(ro, std::make_shared<std::vector<uint8_t>>(1, 1), 1)).error().Message(),
            "io: read/write on closed pipe");
}

}  // namespace
}  // namespace krav::transport::sudoku
