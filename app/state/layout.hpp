// What the shell and the pages lay out: the view mode, the content width,
// the navigation items and where each is offered, the navigation state,
// the dashboard's cards, the profiles grid and the colour scheme.
#pragma once

#include "foundation/enums.hpp"
#include "foundation/record.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarvix::state {

// ---- Sizes and modes ----

inline constexpr double kMobileMaxWidth = 600;
inline constexpr double kLaptopMaxWidth = 840;
inline constexpr double kOverlayTopOffset = 96.0;
inline constexpr double kProfileColumnWidth = 280;

double buildViewWidth(Ref& ref);
double buildContentWidth(Ref& ref);
double buildOverlayTopOffset(Ref& ref);
foundation::ViewMode buildViewMode(Ref& ref);
bool buildIsMobileView(Ref& ref);

inline const Provider<double> viewWidthProvider("viewWidthProvider", &buildViewWidth, Lifetime::keepAlive);
inline const Provider<double> contentWidthProvider("contentWidthProvider", &buildContentWidth);
inline const Provider<double> overlayTopOffsetProvider("overlayTopOffsetProvider", &buildOverlayTopOffset);
inline const Provider<foundation::ViewMode> viewModeProvider("viewModeProvider", &buildViewMode,
                                                             Lifetime::keepAlive);
inline const Provider<bool> isMobileViewProvider("isMobileViewProvider", &buildIsMobileView, Lifetime::keepAlive);

// ---- Navigation ----

// The app's eleven navigation items in their order; logs is offered on the
// desktop rail and the more page only while the log switch is on.
std::vector<foundation::NavigationItem> navigationItems(bool openLogs);
// Desktop above 600 logical pixels, else mobile.
foundation::NavigationItemMode navigationModeOf(double viewWidth);
// The items of the more page: offered there and not already on the rail
// (everything offered there on a mobile view).
std::vector<foundation::NavigationItem> moreToolsItems(const std::vector<foundation::NavigationItem>& items,
                                                       bool mobileView);

foundation::NavigationItemsState buildNavigationItemsState(Ref& ref);
foundation::NavigationItemsState buildCurrentNavigationItemsState(Ref& ref);
foundation::NavigationState buildNavigationState(Ref& ref);
foundation::MoreToolsSelectorState buildMoreToolsSelectorState(Ref& ref);
foundation::DashboardState buildDashboardState(Ref& ref);
foundation::ProfilesState buildProfilesState(Ref& ref);

inline const Provider<foundation::NavigationItemsState> navigationItemsStateProvider(
    "navigationItemsStateProvider", &buildNavigationItemsState);
inline const Provider<foundation::NavigationItemsState> currentNavigationItemsStateProvider(
    "currentNavigationItemsStateProvider", &buildCurrentNavigationItemsState);
inline const Provider<foundation::NavigationState> navigationStateProvider("navigationStateProvider",
                                                                         &buildNavigationState);
inline const Provider<foundation::MoreToolsSelectorState> moreToolsSelectorStateProvider(
    "moreToolsSelectorStateProvider", &buildMoreToolsSelectorState);
inline const Provider<foundation::DashboardState> dashboardStateProvider("dashboardStateProvider",
                                                                       &buildDashboardState);
inline const Provider<foundation::ProfilesState> profilesStateProvider("profilesStateProvider",
                                                                     &buildProfilesState);

// floor(width / 280), at least 1.
std::int64_t profileColumnsOf(double contentWidth);

// ---- Colour scheme ----

// The argument of the colour-scheme family. Only the brightness changes
// the result.
struct ColorSchemeArgs final : foundation::Record<ColorSchemeArgs> {
  foundation::Brightness brightness = foundation::Brightness::light;
  std::optional<std::int64_t> color;
  bool flag = false;
  static constexpr auto describe() {
    using C = ColorSchemeArgs;
    return record("ColorSchemeArgs", field("brightness", &C::brightness), field("color", &C::color),
                  field("flag", &C::flag));
  }
};

