// Sniffing and process lookup costs, each against its anchor in the same
// run: reading a QUIC Initial datagram against OpenSSL's AES-128-GCM
// decryption of the same packet; new connections carrying a TLS ClientHello
// through the core's mixed port with sniffing on against off; process
// look-ups with 1,000 and 10,000 loopback sockets open against one plain
// read of /proc/net/tcp.
#include "caller/caller.hpp"
#include "component/process/process.hpp"
#include "component/sniffer/quic.hpp"
#include "testing/quic_initial.hpp"

#include "core_path.hpp"
#include "loopback_sockets.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace krav;
using Clock = std::chrono::steady_clock;

// --- QUIC Initial reading ---

void BM_QuicInitialRead(benchmark::State& state) {
  auto hello = testsupport::ClientHello({"bench.example.test", 300});
  auto datagram = testsupport::InitialWithHello({}, hello);
  for (auto _ : state) {
    component::sniffer::QuicInitialReader reader;
    Error err = reader.Read(datagram);
    if (err || !reader.Done()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(reader.Host());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_QuicInitialRead);

// The anchor: the AEAD open alone, keys and header protection known.
void BM_QuicInitialAnchorAesGcm(benchmark::State& state) {
  testsupport::InitialShape shape;
  shape.packetNumber = 0;
  auto hello = testsupport::ClientHello({"bench.example.test", 300});
  // An unprotected packet sealed the same way, read without the mask step.
  auto keys = *component::sniffer::DeriveQuicInitialKeys(shape.version, shape.dcid);
  std::vector<uint8_t> frames = testsupport::CryptoFrame(0, hello.data(), hello.size());
  frames.resize(1200 - 40, 0);
  std::vector<uint8_t> aad(26, 0xc3), sealed(frames.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys.key.data(), keys.iv.data());
  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, sealed.data(), &len, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(c, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + frames.size());
  std::vector<uint8_t> plain(frames.size());
  for (auto _ : state) {
    EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys.key.data(), keys.iv.data());
    EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, plain.data(), &len, sealed.data(), static_cast<int>(frames.size()));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + frames.size());
    if (EVP_DecryptFinal_ex(c, plain.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_QuicInitialAnchorAesGcm);

// --- TLS connections through the mixed port ---

using krav::bench::CorePath;

bool ReadN(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One connection: SOCKS5 to 127.0.0.1:port, the ClientHello, then wait for
// the server to close.
bool HelloThrough(uint16_t mixed, uint16_t port, const std::vector<uint8_t>& hello) {
  int fd = krav::bench::Dial(mixed);
  uint8_t greet[] = {5, 1, 0};
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint8_t r[16];
  bool ok = ::send(fd, greet, 3, MSG_NOSIGNAL) == 3 && ReadN(fd, r, 2) &&
            ::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req && ReadN(fd, r, 10) && r[1] == 0 &&
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
  char b;
  while (ok && ::recv(fd, &b, 1, 0) > 0) {
  }
  ::close(fd);
  return ok;
}

void TlsConnections(benchmark::State& state, bool sniffing) {
  std::string core = CorePath();
  if (core.empty()) {
    state.SkipWithError("KravCore not found (set KRAV_CORE)");
    return;
  }
  std::string home = (std::filesystem::temp_directory_path() / fmt::format("krav-sniff-bench-{}", ::getpid())).string();
  std::filesystem::create_directories(home);
  // The server reads the whole record, then closes.
  uint16_t serverPort = 0;
  int listener = krav::bench::Listen(serverPort, 4096);
  auto hello = testsupport::TlsRecord(testsupport::ClientHello({"bench.example.test", 200}));
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<uint8_t> b(hello.size());
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadN(c, b.data(), b.size());
      ::close(c);
    }
  });
  uint16_t mixed = 0;
  ::close(krav::bench::Listen(mixed));
  {
    std::ofstream cfg(home + "/config.yaml");
    cfg << fmt::format("mixed-port: {}\nmode: rule\nlog-level: warning\nsniffer:\n  enable: {}\n  sniff:\n    TLS: "
                       "{{ports: [{}]}}\nhosts:\n  bench.example.test: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n",
                       mixed, sniffing ? "true" : "false", serverPort);
  }
  krav::caller::Options options;
  options.corePath = core;
  options.outputFile = home + "/core.log";
  auto started = krav::caller::Caller::Start(options);
  if (!started.ok()) {
    state.SkipWithError(started.error().Message().c_str());
  } else {
    auto c = std::move(*started);
    c->SetEventListener([](const krav::caller::Event&) {});
    boost::json::object init{{"home-dir", home}, {"version", 1}, {"key", ""}};
    (void)c->Call("initVorta", boost::json::value(boost::json::serialize(init)));
    (void)c->Call("setupConfig", boost::json::value("{}"));
    (void)c->Call("startListener");
    constexpr int kConns = 500;
    double seconds = 0;
    for (auto _ : state) {
      auto start = Clock::now();
      for (int i = 0; i < kConns; ++i)
        if (!HelloThrough(mixed, serverPort, hello)) state.SkipWithError("connection failed");
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["conn_per_s"] = kConns * static_cast<double>(state.iterations()) / seconds;
    c->Stop();
  }
  stop = true;
  server.join();
  ::close(listener);
  std::filesystem::remove_all(home);
}

void BM_TlsConnectionsSniffingOff(benchmark::State& state) { TlsConnections(state, false); }
void BM_TlsConnectionsSniffingOn(benchmark::State& state) { TlsConnections(state, true); }
BENCHMARK(BM_TlsConnectionsSniffingOff)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsConnectionsSniffingOn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- process look-ups ---

// n loopback sockets: n/2 connected pairs; the client ends' ports.
struct OpenSockets {
  explicit OpenSockets(int n) {
    uint16_t port = 0;
    listener = krav::bench::Listen(port, 4096);
    for (int i = 0; i < n / 2; ++i) {
      int c = krav::bench::Dial(port);
      int s = krav::bench::Accept(listener);
      fds.push_back(c);
      fds.push_back(s);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&a), &len);
      clientPorts.push_back(ntohs(a.sin_port));
    }
  }
  ~OpenSockets() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  int listener = -1;
  std::vector<int> fds;
  std::vector<uint16_t> clientPorts;
};

