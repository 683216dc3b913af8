// The entries of the `listeners` section: each read into a typed inbound
// listener by its "type". Reading opens nothing; the listener manager starts
// the listeners later.
#pragma once

#include "common/listener.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"

namespace krav::listener {

// "missing type" when "type" is absent or no text; "unsupport proxy type:
// %s" for a type this build does not know; decoding and constructor errors
// unchanged.
Result<InboundListenerPtr> ParseListener(const structure::Map& options);

}  // namespace krav::listener
