// IP address ranges and a compact range set that sorts and merges them.
//
// IPv4 ranges are kept as pairs of 32-bit numbers and IPv6 ranges as pairs
// of 128-bit numbers, each family in its own array, so a lookup is a binary
// search over plain integers.
#pragma once

#include "common/netip.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace krav::component::cidr {

using Uint128 = unsigned __int128;

// First and last address, both included, of one family.
struct IpRange {
  IpAddr From;
  IpAddr To;

  // Both ends set, of one family, without zones, From <= To.
  bool IsValid() const noexcept;
  // The range of a prefix (host bits ignored); invalid for an invalid prefix.
  static IpRange FromPrefix(const IpPrefix& prefix);

  friend bool operator==(const IpRange&, const IpRange&) = default;
};

struct V4Range {
  uint32_t first;
  uint32_t last;
};
struct V6Range {
  Uint128 first;
  Uint128 last;
};

uint32_t ToU32(const IpAddr& v4) noexcept;
Uint128 ToU128(const IpAddr& v6) noexcept;
IpAddr FromU32(uint32_t v) noexcept;
IpAddr FromU128(Uint128 v) noexcept;

class IpRangeSet {
 public:
  // Adds a valid range as it is (no sorting); invalid ranges are ignored.
  void Append(const IpRange& r);
  void Append(V4Range r) { v4_.push_back(r); }
  void Append(V6Range r) { v6_.push_back(r); }
  // Sorts each family and joins overlapping and adjacent ranges.
  void Merge();

  // Whether each family is sorted, disjoint and without adjacent ranges.
  bool IsMerged() const noexcept;

  // Binary search; meaningful on a merged (or sorted, disjoint) set. The
  // address's zone is ignored.
  bool Contains(const IpAddr& ip) const noexcept;
  bool Empty() const noexcept { return v4_.empty() && v6_.empty(); }
  size_t Size() const noexcept { return v4_.size() + v6_.size(); }

  std::span<const V4Range> V4() const noexcept { return v4_; }
  std::span<const V6Range> V6() const noexcept { return v6_; }
  // IPv4 ranges first, then IPv6.
  std::vector<IpRange> Ranges() const;

  void Reserve(size_t v4, size_t v6) {
    v4_.reserve(v4);
    v6_.reserve(v6);
  }
  void ShrinkToFit() {
    v4_.shrink_to_fit();
    v6_.shrink_to_fit();
  }

 private:
  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

// Collects ranges and prefixes and gives the sorted, merged set.
class IpRangeBuilder {
 public:
  void AddRange(const IpRange& r) { set_.Append(r); }
  void AddPrefix(const IpPrefix& p) { set_.Append(IpRange::FromPrefix(p)); }
  IpRangeSet Build() && {
    set_.Merge();
    return std::move(set_);
  }

 private:
  IpRangeSet set_;
};

}  // namespace krav::component::cidr
