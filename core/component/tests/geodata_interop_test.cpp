// The first download of the geo files from a loopback nginx: only a 2xx
// answer is written, the file appears whole or not at all, and a copy
// fetched after a failed verification is verified too.
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "testing/files.hpp"
#include "testing/geodata_files.hpp"
#include "testing/http_server.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace krav::component::geodata {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;
using D = testsupport::router::Domain;

using testsupport::Nginx;

TEST(GeodataDownload, StatusVerificationAndWholeFiles) {
  if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
  testsupport::TempDir web("krav-geo-web"), home("krav-geo-home");
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(web.path()));
  const std::string saved = homePaths().HomeDir();
  homePaths().SetHomeDir(home.path().string());
  ClearGeoSiteCache();
  ClearGeoIPCache();
  const fs::path site = home.path() / "GeoSite.dat";

  // A 404 writes nothing.
  auto siteFrom = [](std::string url) {
    GeoURLs u;
    u.GeoSite = std::move(url);
    return u;
  };
  SetURLs(siteFrom(nginx.Url("missing.dat")));
  Error err = InitGeoSite();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("can't download GeoSite.dat: unexpected HTTP status 404", 0), 0u) << err.Message();
  EXPECT_FALSE(fs::exists(site));

  // Something that is not a GeoSite file: fetched, refused, fetched again,
  // refused again, and not left behind.
  WriteFile(nginx.Www() / "junk.dat", "not a geosite file");
  SetURLs(siteFrom(nginx.Url("junk.dat")));
  err = InitGeoSite();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("downloaded GeoSite.dat is invalid"), std::string::npos) << err.Message();
  EXPECT_EQ(nginx.Hits("junk.dat", 2), 2);
  EXPECT_FALSE(fs::exists(site));

  // A good file: fetched once, then only checked.
  testsupport::WriteBytes((nginx.Www() / "GeoSite.dat").string(),
                          testsupport::GeoSiteBytes({{"cn", {{D::RootDomain, "site.cn", {}}}}}));
  SetURLs(siteFrom(nginx.Url("GeoSite.dat")));
  EXPECT_FALSE(InitGeoSite());
  EXPECT_FALSE(InitGeoSite());
  EXPECT_EQ(nginx.Hits("GeoSite.dat", 1), 1);
  EXPECT_TRUE(fs::exists(site));
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename(), "GeoSite.dat");  // no temporary file stays
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("www.site.cn"));

  SetURLs({});
  ClearGeoSiteCache();
  homePaths().SetHomeDir(saved);
}

// The test databases are what libmaxminddb's own lookup tool reads: one
// file per database type the readers know.
TEST(GeodataMmdbWriter, MmdblookupReadsEveryKind) {
  if (!testsupport::HaveProgram("/usr/bin/mmdblookup")) GTEST_SKIP() << "mmdblookup is not installed (mmdb-bin)";
  using testing::MMDBValue;
  using testing::MMDBWriter;
  testsupport::TempDir dir("krav-geo-mmdb");
  struct Case {
    const char* type;
    MMDBValue value;
    const char* want;  // in mmdblookup's output
  } cases[] = {
      {"GeoLite2-Country", MMDBValue(MMDBValue::Map{{"country", MMDBValue(MMDBValue::Map{{"iso_code", "DE"}})}}),
       "\"DE\" <utf8_string>"},
      {"sing-geoip", MMDBValue("CN"), "\"CN\" <utf8_string>"},
      {"Yuld-geoip0", MMDBValue(MMDBValue::List{"cn", "hk"}), "\"hk\" <utf8_string>"},
      {"GeoLite2-ASN",
       MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(uint32_t{15169})},
                                {"autonomous_system_organization", "Google LLC"}}),
       "15169 <uint32>"},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)",
       MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(uint32_t{13335})}}), "13335 <uint32>"},
      {"ipinfo generic_asn_free.mmdb", MMDBValue(MMDBValue::Map{{"asn", "AS64500"}, {"name", "Example"}}),
       "\"AS64500\" <utf8_string>"},
  };
  for (const auto& c : cases) {
    MMDBWriter w(c.type);
    w.Insert(IpPrefix::Parse("5.5.5.0/24").value(), c.value);
    const std::string file = (dir.path() / "t.mmdb").string();
    ASSERT_TRUE(w.WriteFile(file));
    auto hit = testsupport::RunCommand("mmdblookup --file " + file + " --ip 5.5.5.5 2>&1");
    EXPECT_EQ(hit.exitCode, 0) << c.type << hit.out;
    EXPECT_NE(hit.out.find(c.want), std::string::npos) << c.type << hit.out;
    auto meta = testsupport::RunCommand("mmdblookup --file " + file + " --ip 5.5.5.5 --verbose 2>&1");
    EXPECT_NE(meta.out.find(c.type), std::string::npos) << meta.out;
    auto miss = testsupport::RunCommand("mmdblookup --file " + file + " --ip 6.6.6.6 2>&1");
    EXPECT_NE(miss.out.find("Could not find an entry"), std::string::npos) << c.type << miss.out;
  }
}

}  // namespace
}  // namespace krav::component::geodata
