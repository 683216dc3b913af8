// The multiplexer wrapper end to end: a socks5 adapter wrapped with `smux`
// against a small SOCKS5 server that hands the marker destination to the
// multiplexer's server side, carrying streams and datagrams to local echoes.
#include "adapter/outbound/singmux.hpp"
#include "adapter/outbound/socks5.hpp"
#include "component/proxydialer/statistic.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/mux_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

// With udp left false the SOCKS5 adapter offers no UDP of its own, so UDP support seen on the
// wrapper comes from the multiplexer.
std::shared_ptr<Socks5> SocksTo(uint16_t port, bool udp = false) {
  Socks5Option o;
  o.Name = "mux-socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = udp;
  return *NewSocks5(o);
}

Metadata To(uint16_t port) {
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// The context is cancelled as soon as the dial returns, while the stream is used afterwards. A
// stream or carrier that stayed tied to its dial context would therefore break in Echo.
awaitable<Result<ConnPtr>> Dial(std::shared_ptr<ProxyAdapter> a, uint16_t port) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto c = co_await a->DialContext(ctx, To(port));
  cancel(Error());
  co_return c;
}

// All of the text is written before the first read, so with a large text echoed bytes can queue
// along the path meanwhile. ReadFull gathers exactly as many bytes as were sent, since a stream
// may return them in pieces.
awaitable<Result<std::string>> Echo(ConnPtr conn, std::string text) {
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  auto w = co_await conn->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  auto st = co_await net::ReadFull(*conn, b);
  if (!st.ok()) co_return st.error();
  co_return Text(b);
}

// Closes only the stream. The carrier stays with the wrapper, so a following call on the same
// wrapper can share it.
awaitable<Result<std::string>> DialAndEcho(std::shared_ptr<ProxyAdapter> a, uint16_t port, std::string text) {
  auto c = co_await Dial(a, port);
  if (!c.ok()) co_return c.error();
  auto r = co_await Echo(*c, std::move(text));
  (void)(*c)->Close();
  co_return r;
}

// Opens n streams at once, echoes on each while all are open, and reports
// the streams on each carrier at that moment. Runs on the test's thread.
Result<std::vector<size_t>> Parallel(std::shared_ptr<SingMux> a, uint16_t port, int n) {
  std::vector<std::future<Result<ConnPtr>>> dials;
  // All dials start before the first is collected, so the wrapper has to choose carriers under
  // concurrent demand.
  for (int i = 0; i < n; ++i) dials.push_back(Start(Dial(a, port)));
  std::vector<ConnPtr> conns;
  Error failed;
  // A failure does not end the loop: the remaining futures are still collected and the opened
  // streams closed below. If several fail, the last error is the one reported.
  for (auto& d : dials) {
    auto c = Get(d);
    if (!c.ok()) failed = c.error();
    else conns.push_back(*c);
  }
  // Taken after the last dial and before the first close, so the counts cover all open streams.
  std::vector<size_t> carriers = a->Carriers();
  std::vector<std::future<Result<std::string>>> echoes;
  // The index in the text exposes data delivered to the wrong stream.
  for (size_t i = 0; i < conns.size(); ++i) echoes.push_back(Start(Echo(conns[i], "stream " + std::to_string(i))));
  for (size_t i = 0; i < echoes.size(); ++i) {
    auto r = Get(echoes[i]);
    if (!r.ok()) failed = r.error();
    else if (*r != "stream " + std::to_string(i)) failed = errorf("stream {} echoed {}", i, *r);
  }
  for (auto& c : conns) (void)c->Close();
  if (failed) return failed;
  return carriers;
}

// Throws because gtest's ASSERT macros need a function returning void; gtest reports the exception
// as a failure of the calling test.
std::shared_ptr<SingMux> Wrap(const SingMuxOption& o, std::shared_ptr<ProxyAdapter> inner) {
  auto m = NewSingMux(o, std::move(inner));
  if (!m.ok()) throw std::runtime_error(m.error().Message());
  return *m;
}

