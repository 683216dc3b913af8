// The landing page's rules and model: the port input as a table, the
// entries' texts, and the list model under QAbstractItemModelTester while
// the handlers change the record.
#include "l10n/l10n_delegate.hpp"
#include "pages/landing/landing_page.hpp"
#include "pages/landing/landing_qml.hpp"
#include "state/secret_store.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

namespace tarvix::pages::landing {
namespace {

// Both ends of the range are tested from either side: 0 and 65536 are refused, 1 and 65535
// accepted. The twenty-digit input is far beyond an int and has to come back empty, not wrapped to
// some valid port. Surrounding blanks and leading zeros are tolerated, so " 1080 " reads as 1080
// and "007" as 7.
TEST(LandingPageTest, PortInput) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", std::nullopt},     {"65536", std::nullopt}, {"", std::nullopt},       {"  ", std::nullopt},
      {"99999999999999999999", std::nullopt},           {"12a", std::nullopt},    {"-1", std::nullopt},
      {"1", 1},                {"65535", 65535},        {" 1080 ", 1080},         {"007", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(readLandingPort(text), want) << text;
}

// A title falls back to server:port while the name is empty. Being usable takes both a nonzero
// port and a server that is not just blanks; each is broken on its own here.
TEST(LandingPageTest, EntryTexts) {
  foundation::LandingProxy p;
  p.server = "exit.example";
  p.port = 3128;
  EXPECT_EQ(landingTitle(p), "exit.example:3128");
  EXPECT_TRUE(landingUsable(p));
  p.name = "Home";
  EXPECT_EQ(landingTitle(p), "Home");
  p.port = 0;
  EXPECT_FALSE(landingUsable(p));
  p.port = 1;
  p.server = "  ";
  EXPECT_FALSE(landingUsable(p));
}

TEST(LandingPageTest, ModelFollowsTheHandlers) {
  static int argc = 1;
  static char name[] = "tarvix_pages_landing_tests";
  static char* argv[] = {name, nullptr};
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, which is why both
  // are static.
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  profiles::LandingSettings settings;
  state::MemorySecretStore store;
  int applies = 0;
  bool started = true;
  // The services hold pointers and references to locals of this test, so they are withdrawn again
  // before it returns.
  setLandingServices(LandingServices{.settings = &settings,
                                     .store = &store,
                                     .isStarted = [&] { return started; },
                                     .forceApply = [&]() -> QCoro::Task<void> {
                                       // Nothing suspends here, so the count is already up to date
                                       // when the call returns and the checks need no event loop.
                                       ++applies;
                                       co_return;
                                     }});
  {
    LandingPageState page;
    // Fatal mode aborts the run at the first model signal or index that breaks the item model
    // contract.
    QAbstractItemModelTester tester(page.entries(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<std::string> toasts;
    QObject::connect(&page, &LandingPageState::toast, [&](const QString& m, const QString&) { toasts.push_back(m.toStdString()); });
    page.open();
    EXPECT_TRUE(page.loaded());
    EXPECT_EQ(page.count(), 0);
    // The map carries no id; the returned entry has one, which the deletion further down uses. The
    // blanks around the server are gone from the title checked below.
    auto entry = page.checkEditor({{"server", " 10.0.0.1 "}, {"port", "1080"}, {"type", "http"}});
    ASSERT_FALSE(entry.isEmpty());
    page.addEntry(entry);
    ASSERT_EQ(page.count(), 1);
    const QModelIndex row = page.entries()->index(0);
    EXPECT_EQ(row.data(LandingProxyListModel::TitleRole).toString(), "10.0.0.1:1080");
    EXPECT_EQ(row.data(LandingProxyListModel::TypeLabelRole).toString(), "HTTP");
    // The first entry becomes active without being selected.
    EXPECT_TRUE(row.data(LandingProxyListModel::IsActiveRole).toBool());
    EXPECT_EQ(applies, 0) << "the feature is off";
    page.setEnabled(true);
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(toasts.back(), "Landing proxy switched, applying");
    // Deleting the only entry while the switch is on also turns it off, and that counts as a
    // second application because the proxy is running.
    page.deleteEntry(entry.value("id").toString());
    EXPECT_EQ(page.count(), 0);
    EXPECT_FALSE(page.enabled());
    EXPECT_EQ(applies, 2);
    EXPECT_EQ(toasts.back(), "Landing proxy disabled");
  }
  // The record is the process-wide one: a new page shows it at once.
  EXPECT_TRUE(settings.loaded);
  EXPECT_TRUE(settings.list.empty());
  setLandingServices(std::nullopt);
}

}  // namespace
}  // namespace tarvix::pages::landing
