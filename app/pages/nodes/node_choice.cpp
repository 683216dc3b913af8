/*
 * Turns a tap or a mode switch into an ordered list of store and send steps and finds the groups
 * they apply to. The functions keep no state and carry nothing out; the caller runs the steps in
 * order.
 */
#include "pages/nodes/node_choice.hpp"

#include <algorithm>

namespace tarvix::pages::nodes {

namespace f = foundation;
using K = NodeOp::Kind;

// The result points into the given vector, so it is valid only while that vector lives unchanged.
const f::Group* mainGroupOf(const std::vector<f::Group>& groups) {
  auto it = std::find_if(groups.begin(), groups.end(), [](const f::Group& g) { return g.name != kGlobalGroup; });
  return it == groups.end() ? nullptr : &*it;
}

bool hasGlobalGroup(const std::vector<f::Group>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const f::Group& g) { return g.name == kGlobalGroup; });
}

std::vector<NodeOp> nodeTapOps(bool globalMode, bool hasGlobal, const std::string& mainGroup,
                               const std::string& proxy) {
  // Without a "GLOBAL" group, global mode falls back to the main group. With one, a tap on "bravo"
  // in rule mode stores and sends it for the main group, then only stores it for "GLOBAL".
  if (!globalMode || !hasGlobal) {
    std::vector<NodeOp> ops{{K::store, mainGroup, proxy}, {K::send, mainGroup, proxy}};
    if (hasGlobal) ops.push_back({K::store, kGlobalGroup, proxy});
    return ops;
  }
  return {{K::store, kGlobalGroup, proxy}, {K::send, kGlobalGroup, proxy}, {K::store, mainGroup, proxy}};
}

std::vector<NodeOp> modeSwitchOps(bool toGlobal, const std::string& mainGroup,
                                  const std::optional<std::string>& mainChoice,
                                  const std::optional<std::string>& globalChoice) {
  if (mainGroup.empty()) return {};
  if (toGlobal) {
    if (!mainChoice || mainChoice->empty()) return {};
    return {{K::store, kGlobalGroup, *mainChoice}, {K::send, kGlobalGroup, *mainChoice}};
  }
  if (!globalChoice || globalChoice->empty()) return {};
  return {{K::store, mainGroup, *globalChoice}, {K::send, mainGroup, *globalChoice}};
}

}  // namespace tarvix::pages::nodes
