// The HTTP vehicle and the fetcher against a real nginx serving a folder:
// nginx sends ETags and answers If-None-Match with 304 on its own.
#include "component/resource/fetcher.hpp"
#include "component/resource/vehicle.hpp"

#include "component/cachefile/cachefile.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace krav::component::resource {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;
using ::krav::RunSync;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::kNginx;

// Accepts content that starts with "ok:" and returns it whole, prefix included, so a parsed value
// can be compared directly with the served bytes. substr clamps to the length, so content shorter
// than three characters is rejected rather than throwing.
Result<std::string> ParseOk(std::string_view content) {
  if (content.substr(0, 3) != "ok:") return errorf("bad content");
  return std::string(content);
}

TEST(ResourceInterop, NginxETagsAndUpdates) {
  if (!testsupport::HaveProgram(kNginx)) GTEST_SKIP() << "nginx is not installed (apt-get install nginx-light)";
  TempDir dir;
  testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir.path())) << ReadFile(dir / "error.log");
  auto served = dir / "www" / "rules.txt";
  WriteFile(served, "ok:first");

  auto cache = cachefile::CacheFile::Open((dir / "cache.db").string());
  auto local = dir / "providers" / "rules.txt";
  // Nothing in the test creates the providers folder, so the first download has to make it before
  // it can store the local copy.
  auto vehicle = NewHTTPVehicle(nginx.Url("rules.txt"), local.string(), "", {}, 5s, 0);
  vehicle->SetCacheFile(cache);
  std::mutex mu;
  std::vector<std::string> seen;
  Fetcher<std::string>::OnUpdate onUpdate = [&](const std::string& v) {
    // The callback and the final check of seen take the same lock, so the check holds whichever
    // thread delivers an update.
    std::lock_guard l(mu);
    seen.push_back(v);
  };
  Fetcher<std::string> f("nginx", 0s, vehicle, nullptr, ParseOk, onUpdate);

  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:first"));
  EXPECT_EQ(ReadFile(local), "ok:first");
  // The record is looked up by URL. nginx chooses the tag, so only its presence is checked, while
  // the hash must be that of the downloaded body.
  auto rec = cache->GetETagWithHash(nginx.Url("rules.txt"));
  EXPECT_FALSE(rec.ETag.empty());
  EXPECT_EQ(rec.Hash, utils::MakeHash("ok:first"));

  // Unchanged on the server: a conditional request, answered with 304.
  std::vector<int> statuses;
  // Installed after Initial, so the 200 of the first download is not in the list and the next pull
  // must add exactly one 304.
  vehicle->SetInRead([&statuses](const http::Response& resp) { statuses.push_back(resp.StatusCode); });
  auto same = RunSync(f.Update());
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_TRUE(same->unchanged);
  EXPECT_EQ(statuses, std::vector<int>{304});

  // Changed on the server (another size, so another tag).
  WriteFile(served, "ok:second version");
  auto changed = RunSync(f.Update());
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->value, std::optional<std::string>("ok:second version"));
  EXPECT_EQ(ReadFile(local), "ok:second version");

  // Broken, emptied or gone on the server: the good copy stays.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file is removed
    std::string error;
  } cases[] = {
      {"unparsable", std::string("garbage, not a list"), "bad content"},
      {"empty", std::string(), "empty response body"},
      {"removed", std::nullopt, "404 Not Found"},
  };
  // The cases run in order on the same served file and the same fetcher. After each one the local
  // copy must still be the second version, which shows that a body is parsed before it may replace
  // the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) WriteFile(served, *c.content);
    else fs::remove(served);
    auto bad = RunSync(f.Update());
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().Message().find(c.error), std::string::npos) << bad.error().Message();
    EXPECT_EQ(ReadFile(local), "ok:second version");
  }
  std::lock_guard l(mu);
  // Two entries for six loads: neither the 304 nor the three failures reached the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"ok:first", "ok:second version"}));
}

}  // namespace
}  // namespace krav::component::resource
