// GEOSITE, GEOIP and IP-ASN rules through the real core: the caller starts
// KravCore with a home directory that lacks the geo files (and holds a broken
// ASN database); the core fetches them once from a loopback nginx named in
// geox-url, and curl's requests through the mixed port are routed as the
// files say (names mapped to loopback addresses by hosts).
#include "caller/caller.hpp"
#include "bridge/tests/core_session.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "testing/files.hpp"
#include "testing/geodata_files.hpp"
#include "testing/http_server.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace krav::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using caller::Caller;
using component::geodata::testing::MMDBValue;
using component::geodata::testing::MMDBWriter;
using testsupport::TempDir;
using testsupport::WriteFile;
using D = testsupport::router::Domain;

constexpr std::string_view kBody = "geo body";

using testing_session::Json;

class GeodataEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
    if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    // One port on four loopback addresses.
    ASSERT_TRUE(nginx_.Start(web_.path(), "server {{ listen 127.0.0.1:{port}; listen 127.0.0.2:{port}; "
                                          "listen 127.0.0.3:{port}; listen 127.0.0.4:{port}; root {root}; }}"));
    const fs::path www = nginx_.Www();
    WriteFile(www / "index.html", std::string(kBody));
    testsupport::WriteBytes((www / "GeoSite.dat").string(),
                            testsupport::GeoSiteBytes({{"cn",
                                                        {{D::RootDomain, "site.cn", {}},
                                                         {D::Full, "ads.site.cn", {"ads"}}}}}));
    // "cn" must be present for the file to pass verification.
    testsupport::WriteBytes((www / "GeoIP.dat").string(),
                            testsupport::GeoIPBytes({{"cn", {"10.0.0.0/8"}}, {"bl", {"127.0.0.2/32"}}}));
    MMDBWriter country("Yuld-geoip0");
    country.Insert(IpPrefix::Parse("127.0.0.2/32").value(), MMDBValue("BL"));
    ASSERT_TRUE(country.WriteFile((www / "Country.mmdb").string()));
    MMDBWriter asn("GeoLite2-ASN");
    asn.Insert(IpPrefix::Parse("127.0.0.3/32").value(),
               MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(uint32_t{64500})},
                                        {"autonomous_system_organization", "Example"}}));
    ASSERT_TRUE(asn.WriteFile((www / "ASN.mmdb").string()));
    // A broken ASN database in the home: verified, removed, fetched again.
    WriteFile(home_ / "ASN.mmdb", "not a database");

    caller::Options options;
    options.corePath = KRAV_CORE_PATH;
    options.outputFile = (out_ / "core.log").string();
    auto started = Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", ""}};
    ASSERT_EQ(Call("initVorta", Json(init)).data, boost::json::value(true));
    mixedPort_ = testsupport::FreeLoopbackPort();
  }
  void TearDown() override {
    if (core_) {
      EXPECT_EQ(core_->Stop(10s), 0);
    }
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
  }

  caller::Reply Call(std::string_view method, const boost::json::value& data = nullptr) {
    auto r = core_->Call(method, data, 120s);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : caller::Reply{};
  }

  std::string Apply(bool geodataMode, const std::string& rules) {
    WriteFile(home_ / "config.yaml",
              fmt::format(R"(mixed-port: {0}
allow-lan: false
mode: rule
log-level: info
geodata-mode: {1}
geox-url:
  geoip: "{2}"
  geosite: "{3}"
  mmdb: "{4}"
  asn: "{5}"
hosts:
  www.site.cn: 127.0.0.1
  ads.site.cn: 127.0.0.1
  blocked.example: 127.0.0.2
  asn.example: 127.0.0.3
  plain.example: 127.0.0.4
rules:
{6}  - MATCH,DIRECT
)",
                          mixedPort_, geodataMode ? "true" : "false", nginx_.Url("GeoIP.dat"),
                          nginx_.Url("GeoSite.dat"), nginx_.Url("Country.mmdb"), nginx_.Url("ASN.mmdb"), rules));
    auto r = Call("setupConfig", Json(boost::json::object{}));
    return r.Text();
  }

  // Whether curl got the page of name through the mixed port.
  bool Fetch(const std::string& name) {
    auto r = testsupport::RunCommand(fmt::format("curl -s -m 10 -x http://127.0.0.1:{} http://{}:{}/index.html",
                                                 mixedPort_, name, nginx_.Port()),
                                     20);
    return r.exitCode == 0 && r.out == kBody;
  }

  TempDir web_{"krav-geo-web"};
  TempDir out_{"krav-geo-out"};
  TempDir home_{"krav-geo-home"};
  testsupport::Nginx nginx_;
  uint16_t mixedPort_ = 0;
  std::unique_ptr<Caller> core_;
};

