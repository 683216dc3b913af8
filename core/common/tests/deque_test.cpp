/*
 * Pins down how the Deque ring buffer grows, shrinks, wraps, reports misuse and lets go of its
 * elements. Filled builds a queue from an inclusive range, and Contents reads it back by index
 * from the front, so order can be compared without popping. Capacities are expected as exact
 * numbers, so a change to the growth or shrink policy fails here.
 */
#include "common/deque/deque.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace krav::deque {
namespace {

std::vector<int> Contents(const Deque<int>& d) {
  std::vector<int> out;
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(d.Len()); ++i) out.push_back(d.At(i));
  return out;
}

Deque<int> Filled(int from, int to) {
  Deque<int> d;
  for (int i = from; i <= to; ++i) d.PushBack(i);
  return d;
}

TEST(Deque, GrowsByDoublingKeepingOrder) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0u);
  d.PushBack(1);
  EXPECT_EQ(d.Cap(), 8u);
  for (int i = 2; i <= 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8u);
  d.PushBack(9);
  EXPECT_EQ(d.Cap(), 16u);
  EXPECT_EQ(Contents(d), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Deque, ShrinksAtAQuarterAboveTheMinimum) {
  struct Case {
    const char* name;
    int pushed, popped;
    size_t cap;
  };
  // A shrink comes when the length falls to a quarter of the slots. 17 pushes make 32 slots;
  // popping down to 8 halves them to 16, and down to 4 halves them to 8, where shrinking stops
  // although only 2 elements remain.
  const Case cases[] = {
      {"16 slots, 5 left", 9, 4, 16},
      {"16 slots, 4 left halves", 9, 5, 8},
      {"8 slots never shrink", 8, 6, 8},
      {"32 slots down to 8", 17, 15, 8},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Filled(1, tc.pushed);
    for (int i = 0; i < tc.popped; ++i) EXPECT_EQ(d.PopFront(), i + 1);
    EXPECT_EQ(d.Cap(), tc.cap);
    std::vector<int> want;
    for (int i = tc.popped + 1; i <= tc.pushed; ++i) want.push_back(i);
    EXPECT_EQ(Contents(d), want);
  }
}

TEST(Deque, WrapsAround) {
  auto d = Filled(1, 8);
  for (int want : {1, 2, 3}) EXPECT_EQ(d.PopFront(), want);
  // Five elements remain in eight slots, so these three fill the buffer by reusing the slots freed
  // at the front, without growing.
  for (int v : {9, 10, 11}) d.PushBack(v);
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(Contents(d), (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(d.PopBack(), 11);
  EXPECT_EQ(d.PopFront(), 4);
  d.PushFront(3);
  d.PushBack(11);
  d.PushBack(12);  // full and wrapped: grows in queue order
  EXPECT_EQ(d.Cap(), 16u);
  EXPECT_EQ(Contents(d), (std::vector<int>{3, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(Deque, ProgrammingErrorsThrowWithTheirMessage) {
  auto msg = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no failure";
  };
  Deque<int> empty;
  auto three = Filled(1, 3);
  EXPECT_EQ(msg([&] { empty.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(msg([&] { empty.PopBack(); }), "deque: PopBack() called on empty queue");
  // An index equal to the length is already out of range. Indexes are signed, so -1 is reported as
  // -1 and not as a huge number.
  EXPECT_EQ(msg([&] { three.Swap(0, 3); }), "deque: index out of range 3 with length 3");
  EXPECT_EQ(msg([&] { three.Swap(-1, 0); }), "deque: index out of range -1 with length 3");
  EXPECT_EQ(msg([&] { empty.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(Len<int>(nullptr), 0u);
  EXPECT_EQ(Len(&three), 3u);

  three.Swap(1, 1);
  three.Swap(0, 2);
  EXPECT_EQ(Contents(three), (std::vector<int>{3, 2, 1}));
}

TEST(Deque, PopsAndClearReleaseElements) {
  auto item = std::make_shared<std::string>("conn");
  Deque<std::shared_ptr<std::string>> d;
  for (int i = 0; i < 5; ++i) d.PushBack(item);
  // Five copies in the queue plus the local pointer.
  EXPECT_EQ(item.use_count(), 6);
  d.PopBack();
  d.PopFront();  // the popped values die here
  EXPECT_EQ(item.use_count(), 4);
  d.Clear();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_EQ(d.Cap(), 8u);  // the buffer keeps its length

  Deque<int> w = Filled(1, 8);
  // Two elements stay at the end of the eight slots, and the next three continue from the start.
  // Clear has to work across that seam and leave positions from which 42 is both front and back.
  for (int i = 0; i < 6; ++i) w.PopFront();
  for (int v : {9, 10, 11}) w.PushBack(v);  // wrapped contents
  w.Clear();
  w.PushBack(42);
  EXPECT_EQ(w.Cap(), 8u);
  EXPECT_EQ(w.Front(), 42);
  EXPECT_EQ(w.Back(), 42);
  EXPECT_EQ(w.PopFront(), 42);
}

}  // namespace
}  // namespace krav::deque
