/*
 * Maps the four geo keys to the fields of GeoXUrl and changes one field by way of JSON. The key
 * lookup in geoUrlOf serves the rest: run on a default-built record it gives the built-in
 * location, and withGeoUrl uses it to refuse unknown keys.
 */
#include "pages/resources/geo_sources.hpp"

#include "foundation/json.hpp"

#include <boost/json.hpp>

namespace tarvix::pages::resources {

namespace f = foundation;

std::optional<std::string> geoUrlOf(const f::GeoXUrl& urls, std::string_view key) {
  if (key == "geoip") return urls.geoip;
  if (key == "geosite") return urls.geosite;
  if (key == "mmdb") return urls.mmdb;
  if (key == "asn") return urls.asn;
  return std::nullopt;
}

std::optional<std::string> defaultGeoUrl(std::string_view key) { return geoUrlOf(f::GeoXUrl{}, key); }

krav::Result<f::GeoXUrl> readGeoXUrl(const boost::json::value& v) { return f::fromJson<f::GeoXUrl>(v); }

krav::Result<f::GeoXUrl> withGeoUrl(const f::GeoXUrl& urls, std::string_view key, const std::string& url) {
  // An unknown key would otherwise be added to the JSON map as a new member.
  if (!geoUrlOf(urls, key)) return krav::Error::New("unknown geo key: " + std::string(key));
  boost::json::value map = f::toJson(urls);
  map.as_object()[key] = boost::json::string(url);
  return readGeoXUrl(map);
}

bool isUrl(std::string_view text) {
  // substr stops at the end of the text, so one shorter than the scheme just compares unequal.
  for (std::string_view scheme : {"http://", "https://", "ftp://"})
    if (text.substr(0, scheme.size()) == scheme) return true;
  return false;
}

}  // namespace tarvix::pages::resources
