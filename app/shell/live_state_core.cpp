/*
 * Adapts the core controller's coroutine to the callback form in which the connections page
 * fetches.
 */
#include "shell/live_state_core.hpp"

#include "core/controller.hpp"

namespace tarvix::shell {

namespace {
QCoro::Task<void> fetchConnections(core::CoreController& controller,
                                   std::function<void(std::optional<std::vector<foundation::TrackerInfo>>)> done) {
  auto answer = co_await controller.getConnections();
  if (answer) done(std::move(*answer));
  else done(std::nullopt);
}
}  // namespace

ConnectionsFetch connectionsFromCore(core::CoreController& controller) {
  // The QCoro task starts at once and runs on after being dropped; done is called on failure too.
  return [&controller](std::function<void(std::optional<std::vector<foundation::TrackerInfo>>)> done) {
    fetchConnections(controller, std::move(done));
  };
}

}  // namespace tarvix::shell
