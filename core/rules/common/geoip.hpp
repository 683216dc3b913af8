// GEOIP and SRC-GEOIP: the address belongs to a country (or, for "lan", to a
// local range). Also the address matcher of DNS lists and, inverted, the DNS
// fallback filter.
#pragma once

#include "component/geodata/geodata.hpp"
#include "rules/common/base.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <atomic>

namespace krav::rules::common {

// Private, unspecified, loopback, multicast and link-local addresses.
bool IsLanIP(const IpAddr& ip) noexcept;

class GEOIP final : public RuleGroup, public IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolveIP, bool isSourceIP,
        component::geodata::IPMatcherPtr matcher);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override {
    return isSourceIP_ ? ::krav::RuleType::SrcGeoIP : ::krav::RuleType::GeoIP;
  }
  int GetRecodeSize() const override;
  bool MatchIp(const IpAddr& ip) const override;

  // The country matcher; "not geodata mode" outside geodata mode.
  Result<component::geodata::IPMatcherPtr> GetIPMatcher() const;
  const std::string& Country() const noexcept { return country_; }

 private:
  bool InCountry(const IpAddr& ip) const;

  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
  // Loaded at construction in geodata mode, and again after an update of
  // the GeoIP file.
  mutable atomic::SharedPtrOf<component::geodata::IPMatcherPtr> matcher_;
  mutable std::atomic<uint64_t> generation_;
};

// Fails when the GeoIP data is not ready ("lan" needs none). geodataMode is
// the switch of the settings the rule is built for: on, the country's matcher
// is loaded now.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc,
                                        bool noResolveIP, bool geodataMode);

// The DNS fallback filter's GeoIP check: true when an answer is not from
// the rule's country.
class DnsFallbackFilter final : public IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<const GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const IpAddr& ip) const override;

 private:
  std::shared_ptr<const GEOIP> geoip_;
};

}  // namespace krav::rules::common
