// The reorder grid's state without the views: the display order while an
// item is dragged, the captured layout, the predicted slots (a Skyline)
// and the committed order after a drop or a removal, plus the drop's
// spring. Plain C++; ReorderGridModel (reorder_grid_qml.hpp) puts it
// under the QML ReorderGrid.
#pragma once

#include "widgets/skyline.hpp"

#include <cstddef>
#include <vector>

namespace tarvix::widgets {

class ReorderGridState {
 public:
  double mainAxisSpacing = 0;
  double crossAxisSpacing = 0;

  // A rebuild from the item list: order 0 .. n-1, no drag.
  void reset(std::size_t n);
  void resetDrag();
  // Sizes and global top-left corners per item index, the grid's global
  // top-left corner and its size.
  void captureLayout(std::vector<GridVec> sizes, const std::vector<GridVec>& topLefts, GridVec origin,
                     GridVec gridSize);
  // After captureLayout: item i is the dragged one, at its own place.
  void startDrag(int i);
  // The dragged item hovers over item h: it takes h's display position and
  // the others shift by one. True when the order changed (the slots were
  // predicted again).
  bool updateTarget(int hovered);
  // Predicts the slot of every display position for the current order;
  // the translations (slot minus laid-out offset) per item index.
  const std::vector<GridVec>& relayout();
  // The item indexes in the order a drop commits: the dragged item moved
  // to the target position (unchanged without a drag).
  std::vector<int> droppedOrder() const;
  // Takes item i out of the order and predicts the slots of the rest; the
  // item indexes left, in order.
  std::vector<int> removeItem(int i);

  std::size_t count() const { return order_.size(); }
  const std::vector<int>& order() const { return order_; }
  int dragIndex() const { return dragIndex_; }
  int targetIndex() const { return targetIndex_; }
  GridVec dragSize() const { return dragSize_; }
  GridVec targetOffset() const { return targetOffset_; }
  GridVec gridOrigin() const { return gridOrigin_; }
  const std::vector<GridVec>& translations() const { return translations_; }
  const std::vector<GridVec>& predictedSlots() const { return slots_; }

 private:
  bool validDrag() const { return dragIndex_ >= 0 && dragIndex_ < static_cast<int>(order_.size()); }

  std::vector<int> order_;
  std::vector<GridVec> itemSizes_;
  std::vector<GridVec> itemOffsets_;
  std::vector<GridVec> slots_;         // per display position
  std::vector<GridVec> translations_;  // per item index
  GridVec gridSize_;
  GridVec gridOrigin_;
  GridVec dragSize_;
  GridVec targetOffset_;
  int dragIndex_ = -1;
  int targetIndex_ = -1;
};

// The drop's flight: a spring of mass 1, stiffness 100 and damping 10 from
// 0 to 1 at rest, done once within 0.5 of the end and slower than 0.01.
struct DropSpring {
  static double value(double seconds);
  static double velocity(double seconds);
  // The first millisecond at which it is done.
  static int durationMs();
};

}  // namespace tarvix::widgets
