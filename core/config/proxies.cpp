/*
 * Builds the outbound side of a configuration: the proxies and groups by name, the providers, and
 * the published list of proxy names. parseProxies adds built-ins, single proxies, providers and
 * then groups, which proxyGroupsDagSort has ordered so that each finds the groups it lists. It
 * then gathers outbounds into the default provider, adds a GLOBAL selector unless a group has that
 * name, and has verifyDialerProxies check the dialer links. The first error ends the parse, and
 * the name list, shared behind a lock, is replaced only after every step has succeeded.
 */
#include "config/proxies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapter/group/selector.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/parser.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "tunnel/tunnel.hpp"

namespace krav::config {

namespace {

using adapter::group::GroupCommonOption;

// The mutex guards the pointer, not the names: the vector is const and is replaced as a whole. The
// pointer starts on an empty list, so readers need no null test.
struct NameListState {
  std::shared_mutex mu;
  ProxyNameList names = std::make_shared<const std::vector<std::string>>();
};

// Never deleted, so the state stays usable for code that still runs while the process exits.
NameListState& NameList() {
  static NameListState& state = *new NameListState();
  return state;
}

// One name met while ordering the groups: a group, or a name a group lists.
struct graphNode {
  int indegree = 0;
  const structure::Map* data = nullptr;  // null for names that are not groups
  int outdegree = 0;
  const GroupCommonOption* option = nullptr;
  std::vector<std::string> from;
};

// Orders the groups so that each comes after every group it lists.
Result<std::vector<structure::Map>> proxyGroupsDagSort(const std::vector<structure::Map>& groups) {
  // Sized once and never resized, because the graph nodes keep pointers to its elements.
  std::vector<GroupCommonOption> options(groups.size());
  std::unordered_map<std::string, graphNode> graph;
  for (size_t i = 0; i < groups.size(); ++i) {
    GroupCommonOption& o = options[i];
    if (Error err = structure::GroupDecoder().Decode(groups[i], &o))
      return errorf("ProxyGroup {}: {}", o.Name, err.Message());
    // The node may exist already because an earlier group listed this name. Only a node with data
    // means a second group of the same name.
    auto [it, made] = graph.try_emplace(o.Name);
    if (!made && it->second.data) return errorf("ProxyGroup {}: duplicate group name", o.Name);
    it->second.data = &groups[i];
    it->second.option = &o;
    // Counts how often groups list the name. A member listed twice counts twice, and is taken off
    // twice below.
    for (const auto& member : o.Proxies) ++graph[member].indegree;
  }

  // Seeded in reverse document order so that groups without a mutual
  // dependency keep their document order.
  std::deque<std::string> queue;
  for (size_t i = groups.size(); i-- > 0;) {
    const std::string& name = options[i].Name;
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  std::vector<structure::Map> sorted(groups.size());
  const size_t n = groups.size();
  size_t k = 0;
  while (!queue.empty()) {
    std::string head = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(head);
    if (it->second.option) {
      // Filled from the back, since a group leaves the queue before its members. If A lists B, A
      // goes to sorted[1] and B to sorted[0]. Names that are not groups take no slot.
      sorted[n - 1 - k] = *it->second.data;
      ++k;
      for (const auto& member : it->second.option->Proxies) {
        graphNode& node = graph.at(member);
        // A name is queued only when the last group listing it has been taken, so a member of the
        // current group is still in the graph for the lookup above.
        if (--node.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  // An empty graph means that every group was taken and every slot of sorted is filled.
  if (graph.empty()) return sorted;

  // A loop: peel off everything that leads into no remaining group; what
  // stays lies on a loop or between loops.
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    for (const auto& member : node.option->Proxies) {
      ++node.outdegree;
      // Records the reverse link, so that removing a member can lower the outdegree of the groups
      // that list it.
      graph.at(member).from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph)
    if (node.outdegree == 0) queue.push_back(name);
  while (!queue.empty()) {
    std::string head = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(head);
    for (const auto& listing : it->second.from) {
      auto at = graph.find(listing);
      if (at != graph.end() && --at->second.outdegree == 0) queue.push_back(listing);
    }
    graph.erase(it);
  }
  // If A and B list each other, C lists A and B lists DIRECT, the first pass removed C and the
  // second DIRECT, which leaves "[A B]".
  std::vector<std::string> looped;
  looped.reserve(graph.size());
  for (const auto& [name, node] : graph) looped.push_back(name);
  // The hash map has no fixed order; sorting keeps the message the same from run to run.
  std::sort(looped.begin(), looped.end());
  std::string list = "[";
  for (size_t i = 0; i < looped.size(); ++i) {
    if (i) list += ' ';
    list += looped[i];
  }
  list += ']';
  return errorf("loop is detected in ProxyGroup, please check following ProxyGroups: {}", list);
}

::krav::Status verifyDialerProxies(const ProxyMap& proxies) {
  std::vector<std::string> names;
  names.reserve(proxies.size());
  for (const auto& [name, proxy] : proxies) names.push_back(name);
  // Sorted so that a document with several faults always reports the same.
  std::sort(names.begin(), names.end());

  std::unordered_map<std::string, std::string> edges;
  for (const auto& name : names) {
    // Each proxy names at most one dialer, so the links from a name form a single chain, which the
    // second loop follows.
    std::string dialer = proxies.at(name)->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) return errorf("proxy [{}] dialer-proxy [{}] not found", name, dialer);
    edges.emplace(name, std::move(dialer));
  }
  for (const auto& name : names) {
    if (!edges.contains(name)) continue;
    std::unordered_set<std::string_view> onPath;
    std::string_view at = name;
    for (;;) {
      // The name reported may only lead into the loop: with a -> b, b -> c and c -> b, the walk
      // from a meets b twice and a is named. The views in onPath stay valid because names and
      // edges no longer change.
      if (!onPath.insert(at).second) return errorf("proxy [{}] has circular dialer-proxy dependency", name);
      auto next = edges.find(std::string(at));
      if (next == edges.end()) break;
      at = next->second;
    }
  }
  return {};
}

}  // namespace

// The caller gets a share of the current list, which stays unchanged even if SetProxyNameList
// installs another one.
ProxyNameList GetProxyNameList() {
  auto& state = NameList();
  std::shared_lock lock(state.mu);
  return state.names;
}

void SetProxyNameList(std::vector<std::string> names) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  auto& state = NameList();
  std::unique_lock lock(state.mu);
  state.names = std::move(list);
}

Result<ParsedProxies> parseProxies(const RawConfig& raw) { return parseProxies(raw, tunnel::Tunnel()); }

Result<ParsedProxies> parseProxies(const RawConfig& raw, TunnelPtr tunnel) {
  ParsedProxies out;
  ProxyMap& proxies = out.Proxies;
  ProviderMap& providers = out.Providers;
  // Holds the names in document order for the default provider and the published list. Of the
  // built-ins only these two are in it; the others can be found by name in the table.
  std::vector<std::string> nameList{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;

  // The built-ins go in first, so a configured proxy with one of their names fails as a duplicate.
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  proxies["REJECT-DROP"] = adapter::NewProxy(adapter::outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  proxies["PASS-RULE"] = adapter::NewProxy(adapter::outbound::NewPassRule());

  const std::vector<adapter::ProxyOptionFn> proxyOptions{adapter::WithTunnelForAPI(tunnel)};
  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto made = adapter::ParseProxy(raw.Proxy[i], proxyOptions);
    if (!made) return wrapf(made.error(), "proxy {}: {}", i, made.error());
    std::string name = (*made)->Name();
    if (proxies.contains(name)) return errorf("proxy {} is the duplicate name", name);
    proxies.emplace(name, *made);
    nameList.push_back(name);
    allProxies.push_back(std::move(name));
  }

  bool haveGlobal = false;
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    // Names are taken from the raw groups, before sorting, so nameList follows the document and
    // not the dependency order.
    const structure::Value* nameValue = raw.ProxyGroup[i].Find("name");
    const std::string* name = nameValue ? nameValue->IfString() : nullptr;
    if (!name) return errorf("proxy group {}: missing name", i);
    if (*name == "GLOBAL") haveGlobal = true;
    nameList.push_back(*name);
  }

  auto sorted = proxyGroupsDagSort(raw.ProxyGroup);
  if (!sorted) return sorted.error();

  for (const auto& [name, settings] : raw.ProxyProvider) {
    // This name belongs to the provider made further down, which would replace a configured one.
    if (name == kDefaultProviderName) return errorf("can not defined a provider called `{}`", name);
    auto made = adapter::provider::ParseProxyProvider(name, settings, tunnel);
    if (!made) return wrapf(made.error(), "parse proxy provider {} error: {}", name, made.error());
    providers[name] = *made;
    allProviders.push_back(name);
  }

  std::sort(allProxies.begin(), allProxies.end());
  std::sort(allProviders.begin(), allProviders.end());

  // Proxies and providers are complete by now, and each finished group joins the table before a
  // group that lists it is parsed.
  for (size_t i = 0; i < sorted->size(); ++i) {
    auto made = adapter::group::ParseProxyGroup((*sorted)[i], proxies, providers, allProxies, allProviders);
    // The index is the position after sorting, which may differ from the one in the document.
    if (!made) return wrapf(made.error(), "proxy group[{}]: {}", i, made.error());
    std::string name = (*made)->Name();
    // Catches a group named like a proxy or a built-in; two groups of one name have already failed
    // in the sort.
    if (proxies.contains(name)) return errorf("proxy group {}: the duplicate name", name);
    proxies.emplace(std::move(name), adapter::NewProxy(*made));
  }

  adapter::provider::ProxyList everyOutbound;
  everyOutbound.reserve(nameList.size());
  for (const auto& name : nameList) {
    // Group names entered nameList before their adapters existed, so this lookup has to come after
    // the group loop.
    const ProxyPtr& proxy = proxies.at(name);
    const AdapterType type = proxy->Type();
    if (type == AdapterType::Pass || type == AdapterType::PassRule) continue;
    everyOutbound.push_back(proxy);
  }
  auto healthCheck = adapter::provider::NewHealthCheck(everyOutbound, "", 5000, 0, true, {});
  auto defaultProvider =
      adapter::provider::NewCompatibleProvider(std::string(kDefaultProviderName), everyOutbound, healthCheck);
  if (!defaultProvider) return defaultProvider.error();
  providers[std::string(kDefaultProviderName)] = *defaultProvider;

  // The selector draws on the default provider, so it is made after it, is not among that
  // provider's outbounds and adds nothing to nameList.
  if (!haveGlobal) {
    GroupCommonOption global;
    global.Name = "GLOBAL";
    global.Lazy = false;
    auto selector = adapter::group::NewSelector(global, proxies.at("COMPATIBLE"), {*defaultProvider});
    if (!selector) return selector.error();
    proxies["GLOBAL"] = adapter::NewProxy(*selector);
  }

  // Runs after the groups and GLOBAL are in the table, since a dialer may be any entry of it. The
  // status tests true on success, hence the negation.
  if (auto err = verifyDialerProxies(proxies); !err) return err.error();

  // Published last, so a failed parse leaves the earlier list in force.
  SetProxyNameList(std::move(nameList));
  return out;
}

}  // namespace krav::config
