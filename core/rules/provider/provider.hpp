// Rule providers: named rule sets kept apart from the rule list, read from a
// local file, downloaded from a URL, or written inline in the configuration.
//
// A provider answers Match from its current strategy; a new content is
// loaded into a fresh strategy and installed whole, then announced on the
// tunnel's rule-update list. A Match running meanwhile sees the old or the
// new strategy, never a half-filled one.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "component/resource/fetcher.hpp"
#include "component/resource/vehicle.hpp"
#include "rules/common/rule_set.hpp"
#include "rules/provider/behavior.hpp"
#include "rules/provider/strategy.hpp"
#include "tunnel/services.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::rules::provider {

using component::resource::VehicleType;

class RuleProvider : public tunnel::RuleProvider, public common::RuleProviderMatcher {
 public:
  virtual RuleBehavior Behavior() const = 0;
  // Entries of the current content.
  virtual int64_t Count() const = 0;
  // The first load.
  virtual awaitable<::krav::Status> Initial() = 0;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) override = 0;
  std::string Name() const override = 0;
  // The current content; null before any.
  virtual ruleStrategyPtr Strategy() const = 0;
  virtual ProviderType Type() const = 0;
  // Loads now.
  virtual awaitable<::krav::Status> Update() = 0;
  virtual ::krav::rules::provider::VehicleType VehicleType() const = 0;
  // The JSON view of the REST controller and the app.
  virtual std::string MarshalJSON() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// What every provider kind shares: the behaviour and the current strategy.
class baseProvider {
 public:
  explicit baseProvider(RuleBehavior behavior) : behavior_(behavior) {}
  RuleBehavior Behavior() const { return behavior_; }
  int64_t Count() const;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const;
  ruleStrategyPtr Strategy() const;
  // Installs a filled strategy in one step.
  void SetStrategy(ruleStrategyPtr strategy);

 private:
  RuleBehavior behavior_;
  mutable std::mutex mu_;
  ruleStrategyPtr strategy_;
};

// File and HTTP providers, kept current by the resource fetcher. Closing
// the provider (or dropping its last holder) stops the fetcher's pulling and
// its file watch.
class RuleSetProvider final : public RuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  using StrategyFetcher = component::resource::Fetcher<ruleStrategyPtr>;

  RuleSetProvider(RuleBehavior behavior, RuleFormat format) : base_(behavior), format_(format) {}
  ~RuleSetProvider() override;

  RuleBehavior Behavior() const override { return base_.Behavior(); }
  int64_t Count() const override { return base_.Count(); }
  awaitable<::krav::Status> Initial() override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) override { return base_.Match(metadata, helper); }
  std::string Name() const override { return fetcher_->Name(); }
  ruleStrategyPtr Strategy() const override { return base_.Strategy(); }
  ProviderType Type() const override { return ProviderType::Rule; }
  awaitable<::krav::Status> Update() override;
  ::krav::rules::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  std::string MarshalJSON() const override;

  // Content handed over from outside, loaded as if fetched.
  awaitable<::krav::Status> SideUpdate(std::string content);
  RuleFormat Format() const { return format_; }
  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const component::resource::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  // Always succeeds.
  ::krav::Status Close();

 private:
  friend RuleProviderPtr NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, std::chrono::nanoseconds,
                                            component::resource::VehiclePtr, component::resource::BundleOpener,
                                            common::ParseRuleFunc, const std::vector<std::string>&);
  baseProvider base_;
  std::unique_ptr<StrategyFetcher> fetcher_;
  RuleFormat format_;
};

// A provider whose rules are written in the configuration; its content
// never changes.
class InlineProvider final : public RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);

  RuleBehavior Behavior() const override { return base_.Behavior(); }
  int64_t Count() const override { return base_.Count(); }
  awaitable<::krav::Status> Initial() override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) override { return base_.Match(metadata, helper); }
  std::string Name() const override { return name_; }
  ruleStrategyPtr Strategy() const override { return base_.Strategy(); }
  ProviderType Type() const override { return ProviderType::Rule; }
  // Only renews the update time.
  awaitable<::krav::Status> Update() override;
  ::krav::rules::provider::VehicleType VehicleType() const override { return VehicleType::Inline; }
  std::string MarshalJSON() const override;

  std::chrono::system_clock::time_point UpdatedAt() const;
  const std::vector<std::string>& Payload() const { return payload_; }

 private:
  baseProvider base_;
  std::string name_;
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point updateAt_;
  std::vector<std::string> payload_;
};

// The settings of one rule-providers entry.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;

  void describe(structure::Fields& v);
};

using BundleOpenerMaker = std::function<component::resource::BundleOpener(std::string pathInBundle)>;

// One entry of the configuration's rule-providers section. parse is the
// rule factory; makeBundle may be empty (no archive is ever used).
Result<RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Map& settings,
                                          common::ParseRuleFunc parse, const BundleOpenerMaker& makeBundle);

// The initial payload (may be empty) answers until the first load.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, component::resource::VehiclePtr vehicle,
                                   component::resource::BundleOpener bundle, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload);

RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  const common::ParseRuleFunc& parse);

// A lookup for RULE-SET rules over the tunnel's current provider table, so
// that a configuration apply that swaps the table takes effect at once.
common::RuleProviderLookupPtr TunnelRuleProviders();

}  // namespace krav::rules::provider
