// Emoji runs of 10,000 proxy names (flags, keycaps, ZWJ sequences, CJK and
// plain ones) against a bare QTextBoundaryFinder walk over the same
// grapheme clusters, the segmentation without the runs' strings, and the
// rich text EmojiText draws.
#include "widgets/emoji_runs.hpp"
#include "widgets/emoji_text.hpp"

#include <benchmark/benchmark.h>

#include <QtCore/QStringList>
#include <QtCore/QTextBoundaryFinder>

namespace {

using namespace tarvix::widgets;

// Four loops walk the same cached list and report names per second, which makes their rates
// directly comparable. Each adds up a count (runs, clusters or characters) and hands it to
// DoNotOptimize, so the work cannot be dropped as unused. The list cycles through six shapes:
// 1,667 names of each of the first four and 1,666 of each of the last two.
const QStringList& names() {
  static const QStringList made = [] {
    const QStringList shapes{QStringLiteral("🇯🇵 Tokyo %1"), QStringLiteral("🇺🇸 Los Angeles IPLC %1 👩‍💻"),
                             QStringLiteral("香港 HKT %1 🇭🇰"), QStringLiteral("Relay %1 1️⃣ fast"),
                             QStringLiteral("Plain node number %1"), QStringLiteral("🏳️‍🌈 Берлин %1 ✈️")};
    QStringList out;
    // The index picks the shape and is also the number in the name: 7 % 6 is 1, so name 7 is the
    // Los Angeles one with a 7 in it.
    for (int i = 0; i < 10000; ++i) out << shapes[i % shapes.size()].arg(i);
    return out;
  }();
  return made;
}

void BM_EmojiRuns(benchmark::State& state) {
  for (auto _ : state) {
    qsizetype runs = 0;
    for (const auto& name : names()) runs += emojiTextRuns(name).size();
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(BM_EmojiRuns)->Unit(benchmark::kMillisecond);

// The segmentation alone, without the runs' strings.
void BM_EmojiRunsCore(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t runs = 0;
    // QString already stores UTF-16, so the cast passes its characters on without a copy; the size
    // is in code units, not visible characters.
    for (const auto& name : names())
      runs += emojiRuns({reinterpret_cast<const char16_t*>(name.utf16()), std::size_t(name.size())}).size();
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(BM_EmojiRunsCore)->Unit(benchmark::kMillisecond);

void BM_BoundaryFinderOnly(benchmark::State& state) {
  for (auto _ : state) {
    qsizetype clusters = 0;
    for (const auto& name : names()) {
      // The finder starts at position 0 and returns -1 once past the end, so each boundary found
      // closes one cluster: "ab" gives 1 and 2, hence two. A flag is four code units but counts
      // once.
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
      while (finder.toNextBoundary() >= 0) ++clusters;
    }
    benchmark::DoNotOptimize(clusters);
  }
  state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(BM_BoundaryFinderOnly)->Unit(benchmark::kMillisecond);

void BM_EmojiRichText(benchmark::State& state) {
  for (auto _ : state) {
    qsizetype length = 0;
    // Adds up the length of the generated text, in UTF-16 units.
    for (const auto& name : names()) length += emojiRichText(name).size();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(BM_EmojiRichText)->Unit(benchmark::kMillisecond);

}  // namespace
