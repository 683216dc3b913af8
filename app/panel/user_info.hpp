// The panel's cached records and login answers as JSON (Qt-free): the
// account's user info, the app configuration, the token of a login answer.
#pragma once

#include "common/result.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvix::panel {

// The account's cached user info.
struct UserPlan {
  std::optional<std::string> uuid, email, appname, planName;
  std::optional<std::int64_t> days;
  std::optional<std::string> code, token, expired, useTf, transferEnable, residue;
  std::optional<double> tfPercentage;
  std::optional<std::string> configsNodes, vorta;
};
// Fails when a text member holds another JSON type.
krav::Result<UserPlan> userPlanFromJson(const boost::json::object& o);

// The panel's app configuration (the "config" answer's data).
struct PanelAppConfig {
  std::optional<std::int64_t> isEmailVerify, isInviteForce;
  std::optional<std::string> appName, appDescription, appUrl, tggroup, website, inviteUrl, chatLink, chatScript,
      currencySymbol, panelType;
};
krav::Result<PanelAppConfig> appConfigFromJson(const boost::json::object& o);

// The token of a login answer, first hit wins: "token" as text, "data" as
// text, data."token", data."auth_data"; an empty one counts as none.
std::optional<std::string> loginAnswerToken(const boost::json::object& answer);
// "status" is the number 1 or the text "1".
bool answerSucceeded(const boost::json::object& answer);
// A login signs in only with status 1 and a token.
std::optional<std::string> acceptedLoginToken(const boost::json::object& answer);
// The panel's "msg" when it is a text.
std::optional<std::string> answerMessage(const boost::json::object& answer);

}  // namespace tarvix::panel
