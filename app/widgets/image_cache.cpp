/*
 * Keeps downloaded images as files named after a hash of their URL and hands out the paths.
 * loadCachedImage() shows a cached file at once and goes on to download() only when it is absent
 * or expired. Requests for a URL already in flight join its list in waiting_; the result is
 * checked, written to disk, and finish() answers the whole list. Waiting requests live in memory
 * without a lock, so calls and download callbacks belong on one thread.
 */
#include "widgets/image_cache.hpp"

#include "foundation/logging.hpp"
#include "foundation/redact.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QImageReader>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace tarvix::widgets {

namespace {

std::unique_ptr<ImageFileCache>& imageCacheSlot() {
  static std::unique_ptr<ImageFileCache> cache;
  return cache;
}

QNetworkAccessManager& imageNetwork() {
  static QPointer<QNetworkAccessManager> made;
  // The manager is a child of the application object and dies with it; the QPointer then turns
  // null, and a later call makes a new one instead of using a dangling pointer.
  if (!made) {
    made = new QNetworkAccessManager(QCoreApplication::instance());
    // Keeps these requests off an application-wide proxy.
    made->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  return *made;
}

void logImageFailure(const QString& url, const QString& error) {
  // Qt's error strings can quote the URL, so both parts go through redactSecrets.
  foundation::appLog("image download failed: " + foundation::redactSecrets(error.toStdString()) + " (" +
                     foundation::redactSecrets(url.toStdString()) + ")");
}

}  // namespace

// Returns the reason for a refusal, or an empty string for a link that may be fetched. QUrl
// lower-cases the scheme, so "HTTPS" passes as well.
QString refusedImageLink(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  const QString scheme = parsed.scheme();
  if (!parsed.isValid() || parsed.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return QStringLiteral("only http and https image links are fetched");
  return {};
}

ImageDownload qtImageDownload() {
  return [](const QString& url, const ImageCacheLimits& limits, ImageDownloadDone done) {
    QNetworkRequest request{QUrl(url)};
    // Redirects are followed up to five times, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply* reply = imageNetwork().get(request);
    // Shared by the reply's handlers; the reply owns the timers.
    struct State {
      QByteArray body;
      QString error;
      ImageDownloadDone done;
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    auto stop = [reply, state](QString error) {
      // The first reason wins, and it is set before abort(): aborting emits finished(), possibly
      // within the call, and that handler reads the error.
      if (state->error.isEmpty()) state->error = std::move(error);
      reply->abort();
    };
    // Limits the wait for the first response headers only; the second timer limits the whole
    // transfer.
    auto* connect = new QTimer(reply);
    connect->setSingleShot(true);
    QObject::connect(connect, &QTimer::timeout, reply, [stop, limits] {
      stop(QStringLiteral("no answer within %1 ms").arg(limits.connectTimeout.count()));
    });
    connect->start(limits.connectTimeout);
    auto* total = new QTimer(reply);
    total->setSingleShot(true);
    QObject::connect(total, &QTimer::timeout, reply, [stop, limits] {
      stop(QStringLiteral("download took longer than %1 ms").arg(limits.totalTimeout.count()));
    });
    total->start(limits.totalTimeout);
    const qint64 cap = limits.maxBytes;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, connect, stop, cap] {
      connect->stop();
      const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
      // An early exit when the server announces the size. The header may be absent, so the bytes
      // are counted as well.
      if (length.isValid() && length.toLongLong() > cap)
        stop(QStringLiteral("image larger than %1 bytes").arg(cap));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, stop, cap] {
      // Asks for at most one byte over the cap: with a cap of 1000 and 990 bytes held it reads up
      // to 11, and a body of 1001 is proof enough that the image is too large.
      state->body += reply->read(cap + 1 - state->body.size());
      if (state->body.size() > cap) stop(QStringLiteral("image larger than %1 bytes").arg(cap));
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state] {
      // The reply is still emitting this signal, so it is deleted later; its timers go with it.
      reply->deleteLater();
      ImageDownloadResult result;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      // Our own reason comes first, since after abort() the reply would only report a cancelled
      // operation.
      if (!state->error.isEmpty())
        result.error = state->error;
      else if (reply->error() != QNetworkReply::NoError)
        result.error = reply->errorString();
      else if (status < 200 || status > 299)
        result.error = QStringLiteral("HTTP status %1").arg(status);
      else
        result.body = std::move(state->body);
      // Moved out of the shared state, so the callback and its captures are released when this
      // handler ends.
      auto done = std::move(state->done);
      done(std::move(result));
    });
  };
}

QImage decodeBitmap(const QByteArray& bytes, qint64 maxPixels) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // A bitmap, by content: an SVG does not count as one.
  const QByteArray format = reader.format();
  if (format.isEmpty() || format.startsWith("svg")) return {};
  const QSize size = reader.size();
  // The size is known before the pixels are decoded, so an oversized image is refused without
  // allocating it; one whose size can't be told is refused too. The cast matters: 50000 * 50000 is
  // 2.5 billion, beyond a 32-bit int.
  if (!size.isValid() || qint64(size.width()) * size.height() > maxPixels) return {};
  return reader.read();
}

