// The app's own settings: one `Config` record stored as one JSON object, and
// its member records.
#pragma once

#include "foundation/core_patch.hpp"
#include "foundation/enums.hpp"
#include "foundation/record.hpp"
#include "foundation/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::foundation {

namespace json {
template <RecordType R>
struct AlwaysOrDefault;
struct DashboardWidgets;
}  // namespace json

// The pattern of the records below: members with their initial values, then describe(), which
// pairs each member with a text key. C++ cannot list the members by itself, so a new member needs
// an entry there too, or code that walks the description will not see it.
struct AppSettingProps final : Record<AppSettingProps> {
  // No value is a state of its own here, different from an empty text.
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  // The explicit std::string gives the setting its own copy of the constant, which can then be
  // changed freely.
  std::string testUrl = std::string(kConnectivityCheckUrl);
  bool isAnimateToPage = true;
  bool autoCheckUpdate = false;
  bool showLabel = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = true;

  // The return type is deduced from the entries, so the body has to stay in the header, where the
  // code that uses it can see it.
  static constexpr auto describe() {
    using A = AppSettingProps;
    // The key is a string separate from the member's name: renaming the member leaves the key as
    // it was, while changing the key changes what stored objects are matched against. The widget
    // list is the one entry here that names a json type through via.
    return record("AppSettingProps", field("locale", &A::locale),
                  field("dashboardWidgets", &A::dashboardWidgets).via<json::DashboardWidgets>(),
                  field("onlyStatisticsProxy", &A::onlyStatisticsProxy),
                  field("autoLaunch", &A::autoLaunch), field("silentLaunch", &A::silentLaunch),
                  field("autoRun", &A::autoRun), field("openLogs", &A::openLogs),
                  field("closeConnections", &A::closeConnections), field("testUrl", &A::testUrl),
                  field("isAnimateToPage", &A::isAnimateToPage),
                  field("autoCheckUpdate", &A::autoCheckUpdate), field("showLabel", &A::showLabel),
                  field("minimizeOnExit", &A::minimizeOnExit), field("hidden", &A::hidden),
                  field("developerMode", &A::developerMode),
                  field("restoreStrategy", &A::restoreStrategy),
                  field("showTrayTitle", &A::showTrayTitle));
  }
};

// The WebDAV backup account. The password is a Secret: the settings' JSON
// holds it as the empty text, the protected storage keeps it.
struct DAVProps final : Record<DAVProps> {
  std::string uri;
  std::string user;
  // A new Secret is empty, which is the state withStoredDavPassword looks for when it fills in the
  // stored password.
  Secret password;
  std::string fileName = "backup.zip";

  static constexpr auto describe() {
    // The three account fields are marked required; fileName is not, and has "backup.zip" as its
    // initial value.
    return record("DAVProps", field("uri", &DAVProps::uri).required(),
                  field("user", &DAVProps::user).required(),
                  field("password", &DAVProps::password).required(),
                  field("fileName", &DAVProps::fileName));
  }
};

// The system proxy's default bypass list.
std::vector<std::string> defaultBypassDomain();

struct NetworkProps final : Record<NetworkProps> {
  bool systemProxy = true;
  // Each new record calls the function and owns its list, so editing one copy does not touch
  // another. An empty list has to be set on purpose.
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  static constexpr auto describe() {
    return record("NetworkProps", field("systemProxy", &NetworkProps::systemProxy),
                  field("bypassDomain", &NetworkProps::bypassDomain),
                  field("routeMode", &NetworkProps::routeMode),
                  field("autoSetSystemDns", &NetworkProps::autoSetSystemDns),
                  field("appendSystemDns", &NetworkProps::appendSystemDns));
  }
};

struct AccessControlProps final : Record<AccessControlProps> {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  // Both lists are held whatever the mode is, so a copy with another mode still carries the
  // entries of the list not in use.
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  static constexpr auto describe() {
    using A = AccessControlProps;
    return record("AccessControlProps", field("enable", &A::enable), field("mode", &A::mode),
                  field("acceptList", &A::acceptList), field("rejectList", &A::rejectList),
                  field("sort", &A::sort), field("isFilterSystemApp", &A::isFilterSystemApp),
                  field("isFilterNonInternetApp", &A::isFilterNonInternetApp));
  }
};

struct VpnProps final : Record<VpnProps> {
  bool enable = true;
  // Separate from NetworkProps::systemProxy, although the names and initial values agree: changing
  // one leaves the other as it was.
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  bool dnsHijacking = false;
  // Held by value, so changing one of its fields takes two steps: a changed copy of this record,
  // then a copy of VpnProps that holds it.
  AccessControlProps accessControlProps;

  static constexpr auto describe() {
    return record("VpnProps", field("enable", &VpnProps::enable),
                  field("systemProxy", &VpnProps::systemProxy), field("ipv6", &VpnProps::ipv6),
                  field("allowBypass", &VpnProps::allowBypass),
                  field("dnsHijacking", &VpnProps::dnsHijacking),
                  field("accessControlProps", &VpnProps::accessControlProps));
  }
};

struct TextScale final : Record<TextScale> {
  bool enable = false;
  // Kept apart from enable, so switching the scaling off does not lose the chosen factor. 1.0
  // leaves a size unchanged.
  double scale = 1.0;

