/*
 * Finds the machine's public IP by asking several web services at once and taking the first usable
 * answer. checkIp cancels the race before it, publishes a fresh state and awaits lookupPublicIp.
 * The requests of one race share a token, a failure counter and one completion, so the first good
 * reply or the last bad one settles it for the waiting coroutine.
 */
#include "shell/network_detection.hpp"

#include "foundation/logging.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <chrono>

namespace tarvix::shell {

std::optional<foundation::IpInfo> readIpJson(const std::string& body) {
  auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
  // Text that does not parse gives a null document, which is no object either, so one test covers
  // both.
  if (!doc.isObject()) return std::nullopt;
  auto o = doc.object();
  auto text = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      auto v = o.value(QLatin1String(k));
      if (v.isString() && !v.toString().isEmpty()) return v.toString().toStdString();
    }
    return std::string();
  };
  foundation::IpInfo info;
  info.ip = text({"ip", "query", "ip_addr"});
  // The order matters: {"country":"Germany","countryCode":"DE"} gives "DE" because the code is
  // looked up before the plain "country". Where "country" alone holds a full name, the
  // two-character test below makes the answer unusable.
  info.countryCode = text({"country_code", "countryCode", "country"});
  if (info.ip.empty() || info.countryCode.size() != 2) return std::nullopt;
  return info;
}

std::vector<IpService> ipServices(const IpLookupOptions& options) {
  std::vector<IpService> out;
  for (const auto& u : options.urls) out.push_back(IpService{u, readIpJson});
  return out;
}

IpLookupOptions appIpLookupOptions(const std::string& testServices) {
  IpLookupOptions options;
  const auto given = QString::fromStdString(testServices).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (given.isEmpty()) return options;
  std::vector<std::string> urls;
  for (const auto& text : given) {
    const QUrl url(text, QUrl::StrictMode);
    const QString host = url.host();
    const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
                          host == QLatin1String("localhost");
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    // One refused entry drops the whole list, since urls is moved into the options after the loop
    // has passed them all.
    if (!url.isValid() || !loopback || !web) return options;
    urls.push_back(text.toStdString());
  }
  options.urls = std::move(urls);
  return options;
}

void LookupToken::cancel() {
  if (cancelled_) return;
  // Set before the aborts: abort() makes a reply emit finished, and that handler reads the flag.
  // It also ends a nested cancel() early.
  cancelled_ = true;
  for (auto& r : replies_)
    if (r) r->abort();
}

core::Completion<LookupResult> lookupPublicIp(QNetworkAccessManager& manager, const std::vector<IpService>& services,
                                              std::shared_ptr<LookupToken> token, const IpLookupOptions& options) {
  core::Completion<LookupResult> done;
  // Without a service no reply would ever finish, and the caller would wait forever.
  if (services.empty()) {
    done.complete(std::optional<foundation::IpInfo>());
    return done;
  }
  auto failures = std::make_shared<std::size_t>(0);
  const std::size_t total = services.size();
  for (const auto& service : services) {
    QNetworkRequest request{QUrl(QString::fromStdString(service.url))};
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(int(options.limit.count()));
    QNetworkReply* reply = manager.get(request);
    token->add(reply);
    // The whole request is bounded, not only its idle time.
    auto* limit = new QTimer(reply);
    // The timer is a child of the reply and is deleted with it, so it cannot fire on a reply that
    // is gone.
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(options.limit);
    const std::int64_t cap = options.maxBody;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cap](qint64 received, qint64) {
      if (received > cap) reply->abort();
    });
    auto read = service.read;
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, read, token, done, failures, total, cap]() mutable {
      reply->deleteLater();
      if (done.isCompleted()) return;
      if (token->cancelled()) {
        done.complete(krav::Error::New("cancelled", krav::ErrorKind::Canceled));
        return;
      }
      std::optional<foundation::IpInfo> info;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::NoError && status == 200) {
        // Reads one byte past the cap to tell a full body from an oversized one: with a cap of
        // 65536, 65536 bytes pass and 65537 count as a failure.
        QByteArray body = reply->read(cap + 1);
        if (!body.isEmpty() && body.size() <= cap) info = read(body.toStdString());
      }
      if (info) {
        // Completes before cancelling: the aborted losers run this same handler and must find the
        // race settled, or they would report "cancelled" over a good answer.
        done.complete(std::move(info));
        token->cancel();
        return;
      }
      // With seven services, six failures leave the race open and the seventh settles it with
      // none. Timeouts and oversized bodies arrive here as well, since an abort also ends in
      // finished.
      if (++*failures == total) done.complete(std::optional<foundation::IpInfo>());
    });
  }
  return done;
}

NetworkDetection::NetworkDetection(state::Container& container, QNetworkAccessManager& manager,
                                   IpLookupOptions options)
    : container_(container), manager_(manager), options_(std::move(options)), services_(ipServices(options_)) {}

NetworkDetection::~NetworkDetection() {
  *alive_ = false;
  if (token_) token_->cancel();
}

QCoro::Task<void> NetworkDetection::checkIp() {
  if (!container_.read(state::initProvider)) co_return;
  const bool started = container_.read(state::isStartProvider);
  auto& state = container_.notifier(state::networkDetectionProvider);
  // The known answer is kept while the proxy stays off.
  if (!started && !lastStarted_ && state.state().ipInfo) co_return;
  const std::int64_t t0 =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Two checks within a microsecond still order.
  latestStart_ = std::max(t0, latestStart_ + 1);
  // Marks this call. A later check raises latestStart_ above it, which tells the cancelled one
  // below that the state now belongs to its successor and must not be reset.
  const std::int64_t mine = latestStart_;
  if (token_) token_->cancel();
  token_ = std::make_shared<LookupToken>();
  foundation::appLog("checkIp start");
  state.setState(foundation::NetworkDetectionState{});
  lastStarted_ = started;
  // The object may be destroyed during the await. This local lives in the coroutine frame, so it
  // can be tested afterwards without touching a member.
  std::weak_ptr<bool> alive = alive_;
  auto pending = lookupPublicIp(manager_, services_, token_, options_);
  LookupResult result = co_await pending;
  if (alive.expired()) co_return;
  if (!result) {
    if (latestStart_ <= mine) state.setState(foundation::NetworkDetectionState{});
    co_return;
  }
  if (!*result) co_return;
  foundation::NetworkDetectionState s;
  s.isLoading = false;
  s.ipInfo = **result;
  state.setState(s);
}

}  // namespace tarvix::shell
