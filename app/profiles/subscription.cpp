#include "profiles/subscription.hpp"

#include "foundation/logging.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_delegate.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <coroutine>
#include <memory>

namespace tarvix::profiles {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a header value's parameters at ";" outside quoted strings; quoted
// values lose their quotes and backslash escapes.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  // The leading value (the disposition type) ends at the first ";".
  while (i < value.size() && value[i] != ';') ++i;
  while (i < value.size()) {
    ++i;  // the ";"
    std::size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name = lower(trim(value.substr(nameStart, i - nameStart)));
    std::string v;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          v.push_back(value[i++]);
        }
        if (i < value.size()) ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        v = std::string(trim(value.substr(start, i - start)));
      }
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  // The decoded bytes must be UTF-8.
  if (QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size())).toUtf8() !=
      QByteArray(out.data(), static_cast<qsizetype>(out.size())))
    return std::nullopt;
  return out;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

krav::Result<std::optional<std::string>> HttpResponse::header(std::string_view name) const {
  const std::string want = lower(name);
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (lower(k) != want) continue;
    if (found) return krav::Error::New("More than one value for header " + want);
    found = v;
  }
  // Qt joins a repeated header with ", "; neither header read here has a
  // comma of its own outside quoted text.
  if (found) {
    bool quoted = false;
    for (char c : *found) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) return krav::Error::New("More than one value for header " + want);
    }
  }
  return found;
}

std::optional<std::string> fileNameFromContentDisposition(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto params = headerParameters(*value);
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : params)
      if (k == key) return &v;
    return nullptr;
  };
  if (const std::string* star = find("filename*")) {
    auto cut = star->find("''");
    if (cut != std::string::npos) {
      std::string_view second = std::string_view(*star).substr(cut + 2);
      if (auto more = second.find("''"); more != std::string_view::npos) second = second.substr(0, more);
      if (auto decoded = percentDecode(second)) return decoded;
    }
  }
  if (const std::string* plain = find("filename")) return *plain;
  return std::nullopt;
}

foundation::SubscriptionInfo parseSubscriptionInfo(const std::optional<std::string>& value) {
  foundation::SubscriptionInfo info;
  if (!value) return info;
  std::string_view rest = *value;
  while (true) {
    auto cut = rest.find(';');
    std::string_view part = trim(rest.substr(0, cut));
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = part.substr(0, eq);
      std::string_view raw = part.substr(eq + 1);
      if (auto more = raw.find('='); more != std::string_view::npos) raw = raw.substr(0, more);
      std::int64_t v = decimal(raw).value_or(0);
      if (key == "upload") info.upload = v;
      else if (key == "download") info.download = v;
      else if (key == "total") info.total = v;
      else if (key == "expire") info.expire = v;
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return info;
}

std::string coreProxyRule(std::string_view host, bool started, std::int64_t mixedPort,
                          const std::vector<std::string>& panelDirectHosts) {
  const std::string h = lower(host);
  if (h == "127.0.0.1") return "DIRECT";
  if (!h.empty() && std::find(panelDirectHosts.begin(), panelDirectHosts.end(), h) != panelDirectHosts.end())
    return "DIRECT";
  if (started) return "PROXY localhost:" + std::to_string(mixedPort);
  return "DIRECT";
}

QtHttpFetcher::QtHttpFetcher(ProxyRule proxyRule, UserAgent userAgent, DownloadLimits limits)
    : proxyRule_(std::move(proxyRule)), userAgent_(std::move(userAgent)), limits_(limits) {}

namespace {

// Resumes the coroutine when the reply has finished.
struct FinishedAwaiter {
  QNetworkReply* reply;
  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) const {
    // Queued: the coroutine goes on (and lets the reply go) only after the
    // reply's own signal emission has ended.
    QObject::connect(reply, &QNetworkReply::finished, reply, [h] { h.resume(); },
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<krav::Result<HttpResponse>> QtHttpFetcher::get(std::string url) {
  auto fail = [&](const std::string& error) -> krav::Error {
    foundation::appLog("getFileResponseForUrl error " + foundation::redactSecrets(error));
    return krav::Error::New(error);
  };
  QUrl qurl(QString::fromStdString(url));
  if (!qurl.isValid() || (qurl.scheme() != "http" && qurl.scheme() != "https"))
    co_return fail(text(l10n::appL10n().unknownNetworkError()) + " (" + foundation::redactSecrets(url) + ")");

  // Both go through deleteLater: the reply may still be inside one of its
  // own signals when this frame ends.
  struct Later {
    void operator()(QObject* o) const { o->deleteLater(); }
  };
  std::unique_ptr<QNetworkAccessManager, Later> managerOwner(new QNetworkAccessManager);
  QNetworkAccessManager& manager = *managerOwner;
  const std::string rule = proxyRule_ ? proxyRule_(text(qurl.host())) : std::string("DIRECT");
  if (rule.rfind("PROXY localhost:", 0) == 0) {
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "localhost",
                                   static_cast<quint16>(std::stoi(rule.substr(16)))));
  } else {
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  QNetworkRequest request(qurl);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(limits_.idleTimeout.count()));
  if (userAgent_) request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent_()));

  std::unique_ptr<QNetworkReply, Later> reply(manager.get(request));
  QByteArray body;
  bool tooLarge = false, timedOut = false;
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
    body += reply->readAll();
    if (body.size() > limits_.maxBodyBytes) {
      tooLarge = true;
      reply->abort();
    }
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&] {
    timedOut = true;
    reply->abort();
  });
  deadline.start(limits_.totalTimeout);
  co_await FinishedAwaiter{reply.get()};
  deadline.stop();
  if (!tooLarge && reply->isOpen()) body += reply->readAll();

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (tooLarge)
    co_return fail("subscription body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
  if (timedOut) co_return fail("subscription download timed out after " +
                               std::to_string(limits_.totalTimeout.count()) + " ms");
  if (status >= 400) co_return fail(text(l10n::appL10n().networkException()));
  const auto error = reply->error();
  if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
    co_return fail("subscription download timed out (no data for " +
                   std::to_string(limits_.idleTimeout.count()) + " ms)");
  if (error != QNetworkReply::NoError) {
    if (error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::UnknownContentError ||
        error == QNetworkReply::UnknownProxyError || error == QNetworkReply::UnknownServerError)
      co_return fail(text(l10n::appL10n().unknownNetworkError()));
    co_return fail(foundation::redactSecrets(text(reply->errorString())));
  }
  HttpResponse out;
  out.status = status;
  out.body.assign(body.constData(), static_cast<std::size_t>(body.size()));
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers.emplace_back(k.toStdString(), v.toStdString());
  co_return out;
}

}  // namespace tarvix::profiles
