// The panel session: login answers and their tokens, the user-info cache
// (token in the Secret Service), the app configuration reader, and the
// session's profile set-up, sign-out and expired login; then a login over
// the fake panel signing in end to end.
#include "foundation/logging.hpp"
#include "panel/api_helper.hpp"
#include "panel/session.hpp"
#include "panel/tests/panel_testing.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"

#include <boost/json.hpp>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Parses a JSON literal for the cases below. as_object() throws on a top-level value of another
// type, so a mistyped literal ends the test instead of running it on an empty object.
json::object loginAnswer(std::string_view text) { return json::parse(text).as_object(); }

TEST(LoginAnswerTest, TokenSourcesAndStatus) {
  struct Case {
    const char* answer;
    std::optional<std::string> token;  // loginAnswerToken
    bool accepted;                     // acceptedLoginToken has it
  };
  // The rows fix the order of the token sources: a top-level token beats data ("t1" over "t2"),
  // data may itself be the token text, and inside a data object token comes before auth_data. A
  // source of the wrong type or an empty one is passed over, so the token 7 in the eighth row
  // gives way to "t2".
  const Case cases[] = {
      {R"({"status":1,"token":"t1","data":"t2"})", "t1", true},
      {R"({"status":1,"data":"t2"})", "t2", true},
      {R"({"status":1,"data":{"token":"t3","auth_data":"t4"}})", "t3", true},
      {R"({"status":1,"data":{"auth_data":"t4"}})", "t4", true},
      {R"({"status":"1","data":{"auth_data":"t4"}})", "t4", true},
      {R"({"status":1,"msg":"Success"})", std::nullopt, false},
      {R"({"status":1,"token":""})", std::nullopt, false},
      {R"({"status":1,"token":7,"data":"t2"})", "t2", true},
      {R"({"status":0,"token":"t1"})", "t1", false},
      {R"({"token":"t1"})", "t1", false},
      {R"({"status":2,"data":{"token":"t3"}})", "t3", false},
      {R"({"status":1,"data":[1]})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const json::object a = loginAnswer(c.answer);
    EXPECT_EQ(loginAnswerToken(a), c.token) << c.answer;
    // Reading a token and accepting the login are separate steps. Status 0, 2 or none still yields
    // the token from loginAnswerToken, but acceptedLoginToken asks for status 1 as well, either as
    // a number or as the text "1".
    EXPECT_EQ(acceptedLoginToken(a).has_value(), c.accepted) << c.answer;
  }
}

TEST(UserInfoCacheTest, TokenLivesInTheSecretStoreOnly) {
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  // The token sits in data.auth_data next to x. The stored text must lose the first and keep the
  // second, so the token is cut out of data rather than data being dropped.
  ASSERT_TRUE(cacheUserInfo(prefs, secrets,
                            loginAnswer(R"({"status":1,"data":{"auth_data":"tok-123","x":1},"planName":"Pro","days":30,
                                    "tfPercentage":12.5,"vorta":"cipher"})")));
  const std::string text = *prefs.getString(kUserInfoKey);
  EXPECT_THAT(text, Not(HasSubstr("tok-123")));
  EXPECT_THAT(text, HasSubstr("\"x\":1"));
  auto plan = readCachedUserInfo(prefs, secrets);
  // The result has two layers: the outer one says the cache could be read, the inner one that
  // there was an entry. Both are asserted before the members are used.
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->token, "tok-123");
  EXPECT_EQ((*plan)->planName, "Pro");
  EXPECT_EQ((*plan)->days, 30);
  EXPECT_DOUBLE_EQ(*(*plan)->tfPercentage, 12.5);
  EXPECT_EQ((*plan)->vorta, "cipher");

  // A later answer without a token does not leave the old one behind.
  ASSERT_TRUE(cacheUserInfo(prefs, secrets, loginAnswer(R"({"status":1,"planName":"Free"})")));
  plan = readCachedUserInfo(prefs, secrets);
  ASSERT_TRUE(plan && *plan);
  EXPECT_FALSE((*plan)->token);

  // A member of another type fails the read, numbers included: a text
  // where a number belongs is not guessed at.
  for (const char* text : {R"({"email":5})", R"({"days":"x"})", R"({"days":"30"})", R"({"days":1.5})",
                           R"({"tfPercentage":"12.5"})", R"({"tfPercentage":true})"}) {
    // writeApiCache gets no secret store, so these rows exercise the reader's type checks apart
    // from the token handling.
    ASSERT_TRUE(writeApiCache(prefs, kUserInfoKey, loginAnswer(text)));
    EXPECT_FALSE(readCachedUserInfo(prefs, secrets)) << text;
  }
  // A null counts as absent and does not fail the read, and a negative percentage comes through as
  // sent.
  ASSERT_TRUE(writeApiCache(prefs, kUserInfoKey, loginAnswer(R"({"days":null,"tfPercentage":-3})")));
  plan = readCachedUserInfo(prefs, secrets);
  ASSERT_TRUE(plan && *plan);
  EXPECT_FALSE((*plan)->days);
  EXPECT_DOUBLE_EQ(*(*plan)->tfPercentage, -3);
}

TEST(AppConfigTest, ReaderTypes) {
  state::MemoryPreferences prefs;
  // The star takes the outer result as good: a missing entry is an empty inner value and not an
  // error. Text that does not parse as JSON is treated the same way two lines on.
  EXPECT_FALSE(*readCachedAppConfig(prefs));
  ASSERT_TRUE(prefs.setString(kAppConfigKey, "not json"));
  EXPECT_FALSE(*readCachedAppConfig(prefs));
  ASSERT_TRUE(writeApiCache(prefs, kAppConfigKey,
                            loginAnswer(R"({"isEmailVerify":0,"appDescription":"Fast","currency_symbol":"$","chatLink":null})")));
  auto c = readCachedAppConfig(prefs);
  ASSERT_TRUE(c && *c);
  // A present 0 has to stay apart from an absent member: isEmailVerify reads 0, while
  // isInviteForce, which the answer does not have, reads as empty. The null chatLink does not
  // disturb the read.
  EXPECT_EQ((*c)->isEmailVerify, 0);
  EXPECT_FALSE((*c)->isInviteForce);
  EXPECT_EQ((*c)->appDescription, "Fast");
  EXPECT_EQ((*c)->currencySymbol, "$");
  ASSERT_TRUE(writeApiCache(prefs, kAppConfigKey, loginAnswer(R"({"isInviteForce":"1"})")));
  // No star here: a member of the wrong type fails the outer result, unlike the unparseable text
  // above, which reads as no entry.
  EXPECT_FALSE(readCachedAppConfig(prefs));
}

// A session over memory stores and a scripted profile list.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication();
    foundation::attachAppLog([this](const foundation::Log& l) { logs.push_back(l.payload); });
  }
  // The handler attached in SetUp holds this and writes into logs, so it has to be detached before
  // the fixture is destroyed.
  void TearDown() override { foundation::detachAppLog(); }

  // Builds the session's services on the fixture. The callbacks that act on something note it in
  // events, so a test can compare both what happened and in which order. They hold this, so a
  // session must not outlive the fixture.
  SessionServices services() {
    return SessionServices{
        .container = container,
        .prefs = prefs,
        .secrets = secrets,
        .decrypt = [](std::string_view t) -> std::optional<std::string> {
          // "bad" plays the text that cannot be decrypted. Other text comes back with "plain:" in
          // front, which lets a test recognise decrypted text in events and look for it in the
          // log.
          if (t == "bad") return std::nullopt;
          return "plain:" + std::string(t);
        },
        .profileIds = [this] { return ids; },
        .deleteProfile = [this](std::int64_t id) -> QCoro::Task<void> {
          events.push_back("delete " + std::to_string(id));
          // profileIds hands out a copy of ids, so erasing here does not disturb a loop over the
          // list the session was given.
          std::erase(ids, id);
          co_return;
        },
        .writeProfile = [this](std::string label, std::string text)
            -> QCoro::Task<krav::Result<foundation::Profile>> {
          events.push_back("write " + label + " " + text);
          // The attempt is noted before the rejection, so events shows that the write was tried
          // even though no profile came of it.
          if (rejectProfile) co_return krav::Error::New("rejected");
          foundation::Profile p;
          // 99 lies outside the starting ids 1 and 2, so "select 99" can mean the new profile and
          // no old one.
          p.id = 99;
          p.label = label;
          co_return p;
        },
        .saveProfileAndSelect = [this](const foundation::Profile& p) {
          events.push_back("select " + std::to_string(p.id));
          ids.push_back(p.id);
        },
        .proxyRunning = [this] { return running; },
        .stopRunning = [this]() -> QCoro::Task<void> {
          events.push_back("stop");
          running = false;
          co_return;
        },
        .showConnectPage = [this] { events.push_back("connect page"); },
    };
  }
  std::optional<std::string> token() { return container.read(state::authTokenProvider); }
  bool logged(std::string_view part) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  // Runs a task to its end. A task that does not finish becomes an error result, so the
  // ASSERT_TRUE around the call fails too. T must therefore be constructible from a krav::Error.
  template <class T>
  T run(QCoro::Task<T> t) {
    auto r = testing::runTask(std::move(t));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : T(krav::Error::New("timed out"));
  }

  state::Container container;
  state::MemoryPreferences prefs;
  state::MemorySecretStore secrets;
  std::vector<std::int64_t> ids{1, 2};
  std::vector<std::string> events;
  std::vector<std::string> logs;
  bool running = false;
  bool rejectProfile = false;
};

