// What a node choice means for the two groups that can route traffic: the
// main group (the first not named "GLOBAL", rule mode) and "GLOBAL" (global
// mode). The core is told only about the group routing in the current
// mode; the stored choice of both follows the user, so a mode switch keeps
// the node.
#pragma once

#include "foundation/channel.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::nodes {

inline constexpr const char* kGlobalGroup = "GLOBAL";

struct NodeOp {
  enum class Kind { store, send };
  Kind kind;
  std::string group, proxy;
  bool operator==(const NodeOp&) const = default;
};

// The first group not named "GLOBAL", or none.
const foundation::Group* mainGroupOf(const std::vector<foundation::Group>& groups);
bool hasGlobalGroup(const std::vector<foundation::Group>& groups);

// A tap on a node.
std::vector<NodeOp> nodeTapOps(bool globalMode, bool hasGlobal, const std::string& mainGroup,
                               const std::string& proxy);
// The mode switch carries the chosen node over to the group that routes
// next (then the mode itself changes).
std::vector<NodeOp> modeSwitchOps(bool toGlobal, const std::string& mainGroup,
                                  const std::optional<std::string>& mainChoice,
                                  const std::optional<std::string>& globalChoice);

}  // namespace tarvix::pages::nodes
