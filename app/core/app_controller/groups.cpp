#include "core/app_controller/groups.hpp"

#include "foundation/profile.hpp"
#include "state/group_providers.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvix::core {

namespace f = foundation;

namespace {

// The code point that starts at byte i (valid UTF-8).
std::uint32_t decodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto c = [&](std::size_t k) -> std::uint32_t {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u;
  };
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) return ((b & 0x1Fu) << 6) | c(1);
  if ((b & 0xF0) == 0xE0) return ((b & 0x0Fu) << 12) | (c(1) << 6) | c(2);
  return ((b & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
}

// The first UTF-16 unit of a code point.
std::uint32_t firstUnit(std::uint32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; }

}  // namespace

bool lessInUtf16Order(std::string_view a, std::string_view b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) return false;  // b is a prefix of a, or equal
  if (ia == a.end()) return true;
  // Back to the start of the differing character (same bytes before it).
  std::size_t at = static_cast<std::size_t>(ia - a.begin());
  while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80) --at;
  const std::uint32_t ca = decodeAt(a, at), cb = decodeAt(b, at);
  const std::uint32_t ua = firstUnit(ca), ub = firstUnit(cb);
  if (ua != ub) return ua < ub;
  return ca < cb;  // same lead unit: the trail units keep code point order
}

krav::Result<std::vector<f::Group>> computeGroups(const f::ProxiesData& data, f::ProxiesSortType sortType,
                                                  const std::string& defaultTestUrl, const f::DelayMap& delays,
                                                  const f::OrderedMap<std::string, std::string>& selectedMap) {
  auto computed = f::groupsFromProxiesData(data);
  if (!computed) return computed.error();
  std::vector<f::Group> groups = std::move(*computed);
  if (sortType == f::ProxiesSortType::none) return groups;

  if (sortType == f::ProxiesSortType::name) {
    for (auto& g : groups)
      std::stable_sort(g.all.begin(), g.all.end(),
                       [](const f::Proxy& x, const f::Proxy& y) { return lessInUtf16Order(x.name, y.name); });
    return groups;
  }

  // By delay: each member's key is found once (the walk through nested
  // groups is the costly part), then the members sort by it.
  const std::vector<f::Group> snapshot = groups;
  for (auto& g : groups) {
    const std::string groupUrl = f::firstNonBlank(g.testUrl, {defaultTestUrl});
    struct Keyed {
      int band;
      std::int64_t delay;
      f::Proxy proxy;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(g.all.size());
    for (auto& member : g.all) {
      auto real = state::followSelection(snapshot, selectedMap, member.name);
      const std::string url = f::firstNonBlank(real.testUrl, {groupUrl});
      std::int64_t delay = 0;
      if (const auto* byName = delays.find(url))
        if (const auto* d = byName->find(real.proxyName); d && *d) delay = **d;
      const int band = delay > 0 ? 0 : delay == 0 ? 1 : 2;
      keyed.push_back({band, delay, std::move(member)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
      if (x.band != y.band) return x.band < y.band;
      return x.delay < y.delay;
    });
    g.all.clear();
    for (auto& k : keyed) g.all.push_back(std::move(k.proxy));
  }
  return groups;
}

}  // namespace tarvix::core
