// The image file cache against a real HTTP server on 127.0.0.1: files
// named by the link's SHA-256, written whole; only http and https; the
// size cap, both time-outs, error statuses; one download for concurrent
// callers; a stale file shown at once and kept when the new download
// fails; the pixel cap of the bitmap decoder.
#include "widgets/image_cache.hpp"

#include "gui_app.hpp"
#include "image_cache_server.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace tarvix::widgets {
namespace {

using testing::CannedReply;
using testing::eventually;


// What a download's callback reported. The flag tells a callback that has run from one still
// awaited, whatever the two strings hold.
struct Outcome {
  bool done = false;
  QString path, error;
};

class ImageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object comes first, since the sockets and timers made below need it to get
    // their events.
    testing::ensureGuiApp();
    server = std::make_unique<testing::ImageServer>();
    // Short limits keep the tests quick. They differ so that the error text shows which one fired:
    // 300 ms for a server that never answers, 600 ms for one that sends a head and then stalls.
    limits.connectTimeout = 300ms;
    limits.totalTimeout = 600ms;
    cache = std::make_unique<ImageFileCache>(dir.path() + QStringLiteral("/images"), limits);
  }
  // Server and cache live on this thread, so the wait has to run the event loop; a blocking wait
  // would keep the server from ever answering.
  Outcome fetch(const QString& url) {
    Outcome out;
    cache->download(url, [&out](QString path, QString error) { out = {true, path, error}; });
    EXPECT_TRUE(eventually([&] { return out.done; }));
    return out;
  }
  // Hidden files are listed too, so that a leftover temporary file with a leading dot would also
  // be noticed.
  QStringList files() const { return QDir(cache->folder()).entryList(QDir::Files | QDir::Hidden); }

  // Members are destroyed in reverse order: the cache goes first, then the server it talks to, and
  // the temporary folder is removed last.
  QTemporaryDir dir;
  ImageCacheLimits limits;
  std::unique_ptr<testing::ImageServer> server;
  std::unique_ptr<ImageFileCache> cache;
};

TEST_F(ImageCache, StoresTheBodyUnderTheLinksDigest) {
  const QByteArray body = testing::pngBytes();
  server->set("/icon.png", {CannedReply::answer, 200, body});
  const QString url = server->url(QStringLiteral("/icon.png"));
  const auto got = fetch(url);
  ASSERT_TRUE(got.error.isEmpty()) << got.error.toStdString();
  // The file name is the digest of the whole link in UTF-8, scheme, host and port included, as 64
  // hex digits with no extension.
  const QString digest = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(got.path, cache->folder() + QLatin1Char('/') + digest);
  QFile file(got.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), body);
  EXPECT_EQ(files(), QStringList{digest});  // no temporary file left
  const auto cached = cache->cachedFile(url);
  ASSERT_TRUE(cached);
  // A file just written stays fresh for more than six days, while the stale-file test below ages
  // one by eight; a changed lifetime must stay between the two or these tests need new numbers.
  EXPECT_GT(cached->expiry, QDateTime::currentDateTime().addDays(6));
}

TEST_F(ImageCache, RefusesWhatItMustNotStore) {
  // One byte over the cap. It is served once with a Content-Length and once without, where the
  // excess shows only as the body arrives.
  const QByteArray big(limits.maxBytes + 1, 'x');
  server->set("/big", {CannedReply::answer, 200, big});
  server->set("/big-unannounced", {CannedReply::answer, 200, big, false});
  // A body of exactly the cap is stored, so the limit is inclusive.
  server->set("/exact", {CannedReply::answer, 200, QByteArray(limits.maxBytes, 'x'), false});
  server->set("/gone", {CannedReply::answer, 404, "gone"});
  server->set("/silent", {CannedReply::silent});
  server->set("/stalls", {CannedReply::headOnly, 200, {}, false});
  struct Row {
    const char* name;
    QString url;
    const char* error;  // part of the error, or null: stored
    bool reaches;       // the server is asked (Qt may send a request a
                        // second time when the server closes early)
  };
  // The number in the size errors is the default maxBytes, 4 * 1024 * 1024, which the fixture
  // leaves alone. Changing that default means changing these rows.
  const Row rows[] = {
      {"ftp", QStringLiteral("ftp://127.0.0.1/icon.png"), "only http and https", false},
      {"file", QStringLiteral("file:///etc/hostname"), "only http and https", false},
      {"no host", QStringLiteral("http:///icon.png"), "only http and https", false},
      {"announced too large", server->url(QStringLiteral("/big")), "larger than 4194304", true},
      {"too large", server->url(QStringLiteral("/big-unannounced")), "larger than 4194304", true},
      {"exactly the cap", server->url(QStringLiteral("/exact")), nullptr, true},
      {"error status", server->url(QStringLiteral("/gone")), "", true},
      {"no answer", server->url(QStringLiteral("/silent")), "no answer within 300 ms", true},
      {"head, then nothing", server->url(QStringLiteral("/stalls")), "longer than 600 ms", true},
  };
  for (const auto& row : rows) {
    QElapsedTimer clock;
    clock.start();
    // The server's counter runs on through the whole table, so each row compares against its own
    // starting value.
    const int before = server->requests();
    const auto got = fetch(row.url);
    // The bound lies below the 5000 ms that eventually() waits, and well above the 600 ms total
    // limit, so slow machines still pass.
    EXPECT_LT(clock.elapsed(), 3000) << row.name;
    EXPECT_EQ(server->requests() > before, row.reaches) << row.name;
    if (row.error == nullptr) {
      EXPECT_TRUE(got.error.isEmpty()) << row.name << ": " << got.error.toStdString();
      EXPECT_TRUE(cache->cachedFile(row.url)) << row.name;
      continue;
    }
    EXPECT_TRUE(got.path.isEmpty()) << row.name;
    EXPECT_FALSE(got.error.isEmpty()) << row.name;
    EXPECT_TRUE(got.error.contains(QLatin1String(row.error))) << row.name << ": " << got.error.toStdString();
    EXPECT_FALSE(cache->cachedFile(row.url)) << row.name;
  }
  // Refused and broken downloads leave nothing behind, neither a finished file nor a partial one.
  EXPECT_EQ(files().size(), 1);  // only the one at the cap
}

