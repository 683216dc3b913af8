// A 1,000-message ticket thread read into its page model (parse, strict
// ticket reading with the date forms, the messages model filled) against
// its anchor in the same run: a bare Boost.JSON parse of the same answer.
#include "panel/panel_records.hpp"
#include "panel/tickets_qml.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <QtCore/QCoreApplication>

#include <string>

namespace {

std::string threadAnswer() {
  boost::json::array messages;
  for (int i = 0; i < 1000; ++i) {
    boost::json::object m{{"id", i}, {"user_id", i % 2 ? 0 : 7}, {"is_me", i % 2 == 0},
                          {"message", "Node B drops after a few minutes; logs attached, attempt " + std::to_string(i)}};
    // Both date forms the panels send.
    if (i % 2) m["created_at"] = 1700000000 + i * 60;
    else m["created_at"] = "2024-05-01 08:" + std::to_string(10 + i % 50) + ":00";
    messages.push_back(std::move(m));
  }
  boost::json::object ticket{{"id", 42}, {"subject", "Connection drops"}, {"level", 2}, {"status", 0},
                             {"reply_status", 1}, {"created_at", 1700000000}, {"message", std::move(messages)}};
  return boost::json::serialize(boost::json::object{{"status", 1}, {"msg", "ok"}, {"data", std::move(ticket)}});
}

const std::string& answer() {
  static const std::string a = threadAnswer();
  return a;
}

void BM_TicketThreadIntoModel(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "tarvix_panel_bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  tarvix::panel::TicketMessagesModel model;
  for (auto _ : state) {
    auto v = boost::json::parse(answer());
    auto ticket = tarvix::panel::ticketFromJson(v.as_object().at("data"), 1800000000);
    if (!ticket) state.SkipWithError("unreadable");
    model.reset(std::move(ticket->messages));
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_TicketThreadIntoModel);

void BM_TicketThreadBareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(answer());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_TicketThreadBareParse);

}  // namespace
