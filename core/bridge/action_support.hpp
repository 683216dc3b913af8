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

// getProxies' answer as JSON text: every proxy by name (sorted) in its own
// JSON form, and the group names in configuration order. Call with the core
// lock held.
std::string ProxiesText();

// Replies a text with code 0.
inline void ReplyText(const ActionResultPtr& result, std::string_view text) {
  result->success(boost::json::value(boost::json::string_view(text.data(), text.size())));
}

// What a task started with safeGo replies when it fails: the failure's
// text, or an empty text for the actions whose answer is empty on failure.
inline OnFailure ReplyFailureText(ActionResultPtr result) {
  return [result = std::move(result)](const std::string& failure) { ReplyText(result, failure); };
}
inline OnFailure ReplyEmptyText(ActionResultPtr result) {
  return [result = std::move(result)](const std::string&) { ReplyText(result, ""); };
}

// Ends log forwarding, if it is on.
void stopLog();

}  // namespace krav::bridge
