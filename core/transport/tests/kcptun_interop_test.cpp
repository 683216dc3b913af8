// kcptun against Debian's kcptun: our client through kcptun-server to a TCP
// echo server, and kcptun-client through our server to the same, one table
// of settings (ciphers, modes, FEC, smux versions, compression).
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"
#include "transport/kcptun/kcptun.hpp"
#include "transport/kcptun/session.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace krav::transport::kcptun {
namespace {

using namespace krav::testsupport;

struct Case {
  std::string name;
  std::string crypt = "aes";
  std::string mode = "fast";
  int ds = 10, ps = 3;  // 0/0: FEC off
  int smuxver = 1;
  bool nocomp = false;
  int conn = 1;
};

std::vector<Case> Cases() {
  std::vector<Case> cs;
  for (std::string c : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "cast5", "3des", "tea", "xtea", "xor", "none"})
    cs.push_back({.name = "crypt_" + c, .crypt = c});
  for (std::string m : {"normal", "fast2", "fast3", "manual"}) cs.push_back({.name = "mode_" + m, .mode = m});
  cs.push_back({.name = "fec_off", .ds = 0, .ps = 0});
  cs.push_back({.name = "smux2", .smuxver = 2});
  cs.push_back({.name = "smux2_nocomp", .smuxver = 2, .nocomp = true});
  cs.push_back({.name = "nocomp", .nocomp = true});
  cs.push_back({.name = "conn3", .conn = 3});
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
  if (c.nocomp) a.push_back("--nocomp");
  return a;
}

Config OurConfig(const Case& c, const std::string& key) {
  Config cfg;
  cfg.Key = key;
  cfg.Crypt = c.crypt;
  cfg.Mode = c.mode;
  cfg.DataShard = c.ds == 0 ? -1 : c.ds;
  cfg.ParityShard = c.ps == 0 ? -1 : c.ps;
  cfg.SmuxVer = c.smuxver;
  cfg.NoComp = c.nocomp;
  cfg.Conn = c.conn;
  return cfg;
}

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  // Half random, half text: compression has something to do and something not.
  for (size_t i = 0; i < n; i++) b[i] = i % 2048 < 1024 ? uint8_t(rng()) : uint8_t('a' + i % 7);
  return b;
}

awaitable<Status> Exchange(StreamConnPtr s, std::vector<uint8_t> out) {
  // Written by a task of its own while this one reads the echo.
  auto writer = [](StreamConnPtr s, std::vector<uint8_t> out) -> awaitable<void> {
    for (size_t i = 0; i < out.size(); i += 16384) {
      auto w = co_await s->Write(std::span<const uint8_t>(out).subspan(i, std::min<size_t>(16384, out.size() - i)));
      if (!w.ok()) co_return;
    }
  };
  Spawn(writer(s, out), "writer");
  std::vector<uint8_t> in(out.size());
  size_t got = 0;
  while (got < in.size()) {
    auto r = co_await s->Read(std::span<uint8_t>(in).subspan(got));
    if (!r.ok()) co_return r.error();
    got += *r;
  }
  if (in != out) co_return Error::New("echo differs");
  co_return Status();
}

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
  for (int i = 0; i < std::max(c.conn + 1, 2); i++) {
    auto st = Await((*client)->OpenStream(Context::Background(), UdpDial(port)));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    auto r = Await(Exchange(*st, Payload(i == 0 ? (1 << 20) : 65536, uint32_t(i))));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    (*st)->Close();
  }
  EXPECT_EQ((*client)->SessionsCreated(), uint64_t(c.conn));
  (*client)->Close();
}

class KcptunServerInterop : public ::testing::TestWithParam<Case> {};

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
  auto err = Get(served);
  EXPECT_TRUE(err);
}

INSTANTIATE_TEST_SUITE_P(Table, KcptunServerInterop, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, KcptunClientInterop, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krav::transport::kcptun
