// The connections page's fetch through the core controller.
#pragma once

#include "shell/live_state.hpp"

namespace tarvix::core {
class CoreController;
}

namespace tarvix::shell {

// getConnections; a failed or unreadable answer is none (the page keeps its
// list and its loop ends). The controller outlives the page.
ConnectionsFetch connectionsFromCore(core::CoreController& controller);

}  // namespace tarvix::shell
