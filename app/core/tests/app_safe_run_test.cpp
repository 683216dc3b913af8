// A guarded run that fails with a subscription URL in its error text, with
// the real core behind the controller: the warning in the in-app log and
// the text the user sees keep the title and the error but not the token
// or the user part of the URL.
#include "app_testing.hpp"

#include "profiles/subscription.hpp"

#include <algorithm>

namespace tarvix::core::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "http://alice:pw9@127.0.0.1:9/sub.yaml?token=s3cret";

QCoro::Task<krav::Status> downloadProfile(profiles::Profiles& profiles, std::string url) {
  auto fresh = profiles::newProfile(std::move(url));
  if (!fresh) co_return fresh.error();
  auto loaded = co_await profiles.updateProfileFromUrl(*fresh);
  if (!loaded) co_return loaded.error();
  co_return krav::Status{};
}

class SafeRunApp : public AppWorld {};

TEST_F(SafeRunApp, AFailureCarryingAUrlIsRedacted) {
  startCore();
  std::function<QCoro::Task<krav::Status>()> task = [this] { return downloadProfile(*profiles, kUrl); };
  struct Case {
    bool silent;
    std::vector<std::string>* shown;
  };
  for (const Case& c : {Case{false, &h.notices.dialogs}, Case{true, &h.notices.notified}}) {
    h.appLogs.clear();
    // The fetcher hands its answer over: one per run.
    fetcher.response = krav::Error::New(std::string("download of ") + kUrl + " failed");
    auto ran = h.run(app->controllerSafeRun(task, std::nullopt, "Add Profile", c.silent), 30s);
    ASSERT_TRUE(ran) << h.logText();
    EXPECT_FALSE(*ran);
    auto warning = std::find_if(h.appLogs.begin(), h.appLogs.end(),
                                [](const std::string& line) { return line.find(" ===> ") != std::string::npos; });
    ASSERT_NE(warning, h.appLogs.end()) << h.logText();
    EXPECT_EQ(warning->rfind("[APP] Add Profile ===> download of http://", 0), 0u) << *warning;
    ASSERT_FALSE(c.shown->empty());
    for (const std::string& text : {*warning, c.shown->back()}) {
      EXPECT_NE(text.find("127.0.0.1:9/sub.yaml"), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("pw9"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tarvix::core::testing
