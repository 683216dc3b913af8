#include "widgets/dialog_layout.hpp"

#include <algorithm>

namespace tarvix::widgets {

DialogContentBox dialogContentBox(double screenWidth, double screenHeight) {
  // A screen smaller than the margins gives an empty box, never a negative one.
  const double width = std::clamp(screenWidth - kDialogScreenInset, 0.0, kDialogContentMaxWidth);
  const double height = std::clamp(screenHeight - kDialogScreenInset, 0.0, kDialogContentMaxHeight);
  return {width, height};
}

}  // namespace tarvix::widgets
