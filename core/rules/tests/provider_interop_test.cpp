// An HTTP rule provider against nginx serving a folder on loopback.
#include "rules/provider/provider.hpp"

#include "common/structure/yaml.hpp"
#include "component/cachefile/cachefile.hpp"
#include "rules/parser.hpp"
#include "rules/provider/bundle.hpp"
#include "rules/tests/rule_test_util.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace krav::rules::provider {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::kNginx;

::krav::Status Await(awaitable<::krav::Status> op) {
  // Turns the coroutine into a plain call, so the effects of a load can be asserted on the next
  // line.
  auto f = testsupport::Start(std::move(op));
  return testsupport::Get(f);
}

// Matches on the host alone: the helper is empty, so no resolver or process lookup is supplied.
bool MatchHost(RuleProvider& p, std::string_view host) {
  Metadata m;
  m.Host = std::string(host);
  return p.Match(m, {});
}

// Counts rule-update announcements from whichever provider sends them. Create it before the first
// load, or that load's announcement is missed. The lock allows the callback to run on another
// thread than the test.
class Heard {
 public:
  Heard() {
    closer_ = tunnel::RuleUpdateCallback().Register([this](tunnel::RuleProviderPtr) {
      std::lock_guard l(mu_);
      ++n_;
      cv_.notify_all();
    });
  }
  // Unregisters before the members are destroyed, because the callback holds this.
  ~Heard() { (void)closer_->Close(); }
  bool WaitFor(int n) {
    std::unique_lock l(mu_);
    // The count is cumulative and tested before sleeping, so an announcement that came earlier
    // satisfies the wait. False means the time ran out.
    return cv_.wait_for(l, testsupport::kWait, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  utils::Callback<tunnel::RuleProviderPtr>::Closer closer_;
};

TEST(RuleProviderHttp, DownloadsHonoursETagAndKeepsTheGoodCopy) {
  if (!testsupport::HaveProgram(kNginx)) GTEST_SKIP() << "nginx is not installed (nginx-light)";
  runtime::Start();
  TempHome home(false);
  testsupport::TempDir peerDir("krav-nginx");
  // Group and others may read and enter the folder, so a server process under another account can
  // still serve from it.
  fs::permissions(peerDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.Start(peerDir.path())) << ReadFile(peerDir / "error.log");
  nginx.Serve("set.yaml", "payload:\n  - ab.cd\n");

  structure::Map settings =
      structure::ReadYAML("{type: http, behavior: domain, path: rules/web.yaml, url: '" + nginx.Url("set.yaml") + "'}")
          .value()
          .AsMap();
  auto r = ParseRuleProvider("web", settings, RuleFactory(nullptr), MakeBundleFile);
  ASSERT_TRUE(r.ok()) << r.error();
  // The concrete type is needed to reach the vehicle, where the status hook is installed.
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(*r);
  ASSERT_TRUE(p);
  auto* vehicle = dynamic_cast<component::resource::HTTPVehicle*>(p->Vehicle().get());
  ASSERT_NE(vehicle, nullptr);
  vehicle->SetCacheFile(component::cachefile::CacheFile::Open(home.Dir() + "/cache.db"));
  // Guards the status list, which the response hook writes and the test reads.
  std::mutex mu;
  std::vector<int> statuses;
  vehicle->SetInRead([&mu, &statuses](const component::http::Response& resp) {
    std::lock_guard l(mu);
    statuses.push_back(resp.StatusCode);
  });
  auto lastStatus = [&mu, &statuses] {
    std::lock_guard l(mu);
    // 0 stands for no response so far and cannot be mistaken for an HTTP status.
    return statuses.empty() ? 0 : statuses.back();
  };
  const std::string local = home.Dir() + "/rules/web.yaml";

  Heard heard;
  ASSERT_TRUE(Await(p->Initial()).ok());
  EXPECT_TRUE(MatchHost(*p, "ab.cd"));
  EXPECT_EQ(ReadFile(local), "payload:\n  - ab.cd\n");
  ASSERT_TRUE(heard.WaitFor(1));

  // Unchanged on the server: a conditional request answered 304.
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(lastStatus(), 304);

  // New content: downloaded, stored, installed, announced.
  nginx.Serve("set.yaml", "payload:\n  - ef.gh\n  - ij.kl\n");
  // The served list replaces the old one rather than adding to it: two entries are counted and
  // ab.cd no longer matches.
  ASSERT_TRUE(Await(p->Update()).ok());
  EXPECT_EQ(lastStatus(), 200);
  EXPECT_EQ(p->Count(), 2);
  EXPECT_TRUE(MatchHost(*p, "ef.gh"));
  EXPECT_FALSE(MatchHost(*p, "ab.cd"));
  EXPECT_EQ(ReadFile(local), "payload:\n  - ef.gh\n  - ij.kl\n");
  ASSERT_TRUE(heard.WaitFor(2));

  // An empty body, a page that is no rule set, a missing file: each fails,
  // and both the installed content and the local copy stay.
  for (std::string bad : {std::string(), std::string("<html><body>maintenance</body></html>\n")}) {
    nginx.Serve("set.yaml", bad);
    EXPECT_FALSE(Await(p->Update()).ok());
    EXPECT_TRUE(MatchHost(*p, "ef.gh"));
    EXPECT_EQ(ReadFile(local), "payload:\n  - ef.gh\n  - ij.kl\n");
  }
  // Removing the served file makes the next request a 404, a failure by status rather than by
  // content.
  fs::remove(peerDir / "www" / "set.yaml");
  EXPECT_FALSE(Await(p->Update()).ok());
  EXPECT_EQ(lastStatus(), 404);
  EXPECT_TRUE(MatchHost(*p, "ef.gh"));
  EXPECT_EQ(ReadFile(local), "payload:\n  - ef.gh\n  - ij.kl\n");
  // Still the two announcements from the successful loads; the failed updates add none.
  EXPECT_EQ(heard.Count(), 2);

  // A new provider over the same local copy starts from it without a download.
  auto again = ParseRuleProvider("web2", settings, RuleFactory(nullptr), MakeBundleFile);
  ASSERT_TRUE(again.ok());
  // The settings name the same local path and the server no longer has the file, so a match on
  // ij.kl can only come from the copy left by the last good update.
  ASSERT_TRUE(Await((*again)->Initial()).ok());
  EXPECT_TRUE(MatchHost(**again, "ij.kl"));
  (void)p->Close();
}

}  // namespace
}  // namespace krav::rules::provider
