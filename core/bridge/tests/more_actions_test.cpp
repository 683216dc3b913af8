// The proxy, traffic, connection, file, geo and log actions against the real
// KravCore, driven through the caller; no configuration is needed here.
#include "core_session.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using caller::Reply;
using testsupport::TempDir;
using testsupport::WriteFile;
using testing_session::Json;
namespace fs = std::filesystem;

class MoreActions : public testing_session::CoreSession {
 protected:
  std::string NotSafe(std::string_view path) {
    return "path is not subpath of home directory or SAFE_PATHS: " + std::string(path) + " \n allowed paths: [" +
           home_.path().string() + "]";
  }
};

TEST_F(MoreActions, TrafficIsTextOfDownThenUp) {
  for (auto method : {"getTraffic", "getTotalTraffic"}) {
    for (bool onlyProxy : {false, true}) {
      auto parsed = boost::json::parse(Text(method, onlyProxy));
      ASSERT_TRUE(parsed.is_object()) << method;
      auto& o = parsed.as_object();
      ASSERT_EQ(o.size(), 2u);
      EXPECT_EQ(o.begin()->key(), "down");
      EXPECT_EQ((o.begin() + 1)->key(), "up");
    }
  }
  EXPECT_EQ(Call("resetTraffic").data, boost::json::value(true));
}

TEST_F(MoreActions, WrongDataTypeIsAnInternalPanic) {
  Reply r = Call("getTraffic", "true");
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.Text().rfind("internal panic: ", 0), 0u) << r.Text();
}

TEST_F(MoreActions, ConnectionsAndMemory) {
  auto snapshot = boost::json::parse(Text("getConnections"));
  ASSERT_TRUE(snapshot.is_object());
  for (auto key : {"downloadTotal", "uploadTotal", "connections", "memory"})
    EXPECT_TRUE(snapshot.as_object().contains(key)) << key;
  EXPECT_EQ(Call("closeConnection", "no-such-id").data, boost::json::value(false));
  EXPECT_EQ(Call("closeConnections").data, boost::json::value(true));
  EXPECT_EQ(Call("resetConnections").data, boost::json::value(true));
  std::string memory = Text("getMemory");
  ASSERT_FALSE(memory.empty());
  EXPECT_GT(std::stoull(memory), 0u);
}

TEST_F(MoreActions, UnknownProxiesAndGroups) {
  std::string delay = Text("asyncTestDelay", Json({{"proxy-name", "nowhere"}, {"timeout", 1000}}));
  EXPECT_EQ(delay, R"({"url":"","name":"nowhere","value":-1})");
  EXPECT_EQ(Text("asyncTestDelay", "not json"), "");
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "nothing"}, {"proxy-name", "x"}})), "Not found group");
  // No "delay" event is raised for a proxy that does not exist; the reply
  // above came after the test, so an event would already be here.
  EXPECT_EQ(core_->EventCount("delay"), 0u);
  EXPECT_EQ(Text("getExternalProvider", "absent"), "");
  auto providers = boost::json::parse(Text("getExternalProviders"));
  EXPECT_TRUE(providers.is_null() || (providers.is_array() && providers.as_array().empty())) << boost::json::serialize(providers);
  EXPECT_EQ(Text("updateExternalProvider", "absent"), "external provider is not exist");
  EXPECT_EQ(Text("sideLoadExternalProvider", Json({{"providerName", "absent"}, {"data", "x"}})),
            "external provider is not exist");
  EXPECT_NE(Text("sideLoadExternalProvider", Json({{"providerName", "absent"}, {"data", 5}})), "");
}

TEST_F(MoreActions, CountryCodeOfNoAddressIsEmpty) {
  EXPECT_EQ(Text("getCountryCode", "not an address"), "");
  EXPECT_EQ(Text("getCountryCode", "127.0.0.1"), "");
  EXPECT_EQ(Text("getProxyExitCountry", Json({{"proxy-name", "nowhere"}})), "");
  EXPECT_EQ(Text("getProxyExitCountry", Json({{"proxy-name", "REJECT"}, {"timeout", 2000}})), "");
}

