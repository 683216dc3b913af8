// Range-list texts come from configurations and the app: parsing must never
// crash, and whatever parses must keep the list invariants.
#include "fuzz_check.hpp"
#include "common/utils/ranges.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ranges_fuzz {

namespace {

using krav::utils::IntRanges;
using krav::utils::Range;

template <class T>
bool InAny(const IntRanges<T>& list, T v) {
  for (const auto& r : list)
    if (r.Contains(v)) return true;
  return false;
}

// Two unions of ranges hold the same values when they agree at every range
// end and just outside it: membership only changes at those points.
template <class T>
void CheckSameValues(const IntRanges<T>& a, const IntRanges<T>& b) {
  constexpr T kMax = std::numeric_limits<T>::max();
  auto probe = [&](T v) { FUZZ_CHECK(InAny(a, v) == InAny(b, v)); };
  for (const auto* list : {&a, &b}) {
    for (const auto& r : *list) {
      probe(r.Start());
      probe(r.End());
      if (r.Start() > 0) probe(static_cast<T>(r.Start() - 1));
      if (r.End() < kMax) probe(static_cast<T>(r.End() + 1));
    }
  }
}

template <class T>
void CheckList(const IntRanges<T>& list) {
  constexpr T kMax = std::numeric_limits<T>::max();
  FUZZ_CHECK(list.size() <= krav::utils::kMaxRangePieces);
  for (const auto& r : list) {
    FUZZ_CHECK(r.Start() <= r.End());
    FUZZ_CHECK(list.Check(r.Start()) && list.Check(r.End()));
  }

  auto again = krav::utils::NewUnsignedRanges<T>(list.String());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == list);

  IntRanges<T> merged = list;
  merged.Merge();
  FUZZ_CHECK(merged.empty() == list.empty());
  for (size_t i = 1; i < merged.size(); ++i) {
    const auto& prev = merged[i - 1];
    FUZZ_CHECK(prev.End() < kMax && merged[i].Start() > static_cast<T>(prev.End() + 1));
  }
  CheckSameValues(list, merged);

  // Enumeration stops after the first value and ends at the type's maximum.
  size_t seen = 0;
  list.Range([&](T) { return ++seen < 2; });
  FUZZ_CHECK(seen <= 2);
}

template <class T>
void Fuzz(std::string_view text) {
  auto list = krav::utils::NewUnsignedRanges<T>(text);
  if (list.ok())
    CheckList(*list);
  else
    FUZZ_CHECK(!list.error().Message().empty());

  auto one = krav::utils::NewUnsignedRange<T>(text);
  if (one.ok()) FUZZ_CHECK(one->Start() <= one->End());

  // One entry per line for the list parser.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    const auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto from_list = krav::utils::NewUnsignedRangesFromList<T>(lines);
  if (from_list.ok())
    for (const auto& r : *from_list) FUZZ_CHECK(r.Start() <= r.End());
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Fuzz<uint16_t>(text);
  Fuzz<uint8_t>(text);
  Fuzz<uint64_t>(text);
  return 0;
}

}  // namespace ranges_fuzz
