/*
 * Checks that an entry has a textual type, then leaves the rest to the inbound parser.
 */
#include "listener/parse.hpp"

#include "listener/inbound/inbound.hpp"

namespace krav::listener {

Result<InboundListenerPtr> ParseListener(const structure::Map& options) {
  const structure::Value* type = options.Find("type");
  if (!type || !type->IsString()) return errorf("missing type");
  return inbound::Parse(*type->IfString(), options);
}

}  // namespace krav::listener
