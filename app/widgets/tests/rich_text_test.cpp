// Panel bodies as RichContentText renders them: the cleaned document (no
// image, style sheet or background left to load), the link hrefs, and the
// real view in an offscreen window: an image on a listening 127.0.0.1
// socket is never requested (a bare TextEdit beside it does request its
// own), and link taps reach the browser only through openLinkText.
#include "foundation/tests/link_recorder.hpp"
#include "widgets/rich_text.hpp"
#include "widgets/tests/gui_app.hpp"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QTextBlock>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickTextDocument>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtTest/QTest>

#include <memory>

void qml_register_types_Tarvix_Widgets();
void qml_register_types_Tarvix_L10n();

namespace tarvix::widgets {
namespace {

// Polls with the event loop running, bounded in time.
template <class F>
bool eventually(F f, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!f()) {
    if (t.elapsed() > ms) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

int imageObjects(const QTextDocument& doc) {
  int n = 0;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isImageFormat()) ++n;
  return n;
}

TEST(RichContentRendering, NothingToLoadIsLeft) {
  testing::ensureGuiApp();
  const char* bodies[] = {
      "<p>a<img src=\"http://127.0.0.1:9/x.png\">b<img src=\"file:///etc/hostname\"></p>",
      "<link rel=\"stylesheet\" href=\"file:///etc/hostname\"><p style=\"background-image:url(http://127.0.0.1:9/b.png)\">x</p>",
      "<table background=\"http://127.0.0.1:9/t.png\"><tr><td background=\"x.png\">c</td></tr></table>",
      "# Title\n\n![alt](http://127.0.0.1:9/m.png) and ![](file:///etc/hostname)",
  };
  for (const char* body : bodies) {
    const RichRendering r = renderRichContent(QString::fromUtf8(body));
    EXPECT_NE(r.format, ContentFormat::plain) << body;
    EXPECT_FALSE(r.html.contains(QStringLiteral("<img"))) << r.html.toStdString();
    EXPECT_FALSE(r.html.contains(QStringLiteral("127.0.0.1"))) << r.html.toStdString();
    EXPECT_FALSE(r.html.contains(QStringLiteral("background-image"))) << r.html.toStdString();
    EXPECT_FALSE(r.html.contains(QStringLiteral("background=\""))) << r.html.toStdString();
    // Read back, as the view's document does, it holds no image either.
    RichTextDocument again;
    again.setHtml(r.html);
    EXPECT_EQ(imageObjects(again), 0) << body;
    EXPECT_EQ(again.refusedLoads(), 0) << body;
  }
  // Laid out before cleaning, an image is asked for, and refused.
  RichTextDocument doc;
  doc.setHtml(QStringLiteral("<p>x<img src=\"file:///etc/hostname\"></p>"));
  (void)doc.size();
  EXPECT_GE(doc.refusedLoads(), 1);
}

TEST(RichContentRendering, LinksAndHrefs) {
  testing::ensureGuiApp();
  const RichRendering plain = renderRichContent(QStringLiteral("Visit www.example.com. Or (https://b.example)"));
  EXPECT_EQ(plain.format, ContentFormat::plain);
  EXPECT_EQ(plain.links, (QStringList{QStringLiteral("www.example.com"), QStringLiteral("https://b.example")}));
  EXPECT_EQ(linkForHref(plain, QStringLiteral("1")), QStringLiteral("https://b.example"));
  EXPECT_EQ(linkForHref(plain, QStringLiteral("2")), QString());
  EXPECT_EQ(linkForHref(plain, QStringLiteral("https://b.example")), QString());
  EXPECT_TRUE(plain.html.contains(QStringLiteral("href=\"0\"")));
  EXPECT_FALSE(plain.html.contains(QStringLiteral("www.example.com.</a>")));

  const RichRendering md = renderRichContent(QStringLiteral("see [docs](https://d.example/x) **now**"));
  EXPECT_EQ(md.format, ContentFormat::markdown);
  EXPECT_TRUE(md.links.isEmpty());
  EXPECT_EQ(linkForHref(md, QStringLiteral(" https://d.example/x ")), QStringLiteral("https://d.example/x"));
  EXPECT_TRUE(md.html.contains(QStringLiteral("href=\"https://d.example/x\"")));

  // Line height and size reach every rendering.
  for (const RichRendering* r : {&plain, &md}) {
    EXPECT_TRUE(r->html.contains(QStringLiteral("line-height:150%"))) << r->html.toStdString();
    EXPECT_TRUE(r->html.contains(QStringLiteral("font-size:15px"))) << r->html.toStdString();
  }
  // Empty text: an empty block.
  EXPECT_TRUE(renderRichContent(QString()).links.isEmpty());
}

// The first fragment's format of each block that has text, read back as
// the view's document reads the rendering.
std::vector<QTextCharFormat> readBack(const RichRendering& r) {
  QTextDocument doc;
  QFont font;
  font.setPixelSize(15);
  doc.setDefaultFont(font);
  doc.setHtml(r.html);
  std::vector<QTextCharFormat> out;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    if (!b.text().isEmpty()) out.push_back(b.begin().fragment().charFormat());
  return out;
}

TEST(RichContentRendering, MarkdownStylesSurviveTheReadBack) {
  testing::ensureGuiApp();
  RichTextStyle style;
  style.onSurface = QColor(1, 2, 3);
  const auto blocks = readBack(renderRichContent(QStringLiteral("# One\n\n## Two\n\n### Three\n\n`code` here"), style));
  ASSERT_EQ(blocks.size(), 4u);
  const int sizes[] = {20, 18, 16};
  const int weights[] = {QFont::Bold, QFont::Bold, QFont::DemiBold};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].font().pixelSize(), sizes[i]) << i;
    EXPECT_EQ(blocks[i].fontWeight(), weights[i]) << i;
    EXPECT_EQ(blocks[i].foreground().color(), style.onSurface) << i;
  }
  EXPECT_EQ(blocks[3].fontFamilies().toStringList(), QStringList{QStringLiteral("monospace")});
  EXPECT_EQ(blocks[3].foreground().color(), style.primary);
  EXPECT_EQ(blocks[3].font().pixelSize(), 15);
  // An HTML heading keeps the size one read gives it.
  RichTextDocument once;
  QFont font;
  font.setPixelSize(15);
  once.setDefaultFont(font);
  once.setHtml(QStringLiteral("<h1>Big</h1>"));
  const auto html = readBack(renderRichContent(QStringLiteral("<h1>Big</h1>")));
  ASSERT_EQ(html.size(), 1u);
  const QFont want = once.begin().begin().fragment().charFormat().font();
  EXPECT_GT(want.pixelSize() + want.pointSizeF(), 16) << "a heading is larger than the text";
  EXPECT_EQ(html[0].font().pixelSize(), want.pixelSize());
  EXPECT_EQ(html[0].font().pointSizeF(), want.pointSizeF());
}

