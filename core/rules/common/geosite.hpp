// GEOSITE: the host is in a GeoSite list.
#pragma once

#include "component/geodata/geodata.hpp"
#include "rules/common/base.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <atomic>

namespace krav::rules::common {

class GEOSITE final : public RuleGroup, public DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter, component::geodata::DomainMatcherPtr matcher);

  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return ::krav::RuleType::GeoSite; }
  int GetRecodeSize() const override {
    auto m = Current();
    return m ? m->Count() : 0;
  }
  bool MatchDomain(std::string_view domain) const override;

  Result<component::geodata::DomainMatcherPtr> GetDomainMatcher() const { return Current(); }

 private:
  // The list's matcher, asked for again after an update of the GeoSite file.
  component::geodata::DomainMatcherPtr Current() const;

  std::string country_;
  std::string adapter_;
  mutable atomic::SharedPtrOf<component::geodata::DomainMatcherPtr> matcher_;
  mutable std::atomic<uint64_t> generation_;
};

// Fails while GeoSite data cannot be read.
Result<RulePtr> NewGEOSITE(std::string_view country, std::string adapter);

}  // namespace krav::rules::common
