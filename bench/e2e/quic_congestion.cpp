// Our congestion senders on real QUIC connections beside ngtcp2's own
// CUBIC, in one run: uploads on clean loopback (our Cubic and BBR against
// ngtcp2's, the anchor), then 10 s of upload through a relay with 5 % loss
// each way and a 30 ms round trip (Brutal at 40 Mbit/s, our Cubic,
// ngtcp2's CUBIC). Goodput is what the server counted over the time until
// its count came back.
//   build/bench/e2e/krav_e2e_quic_congestion [MiB per clean upload, 256] [rounds, 3]
#include "transport/quic/congestion_bridge.hpp"
#include "transport/tests/quic_loopback.hpp"

#include "testing/udp_relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace krav;
using namespace krav::transport::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

Config BigWindows() {
  Config c;
  c.InitialStreamWindow = 16 << 20;
  c.InitialConnWindow = 32 << 20;
  return c;
}

// Writes for `seconds` (or n bytes when seconds is 0), then the FIN; the
// server's count.
awaitable<Result<uint64_t>> Push(transport::quic::ConnPtr c, size_t n, Clock::duration seconds) {
  auto s = co_await c->OpenStream(Context::Background());
  if (!s.ok()) co_return s.error();
  std::vector<uint8_t> chunk(64 * 1024, 'u');
  const auto end = Clock::now() + seconds;
  size_t sent = 0;
  while (seconds > Clock::duration::zero() ? Clock::now() < end : sent < n) {
    size_t k = seconds > Clock::duration::zero() ? chunk.size() : std::min(chunk.size(), n - sent);
    auto w = co_await (*s)->Write(std::span<const uint8_t>(chunk.data(), k));
    if (!w.ok()) co_return w.error();
    sent += k;
  }
  (void)(*s)->CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(256);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r.ok()) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return uint64_t(std::strtoull(got.c_str(), nullptr, 10));
}

Config With(const std::string& who) {
  Config cfg = BigWindows();
  if (who == "ngtcp2 CUBIC") return cfg;
  if (who == "Brutal 40 Mbit/s") {
    auto b = NewBrutalController(5'000'000);
    if (b.ok()) cfg.NewController = [c = *b] { return c; };
    return cfg;
  }
  std::string name = who == "our Cubic" ? "cubic" : who == "our NewReno" ? "new_reno" : who == "our BBR v1" ? "bbr_yuld_v1" : "bbr";
  cfg.NewController = CongestionControllerFactory(name, 0, "standard");
  return cfg;
}

// Mbit/s of one transfer, or a negative value on failure.
double Run(const testing::Loopback& server, const std::string& who, uint16_t to, size_t n, Clock::duration secs) {
  auto c = server.Dial(With(who), to);
  if (!c.ok()) {
    std::fprintf(stderr, "%s: dial: %s\n", who.c_str(), c.error().Message().c_str());
    return -1;
  }
  auto start = Clock::now();
  auto f = testsupport::Start(Push(*c, n, secs));
  auto r = testsupport::Get(f, std::chrono::seconds(600));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", who.c_str(), r.error().Message().c_str());
    return -1;
  }
  return double(*r) * 8 / took / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atoll(argv[1])) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::Loopback server(BigWindows());

  std::printf("clean loopback, %zu MiB uploads, median of %d (interleaved)\n", mib, rounds);
  const std::vector<std::string> clean = {"ngtcp2 CUBIC", "our Cubic", "our NewReno", "our BBR", "our BBR v1"};
  std::map<std::string, std::vector<double>> got;
  for (int r = 0; r < rounds; ++r)
    for (const auto& who : clean) got[who].push_back(Run(server, who, 0, mib << 20, {}));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double anchor = median(got["ngtcp2 CUBIC"]);
  for (const auto& who : clean) {
    double m = median(got[who]);
    std::printf("  %-18s %8.1f Mbit/s  %.2f x ngtcp2 CUBIC\n", who.c_str(), m, m / anchor);
  }

  std::printf("relay: 5 %% loss each way, 30 ms round trip, 10 s of upload\n");
  uint64_t seed = 21;
  for (const std::string who : {"Brutal 40 Mbit/s", "our Cubic", "ngtcp2 CUBIC", "our BBR"}) {
    testsupport::UdpRelay relay(server.port, testsupport::UdpLink{.loss = 0.05, .delay = 15ms},
                                testsupport::UdpLink{.loss = 0.05, .delay = 15ms}, seed++);
    double m = Run(server, who, relay.Port(), 0, 10s);
    std::printf("  %-18s %8.1f Mbit/s goodput  (relay lost %llu of %llu up)\n", who.c_str(), m,
                (unsigned long long)relay.Up().lost, (unsigned long long)relay.Up().received);
  }
  return 0;
}
