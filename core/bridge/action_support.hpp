// What the proxy, provider and file actions share: their table entries, the
// small reply helpers (the full proxy table is tunnel::AllProxies).
#pragma once

#include "bridge/channel.hpp"
#include "common/adapter.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace krav::bridge {

using HandlerTable = std::map<std::string, ActionHandler, std::less<>>;

void AddProxyActions(HandlerTable& table);
void AddProviderActions(HandlerTable& table);
void AddFileActions(HandlerTable& table);

// Replies a text with code 0.
inline void ReplyText(const ActionResultPtr& result, std::string_view text) {
  result->success(boost::json::value(boost::json::string_view(text.data(), text.size())));
}

// Ends log forwarding, if it is on.
void stopLog();

}  // namespace krav::bridge
