/*
 * Logs one warning naming the server kind and the listener; it changes no setting and stops
 * nothing.
 */
#include "listener/safety/server_safety.hpp"

#include "common/log/log.hpp"

namespace krav::listener::safety {

void WarnInsecure(std::string_view kind, std::string_view listenerName) {
  log::Warnln("[{}] {}: allow-insecure without TLS: credentials and traffic cross the network in the clear", kind,
              listenerName);
}

}  // namespace krav::listener::safety
