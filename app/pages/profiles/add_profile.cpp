/*
 * Lists the ways to add a profile and runs the chosen one as a detached coroutine. Each import
 * method takes the shared services from the hub, wraps its app controller call in a small function
 * and hands it to runRoad. That awaits the result and reports back through the page's signals,
 * provided the page still exists. Without services or an app controller an import does nothing and
 * signals nothing.
 */
#include "pages/profiles/add_profile_qml.hpp"

#include "core/app_controller/app_controller.hpp"
#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/profiles/page_services.hpp"

#include <QtCore/QPointer>

#include <array>

namespace tarvix::pages::profiles {

namespace {

struct Option {
  const char* key;
  const char* titleKey;
  const char* descKey;
  const char* icon;
};
// The position here is the row number in the model, so reordering the entries reorders the page.
// The row count follows the array's size.
constexpr std::array<Option, 3> kOptions{{
    {"qrcode", "qrcode", "qrcodeDesc", "qr_code"},
    {"file", "file", "fileDesc", "upload_file"},
    {"url", "url", "urlDesc", "cloud_download"},
}};

// Runs one road; the page may be gone when it ends.
QCoro::Task<void> runRoad(QPointer<AddProfileController> self, std::shared_ptr<ProfilesPageServices> services,
                          std::function<QCoro::Task<bool>(core::AppController&, std::function<void()>)> road) {
  // Holds its own weak pointer, since the app controller may call it after the page has been
  // destroyed.
  auto leave = [self] {
    if (self) emit self->leave();
  };
  auto run = road(*services->app, leave);
  // The page may be destroyed during this wait, so the pointer is tested again below. The services
  // parameter lives in the coroutine's frame and keeps that object alive until the road ends.
  bool added = co_await std::move(run);
  if (self) emit self->finished(added);
}

}  // namespace

int AddProfileOptionsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(kOptions.size());
}

QVariant AddProfileOptionsModel::data(const QModelIndex& index, int role) const {
  // Besides invalid and child indexes this rejects rows past the end, which keeps the array access
  // below in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Option& o = kOptions[std::size_t(index.row())];
  switch (role) {
    case KeyRole: return QString::fromLatin1(o.key);
    case TitleKeyRole: return QString::fromLatin1(o.titleKey);
    case DescKeyRole: return QString::fromLatin1(o.descKey);
    case IconRole: return QString::fromLatin1(o.icon);
    default: return {};
  }
}

QHash<int, QByteArray> AddProfileOptionsModel::roleNames() const {
  return {{KeyRole, "key"}, {TitleKeyRole, "titleKey"}, {DescKeyRole, "descKey"}, {IconRole, "icon"}};
}

// Emptiness is tested first so that an empty field gets its own message rather than the one for a
// bad URL. The messages are built with an empty label, and trimming removes any space left around
// it.
QString AddProfileController::validateUrl(const QString& text) {
  auto& l = l10n::appL10n();
  if (text.isEmpty()) return l.emptyTip(QString()).trimmed();
  if (!foundation::isUrl(text.toStdString())) return l.urlTip(QString()).trimmed();
  return {};
}

void AddProfileController::importFromQrCode() {
  auto services = ProfilesPageHub::instance().shared();
  if (!services || !services->app) return;
  // Copied out so that the lambda carries its own dialog function.
  auto dialog = services->openDialog;
  core::detach(runRoad(this, services, [dialog](core::AppController& app, std::function<void()> leave) {
    return app.addProfileFromQrCode(dialog, std::move(leave));
  }));
}

void AddProfileController::importFromFile() {
  auto services = ProfilesPageHub::instance().shared();
  if (!services || !services->app) return;
  auto dialog = services->openDialog;
  core::detach(runRoad(this, services, [dialog](core::AppController& app, std::function<void()> leave) {
    return app.addProfileFromFile(dialog, std::move(leave));
  }));
}

void AddProfileController::importFromUrl(const QString& url) {
  auto services = ProfilesPageHub::instance().shared();
  if (!services || !services->app) return;
  // The dialog only returns checked text; a caller that did not check is refused.
  if (!validateUrl(url).isEmpty()) return;
  // Converted now and captured by value, because the caller's string may be gone while the road is
  // still running.
  std::string text = url.toStdString();
  core::detach(runRoad(this, services, [text](core::AppController& app, std::function<void()> leave) {
    return app.addProfileFromUrl(text, std::move(leave));
  }));
}

}  // namespace tarvix::pages::profiles
