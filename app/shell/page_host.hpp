// What the main pages reach of the running app: the provider container and
// its scheduler from the start, the app controller once the runtime exists
// (the pages are made with the window, before it). Set once by the entry;
// a page's own tests set one of their own.
#pragma once

#include "state/state.hpp"

#include <functional>
#include <optional>

namespace tarvix::core {
class AppController;
class CoreController;
}

namespace tarvix::shell {

struct PageHost {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  // None until the runtime exists.
  std::function<core::AppController*()> app = [] { return static_cast<core::AppController*>(nullptr); };
  std::function<core::CoreController*()> core = [] { return static_cast<core::CoreController*>(nullptr); };
};

void setPageHost(std::optional<PageHost> host);
// None before the entry set it.
const PageHost* pageHost();

}  // namespace tarvix::shell
