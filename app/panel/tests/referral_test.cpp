// The referral page's state against the fake panel: the figures and codes,
// the configuration and its fallback, code generation, the commission log's
// pages (a late answer for an older page dropped), transfer and withdrawal
// with their checks as tables, and answers after the page closed.
#include "panel/referral_qml.hpp"
#include "panel/tests/panel_pages_testing.hpp"

#include <QJsonArray>

#include <gmock/gmock.h>

namespace tarvix::panel {
namespace {

using testing::FakeKnob;

// The cases write an account's figures into the fake panel, let a ReferralState load them by
// request, and compare what the page would show. Amounts are cents on the panel's side and whole
// currency units in the state.
class ReferralTest : public testing::PanelPagesTest {
 protected:
  // Replaces both entries, so leaving out logs empties an earlier list. A state that is already
  // loaded sees the change at its next load.
  void seed(QJsonObject referral, QJsonArray logs = {}) {
    auto* a = panel->account(testing::kPageEmail);
    a->state["referral"] = referral;
    a->state["commissionLogs"] = logs;
  }
  // A failed ASSERT here leaves this helper but not the calling test, which goes on with its own
  // checks.
  void loaded(ReferralState& r, bool silent = false) {
    r.load(silent);
    ASSERT_TRUE(settle([&] { return !r.isLoading(); }));
  }
  // Row i earns 100 * i cents on an order of 1000 cents, so row 1 reads as 1.0 and 10.0. The trade
  // numbers run from T0 to T(n-1).
  static QJsonArray records(int n) {
    QJsonArray out;
    for (int i = 0; i < n; ++i)
      out.append(QJsonObject{{"trade_no", QStringLiteral("T%1").arg(i)}, {"get_amount", 100 * i}, {"order_amount", 1000},
                             {"created_at", 1700000000}});
    return out;
  }
};

TEST_F(ReferralTest, FiguresCodesAndLink) {
  // The codes come once as an object and once as a bare string, and both forms must be read. The
  // fractions show the two ways of rounding: 7.9 users are cut to 7, while a rate of 12.6 is
  // rounded to 13%.
  seed(QJsonObject{{"codes", QJsonArray{QJsonObject{{"code", "X1"}}, "X2"}}, {"invite_users", 7.9},
                   {"invite_commission_rate", 12.6}, {"invite_commission_balance", 12345},
                   {"invite_get_amount", 50000}, {"invite_uncheck_commission_balance", 99}});
  // The methods come as one text to be split at the comma and trimmed. The address ends in a
  // slash, which must not be doubled in the invite link.
  panel->setAppConfig(QJsonObject{{"currency_symbol", "$"}, {"inviteUrl", "https://site.example/"},
                                  {"withdraw_methods", "alipay, USDT"}, {"panelType", "v2board"}});
  ReferralState r;
  // Checks the model's signals and indexes through the reloads and selections below, and aborts on
  // the first breach.
  QAbstractItemModelTester codes(r.codes(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  watch(r);
  // A new state counts as loading before load() is called, and shows the default currency and zero
  // figures until the first answer.
  EXPECT_TRUE(r.isLoading());
  EXPECT_EQ(r.currencySymbol(), "¥");
  EXPECT_EQ(r.availableText(), "¥0.00");
  EXPECT_EQ(r.commissionRateText(), "0%");
  loaded(r);
  EXPECT_FALSE(r.hasError());
  EXPECT_EQ(r.invitedUsersText(), "7 人");
  EXPECT_EQ(r.commissionRateText(), "13%");
  EXPECT_EQ(r.availableText(), "$123.45");
  EXPECT_EQ(r.totalText(), "$500.00");
  EXPECT_EQ(r.pendingText(), "$0.99");
  EXPECT_EQ(r.withdrawMethods(), (QStringList{"alipay", "USDT"}));
  EXPECT_FALSE(r.isSspanel());
  ASSERT_EQ(r.codes()->rowCount(), 2);
  // With nothing selected before, the first code is taken, and the link follows the selection.
  EXPECT_EQ(r.selectedCode(), "X1");
  EXPECT_TRUE(r.codes()->index(0).data(ChoiceListModel::SelectedRole).toBool());
  EXPECT_EQ(r.inviteLink(), "https://site.example/#/register?code=X1");
  EXPECT_EQ(lastCall("invite").params.value("token").toString(), testing::kPageToken);
  // The panel's configuration went to the cache.
  EXPECT_TRUE(readApiCache(prefs, kAppConfigKey));

  r.selectCode("X2");
  EXPECT_TRUE(r.codes()->index(1).data(ChoiceListModel::SelectedRole).toBool());
  EXPECT_FALSE(r.codes()->index(0).data(ChoiceListModel::SelectedRole).toBool());
  r.copyLink();
  r.copyCode("X2");
  EXPECT_THAT(copied, ::testing::ElementsAre("https://site.example/#/register?code=X2", "X2"));
  EXPECT_EQ(lastToast(), "success: Copied invite code X2");

  // A still-present selection stays; a gone one is replaced by the first.
  loaded(r);
  EXPECT_EQ(r.selectedCode(), "X2");
  // X2 is no longer in the list, so keeping it selected would leave a link for a code the panel
  // doesn't give.
  seed(QJsonObject{{"codes", QJsonArray{"Y1"}}});
  loaded(r);
  EXPECT_EQ(r.selectedCode(), "Y1");
}

TEST_F(ReferralTest, ConfigurationCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString symbol;
    QString link;  // for the code ABC
    QStringList methods;
    bool sspanel;
  };
  // The methods appear as a list in the cache, as an empty list, and not at all. A failing
  // configuration without a cache must still load the page, with a link that has no host and no
  // methods to choose.
  const Case cases[] = {
      {"no cache and a failing config", [&] { panel->setKnob("config", FakeKnob{.body = FakeKnob::Body::notJson}); },
       "¥", "/#/register?code=ABC", {}, false},
      {"a cached configuration when config fails", [&] {
         ASSERT_TRUE(writeApiCache(prefs, kAppConfigKey, boost::json::object{{"currency_symbol", "€"}, {"inviteUrl", "https://c.example"},
                                                                            {"withdraw_methods", boost::json::array{"bank"}},
                                                                            {"panelType", "SSPanel-Uim"}}));
         panel->setKnob("config", FakeKnob{.body = FakeKnob::Body::notJson});
       }, "€", "https://c.example/#/register?code=ABC", {"bank"}, true},
      {"the panel's, lower-case type", [&] {
         panel->setAppConfig(QJsonObject{{"inviteUrl", "https://p.example/"}, {"panelType", "sspanel"}, {"withdraw_methods", QJsonArray{}}});
       }, "¥", "https://p.example/#/register?code=ABC", {}, true},
      {"not sspanel", [&] { panel->setAppConfig(QJsonObject{{"panelType", "my-sspanel"}}); },
       "¥", "https://panel.example.com/#/register?code=ABC", {"alipay", "USDT"}, false},
  };
  for (const auto& c : cases) {
    // A successful load writes the configuration to the cache, where a later case with a failing
    // "config" would find it. Knobs and cache are therefore cleared before arrange(), which may
    // fill them again.
    panel->clearKnobs();
    ASSERT_TRUE(prefs.remove(std::string(kAppConfigKey)));
    c.arrange();
    // A single "code" instead of the "codes" list; the link must use it all the same.
    seed(QJsonObject{{"code", "ABC"}});
    ReferralState r;
    loaded(r);
    EXPECT_FALSE(r.hasError()) << c.name << ": " << r.errorText().toStdString();
    EXPECT_EQ(r.currencySymbol(), c.symbol) << c.name;
    EXPECT_EQ(r.inviteLink(), c.link) << c.name;
    EXPECT_EQ(r.withdrawMethods(), c.methods) << c.name;
    EXPECT_EQ(r.isSspanel(), c.sspanel) << c.name;
  }
}

TEST_F(ReferralTest, FailedLoads) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // A refusal shows the panel's own message if there is one and a general text otherwise. The
  // third answer is accepted by status but carries the text "7" for a number: it is not converted,
  // and the whole load fails.
  const Case cases[] = {
      {"refused without msg", [&] {
         panel->setAction("invite", [](const QJsonObject&, testing::FakeAccount*, int* s) { *s = 0; return QJsonObject{}; });
       }, "Load failed"},
      {"refused with msg", [&] {
         panel->setAction("invite", [](const QJsonObject&, testing::FakeAccount*, int* s) { return testing::fakeRefuse(s, "请登录"); });
       }, "请登录"},
      {"a text where a number belongs", [&] {
         panel->setAction("invite", [](const QJsonObject&, testing::FakeAccount*, int*) { return QJsonObject{{"invite_users", "7"}}; });
       }, "网络错误：\"invite_users\" is not a number"},
  };
  for (const auto& c : cases) {
    c.arrange();
    ReferralState r;
    loaded(r);
    EXPECT_EQ(r.errorText().toStdString(), c.error) << c.name;
    EXPECT_FALSE(r.hasData());
    // A silent load reports nothing and keeps the error view's text away.
    ReferralState quiet;
    quiet.load(true);
    // Waits for the requests to finish instead of for isLoading(), which belongs to the loads with
    // a spinner.
    ASSERT_TRUE(settle([&] { return count("invite") > 0 && inFlight == 0; }));
    EXPECT_FALSE(quiet.hasError()) << c.name;
  }
}

TEST_F(ReferralTest, GenerateCodes) {
  seed(QJsonObject{{"codes", QJsonArray{}}});
  ReferralState r;
  watch(r);
  loaded(r);
  EXPECT_EQ(r.inviteLink(), "");
  r.generateCode();
  EXPECT_TRUE(r.generating());
  r.generateCode();  // ignored while one runs
  // generating() has to cover the silent reload as well, since the new code is expected to be
  // selected as soon as it turns false.
  ASSERT_TRUE(settle([&] { return !r.generating(); }));
  EXPECT_EQ(count("newInviteCode"), 1);
  EXPECT_EQ(lastToast(), "success: New invite code generated");
  EXPECT_EQ(r.selectedCode(), "INV001");
  EXPECT_FALSE(r.isLoading()) << "the reload was silent";
  // Four more make five codes, the most the fake panel allows. The sixth request below is refused
  // with the panel's message and the list stays at five.
  for (int i = 0; i < 4; ++i) {
    r.generateCode();
    ASSERT_TRUE(settle([&] { return !r.generating(); }));
  }
  r.generateCode();
  ASSERT_TRUE(settle([&] { return !r.generating(); }));
  EXPECT_EQ(lastToast(), "error: 邀请码创建数量已达上限");
  EXPECT_EQ(r.codes()->rowCount(), 5);
  // A refusal without a message falls back to the app's own text.
  panel->setAction("newInviteCode", [](const QJsonObject&, testing::FakeAccount*, int* s) { *s = 0; return QJsonObject{}; });
  r.generateCode();
  ASSERT_TRUE(settle([&] { return !r.generating(); }));
  EXPECT_EQ(lastToast(), "error: Creation limit reached");
}

TEST_F(ReferralTest, CommissionLogPages) {
  seed(QJsonObject{}, records(25));
  ReferralState r;
  QAbstractItemModelTester tester(r.logs(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  loaded(r);
  // Loading the page doesn't ask for the log; the first turn to its tab does.
  EXPECT_EQ(count("inviteDetails"), 0);
  r.setTab(3);
  EXPECT_TRUE(r.logsLoading());
  r.setTab(3);  // a second turn while it loads starts nothing
  ASSERT_TRUE(settle([&] { return !r.logsLoading(); }));
  EXPECT_EQ(count("inviteDetails"), 1);
  // The numbers travel as text. With ten rows a page, the 25 records make three pages, the last
  // one half full.
  const auto call = lastCall("inviteDetails");
  EXPECT_EQ(call.params.value("current").toString(), "1");
  EXPECT_EQ(call.params.value("page_size").toString(), "10");
  EXPECT_EQ(r.logCount(), 10);
  EXPECT_EQ(r.logsTotal(), 25);
  EXPECT_EQ(r.logsPages(), 3);
  EXPECT_EQ(r.logs()->index(1).data(CommissionLogModel::CommissionRole).toDouble(), 1.0);
  EXPECT_EQ(r.logs()->index(1).data(CommissionLogModel::OrderAmountRole).toDouble(), 10.0);

  // Turning back to the tab with rows loads nothing.
  r.setTab(0);
  // The count of requests matters below: one so far, so the two quick fetches bring it to three.
  r.setTab(3);
  EXPECT_FALSE(r.logsLoading());

  // Page 2 asked, then page 3 at once: page 2's answer comes last but is
  // dropped, so the rows are page 3's as the footer says.
  panel->setAction("inviteDetails", [](const QJsonObject& p, testing::FakeAccount*, int*) {
    // The trade number names the page that was asked for, so the first row tells which answer the
    // model kept.
    const int page = p.value("current").toString().toInt();
    return QJsonObject{{"data", QJsonArray{QJsonObject{{"trade_no", QStringLiteral("P%1").arg(page)}}}}, {"total", 25}};
  });
  panel->setKnob("inviteDetails", FakeKnob{.delayMs = 300});
  r.fetchLogs(2);
  panel->setKnob("inviteDetails", FakeKnob{});
  r.fetchLogs(3);
  // The page number moves with the call and doesn't wait for the answer.
  EXPECT_EQ(r.logsPage(), 3);
  ASSERT_TRUE(settle([&] { return count("inviteDetails") == 3; }));
  EXPECT_EQ(r.logs()->index(0).data(CommissionLogModel::TradeNoRole).toString(), "P3");
  EXPECT_EQ(r.logsPage(), 3);

  // A failure keeps the rows; "data" not a list changes nothing.
  panel->setAction("inviteDetails", [](const QJsonObject&, testing::FakeAccount*, int*) {
    // A text where an amount belongs makes the answer unusable as a whole: its total of 1 must not
    // replace 25 either. The page number still becomes 1, as it follows the request, while the
    // rows stay those of page 3.
    return QJsonObject{{"data", QJsonArray{QJsonObject{{"get_amount", "12"}}}}, {"total", 1}};
  });
  r.fetchLogs(1);
  ASSERT_TRUE(settle([&] { return !r.logsLoading(); }));
  EXPECT_EQ(r.logsPage(), 1);
  EXPECT_EQ(r.logs()->index(0).data(CommissionLogModel::TradeNoRole).toString(), "P3");
  EXPECT_EQ(r.logsTotal(), 25);
  panel->setAction("inviteDetails", [](const QJsonObject&, testing::FakeAccount*, int*) {
    // An object in place of the list isn't read as an empty page, so the total of 0 is ignored
    // too.
    return QJsonObject{{"data", QJsonObject{}}, {"total", 0}};
  });
  r.fetchLogs(1);
  ASSERT_TRUE(settle([&] { return !r.logsLoading(); }));
  EXPECT_EQ(r.logsTotal(), 25);
}

TEST_F(ReferralTest, TransferChecksAndSends) {
  seed(QJsonObject{{"invite_commission_balance", 2000}});
  ReferralState r;
  watch(r);
  loaded(r);
  // The 2000 cents of the account, read as 20.0; the table and the first transfer build on this
  // figure.
  ASSERT_DOUBLE_EQ(r.available(), 20.0);
  struct Case {
    const char* text;
    double available;
    bool sent;
    std::string toast;
  };
  // The limit is the amount the caller passes and not the state's own: "1" is refused against 0
  // although the account holds 20. NaN and inf need their own rows because number parsers commonly
  // accept them and NaN slips through plain comparisons.
  const Case cases[] = {
      {"abc", 20, false, "error: Please enter a valid amount"},
      {"0", 20, false, "error: Please enter a valid amount"},
      {"-5", 20, false, "error: Please enter a valid amount"},
      {"NaN", 20, false, "error: Please enter a valid amount"},
      {"inf", 20, false, "error: Please enter a valid amount"},
      {"20.01", 20, false, "error: Insufficient balance"},
      {"1", 0, false, "error: Insufficient balance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.transfer(c.text, c.available), c.sent) << c.text;
    EXPECT_EQ(lastToast(), c.toast) << c.text;
  }
  // The checks refuse before anything is sent, so the panel has seen no transfer yet.
  EXPECT_EQ(count("transfer"), 0);

  std::vector<bool> ended;
  QObject::connect(&r, &ReferralState::transferEnded, [&](bool ok) { ended.push_back(ok); });
  // The spaces are trimmed, and the whole balance may be moved: 20 against 20 passes, where 20.01
  // did not.
  ASSERT_TRUE(r.transfer(" 20 ", r.available()));
  ASSERT_TRUE(settle([&] { return !ended.empty() && !r.isLoading(); }));
  EXPECT_EQ(lastCall("transfer").params.value("transfer_amount").toString(), "20.0");
  EXPECT_TRUE(ended.back());
  EXPECT_EQ(lastToast(), "success: Transfer successful");
  // The figures followed without a spinner.
  ASSERT_TRUE(settle([&] { return r.available() == 0.0; }));

  // The account is empty by now, but the caller still claims 20. The local check passes,
  // transfer() returns true, and the refusal comes from the panel through transferEnded(false).
  ASSERT_TRUE(r.transfer("12.5", 20));
  ASSERT_TRUE(settle([&] { return ended.size() == 2; }));
  EXPECT_EQ(lastCall("transfer").params.value("transfer_amount").toString(), "12.5");
  EXPECT_FALSE(ended.back());
  EXPECT_EQ(lastToast(), "error: 佣金余额不足");
  panel->setAction("transfer", [](const QJsonObject&, testing::FakeAccount*, int* s) { *s = 0; return QJsonObject{}; });
  ASSERT_TRUE(r.transfer("1", 20));
  ASSERT_TRUE(settle([&] { return ended.size() == 3; }));
  EXPECT_EQ(lastToast(), "error: Transfer failed");
}

TEST_F(ReferralTest, WithdrawChecksAndSends) {
  ReferralState r;
  watch(r);
  loaded(r);
  struct Case {
    const char* method;
    const char* account;
    std::string toast;
  };
  // The account is checked before the method: with both empty the message is about the account.
  // Spaces alone count as empty.
  const Case refused[] = {
      {"", "", "error: Account cannot be empty"},
      {"alipay", "  ", "error: Account cannot be empty"},
      {"", "me@example.com", "error: No withdrawal methods configured. Please contact support."},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(r.withdraw(c.method, c.account));
    EXPECT_EQ(lastToast(), c.toast);
  }
  EXPECT_EQ(count("withdraw"), 0);
  std::vector<bool> ended;
  QObject::connect(&r, &ReferralState::withdrawEnded, [&](bool ok) { ended.push_back(ok); });
  // Taken before the withdrawal, so the comparison below shows that no further "invite" request
  // followed.
  const int invites = count("invite");
  ASSERT_TRUE(r.withdraw("USDT", " T-addr "));
  ASSERT_TRUE(settle([&] { return !ended.empty(); }));
  EXPECT_TRUE(ended.back());
  EXPECT_EQ(lastToast(), "success: Withdrawal request submitted");
  EXPECT_EQ(lastCall("withdraw").params.value("withdraw_method").toString(), "USDT");
  EXPECT_EQ(lastCall("withdraw").params.value("withdraw_account").toString(), "T-addr");
  EXPECT_FALSE(lastCall("withdraw").params.contains("transfer_amount"));
  EXPECT_EQ(count("invite"), invites) << "a withdrawal reloads nothing";
  // The method isn't compared with the configured ones before sending. withdraw() returns true,
  // and the panel's refusal arrives with the signal.
  ASSERT_TRUE(r.withdraw("paypal", "x"));
  ASSERT_TRUE(settle([&] { return ended.size() == 2; }));
  EXPECT_FALSE(ended.back());
  EXPECT_EQ(lastToast(), "error: 提现方式或账号错误");
}

TEST_F(ReferralTest, LateAnswersAfterThePageClosedChangeNothing) {
  // The delay keeps the answers back long enough for the page to close while its requests are
  // still open.
  for (const char* action : {"config", "invite", "newInviteCode", "inviteDetails", "transfer", "withdraw"})
    panel->setKnob(action, FakeKnob{.delayMs = 200});
  seed(QJsonObject{{"invite_commission_balance", 1000}});
  {
    // The block ends the state's life with calls in flight. Their coroutines resume afterwards and
    // must not touch the destroyed object.
    ReferralState r;
    watch(r);
    r.start();
    r.generateCode();
    r.fetchLogs(1);
    // Both inputs pass the local checks, 1 against 10 and a method with an account, so neither
    // puts up a toast of its own that would spoil the check at the end.
    ASSERT_TRUE(r.transfer("1", 10));
    ASSERT_TRUE(r.withdraw("USDT", "a"));
    // Closing earlier could destroy the state before its requests had reached the panel, and the
    // late answers would not be tested.
    ASSERT_TRUE(testing::pumpUntil([&] { return panel->requestCount() >= 5; }));
  }
  ASSERT_TRUE(settle([] { return true; }));
  EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace tarvix::panel
