/*
 * Carries the app's HTTP requests from a filled-in HttpRequest to one HttpOutcome, which holds
 * either a reply or a failure. HttpClient::send merges the client's defaults into the request,
 * tells the interceptors, awaits sendHttp for the transfer and decodes JSON before reporting the
 * result. sendHttp enforces the time and size bounds and sorts what went wrong into a failure
 * kind. HttpService owns the two configured clients and passes them the proxy state through
 * attach. getTextResponseForUrl is a thin user of the download client.
 */
#include "core/http_service.hpp"

#include "foundation/helpers.hpp"
#include "foundation/redact.hpp"

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <boost/json/parse.hpp>

#include <coroutine>

namespace tarvix::core {

namespace {

// Resumes the coroutine once the reply has finished, after the reply's own
// signal emission has ended (the coroutine may let the reply go).
struct Finished {
  QNetworkReply* reply;
  // A finished reply does not emit finished again, so waiting for the signal here would never end.
  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) const {
    QObject::connect(reply, &QNetworkReply::finished, reply, [h] { h.resume(); },
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  void await_resume() const noexcept {}
};

// Deletes through the event loop, because Qt may still have events under way for the object when
// its owner lets go.
struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

QByteArray bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Every failure made here goes through this function, so its message is redacted in one place,
// including a bad address quoted in full. networkError keeps its default unless the caller sets
// it.
HttpFailure failure(HttpFailureKind kind, std::string message, HttpReply reply = {}) {
  return HttpFailure{.kind = kind, .message = foundation::redactSecrets(message), .reply = std::move(reply)};
}

}  // namespace

// Both ends count: 299 succeeds, 300 does not.
bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The request is taken by value so that it lives in the coroutine across the wait. The manager is
// only referenced and must outlive the task.
QCoro::Task<HttpOutcome> sendHttp(QNetworkAccessManager& manager, HttpRequest request) {
  QUrl url(QString::fromStdString(request.url));
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty())
    co_return HttpOutcome{.failure = failure(HttpFailureKind::badUrl, "not an http or https address: " + request.url)};

  QNetworkRequest q(url);
  // Redirects are followed, but not from https down to http.
  q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Qt restarts this bound as data moves, so a slow but steady transfer passes it; only the
  // deadline below limits the whole request.
  if (request.idleTimeout) q.setTransferTimeout(static_cast<int>(request.idleTimeout->count()));
  for (const auto& [name, value] : request.headers) q.setRawHeader(bytes(name), bytes(value));

