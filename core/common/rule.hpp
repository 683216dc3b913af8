// Routing rules and the matchers behind them.
//
// Match runs on the flow's own task with the flow's Metadata, which rules
// may complete (GeoIP codes, ASN texts) and the helper may fill (destination
// address, process fields). Implementations are safe for concurrent matches
// of different flows.
#pragma once

#include "common/constant.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav {

// The callbacks the tunnel hands to every rule match.
struct RuleMatchHelper {
  // Fills the destination address of the flow's Metadata by a name lookup.
  std::function<void()> ResolveIP;
  // Fills the process fields of the flow's Metadata.
  std::function<void()> FindProcess;
  // Whether the named proxy, followed through its groups for this flow,
  // ends at an adapter of type PassRule.
  std::function<bool(std::string_view proxy)> CheckPassRule;
};

// (matched, target name); the target is normally Adapter(), logic rules and
// sub-rules may name another.
using RuleMatch = std::pair<bool, std::string>;

class Rule {
 public:
  virtual ~Rule() = default;
  // Name of the target proxy or group.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The rule's argument as written in the configuration.
  virtual std::string Payload() const = 0;
  // Names of the rule providers the rule uses.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual ::krav::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule with counters, as the REST controller lists rules.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  // The wrapped rule.
  virtual RulePtr Unwrap() const = 0;
};

// A rule that holds other rules (logic rules and sub-rules).
class RuleGroup : public Rule {
 public:
  virtual int GetRecodeSize() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IpAddr& ip) const = 0;
};

}  // namespace krav
