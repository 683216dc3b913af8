// kcptun against Debian's kcptun: our client through kcptun-server to a TCP
// echo server, and kcptun-client through our server to the same, one table
// of settings (ciphers, modes, FEC, smux versions, compression).
#include "testing/openssl_at_exit.hpp"
#include "net/conn/io.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "net/relay/relay.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"
#include "testing/udp_relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "transport/kcptun/kcptun.hpp"
#include "transport/kcptun/session.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace krav::transport::kcptun::interop_test {
namespace {

using namespace krav::testsupport;

// One row of the table. PeerArgs and OurConfig both read it, so the two ends of a tunnel get the
// same settings. A row that sets just its name is the baseline: aes, fast, FEC 10/3, smux 1,
// compression on, one session.
struct Case {
  std::string name;
  std::string crypt = "aes";
  std::string mode = "fast";
  int ds = 10, ps = 3;  // 0/0: FEC off
  int smuxver = 1;
  bool nocomp = false;
  int conn = 1;
};

// Changes one setting at a time from the baseline, apart from smux2_nocomp, which changes two: 12
// ciphers, 4 modes and 5 others make 21 rows. Mode fast has no row of its own because the cipher
// rows run with it.
std::vector<Case> Cases() {
  std::vector<Case> cs;
  for (std::string c : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea", "xtea", "xor", "none"})
    cs.push_back({.name = "crypt_" + c, .crypt = c});
  for (std::string m : {"normal", "fast2", "fast3", "manual"}) cs.push_back({.name = "mode_" + m, .mode = m});
  cs.push_back({.name = "fec_off", .ds = 0, .ps = 0});
  cs.push_back({.name = "smux2", .smuxver = 2});
  cs.push_back({.name = "smux2_nocomp", .smuxver = 2, .nocomp = true});
  cs.push_back({.name = "nocomp", .nocomp = true});
  cs.push_back({.name = "conn3", .conn = 3});
  // gtest takes letters, digits and underscores in a parameter's name, so crypt_aes-128 becomes
  // crypt_aes_128. c.crypt keeps its hyphen, as both ends look the cipher up by it.
  for (auto& c : cs)
    for (auto& ch : c.name)
      if (ch == '-') ch = '_';
  return cs;
}

std::vector<std::string> PeerArgs(const Case& c, const std::string& key) {
  std::vector<std::string> a = {"--key", key, "--crypt", c.crypt, "--mode", c.mode, "--ds", std::to_string(c.ds),
                                "--ps", std::to_string(c.ps), "--smuxver", std::to_string(c.smuxver),
                                // our defaults, which differ from the tool's
                                "--sndwnd", "128", "--rcvwnd", "512", "--quiet"};
  // A switch without a value. Both ends must agree on it, because an end that expects Snappy
  // framing can't read a plain stream.
  if (c.nocomp) a.push_back("--nocomp");
  return a;
}

Config OurConfig(const Case& c, const std::string& key) {
  Config cfg;
  cfg.Key = key;
  cfg.Crypt = c.crypt;
  cfg.Mode = c.mode;
  // -1 stands for no FEC. A 0 would not do: a Config with nothing set comes out of FillDefaults
  // with 10 data and 3 parity shards.
  cfg.DataShard = c.ds == 0 ? -1 : c.ds;
  cfg.ParityShard = c.ps == 0 ? -1 : c.ps;
  cfg.SmuxVer = c.smuxver;
  cfg.NoComp = c.nocomp;
  cfg.Conn = c.conn;
  return cfg;
}

// The same n and seed give the same bytes, so a failure can be repeated. Byte 1024 is the first of
// the text half and comes out as 'c', since 1024 % 7 is 2.
std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  // Half random, half text: compression has something to do and something not.
  for (size_t i = 0; i < n; i++) b[i] = i % 2048 < 1024 ? uint8_t(rng()) : uint8_t('a' + i % 7);
  return b;
}

// Sends out through an echo and compares what returns. Writing and reading have to overlap: with 1
// MiB written before the first read, the echo could stall on full windows, and the write with it.
// The end of the stream is not awaited, and closing s is left to the caller.
awaitable<Status> Exchange(StreamConnPtr s, std::vector<uint8_t> out) {
  // Written by a task of its own while this one reads the echo.
  auto writer = [](StreamConnPtr s, std::vector<uint8_t> out) -> awaitable<void> {
    // 65536 bytes go out as four pieces; the min covers a last piece that isn't full. A failed
    // write just ends this task, and the verdict comes from the reading side.
    for (size_t i = 0; i < out.size(); i += 16384) {
      auto w = co_await s->Write(std::span<const uint8_t>(out).subspan(i, std::min<size_t>(16384, out.size() - i)));
      if (!w.ok()) co_return;
    }
  };
  // The lambda captures nothing and takes its own copies, so the task depends neither on the
  // lambda object nor on this frame's out.
  Spawn(writer(s, out), "writer");
  std::vector<uint8_t> in(out.size());
  size_t got = 0;
  // A read may bring fewer bytes than asked for, so the next one continues at got and asks for no
  // more than is still due.
  while (got < in.size()) {
    auto r = co_await s->Read(std::span<uint8_t>(in).subspan(got));
    if (!r.ok()) co_return r.error();
    got += *r;
  }
  if (in != out) co_return Error::New("echo differs");
  co_return Status();
}

// Binds port 0, so each call gives a fresh local socket, paired with the loopback address the
// session's packets go to.
DialFunc UdpDial(uint16_t port) {
  return [port](ContextPtr) -> awaitable<Result<DialResult>> {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return u.error();
    co_return DialResult{*u, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port)};
  };
}

