/*
 * Turns the state container's navigation data into properties and signals for the QML home view.
 * Changes flow one way: QML calls write to a provider or service, and the provider's listener then
 * updates the cached fields and emits signals. The cached labels and current label together decide
 * whether the page view moves or a page outside the bar is shown over it. Builder names are mapped
 * to compiled-in QML files, and mounting creates the bridge together with the shell item that owns
 * it.
 */
#include "shell/home/home_navigation.hpp"

#include "foundation/logging.hpp"
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QFile>

#include <algorithm>
#include <string_view>
#include <utility>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

namespace tarvix::shell {

namespace f = foundation;

HomeNavigation::HomeNavigation(state::Container& c, HomeServices services, QObject* parent)
    : QObject(parent), c_(c), services_(std::move(services)) {
  // Without a supplied setter, labels go straight to the provider. The lambda holds the container
  // by reference, so the container must outlive this object.
  if (!services_.setCurrentPageLabel)
    services_.setCurrentPageLabel = [&c](f::PageLabel l) { c.notifier(state::currentPageLabelProvider).setState(l); };
  navSub_ = c.listen(state::navigationStateProvider,
                     state::Listener<f::NavigationState>([this](const auto&, const f::NavigationState& s) {
                       takeState(s);
                     }),
                     true);
  label_ = c.read(state::currentPageLabelProvider);
  // The label was read directly, not through its listener, so the off-bar page is worked out by
  // hand once.
  updateOffBar();
  labelSub_ = c.listen(state::currentPageLabelProvider,
                       state::Listener<f::PageLabel>([this](const auto&, f::PageLabel next) {
                         if (next == label_) return;
                         label_ = next;
                         emit currentLabelChanged();
                         updateOffBar();
                         // A label outside the bar gives -1 and the page view stays put;
                         // offBarSource then brings up the page.
                         int at = indexOf(currentLabel());
                         if (at >= 0) emit pageRequested(at, false);
                       }));
  auto animate = state::appSettingProvider.select([](const f::AppSettingProps& p) { return p.isAnimateToPage; });
  animateSub_ = c.listen(animate, state::Listener<bool>([this](const auto&, bool) { emit animateToPageChanged(); }));
  blockSub_ = c.listen(state::backBlockProvider,
                       state::Listener<bool>([this](const auto&, bool) { emit backBlockedChanged(); }));
}

// A page lives in its module's folder: "ProfilesPage" is
// Tarvix.Pages.Profiles' ProfilesPage.qml. A label whose page is not in
// the app (yet) shows the placeholder. A few pages live in another page's
// module.
constexpr std::pair<std::string_view, std::string_view> kSharedModules[] = {{"RequestsPage", "Connections"}};
// The signed-in panel home's pages live in the panel's module.
constexpr std::pair<std::string_view, std::string_view> kPanelPages[] = {
    {"PanelPage", "PanelConnectPage"}, {"AccountPage", "PanelAccountPage"}, {"MorePage", "PanelMorePage"}};

QString pageSource(const std::string& builder) {
  QString name = QString::fromStdString(builder);
  QString module = name.endsWith(QLatin1String("Page")) ? name.chopped(4) : name;
  // "RequestsPage" would give module "Requests"; the table changes it to "Connections", so the
  // path ends in Connections/RequestsPage.qml.
  for (const auto& [page, owner] : kSharedModules)
    if (builder == page) module = QString::fromUtf8(owner.data(), qsizetype(owner.size()));
  QString path = QStringLiteral(":/qt/qml/Tarvix/Pages/%1/%2.qml").arg(module, name);
  for (const auto& [page, file] : kPanelPages)
    if (builder == page)
      path = QStringLiteral(":/qt/qml/Tarvix/Panel/%1.qml").arg(QString::fromUtf8(file.data(), qsizetype(file.size())));
  // The file check needs the ":/" form, while QML gets "qrc:/". The placeholder is returned
  // without that prefix, and updateOffBar() relies on this to tell a real page from a missing one.
  if (!QFile::exists(path)) return QStringLiteral("PlaceholderPage.qml");
  return QStringLiteral("qrc") + path;
}

void HomeNavigation::takeState(const f::NavigationState& s) {
  std::vector<f::PageLabel> labels;
  QVariantList items;
  for (const auto& n : s.navigationItems) {
    labels.push_back(n.label);
    QString label = QString::fromUtf8(f::enumName(n.label).data(), qsizetype(f::enumName(n.label).size()));
    // The tools entry is the "more" of the bar, drawn as an ellipsis, as
    // is the more entry whose icon is the ellipsis.
    bool ellipsis = n.label == f::PageLabel::tools || n.icon.rfind("keyboard_control", 0) == 0;
    QVariantMap m{{"label", label},
                  {"icon", QString::fromStdString(n.icon)},
                  {"builder", QString::fromStdString(n.builder)},
                  {"source", pageSource(n.builder)},
                  {"keep", n.keep},
                  {"ellipsis", ellipsis},
                  {"textKey", n.label == f::PageLabel::tools ? QStringLiteral("more") : label}};
    items.push_back(m);
  }
  // Only the sequence of labels decides whether the items are replaced, so a state that merely
  // moves the index does not make QML rebuild the bar. Items go out before the index, so a handler
  // of the index change already sees the matching list.
  if (labels != labels_) {
    labels_ = std::move(labels);
    items_ = std::move(items);
    emit itemsChanged();
  }
  if (int(s.currentIndex) != currentIndex_) {
    currentIndex_ = int(s.currentIndex);
    emit currentIndexChanged();
  }
  // The new labels may have gained or lost the current one, so the off-bar page is checked again.
  updateOffBar();
}

void HomeNavigation::updateOffBar() {
  QString source;
  if (std::find(labels_.begin(), labels_.end(), label_) == labels_.end()) {
    // The lookup uses the wider item list, since the bar's own labels were just found to lack this
    // one. With no match, or only a placeholder, the source stays empty.
    for (const auto& n : c_.read(state::navigationItemsStateProvider).value)
      if (n.label == label_) {
        QString found = pageSource(n.builder);
        if (found.startsWith(QLatin1String("qrc:"))) source = found;
      }
  }
  if (source == offBarSource_) return;
  offBarSource_ = source;
  emit offBarSourceChanged();
}

QString HomeNavigation::currentLabel() const {
  auto name = f::enumName(label_);
  return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

bool HomeNavigation::animateToPage() const { return c_.read(state::appSettingProvider).isAnimateToPage; }

bool HomeNavigation::backBlocked() const { return c_.read(state::backBlockProvider); }

int HomeNavigation::indexOf(const QString& label) const {
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    auto name = f::enumName(labels_[i]);
    if (label == QString::fromUtf8(name.data(), qsizetype(name.size()))) return int(i);
  }
  return -1;
}

void HomeNavigation::select(const QString& label) {
  int at = indexOf(label);
  // label_ is not touched here. The setter changes the provider, whose listener updates the label
  // and requests the page; an unknown label is ignored.
  if (at >= 0) services_.setCurrentPageLabel(labels_[std::size_t(at)]);
}

void HomeNavigation::setViewSize(double width, double height) {
  c_.notifier(state::viewSizeProvider).setState(f::Size{.width = width, .height = height});
}

bool HomeNavigation::back(int innerDepth) {
  // Depth 2 or more means an inner page can be popped, and this wins over a back block. At 0 or 1
  // the window's close request is next.
  if (innerDepth > 1) return true;
  // The close request itself ignores a blocked back.
  if (backBlocked()) return false;
  if (services_.onWindowClose) services_.onWindowClose();
  return false;
}

void HomeNavigation::setBackBlock(bool blocked) { c_.notifier(state::backBlockProvider).setState(blocked); }

HomeNavigation* mountHomeShell(QQmlEngine& engine, QQuickItem& contentSlot, state::Container& c,
                               HomeServices services) {
  // Created without a parent, so until the shell item exists the failure path below has to delete
  // it.
  auto* nav = new HomeNavigation(c, std::move(services));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/home/HomeShell.qml")));
  QObject* made = component.isReady()
                      ? component.createWithInitialProperties({{"navigation", QVariant::fromValue(nav)}})
                      : nullptr;
  auto* item = qobject_cast<QQuickItem*>(made);
  if (!item) {
    foundation::AppLogger::instance().error("[window] the home shell could not be made",
                                            component.errorString().toStdString());
    // The made object may exist without being a QQuickItem. It goes before the bridge, because it
    // was given a pointer to it.
    delete made;
    delete nav;
    return nullptr;
  }
  // From here the bridge lives as long as the shell item, and callers must not delete the returned
  // pointer.
  nav->setParent(item);
  // The visual parent places the item in the scene; the QObject parent set next is what deletes it
  // with the slot.
  item->setParentItem(&contentSlot);
  item->setParent(&contentSlot);
  // Explicit C++ ownership keeps the QML engine's garbage collector from destroying the item.
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  return nav;
}

}  // namespace tarvix::shell
