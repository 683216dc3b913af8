// The ticket and referral pages' tests: the fake panel, memory stores with
// a cached signed-in account, and the page services pointed at them.
#pragma once

#include "l10n/l10n_delegate.hpp"
#include "panel/api_helper.hpp"
#include "panel/panel_pages.hpp"
#include "panel/session.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"

#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::panel::testing {

// Gives page tests a signed-in session without a login: the fake account and the cached user info
// are set to the same email and token. SetUp then points the global page services at this
// fixture's stores, client, clipboard recorder and fixed clock. Page calls go through callPanel to
// the fake while a counter tracks those still running. Tests wait with settle(), then look at the
// recorded calls, toasts and copied texts.
inline constexpr const char* kPageEmail = "user@example.com";
inline constexpr const char* kPageToken = "tok-pages-1";

class PanelPagesTest : public ::testing::Test {
 protected:
  // The function-local static loads English once and keeps it for the rest of the process, across
  // suites.
  static void SetUpTestSuite() { static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt}); }
  void SetUp() override {
    panel = startFakePanel();
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount(kPageEmail, "pw");
    panel->account(kPageEmail)->token = kPageToken;
    ASSERT_TRUE(cacheUserInfo(prefs, secrets, boost::json::object{{"token", kPageToken}, {"email", kPageEmail}}));
    setPanelPageServices(PanelPageServices{
        .prefs = &prefs,
        .secrets = &secrets,
        .call = [this](PanelCall c) -> QCoro::Task<krav::Result<boost::json::object>> {
          // The coroutine still uses this fixture after it resumes, so the count must return to
          // zero before the fixture goes away.
          ++inFlight;
          auto r = co_await callPanel(client, api, std::move(c));
          --inFlight;
          co_return r;
        },
        .copyText = [this](const QString& t) { copied.push_back(t.toStdString()); },
        .now = [] { return std::int64_t{1800000000}; },
    });
  }
  void TearDown() override {
    EXPECT_TRUE(pumpUntil([&] { return inFlight == 0; }));
    // The services hold pointers into this fixture, so they are reset before its members are
    // destroyed, and only after the running calls have ended.
    setPanelPageServices({});
  }
  // Records the toasts of a page state.
  template <class State>
  void watch(State& s) {
    QObject::connect(&s, &State::toast, [this](const QString& m, const QString& type) {
      toasts.push_back(type.toStdString() + ": " + m.toStdString());
    });
  }
  // The condition is tried only while no call is in flight, so it does not see a half-finished
  // page.
  bool settle(const std::function<bool()>& done) { return pumpUntil([&] { return inFlight == 0 && done(); }); }
  // Searches from the newest call back; an empty FakeCall means the action was not called.
  FakeCall lastCall(const QString& action) {
    for (auto it = panel->calls().rbegin(); it != panel->calls().rend(); ++it)
      if (it->action == action) return *it;
    return {};
  }
  int count(const QString& action) { return int(panel->actions().count(action)); }
  std::string lastToast() { return toasts.empty() ? "" : toasts.back(); }

  std::unique_ptr<FakePanelServer> panel;
  ApiHelper api;
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  int inFlight = 0;
  std::vector<std::string> toasts, copied;
};

}  // namespace tarvix::panel::testing