TEST_F(MoreActions, GeoDataUpdates) {
  EXPECT_EQ(Text("updateGeoData", Json({{"geo-type", "geoip"}, {"geo-name", "geoip.dat"}})), "");
  TempDir elsewhere{"krav-more-else"};
  std::string outside = (elsewhere / "geoip.dat").string();
  EXPECT_EQ(Text("updateGeoData", Json({{"geo-type", "GEOIP"}, {"geo-name", outside}})), NotSafe(outside));
  std::string failed = Text("updateGeoData", Json({{"geo-type", "MMDB"}, {"geo-name", "country.mmdb"}}));
  EXPECT_EQ(failed.rfind("can't download MMDB database file: ", 0), 0u) << failed;
  EXPECT_NE(Text("updateGeoData", Json({{"geo-type", 1}})), "");
}

TEST_F(MoreActions, DeleteFileStaysInsideTheHomeDirectory) {
  fs::create_directories(home_ / "profiles" / "deep");
  WriteFile(home_ / "profiles" / "deep" / "a.yaml", "a");
  WriteFile(home_ / "single.txt", "b");
  TempDir elsewhere{"krav-more-else"};
  WriteFile(elsewhere / "keep.txt", "keep");
  fs::create_directory_symlink(elsewhere.path(), home_ / "link-out");
  std::string outside = (elsewhere / "keep.txt").string();

  struct Case {
    std::string path;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"missing.txt", ""},
      {"profiles", ""},
      {"single.txt", ""},
      {(home_ / "missing" / "x").string(), ""},
      {"", NotSafe("")},
      {".", NotSafe(".")},
      {home_.path().string(), NotSafe(home_.path().string())},
      {"../" + elsewhere.path().filename().string(), NotSafe("../" + elsewhere.path().filename().string())},
      {outside, NotSafe(outside)},
      {"link-out/keep.txt", NotSafe("link-out/keep.txt")},
      {"link-out", NotSafe("link-out")},
  };
  for (const auto& c : cases) EXPECT_EQ(Text("deleteFile", boost::json::value(c.path)), c.reply) << "path " << c.path;
  EXPECT_FALSE(fs::exists(home_ / "profiles"));
  EXPECT_FALSE(fs::exists(home_ / "single.txt"));
  EXPECT_TRUE(fs::exists(home_.path()));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(MoreActions, LogForwarding) {
  auto isForceGc = [](const caller::Event& e) {
    return e.data.is_object() && e.data.as_object().contains("Payload") &&
           e.data.as_object().at("Payload") == boost::json::value("[APP] request force GC");
  };
  auto kept = [&] {
    size_t n = 0;
    for (const auto& e : core_->Events("log")) n += isForceGc(e);
    return n;
  };
  EXPECT_EQ(Call("startLog").data, boost::json::value(true));
  EXPECT_EQ(Call("startLog").data, boost::json::value(true));
  Call("forceGc");
  auto event = core_->WaitEvent("log", 10s, isForceGc);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->data.as_object().at("LogLevel"), boost::json::value("info"));
  // A second forced collection marks the end: only its copy may follow.
  Call("forceGc");
  ASSERT_TRUE(core_->WaitEvent("log", 10s, isForceGc).has_value());
  EXPECT_EQ(kept(), 0u) << "each event arrives once";

  EXPECT_EQ(Call("stopLog").data, boost::json::value(true));
  Call("forceGc");
  EXPECT_EQ(Call("startLog").data, boost::json::value(true));
  Call("forceGc");
  ASSERT_TRUE(core_->WaitEvent("log", 10s, isForceGc).has_value());
  Call("forceGc");
  ASSERT_TRUE(core_->WaitEvent("log", 10s, isForceGc).has_value());
  EXPECT_EQ(kept(), 0u) << "nothing logged while stopped arrives";
}

}  // namespace
}  // namespace krav::bridge

namespace krav::bridge {
namespace {

TEST_F(MoreActions, MoreDelayTestsThanTheBatchRunsAtOnceAllReply) {
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    boost::json::object params{{"proxy-name", "p" + std::to_string(i)}, {"timeout", 1000}};
    auto id = core_->Send("asyncTestDelay", Json(params));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = core_->WaitReply(ids[i], 20s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto delay = boost::json::parse(r->Text());
    EXPECT_EQ(delay.as_object().at("name"), boost::json::value("p" + std::to_string(i)));
    EXPECT_EQ(delay.as_object().at("value"), boost::json::value(-1));
  }
}

}  // namespace
}  // namespace krav::bridge
