// The size of a dialog's content box: as wide as the screen leaves after a
// 20 px margin on each side but at most 300, and at most 500 high (less on
// a short screen), so a dialog never touches the window's edges.
#pragma once

namespace tarvix::widgets {

inline constexpr double kDialogScreenInset = 40;
inline constexpr double kDialogContentMaxWidth = 300;
inline constexpr double kDialogContentMaxHeight = 500;

struct DialogContentBox {
  double width = 0;
  double maxHeight = 0;
  friend bool operator==(const DialogContentBox&, const DialogContentBox&) = default;
};

DialogContentBox dialogContentBox(double screenWidth, double screenHeight);

}  // namespace tarvix::widgets
