// The API client and discovery against the fake panel on loopback TLS: the
// actions end to end, the knobs (error statuses, short and broken payloads,
// oversized answers, stalls), https and certificate rules, and a whole
// discovery run over the direct clients (manifest, then DNS, a decoy first).
#include "panel/api_helper.hpp"
#include "panel/discovery.hpp"
#include "panel/tests/panel_testing.hpp"

#include <boost/json.hpp>

#include <QJsonDocument>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

using ::testing::HasSubstr;
using testing::FakeKnob;

// Sends real requests from callPanel to a fake panel server on loopback and compares what the
// client got with what the fake recorded. SetUp starts the server, gives the ApiHelper the test
// key and the server's address, and adds one account. The call() helper then runs a single action
// to its end and folds a missing result into an ordinary error. Tests steer the fake through
// knobs, manifests, TXT records and resolvers before calling it. The discovery test clears the
// address first, so that PanelDiscovery has to find it again.
class PanelApiTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can use panel without
  // checking it for null.
  void SetUp() override {
    panel = testing::startFakePanel();
    ASSERT_TRUE(panel);
    api.installDiscoveryKey(testing::kTestKeyHex);
    // The true marks the host as validated. With false, a login is refused before it is sent, as
    // the https test below shows.
    api.setBaseUrl(panel->baseUrl().toStdString(), true);
    panel->addAccount("user@example.com", "secret-pass", QJsonObject{{"planName", "Pro"}, {"days", 30}});
  }
  // The outcome has two layers: the outer one is empty when the task did not finish in time, the
  // inner one is callPanel's own Result. Both end up as one Result, so a test has a single thing
  // to check. A client passed as "on" replaces the fixture's client for this call only.
  krav::Result<boost::json::object> call(PanelCall c, core::HttpClient* on = nullptr) {
    auto r = testing::runTask(callPanel(on ? *on : client, api, std::move(c)));
    if (!r) return krav::Error::New("no result in time");
    return std::move(*r);
  }

  // Members are destroyed in reverse order, so the client goes before the ApiHelper and the server
  // goes last.
  std::unique_ptr<testing::FakePanelServer> panel;
  ApiHelper api;
  core::HttpClient client{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json}, {}};
};

TEST_F(PanelApiTest, ConfigLoginAndSyncEndToEnd) {
  auto config = call({.action = "config", .method = "GET"});
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->at("status"), 1);
  EXPECT_EQ(config->at("data").at("appName"), "Fake Panel");

  // A wrong password is still an answer: the Result holds a value, and the refusal shows only as
  // status 0 with a message.
  auto refused = call({.action = "login", .params = boost::json::object{{"email", "user@example.com"}, {"password", "no"}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("status"), 0);
  EXPECT_EQ(refused->at("msg"), "账号或密码错误");

  auto login = call({.action = "login",
                     .params = boost::json::object{{"email", "user@example.com"}, {"password", "secret-pass"},
                                                   {"safeVersion", "3.0"}}});
  ASSERT_TRUE(login) << login.error().Message();
  ASSERT_EQ(login->at("status"), 1);
  // The sync below sends this token, so the login has to succeed first.
  const std::string token(login->at("token").as_string());
  auto sync = call({.action = "sync", .params = boost::json::object{{"token", token}, {"safeVersion", "3.0"}}});
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->at("planName"), "Pro");

  // The fake saw the actions, methods and decrypted parameters.
  ASSERT_EQ(panel->actions(), (QStringList{"config", "login", "login", "sync"}));
  // Index 1 is the refused login, which puts the accepted login at 2 and the sync at 3.
  EXPECT_EQ(panel->calls()[0].method, "GET");
  EXPECT_EQ(panel->calls()[2].params.value("password").toString(), "secret-pass");
  EXPECT_EQ(panel->calls()[3].params.value("token").toString().toStdString(), token);
}

// The steps build on each other through the state of the fake account: a code must be sent before
// registering, and the address must be registered before the password can be reset. Reordering
// them changes the expected statuses.
TEST_F(PanelApiTest, FakeAccountsRegisterVerifyAndReset) {
  panel->setAppConfig(QJsonObject{{"isEmailVerify", 1}});
  using boost::json::object;
  // A failed call gives -1, which matches neither the 0 of a refusal nor the 1 of a success, so a
  // transport error cannot pass for a refusal.
  auto status = [&](const char* action, object params) {
    auto got = call({.action = action, .params = std::move(params)});
    return got ? got->at("status").as_int64() : -1;
  };
  const std::string email = "new@example.com";
  EXPECT_EQ(status("register", {{"email", email}, {"password", "pw1"}, {"email_code", "000000"}}), 0);
  EXPECT_EQ(status("sendEmailVerify", {{"email", email}}), 1);
  // The code is read straight from the fake in place of a mailbox, and only after sendEmailVerify
  // has made one.
  const std::string code = panel->emailCode(QString::fromStdString(email)).toStdString();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(status("register", {{"email", email}, {"password", "pw1"}, {"email_code", code}}), 1);
  EXPECT_EQ(status("register", {{"email", email}, {"password", "pw1"}, {"email_code", code}}), 0);  // taken
  EXPECT_EQ(status("login", {{"email", email}, {"password", "pw1"}}), 1);
  // The two new passwords differ, so the reset is refused. The refusal does not use up the code,
  // since the next call succeeds with the same one.
  EXPECT_EQ(status("forgetPassword", {{"email", email}, {"email_code", code}, {"password", "pw2"},
                                      {"password_confirmation", "pw3"}}),
            0);
  EXPECT_EQ(status("forgetPassword", {{"email", email}, {"email_code", code}, {"password", "pw2"},
                                      {"password_confirmation", "pw2"}}),
            1);
  // The reset replaces the old password: pw1 now fails and pw2 works.
  EXPECT_EQ(status("login", {{"email", email}, {"password", "pw1"}}), 0);
  EXPECT_EQ(status("login", {{"email", email}, {"password", "pw2"}}), 1);
  EXPECT_EQ(status("sync", {{"token", "stale"}}), 0);
}

