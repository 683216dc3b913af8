// The app's enumerations, in declaration order, with their wire names where
// they are not the value names. JSON and the database hold names, never
// indices.
#pragma once

#include "foundation/enum.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::foundation {

// ---- Facing the core ----

enum class Mode { rule, global, direct };
// The argument serves only to select the overload by its type, so each overload must stay in the
// enumeration's own namespace to be found. Names are tied to values by position: global has index
// 1 and reads the second text. The length of the list is taken from the braces and is not compared
// with the enumeration, so a value added without its text makes enumName and wireName throw
// std::out_of_range, and two texts in swapped order compile but mislabel both values.
constexpr auto describeEnum(Mode) { return enumeration<Mode>("Mode", {"rule", "global", "direct"}); }

// Declared from the most to the least verbose, so the underlying numbers can be compared as a
// threshold only while this order holds. The texts say "warning", whereas AppLogLevel says "warn";
// neither is found when looked up in the other enumeration.
enum class LogLevel { debug, info, warning, error, silent };
constexpr auto describeEnum(LogLevel) {
  return enumeration<LogLevel>("LogLevel", {"debug", "info", "warning", "error", "silent"});
}

enum class TunStack { gvisor, system, mixed };
constexpr auto describeEnum(TunStack) {
  return enumeration<TunStack>("TunStack", {"gvisor", "system", "mixed"});
}

enum class DnsMode { normal, fakeIp, redirHost, hosts };
// The two name lists part here: enumFromWire accepts "fake-ip" and enumFromName accepts "fakeIp",
// and neither accepts the other's text. withWire takes an array of the same length as the names,
// so a wire list that is too long does not compile.
constexpr auto describeEnum(DnsMode) {
  return enumeration<DnsMode>("DnsMode", {"normal", "fakeIp", "redirHost", "hosts"})
      .withWire({"normal", "fake-ip", "redir-host", "hosts"});
}

// Any text but "off" (the core's "strict" too) reads as always.
enum class FindProcessMode { always, off };
// enumFromWire matches exactly and gives an empty optional for "strict", so a reader has to turn
// the empty result into always to keep the rule above.
constexpr auto describeEnum(FindProcessMode) {
  return enumeration<FindProcessMode>("FindProcessMode", {"always", "off"});
}

// Without withWire the wire names are copies of the value names, so changing a quoted text here
// changes what is written and read as well.
enum class GeodataLoader { standard, memconservative };
constexpr auto describeEnum(GeodataLoader) {
  return enumeration<GeodataLoader>("GeodataLoader", {"standard", "memconservative"});
}

// The wire value is the controller's address itself; any non-empty text
// reads as open.
enum class ExternalControllerStatus { close, open };
// The generic enumFromWire accepts only the exact texts listed here, so reading other non-empty
// texts as open takes a test of its own.
constexpr auto describeEnum(ExternalControllerStatus) {
  return enumeration<ExternalControllerStatus>("ExternalControllerStatus", {"close", "open"})
      .withWire({"", "127.0.0.1:26890"});
}
// Goes through the wire names so that the address is written down in one place only.
constexpr std::string_view address(ExternalControllerStatus s) { return wireName(s); }

