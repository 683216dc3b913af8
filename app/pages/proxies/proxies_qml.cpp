/*
 * Connects the QML page to the application state and keeps the page's models filled. Becoming
 * active, or new services arriving in the hub, runs rebuild, which drops the old subscriptions,
 * creates new ones and ends in refresh. refresh reads the state again into the style, group names,
 * cards and list, then signals the change. User actions go the other way, through the held
 * services into the state, and show up once a listener calls refresh. The scroll and header
 * queries answer from the list layout of the last rebuild of the list model, so they need a
 * refresh in list style first.
 */
#include "pages/proxies/proxies_qml.hpp"

#include <QtCore/QFile>

#include "core/coro.hpp"
#include "foundation/enum.hpp"
#include "state/families.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

namespace tarvix::pages::proxies {

namespace f = foundation;

namespace {
// The length is passed because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// An unknown name leaves the field as it was and returns false, which keeps setStyle from writing.
template <class E>
bool setField(E& field, const QString& value) {
  auto v = f::enumFromName<E>(value.toStdString());
  if (!v) return false;
  field = *v;
  return true;
}
}  // namespace

ProxiesController::ProxiesController(QObject* parent) : QObject(parent) {
  servicesLink_ = connect(&ProxiesPageHub::instance(), &ProxiesPageHub::servicesChanged, this, [this] {
    // While inactive a change is ignored: setActive(true) takes whatever the hub holds at that
    // time.
    if (active_) rebuild();
  });
}

ProxiesController::~ProxiesController() {
  disconnect(servicesLink_);
  *alive_ = false;
}

std::shared_ptr<ProxiesPageServices> ProxiesController::services() const { return held_; }

void ProxiesController::setActive(bool on) {
  // A repeated value stops here; going on would tear down and recreate all subscriptions for
  // nothing.
  if (on == active_) return;
  active_ = on;
  emit activeChanged();
  rebuild();
}

void ProxiesController::rebuild() {
  // Taken down in this order before held_ is replaced: the subscriptions, tabs and page state were
  // all made on the old services' container.
  subs_.clear();
  tabs_.reset();
  page_.reset();
  // When inactive the services are let go, and refresh at the end takes its empty branch.
  held_ = active_ ? ProxiesPageHub::instance().shared() : nullptr;
  if (held_ && held_->container) {
    auto& c = *held_->container;
    page_ = std::make_unique<ProxiesPageState>(c);
    connect(page_.get(), &ProxiesPageState::redraw, this, &ProxiesController::changed);
    connect(page_.get(), &ProxiesPageState::searchTextChanged, this, [this] {
      if (held_ && held_->container)
        held_->container->notifier(state::queryProvider(f::QueryTag::proxies)).setState(page_->searchText().toStdString());
      emit changed();
    });
    // The tab callbacks share ownership through their own copy, so the services they use exist as
    // long as the callbacks do, even after held_ changes.
    auto s = held_;
    GroupTabServices tabServices{
        .readCurrentGroups = [s] { return s->container->read(state::proxiesTabControllerStateProvider).a; },
        .updateCurrentGroupName = [s](const std::string& n) {
          if (s->updateCurrentGroupName) s->updateCurrentGroupName(n);
        }};
    // Without a scheduler the work runs at once instead of after the frame.
    AfterFrame afterFrame = held_->scheduler ? core::afterFrameOn(*held_->scheduler) : AfterFrame([](auto fn) { fn(); });
    tabs_ = std::make_unique<ProxyGroupTabs>(c, tabServices, afterFrame);
    // The old and new values are ignored because refresh reads the whole state again. The lambda
    // holds a bare this, so the subscriptions must not outlive the controller.
    auto again = [this](const auto&, const auto&) { refresh(); };
    subs_.push_back(c.listen(state::proxiesTabStateProvider, state::Listener<f::ProxiesTabState>(again)));
    subs_.push_back(c.listen(state::proxiesListStateProvider, state::Listener<f::ProxiesListState>(again)));
    subs_.push_back(c.listen(state::delayDataSourceProvider, state::Listener<f::DelayMap>(again)));
    subs_.push_back(c.listen(state::groupsProvider, state::Listener<std::vector<f::Group>>(again)));
    subs_.push_back(c.listen(state::proxiesStyleSettingProvider, state::Listener<f::ProxiesStyleProps>(again)));
    // The choices live in the profile, outside the groups' structure.
    subs_.push_back(c.listen(state::selectedMapProvider, state::Listener<f::OrderedMap<std::string, std::string>>(again)));
  }
  // Fills the page right away rather than waiting for the first change, or empties it when there
  // are no services.
  refresh();
}

void ProxiesController::refresh() {
  if (!held_ || !held_->container) {
    groupNames_.clear();
    currentIndex_ = -1;
    cards_.apply({});
    emit changed();
    return;
  }
  auto& c = *held_->container;
  style_ = c.read(state::proxiesStyleSettingProvider);
  const auto tab = c.read(state::proxiesTabStateProvider);
  columns_ = int(std::max<std::int64_t>(tab.columns, 1));
  groupNames_.clear();
  // The first tab is the fallback when no current name is stored or it matches no group; -1 means
  // there are no groups at all.
  currentIndex_ = tab.groups.empty() ? -1 : 0;
  for (std::size_t i = 0; i < tab.groups.size(); ++i) {
    groupNames_ << qs(tab.groups[i].name);
    if (tab.currentGroupName && *tab.currentGroupName == tab.groups[i].name) currentIndex_ = int(i);
  }
  // A copy, so later calls don't depend on the local tab state. Without a group it is a blank one
  // whose proxy list is empty, and the loop below adds no cards.
  current_ = currentIndex_ >= 0 ? tab.groups[std::size_t(currentIndex_)] : f::Group{};
  std::vector<CardView> cards;
  for (const auto& p : current_.all) cards.push_back(cardViewOf(c, current_, p));
  // apply rather than reset, so a delay arriving during a test updates its rows and leaves the
  // rest of the grid alone.
  cards_.apply(std::move(cards));
  // The tab style doesn't read the list state. Changing the style calls refresh through its
  // listener, and that builds the list when it is needed.
  if (!isTab()) {
    const auto listState = c.read(state::proxiesListStateProvider);
    std::vector<std::vector<CardView>> all;
    std::vector<std::string> selected;
    for (const auto& g : listState.groups) {
      selected.push_back(c.read(state::getSelectedProxyNameProvider(g.name)).value_or(std::string()));
      // Each group gets an entry, even a folded one, to keep the positions equal to those in
      // listState.groups. Cards are read only for unfolded groups, as folded ones have no rows to
      // show them.
      auto& row = all.emplace_back();
      if (listState.currentUnfoldSet.contains(g.name))
        for (const auto& p : g.all) row.push_back(cardViewOf(c, g, p));
    }
    list_.rebuild(listState, std::move(all), std::move(selected), headerHeight(), cardHeight());
  }
  emit changed();
}

bool ProxiesController::isTab() const { return style_.type == f::ProxiesType::tab; }
bool ProxiesController::hasProviders() const { return page_ && page_->hasProviders(); }
QString ProxiesController::searchText() const { return page_ ? page_->searchText() : QString(); }
void ProxiesController::setSearchText(const QString& text) {
  if (page_) page_->setSearchText(text);
}
QString ProxiesController::currentGroupName() const { return qs(current_.name); }
double ProxiesController::cardHeight() const {
  return proxyCardHeight(style_.cardType, bodyMedium_, bodySmall_, labelSmall_);
}
double ProxiesController::headerHeight() const { return groupHeaderHeight(titleMedium_, bodyMedium_); }
QString ProxiesController::cardType() const { return qs(f::enumName(style_.cardType)); }

QVariantMap ProxiesController::style() const {
  return {{"type", qs(f::enumName(style_.type))},
          {"sortType", qs(f::enumName(style_.sortType))},
          {"layout", qs(f::enumName(style_.layout))},
          {"iconStyle", qs(f::enumName(style_.iconStyle))},
          {"cardType", qs(f::enumName(style_.cardType))}};
}

// The card and header heights derive from these four values and are built into the list's offsets,
// so all four are stored first and then one refresh lays the list out again.
void ProxiesController::setLineHeights(double bodyMedium, double bodySmall, double labelSmall, double titleMedium) {
  bodyMedium_ = bodyMedium;
  bodySmall_ = bodySmall;
  labelSmall_ = labelSmall;
  titleMedium_ = titleMedium;
  refresh();
}

void ProxiesController::selectTab(int index) {
  if (tabs_) tabs_->selectTab(index);
}

void ProxiesController::selectProxy(const QString& group, const QString& proxy) {
  if (!held_ || !held_->container) return;
  for (const auto& g : held_->container->read(state::groupsProvider))
    if (g.name == group.toStdString()) {
      // The group's type decides what a pick does, hence the lookup first; an unknown group does
      // nothing. The qualified name reaches the free function instead of calling this method
      // again.
      proxies::selectProxy(held_->select, g.type, g.name, proxy.toStdString());
      return;
    }
}

void ProxiesController::testProxy(const QString& group, const QString& proxy) {
  if (!held_ || !held_->delays.testDelay) return;
  // Stays empty when the group is unknown or has no URL of its own, and the test then uses the
  // app's URL.
  std::optional<std::string> url;
  for (const auto& g : held_->container->read(state::groupsProvider))
    if (g.name == group.toStdString()) url = g.testUrl;
  // Runs on unattended; the services and names are handed over by value, so the task doesn't need
  // the controller.
  core::detach(testProxyDelay(held_->delays, proxy.toStdString(), url));
}

bool ProxiesController::testCurrentGroup() {
  if (!held_ || !held_->delays.testDelay) return false;
  std::vector<std::string> names;
  // The names come from the cards on show, which are those of the current tab's group.
  for (const auto& c : cards_.cards()) names.push_back(c.proxy.name);
  auto delays = held_->delays;
  auto url = current_.testUrl;
  // The test may outlast the controller. Its last owner gone, the weak pointer has expired, and
  // the callback below then leaves this untouched.
  std::weak_ptr<bool> alive = alive_;
  const bool started = gate_.press([delays, names, url]() { return testProxiesDelay(delays, names, url); },
                                   [this, alive] {
                                     if (!alive.expired()) emit testingChanged();
                                   });
  // Signals the start only if the gate accepted the press; the callback above signals the end. A
  // press during a running test returns false and emits nothing.
  if (started) emit testingChanged();
  return started;
}

void ProxiesController::testGroup(const QString& group) {
  if (!held_ || !held_->delays.testDelay) return;
  for (const auto& g : held_->container->read(state::proxiesListStateProvider).groups)
    if (g.name == group.toStdString()) {
      std::vector<std::string> names;
      for (const auto& p : g.all) names.push_back(p.name);
      auto delays = held_->delays;
      auto url = g.testUrl;
      // One gate per group name: a second press on the same header is ignored while its test runs,
      // yet another group can be tested at the same time.
      headerGates_[g.name].press([delays, names, url]() { return testProxiesDelay(delays, names, url); });
      return;
    }
}

void ProxiesController::setStyle(const QString& field, const QString& value) {
  if (!held_ || !held_->container) return;
  // A copy of the current style in which one field changes, so the other four keep their values
  // when it is written back.
  auto next = held_->container->read(state::proxiesStyleSettingProvider);
  // An unknown field name gives false, just as an unknown value does, and nothing is written.
  bool ok = field == QLatin1String("type")        ? setField(next.type, value)
            : field == QLatin1String("sortType")  ? setField(next.sortType, value)
            : field == QLatin1String("layout")    ? setField(next.layout, value)
            : field == QLatin1String("iconStyle") ? setField(next.iconStyle, value)
            : field == QLatin1String("cardType")  ? setField(next.cardType, value)
                                                  : false;
  if (ok) held_->container->notifier(state::proxiesStyleSettingProvider).setState(next);
}

void ProxiesController::toggleGroup(const QString& group) {
  if (!held_ || !held_->container || !held_->updateCurrentUnfoldSet) return;
  const auto current = held_->container->read(state::proxiesListStateProvider).currentUnfoldSet;
  const std::string name = group.toStdString();
  f::OrderedSet<std::string> next;
  // Copies all names but this one, then adds it if it was folded before. From {A, B}, toggling B
  // gives {A} and toggling C gives {A, B, C}.
  for (const auto& n : current)
    if (n != name) next.insert(n);
  if (!current.contains(name)) next.insert(name);
  held_->updateCurrentUnfoldSet(next);
}

QVariantMap ProxiesController::stickyHeaderAt(double y) const {
  const auto st = stickyHeaderStateAt(list_.layout().offsets, y, headerHeight());
  // The returned currentIndex stays the raw index, while the group shown may be the first one if
  // that index lies beyond the groups.
  const int shown = pinnedGroupIndex(st.currentIndex, int(list_.groups().size()));
  // All keys are filled in up front, so QML finds them even when no header is pinned.
  QVariantMap out{{"offset", st.offset}, {"currentIndex", st.currentIndex}, {"groupName", QString()},
                  {"groupType", QString()}, {"expanded", false}, {"selectedName", QString()}, {"groupIcon", QString()}};
  if (shown < 0) return out;
  const auto& g = list_.groups()[std::size_t(shown)];
  out["groupName"] = qs(g.name);
  out["groupType"] = qs(f::enumName(g.type));
  out["groupIcon"] = qs(g.icon);
  // Finds the header's row to read its fold state and selection through the model, which has no
  // other accessor for them. Rows shift with the unfolded groups above, so the position can't be
  // computed from the group number.
  for (std::size_t i = 0; i < list_.layout().items.size(); ++i)
    if (list_.layout().items[i].kind == ListItemKind::header && list_.layout().items[i].group == shown) {
      const auto at = list_.index(int(i));
      out["expanded"] = list_.data(at, GroupListModel::ExpandedRole);
      out["selectedName"] = list_.data(at, GroupListModel::SelectedNameRole);
      break;
    }
  return out;
}

double ProxiesController::headerOffset(const QString& group, double maxExtent) const {
  // An unknown group has index -1, for which headerOffsetOf returns 0.
  return headerOffsetOf(list_.layout().offsets, list_.groupIndex(group.toStdString()), maxExtent);
}

double ProxiesController::revealTarget(const QString& group, double viewport, double scroll, double maxExtent) const {
  const double top = headerOffset(group, maxExtent);
  auto t = proxies::revealTarget(top, headerHeight(), viewport, scroll, 0, maxExtent);
  // -1 tells QML not to scroll. It can't be mistaken for a target, because targets are clamped to
  // 0 or more.
  return t ? *t : -1;
}

double ProxiesController::selectedRowTarget(const QString& group) const {
  const int g = list_.groupIndex(group.toStdString());
  if (g < 0) return 0;
  const auto& grp = list_.groups()[std::size_t(g)];
  int selected = -1;
  if (held_ && held_->container) {
    const auto name = held_->container->read(state::getSelectedProxyNameProvider(grp.name));
    // Without a stored name the loop doesn't start, and selected stays -1, which leads to the
    // group's first row.
    for (std::size_t i = 0; name && i < grp.all.size(); ++i)
      if (grp.all[i].name == *name) {
        selected = int(i);
        break;
      }
  }
  // The index is known to be valid here, since the layout holds one offset for each group.
  return proxies::selectedRowTarget(list_.layout().offsets[std::size_t(g)], selected, list_.columns(), cardHeight());
}

double ProxiesController::locateTarget(double maxExtent) const {
  int selected = -1;
  for (std::size_t i = 0; i < cards_.cards().size(); ++i)
    if (cards_.cards()[i].selected) {
      selected = int(i);
      break;
    }
  auto t = locateOffset(selected, columns_, cardHeight(), maxExtent);
  // -1 means the grid cannot scroll. With nothing selected the target is the first row.
  return t ? *t : -1;
}

double ProxiesController::scrollPosition(const QString& group) const {
  std::optional<std::int64_t> id;
  if (held_ && held_->container) id = held_->container->read(state::currentProfileIdProvider);
  // The profile is part of the key, so groups of the same name in two profiles keep separate
  // positions. find adds no entry for a group that was never scrolled, and such a group starts at
  // 0.
  auto it = scroll_.find(gridStorageKey(id, group.toStdString()));
  return it == scroll_.end() ? 0 : it->second;
}

void ProxiesController::saveScrollPosition(const QString& group, double y) {
  std::optional<std::int64_t> id;
  if (held_ && held_->container) id = held_->container->read(state::currentProfileIdProvider);
  // The key must be formed exactly as in scrollPosition, or the saved value would not be found
  // again.
  scroll_[gridStorageKey(id, group.toStdString())] = y;
}

QVariantMap ProxyLooks::latencyLook(const QVariant& delay) const {
  std::optional<std::int64_t> d;
  // No value means untested and shows "-", whereas 0 means a running test. A value that Qt can't
  // convert to a number also becomes 0.
  if (delay.isValid() && !delay.isNull()) d = delay.toLongLong();
  const auto look = proxies::latencyLook(d);
  // Indexed by the enum's value, so the order must follow DelayTone.
  static const char* tones[] = {"muted", "primary", "green", "amber", "red"};
  return {{"text", qs(look.text)},
          {"colour", qs(latencyColour(look.tone))},
          {"tone", QString::fromLatin1(tones[int(look.tone)])},
          {"backgroundOpacity", look.backgroundOpacity},
          {"syncIcon", look.syncIcon},
          {"pulsing", look.pulsing}};
}

QString ProxyLooks::flagAssetPath(const QString& code) const {
  auto p = proxies::flagAssetPath(code.toStdString());
  return p ? qs(*p) : QString();
}

QString ProxyLooks::flagSource(const QString& code) const {
  const QString path = flagAssetPath(code);
  // The same resource is written ":/" for QFile and "qrc:/" as a URL for QML. A valid code without
  // an image gives an empty string, so QML isn't sent to a missing file.
  if (path.isEmpty() || !QFile::exists(":/tarvix/widgets/" + path)) return {};
  return "qrc:/tarvix/widgets/" + path;
}

}  // namespace tarvix::pages::proxies
