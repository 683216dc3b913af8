// Test support: GeoSite and GeoIP data files made through the generated
// message classes.
#pragma once

#include "common/netip.hpp"
#include "component/geodata/router/config.pb.h"

#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace krav::testsupport {

namespace router = ::vorta::component::geodata::router;

struct SiteRecord {
  router::Domain::Type type;
  std::string value;
  std::vector<std::string> attrs;
};

inline router::Domain MakeDomain(const SiteRecord& r) {
  router::Domain d;
  d.set_type(r.type);
  d.set_value(r.value);
  for (const auto& a : r.attrs) {
    auto* at = d.add_attribute();
    at->set_key(a);
    at->set_bool_value(true);
  }
  return d;
}

inline std::string GeoSiteBytes(const std::vector<std::pair<std::string, std::vector<SiteRecord>>>& lists) {
  router::GeoSiteList l;
  for (const auto& [code, records] : lists) {
    auto* e = l.add_entry();
    e->set_country_code(code);
    for (const auto& r : records) *e->add_domain() = MakeDomain(r);
  }
  return l.SerializeAsString();
}

// Prefixes as text ("1.0.0.0/24").
inline std::string GeoIPBytes(const std::vector<std::pair<std::string, std::vector<std::string>>>& codes) {
  router::GeoIPList l;
  for (const auto& [code, prefixes] : codes) {
    auto* e = l.add_entry();
    e->set_country_code(code);
    for (const auto& p : prefixes) {
      auto pre = IpPrefix::Parse(p).value();
      auto* c = e->add_cidr();
      c->set_ip(std::string(reinterpret_cast<const char*>(pre.Addr().data()), pre.Addr().size()));
      c->set_prefix(static_cast<uint32_t>(pre.Bits()));
    }
  }
  return l.SerializeAsString();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace krav::testsupport
