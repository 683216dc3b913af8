// The process-wide client access lists of the local proxy ports: which
// clients may connect at all (LAN allowed minus LAN disallowed) and which
// need no credentials. Each list is replaced as a whole; readers see either
// the old or the new list, never a mix.
#pragma once

#include "common/netip.hpp"

#include <memory>
#include <vector>

namespace krav::adapter::inbound {

using Prefixes = std::vector<IpPrefix>;

void SetSkipAuthPrefixes(Prefixes prefixes);
void SetAllowedIPs(Prefixes prefixes);
void SetDisAllowedIPs(Prefixes prefixes);
std::shared_ptr<const Prefixes> SkipAuthPrefixes();
std::shared_ptr<const Prefixes> AllowedIPs();
std::shared_ptr<const Prefixes> DisAllowedIPs();

// True when the client is admitted: its IP (unmapped, without zone) lies in
// an allowed prefix and in no disallowed one. An address that does not
// parse is not admitted.
bool IsRemoteAddrDisAllowed(const AddrPtr& addr);

// True when the client's IP lies in a skip-authentication prefix; false for
// an empty list or an address that does not parse.
bool SkipAuthRemoteAddr(const AddrPtr& addr);

}  // namespace krav::adapter::inbound
