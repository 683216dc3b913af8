// Panel bodies: the format guess and the address scan of a 64 KB plain
// notice (mixed Latin and CJK, an address every few lines) against the
// same two expressions run by std::regex (ECMAScript; Latin-only class,
// as std::regex has no Unicode ranges), and a whole rendering of a 16 KB
// Markdown notice into the cleaned document's HTML.
#include "widgets/linkify.hpp"
#include "widgets/rich_text.hpp"

#include <benchmark/benchmark.h>

#include <QtGui/QGuiApplication>

#include <regex>
#include <string>

namespace {

using namespace tarvix::widgets;

// Adds whole lines, so the result can exceed the asked size by less than one line. Sizes are UTF-8
// bytes, not characters. Each cycle of four lines holds three addresses.
std::string plainNotice(std::size_t bytes) {
  const std::string lines[] = {
      "Dear users, the nodes in the east region restart tonight at 02:00.\n",
      "详情请访问 https://status.example/east，感谢理解。\n",
      "Mirror (www.mirror.example/notice) stays up; see http://help.example/faq.\n",
      "If the app does not reconnect, restart it and pick another node.\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += lines[i % 4];
  return out;
}

// Both scans run on the same text, and their results go to DoNotOptimize so that the work isn't
// dropped.
void BM_ScanOurs(benchmark::State& state) {
  const std::string text = plainNotice(64 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(detectContentFormat(text));
    benchmark::DoNotOptimize(linkifySpans(text).size());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ScanOurs);

void BM_ScanStdRegex(benchmark::State& state) {
  const std::string text = plainNotice(64 * 1024);
  // The closing word boundary keeps a longer tag name from matching: <p> counts, <param> does not.
  const std::regex html(
      R"(<(h[1-6]|p|br|ul|ol|li|div|span|strong|b|em|i|a|img|table|thead|tbody|tr|th|td|blockquote|pre|code|hr)\b)",
      std::regex::icase);
  // multiline lets ^ match at each line start, so a heading or list mark below the first line
  // counts too.
  const std::regex markdown(R"((^#{1,6}\s|^\*{1,3}[^*]|\*\*[^*]+\*\*|__[^_]+__|^\s*[-*+]\s|^\d+\.\s|\[.+?\]\(.+?\)|```|`[^`]+`))",
                            std::regex::multiline);
  // This class works on bytes and stops only at whitespace, quotes, backslashes and angle
  // brackets, so in the Chinese line the match runs on through the full-width comma to the line's
  // end.
  const std::regex address(R"((?:https?://|www\.)[^\s"\\<>]+)", std::regex::icase);
  for (auto _ : state) {
    // The notice holds neither tags nor Markdown marks, so the first search fails and the second
    // also has to scan the whole text.
    benchmark::DoNotOptimize(std::regex_search(text, html) || std::regex_search(text, markdown));
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator(); ++it) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ScanStdRegex);

void BM_RenderMarkdown(benchmark::State& state) {
  // Qt keeps a reference to argc and uses argv for the application's whole life, hence the
  // statics.
  static int argc = 1;
  static char name[] = "tarvix_rich_text_bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) {
    // The platform is read when the application is constructed, so it must be set before; a value
    // already present wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
  }
  QString text;
  while (text.size() < 16 * 1024)
    text += QStringLiteral("## Notice\n\nNodes restart at **02:00**, see [status](https://status.example/x) "
                           "or run `status`.\n\n- one\n- two\n\n> thanks\n\n");
  for (auto _ : state) benchmark::DoNotOptimize(renderRichContent(text).html.size());
  // QString sizes count UTF-16 units of two bytes, hence the factor: 16,384 units count as 32,768
  // bytes.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()) * 2);
}
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
