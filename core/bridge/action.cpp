#include "bridge/action.hpp"

#include "common/log/log.hpp"

#include <boost/json.hpp>

#include <malloc.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace krav::bridge {

std::atomic<bool> isInit{false};

namespace {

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

[[noreturn]] void WrongType(const Action& action, std::string_view want) {
  throw std::runtime_error(
      fmt::format("interface conversion: interface {{}} is {}, not {}", KindName(action.data), want));
}

void Crash(const ActionResultPtr& result) {
  result->success(true);
  std::fputs("handle invoke crash\n", stderr);
  ExitProcess(2);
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
  const std::string& method = action.method;
  if (method == "getIsInit") {
    result->success(isInit.load());
  } else if (method == "forceGc") {
    handleForceGC();
    result->success(true);
  } else if (method == "crash") {
    Crash(result);
  } else {
    result->error(boost::json::value("not implemented: " + method));
  }
  co_return;
}

}  // namespace krav::bridge
