// What the app knows about the running system and its window, none of it
// stored: the core's connection, the proxy's run time, the log, request and
// traffic buffers, groups and external providers, delay results, and the
// counters and flags that other providers watch as triggers.
#pragma once

#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "foundation/logging.hpp"
#include "foundation/state.hpp"
#include "state/families.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {

// ---- Holders with operations of their own ----

// The core's proxy and rule providers.
class ProvidersHolder final : public StateHolder<std::vector<foundation::ExternalProvider>> {
 public:
  // Replaces the entry of the same name; an unknown name, or none, changes
  // nothing.
  void replaceProvider(const std::optional<foundation::ExternalProvider>& provider);
};

// URL-test results by test URL, then by proxy name.
class DelayDataSourceHolder final : public StateHolder<foundation::DelayMap> {
 public:
  // Stores one result; an equal stored value changes nothing.
  void setDelay(const foundation::Delay& delay);
};

// ---- The run-time holders ----
// Their build values apply to containers made without start values; the
// root container gives them those of `startAppState` (runtimeOverrides).

inline const StateProvider<foundation::CoreStatus> coreStatusProvider(
    "coreStatusProvider", [] { return foundation::CoreStatus::disconnected; }, Lifetime::keepAlive);
// The app's initialisation ("attach") has finished.
inline const StateProvider<bool> initProvider("initProvider", [] { return false; }, Lifetime::keepAlive);
// Milliseconds since the proxy was started; none while stopped.
inline const StateProvider<std::optional<std::int64_t>> runTimeProvider(
    "runTimeProvider", [] { return std::optional<std::int64_t>(); }, Lifetime::keepAlive);
inline const Provider<bool> isStartProvider("isStartProvider", [](Ref& ref) {
  return ref.watch(runTimeProvider.select([](const std::optional<std::int64_t>& t) { return t.has_value(); }));
});
// TUN as the core controller's authorisation accepted it.
inline const StateProvider<bool> realTunEnableProvider("realTunEnableProvider", [] { return false; });
inline const StateProvider<std::int64_t> versionProvider("versionProvider", [] { return std::int64_t{0}; },
                                                         Lifetime::keepAlive);

inline const NotifierProvider<BoundedListHolder<foundation::Log>> logsProvider(
    "logsProvider", [] { return std::make_unique<BoundedListHolder<foundation::Log>>(); }, Lifetime::keepAlive);
inline const NotifierProvider<BoundedListHolder<foundation::TrackerInfo>> requestsProvider(
    "requestsProvider", [] { return std::make_unique<BoundedListHolder<foundation::TrackerInfo>>(); },
    Lifetime::keepAlive);
inline const NotifierProvider<BoundedListHolder<foundation::Traffic>> trafficsProvider(
    "trafficsProvider", [] { return std::make_unique<BoundedListHolder<foundation::Traffic>>(); },
    Lifetime::keepAlive);
inline const StateProvider<foundation::Traffic> totalTrafficProvider(
    "totalTrafficProvider", [] { return foundation::Traffic{}; }, Lifetime::keepAlive);

inline const StateProvider<std::vector<foundation::Group>> groupsProvider(
    "groupsProvider", [] { return std::vector<foundation::Group>{}; }, Lifetime::keepAlive);
inline const NotifierProvider<ProvidersHolder> providersProvider(
    "providersProvider", [] { return std::make_unique<ProvidersHolder>(); }, Lifetime::keepAlive);
inline const StateProvider<std::vector<std::string>> packagesProvider(
    "packagesProvider", [] { return std::vector<std::string>{}; }, Lifetime::keepAlive);
inline const NotifierProvider<DelayDataSourceHolder> delayDataSourceProvider(
    "delayDataSourceProvider", [] { return std::make_unique<DelayDataSourceHolder>(); }, Lifetime::keepAlive);

inline const StateProvider<std::optional<std::string>> localIpProvider(
    "localIpProvider", [] { return std::optional<std::string>(); }, Lifetime::keepAlive);
inline const StateProvider<foundation::NetworkDetectionState> networkDetectionProvider(
    "networkDetectionProvider", [] { return foundation::NetworkDetectionState{}; }, Lifetime::keepAlive);
// Each increment asks for a new public-IP check.
inline const NotifierProvider<CounterHolder> checkIpNumProvider(
    "checkIpNumProvider", [] { return std::make_unique<CounterHolder>(); }, Lifetime::keepAlive);
// Each increment leads to a fresh fetch and ordering of the groups.
inline const NotifierProvider<CounterHolder> sortNumProvider(
    "sortNumProvider", [] { return std::make_unique<CounterHolder>(); }, Lifetime::keepAlive);
// While true a request to close the window is ignored.
inline const StateProvider<bool> backBlockProvider("backBlockProvider", [] { return false; }, Lifetime::keepAlive);
// While a hotkey record dialog is open the global grabs are let go: a
// grabbed combination would run its action instead of reaching the dialog.
inline const StateProvider<bool> hotkeyRecordingProvider("hotkeyRecordingProvider", [] { return false; },
                                                         Lifetime::keepAlive);
inline const StateProvider<foundation::PageLabel> currentPageLabelProvider(
    "currentPageLabelProvider", [] { return foundation::PageLabel::dashboard; }, Lifetime::keepAlive);
inline const StateProvider<foundation::Brightness> systemBrightnessProvider(
    "systemBrightnessProvider", [] { return foundation::Brightness::dark; }, Lifetime::keepAlive);
inline const StateProvider<foundation::SystemUiOverlayStyle> systemUiOverlayStyleStateProvider(
    "systemUiOverlayStyleStateProvider", [] { return foundation::SystemUiOverlayStyle{}; }, Lifetime::keepAlive);
inline const StateProvider<foundation::Size> viewSizeProvider(
    "viewSizeProvider", [] { return foundation::Size{}; }, Lifetime::keepAlive);
// Nothing changes it, so the content width equals the view width.
inline const StateProvider<double> sideWidthProvider("sideWidthProvider", [] { return 0.0; }, Lifetime::keepAlive);
// `mixedPortOverrideProvider` is with the port providers
// (state/profile_providers.hpp).

// ---- Start values ----

// The start-up record: buffers of capacity 1000 (logs, requests) and 30
// (traffic samples), core status connecting, the platform's brightness and
// the app's version; everything else empty, false or zero.
foundation::AppState startAppState(foundation::Brightness platformBrightness, std::int64_t version);

// The overrides that give the run-time holders the record's values.
std::vector<Override> runtimeOverrides(const foundation::AppState& start);

}  // namespace tarvix::state
