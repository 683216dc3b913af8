// Tasks that stay on their caller's lane.
#pragma once

#include "common/async.hpp"

#include <string>

namespace krav {

// Starts task on a new strand of the calling lane (of the shared context off
// the lanes): what it dials is then made on that lane, so a session it opens
// shares its caller's thread.
void SpawnLocal(awaitable<void> task, std::string label = "task");

}  // namespace krav
