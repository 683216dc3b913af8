/*
 * Tests the host against a GeoSite list whose matcher follows updates of the data. Readers get the
 * matcher through Current(), which compares the rule's generation with the global one and reloads
 * when they differ. NewGEOSITE loads the list up front, so a list that cannot be loaded fails
 * there and not at the first flow.
 */
#include "rules/common/geosite.hpp"

#include "common/log/log.hpp"

namespace krav::rules::common {

namespace geodata = component::geodata;

GEOSITE::GEOSITE(std::string country, std::string adapter, geodata::DomainMatcherPtr matcher)
    : country_(std::move(country)),
      adapter_(std::move(adapter)),
      matcher_(std::move(matcher)),
      generation_(geodata::GeoSiteGeneration()) {}

geodata::DomainMatcherPtr GEOSITE::Current() const {
  const uint64_t now = geodata::GeoSiteGeneration();
  if (generation_.load(std::memory_order_acquire) != now) {
    // A failed rebuild keeps the matcher in hand.
    if (auto m = geodata::LoadGeoSiteMatcher(country_)) matcher_.store(*m);
    else log::Warnln("reload GeoSite rule {}: {}", country_, m.error());
    // Advanced after a failure too, so the load is not retried until the next update. Storing it
    // after the matcher means that a reader who sees the new number also gets the new matcher
    // below.
    generation_.store(now, std::memory_order_release);
  }
  return matcher_.load();
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  // Flows without a host leave before any reload is attempted.
  if (domain.empty()) return false;
  auto m = Current();
  return m && m->ApplyDomain(domain);
}

RuleMatch GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {MatchDomain(metadata.RuleHost()), adapter_};
}

Result<RulePtr> NewGEOSITE(std::string_view country, std::string adapter) {
  if (auto err = geodata::InitGeoSite()) {
    log::Errorln("can't initial GeoSite: {}", err);
    return err;
  }
  auto matcher = geodata::LoadGeoSiteMatcher(country);
  if (!matcher) return wrapf(matcher.error(), "load GeoSite data error, {}", matcher.error());
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*matcher)->Count());
  return RulePtr(std::make_shared<GEOSITE>(std::string(country), std::move(adapter), std::move(*matcher)));
}

}  // namespace krav::rules::common
