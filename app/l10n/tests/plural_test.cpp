// Plural forms: the relative-time messages in every table, the English
// fallback without a table, and our rules against ICU's for 0 to 1000.
#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "l10n/plural_rules.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#ifndef TARVIX_NO_ICU
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>
#endif

#include <memory>
#include <string>

namespace tarvix::l10n {
namespace {

using testing::loc;
using testing::u8;

// Formats the row straight from the named table, past the current locale, so no locale needs to be
// loaded. The table name doubles as the language of the plural rule. It must be one of the four
// exact names, as the table pointer is used at once.
QString daysAgoIn(std::string_view tableName, MessageArg count) {
  const Message* m = exactLocaleMessages(tableName)->find("daysAgo");
  const MessageArg args[] = {count};
  return formatMessage(*m, args, tableName).value_or(QStringLiteral("<type error>"));
}

TEST(PluralForms, DaysAgoInEveryTable) {
  struct Case {
    std::string_view table;
    double count;
    const char* want;
  };
  // The Russian counts sit on the edges of the rule: 11, 12 and 14 and again 111, 112 and 114 take
  // the form of many although they end in 1, 2 or 4, while 21, 22 and 101 follow their last digit.
  // 1.5 takes the form for other.
  const Case cases[] = {
      {"en", 1, "1 day ago"},        {"en", 0, "0 days ago"},       {"en", 2, "2 days ago"},
      {"en", 21, "21 days ago"},     {"en", 101, "101 days ago"},   {"ru", 1, "1 день назад"},
      {"ru", 21, "21 день назад"},   {"ru", 101, "101 день назад"}, {"ru", 2, "2 дня назад"},
      {"ru", 3, "3 дня назад"},      {"ru", 4, "4 дня назад"},      {"ru", 22, "22 дня назад"},
      {"ru", 24, "24 дня назад"},    {"ru", 0, "0 дней назад"},     {"ru", 5, "5 дней назад"},
      {"ru", 11, "11 дней назад"},   {"ru", 12, "12 дней назад"},   {"ru", 14, "14 дней назад"},
      {"ru", 20, "20 дней назад"},   {"ru", 25, "25 дней назад"},   {"ru", 30, "30 дней назад"},
      {"ru", 111, "111 дней назад"}, {"ru", 112, "112 дней назад"}, {"ru", 114, "114 дней назад"},
      {"ru", 1.5, "1.5 дня назад"},  {"ja", 1, "1日前"},            {"ja", 0, "0日前"},
      {"ja", 21, "21日前"},          {"zh_CN", 1, "1 天前"},        {"zh_CN", 21, "21 天前"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.count));
    // A whole count is tried both as an integer and as a real number. Both must choose the same
    // form and print the same digits, "21" and not "21.0". 1.5 fails this test and goes in as a
    // real number only.
    if (c.count == double(qint64(c.count))) {
      EXPECT_EQ(daysAgoIn(c.table, qint64(c.count)), u8(c.want));
    }
    EXPECT_EQ(daysAgoIn(c.table, c.count), u8(c.want));
  }
  // Every form shows the count in Russian; in English only "other" does.
  const QString ruForms[] = {daysAgoIn("ru", 1), daysAgoIn("ru", 2), daysAgoIn("ru", 5)};
  for (const QString& f : ruForms) EXPECT_TRUE(f.at(0).isDigit()) << f.toStdString();
  // A count that is not a number is refused by the message.
  EXPECT_EQ(daysAgoIn("ru", u8("three")), u8("<type error>"));
}

// Samples the remaining units, since each message carries its own forms: the Russian word for
// years changes from "года" at 2 to "лет" at 5. The Japanese and Chinese rows have one form, so a
// count of 1 needs no case of its own.
TEST(PluralForms, TheOtherUnitsFollowTheSameRules) {
  struct Case {
    std::string_view table, key;
    qint64 count;
    const char* want;
  };
  const Case cases[] = {
      {"en", "minutesAgo", 1, "1 minute ago"}, {"en", "yearsAgo", 1, "1 year ago"},
      {"en", "hoursAgo", 3, "3 hours ago"},    {"en", "monthsAgo", 0, "0 months ago"},
      {"ru", "minutesAgo", 21, "21 минута назад"}, {"ru", "hoursAgo", 3, "3 часа назад"},
      {"ru", "monthsAgo", 11, "11 месяцев назад"}, {"ru", "yearsAgo", 5, "5 лет назад"},
      {"ru", "yearsAgo", 2, "2 года назад"},   {"ja", "monthsAgo", 1, "1ヶ月前"},
      {"zh_CN", "hoursAgo", 1, "1 小时前"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.key));
    const MessageArg args[] = {c.count};
    // The full table name is passed as the language; the plural rules cut "zh_CN" down to "zh"
    // themselves.
    EXPECT_EQ(formatMessage(*exactLocaleMessages(c.table)->find(c.key), args, c.table), u8(c.want));
  }
}

