/*
 * Drives three QML pages from one MoreServices record, which each model copies when it is built,
 * so the record has to be filled before QML creates a page. Network checks and link launches are
 * coroutines: they keep their own copy of the shared life_ flag and test it before touching the
 * page after a suspension. Website and update links pass a filter before they reach the launcher.
 * In the run log, readNow() fills entries_, refilter() derives shown_ from it, and the rows, the
 * count and the copied text come from shown_ alone.
 */
#include "panel/more_qml.hpp"

#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/answer_texts.hpp"
#include "panel/auth_flow.hpp"
#include "panel/session.hpp"
#include "panel/user_info.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <boost/json.hpp>
#include <qcoro/qcorofuture.h>

#include <thread>

namespace tarvix::panel {

namespace json = boost::json;

namespace {

const QString kSuccess = QStringLiteral("success");

// Function-local static, so it is built on first use whatever the order in which other globals
// start.
MoreServices& services() {
  static MoreServices s;
  return s;
}

using foundation::qs;

std::string versionOf(const MoreServices& s) { return s.version ? s.version() : appVersion(); }

// Falls back to the external launcher when the services bring none. The future yields false when
// the link could not be opened, which the callers turn into a toast.
QFuture<bool> launchThrough(const MoreServices& s, const QString& url) {
  return s.launch ? s.launch(url) : foundation::launchExternal(url);
}

PanelCaller callerOf(const MoreServices& s) { return s.call ? s.call : defaultPanelCaller(); }

// Flattens three cases into "none": no preferences store, a cache read that gave nothing, and a
// read that worked but held no configuration.
std::optional<PanelAppConfig> cachedConfig(const MoreServices& s) {
  if (!s.prefs) return std::nullopt;
  auto config = readCachedAppConfig(*s.prefs);
  if (!config || !*config) return std::nullopt;
  return **config;
}

}  // namespace

// Models that already exist keep the copy they took in their constructor; a new record reaches
// only pages made afterwards.
void setDefaultMoreServices(MoreServices s) { services() = std::move(s); }
MoreServices& defaultMoreServices() { return services(); }

std::optional<QString> websiteLinkToOpen(const QString& website) {
  auto link = normalizeLink(website);
  // The website is a web page: a chat link's tg:// does not belong here.
  if (!link || !link->startsWith(QLatin1String("https://"))) return std::nullopt;
  return link;
}

std::optional<QString> updateLinkToOpen(const QString& text) {
  const QString link = text.trimmed();
  if (link.isEmpty()) return std::nullopt;
  // StrictMode makes malformed text invalid; the default tolerant mode would try to repair it, and
  // the text opened would then differ from the URL that was checked.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme();  // lower case
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return link;
}

QFuture<bool> launchUpdateLink(const MoreServices& s, const QString& link) {
  auto target = updateLinkToOpen(link);
  if (!target) {
    foundation::appLog("update link refused (not http or https): " + link.trimmed().toStdString(),
                       foundation::LogLevel::warning);
    // A ready future lets callers treat a refusal like a launch that failed, without a special
    // case.
    return QtFuture::makeReadyFuture(false);
  }
  return launchThrough(s, *target);
}

// ---- PanelMoreModel ----

PanelMoreModel::PanelMoreModel(QObject* parent) : QObject(parent), s_(services()) {}
// Coroutines still suspended share this flag through their own shared_ptr, so they can read it
// after the model's members are gone.
PanelMoreModel::~PanelMoreModel() { life_->alive = false; }

QString PanelMoreModel::aboutSubtitle() const {
  return version_.isEmpty() ? QStringLiteral("...") : QStringLiteral("v") + version_;
}

// Runs once per model; later calls return at the guard. The refresh runs up to its first
// suspension before loadVersion() is reached, so a cached website can show before the version
// does.
void PanelMoreModel::start() {
  if (started_) return;
  started_ = true;
  emit stateChanged();
  refreshPanelConfigTask();
  loadVersion();
}

void PanelMoreModel::loadVersion() {
  const QString v = qs(versionOf(s_));
  if (v == version_) return;
  version_ = v;
  emit stateChanged();
}

std::optional<QString> PanelMoreModel::cachedWebsite() const {
  auto config = cachedConfig(s_);
  if (!config || !config->website) return std::nullopt;
  return qs(*config->website);
}

// Shows the cached website first, then asks the panel and shows the answer if it differs. A failed
// call, or an answer without a "data" object, leaves the cached value standing.
QCoro::Task<void> PanelMoreModel::refreshPanelConfigTask() {
  auto life = life_;
  std::optional<QString> latest = cachedWebsite();
  if (latest) {
    website_ = latest;
    emit stateChanged();
  }
  // The caller lives in this frame while its call runs.
  const PanelCaller call = callerOf(s_);
  PanelCall config{.action = "config", .method = "GET", .everyStatus = true};
  auto answer = co_await call(std::move(config));
  // Nothing of this object may be touched before this test: the model may have been destroyed
  // during the call.
  if (!life->alive) co_return;
  // data points into answer, which stays in this coroutine's frame until the end, so the pointer
  // remains valid below.
  const json::value* data = answer && answerSucceeded(*answer) ? answer->if_contains("data") : nullptr;
  if (data && data->is_object()) {
    if (s_.prefs && writeApiCache(*s_.prefs, kAppConfigKey, data->as_object())) {
      // Reads the value back through the cache, so the page shows what the next start will find
      // there.
      latest = cachedWebsite();
    } else if (auto fresh = appConfigFromJson(data->as_object())) {
      // No cache to keep it in: this page still shows it.
      latest = fresh->website ? std::optional<QString>(qs(*fresh->website)) : std::nullopt;
    }
  }
  // Skips the signal when the fresh value equals the cached one. A configuration without a website
  // clears the one shown.
  if (latest != website_) {
    website_ = latest;
    emit stateChanged();
  }
}

void PanelMoreModel::checkQuietly() { quietCheckTask(); }

// The offer callback captures this, not the flag, so it may run only while shown() returns true.
// The argument true is what sets this check apart from the About page's, which passes false and
// also reports success and errors.
QCoro::Task<UpdateOutcome> PanelMoreModel::quietCheckTask() {
  auto life = life_;
  UpdateReport report{.shown = [life] { return life->alive; },
                      .offer = [this](const UpdateOffer& o) { emit updateOffered(qs(o.message), qs(o.link)); }};
  co_return co_await checkAppUpdate(callerOf(s_), versionOf(s_), true, std::move(report));
}

void PanelMoreModel::openWebsite() { openWebsiteTask(); }
void PanelMoreModel::openSupportChat() { supportChatTask(); }

// Tells three failures apart: no website configured, a link the filter refuses, and a launch that
// returned false. The first two end before anything is launched.
QCoro::Task<void> PanelMoreModel::openWebsiteTask() {
  auto life = life_;
  const QString website = website_.value_or(QString()).trimmed();
  if (website.isEmpty()) {
    emit toast(texts().panelWebsiteNotConfigured(), kError);
    co_return;
  }
  auto target = websiteLinkToOpen(website);
  if (!target) {
    emit toast(texts().panelCannotOpenLink(), kError);
    co_return;
  }
  const bool ok = co_await launchThrough(s_, *target);
  if (life->alive && !ok) emit toast(texts().panelCannotOpenBrowser(), kError);
}

QCoro::Task<void> PanelMoreModel::supportChatTask() {
  auto life = life_;
  auto config = cachedConfig(s_);
  const QString link = config && config->chatLink ? qs(*config->chatLink).trimmed() : QString();
  if (link.isEmpty()) {
    emit toast(texts().panelContactSupportNotConfigured(), kError);
    co_return;
  }
  auto target = normalizeLink(link);
  if (!target) {
    emit toast(texts().panelCannotOpenLink(), kError);
    co_return;
  }
  const bool ok = co_await launchThrough(s_, *target);
  if (life->alive && !ok) emit toast(texts().panelCannotOpenBrowser(), kError);
}

// ---- AboutPageModel ----

AboutPageModel::AboutPageModel(QObject* parent) : QObject(parent), s_(services()) {}
AboutPageModel::~AboutPageModel() { life_->alive = false; }

void AboutPageModel::start() {
  const QString v = qs(versionOf(s_));
  if (v == version_) return;
  version_ = v;
  emit stateChanged();
}

void AboutPageModel::checkForUpdates() {
  if (checking_) return;
  checkTask();
}

// checking_ is set before the first suspension, so a second call made while the check runs ends at
// the guard; checksRun_ therefore counts checks begun, not clicks.
QCoro::Task<void> AboutPageModel::checkTask() {
  if (checking_) co_return;
  checking_ = true;
  ++checksRun_;
  emit stateChanged();
  auto life = life_;
  UpdateReport report{.shown = [life] { return life->alive; },
                      .offer = [this](const UpdateOffer& o) { emit updateOffered(qs(o.message), qs(o.link)); },
                      .success = [this](const QString& m) { emit toast(m, kSuccess); },
                      .error = [this](const QString& m) { emit toast(m, kError); }};
  co_await checkAppUpdate(callerOf(s_), versionOf(s_), false, std::move(report));
  // Once the page has been left, checking_ and its signal are left alone, since the model may no
  // longer exist.
  if (!life->alive) co_return;
  checking_ = false;
  emit stateChanged();
}

// ---- RunLogModel ----

RunLogModel::RunLogModel(QObject* parent) : QAbstractListModel(parent), s_(services()) {}
RunLogModel::~RunLogModel() { life_->alive = false; }

foundation::AppLogger& RunLogModel::logger() { return s_.logger ? *s_.logger : foundation::AppLogger::instance(); }

// A flat list: a valid parent is one of the rows, and rows have no children.
int RunLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant RunLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const RunLogEntry& e = shown_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case HeadRole:
      return qs(e.head());
    case RestRole: {
      QStringList rest;
      for (std::size_t i = 1; i < e.lines.size(); ++i) rest << qs(e.lines[i]);
      return rest.join(QLatin1Char('\n'));
    }
    case ToneRole: {
      auto tone = entryTone(e);
      return QString::fromUtf8(tone.data(), qsizetype(tone.size()));
    }
    case IssueRole:
      return isIssue(e);
    case LineCountRole:
      return static_cast<int>(e.lines.size());
    default:
      return {};
  }
}

