/*
 * Implements the holder updates that need more than a plain set, and turns a start record into
 * provider overrides. Both holders change a copy of their state and hand it to setState; they
 * return before that when no entry matches or the stored result is equal. startAppState fills the
 * record that runtimeOverrides then spreads over the providers, field by field.
 */
#include "state/runtime.hpp"

namespace tarvix::state {

void ProvidersHolder::replaceProvider(const std::optional<foundation::ExternalProvider>& provider) {
  if (!provider) return;
  const auto& now = state();
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].name != provider->name) continue;
    // The state is only read through a const reference, so the change goes into a copy. The loop
    // ends at the first match, and a later entry of the same name would stay as it is.
    auto next = now;
    next[i] = *provider;
    setState(std::move(next));
    return;
  }
}

void DelayDataSourceHolder::setDelay(const foundation::Delay& delay) {
  const auto& now = state();
  if (const auto* byName = now.find(delay.url)) {
    if (const auto* stored = byName->find(delay.name); stored && *stored == delay.value) return;
  }
  auto next = now;
  // A URL without results yet starts from an empty inner map; a known one keeps its other proxies'
  // results.
  auto inner = next.find(delay.url) ? *next.find(delay.url)
                                    : foundation::OrderedMap<std::string, std::optional<std::int64_t>>{};
  inner.set(delay.name, delay.value);
  next.set(delay.url, std::move(inner));
  setState(std::move(next));
}

foundation::AppState startAppState(foundation::Brightness platformBrightness, std::int64_t version) {
  foundation::AppState s;
  s.brightness = platformBrightness;
  s.version = version;
  s.pageLabel = foundation::PageLabel::dashboard;
  s.coreStatus = foundation::CoreStatus::connecting;
  return s;
}

// networkDetectionProvider and hotkeyRecordingProvider are not in this list, so they start from
// their own build values.
std::vector<Override> runtimeOverrides(const foundation::AppState& s) {
  return {
      coreStatusProvider.overrideWithValue(s.coreStatus),
      initProvider.overrideWithValue(s.isInit),
      runTimeProvider.overrideWithValue(s.runTime),
      realTunEnableProvider.overrideWithValue(s.realTunEnable),
      versionProvider.overrideWithValue(s.version),
      logsProvider.overrideWithValue(s.logs),
      requestsProvider.overrideWithValue(s.requests),
      trafficsProvider.overrideWithValue(s.traffics),
      totalTrafficProvider.overrideWithValue(s.totalTraffic),
      groupsProvider.overrideWithValue(s.groups),
      providersProvider.overrideWithValue(s.providers),
      packagesProvider.overrideWithValue(s.packages),
      delayDataSourceProvider.overrideWithValue(s.delayMap),
      localIpProvider.overrideWithValue(s.localIp),
      checkIpNumProvider.overrideWithValue(s.checkIpNum),
      sortNumProvider.overrideWithValue(s.sortNum),
      backBlockProvider.overrideWithValue(s.backBlock),
      currentPageLabelProvider.overrideWithValue(s.pageLabel),
      systemBrightnessProvider.overrideWithValue(s.brightness),
      systemUiOverlayStyleStateProvider.overrideWithValue(s.systemUiOverlayStyle),
      viewSizeProvider.overrideWithValue(s.viewSize),
      sideWidthProvider.overrideWithValue(s.sideWidth),
  };
}

}  // namespace tarvix::state