class PluralFallback : public testing::FreshLocale {};

TEST_F(PluralFallback, WithoutATableTheEnglishRuleDecides) {
  // French puts 0 in "one"; without a table the English forms go by the
  // English rule, so 0 still reads "0 minutes ago".
  L10n l10n;
  load(loc("fr", "FR"));
  EXPECT_EQ(l10n.minutesAgo(0), u8("0 minutes ago"));
  EXPECT_EQ(l10n.minutesAgo(1), u8("1 minute ago"));
  EXPECT_EQ(l10n.daysAgo(21), u8("21 days ago"));
  // The same L10n object is used throughout: its texts follow the loaded locale, so it needs no
  // rebuilding. 21 tells the two rules apart, being one in Russian and other in English.
  load(loc("ru"));
  EXPECT_EQ(l10n.daysAgo(21), u8("21 день назад"));
  EXPECT_EQ(l10n.daysAgo(1), u8("1 день назад"));
  load(loc("en"));
  EXPECT_EQ(l10n.daysAgo(1), u8("1 day ago"));
  EXPECT_EQ(l10n.daysAgo(21), u8("21 days ago"));
}

#ifndef TARVIX_NO_ICU
// Spells the categories as ICU does, so the two results can be compared as text. The "?" is
// reached only by a value outside the enum, and it would match no ICU keyword.
const char* name(PluralCategory c) {
  switch (c) {
    case PluralCategory::one: return "one";
    case PluralCategory::few: return "few";
    case PluralCategory::many: return "many";
    case PluralCategory::other: return "other";
  }
  return "?";
}

TEST(PluralRulesAgainstIcu, WholeCountsFromZeroToAThousand) {
  for (const char* language : {"en", "ru", "ja", "zh"}) {
    // ICU calls do nothing when handed a status that already holds a failure, so each language
    // starts with a fresh one.
    UErrorCode status = U_ZERO_ERROR;
    // forLocale hands over ownership of the rules, and the unique_ptr frees them.
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(language), status));
    ASSERT_TRUE(U_SUCCESS(status)) << language;
    // The Russian rule looks at the last two digits alone, so this range meets every ending at
    // least ten times.
    for (int n = 0; n <= 1000; ++n) {
      // toUTF8String appends to its target, so the string must be new for each count.
      std::string icuCategory;
      rules->select(double(n)).toUTF8String(icuCategory);
      // An assertion that stops at the first mismatch: a broken rule would otherwise report up to
      // 1001 lines for each language.
      ASSERT_EQ(name(pluralCategory(language, n)), icuCategory) << language << " " << n;
    }
  }
}

TEST(PluralRulesAgainstIcu, RussianFractionsAreOther) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale("ru"), status));
  ASSERT_TRUE(U_SUCCESS(status));
  // Cutting off the fraction would put these in other categories: 1.5, 21.25 and 101.1 would
  // become one, 2.5 few and 0.5 many. The fraction has to be noticed before the digits are read.
  for (double n : {0.5, 1.5, 2.5, 21.25, 101.1}) {
    std::string icuCategory;
    rules->select(n).toUTF8String(icuCategory);
    EXPECT_EQ(icuCategory, "other") << n;
    EXPECT_EQ(pluralCategory("ru", n), PluralCategory::other) << n;
  }
}
#endif

}  // namespace
}  // namespace tarvix::l10n
