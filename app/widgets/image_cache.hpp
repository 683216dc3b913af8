// The app's image file cache: downloaded images (proxy-group icons, cached
// image views) kept as files named by the SHA-256 of their link, each with
// an expiry (its write time plus maxAge). Downloads go through a function
// the shell supplies (the profiles' HTTP fetcher, through the core while
// the proxy runs); the default here is a direct Qt Network GET. Either way
// the cache takes only http and https links and bodies up to maxBytes, and
// writes a file whole or not at all.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QImage>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace tarvix::widgets {

using namespace std::chrono_literals;

struct ImageCacheLimits {
  std::chrono::milliseconds connectTimeout = 10s;  // until the answer's head
  std::chrono::milliseconds totalTimeout = 30s;    // the whole download
  qint64 maxBytes = 4 << 20;                       // a body, or a data URL's bytes
  qint64 maxPixels = 4096LL * 4096;                // of a decoded bitmap
  std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
};

// A download's body, or why there is none.
struct ImageDownloadResult {
  QByteArray body;
  QString error;  // empty: body is the answer
};
using ImageDownloadDone = std::function<void(ImageDownloadResult)>;
// GET url within the limits; done runs once, on the caller's thread.
using ImageDownload = std::function<void(const QString& url, const ImageCacheLimits&, ImageDownloadDone done)>;

// Direct over Qt Network (no proxy), https never redirected to http.
ImageDownload qtImageDownload();

// Why url may not be fetched ("" when it may): http and https only.
QString refusedImageLink(const QString& url);

// bytes decoded as a bitmap (never SVG), refused when its header is missing
// or gives more than maxPixels; a null image then.
QImage decodeBitmap(const QByteArray& bytes, qint64 maxPixels);

class ImageFileCache : public QObject {
  Q_OBJECT

 public:
  ImageFileCache(QString folder, ImageCacheLimits limits = {}, ImageDownload download = {});
  ~ImageFileCache() override;

  // The app's cache: the one set last, else one under the user's cache
  // folder with the default download.
  static ImageFileCache& app();
  static void setApp(std::unique_ptr<ImageFileCache> cache);
  // Where the app's cache keeps its files: "images" in the user's cache folder.
  static QString appFolder();

  const ImageCacheLimits& limits() const { return limits_; }
  QString folder() const { return folder_; }
  QString pathFor(const QString& url) const;

  struct Cached {
    QString path;
    QDateTime expiry;
  };
  std::optional<Cached> cachedFile(const QString& url) const;

  // Fetches url into the cache; done(path, error) with exactly one of them
  // set. Callers asking for a link already on its way share its download.
  void download(const QString& url, std::function<void(QString path, QString error)> done);

  // What a cached image view does when it opens: a cached file is shown
  // at once; when it is missing or expired the link is downloaded and the
  // new file shown. A failed download keeps a stale file and goes to
  // failed. Nothing reaches a view (context) that has gone.
  void loadCachedImage(const QString& url, QObject* context, std::function<void(QString path)> show,
                       std::function<void(QString error)> failed = {});

 private:
  void finish(const QString& url, QString path, QString error);

  QString folder_;
  ImageCacheLimits limits_;
  ImageDownload download_;
  QHash<QString, std::vector<std::function<void(QString, QString)>>> waiting_;
};

}  // namespace tarvix::widgets
