/*
 * Matches a panel's type against a seven-letter prefix, ignoring case; a missing configuration, a
 * missing type or a shorter text gives false.
 */
#include "panel/panel_type.hpp"

#include "common/strings.hpp"

namespace tarvix::panel {

bool isSspanelType(std::string_view panelType) {
  constexpr std::string_view kPrefix = "sspanel";
  return panelType.size() >= kPrefix.size() && krav::EqualFoldASCII(panelType.substr(0, kPrefix.size()), kPrefix);
}

bool isSspanel(const std::optional<PanelAppConfig>& config) {
  return config && config->panelType && isSspanelType(*config->panelType);
}

}  // namespace tarvix::panel
