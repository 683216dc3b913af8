// A group's icon text to what is drawn: the placeholder, a data URL's
// bitmap, or a link's cached file (vector only when it ends in ".svg",
// case-sensitive), fetched from a real HTTP server on 127.0.0.1.
#include "widgets/group_icon.hpp"
#include "widgets/group_icon_qml.hpp"
#include "widgets/image_cache.hpp"

#include "gui_app.hpp"
#include "image_cache_server.hpp"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace tarvix::widgets {
namespace {

using testing::CannedReply;

// Served under both spellings of the suffix below, so only the link's text can make the two icons
// differ.
const QByteArray kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                        "<rect width=\"8\" height=\"8\" fill=\"#123456\"/></svg>";


// The label says PNG whatever the bytes are. A row can therefore hold a data URL that decodes well
// but contains no picture.
QString dataUrl(const QByteArray& bytes) {
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

TEST(GroupIconPlan, CaseTable) {
  struct Row {
    const char* name;
    QString icon;
    GroupIconPlan::Kind kind;
    bool vector;
  };
  const Row rows[] = {
      {"empty", QString(), GroupIconPlan::placeholder, false},
      {"data URL", dataUrl(testing::pngBytes()), GroupIconPlan::dataUrl, false},
      {"data URL that does not decode", QStringLiteral("data:image/png;base64,@@@@"), GroupIconPlan::placeholder,
       false},
      {"svg link", QStringLiteral("https://example.test/a.svg"), GroupIconPlan::link, true},
      {"upper-case svg link", QStringLiteral("https://example.test/a.SVG"), GroupIconPlan::link, false},
      {"png link", QStringLiteral("https://example.test/a.png"), GroupIconPlan::link, false},
  };
  for (const auto& row : rows) {
    // The second argument caps the size of a data URL's image in bytes; 4 << 20 is 4194304, far
    // above the small test picture.
    const auto plan = planGroupIcon(row.icon, 4 << 20);
    EXPECT_EQ(plan.kind, row.kind) << row.name;
    EXPECT_EQ(plan.vector, row.vector) << row.name;
  }
  // The plan carries the decoded bytes, not the base64 text.
  EXPECT_EQ(planGroupIcon(dataUrl(testing::pngBytes()), 4 << 20).bytes, testing::pngBytes());
  // Over the cap, a data URL draws nothing (decoded or not).
  EXPECT_EQ(planGroupIcon(dataUrl(QByteArray(100, 'x')), 99).kind, GroupIconPlan::placeholder);
  // The 100 bytes above are just one over the cap of 99; these 10000 are far over it and take
  // 13336 base64 characters.
  EXPECT_EQ(planGroupIcon(dataUrl(QByteArray(10000, 'x')), 99).kind, GroupIconPlan::placeholder);
}

// Each test gets its own fixture, and with it an empty cache directory, so a link has to be
// fetched from the server and cannot be answered by a file from an earlier test.
class GroupIconImage : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureGuiApp();
    // The cache is shared by the whole application, so it is replaced before a view can ask for a
    // link.
    ImageFileCache::setApp(std::make_unique<ImageFileCache>(dir.path()));
    server = std::make_unique<testing::ImageServer>();
    server->set("/a.svg", {CannedReply::answer, 200, kSvg});
    server->set("/a.SVG", {CannedReply::answer, 200, kSvg});
    server->set("/a.png", {CannedReply::answer, 200, testing::pngBytes()});
    // Answers with status 200 but no picture, so the download succeeds and the drawing does not.
    // "/missing.png" is deliberately given no reply here.
    server->set("/broken.png", {CannedReply::answer, 200, "not an image"});
  }
  // Runs before the members are destroyed, so the shared cache is gone before its temporary
  // directory is removed.
  void TearDown() override { ImageFileCache::setApp(nullptr); }

  QTemporaryDir dir;
  std::unique_ptr<testing::ImageServer> server;  // after the application
};

TEST_F(GroupIconImage, DrawsWhatTheIconNames) {
  struct Row {
    const char* name;
    QString icon;
    const char* shown;
  };
  const Row rows[] = {
      {"empty", QString(), "placeholder"},
      {"data URL", dataUrl(testing::pngBytes()), "bitmap"},
      {"data URL of no image", dataUrl("not an image"), "placeholder"},
      {".svg link", server->url(QStringLiteral("/a.svg")), "vector"},
      // Drawn as a bitmap, which an SVG is not.
      {".SVG link", server->url(QStringLiteral("/a.SVG")), "placeholder"},
      {"png link", server->url(QStringLiteral("/a.png")), "bitmap"},
      {"link to no image", server->url(QStringLiteral("/broken.png")), "placeholder"},
      {"missing", server->url(QStringLiteral("/missing.png")), "placeholder"},
  };
  for (const auto& row : rows) {
    GroupIconView view;
    int changes = 0;
    // Connected before the icon is set, so the first change is counted too.
    QObject::connect(&view, &GroupIconView::shownChanged, [&] { ++changes; });
    // Taken per row, since the server's count keeps growing across the rows.
    const int before = server->requests();
    view.setIcon(row.icon);
    // A served link shows its file once more; a missing one only asks.
    if (row.icon.contains(QLatin1String("/missing")))
      EXPECT_TRUE(testing::eventually([&] { return server->requests() > before; })) << row.name;
    else if (row.icon.startsWith(QLatin1String("http")))
      EXPECT_TRUE(testing::eventually([&] { return changes >= 2; })) << row.name;
    // An empty icon or a data URL skips both waits above, so its result must be in place as soon
    // as setIcon returns. For the missing link the placeholder is expected before and after the
    // reply, so seeing the request is enough.
    EXPECT_EQ(view.shown(), QLatin1String(row.shown)) << row.name;
  }
}

}  // namespace
}  // namespace tarvix::widgets