// An empty download function selects the Qt network one. The folder is not created until the first
// image is stored.
ImageFileCache::ImageFileCache(QString folder, ImageCacheLimits limits, ImageDownload download)
    : folder_(std::move(folder)), limits_(limits), download_(download ? std::move(download) : qtImageDownload()) {}

ImageFileCache::~ImageFileCache() = default;

// Builds the cache on first use unless setApp() has put one in place. A later setApp() destroys
// the current cache, so don't keep the reference across it.
ImageFileCache& ImageFileCache::app() {
  auto& cache = imageCacheSlot();
  if (!cache)
    cache = std::make_unique<ImageFileCache>(appFolder());
  return *cache;
}

QString ImageFileCache::appFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images");
}

void ImageFileCache::setApp(std::unique_ptr<ImageFileCache> cache) { imageCacheSlot() = std::move(cache); }

QString ImageFileCache::pathFor(const QString& url) const {
  // A SHA-256 digest in hex is 64 characters long, so any URL gives a valid file name of fixed
  // length, and the same URL gives the same file.
  const auto digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex();
  return folder_ + QLatin1Char('/') + QString::fromLatin1(digest);
}

std::optional<ImageFileCache::Cached> ImageFileCache::cachedFile(const QString& url) const {
  const QFileInfo file(pathFor(url));
  if (!file.isFile()) return std::nullopt;
  // The age counts from the file's last write: with a maxAge of 3600 seconds, a file written at
  // 10:00 expires at 11:00. A new download renews it.
  return Cached{file.filePath(), file.lastModified().addSecs(limits_.maxAge.count())};
}

void ImageFileCache::download(const QString& url, std::function<void(QString, QString)> done) {
  // A refused link is answered before this call returns and does not enter the waiting list.
  if (const QString refused = refusedImageLink(url); !refused.isEmpty()) {
    logImageFailure(url, refused);
    done({}, refused);
    return;
  }
  auto& waiting = waiting_[url];
  // Queued before the download starts, because download_ may answer before it returns and finish()
  // must find the caller. Only the first caller for a URL starts a transfer.
  waiting.push_back(std::move(done));
  if (waiting.size() > 1) return;
  // The transfer can outlive the cache; its answer is then dropped and the waiting callbacks are
  // not called.
  QPointer<ImageFileCache> self(this);
  download_(url, limits_, [self, url](ImageDownloadResult result) {
    if (!self) return;
    if (!result.error.isEmpty()) return self->finish(url, {}, result.error);
    if (result.body.isEmpty()) return self->finish(url, {}, QStringLiteral("empty image"));
    // Checked again because a supplied download function need not enforce the limit.
    if (result.body.size() > self->limits_.maxBytes)
      return self->finish(url, {}, QStringLiteral("image larger than %1 bytes").arg(self->limits_.maxBytes));
    // Whole or not at all: a temporary file renamed over the old one.
    QDir().mkpath(self->folder_);
    QSaveFile file(self->pathFor(url));
    // The commit is reached only after a full write, so a failure at any step leaves the old file
    // in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(result.body) != result.body.size() || !file.commit())
      return self->finish(url, {}, QStringLiteral("cannot write the cached image: ") + file.errorString());
    self->finish(url, file.fileName(), {});
  });
}

void ImageFileCache::finish(const QString& url, QString path, QString error) {
  if (!error.isEmpty()) logImageFailure(url, error);
  // The list is removed before the callbacks run, so a callback that asks for the same URL again
  // starts a new download instead of joining a finished one.
  const auto callers = waiting_.take(url);
  for (const auto& done : callers) done(path, error);
}

// An expired file is shown first and refreshed afterwards, so show can run twice with the same
// path but new contents; a view that caches by path has to reload. If the refresh fails, failed is
// called while the old image has already been shown.
void ImageFileCache::loadCachedImage(const QString& url, QObject* context, std::function<void(QString)> show,
                                     std::function<void(QString)> failed) {
  QPointer<QObject> view(context);
  const auto cached = cachedFile(url);
  if (cached) {
    show(cached->path);
    if (cached->expiry > QDateTime::currentDateTime()) return;
  }
  download(url, [view, show = std::move(show), failed = std::move(failed)](QString path, QString error) {
    // Once the context is gone neither callback runs. A null context has the same effect, though
    // the file is still downloaded and stored.
    if (!view) return;
    if (!error.isEmpty()) {
      if (failed) failed(error);
      return;
    }
    show(path);
  });
}

}  // namespace tarvix::widgets