TEST_F(PanelApiTest, KnobsGiveTheDocumentedAnswers) {
  // The ok flag decides which of the last two fields is checked: want for an answer, error as a
  // part of the failure message.
  struct Case {
    const char* name;
    FakeKnob knob;
    bool everyStatus;
    bool ok;
    boost::json::object want;  // when ok
    std::string error;         // when not
  };
  // A payload that cannot be decrypted arrives as this ordinary answer, not as a failed Result, so
  // callers see it as a refusal by status.
  const boost::json::object errorAnswer{{"status", 0}, {"msg", "error"}};
  const Case cases[] = {
      {"500 JSON, every status", {.status = 500}, true, true, {{"status", 0}, {"msg", "server error"}}, ""},
      {"500 refused", {.status = 500}, false, false, {}, "status 500"},
      {"500 HTML, every status", {.status = 500, .jsonError = false}, true, false, {}, "not JSON"},
      {"16-byte payload", {.body = FakeKnob::Body::short16}, false, true, errorAnswer, ""},
      {"bad padding", {.body = FakeKnob::Body::badPadding}, false, true, errorAnswer, ""},
      {"plain answer", {.body = FakeKnob::Body::plain}, false, true, {{"msg", "ok"}, {"status", 1}}, ""},
      {"oversized", {.body = FakeKnob::Body::oversized}, false, false, {}, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel->setKnob("config", c.knob);
    auto got = call({.action = "config", .method = "GET", .everyStatus = c.everyStatus});
    ASSERT_EQ(bool(got), c.ok) << (got ? boost::json::serialize(*got) : got.error().Message());
    if (c.ok) {
      boost::json::object have = *got;
      // Only the status and message are compared. Erasing "data" does nothing for the answers that
      // lack it.
      have.erase("data");
      EXPECT_EQ(boost::json::value(have), boost::json::value(c.want));
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST_F(PanelApiTest, AnswerCapsAndBounds) {
  // The caps are in bytes: 8 << 20 is 8388608 for sync and login, while 256 << 10 is 262144 for
  // config.
  EXPECT_EQ(answerCapFor("sync"), 8 << 20);
  EXPECT_EQ(answerCapFor("login"), 8 << 20);
  EXPECT_EQ(answerCapFor("config"), 256 << 10);
  // 9 MiB passes neither cap.
  panel->setKnob("sync", {.body = FakeKnob::Body::oversized});
  auto big = call({.action = "sync", .params = boost::json::object{{"safeVersion", "3.0"}}});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than 8388608"));
  // A client's own bound stops a panel that never answers.
  panel->setKnob("config", {.hang = true});
  // The 1000 ms bound belongs to this client alone. The same client is used again after the
  // timeout, which also shows that a timed-out call does not spoil it for the next one.
  core::HttpClient bounded{core::HttpClientOptions{.bodyKind = core::HttpBodyKind::json, .totalTimeout = 1000ms}, {}};
  auto hung = call({.action = "config", .method = "GET"}, &bounded);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().Message(), HasSubstr("timed out after 1000 ms"));
  // A slow answer within the bound arrives.
  panel->setKnob("config", {.delayMs = 100});
  EXPECT_TRUE(call({.action = "config", .method = "GET"}, &bounded));
}

TEST_F(PanelApiTest, HttpsOnlyVerifiedAndNoCredentialsToAnUnvalidatedHost) {
  // The address is marked validated, yet the scheme alone is enough to refuse it.
  api.setBaseUrl("http://127.0.0.1:" + std::to_string(panel->port()), true);
  EXPECT_EQ(call({.action = "config", .method = "GET"}).error().Message(), "panel address is not https");

  // A self-signed panel: the handshake fails and says why.
  const auto self = krav::testsupport::MakeCert("127.0.0.1", "IP:127.0.0.1", false, nullptr);
  testing::FakePanelServer rogue(testing::testKeyBytes());
  ASSERT_NE(rogue.start(QByteArray::fromStdString(self.certPem), QByteArray::fromStdString(self.keyPem)), 0);
  api.setBaseUrl(rogue.baseUrl().toStdString(), true);
  auto got = call({.action = "config", .method = "GET"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("SSL"));
  // The server recorded no call, so the request did not get past the failed handshake.
  EXPECT_TRUE(rogue.calls().isEmpty());

  // The address is the good one again, but no longer marked as validated. That blocks the login
  // because it carries a password.
  api.setBaseUrl(panel->baseUrl().toStdString(), false);
  auto sent = call({.action = "login", .params = boost::json::object{{"email", "user@example.com"}, {"password", "p"}}});
  EXPECT_EQ(sent.error().Message(), "panel host not validated");
  // This has to be checked before the config call below, which does reach the panel.
  EXPECT_TRUE(panel->calls().isEmpty());
  // An action without credentials still goes.
  EXPECT_TRUE(call({.action = "config", .method = "GET"}));
}

// Requests are built by hand here, because callPanel would form the name itself. The three names
// have no tail, a tail of 4 characters, and one of 32 characters that contains capital letters.
TEST_F(PanelApiTest, FakeRefusesANameWithoutTheRandomTail) {
  const auto key = *api.key();
  for (const std::string plain : {"config", "config|0123", "config|0123456789ABCDEF0123456789abcdef"}) {
    SCOPED_TRACE(plain);
    // Accepting every status lets the 400 come back as a reply to inspect instead of a failure of
    // the request.
    core::HttpRequest r{.url = panel->baseUrl().toStdString() + "/newapi/" + *encryptText(plain, key),
                        .acceptStatus = [](int) { return true; }};
    auto got = testing::runTask(client.send(std::move(r)));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->failure->message;
    EXPECT_EQ(got->reply->status, 400);
  }
  EXPECT_TRUE(panel->calls().isEmpty());
}

TEST_F(PanelApiTest, DiscoveryOverTheDirectClientsManifestThenDns) {
  const QString decoy = panel->baseUrl("/decoy"), real = panel->baseUrl();
  panel->setManifest("main", {decoy, real});
  panel->setTxt("panel.test", {decoy, real});
  // One resolver answers without records and another is down, so the DNS stage has to get its
  // result from elsewhere in the list.
  panel->setResolver(0, testing::FakePanelServer::Resolver::empty);
  panel->setResolver(2, testing::FakePanelServer::Resolver::down);
  DirectDiscoveryNet net;
  auto scheduler = state::makeQtScheduler();
  core::PanelDirectHosts hosts;
  QStringList resolvers = panel->resolverUrls();
  DiscoverySettings settings{.sources = {panel->baseUrl("/manifest/main").toStdString(), "dns://panel.test"}};
  for (const auto& r : resolvers) settings.resolvers.push_back(r.toStdString());
  // With no address set, the run has to search for one.
  api.setBaseUrl(std::nullopt, false);
  // Built after the objects it is given, so it is destroyed before them.
  PanelDiscovery discovery(api, net, *scheduler, settings, hosts);
  std::vector<std::string> logs;
  discovery.setLogSink([&](const DiscoveryLogLine& l) { logs.push_back(l.text); });
  auto has = [&](std::string_view t) {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.find(t) != std::string::npos; });
  };

  auto found = testing::runTask(discovery.ensureBaseUrl(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, real.toStdString());
  EXPECT_TRUE(api.baseUrlValidated());
  // The manifest and the TXT record list the same addresses, so only this log line tells which
  // source won.
  EXPECT_TRUE(has("（来源：HTTP）"));
  EXPECT_TRUE(hosts.contains("127.0.0.1"));
  // The decoy answered in the clear and was passed over; both were probed
  // with the panel's agent. The candidates race: the decoy's probe may
  // reach the server after the real one has won.
  const auto decoyCalled = [&] {
    const auto calls = panel->calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.path == "/decoy"; });
  };
  // Waiting must keep the event loop turning, or a late decoy probe would not be recorded.
  EXPECT_TRUE(testing::pumpUntil(decoyCalled, 5s));
  for (const auto& c : panel->calls()) EXPECT_EQ(c.userAgent, "KRAV-Client/3.0");

  // Manifest gone: the TXT record through the resolvers that answer.
  panel->removeManifest("main");
  // Old lines are dropped so that the DNS check below can only match the second run.
  logs.clear();
  auto again = testing::runTask(discovery.rediscoverApiHost());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(api.baseUrl(), real.toStdString());
  EXPECT_TRUE(has("（来源：DNS）"));

  // Everything down: the fallback, and the retry says false.
  panel->removeTxt("panel.test");
  auto none = testing::runTask(discovery.rediscoverApiHost());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A failed search clears the address found earlier instead of leaving it in use.
  EXPECT_EQ(api.baseUrl(), std::nullopt);
}

}  // namespace
}  // namespace tarvix::panel
