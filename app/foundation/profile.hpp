// What the user configures beside the settings: profiles, rules and their
// parsed form, override scripts, rule links, landing proxies, and the state
// that decides whether the core must be set up again.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/record.hpp"
#include "foundation/secret.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::foundation {

namespace json {
struct AnyText;
struct AnySecretText;
struct AnyIntText;
struct LandingType;
}  // namespace json

struct Profile final : Record<Profile> {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  OrderedMap<std::string, std::string> selectedMap;
  OrderedSet<std::string> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<std::int64_t> scriptId;
  std::optional<std::int64_t> order;

  // The label trimmed, or the id when the label is blank.
  std::string displayLabel() const;
  ProfileType type() const { return url.empty() ? ProfileType::file : ProfileType::url; }

  static constexpr auto describe() {
    using P = Profile;
    return record("Profile", field("id", &P::id).required(), field("label", &P::label),
                  field("currentGroupName", &P::currentGroupName), field("url", &P::url),
                  field("lastUpdateDate", &P::lastUpdateDate),
                  field("autoUpdateDuration", &P::autoUpdateDuration).required(),
                  field("subscriptionInfo", &P::subscriptionInfo),
                  field("autoUpdate", &P::autoUpdate), field("selectedMap", &P::selectedMap),
                  field("unfoldSet", &P::unfoldSet), field("overwriteType", &P::overwriteType),
                  field("scriptId", &P::scriptId), field("order", &P::order));
  }
};

// One user rule line.
struct Rule final : Record<Rule> {
  std::int64_t id = 0;
  std::string value;
  std::optional<std::string> order;  // a text ordering key

  static constexpr auto describe() {
    return record("Rule", field("id", &Rule::id).required(), field("value", &Rule::value).required(),
                  field("order", &Rule::order));
  }
};

// A rule line taken apart.
struct ParsedRule final : Record<ParsedRule> {
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;

  // The rule line back; a missing payload or target is written empty.
  std::string format() const;

  static constexpr auto describe() {
    using P = ParsedRule;
    return record("ParsedRule", field("ruleAction", &P::ruleAction), field("content", &P::content),
                  field("ruleTarget", &P::ruleTarget), field("ruleProvider", &P::ruleProvider),
                  field("subRule", &P::subRule), field("noResolve", &P::noResolve),
                  field("src", &P::src));
  }
};

// Whether lines of the rule type carry the options "src" and "no-resolve".
bool supportsNoResolve(RuleAction action);

// TYPE,PAYLOAD,TARGET[,OPTION...]: the options "src" and "no-resolve" count
// only after the target, so a payload may be "src". Fails on a line without
// a comma and on a line made only of options.
krav::Result<ParsedRule> parseRuleText(std::string_view line);

// An override script; its text lives in its own file.
struct Script final : Record<Script> {
  std::int64_t id = 0;
  std::string label;
  DateTime lastUpdateTime;

  static constexpr auto describe() {
    return record("Script", field("id", &Script::id).required(),
                  field("label", &Script::label).required(),
                  field("lastUpdateTime", &Script::lastUpdateTime).required());
  }
};

// A rule's link to a profile (none for the global rules).
struct ProfileRuleLink final : Record<ProfileRuleLink> {
  std::optional<std::int64_t> profileId;
  std::int64_t ruleId = 0;
  RuleScene scene = RuleScene::added;
  std::optional<std::string> order;

  static constexpr auto describe() {
    return record("ProfileRuleLink", field("profileId", &ProfileRuleLink::profileId),
                  field("ruleId", &ProfileRuleLink::ruleId), field("scene", &ProfileRuleLink::scene),
                  field("order", &ProfileRuleLink::order));
  }
};

// An exit proxy in front of the profile's traffic. Read leniently; its JSON
// is kept in the protected storage, so it is written with the password
// (kWithSecrets) there.
struct LandingProxy final : Record<LandingProxy> {
  std::string id;
  std::string name;
  LandingProxyType type = LandingProxyType::socks5;
  std::string server;
  std::int64_t port = 0;
  std::string username;
  Secret password;

  static constexpr auto describe() {
    using L = LandingProxy;
    return record("LandingProxy", field("id", &L::id).via<json::AnyText>(),
                  field("name", &L::name).via<json::AnyText>(),
                  field("type", &L::type).via<json::LandingType>(),
                  field("server", &L::server).via<json::AnyText>(),
                  field("port", &L::port).via<json::AnyIntText>(),
                  field("username", &L::username).via<json::AnyText>(),
                  field("password", &L::password).via<json::AnySecretText>());
  }
};

// What a set-up of the core depends on.
struct SetupState final : Record<SetupState> {
  std::optional<std::int64_t> profileId;
  std::optional<std::int64_t> profileLastUpdateDate;  // milliseconds since the epoch
  OverwriteType overwriteType = OverwriteType::standard;
  std::vector<Rule> addedRules;
  std::optional<Script> script;
  bool overrideDns = false;
  Dns dns;
  // Whether the configuration built from this state took the app's DNS
  // block (the override is on, or the profile brings no enabled DNS of its
  // own). Known only after a build, so it is no part of the record's value:
  // the set-up records it on the state it keeps as the last one.
  bool appDnsInUse = false;

  // Whether the core must be set up again, given the state of the last
  // set-up (none before the first).
  bool needsSetup(const std::optional<SetupState>& previous) const;

  static constexpr auto describe() {
    using S = SetupState;
    return record("SetupState", field("profileId", &S::profileId),
                  field("profileLastUpdateDate", &S::profileLastUpdateDate),
                  field("overwriteType", &S::overwriteType), field("addedRules", &S::addedRules),
                  field("script", &S::script), field("overrideDns", &S::overrideDns),
                  field("dns", &S::dns));
  }
};

// The preferred text trimmed when it is not blank, else the first candidate
// that is not blank, trimmed; else "".
std::string firstNonBlank(const std::optional<std::string>& preferred,
                          const std::vector<std::string>& candidates);

// Their code is compiled once, in profile.cpp.
extern template struct RecordImpl<Profile>;
extern template struct RecordImpl<Rule>;
extern template struct RecordImpl<Script>;
extern template struct RecordImpl<LandingProxy>;

}  // namespace tarvix::foundation
