// The four message tables and the catalogue: key sets, shapes and argument
// names, the accessors against the tables, the rows equal to English, and
// the texts that must stand exactly.
#include "l10n/catalogue.hpp"
#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvix::l10n {
namespace {

using testing::loc;
using testing::u8;

// The exact names, in the form exactLocaleMessages takes; other spellings such as "zh" or "en_US"
// give null.
constexpr std::string_view kTables[] = {"en", "ja", "ru", "zh_CN"};
// Keys that the Russian table alone carries. With "zoom", which only English lacks, they make up
// the nine catalogue keys missing from the English table.
const std::set<std::string> kRussianOnly{"backupAndRecovery", "backupAndRecoveryDesc", "recovery",
                                         "recoveryProfiles",  "recoveryAll",           "recoverySuccess",
                                         "remoteRecoveryDesc", "localRecoveryDesc"};

// Asking for a table builds it, so these tests do not depend on a loaded locale. The name must be
// one of kTables, since the result is used as a reference.
const LocaleMessageLookup& table(std::string_view name) {
  const LocaleMessageLookup* t = exactLocaleMessages(name);
  EXPECT_NE(t, nullptr) << name;
  return *t;
}

// Reads the rows themselves and not the index. A set hides a repeated key, which is why the row
// count is compared with the index size separately.
std::set<std::string> keysOf(std::string_view name) {
  std::set<std::string> out;
  for (const Message& m : table(name).data().messages) out.emplace(m.key);
  return out;
}

// Formats one row of one table without touching the current locale. A missing key and a refused
// argument come back as marked texts, so a failing comparison shows which of the two happened.
QString text(std::string_view tableName, std::string_view key, std::vector<MessageArg> args = {}) {
  const Message* m = table(tableName).find(key);
  if (m == nullptr) return QStringLiteral("<missing>");
  return formatMessage(*m, args, tableName).value_or(QStringLiteral("<type error>"));
}

// Writes an argument as its index in braces, so two rows compare equal only when their fixed texts
// and the places of their arguments agree. The English panelSearchResults becomes "Found {0} / {1}
// records".
QString pieceText(std::span<const Piece> pieces) {
  QString out;
  for (const Piece& p : pieces)
    out += p.arg < 0 ? QString::fromStdU16String(std::u16string(p.text)) : QStringLiteral("{%1}").arg(p.arg);
  return out;
}

// A message's shape as text, to compare rows across tables.
QString shapeOf(const Message& m) {
  // A plural is represented by its forms for one and other, joined by a bar; few and many do not
  // enter the text. The return after the switch serves a value outside the enum.
  switch (m.shape) {
    case MessageShape::text: return QString::fromStdU16String(std::u16string(m.text));
    case MessageShape::pieces: return pieceText(m.other);
    case MessageShape::plural: return pieceText(m.one) + u'|' + pieceText(m.other);
  }
  return {};
}

TEST(MessageTables, KeySets) {
  // The sizes hang together: "zoom" takes 776 to 777, and the eight Russian keys take 777 to 785.
  // Adding or removing a message means changing these numbers with it.
  EXPECT_EQ(table("en").size(), 776u);
  EXPECT_EQ(table("ja").size(), 777u);
  EXPECT_EQ(table("zh_CN").size(), 777u);
  EXPECT_EQ(table("ru").size(), 785u);
  // The index keeps one entry for each key, so equal sizes prove that no key occurs twice in a
  // table.
  for (std::string_view name : kTables) EXPECT_EQ(table(name).data().messages.size(), table(name).size()) << name;

  std::set<std::string> catalogueKeys;
  for (const CatalogueEntry& e : catalogue()) catalogueKeys.emplace(e.key);
  EXPECT_EQ(catalogue().size(), 785u);
  // As many distinct keys as entries: the catalogue has no repeated key either.
  EXPECT_EQ(catalogueKeys.size(), 785u);
  // The Russian table is the complete one, with a row for each catalogue key.
  EXPECT_EQ(keysOf("ru"), catalogueKeys);

  // Comparing the key sets, and not only their sizes, catches a key that was renamed in one table.
  std::set<std::string> withZoom = keysOf("en");
  withZoom.insert("zoom");
  EXPECT_EQ(keysOf("ja"), withZoom);
  EXPECT_EQ(keysOf("zh_CN"), withZoom);
  const std::set<std::string> english = keysOf("en");
  std::set<std::string> missing;
  for (const std::string& k : catalogueKeys)
    if (!english.count(k)) missing.insert(k);
  std::set<std::string> nine = kRussianOnly;
  nine.insert("zoom");
  // 785 catalogue keys less the 776 English ones leave nine, and they must be exactly the named
  // ones.
  EXPECT_EQ(missing, nine);
}

TEST(MessageTables, ParametrisedMessagesTakeTheSameArgumentsEverywhere) {
  // The English rows serve as the reference: key to argument names, for each message that is not a
  // fixed text.
  std::map<std::string, std::vector<std::string_view>> english;
  for (const Message& m : table("en").data().messages)
    if (m.shape != MessageShape::text) english[std::string(m.key)].assign(m.args.begin(), m.args.end());
  EXPECT_EQ(english.size(), 23u);
  // The names stand in call order. Pieces refer to arguments by index, so a different order in one
  // table would put the two numbers in each other's places.
  EXPECT_EQ(english["panelSearchResults"], (std::vector<std::string_view>{"filtered", "total"}));
  for (std::string_view name : kTables) {
    SCOPED_TRACE(std::string(name));
    std::size_t parametrised = 0;
    for (const Message& m : table(name).data().messages) {
      if (m.shape == MessageShape::text) continue;
      ++parametrised;
      // Stops before the lookup with [], which would quietly add an empty entry for an unknown
      // key.
      ASSERT_TRUE(english.count(std::string(m.key))) << m.key;
      EXPECT_EQ(std::vector<std::string_view>(m.args.begin(), m.args.end()), english[std::string(m.key)]) << m.key;
    }
    // The loop proves that each such message has an English counterpart; the count proves the
    // reverse, so a message turned into a fixed text in one table does not go unnoticed.
    EXPECT_EQ(parametrised, 23u);
  }
  // Plural selection is English's and Russian's alone.
  for (std::string_view key : {"minutesAgo", "hoursAgo", "daysAgo", "monthsAgo", "yearsAgo"}) {
    // Checks the shape and not just the text: a row with the shape pieces has one form and ignores
    // the count's category, which is enough for Japanese and Chinese.
    EXPECT_EQ(table("en").find(key)->shape, MessageShape::plural);
    EXPECT_EQ(table("ru").find(key)->shape, MessageShape::plural);
    EXPECT_EQ(table("ja").find(key)->shape, MessageShape::pieces);
    EXPECT_EQ(table("zh_CN").find(key)->shape, MessageShape::pieces);
  }
  // The text contains "{days}", but as plain characters: the row takes no argument and is not
  // counted among the 23.
  EXPECT_EQ(table("en").find("panelTrafficResetIn")->shape, MessageShape::text);
}

TEST(Accessors, EveryAccessorKeyAndComputedNameIsInAllFourTables) {
  std::map<AccessorKind, int> counts;
  for (const CatalogueEntry& e : catalogue()) {
    // Counted before the skip below, so that entries of the kind none are included. A missing
    // counter starts at zero.
    ++counts[e.kind];
    if (e.kind == AccessorKind::none) continue;
    for (std::string_view name : kTables) EXPECT_NE(table(name).find(e.key), nullptr) << name << " " << e.key;
  }
  // The five counts add up to 785, the size of the catalogue, so no entry has a kind outside this
  // list.
  EXPECT_EQ(counts[AccessorKind::simple], 546);
  EXPECT_EQ(counts[AccessorKind::parametrised], 17);
  EXPECT_EQ(counts[AccessorKind::plural], 5);
  EXPECT_EQ(counts[AccessorKind::computedName], 20);
  EXPECT_EQ(counts[AccessorKind::none], 197);

  // Every simple accessor is a property of L10n, named after its key.
  std::set<std::string> properties;
  // propertyOffset is where the class's own properties begin, which leaves out those inherited
  // from its base class.
  for (int i = L10n::staticMetaObject.propertyOffset(); i < L10n::staticMetaObject.propertyCount(); ++i)
    properties.insert(L10n::staticMetaObject.property(i).name());
  // Checks both directions: a simple key must be a property, and a key of any other kind must not
  // be one, because it takes arguments, is built from a name, or has no accessor.
  for (const CatalogueEntry& e : catalogue())
    EXPECT_EQ(properties.count(std::string(e.key)), e.kind == AccessorKind::simple ? 1u : 0u) << e.key;
  EXPECT_EQ(properties.size(), 546u + 1u);  // and localeName
}

TEST(Accessors, TheNineKnownAbsencesFallBack) {
  testing::ensureApp();
  // A plain TEST, without the FreshLocale fixture the other files use, so it resets the loading
  // state itself, here and at its end. The current locale is shared by the whole process.
  testing::resetLoading();
  L10n l10n;
  std::set<std::string> nine = kRussianOnly;
  nine.insert("zoom");
  for (const CatalogueEntry& e : catalogue())
    if (nine.count(std::string(e.key))) {
      // None of the nine has an accessor of its own, so message() with the key as the name is how
      // they are read here.
      EXPECT_EQ(e.kind, AccessorKind::none) << e.key;
    }
  for (const char* locale : {"en", "ja", "zh_CN"}) {
    // The names in this list all parse, so the result can be used without a check; "zh_CN" becomes
    // language and country.
    load(*parseLocale(std::string_view(locale)));
    // A key missing from the current table comes back unchanged, as a name and not as an English
    // text.
    for (const std::string& k : kRussianOnly) EXPECT_EQ(l10n.message(QString::fromStdString(k)), QString::fromStdString(k));
  }
  load(loc("en"));
  // "zoom" is the odd one among the nine: absent in English, yet present in the three other
  // tables, as the loads below show.
  EXPECT_EQ(l10n.message(u8("zoom")), u8("zoom"));
  load(loc("ja"));
  EXPECT_EQ(l10n.message(u8("zoom")), u8("ズーム"));
  load(loc("zh", "CN"));
  EXPECT_EQ(l10n.message(u8("zoom")), u8("缩放"));
  load(loc("ru"));
  EXPECT_EQ(l10n.message(u8("zoom")), u8("Масштаб"));
  EXPECT_EQ(l10n.message(u8("recoveryAll")), u8("Восстановить все данные"));
  testing::resetLoading();
}

TEST(Accessors, TheTwentyThreeEnglishTextsThatDifferFromTheTable) {
  // key -> {accessor's text, English table's text}
  const std::map<std::string, std::pair<std::string, std::string>> expected{
      {"panelAvailableBalance", {"Available Commission", "Available Balance"}},
      {"panelCommissionActions", {"Commission Actions", "Commission"}},
      {"panelNoTickets", {"No tickets yet", "No Tickets"}},
      {"panelNoTicketsDesc", {"Submit a ticket to get support from our team", "Having trouble? Submit a ticket below"}},
      {"panelStaff", {"Staff", "Support"}},
      {"panelTicketCloseConfirm", {"Close this ticket?", "Close Ticket"}},
      {"panelTicketCloseConfirmDesc",
       {"Once closed, you cannot reply to this ticket anymore.", "Once closed you cannot reply further. Close this ticket?"}},
      {"panelTicketLevelHigh", {"High", "Critical"}},
      {"panelTicketLevelLow", {"Low", "Normal"}},
      {"panelTicketLevelMedium", {"Medium", "Urgent"}},
      {"panelTicketMessageEmpty", {"Message cannot be empty", "Please enter a description"}},
      {"panelTicketMessageHint", {"Describe your issue...", "Please describe your issue in detail..."}},
      {"panelTicketReplyHint", {"Type your reply...", "Type a reply..."}},
      {"panelTicketSubjectEmpty", {"Subject cannot be empty", "Please enter a subject"}},
      {"panelTicketSubjectHint", {"Subject", "Briefly describe your issue"}},
      {"panelTicketWaitingStaff", {"Waiting for staff", "Awaiting Staff"}},
      {"panelTicketWaitingUser", {"Awaiting your reply", "Awaiting You"}},
      {"panelTransfer", {"Transfer to Balance", "Transfer"}},
      {"panelTransferAmountHint", {"Enter amount", "Enter amount to transfer"}},
      {"panelTransferConfirm", {"Confirm Transfer", "Transfer Now"}},
      {"panelTransferDesc", {"Convert commission to account balance", "Transfer commission to account balance for purchasing plans"}},
      {"panelWithdrawConfirm", {"Submit Withdrawal", "Request Withdrawal"}},
      {"panelWithdrawDesc", {"Withdraw your commission earnings", "Withdraw commission to a third-party account"}},
  };
  // Collects every difference before comparing. The whole maps must be equal, so a new difference
  // fails, and so does one that has gone.
  std::map<std::string, std::pair<std::string, std::string>> differing;
  for (const CatalogueEntry& e : catalogue()) {
    // Only simple accessors have a single fixed text to set against the table's; the other kinds
    // are left out.
    if (e.kind != AccessorKind::simple) continue;
    const QString accessor = QString::fromStdU16String(std::u16string(e.accessorText));
    const QString english = text("en", e.key);
    if (accessor != english) differing[std::string(e.key)] = {accessor.toStdString(), english.toStdString()};
  }
  EXPECT_EQ(differing, expected);
}

TEST(MessageTables, RowsEqualToEnglishAreOnlyTheNamedOnes) {
  // Rows that read the same as in English. A translation left in English by mistake would show up
  // as an extra key.
  const std::map<std::string_view, std::set<std::string>> equal{
      {"zh_CN", {"fallback", "url", "preReleaseBanner"}},
      {"ja", {"action_tun", "tun", "url", "preReleaseBanner"}},
      {"ru", {"action_tun", "tun", "url", "logcat", "preReleaseBanner"}},
  };
  // Rows without a letter of the table's own script.
  const std::map<std::string_view, std::set<std::string>> latin{
      {"zh_CN", {"fallback", "url", "preReleaseBanner"}},
      {"ja", {"action_tun", "tun", "url", "ipcidr", "preReleaseBanner"}},
      {"ru", {"action_tun", "tun", "url", "logcat", "ipcidr", "preReleaseBanner"}},
  };
  // One letter of the table's script is enough: Cyrillic for Russian; kana or a Chinese character
  // for Japanese and Chinese. Latin names inside a translated text therefore do no harm.
  const auto native = [](std::string_view tableName, const QString& s) {
    for (QChar c : s) {
      const char16_t u = c.unicode();
      if (tableName == "ru" ? (u >= 0x0400 && u <= 0x04FF) : (u >= 0x3040 && u <= 0x30FF) || (u >= 0x4E00 && u <= 0x9FFF))
        return true;
    }
    return false;
  };
  for (const auto& [name, want] : equal) {
    SCOPED_TRACE(std::string(name));
    std::set<std::string> same, notNative;
    for (const Message& m : table(name).data().messages) {
      const Message* en = table("en").find(m.key);
      // "zoom" and the Russian-only keys have no English row, so they cannot count as equal.
      if (en != nullptr && shapeOf(*en) == shapeOf(m)) same.emplace(m.key);
      // A separate test from the one above: "ipcidr" differs from English in Japanese and Russian,
      // yet holds no letter of their scripts, so it is in the second list only.
      if (!native(name, shapeOf(m))) notNative.emplace(m.key);
    }
    EXPECT_EQ(same, want);
    EXPECT_EQ(notNative, latin.at(name));
  }
}

// Each case owns its arguments, and whole numbers and texts can be mixed as each converts to a
// MessageArg.
struct TextCase {
  std::string_view table, key;
  std::vector<MessageArg> args;
  const char* want;
};

TEST(MessageTables, TextsThatStandExactly) {
  // Blanks at the ends, full-width signs and single-character ellipses are part of the texts and
  // must not be tidied. In the Russian panelTrafficResetDays 1 and 21 both keep "дней": that
  // message has one form and does not choose by count.
  const TextCase cases[] = {
      // Blanks, special characters and line breaks.
      {"en", "ago", {}, " Ago"},
      {"en", "entries", {}, " entries"},
      {"en", "connectivity", {}, "Connectivity："},
      {"en", "subSyncing", {}, "Syncing…"},
      {"en", "checking", {}, "Checking..."},
      {"en", "landingProxyDesc", {}, "Proxy chain · custom socks/http exit"},
      {"en", "panelCodeTapHint", {}, "Tap to select · Double-tap to copy"},
      {"en", "panelBasedOnPemvold", {}, "Based on Pemvold"},
      {"en", "externalControllerDesc", {}, "Once enabled, the Vorta kernel can be controlled on port 9090"},
      {"zh_CN", "entries", {}, "个条目"},
      {"zh_CN", "ago", {}, "前"},
      {"zh_CN", "profileHasUpdate", {}, "配置文件已经修改,是否关闭自动更新 "},
      {"zh_CN", "panelPreferencesSubtitle", {}, "语言｜主题"},
      {"zh_CN", "panelBasicSettingsSubtitle", {}, "TUN｜端口｜IPv6｜局域网｜延迟"},
      {"zh_CN", "respectRulesDesc", {}, "DNS连接跟随rules,需配置proxy-server-nameserver"},
      {"zh_CN", "action_tun", {}, "虚拟网卡"},
      {"zh_CN", "tun", {}, "虚拟网卡"},
      {"zh_CN", "panel", {}, "首页"},
      {"zh_CN", "panelHome", {}, "主页"},
      {"ja", "entries", {}, " エントリ"},
      {"ja", "subSyncing", {}, "同期中…"},
      {"ja", "panelPreferencesSubtitle", {}, "言語｜テーマ"},
      {"ja", "min", {}, "最小化"},
      {"ja", "panelBasedOnPemvold", {}, "Pemvold をベースに改変"},
      {"ru", "ago", {}, " назад"},
      {"ru", "entries", {}, " записей"},
      {"ru", "panelRecordsSuffix", {}, "записей"},
      {"ru", "connectivity", {}, "Связь："},
      {"ru", "subSyncing", {}, "Синхронизация…"},
      {"ru", "panelBasicSettingsSubtitle", {}, "TUN | Порт | IPv6 | LAN | Задержка"},
      {"ru", "panelCodeTapHint", {}, "Нажмите для выбора · Двойной клик для копирования"},
      {"ru", "action_tun", {}, "TUN"},
      {"ru", "more", {}, "Еще"},
      {"ru", "panelMore", {}, "Ещё"},
      // "{days}" is kept in the simple text.
      {"en", "panelTrafficResetIn", {}, "Traffic resets in {days} days"},
      {"zh_CN", "panelTrafficResetIn", {}, "流量将在 {days} 天后重置"},
      {"ja", "panelTrafficResetIn", {}, "流量は {days} 日後にリセットされます"},
      {"ru", "panelTrafficResetIn", {}, "Трафик сбросится через {days} дней"},
      // Arguments in their places and order.
      {"en", "panelSearchResults", {3, 10}, "Found 3 / 10 records"},
      {"zh_CN", "panelSearchResults", {3, 40}, "搜索到 3 / 40 条"},
      {"ja", "panelSearchResults", {3, 40}, "3 / 40 件見つかりました"},
      {"ru", "panelSearchResults", {3, 40}, "Найдено 3 / 40 записей"},
      {"en", "panelGetPlanForFree", {u8("$")}, "$0 Get Plan"},
      {"zh_CN", "panelGetPlanForFree", {u8("¥")}, "¥0 获取套餐"},
      {"ja", "panelGetPlanForFree", {u8("¥")}, "¥0 プランを取得"},
      {"ru", "panelGetPlanForFree", {u8("₽")}, "₽0 Получить план"},
      {"en", "emptyTip", {u8("Name")}, "Name cannot be empty"},
      {"en", "nullTip", {u8("Proxies")}, "No Proxies yet"},
      {"zh_CN", "portTip", {u8("端口")}, "端口 必须在 1024 到 49151 之间"},
      {"zh_CN", "emptyTip", {u8("名称")}, "名称不能为空"},
      {"zh_CN", "existsTip", {u8("规则")}, "规则当前已存在"},
      {"zh_CN", "nullTip", {u8("代理")}, "暂无代理"},
      {"zh_CN", "selectedCountTitle", {2}, "已选择 2 项"},
      {"ja", "portTip", {u8("ポート")}, "ポート は 1024 から 49151 の間でなければなりません"},
      {"ja", "nullTip", {7}, "まだ7はありません"},
      {"ja", "panelCodeCopied", {u8("AB12")}, "招待コード AB12 をコピーしました"},
      {"en", "panelOrderNumCopied", {u8("2024…9012")}, "Copied order number 2024…9012"},
      {"ru", "details", {u8("Соединение")}, "Детали Соединение"},
      {"ru", "nullTip", {u8("Прокси")}, "Прокси пока отсутствуют"},
      {"ru", "panelTrafficResetDays", {1}, "Трафик сбросится через 1 дней"},
      {"ru", "panelTrafficResetDays", {21}, "Трафик сбросится через 21 дней"},
      {"en", "panelTrafficResetDays", {5}, "Traffic resets in 5 days"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.key));
    // The comparison is exact, so "entries" must keep its leading blank in English, Japanese and
    // Russian and have none in Chinese.
    EXPECT_EQ(text(c.table, c.key, c.args), u8(c.want));
  }
  // dataCollectionContent keeps its three lines everywhere.
  for (std::string_view name : kTables) {
    const QString t = text(name, "dataCollectionContent");
    // Three lines have two breaks between them; a break added at the end would make it three.
    EXPECT_EQ(t.count(u'\n'), 2) << name;
    EXPECT_TRUE(t.contains(u8("Firebase Crashlytics"))) << name;
  }
  // Pairs of keys that share a text.
  EXPECT_EQ(text("en", "panel"), text("en", "panelHome"));
  EXPECT_EQ(text("en", "importFromURL"), text("en", "importUrl"));
  EXPECT_EQ(text("en", "action_tun"), text("en", "tun"));
  // The text contains exactly one em dash, not a hyphen.
  EXPECT_EQ(text("en", "panelResetPackageConfirm").count(QChar(0x2014)), 1);
}

