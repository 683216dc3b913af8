// The geo databases as the rules use them: the country database (MMDB), the
// ASN database (MMDB), per-country address matchers and GeoSite lists.
//
// The files live in the home directory. Init* only checks that the file is
// there and opens; fetching missing files belongs to the updater. Readers are
// opened once and shared; Reload* drops them so the next use opens the file
// again. Everything here is safe for concurrent use.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krav::component::geodata {

// The geodata-mode switch: on, GeoIP rules use per-country matchers; off,
// they look codes up in the country database.
bool GeodataMode();
void SetGeodataMode(bool on);

// The loader name ("memconservative", "standard") and the GeoSite matcher
// name ("mph", "succinct"), stored as the general settings give them.
std::string LoaderName();
void SetLoader(std::string name);
std::string SiteMatcherName();
void SetSiteMatcher(std::string name);

// Where the updater downloads the four databases from.
struct GeoURLs {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
GeoURLs URLs();
void SetURLs(GeoURLs urls);

Error InitGeoIP();
Error InitASN();
// GeoSite lists need their own data reader, which this build lacks.
Error InitGeoSite();

// The lower-case country codes of an address from the country database.
class IPReader {
 public:
  virtual ~IPReader() = default;
  // bytes: 4 (IPv4) or 16 (IPv6); an unknown address or an unopened
  // database gives no codes.
  virtual std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const = 0;
};

// The autonomous system of an address from the ASN database.
class ASNReader {
 public:
  virtual ~ASNReader() = default;
  // (number as decimal text, organisation); two empty texts when unknown.
  virtual std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const = 0;
};

// Never null; opens the database on first use (a missing file gives a
// reader that knows no address until Reload and a later use).
std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();
void ReloadIP();
void ReloadASN();

// The addresses of one country.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const IpAddr& ip) const = 0;
  // The number of networks of the country.
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// The matcher of a lower-case code, loaded once per code and shared.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

// The domains of one GeoSite list.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// Refused until GeoSite data can be read.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view name);

}  // namespace krav::component::geodata
