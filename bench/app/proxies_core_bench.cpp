// The bulk delay test of 500 nodes through four ss-servers and the real
// core: every test asked at once (the app's way) against at most 32 in
// flight; the time of the whole test and the nodes that failed. And the
// page's test of 1,000 nodes against one URL test's round trip.
#include "core/coro.hpp"
#include "core/tests/app_testing.hpp"
#include "pages/proxies/delay_tests.hpp"
#include "state/runtime.hpp"
#include "testing/nginx.hpp"
#include "testing/proxy_peers.hpp"

#include <benchmark/benchmark.h>

#include <deque>

namespace {

namespace f = tarvix::foundation;
namespace px = tarvix::pages::proxies;
namespace ts = krav::testsupport;

// The upper limit for the count passed to test and failures, which take the first names of this
// list.
constexpr int kNodes = 1000;
constexpr const char* kKey = "loopback-bench-key";

struct World final : tarvix::core::testing::AppWorld {
  void TestBody() override {}
  ts::Nginx web;
  std::vector<std::unique_ptr<ts::ProxyPeer>> ss;
  std::vector<std::string> names;
  std::string url;
  // The servers come up before the document is written, because their ports go into it. The
  // profile is stored and made current before the core starts. Any false ends the process in
  // world().
  bool start() {
    SetUp();
    if (!web.Start(h.dir / "nginx")) return false;
    ts::WriteFile(web.Www() / "ok", "ok");
    url = web.Url("ok");
    for (int i = 0; i < 4; ++i) {
      auto p = std::make_unique<ts::ProxyPeer>();
      // The wait for the port keeps the core from meeting a server that is not listening yet.
      if (!p->process.Start({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(p->port), "-k", kKey, "-m",
                             "chacha20-ietf-poly1305"},
                            (p->dir / "peer.log").string()) ||
          !p->process.WaitForPort(p->port))
        return false;
      ss.push_back(std::move(p));
    }
    std::string doc = "proxies:\n", list;
    for (int i = 0; i < kNodes; ++i) {
      names.push_back("n" + std::to_string(i));
      doc += "  - {name: " + names.back() + ", type: ss, server: 127.0.0.1, port: " +
             std::to_string(ss[std::size_t(i % 4)]->port) + ", cipher: chacha20-ietf-poly1305, password: " + kKey +
             "}\n";
      list += (i ? ", " : "") + names.back();
    }
    doc += "proxy-groups:\n  - {name: Bulk, type: select, proxies: [" + list + "]}\n";
    doc += "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n";
    const auto stored = storeProfile("Bulk", doc);
    h.container.notifier(tarvix::state::currentProfileIdProvider).setState(stored.id);
    startCore();
    // A successful start is not enough: the groups can arrive later, so events are pumped until
    // they can be read.
    return h.run(app->updateStatus(true, true), std::chrono::seconds(40)) &&
           h.pumpUntil([&] { return !app->readGroups().empty(); }, std::chrono::seconds(20));
  }
  px::DelayTestServices services() { return px::delayTestServicesOf(h.container, *controller, *app); }
  // The first `count` nodes.
  bool test(const px::DelayTestServices& s, int count) {
    // count must not exceed names.size(), or the range would run past the end.
    std::vector<std::string> some(names.begin(), names.begin() + count);
    return h.run(px::testProxiesDelay(s, some, url), std::chrono::minutes(2));
  }
  // A node counts as failed when the URL has no results, the node has no entry, its entry is
  // empty, or its delay is zero or negative.
  int failures(int count) {
    // byName points into this local, so it has to stay in scope for the loop.
    const auto delays = h.container.read(tarvix::state::delayDataSourceProvider);
    const auto* byName = delays.find(url);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      const auto& n = names[std::size_t(i)];
      const auto* v = byName ? byName->find(n) : nullptr;
      if (!v || !*v || **v <= 0) ++failed;
    }
    return failed;
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    if (!made->start()) std::abort();
    return made;
  }();
  return *w;
}

// At most `cap` tests in flight; the others wait their turn in order.
px::DelayTestServices capped(px::DelayTestServices s, int cap) {
  // With a cap of 32 and 500 calls, 32 bring free down to 0 and 468 queue up. There is no lock, so
  // the tests must all resume on one thread.
  struct Turns {
    int free;
    std::deque<tarvix::core::Completion<bool>> waiting;
  };
  auto turns = std::make_shared<Turns>(Turns{cap, {}});
  // The original function is copied out before the member is replaced, so the wrapper calls it and
  // not itself.
  auto inner = s.testDelay;
  // A coroutine lambda keeps its captures in the lambda object, not in its frame, so the returned
  // services must live until the last test ends.
  s.testDelay = [turns, inner](std::string p, std::string u) -> QCoro::Task<krav::Result<f::Delay>> {
    if (turns->free == 0) {
      tarvix::core::Completion<bool> turn;
      // The queue holds a copy of turn, and completing that copy has to wake the wait on this one.
      turns->waiting.push_back(turn);
      co_await turn;
    } else {
      --turns->free;
    }
    auto r = co_await inner(std::move(p), std::move(u));
    if (!turns->waiting.empty()) {
      // A finished test hands its place straight to the oldest waiter, and free stays 0, so a
      // newcomer can't overtake the queue. The entry leaves the queue before complete, so code
      // woken by it finds the queue up to date.
      auto next = turns->waiting.front();
      turns->waiting.pop_front();
      next.complete(true);
    } else {
      ++turns->free;
    }
    co_return r;
  };
  return s;
}

// A cap of 0 leaves the services uncapped. failed_nodes is an average per iteration: 3 failures
// over 5 iterations show as 0.6.
void run(benchmark::State& state, int cap, int count = 500) {
  auto& w = world();
  auto services = w.services();
  if (cap > 0) services = capped(services, cap);
  int failed = 0;
  for (auto _ : state) {
    if (!w.test(services, count)) std::abort();
    failed += w.failures(count);
  }
  state.counters["failed_nodes"] = double(failed) / double(state.iterations());
}

void BM_Delay500AllAtOnce(benchmark::State& state) { run(state, 0); }
BENCHMARK(BM_Delay500AllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
void BM_Delay500Cap32(benchmark::State& state) { run(state, 32); }
BENCHMARK(BM_Delay500Cap32)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
void BM_Delay1000AllAtOnce(benchmark::State& state) { run(state, 0, 1000); }
BENCHMARK(BM_Delay1000AllAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Tests n0 alone; such a short run gets 50 iterations instead of 5.
void BM_OneUrlTestRoundTrip(benchmark::State& state) { run(state, 0, 1); }
BENCHMARK(BM_OneUrlTestRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
