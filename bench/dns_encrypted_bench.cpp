// Warm queries over the encrypted name server clients against plain UDP to
// the same server, in one run: UDP, TLS and HTTPS (HTTP/2) to unbound; QUIC
// to the tests' own DoQ server passing every query to dnsmasq, against
// plain UDP to that dnsmasq (and the DoQ server answering from its own
// table); HTTPS over HTTP/3 (gtlsserver) against HTTP/2 (nginx), both
// serving one canned reply file on one port.
// Each iteration is one query on the client's kept connection.
#include "common/async.hpp"
#include "component/ca/ca.hpp"
#include "dns/client.hpp"
#include "dns/transform.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/doh_pair.hpp"
#include "testing/doq_server.hpp"
#include "testing/unbound.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace krav;
using namespace krav::dns;

std::string Canned() {
  auto q = *Msg::NewQuery("a.example.", TypeA);
  Msg r;
  r.SetReply(q);
  (void)r.AddRecord(Section::Answer, "a.example. 60 IN A 192.0.2.1");
  r.SetId(0);
  auto wire = *r.Pack();
  return std::string(wire.begin(), wire.end());
}

struct Peers {
  testsupport::Unbound unbound;
  testsupport::Dnsmasq dnsmasq;
  testsupport::DoqServer doq, doqForwarding;
  testsupport::TempDir dir{"krav-dns-bench"};
  std::unique_ptr<testsupport::DohPair> doh;
  bool ok = false;
  Peers() {
    if (!testsupport::HaveProgram(testsupport::kUnbound) || !testsupport::HaveProgram(testsupport::kDnsmasq) ||
        !testsupport::DohPair::Available())
      return;
    if (!unbound.Run({"a.example. 60 IN A 192.0.2.1"})) return;
    if (!dnsmasq.Run({"--address=/a.example/192.0.2.1"})) return;
    doq.answers = {{"a.example.", "192.0.2.1"}};
    if (!doq.Start()) return;
    doqForwarding.upstream = dnsmasq.Addr();
    if (!doqForwarding.Start()) return;
    doh = std::make_unique<testsupport::DohPair>(dir.path(), Canned(), Canned());
    if (!doh->StartQuic() || !doh->StartTls()) return;
    component::ca::ResetCertificate();
    ok = component::ca::AddCertificate(unbound.ca.certPem).ok() && component::ca::AddCertificate(doq.ca.certPem).ok() &&
         component::ca::AddCertificate(doqForwarding.ca.certPem).ok() &&
         component::ca::AddCertificate(doh->ca.certPem).ok();
  }
};

Peers& P() {
  static auto* p = new Peers();
  return *p;
}

awaitable<void> Loop(ClientPtr c, Msg q, benchmark::State* state) {
  auto ctx = Context::Background();
  for (auto _ : *state) {
    auto r = co_await c->ExchangeContext(ctx, q);
    if (!r.ok()) {
      state->SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void Run(benchmark::State& state, NameServer ns) {
  if (!P().ok) {
    state.SkipWithError("needs unbound, dnsmasq, gtlsserver and nginx");
    return;
  }
  auto c = transform({ns}, nullptr).front();
  auto q = *Msg::NewQuery("a.example.", TypeA);
  (void)RunSync(c->ExchangeContext(Context::Background(), q));  // warm: the connection is open
  RunSync(Loop(c, q, &state));
  state.counters["queries_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DnsUdpUnbound(benchmark::State& s) { Run(s, {"udp", P().unbound.Addr(), nullptr, "", {}, false}); }
void BM_DnsTlsUnbound(benchmark::State& s) { Run(s, {"tls", P().unbound.TlsAddr(), nullptr, "", {}, false}); }
void BM_DnsHttpsH2Unbound(benchmark::State& s) { Run(s, {"https", P().unbound.HttpsUrl(), nullptr, "", {}, false}); }
void BM_DnsQuicTestServer(benchmark::State& s) { Run(s, {"quic", P().doq.Addr(), nullptr, "", {}, false}); }
void BM_DnsUdpDnsmasq(benchmark::State& s) { Run(s, {"udp", P().dnsmasq.Addr(), nullptr, "", {}, false}); }
void BM_DnsQuicToDnsmasq(benchmark::State& s) { Run(s, {"quic", P().doqForwarding.Addr(), nullptr, "", {}, false}); }
void BM_DnsHttpsH2Nginx(benchmark::State& s) { Run(s, {"https", P().doh->Url(), nullptr, "", {}, false}); }
void BM_DnsHttpsH3Gtlsserver(benchmark::State& s) {
  Run(s, {"https", P().doh->Url(), nullptr, "", {{"h3", "true"}}, false});
}
BENCHMARK(BM_DnsUdpUnbound)->UseRealTime();
BENCHMARK(BM_DnsTlsUnbound)->UseRealTime();
BENCHMARK(BM_DnsHttpsH2Unbound)->UseRealTime();
BENCHMARK(BM_DnsQuicTestServer)->UseRealTime();
BENCHMARK(BM_DnsUdpDnsmasq)->UseRealTime();
BENCHMARK(BM_DnsQuicToDnsmasq)->UseRealTime();
BENCHMARK(BM_DnsHttpsH2Nginx)->UseRealTime();
BENCHMARK(BM_DnsHttpsH3Gtlsserver)->UseRealTime();

}  // namespace
