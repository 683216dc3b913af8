// Small immutable records that providers and pages pass around: selections
// of several values, page and shell states, and a few values of the core
// controller. A watcher is rebuilt exactly when such a record changes by
// value. None of them is stored.
#pragma once

#include "foundation/channel.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/json_value.hpp"
#include "foundation/logging.hpp"
#include "foundation/profile.hpp"
#include "foundation/record.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::foundation {

// ---- Selections ----

template <class A, class B>
struct VM2 final : Record<VM2<A, B>> {
  // The braces value-initialize the member, so a number starts at 0 and a pointer at null, not at
  // an undefined value.
  A a{};
  B b{};
  // describe() gives every instance the bare name "VM2", so the full name with both value types is
  // put together here.
  static std::string typeName() { return "VM2<" + typeNameOf<A>() + ", " + typeNameOf<B>() + ">"; }
  static constexpr auto describe() { return record("VM2", field("a", &VM2::a), field("b", &VM2::b)); }
  // Selections of other value types are never equal.
  template <class C, class D>
    requires(!std::is_same_v<VM2, VM2<C, D>>)
  friend bool operator==(const VM2&, const VM2<C, D>&) {
    // The constraint above excludes the record's own type. Without it this constant answer could
    // also be a candidate for two records of the same type, which have to be compared by their
    // values.
    return false;
  }
};

template <class A, class B, class C>
struct VM3 final : Record<VM3<A, B, C>> {
  A a{};
  B b{};
  C c{};
  // As in VM2, the description holds just the bare name, and the three value types are added here.
  static std::string typeName() {
    return "VM3<" + typeNameOf<A>() + ", " + typeNameOf<B>() + ", " + typeNameOf<C>() + ">";
  }
  static constexpr auto describe() {
    return record("VM3", field("a", &VM3::a), field("b", &VM3::b), field("c", &VM3::c));
  }
  template <class D, class E, class F>
    requires(!std::is_same_v<VM3, VM3<D, E, F>>)
  friend bool operator==(const VM3&, const VM3<D, E, F>&) {
    // As in VM2, reached only when at least one of the three value types differs.
    return false;
  }
};

struct VM5 final : Record<VM5> {
  // Not a template, so it needs neither a typeName of its own nor an operator for other value
  // types. All five numbers start at 0.
  std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
  static constexpr auto describe() {
    return record("VM5", field("a", &VM5::a), field("b", &VM5::b), field("c", &VM5::c),
                  field("d", &VM5::d), field("e", &VM5::e));
  }
};

// ---- Page and shell states ----

// One entry of the navigation. The page is built from the QML component
// named by `builder`.
struct NavigationItem final : Record<NavigationItem> {
  std::string icon;
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;
  // A name and not a function, so items can be compared and copied as plain text.
  std::string builder;
  bool keep = true;
  // No path and an empty path are different values, and a comparison tells them apart.
  std::optional<std::string> path;
  std::vector<NavigationItemMode> modes;

  static constexpr auto describe() {
    using N = NavigationItem;
    return record("NavigationItem", field("icon", &N::icon), field("label", &N::label),
                  field("description", &N::description), field("builder", &N::builder),
                  field("keep", &N::keep), field("path", &N::path), field("modes", &N::modes));
  }
};

struct NavigationItemsState final : Record<NavigationItemsState> {
  // Wrapping the single list gives it a type and a name of its own, apart from other states that
  // hold the same items.
  std::vector<NavigationItem> value;
  static constexpr auto describe() {
    return record("NavigationItemsState", field("value", &NavigationItemsState::value));
  }
};

struct NavigationState final : Record<NavigationState> {
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::desktop;
  std::optional<std::string> locale;
  // The record does not check this index against navigationItems. It is 0 for an empty list too,
  // where it names no entry, so test the size before using it.
  std::int64_t currentIndex = 0;

  static constexpr auto describe() {
    using N = NavigationState;
    return record("NavigationState", field("pageLabel", &N::pageLabel),
                  field("navigationItems", &N::navigationItems), field("viewMode", &N::viewMode),
                  field("locale", &N::locale), field("currentIndex", &N::currentIndex));
  }
};

struct MoreToolsSelectorState final : Record<MoreToolsSelectorState> {
  std::vector<NavigationItem> navigationItems;
  static constexpr auto describe() {
    return record("MoreToolsSelectorState",
                  field("navigationItems", &MoreToolsSelectorState::navigationItems));
  }
};

