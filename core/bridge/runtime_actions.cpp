#include "bridge/runtime_actions.hpp"

#include "bridge/action_support.hpp"
#include "bridge/state.hpp"

namespace krav::bridge {

const std::map<std::string, ActionHandler, std::less<>>& runtimeActionHandlers() {
  static const auto& table = *[] {
    auto* t = new HandlerTable();
    AddProxyActions(*t);
    AddProviderActions(*t);
    AddFileActions(*t);
    // Shutdown ends log forwarding before it takes the core lock.
    SetLogForwardingStopper(stopLog);
    return t;
  }();
  return table;
}

}  // namespace krav::bridge
