// Sets of unsigned numbers given as text: ports, status codes, DSCP values,
// UIDs, hop intervals.
//
// An IntRanges is a list of inclusive ranges in the order the text gave them;
// the empty list stands for any value. The grammar is
//   ranges := "" | "*" | piece ( ("/" | ",") piece ){0,27}
//   piece  := "" | entry
//   entry  := value | value "-" value      (blanks and "[" "]" around values)
// Values above the width of T are refused rather than truncated, so a typo
// such as 70000 for a port never turns into a different port.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::utils {

// The error that the too-many-ranges failure wraps; test with Is().
const Error& ErrIntRanges();

// The most pieces a range-list text may have.
inline constexpr size_t kMaxRangePieces = 28;

template <class T>
concept RangeValue = std::unsigned_integral<T> && !std::same_as<T, bool> &&
                     (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <RangeValue T>
class Range {
 public:
  constexpr Range() noexcept = default;
  // Orders the ends, so start <= end always holds.
  constexpr Range(T a, T b) noexcept : start_(std::min(a, b)), end_(std::max(a, b)) {}

  constexpr T Start() const noexcept { return start_; }
  constexpr T End() const noexcept { return end_; }
  constexpr bool Contains(T v) const noexcept { return start_ <= v && v <= end_; }

  // "80" for a single value, "8000-8100" otherwise.
  std::string String() const {
    if (start_ == end_) return fmt::format("{}", static_cast<uint64_t>(start_));
    return fmt::format("{}-{}", static_cast<uint64_t>(start_), static_cast<uint64_t>(end_));
  }

  friend constexpr bool operator==(const Range&, const Range&) noexcept = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// The range from the smaller to the larger of a and b.
template <RangeValue T>
constexpr Range<T> NewRange(T a, T b) noexcept {
  return Range<T>(a, b);
}

template <RangeValue T>
class IntRanges {
 public:
  using value_type = utils::Range<T>;

  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}
  IntRanges(std::initializer_list<utils::Range<T>> ranges) : ranges_(ranges) {}

  bool empty() const noexcept { return ranges_.empty(); }
  size_t size() const noexcept { return ranges_.size(); }
  const utils::Range<T>& operator[](size_t i) const { return ranges_[i]; }
  auto begin() const noexcept { return ranges_.begin(); }
  auto end() const noexcept { return ranges_.end(); }
  const std::vector<utils::Range<T>>& Ranges() const noexcept { return ranges_; }

  // True for the empty list (any value) or when some range holds v.
  bool Check(T v) const noexcept {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_)
      if (r.Contains(v)) return true;
    return false;
  }

  // "*" for the empty list, else the ranges joined by "/".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out += '/';
      out += ranges_[i].String();
    }
    return out;
  }

  // Calls visit(v) for every value of every range in list order, values
  // ascending; stops as soon as visit answers false. Never wraps past the
  // type's maximum.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : ranges_) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // Sorts the list by start and joins overlapping and adjacent ranges, in
  // place; also returns the merged list.
  IntRanges Merge() {
    if (ranges_.empty()) return *this;
    std::sort(ranges_.begin(), ranges_.end(),
              [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    constexpr T kMax = std::numeric_limits<T>::max();
    size_t cur = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const auto r = ranges_[i];
      const T end = ranges_[cur].End();
      if (end < kMax && r.Start() > static_cast<T>(end + 1)) {
        ranges_[++cur] = r;
      } else if (r.End() > end) {
        ranges_[cur] = utils::Range<T>(ranges_[cur].Start(), r.End());
      }
    }
    ranges_.resize(cur + 1);
    return *this;
  }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {

struct EntryBounds {
  uint64_t a = 0;
  uint64_t b = 0;
};

// One entry ("80", "1 - 5", "[1000-2000]", "" for 0-0); values above max fail
// with "invalid range: <entry>".
Result<EntryBounds> ParseRangeEntry(std::string_view text, uint64_t max);

// The pieces of a range-list text; none for "" and "*". More than
// kMaxRangePieces pieces fail with the too-many-ranges error.
Result<std::vector<std::string_view>> SplitRangePieces(std::string_view text);

}  // namespace detail

// One entry on its own; the empty text gives 0-0.
template <RangeValue T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  auto bounds = detail::ParseRangeEntry(text, std::numeric_limits<T>::max());
  if (!bounds) return bounds.error();
  return Range<T>(static_cast<T>(bounds->a), static_cast<T>(bounds->b));
}

// The range-list grammar; the first bad entry fails the whole text.
template <RangeValue T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto pieces = detail::SplitRangePieces(text);
  if (!pieces) return pieces.error();
  std::vector<Range<T>> ranges;
  ranges.reserve(pieces->size());
  for (std::string_view piece : *pieces) {
    if (piece.empty()) continue;
    auto r = NewUnsignedRange<T>(piece);
    if (!r) return r.error();
    ranges.push_back(*r);
  }
  return IntRanges<T>(std::move(ranges));
}

// One entry per text, empty texts skipped; no "*", separators or count limit.
template <RangeValue T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> list) {
  std::vector<Range<T>> ranges;
  ranges.reserve(list.size());
  for (const auto& text : list) {
    if (text.empty()) continue;
    auto r = NewUnsignedRange<T>(text);
    if (!r) return r.error();
    ranges.push_back(*r);
  }
  return IntRanges<T>(std::move(ranges));
}

}  // namespace krav::utils
