/*
 * Finds the ECH configuration list of a host by handing the query to an object that implements the
 * look-up interface: the given resolver, or the one kept in a process-wide atomic slot. The choice
 * is made anew on each call, so a look-up installed later serves later calls, while one in
 * progress keeps its own shared pointer.
 */
#include "component/resolver/ech_lookup.hpp"

#include "common/atomic/shared_ptr.hpp"

#include <atomic>

namespace krav::component::resolver {

namespace {

atomic::SharedPtrOf<ECHConfigLookupPtr>& systemLookup() {
  // Allocated once and never freed, so the slot can still be used during static destruction.
  static auto& slot = *new atomic::SharedPtrOf<ECHConfigLookupPtr>();
  return slot;
}

}  // namespace

const Error& ErrHTTPSLookupUnavailable() {
  static const Error& e = *new Error(Error::New("HTTPS record look-up is not part of this build"));
  return e;
}

const Error& ErrNoECHConfig() {
  static const Error& e = *new Error(Error::New("no ECH config found in DNS records", ErrorKind::NotFound));
  return e;
}

awaitable<Result<std::vector<uint8_t>>> ECHConfigLookup::LookupECHConfigList(ContextPtr, std::string) {
  co_return ErrHTTPSLookupUnavailable();
}

void SetSystemECHConfigLookup(ECHConfigLookupPtr lookup) { systemLookup().store(std::move(lookup)); }
ECHConfigLookupPtr SystemECHConfigLookup() { return systemLookup().load(); }

awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                               dialer::ResolverPtr resolver) {
  // "example.com" becomes "example.com."; an empty host becomes "." without a call of back().
  if (host.empty() || host.back() != '.') host.push_back('.');
  ECHConfigLookupPtr lookup;
  if (resolver && resolver->Invalid()) {
    // A usable resolver that cannot look HTTPS records up is not replaced
    // by the system resolver: the configured name servers decide.
    lookup = std::dynamic_pointer_cast<ECHConfigLookup>(resolver);
  } else {
    lookup = SystemECHConfigLookup();
  }
  // Null here means a failed cast or an empty slot.
  if (!lookup) co_return ErrHTTPSLookupUnavailable();
  co_return co_await lookup->LookupECHConfigList(std::move(ctx), std::move(host));
}

}  // namespace krav::component::resolver
