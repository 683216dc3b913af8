// The method table of the app channel: which handler answers which method.
// Methods whose handlers are not in this build are answered like unknown
// ones, with code -1 and "not implemented: <method>".
#pragma once

#include "bridge/channel.hpp"
#include "bridge/state.hpp"

#include <string>

namespace krav::bridge {

// Runs the handler of action.method and replies through result.
awaitable<void> handleAction(Action action, ActionResultPtr result);

// The request data as the method requires it; another JSON type is a
// failure of the action (it throws, and the guard answers "internal panic").
std::string DataText(const Action& action);
bool DataBool(const Action& action);

// Logs the request and gives unused memory back to the system.
void handleForceGC();

}  // namespace krav::bridge
