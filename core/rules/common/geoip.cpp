/*
 * Decides whether an address belongs to a country in one of two ways: in geodata mode by a matcher
 * for that country, otherwise by a database lookup that returns codes. Rule matching keeps its
 * findings in the flow's metadata, one list per side, while MatchIp and the fallback filter work
 * without that cache. A held matcher is rebuilt lazily, when a caller finds that the generation
 * counter has moved. The code "lan" bypasses both ways and needs no data.
 */
#include "rules/common/geoip.hpp"

#include "common/log/log.hpp"

#include <algorithm>
#include <cctype>

namespace krav::rules::common {

namespace geodata = component::geodata;

namespace {

// Databases of the sing and Yuld kinds hand codes back as stored, so the
// comparison ignores letter case.
bool Holds(const std::vector<std::string>& codes, const std::string& code) {
  return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) {
    // The size test must come first, since this form of std::equal reads c.size() characters from
    // code. The casts keep bytes above 0x7f from reaching tolower as negative values.
    return c.size() == code.size() && std::equal(c.begin(), c.end(), code.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::vector<std::string> LookupCodes(const IpAddr& ip) {
  return geodata::IPInstance()->LookupCode({ip.data(), ip.size()});
}

}  // namespace

bool IsLanIP(const IpAddr& ip) noexcept {
  if (!ip.IsValid()) return false;
  if (ip.IsUnspecified() || ip.IsLoopback()) return true;
  const uint8_t* b = ip.data();
  if (ip.Is4()) {
    // The mask keeps the top four bits of the second byte: 172.31 gives 16 and is private, 172.32
    // gives 32 and is not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] >= 224 && b[0] <= 239) || (b[0] == 169 && b[1] == 254);
  }
  return (b[0] & 0xfe) == 0xfc ||                  // fc00::/7
         b[0] == 0xff ||                           // multicast
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // fe80::/10
}

GEOIP::GEOIP(std::string country, std::string adapter, bool noResolveIP, bool isSourceIP,
             geodata::IPMatcherPtr matcher)
    : country_(std::move(country)),
      adapter_(std::move(adapter)),
      noResolveIP_(noResolveIP),
      isSourceIP_(isSourceIP),
      matcher_(std::move(matcher)),
      generation_(geodata::GeoIPGeneration()) {}

bool GEOIP::InCountry(const IpAddr& ip) const {
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  return Holds(LookupCodes(ip), country_);
}

RuleMatch GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IpAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {false, adapter_};
  if (country_ == "lan") return {IsLanIP(ip), adapter_};
  // A reference, so that codes found here stay with the flow for later rules on the same side.
  auto& codes = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (geodata::GeodataMode()) {
    // This mode records only the countries that matched, so a code absent from the list proves
    // nothing and the matcher must still be asked.
    if (codes && Holds(*codes, country_)) return {true, adapter_};
    auto m = GetIPMatcher();
    if (!m || !(*m)->Match(ip)) return {false, adapter_};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return {true, adapter_};
  }
  // One database lookup per connection and side, whatever the number of
  // GeoIP rules.
  if (!codes) codes = LookupCodes(ip);
  return {Holds(*codes, country_), adapter_};
}

bool GEOIP::MatchIp(const IpAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLanIP(ip);
  return InCountry(ip);
}

Result<geodata::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return errorf("not geodata mode");
  auto held = matcher_.load();
  // A rule built with geodataMode off holds no matcher; each call then asks the loader and
  // matcher_ stays empty.
  if (!held) return geodata::LoadGeoIPMatcher(country_);
  // Read before loading, so an update that lands during the rebuild leaves generation_ behind and
  // a later call rebuilds again.
  const uint64_t now = geodata::GeoIPGeneration();
  if (generation_.load(std::memory_order_acquire) != now) {
    // A failed rebuild keeps the matcher in hand.
    if (auto m = geodata::LoadGeoIPMatcher(country_)) {
      held = *m;
      matcher_.store(held);
    } else {
      log::Warnln("reload GeoIP rule {}: {}", country_, m.error());
    }
    // Advanced after a failed load too, so later calls do not retry until the next update.
    generation_.store(now, std::memory_order_release);
  }
  return held;
}

int GEOIP::GetRecodeSize() const {
  // "lan" has no records. Outside geodata mode GetIPMatcher fails, which gives 0 as well.
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

bool DnsFallbackFilter::MatchIp(const IpAddr& ip) const {
  if (!ip.IsValid() || IsLanIP(ip)) return false;
  // Local addresses were turned away above, so whatever gets here is outside "lan".
  if (geoip_->Country() == "lan") return true;
  if (geodata::GeodataMode()) {
    auto m = geoip_->GetIPMatcher();
    // Without a matcher the result is false: the address is not reported as foreign when its
    // country cannot be checked.
    return m && !(*m)->Match(ip);
  }
  return !Holds(LookupCodes(ip), geoip_->Country());
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc,
                                        bool noResolveIP, bool geodataMode) {
  // The "lan" tests compare exactly, so "LAN" must be lowered first to skip the data loading.
  std::string code = ToLower(country);
  geodata::IPMatcherPtr matcher;
  if (code != "lan") {
    if (auto err = geodata::InitGeoIP()) {
      log::Errorln("can't initial GeoIP: {}", err);
      return err;
    }
    if (geodataMode) {
      auto m = geodata::LoadGeoIPMatcher(code);
      if (!m) return wrapf(m.error(), "[GeoIP] {}", m.error());
      matcher = *m;
      log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, adapter, matcher->Count());
    }
  }
  return std::make_shared<GEOIP>(std::move(code), std::move(adapter), noResolveIP, isSrc,
                                 std::move(matcher));
}

}  // namespace krav::rules::common