struct DashboardState final : Record<DashboardState> {
  // Starts empty, unlike AppSettingProps::dashboardWidgets, which starts with the default widgets.
  // Whoever builds this state has to pass the configured list in.
  std::vector<DashboardWidget> dashboardWidgets;
  // Part of the compared value, so a change of width alone makes a different state even when the
  // widgets stay the same.
  double contentWidth = 0;
  static constexpr auto describe() {
    return record("DashboardState", field("dashboardWidgets", &DashboardState::dashboardWidgets),
                  field("contentWidth", &DashboardState::contentWidth));
  }
};

struct ProfilesState final : Record<ProfilesState> {
  std::vector<Profile> profiles;
  // Empty when no profile is current. An id that is set is not checked against the profiles list,
  // so a lookup must allow for finding nothing.
  std::optional<std::int64_t> currentProfileId;
  // 0 is just the starting value and no usable column count: set it before a layout divides by it.
  std::int64_t columns = 0;
  static constexpr auto describe() {
    return record("ProfilesState", field("profiles", &ProfilesState::profiles),
                  field("currentProfileId", &ProfilesState::currentProfileId),
                  field("columns", &ProfilesState::columns));
  }
};

struct GroupsState final : Record<GroupsState> {
  // Compared by value, so a list rebuilt with equal groups counts as unchanged, while a change
  // inside a single group makes a new state.
  std::vector<Group> value;
  static constexpr auto describe() { return record("GroupsState", field("value", &GroupsState::value)); }
};

struct ProxiesListState final : Record<ProxiesListState> {
  std::vector<Group> groups;
  // Part of the state beside the groups, so folding or unfolding changes the record although the
  // groups stay as they were.
  OrderedSet<std::string> currentUnfoldSet;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 0;
  static constexpr auto describe() {
    using P = ProxiesListState;
    return record("ProxiesListState", field("groups", &P::groups),
                  field("currentUnfoldSet", &P::currentUnfoldSet),
                  field("proxyCardType", &P::proxyCardType), field("columns", &P::columns));
  }
};

struct ProxiesTabState final : Record<ProxiesTabState> {
  std::vector<Group> groups;
  // A name, not an index, so the choice survives a reordering of groups. It may also name a group
  // that is no longer in the list.
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 0;
  static constexpr auto describe() {
    using P = ProxiesTabState;
    return record("ProxiesTabState", field("groups", &P::groups),
                  field("currentGroupName", &P::currentGroupName),
                  field("proxyCardType", &P::proxyCardType), field("columns", &P::columns));
  }
};

struct ProxiesListHeaderSelectorState final : Record<ProxiesListHeaderSelectorState> {
  // Scroll position and index are compared together: a move of the offset counts as a change even
  // while the index stays the same.
  double offset = 0;
  std::int64_t currentIndex = 0;
  static constexpr auto describe() {
    using P = ProxiesListHeaderSelectorState;
    return record("ProxiesListHeaderSelectorState", field("offset", &P::offset),
                  field("currentIndex", &P::currentIndex));
  }
};

struct SelectedProxyState final : Record<SelectedProxyState> {
  std::string proxyName;
  bool group = false;
  // Empty when no test URL is given, which is different from a URL that is an empty text.
  std::optional<std::string> testUrl;
  static constexpr auto describe() {
    using S = SelectedProxyState;
    return record("SelectedProxyState", field("proxyName", &S::proxyName), field("group", &S::group),
                  field("testUrl", &S::testUrl));
  }
};

// Milliseconds; 0 untested, negative failed.
struct DelayState final : Record<DelayState> {
  // Test for a value above 0 before treating this as a measurement. In a plain ascending sort -1
  // (failed) and 0 (untested) would come before a real 120 ms.
  std::int64_t delay = 0;
  bool group = false;
  static constexpr auto describe() {
    return record("DelayState", field("delay", &DelayState::delay), field("group", &DelayState::group));
  }
};

// Delays by test URL, then by proxy name.
using DelayMap = OrderedMap<std::string, OrderedMap<std::string, std::optional<std::int64_t>>>;