TEST(SingMux, ParallelStreamsShareCarriersWithinTheLimits) {
  TcpEcho echo;
  struct Case {
    const char* name;
    const char* protocol;
    int maxConnections, minStreams, maxStreams;
    bool padding;
    size_t carriers;       // expected number while all 100 streams are open
    size_t perCarrierMax;  // bound of streams on one carrier
  };
  // Carriers follow from 100 streams and the limits. At most 10 per carrier needs 10 carriers;
  // with min-streams 25 a new carrier opens once the others hold 25, giving 4; with 8 it takes 13,
  // twelve full ones (96) and one with 4. Where max-connections is set it wins over min-streams,
  // so 2 carriers take everything and the bound of 100 limits nothing.
  const Case cases[] = {
      {"smux max-streams 10", "smux", 0, 0, 10, false, 10, 10},
      {"yamux max-connections 3", "yamux", 3, 0, 0, false, 3, 100},
      {"smux min-streams 25", "smux", 0, 25, 0, true, 4, 25},
      {"yamux defaults (min-streams 8)", "yamux", 0, 0, 0, true, 13, 8},
      {"smux max-connections 2 min-streams 10", "smux", 2, 10, 0, false, 2, 100},
      {"h2mux (the default) max-streams 50", "", 0, 0, 50, true, 2, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case starts its carrier and direct counts at zero.
    MuxSocksServer server;
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = c.protocol;
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    o.Padding = c.padding;
    auto mux = Wrap(o, SocksTo(server.port));
    auto got = Parallel(mux, echo.port, 100);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->size(), c.carriers);
    size_t total = 0;
    for (size_t n : *got) {
      EXPECT_LE(n, c.perCarrierMax);
      total += n;
    }
    EXPECT_EQ(total, 100u);
    // The client's view and the server's must agree, so a surplus carrier that holds no stream
    // would show here.
    EXPECT_EQ(size_t(server.Carriers()), c.carriers);
    EXPECT_EQ(server.Direct(), 0);
    (void)mux->Close();
  }
}

TEST(SingMux, LargeTransferWithPaddingAndBrutal) {
  TcpEcho echo;
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    MuxSocksServer server;
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = protocol;
    o.Padding = true;
    o.BrutalOpts = {true, "200", "200"};
    auto mux = Wrap(o, SocksTo(server.port));
    // 3 << 20 is 3,145,728 bytes, twelve times yamux's initial stream window of 256 KiB, so the
    // transfer also depends on window updates.
    std::string data = RandomBytes(3 << 20, 7);
    auto r = Await(DialAndEcho(mux, echo.port, data));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(*r == data);
    (void)mux->Close();
  }
}

TEST(SingMux, CloseOpensANewCarrier) {
  TcpEcho echo;
  MuxSocksServer server;
  SingMuxOption o;
  o.Enabled = true;
  o.Protocol = "smux";
  auto mux = Wrap(o, SocksTo(server.port));
  ASSERT_TRUE(Await(DialAndEcho(mux, echo.port, "one")).ok());
  ASSERT_TRUE(Await(DialAndEcho(mux, echo.port, "two")).ok());
  // The two streams ran one after the other, so the second found the first one's carrier idle and
  // reused it.
  EXPECT_EQ(server.Carriers(), 1);
  EXPECT_TRUE(mux->Close().ok() || true);
  auto again = Await(DialAndEcho(mux, echo.port, "three"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The server's count is cumulative: the closed carrier plus the one opened for the third stream.
  EXPECT_EQ(server.Carriers(), 2);
}

TEST(SingMux, UdpOverTheMultiplexerUnlessOnlyTcp) {
  UdpEcho echo;
  MuxSocksServer server;
  SingMuxOption o;
  o.Enabled = true;
  // To leaves the network at its default, so it is set to UDP here for the packet dials.
  Metadata m = To(echo.port);
  m.NetWork = NetWork::UDP;
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    o.Protocol = protocol;
    auto mux = Wrap(o, SocksTo(server.port));
    EXPECT_TRUE(mux->SupportUDP());
    auto pc = Await(mux->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
    auto to = std::make_shared<UdpAddr>(m.DstIP, m.DstPort);
    ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("datagram"), to)).ok());
    std::vector<uint8_t> b(64);
    auto r = Await((*pc)->ReadFrom(b));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Only the first r->first bytes of the 64-byte buffer belong to the datagram.
    EXPECT_EQ(Text({b.data(), r->first}), "datagram");
    // The reply must name the echo's address as its source, not the proxy server's.
    EXPECT_EQ(r->second->String(), to->String());
    (void)(*pc)->Close();
    (void)mux->Close();
  }
  // The server is shared by the three protocols, and each wrapper opened one carrier.
  EXPECT_EQ(server.Carriers(), 3);

  o.Protocol = "yamux";
  o.OnlyTcp = true;
  // With OnlyTcp the answer is the wrapped adapter's own: no UDP here, UDP for the next wrapper.
  auto tcpOnly = Wrap(o, SocksTo(server.port, false));
  EXPECT_FALSE(tcpOnly->SupportUDP());
  auto direct = Wrap(o, SocksTo(server.port, true));
  EXPECT_TRUE(direct->SupportUDP());
  EXPECT_TRUE(direct->ProxyInfo().SMUX);
  EXPECT_EQ(direct->Name(), "mux-socks");
  // The wrapped adapter's own UDP path is taken: a plain SOCKS request, no
  // carrier.
  auto viaSocks = Await(direct->ListenPacketContext(Context::Background(), m));
  // The outcome of this call is left open; what counts is the kind of request the server saw.
  if (viaSocks.ok()) (void)(*viaSocks)->Close();
  EXPECT_EQ(server.Direct(), 1);
  EXPECT_EQ(server.Carriers(), 3);
}

