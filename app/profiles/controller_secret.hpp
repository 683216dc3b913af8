// The secret of the core's external controller: made once, 32 random bytes
// as hex, and kept in the protected storage, so a local dashboard set up
// with it keeps working across starts. Never logged.
#pragma once

#include "foundation/secret.hpp"

#include <string>

namespace tarvix::state {
class SecretStore;
}

namespace tarvix::profiles {

// The stored secret, made and stored on first use. When the store cannot
// keep it, one secret made for this process is used, so the configuration
// and the settings row still agree; it is never empty.
foundation::Secret controllerSecret(state::SecretStore& store);

// 64 lowercase hex digits from the system's random source.
std::string makeControllerSecret();

}  // namespace tarvix::profiles