  static constexpr auto describe() {
    return record("TextScale", field("enable", &TextScale::enable), field("scale", &TextScale::scale));
  }
};

// The preset primary colours (ARGB), first the default one.
std::vector<std::int64_t> defaultPrimaryColors();

struct ThemeProps final : Record<ThemeProps> {
  // The default record starts on the first preset; a stored object without
  // the key means no colour was chosen.
  std::optional<std::int64_t> primaryColor = 0xFF2979FF;
  // The colours need 64 bits because a full alpha byte takes them past the signed 32-bit range:
  // 0xFF2979FF is 4280908287, above the limit of 2147483647.
  std::vector<std::int64_t> primaryColors = defaultPrimaryColors();
  ThemeMode themeMode = ThemeMode::system;
  DynamicSchemeVariant schemeVariant = DynamicSchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  static constexpr auto describe() {
    // noneWhenAbsent carries the rule for a missing key; the member's initial value on its own
    // would say 0xFF2979FF.
    return record("ThemeProps", field("primaryColor", &ThemeProps::primaryColor).noneWhenAbsent(),
                  field("primaryColors", &ThemeProps::primaryColors),
                  field("themeMode", &ThemeProps::themeMode),
                  field("schemeVariant", &ThemeProps::schemeVariant),
                  field("pureBlack", &ThemeProps::pureBlack),
                  field("textScale", &ThemeProps::textScale));
  }
};

struct ProxiesStyleProps final : Record<ProxiesStyleProps> {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  static constexpr auto describe() {
    using P = ProxiesStyleProps;
    return record("ProxiesStyleProps", field("type", &P::type), field("sortType", &P::sortType),
                  field("layout", &P::layout), field("iconStyle", &P::iconStyle),
                  field("cardType", &P::cardType));
  }
};

struct WindowProps final : Record<WindowProps> {
  // 0.0 is the starting value of both sizes and no usable window size, so check them before
  // applying them to a window.
  double width = 0.0;
  double height = 0.0;
  // A coordinate of 0 is a real position, so "no position" needs the empty state and cannot be
  // written as 0.
  std::optional<double> top;
  std::optional<double> left;

  static constexpr auto describe() {
    return record("WindowProps", field("width", &WindowProps::width),
                  field("height", &WindowProps::height), field("top", &WindowProps::top),
                  field("left", &WindowProps::left));
  }
};

struct HotKeyAction final : Record<HotKeyAction> {
  // The initial value is itself a real action, so an entry stored without one could not be told
  // from a start key. That is why the field is marked required below.
  HotAction action = HotAction::start;
  // Empty while no key is bound to the action.
  std::optional<std::int64_t> key;
  OrderedSet<KeyboardModifier> modifiers;

  static constexpr auto describe() {
    return record("HotKeyAction", field("action", &HotKeyAction::action).required(),
                  field("key", &HotKeyAction::key), field("modifiers", &HotKeyAction::modifiers));
  }
};

struct Config final : Record<Config> {
  std::optional<std::int64_t> currentProfileId;
  bool overrideDns = false;
  // A plain vector: nothing in the type prevents two entries for the same action.
  std::vector<HotKeyAction> hotKeyActions;
  AppSettingProps appSettingProps;
  // Empty means that no account is set up, unlike an account whose texts are empty. Test it before
  // reading a field, as withStoredDavPassword does.
  std::optional<DAVProps> davProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps;
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  VortaConfig patchVortaConfig;

  static constexpr auto describe() {
    // Of these entries only themeProps goes through AlwaysOrDefault; the others use the plain
    // field form.
    return record("Config", field("currentProfileId", &Config::currentProfileId),
                  field("overrideDns", &Config::overrideDns),
                  field("hotKeyActions", &Config::hotKeyActions),
                  field("appSettingProps", &Config::appSettingProps),
                  field("davProps", &Config::davProps), field("networkProps", &Config::networkProps),
                  field("vpnProps", &Config::vpnProps),
                  field("themeProps", &Config::themeProps).via<json::AlwaysOrDefault<ThemeProps>>(),
                  field("proxiesStyleProps", &Config::proxiesStyleProps),
                  field("windowProps", &Config::windowProps),
                  field("patchVortaConfig", &Config::patchVortaConfig));
  }
};

// The settings read back from storage with the WebDAV password taken from
// the protected storage when the stored one is empty.
Config withStoredDavPassword(const Config& config, const Secret& stored);

// Their code is compiled once, in settings.cpp.
extern template struct RecordImpl<AppSettingProps>;
// Each extern line keeps the including files from instantiating the type themselves. The list must
// stay equal to the one in settings.cpp, which names the same eleven types.
extern template struct RecordImpl<DAVProps>;
extern template struct RecordImpl<NetworkProps>;
extern template struct RecordImpl<AccessControlProps>;
extern template struct RecordImpl<VpnProps>;
extern template struct RecordImpl<TextScale>;
extern template struct RecordImpl<ThemeProps>;
extern template struct RecordImpl<ProxiesStyleProps>;
extern template struct RecordImpl<WindowProps>;
extern template struct RecordImpl<HotKeyAction>;
extern template struct RecordImpl<Config>;

}  // namespace tarvix::foundation
