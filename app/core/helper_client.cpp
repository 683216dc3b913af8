/*
 * Talks to the helper service over loopback HTTP, runs external programs with a time limit, and
 * combines both to decide whether the helper can be used. The routes go through `request`, which
 * sorts each outcome into an HTTP answer, a time-out or a network error, and the wrappers reduce
 * that to what callers need. `queryHelperService` asks the service manager first and pings only a
 * service reported as running. Waits are coroutines on `waitFor`, so a QProcess or QNetworkReply
 * signal competes with a scheduler timer and the first one resumes the step.
 */
#include "core/helper_client.hpp"

#include "core_digest.hpp"
#include "foundation/json.hpp"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

#include <charconv>
#include <cstdlib>

namespace tarvix::core {

std::uint16_t helperPortFromEnvironment() {
  const char* text = std::getenv("KRAV_HELPER_PORT");
  if (!text) return kHelperPort;
  std::string_view s(text);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be one number in range: "80x", " 80", "-1", "0", "70000" and an empty
  // value all fall back to kHelperPort.
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return kHelperPort;
  return static_cast<std::uint16_t>(v);
}

std::string builtCoreDigest() { return krav::helper::kBuiltCoreDigest; }

// Gives three outcomes through one completion: none is a time-out, false a failed start, true a
// finished process. In the first two `failure` holds the reason and exitCode stays -1.
QCoro::Task<CommandOutput> runCommand(state::Scheduler& scheduler, std::string program,
                                      std::vector<std::string> args, std::chrono::microseconds limit) {
  auto process = std::make_shared<QProcess>();
  QStringList list;
  for (auto& a : args) list << QString::fromStdString(a);
  Completion<bool> ended;  // true: finished, false: failed to start
  QObject::connect(process.get(), &QProcess::finished, process.get(), [ended](int, QProcess::ExitStatus) mutable {
    ended.complete(true);
  });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [ended](QProcess::ProcessError e) mutable {
    // Other errors are ignored here: a crash, for instance, is followed by finished, which
    // completes the wait. A failed start never emits finished, so without this branch it would
    // last until the limit.
    if (e == QProcess::FailedToStart) ended.complete(false);
  });
  process->start(QString::fromStdString(program), list);
  CommandOutput out;
  auto done = co_await waitFor(ended, scheduler, limit);
  if (!done) {
    process->kill();
    // Gives the killed process up to a second to be reaped before the QProcess is destroyed. This
    // blocks the thread; a finished signal arriving meanwhile resumes nothing, as the timer has
    // already won.
    process->waitForFinished(1000);
    out.failure = "timeout";
    co_return out;
  }
  if (!*done) {
    out.failure = process->errorString().toStdString();
    co_return out;
  }
  // A process ended by a signal gets -1, so callers testing for 0 don't take a crash for success.
  out.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  out.out = QString::fromUtf8(process->readAllStandardOutput()).toStdString();
  out.err = QString::fromUtf8(process->readAllStandardError()).toStdString();
  co_return out;
}

QCoro::Task<ServiceQuery> SystemctlServiceManager::query(std::string name) {
  std::vector<std::string> args{"is-active", name};
  auto out = co_await runCommand(scheduler_, std::string("systemctl"), std::move(args));
  ServiceQuery q;
  // A systemctl that can't start or times out reads the same as an inactive service. Since
  // installed copies running, `queryHelperService` answers presence with this manager only when
  // the service is active but its ping fails.
  q.running = out.failure.empty() && out.exitCode == 0;
  q.installed = q.running;
  co_return q;
}

HelperClient::HelperClient(CoreServices& services, ServiceManager& manager,
                           std::function<std::string()> coreExecutablePath, HelperClientOptions options)
    : services_(services),
      manager_(manager),
      corePath_(std::move(coreExecutablePath)),
      options_(std::move(options)),
      network_(std::make_unique<QNetworkAccessManager>()) {
  // The helper is on the loopback address: never through a proxy (the
  // system proxy may well be our own core).
  network_->setProxy(QNetworkProxy::NoProxy);
}

