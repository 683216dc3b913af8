// Opening a 5 MB profile (50,000 rules) in the code editor against
// QTextDocument::setPlainText without a highlighter: the controller's load
// (text, highlighting, line shapes, fold regions, the opening mark) beside
// a bare document, and the whole EditorPage made with the text beside a
// plain TextEdit in the same font given it. Each round lays the document out, as the view
// does to size itself.
#include "pages/editor/editor_qml.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <benchmark/benchmark.h>

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextDocument>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <memory>

namespace {

using tarvix::pages::editor::EditorController;

// All the benchmarks share one application, one QML engine and one cached profile text, each made
// on first use. The document benchmarks build a fresh QTextDocument per round, bare or driven by
// an EditorController, while the page benchmarks hand a QML snippet to makeItem, which creates the
// item over and over. Each path calls engine() before it touches a document or a component,
// because text layout and fonts need a living QGuiApplication.
QQmlEngine& engine() {
  // QGuiApplication keeps references to argc and argv for its whole life, so they are static
  // rather than locals.
  static int argc = 1;
  static char name[] = "tarvix_editor_bench";
  static char* argv[] = {name, nullptr};
  static QQmlEngine* e = [] {
    // The platform plugin is chosen while the application is constructed, so the variable has to
    // be set before that. A platform given from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
    new QGuiApplication(argc, argv);
    // Static because GlobalState receives a pointer to it and is used beyond this lambda.
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    auto* made = new QQmlEngine;
    made->addImportPath(QStringLiteral("qrc:/qt/qml"));
    return made;
  }();
  return *e;
}

// A profile of about 5 MB: a few proxies and groups, then 50,000 rules.
const QString& profile() {
  static const QString text = [] {
    QString t;
    // A rule line is 102 characters, so 50,000 of them take 5,100,000; the reserve leaves 200,000
    // for the head and avoids regrowing the string.
    t.reserve(5'300'000);
    t += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
    for (int i = 0; i < 20; ++i)
      t += QStringLiteral("  - name: \"node-%1\"\n    type: ss\n    server: 10.0.%1.1\n    port: 8388\n"
                          "    cipher: aes-128-gcm\n    password: \"secret-%1\"\n").arg(i);
    t += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [node-0, node-1, DIRECT]\nrules:\n";
    // The index is padded to six digits, so rule 7 becomes service-000007 and all rule lines have
    // equal length.
    for (int i = 0; i < 50'000; ++i)
      t += QStringLiteral("  - DOMAIN-SUFFIX,service-%1.subdomain-of-a-long-name.example.com,Proxy # rule %1 of the list\n")
               .arg(i, 6, 10, QLatin1Char('0'));
    t += "  - MATCH,DIRECT\n";
    return t;
  }();
  return text;
}

void BM_DocumentSetPlainText(benchmark::State& state) {
  engine();
  for (auto _ : state) {
    QTextDocument doc;
    doc.setPlainText(profile());
    // Qt lays text out lazily; asking for the size forces it to finish the whole document.
    benchmark::DoNotOptimize(doc.documentLayout()->documentSize());
  }
  // QString holds UTF-16, two bytes a character, so the 5.1 million characters count as about 10.2
  // MB a round.
  state.SetBytesProcessed(int64_t(state.iterations()) * profile().size() * 2);
}

void BM_EditorControllerLoad(benchmark::State& state) {
  engine();
  for (auto _ : state) {
    QTextDocument doc;
    // Declared after the document, so it is destroyed first and never outlives the document it was
    // given. Both destructions fall inside the timed round.
    EditorController controller;
    controller.setTextDocument(&doc);
    controller.setLanguages({QStringLiteral("yaml")});
    controller.load(profile());
    benchmark::DoNotOptimize(doc.documentLayout()->documentSize());
    if (controller.regions().empty()) state.SkipWithError("no fold regions");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * profile().size() * 2);
}

// Closing: the document and its highlighter go (the page's release).
void BM_EditorControllerClose(benchmark::State& state) {
  engine();
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<QTextDocument>();
    auto controller = std::make_unique<EditorController>();
    controller->setTextDocument(doc.get());
    controller->setLanguages({QStringLiteral("yaml")});
    controller->load(profile());
    // Finishes the layout while the clock is stopped, so that the timed part tears down a fully
    // laid out document.
    doc->documentLayout()->documentSize();
    state.ResumeTiming();
    // The controller was given a raw pointer to the document, so it goes first.
    controller.reset();
    doc.reset();
  }
}

// Compiles the snippet once, outside the loop, so a round times creating and destroying the item
// but not parsing the QML. The root object must have an initialText property, which is set before
// its creation completes. The URL only names the snippet in errors and serves as its base for
// relative paths; no file needs to exist there. A snippet that does not compile skips the
// benchmark with the QML error text.
void makeItem(benchmark::State& state, const QByteArray& qml, const char* name) {
  QQmlComponent component(&engine());
  component.setData(qml, QUrl(QStringLiteral("qrc:/bench/%1.qml").arg(name)));
  if (!component.isReady()) {
    state.SkipWithError(component.errorString().toUtf8().constData());
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<QObject> item(component.createWithInitialProperties({{"initialText", profile()}}));
    benchmark::DoNotOptimize(item.get());
  }
}

void BM_PlainTextEdit(benchmark::State& state) {
  makeItem(state,
           "import QtQuick\nimport Tarvix.Pages.Editor\nTextEdit { property string initialText; width: 800;"
           " height: 600; textFormat: TextEdit.PlainText; wrapMode: TextEdit.NoWrap;"
           " font.family: EditorSupport.fontFamily; font.pixelSize: 16; text: initialText }\n",
           "plain");
}

void BM_EditorPage(benchmark::State& state) {
  makeItem(state,
           "import QtQuick\nimport Tarvix.Pages.Editor\nEditorPage { width: 800; height: 600;"
           " languages: [\"yaml\"]; saveCallback: function () {} }\n",
           "page");
}

// The page without a language: what the highlighting adds to the page.
void BM_EditorPageNoHighlight(benchmark::State& state) {
  makeItem(state,
           "import QtQuick\nimport Tarvix.Pages.Editor\nEditorPage { width: 800; height: 600;"
           " saveCallback: function () {} }\n",
           "unlit");
}

// A round handles megabytes of text, so each benchmark runs for at least two seconds to gather
// enough rounds.
BENCHMARK(BM_DocumentSetPlainText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EditorControllerLoad)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EditorControllerClose)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainTextEdit)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EditorPageNoHighlight)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EditorPage)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
