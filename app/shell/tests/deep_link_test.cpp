// Install-config links: which argument counts, what a link must hold, the
// http(s) check, the escaped dialog text and when the stream delivers.
#include "shell/deep_link.hpp"
#include "shell/deep_link_prompt.hpp"

#include "shell/tests/shell_testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tarvix::shell {
namespace {

namespace fs = std::filesystem;

// The first argument that is a valid link of a known scheme wins, whatever stands before it. In
// the last row the blank in the host makes the first URL invalid, so it is passed over and the
// second is taken.
TEST(LinkPicker, FirstLinkArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"--silent", "/tmp/x"}, std::nullopt},
      {{"https://example.test/a"}, std::nullopt},
      {{"vorta://install-config?url=http://a.test/1", "vorta://install-config?url=http://b.test/2"},
       "vorta://install-config?url=http://a.test/1"},
      {{"--x", "VORTAYULD://install-config?url=http://c.test/"}, "VORTAYULD://install-config?url=http://c.test/"},
      {{"vorta://bad host?", "vortayuld://install-config?url=http://d.test/"}, "vortayuld://install-config?url=http://d.test/"},
  };
  for (const auto& c : cases) {
    auto got = pickLinkArgument(c.args);
    // The message names the last argument; the empty list is handled apart because back() on an
    // empty vector is undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.args.empty() ? "" : c.args.back());
    // Past the check above, no link found also means none wanted, so c.want is empty and must not
    // be dereferenced.
    if (!got) continue;
    QUrl want(QString::fromStdString(*c.want));
    // Links are compared by their parts and the scheme without regard to case, as QUrl lowers it:
    // VORTAYULD comes back as vortayuld.
    EXPECT_EQ(got->scheme().toLower(), want.scheme().toLower());
    EXPECT_EQ(got->host(), want.host());
    EXPECT_EQ(got->query(), want.query());
  }
}

