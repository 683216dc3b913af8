// Where the four geo databases come from unless a configuration names other
// places: one set, used by the core's configuration defaults and by the
// app's settings.
#pragma once

#include <string_view>

namespace krav::geourls {

inline constexpr std::string_view MMDB = "https://geodata.tarvix.app/latest/geoip.metadb";
inline constexpr std::string_view ASN = "https://geodata.tarvix.app/latest/GeoLite2-ASN.mmdb";
inline constexpr std::string_view GeoIP = "https://geodata.tarvix.app/latest/geoip.dat";
inline constexpr std::string_view GeoSite = "https://geodata.tarvix.app/latest/geosite.dat";

}  // namespace krav::geourls
