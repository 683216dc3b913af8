// Writes the four geo databases the app carries, as small stand-ins: the
// country and ASN databases as MMDB files with a few loopback and
// documentation networks, the GeoIP and GeoSite lists as protobuf lists.
// The lists hold every code the app's default settings name (the DNS
// defaults' site lists cn and gfw, the fallback filter's country CN), so a
// fresh home starts offline on them; ZZ stands for any other code.
// Usage: tarvix_make_geo_assets <folder>.
#include "component/geodata/mmdb_writer.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using krav::component::geodata::testing::MMDBValue;
using krav::component::geodata::testing::MMDBWriter;

void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited protobuf field.
std::string field(int number, const std::string& bytes) {
  std::string out;
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  return out + bytes;
}

bool writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  auto prefix = [](const char* text) { return *krav::IpPrefix::Parse(text); };
  MMDBWriter country("GeoLite2-Country");
  country.Insert(prefix("192.0.2.0/24"), MMDBValue::Map{{"country", MMDBValue::Map{{"iso_code", "ZZ"}}}});
  country.Insert(prefix("198.51.100.0/24"), MMDBValue::Map{{"country", MMDBValue::Map{{"iso_code", "CN"}}}});
  MMDBWriter asn("GeoLite2-ASN");
  asn.Insert(prefix("192.0.2.0/24"),
             MMDBValue::Map{{"autonomous_system_number", 64496u}, {"autonomous_system_organization", "Example"}});

  // GeoIPList { GeoIP entry = 1 { string country_code = 1; CIDR cidr = 2 { bytes ip = 1; uint32 prefix = 2; } } }
  auto geoipEntry = [](const std::string& code, const std::string& ip4) {
    std::string cidr = field(1, ip4);
    cidr += '\x10';  // field 2, varint
    cidr += '\x18';  // 24
    return field(1, field(1, code) + field(2, cidr));
  };
  std::string geoip = geoipEntry("ZZ", std::string("\xC0\x00\x02\x00", 4)) +  // 192.0.2.0/24
                      geoipEntry("CN", std::string("\xC6\x33\x64\x00", 4));   // 198.51.100.0/24
  // GeoSiteList { GeoSite entry = 1 { string country_code = 1; Domain domain = 2 { Type type = 1; string value = 2; } } }
  auto siteEntry = [](const std::string& code, const std::string& domain) {
    return field(1, field(1, code) + field(2, std::string("\x08\x02", 2) + field(2, domain)));
  };
  std::string geosite = siteEntry("ZZ", "example.com") + siteEntry("CN", "example.net") +
                        siteEntry("GFW", "example.org");

  bool ok = country.WriteFile((dir / "GEOIP.yulddb").string()) && asn.WriteFile((dir / "ASN.mmdb").string()) &&
            writeFile(dir / "GEOIP.dat", geoip) && writeFile(dir / "GEOSITE.dat", geosite);
  if (!ok) {
    std::fprintf(stderr, "could not write the geo databases into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
