// The sign-in flow against the fake panel: login answers and statuses
// (404 with JSON is an answer, 600 an error), the stored and fetched
// description, registration and reset with their checks, the code
// countdown on the manual clock, pages closed mid-request, the support
// link; and the helpers' tables (e-mail pattern, strength, links).
#include "l10n/l10n_delegate.hpp"
#include "panel/api_helper.hpp"
#include "panel/auth_flow.hpp"
#include "panel/session.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <QtCore/QFutureInterface>
#include <QtCore/QPromise>
#include <qcoro/qcorofuture.h>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeKnob;

// Blanks around the address are accepted and inner ones are not. The domain needs a dot, so
// "user@localhost" fails; capitals pass, while a non-ASCII local part does not.
TEST(AuthHelpersTest, EmailPattern) {
  const std::pair<const char*, bool> cases[] = {
      {"user@example.com", true},    {"  a.b+c-d_e@mail-x.co.uk ", true}, {"user@localhost", false},
      {"us er@example.com", false},  {"user@@example.com", false},        {"", false},
      {"User@Example.COM", true},    {"ü@example.com", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(isValidEmail(QString::fromUtf8(text)), ok) << text;
}

// The rows pin the steps between scores: three letters give 1 and four give 2, seven still give 2
// and eight give 3. Mixing matters more than length, since ten letters score 3 but nine letters
// with a digit score 5.
TEST(AuthHelpersTest, StrengthScores) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},          {"abc", 1},           {"abcdefg", 2},       {"abcdefghij", 3},
      {"abcdefghi1", 5}, {"123456789012", 3}, {"abcd", 2},          {"abcdefgh", 3},
  };
  for (auto [text, score] : cases) EXPECT_EQ(passwordStrength(QString::fromUtf8(text)), score) << text;
}

// A bare host gains https and http is raised to https, whatever the case of the scheme; tg links
// stay as they are and other schemes give no link. The host with a port is a case of its own,
// because the text before its colon could be taken for a scheme.
TEST(AuthHelpersTest, LinksThatMayOpen) {
  const std::pair<const char*, const char*> cases[] = {
      {"t.me/support", "https://t.me/support"},
      {"http://chat.example.com/x", "https://chat.example.com/x"},
      {"HTTP://chat.example.com", "https://chat.example.com"},
      {"HTTPS://chat.example.com", "https://chat.example.com"},
      {"https://chat.example.com/a?b=1", "https://chat.example.com/a?b=1"},
      {"tg://resolve?domain=x", "tg://resolve?domain=x"},
      {"tg://join/abc", "tg://join/abc"},
      {"chat.example.com:8443/room", "https://chat.example.com:8443/room"},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://x.example.com", nullptr},
      {"https://", nullptr},
  };
  for (auto [in, out] : cases) {
    auto got = normalizeLink(QString::fromUtf8(in));
    if (out) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(got->toStdString(), out) << in;
    } else {
      EXPECT_FALSE(got) << in << " -> " << (got ? got->toStdString() : "");
    }
  }
  // An empty or unknown route leads to the login page.
  EXPECT_EQ(pageForRoute("/auth/register"), "register");
  EXPECT_EQ(pageForRoute("/auth/forgot"), "forgot");
  EXPECT_EQ(pageForRoute(""), "login");
  EXPECT_EQ(pageForRoute("/auth/other"), "login");
}

