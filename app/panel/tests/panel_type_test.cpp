/*
 * Checks by table that a panel type counts as sspanel when it starts with that word in any letter
 * case, so the word further on or cut short does not match. An absent configuration or one without
 * a type is not sspanel.
 */
#include "panel/panel_type.hpp"

#include <gtest/gtest.h>

namespace tarvix::panel {
namespace {

TEST(PanelType, SspanelIsAPrefixInAnyCase) {
  const struct {
    const char* type;
    bool sspanel;
  } cases[] = {
      {"sspanel", true}, {"SSPanel-Uim", true}, {"SsPaNeL", true}, {"sspanel2", true},
      // Contained further on, or too short: not sspanel.
      {"my-sspanel", false}, {"xboard", false}, {"sspane", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSspanelType(c.type), c.sspanel) << c.type;
}

TEST(PanelType, NoConfigurationOrNoTypeIsNotSspanel) {
  EXPECT_FALSE(isSspanel(std::nullopt));
  EXPECT_FALSE(isSspanel(PanelAppConfig{}));
  PanelAppConfig config;
  config.panelType = "SSPanel";
  EXPECT_TRUE(isSspanel(config));
}

}  // namespace
}  // namespace tarvix::panel
