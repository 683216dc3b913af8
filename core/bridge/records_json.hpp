// The Boost.JSON values of the channel records, for the handlers that put a
// record (not its text) into a reply or an event. Include only from .cpp files.
#pragma once

#include "bridge/records.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace krav::bridge {

// getProxies: every proxy by name in its own JSON form, and the group names
// in configuration order.
struct ProxiesData {
  boost::json::object Proxies;    // "proxies"
  std::vector<std::string> All;   // "all"
};

boost::json::value ToValue(const Delay& v);
boost::json::value ToValue(const SubscriptionInfo& v);
boost::json::value ToValue(const ExternalProvider& v);
boost::json::value ToValue(const Traffic& v);
boost::json::value ToValue(const TunSchema& v);
boost::json::value ToValue(const UpdateParams& v);
// The proxies' keys come out sorted.
boost::json::value ToValue(const ProxiesData& v);

}  // namespace krav::bridge
