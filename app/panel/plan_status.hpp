// The account's plan state and the sync answer's reading (Qt-free): the
// panel's expiry date-times, the plan status of a cached user info, the
// members of a decoded "sync" answer, and whether its node list asks for
// the subscription profile to be written again.
#pragma once

#include "panel/user_info.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::panel {

enum class SubscriptionStatus { active, noPlan, expired, noTraffic };
std::string_view subscriptionStatusName(SubscriptionStatus s);

// A moment as whole seconds since the epoch and the microseconds after
// them: six-digit years do not fit in microseconds.
struct PanelInstant {
  std::int64_t seconds = 0;
  std::int32_t micros = 0;
  friend auto operator<=>(const PanelInstant&, const PanelInstant&) = default;
};
PanelInstant instantOf(std::chrono::system_clock::time_point t);

// The panel's date-times: the whole text, [+-]YYYY(YY)-MM-DD or YYYYMMDD,
// then optionally "T" or a blank and HH[[:]MM[[:]SS[(.|,)fraction]]], then
// optionally " "?Z|z or " "?(+|-)HH[[:]MM]. No zone: local time. Fields
// past their range carry over (month 13 is January of the next year).
std::optional<PanelInstant> parsePanelDateTime(std::string_view text);

// No plan, "无订阅" or a blank plan name: noPlan; an expiry that reads and
// lies before now: expired; a traffic share of 0 or less: noTraffic.
SubscriptionStatus planStatusOf(const std::optional<UserPlan>& plan, PanelInstant now);
SubscriptionStatus planStatusOf(const std::optional<UserPlan>& plan);

// A decoded "sync" answer.
struct SyncAnswer {
  bool ok = false;          // "status" is 1
  std::int64_t status = 0;  // the integer, or its text form as one, else 0
  std::optional<std::string> msg;
  std::optional<std::string> configsNodes, vorta;  // texts only
};
SyncAnswer readSyncAnswer(const boost::json::object& decoded);
// The answer that signs the user out of a manual sync.
bool isUserInfoError(const SyncAnswer& a);

// What a node list is compared by: the SHA-256 of its plain text in hex, so
// that the plain list (server addresses, passwords) is never stored.
std::string nodesDigest(std::string_view plainNodes);

// Whether the profile is written: a non-blank node list, and forced, a
// list other than the one written last, or no usable first profile.
bool shouldWriteProfile(std::string_view plainNodes, const std::optional<std::string>& lastWrittenDigest,
                        bool force, bool targetUsable);

}  // namespace tarvix::panel
