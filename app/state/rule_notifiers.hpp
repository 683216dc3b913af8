// The lists of the rule and script pages: the global rules, the rules added
// to one profile, and the override scripts. Each list is published in
// memory at once and written to the database without waiting; the watched
// query then delivers what the database holds, which replaces it.
#pragma once

#include "common/result.hpp"
#include "foundation/profile.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::state {

// A text key that sorts strictly between the two (each optional) in plain
// text order (fractional indexing over the base-62 digits). No bounds give
// "a0". Fails on keys out of order or malformed.
krav::Result<std::string> orderKeyBetween(const std::optional<std::string>& lower,
                                          const std::optional<std::string>& upper);

// A copy of the list with the first rule of the same id replaced in place,
// or with the rule in front when no rule has that id.
std::vector<foundation::Rule> upsertRuleById(const std::vector<foundation::Rule>& list,
                                             const foundation::Rule& rule);

// What the rules notifiers share: the loaded list, save, delete and the
// move with its order key.
class RulesNotifierBase : public QueryNotifier<std::vector<foundation::Rule>> {
 public:
  // The loaded list, or empty while loading or failed.
  std::vector<foundation::Rule> currentRuleList() const;
  void saveRule(const foundation::Rule& rule);
  void deleteRules(const std::set<std::int64_t>& ruleIds);
  // `newIndex` counts the positions before the rule is taken out. Fails
  // when the neighbours' keys give no key between them; the new order is
  // published in any case.
  ::krav::Status reorder(std::size_t oldIndex, std::size_t newIndex);

 protected:
  void publish(std::vector<foundation::Rule> list);
  virtual void writeRule(database::AppDatabase& db, const foundation::Rule& rule) = 0;
  virtual void writeOrder(database::AppDatabase& db, std::string key, std::int64_t ruleId) = 0;
  database::AppDatabase& db();
};

class GlobalRules final : public RulesNotifierBase {
 protected:
  database::Query<std::vector<foundation::Rule>> query() override;
  void writeRule(database::AppDatabase& db, const foundation::Rule& rule) override;
  void writeOrder(database::AppDatabase& db, std::string key, std::int64_t ruleId) override;
};

// The rules added to one profile (the family argument).
class ProfileAddedRules final : public RulesNotifierBase {
 public:
  using Argument = std::int64_t;
  const std::int64_t& familyArgument() const { return *profileId_; }
  void setFamilyArgument(std::int64_t id) { profileId_ = id; }

 protected:
  database::Query<std::vector<foundation::Rule>> query() override;
  void writeRule(database::AppDatabase& db, const foundation::Rule& rule) override;
  void writeOrder(database::AppDatabase& db, std::string key, std::int64_t ruleId) override;

 private:
  std::optional<std::int64_t> profileId_;
};

// The ids of the global rules switched off for one profile.
class ProfileDisabledRuleIds final : public QueryNotifier<std::vector<std::int64_t>> {
 public:
  using Argument = std::int64_t;
  const std::int64_t& familyArgument() const { return *profileId_; }
  void setFamilyArgument(std::int64_t id) { profileId_ = id; }

 protected:
  database::Query<std::vector<std::int64_t>> query() override;

 private:
  std::optional<std::int64_t> profileId_;
};

class Scripts final : public QueryNotifier<std::vector<foundation::Script>> {
 public:
  std::vector<foundation::Script> currentScriptList() const;
  // A new script (next time-ordered id, the present time); nothing is
  // published or stored.
  krav::Result<foundation::Script> create(const std::string& label);
  void upsert(const foundation::Script& script);
  bool hasLabel(std::string_view label) const;
  void removeById(std::int64_t id);
  void setScripts(std::vector<foundation::Script> list);

 protected:
  database::Query<std::vector<foundation::Script>> query() override;
};

// Lists compared by the values the results carry.
inline const NotifierProvider<Scripts> scriptsProvider(
    "scriptsProvider", [] { return std::make_unique<Scripts>(); }, Lifetime::autoDispose,
    &carriedValueEquals<std::vector<foundation::Script>>);
inline const NotifierProvider<GlobalRules> globalRulesProvider(
    "globalRulesProvider", [] { return std::make_unique<GlobalRules>(); }, Lifetime::autoDispose,
    &carriedValueEquals<std::vector<foundation::Rule>>);
inline const Family<std::int64_t, NotifierProvider<ProfileAddedRules>> profileAddedRulesProvider(
    "profileAddedRulesProvider",
    notifierMembers<ProfileAddedRules>(Lifetime::autoDispose,
                                       &carriedValueEquals<std::vector<foundation::Rule>>));
inline const Family<std::int64_t, NotifierProvider<ProfileDisabledRuleIds>> profileDisabledRuleIdsProvider(
    "profileDisabledRuleIdsProvider", notifierMembers<ProfileDisabledRuleIds>());

// The rules that apply to one profile: the global rules not disabled for
// it, then its own added rules.
class AddedRuleStream final : public QueryNotifier<std::vector<foundation::Rule>> {
 public:
  using Argument = std::int64_t;
  const std::int64_t& familyArgument() const { return *profileId_; }
  void setFamilyArgument(std::int64_t id) { profileId_ = id; }

 protected:
  database::Query<std::vector<foundation::Rule>> query() override;

 private:
  std::optional<std::int64_t> profileId_;
};
inline const Family<std::int64_t, NotifierProvider<AddedRuleStream>> addedRuleStreamProvider(
    "addedRuleStreamProvider", notifierMembers<AddedRuleStream>());

}  // namespace tarvix::state