TEST_F(SessionTest, LoginOutcomesByVorta) {
  struct Case {
    const char* answer;
    bool reject;
    std::vector<std::string> events;
    const char* log;
  };
  // The rows run from the earliest exit to the full path: no vorta, a vorta that does not decrypt,
  // a rejected write, an applied profile. The write comes before the deletes, which is why the
  // rejected row leaves 1 and 2 in place.
  const std::vector<Case> cases = {
      {R"({"status":1,"token":"tk"})", false, {}, "[Login] No vorta config, skip profile setup"},
      {R"({"status":1,"token":"tk","vorta":"bad"})", false, {}, "[Login] Vorta config parse failed"},
      // Rejected by the core: the old profiles stay.
      {R"({"status":1,"token":"tk","vorta":"v"})", true, {"write kProxy plain:v"}, "validateConfig rejected"},
      {R"({"status":1,"token":"tk","vorta":"v"})", false,
       {"write kProxy plain:v", "delete 1", "delete 2", "select 99"}, "[Login] Vorta profile applied: 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The fixture is shared by all rows, so each one starts by putting back what the row before
    // may have changed; the last row, for example, leaves ids as {99}.
    ids = {1, 2};
    events.clear();
    logs.clear();
    rejectProfile = c.reject;
    container.notifier(state::authTokenProvider).setState(std::nullopt);
    PanelSession session(services());
    // The answer has to be cached first: onLoginSuccess is given the token alone and finds the
    // vorta in the cache.
    ASSERT_TRUE(cacheUserInfo(prefs, secrets, loginAnswer(c.answer)));
    // A missing, unreadable or rejected vorta does not fail the login: each row expects success
    // here, and the token both in the provider and in the secret store.
    ASSERT_TRUE(run(session.onLoginSuccess("tk")));
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(logged(c.log));
    EXPECT_EQ(token(), "tk");
    EXPECT_EQ((*secrets.read(state::kAuthTokenKey))->reveal(), "tk");
  }
  // Decrypted profile text must stay out of the log. As logs is cleared for each row, this looks
  // at the last one, where the profile was written and selected.
  for (const std::string& l : logs) EXPECT_THAT(l, Not(HasSubstr("plain:")));
}

TEST_F(SessionTest, SignOutStopsFirstAndClearsEverything) {
  for (std::string_view key : kPanelCacheKeys) ASSERT_TRUE(prefs.setString(key, "{}"));
  // "token" is not one of the panel's cache keys, so this entry has to survive the sign-out that
  // removes its neighbours.
  ASSERT_TRUE(prefs.setString("token", "{\"token\":\"keep\"}"));
  // The token is planted in three places: beside the user info, as the auth token secret and in
  // the live provider. Sign-out has to empty each of them.
  ASSERT_TRUE(cacheUserInfo(prefs, secrets, loginAnswer(R"({"token":"tk"})")));
  ASSERT_TRUE(state::saveAuthToken(secrets, "tk"));
  container.notifier(state::authTokenProvider).setState(std::string("tk"));
  running = true;
  PanelSession session(services());
  ASSERT_TRUE(run(session.signOut()));
  EXPECT_THAT(events, ElementsAre("stop", "delete 1", "delete 2", "connect page"));
  for (std::string_view key : kPanelCacheKeys) EXPECT_FALSE(prefs.getString(key)) << key;
  EXPECT_TRUE(prefs.getString("token"));
  // The star takes the read itself as successful; what is expected is an entry that is gone, not a
  // store that failed.
  EXPECT_FALSE(*secrets.read(state::kAuthTokenKey));
  EXPECT_FALSE(*secrets.read(kUserInfoTokenSecret));
  EXPECT_FALSE(token());
}

TEST_F(SessionTest, ExpiredLoginWaitsForTheDialogAndForgetsTheTokenEvenWithoutPage) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(mounted);
    ids = {1};
    events.clear();
    container.notifier(state::authTokenProvider).setState(std::string("tk"));
    PanelSession session(services());
    bool tokenAtDialog = false;
    ASSERT_TRUE(run(session.logoutAndReset([&] { return mounted; },
                                           [&]() -> QCoro::Task<void> {
                                             // Records whether the token is still set while the
                                             // dialog is up. It must be, so the session may clear
                                             // it only after awaiting the dialog.
                                             tokenAtDialog = token().has_value();
                                             events.push_back("dialog");
                                             co_return;
                                           })));
    if (mounted) {
      EXPECT_TRUE(tokenAtDialog);
      EXPECT_THAT(events, ElementsAre("delete 1", "dialog", "connect page"));
    } else {
      // With the page gone the dialog is skipped, but the profile deletion, the connect page and
      // the clearing of the token still take place.
      EXPECT_THAT(events, ElementsAre("delete 1", "connect page"));
    }
    EXPECT_FALSE(token());
  }
}