void BM_ProcessLookup(benchmark::State& state) {
  OpenSockets open(static_cast<int>(state.range(0)));
  const auto lo = IpAddr::V4(127, 0, 0, 1);
  size_t i = 0;
  for (auto _ : state) {
    auto owner = component::process::FindProcessName("tcp", lo, open.clientPorts[i++ % open.clientPorts.size()]);
    if (!owner.ok()) state.SkipWithError(owner.error().Message().c_str());
  }
  state.counters["lookups_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessLookup)->Arg(1000)->Arg(10000)->UseRealTime();

// The socket step alone, by each source.
void BM_ProcessSocketSearch(benchmark::State& state) {
  OpenSockets open(static_cast<int>(state.range(0)));
  auto source = state.range(1) == 0 ? component::process::Source::SockDiag : component::process::Source::ProcNet;
  state.SetLabel(state.range(1) == 0 ? "sock_diag" : "/proc/net/tcp");
  const auto lo = IpAddr::V4(127, 0, 0, 1);
  size_t i = 0;
  for (auto _ : state) {
    auto s = component::process::FindSocket(source, true, 4, lo, open.clientPorts[i++ % open.clientPorts.size()]);
    if (!s.ok()) state.SkipWithError(s.error().Message().c_str());
  }
  state.counters["searches_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessSocketSearch)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1})->UseRealTime();

// The anchor: one plain read of /proc/net/tcp with the sockets open.
void BM_ProcessAnchorReadProcNetTcp(benchmark::State& state) {
  OpenSockets open(static_cast<int>(state.range(0)));
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::ifstream in("/proc/net/tcp", std::ios::binary);
    size_t total = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      total += static_cast<size_t>(in.gcount());
      if (!in) break;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessAnchorReadProcNetTcp)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
