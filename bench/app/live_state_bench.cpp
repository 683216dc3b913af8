// The requests page under 5,000 events a second (interface-thread time per
// event: the buffer append, the page's copy, its throttled refresh) against
// a bare BoundedList append; decoding a getConnections answer of 5,000
// connections against Boost.JSON's parse of the same text.
#include "core/timing.hpp"
#include "foundation/channel.hpp"
#include "foundation/json.hpp"
#include "shell/live_state.hpp"
#include "state/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

namespace f = tarvix::foundation;
namespace state = tarvix::state;
using namespace std::chrono_literals;

namespace {

// Builds a record that depends only on its index, so both sides of each comparison get the same
// data. The first pair appends such records to a bounded buffer, once through the container with a
// page attached and a manual scheduler, once to the list alone. The second pair starts from one
// serialized answer: both parse it, and the decoder goes on to turn each element into a
// TrackerInfo, so the gap between them is mostly that conversion.
f::TrackerInfo tracker(int i) {
  f::TrackerInfo t;
  // The large base keeps the last group at twelve digits, as in a UUID: index 4095 gives
  // 100000004095.
  t.id = "7c4a8d09-ca37-4b7e-9b1e-" + std::to_string(100000000000 + i);
  t.upload = 1024 * i;
  t.download = 4096 * i;
  t.metadata.network = "tcp";
  t.metadata.host = "host" + std::to_string(i % 300) + ".example.test";
  t.metadata.sourceIP = "192.168.1.20";
  // The remainder keeps ports between 40000 and 59999, below the 65535 limit.
  t.metadata.sourcePort = std::to_string(40000 + i % 20000);
  t.metadata.destinationIP = "203.0.113." + std::to_string(i % 250);
  t.metadata.destinationPort = "443";
  t.metadata.process = "firefox";
  t.chains = {"Proxy", "HK 01"};
  t.rule = "DomainSuffix";
  t.rulePayload = "example.test";
  return t;
}

// 5,000 events a second: 200 µs of scheduler time between two.
void BM_RequestsPageEvent(benchmark::State& s) {
  auto sched = std::make_shared<state::ManualScheduler>();
  state::Container c({}, sched);
  // The same bound of 1,000 as in the bare list below, so the two costs can be compared.
  c.notifier(state::requestsProvider).setState(f::BoundedList<f::TrackerInfo>(1000));
  tarvix::core::Throttler throttler(*sched);
  tarvix::shell::RequestsPageState page(c, throttler, tarvix::shell::afterFrameOn(*sched));
  auto& buffer = c.notifier(state::requestsProvider);
  int i = 0;
  // Filled beforehand so that every timed append also has to push out an old entry.
  for (int k = 0; k < 1000; ++k) buffer.appendBounded(tracker(i++));  // a full buffer
  // Lets refreshes left over from the filling run before the clock starts.
  sched->advance(1s);
  std::vector<f::TrackerInfo> events;
  // Prepared ahead so that building the strings is not timed. The count is a power of two, which
  // lets the mask wrap the index: 4095 is the last record and 4096 goes back to 0.
  for (int k = 0; k < 4096; ++k) events.push_back(tracker(k));
  for (auto _ : s) {
    buffer.appendBounded(events[std::size_t(i++) & 4095]);
    // Scheduled work that falls due runs inside this call, so its cost is spread over the events;
    // 5,000 rounds make up one second.
    sched->advance(200us);
  }
  s.counters["refreshes"] = page.model().resets();
}
BENCHMARK(BM_RequestsPageEvent);

void BM_BareBoundedListAppend(benchmark::State& s) {
  f::BoundedList<f::TrackerInfo> list(1000);
  std::vector<f::TrackerInfo> events;
  for (int k = 0; k < 4096; ++k) events.push_back(tracker(k));
  int i = 0;
  for (auto _ : s) list.add(events[std::size_t(i++) & 4095]);
  benchmark::DoNotOptimize(list.size());
}
BENCHMARK(BM_BareBoundedListAppend);

std::string connectionsAnswer() {
  boost::json::array list;
  for (int i = 0; i < 5000; ++i) list.push_back(f::toJson(tracker(i)));
  boost::json::object o;
  o["connections"] = std::move(list);
  o["downloadTotal"] = 1;
  o["uploadTotal"] = 2;
  return boost::json::serialize(o);
}

// The steps of CoreController::getConnections after the reply.
void BM_DecodeConnections(benchmark::State& s) {
  // Serialized before the loop, so only the reading is timed.
  std::string text = connectionsAnswer();
  for (auto _ : s) {
    auto v = f::parseJson(text);
    std::vector<f::TrackerInfo> out;
    // The text was written by toJson just before, so the key and each conversion are taken as
    // present without a check.
    for (const auto& e : v->get_object().at("connections").get_array()) out.push_back(*f::fromJson<f::TrackerInfo>(e));
    benchmark::DoNotOptimize(out.data());
  }
  s.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeConnections)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& s) {
  std::string text = connectionsAnswer();
  for (auto _ : s) benchmark::DoNotOptimize(boost::json::parse(text));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