// Puts the proxies together with the sort type, delays, selections and default test URL, so a
// change in any one of them changes the record and thereby reaches its watchers.
struct ComputeGroupsState final : Record<ComputeGroupsState> {
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::none;
  // A lookup has three ways to find no delay: the test URL is missing, the proxy name is missing
  // under it, or the name is there with an empty value.
  DelayMap delayMap;
  OrderedMap<std::string, std::string> selectedMap;
  std::string defaultTestUrl;
  static constexpr auto describe() {
    using C = ComputeGroupsState;
    return record("ComputeGroupsState", field("proxiesData", &C::proxiesData),
                  field("sortType", &C::sortType), field("delayMap", &C::delayMap),
                  field("selectedMap", &C::selectedMap), field("defaultTestUrl", &C::defaultTestUrl));
  }
};

// What switching the system proxy needs; the bypass list is `bassDomain`.
struct ProxyState final : Record<ProxyState> {
  bool isStart = false;
  bool systemProxy = false;
  std::vector<std::string> bassDomain;
  // 0 is the starting value and not a port to connect to. The type is wider than a port number, so
  // check the range (1 to 65535) before narrowing it.
  std::int64_t port = 0;
  static constexpr auto describe() {
    return record("ProxyState", field("isStart", &ProxyState::isStart),
                  field("systemProxy", &ProxyState::systemProxy),
                  field("bassDomain", &ProxyState::bassDomain), field("port", &ProxyState::port));
  }
};

// Groups and selections are compared in full, so a change deep inside one group makes a new tray
// state just as a switched flag does.
struct TrayState final : Record<TrayState> {
  Mode mode = Mode::rule;
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::light;
  std::vector<Group> groups;
  OrderedMap<std::string, std::string> selectedMap;
  // Starts true like AppSettingProps::showTrayTitle, but the two initial values are written
  // separately and have to be changed together.
  bool showTrayTitle = true;
  static constexpr auto describe() {
    using T = TrayState;
    return record("TrayState", field("mode", &T::mode), field("port", &T::port),
                  field("autoLaunch", &T::autoLaunch), field("systemProxy", &T::systemProxy),
                  field("tunEnable", &T::tunEnable), field("isStart", &T::isStart),
                  field("locale", &T::locale), field("brightness", &T::brightness),
                  field("groups", &T::groups), field("selectedMap", &T::selectedMap),
                  field("showTrayTitle", &T::showTrayTitle));
  }
};

struct IpInfo final : Record<IpInfo> {
  std::string ip;
  std::string countryCode;
  static constexpr auto describe() {
    return record("IpInfo", field("ip", &IpInfo::ip), field("countryCode", &IpInfo::countryCode));
  }
};

struct NetworkDetectionState final : Record<NetworkDetectionState> {
  // Read together with ipInfo: a new record is loading and has no result, while false with an
  // empty ipInfo means that the detection is over and gave nothing.
  bool isLoading = true;
  std::optional<IpInfo> ipInfo;
  static constexpr auto describe() {
    return record("NetworkDetectionState", field("isLoading", &NetworkDetectionState::isLoading),
                  field("ipInfo", &NetworkDetectionState::ipInfo));
  }
};

struct AppBarSearchState final : Record<AppBarSearchState> {
  // A Callback and not a std::function, since two std::function objects cannot be compared with
  // each other and this record is compared by value.
  Callback<void(std::string)> onSearch;
  bool autoAddSearch = true;
  // Distinguishes no query from a query that is still an empty text.
  std::optional<std::string> query;
  static constexpr auto describe() {
    using A = AppBarSearchState;
    return record("AppBarSearchState", field("onSearch", &A::onSearch),
                  field("autoAddSearch", &A::autoAddSearch), field("query", &A::query));
  }
};

// The top bar of a page; actions stay empty and there is no edit state.
struct AppBarState final : Record<AppBarState> {
  std::vector<std::string> actions;
  // Empty for a bar that has no search; the inner record is then absent as a whole, its callback
  // included.
  std::optional<AppBarSearchState> searchState;
  std::optional<std::string> editState;
  static constexpr auto describe() {
    return record("AppBarState", field("actions", &AppBarState::actions),
                  field("searchState", &AppBarState::searchState),
                  field("editState", &AppBarState::editState));
  }
};

// One input of an edit dialog; the validator gives an error text or none.
struct Field final : Record<Field> {
  std::string label;
  std::string value;
  // An optional that holds "" is not the same as no value, so a validator has to return
  // std::nullopt for an input it accepts.
  Callback<std::optional<std::string>(std::string)> validator;
  static constexpr auto describe() {
    return record("Field", field("label", &Field::label), field("value", &Field::value),
                  field("validator", &Field::validator));
  }
};

