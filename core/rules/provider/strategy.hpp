// The content of a rule provider: a domain set, an address-prefix set or a
// list of classical rules, and the loaders of the text, YAML and MRS formats
// and of inline payload lists.
//
// A loader fills a fresh strategy on one task; the provider installs it only
// when loading succeeded, and an installed strategy is never changed, so
// Match may run from any number of tasks at once.
#pragma once

#include "common/result.hpp"
#include "common/rule.hpp"
#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"
#include "rules/common/base.hpp"
#include "rules/provider/behavior.hpp"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krav::rules::provider {

class ruleStrategy {
 public:
  virtual ~ruleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted.
  virtual int64_t Count() const = 0;
  // Turns the inserted entries into the form used for matching.
  virtual void FinishInsert() = 0;
  // Adds one entry; a bad entry is logged and skipped.
  virtual void Insert(std::string_view rule) = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using ruleStrategyPtr = std::shared_ptr<ruleStrategy>;

// Strategies whose binary set form can come from MRS content.
class mrsStrategy {
 public:
  virtual ~mrsStrategy() = default;
  virtual Status FromMrs(std::istream& in, int64_t count) = 0;
};

class domainStrategy final : public ruleStrategy, public mrsStrategy {
 public:
  domainStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;
  Status FromMrs(std::istream& in, int64_t count) override;

  const component::trie::DomainSet* DomainSet() const { return domainSet_.get(); }

 private:
  int64_t count_ = 0;
  // Only while inserting.
  std::unique_ptr<component::trie::DomainTrie<component::trie::NoValue>> domainTrie_;
  std::unique_ptr<component::trie::DomainSet> domainSet_;
};

class ipcidrStrategy final : public ruleStrategy, public mrsStrategy {
 public:
  ipcidrStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;
  Status FromMrs(std::istream& in, int64_t count) override;

  const component::cidr::IpCidrSet* CidrSet() const { return cidrSet_.get(); }

 private:
  int64_t count_ = 0;
  std::unique_ptr<component::cidr::IpCidrSet> cidrSet_;
};

class classicalStrategy final : public ruleStrategy {
 public:
  explicit classicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(std::string_view rule) override;
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  void Reset() override;

  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  std::vector<RulePtr> rules_;
  int64_t count_ = 0;
  common::ParseRuleFunc parse_;
};

// An empty strategy of the behaviour; parse serves the classical one.
ruleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

// The YAML document shape of rule-set content.
struct RulePayload {
  std::vector<std::string> Payload;  // "payload"
  std::vector<std::string> Rules;    // "rules"
};

// Resets the strategy and loads the content in the format.
Status rulesParse(std::string_view content, ruleStrategy& strategy, RuleFormat format);
// Resets the strategy and inserts every non-empty text exactly as written.
void rulesParseInline(const std::vector<std::string>& payload, ruleStrategy& strategy);
// Reads an MRS container into a domain or IP-CIDR strategy.
Status rulesMrsParse(std::string_view content, ruleStrategy& strategy);

// The first four bytes of decompressed MRS content.
inline constexpr std::string_view kMrsMagic{"MRS\x01", 4};

}  // namespace krav::rules::provider
