#include "shell/deep_link_controller.hpp"

#include "core/app_controller/app_controller.hpp"
#include "foundation/logging.hpp"

namespace tarvix::shell {

// The confirmation has closed what was open and shown the profiles page.
QCoro::Task<bool> addProfileFromUrl(core::AppController& app, profiles::Profiles&, std::string url) {
  auto add = app.addProfileFromUrl(std::move(url));
  bool added = co_await std::move(add);
  if (added)
    foundation::AppLogger::instance().info("[link] install-config: profile " + std::to_string(app.lastAddedId()) +
                                           " added and selected");
  co_return added;
}

}  // namespace tarvix::shell
