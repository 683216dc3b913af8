// The geodata entry points the rule factory calls, for the fuzz build: no
// geo file is ever present, so every GEOIP, GEOSITE and ASN rule is refused
// and lookups know no address. The file readers and matchers themselves are
// the real ones (geodata_fuzz, mph_fuzz).
#include "component/geodata/geodata.hpp"

#include <atomic>

namespace krav::component::geodata {

namespace {
std::atomic<bool> g_mode{false};
Error NoFiles() { return errorf("no geo files in the fuzz build"); }

class NoCountry final : public IPReader {
 public:
  std::vector<std::string> LookupCode(std::span<const uint8_t>) const override { return {}; }
};
class NoASN final : public ASNReader {
 public:
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t>) const override { return {}; }
};
}  // namespace

bool GeodataMode() { return g_mode.load(); }
void SetGeodataMode(bool on) { g_mode.store(on); }
std::string LoaderName() { return "memconservative"; }
void SetLoader(std::string) {}
std::string SiteMatcherName() { return "succinct"; }
void SetSiteMatcher(std::string) {}
GeoURLs URLs() { return {}; }
void SetURLs(GeoURLs) {}
Error InitGeoIP() { return NoFiles(); }
Error InitASN() { return NoFiles(); }
Error InitGeoSite() { return NoFiles(); }
bool GeoIPInUse() { return false; }
bool GeoSiteInUse() { return false; }
bool ASNInUse() { return false; }
Error Verify(std::string_view) { return NoFiles(); }
bool VerifyMMDB(const std::string&) { return false; }
void ClearGeoSiteCache() {}
void ClearGeoIPCache() {}
uint64_t GeoSiteGeneration() { return 0; }
uint64_t GeoIPGeneration() { return 0; }
std::shared_ptr<const IPReader> IPInstance() { return std::make_shared<NoCountry>(); }
std::shared_ptr<const ASNReader> ASNInstance() { return std::make_shared<NoASN>(); }
void ReloadIP() {}
void ReloadASN() {}
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view) { return NoFiles(); }
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view) { return NoFiles(); }

}  // namespace krav::component::geodata