HelperClient::~HelperClient() { alive_.reset(); }

// The answer has finished set for any HTTP status, 404 or 500 included, so callers must check
// status too. Methods other than GET are sent as POST, with an empty body when jsonBody is none.
QCoro::Task<HelperClient::Answer> HelperClient::request(std::string method, std::string path,
                                                        std::optional<std::string> jsonBody,
                                                        std::chrono::microseconds limit) {
  ++requestCounts_[path];
  QUrl url(QString("http://127.0.0.1:%1%2").arg(options_.port).arg(QString::fromStdString(path)));
  QNetworkRequest req(url);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // A redirect is handed back as its own 3xx status, which the wrappers reject because it isn't
  // 200.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = nullptr;
  if (method == "GET") {
    reply = network_->get(req);
  } else {
    QByteArray body;
    if (jsonBody) {
      req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
      body = QByteArray::fromStdString(*jsonBody);
    }
    reply = network_->post(req, body);
  }
  // The coroutine may be resumed from inside the reply's finished signal, so the reply is deleted
  // later from the event loop and not while it is still emitting.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  Completion<bool> finished;
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished]() mutable { finished.complete(true); });
  Answer a;
  if (!co_await waitFor(finished, services_.scheduler(), limit)) {
    a.timedOut = true;
    // abort() emits finished itself, so the handlers are cut off first.
    reply->disconnect();
    reply->abort();
    co_return a;
  }
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A status exists only if the server answered; a refused connection has none and leaves its
  // error text instead.
  if (status.isValid()) {
    a.finished = true;
    a.status = status.toInt();
    a.body = reply->readAll().toStdString();
  } else {
    a.error = reply->errorString().toStdString();
  }
  co_return a;
}

QCoro::Task<bool> HelperClient::ping() {
  auto a = co_await request("GET", "/ping", std::nullopt, options_.pingLimit);
  // The body must equal the expected digest exactly, so a helper holding another digest, or a
  // different program on the port, fails even with a 200.
  co_return a.finished && a.status == 200 && a.body == options_.expectedDigest;
}

QCoro::Task<HelperStartResult> HelperClient::start(std::string portText) {
  // The core path is asked for at each start, so a change in what corePath_ returns takes effect
  // without a new client.
  boost::json::object body{{"path", corePath_()}, {"arg", portText}};
  auto a = co_await request("POST", "/start", foundation::jsonText(body), options_.startLimit);
  HelperStartResult r;
  // An empty 200 body means started. A 200 with text is the helper's own refusal and sets
  // answered; a 500 gives "http 500" with answered false, so callers can tell the two apart.
  if (a.timedOut) r.message = "timeout";
  else if (!a.finished) r.message = a.error;
  else if (a.status != 200) r.message = "http " + std::to_string(a.status);
  else if (a.body.empty()) r.started = true;
  else r.answered = true, r.message = a.body;
  co_return r;
}

QCoro::Task<bool> HelperClient::stop() {
  auto a = co_await request("POST", "/stop", std::nullopt, options_.stopLimit);
  co_return a.finished && a.status == 200 && a.body.empty();
}

QCoro::Task<std::optional<std::string>> HelperClient::logs() {
  auto a = co_await request("GET", "/logs", std::nullopt, options_.logsLimit);
  // An empty log is still a value; none means that no usable answer came.
  if (!a.finished || a.status != 200) co_return std::nullopt;
  co_return a.body;
}

QCoro::Task<foundation::WindowsHelperServiceStatus> HelperClient::queryHelperService() {
  using S = foundation::WindowsHelperServiceStatus;
  auto q = co_await manager_.query(std::string(kHelperServiceName));
  if (!q.installed) co_return S::none;
  // A stopped service is not pinged, and one that fails the ping counts as presence: installed,
  // but not usable.
  if (q.running && co_await ping()) co_return S::running;
  co_return S::presence;
}

QCoro::Task<bool> HelperClient::canUseHelper() {
  co_return co_await queryHelperService() == foundation::WindowsHelperServiceStatus::running;
}

}  // namespace tarvix::core
