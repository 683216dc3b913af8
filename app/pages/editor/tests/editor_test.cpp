// The editor's lexers and fold regions (plain C++), and its controller over
// a real QTextDocument: opening text, save enablement, history, folds, the
// imports through their seams (a file on disk, a loopback HTTP server).
#include "pages/editor/code_lexer.hpp"
#include "pages/editor/editor_qml.hpp"
#include "pages/editor/highlighter.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <gtest/gtest.h>

#include <fstream>

namespace tarvix::pages::editor {
namespace {

// A QGuiApplication for the document layouts (fonts), made once.
QGuiApplication& app() {
  // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so all three
  // must be static rather than locals of this function.
  static int argc = 1;
  static char name[] = "editor_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    // The platform plugin is picked while the application is constructed, so the variable has to
    // be set before the next line. "offscreen" lets the tests run where there is no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *instance;
}

// Lexes one line starting from the given state and returns its spans. The state to hand to the
// following line goes to next, which the single-line tests leave null.
std::vector<Span> lex(Language language, std::u16string_view line, int state = kStartState, int* next = nullptr) {
  std::vector<Span> spans;
  const int end = lexLine(language, line, state, spans);
  if (next) *next = end;
  return spans;
}

// The spans as "token:text" words, for readable expectations.
std::string describe(std::u16string_view line, const std::vector<Span>& spans) {
  // Indexed by the token's integer value, so the order here must stay that of the Token enum; a
  // token inserted in the middle would shift every later name.
  static const char* names[] = {"comment", "keyword", "string", "number", "literal", "attr", "builtIn", "meta",
                                "bullet", "type", "symbol", "regexp", "title", "subst", "punct"};
  std::string out;
  for (const Span& s : spans) {
    if (!out.empty()) out += ' ';
    out += names[int(s.token)];
    out += ':';
    // Start and length count UTF-16 units of the line. Characters outside ASCII print as '?', so
    // an expectation shows how many there are but not which.
    for (char16_t c : line.substr(std::size_t(s.start), std::size_t(s.length))) out += char(c < 0x80 ? c : '?');
  }
  return out;
}

// An expected text of "" means the line gives no spans at all.
struct LexCase {
  Language language;
  std::u16string line;
  std::string expected;
};

TEST(CodeLexer, TokensOfOneLine) {
  // Text without a token gets no span, so plain JavaScript names and operators such as "=>" are
  // missing from the expected words. "x = a / b / c" must give nothing: after a name the slash
  // divides, while after "[" it opens a regexp. In YAML a "#" starts a comment only after a blank,
  // so the one inside the URL stays in the string, and 12:30 is a string although it begins like a
  // number.
  const LexCase cases[] = {
      {Language::yaml, u"mixed-port: 7890", "attr:mixed-port punct:: number:7890"},
      {Language::yaml, u"allow-lan: true # on", "attr:allow-lan punct:: literal:true comment:# on"},
      {Language::yaml, u"  - DOMAIN-SUFFIX,google.com,Proxy", "bullet:- string:DOMAIN-SUFFIX,google.com,Proxy"},
      {Language::yaml, u"- name: \"HK 01\"", "bullet:- attr:name punct:: string:\"HK 01\""},
      {Language::yaml, u"'quoted key': 'it''s'", "attr:'quoted key' punct:: string:'it''s'"},
      {Language::yaml, u"url: http://a.example/x#frag", "attr:url punct:: string:http://a.example/x#frag"},
      {Language::yaml, u"ports: [80, 443] # web", "attr:ports punct:: punct:[ number:80 punct:, number:443 punct:] comment:# web"},
      {Language::yaml, u"opts: {tls: yes, n: ~}", "attr:opts punct:: punct:{ attr:tls punct:: literal:yes punct:, attr:n punct:: literal:~ punct:}"},
      {Language::yaml, u"base: &b !!map", "attr:base punct:: type:&b type:!!map"},
      {Language::yaml, u"<<: *b", "attr:<< punct:: symbol:*b"},
      {Language::yaml, u"--- # doc", "meta:--- comment:# doc"},
      {Language::yaml, u"%YAML 1.2", "meta:%YAML 1.2"},
      {Language::yaml, u"ratio: -1.5e3", "attr:ratio punct:: number:-1.5e3"},
      {Language::yaml, u"time: 12:30", "attr:time punct:: string:12:30"},
      {Language::yaml, u"# only a comment", "comment:# only a comment"},
      {Language::javaScript, u"const main = (config) => { return config; } // done",
       "keyword:const punct:( punct:) punct:{ keyword:return punct:; punct:} comment:// done"},
      {Language::javaScript, u"function main(c) { c.rules = [/^a\\/b/i, 0x1F, 2n]; }",
       "keyword:function title:main punct:( punct:) punct:{ punct:[ regexp:/^a\\/b/i punct:, number:0x1F punct:, number:2n punct:] punct:; punct:}"},
      {Language::javaScript, u"x = a / b / c", ""},
      {Language::javaScript, u"console.log(`n=${n + 1}!`, null)",
       "builtIn:console punct:( string:`n= subst:${n + 1} string:!` punct:, literal:null punct:)"},
      {Language::javaScript, u"s = 'a\"b' + \"c'd\"", "string:'a\"b' string:\"c'd\""},
      {Language::json, u"{\"port\": 7890, \"on\": true, \"name\": \"x\"}",
       "punct:{ attr:\"port\" punct:: number:7890 punct:, attr:\"on\" punct:: literal:true punct:, attr:\"name\" punct:: string:\"x\" punct:}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(c.line, lex(c.language, c.line)), c.expected)
        << std::string(c.line.begin(), c.line.end()).c_str();
}

// Constructs that span lines: the state one line hands to the next.
TEST(CodeLexer, StateCarriesAcrossLines) {
  struct Step {
    std::u16string line;
    std::string expected;
  };
  // A block scalar runs while lines are indented deeper than its key: "cmd" sits at 2, so the text
  // at 4 is a string and "type" at 2 is a key again. An empty line gives no span and does not end
  // the block. Open quotes, flow brackets, comments, template strings and a backslash at the
  // line's end are carried over in the same way.
  const std::vector<std::pair<Language, std::vector<Step>>> documents = {
      {Language::yaml,
       {{u"script: |", "attr:script punct:: meta:|"},
        {u"  a: 1 # not a key", "string:a: 1 # not a key"},
        {u"", ""},
        {u"    - nor a bullet", "string:- nor a bullet"},
        {u"next: 2", "attr:next punct:: number:2"}}},
      {Language::yaml,
       {{u"- name: x", "bullet:- attr:name punct:: string:x"},
        {u"  cmd: >-", "attr:cmd punct:: meta:>-"},
        {u"    folded text", "string:folded text"},
        {u"  type: ss", "attr:type punct:: string:ss"}}},
      {Language::yaml,
       {{u"msg: \"first", "attr:msg punct:: string:\"first"},
        {u"  second\" # c", "string:  second\" comment:# c"},
        {u"rules: [a,", "attr:rules punct:: punct:[ string:a punct:,"},
        {u"  b]", "string:b punct:]"},
        {u"x: 1", "attr:x punct:: number:1"}}},
      {Language::javaScript,
       {{u"/* a", "comment:/* a"},
        {u"   b */ let t = `x", "comment:   b */ keyword:let string:`x"},
        {u"y` + 'c\\", "string:y` string:'c\\"},
        {u"d'", "string:d'"},
        {u"return 1", "keyword:return number:1"}}},
  };
  for (const auto& [language, steps] : documents) {
    // Each document starts afresh; within it the state of one step feeds the next, so a wrong
    // state shows up as wrong tokens on the line after it.
    int state = kStartState;
    for (const Step& step : steps) {
      int next = 0;
      const auto spans = lex(language, step.line, state, &next);
      EXPECT_EQ(describe(step.line, spans), step.expected) << std::string(step.line.begin(), step.line.end()).c_str();
      state = next;
    }
    // Every document closes what it opens, so the lexer must be back at the start state; a
    // leftover here would colour the following lines wrongly.
    EXPECT_EQ(state, kStartState);
  }
}

// Lexes the whole text with the state passed from line to line, reduces each line to its shape and
// builds the regions from the shapes alone. The state matters here too: without it a bracket
// inside a comment spanning lines would look like code.
std::vector<FoldRegion> folds(Language language, const std::vector<std::u16string>& text) {
  std::vector<LineShape> shapes;
  int state = kStartState;
  for (const auto& line : text) {
    std::vector<Span> spans;
    state = lexLine(language, line, state, spans);
    shapes.push_back(lineShape(line, spans));
  }
  return foldRegions(language, shapes);
}

TEST(CodeLexer, FoldRegions) {
  // YAML by indentation: a key's sequence at its own indentation folds, a
  // trailing blank or comment line stays out, a block scalar folds.
  EXPECT_EQ(folds(Language::yaml, {u"port: 1",         // 0
                                   u"proxies:",        // 1
                                   u"- name: a",       // 2
                                   u"  type: ss",      // 3
                                   u"  # note",        // 4
                                   u"- name: b",       // 5
                                   u"",                // 6
                                   u"script: |",       // 7
                                   u"  one",           // 8
                                   u"",                // 9
                                   u"  two",           // 10
                                   u"# end"}),         // 11
            (std::vector<FoldRegion>{{1, 5}, {2, 3}, {7, 10}}));
  // JavaScript and JSON by brackets, the closing line left visible;
  // brackets in strings and comments do not count.
  EXPECT_EQ(folds(Language::javaScript, {u"function main(c) {",  // 0
                                         u"  const s = '{';",    // 1
                                         u"  if (c) {",          // 2
                                         u"    x()",             // 3
                                         u"  } // }",            // 4
                                         u"  return [",          // 5
                                         u"    1]",              // 6
                                         u"}"}),                 // 7
            (std::vector<FoldRegion>{{0, 6}, {2, 3}}));
  // The brace opened on 0 closes on 5 and gives {0, 4}; the bracket opened on 1 closes on 4 and
  // gives {1, 3}.
  EXPECT_EQ(folds(Language::json, {u"{", u"  \"a\": [", u"    1,", u"    2", u"  ]", u"}"}),
            (std::vector<FoldRegion>{{0, 4}, {1, 3}}));
  // Unbalanced brackets fold what they can and nothing more.
  EXPECT_EQ(folds(Language::json, {u"]", u"{", u"  1", u"]", u"}"}), (std::vector<FoldRegion>{{1, 3}}));
}

// Each test gets a new document and controller. The edits below go to the document through a
// cursor of their own, not through the controller, so the controller has to learn of them from the
// document.
class EditorControllerTest : public ::testing::Test {
 protected:
  // The document is attached before any text is loaded; each test then calls load() with its own
  // opening text.
  void SetUp() override {
    controller.setTextDocument(&document);
    controller.setLanguages({QStringLiteral("yaml")});
  }
  void type(int position, const QString& text) {
    QTextCursor cursor(&document);
    cursor.setPosition(position);
    cursor.insertText(text);
  }
  // Removes the character before the position, so backspace(5) deletes the one at index 4.
  void backspace(int position) {
    QTextCursor cursor(&document);
    cursor.setPosition(position);
    cursor.deletePreviousChar();
  }
  // The application before the document, which takes its fonts from it.
  QGuiApplication& application = app();
  // Declared before the controller, so it is destroyed after it and the controller never outlives
  // the document it was given.
  QTextDocument document;
  EditorController controller;
};

TEST_F(EditorControllerTest, SaveFollowsTheDifferenceFromTheOpeningText) {
  // Opening never shows the save button for a moment.
  int flips = 0;
  // Connected before load(), so a change that is reverted within the call would be counted as
  // well; checking textDiffers() afterwards would miss it.
  QObject::connect(&controller, &EditorController::textDiffersChanged, [&] { ++flips; });
  controller.load(QStringLiteral("a: 1\nb: 2\n"));
  EXPECT_EQ(flips, 0);
  EXPECT_FALSE(controller.textDiffers());
  EXPECT_FALSE(controller.canUndo());
  EXPECT_FALSE(controller.canRedo());
  // The newline at the end opens a third, empty line.
  EXPECT_EQ(controller.lineCount(), 3);

  // The first line becomes "a: 10"; backspace(5) further down takes the same 0 away again.
  type(4, QStringLiteral("0"));
  EXPECT_TRUE(controller.textDiffers());
  EXPECT_TRUE(controller.canUndo());
  controller.undo();
  EXPECT_FALSE(controller.textDiffers());
  EXPECT_TRUE(controller.canRedo());
  controller.redo();
  EXPECT_TRUE(controller.textDiffers());
  // Typed back by hand (not undone): the same text again.
  backspace(5);
  EXPECT_FALSE(controller.textDiffers());
  // Same length, other text.
  type(0, QStringLiteral("x"));
  // After the "x" the line reads "xa: 1", and this removes the "a", leaving "x: 1". The length
  // equals that of the opening text, so comparing lengths alone would miss the difference.
  backspace(2);
  EXPECT_EQ(controller.text(), QStringLiteral("x: 1\nb: 2\n"));
  EXPECT_TRUE(controller.textDiffers());
}

TEST_F(EditorControllerTest, TextKeepsEveryCharacter) {
  // Non-breaking spaces and a line separator stay as they were; CRLF lines
  // are the document's lines, and the opening mark is what the editor holds.
  const QString text = QStringLiteral("k:\u00a0v\u2028w\r\nz\n");
  // QTextDocument::toPlainText() turns a non-breaking space into a plain one and a line separator
  // into a newline, so text read that way would fail the next check.
  controller.load(text);
  EXPECT_EQ(controller.text(), QStringLiteral("k:\u00a0v\u2028w\nz\n"));
  // The string passed in has a "\r" that the document no longer holds. Compared with that raw
  // string, a text just opened would already count as changed.
  EXPECT_FALSE(controller.textDiffers());
}

TEST_F(EditorControllerTest, ReplaceIsOneUndoStep) {
  controller.load(QStringLiteral("old: text\nmore: 1"));
  // A typed edit comes first to show that the replacement does not merge with it: the first undo
  // brings back the "#", the second removes it.
  type(0, QStringLiteral("#"));
  controller.replaceText(QString());
  EXPECT_EQ(controller.text(), QString());
  // A QTextDocument holds at least one block, so an empty text still counts as one line.
  EXPECT_EQ(controller.lineCount(), 1);
  controller.undo();
  EXPECT_EQ(controller.text(), QStringLiteral("#old: text\nmore: 1"));
  controller.undo();
  EXPECT_EQ(controller.text(), QStringLiteral("old: text\nmore: 1"));
  // Exactly two steps were on the stack; the loading itself is not one that can be undone.
  EXPECT_FALSE(controller.canUndo());
}

TEST_F(EditorControllerTest, HighlightsWithTheThemeColours) {
  controller.load(QStringLiteral("key: true # c"));
  // QSyntaxHighlighter puts its colours in the block's layout and leaves the document's own
  // character formats alone, so they have to be read from there.
  const auto formats = document.firstBlock().layout()->formats();
  // Gives the colour of the range covering the position, or the theme's foreground where there is
  // none. The mask drops the alpha byte, which the theme's constants do not have.
  auto colourAt = [&](int pos) {
    for (const auto& r : formats)
      if (pos >= r.start && pos < r.start + r.length) return r.format.foreground().color().rgb() & 0xffffff;
    return QRgb(HighlightTheme::kForeground);
  };
  EXPECT_EQ(colourAt(0), 0x986801u);   // key
  EXPECT_EQ(colourAt(5), 0x0184bbu);   // literal
  // Position 11 is the blank after "#"; it belongs to the comment's span like the letters.
  EXPECT_EQ(colourAt(11), 0xa0a1a7u);  // comment
  EXPECT_EQ(colourAt(3), HighlightTheme::kForeground);
}

TEST_F(EditorControllerTest, FoldingHidesLinesAndFollowsEdits) {
  controller.load(QStringLiteral("a:\n  b: 1\n  c:\n    d: 2\ne: 3"));
  // An ASSERT, since the line numbers used in the rest of the test depend on these two regions.
  ASSERT_EQ(controller.regions(), (std::vector<FoldRegion>{{0, 3}, {2, 3}}));
  auto visible = [&] {
    std::vector<int> lines;
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next())
      if (b.isVisible()) lines.push_back(b.blockNumber());
    return lines;
  };
  // Measures through the document's layout: a hidden line must take no space, which the visible
  // flag alone does not prove.
  auto height = [&](int line) {
    return document.documentLayout()->blockBoundingRect(document.findBlockByNumber(line)).height();
  };
  EXPECT_FALSE(controller.toggleFold(1));
  EXPECT_TRUE(controller.toggleFold(2));
  EXPECT_EQ(visible(), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(height(3), 0);
  EXPECT_TRUE(controller.toggleFold(0));
  EXPECT_EQ(visible(), (std::vector<int>{0, 4}));
  // Unfolding the outer region keeps the inner one folded.
  EXPECT_TRUE(controller.toggleFold(0));
  EXPECT_EQ(visible(), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_GT(height(1), 0);
  // An edit inside a line outside the fold keeps it; the caret reaching a
  // hidden line shows it.
  type(document.findBlockByNumber(4).position() + 4, QStringLiteral("0"));
  EXPECT_TRUE(controller.isFolded(2));
  controller.reveal(document.findBlockByNumber(3).position());
  EXPECT_FALSE(controller.isFolded(2));
  EXPECT_EQ(visible().size(), 5u);
  // A new line ends every fold and the regions follow after the pause.
  EXPECT_TRUE(controller.toggleFold(0));
  type(0, QStringLiteral("top: 1\n"));
  EXPECT_FALSE(controller.isFolded(0));
  EXPECT_EQ(visible().size(), 6u);
  // Does without waiting what the pause would bring. The regions {0, 3} and {2, 3} come back one
  // line lower.
  controller.refreshFolds();
  EXPECT_EQ(controller.regions(), (std::vector<FoldRegion>{{1, 4}, {3, 4}}));
}

// A result of nullopt means the bytes are not UTF-8. QString::fromUtf8() would put replacement
// characters there instead, and saving the text would then lose the original bytes.
TEST(EditorImport, StrictUtf8) {
  EXPECT_EQ(decodeUtf8Strict("a: \xc3\xa9"), QStringLiteral("a: \u00e9"));
  EXPECT_EQ(decodeUtf8Strict(""), QString());
  // A byte order mark is kept as a character and not stripped.
  EXPECT_EQ(decodeUtf8Strict("\xef\xbb\xbfx"), QStringLiteral("\ufeffx"));
  // In turn: a byte that never occurs in UTF-8, a sequence cut short, an overlong form, an encoded
  // surrogate and a code point above U+10FFFF.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_EQ(decodeUtf8Strict(bad), std::nullopt) << bad;
}

TEST_F(EditorControllerTest, FileImport) {
  QTemporaryDir dir;
  const std::string good = (dir.path() + "/good.yaml").toStdString();
  const std::string bad = (dir.path() + "/bad.yaml").toStdString();
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the import reads them.
  std::ofstream(good, std::ios::binary) << "new: \xc3\xa9\n";
  std::ofstream(bad, std::ios::binary) << "new: \xff\n";
  std::optional<std::string> chosen;
  // The dialog is set for the class, not for this controller, and refers to the local chosen; it
  // therefore has to be reset before the test ends.
  EditorController::setOpenDialog([&] { return chosen; });

  controller.load(QStringLiteral("old: 1"));
  // An empty result stands for a cancelled dialog as well as for success, so the text has to be
  // checked to tell them apart.
  EXPECT_EQ(controller.importFile(), QString());  // cancelled
  EXPECT_EQ(controller.text(), QStringLiteral("old: 1"));
  chosen = bad;
  EXPECT_NE(controller.importFile(), QString());
  EXPECT_EQ(controller.text(), QStringLiteral("old: 1"));
  // A failed import must not leave an empty step on the undo stack either.
  EXPECT_FALSE(controller.canUndo());
  chosen = dir.path().toStdString() + "/missing";
  EXPECT_NE(controller.importFile(), QString());
  chosen = good;
  EXPECT_EQ(controller.importFile(), QString());
  EXPECT_EQ(controller.text(), QStringLiteral("new: \u00e9\n"));
  controller.undo();
  EXPECT_EQ(controller.text(), QStringLiteral("old: 1"));
  EditorController::setOpenDialog(nullptr);
}

// A loopback HTTP server: each path answers with its status and body.
class TinyServer {
 public:
  TinyServer() {
    // Port 0 lets the system pick a free one, so parallel runs do not collide; url() asks the
    // server for the number.
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the loop takes them until none is
      // left.
      while (QTcpSocket* s = server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const QByteArray head = s->readAll();
          // The request begins like "GET /rules HTTP/1.1"; split at blanks, item 1 is the path.
          const QByteArray path = head.split(' ').value(1);
          const auto [status, body] = routes.value(path, {404, QByteArray("missing")});
          s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          // Closes only after the bytes written above have gone out.
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path); }
  QTcpServer server;
  QHash<QByteArray, std::pair<int, QByteArray>> routes;
};

// The fetcher a test gives the page: QNetworkAccessManager, failing on a
// status that is not 2xx.
TextFetcher loopbackFetcher(QNetworkAccessManager& manager) {
  // Holds the manager by reference, so the fetcher must be taken back before the manager is
  // destroyed.
  return [&manager](const std::string& url, std::function<void(TextFetchResult)> done) {
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
      // The reply is still emitting its signal here, so it may only be deleted later, from the
      // event loop.
      reply->deleteLater();
      // QNetworkAccessManager reports a status such as 404 as an error of the reply, so it ends
      // here and its body is never used as text.
      if (reply->error() != QNetworkReply::NoError) return done(krav::Error::New(reply->errorString().toStdString()));
      const QByteArray body = reply->readAll();
      // An empty body is a success without a text, passed as an empty optional and so kept apart
      // from an error.
      done(body.isEmpty() ? std::optional<std::string>() : std::optional<std::string>(body.toStdString()));
    });
  };
}

TEST_F(EditorControllerTest, UrlImport) {
  TinyServer server;
  server.routes["/empty"] = {200, QByteArray()};
  server.routes["/rules"] = {200, QByteArray("rules:\n  - MATCH,DIRECT\n")};
  QNetworkAccessManager manager;
  EditorController::setTextFetcher(loopbackFetcher(manager));
  // Runs one import to its end and returns the error it reported, empty on success.
  auto run = [&](const QString& url) {
    // Not empty at the start, so a signal that never came cannot pass for a success in the
    // comparisons with QString().
    QString error = QStringLiteral("(none)");
    QEventLoop loop;
    // Connected before the import starts, because an import may finish within importUrl() itself.
    auto link = QObject::connect(&controller, &EditorController::urlImportFinished, [&](const QString& e) {
      error = e;
      loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    controller.importUrl(url);
    // Entered only while the import is pending. A quit() before exec() has no effect, so after an
    // immediate finish the loop would sit until the timer ends it.
    if (controller.importing()) loop.exec();
    // The slot refers to locals of this call and must not stay connected for the next import.
    QObject::disconnect(link);
    return error;
  };
  controller.load(QStringLiteral("old: 1"));
  EXPECT_NE(run(server.url("/gone")), QString());
  EXPECT_EQ(controller.text(), QStringLiteral("old: 1"));
  EXPECT_FALSE(controller.importing());
  EXPECT_EQ(run(server.url("/rules")), QString());
  EXPECT_EQ(controller.text(), QStringLiteral("rules:\n  - MATCH,DIRECT\n"));
  // An empty answer is no error: it replaces the text with an empty one, as a step that can be
  // undone.
  EXPECT_EQ(run(server.url("/empty")), QString());
  EXPECT_EQ(controller.text(), QString());
  controller.undo();
  EXPECT_EQ(controller.text(), QStringLiteral("rules:\n  - MATCH,DIRECT\n"));

  // Without the app's service the import fails and changes nothing.
  EditorController::setTextFetcher(nullptr);
  EXPECT_NE(run(server.url("/rules")), QString());
  EXPECT_EQ(controller.text(), QStringLiteral("rules:\n  - MATCH,DIRECT\n"));
}

TEST(EditorImport, AnswerAfterThePageWentIsDropped) {
  // This test has no fixture, so it makes the application itself before the document needs it.
  app();
  std::function<void(TextFetchResult)> pending;
  // Keeps the callback instead of calling it. Nothing is downloaded, and the test decides when the
  // answer arrives.
  EditorController::setTextFetcher([&](const std::string&, auto done) { pending = std::move(done); });
  {
    QTextDocument document;
    EditorController controller;
    controller.setTextDocument(&document);
    controller.importUrl(QStringLiteral("http://127.0.0.1:1/x"));
    EXPECT_TRUE(controller.importing());
  }
  // Calling an empty std::function would throw, so the test stops here if the fetcher was never
  // asked.
  ASSERT_TRUE(pending);
  pending(std::optional<std::string>("late"));  // no crash, nothing to change
  EditorController::setTextFetcher(nullptr);
}

}  // namespace
}  // namespace tarvix::pages::editor