class KcptunClientInterop : public ::testing::TestWithParam<Case> {};

TEST_P(KcptunClientInterop, EchoThroughKcptunServer) {
  if (!HaveProgram("/usr/bin/kcptun-server")) GTEST_SKIP() << "kcptun is not installed";
  const Case& c = GetParam();
  TcpEcho echo;
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  std::vector<std::string> argv = {"/usr/bin/kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                   "127.0.0.1:" + std::to_string(echo.port)};
  for (auto& a : PeerArgs(c, "interop key")) argv.push_back(a);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(argv, "/tmp/kcptun-server-" + c.name + ".log"));
  // UDP gives no sign of readiness: the first session's first segments are
  // resent until the server reads them.
  auto client = NewClient(OurConfig(c, "interop key"));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // One stream more than there are sessions, so a session has to take a second stream: 2 streams
  // for conn 1, 4 for conn 3. The first carries 1 MiB, the others 64 KiB, and i seeds the payload
  // so that they differ.
  for (int i = 0; i < std::max(c.conn + 1, 2); i++) {
    auto st = Await((*client)->OpenStream(Context::Background(), UdpDial(port)));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    auto r = Await(Exchange(*st, Payload(i == 0 ? (1 << 20) : 65536, uint32_t(i))));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    (*st)->Close();
  }
  // The extra stream must have reused a session: with conn 3, four streams and still three
  // sessions.
  EXPECT_EQ((*client)->SessionsCreated(), uint64_t(c.conn));
  (*client)->Close();
}

class KcptunServerInterop : public ::testing::TestWithParam<Case> {};

// The other direction: Exchange writes to kcptun-client's TCP port, the peer turns the connection
// into a stream to our server, and the handler there echoes it.
TEST_P(KcptunServerInterop, EchoUnderKcptunClient) {
  if (!HaveProgram("/usr/bin/kcptun-client")) GTEST_SKIP() << "kcptun is not installed";
  const Case& c = GetParam();
  auto server = NewServer(OurConfig(c, "interop key"));
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto udp = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp.ok());
  uint16_t udpPort = (*udp)->LocalAddr()->GetAddrPort()->port;
  auto served = Start((*server)->Serve(*udp, [](StreamConnPtr s) -> awaitable<void> { co_await EchoStream(s); }));

  uint16_t tcpPort = FreeLoopbackPort();
  std::vector<std::string> argv = {"/usr/bin/kcptun-client", "-l", "127.0.0.1:" + std::to_string(tcpPort), "-r",
                                   "127.0.0.1:" + std::to_string(udpPort), "--conn", std::to_string(c.conn)};
  for (auto& a : PeerArgs(c, "interop key")) argv.push_back(a);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(argv, "/tmp/kcptun-client-" + c.name + ".log"));
  // kcptun-client listens on TCP, so its start can be awaited before the first connection.
  ASSERT_TRUE(peer.WaitForPort(tcpPort));
  for (int i = 0; i < std::max(c.conn + 1, 2); i++) {
    auto conn = Await(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), tcpPort}));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    (void)(*conn)->SetReadDeadline(Clock::now() + kWait);
    auto r = Await(Exchange(*conn, Payload(i == 0 ? (1 << 20) : 65536, uint32_t(i))));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    (*conn)->Close();
  }
  (*udp)->Close();
  // Closing the socket is what ends Serve, which must then come back with an error. Without the
  // close this would wait on a server that is still running.
  auto err = Get(served);
  EXPECT_TRUE(err);
}

