/*
 * Routes one action of the app channel to its handler. handleAction installs the bridge hooks,
 * looks the method up in the state, configuration and runtime tables, and awaits the handler it
 * finds, passing on the action and its result. A method in none of them is answered with an error
 * that names it. DataText and DataBool check the type of the request data and throw on a mismatch.
 */
#include "bridge/action.hpp"

#include "bridge/runtime_actions.hpp"
#include "bridge/config_actions.hpp"
#include "common/log/log.hpp"

#include <boost/json.hpp>

#include <malloc.h>

#include <stdexcept>
#include <string_view>

namespace krav::bridge {

namespace {

// Uses Go's type names for JSON values, where all numbers count as float64.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "nil";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "float64";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
  }
  return "unknown";
}

// Data 5 where text is wanted gives "interface conversion: interface {} is float64, not string".
// Being noreturn, it lets callers dereference their pointer right after the check.
[[noreturn]] void WrongType(const Action& action, std::string_view want) {
  throw std::runtime_error(
      fmt::format("interface conversion: interface {{}} is {}, not {}", KindName(action.data), want));
}

// The first table holding the method wins, so state handlers take precedence.
const ActionHandler* FindHandler(std::string_view method) {
  for (const auto* table : {&stateActionHandlers(), &configActionHandlers(), &runtimeActionHandlers()}) {
    if (auto it = table->find(method); it != table->end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::string DataText(const Action& action) {
  auto* text = action.data.if_string();
  if (text == nullptr) WrongType(action, "string");
  return std::string(*text);
}

bool DataBool(const Action& action) {
  auto* b = action.data.if_bool();
  if (b == nullptr) WrongType(action, "bool");
  return *b;
}

void handleForceGC() {
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
}

awaitable<void> handleAction(Action action, ActionResultPtr result) {
  // The event hooks and the full shutdown of the exit sequence; events raised
  // before the first action have no connection to go to anyway.
  InstallBridgeHooks();
  const ActionHandler* handler = FindHandler(action.method);
  if (handler == nullptr) {
    result->error(boost::json::value("not implemented: " + action.method));
    co_return;
  }
  co_await (*handler)(std::move(action), std::move(result));
}

}  // namespace krav::bridge
