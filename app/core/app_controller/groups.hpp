// The proxy groups the app shows: the groups of a getProxies answer in the
// core's order, their members looked up by name and sorted as the user
// chose (as configured, by name, or by the delay of the proxy each member
// finally uses).
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "foundation/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvix::core {

// Texts in the order of their UTF-16 code units (the order the interface
// shows); differs from byte order only past U+FFFF.
bool lessInUtf16Order(std::string_view a, std::string_view b);

krav::Result<std::vector<foundation::Group>> computeGroups(
    const foundation::ProxiesData& data, foundation::ProxiesSortType sortType, const std::string& defaultTestUrl,
    const foundation::DelayMap& delays, const foundation::OrderedMap<std::string, std::string>& selectedMap);

}  // namespace tarvix::core
