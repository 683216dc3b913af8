// The dialog content box at the screen sizes the app meets: a phone-wide
// window, the desktop window, a short window and one smaller than the margins.
#include "widgets/dialog_layout.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

TEST(DialogLayout, ContentBoxBySize) {
  struct Case {
    double screenWidth, screenHeight;
    DialogContentBox box;
  };
  const Case cases[] = {
      {320, 640, {280, 500}},   // narrow: the width follows the screen
      {1000, 800, {300, 500}},  // wide: both caps hold
      {1000, 360, {300, 320}},  // short: the height follows the screen
      {340, 540, {300, 500}},   // exactly at both caps
      {30, 20, {0, 0}},         // smaller than the margins: empty, not negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialogContentBox(c.screenWidth, c.screenHeight), c.box) << c.screenWidth << " x " << c.screenHeight;
  }
}

}  // namespace
}  // namespace tarvix::widgets