// The view in a window, with a recorder for what xdg-open is handed.
class RichContentView : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureGuiApp();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    static const bool registered = [] {
      qml_register_types_Tarvix_L10n();
      qml_register_types_Tarvix_Widgets();
      return true;
    }();
    (void)registered;
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    window = std::make_unique<QQuickWindow>();
    window->resize(400, 400);
    window->show();
  }
  void TearDown() override {
    items.clear();
    window.reset();
    engine.reset();
  }

  // A QML item (import lines included) put in the window.
  QQuickItem* mount(const QByteArray& qml) {
    QQmlComponent component(engine.get());
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/Mount.qml")));
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    item->setParentItem(window->contentItem());
    items.emplace_back(item);
    return item;
  }
  QQuickItem* richText(const QString& text, qreal y = 0) {
    QQuickItem* item = mount("import QtQuick\nimport Tarvix.Widgets\nRichContentText { width: 380 }");
    if (!item) return nullptr;
    item->setY(y);
    item->setProperty("text", text);
    return item;
  }
  QQuickItem* editOf(QQuickItem* rich) { return rich->property("textEdit").value<QQuickItem*>(); }
  // Clicks the character at `position` of a TextEdit.
  void clickAt(QQuickItem* edit, int position) {
    QRectF r;
    QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, position));
    const QPointF p = edit->mapToScene(r.center() + QPointF(1, 0));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, p.toPoint());
  }

  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  std::vector<std::unique_ptr<QQuickItem>> items;
};

