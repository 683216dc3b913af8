// The core's four geo databases as the Resources page lists them, and the
// download locations (`GeoXUrl`) read back from JSON: a missing or null key
// takes the built-in location, an empty text stays empty. Qt-free: the fuzz
// build takes it.
#pragma once

#include "foundation/core_patch.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::pages::resources {

struct GeoSource {
  std::string_view type;     // the row's title and "geo-type"
  std::string_view key;      // its key in GeoXUrl
  std::string_view fileName;  // in the home folder, and "geo-name"
};

inline constexpr std::array<GeoSource, 4> kGeoSources = {{
    {"GEOIP", "geoip", "GEOIP.dat"},
    {"GEOSITE", "geosite", "GEOSITE.dat"},
    {"MMDB", "mmdb", "GEOIP.yulddb"},
    {"ASN", "asn", "ASN.mmdb"},
}};

// The download location of a key; none for an unknown key.
std::optional<std::string> geoUrlOf(const foundation::GeoXUrl& urls, std::string_view key);
// The built-in location of a key.
std::optional<std::string> defaultGeoUrl(std::string_view key);
// Any JSON value read as GeoXUrl: a map keeps its texts (null or missing
// keys take the defaults); anything that is not a map, or a key that is not
// a text, fails.
krav::Result<foundation::GeoXUrl> readGeoXUrl(const boost::json::value& v);
// The record with one key set: its JSON map with the key replaced, read
// back, so the other three stay as they were.
krav::Result<foundation::GeoXUrl> withGeoUrl(const foundation::GeoXUrl& urls, std::string_view key,
                                             const std::string& url);
// A download location: "http://", "https://" or "ftp://" at the start
// (case-sensitive).
bool isUrl(std::string_view text);

}  // namespace tarvix::pages::resources
