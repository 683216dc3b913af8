/*
 * Follows the app's providers and turns their changes into page flags, a cleared search and a tab
 * controller. The page state narrows each provider to a bool, so it redraws only when that bool
 * flips. The tabs are rebuilt when the list of group names changes, and the chosen index is stored
 * in the profile only after the frame. That store feeds back into the provider the tabs listen to,
 * where the unchanged names end the round.
 */
#include "pages/proxies/proxies_state.hpp"

#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <utility>

namespace tarvix::pages::proxies {

// ---- Proxies ----

ProxiesPageState::ProxiesPageState(state::Container& c, QObject* parent) : QObject(parent) {
  auto nonEmpty = state::providersProvider.select(
      [](const std::vector<foundation::ExternalProvider>& list) { return !list.empty(); });
  providersSub_ = c.listen(nonEmpty, state::Listener<bool>([this](const auto&, bool next) {
    if (next == hasProviders_) return;
    hasProviders_ = next;
    ++redraws_;
    emit redraw();
  }), true);
  auto tabs = state::proxiesStyleSettingProvider.select(
      [](const foundation::ProxiesStyleProps& p) { return p.type == foundation::ProxiesType::tab; });
  styleSub_ = c.listen(tabs, state::Listener<bool>([this](const auto&, bool next) {
    if (next == isTab_) return;
    isTab_ = next;
    ++redraws_;
    emit redraw();
  }), true);
  auto shown = state::currentPageLabelProvider.select(
      [](foundation::PageLabel l) { return l == foundation::PageLabel::proxies; });
  pageSub_ = c.listen(shown, state::Listener<bool>([this](const auto&, bool next) {
    if (!next) setSearchText({});
  }));
}

void ProxiesPageState::setSearchText(const QString& text) {
  if (text == search_) return;
  search_ = text;
  emit searchTextChanged();
}

// ---- Group tabs ----

ProxyGroupTabs::ProxyGroupTabs(state::Container& c, GroupTabServices services, AfterFrame afterFrame)
    : services_(std::move(services)), afterFrame_(std::move(afterFrame)) {
  using Pair = foundation::VM2<std::vector<std::string>, std::optional<std::string>>;
  sub_ = c.listen(state::proxiesTabControllerStateProvider, state::Listener<Pair>([this](const std::optional<Pair>& prev, const Pair& next) {
    if (prev && foundation::deepEqual(*prev, next)) return;
    // A change of the current group alone stops here, which keeps storeCurrent's own write from
    // building the tabs again.
    if (names_ && *names_ == next.a) return;
    rebuild(next.a, next.b);
  }), true);
}

ProxyGroupTabs::~ProxyGroupTabs() = default;

void ProxyGroupTabs::rebuild(const std::vector<std::string>& names, const std::optional<std::string>& current) {
  names_ = names;
  controller_.reset();
  if (names.empty()) return;
  int index = 0;
  // Without a match the first tab is chosen; names C, A, B with current B give index 2.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (current && names[i] == *current) index = int(i);
  controller_ = TabController{int(names.size()), index};
  ++builds_;
  std::weak_ptr<bool> alive = alive_;
  // The weak pointer expires with this object, so a callback that runs later never touches
  // destroyed tabs.
  afterFrame_([this, alive, index] {
    if (!alive.expired()) storeCurrent(index);
  });
}

void ProxyGroupTabs::selectTab(int index) {
  if (!controller_ || index < 0 || index >= controller_->length || index == controller_->index) return;
  controller_->index = index;
  std::weak_ptr<bool> alive = alive_;
  afterFrame_([this, alive] {
    // The index is read when the callback runs, so several switches within one frame all store the
    // last one.
    if (!alive.expired() && controller_) storeCurrent(controller_->index);
  });
}

void ProxyGroupTabs::storeCurrent(int index) {
  if (!services_.readCurrentGroups || !services_.updateCurrentGroupName) return;
  auto groups = services_.readCurrentGroups();
  // The groups are read afresh and may have shrunk since the index was chosen, hence the range
  // check.
  if (index >= 0 && std::size_t(index) < groups.size()) services_.updateCurrentGroupName(groups[std::size_t(index)]);
}

}  // namespace tarvix::pages::proxies
