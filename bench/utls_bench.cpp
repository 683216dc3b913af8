// Full TLS 1.3 handshakes per second to one local `openssl s_server`: the
// project's engine with the "chrome" hello against the TLS library's own
// client (tls::Client). Each iteration connects, completes the handshake
// and closes. Skipped when openssl is missing.
#include "common/async.hpp"
#include "component/tls/client.hpp"
#include "component/utls/uconfig.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace tls = krav::component::tls;
namespace utls = krav::component::utls;

// Measures complete client handshakes against one s_server child process that both benchmarks
// share. SharedPeer starts it on first use with a freshly made root and leaf certificate, then
// Handshakes runs OneHandshake once per iteration, a flag choosing the client. A peer that could
// not start leaves ok false, which skips the benchmark. The server's leaf and the root pool given
// to the clients have to come from the same Peer.
struct Peer {
  krav::testsupport::PeerProcess proc;
  uint16_t port = 0;
  bool ok = false;
  std::filesystem::path dir;
  tls::CertPoolPtr roots = std::make_shared<tls::CertPool>();

  Peer() {
    if (!krav::testsupport::HaveProgram("/usr/bin/openssl")) return;
    // The process id in the name keeps two runs at the same time from overwriting each other's
    // certificate files.
    dir = std::filesystem::temp_directory_path() / ("krav-utls-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto root = krav::testsupport::MakeCert("Bench Root", "", true, nullptr);
    auto leaf = krav::testsupport::MakeCert("localhost", "DNS:localhost", false, &root);
    krav::testsupport::WriteFile(dir / "leaf.pem", leaf.certPem);
    krav::testsupport::WriteFile(dir / "leaf.key", leaf.keyPem);
    roots->AddCert(root.parsed);
    port = krav::testsupport::FreeLoopbackPort();
    // s_server exits after -naccept connections, so the large count keeps it up for the whole run.
    // The port is waited for only if the process started, and ok needs both.
    ok = proc.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                     (dir / "leaf.pem").string(), "-key", (dir / "leaf.key").string(), "-tls1_3", "-www",
                     "-naccept", "100000000", "-quiet"}) &&
         proc.WaitForPort(port);
  }
  ~Peer() {
    proc.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Peer& SharedPeer() {
  static Peer* p = new Peer;
  return *p;
}

krav::awaitable<krav::Status> OneHandshake(uint16_t port, tls::CertPoolPtr roots, bool engine) {
  krav::AddrPort to{krav::IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await krav::net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  // A variable named std is harmless here: a name before :: is looked up among namespaces and
  // types only, so std::make_shared still resolves.
  auto std = std::make_shared<tls::Config>();
  std->ServerName = "localhost";
  std->RootCAs = roots;
  // The ten seconds cover the handshake alone; the TCP connection is already up by now.
  auto [ctx, cancel] = krav::Context::WithTimeout(krav::Context::Background(), 10s);
  krav::Status st;
  if (engine) {
    utls::HelloFingerprint fp;
    utls::GetFingerprint("chrome", fp);
    auto c = utls::UClient(*tcp, utls::UConfig(*std), fp);
    if (!c) co_return c.error();
    st = co_await (*c)->Handshake(ctx);
    (*c)->Close();
  } else {
    auto c = tls::Client(*tcp, std);
    if (!c) co_return c.error();
    st = co_await (*c)->Handshake(ctx);
    (*c)->Close();
  }
  cancel(krav::Error());
  co_return st;
}

void Handshakes(benchmark::State& state, bool engine) {
  Peer& peer = SharedPeer();
  if (!peer.ok) {
    state.SkipWithError("openssl s_server is not available");
    return;
  }
  for (auto _ : state) {
    auto st = krav::RunSync(OneHandshake(peer.port, peer.roots, engine));
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  // A rate counter is divided by the elapsed time, which UseRealTime makes wall time. Part of each
  // handshake runs in the server process, which this process's CPU time would leave out.
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_UtlsHandshakeChrome(benchmark::State& state) { Handshakes(state, true); }
void BM_OpenSSLClientHandshake(benchmark::State& state) { Handshakes(state, false); }

BENCHMARK(BM_UtlsHandshakeChrome)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenSSLClientHandshake)->UseRealTime()->MinTime(2.0);

}  // namespace
