// The configuration apply as its callers use it: the REST controller is
// re-created from the configuration, then the executor applies the rest.
#pragma once

#include "common/async.hpp"
#include "hub/route.hpp"

#include <memory>

namespace krav::config {
struct Config;
}

namespace krav::hub {

// applyRoute, then executor::ApplyConfig.
awaitable<void> ApplyConfig(std::shared_ptr<config::Config> cfg);

// The controller's settings of a configuration.
route::Config routeConfig(const config::Config& cfg);
// Sets the dashboard folder and re-creates the controller.
void applyRoute(const config::Config& cfg);

}  // namespace krav::hub
