// The main pages' actions on the app's screen, made once the controllers
// exist: the pages that run them through their hubs get them here.
#pragma once

#include <memory>

class QQmlEngine;

namespace tarvix::state {
class Container;
}
namespace tarvix::core {
class CoreController;
class AppController;
}  // namespace tarvix::core
namespace tarvix::pages::actions {
class RoutesActionUi;
class PageActions;
}  // namespace tarvix::pages::actions

namespace tarvix::shell {

class PageActionsHost {
 public:
  PageActionsHost(state::Container& c, core::CoreController& controller, core::AppController& app,
                  QQmlEngine& engine);
  ~PageActionsHost();
  pages::actions::PageActions& actions() { return *actions_; }

 private:
  std::unique_ptr<pages::actions::RoutesActionUi> ui_;
  std::unique_ptr<pages::actions::PageActions> actions_;
};

}  // namespace tarvix::shell