struct CommonMessage final : Record<CommonMessage> {
  // Part of the compared value: two messages with the same text are still different when their ids
  // differ.
  std::string id;
  std::string text;
  // Seconds convert to microseconds without loss, so no cast is needed; the starting value is
  // 3000000 microseconds.
  std::chrono::microseconds duration = std::chrono::seconds(3);
  Callback<void()> actionState;
  static constexpr auto describe() {
    return record("CommonMessage", field("id", &CommonMessage::id), field("text", &CommonMessage::text),
                  field("duration", &CommonMessage::duration),
                  field("actionState", &CommonMessage::actionState));
  }
};

struct UpdatingMessage final : Record<UpdatingMessage> {
  // There is no id here, unlike in CommonMessage, so two messages with the same label and text are
  // equal.
  std::string label;
  std::string message;
  static constexpr auto describe() {
    return record("UpdatingMessage", field("label", &UpdatingMessage::label),
                  field("message", &UpdatingMessage::message));
  }
};

// ---- Logs and connections ----

struct LogsState final : Record<LogsState> {
  // Compared together with the filter fields, so a new log entry changes the state even when
  // keywords and query stay the same.
  std::vector<Log> logs;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
  static constexpr auto describe() {
    return record("LogsState", field("logs", &LogsState::logs), field("keywords", &LogsState::keywords),
                  field("query", &LogsState::query),
                  field("autoScrollToEnd", &LogsState::autoScrollToEnd));
  }
};

struct TrackerInfosState final : Record<TrackerInfosState> {
  // The same shape as LogsState, with tracker entries in place of logs. It is a type of its own,
  // so a field added to one does not appear in the other.
  std::vector<TrackerInfo> trackerInfos;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
  static constexpr auto describe() {
    using T = TrackerInfosState;
    return record("TrackerInfosState", field("trackerInfos", &T::trackerInfos),
                  field("keywords", &T::keywords), field("query", &T::query),
                  field("autoScrollToEnd", &T::autoScrollToEnd));
  }
};

// ---- Profile building and migration ----

struct MakeRealProfileState final : Record<MakeRealProfileState> {
  std::string profilesPath;
  // Not optional, unlike Config::currentProfileId: the case of no current profile has to be
  // settled before this record is filled in.
  std::int64_t profileId = 0;
  OrderedMap<std::string, Json> rawConfig;
  VortaConfig realPatchConfig;
  // This flag and the next repeat Config::overrideDns and NetworkProps::appendSystemDns. They are
  // copies, so a later change of the settings does not reach a record already built.
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<Rule> addedRules;
  std::string defaultUA;
  static constexpr auto describe() {
    using M = MakeRealProfileState;
    return record("MakeRealProfileState", field("profilesPath", &M::profilesPath),
                  field("profileId", &M::profileId), field("rawConfig", &M::rawConfig),
                  field("realPatchConfig", &M::realPatchConfig), field("overrideDns", &M::overrideDns),
                  field("appendSystemDns", &M::appendSystemDns), field("addedRules", &M::addedRules),
                  field("defaultUA", &M::defaultUA));
  }
};

struct MigrationData final : Record<MigrationData> {
  // Empty means that there is no configuration to carry over, which is not the same as a
  // configuration without entries. The lists below have no such distinction: empty is their only
  // form of "nothing".
  std::optional<OrderedMap<std::string, Json>> configMap;
  std::vector<Rule> rules;
  std::vector<Script> scripts;
  std::vector<Profile> profiles;
  std::vector<ProfileRuleLink> links;
  static constexpr auto describe() {
    using M = MigrationData;
    return record("MigrationData", field("configMap", &M::configMap), field("rules", &M::rules),
                  field("scripts", &M::scripts), field("profiles", &M::profiles),
                  field("links", &M::links));
  }
};

struct FileInfo final : Record<FileInfo> {
  // 0 is both the starting value and the size of an empty file, so the number alone does not tell
  // whether a file was looked at.
  std::int64_t size = 0;
  DateTime lastModified;
  static constexpr auto describe() {
    return record("FileInfo", field("size", &FileInfo::size),
                  field("lastModified", &FileInfo::lastModified));
  }
};

// ---- Other values ----

struct Size final : Record<Size> {
  double width = 0;
  double height = 0;
  static constexpr auto describe() {
    return record("Size", field("width", &Size::width), field("height", &Size::height));
  }
};

// The style of the system bars; the desktop shell has none to set.
struct SystemUiOverlayStyle final : Record<SystemUiOverlayStyle> {
  // With no fields there is nothing to differ in, so this member of AppState does not make two
  // states unequal.
  static constexpr auto describe() { return record("SystemUiOverlayStyle"); }
};

