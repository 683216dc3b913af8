/*
 * Makes requests to the core, turns replies into results and shapes the proxies answer into typed
 * groups. Action::make gives a request its id, and toResult maps a reply's code and data to a
 * Result. groupsFromProxiesData walks the group names and finds both groups and members in the
 * answer's one map.
 */
#include "foundation/channel.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"

namespace tarvix::foundation {

Action Action::make(ActionMethod method, Json data) {
  Action a;
  a.method = method;
  a.data = std::move(data);
  a.id = std::string(wireName(method)) + "#" + uniqueId();
  return a;
}

Result<Json> ActionResult::toResult() const {
  if (code == ResultType::success) return Result<Json>::success(data);
  const auto& v = data.value();
  if (v.is_null()) return Result<Json>::error("null");
  // A text is used as it is, without JSON quotes; an object or a number becomes its JSON text.
  if (v.is_string()) return Result<Json>::error(std::string(v.get_string()));
  return Result<Json>::error(jsonText(v));
}

// A member added to UpdateParams must be copied here too, or the core gets its default:
// tcpConcurrent is false there but true in VortaConfig.
UpdateParams UpdateParams::of(const VortaConfig& c) {
  UpdateParams p;
  p.tun = c.tun;
  p.mixedPort = c.mixedPort;
  p.allowLan = c.allowLan;
  p.findProcessMode = c.findProcessMode;
  p.mode = c.mode;
  p.logLevel = c.logLevel;
  p.ipv6 = c.ipv6;
  p.tcpConcurrent = c.tcpConcurrent;
  p.externalController = c.externalController;
  p.unifiedDelay = c.unifiedDelay;
  return p;
}

krav::Result<std::vector<Group>> groupsFromProxiesData(const ProxiesData& data) {
  std::vector<Group> groups;
  if (data.proxies.empty()) return groups;
  // Static, so the reference that entryOf returns stays valid after the call. An unknown name gets
  // this object, which has no "type" and is skipped below.
  static const boost::json::value emptyObject = boost::json::object();
  auto entryOf = [&](const std::string& name) -> const boost::json::value& {
    const Json* j = data.proxies.find(name);
    return j ? j->value() : emptyObject;
  };
  for (const auto& name : data.all) {
    const auto& entry = entryOf(name);
    if (!entry.is_object()) continue;
    const auto* type = entry.get_object().if_contains("type");
    // Skipped before decoding, so an entry of a type outside GroupType cannot fail the whole
    // answer.
    if (!type || !type->is_string() || !enumFromWire<GroupType>(type->get_string())) continue;

    // The group without its member names, then each member decoded where
    // it is: a group of 10,000 is no copy of 10,000 proxies' JSON.
    boost::json::object group;
    for (const auto& field : entry.get_object())
      if (field.key() != "all") group.emplace(field.key(), field.value());
    group.emplace("all", boost::json::array());
    auto g = fromJson<Group>(group);
    if (!g) return g.error();
    if (const auto* all = entry.get_object().if_contains("all"); all && all->is_array()) {
      g->all.reserve(all->get_array().size());
      for (const auto& member : all->get_array()) {
        if (!member.is_string()) continue;
        const Json* m = data.proxies.find(std::string(member.get_string()));
        // A member missing from the map is dropped, but one that fails to decode ends the call
        // with its error.
        if (!m) continue;
        auto p = fromJson<Proxy>(m->value());
        if (!p) return p.error();
        g->all.push_back(std::move(*p));
      }
    }
    groups.push_back(std::move(*g));
  }
  return groups;
}

// Pairs with the header's extern template lines: a record listed only there fails to link where
// its code is used.
template struct RecordImpl<Action>;
template struct RecordImpl<ActionResult>;
template struct RecordImpl<CoreEvent>;
template struct RecordImpl<InitParams>;
template struct RecordImpl<SetupParams>;
template struct RecordImpl<UpdateParams>;
template struct RecordImpl<ChangeProxyParams>;
template struct RecordImpl<UpdateGeoDataParams>;
template struct RecordImpl<TestDelayParams>;
template struct RecordImpl<SideLoadParams>;
template struct RecordImpl<Delay>;
template struct RecordImpl<SubscriptionInfo>;
template struct RecordImpl<ExternalProvider>;
template struct RecordImpl<Metadata>;
template struct RecordImpl<TrackerInfo>;
template struct RecordImpl<Traffic>;
template struct RecordImpl<ProxiesData>;
template struct RecordImpl<Proxy>;
template struct RecordImpl<Group>;

}  // namespace tarvix::foundation
