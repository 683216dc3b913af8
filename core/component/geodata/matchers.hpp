// The matchers of one GeoSite list and one GeoIP country, built from the
// records a loader returns, and their negating wrappers.
#pragma once

#include "component/geodata/geodata.hpp"
#include "component/geodata/loader.hpp"

namespace krav::component::geodata {

// Exact and subdomain records in a succinct DomainSet, keyword and regular
// expression records tried one by one.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains);
// The whole list in an MPH matcher group (hash look-ups and one automaton
// walk per query).
Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains);
Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs);

// "Plain", "Regex", "Domain", "Full"; the number for any other value.
std::string DomainTypeName(int type);

DomainMatcherPtr NotDomainMatcher(DomainMatcherPtr m);
IPMatcherPtr NotIPMatcher(IPMatcherPtr m);

}  // namespace krav::component::geodata