QHash<int, QByteArray> RunLogModel::roleNames() const {
  return {{HeadRole, "head"}, {RestRole, "rest"}, {ToneRole, "tone"}, {IssueRole, "issue"}, {LineCountRole, "lineCount"}};
}

void RunLogModel::setIssuesOnly(bool on) {
  if (on == issuesOnly_) return;
  issuesOnly_ = on;
  refilter();
  emit stateChanged();
}

// shown_ may change only between the begin and end of the reset, or views would hold indexes into
// rows that have gone.
void RunLogModel::refilter() {
  beginResetModel();
  shown_ = visibleEntries(entries_, issuesOnly_);
  endResetModel();
}

void RunLogModel::load() {
  loading_ = true;
  emit stateChanged();
  // The ring shows before the file is read.
  QTimer::singleShot(0, this, [this] { readNow(); });
}

// Log lines that cannot be had become an empty list, so the page shows no entries and loading_
// still ends.
void RunLogModel::readNow() {
  auto lines = logger().readLogLines();
  entries_ = groupRunLog(lines ? std::move(*lines) : std::vector<std::string>{});
  refilter();
  loading_ = false;
  emit stateChanged();
  emit loaded();
}

// Built from shown_, so the issues filter decides what is copied.
QString RunLogModel::copiedText() const { return qs(copyText(shown_)); }

