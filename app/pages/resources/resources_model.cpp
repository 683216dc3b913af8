/*
 * Backs the list of geo databases: a row joins a fixed entry of kGeoSources with a location from
 * the state container, a cached text about the file and a busy flag. Locations are read from the
 * container on request, and a subscription tells the views when they change, so edit() only has to
 * store. The file texts change only in refresh(). sync() runs the hub's download as a coroutine
 * that can outlast the model, so its callbacks check the shared alive_ flag before they touch a
 * member.
 */
#include "core/coro.hpp"
#include "foundation/datetime.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/profiles/relative_time.hpp"
#include "pages/resources/geo_sources.hpp"
#include "pages/resources/resources_qml.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/safe_run.hpp"

#include <chrono>
#include <filesystem>

namespace tarvix::pages::resources {

namespace f = foundation;
namespace fs = std::filesystem;

namespace {
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

ResourcesHub& ResourcesHub::instance() {
  static ResourcesHub hub;
  return hub;
}

// Takes the hub's container once, at construction, so the hub must be filled before QML creates
// the model. With none, locations read as empty and edit() answers "none".
GeoDataModel::GeoDataModel(QObject* parent) : QAbstractListModel(parent), c_(ResourcesHub::instance().container) {
  attach();
}

GeoDataModel::GeoDataModel(state::Container& c, QObject* parent) : QAbstractListModel(parent), c_(&c) { attach(); }

// A running sync holds its own reference to this flag and sees here that the model is gone.
GeoDataModel::~GeoDataModel() { *alive_ = false; }

void GeoDataModel::attach() {
  busy_.assign(kGeoSources.size(), false);
  info_.assign(kGeoSources.size(), QString());
  // refresh() compares against info_ by index, so both vectors must have their full size by now.
  refresh();
  if (!c_) return;
  // The select narrows the subscription to geoXUrl. The record is compared as a whole, not by key,
  // so the notice covers the rows from first to last.
  sub_ = c_->listen(state::patchVortaConfigProvider.select([](const f::VortaConfig& v) { return v.geoXUrl; }),
                    state::Listener<f::GeoXUrl>([this](const auto&, const auto&) {
                      emit dataChanged(index(0), index(rowCount() - 1), {UrlRole});
                    }));
}

int GeoDataModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(kGeoSources.size());
}

QHash<int, QByteArray> GeoDataModel::roleNames() const {
  return {{TypeRole, "type"}, {KeyRole, "key"},   {FileNameRole, "fileName"},
          {UrlRole, "url"},   {InfoRole, "info"}, {BusyRole, "busy"}};
}

QVariant GeoDataModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto row = std::size_t(index.row());
  const GeoSource& s = kGeoSources[row];
  switch (role) {
    case Qt::DisplayRole:
    case TypeRole: return qtext(s.type);
    case KeyRole: return qtext(s.key);
    case FileNameRole: return qtext(s.fileName);
    case UrlRole: {
      if (!c_) return QString();
      auto url = geoUrlOf(c_->read(state::patchVortaConfigProvider).geoXUrl, s.key);
      return url ? QString::fromStdString(*url) : QString();
    }
    case InfoRole: return info_[row];
    // A vector<bool> element is a proxy object; the cast gives QVariant a plain bool.
    case BusyRole: return bool(busy_[row]);
    default: return {};
  }
}

// Gives an empty text when there is no home folder, no regular file, or a failed read. The
// error_code overloads keep the filesystem calls from throwing, and each is checked because the
// file can vanish between two of them.
QString GeoDataModel::infoOf(int row) const {
  const auto& hub = ResourcesHub::instance();
  const std::string home = hub.homeDir ? hub.homeDir() : std::string();
  if (home.empty()) return {};
  const fs::path path = fs::path(home) / std::string(kGeoSources[std::size_t(row)].fileName);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return {};
  // The file clock's epoch depends on the platform, so the time is moved to the system clock
  // before it is counted in microseconds.
  const auto sys = std::chrono::file_clock::to_sys(modified);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sys.time_since_epoch()).count();
  return profiles::fileInfoText(std::int64_t(size), f::DateTime::fromMicros(micros), f::DateTime::now());
}