TEST_F(RichContentView, AnImageOnALoopbackSocketIsNeverRequested) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QStringList requested;
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = server.nextPendingConnection()) {
      ++connections;
      QObject::connect(s, &QTcpSocket::readyRead, s, [s, &requested] {
        const QByteArray line = s->readLine();
        if (!line.isEmpty()) requested << QString::fromLatin1(line.split(' ').value(1));
        s->abort();
      });
    }
  });
  const QString port = QString::number(server.serverPort());
  const QString img = QStringLiteral("<p>x <img src=\"http://127.0.0.1:%1/%2.png\"> y</p>");
  QQuickItem* ours = richText(img.arg(port, QStringLiteral("rich")));
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->property("format").toString(), QStringLiteral("html"));
  // The probe works: a bare TextEdit with the same body asks for its image.
  QQuickItem* bare = mount("import QtQuick\nTextEdit { y: 200; width: 380; textFormat: TextEdit.RichText }");
  ASSERT_NE(bare, nullptr);
  bare->setProperty("text", img.arg(port, QStringLiteral("bare")));
  ASSERT_TRUE(eventually([&] { return requested.contains(QStringLiteral("/bare.png")); }))
      << connections << " connections";
  // A few more frames for ours to ask, had it anything to ask for.
  for (int i = 0; i < 5; ++i) {
    window->update();
    eventually([] { return false; }, 20);
  }
  // The bare one may ask twice (a retry after the closed connection).
  EXPECT_EQ(requested.filter(QStringLiteral("/rich.png")).size(), 0) << requested.join(' ').toStdString();
  EXPECT_EQ(requested.filter(QStringLiteral("/bare.png")).size(), connections);
  auto* doc = editOf(ours)->property("textDocument").value<QQuickTextDocument*>();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(imageObjects(*doc->textDocument()), 0);
  EXPECT_TRUE(doc->textDocument()->toPlainText().contains(QStringLiteral("x")));
}

TEST_F(RichContentView, LinkTapsGoThroughOpenLinkTextOnly) {
  foundation::testing::LinkRecorder recorder;
  ASSERT_EQ(recorder.failure(), "");
  // Plain: "www." gets https, the full stop stays out.
  QQuickItem* plain = richText(QStringLiteral("Visit www.example.com. now"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->property("format").toString(), QStringLiteral("plain"));
  EXPECT_EQ(plain->property("linkRecognizers").toStringList(), QStringList{QStringLiteral("www.example.com")});
  ASSERT_TRUE(eventually([&] { return window->isExposed(); }));
  clickAt(editOf(plain), 9);
  ASSERT_TRUE(eventually([&] { return recorder.links().size() == 1; }));
  EXPECT_EQ(recorder.links(), std::vector<std::string>{"https://www.example.com"});

  // HTML: a file: link is refused, an https one opens.
  QQuickItem* html = richText(QStringLiteral("<p><a href=\"file:///etc/hostname\">local</a> and "
                                             "<a href=\"https://h.example/p\">web</a></p>"),
                              100);
  ASSERT_NE(html, nullptr);
  clickAt(editOf(html), 2);
  clickAt(editOf(html), 11);
  ASSERT_TRUE(eventually([&] { return recorder.links().size() == 2; }));
  EXPECT_EQ(recorder.links(), (std::vector<std::string>{"https://www.example.com", "https://h.example/p"}));

  // A new plain text makes its recognisers anew.
  plain->setProperty("text", QStringLiteral("https://a.example and http://b.example"));
  EXPECT_EQ(plain->property("linkRecognizers").toStringList(),
            (QStringList{QStringLiteral("https://a.example"), QStringLiteral("http://b.example")}));
}

}  // namespace
}  // namespace tarvix::widgets
