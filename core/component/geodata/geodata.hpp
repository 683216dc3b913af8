// The geo databases as the rules use them: the country database (MMDB), the
// ASN database (MMDB), the GeoIP and GeoSite data files with their
// per-code matchers.
//
// The files live in the home directory. Init* make sure once per process
// that a file is there and usable: a missing one is downloaded from its
// geox-url (through the core's own routing), one that fails verification is
// removed and downloaded once more. Readers are opened once and shared;
// Reload* drop them so the next use opens the file again. Matchers are
// built once per code and cached until Clear*Cache. Everything here is safe
// for concurrent use.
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

// The settings a configuration parse builds its geo rules with, without
// putting them in force: while a scope lives, look-ups on its thread read
// these instead of the ones in force (the rule constructors run on the
// parsing thread).
struct ParseSettings {
  bool geodataMode = false;
  std::string loader;
  std::string siteMatcher;
  GeoURLs urls;
};
class ScopedParseSettings {
 public:
  explicit ScopedParseSettings(ParseSettings settings);
  ~ScopedParseSettings();
  ScopedParseSettings(const ScopedParseSettings&) = delete;
  ScopedParseSettings& operator=(const ScopedParseSettings&) = delete;

 private:
  ParseSettings settings_;
  const ParseSettings* outer_;
};

Error InitGeoIP();
Error InitASN();
Error InitGeoSite();

// Whether a GEOIP, GEOSITE or ASN rule has asked for its file (the updater
// refreshes only those).
bool GeoIPInUse();
bool GeoSiteInUse();
bool ASNInUse();

// Loads and builds the "cn" matcher of the data file of that name (the
// current GeoSite or GeoIP data file name); "not support name" otherwise.
Error Verify(std::string_view fileName);
// Whether the file opens as an MMDB database (closed again at once).
bool VerifyMMDB(const std::string& path);

void ClearGeoSiteCache();
void ClearGeoIPCache();
// How often those caches were emptied: a holder of a matcher built before
// asks for it again when the number has moved on, so the next match after
// an update uses the new file.
uint64_t GeoSiteGeneration();
uint64_t GeoIPGeneration();

// The country codes of an address from the country database: lower-cased
// from a MaxMind-style record, as stored from "sing-geoip" and
// "Yuld-geoip0" databases (compare them ignoring case).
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

// Never null; opens the database on first use (a file that cannot be opened
// gives a reader that knows no address until Reload and a later use).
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

// The matcher of a country code of the GeoIP data file ("!" in front
// negates), built once per code and shared.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

// The domains of one GeoSite list.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// The matcher of a GeoSite list: "[!]name[@attr...]", the list's records
// that carry every attribute; built once per name and attributes, shared.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);

}  // namespace krav::component::geodata