// Wire names are the value names where the app mirrors the core's reports
// (`Group`); the core patch's proxy groups use the configuration's names
// (`groupTypeConfigName`).
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
// These texts serve both as value names and as wire names, so wireName(URLTest) is "URLTest".
// Writing a proxy group for the configuration must go through groupTypeConfigName instead, which
// gives "url-test".
constexpr auto describeEnum(GroupType) {
  return enumeration<GroupType>("GroupType", {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"});
}
// The array is indexed by the enumeration's number, so its order must follow the declaration:
// LoadBalance is 3 and gives "load-balance". Unlike enumName, the lookup has no range check, so a
// new group type needs its text here in the same change.
constexpr std::string_view groupTypeConfigName(GroupType t) {
  constexpr std::string_view names[] = {"select", "url-test", "fallback", "load-balance", "relay"};
  return names[static_cast<int>(t)];
}
// The reverse of groupTypeConfigName, found by trying each value in turn. It matches case and
// hyphens exactly and gives an empty optional for an unknown text.
std::optional<GroupType> groupTypeFromConfigName(std::string_view text);
// Groups whose current proxy the core chooses by test.
constexpr bool isComputedSelectedGroup(GroupType t) {
  // Selector, LoadBalance and Relay give false, and so does a type added later unless it is named
  // here.
  return t == GroupType::URLTest || t == GroupType::Fallback;
}

// The values use "_" because a C++ identifier cannot hold "-". AND, OR and NOT are ordinary
// identifiers; only their lower-case forms are operators in C++.
enum class RuleAction {
  DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX,
  IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT,
  IN_TYPE, IN_USER, IN_NAME, PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX,
  UID, NETWORK, DSCP, RULE_SET, AND, OR, NOT, SUB_RULE, MATCH
};
// The rule-type text is the wire name: the value name with "-" for "_".
constexpr auto describeEnum(RuleAction) {
  // Both lists must keep the declaration order, as the two texts of a value are found by the same
  // index: IP_CIDR is 5, which gives "IP_CIDR" from the first and "IP-CIDR" from the second. The
  // wire texts are spelled out rather than derived, so a new rule type has to be added in three
  // places.
  return enumeration<RuleAction>(
             "RuleAction",
             {"DOMAIN", "DOMAIN_SUFFIX", "DOMAIN_KEYWORD", "DOMAIN_REGEX", "GEOSITE", "IP_CIDR",
              "IP_CIDR6", "IP_SUFFIX", "IP_ASN", "GEOIP", "SRC_GEOIP", "SRC_IP_ASN", "SRC_IP_CIDR",
              "SRC_IP_SUFFIX", "DST_PORT", "SRC_PORT", "IN_PORT", "IN_TYPE", "IN_USER", "IN_NAME",
              "PROCESS_PATH", "PROCESS_PATH_REGEX", "PROCESS_NAME", "PROCESS_NAME_REGEX", "UID",
              "NETWORK", "DSCP", "RULE_SET", "AND", "OR", "NOT", "SUB_RULE", "MATCH"})
      .withWire({"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "GEOSITE", "IP-CIDR",
                 "IP-CIDR6", "IP-SUFFIX", "IP-ASN", "GEOIP", "SRC-GEOIP", "SRC-IP-ASN", "SRC-IP-CIDR",
                 "SRC-IP-SUFFIX", "DST-PORT", "SRC-PORT", "IN-PORT", "IN-TYPE", "IN-USER", "IN-NAME",
                 "PROCESS-PATH", "PROCESS-PATH-REGEX", "PROCESS-NAME", "PROCESS-NAME-REGEX", "UID",
                 "NETWORK", "DSCP", "RULE-SET", "AND", "OR", "NOT", "SUB-RULE", "MATCH"});
}
constexpr std::string_view ruleTypeText(RuleAction a) { return wireName(a); }

// MATCH is also a RuleAction. The enumerations are scoped, so the two do not clash or convert into
// each other, but the plain text "MATCH" does not tell which one is meant.
enum class RuleTarget { DIRECT, REJECT, MATCH };
constexpr auto describeEnum(RuleTarget) {
  return enumeration<RuleTarget>("RuleTarget", {"DIRECT", "REJECT", "MATCH"});
}

enum class ActionMethod {
  message, initVorta, getIsInit, forceGc, shutdown, validateConfig, updateConfig, getConfig,
  getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay,
  getConnections, closeConnections, resetConnections, closeConnection, getExternalProviders,
  getExternalProvider, updateGeoData, updateExternalProvider, sideLoadExternalProvider, startLog,
  stopLog, startListener, stopListener, getCountryCode, getProxyExitCountry, getMemory, crash,
  setupConfig, deleteFile, setState, startTun, stopTun, getRunTime, updateDns,
  getAndroidVpnOptions, getCurrentProfileName
};
// The method names double as wire names, so a quoted text is part of the exchange with the other
// side, while the enumerator can be renamed without changing it. The numbers are not sent, so
// reordering is harmless as long as both lists move together.
constexpr auto describeEnum(ActionMethod) {
  return enumeration<ActionMethod>(
      "ActionMethod",
      {"message", "initVorta", "getIsInit", "forceGc", "shutdown", "validateConfig", "updateConfig",
       "getConfig", "getProxies", "changeProxy", "getTraffic", "getTotalTraffic", "resetTraffic",
       "asyncTestDelay", "getConnections", "closeConnections", "resetConnections",
       "closeConnection", "getExternalProviders", "getExternalProvider", "updateGeoData",
       "updateExternalProvider", "sideLoadExternalProvider", "startLog", "stopLog",
       "startListener", "stopListener", "getCountryCode", "getProxyExitCountry", "getMemory",
       "crash", "setupConfig", "deleteFile", "setState", "startTun", "stopTun", "getRunTime",
       "updateDns", "getAndroidVpnOptions", "getCurrentProfileName"});
}

// On the wire a number: success 0, error -1.
enum class ResultType { success, error };
// wireName gives the words "success" and "error" here, not the number used on the wire; that comes
// from resultCode.
constexpr auto describeEnum(ResultType) {
  return enumeration<ResultType>("ResultType", {"success", "error"});
}
// The declared numbers are 0 and 1, so casting error would give 1 rather than -1.
constexpr int resultCode(ResultType t) { return t == ResultType::success ? 0 : -1; }

enum class CoreEventType { log, delay, request, loaded, crash };
constexpr auto describeEnum(CoreEventType) {
  return enumeration<CoreEventType>("CoreEventType", {"log", "delay", "request", "loaded", "crash"});
}

// ---- Settings, profiles and database ----

enum class RouteMode { bypassPrivate, config };
constexpr auto describeEnum(RouteMode) {
  return enumeration<RouteMode>("RouteMode", {"bypassPrivate", "config"});
}

enum class HotAction { start, view, mode, proxy, tun };
constexpr auto describeEnum(HotAction) {
  return enumeration<HotAction>("HotAction", {"start", "view", "mode", "proxy", "tun"});
}

// A new modifier also needs a case in physicalKeys, which otherwise returns an empty list for it.
enum class KeyboardModifier { alt, capsLock, control, fn, meta, shift };
constexpr auto describeEnum(KeyboardModifier) {
  return enumeration<KeyboardModifier>("KeyboardModifier",
                                       {"alt", "capsLock", "control", "fn", "meta", "shift"});
}
// The physical keys that count as the modifier.
std::vector<std::string_view> physicalKeys(KeyboardModifier m);

enum class ProxiesType { tab, list };
constexpr auto describeEnum(ProxiesType) {
  return enumeration<ProxiesType>("ProxiesType", {"tab", "list"});
}

// Several enumerations have a value named standard. enumText puts the type name first, so a log
// line shows "ProxiesLayout.standard" and stays distinct from "OverwriteType.standard".
enum class ProxiesLayout { loose, standard, tight };
constexpr auto describeEnum(ProxiesLayout) {
  return enumeration<ProxiesLayout>("ProxiesLayout", {"loose", "standard", "tight"});
}

// The Windows headers may define min as a function-like macro. It expands only before an opening
// parenthesis, so the enumerator is left alone as long as none follows it.
enum class ProxyCardType { expand, shrink, min };
constexpr auto describeEnum(ProxyCardType) {
  return enumeration<ProxyCardType>("ProxyCardType", {"expand", "shrink", "min"});
}

enum class ProxiesIconStyle { none, standard, icon };
constexpr auto describeEnum(ProxiesIconStyle) {
  return enumeration<ProxiesIconStyle>("ProxiesIconStyle", {"none", "standard", "icon"});
}

// name is 2 here but 1 in AccessSortType, so the two sort types must not be converted through
// their numbers.
enum class ProxiesSortType { none, delay, name };
constexpr auto describeEnum(ProxiesSortType) {
  return enumeration<ProxiesSortType>("ProxiesSortType", {"none", "delay", "name"});
}

enum class AccessControlMode { acceptSelected, rejectSelected };
constexpr auto describeEnum(AccessControlMode) {
  return enumeration<AccessControlMode>("AccessControlMode", {"acceptSelected", "rejectSelected"});
}

enum class AccessSortType { none, name, time };
constexpr auto describeEnum(AccessSortType) {
  return enumeration<AccessSortType>("AccessSortType", {"none", "name", "time"});
}

// override is a keyword only in certain places of a class declaration, so it is a legal enumerator
// name.
enum class RestoreStrategy { compatible, override };
constexpr auto describeEnum(RestoreStrategy) {
  return enumeration<RestoreStrategy>("RestoreStrategy", {"compatible", "override"});
}

// The spelling is part of the text: enumFromWire finds "macOS" and "Android" but not "macos" or
// "android".
enum class SupportPlatform { Windows, Linux, macOS, Android };
constexpr auto describeEnum(SupportPlatform) {
  return enumeration<SupportPlatform>("SupportPlatform", {"Windows", "Linux", "macOS", "Android"});
}

// A card added here is offered on all four platforms, since platformsOf handles it in its default
// branch, until it gets a case of its own. It does not appear on a fresh dashboard unless
// defaultDashboardWidgets lists it too.
enum class DashboardWidget {
  networkSpeed, outboundModeV2, outboundMode, trafficUsage, networkDetection, tunButton,
  vpnButton, systemProxyButton, intranetIp, memoryInfo
};
constexpr auto describeEnum(DashboardWidget) {
  return enumeration<DashboardWidget>(
      "DashboardWidget", {"networkSpeed", "outboundModeV2", "outboundMode", "trafficUsage",
                          "networkDetection", "tunButton", "vpnButton", "systemProxyButton",
                          "intranetIp", "memoryInfo"});
}
// The platforms on which the dashboard offers the card.
std::vector<SupportPlatform> platformsOf(DashboardWidget w);
// The cards of a fresh dashboard, in order.
std::vector<DashboardWidget> defaultDashboardWidgets();

enum class OverwriteType { standard, script };
constexpr auto describeEnum(OverwriteType) {
  return enumeration<OverwriteType>("OverwriteType", {"standard", "script"});
}

enum class RuleScene { added, disabled, custom };
constexpr auto describeEnum(RuleScene) {
  return enumeration<RuleScene>("RuleScene", {"added", "disabled", "custom"});
}

// Read by hand: "http" gives http, anything else socks5.
enum class LandingProxyType { http, socks5 };
// enumFromWire would give an empty optional for a text such as "socks", where the rule above asks
// for socks5.
constexpr auto describeEnum(LandingProxyType) {
  return enumeration<LandingProxyType>("LandingProxyType", {"http", "socks5"});
}
// For display only: the upper-case texts are not wire names, and enumFromWire does not find them.
constexpr std::string_view label(LandingProxyType t) {
  return t == LandingProxyType::http ? "HTTP" : "SOCKS5";
}

// ---- Run-time state (never persisted) ----

enum class CoreStatus { connecting, connected, disconnected };
// connecting comes first, so a value-initialised CoreStatus is connecting, not disconnected.
constexpr auto describeEnum(CoreStatus) {
  return enumeration<CoreStatus>("CoreStatus", {"connecting", "connected", "disconnected"});
}

enum class ProfileType { file, url };
constexpr auto describeEnum(ProfileType) {
  return enumeration<ProfileType>("ProfileType", {"file", "url"});
}

// active has the number 0, so a value-initialised status reads as active; code that has no status
// yet must express that separately.
enum class SubscriptionStatus { active, expired, noPlan, noTraffic };
constexpr auto describeEnum(SubscriptionStatus) {
  return enumeration<SubscriptionStatus>("SubscriptionStatus",
                                         {"active", "expired", "noPlan", "noTraffic"});
}

// acquired has the number 0, so a result that was merely value-initialised looks like success.
enum class InstanceLockResult { acquired, heldByOther, failed };
constexpr auto describeEnum(InstanceLockResult) {
  return enumeration<InstanceLockResult>("InstanceLockResult", {"acquired", "heldByOther", "failed"});
}

enum class WindowsHelperServiceStatus { none, presence, running };
constexpr auto describeEnum(WindowsHelperServiceStatus) {
  return enumeration<WindowsHelperServiceStatus>("WindowsHelperServiceStatus",
                                                 {"none", "presence", "running"});
}

// Callers test the index: above 1 is a failure, 1 a success.
enum class AuthorizeCode { none, success, error };
// The order is fixed by those index tests: none is 0, success 1 and error 2. A value placed before
// success would turn success into a failure, and one appended after error counts as a failure.
constexpr auto describeEnum(AuthorizeCode) {
  return enumeration<AuthorizeCode>("AuthorizeCode", {"none", "success", "error"});
}

// The file log writes the names upper-cased: INFO, WARN, ERROR.
enum class AppLogLevel { info, warn, error };
// The texts are lower case, so the upper-casing is left to the writer of the log.
constexpr auto describeEnum(AppLogLevel) {
  return enumeration<AppLogLevel>("AppLogLevel", {"info", "warn", "error"});
}

// The index is the number of divisions by 1024.
enum class TrafficUnit { B, KB, MB, GB, TB };
// For example, 3145728 bytes divided twice by 1024 leave 3, and index 2 is MB. A unit inserted in
// the middle would shift all larger ones by a factor of 1024.
constexpr auto describeEnum(TrafficUnit) {
  return enumeration<TrafficUnit>("TrafficUnit", {"B", "KB", "MB", "GB", "TB"});
}

// Declared from narrow to wide, the order in which viewModeOf tests the width.
enum class ViewMode { mobile, laptop, desktop };
constexpr auto describeEnum(ViewMode) {
  return enumeration<ViewMode>("ViewMode", {"mobile", "laptop", "desktop"});
}
// The layout class of a window width in logical pixels (desktop also for a
// width that is not a number).
ViewMode viewModeOf(double width);

// desktop is 1 here but 2 in ViewMode, so a view mode has to be mapped by value and not cast.
enum class NavigationItemMode { mobile, desktop, more };
constexpr auto describeEnum(NavigationItemMode) {
  return enumeration<NavigationItemMode>("NavigationItemMode", {"mobile", "desktop", "more"});
}

enum class PageLabel {
  panel, account, more, dashboard, proxies, profiles, requests, connections, resources, logs, tools
};
constexpr auto describeEnum(PageLabel) {
  return enumeration<PageLabel>("PageLabel",
                                {"panel", "account", "more", "dashboard", "proxies", "profiles",
                                 "requests", "connections", "resources", "logs", "tools"});
}

// Some tags, such as updateConfig and changeProxy, share their text with an ActionMethod. As keys
// they stay apart by type, or as text through enumText, which puts the type name first.
enum class FunctionTag {
  updateConfig, updateStatus, updateGroups, updateDelay, changeProxy, applyProfile,
  savePreferences, checkIp, handleWill, autoLaunch, renderPause, loadedProvider, requests, logs
};
constexpr auto describeEnum(FunctionTag) {
  return enumeration<FunctionTag>(
      "FunctionTag", {"updateConfig", "updateStatus", "updateGroups", "updateDelay", "changeProxy",
                      "applyProfile", "savePreferences", "checkIp", "handleWill", "autoLaunch",
                      "renderPause", "loadedProvider", "requests", "logs"});
}

enum class QueryTag { proxies };
constexpr auto describeEnum(QueryTag) { return enumeration<QueryTag>("QueryTag", {"proxies"}); }

// The underscore of backup_restore is kept in the wire name too; no "-" replaces it as in
// RuleAction.
enum class LoadingTag { profiles, backup_restore, proxies };
constexpr auto describeEnum(LoadingTag) {
  return enumeration<LoadingTag>("LoadingTag", {"profiles", "backup_restore", "proxies"});
}

enum class RestoreOption { all, onlyProfiles };
constexpr auto describeEnum(RestoreOption) {
  return enumeration<RestoreOption>("RestoreOption", {"all", "onlyProfiles"});
}

enum class Language { yaml, javaScript, json };
// The wire name "javaScript" differs in case from the highlighter's "javascript", so wireName
// cannot stand in for highlighterName.
constexpr auto describeEnum(Language) {
  return enumeration<Language>("Language", {"yaml", "javaScript", "json"});
}
// The name of the code editor's highlighter for the language.
constexpr std::string_view highlighterName(Language l) {
  // Indexed by the enumeration's number without a range check, so a new language needs its text
  // here, in declaration order.
  constexpr std::string_view names[] = {"yaml", "javascript", "json"};
  return names[static_cast<int>(l)];
}

// Private to the start-up log review: what becomes of one launch's lines.
enum class NativeLaunchFate { keep, merge, drop };
// The type name starts with an underscore that the C++ name lacks, so enumText gives
// "_NativeLaunchFate.keep".
constexpr auto describeEnum(NativeLaunchFate) {
  return enumeration<NativeLaunchFate>("_NativeLaunchFate", {"keep", "merge", "drop"});
}

// Private to the panel's order list.
enum class OrderStatus { pending, processing, cancelled, completed, discounted, unknown };
// orderStatusOf casts codes 0 to 4 straight to these values, so the first five must keep their
// places and unknown must stay behind them. Code 2, for instance, is cancelled.
constexpr auto describeEnum(OrderStatus) {
  return enumeration<OrderStatus>(
      "_OrderStatus", {"pending", "processing", "cancelled", "completed", "discounted", "unknown"});
}
// Status codes 0 to 4 give the first five values, anything else unknown.
OrderStatus orderStatusOf(std::int64_t code);

// Private to the notice view.
enum class ContentType { plain, markdown, html };
constexpr auto describeEnum(ContentType) {
  return enumeration<ContentType>("_ContentType", {"plain", "markdown", "html"});
}

// ---- Presentation ----

enum class ChipType { action, delete_ };
// delete is a C++ keyword, hence the trailing underscore of the enumerator. The text has none:
// enumFromName finds delete_ under "delete", and "delete_" gives an empty optional.
constexpr auto describeEnum(ChipType) { return enumeration<ChipType>("ChipType", {"action", "delete"}); }

enum class CommonCardType { plain, filled };
constexpr auto describeEnum(CommonCardType) {
  return enumeration<CommonCardType>("CommonCardType", {"plain", "filled"});
}

enum class CrossSlideState { showFirst, showSecond };
constexpr auto describeEnum(CrossSlideState) {
  return enumeration<CrossSlideState>("CrossSlideState", {"showFirst", "showSecond"});
}

enum class ContainerTransitionType { fade, fadeThrough };
constexpr auto describeEnum(ContainerTransitionType) {
  return enumeration<ContainerTransitionType>("ContainerTransitionType", {"fade", "fadeThrough"});
}

// Private to the panel's toast.
enum class ToastType { success, error };
// Has the same two texts as ResultType but no number of its own for the wire; resultCode does not
// accept it.
constexpr auto describeEnum(ToastType) { return enumeration<ToastType>("_ToastType", {"success", "error"}); }

enum class SheetType { page, bottomSheet, sideSheet };
constexpr auto describeEnum(SheetType) {
  return enumeration<SheetType>("SheetType", {"page", "bottomSheet", "sideSheet"});
}

// ---- The interface toolkit's enumerations written into the settings ----

enum class ThemeMode { system, light, dark };
// The quoted texts end up in saved settings, so changing one would keep enumFromWire from finding
// values stored earlier. Renaming just the enumerator is harmless.
constexpr auto describeEnum(ThemeMode) {
  return enumeration<ThemeMode>("ThemeMode", {"system", "light", "dark"});
}

// As the settings hold the text and not the number, a variant can be inserted anywhere, provided
// its name goes to the same place in the list below.
enum class DynamicSchemeVariant {
  tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad
};
constexpr auto describeEnum(DynamicSchemeVariant) {
  return enumeration<DynamicSchemeVariant>(
      "DynamicSchemeVariant", {"tonalSpot", "fidelity", "monochrome", "neutral", "vibrant",
                               "expressive", "content", "rainbow", "fruitSalad"});
}

// light is 0 and dark 1, while ThemeMode has them at 1 and 2 after system. A cast from one to the
// other would turn ThemeMode's light into dark.
enum class Brightness { light, dark };
constexpr auto describeEnum(Brightness) {
  return enumeration<Brightness>("Brightness", {"light", "dark"});
}

}  // namespace tarvix::foundation
