// The panel's type, as the store, the order history and the referral page
// branch on it. One predicate for all three: an "sspanel" panel sells in its
// web store, sends order amounts in currency units and pays no withdrawals.
#pragma once

#include "panel/user_info.hpp"

#include <optional>
#include <string_view>

namespace tarvix::panel {

// True when the type starts with "sspanel" in any letter case ("SSPanel-Uim"
// is one; "my-sspanel" and "xboard" are not).
bool isSspanelType(std::string_view panelType);
// The same over the cached configuration; no configuration or no type is not
// sspanel.
bool isSspanel(const std::optional<PanelAppConfig>& config);

}  // namespace tarvix::panel
