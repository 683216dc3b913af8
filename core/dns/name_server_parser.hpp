// The configuration's name-server list parser, for code below the
// configuration package (the layer-3 adapters' own resolvers). The
// configuration package installs it at start.
#pragma once

#include "common/result.hpp"
#include "dns/client.hpp"

#include <functional>
#include <string>
#include <vector>

namespace krav::dns {

using NameServerParser = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>& servers)>;

void SetNameServerParser(NameServerParser parser);
// The installed parser's result; an error while none is installed.
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers);

}  // namespace krav::dns
