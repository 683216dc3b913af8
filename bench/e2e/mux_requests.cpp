// 1,000 short requests (dial, 64 bytes each way, close) to a loopback echo
// through a socks5 adapter to the small test SOCKS5 server, unwrapped and
// wrapped with the multiplexer (smux, yamux, h2mux), 50 at a time, in one
// run. Prints the wall time and requests per second of each.
//
//   build/bench/e2e/krav_e2e_mux [requests, default 1000] [parallel, default 50]
#include "adapter/outbound/singmux.hpp"
#include "adapter/outbound/socks5.hpp"
#include "common/log/log.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/mux_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace krav;
using namespace krav::testsupport;

awaitable<bool> Request(std::shared_ptr<ProxyAdapter> a, uint16_t port) {
  Metadata m;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c.ok()) co_return false;
  ConnPtr conn = *c;
  std::vector<uint8_t> out(64, 'x'), in(64);
  bool ok = (co_await conn->Write(out)).ok() && (co_await net::ReadFull(*conn, in)).ok();
  (void)conn->Close();
  co_return ok;
}

// n requests, at most `parallel` at a time; gives the seconds and failures.
std::pair<double, int> Run(std::shared_ptr<ProxyAdapter> a, uint16_t port, int n, int parallel) {
  auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (int done = 0; done < n;) {
    std::vector<std::future<bool>> batch;
    for (int i = 0; i < parallel && done < n; ++i, ++done) batch.push_back(Start(Request(a, port)));
    for (auto& f : batch)
      if (!Get(f)) ++failed;
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), failed};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 50;
  log::SetLevel(log::LogLevel::SILENT);
  runtime::Start();
  TcpEcho echo;
  MuxSocksServer server;
  adapter::outbound::Socks5Option o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = server.port;
  std::shared_ptr<ProxyAdapter> plain = *adapter::outbound::NewSocks5(o);

  struct Row {
    const char* name;
    std::shared_ptr<ProxyAdapter> adapter;
  };
  std::vector<Row> rows = {{"socks5 unwrapped", plain}};
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    adapter::outbound::SingMuxOption mux;
    mux.Enabled = true;
    mux.Protocol = protocol;
    auto wrapped = adapter::outbound::NewSingMux(mux, *adapter::outbound::NewSocks5(o));
    if (!wrapped.ok()) {
      std::fprintf(stderr, "%s\n", wrapped.error().Message().c_str());
      return 1;
    }
    rows.push_back({protocol, *wrapped});
  }
  std::printf("%d requests of 64 bytes each way to a loopback echo, %d at a time\n", n, parallel);
  std::printf("%-18s %10s %12s %8s\n", "path", "seconds", "requests/s", "failed");
  for (const auto& row : rows) {
    (void)Run(row.adapter, echo.port, parallel, parallel);  // warm up: carriers open
    auto [seconds, failed] = Run(row.adapter, echo.port, n, parallel);
    std::printf("%-18s %10.3f %12.0f %8d\n", row.name, seconds, double(n) / seconds, failed);
  }
  std::printf("(the test SOCKS5 server opened %d carriers)\n", server.Carriers());
  return 0;
}