TEST(Accessors, ComputedNamesAndArgumentsThroughL10n) {
  testing::ensureApp();
  testing::resetLoading();
  // One instance serves all three loads below; nothing in it has to be renewed when the language
  // changes.
  L10n l10n;
  load(loc("en"));
  EXPECT_EQ(l10n.hotActionLabel(u8("tun")), u8("TUN"));
  EXPECT_EQ(l10n.hotActionLabel(u8("start")), u8("Start/Stop"));
  // The argument need not be a known action: the finished name "action_unknown" is in no table and
  // comes back as it is, prefix included.
  EXPECT_EQ(l10n.hotActionLabel(u8("unknown")), u8("action_unknown"));
  EXPECT_EQ(l10n.message(u8("restoreStrategy_override")), u8("Override"));
  // Reading by name and reading by accessor lead to the same row.
  EXPECT_EQ(l10n.message(u8("more")), l10n.more());
  // The C++ name carries an underscore because delete is a keyword; the key does not.
  EXPECT_EQ(l10n.delete_(), u8("Delete"));
  // The inner accessor gives "Rule", which is then placed in the sentence, so both parts follow
  // the current language.
  EXPECT_EQ(l10n.deleteTip(l10n.rule()), u8("Are you sure you want to delete the current Rule?"));
  EXPECT_EQ(l10n.panelSearchResults(3, 10), u8("Found 3 / 10 records"));
  EXPECT_EQ(l10n.panelTrafficResetDays(7), u8("Traffic resets in 7 days"));
  EXPECT_EQ(lookupText(u"English", ""), u8("English"));
  EXPECT_EQ(lookupText(u"about", ""), u8("About"));  // the text is the name
  // A key that the current table lacks gives the English text passed in, unlike message(), which
  // gives the name.
  EXPECT_EQ(lookupText(u"English", "noSuchKey"), u8("English"));
  load(loc("ru"));
  EXPECT_EQ(l10n.hotActionLabel(u8("view")), u8("Показать/Скрыть"));
  // The call is the same as under English; the Russian row decides where the two numbers go.
  EXPECT_EQ(l10n.panelSearchResults(3, 40), u8("Найдено 3 / 40 записей"));
  EXPECT_EQ(l10n.message(u8("tools")), u8("Инструменты"));
  load(loc("zh", "CN"));
  EXPECT_EQ(l10n.hotActionLabel(u8("tun")), u8("虚拟网卡"));
  // The loaded table's wording replaces the accessor's own "Close this ticket?".
  EXPECT_EQ(l10n.panelTicketCloseConfirm(), u8("确认关闭"));
  // Leaves no loaded locale behind for tests that run later in the same process.
  testing::resetLoading();
}

}  // namespace
}  // namespace tarvix::l10n
