// The ECH configuration list of a name, from the ECH parameter of its HTTPS
// record. The DNS subsystem's resolvers answer HTTPS look-ups by also
// implementing ECHConfigLookup, and the DNS start installs the system
// resolver's; a resolver without that side, or no system look-up (before
// the start), fails with ErrHTTPSLookupUnavailable().
#pragma once

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "component/dialer/resolver.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::resolver {

// The HTTPS-record side of a resolver.
class ECHConfigLookup {
 public:
  virtual ~ECHConfigLookup() = default;
  // One HTTPS (type 65) query for the fully qualified name; the value of the
  // ECH parameter of the first answer record that carries one, or
  // "no ECH config found in DNS records".
  virtual awaitable<Result<std::vector<uint8_t>>> LookupECHConfigList(ContextPtr ctx, std::string fqdn);
};
using ECHConfigLookupPtr = std::shared_ptr<ECHConfigLookup>;

// "HTTPS record look-up is not part of this build"
const Error& ErrHTTPSLookupUnavailable();
// "no ECH config found in DNS records", for implementations.
const Error& ErrNoECHConfig();

// The system resolver's HTTPS look-up; null (the start) fails every look-up
// that falls back to the system resolver. Safe from any thread.
void SetSystemECHConfigLookup(ECHConfigLookupPtr lookup);
ECHConfigLookupPtr SystemECHConfigLookup();

// The list of host through resolver when it is set and usable, else through
// the system resolver. host is made fully qualified (a trailing ".") first.
// Errors of the look-up are given back unchanged.
awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                               dialer::ResolverPtr resolver);

}  // namespace krav::component::resolver
