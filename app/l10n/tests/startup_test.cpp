// Loading a locale: the start-up cases, registration, the fallback to the
// accessors' English texts, and appL10n before and after the first load.
#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tarvix::l10n {
namespace {

using testing::loc;
using testing::u8;

class Startup : public testing::FreshLocale {};

using Names = std::vector<std::string>;

// The stored text wins over the system locale: German is passed in but leaves no trace in the
// current name or the registered ones.
TEST_F(Startup, StoredRussianLoadsRussian) {
  const auto l10n = loadAtStartup(std::string("ru"), QLocale(QStringLiteral("de_DE")));
  ASSERT_TRUE(l10n);
  EXPECT_EQ(L10n::current(), l10n);
  EXPECT_EQ(currentLocaleName(), "ru");
  EXPECT_EQ(registeredLocaleNames(), Names{"ru"});
  EXPECT_EQ(l10n->panelOnlineStore(), u8("Интернет-магазин"));
  EXPECT_EQ(appL10n().panelOnlineStore(), u8("Интернет-магазин"));
}

TEST_F(Startup, NoStoredLocaleAndGermanSystemLoadsWithoutATable) {
  const auto l10n = loadAtStartup(std::nullopt, QLocale(QStringLiteral("de_DE")));
  ASSERT_TRUE(l10n);
  // The default locale is set even though no table matches, so the name reads "de_DE" while the
  // lookup stays uninstalled and nothing is registered.
  EXPECT_EQ(currentLocaleName(), "de_DE");
  EXPECT_FALSE(messagesInitialized());
  EXPECT_TRUE(registeredLocaleNames().empty());
  // Every text is the accessor's own English text.
  EXPECT_EQ(l10n->panelTicketLevelHigh(), u8("High"));
  EXPECT_EQ(l10n->panelTransfer(), u8("Transfer to Balance"));
  EXPECT_EQ(l10n->panelOnlineStore(), u8("Online Store"));
  // The argument is itself an accessor's text, so both the sentence and the word in it come from
  // the English fallback.
  EXPECT_EQ(l10n->nullTip(l10n->proxies()), u8("No Proxies yet"));
  // An empty argument is put in as it is, and the blank that follows it stays at the front.
  EXPECT_EQ(l10n->emptyTip(QString()), u8(" cannot be empty"));
  EXPECT_EQ(l10n->portTip(l10n->mixedPort()), u8("Mixed Port must be between 1024 and 49151"));
  EXPECT_EQ(l10n->panelSearchResults(3, 10), u8("Found 3 / 10 records"));
  EXPECT_EQ(l10n->panelGetPlanForFree(u8("¥")), u8("¥0 Get Plan"));
  EXPECT_EQ(l10n->minutesAgo(1), u8("1 minute ago"));
  EXPECT_EQ(l10n->minutesAgo(5), u8("5 minutes ago"));
  EXPECT_EQ(l10n->minutesAgo(0), u8("0 minutes ago"));
  // A computed name missing from every table comes back as the name.
  EXPECT_EQ(l10n->hotActionLabel(u8("tun")), u8("action_tun"));
}

// "en_US" has no table under that name. The default locale keeps the full name while the
// registration holds "en", the form that matched.
TEST_F(Startup, AmericanEnglishRegistersEnglishByItsShortForm) {
  const auto l10n = loadAtStartup(std::nullopt, QLocale(QStringLiteral("en_US")));
  EXPECT_EQ(currentLocaleName(), "en_US");
  EXPECT_EQ(registeredLocaleNames(), Names{"en"});
  // Pointer equality shows that resolving "en_US" leads to the very same table object, not to a
  // second one built from the same rows.
  EXPECT_EQ(currentTable(), exactLocaleMessages("en"));
  // English users see the table's wording, not the accessor's.
  EXPECT_EQ(l10n->panelTicketLevelHigh(), u8("Critical"));
  EXPECT_EQ(l10n->panelTransfer(), u8("Transfer"));
  EXPECT_EQ(l10n->hotActionLabel(u8("tun")), u8("TUN"));
  // hotActionLabel puts "action_" before its argument, so this is the same lookup made with the
  // finished name.
  EXPECT_EQ(l10n->message(u8("action_tun")), u8("TUN"));
  // The English table has no "zoom", so the name itself comes back.
  EXPECT_EQ(l10n->message(u8("zoom")), u8("zoom"));
}

TEST_F(Startup, ChineseTaiwanStaysEnglishUntilChineseChinaLoads) {
  const auto l10n = loadAtStartup(std::nullopt, QLocale(QStringLiteral("zh_TW")));
  EXPECT_EQ(currentLocaleName(), "zh_TW");
  // The short form "zh" has no table and "zh_CN" is not tried for it, so nothing is registered.
  EXPECT_TRUE(registeredLocaleNames().empty());
  EXPECT_EQ(l10n->panelOnlineStore(), u8("Online Store"));
  // The interface then settles on Chinese (China).
  const L10nDelegate delegate;
  ASSERT_TRUE(delegate.isSupported(loc("zh", "TW")));
  // Resolution by language turns zh_TW into zh_CN before the load. The new instance is not needed:
  // the one from startup reads the table of the current locale.
  delegate.load(resolveAppLocale(loc("zh", "TW"), {}));
  EXPECT_EQ(currentLocaleName(), "zh_CN");
  EXPECT_EQ(l10n->panelOnlineStore(), u8("在线商店"));
}

TEST_F(Startup, LoadingTwiceMakesTwoInstancesAndRegistersOnce) {
  const auto first = load(loc("ja"));
  const auto second = load(loc("ja"));
  // Each load makes a new instance, and current() moves on to the latest. The locale name is
  // registered once however often it is loaded.
  EXPECT_NE(first, second);
  EXPECT_EQ(L10n::current(), second);
  EXPECT_EQ(registeredLocaleNames(), Names{"ja"});
  // Both instances give the same texts.
  EXPECT_EQ(first->panelOnlineStore(), second->panelOnlineStore());
  EXPECT_EQ(first->panelOnlineStore(), u8("オンラインショップ"));
}

TEST_F(Startup, LoadNamesTheLocale) {
  load(Locale{"zh", std::nullopt, "CN"});
  EXPECT_EQ(currentLocaleName(), "zh_CN");
  load(loc("en"));
  EXPECT_EQ(currentLocaleName(), "en");
  // A present but empty country: the language alone.
  load(Locale{"ru", std::nullopt, ""});
  EXPECT_EQ(currentLocaleName(), "ru");
  // Neither "zh_Hans_CN" nor its short form "zh" has a table. The default name still changes,
  // while the registered names stay at the three that matched before.
  load(Locale{"zh", "Hans", "CN"});
  EXPECT_EQ(currentLocaleName(), "zh_Hans_CN");
  // The names come back sorted; they were loaded in the order zh_CN, en, ru.
  EXPECT_EQ(registeredLocaleNames(), (Names{"en", "ru", "zh_CN"}));
}

TEST_F(Startup, StoredTextThatDoesNotParseFallsBackToTheSystem) {
  // Four parts do not parse, so the stored text counts as absent and ja_JP is used, which
  // registers "ja" by its short form.
  loadAtStartup(std::string("a_b_c_d"), QLocale(QStringLiteral("ja_JP")));
  EXPECT_EQ(currentLocaleName(), "ja_JP");
  EXPECT_EQ(registeredLocaleNames(), Names{"ja"});
}

TEST_F(Startup, LookupsBeforeAnyLoadGiveTheEnglishTexts) {
  // An L10n can be made and read without any load: the lookup is not installed yet, and each
  // accessor gives its own English text, plurals included.
  L10n l10n;
  EXPECT_FALSE(messagesInitialized());
  EXPECT_EQ(l10n.panelTicketLevelHigh(), u8("High"));
  EXPECT_EQ(l10n.daysAgo(1), u8("1 day ago"));
  EXPECT_EQ(l10n.daysAgo(21), u8("21 days ago"));
}

TEST_F(Startup, OnlyTheTablesOfTheLocalesUsedAreBuilt) {
  // tableBuilt only looks. exactLocaleMessages would build the table it is asked for, so it must
  // not be called before these checks.
  for (std::string_view name : {"en", "ja", "ru", "zh_CN"}) EXPECT_FALSE(tableBuilt(name)) << name;
  const auto l10n = loadAtStartup(std::nullopt, QLocale(QStringLiteral("en_GB")));
  EXPECT_EQ(l10n->panelOnlineStore(), u8("Online Store"));
  EXPECT_TRUE(tableBuilt("en"));
  for (std::string_view name : {"ja", "ru", "zh_CN"}) EXPECT_FALSE(tableBuilt(name)) << name;
  load(loc("ru"));
  EXPECT_TRUE(tableBuilt("ru"));
  EXPECT_FALSE(tableBuilt("ja"));
  EXPECT_FALSE(tableBuilt("zh_CN"));
  // Switching back uses the same table object.
  const LocaleMessageLookup* english = exactLocaleMessages("en");
  load(loc("en"));
  EXPECT_EQ(currentTable(), english);
  EXPECT_FALSE(tableBuilt("de"));
  // This loop builds the tables not used so far, so it has to follow the checks that they were
  // unbuilt.
  for (std::string_view name : {"en", "ja", "ru", "zh_CN"})
    EXPECT_EQ(localeNameOf(*exactLocaleMessages(name)), name);
  EXPECT_EQ(exactLocaleMessages("zh"), nullptr);
  EXPECT_EQ(exactLocaleMessages("en_US"), nullptr);
  // The exact lookup above refuses "en_US", while this one resolves the name first and reaches the
  // English table; "zh-cn" gets to zh_CN the same way.
  EXPECT_EQ(findLocaleMessages("en_US"), exactLocaleMessages("en"));
  EXPECT_EQ(findLocaleMessages("zh-cn"), exactLocaleMessages("zh_CN"));
}

TEST_F(Startup, AppL10nKeepsTheFirstLoadedInstance) {
  const auto first = load(loc("en"));
  // The first read after a load fixes which instance appL10n returns; later loads change its texts
  // but not its address.
  L10n& kept = appL10n();
  EXPECT_EQ(&kept, first.get());
  load(loc("ru"));
  EXPECT_EQ(&appL10n(), first.get());
  // It still reads the current language.
  EXPECT_EQ(appL10n().panelOnlineStore(), u8("Интернет-магазин"));
}

#if defined(QT_NO_DEBUG)
// Built only where QT_NO_DEBUG is defined, which turns Qt's assertions off, so the early read
// returns and can be checked.
TEST_F(Startup, AppL10nBeforeTheFirstLoadGivesEnglishInRelease) {
  EXPECT_EQ(appL10n().panelTicketLevelHigh(), u8("High"));
  // The read did not pin a placeholder: the first load is taken later.
  const auto loaded = load(loc("ja"));
  // Had the early read been kept, this address would differ from the loaded instance.
  EXPECT_EQ(&appL10n(), loaded.get());
}
#else
TEST_F(Startup, AppL10nBeforeTheFirstLoadAssertsInDebug) {
  // The call dies in a child process, so the test run goes on. The text must appear in what the
  // child prints.
  EXPECT_DEATH(appL10n(), "first locale load");
}
#endif

}  // namespace
}  // namespace tarvix::l10n