// The value is decoded once, after the query is split: %26 in the second row becomes an & inside
// the address and does not start a new parameter. The word install-config has to be the host; with
// three slashes the host is empty and the word is only the path, so there is no result.
TEST(InstallConfig, ParameterTable) {
  struct Case {
    const char* link;
    std::optional<QString> want;
  } cases[] = {
      {"vorta://install-config?url=https://sub.test/a", QStringLiteral("https://sub.test/a")},
      {"vorta://install-config?url=https%3A%2F%2Fsub.test%2Fa%3Ftoken%3D1%262", QStringLiteral("https://sub.test/a?token=1&2")},
      {"vorta://install-config", std::nullopt},
      {"vorta://install-config?name=x", std::nullopt},
      {"vorta://other?url=https://sub.test/a", std::nullopt},
      {"vorta:///install-config?url=https://sub.test/a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = installConfigParameter(QUrl(QString::fromLatin1(c.link)));
    EXPECT_EQ(got, c.want) << c.link;
  }
}

TEST(InstallConfig, OnlyHttpAndHttpsSubscriptions) {
  EXPECT_TRUE(isSubscriptionUrl(QStringLiteral("http://127.0.0.1:8080/sub.yaml")));
  EXPECT_TRUE(isSubscriptionUrl(QStringLiteral("HTTPS://sub.test/x")));
  EXPECT_FALSE(isSubscriptionUrl(QStringLiteral("file:///etc/passwd")));
  EXPECT_FALSE(isSubscriptionUrl(QStringLiteral("javascript:alert(1)")));
  EXPECT_FALSE(isSubscriptionUrl(QStringLiteral("ftp://sub.test/x")));
  EXPECT_FALSE(isSubscriptionUrl(QStringLiteral("http://")));
  EXPECT_FALSE(isSubscriptionUrl(QString()));
}

// The address comes from outside and lands in rich text, so it must show as typed and not act as
// markup. An address that already holds &amp; becomes &amp;amp;, which the dialog draws as &amp;
// again; leaving it alone would show a different address from the one added.
TEST(InstallConfig, TheUrlIsEscapedInTheRichText) {
  QString url = QStringLiteral("http://x.test/<img src=a onerror=b>&amp;\"");
  QString text = installConfirmationText(QStringLiteral("Do you want to pass"), url, QStringLiteral("Create Profile"),
                                         QStringLiteral("#2979ff"));
  EXPECT_FALSE(text.contains(QStringLiteral("<img")));
  EXPECT_TRUE(text.contains(QStringLiteral("&lt;img src=a onerror=b&gt;&amp;amp;&quot;")));
  EXPECT_TRUE(text.startsWith(QStringLiteral("Do you want to pass<span style=\"color:#2979ff; text-decoration: underline\">&nbsp;http://x.test/")));
  EXPECT_TRUE(text.endsWith(QStringLiteral("&nbsp;</span>Create Profile")));
}

// The base supplies the logger the service writes to and logText(), which reads the log back.
struct LinkFixture : testing::LogDirTest {
  LinkFixture() : LogDirTest("tarvix-links") {}
};

// Of the three links given before anyone listens only the one from setInitialLink is kept; the
// other two are dropped, not queued. listenLinks hands the kept one over before it returns, so no
// event loop is turned here.
TEST_F(LinkFixture, NothingBeforeListeningTheLaunchLinkOnceAfter) {
  AppLinksService links(*logger);
  std::vector<QString> got;
  links.setInitialLink(QUrl(QStringLiteral("vorta://install-config?url=http%3A%2F%2F127.0.0.1%2Fa")));
  links.handleDeepLink(QUrl(QStringLiteral("vorta://install-config?url=http://early.test/")));
  links.deliver(QUrl(QStringLiteral("vorta://install-config?url=http://early.test/")));
  links.listenLinks([&](const QString& u) { got.push_back(u); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], QStringLiteral("http://127.0.0.1/a"));
  links.listenLinks([&](const QString& u) { got.push_back(u); });  // a new listener: no second delivery
  EXPECT_EQ(got.size(), 1u);
  // Another host, then no url parameter: neither reaches the listener.
  links.deliver(QUrl(QStringLiteral("vorta://other?url=http://a.test/")));
  links.deliver(QUrl(QStringLiteral("vorta://install-config")));
  EXPECT_EQ(got.size(), 1u);
  // One delivery takes the count from 1 to 2. Had the first listener stayed beside the second, it
  // would be 3, so a new listener replaces the old one.
  links.deliver(QUrl(QStringLiteral("vortayuld://install-config?url=https://b.test/s")));
  ASSERT_EQ(got.size(), 2u);
  links.cancelLinkSubscription();
  links.deliver(QUrl(QStringLiteral("vorta://install-config?url=https://c.test/")));
  EXPECT_EQ(got.size(), 2u);
}

// The link itself has a known scheme; it is the address in its url parameter that is a file. The
// log names just that scheme, since the rest of an address may carry a token.
TEST_F(LinkFixture, AnotherSchemeIsIgnoredWithARedactedLine) {
  AppLinksService links(*logger);
  int calls = 0;
  links.listenLinks([&](const QString&) { ++calls; });
  links.handleDeepLink(QUrl(QStringLiteral("vorta://install-config?url=file%3A%2F%2F%2Fhome%2Fsecret-token-123")));
  EXPECT_EQ(calls, 0);
  std::string log = logText();
  EXPECT_NE(log.find("[link] install-config ignored: not an http or https subscription (scheme \"file\")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token-123"), std::string::npos);
}

TEST(InstallConfigPrompt, ConfirmShowsProfilesAndAddsCancelDoesNothing) {
  std::vector<std::string> steps;
  // Builds a fresh set of services for each prompt, all writing to the one list, so the list shows
  // the order across the three callbacks.
  auto services = [&] {
    return InstallConfigServices{
        .popRoutes = [&] { steps.push_back("pop"); },
        .setCurrentPageLabel = [&](foundation::PageLabel l) { steps.push_back(std::string(foundation::enumName(l))); },
        .addProfile = [&](const QString& u) { steps.push_back("add " + u.toStdString()); }};
  };
  InstallConfigPrompt yes(QStringLiteral("http://a.test/s"), services());
  // Open routes are closed first, then the profiles page is chosen, and the profile is added last.
  // The second answer adds nothing to the list.
  yes.answer(true);
  yes.answer(true);  // one answer per dialog
  EXPECT_EQ(steps, (std::vector<std::string>{"pop", "profiles", "add http://a.test/s"}));
  steps.clear();
  InstallConfigPrompt no(QStringLiteral("http://a.test/s"), services());
  no.answer(false);
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace tarvix::shell