// Handler for one stream: it joins the stream to a new loopback connection. If that connection
// fails it closes the stream, so the far end isn't left waiting.
awaitable<void> RelayTo(StreamConnPtr s, uint16_t port) {
  // Named: g++ 12 frees a temporary argument of co_await twice.
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto up = co_await net::socket::TcpConn::Connect(to);
  if (!up.ok()) {
    (void)s->Close();
    co_return;
  }
  co_await net::Relay(s, *up);
}

// Our server with a handler that relays each stream to a loopback nginx;
// curl talks HTTP to kcptun-client's port.
TEST_P(KcptunServerInterop, CurlToNginxUnderKcptunClient) {
  if (!HaveProgram("/usr/bin/kcptun-client") || !HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl"))
    GTEST_SKIP() << "kcptun, nginx or curl is not installed";
  const Case& c = GetParam();
  NginxPeer web;
  uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(NginxStatic(webPort), webPort)) << web.Log();
  const std::string body = RandomBytes(400000, 5);
  WriteFile(web.Www() / "file.bin", body);
  auto server = NewServer(OurConfig(c, "interop key"));
  ASSERT_TRUE(server.ok());
  auto udp = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp.ok());
  // The lambda is no coroutine itself: it hands webPort by value to RelayTo, whose frame keeps it
  // while the relay runs.
  auto served = Start((*server)->Serve(*udp, [webPort](StreamConnPtr s) { return RelayTo(s, webPort); }));
  uint16_t tcpPort = FreeLoopbackPort();
  std::vector<std::string> argv = {"/usr/bin/kcptun-client", "-l", "127.0.0.1:" + std::to_string(tcpPort), "-r",
                                   "127.0.0.1:" + std::to_string((*udp)->LocalAddr()->GetAddrPort()->port), "--conn",
                                   std::to_string(c.conn)};
  for (auto& a : PeerArgs(c, "interop key")) argv.push_back(a);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(argv));
  ASSERT_TRUE(peer.WaitForPort(tcpPort));
  // Each curl run makes a new TCP connection and so a new stream, which again puts two streams on
  // one session.
  for (int i = 0; i < c.conn + 1; i++) {
    auto r = RunCommand(fmt::format("curl -s http://127.0.0.1:{}/file.bin", tcpPort));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, body);
  }
  (*udp)->Close();
  (void)Get(served);
}

// ---- loss: 2 % of the datagrams each way dropped (seeded), 20 ms each way.

constexpr size_t kDownload = 32 << 20;

// The byte follows from its position alone, so the receiver needs no copy of the source, and a
// missing or repeated stretch shows up as a mismatch. For i = 1, 2654435761 >> 13 is 324027, whose
// low byte is 187.
uint8_t PatternByte(size_t i) { return uint8_t((i * 2654435761u) >> 13); }

// Writes the download and closes (after reading the client's "go", when
// asked to: a close over unread bytes would reset the connection).
awaitable<void> SendDownload(StreamConnPtr c, bool readGo) {
  std::vector<uint8_t> b(65536);
  if (readGo && !(co_await net::ReadFull(*c, std::span<uint8_t>(b.data(), 2))).ok()) co_return;
  // kDownload is 512 blocks of 65536 bytes, so whole blocks add up to it exactly; a size that
  // isn't a multiple would overshoot.
  for (size_t off = 0; off < kDownload; off += b.size()) {
    for (size_t i = 0; i < b.size(); i++) b[i] = PatternByte(off + i);
    if (!(co_await c->Write(b)).ok()) break;
  }
  c->Close();
}

// Runs until Accept fails, which the test brings about by closing the listener.
awaitable<void> ServeDownloads(std::shared_ptr<net::socket::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    Spawn(SendDownload(*c, true), "download");
  }
}

// Bytes read until the end, checked against the pattern.
awaitable<Result<size_t>> ReceiveDownload(StreamConnPtr c) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r.ok()) {
      if (r.error().Is(ErrEof()) && got >= kDownload) break;
      co_return errorf("after {} bytes: {}", got, r.error());
    }
    // got + i is the position in the whole download, which is what PatternByte expects, not the
    // one in this read.
    for (size_t i = 0; i < *r; i++)
      if (b[i] != PatternByte(got + i)) co_return errorf("byte {} differs", got + i);
    got += *r;
    if (got >= kDownload) break;
  }
  co_return got;
}