// A seed colour with its channels in 0..1.
struct SeedColor final : foundation::Record<SeedColor> {
  double alpha = 1;
  double red = 0;
  double green = 0;
  double blue = 0;
  static constexpr auto describe() {
    using S = SeedColor;
    return record("SeedColor", field("alpha", &S::alpha), field("red", &S::red), field("green", &S::green),
                  field("blue", &S::blue));
  }
};

inline constexpr std::int64_t kDefaultSeedArgb = 0xFF2979FF;

// The ARGB int's bytes from the high one down; without a colour the
// default blue.
SeedColor seedColorOf(std::optional<std::int64_t> argb);

// The roles of a Material colour scheme, as opaque ARGB ints.
struct ColorScheme final : foundation::Record<ColorScheme> {
  foundation::Brightness brightness = foundation::Brightness::light;
  SeedColor seed;
  foundation::DynamicSchemeVariant variant = foundation::DynamicSchemeVariant::tonalSpot;
  std::int64_t primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
  std::int64_t secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  std::int64_t tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  std::int64_t error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  std::int64_t surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
  std::int64_t outline = 0, outlineVariant = 0, inverseSurface = 0, onInverseSurface = 0;
  std::int64_t inversePrimary = 0, shadow = 0, scrim = 0;

  static constexpr auto describe() {
    using C = ColorScheme;
    return record("ColorScheme", field("brightness", &C::brightness), field("seed", &C::seed),
                  field("variant", &C::variant), field("primary", &C::primary), field("onPrimary", &C::onPrimary),
                  field("primaryContainer", &C::primaryContainer),
                  field("onPrimaryContainer", &C::onPrimaryContainer), field("secondary", &C::secondary),
                  field("onSecondary", &C::onSecondary), field("secondaryContainer", &C::secondaryContainer),
                  field("onSecondaryContainer", &C::onSecondaryContainer), field("tertiary", &C::tertiary),
                  field("onTertiary", &C::onTertiary), field("tertiaryContainer", &C::tertiaryContainer),
                  field("onTertiaryContainer", &C::onTertiaryContainer), field("error", &C::error),
                  field("onError", &C::onError), field("errorContainer", &C::errorContainer),
                  field("onErrorContainer", &C::onErrorContainer), field("surface", &C::surface),
                  field("onSurface", &C::onSurface), field("surfaceVariant", &C::surfaceVariant),
                  field("onSurfaceVariant", &C::onSurfaceVariant), field("outline", &C::outline),
                  field("outlineVariant", &C::outlineVariant), field("inverseSurface", &C::inverseSurface),
                  field("onInverseSurface", &C::onInverseSurface), field("inversePrimary", &C::inversePrimary),
                  field("shadow", &C::shadow), field("scrim", &C::scrim));
  }
};

// Tonal palettes in CIE LCh (tone = lightness L*): hue and chroma from the
// seed, chroma per palette from the variant, tones per role as Material 3
// assigns them.
ColorScheme colorSchemeFromSeed(const SeedColor& seed, foundation::Brightness brightness,
                                foundation::DynamicSchemeVariant variant);
// One colour of a palette: the hue and chroma at a tone, chroma reduced
// until the colour fits sRGB.
std::int64_t toneOf(double hueDegrees, double chroma, double tone);


ColorScheme buildColorScheme(Ref& ref, const ColorSchemeArgs& args);
inline const ProviderFamily<ColorScheme, ColorSchemeArgs> genColorSchemeProvider(
    "genColorSchemeProvider", computedMembers<ColorScheme, ColorSchemeArgs>(&buildColorScheme),
    FamilyText::appended);

// ---- System brightness ----

// Called when the platform reports a change of its brightness. Before the
// end of initialisation the change is ignored; after it the platform's
// brightness at that time is set on the next turn (after the next frame).
void onPlatformBrightnessChanged(Container& c, std::function<foundation::Brightness()> platformBrightness);

}  // namespace tarvix::state
