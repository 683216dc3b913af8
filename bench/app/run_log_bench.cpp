// The run log's grouping of an 800-line log (the most the page reads: a
// stamped line, now and then a stack of continuation lines) against its
// anchor in the same run: a bare split of the same text at line breaks.
#include "panel/run_log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string logText() {
  std::string text;
  for (int i = 0; i < 800; ++i) {
    if (i % 40 == 39) {
      text += "    at frame_" + std::to_string(i) + " (core.cpp:" + std::to_string(100 + i) + ")\n";
      continue;
    }
    const char* level = i % 10 == 0 ? "ERROR" : i % 7 == 0 ? "WARN" : "INFO";
    text += "2026-12-17 09:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + ".123 [" + level +
            "] [core] a line of the app's log with some words in it, number " + std::to_string(i) + "\n";
  }
  return text;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

void BM_BareSplit800(benchmark::State& state) {
  const std::string text = logText();
  for (auto _ : state) benchmark::DoNotOptimize(split(text));
}
BENCHMARK(BM_BareSplit800);

void BM_RunLogGroup800(benchmark::State& state) {
  const std::string text = logText();
  for (auto _ : state) {
    auto entries = tarvix::panel::groupRunLog(split(text));
    benchmark::DoNotOptimize(tarvix::panel::visibleEntries(entries, true));
  }
}
BENCHMARK(BM_RunLogGroup800);

}  // namespace
