// The start every protocol server's New shares: its additions and the
// bridge handler over them.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/result.hpp"
#include "listener/sing/handler.hpp"

#include <string_view>

namespace krav::listener::safety {

struct ServerPrologue {
  adapter::inbound::Additions additions;
  sing::ListenerHandlerPtr handler;
};

// Without additions from the manager: inbound name defaultName
// ("DEFAULT-<KIND>") and empty special rules; without allowPrivate the
// flows' direct dials refuse private destinations.
adapter::inbound::Additions ServerAdditions(std::string_view defaultName, bool allowPrivate,
                                            adapter::inbound::Additions additions);

// ServerAdditions, and the bridge handler over them with config's
// tunnel, type, time-out and mux settings.
Result<ServerPrologue> StartServer(std::string_view defaultName, bool allowPrivate,
                                   adapter::inbound::Additions additions, sing::ListenerConfig config);

}  // namespace krav::listener::safety
