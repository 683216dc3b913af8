// The store entry's web store ("homepage"): the route by panel type, and
// the link opened only when it is http or https, each failure a toast.
#include "core/coro.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/home_qml.hpp"
#include "panel/session.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvix::panel {
namespace {

namespace json = boost::json;

// The services' callbacks capture this, so a Store must stay where it was built; copying or moving
// one would leave them pointing at the old object.
struct Store {
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  std::shared_ptr<PanelHomeServices> s = std::make_shared<PanelHomeServices>();
  std::optional<std::string> answer;  // the "homepage" answer; none: a transfer error
  std::vector<std::string> opened, toasts;
  std::vector<json::object> params;
  bool browserOpens = true;
  int armed = 0;

  Store() {
    // Static, so the texts are loaded once for the whole process. The toasts below are compared
    // with the English wording and depend on this.
    static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
    s->prefs = &prefs;
    s->secrets = &secrets;
    // Stands in for the panel. The parameters are recorded before the answer is looked at, so a
    // failed call is counted as well.
    s->call = [this](PanelCall call) -> QCoro::Task<krav::Result<json::object>> {
      if (call.params) params.push_back(*call.params);
      if (!answer) co_return krav::Error::New("connection refused");
      co_return json::parse(*answer).as_object();
    };
    // The link is recorded even when the browser is set to fail, which lets a row tell "tried and
    // failed" from "never tried".
    s->openBrowser = [this](std::string link) -> QCoro::Task<bool> {
      opened.push_back(link);
      co_return browserOpens;
    };
    s->armStoreReturn = [this] { ++armed; };
    completeHomeServices(*s);
    (void)cacheUserInfo(prefs, secrets, json::parse(R"({"token":"tok-1","planName":"Pro"})").as_object());
  }
  // The fake callbacks never wait, so the task has run to its end when this returns and the caller
  // can check the results without pumping an event loop.
  void open() {
    core::detach(PanelStoreEntry::openHomepage(s, std::make_shared<bool>(true), [this](QString kind, QString text) {
      toasts.push_back(kind.toStdString() + ": " + text.toStdString());
    }));
  }
};

TEST(HomeStore, RouteByPanelType) {
  Store st;
  EXPECT_EQ(PanelStoreEntry::routeOf(*st.s), "inApp");  // no configuration
  // The type has to begin with "sspanel", in upper or lower case: "my-sspanel" only contains it
  // and goes in-app. A type that is no string gives an empty route, unlike a missing one, which
  // goes in-app.
  struct Case {
    const char* config;
    const char* route;
  } cases[] = {{R"({"panelType":"SSPanel-Uim"})", "homepage"},
               {R"({"panelType":"sspanel"})", "homepage"},
               {R"({"panelType":"my-sspanel"})", "inApp"},
               {R"({"panelType":"xboard"})", "inApp"},
               {R"({})", "inApp"},
               {R"({"panelType":5})", ""}};
  for (const auto& c : cases) {
    // Each write replaces the configuration under the same key, so one Store serves all the rows.
    ASSERT_TRUE(writeApiCache(st.prefs, kAppConfigKey, json::parse(c.config).as_object()));
    EXPECT_EQ(PanelStoreEntry::routeOf(*st.s), c.route) << c.config;
  }
}

TEST(HomeStore, OnlyWebLinksOpenAndEveryFailureIsAToast) {
  // The panel's "msg" is preferred to the general "Load failed" when a link is refused. armed is 1
  // only where the browser did open, so a failed attempt leaves no return to wait for.
  struct Case {
    const char* what;
    std::optional<std::string> answer;
    bool browserOpens;
    std::vector<std::string> opened, toasts;
    int armed;
  } cases[] = {
      {"a web link", R"({"status":1,"data":"https://shop.example.com/buy"})", true, {"https://shop.example.com/buy"},
       {}, 1},
      {"a file link", R"({"status":1,"data":"file:///etc/passwd"})", true, {}, {"error: Load failed"}, 0},
      {"a script link with a message", R"j({"status":1,"data":"javascript:alert(1)","msg":"no"})j", true, {},
       {"error: no"}, 0},
      {"a refusal", R"({"status":0,"msg":"请先登录"})", true, {}, {"error: 请先登录"}, 0},
      {"no browser", R"({"status":1,"data":"http://shop.example.com/"})", false, {"http://shop.example.com/"},
       {"error: Cannot open browser"}, 0},
      {"a transfer error", std::nullopt, true, {}, {"error: Network error, please try again later: connection refused"},
       0},
  };
  for (const auto& c : cases) {
    // A new Store for each row, since the recorded links, toasts and calls would otherwise add up.
    Store st;
    st.answer = c.answer;
    st.browserOpens = c.browserOpens;
    st.open();
    EXPECT_EQ(st.opened, c.opened) << c.what;
    EXPECT_EQ(st.toasts, c.toasts) << c.what;
    EXPECT_EQ(st.armed, c.armed) << c.what;
    // One open makes exactly one call. The check is fatal because the next lines index the first
    // element.
    ASSERT_EQ(st.params.size(), 1u) << c.what;
    // The token comes from the user info that the Store's constructor cached.
    EXPECT_EQ(st.params[0].at("token"), "tok-1");
    EXPECT_EQ(st.params[0].at("redirect"), "shop");
    EXPECT_EQ(st.params[0].at("safeVersion"), "3.0");
  }
}

}  // namespace
}  // namespace tarvix::panel