TEST_F(GeodataEndToEnd, RulesRouteAsTheFetchedFilesSay) {
  const std::string rules = "  - GEOSITE,cn@ads,REJECT\n"
                            "  - GEOSITE,cn,DIRECT\n"
                            "  - GEOIP,bl,REJECT\n"
                            "  - IP-ASN,64500,REJECT\n";
  // Every address serves the page when asked directly.
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    auto direct = testsupport::RunCommand(fmt::format("curl -s -m 10 http://{}:{}/index.html", ip, nginx_.Port()));
    ASSERT_EQ(direct.out, kBody) << ip;
  }
  ASSERT_EQ(Apply(true, rules), "");
  ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  EXPECT_TRUE(Fetch("www.site.cn"));
  EXPECT_FALSE(Fetch("ads.site.cn"));
  EXPECT_FALSE(Fetch("blocked.example"));  // GeoIP.dat
  EXPECT_FALSE(Fetch("asn.example"));
  EXPECT_TRUE(Fetch("plain.example"));
  EXPECT_EQ(nginx_.Hits("GeoSite.dat", 1), 1);
  EXPECT_EQ(nginx_.Hits("GeoIP.dat", 1), 1);
  EXPECT_EQ(nginx_.Hits("ASN.mmdb", 1), 1);  // the broken copy was replaced
  EXPECT_EQ(nginx_.Hits("Country.mmdb"), 0);

  // The country database now (its code "BL" compared ignoring case); the
  // files already verified are not fetched again.
  ASSERT_EQ(Apply(false, rules), "");
  EXPECT_FALSE(Fetch("blocked.example"));
  EXPECT_TRUE(Fetch("www.site.cn"));
  EXPECT_TRUE(Fetch("plain.example"));
  EXPECT_EQ(nginx_.Hits("Country.mmdb", 1), 1);
  EXPECT_EQ(nginx_.Hits("GeoSite.dat", 1), 1);
  EXPECT_EQ(nginx_.Hits("ASN.mmdb", 1), 1);
}

// The app's refresh of one database: unchanged content writes nothing and
// keeps the reader; a new GeoSite list decides the very next request.
TEST_F(GeodataEndToEnd, UpdatedDatabasesDecideTheNextRequest) {
  ASSERT_EQ(Apply(false, "  - GEOSITE,cn,REJECT\n  - GEOIP,bl,REJECT\n"), "");
  ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  EXPECT_FALSE(Fetch("www.site.cn"));
  EXPECT_FALSE(Fetch("blocked.example"));
  EXPECT_TRUE(Fetch("plain.example"));

  // The country database as the core stored it.
  std::string mmdb;
  for (const auto& e : fs::directory_iterator(home_.path()))
    if (e.path().extension() == ".mmdb" || e.path().extension() == ".yulddb") {
      if (e.path().filename() != "ASN.mmdb") mmdb = e.path().filename().string();
    }
  ASSERT_FALSE(mmdb.empty());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(home_ / mmdb, old);
  auto loads = [this] {
    const std::string out = testsupport::ReadFile(out_ / "core.log");
    int n = 0;
    for (size_t at = out.find("Load MMDB file"); at != std::string::npos; at = out.find("Load MMDB file", at + 1)) ++n;
    return n;
  };
  const int before = loads();
  EXPECT_GE(before, 1);
  auto update = [this](const char* type, const std::string& name) {
    return Call("updateGeoData", Json(boost::json::object{{"geo-type", type}, {"geo-name", name}})).Text();
  };
  EXPECT_EQ(update("MMDB", mmdb), "");
  EXPECT_EQ(fs::last_write_time(home_ / mmdb), old);
  EXPECT_FALSE(Fetch("blocked.example"));
  EXPECT_EQ(loads(), before);

  // A list without site.cn: the request that was refused goes direct.
  nginx_.Serve("GeoSite.dat", testsupport::GeoSiteBytes({{"cn", {{D::RootDomain, "other.cn", {}}}}}));
  EXPECT_EQ(update("GEOSITE", "GeoSite.dat"), "");
  EXPECT_TRUE(Fetch("www.site.cn"));
  EXPECT_FALSE(Fetch("blocked.example"));

  // A bad download changes nothing.
  nginx_.Serve("GeoSite.dat", "not a geosite file");
  EXPECT_EQ(update("GEOSITE", "GeoSite.dat").rfind("invalid GeoSite database file: ", 0), 0u);
  EXPECT_TRUE(Fetch("www.site.cn"));
}

}  // namespace
}  // namespace krav::bridge