TEST_F(SessionTest, LoginOverTheFakePanel) {
  auto panel = testing::startFakePanel();
  ASSERT_TRUE(panel);
  ApiHelper api;
  api.installDiscoveryKey(testing::kTestKeyHex);
  api.setBaseUrl(panel->baseUrl().toStdString(), true);
  panel->addAccount("user@example.com", "secret-pass", QJsonObject{{"planName", "Pro"}});
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
  auto answer = testing::runTask(callPanel(
      client, api,
      {.action = "login",
       .params = json::object{{"email", "user@example.com"}, {"password", "secret-pass"}, {"safeVersion", "3.0"}}}));
  // The outer value is missing when the task did not finish, the inner one when the call failed;
  // hence the double star below.
  ASSERT_TRUE(answer && *answer);
  auto tk = acceptedLoginToken(**answer);
  ASSERT_TRUE(tk);
  ASSERT_TRUE(cacheUserInfo(prefs, secrets, **answer));
  PanelSession session(services());
  ASSERT_TRUE(run(session.onLoginSuccess(*tk)));
  EXPECT_EQ(token(), *tk);
  EXPECT_THAT(*prefs.getString(kUserInfoKey), Not(HasSubstr(*tk)));
  EXPECT_EQ((*readCachedUserInfo(prefs, secrets))->token, *tk);
}

}  // namespace
}  // namespace tarvix::panel
