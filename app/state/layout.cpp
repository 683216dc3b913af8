/*
 * Derives what the shell and pages lay out from watched sizes, settings and the current page. The
 * view width decides the view mode, the content width and which navigation items are offered, and
 * the navigation, dashboard and profile states are put together from those. The colour scheme
 * takes its own path: the theme's ARGB seed is turned into lightness, chroma and hue, the variant
 * picks palettes from these, and each role is one tone of a palette fitted into sRGB. The builders
 * do the watching, while the arithmetic sits in plain functions that need no Ref.
 */
#include "state/layout.hpp"

#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::state {

namespace f = foundation;

// ---- Sizes and modes ----

double buildViewWidth(Ref& ref) { return ref.watch(viewSizeProvider).width; }

double buildContentWidth(Ref& ref) { return ref.watch(viewWidthProvider) - ref.watch(sideWidthProvider); }

double buildOverlayTopOffset(Ref& ref) {
  // Watched for the dependency alone: the size is not used, and the result is the same constant
  // for each size.
  ref.watch(viewSizeProvider);
  return kOverlayTopOffset;
}

f::ViewMode buildViewMode(Ref& ref) { return f::viewModeOf(ref.watch(viewWidthProvider)); }

bool buildIsMobileView(Ref& ref) { return ref.watch(viewModeProvider) == f::ViewMode::mobile; }

// ---- Navigation ----

namespace {
f::NavigationItem item(std::string icon, f::PageLabel label, std::optional<std::string> description, bool keep,
                       std::vector<f::NavigationItemMode> modes) {
  f::NavigationItem n;
  n.icon = std::move(icon);
  n.label = label;
  n.description = std::move(description);
  // The QML page of the label: "dashboard" is built by "DashboardPage".
  std::string name(f::enumName(label));
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  n.builder = name + "Page";
  n.keep = keep;
  n.modes = std::move(modes);
  return n;
}

// An item with empty modes is offered nowhere: it stays in the full list but passes neither the
// rail filter nor the more page filter.
bool offeredIn(const f::NavigationItem& n, f::NavigationItemMode mode) {
  return std::find(n.modes.begin(), n.modes.end(), mode) != n.modes.end();
}
}  // namespace

std::vector<f::NavigationItem> navigationItems(bool openLogs) {
  using M = f::NavigationItemMode;
  using L = f::PageLabel;
  // With the switch off the modes stay empty, so logs keeps its place in the list and is merely
  // offered nowhere.
  std::vector<M> logsModes;
  if (openLogs) logsModes = {M::desktop, M::more};
  return {
      item("power_settings_new_outlined", L::panel, std::nullopt, false, {M::mobile, M::desktop}),
      item("all_inclusive", L::account, std::nullopt, false, {M::mobile, M::desktop}),
      item("keyboard_control_outlined", L::more, std::nullopt, false, {M::mobile, M::desktop}),
      item("space_dashboard", L::dashboard, std::nullopt, false, {}),
      item("article", L::proxies, std::nullopt, true, {}),
      item("folder", L::profiles, std::nullopt, true, {}),
      item("view_timeline", L::requests, "requestsDesc", true, {M::more}),
      item("ballot", L::connections, "connectionsDesc", true, {M::more}),
      item("storage", L::resources, "resourcesDesc", true, {M::more}),
      item("adb", L::logs, "logsDesc", true, logsModes),
      item("keyboard_control", L::tools, std::nullopt, true, {}),
  };
}

f::NavigationItemMode navigationModeOf(double viewWidth) {
  // The bound itself is mobile: 600 gives mobile and 600.5 gives desktop. A width that is not a
  // number fails the comparison and also gives mobile.
  return viewWidth > kMobileMaxWidth ? f::NavigationItemMode::desktop : f::NavigationItemMode::mobile;
}

std::vector<f::NavigationItem> moreToolsItems(const std::vector<f::NavigationItem>& items, bool mobileView) {
  // Example with logs switched on: requests has only the more mode and is listed in both views,
  // while logs, which also has the desktop mode, is listed only when mobileView is true.
  std::vector<f::NavigationItem> out;
  for (const auto& n : items)
    if (offeredIn(n, f::NavigationItemMode::more) && (!offeredIn(n, f::NavigationItemMode::desktop) || mobileView))
      out.push_back(n);
  return out;
}

f::NavigationItemsState buildNavigationItemsState(Ref& ref) {
  // Only openLogs is selected, as no other setting shapes the list.
  bool openLogs = ref.watch(appSettingProvider.select([](const f::AppSettingProps& s) { return s.openLogs; }));
  return {.value = navigationItems(openLogs)};
}

