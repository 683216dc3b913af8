// The image cache over the shell's download (the profiles' HTTP fetcher)
// against a real HTTP server on 127.0.0.1: an icon is fetched and stored,
// through the proxy port the rule names when it names one, and a body over
// the cache's cap is refused with nothing written.
#include "shell/image_download.hpp"

#include "shell_testing.hpp"
#include "widgets/tests/image_cache_server.hpp"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

namespace tarvix::shell {
namespace {

using namespace std::chrono_literals;
using widgets::testing::CannedReply;
using widgets::testing::ImageServer;

struct Fetched {
  bool done = false;
  QString path, error;
};

class ShellImageDownload : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApplication(); }

  Fetched fetch(widgets::ImageFileCache& cache, const QString& url) {
    Fetched out;
    cache.download(url, [&out](QString path, QString error) {
      out = {true, std::move(path), std::move(error)};
    });
    EXPECT_TRUE(testing::pumpUntil([&] { return out.done; }, 10s)) << url.toStdString();
    return out;
  }
  static QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir dir;
  std::string userAgent = "Tessarvind/test";
  profiles::UserAgent agent = [this] { return userAgent; };
};

TEST_F(ShellImageDownload, StoresTheIconItFetched) {
  ImageServer server;
  const QByteArray png = widgets::testing::pngBytes();
  server.set("/icon.png", {CannedReply::answer, 200, png});
  widgets::ImageFileCache cache(dir.path(), {}, fetcherImageDownload([](std::string_view) { return "DIRECT"; }, agent));
  const QString url = server.url(QStringLiteral("/icon.png"));
  const Fetched got = fetch(cache, url);
  EXPECT_EQ(got.error, QString());
  EXPECT_EQ(got.path, cache.pathFor(url));
  EXPECT_EQ(bytesOf(got.path), png);
  ASSERT_TRUE(cache.cachedFile(url).has_value());
  EXPECT_EQ(server.requests(), 1);
}

// While the proxy runs the rule names the core's mixed port: the request
// goes there (here a stand-in that answers for the origin), not to the origin.
TEST_F(ShellImageDownload, GoesThroughThePortTheRuleNames) {
  ImageServer proxy;
  const QByteArray png = widgets::testing::pngBytes(2, 2, Qt::blue);
  // No server listens at the origin; only the proxy can answer.
  const QString url = QStringLiteral("http://127.0.0.1:9/group.png");
  proxy.set(url.toUtf8(), {CannedReply::answer, 200, png});
  const int port = QUrl(proxy.url(QStringLiteral("/"))).port();
  std::string askedFor;
  widgets::ImageFileCache cache(dir.path(), {}, fetcherImageDownload([&](std::string_view host) {
    askedFor = std::string(host);
    return "PROXY localhost:" + std::to_string(port);
  }, agent));
  const Fetched got = fetch(cache, url);
  EXPECT_EQ(got.error, QString());
  EXPECT_EQ(bytesOf(got.path), png);
  EXPECT_EQ(askedFor, "127.0.0.1");
  EXPECT_EQ(proxy.requests(), 1);
}

TEST_F(ShellImageDownload, RefusesABodyOverTheCap) {
  struct Row {
    const char* name;
    bool withLength;
  };
  const Row rows[] = {{"announced length", true}, {"length only at the end", false}};
  for (const auto& row : rows) {
    ImageServer server;
    CannedReply big{CannedReply::answer, 200, QByteArray(4096, 'x')};
    big.withLength = row.withLength;
    server.set("/big.png", big);
    widgets::ImageCacheLimits limits;
    limits.maxBytes = 1000;
    widgets::ImageFileCache cache(dir.path(), limits,
                                  fetcherImageDownload([](std::string_view) { return "DIRECT"; }, agent));
    const QString url = server.url(QStringLiteral("/big.png"));
    const Fetched got = fetch(cache, url);
    EXPECT_TRUE(got.done) << row.name;
    EXPECT_NE(got.error, QString()) << row.name;
    EXPECT_EQ(got.path, QString()) << row.name;
    EXPECT_FALSE(QFileInfo::exists(cache.pathFor(url))) << row.name;
  }
}

// Only a 2xx answer with a body is kept: a redirect the fetcher does not
// follow, or an empty answer, would otherwise stand as the icon for days.
TEST_F(ShellImageDownload, KeepsOnlyASuccessfulAnswerWithABody) {
  const struct {
    int status;
    const char* error;
  } rows[] = {{302, nullptr}, {304, "HTTP status 304"}, {204, "empty image"}};  // 302: Qt's own error
  for (const auto& row : rows) {
    ImageServer server;
    server.set("/icon.png", {CannedReply::answer, row.status, QByteArray()});
    widgets::ImageFileCache cache(dir.path(), {},
                                  fetcherImageDownload([](std::string_view) { return "DIRECT"; }, agent));
    const QString url = server.url(QStringLiteral("/icon.png"));
    const Fetched got = fetch(cache, url);
    EXPECT_TRUE(got.done) << row.status;
    EXPECT_NE(got.error, QString()) << row.status;
    if (row.error) {
      EXPECT_EQ(got.error, QString::fromLatin1(row.error)) << row.status;
    }
    EXPECT_FALSE(QFileInfo::exists(cache.pathFor(url))) << row.status;
  }
}

// The app's cache is the shell's: its downloads ask the runtime's rule.
TEST_F(ShellImageDownload, InstalledAsTheAppCache) {
  testing::ScopedEnv cacheHome("XDG_CACHE_HOME", dir.path().toStdString());
  ImageServer server;
  server.set("/icon.png", {CannedReply::answer, 200, widgets::testing::pngBytes()});
  int asked = 0;
  installAppImageCache([&](std::string_view) {
    ++asked;
    return std::string("DIRECT");
  }, agent);
  auto& cache = widgets::ImageFileCache::app();
  EXPECT_TRUE(cache.folder().startsWith(dir.path())) << cache.folder().toStdString();
  const Fetched got = fetch(cache, server.url(QStringLiteral("/icon.png")));
  EXPECT_EQ(got.error, QString());
  EXPECT_EQ(asked, 1);
  widgets::ImageFileCache::setApp(nullptr);
}

}  // namespace
}  // namespace tarvix::shell