UdpLink LossyLink() { return UdpLink{.loss = 0.02, .delay = std::chrono::milliseconds(20)}; }

// The baseline row, with FEC 10/3 on. Both loss tests need that, since they demand that the
// decoder recovered something.
const Case kLossCase{.name = "loss"};

TEST(KcptunLoss, OurClientThroughLossToKcptunServer) {
  if (!HaveProgram("/usr/bin/kcptun-server")) GTEST_SKIP() << "kcptun is not installed";
  auto source = ListenLoopback();
  Spawn(ServeDownloads(source), "downloads");
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  std::vector<std::string> argv = {"/usr/bin/kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                   "127.0.0.1:" + std::to_string(source->Addr()->GetAddrPort()->port)};
  for (auto& a : PeerArgs(kLossCase, "loss key")) argv.push_back(a);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(argv, "/tmp/kcptun-loss-server.log"));
  UdpRelay relay(port, LossyLink(), LossyLink(), 7);
  // Earlier tests in the process may have raised this counter, so the check compares with a value
  // taken here and not with zero.
  uint64_t before = DefaultSnmp().fecRecovered.load();
  auto client = NewClient(OurConfig(kLossCase, "loss key"));
  ASSERT_TRUE(client.ok());
  auto st = Await((*client)->OpenStream(Context::Background(), UdpDial(relay.Port())));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The server's side starts once it hears of the stream.
  ASSERT_TRUE(Await((*st)->Write(Bytes("go"))).ok());
  auto f = Start(ReceiveDownload(*st));
  // The limit is generous because the link is slow: with 128 segments of at most 1350 bytes in
  // flight and 40 ms added per round trip, 32 MiB uncompressed takes at least 195 round trips,
  // nearly 8 seconds before any resend.
  auto got = Get(f, std::chrono::seconds(240));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, kDownload);
  // Down is the way the download travels, and the one our client's decoder reads.
  EXPECT_GT(relay.Down().lost, 0u);
  EXPECT_GT(DefaultSnmp().fecRecovered.load(), before) << "the FEC decoder recovered packets";
  (*st)->Close();
  (*client)->Close();
  source->Close();
}

TEST(KcptunLoss, KcptunClientThroughLossToOurServer) {
  if (!HaveProgram("/usr/bin/kcptun-client")) GTEST_SKIP() << "kcptun is not installed";
  auto server = NewServer(OurConfig(kLossCase, "loss key"));
  ASSERT_TRUE(server.ok());
  auto udp = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp.ok());
  // false, because nothing is written from the TCP side here: waiting for the "go" would block the
  // download.
  auto served = Start((*server)->Serve(*udp, [](StreamConnPtr s) -> awaitable<void> { co_await SendDownload(s, false); }));
  UdpRelay relay((*udp)->LocalAddr()->GetAddrPort()->port, LossyLink(), LossyLink(), 11);
  uint64_t before = DefaultSnmp().fecRecovered.load();
  uint16_t tcpPort = FreeLoopbackPort();
  std::vector<std::string> argv = {"/usr/bin/kcptun-client", "-l", "127.0.0.1:" + std::to_string(tcpPort), "-r",
                                   "127.0.0.1:" + std::to_string(relay.Port())};
  for (auto& a : PeerArgs(kLossCase, "loss key")) argv.push_back(a);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(argv));
  ASSERT_TRUE(peer.WaitForPort(tcpPort));
  auto conn = Await(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), tcpPort}));
  ASSERT_TRUE(conn.ok());
  auto f = Start(ReceiveDownload(*conn));
  auto got = Get(f, std::chrono::seconds(240));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, kDownload);
  // Up is the way from kcptun-client to our server, so it is the loss our decoder has to repair.
  EXPECT_GT(relay.Up().lost, 0u);
  // Our decoder sees the acknowledgements' FEC groups.
  EXPECT_GT(DefaultSnmp().fecRecovered.load(), before) << "the FEC decoder recovered packets";
  (*conn)->Close();
  (*udp)->Close();
  (void)Get(served);
}

// The row's name ends the test's name, so names in the table must be unique. Both tests of this
// suite run for each row.
INSTANTIATE_TEST_SUITE_P(Table, KcptunServerInterop, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, KcptunClientInterop, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krav::transport::kcptun::interop_test