void RunLogModel::copy() {
  const QString text = copiedText();
  if (s_.copy) s_.copy(text);
  else if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) app->clipboard()->setText(text);
  emit toast(texts().panelRunLogCopied(), kSuccess);
}

void RunLogModel::exportLog() {
  if (busy_) return;
  busy_ = true;
  emit stateChanged();
  try {
    const bool chosen = s_.saveDialog && logger().exportAppLog(s_.saveDialog);
    if (chosen && life_->alive) emit toast(texts().exportDebugLog(), kSuccess);
  } catch (...) {
    if (life_->alive) emit toast(texts().panelCannotOpenLink(), kError);
  }
  busy_ = false;
  emit stateChanged();
}

// Shares busy_ with exportLog(), so neither starts while the other runs. It stays set until the
// reload below has finished.
void RunLogModel::clearLog() {
  if (busy_) return;
  busy_ = true;
  emit stateChanged();
  std::shared_future<void> done;
  try {
    done = logger().clear();
  } catch (...) {
    busy_ = false;
    emit stateChanged();
    return;
  }
  // The clear runs behind the writes already queued; wait off this thread
  // and come back to reload.
  QPointer<RunLogModel> self(this);
  QObject* app = QCoreApplication::instance();
  // The worker thread only waits. It posts to the application object, not to this model, which may
  // be destroyed in the meantime; the QPointer is tested back on the application's thread.
  std::thread([done, self, app] {
    done.wait();
    QMetaObject::invokeMethod(
        app,
        [self] {
          if (!self) return;
          self->readNow();
          if (self->life_->alive) emit self->toast(texts().clearDebugLogDone(), kSuccess);
          self->busy_ = false;
          emit self->stateChanged();
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace tarvix::panel
