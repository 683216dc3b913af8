// The methods that act on the running core: proxy, traffic, connection,
// provider, geo, file and log actions, as one table the dispatch consults.
#pragma once

#include "bridge/channel.hpp"

#include <functional>
#include <map>
#include <string>

namespace krav::bridge {

const std::map<std::string, ActionHandler, std::less<>>& runtimeActionHandlers();

}  // namespace krav::bridge
