// The race over a list of name server clients: every client is asked at
// once, the first good reply wins and the others are cancelled.
#pragma once

#include "dns/client.hpp"

namespace krav::dns {

struct RaceResult {
  Msg reply;
  bool cacheable = true;
};

// The first reply that is neither SERVFAIL nor REFUSED, within 5 s. An
// rcode client ends the walk at once with its reply, not cacheable. Without
// a reply: "all DNS requests failed", with ", first error: " and the first
// error when one was seen.
awaitable<Result<RaceResult>> batchExchange(ContextPtr ctx, const ClientList& clients, const Msg& query);

// "domain" of a question name: the trailing dots removed.
std::string TrimDots(std::string name);

}  // namespace krav::dns