f::NavigationItemsState buildCurrentNavigationItemsState(Ref& ref) {
  auto mode = navigationModeOf(ref.watch(viewWidthProvider));
  // A local copy, which is why the loop below may move items out of it without emptying the
  // provider's value.
  auto all = ref.watch(navigationItemsStateProvider);
  f::NavigationItemsState out;
  for (auto& n : all.value)
    if (offeredIn(n, mode)) out.value.push_back(std::move(n));
  return out;
}

f::NavigationState buildNavigationState(Ref& ref) {
  f::NavigationState s;
  s.pageLabel = ref.watch(currentPageLabelProvider);
  s.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
  s.viewMode = ref.watch(viewModeProvider);
  s.locale = ref.watch(appSettingProvider).locale;
  // Index 0 is also the fallback for a page that is not among the offered items. At width 800 with
  // logs on the items are panel, account, more and logs, so the logs page gives 3, while the
  // requests page, offered only under more, gives 0.
  s.currentIndex = 0;
  for (std::size_t i = 0; i < s.navigationItems.size(); ++i) {
    if (s.navigationItems[i].label == s.pageLabel) {
      s.currentIndex = static_cast<std::int64_t>(i);
      break;
    }
  }
  return s;
}

f::MoreToolsSelectorState buildMoreToolsSelectorState(Ref& ref) {
  // This test and navigationModeOf must agree on where mobile ends. If they differed, logs could
  // appear both on the rail and on the more page, or on neither.
  bool mobile = ref.watch(viewModeProvider) == f::ViewMode::mobile;
  auto items = ref.watch(navigationItemsStateProvider.select(
      [mobile](const f::NavigationItemsState& s) { return moreToolsItems(s.value, mobile); }));
  return {.navigationItems = std::move(items)};
}

f::DashboardState buildDashboardState(Ref& ref) {
  f::DashboardState s;
  s.dashboardWidgets =
      ref.watch(appSettingProvider.select([](const f::AppSettingProps& a) { return a.dashboardWidgets; }));
  s.contentWidth = ref.watch(contentWidthProvider);
  return s;
}

std::int64_t profileColumnsOf(double contentWidth) {
  // A width of 700 gives 2.5 and so 2 columns; 250 gives 0 and is raised to 1, as is a negative
  // width. The check comes before the cast because converting a NaN to an integer is undefined.
  double columns = std::floor(contentWidth / kProfileColumnWidth);
  if (!(columns >= 1)) return 1;  // also a width that is not a number
  return static_cast<std::int64_t>(columns);
}

f::ProfilesState buildProfilesState(Ref& ref) {
  f::ProfilesState s;
  s.profiles = ref.watch(profilesProvider);
  s.currentProfileId = ref.watch(currentProfileIdProvider);
  // Selects the column count, not the width: 600 and 700 both give 2, so the state holds the same
  // value for both.
  s.columns = ref.watch(contentWidthProvider.select([](double w) { return profileColumnsOf(w); }));
  return s;
}

// ---- Colour scheme ----

SeedColor seedColorOf(std::optional<std::int64_t> argb) {
  // The cast keeps the low 32 bits. The default 0xFF2979FF splits into alpha 1, red 41/255, green
  // 121/255 and blue 1.
  auto v = static_cast<std::uint32_t>(argb.value_or(kDefaultSeedArgb));
  auto channel = [v](int shift) { return static_cast<double>((v >> shift) & 0xFF) / 255.0; };
  return {.alpha = channel(24), .red = channel(16), .green = channel(8), .blue = channel(0)};
}

namespace {
constexpr double kPi = 3.14159265358979323846;
// D65 white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// linear and gamma are the two directions of the sRGB transfer curve, each with a straight piece
// near black. Change them only as a pair, or a colour no longer survives the round trip.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double gamma(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
// The CIE Lab curve and its inverse. The straight piece meets the cube root at t = 216/24389,
// where both give 24/116; labFInv finds the same switch point by cubing its argument.
double labF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; }
double labFInv(double t) { return t * t * t > 216.0 / 24389.0 ? t * t * t : (116 * t - 16) / (24389.0 / 27.0); }

// Lightness from 0 to 100, chroma from 0 up, and hue in degrees.
struct Lch {
  double l, c, h;
};

