// Locale names: parsing of the stored text, canonical and short forms, the
// swaps of retired codes, the order of resolution, and the delegate's
// support test.
#include "l10n/l10n_delegate.hpp"
#include "l10n/locale_loading.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tarvix::l10n {
namespace {

using testing::loc;

// The number of parts decides their meaning: in "zh_CN" the second part is the country, in
// "zh_Hans_CN" it is the script and the third is the country. A fourth part makes the whole text
// unparsable, and so does an absent text.
TEST(ParseLocale, SplitsAtUnderscoresWithoutChangingAnything) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<Locale> want;
  };
  const Case cases[] = {
      {"zh_CN", Locale{"zh", std::nullopt, "CN"}},
      {"en", Locale{"en", std::nullopt, std::nullopt}},
      {"zh_Hans_CN", Locale{"zh", "Hans", "CN"}},
      {"a_b_c_d", std::nullopt},
      {"zh_Hans_CN_x", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", Locale{"", std::nullopt, std::nullopt}},
      // Nothing is validated or case-changed; empty parts stay empty.
      {"ZH_cn", Locale{"ZH", std::nullopt, "cn"}},
      {"en_", Locale{"en", std::nullopt, ""}},
      {"_", Locale{"", std::nullopt, ""}},
      {"ru-RU", Locale{"ru-RU", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : std::string("(none)"));
    EXPECT_EQ(parseLocale(c.text), c.want);
  }
}

// The inverse of parsing for these values: an absent part leaves no underscore behind, so a
// missing script gives "zh_CN" and not "zh__CN".
TEST(LocaleText, JoinsThePresentParts) {
  EXPECT_EQ(localeText(Locale{"zh", std::nullopt, "CN"}), "zh_CN");
  EXPECT_EQ(localeText(Locale{"zh", "Hans", "CN"}), "zh_Hans_CN");
  EXPECT_EQ(localeText(Locale{"en", std::nullopt, std::nullopt}), "en");
}

// The three functions are independent, and each gets the raw name. Canonicalisation puts an
// underscore at the separator and upper-cases a short region, but leaves the language's case
// alone, while the short form is in lower case: "FIL-PH" gives "FIL_PH" and "fil".
TEST(LocaleNames, CanonicalShortAndSwappedForms) {
  struct Case {
    std::string_view name, canonical, shortForm, swapped;
  };
  const Case cases[] = {
      {"zh-cn", "zh_CN", "zh", "zh-cn"},
      {"zh_CN", "zh_CN", "zh", "zh_CN"},
      {"en_US", "en_US", "en", "en_US"},
      {"C", "en_ISO", "C", "C"},
      {"en", "en", "en", "en"},
      {"iw", "iw", "iw", "he"},
      {"he", "he", "he", "iw"},
      {"fil", "fil", "fil", "tl"},
      {"in", "in", "in", "id"},
      {"no", "no", "no", "nb"},
      {"invalid", "invalid", "in", "invalid"},
      // Three-letter languages: the separator at index 3.
      {"fil_ph", "fil_PH", "fil", "fil_ph"},
      {"FIL-PH", "FIL_PH", "fil", "FIL-PH"},
      // A region longer than three characters keeps its case.
      {"zh_Hans_CN", "zh_Hans_CN", "zh", "zh_Hans_CN"},
      {"sr-latn", "sr_latn", "sr", "sr-latn"},
      // Shorter than five characters: unchanged by canonicalisation.
      {"ru-r", "ru-r", "ru", "ru-r"},
      {"EN", "EN", "en", "EN"},
      {"x", "x", "x", "x"},
      {"", "", "", ""},
      {"english", "english", "english", "english"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(canonicalLocaleName(c.name), c.canonical);
    EXPECT_EQ(shortLocaleName(c.name), c.shortForm);
    // The swap matches whole names only, so a name with a region comes back unchanged. It runs
    // both ways for Hebrew: "iw" gives "he" and "he" gives "iw".
    EXPECT_EQ(swappedLocaleName(c.name), c.swapped);
  }
}

TEST(ResolveLocaleName, TriesTheFormsInOrder) {
  std::vector<std::string> asked;
  // Refusing each name makes the resolver run through its complete list, and the recorded names
  // then show the order.
  const auto none = [&](std::string_view n) {
    asked.emplace_back(n);
    return false;
  };
  EXPECT_EQ(resolveLocaleName(std::string_view("iw-il"), "en_US", none), std::nullopt);
  // "iw-il" and "iw_IL" each appear twice: a form equal to an earlier one is asked again, not
  // skipped. "fallback" comes last.
  const std::vector<std::string> order{"iw-il", "iw_IL", "iw", "iw-il", "he", "iw_IL", "fallback"};
  EXPECT_EQ(asked, order);

  const auto in = [](std::set<std::string> names) {
    // The set is captured by value because the parameter is gone once the outer lambda returns.
    return [names](std::string_view n) { return names.count(std::string(n)) > 0; };
  };
  EXPECT_EQ(resolveLocaleName(std::string_view("en_US"), "x", in({"en"})), "en");
  // Both "zh" and "zh_CN" would match here; the canonical form is asked before the short one, so
  // the region's table wins.
  EXPECT_EQ(resolveLocaleName(std::string_view("zh-cn"), "x", in({"zh", "zh_CN"})), "zh_CN");
  // Neither "iw_IL" nor "iw" is in the set. The swap of the short form is what reaches "he".
  EXPECT_EQ(resolveLocaleName(std::string_view("iw_IL"), "x", in({"he"})), "he");
  EXPECT_EQ(resolveLocaleName(std::string_view("de"), "x", in({"fallback"})), "fallback");
  // An absent name resolves the current locale.
  EXPECT_EQ(resolveLocaleName(std::nullopt, "ja_JP", in({"ja"})), "ja");
  // Only the short form of zh_TW is tried: no Chinese (China) for it.
  EXPECT_EQ(resolveLocaleName(std::string_view("zh_TW"), "x", messagesExistFor), std::nullopt);
}

// The order matters to callers that index the list, and English stands first.
TEST(SupportedLocales, FourInTheirOrder) {
  const auto& s = supportedLocales();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(localeText(s[0]), "en");
  EXPECT_EQ(localeText(s[1]), "ja");
  EXPECT_EQ(localeText(s[2]), "ru");
  EXPECT_EQ(localeText(s[3]), "zh_CN");
  for (std::string_view name : {"en", "ja", "ru", "zh_CN"}) EXPECT_TRUE(messagesExistFor(name)) << name;
  // A table exists only under its exact name. "zh" and "en_US" are refused here, though the
  // delegate supports their languages and resolution can still reach "en" from "en_US".
  for (std::string_view name : {"zh", "en_US", "EN", "de", "fallback", ""})
    EXPECT_FALSE(messagesExistFor(name)) << name;
}

// Support goes by language alone, so zh_TW and ru_UA pass without a table of their own name.
// Resolving the locale to one that has a table is a separate step.
TEST(L10nDelegateTest, SupportsByLanguageAsQtReportsIt) {
  testing::ensureApp();
  const L10nDelegate delegate;
  struct Case {
    Locale locale;
    bool supported;
  };
  const Case cases[] = {
      {loc("zh", "TW"), true}, {loc("en", "GB"), true}, {loc("ru", "UA"), true},
      {loc("ja"), true},       {loc("zh"), true},       {loc("de"), false},
      {loc("iw"), false},      {loc("he"), false},      {loc("jw"), false},
      {loc(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(delegate.isSupported(c.locale), c.supported) << localeText(c.locale);
  const L10nDelegate previous;
  // Two delegates are interchangeable, so replacing one by another asks for no reload.
  EXPECT_FALSE(delegate.shouldReload(previous));
}

TEST(LocaleFromQt, MapsRetiredCodes) {
  testing::ensureApp();
  // The retired code goes in as "iw" and comes out as "he", with the country kept.
  EXPECT_EQ(localeFromQt(QLocale(QStringLiteral("iw_IL"))), loc("he", "IL"));
  EXPECT_EQ(localeFromQt(QLocale(QStringLiteral("de_DE"))), loc("de", "DE"));
  EXPECT_EQ(localeFromQt(QLocale(QStringLiteral("zh_CN"))), loc("zh", "CN"));
}

TEST(ResolveAppLocale, RequestedElseSystemByCountryThenLanguage) {
  testing::ensureApp();
  const auto zhCN = loc("zh", "CN");
  // A requested locale that is supported is taken at once, and the system list is not used.
  EXPECT_EQ(resolveAppLocale(loc("ru"), {QStringLiteral("ja-JP")}), loc("ru"));
  EXPECT_EQ(resolveAppLocale(loc("zh", "TW"), {}), zhCN);
  // An unsupported request gives English, even though the system list holds a supported Japanese.
  // The list counts only when nothing was requested.
  EXPECT_EQ(resolveAppLocale(loc("de"), {QStringLiteral("ja-JP")}), loc("en"));
  // German matches nothing and is passed over; Japanese then matches by language, since the
  // supported "ja" has no country.
  EXPECT_EQ(resolveAppLocale(std::nullopt, {QStringLiteral("de-DE"), QStringLiteral("ja-JP")}), loc("ja"));
  // Country matches win over an earlier language-only match.
  EXPECT_EQ(resolveAppLocale(std::nullopt, {QStringLiteral("zh-TW"), QStringLiteral("zh-CN")}), zhCN);
  // The script and the country both fail to match zh_CN, so the language decides.
  EXPECT_EQ(resolveAppLocale(std::nullopt, {QStringLiteral("zh-Hant-TW")}), zhCN);
  EXPECT_EQ(resolveAppLocale(std::nullopt, {QStringLiteral("fr-FR")}), loc("en"));
  // With no request and no system languages the answer is still a usable locale, English.
  EXPECT_EQ(resolveAppLocale(std::nullopt, {}), loc("en"));
}

}  // namespace
}  // namespace tarvix::l10n
