// Test support of the profiles: the real core behind a controller, the
// codec over the controller's device key, and the profile service with a
// fetcher of the test's choice.
#pragma once

#include "core/tests/core_testing.hpp"
#include "database/database.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "profiles/subscription.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace tarvix::profiles::testing {

using namespace core::testing;
namespace ts = krav::testsupport;

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// curl with the arguments (a bounded run); its output, errors included.
inline std::string curl(const std::string& args) {
  FILE* p = ::popen(("curl -sS --max-time 20 " + args + " 2>&1").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A fetcher that hands out what the test says, running a hook first.
class ScriptedFetcher final : public HttpFetcher {
 public:
  QCoro::Task<krav::Result<HttpResponse>> get(std::string url) override {
    urls.push_back(url);
    if (beforeAnswer) beforeAnswer();
    co_return response;
  }
  krav::Result<HttpResponse> response = HttpResponse{};
  std::function<void()> beforeAnswer;
  std::vector<std::string> urls;
};

class ProfilesWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // Providers the app keeps watched; here the test holds them.
    h.subs.push_back(h.container.listen(state::currentProfileIdProvider,
                                        state::Listener<std::optional<std::int64_t>>([](auto&, auto&) {})));
    h.subs.push_back(h.container.listen(state::profilesProvider,
                                        state::Listener<std::vector<foundation::Profile>>([](auto&, auto&) {})));
    controller = std::make_unique<core::CoreController>(h.services, serviceManager, realCoreOptions());
    codec = std::make_unique<DataCodec>([this]() -> std::optional<DataCodec::Key> {
      if (auto k = h.deviceKey.key()) return *k;
      return controller->loadDeviceDataKey();
    });
    fetcher = std::make_unique<QtHttpFetcher>([](std::string_view) { return std::string("DIRECT"); },
                                              [] { return std::string("Tessarvind/v1 vorta-zeph Platform/windows"); },
                                              limits);
  }
  void TearDown() override {
    if (controller) h.run(controller->launcher().shutdownConnector());
    h.subs.clear();
  }
  ~ProfilesWorld() override { db->close(); }
  // The profiles list once the database's stream agrees with it.
  bool settled(std::size_t count) {
    return h.pumpUntil([&] { return h.container.read(state::profilesProvider).size() == count; }, 10s);
  }
  void startCore() {
    ASSERT_TRUE(h.run(controller->connectCore()));
    ASSERT_EQ(h.container.read(state::coreStatusProvider), foundation::CoreStatus::connected) << h.logText();
    auto st = h.run(controller->initCore());
    ASSERT_TRUE(st && *st);
  }
  Profiles makeProfiles(HttpFetcher& http) {
    return Profiles(ProfileServices{h.container, *controller, *codec, h.paths, h.logger, http, db.get(),
                                    [this] { ++applyRequests; }, [this] { ++stopRequests; }});
  }
  std::string home() { return *h.paths.homeDirPath(); }

  ts::TempDir dbDir{"tarvix-profiles-db"};
  std::unique_ptr<database::AppDatabase> db = std::make_unique<database::AppDatabase>(
      [p = (dbDir / "database.sqlite").string()] { return krav::Result<std::string>(p); });
  Harness h{false, {state::appDatabaseProvider.overrideWithValue(db.get())}};
  core::FixedServiceManager serviceManager;
  std::unique_ptr<core::CoreController> controller;
  std::unique_ptr<DataCodec> codec;
  DownloadLimits limits;
  std::unique_ptr<QtHttpFetcher> fetcher;
  int applyRequests = 0, stopRequests = 0;
};

}  // namespace tarvix::profiles::testing