// Runs a real flow and HTTP client against a fake panel, with preferences, secrets and time held
// in memory. The flow is declared after the objects its services point to, so it is destroyed
// before them.
class AuthFlowTest : public ::testing::Test {
 protected:
  // Loaded once for the suite and held in a static, because the tests compare toasts and labels
  // with their English texts.
  static void SetUpTestSuite() {
    static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  }
  void SetUp() override {
    panel = testing::startFakePanel();
    ASSERT_TRUE(panel);
    // The key and the base URL are set before the flow exists, so no test has to go through
    // discovery first.
    api.installDiscoveryKey(testing::kTestKeyHex);
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount("user@example.com", "secret-pass", QJsonObject{{"planName", "Pro"}});
    flow = std::make_unique<AuthFlow>();
    flow->setServices(services());
    // Each toast is recorded as "type: message", which lets one comparison check both the kind and
    // the text.
    QObject::connect(flow.get(), &AuthFlow::toast,
                     [this](const QString& m, const QString& type) { toasts.push_back(type.toStdString() + ": " + m.toStdString()); });
  }
  void TearDown() override {
    // Requests of the flow end before the client and the panel go.
    EXPECT_TRUE(testing::pumpUntil([&] { return flow->requestsInFlight() == 0; }));
  }
  // Gives pointers to the fixture's members and lambdas that capture it, so the result must not be
  // used after the test ends. ensureBaseUrl stays empty because the address is already set.
  AuthServices services() {
    return AuthServices{
        .api = &api,
        .prefs = &prefs,
        .secrets = &secrets,
        .scheduler = &clock,
        .onLoginSuccess = [this](std::string token) -> QCoro::Task<krav::Status> {
          // The tokens collected here are how the tests see that a sign-in was completed.
          signedIn.push_back(token);
          co_return krav::Status{};
        },
        .ensureBaseUrl = {},
        .defaultClient = &client,
        .launch = [this](const QString& url) {
          launched.push_back(url.toStdString());
          // The future is finished before it is returned, so the flow gets launchOk without
          // waiting for a real browser.
          QPromise<bool> p;
          p.start();
          p.addResult(launchOk);
          p.finish();
          return p.future();
        },
    };
  }
  // Wraps a task without a result in one that returns true, which runTask can report. The inner
  // task is a parameter and not a capture, because a coroutine keeps its parameters but not the
  // captures of a temporary lambda. A failed assertion leaves this helper, not the test that
  // called it.
  void run(QCoro::Task<void> t) { ASSERT_TRUE(testing::runTask([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(t)))); }
  // Searches from the newest call back. With no match it returns an empty call, whose action is
  // empty too, so tests can compare the action to see that a call was made.
  testing::FakeCall lastCall(const QString& action) {
    for (auto it = panel->calls().rbegin(); it != panel->calls().rend(); ++it)
      if (it->action == action) return *it;
    return {};
  }
  std::string lastToast() { return toasts.empty() ? "" : toasts.back(); }

  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  // Time moves only when a test calls advance, so countdowns and timeouts are checked without
  // waiting.
  state::ManualScheduler clock;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  std::unique_ptr<AuthFlow> flow;
  std::vector<std::string> toasts, signedIn, launched;
  // What the fake launcher reports; a test sets it to false to play a browser that cannot be
  // opened.
  bool launchOk = true;
};