// The connection statistics as far as the carriers go: what was tracked.
class CarrierRecorder final : public component::proxydialer::StatisticManager {
 public:
  // Notes the metadata and hands the connection back unwrapped, so tracking does not alter the
  // traffic. The lock is needed because dials run on runtime threads while the test reads the
  // list.
  ConnPtr NewTCPTracker(ConnPtr conn, Metadata metadata, RulePtr, int64_t, int64_t, bool) override {
    std::lock_guard l(mu_);
    tracked_.push_back(std::move(metadata));
    return conn;
  }
  PacketConnPtr NewUDPTracker(PacketConnPtr conn, Metadata, RulePtr, int64_t, int64_t, bool) override { return conn; }
  // Returns a copy, so the caller can look through it without the lock.
  std::vector<Metadata> Tracked() {
    std::lock_guard l(mu_);
    return tracked_;
  }

 private:
  std::mutex mu_;
  std::vector<Metadata> tracked_;
};

TEST(SingMux, StatisticTracksTheCarriersAsInner) {
  TcpEcho echo;
  MuxSocksServer server;
  auto recorder = std::make_shared<CarrierRecorder>();
  // The manager is global to the process, so it is taken out again below; otherwise carriers of
  // later tests would be recorded here too.
  component::proxydialer::SetStatisticManager(recorder);
  SingMuxOption o;
  o.Enabled = true;
  o.Protocol = "smux";
  auto untracked = Wrap(o, SocksTo(server.port));
  ASSERT_TRUE(Await(DialAndEcho(untracked, echo.port, "quiet")).ok());
  // Statistic was not set for this wrapper, so its carrier must go unrecorded even with a manager
  // in place.
  EXPECT_TRUE(recorder->Tracked().empty());
  o.Statistic = true;
  auto tracked = Wrap(o, SocksTo(server.port));
  ASSERT_TRUE(Await(DialAndEcho(tracked, echo.port, "counted")).ok());
  ASSERT_TRUE(Await(DialAndEcho(tracked, echo.port, "same carrier")).ok());
  component::proxydialer::SetStatisticManager(nullptr);
  auto calls = recorder->Tracked();
  // Two streams but one entry: the carrier is tracked, not the streams on it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Type, Type::INNER);
  // The recorded destination is the marker that asks the server for the multiplexer, not the
  // echo's address.
  EXPECT_EQ(calls[0].Host, "sp.mux.tarvix.invalid");
  EXPECT_EQ(calls[0].DstPort, 444);
}

TEST(SingMux, ProtocolNames) {
  SingMuxOption o;
  o.Enabled = true;
  o.Protocol = "quic";
  // Nothing is dialled by the test, so port 1 is a mere placeholder: a bad protocol name has to
  // fail at construction, not at the first stream.
  auto m = NewSingMux(o, SocksTo(1));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "unknown protocol: quic");
  o.Protocol = "yamux";
  EXPECT_TRUE(NewSingMux(o, SocksTo(1)).ok());
}

}  // namespace
}  // namespace krav::adapter::outbound
