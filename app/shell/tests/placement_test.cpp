// Where the window goes, one table over two displays.
#include "shell/init_failure.hpp"
#include "shell/window_placement.hpp"

#include <gtest/gtest.h>

namespace tarvix::shell {
namespace {

TEST(WindowPlacement, AsTable) {
  // Left: 1920x1080 with a 40 px panel on top (primary); right: 1280x1024.
  const std::vector<Display> two = {
      {.width = 1920, .height = 1080, .visibleOrigin = Point{0, 40}, .visibleWidth = 1920, .visibleHeight = 1040,
       .primary = true},
      {.width = 1280, .height = 1024, .visibleOrigin = Point{1920, 0}, .visibleWidth = 1280, .visibleHeight = 1024},
  };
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
  EXPECT_EQ(initFailureDetails("boom", ""), "=== ERROR ===\nboom\n\n=== STACK TRACE ===\n");
}

}  // namespace
}  // namespace tarvix::shell
