// Where the window goes, one table over two displays.
#include "shell/app_entry.hpp"
#include "shell/init_failure.hpp"
#include "shell/window_placement.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/utsname.h>

namespace tarvix::shell {
namespace {

// A stored place is kept if the window's near or far corner lies in a display's visible area;
// otherwise the window is centred in the visible area under the pointer. On the left display that
// is x = (1920 - 720) / 2 = 600 and y = 40 + (1040 - 720) / 2 = 200; on the right one x = 1920 +
// (1280 - 720) / 2 = 2200 and y = (1024 - 720) / 2 = 152.
TEST(WindowPlacement, AsTable) {
  // Left: 1920x1080 with a 40 px panel on top (primary); right: 1280x1024.
  const std::vector<Display> two = {
      {.width = 1920, .height = 1080, .visibleOrigin = Point{0, 40}, .visibleWidth = 1920, .visibleHeight = 1040,
       .primary = true},
      {.width = 1280, .height = 1024, .visibleOrigin = Point{1920, 0}, .visibleWidth = 1280, .visibleHeight = 1024},
  };
  // Takes left before top, so the arguments read as x, y like the points beside them.
  auto props = [](std::optional<double> left, std::optional<double> top) {
    return foundation::WindowProps{.width = 720, .height = 720, .top = top, .left = left};
  };
  struct Case {
    const char* name;
    foundation::WindowProps stored;
    std::vector<Display> displays;
    Point pointer;
    Point want;
  };
  // At (-500, 100) the far corner is (220, 820), inside the left display, so the place stays. At
  // (3200, 1024) the near corner lies just on the right display's outer edges, which are
  // exclusive, and the far one is beyond them. A display without a visible area cannot keep a
  // stored place, but its full size still serves for centring: (1280 - 720) / 2 = 280.
  const Case cases[] = {
      {"nothing stored: centred on the pointer's display", props(std::nullopt, std::nullopt), two, {10, 100},
       {600, 200}},
      {"both 0: centred", props(0, 0), two, {2000, 10}, {2200, 152}},
      {"on a display: kept", props(100, 200), two, {2000, 10}, {100, 200}},
      {"display gone: centred under the pointer", props(4000, 300), two, {2000, 10}, {2200, 152}},
      {"corner off-screen, far corner on one: kept", props(-500, 100), two, {10, 100}, {-500, 100}},
      {"pointer off every display: the primary", props(std::nullopt, std::nullopt), two, {-50, -50}, {600, 200}},
      {"right and bottom edges do not count", props(3200, 1024), two, {10, 100}, {600, 200}},
      {"no visible area reported: never qualifies", props(100, 100), {{.width = 1280, .height = 1024}}, {0, 0},
       {280, 152}},
  };
  for (const auto& c : cases) EXPECT_EQ(restoredPosition(c.stored, c.displays, c.pointer), c.want) << c.name;
}

TEST(InitFailurePage, DetailsLayout) {
  EXPECT_EQ(initFailureDetails("boom", "#0 main"), "=== ERROR ===\nboom\n\n=== STACK TRACE ===\n#0 main");
  // An empty trace keeps its heading, so the layout is the same either way.
  EXPECT_EQ(initFailureDetails("boom", ""), "=== ERROR ===\nboom\n\n=== STACK TRACE ===\n");
}

TEST(AppEntry, NoDisplayIsAClearMessage) {
  struct Case {
    const char* platform;
    const char* display;
    const char* wayland;
    bool message;
  };
  // With no platform named, either display variable is enough. Offscreen needs neither, while xcb
  // and wayland do need a display. The last row has variables that are set but empty, which count
  // as unset.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true},       {nullptr, ":0", nullptr, false},
      {nullptr, nullptr, "wayland-0", false},  {"xcb", nullptr, nullptr, true},
      {"wayland", nullptr, nullptr, true},     {"offscreen", nullptr, nullptr, false},
      {"xcb", "", "", true},
  };
  // Null removes the variable and an empty string sets it empty; the table needs both.
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  const char* saved = std::getenv("QT_QPA_PLATFORM");
  // Copied at once, because setenv may invalidate the pointer getenv returned. After this, saved
  // only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    set("QT_QPA_PLATFORM", c.platform);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(!missingDisplayMessage().empty(), c.message)
        << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-");
  }
  set("QT_QPA_PLATFORM", saved ? keep.c_str() : nullptr);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST(AppEntry, OsMajorVersionIsTheKernels) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // stoll stops at the first character that is not part of the number, so a release such as 6.8.0
  // gives 6.
  EXPECT_EQ(readOsMajorVersion(), std::stoll(u.release));
  EXPECT_GT(readOsMajorVersion(), 2);
}

}  // namespace
}  // namespace tarvix::shell
