// Hysteria v1 under Brutal on the real protocol, through a relay with 5 %
// seeded loss each way and a 30 ms round trip: 10 s of upload to a test
// server announcing 40 Mbit/s (the client's Brutal) and 10 s of download
// with `down` 40 Mbit/s (the server's Brutal). The anchor, TUIC under
// cubic on the same path, is krav_e2e_quic_congestion's "our Cubic" row.
//   build/bench/e2e/krav_e2e_hysteria_brutal [seconds, 10]
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/udp_relay.hpp"
#include "transport/hysteria/client.hpp"
#include "transport/quic/congestion_bridge.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace krav;
namespace hy = krav::transport::hysteria;
using Clock = std::chrono::steady_clock;

namespace {

// Measures Brutal's goodput in each direction over a lossy loopback path. For each direction main
// builds a fresh TCP sink or source, Hysteria server, relay and client, so nothing carries over
// between the two runs. BenchAccept hands each connection to a BenchServe, while BenchTransfer
// drives the client's end of the stream until its deadline. An upload is judged by the counter the
// serving side shares with BenchTransfer, a download by the bytes the client itself read.
class BenchPacketDialer final : public hy::PacketDialer {
 public:
  ContextPtr Context() override { return Context::Background(); }
  awaitable<Result<DatagramConnPtr>> ListenPacket(AddrPtr) override {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::NextLane());
    if (!u.ok()) co_return u.error();
    co_return DatagramConnPtr(*u);
  }
  awaitable<Result<AddrPtr>> RemoteAddr(std::string hostport) override {
    auto hp = SplitHostPort(hostport);
    if (!hp.ok()) co_return hp.error();
    // The host part is dropped, so any name leads to loopback. The port must be numeric, since
    // stoi throws otherwise.
    co_return AddrPtr(std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), uint16_t(std::stoi(hp->second))));
  }
};

// A TCP server that counts what it gets (upload) or sends without end
// (download).
awaitable<void> BenchServe(StreamConnPtr c, bool sink, std::shared_ptr<std::atomic<uint64_t>> count) {
  std::vector<uint8_t> b(64 * 1024, 'd');
  for (;;) {
    if (sink) {
      auto n = co_await c->Read(b);
      if (!n.ok()) break;
      *count += *n;
    } else {
      auto n = co_await c->Write(b);
      if (!n.ok()) break;
    }
  }
  (void)c->Close();
}

awaitable<void> BenchAccept(std::shared_ptr<net::socket::TcpListener> l, bool sink,
                            std::shared_ptr<std::atomic<uint64_t>> count) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    // Each coroutine holds its own reference to the counter, which therefore outlives main's loop
    // pass if a connection ends late.
    Spawn(BenchServe(*c, sink, count), "bench serve");
  }
}

awaitable<Result<uint64_t>> BenchTransfer(hy::ClientPtr client, std::shared_ptr<hy::PacketDialer> pd, uint16_t port,
                                          bool upload, Clock::duration secs, std::shared_ptr<std::atomic<uint64_t>> sunk) {
  auto s = co_await client->DialTCP("127.0.0.1", port, pd);
  if (!s.ok()) co_return s.error();
  std::vector<uint8_t> b(64 * 1024, 'u');
  const auto end = Clock::now() + secs;
  uint64_t got = 0;
  // The deadline is checked only between operations, so a blocked Read or Write can overrun it;
  // main therefore divides by the time measured, not the time asked for.
  while (Clock::now() < end) {
    if (upload) {
      auto w = co_await (*s)->Write(b);
      if (!w.ok()) co_return w.error();
    } else {
      auto r = co_await (*s)->Read(b);
      if (!r.ok()) co_return r.error();
      got += *r;
    }
  }
  (void)(*s)->Close();
  // Bytes the client wrote may still sit in buffers or be in flight, so an upload reports what the
  // TCP server has received by now.
  co_return upload ? sunk->load() : got;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // In bytes per second: 5'000'000 * 8 = 40'000'000 bit/s.
  const uint64_t rate = 5'000'000;  // 40 Mbit/s
  for (bool upload : {true, false}) {
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!l.ok()) return 1;
    Spawn(BenchAccept(*l, upload, count), "bench accept");
    testsupport::HysteriaServer::Options so;
    so.RecvBps = rate;
    so.Brutal = true;
    testsupport::HysteriaServer srv(so);
    testsupport::UdpLink link{0.05, std::chrono::milliseconds(15)};
    testsupport::UdpRelay relay(srv.port, link, link, 7);
    hy::DialSettings set;
    // The client must dial the relay, not srv.port, or loss and delay would be bypassed.
    set.Server = "127.0.0.1:" + std::to_string(relay.Port());
    set.Tls = srv.Tls();
    set.Quic.MaxDatagramFrameSize = 1500;
    // At 5'000'000 bytes/s and 30 ms about 150'000 bytes are in flight, far below these windows,
    // so flow control does not cap the rate.
    set.Quic.InitialStreamWindow = 16 << 20;
    set.Quic.InitialConnWindow = 32 << 20;
    hy::ClientOptions o;
    o.Auth = "secret";
    // For an upload the client offers 20'000'000 bytes/s, which leaves the server's announced
    // 5'000'000 as the lower figure.
    o.SendBps = upload ? rate * 4 : rate;
    o.RecvBps = rate;
    o.Congestion = [](uint64_t bps) { return transport::quic::NewBrutalController(int64_t(bps)); };
    // The coroutine reads set through the lambda object, which must outlive the dial.
    o.Dial = [set](hy::PacketDialerPtr pd) -> awaitable<Result<transport::quic::ConnPtr>> {
      co_return co_await hy::QUICDial(set, pd);
    };
    auto client = *hy::Client::New(std::move(o));
    auto pd = std::make_shared<BenchPacketDialer>();
    // Started before the dial, so connection setup counts against the rate.
    auto start = Clock::now();
    auto f = testsupport::Start(
        BenchTransfer(client, pd, (*l)->Addr()->GetAddrPort()->port, upload, std::chrono::seconds(seconds), count));
    auto r = testsupport::Get(f, std::chrono::seconds(seconds + 60));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", upload ? "upload" : "download", r.error().Message().c_str());
      return 1;
    }
    // For example, 47'500'000 bytes in 10 s print as 38.0 Mbit/s.
    std::printf("hysteria %s, Brutal 40 Mbit/s, 5%% loss, 30 ms RTT: %.1f Mbit/s\n", upload ? "upload" : "download",
                double(*r) * 8 / took / 1e6);
    (void)client->Close();
    (*l)->Close();
  }
  return 0;
}
