/*
 * Forwards each reported error to the app log as one line.
 */
#include "core/services.hpp"

namespace tarvix::core {

void LogErrorReporter::report(std::string_view area, const krav::Error& error) {
  logger_.error("[" + std::string(area) + "] " + error.Message());
}

}  // namespace tarvix::core
