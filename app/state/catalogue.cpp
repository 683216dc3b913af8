/*
 * Describes providers in a fixed table and builds the container that a run starts with. The table
 * is filled on the first call and shared by later ones; its rows point at the provider objects,
 * except those of families. Building the container does not read the table: it joins the overrides
 * made from the start state with the caller's and hands them over together with the scheduler.
 */
#include "state/catalogue.hpp"

namespace tarvix::state {

namespace {
using K = ProviderKind;
// Family rows give their lifetime by hand, so it has to match the one in the family's declaration:
// loadingProvider, for instance, passes keepAlive to notifierMembers there.
constexpr auto kept = Lifetime::keepAlive;
constexpr auto autoD = Lifetime::autoDispose;

// Name and lifetime are read from the provider, but its address is stored too, so p must live as
// long as the static table; a temporary would leave a dangling pointer.
CatalogueEntry entry(const ProviderBase& p, K kind) { return {p.name(), kind, p.lifetime(), &p}; }
}  // namespace

const std::vector<CatalogueEntry>& providerCatalogue() {
  static const std::vector<CatalogueEntry> entries = {
      // Run-time state.
      entry(coreStatusProvider, K::stateHolder),
      entry(initProvider, K::stateHolder),
      entry(runTimeProvider, K::stateHolder),
      entry(isStartProvider, K::computed),
      entry(realTunEnableProvider, K::stateHolder),
      entry(versionProvider, K::stateHolder),
      entry(logsProvider, K::stateHolder),
      entry(requestsProvider, K::stateHolder),
      entry(trafficsProvider, K::stateHolder),
      entry(totalTrafficProvider, K::stateHolder),
      entry(groupsProvider, K::stateHolder),
      entry(providersProvider, K::stateHolder),
      entry(packagesProvider, K::stateHolder),
      entry(delayDataSourceProvider, K::stateHolder),
      entry(localIpProvider, K::stateHolder),
      entry(networkDetectionProvider, K::stateHolder),
      entry(checkIpNumProvider, K::stateHolder),
      entry(sortNumProvider, K::stateHolder),
      entry(backBlockProvider, K::stateHolder),
      entry(currentPageLabelProvider, K::stateHolder),
      entry(systemBrightnessProvider, K::stateHolder),
      entry(systemUiOverlayStyleStateProvider, K::stateHolder),
      entry(viewSizeProvider, K::stateHolder),
      entry(sideWidthProvider, K::stateHolder),
      {loadingProvider.name(), K::stateHolder, kept},
      {isUpdatingProvider.name(), K::stateHolder, autoD},
      {queryProvider.name(), K::stateHolder, autoD},
      {selectedItemsProvider.name(), K::stateHolder, autoD},
      {selectedItemProvider.name(), K::stateHolder, autoD},
      // Layout and navigation.
      entry(viewWidthProvider, K::computed),
      entry(contentWidthProvider, K::computed),
      entry(overlayTopOffsetProvider, K::computed),
      entry(viewModeProvider, K::computed),
      entry(isMobileViewProvider, K::computed),
      entry(navigationItemsStateProvider, K::computed),
      entry(currentNavigationItemsStateProvider, K::computed),
      entry(navigationStateProvider, K::computed),
      entry(moreToolsSelectorStateProvider, K::computed),
      entry(dashboardStateProvider, K::computed),
      entry(profilesStateProvider, K::computed),
      {genColorSchemeProvider.name(), K::computed, autoD},
  };
  return entries;
}

std::unique_ptr<Container> makeRootContainer(const foundation::AppState& start, std::vector<Override> more,
                                             std::shared_ptr<Scheduler> scheduler) {
  auto overrides = runtimeOverrides(start);
  // The caller's overrides follow the run-time ones in their given order. Since `more` is a
  // by-value parameter, its elements can be moved out.
  for (auto& o : more) overrides.push_back(std::move(o));
  return std::make_unique<Container>(std::move(overrides), std::move(scheduler));
}

}  // namespace tarvix::state
