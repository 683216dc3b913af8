// VLESS encryption handshakes per second over a loopback TCP pair, client
// and server in this process: 1-RTT (X25519 layer, fresh ML-KEM-768 and
// X25519 keys each time) and 0-RTT with a ticket, next to one bare
// X25519MLKEM768 exchange (BM_X25519MLKEM768Round in mlkem_bench.cpp).
#include "component/tls/hybrid.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/vless/encryption/common_conn.hpp"
#include "transport/vless/encryption/settings.hpp"

#include "testing/base64.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace krav;
namespace enc = transport::vless::encryption;

awaitable<bool> serverSide(std::shared_ptr<enc::ServerInstance> s, StreamConnPtr c) {
  auto conn = co_await s->Handshake(c);
  if (!conn.ok()) co_return false;
  std::vector<uint8_t> b(16);
  auto n = co_await (*conn)->Read(b);
  co_return n.ok();
}

awaitable<bool> clientSide(std::shared_ptr<enc::ClientInstance> c, StreamConnPtr conn) {
  auto s = co_await c->Handshake(conn);
  if (!s.ok()) co_return false;
  auto w = co_await (*s)->Write(testsupport::Bytes("x"));
  co_return w.ok();
}

void BM_VlessEncryptionHandshake(benchmark::State& state) {
  bool zeroRtt = state.range(0) == 1;
  std::vector<uint8_t> xPriv(32, 3);
  auto xPub = *component::tls::X25519PublicKey(xPriv);
  // A single gap-free padding item keeps the pauses out of the figure.
  auto server = *enc::NewServer("mlkem768x25519plus.native.600s.100-100-200." + testsupport::RawURLBase64(xPriv));
  auto client =
      *enc::NewClient(std::string("mlkem768x25519plus.native.") + (zeroRtt ? "0rtt" : "1rtt") + ".100-100-200." + testsupport::RawURLBase64(xPub));
  auto once = [&] {
    auto p = testsupport::MakeTcpPair();
    auto srv = testsupport::Start(serverSide(server, p.server));
    bool ok = testsupport::Await(clientSide(client, p.client));
    ok = testsupport::Get(srv) && ok;
    (void)p.client->Close();
    (void)p.server->Close();
    return ok;
  };
  if (zeroRtt && !once()) state.SkipWithError("first handshake failed");
  for (auto _ : state)
    if (!once()) state.SkipWithError("handshake failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VlessEncryptionHandshake)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