TEST_F(ImageCache, CallersOfOneLinkShareItsDownload) {
  server->set("/icon.png", {CannedReply::answer, 200, testing::pngBytes()});
  const QString url = server->url(QStringLiteral("/icon.png"));
  Outcome a, b;
  cache->download(url, [&a](QString path, QString error) { a = {true, path, error}; });
  // The event loop has not run since the first call, so that download is still under way and this
  // caller joins it. Both callbacks get the same path from one request.
  cache->download(url, [&b](QString path, QString error) { b = {true, path, error}; });
  ASSERT_TRUE(eventually([&] { return a.done && b.done; }));
  EXPECT_EQ(a.path, b.path);
  EXPECT_FALSE(a.path.isEmpty());
  EXPECT_EQ(server->requests(), 1);
}

TEST_F(ImageCache, StaleFileShowsAtOnceThenTheNewOneOrStays) {
  const QString url = server->url(QStringLiteral("/icon.png"));
  const QString path = cache->pathFor(url);
  // No download has run yet, so the folder is made by hand before the stale file is written into
  // it.
  QDir().mkpath(cache->folder());
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    // The bytes must reach the file before its time is set; a buffered write at close would make
    // the file look new again.
    old.flush();
    old.setFileTime(QDateTime::currentDateTime().addDays(-8), QFileDevice::FileModificationTime);
  }
  // The download fails (404): the stale file stays shown.
  QStringList shown;
  QString failure;
  QObject view;
  cache->loadCachedImage(url, &view, [&](QString p) { shown << p; }, [&](QString e) { failure = e; });
  // Checked before the event loop runs, so the stale file has to be reported from within the call
  // itself.
  EXPECT_EQ(shown, QStringList{path});  // at once
  ASSERT_TRUE(eventually([&] { return !failure.isEmpty(); }));
  EXPECT_EQ(shown.size(), 1);
  QFile kept(path);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "old");
  // Closed before the next download replaces the file, since some systems refuse to replace one
  // that is open.
  kept.close();
  // Now it answers: the new file replaces the stale one.
  server->set("/icon.png", {CannedReply::answer, 200, "new"});
  shown.clear();
  cache->loadCachedImage(url, &view, [&](QString p) { shown << p; });
  // Two calls are expected: the stale file at once, then the new download under the same path.
  ASSERT_TRUE(eventually([&] { return shown.size() == 2; }));
  QFile fresh(path);
  ASSERT_TRUE(fresh.open(QIODevice::ReadOnly));
  EXPECT_EQ(fresh.readAll(), "new");
  // Fresh files are not fetched again; a gone view hears nothing.
  const int requests = server->requests();
  shown.clear();
  cache->loadCachedImage(url, &view, [&](QString p) { shown << p; });
  EXPECT_EQ(shown.size(), 1);
  EXPECT_EQ(server->requests(), requests);
}

TEST_F(ImageCache, GoneViewHearsNothing) {
  server->set("/icon.png", {CannedReply::answer, 200, testing::pngBytes()});
  const QString url = server->url(QStringLiteral("/icon.png"));
  int shown = 0;
  auto view = std::make_unique<QObject>();
  cache->loadCachedImage(url, view.get(), [&](QString) { ++shown; });
  // The view goes before the event loop has run, so the download outlives it. The file is still
  // stored, and only the callback is dropped.
  view.reset();
  ASSERT_TRUE(eventually([&] { return cache->cachedFile(url).has_value(); }));
  // One more round of events gives a late callback its chance to arrive before the count is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, 0);
}

TEST(ImageDecode, BitmapsWithinThePixelCapOnly) {
  testing::ensureGuiApp();
  // The cap counts pixels and is inclusive: 8 x 8 = 64 passes, 8 x 9 = 72 does not.
  EXPECT_FALSE(decodeBitmap(testing::pngBytes(8, 8), 64).isNull());
  EXPECT_TRUE(decodeBitmap(testing::pngBytes(8, 9), 64).isNull());
  // A header that promises 400 million pixels is refused before decoding.
  EXPECT_TRUE(decodeBitmap("P6\n20000 20000\n255\n\x01\x02\x03", 4096LL * 4096).isNull());
  // An SVG is refused even though its 4 x 4 size is within the cap, because this decoder takes
  // bitmaps only.
  EXPECT_TRUE(decodeBitmap("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>", 64).isNull());
  EXPECT_TRUE(decodeBitmap("not an image", 64).isNull());
  EXPECT_TRUE(decodeBitmap({}, 64).isNull());
}

}  // namespace
}  // namespace tarvix::widgets