// The run-time state in one record (the app keeps each value in its own
// provider).
struct AppState final : Record<AppState> {
  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<std::string> packages;
  std::int64_t sortNum = 0;
  Size viewSize;
  double sideWidth = 0;
  DelayMap delayMap;
  std::vector<Group> groups;
  std::int64_t checkIpNum = 0;
  Brightness brightness = Brightness::light;
  // Empty is a separate state from 0, which is a run time that has just begun.
  std::optional<std::int64_t> runTime;
  std::vector<ExternalProvider> providers;
  std::optional<std::string> localIp;
  // Braces are required here, as a default member initializer cannot be written with parentheses.
  // Requests and logs are given 1000, traffics 30.
  BoundedList<TrackerInfo> requests{1000};
  std::int64_t version = 0;
  BoundedList<Log> logs{1000};
  BoundedList<Traffic> traffics{30};
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  SystemUiOverlayStyle systemUiOverlayStyle;
  // A new record starts as connecting, so do not take it for a core that is ready.
  CoreStatus coreStatus = CoreStatus::connecting;

  static constexpr auto describe() {
    using A = AppState;
    // A member left out of this list would still compile but be missing from whatever the record
    // base derives from it, so extend both together.
    return record(
        "AppState", field("isInit", &A::isInit), field("backBlock", &A::backBlock),
        field("pageLabel", &A::pageLabel), field("packages", &A::packages),
        field("sortNum", &A::sortNum), field("viewSize", &A::viewSize),
        field("sideWidth", &A::sideWidth), field("delayMap", &A::delayMap),
        field("groups", &A::groups), field("checkIpNum", &A::checkIpNum),
        field("brightness", &A::brightness), field("runTime", &A::runTime),
        field("providers", &A::providers), field("localIp", &A::localIp),
        field("requests", &A::requests), field("version", &A::version), field("logs", &A::logs),
        field("traffics", &A::traffics), field("totalTraffic", &A::totalTraffic),
        field("realTunEnable", &A::realTunEnable), field("loading", &A::loading),
        field("systemUiOverlayStyle", &A::systemUiOverlayStyle),
        field("coreStatus", &A::coreStatus));
  }
};

// One slice of the traffic donut chart.
struct DonutChartData final : Record<DonutChartData> {
  double value = 0;
  std::int64_t color = 0;  // ARGB
  static constexpr auto describe() {
    return record("DonutChartData", field("value", &DonutChartData::value),
                  field("color", &DonutChartData::color));
  }
  // The colour is left out, so two slices that differ only in colour print the same text although
  // they are not equal.
  void appendTextForm(std::string& out) const { out += "DonutChartData{_value: " + realText(value) + "}"; }
  // Takes in the same two fields that describe() lists, as equal records must give equal hashes.
  // The XOR gives 0 when both parts hash alike, which costs a collision but no wrong result.
  std::size_t hashCode() const { return deepHash(value) ^ deepHash(color); }
};

// Raised when the geo data files cannot be written into the data folder.
struct DataDirWriteException final : Record<DataDirWriteException> {
  // Path and cause are separate fields, so a handler that catches this type can use either one
  // without parsing the text form.
  std::string path;
  std::string cause;
  static constexpr auto describe() {
    return record("DataDirWriteException", field("path", &DataDirWriteException::path),
                  field("cause", &DataDirWriteException::cause));
  }
  // Path "C:/d" and cause "full" give "DataDirWriteException(path: C:/d, cause: full)". Both texts
  // go in unquoted, so the form is meant for reading and not for splitting up again.
  void appendTextForm(std::string& out) const {
    out += "DataDirWriteException(path: " + path + ", cause: " + cause + ")";
  }
};

// A process that holds a local port.
struct PortHolder final : Record<PortHolder> {
  std::int64_t pid = 0;
  // Empty when the program behind the process id is not known; the id is still usable then.
  std::optional<std::string> exe;
  static constexpr auto describe() {
    return record("PortHolder", field("pid", &PortHolder::pid), field("exe", &PortHolder::exe));
  }
  // Process 4 without a program gives "pid=4 exe=?". The type name is not part of this text.
  void appendTextForm(std::string& out) const {
    out += "pid=" + std::to_string(pid) + " exe=" + exe.value_or("?");
  }
};

}  // namespace tarvix::foundation
