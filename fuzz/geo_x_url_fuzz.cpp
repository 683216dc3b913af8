// Any JSON document as the geo-data download locations: the read fails
// cleanly or gives each key its text (the default when missing or null),
// the record written and read again is the same, and setting one key
// leaves the other three as they were.
#include "fuzz_check.hpp"
#include "foundation/json.hpp"
#include "pages/resources/geo_sources.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace geo_x_url_fuzz {

namespace {
namespace f = tarvix::foundation;
namespace r = tarvix::pages::resources;
}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  auto read = r::readGeoXUrl(v);
  if (!read) return 0;
  FUZZ_CHECK(v.is_object());
  const auto& obj = v.get_object();
  for (const auto& source : r::kGeoSources) {
    const auto* given = obj.if_contains(source.key);
    const auto got = r::geoUrlOf(*read, source.key);
    FUZZ_CHECK(got);
    if (!given || given->is_null()) FUZZ_CHECK(got == r::defaultGeoUrl(source.key));
    else FUZZ_CHECK(given->is_string() && std::string_view(given->get_string()) == *got);
  }
  auto again = r::readGeoXUrl(f::toJson(*read));
  FUZZ_CHECK(again && *again == *read);
  const std::string url = obj.empty() ? "http://a/b" : std::string(obj.begin()->key());
  auto set = r::withGeoUrl(*read, "asn", url);
  FUZZ_CHECK(set && set->asn == url && set->geoip == read->geoip && set->geosite == read->geosite &&
             set->mmdb == read->mmdb);
  return 0;
}

}  // namespace geo_x_url_fuzz
