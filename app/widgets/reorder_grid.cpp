/*
 * Keeps item indexes in display order and packs their boxes through a Skyline to predict where
 * each one goes. A drag runs captureLayout, startDrag, updateTarget per hover, then droppedOrder.
 * Item indexes stay fixed meanwhile: order_ and slots_ go by display position; sizes, offsets and
 * translations go by item index. The drop spring uses none of this state.
 */
#include "widgets/reorder_grid.hpp"

#include "widgets/skyline.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::widgets {

void ReorderGridState::reset(std::size_t n) {
  order_.resize(n);
  for (std::size_t k = 0; k < n; ++k) order_[k] = static_cast<int>(k);
  resetDrag();
}

void ReorderGridState::resetDrag() {
  itemSizes_.assign(order_.size(), GridVec{});
  itemOffsets_.clear();
  slots_.clear();
  translations_.clear();
  gridSize_ = {};
  gridOrigin_ = {};
  dragIndex_ = -1;
  dragSize_ = {};
  targetOffset_ = {};
  targetIndex_ = -1;
}

void ReorderGridState::captureLayout(std::vector<GridVec> sizes, const std::vector<GridVec>& topLefts,
                                     GridVec origin, GridVec gridSize) {
  sizes.resize(order_.size());
  itemSizes_ = std::move(sizes);
  gridOrigin_ = origin;
  itemOffsets_.assign(order_.size(), GridVec{});
  for (std::size_t i = 0; i < order_.size() && i < topLefts.size(); ++i)
    itemOffsets_[i] = {topLefts[i].x - origin.x, topLefts[i].y - origin.y};
  gridSize_ = gridSize;
}

void ReorderGridState::startDrag(int i) {
  if (i < 0 || i >= static_cast<int>(order_.size())) return;
  dragIndex_ = i;
  dragSize_ = itemSizes_[i];
  targetIndex_ = i;
  targetOffset_ = itemOffsets_.empty() ? GridVec{} : itemOffsets_[i];
}

// With order 0 1 2 3 and item 0 dragged over item 2, p is 2, items 1 and 2 move one place down,
// and the order becomes 1 2 0 3.
bool ReorderGridState::updateTarget(int hovered) {
  if (!validDrag()) return false;
  const auto at = std::find(order_.begin(), order_.end(), hovered);
  if (at == order_.end()) return false;
  const int p = static_cast<int>(at - order_.begin());
  if (p == targetIndex_) return false;
  // The dragged item sits at targetIndex; moving it to p shifts the run
  // between the two by one towards the gap.
  const int dragged = order_[targetIndex_];
  // The ranges overlap, so a shift to the right has to copy from its end and a shift to the left
  // from its start.
  if (p < targetIndex_)
    std::move_backward(order_.begin() + p, order_.begin() + targetIndex_, order_.begin() + targetIndex_ + 1);
  else
    std::move(order_.begin() + targetIndex_ + 1, order_.begin() + p + 1, order_.begin() + targetIndex_);
  order_[p] = dragged;
  targetIndex_ = p;
  relayout();
  return true;
}

const std::vector<GridVec>& ReorderGridState::relayout() {
  Skyline sky(gridSize_.x, gridSize_.y);
  slots_.assign(order_.size(), GridVec{});
  translations_.assign(itemSizes_.size(), GridVec{});
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const auto j = static_cast<std::size_t>(order_[k]);
    const GridVec size = j < itemSizes_.size() ? itemSizes_[j] : GridVec{};
    const GridVec slot = sky.add(size.x, size.y, crossAxisSpacing, mainAxisSpacing);
    slots_[k] = {slot.x, slot.y};
    const GridVec laid = j < itemOffsets_.size() ? itemOffsets_[j] : GridVec{};
    if (j < translations_.size()) translations_[j] = {slot.x - laid.x, slot.y - laid.y};
  }
  if (targetIndex_ >= 0 && targetIndex_ < static_cast<int>(slots_.size())) targetOffset_ = slots_[targetIndex_];
  return translations_;
}

std::vector<int> ReorderGridState::droppedOrder() const {
  std::vector<int> out(order_.size());
  // Starts from 0 .. n-1, not from order_: with four items, dragIndex_ 0 and targetIndex_ 2,
  // erasing gives 1 2 3 and inserting gives 1 2 0 3.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<int>(k);
  if (!validDrag() || targetIndex_ < 0 || targetIndex_ >= static_cast<int>(out.size())) return out;
  out.erase(out.begin() + dragIndex_);
  out.insert(out.begin() + targetIndex_, dragIndex_);
  return out;
}

std::vector<int> ReorderGridState::removeItem(int i) {
  const auto at = std::find(order_.begin(), order_.end(), i);
  // The others keep their indexes: 0 1 2 without 1 is 0 2. An unknown i removes nothing but still
  // predicts again.
  if (at != order_.end()) order_.erase(at);
  relayout();
  return order_;
}

namespace {
constexpr double kStiffness = 100;
constexpr double kDamping = 10;
// Underdamped (ratio 0.5): 1 + e^(-zeta w t) (c1 cos(wd t) + c2 sin(wd t)).
const double kDecay = kDamping / 2;
const double kOmegaD = std::sqrt(kStiffness - kDecay * kDecay);
constexpr double kC1 = -1;
// Makes the start a rest: velocity(0) is -kDecay * kC1 + kOmegaD * kC2, which is 5 - 5 = 0.
const double kC2 = kDecay * kC1 / kOmegaD;
}  // namespace

double DropSpring::value(double t) {
  return 1 + std::exp(-kDecay * t) * (kC1 * std::cos(kOmegaD * t) + kC2 * std::sin(kOmegaD * t));
}

double DropSpring::velocity(double t) {
  const double e = std::exp(-kDecay * t);
  const double c = std::cos(kOmegaD * t);
  const double s = std::sin(kOmegaD * t);
  return e * (-kDecay * (kC1 * c + kC2 * s) + kOmegaD * (kC2 * c - kC1 * s));
}

int DropSpring::durationMs() {
  static const int done = [] {
    for (int ms = 0; ms < 10000; ++ms) {
      const double t = ms / 1000.0;
      // At 0 ms the speed is 0 but the value is 1 away, so the first test keeps the search going.
      // Both hold first at 363 ms, at the first turn of the swing, where the value is about 1.16.
      if (std::abs(value(t) - 1) < 0.5 && std::abs(velocity(t)) < 0.01) return ms;
    }
    return 10000;
  }();
  return done;
}

}  // namespace tarvix::widgets