// Each row is one attempt with its toast and whether it signs in. The successful row must stay
// last: the checks after the loop read the token it left in signedIn.
TEST_F(AuthFlowTest, LoginOutcomes) {
  struct Case {
    const char* name;
    QString email, password;
    // A forced answer for "login"; without one the panel judges the credentials itself.
    std::optional<FakeKnob> knob;
    std::string toast;
    bool signs;
  };
  const Case cases[] = {
      {"blank fields", "  ", "x", std::nullopt, "error: Email and password cannot be empty", false},
      {"wrong password", "user@example.com", "nope", std::nullopt, "error: 账号或密码错误", false},
      {"404 with JSON", "user@example.com", "secret-pass", FakeKnob{.status = 404}, "error: server error", false},
      {"status 600", "user@example.com", "secret-pass", FakeKnob{.status = 600}, "error: 网络请求失败: ", false},
      {"HTML error page", "user@example.com", "secret-pass", FakeKnob{.status = 502, .jsonError = false},
       "error: 网络请求失败: ", false},
      {"trimmed and signed in", " user@example.com ", " secret-pass ", std::nullopt, "success: 登录成功，欢迎回来 👋",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records and knobs are reset for each row, so the counts below belong to this attempt
    // alone.
    toasts.clear();
    signedIn.clear();
    panel->clearKnobs();
    if (c.knob) panel->setKnob("login", *c.knob);
    run(flow->loginTask(c.email, c.password));
    // A substring is enough because a network error's toast continues with details after the fixed
    // prefix.
    EXPECT_THAT(lastToast(), HasSubstr(c.toast));
    EXPECT_EQ(signedIn.size(), c.signs ? 1u : 0u);
    // The flow must be usable again after a failure as well as after a success.
    EXPECT_FALSE(flow->busy());
  }
  // The token reached the completion, the cache holds it only in the
  // Secret Service, and no toast carried it.
  ASSERT_EQ(signedIn.size(), 1u);
  EXPECT_EQ((*readCachedUserInfo(prefs, secrets))->token, signedIn[0]);
  EXPECT_THAT(*prefs.getString(kUserInfoKey), Not(HasSubstr(signedIn[0])));
  for (const auto& t : toasts) EXPECT_THAT(t, Not(HasSubstr("secret-pass")));
}

// The root's login page is made before start-up installs the defaults: its
// flow signs in through them, and a flow with services of its own keeps
// those.
TEST_F(AuthFlowTest, FlowMadeBeforeTheDefaultsTakesThem) {
  // Made before the defaults are set and never given services, so it can sign in only if the flow
  // looks the defaults up later.
  AuthFlow early;
  AuthServices mine = services();
  std::vector<std::string> mineSignedIn;
  mine.onLoginSuccess = [&mineSignedIn](std::string token) -> QCoro::Task<krav::Status> {
    mineSignedIn.push_back(token);
    co_return krav::Status{};
  };
  AuthFlow own;
  own.setServices(mine);
  // Set after both flows exist. The flow called early has to pick these up, and the one called own
  // has to ignore them.
  AuthFlow::setDefaultServices(services());
  run(early.loginTask("user@example.com", "secret-pass"));
  ASSERT_EQ(signedIn.size(), 1u);
  EXPECT_TRUE(*readCachedUserInfo(prefs, secrets));
  run(own.loginTask("user@example.com", "secret-pass"));
  // Still 1: the second sign-in went to the flow's own completion and not to the default one.
  EXPECT_EQ(signedIn.size(), 1u);
  EXPECT_EQ(mineSignedIn.size(), 1u);
  // The defaults are static and point into this fixture, so they are cleared before it is
  // destroyed.
  AuthFlow::setDefaultServices({});
}

// The language menu: its rows in order with the stored one checked, and
// what a choice stores ("auto" clears; an unknown code stores nothing).
TEST(AuthLanguageTest, MenuRowsAndChoices) {
  // Stands in for the settings: the two callbacks read and write it, and the counter tells a
  // stored choice from an ignored one. The menu needs no other service.
  std::optional<std::string> stored;
  int writes = 0;
  AuthServices s;
  s.locale = [&] { return stored; };
  s.setLocale = [&](std::optional<std::string> code) {
    stored = std::move(code);
    ++writes;
  };
  AuthFlow flow;
  flow.setServices(s);
  // Turns the menu into short strings, with "*" after the code of the checked row, so that order
  // and check mark are compared together.
  auto current = [&] {
    std::vector<std::string> out;
    for (const QVariant& row : flow.languages()) {
      const QVariantMap m = row.toMap();
      out.push_back(m["code"].toString().toStdString() + (m["current"].toBool() ? "*" : ""));
    }
    return out;
  };
  // With nothing stored, the checked row is "auto".
  EXPECT_THAT(current(), ElementsAre("auto*", "en", "zh_CN", "ja", "ru"));
  EXPECT_EQ(flow.languages()[2].toMap()["name"].toString(), QString::fromUtf8("简体中文"));
  struct Case {
    const char* choice;
    std::optional<std::string> stored;
    int writes;
  };
  // The writes add up from row to row. The unknown "xx" keeps both the count of 2 and the stored
  // "zh_CN", while "auto" counts as a write that clears the value.
  for (const Case& c : {Case{"ja", "ja", 1}, Case{"zh_CN", "zh_CN", 2}, Case{"xx", "zh_CN", 2},
                        Case{"auto", std::nullopt, 3}, Case{"ru", "ru", 4}}) {
    SCOPED_TRACE(c.choice);
    flow.chooseLanguage(QString::fromUtf8(c.choice));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(writes, c.writes);
  }
  EXPECT_THAT(current(), ElementsAre("auto", "en", "zh_CN", "ja", "ru*"));
}

TEST_F(AuthFlowTest, DescriptionStoredThenFetched) {
  ASSERT_TRUE(prefs.setString(kAppDescriptionKey, "Stored words"));
  panel->setAppConfig(QJsonObject{{"appDescription", "Fresh words"}, {"chatLink", "t.me/help"}});
  // The failing answer leaves the stored text as the only source for the first check; once the
  // knob is cleared, the same call brings the new text.
  panel->setKnob("config", FakeKnob{.status = 500});
  run(flow->loadConfigTask());
  EXPECT_EQ(flow->description(), "Stored words");
  panel->clearKnobs();
  run(flow->loadConfigTask());
  EXPECT_EQ(flow->description(), "Fresh words");
  // The fetched text also replaces the stored one, so a later start shows it before any answer
  // arrives.
  EXPECT_EQ(*prefs.getString(kAppDescriptionKey), "Fresh words");
  // The support link comes from the cached configuration.
  run(flow->supportChatTask());
  EXPECT_THAT(launched, ElementsAre("https://t.me/help"));
  // The first launch succeeded without a toast, so the failure below must leave exactly one in the
  // list.
  launchOk = false;
  run(flow->supportChatTask());
  EXPECT_EQ(lastToast(), "error: Cannot open browser");
  EXPECT_TRUE(toasts.size() == 1);

  // Without a base URL and a discovery that never ends, the wait is 6 s.
  ApiHelper none;
  // The same services with a client that has no base URL, which makes the flow ask ensureBaseUrl.
  auto s = services();
  s.api = &none;
  bool asked = false;
  s.ensureBaseUrl = [&]() -> QCoro::Task<std::optional<std::string>> {
    asked = true;
    // Started but never finished, so awaiting its future suspends for good and the flow's own
    // timeout has to end the wait.
    QFutureInterface<void> never;
    never.reportStarted();
    co_await never.future();
    co_return std::nullopt;
  };
  AuthFlow waiting;
  waiting.setServices(s);
  bool done = false;
  // Started without being awaited, so that the test can move the clock while the task is
  // suspended. The references are parameters to locals that live until the end of the test.
  [](AuthFlow& f, bool& d) -> QCoro::Task<void> {
    co_await f.loadConfigTask();
    d = true;
  }(waiting, done);
  EXPECT_TRUE(asked);
  // 5900 ms is just under the limit, and 200 more reach 6100, just over it; together they pin the
  // 6 s.
  clock.advance(std::chrono::milliseconds(5900));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(testing::pumpUntil([&] { return done; }, std::chrono::seconds(5)));
  EXPECT_EQ(waiting.description(), "Fresh words");  // the stored one stays
}

TEST_F(AuthFlowTest, RegistrationChecksCodeCountdownAndAutoLogin) {
  panel->setAppConfig(QJsonObject{{"isEmailVerify", 1}});
  flow->openRegister();
  EXPECT_EQ(flow->page(), "register");
  // Read right after opening, before the test has run any configuration request to its end:
  // verification counts as on and the invite as optional.
  EXPECT_TRUE(flow->emailVerifyOn());
  EXPECT_FALSE(flow->inviteRequired());

  struct Check {
    QString email, code, password, confirmation, invite;
    std::string toast;
  };
  // The rows also fix the order of the checks. The third password is seven letters long and
  // differs from its confirmation, and the mismatch is what gets reported; the fourth matches, so
  // the length does.
  const Check checks[] = {
      {"new@example.com", "", "password1", "password1", "", "Please fill in all required fields"},
      {"new@example", "1", "password1", "password1", "", "Invalid email format"},
      {"new@example.com", "1", "abcdefg", "abcdefh", "", "Passwords do not match"},
      {"new@example.com", "1", "abcdefg", "abcdefg", "", "密码长度至少为 8 位"},
  };
  for (const Check& c : checks) {
    run(flow->registerTask(c.email, c.code, c.password, c.confirmation, c.invite));
    EXPECT_EQ(lastToast(), "error: " + c.toast);
  }
  // The refusals happen in the app: at most a configuration request has reached the panel.
  EXPECT_TRUE(panel->calls().isEmpty() || panel->actions().last() == "config");

  run(flow->sendCodeTask(" new@example.com "));
  EXPECT_EQ(lastToast(), "success: 验证码已发送，请查收邮件");
  // The address was typed with blanks around it and must arrive trimmed.
  EXPECT_EQ(lastCall("sendEmailVerify").params.value("email").toString(), "new@example.com");
  EXPECT_EQ(flow->countdown(), 60);
  EXPECT_EQ(flow->sendLabel(), "60s");
  // One second takes the label from "60s" to "59s"; the 59 seconds further down complete the
  // minute and bring "Send" back.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(flow->sendLabel(), "59s");
  // Comparing the request count shows that the second press sent nothing, which a missing toast
  // alone would not prove.
  const int calls = panel->requestCount();
  run(flow->sendCodeTask("new@example.com"));  // not while counting down
  EXPECT_EQ(panel->requestCount(), calls);
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(flow->countdown(), 0);
  EXPECT_EQ(flow->sendLabel(), "Send");

  // The panel hands out the code it made for this address, in place of a mailbox.
  const QString code = panel->emailCode("new@example.com");
  run(flow->registerTask("new@example.com", code, "password12", "password12", ""));
  EXPECT_EQ(lastToast(), "success: 注册成功，正在登录…");
  // Registering signs the new account in by itself, so one token arrives without a call to
  // loginTask.
  ASSERT_EQ(signedIn.size(), 1u);
  // A blank invite code is left out of the request instead of being sent empty.
  EXPECT_FALSE(lastCall("register").params.contains("invite_code"));

  // Verification off: no code asked for or sent.
  flow->back();
  panel->setAppConfig(QJsonObject{{"isEmailVerify", 0}, {"isInviteForce", 1}});
  flow->openRegister();
  // Run to its end here, so the new configuration has been applied before the switches are read.
  run(flow->refreshRegisterConfigTask());
  EXPECT_FALSE(flow->emailVerifyOn());
  EXPECT_TRUE(flow->inviteRequired());
  // The empty code is no longer objected to, which leaves the missing invite as the reason for the
  // refusal.
  run(flow->registerTask("two@example.com", "", "password12", "password12", ""));
  EXPECT_EQ(lastToast(), "error: Please enter the invite code");
  // A configuration without isEmailVerify keeps it off; without
  // isInviteForce the invite is optional.
  panel->setAppConfig(QJsonObject{});
  run(flow->refreshRegisterConfigTask());
  EXPECT_FALSE(flow->emailVerifyOn());
  EXPECT_FALSE(flow->inviteRequired());
}

TEST_F(AuthFlowTest, RegistrationWithoutAutoLoginGoesBackAfterAWhile) {
  panel->setAppConfig(QJsonObject{{"isEmailVerify", 0}});
  // Makes the sign-in after a successful registration fail, so the flow has to ask the user to log
  // in.
  panel->setKnob("login", FakeKnob{.status = 500});
  flow->openRegister();
  run(flow->refreshRegisterConfigTask());
  bool done = false;
  // Not awaited, because the task waits on the manual clock after its toast and would not end
  // before the test advances it.
  [](AuthFlow& f, bool& d) -> QCoro::Task<void> {
    co_await f.registerTask("three@example.com", "", "password12", "password12", "");
    d = true;
  }(*flow, done);
  ASSERT_TRUE(testing::pumpUntil([&] { return lastToast() == "success: 注册成功，请登录"; }));
  // The page stays open while the message is shown; only after 1200 ms on the clock does the flow
  // return to the login page.
  EXPECT_EQ(flow->page(), "register");
  clock.advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
  EXPECT_EQ(flow->page(), "login");
  EXPECT_TRUE(signedIn.empty());
}

TEST_F(AuthFlowTest, ResetAndAPageClosedMidRequest) {
  flow->openReset();
  // The password is both too short and different from its confirmation; as in registration, the
  // mismatch is reported first.
  run(flow->resetTask("user@example.com", "1", "short", "other"));
  EXPECT_EQ(lastToast(), "error: Passwords do not match");
  run(flow->sendCodeTask("user@example.com"));
  EXPECT_EQ(lastCall("sendEmailVerify").action, "sendEmailVerify");
  // Closing the page while its request runs: no message, nothing changes.
  panel->setKnob("forgetPassword", FakeKnob{.delayMs = 300});
  toasts.clear();
  bool done = false;
  // The code is passed by value, so it lives in the coroutine's frame and outlasts the temporary
  // it came from.
  [](AuthFlow& f, bool& d, QString code) -> QCoro::Task<void> {
    co_await f.resetTask("user@example.com", code, " new pass 1", " new pass 1");
    d = true;
  }(*flow, done, panel->emailCode("user@example.com"));
  // The delayed answer keeps the task suspended here, so the page is closed while the request is
  // truly under way.
  EXPECT_TRUE(flow->submitting());
  flow->back();
  // The task still runs to its end after the page has closed; what must be absent are the toast
  // and any change of page.
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(flow->page(), "login");
  // The reset went through with the password as typed (not trimmed).
  EXPECT_EQ(lastCall("forgetPassword").params.value("password").toString(), " new pass 1");
  EXPECT_FALSE(flow->back());  // nothing below the login screen
}

}  // namespace
}  // namespace tarvix::panel
