// Additions: small edits a listener applies to every Metadata it builds
// (its name, the rules or proxy that route its traffic, the user).
#pragma once

#include "common/metadata.hpp"
#include "common/netip.hpp"

#include <functional>
#include <string>
#include <vector>

namespace krav::adapter::inbound {

using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// SrcIP/SrcPort (InIP/InPort) from the address, IPv4-mapped unmapped; an
// address that does not parse changes nothing.
Addition WithSrcAddr(AddrPtr addr);
Addition WithInAddr(AddrPtr addr);
// The destination from the address; a failure is ignored.
Addition WithDstAddr(AddrPtr addr);
// Marks the flow of a protocol server whose allow-private-destinations is
// off: direct dials refuse private destinations (component/destpolicy).
Addition WithPrivateDestinationsOff();
// Does nothing; keeps a slot in a list to be filled later.
Addition Placeholder();

// In list order, so a later addition wins.
void ApplyAdditions(Metadata& metadata, const Additions& additions);

}  // namespace krav::adapter::inbound