// Goes from sRGB through linear light and XYZ to Lab, then to polar form. White has fy = 1 and so
// lightness 100.
Lch lchOf(double r, double g, double b) {
  r = linear(r), g = linear(g), b = linear(b);
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  double L = 116 * fy - 16, A = 500 * (fx - fy), B = 200 * (fy - fz);
  // atan2 answers within -180..180, so a negative angle such as -30 becomes 330.
  double h = std::atan2(B, A) * 180 / kPi;
  if (h < 0) h += 360;
  return {L, std::hypot(A, B), h};
}

// sRGB of an LCh colour; false when it lies outside the gamut.
bool rgbOf(const Lch& c, double& r, double& g, double& b) {
  double A = c.c * std::cos(c.h * kPi / 180), B = c.c * std::sin(c.h * kPi / 180);
  double fy = (c.l + 16) / 116, fx = fy + A / 500, fz = fy - B / 200;
  double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  double lr = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  double lg = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  double lb = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  // The tolerance lets colours on the edge of the gamut pass although the matrices leave small
  // rounding errors.
  constexpr double e = 1e-6;
  bool inside = lr >= -e && lr <= 1 + e && lg >= -e && lg <= 1 + e && lb >= -e && lb <= 1 + e;
  // The channels are written even when the result is false; they are then clamped and no longer
  // the colour asked for.
  r = gamma(std::clamp(lr, 0.0, 1.0)), g = gamma(std::clamp(lg, 0.0, 1.0)), b = gamma(std::clamp(lb, 0.0, 1.0));
  return inside;
}

std::int64_t argbOf(double r, double g, double b) {
  auto byte = [](double c) { return static_cast<std::uint32_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
  // The arithmetic is unsigned, so the alpha byte does not become a sign bit and the widened
  // result is positive. A channel of 0.5 is 127.5 and rounds to 128.
  return static_cast<std::int64_t>(0xFF000000u | byte(r) << 16 | byte(g) << 8 | byte(b));
}

// A fixed hue and chroma from which at() takes one colour per tone.
struct Palette {
  double hue, chroma;
  std::int64_t at(double tone) const { return toneOf(hue, chroma, tone); }
};

double rotate(double hue, double by) {
  // fmod keeps the sign of its first argument: hue 20 turned by -50 gives -30, brought back to
  // 330, and 350 turned by 60 gives 50.
  double h = std::fmod(hue + by, 360.0);
  return h < 0 ? h + 360 : h;
}
}  // namespace

std::int64_t toneOf(double hueDegrees, double chroma, double tone) {
  double r, g, b;
  // The ends of the scale are exact black and white whatever the chroma, so the search is not
  // needed there.
  if (tone <= 0) return argbOf(0, 0, 0);
  if (tone >= 100) return argbOf(1, 1, 1);
  if (rgbOf({tone, chroma, hueDegrees}, r, g, b)) return argbOf(r, g, b);
  double lo = 0, hi = chroma;  // the largest chroma that fits
  // Halves the interval while lo fits and hi does not; chroma 0 is a grey and fits at each tone
  // between the ends. Thirty halvings shrink even a chroma of 200 to a step below one millionth.
  for (int i = 0; i < 30; ++i) {
    double mid = (lo + hi) / 2;
    if (rgbOf({tone, mid, hueDegrees}, r, g, b)) lo = mid;
    else hi = mid;
  }
  // The last probe may have been a mid outside the gamut, so the channels are computed again for
  // lo.
  rgbOf({tone, lo, hueDegrees}, r, g, b);
  return argbOf(r, g, b);
}

