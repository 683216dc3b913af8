#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/mmdb_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace krav {
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : std::string("<nil>"));
}
}  // namespace krav

namespace krav::component::geodata {
namespace {

using testing::MMDBValue;
using testing::MMDBWriter;

IpAddr IP(std::string_view s) { return IpAddr::Parse(s).value(); }

std::vector<std::string> Codes(std::string_view ip) {
  const IpAddr a = IP(ip);
  return IPInstance()->LookupCode({a.data(), a.size()});
}

std::pair<std::string, std::string> Asn(std::string_view ip) {
  const IpAddr a = IP(ip);
  return ASNInstance()->LookupASN({a.data(), a.size()});
}

class GeodataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = homePaths().HomeDir();
    std::string tmpl = (std::filesystem::temp_directory_path() / "krav-geo-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    homePaths().SetHomeDir(dir_);
    ReloadIP();
    ReloadASN();
  }
  void TearDown() override {
    homePaths().SetHomeDir(saved_);
    ReloadIP();
    ReloadASN();
    std::filesystem::remove_all(dir_);
  }

  void WriteCountry() {
    auto country = [](const char* c) {
      return MMDBValue(MMDBValue::Map{{"country", MMDBValue(MMDBValue::Map{{"iso_code", c}})}});
    };
    MMDBWriter w("GeoLite2-Country");
    w.Insert(IpPrefix::Parse("1.0.0.0/24").value(), country("CN"));
    w.Insert(IpPrefix::Parse("1.0.1.0/24").value(), country("CN"));
    w.Insert(IpPrefix::Parse("8.8.8.0/24").value(), country("US"));
    w.Insert(IpPrefix::Parse("8.8.8.128/25").value(), MMDBValue(MMDBValue::List{"US", "Ca"}));
    w.Insert(IpPrefix::Parse("2400:3200::/32").value(), MMDBValue("CN"));
    ASSERT_TRUE(w.WriteFile(dir_ + "/Country.mmdb"));
  }

  std::string saved_;
  std::string dir_;
};

TEST_F(GeodataTest, MissingFilesAreErrors) {
  Error geo = InitGeoIP();
  ASSERT_TRUE(geo);
  EXPECT_NE(geo.Message().find("GeoIP database"), std::string::npos) << geo;
  EXPECT_NE(geo.Message().find("not found"), std::string::npos) << geo;
  Error asn = InitASN();
  ASSERT_TRUE(asn);
  EXPECT_NE(asn.Message().find("ASN database"), std::string::npos) << asn;
  EXPECT_TRUE(LoadGeoIPMatcher("cn").error());
  EXPECT_TRUE(Codes("1.0.0.1").empty());
  EXPECT_EQ(Asn("8.8.8.8"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(InitGeoSite().Message(), "GeoSite data is not supported in this build");
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").error());
}

TEST_F(GeodataTest, BrokenFileIsAnOpenError) {
  std::ofstream(dir_ + "/Country.mmdb") << "not a database";
  Error err = InitGeoIP();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("can't open GeoIP database"), std::string::npos) << err;
}

TEST_F(GeodataTest, CountryCodesAndMatchers) {
  EXPECT_TRUE(Codes("1.0.0.1").empty());  // opened before the file came
  WriteCountry();
  ASSERT_FALSE(InitGeoIP()) << InitGeoIP();
  EXPECT_EQ(Codes("1.0.0.1"), std::vector<std::string>{"cn"});
  EXPECT_EQ(Codes("8.8.8.8"), std::vector<std::string>{"us"});
  EXPECT_EQ(Codes("8.8.8.200"), (std::vector<std::string>{"us", "ca"}));
  EXPECT_EQ(Codes("2400:3200::1"), std::vector<std::string>{"cn"});
  EXPECT_TRUE(Codes("9.9.9.9").empty());
  auto cn = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(cn.ok()) << cn.error();
  EXPECT_EQ((*cn)->Count(), 3);
  EXPECT_TRUE((*cn)->Match(IP("1.0.1.255")));
  EXPECT_TRUE((*cn)->Match(IP("2400:3200::9")));
  EXPECT_FALSE((*cn)->Match(IP("8.8.8.8")));
  EXPECT_FALSE((*cn)->Match(IpAddr()));
  EXPECT_EQ(LoadGeoIPMatcher("cn")->get(), cn->get());  // shared
  EXPECT_EQ((*LoadGeoIPMatcher("us"))->Count(), 2);
  EXPECT_EQ((*LoadGeoIPMatcher("ca"))->Count(), 1);
}

TEST_F(GeodataTest, AsnLookupAndUnknownKinds) {
  MMDBWriter w("GeoLite2-ASN");
  w.Insert(IpPrefix::Parse("8.8.8.0/24").value(),
           MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(uint32_t{15169})},
                                    {"autonomous_system_organization", "Google LLC"}}));
  ASSERT_TRUE(w.WriteFile(dir_ + "/ASN.mmdb"));
  ASSERT_FALSE(InitASN());
  EXPECT_EQ(Asn("8.8.8.8"), (std::pair<std::string, std::string>{"15169", "Google LLC"}));
  EXPECT_EQ(Asn("8.8.9.8"), (std::pair<std::string, std::string>{}));

  MMDBWriter other("Some-Other-Kind");
  other.Insert(IpPrefix::Parse("8.8.8.0/24").value(), MMDBValue("x"));
  ASSERT_TRUE(other.WriteFile(dir_ + "/ASN.mmdb"));
  ReloadASN();
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  EXPECT_EQ(Asn("8.8.8.8"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(Asn("8.8.8.8"), (std::pair<std::string, std::string>{}));
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unsupported ASN type: Some-Other-Kind"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace krav::component::geodata
