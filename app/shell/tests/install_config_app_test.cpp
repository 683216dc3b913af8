// A confirmed install-config link through the app controller and the real
// core: the subscription becomes a profile and is selected; a failed
// download adds nothing.
#include "../../core/tests/app_testing.hpp"

#include "l10n/l10n_delegate.hpp"
#include "shell/deep_link_controller.hpp"

namespace tarvix::shell {
namespace {

using namespace std::chrono_literals;

// YAML inside C strings: the \n and the two-space indents are part of the syntax, and the target
// of MATCH has to name the group, pick, exactly.
constexpr const char* kSubscription =
    "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: pick, type: select, proxies: [DIRECT, s1]}\nrules:\n  - MATCH,pick\n";

class InstallConfigApp : public core::testing::AppWorld {
 protected:
  // The English texts are loaded before the world is built, because the failure test compares the
  // dialog's title with the words "Add Profile".
  void SetUp() override {
    l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    AppWorld::SetUp();
    startCore();
  }
};

TEST_F(InstallConfigApp, TheSubscriptionIsAddedAndSelected) {
  fetcher.response = profiles::HttpResponse{.status = 200, .body = kSubscription, .headers = {}};
  // Two levels of result: the outer one is empty when the run gives no value within 60 s, the
  // inner one is the verdict of addProfileFromUrl.
  auto added = h.run(addProfileFromUrl(*app, *profiles, "http://127.0.0.1:9/sub.yaml?token=1"), 60s);
  ASSERT_TRUE(added && *added) << h.logText();
  // Comparing the whole vector also proves there was a single request and that the query with the
  // token was kept.
  EXPECT_EQ(fetcher.urls, std::vector<std::string>{"http://127.0.0.1:9/sub.yaml?token=1"});
  settleProfiles(1);
  auto list = h.container.read(state::profilesProvider);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "http://127.0.0.1:9/sub.yaml?token=1");
  EXPECT_EQ(h.container.read(state::currentProfileIdProvider), std::optional<std::int64_t>(list[0].id));
}

TEST_F(InstallConfigApp, AFailedDownloadAddsNothing) {
  fetcher.response = krav::Error::New("connection refused");
  auto added = h.run(addProfileFromUrl(*app, *profiles, "http://127.0.0.1:9/sub.yaml"), 60s);
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  // The condition never holds, so this pumps the full 300 ms and lets late work show up before the
  // checks for absence.
  h.pumpUntil([] { return false; }, 300ms);
  EXPECT_TRUE(h.container.read(state::profilesProvider).empty());
  EXPECT_FALSE(h.container.read(state::currentProfileIdProvider).has_value());
  // The guarded run shows the failure under the title.
  ASSERT_FALSE(h.notices.dialogs.empty()) << h.logText();
  // rfind from position 0 is a prefix test: the title stands before the bar, the message after it.
  EXPECT_EQ(h.notices.dialogs.back().rfind("Add Profile|", 0), 0u) << h.notices.dialogs.back();
  EXPECT_NE(h.notices.dialogs.back().find("connection refused"), std::string::npos) << h.notices.dialogs.back();
}

}  // namespace
}  // namespace tarvix::shell
