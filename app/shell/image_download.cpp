/*
 * Supplies the image cache with a download function built on the profiles' HTTP fetcher.
 * installAppImageCache puts that function into the app's cache; each call of it starts a
 * fetchImage coroutine, whose outcome comes back only through the done callback, as bytes or as an
 * error text.
 */
#include "shell/image_download.hpp"

#include "core/coro.hpp"

#include <memory>
#include <string>

namespace tarvix::shell {

namespace {

// The parameters are taken by value so that they live in the coroutine's frame: the caller's own
// variables may be gone when co_await resumes.
QCoro::Task<void> fetchImage(std::shared_ptr<profiles::QtHttpFetcher> fetcher, std::string url,
                             widgets::ImageDownloadDone done) {
  auto answer = co_await fetcher->get(std::move(url));
  if (!answer) {
    done({{}, QString::fromStdString(answer.error().Message())});
    co_return;
  }
  // As the cache's own download: only a 2xx answer is an image to keep
  // (a redirect not followed or a 204 would be stored empty for days).
  if (answer->status < 200 || answer->status > 299) {
    done({{}, QStringLiteral("HTTP status %1").arg(answer->status)});
    co_return;
  }
  done({QByteArray(answer->body.data(), qsizetype(answer->body.size())), {}});
}

}  // namespace

widgets::ImageDownload fetcherImageDownload(profiles::ProxyRule proxyRule, profiles::UserAgent userAgent) {
  return [proxyRule = std::move(proxyRule), userAgent = std::move(userAgent)](
             const QString& url, const widgets::ImageCacheLimits& limits, widgets::ImageDownloadDone done) {
    profiles::DownloadLimits bounds;
    bounds.idleTimeout = limits.connectTimeout;
    bounds.totalTimeout = limits.totalTimeout;
    bounds.maxBodyBytes = limits.maxBytes;
    // proxyRule and userAgent are copied, not moved, since the same function object serves many
    // downloads.
    core::detach(fetchImage(std::make_shared<profiles::QtHttpFetcher>(proxyRule, userAgent, bounds),
                            url.toStdString(), std::move(done)));
  };
}

void installAppImageCache(profiles::ProxyRule proxyRule, profiles::UserAgent userAgent) {
  widgets::ImageFileCache::setApp(std::make_unique<widgets::ImageFileCache>(
      widgets::ImageFileCache::appFolder(), widgets::ImageCacheLimits{},
      fetcherImageDownload(std::move(proxyRule), std::move(userAgent))));
}

}  // namespace tarvix::shell
