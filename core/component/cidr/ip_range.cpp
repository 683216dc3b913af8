/*
 * Turns addresses, prefixes and ranges into integer intervals with both ends included, one array
 * per family, and answers lookups on them. Append only collects, so Merge must run before
 * Contains, whose binary search relies on sorted, disjoint intervals. Ranges turns the integers
 * back into addresses.
 */
#include "component/cidr/ip_range.hpp"

#include <algorithm>

namespace krav::component::cidr {
namespace {

// Finds the first range that starts after x; the one before it is the only one that can hold x.
// With 10-20 and 30-40, x = 25 stops at 30, and 20 < 25 gives false.
template <class R, class V>
bool containsIn(std::span<const R> v, V x) noexcept {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](V a, const R& r) { return a < r.first; });
  return it != v.begin() && (it - 1)->last >= x;
}

// Sorts and joins ranges that overlap or touch.
template <class R>
void mergeRanges(std::vector<R>& v) {
  // Without this return the resize at the end would leave one made-up range in an empty vector.
  if (v.empty()) return;
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) {
    return a.first < b.first || (a.first == b.first && a.last < b.last);
  });
  // Merges in place: out is the range being grown and never passes i, so no unread range is
  // overwritten.
  size_t out = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    R& cur = v[out];
    const R& next = v[i];
    // next.first - 1 <= cur.last, written so that nothing overflows.
    if (next.first <= cur.last || next.first - 1 <= cur.last) {
      // The maximum is needed because next may lie inside cur: 1-10 followed by 2-5 must stay
      // 1-10.
      cur.last = std::max(cur.last, next.last);
    } else {
      v[++out] = next;
    }
  }
  v.resize(out + 1);
}

template <class R>
bool merged(const std::vector<R>& v) noexcept {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].first > v[i].last) return false;
    // Touching ranges count as unmerged: for 1-5 and 6-9, 6 - 1 is not above 5.
    if (i > 0 && !(v[i - 1].last < v[i].first && v[i].first - 1 > v[i - 1].last)) return false;
  }
  return true;
}

}  // namespace

uint32_t ToU32(const IpAddr& v4) noexcept {
  auto b = v4.As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

Uint128 ToU128(const IpAddr& v6) noexcept {
  auto b = v6.As16();
  Uint128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

IpAddr FromU32(uint32_t v) noexcept {
  return IpAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

IpAddr FromU128(Uint128 v) noexcept {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return IpAddr::V6(b);
}

bool IpRange::IsValid() const noexcept {
  if (!From.IsValid() || !To.IsValid() || From.Is4() != To.Is4()) return false;
  // The integer forms have no place for a zone, so it would be lost.
  if (!From.Zone().empty() || !To.Zone().empty()) return false;
  return From <= To;
}

IpRange IpRange::FromPrefix(const IpPrefix& prefix) {
  if (!prefix.IsValid()) return {};
  const IpAddr& a = prefix.Addr();
  const int host = static_cast<int>(a.BitLen()) - prefix.Bits();
  if (a.Is4()) {
    uint32_t mask = host >= 32 ? ~uint32_t{0} : (uint32_t{1} << host) - 1;
    uint32_t first = ToU32(a) & ~mask;
    return {FromU32(first), FromU32(first | mask)};
  }
  Uint128 mask = host >= 128 ? ~Uint128{0} : (Uint128{1} << host) - 1;
  Uint128 first = ToU128(a) & ~mask;
  return {FromU128(first), FromU128(first | mask)};
}

void IpRangeSet::Append(const IpRange& r) {
  if (!r.IsValid()) return;
  // IsValid has made sure that both ends share a family, so testing one is enough.
  if (r.From.Is4()) {
    v4_.push_back({ToU32(r.From), ToU32(r.To)});
  } else {
    v6_.push_back({ToU128(r.From), ToU128(r.To)});
  }
}

void IpRangeSet::Merge() {
  mergeRanges(v4_);
  mergeRanges(v6_);
  ShrinkToFit();
}

bool IpRangeSet::IsMerged() const noexcept { return merged(v4_) && merged(v6_); }

bool IpRangeSet::Contains(const IpAddr& ip) const noexcept {
  if (ip.Is4()) return containsIn<V4Range>(v4_, ToU32(ip));
  if (ip.Is6()) return containsIn<V6Range>(v6_, ToU128(ip));
  return false;
}

std::vector<IpRange> IpRangeSet::Ranges() const {
  std::vector<IpRange> out;
  out.reserve(Size());
  for (const V4Range& r : v4_) out.push_back({FromU32(r.first), FromU32(r.last)});
  for (const V6Range& r : v6_) out.push_back({FromU128(r.first), FromU128(r.last)});
  return out;
}

}  // namespace krav::component::cidr