// Signals only rows whose text differs. The text is built with the current time, so it can change
// although the file did not.
void GeoDataModel::refresh() {
  for (int i = 0; i < rowCount(); ++i) {
    QString next = infoOf(i);
    if (next == info_[std::size_t(i)]) continue;
    info_[std::size_t(i)] = next;
    emit dataChanged(index(i), index(i), {InfoRole});
  }
}

QString GeoDataModel::defaultUrl(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  auto url = defaultGeoUrl(kGeoSources[std::size_t(row)].key);
  return url ? QString::fromStdString(*url) : QString();
}

QString GeoDataModel::edit(int row, const QVariant& answer) {
  static const QString none = QStringLiteral("none");
  if (!c_ || row < 0 || row >= rowCount() || answer.typeId() != QMetaType::QString) return none;
  const std::string text = answer.toString().toStdString();
  const auto key = kGeoSources[std::size_t(row)].key;
  const auto current = c_->read(state::patchVortaConfigProvider).geoXUrl;
  // Compared before the URL check, so an unchanged text is "none" even when it is no URL: with an
  // empty location stored, an empty answer gives "none", not "invalid".
  if (geoUrlOf(current, key) == text) return none;
  if (!isUrl(text)) return QStringLiteral("invalid");
  auto next = withGeoUrl(current, key, text);
  if (!next) return none;
  c_->notifier(state::patchVortaConfigProvider).updateState([&next](const f::VortaConfig& v) {
    return v.with(&f::VortaConfig::geoXUrl, *next);
  });
  return QStringLiteral("stored");
}

bool GeoDataModel::sync(int row) {
  if (row < 0 || row >= rowCount() || busy_[std::size_t(row)]) return false;
  // A copy, so a running sync keeps the action it started with if the hub's is replaced.
  auto update = ResourcesHub::instance().updateGeoData;
  const GeoSource& s = kGeoSources[std::size_t(row)];
  f::UpdateGeoDataParams params;
  params.geoType = std::string(s.type);
  params.geoName = std::string(s.fileName);
  auto alive = alive_;
  const auto setBusy = [this, alive, row](bool on) {
    if (!*alive) return;
    busy_[std::size_t(row)] = on;
    emit dataChanged(index(row), index(row), {BusyRole});
  };
  std::function<QCoro::Task<krav::Result<bool>>()> work = [update, params]() -> QCoro::Task<krav::Result<bool>> {
    if (!update) co_return krav::Error::New("the core is not connected");
    auto asking = update(params);
    auto answer = co_await std::move(asking);
    if (!answer) co_return answer.error();
    // Two kinds of failure become one here: a call that fails, and a call that succeeds with a
    // non-empty text, which is taken as the error message.
    if (!answer->empty()) co_return krav::Error::New(*answer);
    co_return true;
  };
  widgets::FailureDisplay display;
  display.dialog = [this, alive](std::string_view title, std::string_view text) {
    if (*alive) emit failureShown(QString::fromUtf8(title.data(), qsizetype(title.size())),
                                  QString::fromUtf8(text.data(), qsizetype(text.size())));
  };
  widgets::SafeRunHooks hooks{.title = std::nullopt,
                              .onStart = [setBusy] { setBusy(true); },
                              .onEnd = [setBusy] { setBusy(false); },
                              .silent = false};
  auto running = widgets::safeRun<bool>(std::move(work), std::move(hooks), std::move(display));
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  core::detach([](QCoro::Task<std::optional<bool>> running, GeoDataModel* self,
                  std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    co_await std::move(running);
    // Runs after a failed download too, since the result is not looked at.
    if (*alive) self->refresh();
  }(std::move(running), this, alive));
  // True means the sync was started, not that it succeeded.
  return true;
}

}  // namespace tarvix::pages::resources