ColorScheme colorSchemeFromSeed(const SeedColor& seed, f::Brightness brightness, f::DynamicSchemeVariant variant) {
  using V = f::DynamicSchemeVariant;
  // The seed's alpha takes no part in the colours; it is only kept in cs.seed.
  auto lch = lchOf(seed.red, seed.green, seed.blue);
  double h = lch.h, c = lch.c;
  // Palettes in order: primary, secondary, tertiary, the surfaces, and the surface variant with
  // the outlines. These values are the tonalSpot ones, and a case below replaces them.
  Palette p{h, 36}, s{h, 16}, t{rotate(h, 60), 24}, n{h, 6}, nv{h, 8};
  switch (variant) {
    case V::tonalSpot: break;
    case V::fidelity:
    case V::content:
      p = {h, c};
      // Subtracting 32 wins above a chroma of 64 and halving wins below it: 100 gives 68, while 40
      // gives 20 instead of 8.
      s = {h, std::max(c - 32, c * 0.5)};
      t = {rotate(h, 60), std::max(c - 32, c * 0.5) + 8};
      n = {h, c / 8};
      nv = {h, c / 8 + 4};
      break;
    case V::monochrome: p = {h, 0}, s = {h, 0}, t = {h, 0}, n = {h, 0}, nv = {h, 0}; break;
    case V::neutral: p = {h, 12}, s = {h, 8}, t = {h, 16}, n = {h, 2}, nv = {h, 2}; break;
    // Chroma 200 lies beyond sRGB, so toneOf cuts it down to the most vivid colour that fits at
    // each tone.
    case V::vibrant: p = {h, 200}, s = {h, 24}, t = {rotate(h, 60), 32}, n = {h, 10}, nv = {h, 12}; break;
    case V::expressive:
      p = {rotate(h, 240), 40}, s = {rotate(h, 15), 24}, t = {rotate(h, 90), 32}, n = {rotate(h, 15), 8},
      nv = {rotate(h, 15), 12};
      break;
    case V::rainbow: p = {h, 48}, s = {h, 16}, t = {rotate(h, 60), 24}, n = {h, 0}, nv = {h, 0}; break;
    case V::fruitSalad:
      p = {rotate(h, -50), 48}, s = {rotate(h, -50), 36}, t = {h, 36}, n = {h, 10}, nv = {h, 16};
      break;
  }
  // Set after the switch and apart from the seed, so errors stay red even in the monochrome
  // variant.
  Palette e{25, 84};
  bool dark = brightness == f::Brightness::dark;
  // Tones: the main colour, the colour on it, the container, the colour on
  // the container.
  double main = dark ? 80 : 40, on = dark ? 20 : 100, box = dark ? 30 : 90, onBox = dark ? 90 : 10;

  ColorScheme cs;
  cs.brightness = brightness;
  cs.seed = seed;
  cs.variant = variant;
  // In a light scheme the colours on a main colour have tone 100 and come out pure white for each
  // palette; in a dark scheme tone 20 keeps the tint.
  cs.primary = p.at(main), cs.onPrimary = p.at(on), cs.primaryContainer = p.at(box),
  cs.onPrimaryContainer = p.at(onBox);
  cs.secondary = s.at(main), cs.onSecondary = s.at(on), cs.secondaryContainer = s.at(box),
  cs.onSecondaryContainer = s.at(onBox);
  cs.tertiary = t.at(main), cs.onTertiary = t.at(on), cs.tertiaryContainer = t.at(box),
  cs.onTertiaryContainer = t.at(onBox);
  cs.error = e.at(main), cs.onError = e.at(on), cs.errorContainer = e.at(box), cs.onErrorContainer = e.at(onBox);
  cs.surface = n.at(dark ? 6 : 98), cs.onSurface = n.at(dark ? 90 : 10);
  cs.surfaceVariant = nv.at(dark ? 30 : 90), cs.onSurfaceVariant = nv.at(dark ? 80 : 30);
  cs.outline = nv.at(dark ? 60 : 50), cs.outlineVariant = nv.at(dark ? 30 : 80);
  cs.inverseSurface = n.at(dark ? 90 : 20), cs.onInverseSurface = n.at(dark ? 20 : 95);
  // Uses the main tone of the opposite brightness, so it equals the primary of the other scheme.
  cs.inversePrimary = p.at(dark ? 40 : 80);
  // Tone 0 is opaque black whichever palette is asked.
  cs.shadow = n.at(0), cs.scrim = n.at(0);
  return cs;
}

ColorScheme buildColorScheme(Ref& ref, const ColorSchemeArgs& args) {
  using Pick = f::VM2<std::optional<std::int64_t>, f::DynamicSchemeVariant>;
  // Pairs the two theme fields the scheme depends on, so one select covers both. A null colour is
  // passed on, and seedColorOf puts in the default.
  auto theme = ref.watch(themeSettingProvider.select(
      [](const f::ThemeProps& t) { return Pick{.a = t.primaryColor, .b = t.schemeVariant}; }));
  return colorSchemeFromSeed(seedColorOf(theme.a), args.brightness, theme.b);
}

// ---- System brightness ----

void onPlatformBrightnessChanged(Container& c, std::function<f::Brightness()> platformBrightness) {
  if (!c.read(initProvider)) return;
  auto* container = &c;
  // The task may run after the container is gone, so it checks this token before it touches the
  // raw pointer.
  std::weak_ptr<void> alive = c.lifetime();
  c.scheduler().post([container, alive, platformBrightness = std::move(platformBrightness)] {
    if (alive.expired()) return;
    // The brightness is asked for here, not when the task was posted, so several quick changes all
    // set the latest value.
    container->notifier(systemBrightnessProvider).setState(platformBrightness());
  });
}

}  // namespace tarvix::state