  // Declared before the reply so that the reply, which reads the form while sending, is released
  // first.
  std::unique_ptr<QHttpMultiPart, Later> form;
  if (!request.formFields.empty()) {
    form.reset(new QHttpMultiPart(QHttpMultiPart::FormDataType));
    for (const auto& [name, value] : request.formFields) {
      QHttpPart part;
      part.setHeader(QNetworkRequest::ContentDispositionHeader,
                     QString("form-data; name=\"%1\"").arg(QString::fromStdString(name)));
      part.setBody(bytes(value));
      form->append(part);
    }
  }
  const QByteArray verb = bytes(request.method).toUpper();
  std::unique_ptr<QNetworkReply, Later> reply(form ? manager.sendCustomRequest(q, verb, form.get())
                                                   : manager.sendCustomRequest(q, verb, bytes(request.body)));
  QByteArray body;
  bool tooLarge = false, timedOut = false;
  // Collects the body as it arrives, so an oversized answer is stopped early instead of being held
  // whole. The lambda writes to locals of this coroutine, which stay valid while it is suspended.
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
    body += reply->readAll();
    if (request.maxBodyBytes && body.size() > *request.maxBodyBytes) {
      // Set before abort, which can finish the reply at once; the flag later tells this
      // cancellation from others.
      tooLarge = true;
      reply->abort();
    }
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  // Aborting makes the reply finish, and that is what resumes the coroutine.
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&] {
    timedOut = true;
    reply->abort();
  });
  if (request.totalTimeout) deadline.start(*request.totalTimeout);
  co_await Finished{reply.get()};
  deadline.stop();
  // Picks up bytes left unread when the reply finished. They can push the body past the cap, hence
  // the second check. With a cap of 100, a body of 100 bytes passes and 101 fails.
  if (!tooLarge && reply->isOpen()) body += reply->readAll();
  if (!tooLarge && request.maxBodyBytes && body.size() > *request.maxBodyBytes) tooLarge = true;

  HttpReply out;
  // Stays 0 when no HTTP answer arrived, for instance after a refused connection.
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers.emplace_back(k.toStdString(), v.toStdString());
  // A body over the cap is dropped; the failure still carries status and headers.
  if (!tooLarge) out.body.assign(body.constData(), static_cast<std::size_t>(body.size()));

  // The two flags are tested before Qt's error, since both aborts leave a cancellation error that
  // would otherwise be reported as idle below.
  if (tooLarge)
    co_return HttpOutcome{.failure = failure(HttpFailureKind::tooLarge,
                                             "answer larger than " + std::to_string(*request.maxBodyBytes) + " bytes",
                                             std::move(out))};
  if (timedOut)
    co_return HttpOutcome{.failure = failure(HttpFailureKind::timedOut,
                                             "request timed out after " +
                                                 std::to_string(request.totalTimeout->count()) + " ms",
                                             std::move(out))};
  const auto error = reply->error();
  // An answer with a status is judged by its status, whatever Qt made of it.
  if (out.status > 0 && request.acceptStatus && !request.acceptStatus(out.status)) {
    // A 404 refused by acceptStatus ends here as a status failure, with Qt's own error kept beside
    // it.
    HttpFailure f = failure(HttpFailureKind::status, "request failed with status " + std::to_string(out.status),
                            std::move(out));
    f.networkError = error;
    co_return HttpOutcome{.failure = std::move(f)};
  }
  // Qt's error codes that stand for an answer's status (its content and
  // server errors) leave the answer to the status rule; any other fails.
  // A 400 comes as ProtocolInvalidOperationError.
  const bool statusError =
      (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
      error == QNetworkReply::ProtocolInvalidOperationError ||
      (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
  // Without acceptStatus a 404 is returned as a reply. A 200 whose connection drops midway has a
  // status but no status error, so it fails as network with the part that arrived.
  if (error != QNetworkReply::NoError && !(out.status > 0 && statusError)) {
    // Own aborts have returned already, so a cancellation here is put down to the transfer
    // timeout.
    const bool idle = error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError;
    const auto idleMs = request.idleTimeout ? request.idleTimeout->count() : 0;
    HttpFailure f = idle ? failure(HttpFailureKind::idle, "no data for " + std::to_string(idleMs) + " ms", std::move(out))
                         : failure(HttpFailureKind::network, reply->errorString().toStdString(), std::move(out));
    f.networkError = error;
    co_return HttpOutcome{.failure = std::move(f)};
  }
  co_return HttpOutcome{.reply = std::move(out)};
}

// For action "save" and fields "id" and "token" this gives "[save] " and "id, token"; the values
// are left out.
HttpDiagnostics httpDiagnostics(const HttpRequest& request) {
  HttpDiagnostics d;
  if (request.action) d.prefix = "[" + *request.action + "] ";
  for (const auto& [name, value] : request.formFields) {
    if (!d.fields.empty()) d.fields += ", ";
    d.fields += name;
  }
  return d;
}

HttpClient::HttpClient(HttpClientOptions options, std::vector<HttpInterceptor> interceptors)
    : options_(std::move(options)),
      interceptors_(std::move(interceptors)),
      manager_(std::make_unique<QNetworkAccessManager>()) {
  // An explicit direct setting keeps the manager off any process-wide proxy factory until
  // setProxyState replaces it.
  manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

HttpClient::~HttpClient() = default;

void HttpClient::setProxyState(std::shared_ptr<const CoreProxyState> state) {
  // A null state changes nothing: the manager keeps the proxy setting it has.
  if (state) CoreProxyFactory::equip(*manager_, std::move(state));
}

// Members are read again after the wait, so the client must outlive the task.
QCoro::Task<HttpOutcome> HttpClient::send(HttpRequest request) {
  HttpHeaders headers = options_.headers;
  if (options_.userAgent) headers.emplace_back("User-Agent", options_.userAgent());
  // The request's own headers win over the client's.
  for (auto& h : request.headers) {
    // Names are compared without case, so "user-agent" in the request replaces the client's
    // "User-Agent". Only the client's list is thinned; a name repeated within the request is sent
    // as given.
    std::erase_if(headers, [&](const auto& b) { return QByteArray::fromStdString(b.first).toLower() ==
                                                      QByteArray::fromStdString(h.first).toLower(); });
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(headers);
  if (!request.acceptStatus) request.acceptStatus = options_.acceptStatus;
  if (!request.totalTimeout) request.totalTimeout = options_.totalTimeout;
  if (!request.idleTimeout) request.idleTimeout = options_.idleTimeout;
  const HttpBodyKind kind = request.bodyKind.value_or(options_.bodyKind);

  const HttpDiagnostics diagnostics = httpDiagnostics(request);
  for (const auto& i : interceptors_)
    if (i.onRequest) i.onRequest(request, diagnostics);
  // The request is copied, not moved, because the interceptors below still need it.
  HttpOutcome outcome = co_await sendHttp(*manager_, request);
  // An empty body, as with a 204, skips parsing and succeeds with json left null. Failed outcomes
  // are not decoded.
  if (outcome && kind == HttpBodyKind::json && !outcome.reply->body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(outcome.reply->body, ec);
    // The decode failure takes the reply along, so the raw body stays available. Decoding before
    // the loop below makes interceptors see it as an error.
    if (ec) outcome = HttpOutcome{.failure = failure(HttpFailureKind::decode, "answer is not JSON: " + ec.message(),
                                                     std::move(*outcome.reply))};
    else outcome.reply->json = std::move(v);
  }
  for (const auto& i : interceptors_) {
    if (outcome && i.onResponse) i.onResponse(request, *outcome.reply, diagnostics);
    if (!outcome && i.onError) i.onError(request, *outcome.failure, diagnostics);
  }
  co_return outcome;
}

// A blank "global-ua" counts as unset: " my-agent " gives "my-agent", while "  " falls through to
// the app's own.
std::string downloadUserAgent(const std::optional<std::string>& globalUa, std::string_view version) {
  if (globalUa) {
    std::string trimmed = foundation::trimText(*globalUa);
    if (!trimmed.empty()) return trimmed;
  }
  return foundation::appUserAgent(version);
}

namespace {

// The default client's interceptors: request, answer, error. They form the
// diagnostics and pass everything on as it is; nothing is logged.
std::vector<HttpInterceptor> passThroughInterceptors() {
  // Each entry sets one callback and leaves the other two empty, which is why send tests a
  // callback before calling it.
  return {HttpInterceptor{.onRequest = [](const HttpRequest&, const HttpDiagnostics&) {}},
          HttpInterceptor{.onResponse = [](const HttpRequest&, const HttpReply&, const HttpDiagnostics&) {}},
          HttpInterceptor{.onError = [](const HttpRequest&, const HttpFailure&, const HttpDiagnostics&) {}}};
}

}  // namespace

HttpService::HttpService()
    : defaultClient_(HttpClientOptions{.headers = {{"User-Agent", std::string(kBrowserUserAgent)}},
                                       .bodyKind = HttpBodyKind::json,
                                       .totalTimeout = kDefaultClientTimeout,
                                       .idleTimeout = kDefaultClientIdleTimeout},
                     passThroughInterceptors()),
      downloadClient_(HttpClientOptions{.userAgent = [this] { return downloadUserAgent(); },
                                        .bodyKind = HttpBodyKind::bytes},
                      {}) {}

HttpService& HttpService::instance() {
  // Never destroyed: its managers would outlive the application object.
  static HttpService* service = new HttpService;
  return *service;
}

// Before this call both clients connect directly and the user agent uses the application's
// version. The context is stored first because the lines below read the proxy from it.
void HttpService::attach(HttpServiceContext context) {
  context_ = std::move(context);
  defaultClient_.setProxyState(context_.proxy);
  downloadClient_.setProxyState(context_.proxy);
}

std::string HttpService::downloadUserAgent() const {
  std::string version = context_.version;
  if (version.empty()) version = QCoreApplication::applicationVersion().toStdString();
  // The qualifier picks the free function, which the member of the same name hides. An unset
  // callback counts as no "global-ua", since calling an empty std::function would throw.
  return core::downloadUserAgent(context_.globalUa ? context_.globalUa() : std::nullopt, version);
}

QCoro::Task<krav::Result<TextResponse>> getTextResponseForUrl(std::string url, TextFetchLimits limits) {
  // acceptStatus is left unset, so the client's 2xx rule applies and a 404 comes back as an error.
  HttpRequest request{.url = std::move(url),
                      .bodyKind = HttpBodyKind::text,
                      .totalTimeout = limits.totalTimeout,
                      .idleTimeout = limits.idleTimeout,
                      .maxBodyBytes = limits.maxBodyBytes};
  HttpOutcome outcome = co_await HttpService::instance().downloadClient().send(std::move(request));
  if (!outcome) co_return outcome.error();
  // The trip through QString replaces malformed UTF-8, so the text is valid for its users.
  co_return TextResponse{.status = outcome.reply->status,
                         .text = QString::fromUtf8(bytes(outcome.reply->body)).toStdString()};
}

}  // namespace tarvix::core
